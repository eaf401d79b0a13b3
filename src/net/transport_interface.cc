/*
 * Recycles the storage of send batches through two thread-local vectors: taking empties the slots,
 * giving back refills them. No lock is needed, but a batch given back on another thread serves
 * that thread's next one.
 */
#include "net/transport_interface.h"

#include <utility>

#include "net/client_request.h"

namespace velmora::rpc {

namespace {

constexpr size_t kSpareBatchLimit = 64;

thread_local std::vector<uint32_t> spare_call_ids;
thread_local TransportInterface::Requests spare_requests;

}  // namespace

TransportInterface::~TransportInterface() = default;

void TransportInterface::TakeSpareBatch(std::vector<uint32_t>* call_ids, Requests* requests) {
  // A vector moved from is empty; its storage came along.
  *call_ids = std::move(spare_call_ids);
  call_ids->clear();
  *requests = std::move(spare_requests);
  requests->clear();
}

void TransportInterface::KeepSpareBatch(std::vector<uint32_t> call_ids, Requests requests) {
  // Releases the requests here, whatever is kept.
  requests.clear();
  // Capacity counts, not size: with 16 kept, 32 replaces it, while 16 or 100 is freed on return.
  if (requests.capacity() > spare_requests.capacity() && requests.capacity() <= kSpareBatchLimit) {
    spare_requests = std::move(requests);
  }
  call_ids.clear();
  if (call_ids.capacity() > spare_call_ids.capacity() && call_ids.capacity() <= kSpareBatchLimit) {
    spare_call_ids = std::move(call_ids);
  }
}

}  // namespace velmora::rpc

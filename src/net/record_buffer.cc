#include "net/record_buffer.h"

#include <algorithm>
#include <cstring>

#include "net/buffer_pool.h"
#include "net/global_buffer_pool.h"
#include "threads/memory_bandwidth_monitor.h"

namespace velmora::rpc {

GlobalConstant<uint64_t> transport_asio_record_reserve_size(
    "transport_asio_record_reserve_size", static_cast<uint64_t>(BufferPool::kLargestPooledSize),
    "Bytes of a received record reserved before they arrive. A larger record's buffer grows with "
    "the bytes that arrive, up to its final size.");

namespace {

// Below this a record would grow in steps too small to be worth a copy; the
// tunable comes from the registry too, so it is bounded both ways.
constexpr int64_t kMinimumReserve = 4096;
constexpr int64_t kMaximumReserve = int64_t{1} << 40;

}  // namespace

int64_t RecordBufferSize(int64_t total, int64_t received) {
  const int64_t reserve = static_cast<int64_t>(std::clamp<uint64_t>(
      transport_asio_record_reserve_size.Get(), kMinimumReserve, kMaximumReserve));
  return std::min(total, std::max(received + reserve, 2 * received));
}

BufferView AllocateRecordBuffer(const char* received_bytes, int64_t received, int64_t total) {
  BufferView fresh = GetBufferPool()->TryAllocateView(RecordBufferSize(total, received));
  if (fresh.empty() && total > 0) return BufferView();
  if (received > 0) {
    std::memcpy(fresh.get(), received_bytes, static_cast<size_t>(received));
    MemoryBandwidthMonitor::AddCopiedBytes(static_cast<uint64_t>(received));
  }
  return fresh;
}

}  // namespace velmora::rpc

/*
 * Sends every batch, whichever of the three send calls it arrives by, through the inherited
 * SendRequest with the same final argument, false. The batch's ids, requests and callback are
 * moved along, so nothing of them stays here, and connecting, receiving and closing are inherited
 * unchanged.
 */
#include "net/transport_dummy_implementation.h"

#include <utility>

namespace velmora::rpc {

TransportDummyImplementation::TransportDummyImplementation(std::shared_ptr<AsioService> service,
                                                           const TargetDescriptor& target,
                                                           int32_t connect_timeout_s)
    : TransportAsioImplementation(std::move(service), target, connect_timeout_s) {}

TransportDummyImplementation::~TransportDummyImplementation() = default;

void TransportDummyImplementation::AsyncSendRequest(std::vector<uint32_t> call_ids,
                                                    Requests requests, SendCallback done) {
  SendRequest(std::move(call_ids), std::move(requests), std::move(done), false);
}

void TransportDummyImplementation::SyncSendRequest(std::vector<uint32_t> call_ids,
                                                   Requests requests, SendCallback done) {
  SendRequest(std::move(call_ids), std::move(requests), std::move(done), false);
}

// Overridden as well, so that a batch holding every call in flight takes the same path as the
// others instead of the inherited one.
void TransportDummyImplementation::SyncSendSoleRequests(std::vector<uint32_t> call_ids,
                                                        Requests requests, SendCallback done) {
  SendRequest(std::move(call_ids), std::move(requests), std::move(done), false);
}

}  // namespace velmora::rpc

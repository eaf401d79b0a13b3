#pragma once

// TransportDummyImplementation: the TCP/TLS transport whose sends never
// write on the caller's thread.  A synchronous send is started like an
// asynchronous one and returns at once; its callback runs on an I/O thread.
// Everything else is TransportAsioImplementation's.

#include <cstdint>
#include <memory>
#include <vector>

#include "net/transport_asio_implementation.h"

namespace velmora::rpc {

class TransportDummyImplementation : public TransportAsioImplementation {
 public:
  TransportDummyImplementation(std::shared_ptr<AsioService> service,
                               const TargetDescriptor& target, int32_t connect_timeout_s);
  ~TransportDummyImplementation() override;

  void AsyncSendRequest(std::vector<uint32_t> call_ids, Requests requests,
                        SendCallback done) override;
  void SyncSendRequest(std::vector<uint32_t> call_ids, Requests requests,
                       SendCallback done) override;
  // Started as an asynchronous send too: nothing is held for the caller.
  void SyncSendSoleRequests(std::vector<uint32_t> call_ids, Requests requests,
                            SendCallback done) override;
};

}  // namespace velmora::rpc

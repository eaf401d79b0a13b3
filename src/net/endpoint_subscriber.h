#pragma once

// EndpointSubscriber: how the endpoint monitor reaches a connection to a
// monitored endpoint.  Connections subscribe with their own address as id
// and are held weakly: the monitor never keeps a connection alive.

#include <cstdint>
#include <expected>
#include <string>

namespace velmora::rpc {

class EndpointSubscriber {
 public:
  virtual ~EndpointSubscriber() = default;

  // The endpoint died (false, false), came back (true, false), or its
  // service was restarted while it stayed alive (true, true).  Called with
  // no lock of the monitor or the endpoint held; it may reset its own
  // connection but should not block for long.
  virtual void OnEndpointStateChanged(bool alive, bool restarted) = 0;

  // The local port of the connection's socket, or why there is none.
  // Called while the endpoint's lock is held: it must not call back into
  // the endpoint.
  virtual std::expected<uint16_t, std::string> GetLocalPort() = 0;
};

}  // namespace velmora::rpc

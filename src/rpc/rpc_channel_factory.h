#pragma once

// RpcChannelFactory: where the components of the RPC layer get their
// channels.  A channel made here serves a list of target names and is owned
// by whoever asked for it.  The target resolver asks for its own channel to
// "registry-client:" when it starts; time sync and metric push do the same.
//
// This is the channel-making side only; the factory that owns the network
// client and the shared resolver implements it.
//
// Thread safety: CreateChannel may be called from any thread.

#include <memory>
#include <string>
#include <vector>

#include "rpc/rpc_channel_interface.h"

namespace velmora {

class RpcChannelFactory {
 public:
  virtual ~RpcChannelFactory() = default;
  // A new channel to `targets`, with the factory's default options.
  virtual std::unique_ptr<RpcChannel> CreateChannel(const std::vector<std::string>& targets) = 0;
};

}  // namespace velmora

#pragma once

// What the namespace, directory and attribute operations of InodeOperations
// share: one blocking call of the metadata service's POSIX interface with
// the given credentials, and the volume's retry mode.  Include from the
// operations' .cc files only.

#include <utility>

#include "metadata/MRCLOWLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.stub.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/rpc_control.h"
#include "threads/rpc_mode.h"
#include "volume/volume_handle.h"

namespace velmora::inode_call {

// The volume's retry mode for a whole operation; 0 leaves the thread's.
inline RpcRetryMode RetryModeOf(const VolumeHandle* volume) {
  return volume == nullptr ? kUndefined : static_cast<RpcRetryMode>(volume->rpc_retry_mode());
}

// Sends `request` through `method` of `service` and waits; the errors of
// RpcControl::Wait pass on.
template <typename Request, typename Response>
void Call(pbrpc::PosixFileService* service,
          void (pbrpc::PosixFileService::*method)(RpcControl*, Request*, Response*),
          pbrpc::UserCredentials credentials, Request* request, Response* response) {
  RpcControl control;
  control.set_user_credentials(std::move(credentials));
  (service->*method)(&control, request, response);
  control.Wait();
}

}  // namespace velmora::inode_call

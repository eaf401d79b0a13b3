#pragma once

// The set-id bits a write, truncate or change of owner by another user
// takes off a file.  Where the kernel checks permissions (default
// permissions), it lets no one but the owner change a mode, except that it
// asks the file system to drop a file's set-id bits when another user
// writes, truncates or hands it over: without the killpriv handshake, as a
// mode change.  The metadata service refuses that chmod to a non-owner
// (the write would fail with EPERM) but clears the bits for anyone who may
// write the file when asked with clear_special_capabilities, which is what
// a local file system does.  Both adapters turn a refused chmod of that
// shape into that request.
//
// Stateless; safe from any thread.

#include <cstdint>

namespace velmora {

struct EffectiveVolumeAccess;
class InodeOperations;

namespace pbrpc {
class Stat;
}  // namespace pbrpc

// Whether mode `requested` is `current` without some of its set-id bits
// and otherwise the same (the file type bits are not compared).
bool OnlyDropsSetIdBits(uint32_t current, uint32_t requested);

// After the service refused the mode change to `requested_mode` of the
// file of `access`: when that change only drops set-id bits of the file as
// it is now, asks the service to clear them and returns true, `stat`
// holding the attributes afterwards and `timeout` their lifetime.  False
// when the change was a real chmod, or the clearing was refused too: the
// caller then reports the chmod's refusal.  Failures of the transport
// pass as the exceptions of the inode operations.
bool ClearSetIdBitsInstead(InodeOperations* operations, const EffectiveVolumeAccess& access,
                           uint32_t requested_mode, pbrpc::Stat* stat, int32_t* timeout);

}  // namespace velmora

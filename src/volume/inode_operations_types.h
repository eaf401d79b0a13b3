#pragma once

// The records InodeOperations hands out and takes in: what a lookup found
// (LookupResult), the caller-owned state of a getattr that is sent first and
// absorbed later (GetAttrCall).  This header holds generated messages: include
// it from .cc files and narrow headers only; inode_operations.h declares the
// records without it.

#include <cstdint>
#include <optional>
#include <string>

#include "metadata/MRCLOWLEVEL.pb.h"
#include "rpc/rpc_control.h"

namespace velmora {

// The attributes form of a lookup's result.
struct LookupAttributes {
  pbrpc::Stat stat;
  // Seconds the kernel may keep the attributes and the name.
  int32_t attr_timeout_s = 0;
  int32_t entry_timeout_s = 0;
};

// The volume-reference form: continue at this file of that volume.
struct LookupRedirect {
  std::string volume_uuid;
  int64_t file_id = 0;
};

struct LookupResult {
  enum Type {
    // The attributes form: `attributes` is set.
    STAT = 0,
    // The volume-reference form of the multi-volume root: `redirect` is set.
    REDIRECT = 1,
  };
  using Attributes = LookupAttributes;
  using Redirect = LookupRedirect;

  Type type = STAT;
  std::optional<Attributes> attributes;
  std::optional<Redirect> redirect;
};

// One getattr between InodeOperations::GetAttrAsync and GetAttrComplete,
// both run on the caller's thread one after the other; the record lives on
// the caller's stack.
struct GetAttrCall {
  RpcControl control;
  pbrpc::GetAttrRequest request;
  pbrpc::GetAttrResponse response;
};

}  // namespace velmora

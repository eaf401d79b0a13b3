#include "schemas/access_mode.h"

#include <string>

#include "base/exceptions.h"
#include "metadata/FILEDATAMODEL.pb.h"

namespace velmora::schemas {

int AccessModePrecedence(pbrpc::FileAccessCapability_Mode mode) {
  // The frozen and reopen-on-write modes rank above the writable ones: a
  // file once frozen, or marked for an overlay, is not opened up again by a
  // writable capability that arrives later.
  switch (mode) {
    case pbrpc::FileAccessCapability::READ_ONLY:
      return 1;
    case pbrpc::FileAccessCapability::READ_WRITE:
    case pbrpc::FileAccessCapability::READ_WRITE_NO_EXTEND:
      return 2;
    case pbrpc::FileAccessCapability::READ_ONLY_REOPEN_ON_WRITE:
      return 3;
    case pbrpc::FileAccessCapability::READ_ONLY_FROZEN:
      return 4;
  }
  throw VelmoraException("Unknown file access mode " + std::to_string(static_cast<int>(mode)));
}

int AccessModePrecedence(const pbrpc::FileAccessCapability& capability) {
  if (!capability.has_access_mode()) {
    throw VelmoraException(kMissingAccessMode);
  }
  return AccessModePrecedence(capability.access_mode());
}

}  // namespace velmora::schemas

#include "schemas/size_state.h"

#include "metadata/GlobalTypes.pb.h"

namespace velmora::schemas {

std::strong_ordering CompareSizeStates(const pbrpc::OSDWriteResponse& a,
                                       const pbrpc::OSDWriteResponse& b) {
  // A truncate starts a new epoch: a shrunken file under a newer epoch is
  // newer than any size seen before it.
  if (const auto by_epoch = a.truncate_epoch() <=> b.truncate_epoch(); by_epoch != 0) {
    return by_epoch;
  }
  return a.size_in_bytes() <=> b.size_in_bytes();
}

bool IsNewerSizeState(const pbrpc::OSDWriteResponse& candidate,
                      const pbrpc::OSDWriteResponse& held) {
  return CompareSizeStates(candidate, held) > 0;
}

bool SizeStateAppliesTo(const pbrpc::OSDWriteResponse& state, int64_t cached_size,
                        int64_t cached_truncate_epoch) {
  // A size without its epoch cannot be placed in the order at all.
  if (!state.has_size_in_bytes() || !state.has_truncate_epoch()) return false;
  if (state.truncate_epoch() != cached_truncate_epoch) {
    return state.truncate_epoch() > cached_truncate_epoch;
  }
  return state.size_in_bytes() >= cached_size;
}

}  // namespace velmora::schemas

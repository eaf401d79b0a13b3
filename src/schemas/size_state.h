#pragma once

// The size state of a file's data (OSDWriteResponse): its order, whether it
// applies to cached attributes, and its conversions to and from the
// metadata service's file-size record (size_state-inl.h).  Pure functions;
// safe from any thread.

#include <compare>
#include <cstdint>

namespace velmora::pbrpc {
class OSDWriteResponse;
}  // namespace velmora::pbrpc

namespace velmora::schemas {

// Orders two states by truncate_epoch first and size_in_bytes second (unset
// fields read as 0): a larger epoch is newer whatever its size; at equal
// epochs the larger size is newer; equal epoch and size is the same state.
std::strong_ordering CompareSizeStates(const pbrpc::OSDWriteResponse& a,
                                       const pbrpc::OSDWriteResponse& b);

// CompareSizeStates(candidate, held) > 0.
bool IsNewerSizeState(const pbrpc::OSDWriteResponse& candidate,
                      const pbrpc::OSDWriteResponse& held);

// Whether `state` replaces cached attributes of size `cached_size` under
// `cached_truncate_epoch`: only a state with both size_in_bytes and
// truncate_epoch present, with a larger epoch, or an equal epoch and a size
// at least the cached one.
bool SizeStateAppliesTo(const pbrpc::OSDWriteResponse& state, int64_t cached_size,
                        int64_t cached_truncate_epoch);

// Conversions to and from the metadata service's file-size record, in
// size_state-inl.h (it includes the generated header):
//   template <typename FileSizeRecord>
//   void SizeStateToFileSizeRecord(const pbrpc::OSDWriteResponse&, FileSizeRecord*);
//   template <typename FileSizeRecord>
//   void FileSizeRecordToSizeState(const FileSizeRecord&, pbrpc::OSDWriteResponse*);

}  // namespace velmora::schemas

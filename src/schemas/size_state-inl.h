#pragma once

// Conversions between a size state and the metadata service's file-size
// record (UpdateFileSizeRequest.FileSizeRecord, with its AllocatedSizeRecord
// entries).  Templates over the record type, so that this layer needs none
// of the metadata service's schemas; any generated class with the record's
// fields fits.  Includes generated headers: include from .cc files only.

#include <cstdint>
#include <limits>

#include "metadata/GlobalTypes.pb.h"
#include "schemas/size_state.h"

namespace velmora::schemas {

// Fills `record` (which the caller provides cleared) from `state`: the size
// and epoch each only when present; with allocated_size_in_bytes present,
// exactly one allocated-size record holding it and device_class (HDD when
// unset), both present.
template <typename FileSizeRecord>
void SizeStateToFileSizeRecord(const pbrpc::OSDWriteResponse& state, FileSizeRecord* record) {
  if (state.has_size_in_bytes()) record->set_logical_size_in_bytes(state.size_in_bytes());
  if (state.has_truncate_epoch()) record->set_truncate_epoch(state.truncate_epoch());
  if (state.has_allocated_size_in_bytes()) {
    auto* allocated = record->add_allocated_size_record();
    allocated->set_allocated_size_in_bytes(state.allocated_size_in_bytes());
    // An unset device class reads as HDD; it is written as such.
    allocated->set_device_class(state.device_class());
  }
}

// Fills `state` (which the caller provides cleared) from `record`: the size
// and epoch each only when present; allocated_size_in_bytes is the sum over
// all allocated-size records, set only when positive; device_class stays
// unset.
template <typename FileSizeRecord>
void FileSizeRecordToSizeState(const FileSizeRecord& record, pbrpc::OSDWriteResponse* state) {
  if (record.has_logical_size_in_bytes()) state->set_size_in_bytes(record.logical_size_in_bytes());
  if (record.has_truncate_epoch()) state->set_truncate_epoch(record.truncate_epoch());
  // The sizes come from the metadata service: add them without overflow and
  // hold a sum beyond int64 at its largest value.
  __int128 total = 0;
  for (const auto& allocated : record.allocated_size_record()) {
    total += allocated.allocated_size_in_bytes();
  }
  if (total > std::numeric_limits<int64_t>::max()) total = std::numeric_limits<int64_t>::max();
  if (total > 0) state->set_allocated_size_in_bytes(static_cast<int64_t>(total));
}

}  // namespace velmora::schemas

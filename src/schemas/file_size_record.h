#pragma once

// A file's size state (OSDWriteResponse) in the metadata service's own
// file-size record (UpdateFileSizeRequest.FileSizeRecord) and back, with the
// allocated space travelling as AllocatedSizeRecord entries.  The rules are
// those of the templates in size_state-inl.h; these are their forms for the
// generated record, for callers that should not include generated headers.
// Pure functions; safe from any thread.

namespace velmora::pbrpc {
class OSDWriteResponse;
class Stat;
class UpdateFileSizeRequest_FileSizeRecord;
}  // namespace velmora::pbrpc

namespace velmora::schemas {

// Replaces `record` with `state`: logical_size_in_bytes and truncate_epoch
// each only when present in `state`; with allocated_size_in_bytes present,
// exactly one AllocatedSizeRecord holding it and the device class (HDD when
// unset), both present.
void ToFileSizeRecord(const pbrpc::OSDWriteResponse& state,
                      pbrpc::UpdateFileSizeRequest_FileSizeRecord* record);

// Replaces `state` with `record`: size_in_bytes and truncate_epoch each only
// when present; allocated_size_in_bytes is the sum over all allocated-size
// records (held at the int64 maximum when larger), set only when above 0;
// device_class stays unset.
void ToSizeState(const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record,
                 pbrpc::OSDWriteResponse* state);

// Replaces `record` with the size state of a file's attributes:
// logical_size_in_bytes is posix_attrs.size and truncate_epoch
// system_attrs.truncate_epoch, both present (0 when the attributes lack
// them).
void FileSizeRecordFromStat(const pbrpc::Stat& stat, pbrpc::UpdateFileSizeRequest_FileSizeRecord* record);

}  // namespace velmora::schemas

#include "schemas/file_size_record.h"

#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "schemas/size_state-inl.h"

namespace velmora::schemas {

// The templates fill what is present and leave the rest; clearing first
// keeps a reused record or state from mixing in an earlier file's values.

void ToFileSizeRecord(const pbrpc::OSDWriteResponse& state,
                      pbrpc::UpdateFileSizeRequest_FileSizeRecord* record) {
  record->Clear();
  SizeStateToFileSizeRecord(state, record);
}

void ToSizeState(const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record,
                 pbrpc::OSDWriteResponse* state) {
  state->Clear();
  FileSizeRecordToSizeState(record, state);
}

void FileSizeRecordFromStat(const pbrpc::Stat& stat, pbrpc::UpdateFileSizeRequest_FileSizeRecord* record) {
  record->Clear();
  record->set_logical_size_in_bytes(stat.posix_attrs().size());
  record->set_truncate_epoch(stat.system_attrs().truncate_epoch());
}

}  // namespace velmora::schemas

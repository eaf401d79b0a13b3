// The coded segment's answers to the file layer's state attributes: the EC
// state document and the status record of the segment.
#include <string>

#include "base/json.h"

#include "cache/health_status.h"
#include "file/coded_segment.h"

namespace velmora {

std::string CodedSegment::GetEcStateString() {
  if (!ec_state_holder_.IsInitialized()) UpdateEcState();
  return ec_state_holder_.StateDocument();
}

nlohmann::json CodedSegment::GetStatusJson() {
  if (!ec_state_holder_.IsInitialized()) UpdateEcState();
  // The default, key-ordered object: the record prints its members in
  // alphabetical order.
  nlohmann::json status = nlohmann::json::object();
  status["redundancy"] = "EC" + std::to_string(data_blocks_) + "+" + std::to_string(coding_blocks_);
  status["segment_start_offset"] = segment_start_offset_;
  status["segment_length"] = segment_max_length_;
  const EcHealthReport report = ec_state_holder_.GetHealthReport();
  status["status"] = HealthStatusToString(report.status);
  status["details"] = report.details;
  return status;
}

}  // namespace velmora

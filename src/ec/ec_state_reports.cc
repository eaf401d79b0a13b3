// The EcStateHolder's texts: the one-line state that goes into log lines,
// exception messages and the open-file table, the JSON document of every
// stripe, the health report for the user and the apology of a refused
// commit.

#include "base/json.h"

#include <string>

#include "ec/ec_state_holder.h"
#include "ec/stripe_state.h"
#include "util/logging.h"

namespace velmora {

// Turns the state of the stripes into text for logs, users and support. The one-line state is the
// smallest building block: the health report includes it, the JSON document includes the report,
// and the bug message wraps the document. The entry points that lock take mutex_ once and hand
// over to Unmutexed twins, which call only one another, so a whole text describes a single moment.
// A new text built from these parts has to follow the same pattern, or it would lock twice.
std::string EcStateHolder::ShortStateString() const {
  MutexLock lock(&mutex_);
  return ShortStateStringUnmutexed();
}

// The caller must hold mutex_. The text is built from the states as they are, so an exception that
// includes it shows the state at the time it was raised.
std::string EcStateHolder::ShortStateStringUnmutexed() const {
  // There are no states before the first Update; asking then ends the process instead of giving an
  // empty text.
  CHECK(stripe_states_ != nullptr) << "State holder uninitialized";
  std::string text;
  // Only an estimate that saves reallocations; longer commit ids still fit, as the string grows.
  text.reserve(8 + 8 * stripe_states_->size());
  text += '[';
  text += std::to_string(current_commit_id_);
  text += "] ";
  for (size_t i = 0; i < stripe_states_->size(); ++i) {
    const StripeState& state = (*stripe_states_)[i];
    if (i > 0) text += ' ';
    // Set before the first code stripe, after the blank that separates all stripes. With three
    // data stripes the result reads "5H 5H 5Hd || 5H 4O".
    if (i == static_cast<size_t>(num_data_stripes_)) text += "|| ";
    text += std::to_string(state.ec_state.commit_id());
    text += StripeHealthLetter(state.health);
    if (state.ec_state.dirty()) text += 'd';
    if (state.ec_state.ungracefully_closed()) text += 'u';
  }
  return text;
}

std::string EcStateHolder::StateDocument() const {
  MutexLock lock(&mutex_);
  // The object commit ids are left out here, since their number grows with the rows written; the
  // bug message asks for them.
  return StateDocumentUnmutexed(false);
}

std::string EcStateHolder::StateDocumentUnmutexed(bool include_object_commit_ids) const {
  CHECK(stripe_states_ != nullptr) << "State holder uninitialized";
  // The ordered type keeps the keys as inserted. The plain json type sorts them as text, which
  // would put stripe "10" before "2".
  nlohmann::ordered_json stripes = nlohmann::ordered_json::object();
  for (size_t i = 0; i < stripe_states_->size(); ++i) {
    const osd::EcState ec_state = (*stripe_states_)[i].ec_state;
    nlohmann::ordered_json stripe;
    stripe["type"] = i < static_cast<size_t>(num_data_stripes_) ? "DATA" : "PARITY";
    stripe["dirty"] = ec_state.dirty();
    stripe["ungracefully_closed"] = ec_state.ungracefully_closed();
    // The stored value as it is: a flag that was never set appears as false, although
    // RegeneratesTruncateZero answers true for such a stripe.
    stripe["regenerate_truncate_zero"] = ec_state.regenerate_truncate_zero();
    stripe["stripe_commit_id"] = ec_state.commit_id();
    if (include_object_commit_ids) {
      // Created as an array from the start, so that a stripe without ids yields [] and not null.
      nlohmann::ordered_json ids = nlohmann::ordered_json::array();
      for (int64_t id : ec_state.object_commit_ids()) ids.push_back(id);
      stripe["object_commit_ids"] = std::move(ids);
    }
    stripe["stripe_health"] = StripeHealthName((*stripe_states_)[i].health);
    stripes[std::to_string(i)] = std::move(stripe);
  }
  // GetHealthReport would lock mutex_ a second time, so the twin is called.
  const EcHealthReport report = GetHealthReportUnmutexed();
  nlohmann::ordered_json summary;
  summary["status"] = HealthStatusToString(report.status);
  summary["details"] = report.details;
  summary["ec_state"] = report.ec_state;

  nlohmann::ordered_json document;
  document["segment_commit_id"] = current_commit_id_;
  document["segment_size"] = segment_size_;
  document["object_size"] = object_size_;
  document["block_size"] = block_size_;
  document["data_stripes"] = num_data_stripes_;
  document["parity_stripes"] = num_code_stripes_;
  document["stripes"] = std::move(stripes);
  document["summary"] = std::move(summary);
  return document.dump(4);
}

EcHealthReport EcStateHolder::GetHealthReport() const {
  MutexLock lock(&mutex_);
  return GetHealthReportUnmutexed();
}

// The caller must hold mutex_. The first matching branch wins, so their order is part of the
// result: a missing commit is reported before reduced redundancy, and the final branches rely on
// the file being unreadable.
EcHealthReport EcStateHolder::GetHealthReportUnmutexed() const {
  int32_t available = 0;
  int32_t unknown = 0;
  int32_t behind = 0;
  int32_t lost = 0;
  for (const StripeState& state : States()) {
    available += IsAvailable(state.health) ? 1 : 0;
    unknown += state.health == StripeHealth::UNKNOWN ? 1 : 0;
    // A lost stripe is counted here and again as lost, so the counters can add up to more than the
    // total. One lost and one outdated stripe read "2 outdated stripes".
    behind += state.health == StripeHealth::OUTDATED || state.health == StripeHealth::LOST ? 1 : 0;
    lost += state.health == StripeHealth::LOST ? 1 : 0;
  }
  const int32_t total = num_data_stripes_ + num_code_stripes_;
  const bool needs_restore = NeedsRestoreUnmutexed();
  const bool can_read = CanReadUnmutexed();
  const bool can_write = CanWriteUnmutexed();

  std::string summary = std::to_string(available) + " healthy stripes";
  if (unknown > 0) summary += ", " + std::to_string(unknown) + " stripes on unavailable devices";
  if (behind > 0) summary += ", " + std::to_string(behind) + " outdated stripes";

  EcHealthReport report;
  report.ec_state = ShortStateStringUnmutexed();
  if (available == total && !needs_restore) {
    report.status = HealthStatus::OK;
  } else if (!needs_restore && available + unknown == total && unknown < num_code_stripes_) {
    // Everything not available is merely unknown, and fewer than all code stripes are affected. In
    // a 4+2 segment one unknown stripe ends here; with two, 2 < 2 fails and a later branch
    // decides.
    report.status = HealthStatus::OK;
    report.details = "File is accessible, but some devices are unavailable. " + summary;
  } else if (needs_restore && can_read) {
    report.status = HealthStatus::DEGRADED;
    report.details =
        "File has not been committed which can happen if the Velmora Client was terminated during the write "
        "process. Read it in order to get it committed. If it cannot be read, or maintenance tasks report it as "
        "lost, it should be deleted. " +
        summary;
  } else if (can_write || (can_read && unknown + lost < num_code_stripes_)) {
    // Also reached without being writable: in a 4+2 segment one unknown and one outdated stripe
    // leave four available, and 1 + 0 < 2 holds. Two lost stripes give 0 + 2 and go on to the next
    // branch.
    report.status = HealthStatus::DEGRADED;
    report.details =
        "File is accessible, but its redundancy is reduced. Make sure all defective devices have been emptied and "
        "catch-up tasks are enabled. " +
        summary;
  } else if (can_read) {
    report.status = HealthStatus::DEGRADED;
    report.details =
        "File can be read, but cannot be written due to unavailable devices. Copy it to make it accessible "
        "immediately or make sure all referenced devices are available and in mode ONLINE or DRAIN. " +
        summary;
  } else if (available + unknown < num_data_stripes_) {
    // Even if each unknown stripe came back healthy, there would be too few to read: three lost of
    // six leave 3 + 0 < 4. With three unknown the sum is 6, so the last branch applies.
    report.status = HealthStatus::ERROR;
    report.details =
        "File is permanently unreadable and should be deleted. This could be because too many of its references "
        "devices are in mode REGENERATE or DECOMMISSIONED, or the Velmora Client had been terminated during the "
        "write process and the file could not be restored. " +
        summary;
  } else {
    report.status = HealthStatus::UNAVAILABLE;
    report.details = "File is currently inaccessible due to unavailable devices. " + summary;
  }
  return report;
}

// Does not lock, so the caller must already hold mutex_. The document is made with the object
// commit ids, which show what each stripe claims to have written.
std::string EcStateHolder::BugMessage(const std::string& text) const {
  return "We're sorry you hit a bug! Please contact Velmora support and include this message: " + file_name_ + " " +
         text + " " + StateDocumentUnmutexed(true);
}

}  // namespace velmora

/*
 * Holds one open file's current access capability and layout under a reader-writer lock, and
 * decides which arriving ones replace them. Open responses and restores overwrite the held
 * capability. Reopen, segment and renewal answers must win a ranking in UpdateCapabilityUnmutexed,
 * and their layouts must carry a newer version. A renewal is counted in pending_renewals_ before
 * the callback runs, and UpdateCapabilityAndLayout or RenewalFinished takes that count back later.
 * Opens that asked for a renewal, StopRenewals and the destructor wait for the count to reach
 * zero, so the receiver of the callback has to end each renewal through one of those two calls.
 */
#include "io/credentials_holder.h"

#include <cerrno>
#include <exception>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "base/exceptions.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "metrics/counter_metrics.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/message_printer.h"
#include "rpc/secret_fields.h"
#include "schemas/access_mode.h"
#include "time/clock.h"
#include "time/global_time.h"
#include "util/logging.h"
#include "util/open_file_table_info.h"

namespace velmora {
namespace {

// A capability that expires within this time of the global time is renewed
// right at open (the open waits for it), and is accepted with a warning.
constexpr int64_t kCredentialsRenewAtOpenMs = 59'999;
// One millisecond wider than the renewal window: with exactly 60,000 ms left a capability is
// warned about but not renewed at open, with 59,999 ms left it is both.
constexpr int64_t kCredentialsExpiresSoonMs = 60'000;

// The metrics have namespace scope, so they sum up the drops of all holders in the process, not of
// one file.
CounterMetric dropped_invalid_capability("/client/file/dropped_invalid_capabilty",
                                         "Nr of times the client dropped an invalid capability update");
CounterMetric dropped_outdated_capability("/client/file/dropped_outdated_capabilty",
                                          "Nr of times the client dropped an outdated capability update");
GaugeMetric dropped_outdated_capability_timestamp(
    "/client/file/dropped_outdated_capabilty_timestamp",
    "Timestamp of last occurrence when client dropped an outdated capability update");
CounterMetric dropped_outdated_file_layout("/client/file/dropped_outdated_file_layout",
                                           "Nr of times the client dropped an outdated file layout update");
GaugeMetric dropped_outdated_file_layout_timestamp(
    "/client/file/dropped_outdated_file_layout_timestamp",
    "Timestamp of last occurrence when client dropped an outdated file layout update");

// Merges the devices of all stripes; a device used twice appears once. Stripes [1,2] and [2,3]
// give {1,2,3}.
std::set<int64_t> LayoutDevices(const pbrpc::FileLayout& layout) {
  std::set<int64_t> devices;
  for (const auto& segment : layout.segment()) {
    for (const auto& stripe : segment.stripe()) {
      devices.insert(stripe.device_id().begin(), stripe.device_id().end());
    }
  }
  return devices;
}

// The text of the first way in which `update` describes other devices than
// `layout`; empty when both describe the same ones.
std::string SameVersionLayoutMismatch(const pbrpc::FileLayout& layout, const pbrpc::FileLayout& update) {
  // The counts are compared before anything is indexed, because the loops below use the indexes of
  // `layout` on `update` as well.
  if (layout.segment_size() != update.segment_size()) {
    return "layout_.segment_size() == update.segment_size()";
  }
  for (int segment_no = 0; segment_no < layout.segment_size(); ++segment_no) {
    const auto& ours = layout.segment(segment_no);
    const auto& theirs = update.segment(segment_no);
    if (ours.stripe_size() != theirs.stripe_size()) {
      return "layout_.segment(segment_no).stripe_size() == update.segment(segment_no).stripe_size()";
    }
    for (int stripe_no = 0; stripe_no < ours.stripe_size(); ++stripe_no) {
      const auto& a = ours.stripe(stripe_no).device_id();
      const auto& b = theirs.stripe(stripe_no).device_id();
      if (a.size() != b.size()) {
        return "layout_.segment(segment_no).stripe(stripe_no).device_id_size() == "
               "update.segment(segment_no).stripe(stripe_no).device_id_size()";
      }
      // Replica order does not matter: [1,2,3] and [3,1,2] are the same. The size test above is
      // still needed, since sets alone would call [1,2,2] and [1,2] equal.
      if (std::set<int64_t>(a.begin(), a.end()) != std::set<int64_t>(b.begin(), b.end())) {
        return "devices_in_layout == devices_in_update";
      }
    }
  }
  return {};
}

// Prints the held pair next to the received pair, because a received capability or layout may have
// been refused and the two pairs then differ.
std::string CredentialsDumps(const pbrpc::FileAccessCapability& capability, const pbrpc::FileLayout& layout,
                             const pbrpc::FileAccessCapability& last_capability,
                             const pbrpc::FileLayout& last_layout) {
  return "\nEffective capability: " + rpc::MessageText(capability) + "\nEffective layout: " +
         rpc::MessageText(layout) + "\nLast received capability: " + rpc::MessageText(last_capability) +
         "\nLast received layout: " + rpc::MessageText(last_layout);
}

// Without a "?" find returns npos and substr keeps the whole text; "a/b?x=1" becomes "a/b".
std::string UrlForDisplay(const std::string& url) { return url.substr(0, url.find('?')); }

// Whether a capability that expires at `expiration_ms` does so within
// `window_ms` of the global time.  The expiry is the metadata service's
// number, any int64: it is compared, never subtracted from.
bool ExpiresWithin(int64_t expiration_ms, int64_t window_ms) {
  int64_t limit_ms = 0;
  // The windows are positive, so an overflow means the true limit lies above every int64 and any
  // expiry falls inside the window.
  if (__builtin_add_overflow(GetGlobalTimeMs(), window_ms, &limit_ms)) return true;
  // The limit itself counts as inside. At global time 1,000,000 with a window of 60,000, an expiry
  // of 1,060,000 qualifies and 1,060,001 does not.
  return expiration_ms <= limit_ms;
}

}  // namespace

int AccessModeToValue(const pbrpc::FileAccessCapability& xcap) {
  THROW_UNLESS(xcap.has_access_mode(), schemas::kMissingAccessMode);
  // Tested first so that AccessModePrecedence is asked only about modes the enum declares.
  if (!pbrpc::FileAccessCapability_Mode_IsValid(xcap.access_mode())) {
    // Ranks below every known mode, so that it never replaces one.
    LOG(ERROR) << "Unknown file access mode: " << static_cast<int>(xcap.access_mode());
    return 0;
  }
  return schemas::AccessModePrecedence(xcap.access_mode());
}

// Throws like AccessModeToValue when either side has no access mode. Two different modes can
// compare as 0, for instance two unknown ones, so 0 does not mean the modes are identical.
int CompareAccessModes(const pbrpc::FileAccessCapability& a, const pbrpc::FileAccessCapability& b) {
  const int va = AccessModeToValue(a);
  const int vb = AccessModeToValue(b);
  return va == vb ? 0 : (va > vb ? 1 : -1);
}

CredentialsHolder::CredentialsHolder(TriggerNewCallback trigger_new_cb)
    : trigger_new_cb_(std::move(trigger_new_cb)) {}

CredentialsHolder::~CredentialsHolder() {
  // Waits before taking mutex_: the answer to a renewal needs that mutex to store its result, so
  // waiting with it held would never end.
  pending_renewals_.WaitForNoReferences();
  // The layout holds the segment keys.
  WriterLock lock(&mutex_);
  rpc::WipeSecrets(&layout_);
}

// UpdateCapabilityAndLayout calls the listener with listener_mutex_ held. Taking it here waits out
// a running call, so once this returns the previous listener is not called again. An empty
// listener switches the notification off.
void CredentialsHolder::SetLayoutListener(LayoutListener listener) {
  {
    MutexLock lock(&listener_mutex_);
    std::swap(layout_listener_, listener);
  }
  // The previous listener dies here, outside the lock.
}

// Does not fill the new entry. It receives data at the next UpdateOpenFileInfoUnmutexed, for
// example when an open response is applied.
void CredentialsHolder::SetOpenFileInfo(std::shared_ptr<OpenFileInfo> open_file_info) {
  WriterLock lock(&mutex_);
  open_file_info_ = std::move(open_file_info);
}

// Returns a shared reference, possibly null, so the entry outlives the lock even if another one is
// set meanwhile.
std::shared_ptr<OpenFileInfo> CredentialsHolder::open_file_info() {
  ReaderLock lock(&mutex_);
  return open_file_info_;
}

// Reads only the response, no holder state. The two reopen methods run it themselves;
// UpdateFromOpenResponse and ResetFromOpenResponse apply their response without it, so a caller
// who wants the check makes it beforehand.
void CredentialsHolder::ValidateOpenResponse(const pbrpc::openResponse& open_response) {
  THROW_UNLESS(open_response.has_file_storage_descriptor(), "Open response is missing file storage descriptor");
  const auto& file_storage_descriptor = open_response.file_storage_descriptor();
  THROW_UNLESS(file_storage_descriptor.has_access_capability(),
               "File storage descriptor is missing access capability");
  THROW_UNLESS(file_storage_descriptor.access_capability().has_access_mode(),
               "File access capability is missing a access mode");
  // With an external location the layout is not read when the response is applied, so it may be
  // absent.
  if (!open_response.has_external_location()) {
    THROW_UNLESS(file_storage_descriptor.has_file_layout(), "File storage descriptor is missing file layout");
    THROW_UNLESS(file_storage_descriptor.file_layout().has_version(),
                 "File storage descriptor is missing file layout version");
  }
}

void CredentialsHolder::ApplyOpenResponseUnmutexed(const pbrpc::openResponse& open_response) {
  const auto& descriptor = open_response.file_storage_descriptor();
  // Taken without any ranking: a fresh open replaces the held capability even with one of a lower
  // mode or an earlier expiry.
  capability_ = descriptor.access_capability();
  if (!open_response.has_external_location()) {
    CheckCapabilityMatchesLayout(descriptor.access_capability(), descriptor.file_layout());
    // The old layout holds segment keys, so each replacement of layout_ goes through this helper
    // instead of a plain assignment.
    rpc::AssignWipingSecrets(&layout_, descriptor.file_layout());
  } else {
    external_url_ = open_response.external_location().object_url();
    external_url_expiration_ms_ = open_response.external_location().expiration_timestamp_ms();
  }
  UpdateOpenFileInfoUnmutexed();
}

void CredentialsHolder::UpdateFromOpenResponse(const pbrpc::openResponse& open_response) {
  {
    WriterLock lock(&mutex_);
    ApplyOpenResponseUnmutexed(open_response);
  }
  // Runs after the lock is released, because it can block until the renewal is answered and the
  // answer takes mutex_. It uses the capability in the response, as capability_ may not be read
  // without the lock.
  RenewIfExpiringSoon(open_response.file_storage_descriptor().access_capability());
}

void CredentialsHolder::ResetFromOpenResponse(const pbrpc::openResponse& open_response) {
  {
    WriterLock lock(&mutex_);
    // The wipe has to precede Clear, which resets the fields but does not promise to overwrite
    // their old bytes.
    rpc::WipeSecrets(&layout_);
    // Matters most for a response with an external location: that one brings no layout, and the
    // old one would otherwise stay in use.
    layout_.Clear();
    ApplyOpenResponseUnmutexed(open_response);
  }
  RenewIfExpiringSoon(open_response.file_storage_descriptor().access_capability());
}

// Blocks the calling thread until no renewal is pending, including ones asked for by others.
// Unlike TriggerRenewal it asks even if one is already in flight; the count is then 2 and both
// must be answered before this returns.
void CredentialsHolder::RenewIfExpiringSoon(const pbrpc::FileAccessCapability& capability) {
  if (stopped_.load()) return;
  if (!ExpiresWithin(capability.global_expiration_timestamp_ms(), kCredentialsRenewAtOpenMs)) return;
  // Registered before stopped_ and the callback are tested, so that
  // StopRenewals either sees this renewal and waits for it before it drops
  // the callback, or this call sees it stopped.
  pending_renewals_.Increase();
  // stopped_ is tested first on purpose: once it is set StopRenewals may be emptying the callback,
  // and the short circuit keeps this thread from reading it.
  if (stopped_.load() || !trigger_new_cb_) {
    pending_renewals_.Decrease();
    return;
  }
  trigger_new_cb_(capability);
  pending_renewals_.WaitForNoReferences();
}

bool CredentialsHolder::UpdateFromReopenResponseUnmutexed(const pbrpc::openResponse& open_response) {
  if (open_response.has_external_location()) return false;
  const auto& descriptor = open_response.file_storage_descriptor();
  bool result = false;
  // Any standard exception leaves as a VelmoraException that adds the held capability to the text;
  // the layout step below is then skipped.
  try {
    result = UpdateCapabilityUnmutexed(descriptor.access_capability());
  } catch (const std::exception& e) {
    throw VelmoraException(std::string(e.what()) +
                           " local file access capability: " + rpc::MessageTextOneLine(capability_));
  }
  // A response without a layout counts as version 0, so it does not replace a held layout of
  // version 0 or higher.
  const int64_t version = descriptor.has_file_layout() ? descriptor.file_layout().version() : 0;
  // Only a higher version replaces: with 3 held, 4 is taken and 3 is ignored. Neither the return
  // value nor the listener tells of the new layout.
  if (version > layout_.version()) rpc::AssignWipingSecrets(&layout_, descriptor.file_layout());
  return result;
}

bool CredentialsHolder::UpdateFromReopenResponse(const pbrpc::openResponse& open_response) {
  ValidateOpenResponse(open_response);
  WriterLock lock(&mutex_);
  return UpdateFromReopenResponseUnmutexed(open_response);
}

bool CredentialsHolder::ReplaceFromReopenResponse(const pbrpc::openResponse& open_response) {
  // Validation comes before Clear, so a response that fails it throws while the old capability is
  // still in place.
  ValidateOpenResponse(open_response);
  WriterLock lock(&mutex_);
  // Without an access mode the held capability counts as none at all, so UpdateCapabilityUnmutexed
  // takes any that lists allowed devices, whatever its rank, and returns true.
  capability_.Clear();
  return UpdateFromReopenResponseUnmutexed(open_response);
}

// Returns true only for the first capability or one of a higher rank. An accepted one of equal
// rank, such as a plain renewal, returns false, so false does not mean the update was dropped.
bool CredentialsHolder::UpdateCapabilityUnmutexed(const pbrpc::FileAccessCapability& c) {
  if (c.allowed_device_id_size() == 0) {
    LOG(WARNING) << "Ignoring incomplete file access capability update: " << rpc::MessageTextOneLine(c)
                 << ", current capability: " << rpc::MessageTextOneLine(capability_);
    dropped_invalid_capability.Increment();
    return false;
  }
  bool accept = false;
  bool result = false;
  // No access mode means that nothing is held yet, or that ReplaceFromReopenResponse has just
  // cleared it.
  if (!capability_.has_access_mode()) {
    accept = true;
    result = true;
  } else {
    const int v = AccessModeToValue(c);
    const int w = AccessModeToValue(capability_);
    if (v > w) {
      accept = true;
      result = true;
    } else if (v == w) {
      // At equal rank either a newer layout version or a later expiry is enough. With version 5
      // and expiry 1000 held, version 5 with expiry 2000 is taken, while version 5 with expiry
      // 1000 is not. A lower rank loses even with a later expiry.
      accept = c.file_layout_version() > capability_.file_layout_version() ||
               c.global_expiration_timestamp_ms() > capability_.global_expiration_timestamp_ms();
    }
  }
  if (accept) {
    if (ExpiresWithin(c.global_expiration_timestamp_ms(), kCredentialsExpiresSoonMs)) {
      LOG(WARNING) << "Received capability that expires soon! Accepting anyway " << rpc::MessageTextOneLine(c);
    }
    capability_ = c;
    UpdateOpenFileInfoUnmutexed();
    return result;
  }
  // An exact repeat of the held capability is ignored silently; only a differing one counts as
  // outdated in the metrics.
  if (c.SerializeAsString() == capability_.SerializeAsString()) return false;
  dropped_outdated_capability.Increment();
  dropped_outdated_capability_timestamp.Set(GetClock()->GetSystemCoarseTimeS());
  return false;
}

// Returns true only when layout_ was replaced. `log_renewal` affects just the message for an older
// version; the drop is counted either way.
bool CredentialsHolder::MaybeUpdateFileLayout(const pbrpc::FileLayout& update, bool log_renewal) {
  if (layout_.version() < update.version()) {
    // An equal segment count suggests that replicas changed rather than that the file grew. The
    // level is tested first to avoid building the text for nothing. One segment with one stripe of
    // version 7 on devices 1 and 2 prints as "[[v:7;1,2]]".
    if (update.segment_size() == layout_.segment_size() && Logging::Get()->IsLevelEnabled(kLogLevel_INFO)) {
      std::ostringstream text;
      text << "Learned new replica set for file " << capability_.global_file_id() << " v:" << update.version()
           << " ";
      for (const auto& segment : update.segment()) {
        text << "[";
        for (const auto& stripe : segment.stripe()) {
          text << "[v:" << stripe.version() << ";";
          for (int i = 0; i < stripe.device_id_size(); ++i) {
            text << (i > 0 ? "," : "") << stripe.device_id(i);
          }
          text << "]";
        }
        text << "]";
      }
      LOG(INFO) << text.str();
    }
    rpc::AssignWipingSecrets(&layout_, update);
    return true;
  }
  if (update.version() < layout_.version()) {
    if (log_renewal) {
      LOG(INFO) << "Renewed file layout version (" << update.version() << ") for file "
                << capability_.global_file_id() << " is not newer than locally known version ("
                << layout_.version() << ")";
    }
    dropped_outdated_file_layout.Increment();
    dropped_outdated_file_layout_timestamp.Set(GetClock()->GetSystemCoarseTimeS());
    return false;
  }
  // The same version must describe the same layout.  One that does not is a
  // fault of the sender: keep ours and report it.
  const std::string mismatch = SameVersionLayoutMismatch(layout_, update);
  if (!mismatch.empty()) {
    LOG(ERROR) << mismatch << ": " << rpc::MessageTextOneLine(layout_)
               << ", update: " << rpc::MessageTextOneLine(update);
  }
  return false;
}

void CredentialsHolder::UpdateCapabilityAndLayout(const pbrpc::FileAccessCapability& capability,
                                                  const pbrpc::FileLayout& layout, bool renewal_finished) {
  bool changed = false;
  {
    WriterLock lock(&mutex_);
    // A version below 1 stands for an answer without a layout. The layout goes first because
    // accepting the capability pushes layout_ to the open file info, which should already see the
    // new one.
    changed = layout.version() >= 1 ? MaybeUpdateFileLayout(layout, renewal_finished) : false;
    UpdateCapabilityUnmutexed(capability);
    // Judges the pair now held, so it has to follow both updates.
    CheckCapabilityMatchesLayout(capability, layout);
  }
  // Follows the storing of the credentials, so an open waiting in RenewIfExpiringSoon finds the
  // new ones when it wakes.
  if (renewal_finished) pending_renewals_.Decrease();
  if (changed) {
    // mutex_ is free by now, so the listener may query the holder. It gets the layout from the
    // parameter, since layout_ may already have been replaced by another thread.
    MutexLock lock(&listener_mutex_);
    if (layout_listener_) layout_listener_(layout);
  }
}

// Layout before capability, as in UpdateCapabilityAndLayout. The listener is not told of a layout
// that arrives this way.
void CredentialsHolder::UpdateFromSegmentResponse(const pbrpc::GetOrCreateSegmentResponse& response) {
  WriterLock lock(&mutex_);
  if (response.has_file_layout()) MaybeUpdateFileLayout(response.file_layout(), false);
  UpdateCapabilityUnmutexed(response.access_capability());
}

// Only logs; it changes and refuses nothing. The comparison uses the held pair, while the
// arguments serve the case without a layout and the dumps.
void CredentialsHolder::CheckCapabilityMatchesLayout(const pbrpc::FileAccessCapability& last_capability,
                                                     const pbrpc::FileLayout& last_layout) {
  const std::string& file_id = capability_.global_file_id();
  // With no layout received, the one thing to check is whether the capability is ahead: version 6
  // against a held layout of version 5 is logged.
  if (!last_layout.has_version()) {
    if (last_capability.file_layout_version() > layout_.version()) {
      LOG(ERROR) << "Received capability for file " << file_id << " with layout version"
                 << last_capability.file_layout_version() << " which is newer than "
                 << "version " << layout_.version() << " of the layout known locally. "
                 << "Yet, we did not receive a new file layout";
    }
    return;
  }
  const std::set<int64_t> allowed(capability_.allowed_device_id().begin(),
                                  capability_.allowed_device_id().end());
  const std::set<int64_t> in_layout = LayoutDevices(layout_);
  bool missing = false;
  for (const int64_t device : in_layout) missing = missing || allowed.count(device) == 0;
  // With differing versions the capability may allow extra devices, and only a layout device it
  // does not allow is an error. Allowed {1,2,3} and layout {1,2} pass at versions 4 and 5 but are
  // logged when both are 5; allowed {1,2} and layout {1,3} are logged in both cases.
  if (!layout_.has_version() || !capability_.has_file_layout_version() ||
      layout_.version() != capability_.file_layout_version()) {
    if (missing) {
      LOG(ERROR) << "File access capability and layout do not match for " << file_id << ": "
                 << CredentialsDumps(capability_, layout_, last_capability, last_layout);
    }
  } else if (allowed != in_layout) {
    LOG(ERROR) << "Devices in layout and capability for file " << file_id << " differ despite same "
               << "layout version: " << CredentialsDumps(capability_, layout_, last_capability, last_layout);
  }
}

void CredentialsHolder::GetFileAccessCapabilityUnmutexed(pbrpc::FileAccessCapability* capability) {
  // Ends the process if a required field is unset, so credentials must have been stored before
  // this is asked.
  CHECK(capability_.IsInitialized()) << capability_.InitializationErrorString();
  *capability = capability_;
}

void CredentialsHolder::GetFileAccessCapability(pbrpc::FileAccessCapability* capability) {
  ReaderLock lock(&mutex_);
  GetFileAccessCapabilityUnmutexed(capability);
}

int32_t CredentialsHolder::GetAccessMode() {
  ReaderLock lock(&mutex_);
  return capability_.access_mode();
}

bool CredentialsHolder::FindReplicaSetUnmutexed(int64_t segment_start_offset, int32_t stripe_no,
                                                pbrpc::ReplicaSet* replica_set, std::string* error_text) {
  CHECK(layout_.IsInitialized());
  CHECK(replica_set != nullptr);
  for (const auto& segment : layout_.segment()) {
    // Matches the exact start of a segment, not a range: with segments at 0 and 1000, offset 1000
    // is found and 1500 is not.
    if (segment.start_offset() != segment_start_offset) continue;
    // Guards the indexed access below: three stripes allow 0 to 2, and a negative number is
    // refused too.
    if (stripe_no < 0 || segment.stripe_size() <= stripe_no) {
      *error_text = "segment.stripe_size() > stripe_no has failed: Cannot handle request for stripe no " +
                    std::to_string(stripe_no) + " in segment with offset " +
                    std::to_string(segment_start_offset) +
                    " which is not present in the current file layout: " + rpc::MessageTextOneLine(layout_);
      return false;
    }
    *replica_set = segment.stripe(stripe_no);
    return true;
  }
  *error_text = "file_layout_contains_segment has failed: " + std::to_string(segment_start_offset) + " " +
                rpc::MessageTextOneLine(layout_);
  return false;
}

void CredentialsHolder::GetReplicaSet(int64_t segment_start_offset, int32_t stripe_no,
                                      pbrpc::ReplicaSet* replica_set) {
  std::string error_text;
  bool found = false;
  {
    ReaderLock lock(&mutex_);
    found = FindReplicaSetUnmutexed(segment_start_offset, stripe_no, replica_set, &error_text);
  }
  // The text was built under the lock because it prints the layout; logging and throwing happen
  // after its release.
  if (!found) {
    LOG(ERROR) << error_text;
    throw PosixErrorException(error_text, EIO);
  }
}

void CredentialsHolder::GetCapabilityAndLayout(pbrpc::FileAccessCapability* capability,
                                               pbrpc::FileLayout* layout) {
  // One lock covers both copies, so no update can slip in between them.
  ReaderLock lock(&mutex_);
  *capability = capability_;
  *layout = layout_;
}

bool CredentialsHolder::GetCredentialsForRequest(int64_t segment_start_offset, int32_t stripe_no,
                                                 pbrpc::FileAccessCapability* capability,
                                                 pbrpc::ReplicaSet* replica_set,
                                                 pbrpc::RPCHeader_ErrorResponse* error) {
  // Held across all checks and both lookups, so the capability and the replica set come from the
  // same state.
  ReaderLock lock(&mutex_);
  if (volume_deleted_) {
    if (error != nullptr) {
      error->set_error_type(pbrpc::ENTITY_NOT_FOUND);
      error->set_error_message("Failing IO to " + capability_.global_file_id() + " as volume has been deleted.");
    }
    return false;
  }
  // Only these two renewal errors fail a request. With any other one it still goes out with the
  // held capability, although HasPermanentError already returns true.
  if (renewal_error_ == pbrpc::INVALID_GLOBAL_FILE_ID || renewal_error_ == pbrpc::DELETED_FILE) {
    if (error != nullptr) {
      error->set_error_type(pbrpc::ERRNO);
      error->set_posix_errno(pbrpc::POSIX_ERROR_ENOENT);
      error->set_error_message("File unknown " + capability_.global_file_id());
    }
    return false;
  }
  // Written before the stripe lookup, so `capability` can be filled even when the result is false.
  GetFileAccessCapabilityUnmutexed(capability);
  std::string error_text;
  if (!FindReplicaSetUnmutexed(segment_start_offset, stripe_no, replica_set, &error_text)) {
    LOG(ERROR) << error_text;
    if (error != nullptr) {
      error->set_error_type(pbrpc::ERRNO);
      error->set_posix_errno(pbrpc::POSIX_ERROR_EIO);
      error->set_error_message(error_text);
    }
    return false;
  }
  return true;
}

int64_t CredentialsHolder::GetFileLayoutVersion() {
  ReaderLock lock(&mutex_);
  return layout_.version();
}

bool CredentialsHolder::HasPermanentError() {
  ReaderLock lock(&mutex_);
  return renewal_error_ != 0 || volume_deleted_;
}

// Returns the complete URL, including the part after "?" that is cut off for the open file info.
std::string CredentialsHolder::GetExternalUrl() {
  WriterLock lock(&mutex_);
  return external_url_;
}

std::string CredentialsHolder::GetGlobalFileId() {
  ReaderLock lock(&mutex_);
  return capability_.global_file_id();
}

// Nothing in the holder resets this flag, so from here on GetCredentialsForRequest fails for each
// request.
void CredentialsHolder::SetVolumeDeleted() {
  WriterLock lock(&mutex_);
  volume_deleted_ = true;
}

// Passing 0 clears an earlier error and lets requests through again.
void CredentialsHolder::SetRenewalError(int32_t error) {
  WriterLock lock(&mutex_);
  renewal_error_ = error;
}

void CredentialsHolder::SetExternalLocation(const std::string& url, int64_t expiration_ms) {
  WriterLock lock(&mutex_);
  external_url_ = url;
  external_url_expiration_ms_ = expiration_ms;
  UpdateOpenFileInfoUnmutexed();
}

// Runs neither the consistency check nor the listener, and touches no drop metric.
void CredentialsHolder::SetCapabilityAndLayout(const pbrpc::FileAccessCapability& capability,
                                               const pbrpc::FileLayout& layout) {
  WriterLock lock(&mutex_);
  capability_ = capability;
  rpc::AssignWipingSecrets(&layout_, layout);
  UpdateOpenFileInfoUnmutexed();
}

// Gives back the count taken when the renewal was asked for. Call it once per renewal, and not
// after UpdateCapabilityAndLayout has already finished the same one.
void CredentialsHolder::RenewalFinished() { pending_renewals_.Decrease(); }

void CredentialsHolder::StopRenewals() {
  stopped_.exchange(true);
  // Must run without mutex_ held, since a pending answer needs it to store its credentials.
  pending_renewals_.WaitForNoReferences();
  // No renewal reads the callback any more: both places that call it count themselves first and
  // then test stopped_ before touching it.
  trigger_new_cb_ = nullptr;
}

void CredentialsHolder::TriggerRenewal(int32_t error_type, int64_t segment_start_offset, int32_t stripe_no,
                                       int64_t replica_set_version) {
  // The count doubles as a try-lock. The first caller raises it from 0 to 1 and goes on; a second
  // one sees 2, takes its own count back and leaves. Every early return below has to give the
  // count back too, or StopRenewals and the destructor would wait forever.
  if (pending_renewals_.Increase() > 1) {
    LOG(INFO) << "Not triggering renewal as renew is already in flight. "
              << "start_offset " << segment_start_offset << " stripe " << stripe_no;
    pending_renewals_.Decrease();
    return;
  }
  WriterLock lock(&mutex_);
  pbrpc::ReplicaSet current;
  std::string error_text;
  const bool found = FindReplicaSetUnmutexed(segment_start_offset, stripe_no, &current, &error_text);
  // Compares the version of the stripe's replica set, not of the whole layout. If the request
  // carried 4 and 5 is held now, a retry is enough and no renewal is asked for.
  if (!found || current.version() != replica_set_version) {
    // The request carried another replica set than the one known now; its
    // next attempt is prepared with the current one.
    pending_renewals_.Decrease();
    LOG(INFO) << "Outdated replica set version " << replica_set_version << " does not match local one "
              << layout_.version() << " no update triggered";
    return;
  }
  // Tested after counting, so StopRenewals either waits for this renewal or is noticed here.
  if (stopped_.load()) {
    pending_renewals_.Decrease();
    return;
  }
  LOG(INFO) << "File access capability with replica set (version " << replica_set_version << ") for file "
            << capability_.global_file_id() << " is outdated "
            << "(expired " << capability_.global_expiration_timestamp_ms() << ")"
            << ". Trigger renew";
  if (!trigger_new_cb_) {
    // A holder made without a way to renew (a file outside a volume): the
    // device's answer fails the request, and nothing more can be done.
    pending_renewals_.Decrease();
    LOG(ERROR) << "No renewal possible for file " << capability_.global_file_id();
    return;
  }
  if (error_type == pbrpc::REPLICA_SET_OUTDATED && capability_.file_deleted()) {
    LOG(WARNING) << "File " << capability_.global_file_id() << " was deleted"
                 << " and replicas have been moved. Unable to proceed";
    // From now on GetCredentialsForRequest answers ENOENT for this file. The callback still runs,
    // and the pending count ends with its answer.
    renewal_error_ = pbrpc::DELETED_FILE;
  }
  // The count is kept on this path; until the answer returns it, further calls leave at the top.
  trigger_new_cb_(capability_);
}

void CredentialsHolder::UpdateOpenFileInfoUnmutexed() {
  // Null as long as no entry was set with SetOpenFileInfo; there is then nothing to report to.
  if (open_file_info_ == nullptr) return;
  open_file_info_->UpdateCapabilityInfo(capability_.global_expiration_timestamp_ms(), capability_.access_mode(),
                                        layout_, UrlForDisplay(external_url_), external_url_expiration_ms_);
}

}  // namespace velmora

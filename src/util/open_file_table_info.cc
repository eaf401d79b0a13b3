/*
 * Holds what the status pages show about one open file and passes each close on to the page.
 * Setters store their values under mutex_, and the page's JSON writer holds the same mutex while
 * it reads them, so it sees each update whole. Close takes the IO total from the base counter and
 * the current key from the record, then hands both key and record to the page.
 */
#include "util/open_file_table_info.h"

#include <utility>

#include "data/STORAGESERVICE.pb.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "rpc/secret_fields.h"
#include "time/clock.h"
#include "util/open_file_table_definitions.h"
#include "util/open_file_table_statuspage.h"

namespace velmora {

namespace {

// The capability's Mode READ_ONLY; every other mode may write.
constexpr int32_t kOftReadOnlyMode = 1;

// "O_DIRECT: <mode>, O_SYNC: <mode>, <br>Implicit locking: <mode>, <br>
// Invalidate page cache on open: <mode>", from the policy's value names (an
// unset field gives its default's name).
// The two obsolete fields are still honoured: older metadata services send
// only them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::string OftIoPolicyText(const pbrpc::IoPolicy& policy) {
  // The obsolete flag wins when true, whatever implicit_locking_mode says; when it is false or
  // unset, the newer field decides.
  const pbrpc::ImplicitLockingMode locking = policy.obsolete_implicit_locking()
                                                 ? pbrpc::FILE_NON_BLOCKING
                                                 : policy.implicit_locking_mode();
  std::string invalidate;
  // Presence decides, not the value: a mode set explicitly to its default still hides the obsolete
  // field.
  if (policy.has_keep_page_cache_mode()) {
    invalidate = pbrpc::PageCacheMode_Name(policy.keep_page_cache_mode());
  } else {
    // The old field says "keep" while the label says "invalidate", so the answer is inverted: true
    // gives "no".
    invalidate = policy.obsolete_keep_page_cache() ? "no" : "yes";
  }
  return "O_DIRECT: " + pbrpc::ModeOverride_Name(policy.direct_io()) + ", " +
         "O_SYNC: " + pbrpc::ModeOverride_Name(policy.sync_writes()) + ", " +
         "<br>Implicit locking: " + pbrpc::ImplicitLockingMode_Name(locking) + ", " +
         "<br>Invalidate page cache on open: " + invalidate;
}
#pragma GCC diagnostic pop

// An empty result can mean either a missing segment or a stored empty text.
std::string OftTextAt(const std::map<int32_t, std::string>& texts, int32_t segment) {
  const auto found = texts.find(segment);
  return found == texts.end() ? std::string() : found->second;
}

}  // namespace

// layout_ and encryption_ are const pointers filled here, so the accessors can dereference them
// without a null check. opened_at_ms_ is wall-clock time, whereas Close measures with the steady
// clock, which a change of system time does not disturb.
OpenFileInfo::OpenFileInfo(OpenFileTableStatusPage* page, std::string name, std::string file_key,
                           std::shared_ptr<HierarchicalCounter> parent,
                           std::vector<std::string> cluster, int64_t now_ms)
    : HierarchicalCounter(kFile, std::move(name), 0, std::move(parent), now_ms),
      page_(page),
      cluster_(std::move(cluster)),
      opened_at_ms_(GetClock()->GetSystemCoarseTimeMs()),
      file_key_(std::move(file_key)),
      layout_(std::make_unique<pbrpc::FileLayout>()),
      encryption_(std::make_unique<pbrpc::FileEncryptionContext>()) {}

// The layout shown holds the segment keys.
OpenFileInfo::~OpenFileInfo() { rpc::WipeSecrets(layout_.get()); }

void OpenFileInfo::Close() {
  const int64_t now_ms = GetClock()->GetSteadyCoarseTimeMs();
  // Milliseconds become nanoseconds: 2 ms gives a sample of 2,000,000. The span starts at the
  // record's creation, so when a file was opened twice, both closes measure from that same start.
  internal::oft_file_kept_open_duration.AddSample((now_ms - created_ms()) * 1'000'000, 1);
  // The total belongs to the record, so IO through another open of the same file also prevents the
  // count.
  if (GetTotal(kActivityIoOperations) <= 0) internal::oft_closed_file_without_io.Increment();
  std::string file_key;
  {
    // SetFileKey may replace the key at any moment, so a copy is taken for use after the lock is
    // gone.
    MutexLock lock(&mutex_);
    file_key = file_key_;
  }
  page_->DeregisterOpenFile(file_key, this);
}

void OpenFileInfo::UpdateCapabilityInfo(int64_t capability_expires_ms, int32_t access_mode,
                                        const pbrpc::FileLayout& layout,
                                        const std::string& external_location,
                                        int64_t location_expires_ms) {
  const int64_t now_ms = GetClock()->GetSteadyCoarseTimeMs();
  MutexLock lock(&mutex_);
  capability_updated_ms_ = now_ms;
  // Before the first update the mode is an empty string, and the JSON shows it as such.
  access_mode_ = access_mode == kOftReadOnlyMode ? "R/O" : "R/W";
  capability_expires_ms_ = capability_expires_ms;
  rpc::AssignWipingSecrets(layout_.get(), layout);
  external_location_ = external_location;
  location_expires_ms_ = location_expires_ms;
  last_update_error_.clear();
}

void OpenFileInfo::SetLastUpdateError(const std::string& error) {
  MutexLock lock(&mutex_);
  last_update_error_ = error;
}

void OpenFileInfo::SetEcStateInfo(int32_t segment, const std::string& text) {
  MutexLock lock(&mutex_);
  // The first text for a segment inserts an entry and later ones replace it. Even an empty text
  // makes HasEcState true.
  ec_state_[segment] = text;
}

void OpenFileInfo::SetEcLeaseInfo(int32_t segment, const std::string& text) {
  MutexLock lock(&mutex_);
  ec_lease_[segment] = text;
}

void OpenFileInfo::SetIoPolicyText(const pbrpc::IoPolicy& policy, int32_t flags) {
  // The text is built before locking, which keeps the formatting out of the time readers have to
  // wait.
  std::string text = OftIoPolicyText(policy);
  MutexLock lock(&mutex_);
  io_policy_text_ = std::move(text);
  io_flags_ = flags;
}

void OpenFileInfo::SetAccessPattern(int32_t index, AccessPattern pattern, int32_t horizon) {
  // Without this check, -1 would become a huge size_t and the resize below would fail.
  if (index < 0) return;
  const auto slot = static_cast<size_t>(index);
  MutexLock lock(&mutex_);
  // Both lists must keep the same length, because GenerateFileJson indexes the horizons by
  // positions in pattern_. Index 2 on empty lists makes three slots, with 0 and 1 holding zeros.
  if (slot >= pattern_.size()) {
    pattern_.resize(slot + 1, 0);
    prefetch_horizons_.resize(slot + 1, 0);
  }
  const auto value = static_cast<int32_t>(pattern);
  // A new slot holds 0, so a first pattern whose value is 0 counts as no change.
  if (pattern_[slot] != value) {
    pattern_[slot] = value;
    pattern_changes_.fetch_add(1, std::memory_order_relaxed);
  }
  prefetch_horizons_[slot] = horizon;
}

void OpenFileInfo::SetEncryptionContext(const pbrpc::FileEncryptionContext& context) {
  MutexLock lock(&mutex_);
  encryption_->CopyFrom(context);
}

void OpenFileInfo::UpdateLocks(const google::protobuf::RepeatedPtrField<osd::Lock>& locks,
                               int64_t timeout_ms) {
  // The copies are made before locking. After the swap this vector holds the old locks, and since
  // it is declared before the guard, they are destroyed once the mutex is released.
  std::vector<osd::Lock> copies(locks.begin(), locks.end());
  MutexLock lock(&mutex_);
  locks_.swap(copies);
  if (timeout_ms > 0) locks_timeout_ms_ = timeout_ms;
}

void OpenFileInfo::SetLocksTimeout(int64_t timeout_ms) {
  MutexLock lock(&mutex_);
  if (timeout_ms > 0) locks_timeout_ms_ = timeout_ms;
}

void OpenFileInfo::SetFileKey(const std::string& file_key) {
  MutexLock lock(&mutex_);
  // Close deregisters under whichever key is stored when it runs.
  file_key_ = file_key;
}

void OpenFileInfo::SetUnderlayFileId(const std::string& underlay_file_id) {
  MutexLock lock(&mutex_);
  underlay_file_id_ = underlay_file_id;
}

void OpenFileInfo::SetPatternDetector(std::weak_ptr<PatternDetectorStatus> detector) {
  MutexLock lock(&mutex_);
  pattern_detector_ = std::move(detector);
  // An expired weak pointer and one that was never set both lock to null; this flag tells them
  // apart, so the JSON does not fall back to the windows once a detector was set.
  has_pattern_detector_ = true;
}

std::string OpenFileInfo::GetEcStateInfo(int32_t segment) const {
  return OftTextAt(ec_state_, segment);
}

std::string OpenFileInfo::GetEcLeaseInfo(int32_t segment) const {
  return OftTextAt(ec_lease_, segment);
}

}  // namespace velmora

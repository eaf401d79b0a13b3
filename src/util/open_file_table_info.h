#pragma once

// OpenFileInfo: the open-file table's record of one open file.  It is the
// file's node in the table's tree (a HierarchicalCounter of type kFile, so
// the file layer counts each IO on it with RecordIo and EndIo) plus what the
// status pages show about the file: capability and layout, IO policy,
// access pattern, erasure-coding state and lease, advisory locks,
// encryption and the last renewal error.
//
// Records are made only by the page (OpenFileTableStatusPage::AddOpenFile),
// which hands out shared references; the opener calls Close once for every
// AddOpenFile that returned the record.
//
// Thread safety: every setter takes mutex_ for its whole work; the read
// accessors require the caller to hold it (mutex()).  The counters of the
// base and pattern_changes_ are atomics.  Lock order: a stripe lock of one
// of the page's maps, then a record's mutex_, then (inside GetStatusJson)
// the pattern detector's own lock; no map operation runs while mutex_ is
// held, which is why Close releases it before it deregisters.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/access_pattern.h"
#include "base/thread_annotations.h"
#include "threads/mutex.h"
#include "util/open_file_table_counter.h"
#include "util/open_file_table_pattern_status.h"

namespace google::protobuf {
template <typename T>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace osd {
class Lock;
}  // namespace osd

namespace velmora {

namespace pbrpc {
class FileEncryptionContext;
class FileLayout;
class IoPolicy;
}  // namespace pbrpc

class OpenFileTableStatusPage;

class OpenFileInfo : public HierarchicalCounter {
 public:
  // Made by the page only.  `cluster`: the registry addresses of the
  // client's options.  The wall-clock open time is read here.
  OpenFileInfo(OpenFileTableStatusPage* page, std::string name, std::string file_key,
               std::shared_ptr<HierarchicalCounter> parent, std::vector<std::string> cluster,
               int64_t now_ms);
  ~OpenFileInfo() override;

  // Ends one open of the file: records how long the record has existed in
  // "/client/file_kept_open_duration", counts a record without IO in
  // "/client/closed_file_without_io", and deregisters the open from the
  // page (lowering the open count here and on every ancestor).  The record
  // stays in the table until the analysis pass finds it closed and idle.
  virtual void Close() EXCLUDES(mutex_);

  // After each capability or location update.  `access_mode` is the
  // capability's Mode: READ_ONLY (1) shows "R/O", every other value "R/W".
  // The external location comes without its query part.  Empties the last
  // update error.
  void UpdateCapabilityInfo(int64_t capability_expires_ms, int32_t access_mode,
                            const pbrpc::FileLayout& layout, const std::string& external_location,
                            int64_t location_expires_ms) EXCLUDES(mutex_);
  void SetLastUpdateError(const std::string& error) EXCLUDES(mutex_);
  // Virtual so that a test can record each publication of a segment's
  // erasure-coding state.
  virtual void SetEcStateInfo(int32_t segment, const std::string& text) EXCLUDES(mutex_);
  void SetEcLeaseInfo(int32_t segment, const std::string& text) EXCLUDES(mutex_);
  // Stores the effective IO policy as HTML text and the open flags (in the
  // SYSTEM_V_FCNTL encoding).
  void SetIoPolicyText(const pbrpc::IoPolicy& policy, int32_t flags) EXCLUDES(mutex_);
  // The pattern and prefetch horizon (objects) of stream `index`; counts a
  // change of the stream's pattern.  The lists grow to index + 1.
  void SetAccessPattern(int32_t index, AccessPattern pattern, int32_t horizon) EXCLUDES(mutex_);
  void SetEncryptionContext(const pbrpc::FileEncryptionContext& context) EXCLUDES(mutex_);
  // Replaces the locks (an empty list clears them); a timeout above 0
  // (wall-clock ms) replaces the stored one.
  void UpdateLocks(const google::protobuf::RepeatedPtrField<osd::Lock>& locks, int64_t timeout_ms)
      EXCLUDES(mutex_);
  void SetLocksTimeout(int64_t timeout_ms) EXCLUDES(mutex_);
  void SetFileKey(const std::string& file_key) EXCLUDES(mutex_);
  void SetUnderlayFileId(const std::string& underlay_file_id) EXCLUDES(mutex_);
  // The file's pattern detector, which the record never keeps alive.
  void SetPatternDetector(std::weak_ptr<PatternDetectorStatus> detector) EXCLUDES(mutex_);

  // Read accessors: the caller holds mutex().
  Mutex& mutex() const RETURN_CAPABILITY(mutex_) { return mutex_; }
  // True once SetPatternDetector was called, even when the detector is gone.
  bool HasPatternDetector() const REQUIRES(mutex_) { return has_pattern_detector_; }
  // The detector when it still exists, else null.
  std::shared_ptr<PatternDetectorStatus> GetPatternDetector() const REQUIRES(mutex_) {
    return pattern_detector_.lock();
  }
  const std::string& file_key() const REQUIRES(mutex_) { return file_key_; }
  const std::string& underlay_file_id() const REQUIRES(mutex_) { return underlay_file_id_; }
  const std::string& access_mode() const REQUIRES(mutex_) { return access_mode_; }
  const std::string& io_policy_text() const REQUIRES(mutex_) { return io_policy_text_; }
  int32_t io_flags() const REQUIRES(mutex_) { return io_flags_; }
  int64_t capability_updated_ms() const REQUIRES(mutex_) { return capability_updated_ms_; }
  int64_t capability_expires_ms() const REQUIRES(mutex_) { return capability_expires_ms_; }
  const std::string& last_update_error() const REQUIRES(mutex_) { return last_update_error_; }
  const std::string& external_location() const REQUIRES(mutex_) { return external_location_; }
  int64_t location_expires_ms() const REQUIRES(mutex_) { return location_expires_ms_; }
  const pbrpc::FileLayout& layout() const REQUIRES(mutex_) { return *layout_; }
  const std::vector<int32_t>& pattern() const REQUIRES(mutex_) { return pattern_; }
  const std::vector<int32_t>& prefetch_horizons() const REQUIRES(mutex_) {
    return prefetch_horizons_;
  }
  const std::vector<osd::Lock>& locks() const REQUIRES(mutex_) { return locks_; }
  int64_t locks_timeout_ms() const REQUIRES(mutex_) { return locks_timeout_ms_; }
  const pbrpc::FileEncryptionContext& encryption() const REQUIRES(mutex_) { return *encryption_; }
  // The text stored for the segment, or "".
  std::string GetEcStateInfo(int32_t segment) const REQUIRES(mutex_);
  std::string GetEcLeaseInfo(int32_t segment) const REQUIRES(mutex_);
  bool HasEcState() const REQUIRES(mutex_) { return !ec_state_.empty(); }
  size_t EcLeaseCount() const REQUIRES(mutex_) { return ec_lease_.size(); }
  const std::map<int32_t, std::string>& ec_state() const REQUIRES(mutex_) { return ec_state_; }
  const std::map<int32_t, std::string>& ec_lease() const REQUIRES(mutex_) { return ec_lease_; }
  int32_t GetPatternChanges() const { return pattern_changes_.load(std::memory_order_relaxed); }

  // Set at construction, read without a lock.
  OpenFileTableStatusPage* page() const { return page_; }
  const std::vector<std::string>& cluster() const { return cluster_; }
  int64_t opened_at_ms() const { return opened_at_ms_; }

 private:
  OpenFileTableStatusPage* const page_;
  const std::vector<std::string> cluster_;
  const int64_t opened_at_ms_;
  mutable Mutex mutex_;
  std::string file_key_ GUARDED_BY(mutex_);
  std::string underlay_file_id_ GUARDED_BY(mutex_);
  std::string access_mode_ GUARDED_BY(mutex_);
  std::string io_policy_text_ GUARDED_BY(mutex_);
  int32_t io_flags_ GUARDED_BY(mutex_) = 0;
  int64_t capability_updated_ms_ GUARDED_BY(mutex_) = 0;
  int64_t capability_expires_ms_ GUARDED_BY(mutex_) = 0;
  std::string last_update_error_ GUARDED_BY(mutex_);
  std::string external_location_ GUARDED_BY(mutex_);
  int64_t location_expires_ms_ GUARDED_BY(mutex_) = 0;
  // Messages behind pointers keep the generated headers out of this one.
  const std::unique_ptr<pbrpc::FileLayout> layout_ PT_GUARDED_BY(mutex_);
  std::map<int32_t, std::string> ec_state_ GUARDED_BY(mutex_);
  std::map<int32_t, std::string> ec_lease_ GUARDED_BY(mutex_);
  std::vector<int32_t> pattern_ GUARDED_BY(mutex_);
  std::atomic<int32_t> pattern_changes_{0};
  std::vector<int32_t> prefetch_horizons_ GUARDED_BY(mutex_);
  std::vector<osd::Lock> locks_ GUARDED_BY(mutex_);
  int64_t locks_timeout_ms_ GUARDED_BY(mutex_) = 0;
  const std::unique_ptr<pbrpc::FileEncryptionContext> encryption_ PT_GUARDED_BY(mutex_);
  std::weak_ptr<PatternDetectorStatus> pattern_detector_ GUARDED_BY(mutex_);
  bool has_pattern_detector_ GUARDED_BY(mutex_) = false;
};

}  // namespace velmora

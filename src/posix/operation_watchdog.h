#pragma once

// The operation watchdog: every file-system operation of an adapter runs
// under it.  It counts operations by kind ("/client/filesystem_operations/
// total"), keeps an in-flight gauge per kind ("/client/filesystem_operations/
// in_flight"), records each operation's latency, reports an operation that
// took longer than the slow threshold when it ends, and once a minute
// reports every operation running longer than the hanging threshold, at
// every check while it runs.  It only counts and logs: it never cancels or
// fails an operation.
//
//   WatchedOperation* watched = WatchOperation(&watchdog_, kOpRead);
//   ScopeExit stop([watched] { watched->Stop(); });
//
// Each thread that runs an operation has one WatchedOperation, held by the
// thread and by the list of every watchdog it ran an operation under, so the
// periodic check never meets a freed entry.  An operation started on a
// thread while another one runs there (a nested one) counts under its own
// key and leaves the in-flight gauge when it stops, but the outer operation
// keeps the key, start time and caller that reports name, and the latency
// sample is the outer one's.
//
// Thread safety: WatchOperation and Stop run on the operation's thread; the
// check runs on a thread of the default timer service.  The watchdog's mutex
// is taken per thread once (its first operation) and by the check, never per
// operation; an entry takes no lock (see WatchedOperation).

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace velmora {

namespace dir {
// The generated enumeration, declared without the generated header.
enum ServiceOrDeviceType : int;
}  // namespace dir

class OperationContext;
class RegisteredTimer;

// The operations of both adapters; each is watched under the key of its
// name in kOperationNames.
enum OperationKey : int {
  kOpStart = 0,
  kOpStop,
  kOpStatvfs,
  kOpGetattr,
  kOpGetxattr,
  kOpOpendir,
  kOpReaddir,
  kOpReleasedir,
  kOpAccess,
  kOpCreate,
  kOpMkdir,
  kOpOpen,
  kOpTruncate,
  kOpFtruncate,
  kOpWrite,
  kOpFlush,
  kOpFsync,
  kOpFdatasync,
  kOpRead,
  kOpUnlink,
  kOpRelease,
  kOpReadlink,
  kOpRmdir,
  kOpSymlink,
  kOpRename,
  kOpLink,
  kOpSetxattr,
  kOpListxattr,
  kOpRemovexattr,
  kOpLock,
  kOpLookup,
  kOpSetattr,
  kOpMknod,
  kOpCatchup,
  kOpGetRebuildState,
  kOpRebuildObject,
  kOpRebuildStripes,
  kOpCheckSegmentConsistency,
  kOpGetacl,
  kOpSetacl,
  kOpFallocate,
  kOpDeleteFileData,
  kOpIoctl,
  kOpGetChangedObjects,
  kOpGetObjectSize,
  kOpGetNumberOfStorageFiles,
  kOpGetNumberOfAllocatedBytes,
  kOpConvertEcEncryption,
};

inline constexpr size_t kNumberOfOperations = 48;
// The key of an idle entry.
inline constexpr int NO_OPERATION = -1;
// The names of the keys, which are also the keys of the two array metrics.
extern const char* const kOperationNames[kNumberOfOperations];

// The hang check runs this long after the end of the previous one.
inline constexpr int64_t kHangCheckIntervalMs = 60'000;

class OperationWatchdogInterface {
 public:
  virtual ~OperationWatchdogInterface();
  // The operation with this key has ended: its in-flight gauge goes down.
  virtual void OperationEnded(int key) = 0;
  // std::out_of_range for a key outside the table.
  virtual const char* GetOperationName(int key) const = 0;
  // 0: no slow reports.
  virtual int32_t GetLongRunningOperationThresholdMs() const = 0;
  virtual int32_t GetHangingOperationThresholdS() const = 0;
};

// The watched operation of one thread: idle, or active with a key, a start
// time and the caller (uid and pid of the current context at the start).
// Created by WatchOperation.  Start and Stop run on the entry's own thread;
// the hang check reads the active operation from the timer's thread.
//
// The entry takes no lock: its thread writes the fields of an operation and
// then publishes it in the state word; the check reads the fields between
// two reads of that word and uses them only when it did not change.  The
// hanging mark is set by the check with a compare-and-swap on the word and
// taken back by Stop's exchange, so exactly one of them sees it: a hanging
// operation lowers the hanging gauge once, however the two meet.
class WatchedOperation {
 public:
  WatchedOperation();
  WatchedOperation(const WatchedOperation&) = delete;
  WatchedOperation& operator=(const WatchedOperation&) = delete;

  // Makes an idle entry active; on an active one, counts a nested operation
  // under `watchdog` and `key`.  `context` may be null.
  void Start(OperationWatchdogInterface* watchdog, int key, int64_t start_ms,
             OperationContext* context);
  // Ends the innermost operation.  For the outermost: the latency sample,
  // the slow or previously-hanging report, and the entry goes idle.  Fatal
  // on an idle entry.
  void Stop();
  // The check of `watchdog`: reports the operation when it runs under that
  // watchdog for longer than its hanging threshold.
  void CheckHanging(const OperationWatchdogInterface* watchdog);

  pid_t thread_id() const { return thread_id_; }

 private:
  struct Nested {
    OperationWatchdogInterface* watchdog;
    int key;
  };
  // Who started the operation.
  struct Caller {
    bool known = false;
    uint32_t uid = 0;
    int32_t pid = 0;
  };

  // The state word: the number of the entry's outermost operations so far
  // times kStateStep, plus the two marks.
  static constexpr uint64_t kActive = 1;
  static constexpr uint64_t kHanging = 2;
  static constexpr uint64_t kStateStep = 4;

  Caller ReadCaller() const;
  // "" without a caller, else [" started by " program " "] "(UID: " uid ") ".
  static std::string DescribeCaller(const Caller& caller);

  const pid_t thread_id_;
  std::atomic<uint64_t> state_{0};
  // The active operation's fields, written by the entry's thread while the
  // entry is idle.
  std::atomic<OperationWatchdogInterface*> watchdog_{nullptr};
  std::atomic<int> operation_key_{NO_OPERATION};
  std::atomic<int64_t> start_ms_{0};
  std::atomic<bool> caller_known_{false};
  std::atomic<uint32_t> caller_uid_{0};
  std::atomic<int32_t> caller_pid_{0};
  // Operations started while the outer one runs, innermost last; only the
  // entry's thread touches it.
  std::vector<Nested> nested_;
};

// One adapter's watchdog over N operation keys.
template <size_t N>
class OperationWatchdog : public OperationWatchdogInterface {
 public:
  // The thresholds come from the tunables for the client and the proxies
  // (CLIENT, NFS_PROXY, S3_PROXY) and are taken now; for every other
  // service type slow reports are off and the hanging threshold is 7200 s.
  // Schedules the hang check on the default timer service.
  OperationWatchdog(const char* const (&names)[N], dir::ServiceOrDeviceType service_type);
  // Cancels the hang check (waiting for one that runs) before anything is
  // released.
  ~OperationWatchdog() override;
  OperationWatchdog(const OperationWatchdog&) = delete;
  OperationWatchdog& operator=(const OperationWatchdog&) = delete;

  void OperationEnded(int key) override;
  const char* GetOperationName(int key) const override;
  int32_t GetLongRunningOperationThresholdMs() const override { return long_running_ms_; }
  int32_t GetHangingOperationThresholdS() const override { return hanging_s_; }

  // The timer's callback: checks every entry, then runs again a minute
  // after it ended.
  void CheckForHangingOperations();
  // Adds the calling thread's entry to the list once (WatchOperation).
  void Register(const std::shared_ptr<WatchedOperation>& entry);
  // Steady coarse milliseconds at which the next check is due (tests).
  int64_t next_check_due_ms() const;
  // A number no other watchdog of the process has.
  uint64_t id() const { return id_; }

  // Raises the total and in-flight counts of the key (WatchOperation).
  void OperationStarted(int key);

 private:
  const char* names_[N];
  const int32_t long_running_ms_;
  const int32_t hanging_s_;
  const uint64_t id_;
  std::shared_ptr<RegisteredTimer> timer_;
  Mutex mutex_;
  std::vector<std::shared_ptr<WatchedOperation>> watched_operations_ GUARDED_BY(mutex_);
};

using FilesystemOperationWatchdog = OperationWatchdog<kNumberOfOperations>;

// Starts watching an operation of the calling thread under `key` and returns
// the thread's entry; the caller calls Stop on it on every way out of the
// operation.  The current OperationContext (if any) is its caller.
WatchedOperation* WatchOperation(FilesystemOperationWatchdog* watchdog, int key);

}  // namespace velmora

#pragma once

// What the lease and operation tests share: the stripes of one
// erasure-coded segment on the storage double, one device per stripe (stripe
// i on device i + 1), built as the coded segment builds them (base files
// over the client's channels, a FileStripe each), the segment's EC state
// holder, lease holders over them, and a fake clock that drives the timer
// wheel, the global time and the double's lock times together.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "data/STORAGESERVICE.pb.h"
#include "base/exceptions.h"
#include "ec/ec_lease_holder.h"
#include "ec/ec_retry_wait.h"
#include "ec/ec_state_holder.h"
#include "ec/ec_state_test_support.h"
#include "io/base_file.h"
#include "io/file_stripe.h"
#include "tests/cluster/storage_service.h"
#include "tests/support/caller_context.h"
#include "tests/support/segment_cluster.h"
#include "threads/rpc_mode.h"
#include "threads/timer.h"
#include "threads/timer_wheel.h"
#include "time/clock.h"
#include "time/time_sync.h"
#include "util/open_file_table_info.h"

namespace velmora::testing_support {

// The lease texts of a 4+2 segment with every stripe locked, and with none.
inline constexpr char kEcAllLeased[] = "0:L 1:L 2:L 3:L 4:L 5:L ";
inline constexpr char kEcNoLease[] = "0:_ 1:_ 2:_ 3:_ 4:_ 5:_ ";

// A segment's stripes report their sizes here; the lease tests read none.
class EcLeaseSizeSink : public FileSizeSinkWithSource {
 public:
  bool NotifyFileSizeChanged() override { return true; }
  void HandleNewFileSizeRecord(int64_t, const FileSizeRecord&) override {}
  void HandleNewCodingStripeFileSizeRecord(int64_t, const FileSizeRecord&) override {}
};

struct EcLeaseClusterSettings {
  int32_t k = 4;
  int32_t m = 2;
  // The owner prefix of the holders (the file layer's client UUID).
  std::string owner_prefix = "client-1";
};

class EcLeaseCluster {
 public:
  static constexpr int64_t kStartMs = 7'000'000;
  static constexpr const char* kFileName = "vol:ec";

  explicit EcLeaseCluster(EcLeaseClusterSettings settings = {}) : settings_(std::move(settings)) {
    InstallFakeClock();
    SetFakeTimeMs(kStartMs);
    TimeSync::GetInstance();
    wheel_ = std::make_unique<TimerWheelExecutor>("ecl");
    timer_scope_ = std::make_unique<ScopedDefaultTimer>(wheel_.get());
    SegmentClusterSettings cluster;
    cluster.file_id = kFileName;
    cluster.stripes = settings_.k;
    cluster.code_stripes = settings_.m;
    cluster.devices.clear();
    for (int32_t i = 0; i < stripe_count(); ++i) cluster.devices.push_back(i + 1);
    cluster.device_per_stripe = true;
    cluster.own_buffer_pool = true;
    files_ = std::make_unique<SegmentCluster>(cluster);
    SyncDeviceTime();
    for (int32_t i = 0; i < stripe_count(); ++i) {
      stripes_.push_back(std::make_unique<FileStripe>(
          i, settings_.k, files_->settings().object_size,
          files_->base_file_factory().Create(files_->StripeFileId(i), 0, i, true, {}), &sink_,
          [](const FileSizeRecord&) {}, nullptr, nullptr));
    }
    const int64_t segment_size = files_->settings().segment_length;
    const int64_t object_size = files_->settings().object_size;
    ec_state_ = std::make_unique<EcStateHolder>(kFileName, 0, segment_size, settings_.k, settings_.m,
                                                files_->settings().block_size, object_size, 1,
                                                segment_size / (object_size * settings_.k), false, 2, record_);
  }
  ~EcLeaseCluster() {
    ec_state_.reset();
    stripes_.clear();
    files_.reset();
    timer_scope_.reset();
    wheel_.reset();
    FakeClock::Shutdown();
  }
  EcLeaseCluster(const EcLeaseCluster&) = delete;
  EcLeaseCluster& operator=(const EcLeaseCluster&) = delete;

  int32_t k() const { return settings_.k; }
  int32_t stripe_count() const { return settings_.k + settings_.m; }
  SegmentCluster& files() { return *files_; }
  testcluster::StorageStore& store() { return files_->store(); }
  testcluster::StorageDevice& device(int32_t stripe) { return files_->StripeDevice(stripe); }
  std::string StripeFile(int32_t stripe) const { return files_->StripeFileId(stripe); }
  const EcLeaseHolder::Stripes* stripes() const { return &stripes_; }
  EcStateHolder& ec_state() { return *ec_state_; }
  const std::shared_ptr<OpenFileInfo>& record() const { return record_; }
  TimerWheelExecutor& wheel() { return *wheel_; }

  std::unique_ptr<EcLeaseHolder> MakeHolder(const std::string& prefix = "") {
    return std::make_unique<EcLeaseHolder>(ec_state_.get(), &stripes_, settings_.k, kFileName, 0,
                                           prefix.empty() ? settings_.owner_prefix : prefix, record_);
  }
  EcLeaseHolder::FileSizes Sizes() const { return EcLeaseHolder::FileSizes(static_cast<size_t>(stripe_count())); }

  static int64_t GlobalNow() { return TimeSync::GetInstance()->GetGlobalTimeMs(); }
  // The double's lock time follows the client's global time.
  void SyncDeviceTime() {
    for (int32_t i = 0; i < stripe_count(); ++i) {
      if (!stopped_.contains(i)) device(i).SetNowMs(GlobalNow());
    }
  }
  // Moves the client's and the double's clocks and lets the wheel look.
  void Advance(int64_t ms) {
    SetFakeTimeMs(GetClock()->GetSteadyCoarseTimeMs() + ms);
    SyncDeviceTime();
    wheel_->WakeRunner();
  }
  // Moves only the client's clock (the double's lock time stays).
  void AdvanceClientOnly(int64_t ms) {
    SetFakeTimeMs(GetClock()->GetSteadyCoarseTimeMs() + ms);
    wheel_->WakeRunner();
  }
  // Stops the stripe's device: its connections are refused from now on.
  void StopStripe(int32_t stripe) {
    files_->cluster().StopDevice(stripe + 1);
    stopped_.insert(stripe);
  }
  void SetValidity(int64_t ms) {
    for (int32_t i = 0; i < stripe_count(); ++i) {
      if (stopped_.contains(i)) continue;
      testcluster::StorageDeviceSettings settings;
      settings.lock_validity_ms = ms;
      device(i).SetSettings(settings);
    }
  }
  void AddFault(int32_t stripe, testcluster::StorageFault fault) { device(stripe).AddFault(std::move(fault)); }

  // The requests of `proc` the stripe's device received.
  std::vector<testcluster::RecordedStorageRequest> Requests(int32_t stripe, uint32_t proc) {
    std::vector<testcluster::RecordedStorageRequest> found;
    if (stopped_.contains(stripe)) return found;
    for (testcluster::RecordedStorageRequest& recorded : device(stripe).requests()) {
      if (recorded.proc_id == proc) found.push_back(std::move(recorded));
    }
    return found;
  }
  size_t CountRequests(uint32_t proc) {
    size_t count = 0;
    for (int32_t i = 0; i < stripe_count(); ++i) count += Requests(i, proc).size();
    return count;
  }
  size_t CountAllRequests() {
    size_t count = 0;
    for (int32_t i = 0; i < stripe_count(); ++i) {
      if (!stopped_.contains(i)) count += device(i).requests().size();
    }
    return count;
  }
  void ClearRequests() {
    for (int32_t i = 0; i < stripe_count(); ++i) {
      if (!stopped_.contains(i)) device(i).ClearRequests();
    }
  }
  // The stripes whose file holds a lease lock of `owner` at the double now.
  std::vector<int32_t> StripesLeasedBy(const std::string& owner) {
    std::vector<int32_t> stripes;
    for (int32_t i = 0; i < stripe_count(); ++i) {
      for (const osd::Lock& lock : store().LocksAt(StripeFile(i), GlobalNow())) {
        if (lock.owner_id() == owner && lock.lock_namespace() == osd::Lock::EC_LEASE) stripes.push_back(i);
      }
    }
    return stripes;
  }
  // Another client's lease on the stripe's file, lapsing at `expires_ms`.
  void LeaseToOther(int32_t stripe, const std::string& owner, int64_t expires_ms) {
    store().AddLock(StripeFile(stripe), testcluster::MakeStorageLock(owner, 0, -1, true, osd::Lock::EC_LEASE),
                    expires_ms);
  }
  // The EC state the stripe's storage file holds.
  void SetStripeEcState(int32_t stripe, int64_t commit_id, std::vector<int64_t> object_commit_ids = {},
                        bool dirty = false) {
    osd::EcState state;
    state.set_commit_id(commit_id);
    state.set_dirty(dirty);
    for (int64_t id : object_commit_ids) state.add_object_commit_ids(id);
    store().SetEcState(StripeFile(stripe), state);
  }

 private:
  const EcLeaseClusterSettings settings_;
  std::unique_ptr<TimerWheelExecutor> wheel_;
  std::unique_ptr<ScopedDefaultTimer> timer_scope_;
  std::unique_ptr<SegmentCluster> files_;
  EcLeaseSizeSink sink_;
  EcLeaseHolder::Stripes stripes_;
  const std::shared_ptr<OpenFileInfo> record_ =
      std::make_shared<OpenFileInfo>(nullptr, "vol:ec", "vol:ec-key", nullptr, std::vector<std::string>{}, 0);
  std::unique_ptr<EcStateHolder> ec_state_;
  std::set<int32_t> stopped_;
};

// A lease holder over stripes that are never asked (all null), for what
// needs no storage service: owner ids, references, the negotiation delay.
struct EcDetachedLease {
  EcDetachedLease()
      : state(MakeInitializedHolder({Healthy(1), Healthy(1), Healthy(1), Healthy(1), Healthy(1), Healthy(1)})),
        no_stripes(6),
        holder(state.get(), &no_stripes, 4, "vol:ec", 0, "client-1", nullptr) {}

  std::unique_ptr<EcStateHolder> state;
  const EcLeaseHolder::Stripes no_stripes;
  EcLeaseHolder holder;
};

// An acquisition on a thread of its own, under a retry mode and a caller
// (by default "alice") that the test may cancel; its outcome is "acquired",
// "held" or the failure ("errno <n>: <text>" or "error: <text>").
class EcAcquisitionThread {
 public:
  EcAcquisitionThread(EcLeaseHolder* holder, EcLeaseHolder::FileSizes sizes, RpcRetryMode mode = kForever,
                      std::string user = "alice")
      : sizes_(std::move(sizes)) {
    std::promise<OperationContext*> context;
    std::future<OperationContext*> published = context.get_future();
    outcome_ = std::async(std::launch::async, [this, holder, mode, &context, user = std::move(user)] {
      ScopedRpcRetryMode retry_mode(mode, true);
      ScopedCallerContext caller(1000, 42, user);
      context.set_value(&caller);
      try {
        AcquireLeaseResult result = holder->AcquireLease(true, &sizes_);
        reference_.emplace(std::move(result.reference));
        return std::string(result.acquired ? "acquired" : "held");
      } catch (const PosixErrorException& e) {
        return "errno " + std::to_string(e.posix_errno()) + ": " + e.what();
      } catch (const VelmoraException& e) {
        return std::string("error: ") + e.what();
      }
    });
    context_ = published.get();
  }
  ~EcAcquisitionThread() {
    if (outcome_.valid()) outcome_.wait();
  }
  EcAcquisitionThread(const EcAcquisitionThread&) = delete;
  EcAcquisitionThread& operator=(const EcAcquisitionThread&) = delete;

  // Only while the acquisition runs.
  void Cancel() { context_->Cancel(); }
  bool Finished(std::chrono::milliseconds within = std::chrono::milliseconds(0)) {
    return outcome_.wait_for(within) == std::future_status::ready;
  }
  std::string Outcome() { return outcome_.get(); }
  // The reference of a successful acquisition (after Outcome).
  std::optional<EcLeaseReference>& reference() { return reference_; }
  const EcLeaseHolder::FileSizes& sizes() const { return sizes_; }

 private:
  EcLeaseHolder::FileSizes sizes_;
  std::optional<EcLeaseReference> reference_;
  OperationContext* context_ = nullptr;
  std::future<std::string> outcome_;
};

// While it lives, the backoff waits of the erasure-coding code sleep in the
// cluster's fake time: each second moves the client's and the double's
// clocks and is recorded.
class ScopedEcFakeSleep {
 public:
  explicit ScopedEcFakeSleep(EcLeaseCluster* cluster) : previous_(SetEcSleepFunction(&Sleep)) {
    active_ = cluster;
    slept_ = &seconds_;
  }
  ~ScopedEcFakeSleep() {
    SetEcSleepFunction(previous_);
    active_ = nullptr;
    slept_ = nullptr;
  }
  ScopedEcFakeSleep(const ScopedEcFakeSleep&) = delete;
  ScopedEcFakeSleep& operator=(const ScopedEcFakeSleep&) = delete;

  int64_t seconds() const { return seconds_.load(); }

 private:
  static void Sleep(int64_t seconds) {
    *slept_ += seconds;
    active_->Advance(seconds * 1000);
  }
  static inline EcLeaseCluster* active_ = nullptr;
  static inline std::atomic<int64_t>* slept_ = nullptr;
  std::atomic<int64_t> seconds_{0};
  const EcSleepFunction previous_;
};

}  // namespace velmora::testing_support

// The advisory lock manager against the storage double over loopback, through
// the storage stub of a real base file (stripe 0 of the file), with a fake
// clock driving the timer wheel and the global time: owner ids, the conflict
// rules of the local table, set, test and release at the data service and in
// client-local mode, renewal timing, deferred renewals, lost locks and the
// waits of the I/O path.
#include "file/advisory_lock_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "base/process.h"
#include "base/text.h"
#include "data/STORAGESERVICE.pb.h"
#include "file/file_definitions.h"
#include "io/base_file.h"
#include "net/global_buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "tests/cluster/storage_service.h"
#include "tests/support/caller_context.h"
#include "tests/support/log_capture.h"
#include "tests/support/segment_cluster.h"
#include "tests/support/threads.h"
#include "tests/support/wait_until.h"
#include "tests/support/watched_thread.h"
#include "util/open_file_table_info.h"
#include "util/open_file_table_statuspage.h"
#include "threads/rpc_mode.h"
#include "threads/timer_wheel.h"
#include "time/clock.h"
#include "time/time_sync.h"

namespace velmora {
namespace {

using testcluster::MakeStorageLock;
using testcluster::StorageFault;
using testcluster::StorageProc;
using testing_support::WatchedThread;
using ::testing::ElementsAre;

namespace lock_metrics = file_definitions;

constexpr char kLockClient[] = "c1";
constexpr char kLockFile[] = "vol:42";
constexpr int64_t kLockStartMs = 5'000'000;

std::string OwnOwner(uint64_t n) {
  return std::string(kLockClient) + "/" + std::to_string(GetCachedPid()) + ":" + std::to_string(n);
}

// "owner-key [offset,+length) x|s" per lock.
std::vector<std::string> LockTexts(const std::vector<osd::Lock>& locks) {
  std::vector<std::string> texts;
  for (const osd::Lock& lock : locks) {
    std::string owner = lock.owner_id();
    if (owner.starts_with(std::string(kLockClient) + "/")) owner = owner.substr(owner.rfind(':') + 1);
    texts.push_back(owner + " [" + std::to_string(lock.offset()) + ",+" + std::to_string(lock.length()) + ") " +
                    (lock.exclusive() ? "x" : "s"));
  }
  return texts;
}

// The errno a call fails with (0: it succeeded), and its text.
int32_t ErrnoOf(const std::function<void()>& call, std::string* text = nullptr) {
  try {
    call();
  } catch (const PosixErrorException& e) {
    if (text != nullptr) *text = e.what();
    return e.posix_errno();
  }
  return 0;
}

// One device of the storage double holds the file's stripe 0; the manager
// talks to it through that stripe's base file, on a timer wheel and a global
// time the test moves.
class AdvisoryLockManagerTest : public testing::Test {
 protected:
  explicit AdvisoryLockManagerTest(std::optional<rpc::RPCOptions> retry_context = std::nullopt)
      : retry_context_(std::move(retry_context)) {}

  void SetUp() override {
    LowerTimerPools();
    InstallFakeClock();
    SetFakeTimeMs(kLockStartMs);
    // The global time of the client, of the capabilities and of the double.
    TimeSync::GetInstance();
    wheel_ = std::make_unique<TimerWheelExecutor>("lk");
    timer_scope_ = std::make_unique<ScopedDefaultTimer>(wheel_.get());
    files_ = std::make_unique<testing_support::SegmentCluster>(testing_support::SegmentClusterSettings{
        .file_id = kLockFile, .stripes = 1, .devices = {1}, .retry_context = retry_context_});
    SyncServiceTime();
    base_file_ = files_->base_file_factory().Create(files_->StripeFileId(0), 0, 0, false, {});
  }
  void TearDown() override {
    base_file_.reset();
    files_.reset();
    timer_scope_.reset();
    wheel_.reset();
    FakeClock::Shutdown();
  }

  static int64_t GlobalNow() { return TimeSync::GetInstance()->GetGlobalTimeMs(); }
  static int64_t SteadyNow() { return GetClock()->GetSteadyCoarseTimeMs(); }
  void SyncServiceTime() {
    if (!service_stopped_) files_->device(1).SetNowMs(GlobalNow());
  }
  // Moves the client's and the service's clocks by `ms` and lets the wheel
  // look.
  void Advance(int64_t ms) {
    SetFakeTimeMs(SteadyNow() + ms);
    SyncServiceTime();
    wheel_->WakeRunner();
  }
  void SetValidity(int64_t ms) {
    testcluster::StorageDeviceSettings settings;
    settings.lock_validity_ms = ms;
    files_->device(1).SetSettings(settings);
  }

  std::unique_ptr<AdvisoryLockManager> MakeManager(bool client_local = false, const std::string& uuid = kLockClient) {
    AdvisoryLockWaits waits;
    waits.renewal_wait_ms = 200;
    waits.local_wait_ms = 20;
    waits.sleep = [this](int64_t ms) {
      ++sleeps_;
      Advance(ms);
    };
    auto manager = std::make_unique<AdvisoryLockManager>(uuid, kLockFile, waits);
    manager->SetClient(client_local ? nullptr : base_file_->storage_service(), client_local);
    return manager;
  }

  osd::StorageService* stub() { return base_file_->storage_service(); }
  testcluster::StorageDevice& device() { return files_->device(1); }
  std::string stripe_file() const { return files_->StripeFileId(0); }

  // The lock requests the device received, in order.
  std::vector<testcluster::RecordedStorageRequest> LockRequests() {
    std::vector<testcluster::RecordedStorageRequest> found;
    for (testcluster::RecordedStorageRequest& recorded : device().requests()) {
      if (recorded.proc_id >= StorageProc::kSetLock && recorded.proc_id <= StorageProc::kUnlock) {
        found.push_back(std::move(recorded));
      }
    }
    return found;
  }
  std::vector<testcluster::RecordedStorageRequest> Renewals() {
    std::vector<testcluster::RecordedStorageRequest> found;
    for (testcluster::RecordedStorageRequest& recorded : LockRequests()) {
      if (recorded.proc_id == StorageProc::kSetLock && recorded.request.set_lock_request().is_lock_renew()) {
        found.push_back(std::move(recorded));
      }
    }
    return found;
  }
  // Every lock request carried priority 4 in its header.
  void ExpectLockPriority() {
    size_t seen = 0;
    for (const testcluster::ReceivedRequest& received : device().server()->requests()) {
      if (received.proc_id < StorageProc::kSetLock || received.proc_id > StorageProc::kUnlock) continue;
      ++seen;
      EXPECT_TRUE(received.has_priority);
      EXPECT_EQ(received.priority, 4) << "procedure " << received.proc_id;
    }
    EXPECT_GT(seen, 0u);
  }
  std::vector<std::string> ServiceLocks() {
    std::vector<osd::Lock> locks;
    for (const testcluster::HeldLock& held : files_->store().HeldLocks(stripe_file())) locks.push_back(held.lock);
    return LockTexts(locks);
  }
  // The renewal ran and its answer was handled: the timer is armed in the
  // future again (or, with `armed` false, not at all) and nothing is in flight.
  bool WaitForRenewalHandled(AdvisoryLockManager& manager, size_t renewals, bool armed = true) {
    const int64_t now = SteadyNow();
    return WaitUntil([&] {
      return Renewals().size() >= renewals && !manager.renewal_in_flight() &&
             (armed ? manager.next_renewal_due_ms() > now : manager.next_renewal_due_ms() == 0);
    });
  }

  // Owner 1 takes a lock valid for 60 s; its renewal goes out after 40 s
  // with the answer held, and the client's clock passes the timeout.
  void HoldRenewalPastTimeout(AdvisoryLockManager& manager) {
    SetValidity(60'000);
    manager.SetPosixLock(1, 0, 10, true, false);
    StorageFault hold;
    hold.kind = StorageFault::Kind::kHold;
    hold.proc_id = StorageProc::kSetLock;
    device().AddFault(hold);
    Advance(40'000);
    ASSERT_TRUE(WaitUntil([&] { return Renewals().size() == 1; }));
    SetFakeTimeMs(SteadyNow() + 21'000);
  }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kHeapAllocator};
  std::optional<rpc::RPCOptions> retry_context_;
  std::unique_ptr<TimerWheelExecutor> wheel_;
  std::unique_ptr<ScopedDefaultTimer> timer_scope_;
  std::unique_ptr<testing_support::SegmentCluster> files_;
  std::unique_ptr<BaseFile> base_file_;
  std::atomic<int> sleeps_{0};
  bool service_stopped_ = false;
};

// ---------------------------------------------------------------------------
// Owner ids

TEST(AdvisoryLockOwnerIdTest, GlobalLocalAndClientParts) {
  AdvisoryLockManager manager("c1", kLockFile);
  const std::string pid = std::to_string(GetCachedPid());
  EXPECT_EQ(manager.GetGlobalOwnerId(18446744073709551615ull), "c1/" + pid + ":18446744073709551615");
  EXPECT_EQ(manager.GetLocalOwnerIdAsString("c1/" + pid + ":IMPLICIT"), "IMPLICIT");

  struct UuidCase {
    std::string owner_id;
    std::optional<std::string> uuid;
  };
  for (const UuidCase& c : std::vector<UuidCase>{{"u1/77:5", "u1"},
                                                 {"u1:5", "u1"},
                                                 {"u1/77", "u1"},
                                                 {"u1:a/b", "u1:a"},
                                                 {"/77:5", "/77"},
                                                 {"nodelimiter", std::nullopt},
                                                 {"", std::nullopt},
                                                 {"/", std::nullopt},
                                                 {":", std::nullopt}}) {
    if (c.uuid) {
      EXPECT_EQ(AdvisoryLockManager::GetClientUuidFromGlobalOwnerId(c.owner_id), *c.uuid) << c.owner_id;
    } else {
      EXPECT_THROW(AdvisoryLockManager::GetClientUuidFromGlobalOwnerId(c.owner_id), VelmoraException) << c.owner_id;
    }
  }

  // Local owners of any client, as the adapters report a conflicting owner.
  EXPECT_EQ(AdvisoryLockManager::GetLocalOwnerId(kLockFile, "u2/9:42"), 42u);
  EXPECT_EQ(AdvisoryLockManager::GetLocalOwnerId(kLockFile, "u2:18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(AdvisoryLockManager::GetLocalOwnerId(kLockFile, "u2/9: 7x"), 7u);
  errno = 1234;
  EXPECT_EQ(AdvisoryLockManager::GetLocalOwnerId(kLockFile, "u2/9:8"), 8u);
  EXPECT_EQ(errno, 1234);
  EXPECT_THROW(AdvisoryLockManager::GetLocalOwnerId(kLockFile, "u2/9:18446744073709551616"), std::out_of_range);
  struct BadOwner {
    std::string owner_id;
    bool empty_local_part;
  };
  for (const BadOwner& c : std::vector<BadOwner>{
           {"u2/9:IMPLICIT", false}, {"u2/9:", true}, {"u2/9", true}, {"plain", true}, {"", true}}) {
    ScopedLogCapture capture;
    try {
      AdvisoryLockManager::GetLocalOwnerId(kLockFile, c.owner_id);
      ADD_FAILURE() << c.owner_id << " parsed";
    } catch (const VelmoraException& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid lock owner " + c.owner_id);
    }
    EXPECT_TRUE(capture.Contains("Cannot parse lock owner: " + c.owner_id + " for file " + kLockFile)) << c.owner_id;
    EXPECT_EQ(capture.Contains("Invalid global owner id: " + c.owner_id + " file: " + kLockFile), c.empty_local_part)
        << c.owner_id;
  }
}

TEST(AdvisoryLockOwnerIdDeathTest, AnOwnIdWithoutLocalPartIsFatal) {
  AdvisoryLockManager manager("c1", kLockFile);
  EXPECT_DEATH(manager.GetLocalOwnerIdAsString("c1/77"), "Invalid global owner id: c1/77 file: vol:42");
}

// ---------------------------------------------------------------------------
// The table and the data service

// The conflict rules of the local table, against locks the data service
// granted: namespaces, kinds, owners and touching ranges.
TEST_F(AdvisoryLockManagerTest, ConflictRulesOfTheLocalTable) {
  auto manager = MakeManager();
  manager->SetPosixLock(1, 0, 10, true, false);
  manager->SetPosixLock(2, 100, 0, false, false);
  manager->ImplicitLock(0, 50, true, false);
  struct ConflictCase {
    osd::Lock probe;
    bool conflict;
    int64_t conflicting_offset;
  };
  const std::string implicit = std::string(kLockClient) + "/" + std::to_string(GetCachedPid()) + ":IMPLICIT";
  for (const ConflictCase& c : std::vector<ConflictCase>{
           {MakeStorageLock(OwnOwner(3), 10, 10, true), false, 0},        // touches [0,10)
           {MakeStorageLock(OwnOwner(3), 9, 1, false), true, 0},          // reads a written byte
           {MakeStorageLock(OwnOwner(1), 0, 10, true), false, 0},         // its own lock
           {MakeStorageLock(OwnOwner(3), 50, 50, true), false, 0},        // ends where [100,..) begins
           {MakeStorageLock(OwnOwner(3), 1000, 1, false), false, 0},      // reads beside a read lock
           {MakeStorageLock(OwnOwner(3), 1000, -1, true), true, 100},     // writes into a read lock to the end
           {MakeStorageLock(OwnOwner(3), 20, 5, true, osd::Lock::SHARE_MODE), false, 0},
           {MakeStorageLock(implicit, 20, 5, true, osd::Lock::IMPLICIT), false, 0},  // implicit owners share one id
           {MakeStorageLock(OwnOwner(3), 20, 5, false, osd::Lock::IMPLICIT), true, 0},
       }) {
    osd::Lock conflicting;
    bool cached = true;
    EXPECT_EQ(manager->CheckLocalConflict(c.probe, &conflicting, &cached), c.conflict)
        << c.probe.owner_id() << " " << c.probe.offset();
    if (c.conflict) {
      EXPECT_EQ(conflicting.offset(), c.conflicting_offset);
    }
  }
  osd::Lock conflicting;
  bool cached = false;
  EXPECT_FALSE(manager->CheckLocalConflict(MakeStorageLock(OwnOwner(2), 100, -1, false), &conflicting, &cached));
  EXPECT_TRUE(cached) << "a length of 0 was stored as -1";
}

// Identical locks, local conflicts, tests the table can answer and releases
// of owners without locks send nothing; lengths of 0 reach to the end of the
// file.
TEST_F(AdvisoryLockManagerTest, TheTableSparesRequests) {
  auto manager = MakeManager();
  EXPECT_EQ(manager->SetPosixLock(1, 0, 0, true, false)->length(), -1);
  EXPECT_THAT(LockTexts(manager->GetLocksOfOwner("1")), ElementsAre("1 [0,+-1) x"));
  device().ClearRequests();

  manager->SetPosixLock(1, 0, -1, true, false);
  const int64_t local_conflicts = lock_metrics::local_lock_conflicts.Value();
  std::string text;
  EXPECT_EQ(ErrnoOf([&] { manager->SetPosixLock(2, 5, 1, false, false); }, &text), EAGAIN);
  EXPECT_EQ(text, "local lock conflict");
  EXPECT_EQ(lock_metrics::local_lock_conflicts.Value(), local_conflicts + 1);
  EXPECT_EQ(manager->CheckLock(2, 5, 1, false, {}, LockNamespace::kPosix)->owner_id(), OwnOwner(1));
  manager->ReleaseLock(3, 0, 10, true);
  EXPECT_TRUE(LockRequests().empty());

  manager->ReleaseLock(1, 0, 0, false);
  const auto requests = LockRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].proc_id, StorageProc::kUnlock);
  const osd::Lock& sent = requests[0].request.unlock_request().lock();
  EXPECT_EQ(sent.length(), -1);
  EXPECT_FALSE(sent.has_lock_namespace());
  EXPECT_EQ(manager->GetNumberOfLocks(), 0);
  EXPECT_FALSE(manager->HasLocksOfOwner("1"));
  ExpectLockPriority();
}

// The service merges and splits; its answer replaces the owner's list.  A
// write lock over the owner's own read lock is no local conflict.
TEST_F(AdvisoryLockManagerTest, TheServicesAnswerReplacesTheOwnersList) {
  auto manager = MakeManager();
  manager->SetPosixLock(1, 0, 100, false, false);
  manager->SetPosixLock(2, 200, 10, false, false);
  manager->SetPosixLock(3, 200, 10, false, false);
  manager->SetPosixLock(1, 40, 20, true, false);
  EXPECT_THAT(LockTexts(manager->GetLocksOfOwner("1")), ElementsAre("1 [0,+40) s", "1 [40,+20) x", "1 [60,+40) s"));
  EXPECT_THAT(LockTexts(manager->GetLocksOfOwner("2")), ElementsAre("2 [200,+10) s"));
  EXPECT_EQ(ErrnoOf([&] { manager->SetPosixLock(4, 205, 10, true, false); }), EAGAIN);
  EXPECT_EQ(manager->GetNumberOfLocks(), 5);

  // Every field of a set-lock is present, false ones included, except
  // request_deletion.
  const osd::SetLockRequest first = LockRequests()[0].request.set_lock_request();
  ASSERT_EQ(first.lock_size(), 1);
  EXPECT_TRUE(first.has_wait_for_lock());
  EXPECT_FALSE(first.wait_for_lock());
  EXPECT_FALSE(first.is_lock_renew());
  const osd::Lock& lock = first.lock(0);
  EXPECT_EQ(lock.owner_id(), OwnOwner(1));
  EXPECT_TRUE(lock.has_exclusive() && lock.has_lock_namespace() && lock.has_shared_access() &&
              lock.has_prevent_deletion() && lock.has_request_write());
  EXPECT_FALSE(lock.has_request_deletion());
  ExpectLockPriority();
}

// Answers list other clients' locks, leases and malformed owners: none is
// stored.  The open-file record gets the whole list; the service's test and
// listing report other clients' locks.
TEST_F(AdvisoryLockManagerTest, OtherClientsLocksAndLeasesAreNeverStored) {
  const int64_t far = GlobalNow() + 3'600'000;
  files_->store().AddLock(stripe_file(), MakeStorageLock("c2/9:7", 500, 10, true), far);
  files_->store().AddLock(stripe_file(), MakeStorageLock(OwnOwner(1), 0, -1, true, osd::Lock::EC_LEASE), far);
  files_->store().AddLock(stripe_file(), MakeStorageLock("1", 900, 1, false), far);
  files_->store().AddLock(stripe_file(), MakeStorageLock(std::string(kLockClient) + "x/1:1", 950, 1, false), far);
  OpenFileTableStatusPage page;
  std::shared_ptr<OpenFileInfo> record = page.AddOpenFile("V:42", file_id_t(0), nullptr, false, {});
  auto manager = MakeManager();
  manager->SetOpenFileInfo(record);

  manager->SetPosixLock(1, 0, 10, true, false);
  EXPECT_THAT(LockTexts(manager->GetAllLocks()), ElementsAre("1 [0,+10) x"));
  {
    MutexLock lock(&record->mutex());
    EXPECT_EQ(record->locks().size(), 5u);
    EXPECT_EQ(record->locks_timeout_ms(), GlobalNow() + 60'000);
  }
  EXPECT_EQ(manager->FetchLocks().size(), 5u);
  EXPECT_EQ(manager->GetNumberOfLocks(), 1);

  const std::unique_ptr<osd::Lock> other = manager->CheckLock(1, 505, 1, false, {}, LockNamespace::kPosix);
  EXPECT_EQ(other->owner_id(), "c2/9:7");
  EXPECT_EQ(AdvisoryLockManager::GetLocalOwnerId(kLockFile, other->owner_id()), 7u);
  const std::unique_ptr<osd::Lock> free = manager->CheckLock(2, 1000, 0, true, {}, LockNamespace::kPosix);
  EXPECT_EQ(free->owner_id(), OwnOwner(2));
  EXPECT_EQ(free->length(), -1);

  // Refused by the service without wait: counted, thrown, nothing stored.
  const int64_t conflicts = lock_metrics::lock_conflicts.Value();
  EXPECT_EQ(ErrnoOf([&] { manager->SetPosixLock(2, 505, 1, false, false); }), EAGAIN);
  EXPECT_EQ(lock_metrics::lock_conflicts.Value(), conflicts + 1);
  EXPECT_FALSE(manager->HasLocksOfOwner("2"));
  ExpectLockPriority();
}

// The conflicting lock of a lock test reaches the application as its
// range: one that starts before 0 or has a length below -1 fails the test
// with EIO, and one that ends past the largest offset is a lock to the end
// of the file, as the table counts such locks.
TEST_F(AdvisoryLockManagerTest, ALockTestAnsweredWithARangeNoFileHoldsFails) {
  constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();
  auto manager = MakeManager();
  const struct {
    int64_t offset;
    int64_t length;
    int32_t error;
    int64_t shown_length;
  } cases[] = {
      {-1, 10, EIO, 0},
      {kLargest, -2, EIO, 0},
      {0, kLargest * -1, EIO, 0},
      {kLargest - 5, 10, 0, -1},
      {kLargest, kLargest, 0, -1},
      {kLargest - 10, 10, 0, 10},  // ends at the largest offset
      {7, -1, 0, -1},
      {7, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    StorageFault fault;
    fault.kind = StorageFault::Kind::kEditAnswer;
    fault.proc_id = StorageProc::kCheckLock;
    fault.edit_answer = [&c](osd::StorageServiceResponse& answer) {
      osd::Lock* lock = answer.mutable_check_lock_response()->mutable_lock();
      lock->set_owner_id("c2/9:7");
      lock->set_offset(c.offset);
      lock->set_length(c.length);
    };
    device().AddFault(fault);
    std::unique_ptr<osd::Lock> conflicting;
    std::string text;
    EXPECT_EQ(ErrnoOf([&] { conflicting = manager->CheckLock(1, 0, 10, false, {}, LockNamespace::kPosix); }, &text),
              c.error);
    if (c.error != 0) {
      EXPECT_EQ(text, "The lock test of " + std::string(kLockFile) + " was answered with a lock at offset " +
                          std::to_string(c.offset) + " of length " + std::to_string(c.length));
      continue;
    }
    ASSERT_NE(conflicting, nullptr);
    EXPECT_EQ(conflicting->owner_id(), "c2/9:7");
    EXPECT_EQ(conflicting->offset(), c.offset);
    EXPECT_EQ(conflicting->length(), c.shown_length);
  }
  EXPECT_EQ(manager->GetNumberOfLocks(), 0) << "a lock test takes nothing";
}

// A waiting set-lock that the service refuses tries again every second
// without limit, with an Info line every tenth refusal.
TEST_F(AdvisoryLockManagerTest, RefusedWaitingLockIsRetriedEverySecond) {
  // Another client's lock that lapses 25.5 s from now.
  files_->store().AddLock(stripe_file(), MakeStorageLock("c2/9:7", 0, 10, true), GlobalNow() + 25'500);
  auto manager = MakeManager();
  const int64_t retries = lock_metrics::nr_of_lock_retries.Value();
  ScopedLogCapture capture;
  const std::unique_ptr<osd::Lock> granted = manager->SetPosixLock(1, 5, 1, true, true);
  EXPECT_EQ(sleeps_.load(), 26);
  EXPECT_EQ(lock_metrics::nr_of_lock_retries.Value(), retries + 26);
  EXPECT_EQ(capture.Count("Cannot set lock on file vol:42 due to a lock conflict. Trying for "), 2);
  // The tenth refusal comes nine sleeps after the first attempt.
  EXPECT_TRUE(capture.Contains("Trying for " + FormatDurationS(9))) << testing::PrintToString(capture.lines());
  EXPECT_TRUE(capture.Contains("Trying for " + FormatDurationS(19)));
  EXPECT_THAT(LockTexts(manager->GetAllLocks()), ElementsAre("1 [5,+1) x"));
  // Each attempt asked the service to wait.
  for (const auto& request : LockRequests()) EXPECT_TRUE(request.request.set_lock_request().wait_for_lock());
  EXPECT_EQ(lock_metrics::waiting_for_lock.Value(), 0);
}

// ---------------------------------------------------------------------------
// Renewal

// The renewal is due 20 s before the earliest timeout: after 40 s for a
// 60 s timeout, at once for a 10 s one, after 10 s for an answer without
// timeout (30 s assumed); a later answer's earlier timeout replaces the
// timer, a later timeout keeps it.
TEST_F(AdvisoryLockManagerTest, RenewalIsDueTwentySecondsBeforeTheEarliestTimeout) {
  struct DueCase {
    int64_t validity_ms;
    bool without_timeout;
    int64_t delay_ms;
  };
  for (const DueCase& c : std::vector<DueCase>{{60'000, false, 40'000}, {10'000, false, 0}, {60'000, true, 10'000}}) {
    SCOPED_TRACE(testing::Message() << c.validity_ms << " " << c.without_timeout);
    device().ClearRequests();
    SetValidity(c.validity_ms);
    if (c.without_timeout) {
      StorageFault fault;
      fault.kind = StorageFault::Kind::kNoLockTimeout;
      device().AddFault(fault);
    }
    auto manager = MakeManager();
    const int64_t now = SteadyNow();
    manager->SetPosixLock(1, 0, 10, true, false);
    EXPECT_EQ(manager->GetLockTimeoutOfOwner("1"), GlobalNow() + (c.without_timeout ? 30'000 : c.validity_ms));
    if (c.delay_ms > 0) {
      EXPECT_EQ(manager->next_renewal_due_ms(), now + c.delay_ms);
      EXPECT_TRUE(Renewals().empty());
      if (c.without_timeout) {
        // A renewal answer without timeout counts the same way.
        StorageFault fault;
        fault.kind = StorageFault::Kind::kNoLockTimeout;
        device().AddFault(fault);
        Advance(c.delay_ms);
        ASSERT_TRUE(WaitForRenewalHandled(*manager, 1));
        EXPECT_EQ(manager->next_renewal_due_ms(), now + 2 * c.delay_ms);
        EXPECT_EQ(manager->GetLockTimeoutOfOwner("1"), GlobalNow() + 30'000);
      }
    } else {
      // Due at once: the renewal goes out without the clock moving; its
      // answer (a longer timeout now) arms the next one 40 s ahead.
      SetValidity(60'000);
      ASSERT_TRUE(WaitForRenewalHandled(*manager, 1));
      EXPECT_EQ(manager->next_renewal_due_ms(), now + 40'000);
    }
  }

  // Two answers: 60 s, then 50 s: the second's earlier renewal replaces the
  // first's; in the other order the earlier timer stays.
  for (const bool shorter_second : {true, false}) {
    auto manager = MakeManager();
    const int64_t now = SteadyNow();
    SetValidity(shorter_second ? 60'000 : 50'000);
    manager->SetPosixLock(1, 0, 10, true, false);
    SetValidity(shorter_second ? 50'000 : 60'000);
    manager->SetPosixLock(2, 20, 10, true, false);
    EXPECT_EQ(manager->next_renewal_due_ms(), now + 30'000) << shorter_second;
  }

  // A timeout of 20 s or less, whoever gives it, is due now (not fatal).
  auto manager = MakeManager();
  SetValidity(60'000);
  manager->SetPosixLock(1, 0, 10, true, false);
  const size_t before = Renewals().size();
  manager->MaybeRescheduleRenewTimer(5'000);
  ASSERT_TRUE(WaitForRenewalHandled(*manager, before + 1));
}

// A renewal re-sends every held lock of every owner with is_lock_renew and
// priority 4; its answer refreshes the owners' timeouts (only this client's
// locks, never leases) and arms the next renewal from the new timeout.
TEST_F(AdvisoryLockManagerTest, RenewalResendsEveryLockAndArmsTheNext) {
  SetValidity(60'000);
  auto manager = MakeManager();
  const int64_t start_steady = SteadyNow();
  manager->SetPosixLock(1, 0, 10, true, false);
  manager->SetPosixLock(2, 100, 10, false, false);
  manager->ImplicitLock(200, 0, false, false);
  files_->store().AddLock(stripe_file(), MakeStorageLock(OwnOwner(1), 0, -1, true, osd::Lock::EC_LEASE),
                          GlobalNow() + 3'600'000);
  files_->store().AddLock(stripe_file(), MakeStorageLock("c2/9:1", 500, 1, true), GlobalNow() + 3'600'000);

  Advance(40'000);
  ASSERT_TRUE(WaitForRenewalHandled(*manager, 1));
  const osd::SetLockRequest renewal = Renewals()[0].request.set_lock_request();
  EXPECT_TRUE(renewal.is_lock_renew());
  std::vector<osd::Lock> sent(renewal.lock().begin(), renewal.lock().end());
  EXPECT_THAT(LockTexts(sent), testing::UnorderedElementsAre("1 [0,+10) x", "2 [100,+10) s", "IMPLICIT [200,+-1) s"));
  EXPECT_EQ(manager->GetNumberOfLocks(), 3);
  for (const char* owner : {"1", "2", "IMPLICIT"}) {
    EXPECT_EQ(manager->GetLockTimeoutOfOwner(owner), GlobalNow() + 60'000);
  }
  EXPECT_EQ(manager->next_renewal_due_ms(), start_steady + 80'000);
  EXPECT_FALSE(manager->WaitForLockRenewal());
  ExpectLockPriority();
}

// A renewal answer lists the locks the service still holds: an owner the
// renewal carried and the answer leaves out has lost its locks.  The file's
// locks count as lost at once (I/O past that owner's old timeout does not
// wait), the owner is dropped and no longer renewed, and the other owners
// keep their locks with the new timeout.  A renewal that lists everyone
// changes nothing, and an owner whose first lock came while the renewal was
// on its way is no owner the renewal left out.
TEST_F(AdvisoryLockManagerTest, RenewalAnswerLeavingOutAnOwnerLosesItsLocks) {
  SetValidity(60'000);
  auto manager = MakeManager();
  manager->SetPosixLock(1, 0, 10, true, false);
  manager->SetPosixLock(2, 100, 10, true, false);

  // Held, so that owner 3's lock comes between the renewal and its answer.
  StorageFault hold;
  hold.kind = StorageFault::Kind::kHold;
  hold.proc_id = StorageProc::kSetLock;
  device().AddFault(hold);
  Advance(40'000);
  ASSERT_TRUE(WaitUntil([&] { return Renewals().size() == 1; }));
  manager->SetPosixLock(3, 200, 10, true, false);
  device().server()->ReleaseHeldResponses();
  ASSERT_TRUE(WaitForRenewalHandled(*manager, 1));
  EXPECT_FALSE(manager->HasLostLocks());
  for (const char* owner : {"1", "2", "3"}) {
    EXPECT_EQ(manager->GetLocksOfOwner(owner).size(), 1u) << owner;
    EXPECT_EQ(manager->GetLockTimeoutOfOwner(owner), GlobalNow() + 60'000) << owner;
  }
  EXPECT_FALSE(manager->WaitForLockRenewal());

  ScopedLogCapture capture;
  StorageFault without_owner;
  without_owner.kind = StorageFault::Kind::kWithoutOwner;
  without_owner.proc_id = StorageProc::kSetLock;
  without_owner.omitted_owner_id = OwnOwner(2);
  without_owner.count = -1;
  device().AddFault(without_owner);
  Advance(40'000);
  ASSERT_TRUE(WaitForRenewalHandled(*manager, 2));
  EXPECT_TRUE(manager->HasLostLocks());
  EXPECT_TRUE(manager->GetLocksOfOwner("2").empty());
  EXPECT_EQ(capture.Count("were not renewed: the data service no longer holds them"), 1);
  EXPECT_TRUE(capture.Contains("Locks of owner 2 for file vol:42 were not renewed"));
  for (const char* owner : {"1", "3"}) {
    EXPECT_EQ(manager->GetLocksOfOwner(owner).size(), 1u) << owner;
    EXPECT_EQ(manager->GetLockTimeoutOfOwner(owner), GlobalNow() + 60'000) << owner;
  }

  // Past owner 2's old timeout, I/O learns of the loss without waiting.
  Advance(25'000);
  const int64_t waits = lock_metrics::block_waiting_for_replay_events.Value();
  std::atomic<int> answer{-1};
  std::atomic<bool> give_up{false};
  WatchedThread io([&] {
    testing_support::ScopedCallerContext caller(0, 77, "app");
    caller.SetCancelCallback([&] { return give_up.load(); });
    bool lost = false;
    answer = ErrnoOf([&] { lost = manager->WaitForLockRenewal(); }) == EINTR ? 2 : lost ? 1 : 0;
  });
  // A caller that waits for a renewal that cannot help is ended.
  if (!WaitUntil([&] { return answer.load() != -1; }, std::chrono::seconds(10))) give_up = true;
  io.Join();
  EXPECT_EQ(answer.load(), 1) << "2: the I/O waited until its caller gave up";
  EXPECT_EQ(lock_metrics::block_waiting_for_replay_events.Value(), waits);

  // The next renewal carries the other owners only.
  Advance(15'000);
  ASSERT_TRUE(WaitForRenewalHandled(*manager, 3));
  const osd::SetLockRequest third = Renewals()[2].request.set_lock_request();
  std::vector<osd::Lock> sent(third.lock().begin(), third.lock().end());
  EXPECT_THAT(LockTexts(sent), testing::UnorderedElementsAre("1 [0,+10) x", "3 [200,+10) x"));
  EXPECT_EQ(capture.Count("were not renewed"), 1);
}

// The renewal timer fires while an unlock waits for its answer: nothing is
// sent; the unlock's end starts the renewal at once.
TEST_F(AdvisoryLockManagerTest, RenewalIsDeferredBehindAnUnlock) {
  SetValidity(60'000);
  auto manager = MakeManager();
  manager->SetPosixLock(1, 0, 10, true, false);
  manager->SetPosixLock(2, 20, 10, true, false);
  StorageFault hold;
  hold.kind = StorageFault::Kind::kHold;
  hold.proc_id = StorageProc::kUnlock;
  device().AddFault(hold);
  WatchedThread unlocker([&] { manager->ReleaseLock(1, 0, 10, true); });
  ASSERT_TRUE(WaitUntil([&] { return LockRequests().back().proc_id == StorageProc::kUnlock; }));
  Advance(40'000);
  ASSERT_TRUE(WaitUntil([&] { return manager->next_renewal_due_ms() == 0; }));
  EXPECT_TRUE(Renewals().empty());
  device().server()->ReleaseHeldResponses();
  unlocker.Join();
  ASSERT_TRUE(WaitForRenewalHandled(*manager, 1));
  const osd::SetLockRequest renewal = Renewals()[0].request.set_lock_request();
  ASSERT_EQ(renewal.lock_size(), 1);
  EXPECT_EQ(renewal.lock(0).owner_id(), OwnOwner(2));
  EXPECT_THAT(ServiceLocks(), ElementsAre("2 [20,+10) x"));
}

// The service dropped a lapsed lock: the renewal's LOST_LOCK is logged once,
// no renewal follows, and I/O sees lost locks from then on, also after
// further set-locks whose renewals fail the same way.
TEST_F(AdvisoryLockManagerTest, LostLocksAreLoggedOnceAndStayLost) {
  SetValidity(60'000);
  auto manager = MakeManager();
  manager->SetPosixLock(1, 0, 10, true, false);
  EXPECT_FALSE(manager->WaitForLockRenewal());
  ScopedLogCapture capture;
  // The service's clock is ahead: the lock lapsed there before the renewal.
  device().SetNowMs(GlobalNow() + 61'000);
  SetFakeTimeMs(SteadyNow() + 40'000);
  wheel_->WakeRunner();
  ASSERT_TRUE(WaitUntil([&] { return manager->HasLostLocks() && !manager->renewal_in_flight(); }));
  EXPECT_EQ(capture.Count("could not be renewed due to error"), 1);
  EXPECT_TRUE(capture.Contains("Lock list  for file vol:42could not be renewed due to error "));
  EXPECT_TRUE(capture.Contains("LOST_LOCK"));
  EXPECT_TRUE(capture.Contains(". Last successful renew: never. Request: "));
  EXPECT_EQ(manager->next_renewal_due_ms(), 0);
  const int64_t lost = lock_metrics::lost_locks.Value();
  EXPECT_TRUE(manager->WaitForLockRenewal());
  EXPECT_EQ(lock_metrics::lost_locks.Value(), lost + 1);

  // A new lock arms the renewal again; its LOST_LOCK (injected this time)
  // is no new message.
  SyncServiceTime();
  StorageFault lost_again = StorageFault::Error(pbrpc::LOST_LOCK, "lost");
  lost_again.proc_id = StorageProc::kSetLock;
  lost_again.skip = 1;
  device().AddFault(lost_again);
  manager->SetPosixLock(2, 100, 10, true, false);
  Advance(40'000);
  ASSERT_TRUE(WaitForRenewalHandled(*manager, 2, false));
  EXPECT_EQ(capture.Count("could not be renewed due to error"), 1);
  EXPECT_TRUE(manager->WaitForLockRenewal());
  EXPECT_TRUE(manager->HasLostLocks());
}

// I/O after a lock timeout passed waits for the renewal: while one is in
// flight until its answer; without one, it starts the renewal itself when
// the timer lies ahead.
TEST_F(AdvisoryLockManagerTest, IoWaitsForTheRenewalOfExpiredLocks) {
  const int64_t waits = lock_metrics::block_waiting_for_replay_events.Value();
  auto manager = MakeManager();
  ASSERT_NO_FATAL_FAILURE(HoldRenewalPastTimeout(*manager));
  EXPECT_TRUE(manager->HasExpiredLocks());
  std::atomic<int> answer{-1};
  WatchedThread io([&] { answer = manager->WaitForLockRenewal() ? 1 : 0; });
  ASSERT_TRUE(WaitUntil([&] { return lock_metrics::block_waiting_for_replay_events.Value() > waits + 2; }));
  EXPECT_EQ(answer.load(), -1);
  device().server()->ReleaseHeldResponses();
  io.Join();
  EXPECT_EQ(answer.load(), 0);
  EXPECT_FALSE(manager->HasExpiredLocks());

  // The next renewal fails after the timeout passed; its retry lies a
  // second ahead when I/O finds the timeout passed: the I/O thread starts it
  // at once.  The service's clock lags ten seconds, so it still holds the
  // lock.
  ASSERT_TRUE(WaitUntil([&] { return !manager->renewal_in_flight() && manager->next_renewal_due_ms() > 0; }));
  StorageFault refused = StorageFault::Error(pbrpc::ERRNO, "busy", pbrpc::POSIX_ERROR_EAGAIN);
  refused.proc_id = StorageProc::kSetLock;
  device().AddFault(refused);
  const int64_t conflicts = lock_metrics::renew_failed_due_conflict.Value();
  ScopedLogCapture capture;
  SetFakeTimeMs(SteadyNow() + 39'500);
  device().SetNowMs(GlobalNow() - 10'000);
  wheel_->WakeRunner();
  ASSERT_TRUE(WaitUntil([&] {
    return lock_metrics::renew_failed_due_conflict.Value() == conflicts + 1 && !manager->renewal_in_flight() &&
           manager->next_renewal_due_ms() > SteadyNow();
  }));
  EXPECT_TRUE(capture.Contains("Lock conflict detected for locklist "));
  EXPECT_EQ(manager->next_renewal_due_ms(), SteadyNow() + 1'000);
  EXPECT_TRUE(manager->HasExpiredLocks());
  const size_t renewals = Renewals().size();
  EXPECT_FALSE(manager->WaitForLockRenewal());
  EXPECT_EQ(Renewals().size(), renewals + 1);
  EXPECT_TRUE(capture.Contains("Waiting for lock renewal while a timer is scheduled in "));
  EXPECT_TRUE(capture.Contains(" is back to normal after error "));
}

// A cancelled caller stops waiting for a renewal with EINTR.
TEST_F(AdvisoryLockManagerTest, CancelledIoStopsWaitingForARenewal) {
  auto manager = MakeManager();
  ASSERT_NO_FATAL_FAILURE(HoldRenewalPastTimeout(*manager));
  {
    testing_support::ScopedCallerContext caller(0, 77, "app");
    caller.Cancel();
    EXPECT_EQ(ErrnoOf([&] { manager->WaitForLockRenewal(); }), EINTR);
  }
  device().server()->ReleaseHeldResponses();
  ASSERT_TRUE(WaitUntil([&] { return !manager->renewal_in_flight(); }));
  EXPECT_FALSE(manager->WaitForLockRenewal());
}

// An interrupted upgrade: the service's EINTR frees the range, and the
// owner's read lock from before the request is sent again, so that the
// service and the table hold what the application still believes it holds.
TEST_F(AdvisoryLockManagerTest, InterruptedUpgradeRestoresTheReadLock) {
  auto manager = MakeManager();
  manager->SetPosixLock(1, 0, 100, false, false);
  manager->SetPosixLock(1, 500, 10, true, false);
  StorageFault interrupted = StorageFault::Error(pbrpc::ERRNO, "interrupted", pbrpc::POSIX_ERROR_EINTR);
  interrupted.proc_id = StorageProc::kSetLock;
  device().AddFault(interrupted);
  device().ClearRequests();
  const int64_t interrupts = lock_metrics::lock_interrupts.Value();
  std::string text;
  EXPECT_EQ(ErrnoOf([&] { manager->SetPosixLock(1, 50, 100, true, true); }, &text), EINTR);
  EXPECT_EQ(text, "request cancelled");
  EXPECT_EQ(lock_metrics::lock_interrupts.Value(), interrupts + 1);
  const auto requests = LockRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].proc_id, StorageProc::kUnlock);
  EXPECT_EQ(requests[1].request.unlock_request().lock().offset(), 50);
  EXPECT_EQ(requests[2].proc_id, StorageProc::kSetLock);
  EXPECT_FALSE(requests[2].request.set_lock_request().wait_for_lock());
  EXPECT_THAT(ServiceLocks(), ElementsAre("1 [0,+100) s", "1 [500,+10) x"));
  EXPECT_THAT(LockTexts(manager->GetLocksOfOwner("1")), ElementsAre("1 [0,+100) s", "1 [500,+10) x"));
  ExpectLockPriority();
}

// ---------------------------------------------------------------------------
// Releases, transfers, listings

TEST_F(AdvisoryLockManagerTest, ReleasesGoOnPastFailuresAndEmptyTheTable) {
  SetValidity(60'000);
  auto manager = MakeManager();
  manager->SetPosixLock(1, 0, 10, true, false);
  manager->SetPosixLock(1, 20, 10, false, false);
  manager->SetPosixLock(1, 40, 10, true, false);
  manager->SetPosixLock(2, 100, 10, true, false);
  // The second of owner 1's three unlocks fails: the others are sent, the
  // failed one's lock leaves the table, the failure is thrown at the end.
  StorageFault failing = StorageFault::Error(pbrpc::ERRNO, "io", pbrpc::POSIX_ERROR_EIO);
  failing.proc_id = StorageProc::kUnlock;
  failing.skip = 1;
  device().AddFault(failing);
  EXPECT_EQ(ErrnoOf([&] { manager->ReleaseAllLocksOfOwner(1); }), EIO);
  // The table mirrors the service, which still holds the lock it kept.
  EXPECT_THAT(ServiceLocks(), ElementsAre("1 [20,+10) s", "2 [100,+10) x"));
  EXPECT_THAT(LockTexts(manager->GetLocksOfOwner("1")), ElementsAre("1 [20,+10) s"));

  // Closing: unlock failures are ignored, the table ends empty and no
  // renewal stays armed; what came back meanwhile is logged.
  device().AddFault(failing);
  manager->ImplicitLockWholeFile(false);
  EXPECT_GT(manager->next_renewal_due_ms(), 0);
  manager->StopAndReleaseAllLocks();
  EXPECT_EQ(manager->GetNumberOfLocks(), 0);
  EXPECT_EQ(manager->next_renewal_due_ms(), 0);
  ScopedLogCapture capture;
  manager->LogRemainingLocks();
  EXPECT_FALSE(capture.Contains("remaining lock"));
}

TEST_F(AdvisoryLockManagerTest, TransferLocksResendsEveryLockToTheNewService) {
  auto manager = MakeManager();
  manager->SetPosixLock(1, 0, 10, true, false);
  manager->ImplicitLock(0, 0, false, false);
  std::unique_ptr<BaseFile> overlay = files_->base_file_factory().Create("vol:43#0,0", 0, 0, false, {});
  manager->TransferLocks(overlay->storage_service());
  std::vector<osd::Lock> moved;
  for (const auto& held : files_->store().HeldLocks("vol:43#0,0")) moved.push_back(held.lock);
  EXPECT_THAT(LockTexts(moved), ElementsAre("1 [0,+10) x", "IMPLICIT [0,+-1) s"));
  // Later requests go to the new service.
  manager->SetPosixLock(2, 50, 10, true, false);
  EXPECT_EQ(files_->store().HeldLocks("vol:43#0,0").size(), 3u);
  EXPECT_EQ(files_->store().HeldLocks(stripe_file()).size(), 2u);

  // A failed transfer is logged and thrown; the new client stays.
  std::unique_ptr<BaseFile> third = files_->base_file_factory().Create("vol:44#0,0", 0, 0, false, {});
  StorageFault refused = StorageFault::Error(pbrpc::ERRNO, "busy", pbrpc::POSIX_ERROR_EAGAIN);
  refused.proc_id = StorageProc::kSetLock;
  device().AddFault(refused);
  ScopedLogCapture capture;
  EXPECT_EQ(ErrnoOf([&] { manager->TransferLocks(third->storage_service()); }), EAGAIN);
  EXPECT_TRUE(capture.Contains("Cannot transfer locks due to error: "));
  manager->ReleaseLock(2, 50, 10, true);
  EXPECT_EQ(files_->store().HeldLocks("vol:44#0,0").size(), 0u);
  EXPECT_EQ(files_->store().HeldLocks("vol:43#0,0").size(), 3u);
  manager->StopAndReleaseAllLocks();
  ExpectLockPriority();
}

// At close, what is left after the release is logged owner by owner; the
// implicit owner's locks are dropped without a word.
TEST_F(AdvisoryLockManagerTest, RemainingLocksAreLoggedButNotTheImplicitOnes) {
  SetValidity(60'000);
  auto manager = MakeManager();
  manager->SetPosixLock(1, 0, 10, true, false);
  manager->SetPosixLock(1, 20, 10, false, false);
  manager->ImplicitLockWholeFile(false);
  const int64_t timeout = manager->GetLockTimeoutOfOwner("1");
  ScopedLogCapture capture;
  manager->LogRemainingLocks();
  EXPECT_TRUE(capture.Contains("Found 2 remaining lock of owner 1 with timeout " + std::to_string(timeout)));
  EXPECT_EQ(capture.Count("1 owner_id: \"" + OwnOwner(1) + "\""), 2);
  EXPECT_FALSE(capture.Contains("IMPLICIT"));
  EXPECT_FALSE(manager->HasLocksOfOwner("IMPLICIT"));
  EXPECT_EQ(manager->GetNumberOfLocks(), 2);
  manager->StopAndReleaseAllLocks();
}

// ---------------------------------------------------------------------------
// Client-local mode

TEST_F(AdvisoryLockManagerTest, ClientLocalLocksCoverTheFileWaitAndCancel) {
  auto manager = MakeManager(true);
  manager->SetPosixLock(1, 0, 10, true, false);
  EXPECT_THAT(LockTexts(manager->GetAllLocks()), ElementsAre("1 [0,+-1) x"));
  // Different ranges still conflict: every local lock is the whole file.
  EXPECT_EQ(ErrnoOf([&] { manager->SetPosixLock(2, 100, 10, true, false); }), EAGAIN);
  EXPECT_EQ(manager->CheckLock(2, 100, 10, false, {}, LockNamespace::kPosix)->owner_id(), OwnOwner(1));
  EXPECT_EQ(manager->CheckLock(2, 100, 10, false, {}, LockNamespace::kShareMode)->owner_id(), OwnOwner(2));
  EXPECT_EQ(manager->CheckShareModeDeletion(2)->prevent_deletion(), false);
  EXPECT_EQ(manager->ShareModeLock(2, false, true, false, true)->prevent_deletion(), true);
  EXPECT_EQ(manager->GetNumberOfLocks(), 1);

  // A waiting owner gets the lock once the holder releases any range.
  std::atomic<bool> granted{false};
  WatchedThread waiter([&] {
    manager->SetPosixLock(2, 100, 10, true, true);
    granted = true;
  });
  ASSERT_TRUE(WaitUntil([] { return lock_metrics::waiting_for_local_lock.Value() == 1; }));
  EXPECT_FALSE(granted.load());
  manager->ReleaseLock(1, 500, 1, false);
  waiter.Join();
  EXPECT_TRUE(granted.load());
  EXPECT_THAT(LockTexts(manager->GetAllLocks()), ElementsAre("2 [0,+-1) x"));

  // A cancelled waiter gives up with EINTR.
  {
    testing_support::ScopedCallerContext caller(0, 77, "app");
    caller.Cancel();
    EXPECT_EQ(ErrnoOf([&] { manager->SetPosixLock(3, 0, 1, false, true); }), EINTR);
  }
  EXPECT_FALSE(manager->WaitForLockRenewal());
  manager->ReleaseAllLocksOfOwner(2);
  EXPECT_EQ(manager->GetNumberOfLocks(), 0);
  EXPECT_TRUE(LockRequests().empty());
  EXPECT_EQ(manager->next_renewal_due_ms(), 0);
}

// ---------------------------------------------------------------------------
// Partially locked blocks

TEST_F(AdvisoryLockManagerTest, PartiallyLockedBlocks) {
  struct BlockCase {
    int64_t lock_offset;
    int64_t lock_length;
    int64_t offset;
    int64_t size;
    bool partially_locked;
  };
  for (const BlockCase& c : std::vector<BlockCase>{
           {10, 5, 4096, 8192, false},     // an aligned range, whatever the locks
           {10, 5, 100, 50, true},         // starts inside the first block
           {0, -1, 100, 50, false},        // the whole file: no boundary
           {0, 120, 100, 50, true},        // ends inside the last block
           {0, 4096, 100, 50, false},      // ends on a block boundary
           {4196, 10, 4196, 100, true},    // starts inside the first block
           {5000, 10, 100, 8000, true},    // starts and ends inside the last block
           {8200, -1, 100, 8200, true},    // starts inside the last block
           {0, 200, 100, 8200, true},      // ends inside the first block
           {4096, 4096, 100, 8200, false}, // a whole middle block
           {20000, 10, 100, 8000, false},  // beyond the range
       }) {
    auto manager = MakeManager();
    EXPECT_FALSE(manager->CheckIfBlockIsPartiallyLocked(c.offset, c.size, 4096)) << "nothing held";
    manager->SetPosixLock(1, c.lock_offset, c.lock_length, true, false);
    EXPECT_EQ(manager->CheckIfBlockIsPartiallyLocked(c.offset, c.size, 4096), c.partially_locked)
        << c.lock_offset << "+" << c.lock_length << " in " << c.offset << "+" << c.size;
    manager->StopAndReleaseAllLocks();
  }
}

// A block size of nothing is fatal; an empty range, which a write of
// nothing has wherever it is, shares no block.
TEST(AdvisoryLockBlockDeathTest, ABlockSizeOfNothingIsFatalAndAnEmptyRangeSharesNoBlock) {
  AdvisoryLockManager manager("c1", kLockFile);
  EXPECT_DEATH(manager.CheckIfBlockIsPartiallyLocked(0, 10, 0), "block_size > 0");
  EXPECT_FALSE(manager.CheckIfBlockIsPartiallyLocked(10, 0, 4096));
}

// Renewals against a service that refuses connections: every renewal is one
// attempt, even on a channel that would retry for ever, and the next one
// waits 1, 2, 4, then 8 s, but never past the earliest lock timeout.
class AdvisoryLockRetryingChannelTest : public AdvisoryLockManagerTest {
 protected:
  AdvisoryLockRetryingChannelTest() : AdvisoryLockManagerTest(ForeverRetries()) {}
  static rpc::RPCOptions ForeverRetries() {
    rpc::RPCOptions options;
    options.retry_mode = kForever;
    options.max_attempts = 0;
    options.retry_delay_s = 1;
    options.request_timeout_s = 5;
    return options;
  }
};

TEST_F(AdvisoryLockRetryingChannelTest, FailedRenewalsBackOffWithoutChannelRetries) {
  SetValidity(60'000);
  auto manager = MakeManager();
  const int64_t start = SteadyNow();
  manager->SetPosixLock(1, 0, 10, true, false);
  int64_t due = manager->next_renewal_due_ms();
  EXPECT_EQ(due, start + 40'000);
  files_->cluster().StopDevice(1);
  service_stopped_ = true;
  ScopedLogCapture capture;
  const int64_t failures = lock_metrics::renew_failed_due_rpc_error.Value();
  std::vector<int64_t> delays;
  for (int i = 1; i <= 6; ++i) {
    SetFakeTimeMs(due);
    wheel_->WakeRunner();
    ASSERT_TRUE(WaitUntil([&] {
      return lock_metrics::renew_failed_due_rpc_error.Value() == failures + i && !manager->renewal_in_flight() &&
             manager->next_renewal_due_ms() > due;
    })) << "failure " << i;
    delays.push_back(manager->next_renewal_due_ms() - due);
    due = manager->next_renewal_due_ms();
  }
  // The lock times out 60 s after the start: the fifth retry is cut to it.
  EXPECT_THAT(delays, ElementsAre(1'000, 2'000, 4'000, 8'000, 5'000, 8'000));
  EXPECT_EQ(capture.Count("RPC failed for renew locklist "), 1);
  EXPECT_FALSE(manager->HasLostLocks());
}

}  // namespace
}  // namespace velmora

/*
 * Exercises a VolumeHandle against an in-process test cluster: sharing of open files, their paths,
 * staging and closing, deferred write-backs, shutdown, and the periodic configuration requests.
 * Opens go through the handle's table, which builds each file with a factory that the fixture
 * installs. The ProbeFileInfo made there reports to one FileProbes object and blocks or throws as
 * that object says, so a test can stop a close or a write-back midway and look at the table. The
 * time-driven tests replace clock and timers before they start the volume, then move both by hand.
 */
#include "volume/volume_handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "file/file_info.h"
#include "metadata/MRCHIGHLEVEL.stub.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.stub.h"
#include "net/global_buffer_pool.h"
#include "registry/DIRVOLUMES.stub.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "rpc/rpc_channel.h"
#include "tests/cluster/metadata_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/stepped_timers.h"
#include "tests/support/volume_cluster.h"
#include "tests/support/wait_until.h"
#include "threads/timer.h"
#include "time/clock.h"
#include "volume/inode_operations.h"
#include "volume/inode_operations_types.h"
#include "volume/posix_test_context.h"

namespace velmora {
namespace {

using testcluster::MetadataFault;
using testcluster::MetadataProc;
using testing_support::ScopedTunable;
using testing_support::SteppedTimers;
using testing_support::VolumeCluster;

// The volume's timers are looked up by these names, so both strings have to equal the ones the
// volume registers its timers under.
constexpr char kRenewalTimer[] = "VolumeHandle::ExecutePeriodicRenews";
constexpr char kCollectorTimer[] = "VolumeHandle::GarbageCollectLazilyClosedFiles";

// Reads the present level, which can fall again, unlike the counters, which the tests compare with
// an earlier reading. It serves the write-back gauges as well as those of the open-file table.
int64_t OftGauge(const std::string& name) { return MetricByName<GaugeMetric>(name)->Value(); }

// What the test's FileInfos report and wait for.
struct FileProbes {
  // Counted once the base FileInfo is built, so an open that fails in the factory does not show
  // here.
  std::atomic<int> made{0};
  // Counted after the base class has closed the file but before a configured failure is thrown, so
  // a failing close counts too.
  std::atomic<int> closed{0};
  // Set: the next construction throws.
  std::atomic<bool> fail_next{false};
  // Set: a close waits for `release_close` once it has started.
  std::atomic<bool> hold_close{false};
  // Raised before the wait on the gate. A test that sees it rise knows that the close is under way
  // and has not finished.
  std::atomic<int> closes_started{0};
  Gate release_close;
  // What a close throws once it has closed the file.
  enum class CloseFailure { kNone, kStandard, kOther };
  std::atomic<CloseFailure> close_failure{CloseFailure::kNone};
  // Write-backs wait for `release_flushes`.
  std::atomic<int> flushes_started{0};
  Gate release_flushes;
  // The deferral of the files' write-back, as the metadata service's IO
  // policy gives it.
  std::atomic<int64_t> defer_writeback_s{30};
};

// A FileInfo of the volume (built by the volume's factory seam) that counts
// and can hold its close and its deferred write-back.
class ProbeFileInfo : public FileInfo {
 public:
  ProbeFileInfo(const FileInfoArguments& a, FileProbes* probes)
      : FileInfo(a.volume, a.file_service, a.osd_client_factory, a.delete_limiter, a.global_file_id,
                 a.file_name, a.parent_id, a.client_uuid, a.path, a.renewal_callback,
                 a.open_file_info, a.size_callback, a.no_data_access, a.no_atime_update,
                 a.hard_link_callback),
        probes_(probes) {
    ++probes_->made;
  }

  // The order matters to the tests: report the start, wait if told to, really close, count, and
  // only then fail. A thrown failure therefore stands for a close that did its work but still
  // ended in an exception.
  void CloseFileInfo() override {
    ++probes_->closes_started;
    if (probes_->hold_close.load()) probes_->release_close.Wait();
    FileInfo::CloseFileInfo();
    ++probes_->closed;
    switch (probes_->close_failure.load()) {
      case FileProbes::CloseFailure::kNone:
        break;
      case FileProbes::CloseFailure::kStandard:
        throw std::runtime_error("the close failed");
      case FileProbes::CloseFailure::kOther:
        // An int is no std::exception, so only a catch-all handler stops it. This covers the path
        // where there is no message to log.
        throw 42;
    }
  }
  // Runs on another thread than the one that schedules it: tests schedule a write-back and open
  // the gate later from the same thread. No data is written. The bytes and key go back to the
  // volume unchanged, because the volume takes the write-back out of flight only when it is told
  // of the end.
  void AsyncFlush(const std::shared_ptr<FileIO>& file_io, int64_t bytes, int64_t key) override {
    ++probes_->flushes_started;
    probes_->release_flushes.Wait();
    volume_handle()->AsyncFlushFinished(bytes, key);
  }
  int64_t GetDeferWritebackSeconds() override { return probes_->defer_writeback_s.load(); }

 private:
  // Not owned. The probes must outlive every file, also one that outlives its volume.
  FileProbes* const probes_;
};

// Kept outside the fixture, because a struct nested there could not have its member initializers
// used by the default argument `{}` of Open: they are complete only at the end of the enclosing
// class. A null path opens the file without one.
struct OpenArguments {
  const std::string* path = nullptr;
  bool prefetched = false;
  bool deferred = false;
};

class VolumeHandleTest : public testing::Test {
 protected:
  void SetUp() override { Start(); }
  void TearDown() override { Stop(); }

  // The factory is installed before the first open, so the files a test opens through this volume
  // are ProbeFileInfos. Tests may call it again after Stop to get a fresh handle on the same
  // cluster.
  void Start() {
    volume_ = cluster_.StartVolume();
    volume_->SetFileInfoFactory([this](const FileInfoArguments& arguments) -> std::unique_ptr<FileInfo> {
      // The exchange clears the flag as it reads it, so exactly one construction fails and the
      // open after it succeeds without further setup.
      if (probes_.fail_next.exchange(false)) throw std::runtime_error("no FileInfo this time");
      return std::make_unique<ProbeFileInfo>(arguments, &probes_);
    });
  }
  // Does nothing without a volume, so TearDown can follow a test that stopped it already. A test
  // that calls volume_->Stop() itself makes the handle's own Stop run twice, which the handle has
  // to bear.
  void Stop() {
    if (volume_ == nullptr) return;
    volume_->Stop();
    volume_.reset();
  }

  // Asks the table directly and sends no open request for the file, so the result has no open
  // state until a test calls Reconfigure on it. The name is derived from the id: 5 gives "file5".
  std::shared_ptr<FileInfo> Open(int64_t id, OpenArguments arguments = {}) {
    return volume_->GetFileInfoOrCreate(cluster_.GlobalFileId(id), file_id_t(1), arguments.path,
                                        arguments.prefetched, "file" + std::to_string(id), false,
                                        nullptr, arguments.deferred, false, false, nullptr);
  }
  // Counts what arrived at the service since the cluster began, including the request a volume
  // makes while it starts. Tests therefore compare with an earlier count or expect 1 after the
  // first Start.
  size_t ConfigurationCalls() {
    return cluster_.metadata().call_count(MetadataProc::kManagementInterfaceId,
                                          MetadataProc::kGetEffectiveVolumeConfiguration);
  }

  // The members are built in this order and destroyed in reverse. The tunable is thus in force
  // before the cluster exists, and the probes outlast the volume that uses them.
  ScopedTunable callback_threads_{"threads.async_rpc_callback", "2"};
  ScopedGlobalBufferPool buffer_pool_{ScopedGlobalBufferPool::kHeapAllocator};
  VolumeCluster cluster_;
  FileProbes probes_;
  std::shared_ptr<VolumeHandle> volume_;
};

// --- The open-file table ---

TEST_F(VolumeHandleTest, ConcurrentOpensOfAFileShareOneFileInfo) {
  constexpr int kOpeners = 8;
  std::vector<std::shared_ptr<FileInfo>> opened(kOpeners);
  {
    std::vector<std::thread> openers;
    // The index is captured by value because the loop goes on changing it. Each thread writes a
    // slot of its own, so the vector needs no lock.
    for (int i = 0; i < kOpeners; ++i) openers.emplace_back([&, i] { opened[i] = Open(5); });
    for (std::thread& opener : openers) opener.join();
  }
  for (const std::shared_ptr<FileInfo>& file : opened) EXPECT_EQ(file, opened[0]);
  EXPECT_EQ(probes_.made.load(), 1);
  // Eight opens leave one entry: the file is registered for renewal when it is built, not for each
  // handle.
  EXPECT_EQ(volume_->renewal_list_size(), 1u);
  EXPECT_EQ(volume_->MaybeGetFileInfo(file_id_t(5), false), opened[0]);

  // Drops all eight handles. The last one to go closes the file on this thread, so the counts can
  // be checked without a wait.
  opened.clear();
  EXPECT_EQ(probes_.closed.load(), 1);
  EXPECT_EQ(volume_->open_files().size(), 0);
  // True asks the lookup to wait for a close in progress. This one has ended, so the call returns
  // null instead of blocking.
  EXPECT_EQ(volume_->MaybeGetFileInfo(file_id_t(5), true), nullptr);
}

TEST_F(VolumeHandleTest, AnOpenDuringACloseWaitsUntilTheCloseHasEnded) {
  std::shared_ptr<FileInfo> first = Open(7);
  probes_.hold_close = true;
  std::thread closer([&] { first.reset(); });
  ASSERT_TRUE(WaitUntil([&] { return probes_.closes_started.load() == 1; }));

  // Closing: a lookup that does not wait finds nothing; an open waits.
  EXPECT_EQ(volume_->MaybeGetFileInfo(file_id_t(7), false), nullptr);
  // Baselines, so that waits counted before this point do not matter.
  const int64_t blocked = CounterValue("/file/oft/blocked_waiting_for_close");
  const int64_t current = OftGauge("/file/oft/current_blocked_waiting_for_close");
  std::shared_ptr<FileInfo> second;
  std::thread opener([&] { second = Open(7); });
  // Waiting for the gauge proves that the opener has reached its wait. Checking `second` right
  // after the thread starts would also pass if the opener had not run yet.
  ASSERT_TRUE(WaitUntil([&] { return OftGauge("/file/oft/current_blocked_waiting_for_close") == current + 1; }));
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(probes_.made.load(), 1);

  // Cleared before the gate opens, so that the close of the second file is not held.
  probes_.hold_close = false;
  probes_.release_close.Open();
  closer.join();
  opener.join();
  ASSERT_NE(second, nullptr);
  // The waiting open gets a newly built file, not the one that was closing. The old object is
  // closed once and never handed out again.
  EXPECT_EQ(probes_.made.load(), 2);
  EXPECT_EQ(probes_.closed.load(), 1);
  EXPECT_EQ(CounterValue("/file/oft/blocked_waiting_for_close") - blocked, 1);
  EXPECT_EQ(OftGauge("/file/oft/current_blocked_waiting_for_close"), current);
  EXPECT_EQ(volume_->MaybeGetFileInfo(file_id_t(7), false), second);
}

TEST_F(VolumeHandleTest, AFileInfoThatFailsToBuildLeavesNothingBehind) {
  const std::string path = "/broken";
  // Arms one failure. The exception leaves through the open itself, and the checks below show that
  // table, path map and renewal list were all rolled back.
  probes_.fail_next = true;
  EXPECT_THROW(Open(9, {.path = &path}), std::runtime_error);
  EXPECT_EQ(volume_->open_files().size(), 0);
  EXPECT_EQ(volume_->open_files().path_count(), 0);
  EXPECT_EQ(volume_->renewal_list_size(), 0u);
  // The next open neither waits for a close that never comes nor finds a
  // half-made file.
  const int64_t blocked = CounterValue("/file/oft/blocked_waiting_for_close");
  std::shared_ptr<FileInfo> file = Open(9, {.path = &path});
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(CounterValue("/file/oft/blocked_waiting_for_close"), blocked);
  EXPECT_EQ(volume_->open_files().PathEntry(path), file_id_t(9));
}

TEST_F(VolumeHandleTest, PathsFollowUnlinkAndRenameOfOpenFiles) {
  // Without a path the file has the low-level path text and no entry.
  std::shared_ptr<FileInfo> unnamed = Open(20);
  EXPECT_EQ(unnamed->GetPath(), "(lowlevel-file)");
  EXPECT_EQ(volume_->open_files().path_count(), 0);

  const std::string a = "/dir/a";
  const std::string b = "/dir/b";
  std::shared_ptr<FileInfo> file = Open(21, {.path = &a});
  EXPECT_EQ(file->GetPath(), a);
  EXPECT_EQ(volume_->MaybeGetFileInfo(a, false), file);
  volume_->RenamePath(a, b);
  EXPECT_EQ(file->GetPath(), b);
  EXPECT_EQ(volume_->MaybeGetFileInfo(a, false), nullptr);
  EXPECT_EQ(volume_->MaybeGetFileInfo(b, false), file);

  // A rename onto the name of another open file takes it from that file.
  std::shared_ptr<FileInfo> other = Open(22, {.path = &a});
  // File 21 holds /dir/b from the first rename and file 22 holds /dir/a. The rename gives b to 22,
  // and 21 is left with an empty path, though it stays open.
  volume_->RenamePath(a, b);
  EXPECT_EQ(other->GetPath(), b);
  EXPECT_EQ(file->GetPath(), "");
  EXPECT_EQ(volume_->open_files().PathEntry(b), file_id_t(22));

  // Another file opened under a known path wins it.
  ScopedLogCapture log;
  const int64_t collisions = CounterValue("/file/oft/concurrent_rename_path_map_collision");
  // The entry for /dir/b goes from 22 to 23, which counts as one collision. `third` stays held, so
  // the repeated open of 23 below finds the same file and the count stays at one.
  std::shared_ptr<FileInfo> third = Open(23, {.path = &b});
  EXPECT_EQ(volume_->open_files().PathEntry(b), file_id_t(23));
  EXPECT_EQ(CounterValue("/file/oft/concurrent_rename_path_map_collision") - collisions, 1);
  EXPECT_TRUE(log.Contains("File path collision of path /dir/b overwriting file id 22 with file id 23"));
  // The same file again under its own path is no collision.
  Open(23, {.path = &b});
  EXPECT_EQ(CounterValue("/file/oft/concurrent_rename_path_map_collision") - collisions, 1);

  volume_->NotifyUnlink(b);
  EXPECT_EQ(third->GetPath(), "");
  EXPECT_EQ(volume_->open_files().path_count(), 0);
  // A closing file whose path another file took leaves that entry alone.
  std::shared_ptr<FileInfo> fourth = Open(24, {.path = &a});
  std::shared_ptr<FileInfo> fifth = Open(25, {.path = &a});
  // The path map names 25 for /dir/a by now. A close that erased the entry by path alone would
  // make the open file 25 impossible to find by its name.
  fourth.reset();
  EXPECT_EQ(volume_->open_files().PathEntry(a), file_id_t(25));
  EXPECT_TRUE(log.Contains("/dir/a mapped to 25 but file 24 was removed. file " + cluster_.GlobalFileId(24)));
}

TEST_F(VolumeHandleTest, ANewFileIdMovesTheOpenFile) {
  struct Case {
    std::string path;
    bool path_entry_moves;
  };
  // Only the real path moves the entry. The other two are what a file without a path and an
  // unlinked file report, and neither is a key of the path map.
  const Case cases[] = {{"/moved", true}, {"(lowlevel-file)", false}, {"", false}};
  int64_t id = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string opened_path = "/moved";
    std::shared_ptr<FileInfo> file = Open(id, {.path = &opened_path});
    // The new id travels twice, in the global id of the capability and in the stat. Here both name
    // id + 1.
    pbrpc::openResponse response;
    response.mutable_file_storage_descriptor()->mutable_access_capability()->set_global_file_id(
        cluster_.GlobalFileId(id + 1));
    response.mutable_stat()->set_file_id(id + 1);
    volume_->ReplaceOpenFileId(cluster_.GlobalFileId(id), c.path, response);
    // What the snapshotted file does next: the open state takes the new id.
    file->Reconfigure(response);
    EXPECT_EQ(volume_->MaybeGetFileInfo(file_id_t(id + 1), false), file);
    EXPECT_EQ(volume_->MaybeGetFileInfo(file_id_t(id), false), nullptr);
    // Round one opens 30 and the entry moves to 31. In rounds two and three the files move to 33
    // and 35, while the entry still says 32 and 34.
    EXPECT_EQ(volume_->open_files().PathEntry(opened_path), file_id_t(c.path_entry_moves ? id + 1 : id));
    // Each round opens under the same path. Without this, the entry left over would make the next
    // open a path collision.
    volume_->NotifyUnlink(opened_path);
    id += 2;
  }
}

TEST_F(VolumeHandleTest, ANewFileIdThatIsOpenAlreadyLeavesBothFilesAlone) {
  // The ids come from the metadata service: a new id that this client has
  // open, or a stat that names the old file, is logged and survived.
  std::shared_ptr<FileInfo> moving = Open(35);
  std::shared_ptr<FileInfo> open = Open(36);
  pbrpc::openResponse response;
  // The capability names 36, which is open, while the stat below still names 35. One response thus
  // triggers both log messages.
  response.mutable_file_storage_descriptor()->mutable_access_capability()->set_global_file_id(
      cluster_.GlobalFileId(36));
  response.mutable_stat()->set_file_id(35);
  ScopedLogCapture log;
  volume_->ReplaceOpenFileId(cluster_.GlobalFileId(35), "(lowlevel-file)", response);
  EXPECT_TRUE(log.Contains("cannot move to " + cluster_.GlobalFileId(36) + ", which is open already"));
  EXPECT_TRUE(log.Contains("has the stat of file 35"));
  EXPECT_EQ(volume_->MaybeGetFileInfo(file_id_t(35), false), moving);
  EXPECT_EQ(volume_->MaybeGetFileInfo(file_id_t(36), false), open);
  // The moved file closes under the new id without taking the entry of
  // the file that is open under it.
  moving->Reconfigure(response);
  moving.reset();
  EXPECT_EQ(volume_->MaybeGetFileInfo(file_id_t(36), false), open);
}

TEST_F(VolumeHandleTest, ADeleterRunsAtTheLastCloseOrAtOnce) {
  bool deleted = false;
  // File 40 is not open, so no close will come that could run the deleter. It has to run before
  // this call returns.
  volume_->DeleteFileOnClose(file_id_t(40), [&] { deleted = true; });
  EXPECT_TRUE(deleted);

  deleted = false;
  std::shared_ptr<FileInfo> file = Open(41, {.deferred = true});
  EXPECT_TRUE(volume_->open_files().IsStaged(file_id_t(41)));
  // Besides storing the deleter this takes the file out of staging. A file still staged would
  // survive the reset below and wait for the collector, and the deletion with it.
  volume_->DeleteFileOnClose(file_id_t(41), [&] { deleted = true; });
  EXPECT_FALSE(deleted);
  // No longer staged: the last handle closes it.
  EXPECT_FALSE(volume_->open_files().IsStaged(file_id_t(41)));
  file.reset();
  EXPECT_TRUE(deleted);
}

TEST_F(VolumeHandleTest, ATruncatingOpenNeverReusesAnOpenFile) {
  std::shared_ptr<FileInfo> file = Open(50);
  // Starts as true, so that the check for false passes only if the call writes the result.
  bool found = true;
  EXPECT_EQ(volume_->OpenFromOpenFile(file_id_t(50), "root",
                                      pbrpc::SYSTEM_V_FCNTL_H_O_RDWR | pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC,
                                      false, &found),
            nullptr);
  EXPECT_FALSE(found);
  // Without O_TRUNC it is found (it has no open state to hand out yet).
  EXPECT_EQ(volume_->OpenFromOpenFile(file_id_t(50), "root", pbrpc::SYSTEM_V_FCNTL_H_O_RDWR, false, &found),
            nullptr);
  EXPECT_TRUE(found);
  // Null is returned for all three by-id calls. Only `found` tells a file that is open but has no
  // open state from one that is not open, or may not be reused.
  EXPECT_EQ(volume_->OpenFromOpenFile(file_id_t(51), "root", pbrpc::SYSTEM_V_FCNTL_H_O_RDWR, false, &found),
            nullptr);
  EXPECT_FALSE(found);
  // The same by path.
  const std::string path = "/named";
  std::shared_ptr<FileInfo> named = Open(52, {.path = &path});
  volume_->OpenFromOpenFile(path, "root", pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY, false, &found);
  EXPECT_TRUE(found);
  volume_->OpenFromOpenFile(path, "root", pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC, false, &found);
  EXPECT_FALSE(found);
}

TEST_F(VolumeHandleTest, DeferredWriteBacksWaitForRoomUnderTheVolumesLimit) {
  // With room for one file, the write-back of 60 fills the volume and that of 61 has to wait. The
  // repeated request for 60 must return at once: if it waited for room, this thread could never
  // reach the line that opens the gate.
  ScopedTunable limit("async_flush_file_limit", "1");
  std::shared_ptr<FileInfo> first = Open(60);
  std::shared_ptr<FileInfo> second = Open(61);
  volume_->MaybeScheduleAsyncFlush(first, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return probes_.flushes_started.load() == 1; }));
  // One write-back of a file at a time: a second request of the same file
  // is left to the one in flight.
  volume_->MaybeScheduleAsyncFlush(first, nullptr);

  const int64_t blocked = CounterValue("/file/deferred_writeback/blocked_waiting_for_writes_in_flight");
  // Needs a thread of its own, because the call blocks until the first write-back ends, and it is
  // this test's thread that lets it end.
  std::thread closer([&] { volume_->MaybeScheduleAsyncFlush(second, nullptr); });
  ASSERT_TRUE(WaitUntil([&] {
    return CounterValue("/file/deferred_writeback/blocked_waiting_for_writes_in_flight") == blocked + 1;
  }));
  EXPECT_EQ(probes_.flushes_started.load(), 1);
  probes_.release_flushes.Open();
  closer.join();
  ASSERT_TRUE(WaitUntil([&] { return probes_.flushes_started.load() == 2; }));
  volume_->Stop();
  // Read without a wait: once Stop has returned, no write-back may be in flight.
  EXPECT_EQ(OftGauge("/file/deferred_writeback/files_in_flight"), 0);
}

// The limits are tunables the registry may push as anything: a write-back
// with nothing in flight before it always starts, as no finishing one would
// ever wake it.
TEST_F(VolumeHandleTest, AWriteBackWithNothingInFlightStartsWhateverTheLimits) {
  // Opened ahead, so each write-back runs through as soon as it starts.
  probes_.release_flushes.Open();
  const std::pair<const char*, const char*> limits[] = {
      {"async_flush_file_limit", "0"}, {"async_flush_file_limit", "-5"}, {"async_flush_bytes_limit", "0"},
      {"async_flush_bytes_limit", "-1"}};
  int64_t id = 80;
  for (const auto& [name, value] : limits) {
    SCOPED_TRACE(std::string(name) + "=" + value);
    ScopedTunable limit(name, value);
    const int started = probes_.flushes_started.load();
    volume_->MaybeScheduleAsyncFlush(Open(++id), nullptr);
    ASSERT_TRUE(WaitUntil([&] { return probes_.flushes_started.load() == started + 1; }));
    // Each case needs an idle volume. A write-back still in flight from the round before would
    // make the next one wait under a limit of 0 or less.
    ASSERT_TRUE(WaitUntil([] { return OftGauge("/file/deferred_writeback/files_in_flight") == 0; }));
  }
}

// The deferral is the metadata service's number of seconds: one beyond what
// milliseconds can hold defers as long as they can, so a write-back in
// flight since just now does not hold the next one back.
TEST_F(VolumeHandleTest, ADeferralOfMoreSecondsThanMillisecondsHoldIsTheLongest) {
  int64_t id = 90;
  // The second value is the smallest that does not fit. 9223372036854775 s still fits as
  // milliseconds, but one second more makes 9223372036854776000, above the maximum of
  // 9223372036854775807.
  for (const int64_t seconds : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max() / 1000 + 1}) {
    SCOPED_TRACE(seconds);
    probes_.defer_writeback_s = seconds;
    const int started = probes_.flushes_started.load();
    volume_->MaybeScheduleAsyncFlush(Open(++id), nullptr);
    ASSERT_TRUE(WaitUntil([&] { return probes_.flushes_started.load() == started + 1; }));
    // The first is held in flight; the second starts beside it.
    volume_->MaybeScheduleAsyncFlush(Open(++id), nullptr);
    ASSERT_TRUE(WaitUntil([&] { return probes_.flushes_started.load() == started + 2; }));
  }
  // The gate stays shut through both rounds, so the two write-backs of each round, four in all,
  // are in flight until here.
  probes_.release_flushes.Open();
  ASSERT_TRUE(WaitUntil([] { return OftGauge("/file/deferred_writeback/files_in_flight") == 0; }));
}

TEST_F(VolumeHandleTest, AFileThatOutlivesItsVolumeIsClosedWithoutIt) {
  std::shared_ptr<FileInfo> file = Open(70);
  {
    ScopedLogCapture log;
    Stop();
    EXPECT_TRUE(log.Contains("Closing volume " + cluster_.metadata().volume_uuid() + " with open files: 70"));
    // This message comes from the volume's destructor while `file` is still held, so an open file
    // must not keep its volume alive.
    EXPECT_TRUE(log.Contains("Volume::~Volume(): The volume object will be deleted while there are 1 open FileHandles left."));
  }
  // The end of the volume does not close the file. That is left to the last handle, below.
  EXPECT_EQ(probes_.closed.load(), 0);
  file.reset();
  EXPECT_EQ(probes_.closed.load(), 1);
}

TEST_F(VolumeHandleTest, AFailedCloseStillTakesTheFileOutOfTheTable) {
  // The last reference may go in any thread, where an exception would end
  // the process; a file left in the table would make its next open wait for
  // good.
  using Failure = FileProbes::CloseFailure;
  int64_t id = 75;
  for (const Failure failure : {Failure::kStandard, Failure::kOther}) {
    SCOPED_TRACE(static_cast<int>(failure));
    probes_.close_failure = failure;
    ScopedLogCapture log;
    // The handle is dropped on the test's own thread, so an exception that escaped the close would
    // end the test here.
    Open(++id).reset();
    EXPECT_TRUE(log.Contains("Closing the open file " + std::to_string(id) + " failed: "));
    EXPECT_EQ(volume_->open_files().size(), 0);
    // Back to normal before the file is opened again, since the handle from that open is dropped
    // at once and closes too.
    probes_.close_failure = Failure::kNone;
    const int made = probes_.made.load();
    EXPECT_NE(Open(id), nullptr);
    EXPECT_EQ(probes_.made.load(), made + 1);
  }
  // The same for a file that outlives its volume.
  std::shared_ptr<FileInfo> survivor = Open(79);
  Stop();
  probes_.close_failure = Failure::kOther;
  ScopedLogCapture log;
  survivor.reset();
  EXPECT_TRUE(log.Contains("Failed to close a file of a closed volume: unknown exception"));
}

TEST_F(VolumeHandleTest, StopNamesTheFilesStillOpen) {
  {
    ScopedLogCapture log;
    volume_->Stop();
    EXPECT_TRUE(log.Contains("Closing volume " + cluster_.metadata().volume_uuid()));
    EXPECT_FALSE(log.Contains("with open files"));
  }
  // Closed files do not count, nor keep the volume.
  Open(80).reset();
  std::shared_ptr<FileInfo> held = Open(81);
  // File 81 is still held. File 80 has closed, so it neither counts as use nor shows up in the log
  // line below.
  EXPECT_FALSE(volume_->ReleaseIfUnused());
  ScopedLogCapture log;
  volume_->TryReleaseAllLocks();
  EXPECT_TRUE(log.Contains("Released all locks for volume " + cluster_.metadata().volume_uuid() +
                           " with open files: 81"));
  held.reset();
  // Inode operations handed out count as use as well: with no file open, the volume is released
  // only after this reference is gone.
  std::shared_ptr<InodeOperations> operations = volume_->GetInodeOperations();
  EXPECT_FALSE(volume_->ReleaseIfUnused());
  operations.reset();
  EXPECT_TRUE(volume_->ReleaseIfUnused());
}

TEST_F(VolumeHandleTest, AHandleOverGivenStubsAsksForNoConfiguration) {
  testcluster::MetadataService& metadata = cluster_.metadata();
  // Neither the constructor nor Start is given this uuid, yet the adopted handle reports it. The
  // service must know a volume by that name for the lookup below to find the file.
  metadata.AddVolume({.uuid = "unit test"});
  const int64_t id = metadata.MakeFile(1, "given", {}, "unit test");
  const std::string target = metadata.target();
  auto adopted = std::make_shared<VolumeHandle>(
      nullptr, cluster_.channels().factory(),
      std::make_unique<pbrpc::MRCService>(cluster_.channels().CreateChannel({target})),
      std::make_unique<pbrpc::PosixFileService>(cluster_.channels().CreateChannel({target})),
      std::make_unique<dir::VolumeRegistry>(cluster_.channels().CreateChannel({VolumeCluster::kRegistryTarget})),
      &cluster_.options(), nullptr);
  // The fixture's own volume has asked already, so only the difference counts.
  const size_t calls = ConfigurationCalls();
  adopted->Start("given");
  EXPECT_EQ(ConfigurationCalls(), calls);
  EXPECT_EQ(adopted->volume_uuid(), "unit test");
  testing_support::PosixTestContext root(0, 0);
  testing_support::ScopedCurrentContext current(&root);
  EXPECT_EQ(adopted->GetInodeOperations()->Lookup(0, file_id_t(1), "given").attributes->stat.file_id(), id);
  adopted->Stop();
}

using VolumeHandleDeathTest = VolumeHandleTest;

// GoogleTest runs suites whose name ends in DeathTest before the others, which is why the fixture
// has an alias. Each statement dies in a child process, so the volume here is unharmed and
// TearDown can stop it as usual.
TEST_F(VolumeHandleDeathTest, ProgrammingErrorsEndTheProcess) {
  EXPECT_DEATH(volume_->Start("again"), "Volume already started " + cluster_.metadata().volume_uuid());
  EXPECT_DEATH(volume_->DeleteFileOnClose(file_id_t(3), nullptr), "deleter");
}

// --- Time-driven rules, under a fake clock with timers the test runs ---

class VolumeHandleTimeTest : public VolumeHandleTest {
 protected:
  // About eleven and a half days in milliseconds, far beyond the first minute of the clock, which
  // has a test of its own.
  static constexpr int64_t kStartMs = 1'000'000'000;

  // Does not start the volume, unlike the base fixture. The tests first change the service, the
  // clock or the tunables and then call Start, as the first configuration request is made there.
  void SetUp() override {
    InstallFakeClock();
    SetFakeTimeMs(kStartMs);
    // Must come before Start, so that the volume registers its timers with `timers_` and they run
    // only when a test says so.
    timer_scope_.emplace(&timers_);
    pbrpc::VolumeConfiguration configuration;
    configuration.mutable_io_policy()->set_rpc_retry_mode(pbrpc::RETRY_NEVER);
    configuration.mutable_metadata_cache_configuration()->set_cache_ttl_ms(3000);
    configuration.mutable_security_configuration()->set_user_and_group_mapping_policy(
        pbrpc::VolumeSecurityConfiguration::USE_NUMERIC_ID_FOR_UNKNOWN);
    cluster_.metadata().SetVolumeConfiguration(cluster_.metadata().volume_uuid(), configuration);
  }
  void TearDown() override {
    // The volume goes first, while the timers and the clock it uses are still in place. Leaving
    // this to the destructors would be too late: the members of this class are destroyed before
    // the base's volume_.
    Stop();
    timer_scope_.reset();
    FakeClock::Shutdown();
  }
  // Moves the clock in one jump and then runs what has become due. Collector work is done when
  // this returns, but answers to requests sent by a timer arrive later and need WaitUntil.
  void Advance(int64_t ms) {
    SetFakeTimeMs(GetClock()->GetSteadyCoarseTimeMs() + ms);
    timers_.RunDue();
  }

  SteppedTimers timers_;
  std::optional<ScopedDefaultTimer> timer_scope_;
};

TEST_F(VolumeHandleTimeTest, StartAppliesTheFirstConfigurationEvenJustAfterBoot) {
  // A mount during the first minute of the machine's clock asks at once.
  for (const int64_t now_ms : {int64_t{5'000}, kStartMs}) {
    SCOPED_TRACE(now_ms);
    SetFakeTimeMs(now_ms);
    const size_t calls = ConfigurationCalls();
    Start();
    EXPECT_EQ(ConfigurationCalls(), calls + 1);
    EXPECT_EQ(volume_->rpc_retry_mode(), kNever);
    std::shared_ptr<InodeOperations> operations = volume_->GetInodeOperations();
    // The cache lifetime of 3000 ms set in SetUp, as 3 seconds.
    EXPECT_EQ(operations->metadata_cache_call(), 3);
    EXPECT_EQ(operations->volume_state()->GetVolumeSecurityConfiguration().user_and_group_mapping_policy(),
              pbrpc::VolumeSecurityConfiguration::USE_NUMERIC_ID_FOR_UNKNOWN);
    EXPECT_FALSE(volume_->volume_gone());
    operations.reset();
    Stop();
  }
}

TEST_F(VolumeHandleTimeTest, TheConfigurationIsAskedForAtMostOnceAMinute) {
  Start();
  ASSERT_EQ(ConfigurationCalls(), 1u);
  pbrpc::VolumeConfiguration changed;
  changed.mutable_io_policy()->set_rpc_retry_mode(pbrpc::RETRY_INTERACTIVE);
  cluster_.metadata().SetVolumeConfiguration(cluster_.metadata().volume_uuid(), changed);

  SetFakeTimeMs(kStartMs + 30'000);
  // Only 30 s have passed since the request made by Start, so neither call may send another.
  // Advance then brings the total to 60.1 s, just past the minute.
  volume_->PeriodicUpdate();
  volume_->PeriodicUpdate();
  EXPECT_EQ(ConfigurationCalls(), 1u);
  // The renewal tick a minute later asks again.
  Advance(30'100);
  ASSERT_TRUE(WaitUntil([&] { return volume_->rpc_retry_mode() == kInteractive; }));
  // The new retry mode can be visible before the request counts as finished. The later tick should
  // not find this one still in flight.
  ASSERT_TRUE(WaitUntil([&] { return !volume_->configuration_request_in_flight(); }));
  EXPECT_EQ(ConfigurationCalls(), 2u);
  const std::shared_ptr<RegisteredTimer> renewal = timers_.Find(kRenewalTimer);
  ASSERT_NE(renewal, nullptr);
  // Together these bound the next renewal to 60 s from now, give or take 100 ms.
  EXPECT_TRUE(renewal->IsScheduledBefore(GetClock()->GetSteadyCoarseTimeMs() + 60'100));
  EXPECT_FALSE(renewal->IsScheduledBefore(GetClock()->GetSteadyCoarseTimeMs() + 59'900));
  // An answer without retry mode keeps the one the volume has.
  cluster_.metadata().SetVolumeConfiguration(cluster_.metadata().volume_uuid(), pbrpc::VolumeConfiguration());
  Advance(60'100);
  ASSERT_TRUE(WaitUntil([&] { return ConfigurationCalls() == 3u; }));
  EXPECT_EQ(volume_->rpc_retry_mode(), kInteractive);
}

TEST_F(VolumeHandleTimeTest, AVolumeTheServiceNoLongerKnowsStopsItsPeriodicWork) {
  // Removed before Start, so the very first answer says that the volume is gone. That sets
  // volume_gone and is not logged as a failed update.
  cluster_.metadata().RemoveVolume(cluster_.metadata().volume_uuid());
  ScopedLogCapture log;
  Start();
  EXPECT_TRUE(volume_->volume_gone());
  EXPECT_FALSE(log.Contains("Failed to update effective volume configuration"));
  // Staged, so the table keeps it after the handle is dropped. After 61 s it would be due for
  // collection, but the collector has stopped and the file stays open.
  std::shared_ptr<FileInfo> staged = Open(90, {.deferred = true});
  staged.reset();
  Advance(61'000);
  EXPECT_TRUE(timers_.Find(kRenewalTimer)->IsUnscheduled());
  EXPECT_TRUE(timers_.Find(kCollectorTimer)->IsUnscheduled());
  EXPECT_EQ(ConfigurationCalls(), 1u);
  // Open files stay open.
  EXPECT_EQ(volume_->open_files().size(), 1);
}

TEST_F(VolumeHandleTimeTest, AFailedRequestIsLoggedAndTheNextTickAsksAgain) {
  // Hits the first configuration request only; the one made by the next tick succeeds. Start has
  // to survive the failure and leaves the retry mode at 0.
  cluster_.metadata().AddFault({.kind = MetadataFault::Kind::kErrno,
                                .interface_id = MetadataProc::kManagementInterfaceId,
                                .proc_id = MetadataProc::kGetEffectiveVolumeConfiguration,
                                .posix_errno = EIO});
  ScopedLogCapture log;
  Start();
  EXPECT_TRUE(log.Contains("Failed to update effective volume configuration for volume " +
                           cluster_.metadata().volume_uuid() + ": "));
  EXPECT_FALSE(volume_->volume_gone());
  EXPECT_EQ(volume_->rpc_retry_mode(), 0);
  Advance(60'100);
  ASSERT_TRUE(WaitUntil([&] { return volume_->rpc_retry_mode() == kNever; }));
  EXPECT_EQ(ConfigurationCalls(), 2u);
}

TEST_F(VolumeHandleTimeTest, StagedFilesFollowTheTunableAndCloseWhenUnused) {
  struct Case {
    const char* force;
    OpenArguments open;
    bool staged;
  };
  // With -1 the arguments of the open decide. 0 turns staging off for deferred files but not for
  // prefetched ones, and 1 stages even a plain open.
  const Case cases[] = {
      {"-1", {.deferred = true}, true},   {"-1", {.prefetched = true}, true},
      {"-1", {}, false},                  {"0", {.deferred = true}, false},
      {"0", {.prefetched = true}, true},  {"1", {}, true},
  };
  Start();
  int64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("force_staged_files=") + c.force + " deferred=" +
                 std::to_string(c.open.deferred) + " prefetched=" + std::to_string(c.open.prefetched));
    ScopedTunable force("force_staged_files", c.force);
    // The handle goes at once, so a file found afterwards is held by the table alone.
    Open(++id, c.open).reset();
    EXPECT_EQ(volume_->open_files().IsStaged(file_id_t(id)), c.staged);
    EXPECT_EQ(volume_->MaybeGetFileInfo(file_id_t(id), false) != nullptr, c.staged);
  }
  // Files 101, 102, 105 and 106 stay open and 103 and 104 have closed, so `open` is 4 and `closed`
  // is 2.
  const int open = static_cast<int>(volume_->open_files().size());
  const int closed = probes_.closed.load();

  // A staged file that is opened again without staging closes with its
  // last handle.
  Open(id, {}).reset();
  EXPECT_EQ(probes_.closed.load(), closed + 1);

  // The collector closes the others once they stayed unused for 30 s.
  Advance(10'100);
  EXPECT_EQ(probes_.closed.load(), closed + 1);
  std::shared_ptr<FileInfo> in_use = volume_->MaybeGetFileInfo(file_id_t(101), false);
  Advance(21'000);
  // At 31.1 s the collector takes 102 and 105. With 106, closed above, that makes 2 + 4 - 1 = 5.
  // File 101 is as old but `in_use` holds it, so it stays staged.
  EXPECT_EQ(probes_.closed.load(), closed + open - 1);
  EXPECT_EQ(volume_->open_files().size(), 1);
  EXPECT_TRUE(volume_->open_files().IsStaged(file_id_t(101)));
  in_use.reset();
  Advance(10'100);
  EXPECT_EQ(volume_->open_files().size(), 0);
}

}  // namespace
}  // namespace velmora

// The plain file's truncate, sync, flush, freeze, size polling and the
// maintenance forwarders, over scripted segments (which record what reaches
// them and fail on demand) and, where the data services' answers matter,
// over the storage double: the fsync matrix, flush failures (a LOST_LOCK
// write-back discards the unwritten data), the size push after each.
#include "file/plain_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "JNI/JNI.pb.h"
#include "base/exceptions.h"
#include "data/STORAGESERVICE.pb.h"
#include "file/file_definitions.h"
#include "file/file_size_updater.h"
#include "io/file_segment.h"
#include "io/read_result.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "net/global_buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "tests/support/log_capture.h"
#include "tests/support/plain_file_cluster.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/scripted_segment.h"
#include "tests/support/wait_until.h"
#include "threads/mutex.h"
#include "threads/rpc_mode.h"

namespace velmora {
namespace {

using testcluster::MetadataFile;
using testcluster::StorageFault;
using testcluster::StorageProc;
using testing_support::PrepareFile;
using testing_support::SegmentScript;
using testing_support::TestPlainFile;
using testing_support::TestPlainFileOptions;

constexpr int64_t kSyncFileId = 44;
constexpr int64_t kSyncObject = 128 * 1024;
// Two data stripes and one code stripe: segments of whole rows.
constexpr int64_t kSyncSegment = 2 * kSyncObject;
constexpr int32_t kSyncReadWrite = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;

// A size updater that records every push it is asked for (the wait flag
// each), then pushes.
class RecordingSizeUpdater : public FileSizeUpdater {
 public:
  using FileSizeUpdater::FileSizeUpdater;

  void FlushFileSize(bool wait_for_in_flight) override {
    {
      MutexLock lock(&mutex_);
      flushes_.push_back(wait_for_in_flight);
    }
    FileSizeUpdater::FlushFileSize(wait_for_in_flight);
  }
  std::vector<bool> TakeFlushes() {
    MutexLock lock(&mutex_);
    return std::exchange(flushes_, {});
  }

 private:
  Mutex mutex_;
  std::vector<bool> flushes_ GUARDED_BY(mutex_);
};

// What every scripted segment of a file got, in order: "<start> <call>".
class CallLog {
 public:
  void Attach(testing_support::ScopedScriptedSegments& scripted, int64_t start) {
    const std::shared_ptr<SegmentScript> script = scripted.Script(start);
    script->hook = [this, start](const std::string& op) {
      MutexLock lock(&mutex_);
      entries_.push_back(std::to_string(start) + " " + op);
      threads_.push_back(std::this_thread::get_id());
    };
  }
  std::vector<std::string> Take() {
    MutexLock lock(&mutex_);
    threads_.clear();
    return std::exchange(entries_, {});
  }
  std::thread::id ThreadOf(size_t index) {
    MutexLock lock(&mutex_);
    return threads_.at(index);
  }

 private:
  Mutex mutex_;
  std::vector<std::string> entries_ GUARDED_BY(mutex_);
  std::vector<std::thread::id> threads_ GUARDED_BY(mutex_);
};

class PlainFileSyncTest : public testing::Test {
 protected:
  TestPlainFileOptions RecordingOptions() {
    TestPlainFileOptions options;
    options.make_updater = [this](pbrpc::MRCService* mrc) {
      updater_ = std::make_shared<RecordingSizeUpdater>(mrc, [](file_id_t, const pbrpc::OSDWriteResponse&, int64_t) {});
      return updater_;
    };
    return options;
  }
  // A coded file of `segments` scripted segments, every call of which goes
  // to log_, opened writable with its size.
  // With `mixed`, every segment carries its format and the file none.
  PlainFile& OpenScripted(int segments, int64_t size, std::function<void(MetadataFile*)> change = {},
                          bool mixed = false) {
    MetadataFile metadata =
        cluster_.CodedFile(kSyncFileId, 2, 1, std::vector<int64_t>(static_cast<size_t>(segments), kSyncSegment));
    if (change) change(&metadata);
    if (mixed) {
      for (pbrpc::Segment& segment : *metadata.layout.mutable_segment()) {
        *segment.mutable_on_disk_format() = metadata.on_disk_format;
        *segment.mutable_distribution() = metadata.distribution;
      }
    }
    for (int i = 0; i < 8; ++i) log_.Attach(scripted_, i * kSyncSegment);
    file_ = PrepareFile(&cluster_, metadata, RecordingOptions());
    if (mixed) {
      file_->open_response().mutable_file_storage_descriptor()->clear_on_disk_format();
      file_->open_response().mutable_file_storage_descriptor()->clear_distribution();
    }
    return OpenWithSize(size);
  }
  PlainFile& OpenWithSize(int64_t size) {
    FileSizeRecord record;
    record.set_logical_size_in_bytes(size);
    record.set_truncate_epoch(0);
    PlainFile& plain = file_->Build();
    plain.OpenWithFileSizeRecord(kSyncReadWrite, file_->open_response(), record, nullptr);
    log_.Take();
    updater_->TakeFlushes();
    return plain;
  }
  void Write(PlainFile& plain, const Range& range, bool sync) {
    const std::string data(static_cast<size_t>(range.size()), 'w');
    plain.Write(data.data(), range, sync, false, {}, false, false, std::nullopt, 1);
  }
  static std::string Offset(int64_t segments) { return std::to_string(segments * kSyncSegment); }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kHeapAllocator};
  testing_support::ScopedScriptedSegments scripted_;
  testing_support::PlainFileCluster cluster_;
  CallLog log_;
  std::shared_ptr<RecordingSizeUpdater> updater_;
  std::unique_ptr<TestPlainFile> file_;
};

// Truncate cuts the segment of the new end first, on the calling thread,
// then every other segment (each clamps the size to itself), creating the
// segment of the new end when the file has none there; then it pushes the
// size and waits.  A negative size is refused.
TEST_F(PlainFileSyncTest, TruncateCutsTheNewEndFirstThenTheOtherSegments) {
  PlainFile& plain = OpenScripted(3, 3 * kSyncSegment);
  plain.Truncate(int64_t{0}, int64_t{5});
  std::vector<std::string> calls = log_.Take();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "0 Truncate");
  EXPECT_THAT(calls, testing::UnorderedElementsAre("0 Truncate", Offset(1) + " Truncate", Offset(2) + " Truncate"));
  EXPECT_THAT(scripted_.Script(kSyncSegment)->Calls(), testing::Contains("Truncate 0 5"));
  EXPECT_EQ(updater_->TakeFlushes(), std::vector<bool>{true});
  EXPECT_TRUE(plain.written_since_flush());

  // Inside a fourth segment, which does not exist yet.
  const int64_t size = 3 * kSyncSegment + 10;
  plain.Truncate(size, int64_t{6});
  calls = log_.Take();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], Offset(3) + " Truncate");
  EXPECT_EQ(plain.segment_count(), 4u);
  EXPECT_EQ(updater_->TakeFlushes(), std::vector<bool>{true});
  EXPECT_THAT(scripted_.Script(3 * kSyncSegment)->Calls(), testing::Contains("Truncate 10 6"));
  EXPECT_THAT(scripted_.Script(0)->Calls(), testing::Contains("Truncate " + std::to_string(kSyncSegment) + " 6"))
      << testing::PrintToString(scripted_.Script(0)->Calls());

  std::string text;
  try {
    plain.Truncate(int64_t{-1}, int64_t{7});
  } catch (const PosixErrorException& e) {
    text = e.what();
    EXPECT_EQ(e.posix_errno(), EINVAL);
  }
  EXPECT_THAT(text, testing::HasSubstr("Invalid file size -1"));
  EXPECT_TRUE(log_.Take().empty());

  // A failing segment fails the truncate, and the size is not pushed.
  scripted_.Script(kSyncSegment)->hook = [](const std::string& op) {
    if (op == "Truncate") throw PosixErrorException("no space", ENOSPC);
  };
  EXPECT_THROW(plain.Truncate(int64_t{0}, int64_t{8}), PosixErrorException);
  EXPECT_TRUE(updater_->TakeFlushes().empty());
}

// With IO_BLOCKING, truncate holds an exclusive implicit lock of the whole
// file (length -1) while it runs.
TEST_F(PlainFileSyncTest, TruncateLocksTheWholeFileWithIoBlocking) {
  MetadataFile metadata = cluster_.ReplicatedFile(kSyncFileId);
  metadata.io_policy.set_implicit_locking_mode(pbrpc::IO_BLOCKING);
  file_ = PrepareFile(&cluster_, metadata, RecordingOptions());
  PlainFile& plain = OpenWithSize(1000);
  file_->locks().SetClient(plain.GetLockingOsdClient(), false);
  plain.Truncate(int64_t{10}, int64_t{1});
  std::vector<std::string> locks;
  std::vector<std::string> unlocks;
  for (const int64_t id : cluster_.settings().devices) {
    for (const auto& request : cluster_.storage().device(id).requests()) {
      if (request.proc_id == StorageProc::kSetLock) {
        for (const osd::Lock& lock : request.request.set_lock_request().lock()) {
          locks.push_back(osd::Lock_LockNamespace_Name(lock.lock_namespace()) + " " + std::to_string(lock.offset()) +
                          " " + std::to_string(lock.length()) + (lock.exclusive() ? " x" : " s"));
        }
      }
      if (request.proc_id == StorageProc::kUnlock) unlocks.push_back("unlock");
    }
  }
  EXPECT_EQ(locks, std::vector<std::string>{"IMPLICIT 0 -1 x"});
  EXPECT_EQ(unlocks.size(), 1u);
  EXPECT_EQ(plain.GetFileSizeRecord().logical_size_in_bytes(), 10);
}

// The fsync matrix: segments sync unless every write since the last sync
// was synchronous; the size is pushed always (ENABLE_ALWAYS), for fsync but
// not fdatasync (AS_REQUESTED), or never (DISABLE_ALWAYS).
TEST_F(PlainFileSyncTest, TheFsyncMatrix) {
  struct SyncCase {
    pbrpc::ModeOverride fsync_behavior;
    bool datasync;
    bool only_synchronous_writes;
    bool segments_sync;
    bool size_pushed;
  };
  const SyncCase cases[] = {
      {pbrpc::ENABLE_ALWAYS, false, false, true, true},   {pbrpc::ENABLE_ALWAYS, true, false, true, true},
      {pbrpc::AS_REQUESTED, false, false, true, true},    {pbrpc::AS_REQUESTED, true, false, true, false},
      {pbrpc::DISABLE_ALWAYS, false, false, true, false}, {pbrpc::AS_REQUESTED, false, true, false, true},
      {pbrpc::AS_REQUESTED, true, true, false, false},    {pbrpc::ENABLE_ALWAYS, true, true, false, true},
  };
  for (const SyncCase& c : cases) {
    SCOPED_TRACE(testing::Message() << pbrpc::ModeOverride_Name(c.fsync_behavior)
                                    << (c.datasync ? " fdatasync" : " fsync")
                                    << (c.only_synchronous_writes ? " after O_SYNC writes" : " after writes"));
    PlainFile& plain = OpenScripted(2, 0, [&](MetadataFile* metadata) {
      metadata->io_policy.set_fsync_behavior(c.fsync_behavior);
    });
    Write(plain, Range(0, 100), c.only_synchronous_writes);
    Write(plain, Range(kSyncSegment, 100), c.only_synchronous_writes);
    log_.Take();
    updater_->TakeFlushes();
    plain.Sync(c.datasync);
    std::vector<std::string> calls = log_.Take();
    if (c.segments_sync) {
      EXPECT_THAT(calls, testing::UnorderedElementsAre("0 Sync", Offset(1) + " Sync"));
    } else {
      EXPECT_TRUE(calls.empty()) << testing::PrintToString(calls);
    }
    EXPECT_EQ(updater_->TakeFlushes(), c.size_pushed ? std::vector<bool>{true} : std::vector<bool>{});
    EXPECT_TRUE(plain.all_writes_synced());
    // A second sync has nothing to sync.
    plain.Sync(c.datasync);
    EXPECT_TRUE(log_.Take().empty());
    file_.reset();
  }
}

// Flush: nothing at all while nothing was written (only the size push when
// waiting for it); after a write every segment flushes, the size is pushed
// and the flag cleared.  Failures keep the flag, push the size except for a
// frozen file, and discard every segment's unwritten data when the locks
// are lost.
TEST_F(PlainFileSyncTest, FlushOnlyAfterWritesAndItsFailures) {
  PlainFile& plain = OpenScripted(2, 0);
  plain.Flush(false);
  EXPECT_TRUE(log_.Take().empty());
  EXPECT_TRUE(updater_->TakeFlushes().empty());
  plain.Flush(true);
  EXPECT_TRUE(log_.Take().empty());
  EXPECT_EQ(updater_->TakeFlushes(), std::vector<bool>{true});

  Write(plain, Range(0, 10), false);
  log_.Take();
  plain.Flush(false);
  EXPECT_THAT(log_.Take(), testing::UnorderedElementsAre("0 Flush", Offset(1) + " Flush"));
  EXPECT_EQ(updater_->TakeFlushes(), std::vector<bool>{false});
  EXPECT_FALSE(plain.written_since_flush());

  struct FailureCase {
    const char* what;
    std::function<void()> failure;
    bool discarded;
    bool size_pushed;
  };
  const FailureCase cases[] = {
      {"frozen", [] { throw ErrorResponseException("frozen", pbrpc::FILE_IS_FROZEN); }, false, false},
      {"not frozen", [] { throw ErrorResponseException("thawed", pbrpc::FILE_IS_NOT_FROZEN); }, false, false},
      {"LOST_LOCK", [] { throw ErrorResponseException("lost", pbrpc::LOST_LOCK); }, true, true},
      {"another error type", [] { throw ErrorResponseException("busy", pbrpc::ERRNO, EBUSY); }, false, true},
      {"an errno", [] { throw PosixErrorException("no space", ENOSPC); }, false, true},
      {"a lost lock by text", [] { throw VelmoraException("Lost lock for file x"); }, true, true},
      {"another failure", [] { throw VelmoraException("broken"); }, false, true},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    Write(plain, Range(0, 10), false);
    scripted_.Script(kSyncSegment)->hook = [&](const std::string& op) {
      if (op == "Flush") c.failure();
    };
    log_.Attach(scripted_, 0);
    log_.Take();
    EXPECT_THROW(plain.Flush(true), VelmoraException);
    for (const int64_t start : {int64_t{0}, kSyncSegment}) {
      const std::vector<std::string> calls = scripted_.Script(start)->Calls();
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "DiscardCaches") > 0, c.discarded) << start;
    }
    EXPECT_EQ(updater_->TakeFlushes(), c.size_pushed ? std::vector<bool>{true} : std::vector<bool>{});
    EXPECT_TRUE(plain.written_since_flush());
    scripted_.Script(0)->ClearCalls();
    scripted_.Script(kSyncSegment)->ClearCalls();
  }
}

// Over the storage double: a write-back refused with LOST_LOCK fails the
// flush and drops the unwritten data: nothing is written later, reads see
// what the service holds, and the file closes cleanly.  A synchronous write
// to a frozen file fails with FILE_IS_FROZEN, for the snapshotted file to
// handle.
TEST_F(PlainFileSyncTest, AFlushThatLostItsLocksDiscardsTheUnwrittenData) {
  file_ = PrepareFile(&cluster_, cluster_.ReplicatedFile(kSyncFileId), RecordingOptions());
  PlainFile& plain = OpenWithSize(0);
  const std::string stripe = cluster_.StripeFileId(kSyncFileId, 0, 0);
  const auto write_requests = [&] {
    size_t count = 0;
    for (const int64_t id : cluster_.settings().devices) {
      for (const auto& request : cluster_.storage().device(id).requests()) count += request.proc_id == StorageProc::kWrite;
    }
    return count;
  };
  const auto error_type_of = [](const std::function<void()>& call) -> int32_t {
    try {
      call();
    } catch (const ErrorResponseException& e) {
      return e.error_type();
    }
    return 0;
  };
  Write(plain, Range(0, 4096), /*sync=*/true);

  for (const int64_t id : cluster_.settings().devices) {
    StorageFault lost = StorageFault::Error(pbrpc::LOST_LOCK, "lock lapsed");
    lost.proc_id = StorageProc::kWrite;
    lost.count = -1;
    cluster_.storage().device(id).AddFault(lost);
  }
  const std::string other(4096, 'o');
  plain.Write(other.data(), Range(0, 4096), false, false, {}, false, false, std::nullopt, 1);
  EXPECT_EQ(error_type_of([&] { plain.Flush(true); }), pbrpc::LOST_LOCK);
  EXPECT_TRUE(plain.written_since_flush());
  for (const int64_t id : cluster_.settings().devices) cluster_.storage().device(id).ClearFaults();
  const size_t before = write_requests();
  // The failure is told once more, then nothing is left to write.
  error_type_of([&] { plain.Flush(true); });
  plain.Flush(true);
  EXPECT_FALSE(plain.written_since_flush());
  EXPECT_EQ(write_requests(), before);
  EXPECT_EQ(cluster_.store().ReadBytes(stripe, 0, 4096), std::string(4096, 'w'));
  std::string bytes(4096, 'X');
  ReadResultCollector collector(4096, bytes.data());
  EXPECT_EQ(plain.Read(collector.view(), Range(0, 4096), false, {}, 1, nullptr), 4096);
  EXPECT_EQ(bytes, std::string(4096, 'w')) << "the discarded data is gone";

  cluster_.store().SetFrozen(stripe, true);
  EXPECT_EQ(error_type_of([&] { Write(plain, Range(0, 4096), /*sync=*/true); }), pbrpc::FILE_IS_FROZEN);
  cluster_.store().SetFrozen(stripe, false);
  plain.Flush(true);
}

// Size polls: one segment polls on the calling thread with one attempt per
// call; several poll in parallel; a failure is logged and counted, never
// thrown.  The limiter decides first.
TEST_F(PlainFileSyncTest, SizePollsAskEverySegmentAndNeverFail) {
  testing_support::ScopedTunable grace("update_open_file_size_grace_ms", "-1");
  testing_support::ScopedTunable stats("update_open_file_size_after_stats", "-1");
  testing_support::ScopedTunable interval("update_open_file_size_interval_ms", "-1");
  PlainFile& plain = OpenScripted(1, 0);
  RpcRetryMode mode = RpcRetryMode::kUndefined;
  scripted_.Script(0)->hook = [&](const std::string& op) {
    if (op == "UpdateFileSizeFromStorage") mode = GetCurrentRpcRetryMode();
  };
  const int64_t polls = file_definitions::poll_file_size.Value();
  plain.PollFileSizeFromStorage();
  EXPECT_EQ(file_definitions::poll_file_size.Value(), polls + 1);
  EXPECT_EQ(mode, RpcRetryMode::kNever);

  scripted_.Script(0)->hook = [](const std::string& op) {
    if (op == "UpdateFileSizeFromStorage") throw PosixErrorException("unreachable", EIO);
  };
  const int64_t failed = file_definitions::poll_file_size_failed.Value();
  ScopedLogCapture capture;
  plain.PollFileSizeFromStorage();
  EXPECT_EQ(file_definitions::poll_file_size_failed.Value(), failed + 1);
  EXPECT_TRUE(capture.Contains("Could not poll file size of " + plain.GetGlobalFileId() + ". Will be retried"));

  file_.reset();
  PlainFile& several = OpenScripted(3, 0);
  several.PollFileSizeFromStorage();
  EXPECT_THAT(log_.Take(), testing::UnorderedElementsAre("0 UpdateFileSizeFromStorage",
                                                         Offset(1) + " UpdateFileSizeFromStorage",
                                                         Offset(2) + " UpdateFileSizeFromStorage"));

  testing_support::ScopedTunable closed("update_open_file_size_after_stats", "1000");
  const int64_t before = file_definitions::poll_file_size.Value();
  several.PollFileSizeFromStorage();
  EXPECT_EQ(file_definitions::poll_file_size.Value(), before);
  EXPECT_TRUE(log_.Take().empty());
}

// Freeze, size validation and deletion visit the segments in order; the
// small operations.
TEST_F(PlainFileSyncTest, FreezeValidateDeleteAndTheSmallOperations) {
  PlainFile& plain = OpenScripted(2, 3000);
  plain.Freeze();
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"0 Freeze", Offset(1) + " Freeze"}));
  EXPECT_EQ(plain.ValidateFileSize(), 3000);
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"0 ValidateFileSize", Offset(1) + " ValidateFileSize"}));
  EXPECT_EQ(updater_->TakeFlushes(), std::vector<bool>{true});
  plain.DeleteFileData();
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"0 DeleteFile", Offset(1) + " DeleteFile"}));

  plain.SetModificationTime(1'000);
  EXPECT_EQ(plain.SetModificationTime(2'000), 1'000);
  EXPECT_EQ(plain.modification_time_ns(), 2'000);
  EXPECT_EQ(file_->updater().GetMtime(), 2'000);
  EXPECT_EQ(plain.GetObjectSize(), kSyncObject);
  plain.ForgetStreamsOf(1);  // the classic detector keeps no streams

  // A segment's failure passes on.
  scripted_.Script(kSyncSegment)->hook = [](const std::string& op) {
    if (op == "Freeze") throw VelmoraException("cannot freeze");
  };
  EXPECT_THROW(plain.Freeze(), VelmoraException);
}

TEST_F(PlainFileSyncTest, TheObjectSizeOfAMixedLayoutIsNotSupported) {
  PlainFile& plain = OpenScripted(2, 0, {}, /*mixed=*/true);
  EXPECT_TRUE(plain.mixed_file_layout());
  std::string text;
  try {
    plain.GetObjectSize();
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EOPNOTSUPP);
    text = e.what();
  }
  EXPECT_EQ(text, "GetObjectSize not supported on mixed file layout file " + plain.GetGlobalFileId());
}

// The maintenance calls reach the coded segment at the offset named;
// without one they do nothing, except the rebuild state, which fails.  The
// consistency check gets the file's ctime at open and the replica set
// versions of that layout segment's stripes.  A replicated segment refuses
// them.
TEST_F(PlainFileSyncTest, MaintenanceCallsGoToTheCodedSegmentAtTheOffset) {
  PlainFile& plain = OpenScripted(2, 0, [](MetadataFile* metadata) {
    metadata->ctime_s = 1234;
    for (int i = 0; i < 3; ++i) metadata->layout.mutable_segment(1)->mutable_stripe(i)->set_version(10 + i);
  });
  plain.CatchUp(kSyncSegment, {1, 2});
  plain.RebuildObject(kSyncSegment, 3, {0});
  plain.RebuildStripes(kSyncSegment, {0});
  EXPECT_EQ(plain.ConvertEcEncryption(kSyncSegment), 1);
  plain.CheckConsistencyAndRepair(kSyncSegment);
  jni::EcRebuildState state;
  plain.GetRebuildState(kSyncSegment, &state);
  EXPECT_EQ(scripted_.Script(kSyncSegment)->Calls(),
            (std::vector<std::string>{"CatchUp 2", "RebuildObject 3", "RebuildStripes", "ConvertEcEncryption",
                                      "CheckConsistencyAndRepair " + std::to_string(plain.ctime_at_open_s()) +
                                          " 10 11 12",
                                      "GetRebuildState"}));
  EXPECT_TRUE(scripted_.Script(0)->Calls().empty());

  plain.CatchUpAll();
  EXPECT_THAT(log_.Take(), testing::Contains("0 CatchUp"));

  // Far past the file: nothing, asked from the metadata service.
  const int64_t nowhere = 100 * kSyncSegment;
  plain.CatchUp(nowhere, {});
  plain.CheckConsistencyAndRepair(nowhere);
  EXPECT_EQ(plain.ConvertEcEncryption(nowhere), 0);
  std::string text;
  try {
    plain.GetRebuildState(nowhere, &state);
  } catch (const VelmoraException& e) {
    text = e.what();
  }
  EXPECT_EQ(text, "GetRebuildState: Reqested segment_start_offset" + std::to_string(nowhere) +
                      " does not exist on file " + plain.GetGlobalFileId());
  file_.reset();

  file_ = PrepareFile(&cluster_, cluster_.ReplicatedFile(kSyncFileId), RecordingOptions());
  PlainFile& replicated = OpenWithSize(0);
  text.clear();
  try {
    replicated.CatchUp(0, {});
  } catch (const VelmoraException& e) {
    text = e.what();
  }
  EXPECT_EQ(text, "Calling CatchUp on a file that does not support it:" + replicated.GetGlobalFileId());
}

}  // namespace
}  // namespace velmora

// The plain file's data path against the metadata and storage doubles over
// loopback, and against scripted segments where a test needs to order the
// segments' completions: holes and the end of the file, one completion for
// pieces in several segments, the quota refusal, implicit locks, the sync
// flags and counters, the lost-lock policies and the detectors' prefetches.
#include "file/plain_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "base/feature_flag.h"
#include "cache/prefetch_queue.h"
#include "data/STORAGESERVICE.pb.h"
#include "file/advisory_lock_manager.h"
#include "file/file_definitions.h"
#include "io/read_result.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "metrics/counter_metrics.h"
#include "net/global_buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "tests/support/caller_context.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/plain_file_cluster.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/scripted_segment.h"
#include "tests/support/sleeping_child.h"
#include "tests/support/stepped_executor.h"
#include "tests/support/wait_until.h"
#include "threads/operation_context.h"
#include "threads/rpc_mode.h"
#include "time/global_time.h"

namespace velmora {
namespace {

using testcluster::MetadataFile;
using testcluster::StorageFault;
using testcluster::StorageProc;
using testing_support::PrepareFile;
using testing_support::TestPlainFile;
using testing_support::TestPlainFileOptions;

constexpr int64_t kIoFileId = 43;
constexpr int64_t kIoObject = 128 * 1024;
constexpr int32_t kIoReadWrite = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
constexpr uint32_t kMrcInterface = 20001;
constexpr uint32_t kGetOrCreateSegment = 23;

// The errno a call fails with (0: it succeeded) and its text.
int32_t IoErrnoOf(const std::function<void()>& call, std::string* text = nullptr) {
  try {
    call();
  } catch (const PosixErrorException& e) {
    if (text != nullptr) *text = e.what();
    return e.posix_errno();
  }
  return 0;
}

// A read into the caller's memory, which starts as 'X' everywhere so that
// bytes nobody filled show.
struct IoRead {
  int count = 0;
  std::string bytes;
};

IoRead ReadInto(PlainFile& file, const Range& range, bool direct = false) {
  IoRead read;
  read.bytes.assign(static_cast<size_t>(range.size()), 'X');
  ReadResultCollector collector(range.size(), read.bytes.data());
  read.count = file.Read(collector.view(), range, direct, {}, 1, nullptr);
  return read;
}

// Reads object `object` of a file of whole objects and checks that it holds
// its part of `data`.
void ExpectObjectRead(PlainFile& file, const std::string& data, int64_t object) {
  const IoRead read = ReadInto(file, Range(object * kIoObject, kIoObject));
  EXPECT_EQ(read.count, kIoObject) << object;
  EXPECT_EQ(read.bytes, data.substr(static_cast<size_t>(object * kIoObject), kIoObject)) << object;
}

// An operation context whose cancellation a test decides.
class CancellableContext : public TestOperationContext {
 public:
  explicit CancellableContext(std::optional<int32_t> pid = 1) {
    pid_ = pid;
    OperationContext::SetCurrent(this);
  }
  ~CancellableContext() override { OperationContext::ClearCurrent(); }
  CancellableContext(const CancellableContext&) = delete;
  CancellableContext& operator=(const CancellableContext&) = delete;
};

class PlainFileIoTest : public testing::Test {
 protected:
  std::unique_ptr<TestPlainFile> Prepare(const MetadataFile& file, TestPlainFileOptions options = {}) {
    return PrepareFile(&cluster_, file, std::move(options));
  }
  // Opened with the given size record, so that the file's size is what the
  // test says whatever the stripes hold.
  PlainFile& OpenWithSize(TestPlainFile& file, int64_t size) {
    FileSizeRecord record;
    record.set_logical_size_in_bytes(size);
    record.set_truncate_epoch(0);
    PlainFile& plain = file.Build();
    plain.OpenWithFileSizeRecord(kIoReadWrite, file.open_response(), record, nullptr);
    return plain;
  }
  std::string Stripe(int64_t segment_start, int32_t stripe = 0) const {
    return cluster_.StripeFileId(kIoFileId, segment_start, stripe);
  }
  // Requests of one procedure that reached any device.
  std::vector<testcluster::RecordedStorageRequest> Requests(uint32_t proc_id) {
    std::vector<testcluster::RecordedStorageRequest> found;
    for (const int64_t id : cluster_.settings().devices) {
      for (auto& request : cluster_.storage().device(id).requests()) {
        if (request.proc_id == proc_id) found.push_back(std::move(request));
      }
    }
    return found;
  }
  // The bytes of a file of `objects` whole objects, written through an
  // open of its own (whose detector saw the writes) and then dropped from
  // every cache, so that each later read goes to storage.
  std::string WriteWholeObjects(const MetadataFile& metadata, int64_t objects,
                                testing_support::SteppedExecutor* read_ahead) {
    std::string data;
    for (int64_t i = 0; i < objects * kIoObject; ++i) data.push_back(static_cast<char>('a' + i % 23));
    auto writer = Prepare(metadata);
    PlainFile& plain = OpenWithSize(*writer, objects * kIoObject);
    EXPECT_EQ(plain.Write(data.data(), Range(0, objects * kIoObject), /*sync=*/true, false, {}, false, false,
                          std::nullopt, 1),
              objects * kIoObject);
    read_ahead->RunAll();
    plain.DropCachesAndKeys();
    return data;
  }
  // The object numbers of the reads that reached storage, in no order.
  std::vector<int64_t> ObjectsRead() {
    std::vector<int64_t> objects;
    for (const auto& request : Requests(StorageProc::kRead)) {
      objects.push_back(request.request.read_request().object_number());
    }
    return objects;
  }
  void ClearRequests() {
    for (const int64_t id : cluster_.settings().devices) cluster_.storage().device(id).ClearRequests();
  }
  // The implicit locks the storage double received, "x" or "s" each.
  std::vector<std::string> ImplicitLockRequests() {
    std::vector<std::string> locks;
    for (const auto& request : Requests(StorageProc::kSetLock)) {
      for (const osd::Lock& lock : request.request.set_lock_request().lock()) {
        if (lock.lock_namespace() == osd::Lock::IMPLICIT) locks.push_back(lock.exclusive() ? "x" : "s");
      }
    }
    return locks;
  }
  // A coded file of segments [0, S) and [2S, 3S), a hole between.
  MetadataFile CodedFileWithAHole(int64_t segment) {
    MetadataFile metadata = cluster_.CodedFile(kIoFileId, 1, 1, {segment});
    pbrpc::Segment last = metadata.layout.segment(0);
    last.set_start_offset(2 * segment);
    *metadata.layout.add_segment() = last;
    return metadata;
  }
  // A file of `behavior` opened with 1000 bytes, whose locks are then lost
  // for good.
  PlainFile& OpenAndLoseLocks(pbrpc::LostLockBehavior behavior, bool left_out_of_renewal = false) {
    MetadataFile metadata = cluster_.ReplicatedFile(kIoFileId);
    metadata.io_policy.set_lost_lock_behavior(behavior);
    lost_ = Prepare(metadata);
    PlainFile& plain = OpenWithSize(*lost_, 1000);
    // Some data, written while the locks hold.
    const std::string data(10, 'l');
    plain.Write(data.data(), Range(0, 10), /*sync=*/true, false, {}, false, false, std::nullopt, 1);
    LoseLocks(*lost_, left_out_of_renewal);
    ClearRequests();
    return plain;
  }
  // Makes the file's locks lost for good: a POSIX lock granted with a
  // timeout already past, whose renewal the data service refuses with
  // LOST_LOCK, or (`left_out_of_renewal`) answers without the lock.
  void LoseLocks(TestPlainFile& file, bool left_out_of_renewal = false) {
    file.locks().SetClient(file.file().GetLockingOsdClient(), false);
    for (const int64_t id : cluster_.settings().devices) {
      StorageFault lost = StorageFault::Error(pbrpc::LOST_LOCK, "lost");
      if (left_out_of_renewal) {
        lost.kind = StorageFault::Kind::kWithoutOwner;
        lost.omitted_owner_id = file.locks().GetGlobalOwnerId(1);
      }
      lost.proc_id = StorageProc::kSetLock;
      lost.skip = 1;
      lost.count = -1;
      cluster_.storage().device(id).AddFault(lost);
      cluster_.storage().device(id).SetNowMs(GetGlobalTimeMs() - 600'000);
    }
    // Far from the data the tests touch: no write meets it.
    file.locks().SetPosixLock(1, int64_t{1} << 30, 10, true, false);
    ASSERT_TRUE(WaitUntil([&] { return file.locks().HasLostLocks(); }));
  }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kHeapAllocator};
  testing_support::PlainFileCluster cluster_;
  std::unique_ptr<TestPlainFile> lost_;
};

// Holes and the end of the file: a hole reads as zeros and counts what of
// it lies before the end of the file (never past it), a segment that holds
// less than the file says counts up to the end of the file with zeros, and
// pieces past the end count what the segment read.  Holes are answered
// from the cached layout; a release of a hole sends nothing.
TEST_F(PlainFileIoTest, HolesAndReadsPastTheLastSegmentCountUpToTheEndOfTheFile) {
  const int64_t segment = 4 * kIoObject;
  // [0, S), a hole [S, 2S), [2S, 3S), then nothing.
  MetadataFile metadata = cluster_.SegmentedFile(kIoFileId, {segment});
  *metadata.layout.add_segment() = testing_support::ReplicatedLayoutSegment(2 * segment, segment);
  auto file = Prepare(metadata);
  PlainFile& plain = OpenWithSize(*file, 3 * segment);
  const std::string data(static_cast<size_t>(segment / 2), 'a');
  ASSERT_EQ(plain.Write(data.data(), Range(0, segment / 2), /*sync=*/true, false, {}, false, false, std::nullopt, 1),
            segment / 2);
  // The file goes on past its last segment (the metadata service knows a
  // size the segments of the layout cannot hold).
  const int64_t size = 3 * segment + 100;
  FileSizeRecord longer = plain.GetFileSizeRecord();
  longer.set_logical_size_in_bytes(size);
  plain.AbsorbFileSizeRecord(longer);
  ASSERT_EQ(plain.GetFileSizeRecord().logical_size_in_bytes(), size);
  const size_t fetches = cluster_.metadata().call_count(kMrcInterface, kGetOrCreateSegment);

  struct HoleCase {
    const char* what;
    Range range;
    int count;
    // The bytes: 'a' for the first `data_bytes`, zeros after.
    int64_t data_bytes;
  };
  const HoleCase cases[] = {
      {"a segment holding its first half", Range(0, segment), static_cast<int>(segment), segment / 2},
      {"a hole inside the file", Range(segment, segment), static_cast<int>(segment), 0},
      {"a segment's end and a hole", Range(segment - 100, 200), 200, 0},
      {"past the last segment, across the end", Range(3 * segment, 4096), 100, 0},
      {"past the last segment, at the end", Range(size, 4096), 0, 0},
      {"past the end", Range(size + 100, 10), 0, 0},
      {"an empty range", Range(segment, 0), 0, 0},
  };
  // Direct reads last: they ask the metadata service about holes.
  for (const bool direct : {false, true}) {
    if (direct) {
      EXPECT_EQ(cluster_.metadata().call_count(kMrcInterface, kGetOrCreateSegment), fetches)
          << "holes come from the cached layout";
    }
    for (const HoleCase& c : cases) {
      SCOPED_TRACE(c.what);
      const IoRead read = ReadInto(plain, c.range, direct);
      EXPECT_EQ(read.count, c.count) << (direct ? "direct" : "cached");
      std::string expected(static_cast<size_t>(c.range.size()), '\0');
      const int64_t from_data = std::max<int64_t>(0, std::min(c.range.End(), c.data_bytes) - c.range.Begin());
      expected.replace(0, static_cast<size_t>(from_data), static_cast<size_t>(from_data), 'a');
      EXPECT_EQ(read.bytes, expected) << "no byte is left unfilled";
    }
  }

  // Releasing a hole writes nothing and creates no segment.
  ClearRequests();
  EXPECT_EQ(plain.Write(nullptr, Range(segment, segment), false, false, {}, /*deallocate=*/true, false, std::nullopt,
                        1),
            segment);
  EXPECT_TRUE(Requests(StorageProc::kWrite).empty());
  EXPECT_EQ(plain.segment_count(), 2u);
}

// Bad ranges are refused before anything is touched.
TEST_F(PlainFileIoTest, BadRangesAreRefusedWithEinval) {
  auto file = Prepare(cluster_.ReplicatedFile(kIoFileId));
  PlainFile& plain = file->Open(kIoReadWrite);
  ReadResultCollector collector(16);
  const struct {
    const char* what;
    std::function<void()> call;
  } cases[] = {
      {"a read beyond 2^31 - 1 bytes",
       [&] { plain.Read(collector.view(), Range(0, int64_t{1} << 31), false, {}, 1, nullptr); }},
      {"a read at a negative offset", [&] { plain.Read(collector.view(), Range(-1, 16), false, {}, 1, nullptr); }},
      {"a write at a negative offset",
       [&] { plain.Write("x", Range(-1, 1), false, false, {}, false, false, std::nullopt, 1); }},
      {"a write without data",
       [&] { plain.Write(nullptr, Range(0, 1), false, false, {}, false, false, std::nullopt, 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text;
    EXPECT_EQ(IoErrnoOf(c.call, &text), EINVAL);
    EXPECT_THAT(text, testing::HasSubstr(plain.GetGlobalFileId()));
  }
  EXPECT_TRUE(Requests(StorageProc::kRead).empty());
  EXPECT_TRUE(Requests(StorageProc::kWrite).empty());
}

// An asynchronous read whose range lies in two segments completes once,
// after both pieces completed: with the sum, or with the first failure,
// never with a partial sum.  A read whose loop fails after it handed out a
// piece returns, and reports the failure through its one completion, after
// that piece ended.
TEST_F(PlainFileIoTest, OneCompletionForTwoSegmentsWhereTheFirstFailureWins) {
  testing_support::ScopedScriptedSegments scripted;
  const int64_t segment = 2 * kIoObject;
  auto file = Prepare(cluster_.CodedFile(kIoFileId, 2, 1, {segment, segment}));
  PlainFile& plain = OpenWithSize(*file, 2 * segment);
  const auto first = scripted.Script(0);
  const auto second = scripted.Script(segment);
  first->hold_completions = true;
  second->hold_completions = true;

  struct CompletionCase {
    const char* what;
    // Fired in this order: (segment 0 or 1, result; nullopt: its own).
    std::vector<std::pair<int, std::optional<int64_t>>> fired;
    int expected;
  };
  const CompletionCase cases[] = {
      {"both succeed", {{1, std::nullopt}, {0, std::nullopt}}, 300},
      {"the second fails", {{0, std::nullopt}, {1, -EIO}}, -EIO},
      {"both fail, the later one first", {{1, -ENOSPC}, {0, -EIO}}, -ENOSPC},
  };
  for (const CompletionCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> calls{0};
    std::atomic<int> result{0};
    ReadResultCollector collector(300);
    EXPECT_EQ(plain.Read(collector.view(), Range(segment - 100, 300), false,
                         [&](int r) {
                           result = r;
                           ++calls;
                         },
                         1, nullptr),
              300);
    ASSERT_EQ(first->HeldCount() + second->HeldCount(), 2u);
    for (size_t i = 0; i < c.fired.size(); ++i) {
      EXPECT_EQ(calls.load(), 0) << "before the last piece";
      (c.fired[i].first == 0 ? first : second)->Fire(c.fired[i].second);
    }
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(result.load(), c.expected);
  }

  // The second segment throws: the failure comes with the completion,
  // after the first piece's, and not also out of the call.
  second->hook = [](const std::string& op) {
    if (op == "Read") throw VelmoraException("segment gone");
  };
  std::atomic<int> calls{0};
  std::atomic<int> result{0};
  ReadResultCollector collector(300);
  EXPECT_NO_THROW(plain.Read(collector.view(), Range(segment - 100, 300), false,
                             [&](int r) {
                               result = r;
                               ++calls;
                             },
                             1, nullptr));
  EXPECT_EQ(calls.load(), 0) << "the first piece still runs into the caller's view";
  first->Fire();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(result.load(), -EIO);
}

// A write that extends a file whose capability may not extend it is refused
// with EDQUOT before any request, under the retry modes that give up; the
// others try it.  A write inside the file is never refused.
TEST_F(PlainFileIoTest, TheQuotaRefusalSendsNoStorageRequest) {
  MetadataFile metadata = cluster_.ReplicatedFile(kIoFileId);
  metadata.access_mode = pbrpc::FileAccessCapability::READ_WRITE_NO_EXTEND;
  auto file = Prepare(metadata);
  PlainFile& plain = OpenWithSize(*file, 1000);
  const struct {
    RpcRetryMode mode;
    bool refused;
  } cases[] = {
      {RpcRetryMode::kForeverUnlessFull, true}, {RpcRetryMode::kInteractive, true},
      {RpcRetryMode::kNever, true},             {RpcRetryMode::kForever, false},
      {RpcRetryMode::kMaintenance, false},
  };
  const std::string data(100, 'q');
  int64_t end = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(RpcRetryModeToString(c.mode));
    ScopedRpcRetryMode mode(c.mode, /*force=*/true);
    ClearRequests();
    // Inside the file.
    EXPECT_EQ(IoErrnoOf([&] { plain.Write(data.data(), Range(0, 100), true, false, {}, false, false, std::nullopt, 1); }),
              0);
    EXPECT_FALSE(Requests(StorageProc::kWrite).empty());
    ClearRequests();
    std::string text;
    EXPECT_EQ(IoErrnoOf([&] { plain.Write(data.data(), Range(end - 50, 100), true, false, {}, false, false,
                                          std::nullopt, 1); },
                        &text),
              c.refused ? EDQUOT : 0);
    EXPECT_EQ(Requests(StorageProc::kWrite).empty(), c.refused);
    if (c.refused) {
      EXPECT_EQ(text, "Out of quota");
    } else {
      end += 50;
    }
  }
}

// Implicit locks: the IO modes lock every read (shared) and write
// (exclusive) that has no completion; NO_LOCKING locks a write only when a
// held lock cuts its first or last block, and that write bypasses the
// cache.  The lock is released when the call ends.
TEST_F(PlainFileIoTest, ImplicitLocksOnlyWhereTheModeOrAPartiallyLockedBlockAsks) {
  struct LockCase {
    const char* what;
    pbrpc::ImplicitLockingMode mode;
    bool posix_lock_held;
    bool write;
    Range range;
    bool with_completion;
    std::vector<std::string> implicit_locks;
  };
  const LockCase cases[] = {
      {"a write cutting a locked block", pbrpc::NO_LOCKING, true, true, Range(50, 100), false, {"x"}},
      {"a block-aligned write", pbrpc::NO_LOCKING, true, true, Range(0, 4096), false, {}},
      {"nothing locked", pbrpc::NO_LOCKING, false, true, Range(50, 100), false, {}},
      {"IO_BLOCKING write", pbrpc::IO_BLOCKING, false, true, Range(0, 10), false, {"x"}},
      {"IO_NON_BLOCKING read", pbrpc::IO_NON_BLOCKING, false, false, Range(0, 10), false, {"s"}},
      {"IO_BLOCKING read with a completion", pbrpc::IO_BLOCKING, false, false, Range(0, 10), true, {}},
      {"IO_BLOCKING write with a completion", pbrpc::IO_BLOCKING, false, true, Range(0, 10), true, {}},
  };
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.what);
    MetadataFile metadata = cluster_.ReplicatedFile(kIoFileId);
    metadata.io_policy.set_implicit_locking_mode(c.mode);
    auto file = Prepare(metadata);
    PlainFile& plain = OpenWithSize(*file, 8192);
    file->locks().SetClient(plain.GetLockingOsdClient(), false);
    if (c.posix_lock_held) file->locks().SetPosixLock(7, 100, 100, true, false);
    ClearRequests();
    std::atomic<int> completions{0};
    FileIO::IoCallback done;
    if (c.with_completion) done = [&](int) { ++completions; };
    const std::string data(static_cast<size_t>(c.range.size()), 'w');
    if (c.write) {
      plain.Write(data.data(), c.range, false, false, done, false, false, std::nullopt, 1);
    } else {
      ReadResultCollector collector(c.range.size());
      plain.Read(collector.view(), c.range, false, done, 1, nullptr);
    }
    EXPECT_EQ(ImplicitLockRequests(), c.implicit_locks);
    if (c.with_completion) {
      EXPECT_TRUE(WaitUntil([&] { return completions.load() == 1; }));
    }
    plain.Flush(true);
    for (const auto& held : cluster_.store().HeldLocks(Stripe(0))) {
      EXPECT_NE(held.lock.lock_namespace(), osd::Lock::IMPLICIT) << "released when the call ended";
    }
    if (c.write && c.mode == pbrpc::NO_LOCKING && !c.implicit_locks.empty()) {
      // Direct: written before the call returned, without a sync.
      EXPECT_FALSE(Requests(StorageProc::kWrite).empty());
    }
  }
}

// Writes and the sync flags: a plain write counts as such and clears the
// all-writes-synced flag; an O_SYNC write counts as synchronous and leaves
// it; once the application syncs after nearly every write, writes become
// synchronous by themselves, counted apart, and the file moves to the sync
// gauge.
TEST_F(PlainFileIoTest, TheSyncFlagsAndCountersFollowEachWrite) {
  auto file = Prepare(cluster_.ReplicatedFile(kIoFileId));
  PlainFile& plain = OpenWithSize(*file, 0);
  const std::string data(512, 's');
  const auto write = [&](bool sync, int64_t at) {
    plain.Write(data.data(), Range(at, 512), sync, false, {}, false, false, std::nullopt, 1);
  };
  EXPECT_TRUE(plain.all_writes_synced());
  EXPECT_FALSE(plain.written_since_flush());

  const int64_t sync_writes = file_definitions::write_operations_sync.Value();
  write(true, 0);
  EXPECT_EQ(file_definitions::write_operations_sync.Value(), sync_writes + 1);
  EXPECT_TRUE(plain.all_writes_synced()) << "an O_SYNC write leaves the flag";
  EXPECT_TRUE(plain.written_since_flush());

  const int64_t writes = file_definitions::write_operations.Value();
  write(false, 512);
  EXPECT_EQ(file_definitions::write_operations.Value(), writes + 1);
  EXPECT_FALSE(plain.all_writes_synced());
  plain.Sync(false);
  EXPECT_TRUE(plain.all_writes_synced());

  // Write, sync, write, sync...: the detector classifies the file as
  // syncing after its writes.
  const int64_t sync_gauge = file_definitions::current_write_sync.Value();
  for (int i = 0; i < 6; ++i) {
    write(false, 0);
    plain.Sync(false);
  }
  EXPECT_EQ(plain.write_sync_pattern(), 2);
  EXPECT_EQ(file_definitions::current_write_sync.Value(), sync_gauge + 1);
  EXPECT_TRUE(plain.cache_configuration()->sync_pattern_detected());
  const int64_t effective = file_definitions::write_operations_sync_effective.Value();
  write(false, 0);
  EXPECT_EQ(file_definitions::write_operations_sync_effective.Value(), effective + 1);
  EXPECT_TRUE(plain.all_writes_synced()) << "made synchronous";
}

// LOST_LOCK_IO_ERROR: every data operation fails before touching data.
TEST_F(PlainFileIoTest, LostLocksFailEveryDataOperation) {
  PlainFile& plain = OpenAndLoseLocks(pbrpc::LOST_LOCK_IO_ERROR);
  const std::string data(10, 'l');
  ReadResultCollector collector(10);
  const struct {
    const char* what;
    std::function<void()> call;
  } cases[] = {
      {"read", [&] { plain.Read(collector.view(), Range(0, 10), false, {}, 1, nullptr); }},
      {"write", [&] { plain.Write(data.data(), Range(0, 10), false, false, {}, false, false, std::nullopt, 1); }},
      {"truncate", [&] { plain.Truncate(int64_t{5}, int64_t{0}); }},
      {"sync", [&] { plain.Sync(false); }},
      {"flush", [&] { plain.Flush(true); }},
      {"freeze", [&] { plain.Freeze(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.call();
      ADD_FAILURE() << "no failure";
    } catch (const VelmoraException& e) {
      EXPECT_EQ(std::string(e.what()), "Lost lock for file " + plain.GetGlobalFileId());
    }
  }
  EXPECT_TRUE(Requests(StorageProc::kRead).empty());
  EXPECT_TRUE(Requests(StorageProc::kWrite).empty());
  EXPECT_TRUE(Requests(StorageProc::kTruncate).empty());
}

// A renewal answer that leaves out the owner of a lock: the service no
// longer holds it, so I/O fails as under a lost lock at once instead of
// waiting for a renewal that never refreshes the lock.
TEST_F(PlainFileIoTest, LockLeftOutOfARenewalAnswerFailsIoAsLost) {
  PlainFile& plain = OpenAndLoseLocks(pbrpc::LOST_LOCK_IO_ERROR, /*left_out_of_renewal=*/true);
  ASSERT_FALSE(HasFatalFailure());
  ReadResultCollector collector(10);
  try {
    plain.Read(collector.view(), Range(0, 10), false, {}, 1, nullptr);
    ADD_FAILURE() << "no failure";
  } catch (const VelmoraException& e) {
    EXPECT_EQ(std::string(e.what()), "Lost lock for file " + plain.GetGlobalFileId());
  }
  EXPECT_TRUE(Requests(StorageProc::kRead).empty());
}

// LOST_LOCK_BLOCK_IO: the read waits while the locks stay lost, looking
// again once a second, and fails with EINTR when its operation is
// cancelled.
TEST_F(PlainFileIoTest, LostLocksBlockIoUntilTheOperationIsCancelled) {
  PlainFile& plain = OpenAndLoseLocks(pbrpc::LOST_LOCK_BLOCK_IO);
  CancellableContext context;
  // Not cancelled at the first look, cancelled at the second: the read
  // waited once in between.
  std::atomic<int> looks{0};
  context.SetCancelCallback([&] { return ++looks >= 2; });
  std::string text;
  ReadResultCollector collector(10);
  EXPECT_EQ(IoErrnoOf([&] { plain.Read(collector.view(), Range(0, 10), false, {}, 1, nullptr); }, &text), EINTR);
  EXPECT_EQ(text, "Operation interrupted " + plain.GetGlobalFileId());
  EXPECT_EQ(looks.load(), 2);
  EXPECT_TRUE(Requests(StorageProc::kRead).empty());
}

// LOST_LOCK_KILL_APPLICATION: the calling application gets SIGTERM and the
// log names it by its program name and pid, never its arguments; without a
// caller nobody is signalled.  The operation fails either way.
TEST_F(PlainFileIoTest, LostLocksKillTheCallingApplication) {
  PlainFile& plain = OpenAndLoseLocks(pbrpc::LOST_LOCK_KILL_APPLICATION);
  ReadResultCollector collector(10);
  const auto read = [&] { plain.Read(collector.view(), Range(0, 10), false, {}, 1, nullptr); };

  testing_support::SleepingChild child({"/opt/app/bin/lock-holder", "424242"});
  {
    ScopedLogCapture capture;
    CancellableContext context(child.pid());
    EXPECT_THROW(read(), VelmoraException);
    EXPECT_TRUE(capture.Contains("Killed application lock-holder (" + std::to_string(child.pid()) +
                                 ") due to a lost lock according to the IO policy"))
        << testing::PrintToString(capture.lines());
    EXPECT_FALSE(capture.Contains("424242")) << "no argument is logged";
  }
  // Ended by the signal: a zombie until reaped.
  EXPECT_TRUE(WaitUntil([&] {
    std::ifstream stat("/proc/" + std::to_string(child.pid()) + "/stat");
    std::string pid, name, state;
    stat >> pid >> name >> state;
    return state == "Z";
  }));

  ScopedLogCapture capture;
  EXPECT_THROW(read(), VelmoraException);
  EXPECT_TRUE(capture.Contains("Cannot kill application because it is unknown"));
  {
    CancellableContext context(std::nullopt);
    EXPECT_THROW(read(), VelmoraException);
  }
  EXPECT_EQ(capture.Count("Killed application"), 0);
}

// The classic detector's prefetch: started from its callback the pieces'
// report does not take the detector's mutex (it is held), so the preopen
// prefetch, whose pieces complete at once, reports every request and its
// done function fires once.  The mark is gone after every way out; a
// failure is logged and counts 0.
TEST_F(PlainFileIoTest, DetectorPrefetchesReportOnceAndLeaveNoMark) {
  testing_support::ScopedScriptedSegments scripted;
  testing_support::ScopedTunable objects("prefetch_on_preopen", "3");
  const int64_t segment = 16 * kIoObject;
  auto file = Prepare(cluster_.CodedFile(kIoFileId, 1, 1, {segment}),
                      TestPlainFileOptions{.size_validation_mode = FileSizeValidationMode::kRestoredOpenState});
  const auto script = scripted.Script(0);
  std::vector<bool> marks;
  script->hook = [&](const std::string& op) {
    if (op == "Prefetch") marks.push_back(PlainFile::InDetectorPrefetch());
  };
  PlainFile& plain = file->Build();
  int done = 0;
  plain.Open(pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY, file->open_response(), false, nullptr, /*prefetch_on_open=*/true,
             [&] { ++done; });
  EXPECT_EQ(done, 1);
  EXPECT_EQ(marks, std::vector<bool>(3, true));
  EXPECT_FALSE(PlainFile::InDetectorPrefetch());

  // Not from the detector: no mark.
  marks.clear();
  EXPECT_EQ(plain.StartPrefetchObject(Range(4 * kIoObject, kIoObject)), kIoObject);
  EXPECT_EQ(marks, std::vector<bool>{false});

  // Failures: a VelmoraException is logged and counts 0; any other
  // exception passes; the mark is gone after both.
  script->hook = [](const std::string& op) {
    if (op == "Prefetch") throw VelmoraException("no prefetch today");
  };
  {
    ScopedLogCapture capture;
    EXPECT_EQ(plain.StartPrefetchObject(Range(0, kIoObject), /*from_detector=*/true), 0);
    EXPECT_TRUE(capture.Contains("Failed to prefetch data for " + plain.GetGlobalFileId() + ": no prefetch today"));
  }
  EXPECT_FALSE(PlainFile::InDetectorPrefetch());
  script->hook = [](const std::string& op) {
    if (op == "Prefetch") throw std::runtime_error("not ours");
  };
  EXPECT_THROW(plain.StartPrefetchObject(Range(0, kIoObject), /*from_detector=*/true), std::runtime_error);
  EXPECT_FALSE(PlainFile::InDetectorPrefetch());
}

// A sequential reader to the end of a file that ends on an object
// boundary: the classic detector's read-ahead stops at the last object that
// holds bytes of the file.  It used to ask storage for the object starting
// at the file's end as well, one wasted read per file read to its end.
// The read-ahead runs on the test's thread after each read, so every read
// finds what was read ahead for it already fetched.
TEST_F(PlainFileIoTest, ASequentialReadToTheEndPrefetchesNoObjectPastIt) {
  testing_support::SteppedExecutor read_ahead;
  const ScopedPrefetchExecutor scoped_read_ahead(&read_ahead);
  constexpr int64_t kObjects = 4;
  const MetadataFile metadata = cluster_.ReplicatedFile(kIoFileId);
  const std::string data = WriteWholeObjects(metadata, kObjects, &read_ahead);
  auto file = Prepare(metadata);
  PlainFile& plain = OpenWithSize(*file, kObjects * kIoObject);
  ClearRequests();
  const int64_t prefetched = MetricByName<CounterMetric>("/client/cache/objects_prefetched")->Value();

  for (int64_t object = 0; object < kObjects; ++object) {
    ExpectObjectRead(plain, data, object);
    read_ahead.RunAll();
  }
  plain.DropCachesAndKeys();
  // Each object of the file once (read or read ahead), none past it.
  EXPECT_THAT(ObjectsRead(), testing::UnorderedElementsAre(0, 1, 2, 3));
  EXPECT_GT(MetricByName<CounterMetric>("/client/cache/objects_prefetched")->Value(), prefetched)
      << "the reads were not taken as sequential";
}

// A read-ahead that runs only after the reader has read its object: the
// read fetched the object itself, took it whole and dropped it, and the
// read-ahead must not fetch it once more; the read-ahead of the objects
// the reader has not reached yet still fetches them, and their reads come
// from the cache.  The read-ahead runs on the test's thread, after the
// reads of the first six objects.
TEST_F(PlainFileIoTest, AReadAheadThatComesAfterItsReadFetchesNothingAgain) {
  testing_support::SteppedExecutor read_ahead;
  const ScopedPrefetchExecutor scoped_read_ahead(&read_ahead);
  constexpr int64_t kObjects = 8;
  constexpr int64_t kReadFirst = 6;
  const MetadataFile metadata = cluster_.ReplicatedFile(kIoFileId);
  const std::string data = WriteWholeObjects(metadata, kObjects, &read_ahead);
  auto file = Prepare(metadata);
  PlainFile& plain = OpenWithSize(*file, kObjects * kIoObject);
  ClearRequests();
  for (int64_t object = 0; object < kReadFirst; ++object) ExpectObjectRead(plain, data, object);
  ASSERT_GT(read_ahead.pending(), 0u) << "the reads were not taken as sequential";
  read_ahead.RunAll();
  // The objects not read yet were read ahead: at least the next one.
  const std::vector<int64_t> before_the_rest = ObjectsRead();
  EXPECT_THAT(before_the_rest, testing::Contains(kReadFirst));
  for (int64_t object = kReadFirst; object < kObjects; ++object) ExpectObjectRead(plain, data, object);
  read_ahead.RunAll();
  plain.DropCachesAndKeys();
  EXPECT_THAT(ObjectsRead(), testing::UnorderedElementsAre(0, 1, 2, 3, 4, 5, 6, 7))
      << "each object once, whether read or read ahead";
}

// A prefetch across a hole prefetches the segment parts on both sides;
// with the NG detector the preopen prefetch goes to the segments as one
// tracked operation, cut per segment in segment offsets.
TEST_F(PlainFileIoTest, PrefetchesSkipHolesAndCutTrackedOperationsPerSegment) {
  testing_support::ScopedScriptedSegments scripted;
  const int64_t segment = 2 * kIoObject;
  const MetadataFile metadata = CodedFileWithAHole(segment);
  {
    auto file = Prepare(metadata);
    PlainFile& plain = OpenWithSize(*file, 3 * segment);
    EXPECT_EQ(plain.StartPrefetchObject(Range(segment - 10, segment + 20)), 2 * kIoObject);
    EXPECT_THAT(scripted.Script(0)->Calls(), testing::Contains("Prefetch 1"));
    EXPECT_THAT(scripted.Script(2 * segment)->Calls(), testing::Contains("Prefetch 0"));
  }
  scripted.Script(0)->ClearCalls();
  scripted.Script(2 * segment)->ClearCalls();

  testing_support::ScopedTunable bytes("prefetch_size_on_preopen", std::to_string(3 * segment - 100));
  EnableFeature("pattern_detector_ng");
  auto file = Prepare(metadata, TestPlainFileOptions{.size_validation_mode = FileSizeValidationMode::kRestoredOpenState});
  PlainFile& plain = file->Build();
  DisableFeature("pattern_detector_ng");
  ASSERT_NE(plain.pattern_detector_ng(), nullptr);
  plain.Open(pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY, file->open_response(), false, nullptr, true, {});
  EXPECT_THAT(scripted.Script(0)->Calls(), testing::Contains("PrefetchOperation [0,+" + std::to_string(segment) + ")"));
  EXPECT_THAT(scripted.Script(2 * segment)->Calls(),
              testing::Contains("PrefetchOperation [0,+" + std::to_string(segment - 100) + ")"));
}

// Dirty data: segment pieces give what their caches held, holes count
// whole.
TEST_F(PlainFileIoTest, ReadDirtyAndDiscardCountsHolesWhole) {
  testing_support::ScopedScriptedSegments scripted;
  const int64_t segment = 2 * kIoObject;
  const MetadataFile metadata = CodedFileWithAHole(segment);
  auto file = Prepare(metadata);
  PlainFile& plain = OpenWithSize(*file, 3 * segment);
  ReadResultCollector collector(segment + 200);
  BlockMarker marker(segment + 200, 4096);
  // 100 bytes of the first segment (50 dirty), the hole, 100 of the last.
  EXPECT_EQ(plain.ReadDirtyAndDiscard(Range(segment - 100, segment + 200), collector.view(), &marker),
            50 + segment + 50);
  EXPECT_THAT(scripted.Script(0)->Calls(), testing::Contains("ReadDirtyAndDiscard 1 [" +
                                                              std::to_string(kIoObject - 100) + ",+100)"));
  EXPECT_THAT(scripted.Script(2 * segment)->Calls(), testing::Contains("ReadDirtyAndDiscard 0 [0,+100)"));
}

}  // namespace
}  // namespace velmora

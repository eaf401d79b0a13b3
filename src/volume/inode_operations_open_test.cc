/*
 * Tests the open path of the inode operations against a test cluster whose metadata service
 * records the createOrOpen requests it gets. The tests open, create and truncate through the
 * operations, then check those requests, log lines, counters and what a later lookup finds; some
 * feed a prepared answer straight to OpenWithResponse. The page-cache rules run as a table under a
 * global time that the test sets. Pre-opens run on other threads, so their test stops the clock
 * and waits for the background work after each open.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "file/file_handle.h"
#include "file/file_info.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "net/global_buffer_pool.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "tests/cluster/metadata_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/stepped_timers.h"
#include "tests/support/volume_cluster.h"
#include "tests/support/wait_until.h"
#include "threads/timer.h"
#include "time/clock.h"
#include "time/global_time.h"
#include "volume/helper.h"
#include "volume/inode_operations.h"
#include "volume/inode_operations_fixture.h"
#include "volume/inode_operations_types.h"
#include "volume/posix_test_context.h"
#include "volume/volume_handle.h"

namespace velmora {
namespace {

using testcluster::MetadataFault;
using testcluster::MetadataProc;
using testing_support::PosixTestContext;
using testing_support::ScopedCurrentContext;
using testing_support::ScopedTunable;
using testing_support::VolumeCluster;

constexpr int32_t kOpenTestReadOnly = pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY;
constexpr int32_t kOpenTestReadWrite = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
constexpr int32_t kOpenTestCreate = pbrpc::SYSTEM_V_FCNTL_H_O_CREAT;
constexpr int32_t kOpenTestExclusive = pbrpc::SYSTEM_V_FCNTL_H_O_EXCL;
constexpr int32_t kOpenTestTruncate = pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC;

// The cluster's global time, set by the test.
std::atomic<int64_t> open_test_global_ms{0};
// A plain function, since its address is what SetGlobalTimeSource takes. The value is atomic
// because threads of the volume may ask for the time while the test sets it.
int64_t OpenTestGlobalTimeMs() { return open_test_global_ms.load(); }

class InodeOperationsOpenTest : public testing_support::InodeOperationsFixture {
 protected:
  size_t OpenCalls() { return PosixCalls(MetadataProc::kCreateOrOpen); }
  // Opens by id at snapshot 0 with no IO policy. The handle goes with the result, so a test that
  // needs the file held open has to keep it.
  std::unique_ptr<FileHandle> OpenById(int64_t id, int32_t flags, PageCachePolicy* policy = nullptr) {
    return std::unique_ptr<FileHandle>(
        operations_->OpenFile(0, file_id_t(id), flags, false, 0, false, policy, nullptr, false));
  }
};

TEST_F(InodeOperationsOpenTest, AFileHeldOpenIsReusedExceptByATruncatingOpen) {
  const int64_t id = cluster_.metadata().MakeFile(1, "held");
  PageCachePolicy policy = PageCachePolicy::kDirectIo;
  // Kept to the end of the test: this handle is what makes the file one that the client holds, and
  // so one that the next open can reuse.
  std::unique_ptr<FileHandle> first = OpenById(id, kOpenTestReadWrite, &policy);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(OpenCalls(), 1u);

  // The same user again, from the open state: no service call, and the
  // pages stay.
  pbrpc::Stat stat;
  int32_t attr_timeout_s = -1;
  std::unique_ptr<FileHandle> second(operations_->OpenFileWithStat(
      0, file_id_t(id), kOpenTestReadOnly, false, 0, &stat, &attr_timeout_s, &policy, nullptr, nullptr,
      false, /*reuse_option=*/true, false));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(OpenCalls(), 1u);
  EXPECT_EQ(policy, PageCachePolicy::kKeepPageCache);
  // No service answer was there to copy from, so this shows that the reuse path filled the stat
  // through GetAttrHelper.
  EXPECT_EQ(stat.file_id(), id);

  // O_TRUNC always asks the service, which issues a truncate epoch.
  std::unique_ptr<FileHandle> truncating(operations_->OpenFileWithStat(
      0, file_id_t(id), kOpenTestReadWrite | kOpenTestTruncate, false, 0, &stat, &attr_timeout_s, &policy,
      nullptr, nullptr, false, /*reuse_option=*/true, false));
  ASSERT_NE(truncating, nullptr);
  // The count goes from 1 to 2 although reuse_option is set and two handles still hold the file.
  EXPECT_EQ(OpenCalls(), 2u);
  EXPECT_EQ(cluster_.metadata().open_requests().back().flags(),
            static_cast<uint32_t>(kOpenTestReadWrite | kOpenTestTruncate));
  EXPECT_EQ(cluster_.metadata().file(id)->truncate_epoch, 1);
}

TEST_F(InodeOperationsOpenTest, CreatingAnExistingNameFailsAndForgetsTheAbsentName) {
  // The cache learns that "late" is absent, then another client makes it.
  EXPECT_EQ(ErrnoOf([&] { operations_->Lookup(0, kRootDirectoryId, "late"); }), ENOENT);
  // Made directly at the service, so the client's cache still holds the name as absent.
  const int64_t id = cluster_.metadata().MakeFile(1, "late");
  pbrpc::Stat stat;
  EXPECT_EQ(ErrnoOf([&] {
              std::unique_ptr<FileHandle> handle(operations_->CreateFile(
                  0, kRootDirectoryId, "late", kOpenTestReadWrite | kOpenTestCreate | kOpenTestExclusive, false, 0644, 022,
                  nullptr, &stat, nullptr));
            }),
            EEXIST);
  // If the EEXIST branch in Open did not forget the negative entry, the cache could still answer
  // ENOENT here.
  EXPECT_EQ(operations_->Lookup(0, kRootDirectoryId, "late").attributes->stat.file_id(), id);

  // A new name: created with the mode less the umask; a new file with
  // truncate epoch 0 is not truncated at the storage devices.
  bool created = false;
  // Calls Open directly, because CreateFile does not hand out the created mark. Mode 0666 less
  // umask 022 gives 0644; the umask travels as a field of its own, which the request below shows.
  std::unique_ptr<FileHandle> handle(operations_->Open(OpenParameters{
      .parent_id = kRootDirectoryId,
      .name = "new",
      .flags = kOpenTestReadWrite | kOpenTestCreate | kOpenTestTruncate,
      .mode = 0666,
      .umask = 022,
      .stat = &stat,
      .created_out = &created}));
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(created);
  EXPECT_EQ(stat.posix_attrs().mode() & 0777, 0644u);
  EXPECT_EQ(cluster_.metadata().open_requests().back().umask(), 022u);
  // The name leads to the same file that the open reported, so the cache update and the service
  // agree on it.
  EXPECT_EQ(operations_->Lookup(0, kRootDirectoryId, "new").attributes->stat.file_id(), stat.file_id());
}

TEST_F(InodeOperationsOpenTest, TruncateOpensForWritingAndRefusesNegativeSizes) {
  const int64_t id = cluster_.metadata().MakeFile(1, "t");
  {
    ScopedLogCapture log;
    EXPECT_EQ(ErrnoOf([&] { operations_->TruncateWithoutCallback(file_id_t(id), -1, false); }), EINVAL);
    EXPECT_TRUE(log.Contains("Truncate on " + cluster_.metadata().volume_uuid() + ":" + std::to_string(id) +
                             " rejected due to negative file size: -1"));
  }
  // Still no call: the size was refused before Open, so no truncate epoch was issued for it.
  EXPECT_EQ(OpenCalls(), 0u);
  operations_->TruncateWithoutCallback(file_id_t(id), 0, false);
  ASSERT_EQ(OpenCalls(), 1u);
  const pbrpc::CreateOrOpenRequest sent = cluster_.metadata().open_requests().back();
  // 513 is O_WRONLY, 1, plus O_TRUNC, 512, in the protocol's numbering.
  EXPECT_EQ(sent.flags(), 513u);
  EXPECT_EQ(sent.open_file_id(), id);
  EXPECT_EQ(cluster_.metadata().file(id)->truncate_epoch, 1);
}

TEST_F(InodeOperationsOpenTest, AConcurrentModificationIsRetriedOnce) {
  // The service says 10,000 bytes; the storage devices report size and
  // epoch 0 for the file, which the first attempt's size check refuses.
  testcluster::MetadataFile data;
  // Only the service is told this size; no data is written, so the storage devices have nothing
  // that agrees with it.
  data.size = 10'000;
  const int64_t id = cluster_.metadata().MakeFile(1, "data", data);
  ScopedLogCapture log;
  // The second attempt may not retry: whatever it decides stands.
  try {
    OpenById(id, kOpenTestReadOnly);
  } catch (const VelmoraException&) {
  }
  // The first call and one retry. A third would mean that the loop in Open goes on after its
  // second attempt.
  EXPECT_EQ(OpenCalls(), 2u);
  EXPECT_TRUE(log.Contains("Could not open file " + cluster_.GlobalFileId(id) + " due to error"));
  EXPECT_TRUE(log.Contains(". Retrying"));
}

TEST_F(InodeOperationsOpenTest, AnswersTheClientCannotUseFailTheOpen) {
  pbrpc::Stat stat;
  // OpenWithResponse is called without Open in this test, so the credentials that Open would take
  // from the thread's context are made here.
  const pbrpc::UserCredentials credentials = root_.GenerateUserCredentials(operations_->volume_state());
  // No storage descriptor.
  EXPECT_EQ(ErrnoOf([&] {
              // An empty answer fails the descriptor check before the file id is used, so no file
              // 5 has to exist.
              operations_->OpenWithResponse(OpenParameters{.file_id = file_id_t(5), .stat = &stat},
                                            pbrpc::openResponse(), credentials, true);
            }),
            EIO);
  // An external file while external reads are off.
  testcluster::MetadataFile stub;
  stub.external_location.emplace().set_object_url("https://bucket.example/object?sig=secret");
  const int64_t id = cluster_.metadata().MakeFile(1, "stub", stub);
  // Open reads this tunable for each answer, so setting it now is early enough although the volume
  // is already running.
  ScopedTunable no_external("disable_external_location_io", "true");
  try {
    OpenById(id, kOpenTestReadOnly);
    // A try block and not ErrnoOf, because the message has to be checked as well as the errno; an
    // open that succeeds must then be reported by hand.
    ADD_FAILURE() << "opened";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EIO);
    EXPECT_NE(std::string(e.what()).find("Refusing to open external file " + cluster_.GlobalFileId(id)),
              std::string::npos);
  }
}

TEST_F(InodeOperationsOpenTest, AnIdLeadingToAnotherVersionMakesTheKernelForgetItsNames) {
  const int64_t id = cluster_.metadata().MakeFile(1, "v");
  pbrpc::openResponse response = cluster_.metadata().OpenResponse(id);
  // Any id other than the one asked for will do: FinishOpen compares the two and, when they
  // differ, walks the links of the answer.
  response.mutable_stat()->set_file_id(id + 1000);
  pbrpc::HardLink* link = response.add_links();
  link->set_parent_id(1);
  link->set_file_name("v");
  link = response.add_links();
  link->set_parent_id(1);
  link->set_file_name("v2");
  std::vector<std::string> forgotten;
  // Open normally copies the stat out of the answer before it calls OpenWithResponse; the test has
  // to do the same, or the ids could not be compared.
  pbrpc::Stat stat = response.stat();
  const pbrpc::UserCredentials credentials = root_.GenerateUserCredentials(operations_->volume_state());
  std::unique_ptr<FileHandle> handle(operations_->OpenWithResponse(
      OpenParameters{.file_id = file_id_t(id),
                     .flags = kOpenTestReadOnly,
                     .stat = &stat,
                     .invalidate_dentry = [&](file_id_t parent, const std::string& name) {
                       forgotten.push_back(std::to_string(parent.Get()) + "/" + name);
                     }},
      response, credentials, true));
  // Searches for the names and does not compare the whole list, so further invalidations and their
  // order do not matter.
  EXPECT_NE(std::find(forgotten.begin(), forgotten.end(), "1/v"), forgotten.end());
  EXPECT_NE(std::find(forgotten.begin(), forgotten.end(), "1/v2"), forgotten.end());
}

// The page-cache answer, rule by rule.
class PageCacheDecisionTest : public InodeOperationsOpenTest {
 protected:
  void SetUp() override {
    // Set before the volume starts and taken away after it has stopped, so that the volume does
    // not see the time jump between the wall clock and the test's value.
    SetGlobalTimeSource(&OpenTestGlobalTimeMs);
    InodeOperationsOpenTest::SetUp();
  }
  void TearDown() override {
    InodeOperationsOpenTest::TearDown();
    SetGlobalTimeSource(nullptr);
  }
};

TEST_F(PageCacheDecisionTest, EachRuleGivesItsAnswer) {
  // The defaults describe an open at second 10,000 of a file last changed in second 1,000, with no
  // mount time and no policy. After an earlier open at second 9,000 that is a keep by open time,
  // so a case names only the fields that change this.
  struct Open {
    int64_t file_id = 7;
    int64_t now_ms = 10'000'000;
    int64_t ctime_s = 1'000;
    int64_t mount_time_ms = 0;
    int64_t size = 100;
    int64_t epoch = 0;
    bool direct_io = false;
    bool preopen = false;
    // 0: no effective policy.
    int mode = 0;
    bool obsolete_keep = false;
    bool force_disable = false;
  };
  struct Case {
    const char* label;
    // These run first, through the same function, and their answers are not checked; they are
    // there to fill last_open_.
    std::vector<Open> earlier;
    Open open;
    PageCachePolicy expected;
    // The counter that the deciding rule must raise by one; null for cases where none is checked.
    const char* counter;
  };
  const Case cases[] = {
      {"forced off", {}, {.mode = pbrpc::KEEP_ALWAYS, .force_disable = true}, PageCachePolicy::kDirectIo, nullptr},
      {"policy disables", {}, {.mode = pbrpc::DISABLE_PAGECACHE}, PageCachePolicy::kDirectIo, nullptr},
      {"by name", {}, {.file_id = 0, .mode = pbrpc::KEEP_ALWAYS}, PageCachePolicy::kInvalidatePageCache, nullptr},
      {"direct io", {}, {.direct_io = true, .mode = pbrpc::KEEP_ALWAYS}, PageCachePolicy::kInvalidatePageCache, nullptr},
      {"pre-open", {}, {.preopen = true, .mode = pbrpc::KEEP_ALWAYS}, PageCachePolicy::kInvalidatePageCache, nullptr},
      {"flush always", {}, {.mode = pbrpc::FLUSH_ALWAYS}, PageCachePolicy::kInvalidatePageCache, nullptr},
      {"keep always", {}, {.mode = pbrpc::KEEP_ALWAYS}, PageCachePolicy::kKeepPageCache,
       "/lowlevel/page_cache/keep_by_policy"},
      {"the old keep flag", {}, {.mode = pbrpc::USE_HEURISTIC, .obsolete_keep = true},
       PageCachePolicy::kKeepPageCache, "/lowlevel/page_cache/keep_by_policy"},
      {"changed before the mount", {}, {.ctime_s = 1'000, .mount_time_ms = 1'001'000},
       PageCachePolicy::kKeepPageCache, "/lowlevel/page_cache/keep_by_mount_time"},
      // Another client's change may have come after the mount in its second.
      {"changed in the mount's second", {}, {.ctime_s = 1'000, .mount_time_ms = 1'000'001},
       PageCachePolicy::kInvalidatePageCache, nullptr},
      {"changed at the mount", {}, {.ctime_s = 1'000, .mount_time_ms = 1'000'000},
       PageCachePolicy::kInvalidatePageCache, nullptr},
      {"first open", {}, {.mode = pbrpc::USE_HEURISTIC}, PageCachePolicy::kInvalidatePageCache, nullptr},
      {"unchanged since an earlier second", {{.now_ms = 9'000'000}}, {.mode = pbrpc::USE_HEURISTIC},
       PageCachePolicy::kKeepPageCache, "/lowlevel/page_cache/keep_by_open_time"},
      {"an unset mode is the heuristic", {{.now_ms = 9'000'000}}, {}, PageCachePolicy::kKeepPageCache,
       "/lowlevel/page_cache/keep_by_open_time"},
      {"the same second", {{.now_ms = 10'000'500}}, {.now_ms = 10'000'900}, PageCachePolicy::kInvalidatePageCache,
       nullptr},
      {"another size", {{.now_ms = 9'000'000}}, {.size = 101}, PageCachePolicy::kInvalidatePageCache, nullptr},
      {"another epoch", {{.now_ms = 9'000'000}}, {.epoch = 1}, PageCachePolicy::kInvalidatePageCache, nullptr},
      {"changed since the last open", {{.now_ms = 9'000'000}}, {.ctime_s = 9'000},
       PageCachePolicy::kInvalidatePageCache, nullptr},
      {"changed in the second of the last open", {{.now_ms = 9'000'500}}, {.ctime_s = 9'000},
       PageCachePolicy::kInvalidatePageCache, nullptr},
      {"another file's earlier open", {{.file_id = 8, .now_ms = 9'000'000}}, {},
       PageCachePolicy::kInvalidatePageCache, nullptr},
  };
  int64_t next_file = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case has files of its own.
    const int64_t base = next_file;
    next_file += 10;
    auto decide = [&](const Open& open) {
      // Set anew for each call, so the one case that forces direct IO does not reach into the
      // next.
      ScopedTunable force("force-disable-page-cache", open.force_disable ? "true" : "false");
      pbrpc::openResponse response;
      // With mode 0 the policy is not touched, so the answer has none at all unless the old keep
      // flag creates it below.
      if (open.mode != 0) {
        response.mutable_effective_io_policy()->set_keep_page_cache_mode(
            static_cast<pbrpc::PageCacheMode>(open.mode));
      }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
      if (open.obsolete_keep) response.mutable_effective_io_policy()->set_obsolete_keep_page_cache(true);
#pragma GCC diagnostic pop
      pbrpc::Stat stat;
      stat.mutable_posix_attrs()->set_ctime_s(open.ctime_s);
      pbrpc::OSDWriteResponse size;
      size.set_size_in_bytes(open.size);
      size.set_truncate_epoch(open.epoch);
      open_test_global_ms.store(open.now_ms);
      // 0 has to stay 0, because that is how an open by name looks to the function; adding the
      // base would turn it into an open by id.
      const file_id_t file(open.file_id == 0 ? 0 : base + open.file_id);
      return operations_->DecideKeepPageCache(file, response, stat, open.mount_time_ms, open.direct_io, size,
                                              open.preopen);
    };
    for (const Open& earlier : c.earlier) decide(earlier);
    // Read after the earlier opens, which may raise the same counter, so that the difference
    // belongs to the open under test alone.
    const int64_t counted = c.counter != nullptr ? CounterValue(c.counter) : 0;
    EXPECT_EQ(decide(c.open), c.expected);
    if (c.counter != nullptr) {
      EXPECT_EQ(CounterValue(c.counter), counted + 1);
    }
  }
}

TEST_F(PageCacheDecisionTest, WithoutACacheTheLastOpensAreNotKept) {
  // The volume has to be started again for the changed option to count. The framework's own
  // TearDown at the end then stops this second volume.
  TearDown();
  cluster_.options().metadata_cache_size = 0;
  SetUp();
  pbrpc::openResponse response;
  pbrpc::Stat stat;
  stat.mutable_posix_attrs()->set_ctime_s(1);
  pbrpc::OSDWriteResponse size;
  open_test_global_ms.store(5'000'000);
  EXPECT_EQ(operations_->DecideKeepPageCache(file_id_t(9), response, stat, 0, false, size, false),
            PageCachePolicy::kInvalidatePageCache);
  // With a cache this open would keep the pages: size and epoch are the same, the second moved
  // from 5,000 to 9,000, and the ctime of 1 lies before both. The answer to invalidate therefore
  // shows that the first open was not recorded.
  open_test_global_ms.store(9'000'000);
  EXPECT_EQ(operations_->DecideKeepPageCache(file_id_t(9), response, stat, 0, false, size, false),
            PageCachePolicy::kInvalidatePageCache);
}

// The real wall clock, for the doubles' capabilities under a fake clock.
int64_t PreOpenTestGlobalTimeMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Pre-opens of a volume whose configuration names a file-name pattern,
// under a fake clock that stands still: the pattern detector's windows
// (a pre-open too early or too late for its open) see no time pass however
// starved the run, and the volume's timers are timers the test steps.  The
// clock stands at the steady time of the start, so that the process's timer
// wheel sees no jump; the global time stays the wall clock's, by which the
// storage double checks the capabilities that the metadata double hands out.
class InodeOperationsPreOpenTest : public InodeOperationsOpenTest {
 protected:
  void SetUp() override {
    // Has to be read before the fake clock goes in, while GetClock still gives the real steady
    // time.
    const int64_t steady_ms = GetClock()->GetSteadyCoarseTimeMs();
    InstallFakeClock();
    SetFakeTimeMs(steady_ms);
    SetGlobalTimeSource(&PreOpenTestGlobalTimeMs);
    // In place before StartVolume, so that the timers the volume creates are those the test steps.
    timer_scope_.emplace(&timers_);
    pbrpc::VolumeConfiguration configuration;
    // For frame_0007.exr the groups are "frame_", "0007" and ".exr", so match index 2 points to
    // the number. The configuration must be with the service before the volume starts, which is
    // when the prefetch engine is set up.
    configuration.mutable_prefetch_configuration()->set_file_name_regex(R"(^(.*?)([0-9]+)(\.exr)$)");
    configuration.mutable_prefetch_configuration()->set_regex_match_index(2);
    cluster_.metadata().SetVolumeConfiguration(cluster_.metadata().volume_uuid(), configuration);
    StartVolume();
  }
  void TearDown() override {
    // The volume goes first, as it still uses the timers and both clocks; those are then taken
    // away in the reverse of the order in SetUp.
    StopVolume();
    timer_scope_.reset();
    SetGlobalTimeSource(nullptr);
    FakeClock::Shutdown();
  }

  testing_support::SteppedTimers timers_;
  std::optional<ScopedDefaultTimer> timer_scope_;
};

// Opening a numbered sequence in order pre-opens its next names, whose
// opens then need no service call.  Each open's pre-opens, and the data
// prefetch of every file they opened, end before the next open: the next
// open then meets a pre-opened file that nothing else holds.
TEST_F(InodeOperationsPreOpenTest, OpeningASequenceInOrderPreOpensTheNextNames) {
  ASSERT_TRUE(volume_->has_filename_prefetch());
  // The counter may already have risen in other tests of the process, so the test works with the
  // difference from here.
  const int64_t prefetches_done = CounterValue("/file/prefetches_successful");
  const int64_t directory = cluster_.metadata().MakeDirectory(1, "shot");
  std::vector<int64_t> ids;
  char name[32];
  // Only the first seven names are opened. The files after them are there so that the pre-opens of
  // following names find something to open.
  for (int i = 1; i <= 24; ++i) {
    std::snprintf(name, sizeof(name), "frame_%04d.exr", i);
    ids.push_back(cluster_.metadata().MakeFile(directory, name));
  }
  // The pre-opens ask by name (the opens of the test by id).
  auto pre_open_requests = [&] {
    int64_t count = 0;
    for (const pbrpc::CreateOrOpenRequest& request : cluster_.metadata().open_requests()) {
      count += request.file_name().empty() ? 0 : 1;
    }
    return count;
  };
  // Keeps each opened file held until the end, so the files are not closed between the opens of
  // the sequence.
  std::vector<std::unique_ptr<FileHandle>> handles;
  auto open_in_order = [&](int i) {
    std::snprintf(name, sizeof(name), "frame_%04d.exr", i);
    const int64_t id = operations_->Lookup(0, file_id_t(directory), name).attributes->stat.file_id();
    handles.push_back(OpenById(id, kOpenTestReadOnly));
    // These two waits come in this order because the number of requests is final only once no
    // pre-open is pending; after that, the data prefetches have a fixed count to reach. An ASSERT
    // in a lambda leaves just the lambda, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(WaitUntil([&] { return !operations_->HasPendingOperations(); }));
    ASSERT_TRUE(WaitUntil([&] {
      return CounterValue("/file/prefetches_successful") - prefetches_done >= pre_open_requests();
    }));
  };
  for (int i = 1; i <= 6; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NO_FATAL_FAILURE(open_in_order(i));
  }
  // ids counts from 0, so ids[6] is frame_0007.exr, which the test has not opened yet; only a
  // pre-open can be holding it.
  ASSERT_NE(volume_->MaybeGetFileInfo(file_id_t(ids[6]), false), nullptr) << "the next name is held";
  // Requests for the seventh file, which only its pre-open sent.
  auto requests_for_seventh = [&] {
    int count = 0;
    for (const pbrpc::CreateOrOpenRequest& request : cluster_.metadata().open_requests()) {
      if (request.open_file_id() == ids[6] || request.file_name() == "frame_0007.exr") {
        ++count;
        // Pre-opens read, with umask 0.
        EXPECT_EQ(request.flags(), static_cast<uint32_t>(kOpenTestReadOnly));
        EXPECT_EQ(request.umask(), 0u);
      }
    }
    return count;
  };
  EXPECT_EQ(requests_for_seventh(), 1);
  EXPECT_GE(CounterValue("/file/prefetches_successful") - prefetches_done, 1);
  ASSERT_NO_FATAL_FAILURE(open_in_order(7));
  ASSERT_NE(handles.back(), nullptr);
  // Still the one request from the pre-open: opening the seventh file by its id was served from
  // the file already held.
  EXPECT_EQ(requests_for_seventh(), 1);
  // The seventh open pre-opened further names: they end before the volume
  // goes with the test.
  handles.clear();
  EXPECT_TRUE(WaitUntil([&] { return !operations_->HasPendingOperations(); }));
}

TEST_F(InodeOperationsOpenTest, TheVolumeConfigurationDecidesWhetherFileNamesArePrefetched) {
  // One volume configuration with the service type and switch it runs under; engine says whether
  // file names should be prefetched.
  struct Case {
    const char* label;
    const char* expression;  // null: no prefetch configuration
    bool with_index;
    int32_t service_type;
    bool disabled;
    bool engine;
  };
  // Sound, but too long to search names with.
  const std::string too_long = "^(" + std::string(117, 'x') + ")([0-9]+)$";
  const Case cases[] = {
      {"configured", "^(.*?)([0-9]+)$", true, 20, false, true},
      {"a proxy for users", "^(.*?)([0-9]+)$", true, 24, false, true},
      {"not configured", nullptr, true, 20, false, false},
      {"without group", "^(.*?)([0-9]+)$", false, 20, false, false},
      {"an empty expression", "", true, 20, false, false},
      {"an expression that does not compile", "([0-9]+", true, 20, false, false},
      {"an expression longer than 128 bytes", too_long.c_str(), true, 20, false, false},
      {"an API proxy", "^(.*?)([0-9]+)$", true, 21, false, false},
      {"switched off", "^(.*?)([0-9]+)$", true, 20, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Stops the volume of the fixture or of the round before, since each case needs one started
    // under its own configuration. The last one is left to the fixture.
    TearDown();
    pbrpc::VolumeConfiguration configuration;
    if (c.expression != nullptr) {
      configuration.mutable_prefetch_configuration()->set_file_name_regex(c.expression);
      if (c.with_index) configuration.mutable_prefetch_configuration()->set_regex_match_index(2);
    }
    cluster_.metadata().SetVolumeConfiguration(cluster_.metadata().volume_uuid(), configuration);
    // The switch, the log capture and the service type are all in place before Start, because the
    // decision and its log line come while the volume starts.
    ScopedTunable disabled("disable_file_pre_open", c.disabled ? "true" : "false");
    ScopedLogCapture log;
    volume_ = cluster_.MakeVolume();
    volume_->set_service_type(c.service_type);
    volume_->Start("volume-76");
    operations_ = volume_->GetInodeOperations();
    EXPECT_EQ(volume_->has_filename_prefetch(), c.engine);
    // Compares text, since the case holds a literal; the log must quote the rejected expression as
    // it was configured.
    if (std::string(c.label) == "an expression that does not compile") {
      EXPECT_TRUE(log.Contains("File prefetching disabled because of an invalid regular expression in the volume "
                               "configuration ('([0-9]+')"));
    }
    // Comparing pointers is enough here: the case stores this very pointer, and too_long is
    // constant and outlives the table.
    if (c.expression == too_long.c_str()) {
      EXPECT_TRUE(log.Contains("File prefetching disabled because of an invalid regular expression in the volume "
                               "configuration ('" + too_long + "')"));
    }
  }
}

}  // namespace
}  // namespace velmora

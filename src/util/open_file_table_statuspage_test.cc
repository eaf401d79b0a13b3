/*
 * Drives the open-file table through its public calls and checks the tree of counters it builds,
 * in which a file record hangs under a directory, a process, a user and a volume. Opening a file
 * takes the caller's identity from the context set on the thread, finds or makes the nodes above
 * the record and counts the open along the chain; closing the record takes it back. Around that
 * path the tests cover directory names, re-keying, metrics, the details stored on a record and
 * misuse that ends the process. Fake time makes durations and stamps exact, and a caller context
 * must be in place before an open that should join the tree.
 */
#include "util/open_file_table_statuspage.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data/STORAGESERVICE.pb.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metrics/counter_metrics.h"
#include "metrics/histogram_metric.h"
#include "tests/support/caller_context.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "time/clock.h"

namespace velmora {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using testing_support::ScopedCallerContext;
using Node = std::shared_ptr<HierarchicalCounter>;

// Each test gets its own table in page_, so keys such as "V:1" can be used again from test to test
// without meeting an earlier record.
class OpenFileTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallFakeClock();
    // Opens that don't move the clock happen at 10000 ms, the base from which the open duration is
    // worked out later.
    SetFakeTimeMs(10000);
  }
  void TearDown() override { FakeClock::Shutdown(); }

  // Opens `key` as uid 1000, pid 77 ("cat") with an optional path.
  std::shared_ptr<OpenFileInfo> Open(const std::string& key, const std::string* path = nullptr,
                                     int64_t parent_id = 0, bool created = false) {
    // The context lasts only for this call. Tests therefore close records with no caller set, and
    // the counts must still come off the nodes the open was charged to.
    ScopedCallerContext caller(1000, 77, "alice", "cat");
    // With no path, a parent id of 0 lets an installed resolver name the directory, while any
    // other id used here identifies the directory by itself.
    return page_.AddOpenFile(key, file_id_t(parent_id), path, created, {"reg1:7861"});
  }

  // The chain above a record: directory, process, user, volume.
  static std::vector<Node> Ancestors(const Node& node) {
    // The node itself is left out and the nearest ancestor comes first, so for a record in the
    // tree index 0 is its directory, 1 its process and 3 its volume.
    std::vector<Node> chain;
    for (Node parent = node->GetParent(); parent != nullptr; parent = parent->GetParent()) {
      chain.push_back(parent);
    }
    return chain;
  }

  OpenFileTableStatusPage page_;
};

TEST_F(OpenFileTableTest, DirectoryAndFileNamesFromThePath) {
  const struct {
    const char* path;
    const char* directory;
    const char* file;
  } kCases[] = {
      {"/a/b/c.txt", "/a/b/", "c.txt"},
      {"c.txt", "/", "c.txt"},
      {"/c.txt", "/", "c.txt"},
  };
  std::vector<std::shared_ptr<OpenFileInfo>> records;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const std::string path = c.path;
    // The number grows with the vector, giving "V:1", "V:2" and "V:3". Separate keys are needed
    // because opening a known key returns the existing record.
    records.push_back(Open("V:" + std::to_string(records.size() + 1), &path));
    EXPECT_EQ(records.back()->GetName(), c.file);
    ASSERT_NE(records.back()->GetParent(), nullptr);
    EXPECT_EQ(records.back()->GetParent()->GetName(), c.directory);
    EXPECT_EQ(records.back()->GetParent()->type(), HierarchicalCounter::kDirectory);
  }
  // "c.txt" and "/c.txt" share the directory "/".
  EXPECT_EQ(records[1]->GetParent(), records[2]->GetParent());
  // Nodes are compared by pointer, which tells a shared node from two nodes that merely have equal
  // names.
  EXPECT_NE(records[0]->GetParent(), records[1]->GetParent());
}

// A resolver returns path components with the file's name last. The directory is built from the
// others, skipping "", "." and "..", so {"", ".", "..", "x", "f"} gives "/x/"; ".." does not
// remove a component. An incomplete answer puts "..." in front.
TEST_F(OpenFileTableTest, DirectoryKeysFromThePathResolver) {
  const struct {
    std::vector<std::string> components;
    bool complete;
    const char* directory;
  } kCases[] = {
      {{"a", "b", "c.txt"}, true, "/a/b/"},
      {{"a", "b", "c.txt"}, false, ".../a/b/"},
      {{"", ".", "..", "x", "f"}, true, "/x/"},
      {{"f"}, true, "/"},
      {{"f"}, false, ".../"},
      {{}, true, "/"},
  };
  std::vector<std::tuple<std::string, int64_t, int64_t>> calls;
  // The resolver reads this pointer when it is called, so it must be set before the first open. It
  // stays on `resolution` after the loop, and later edits there change the answer without
  // installing a new resolver.
  const OpenFileTableStatusPage::PathResolution* answer = nullptr;
  OpenFileTableStatusPage::PathResolution resolution;
  page_.SetPathResolver([&](const std::string& volume, int64_t zero, int64_t file_id) {
    calls.emplace_back(volume, zero, file_id);
    return *answer;
  });
  // Ids run from 100 to 105, one fresh key per case, so that each open creates a record and has to
  // ask for its directory.
  int64_t id = 100;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.directory);
    resolution.components = c.components;
    resolution.complete = c.complete;
    answer = &resolution;
    const std::string key = "vol:" + std::to_string(id);
    auto record = Open(key);
    ASSERT_FALSE(calls.empty());
    // The key is split at the colon: "vol:100" must reach the resolver as volume "vol" and id 100,
    // with 0 between them.
    EXPECT_EQ(calls.back(), std::make_tuple(std::string("vol"), int64_t{0}, id));
    EXPECT_EQ(record->GetParent()->GetName(), c.directory);
    // The file's own name comes later, from the analysis pass.
    EXPECT_EQ(record->GetName(), "");
    EXPECT_EQ(page_.ResolveFileName(key), c.components.empty() ? "" : c.components.back());
    ++id;
  }
  resolution.components = {"a", ".", "", "b"};
  resolution.complete = true;
  // Here the key stands for the directory itself, so the last component is kept: {"a", ".", "",
  // "b"} gives "/a/b/", whereas opening a file with that answer would drop "b" as its name.
  EXPECT_EQ(page_.ResolveDirectoryPath("vol:5"), "/a/b/");
  // The largest signed 64-bit id is still accepted. The list below holds the next number up, which
  // must be refused rather than wrapped or clamped.
  EXPECT_EQ(page_.ResolveFileName("vol:9223372036854775807"), "b");
  EXPECT_EQ(calls.back(),
            std::make_tuple(std::string("vol"), int64_t{0}, std::numeric_limits<int64_t>::max()));
  // A key whose id is not exactly a number names no file: its leading digits
  // (or 0) would name another one.
  const size_t asked = calls.size();
  for (const char* key : {"nocolon", "vol:", "vol:-17", "vol: 17", "vol:+17", "vol:17x", "vol:1:2",
                          "vol:9223372036854775808"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(page_.ResolveFileName(key), "");
    EXPECT_EQ(page_.ResolveDirectoryPath(key), "");
  }
  // An unchanged call count shows that bad keys are turned away before the resolver is asked, not
  // merely that its answer is dropped.
  EXPECT_EQ(calls.size(), asked);
  // Opened under such a key, the file's directory is its parent id's.
  auto odd = Open("vol:12x");
  EXPECT_EQ(calls.size(), asked);
  EXPECT_EQ(odd->GetParent()->GetName(), "");
}

TEST_F(OpenFileTableTest, WithoutResolverTheDirectoryIsTheParentId) {
  EXPECT_EQ(page_.ResolveFileName("vol:17"), "");
  EXPECT_EQ(page_.ResolveDirectoryPath("vol:17"), "");
  // Parent ids tell directories apart when there is no name: 42 is used twice and must give one
  // node, 43 another, although the names are all empty.
  auto first = Open("V:1", nullptr, 42);
  auto second = Open("V:2", nullptr, 42);
  auto third = Open("V:3", nullptr, 43);
  EXPECT_EQ(first->GetParent(), second->GetParent());
  EXPECT_NE(first->GetParent(), third->GetParent());
  EXPECT_EQ(first->GetParent()->GetName(), "");
  EXPECT_FALSE(first->GetParent()->IsNameResolved());
  // A parent id given means the resolver is not asked either.
  int calls = 0;
  // This answer would place the file in "/", so asking the resolver by mistake would also show up
  // as a different parent node.
  page_.SetPathResolver([&calls](const std::string&, int64_t, int64_t) {
    ++calls;
    return OpenFileTableStatusPage::PathResolution{{"x"}, true};
  });
  EXPECT_EQ(Open("V:4", nullptr, 42)->GetParent(), first->GetParent());
  EXPECT_EQ(calls, 0);
}

TEST_F(OpenFileTableTest, OpensCountOnTheRecordAndEveryAncestorUntilClosed) {
  const std::string path = "/d/f";
  auto record = Open("V:1", &path);
  // A second open of the same key adds to the existing record instead of replacing it, and each
  // open needs a Close of its own.
  auto again = Open("V:1", &path);
  ASSERT_EQ(record, again);
  const std::vector<Node> chain = Ancestors(record);
  ASSERT_EQ(chain.size(), 4u);
  EXPECT_EQ(chain[0]->type(), HierarchicalCounter::kDirectory);
  EXPECT_EQ(chain[1]->type(), HierarchicalCounter::kProcess);
  EXPECT_EQ(chain[2]->type(), HierarchicalCounter::kUser);
  EXPECT_EQ(chain[3]->type(), HierarchicalCounter::kVolume);
  // Labels run from the volume down to the file, the reverse of the order in Ancestors. The volume
  // "V" is the part of the key before the colon.
  EXPECT_THAT(record->GetLabels(), ElementsAre("V", "alice", "cat", "/d/", "f"));
  EXPECT_EQ(record->GetOpenFiles(), 2);
  for (const Node& node : chain) EXPECT_EQ(node->GetOpenFiles(), 2);
  // Open files fall again on close, but this total does not: it still reads 2 after both closes
  // and the later create.
  EXPECT_EQ(chain[1]->GetTotal(kActivityFileOpens), 2);

  record->Close();
  EXPECT_EQ(record->GetOpenFiles(), 1);
  for (const Node& node : chain) EXPECT_EQ(node->GetOpenFiles(), 1);
  record->Close();
  for (const Node& node : chain) EXPECT_EQ(node->GetOpenFiles(), 0);

  // A create counts as a create, not as an open.
  auto created = Open("V:2", &path, 0, /*created=*/true);
  EXPECT_EQ(chain[1]->GetTotal(kActivityFileCreates), 1);
  EXPECT_EQ(chain[1]->GetTotal(kActivityFileOpens), 2);
  // The directory node outlives its last close: with no analysis pass in between, a new file in
  // "/d/" finds the same node, now back at zero.
  EXPECT_EQ(created->GetParent(), chain[0]);
}

TEST_F(OpenFileTableTest, CallerIdentityNamesTheUserAndProcessNodes) {
  // An empty user name falls back to the uid, 1000 giving "1000", except that uid 0 and the
  // largest uid read "unknown". A missing process name falls back to the pid, and pid -1 becomes
  // "unknownX".
  const struct {
    uint32_t uid;
    int32_t pid;
    const char* user;
    const char* process;
    const char* user_label;
    const char* process_label;
  } kCases[] = {
      {1000, 5, "", "ls", "1000", "ls"},
      {UINT32_MAX, -1, "", nullptr, "unknown", "unknownX"},
      {0, 6, "", nullptr, "unknown", "6"},
      {1001, 7, "bob", nullptr, "bob", "7"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.user_label);
    ScopedCallerContext caller(c.uid, c.pid, c.user, c.process);
    // The process node is what comes back, which is why the directory and file labels are empty.
    Node process = page_.EstablishHierarchy(&caller, "vol", 10000);
    EXPECT_THAT(process->GetLabels(), ElementsAre("vol", c.user_label, c.process_label, "", ""));
    EXPECT_EQ(process->id(), c.pid);
    // Node ids are signed 32-bit, so a uid of UINT32_MAX is stored as -1.
    EXPECT_EQ(process->GetParent()->id(), static_cast<int32_t>(c.uid));
    // Every pid seen has a display name, its number until it is resolved.
    std::string name;
    // This map is separate from the node labels: pid 5 is labelled "ls" by its context, yet its
    // entry here is "5".
    EXPECT_TRUE(page_.process_names().Lookup(c.pid, &name));
    EXPECT_EQ(name, std::to_string(c.pid));
  }
  // The same caller finds the same nodes.
  ScopedCallerContext caller(1000, 5, "", "ls");
  // The two times differ on purpose: time must play no part in finding a node.
  EXPECT_EQ(page_.EstablishHierarchy(&caller, "vol", 10000),
            page_.EstablishHierarchy(&caller, "vol", 20000));
}

TEST_F(OpenFileTableTest, ThreadsWithoutContextRegisterOutsideTheTree) {
  const std::string path = "/d/f";
  // No context is set on this thread, so the path is not used for a name or a directory, but the
  // record still counts its own open.
  auto record = page_.AddOpenFile("V:1", file_id_t(0), &path, false, {});
  EXPECT_EQ(record->GetParent(), nullptr);
  EXPECT_EQ(record->GetOpenFiles(), 1);
  EXPECT_EQ(record->GetName(), "");
  // With no caller to charge, these calls must simply return. The process node made afterwards for
  // a real caller starts with all its counters at zero.
  page_.RecordStat("V");
  page_.RecordDelete("V");
  page_.RecordReaddir("V");
  ScopedCallerContext caller(1000, 77, "alice", "cat");
  Node process = page_.EstablishHierarchy(&caller, "V", 10000);
  EXPECT_TRUE(process->GetCounters().IsZero());
}

TEST_F(OpenFileTableTest, DeletesStatsAndReaddirsCountOnTheCallersProcess) {
  // This context must cover the calls below, since they are given just a volume and take the user
  // and process from the thread.
  ScopedCallerContext caller(1000, 77, "alice", "cat");
  SetFakeTimeMs(12345);
  page_.RecordDelete("V");
  page_.RecordStat("V");
  page_.RecordStat("V");
  page_.RecordReaddir("V");
  Node process = page_.EstablishHierarchy(&caller, "V", 12345);
  EXPECT_EQ(process->GetTotal(kActivityFileDeletes), 1);
  EXPECT_EQ(process->GetTotal(kActivityStats), 2);
  EXPECT_EQ(process->GetTotal(kActivityReaddirs), 1);
  EXPECT_EQ(process->GetLastUpdateMs(), 12345);
  // The user and volume get them from the analysis pass.
  EXPECT_TRUE(process->GetParent()->GetCounters().IsZero());
}

TEST_F(OpenFileTableTest, ReKeyingMovesTheRecord) {
  auto record = Open("V:1");
  page_.RegisterNewFileId("V:1", "V:2");
  {
    // The key can change while the record is open, so it is read under the record's mutex. The
    // block releases the lock before the table is used again.
    MutexLock lock(&record->mutex());
    EXPECT_EQ(record->file_key(), "V:2");
  }
  EXPECT_EQ(Open("V:2"), record);
  EXPECT_EQ(record->GetOpenFiles(), 2);
  {
    ScopedLogCapture log;
    // The old key no longer leads to the record, so this only logs. The two opens counted so far
    // are left for the two closes below.
    page_.DeregisterOpenFile("V:1");
    EXPECT_TRUE(log.Contains("Deregistering unknown open file V:1"));
  }
  record->Close();
  record->Close();
  EXPECT_EQ(record->GetOpenFiles(), 0);
}

// A record re-keyed onto a key that has a record stays out of the map; its
// close must end its own open, not the other record's.
TEST_F(OpenFileTableTest, ReKeyingOntoATakenKeyKeepsBothCountsRight) {
  // Different directories keep the two records' counts apart at that level, while the shared
  // caller joins them at the process and above.
  const std::string path_a = "/a/x";
  const std::string path_b = "/b/y";
  auto moved = Open("V:1", &path_a);
  auto resident = Open("V:2", &path_b);
  page_.RegisterNewFileId("V:1", "V:2");
  EXPECT_EQ(Open("V:2", &path_b), resident);
  EXPECT_EQ(resident->GetOpenFiles(), 2);

  ScopedLogCapture log;
  moved->Close();
  // The moved record now carries the key "V:2" without being the one mapped there, so its close
  // logs once and leaves the resident alone. The process goes from three opens to two.
  EXPECT_EQ(log.Count("Deregistering unknown open file V:2"), 1);
  EXPECT_EQ(resident->GetOpenFiles(), 2);
  EXPECT_EQ(moved->GetOpenFiles(), 0);
  for (const Node& node : Ancestors(moved)) {
    // Only the directory can be expected at zero, because the nodes above it also hold the
    // resident's opens.
    if (node->type() == HierarchicalCounter::kDirectory) {
      EXPECT_EQ(node->GetOpenFiles(), 0);
    }
  }
  // The process and above hold only the resident's two opens.
  EXPECT_EQ(Ancestors(resident)[1]->GetOpenFiles(), 2);
}

TEST_F(OpenFileTableTest, UnderlayIsSetOnlyForOpenFiles) {
  auto record = Open("V:1");
  ScopedLogCapture log;
  // An underlay for a key that isn't open is dropped without a log line, unlike deregistering such
  // a key.
  page_.RegisterUnderlay("V:404", "underlay-1");
  page_.RegisterUnderlay("V:1", "underlay-2");
  EXPECT_TRUE(log.lines().empty());
  MutexLock lock(&record->mutex());
  EXPECT_EQ(record->underlay_file_id(), "underlay-2");
}

TEST_F(OpenFileTableTest, CloseRecordsOpenTimeAndFilesWithoutIo) {
  // Both metrics are looked up by name, not taken from page_, so they may already hold values from
  // other tests. The checks compare differences for that reason.
  auto* kept_open = MetricByName<HistogramMetric>("/client/file_kept_open_duration");
  auto* without_io = MetricByName<CounterMetric>("/client/closed_file_without_io");
  ASSERT_NE(kept_open, nullptr);
  ASSERT_NE(without_io, nullptr);

  auto idle = Open("V:1");
  SetFakeTimeMs(12500);
  const int64_t sum_before = kept_open->SampleSum();
  const int64_t samples_before = SampleCount(kept_open);
  const int64_t without_io_before = without_io->Value();
  idle->Close();
  // Opened at 10000 ms and closed at 12500 ms, the file was open for 2500 ms; the histogram holds
  // nanoseconds, hence 2,500,000,000.
  EXPECT_EQ(kept_open->SampleSum() - sum_before, 2'500'000'000);
  EXPECT_EQ(SampleCount(kept_open) - samples_before, 1);
  EXPECT_EQ(without_io->Value() - without_io_before, 1);

  auto busy = Open("V:2");
  // One finished IO is enough to keep the file out of the count of files closed without IO.
  busy->RecordIo(10);
  busy->EndIo();
  busy->Close();
  EXPECT_EQ(without_io->Value() - without_io_before, 1);
}

TEST_F(OpenFileTableTest, RecordSettersKeepWhatTheyAreGiven) {
  auto record = Open("V:1");
  pbrpc::FileLayout layout;
  layout.set_version(3);
  layout.add_segment();
  // Set before the updates below so that the empty error checked there proves a capability update
  // clears it.
  record->SetLastUpdateError("renewal failed");
  const struct {
    int32_t mode;
    const char* shown;
  } kModes[] = {{pbrpc::FileAccessCapability::READ_ONLY, "R/O"},
                {pbrpc::FileAccessCapability::READ_WRITE, "R/W"},
                {pbrpc::FileAccessCapability::READ_WRITE_NO_EXTEND, "R/W"},
                {pbrpc::FileAccessCapability::READ_ONLY_FROZEN, "R/W"}};
  for (const auto& m : kModes) {
    // A different time for each mode shows that the update stamp is taken from the clock anew on
    // each call.
    SetFakeTimeMs(20000 + m.mode);
    record->UpdateCapabilityInfo(99000, m.mode, layout, "https://host/obj", 88000);
    // These getters are read with the record's mutex held, while the setters are called without
    // it. The lock ends with each pass of the loop, before the next setter call.
    MutexLock lock(&record->mutex());
    EXPECT_EQ(record->access_mode(), m.shown);
    EXPECT_EQ(record->last_update_error(), "");
    EXPECT_EQ(record->capability_updated_ms(), 20000 + m.mode);
  }
  {
    MutexLock lock(&record->mutex());
    EXPECT_EQ(record->capability_expires_ms(), 99000);
    EXPECT_EQ(record->layout().version(), 3);
    EXPECT_EQ(record->layout().segment_size(), 1);
    EXPECT_EQ(record->external_location(), "https://host/obj");
    EXPECT_EQ(record->location_expires_ms(), 88000);
  }

  record->SetEcStateInfo(2, "state two");
  record->SetEcLeaseInfo(0, "lease zero");
  record->SetEcLeaseInfo(1, "lease one");
  pbrpc::FileEncryptionContext encryption;
  encryption.set_file_encryption_method(pbrpc::AES_XTS_256);
  record->SetEncryptionContext(encryption);
  {
    MutexLock lock(&record->mutex());
    EXPECT_EQ(record->GetEcStateInfo(2), "state two");
    // An index that was never set reads as an empty string, even when a higher one has been
    // filled.
    EXPECT_EQ(record->GetEcStateInfo(1), "");
    EXPECT_TRUE(record->HasEcState());
    EXPECT_EQ(record->EcLeaseCount(), 2u);
    EXPECT_EQ(record->GetEcLeaseInfo(1), "lease one");
    EXPECT_EQ(record->encryption().file_encryption_method(), pbrpc::AES_XTS_256);
  }

  record->SetAccessPattern(3, AccessPattern::Sequential, 8);
  // Repeating the pattern replaces the horizon, 8 by 9, but is not a pattern change, so the count
  // stays at 1 until a different pattern arrives below.
  record->SetAccessPattern(3, AccessPattern::Sequential, 9);
  {
    MutexLock lock(&record->mutex());
    EXPECT_THAT(record->pattern(), ElementsAre(0, 0, 0, 3));
    EXPECT_THAT(record->prefetch_horizons(), ElementsAre(0, 0, 0, 9));
  }
  EXPECT_EQ(record->GetPatternChanges(), 1);
  record->SetAccessPattern(0, AccessPattern::Random, 0);
  EXPECT_EQ(record->GetPatternChanges(), 2);

  google::protobuf::RepeatedPtrField<osd::Lock> locks;
  osd::Lock* lock = locks.Add();
  lock->set_owner_id("uuid/12:3");
  lock->set_offset(5);
  record->UpdateLocks(locks, 7000);
  // A timeout of 0 means there is no new value: 7000 stays.
  record->SetLocksTimeout(0);
  {
    MutexLock held(&record->mutex());
    ASSERT_EQ(record->locks().size(), 1u);
    EXPECT_EQ(record->locks()[0].owner_id(), "uuid/12:3");
    EXPECT_EQ(record->locks_timeout_ms(), 7000);
  }
  record->SetLocksTimeout(8000);
  // The lock list is replaced as a whole, so an empty one clears it, while the timeout of 0 again
  // leaves the stored 8000 in place.
  record->UpdateLocks({}, 0);
  {
    MutexLock held(&record->mutex());
    EXPECT_TRUE(record->locks().empty());
    EXPECT_EQ(record->locks_timeout_ms(), 8000);
  }
}

// The obsolete fields are still read, so the test sets them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
TEST_F(OpenFileTableTest, IoPolicyText) {
  // Builds each policy inside the table from a fresh message, so fields a case doesn't set keep
  // their defaults.
  const auto policy_with = [](auto set) {
    pbrpc::IoPolicy policy;
    set(&policy);
    return policy;
  };
  const struct {
    pbrpc::IoPolicy policy;
    int32_t flags;
    const char* text;
  } kCases[] = {
      {pbrpc::IoPolicy(), 0,
       "O_DIRECT: ENABLE_ALWAYS, O_SYNC: ENABLE_ALWAYS, <br>Implicit locking: NO_LOCKING, "
       "<br>Invalidate page cache on open: yes"},
      {policy_with([](pbrpc::IoPolicy* p) {
         p->set_direct_io(pbrpc::DISABLE_ALWAYS);
         p->set_sync_writes(pbrpc::AS_REQUESTED);
         p->set_implicit_locking_mode(pbrpc::IO_BLOCKING);
         // The text asks the opposite question: keeping the page cache means not invalidating it
         // on open, so true prints "no".
         p->set_obsolete_keep_page_cache(true);
       }),
       16,
       "O_DIRECT: DISABLE_ALWAYS, O_SYNC: AS_REQUESTED, <br>Implicit locking: IO_BLOCKING, "
       "<br>Invalidate page cache on open: no"},
      {policy_with([](pbrpc::IoPolicy* p) {
         // The obsolete locking flag wins over the newer mode: FILE_NON_BLOCKING is printed
         // although IO_BLOCKING is set on the next line.
         p->set_obsolete_implicit_locking(true);
         p->set_implicit_locking_mode(pbrpc::IO_BLOCKING);
         p->set_obsolete_keep_page_cache(true);
         // For the page cache the order is reversed: once the newer mode is set its name is
         // printed, and the obsolete flag, which alone would give "no", is ignored.
         p->set_keep_page_cache_mode(pbrpc::FLUSH_ALWAYS);
       }),
       262144,
       "O_DIRECT: ENABLE_ALWAYS, O_SYNC: ENABLE_ALWAYS, <br>Implicit locking: FILE_NON_BLOCKING, "
       "<br>Invalidate page cache on open: FLUSH_ALWAYS"},
  };
  auto record = Open("V:1");
  for (const auto& c : kCases) {
    // The cases share one record, so each call must replace the earlier text and flags completely.
    record->SetIoPolicyText(c.policy, c.flags);
    MutexLock lock(&record->mutex());
    EXPECT_EQ(record->io_policy_text(), c.text);
    EXPECT_EQ(record->io_flags(), c.flags);
  }
}
#pragma GCC diagnostic pop

TEST_F(OpenFileTableTest, PageIdentityAndStyle) {
  EXPECT_EQ(OpenFileTableStatusPage::GetInstance(), OpenFileTableStatusPage::GetInstance());
  // The shared instance is a different object from the fixture's page, so the records opened in
  // these tests don't land in it.
  EXPECT_NE(OpenFileTableStatusPage::GetInstance(), &page_);
  EXPECT_EQ(page_.GetUri(), "/oft");
  EXPECT_EQ(page_.GetTitle(), "Open File Table");
  const std::string rule =
      "table.pattern_detector_table td {\n  padding-top: 0px;\n  padding-bottom: 0px;\n}";
  EXPECT_EQ(rule.size(), 78u);
  // A plain page with the same URI supplies the base style, and the rule must follow it directly,
  // with no separator and no newline at the end.
  EXPECT_EQ(page_.GetCss(), StatusServerPage(page_.GetUri(), "x").GetCss() + rule);
  EXPECT_THAT(page_.GetCss(), EndsWith(rule));
}

TEST(OpenFileTableDeathTest, CallerSideSlipsAreFatal) {
  OpenFileTableStatusPage page;
  // A death test runs its statement in a child process, so this page is still empty and usable for
  // the next check.
  EXPECT_DEATH(page.EstablishHierarchy(nullptr, "V", 0), "Expected OperationContext");
  // "V:1" was never opened, so there is no entry to move. Re-keying an unknown file ends the
  // process, whereas deregistering one only logs.
  EXPECT_DEATH(page.RegisterNewFileId("V:1", "V:2"), "erased");
}

}  // namespace
}  // namespace velmora

// The HTML form of "/oft" and the texts of a file's row.  Expected texts
// are written out from the page's description; names and other texts that
// others choose must come out escaped.

#include <limits>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "base/json.h"

#include "base/text.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "tests/support/caller_context.h"
#include "tests/support/threads.h"
#include "threads/timer_wheel.h"
#include "time/clock.h"
#include "util/open_file_table_renderers.h"
#include "util/open_file_table_statuspage.h"

namespace velmora {
namespace {

using ::testing::EndsWith;
using ::testing::Not;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::ScopedCallerContext;

// Large enough that times before it, such as the 2500 ms subtracted below, stay positive.
constexpr int64_t kOftHtmlNowMs = 1'700'000'000'000;

// Written out instead of taken from the page's code, so a changed column name or order fails the
// tests. It ends before the first row; a test appends its rows and the closing tag.
constexpr char kFileTableHead[] =
    "<table class=\"mainTable\"><tr><td style='font-weight: bold'>File ID</td>"
    "<td style='font-weight: bold'>Application Mode</td>"
    "<td style='font-weight: bold'>Effective IO settings</td>"
    "<td style='font-weight: bold'>IO</td>"
    "<td style='font-weight: bold'>Access Capability</td>"
    "<td style='font-weight: bold' title=\"fh=FileHandle s#=stream\">Workload Pattern</td>"
    "</tr>\n";

// `title` already contains the row count, as in "Volume (1)", because the page puts both into one
// cell.
std::string OftLevelHead(const std::string& title) {
  return "<table class=\"mainTable\"><tr><td style='font-weight: bold'>" + title +
         "</td><td style='font-weight: bold'>Total</td>"
         "<td style='font-weight: bold'>Throughput</td><td style='font-weight: bold'>IOPS</td>"
         "<td style='font-weight: bold'>File open/s</td>"
         "<td style='font-weight: bold'>File create/s</td>"
         "<td style='font-weight: bold'>File delete/s</td>"
         "<td style='font-weight: bold'>stat/s</td><td style='font-weight: bold'>readdir/s</td>"
         "<td style='font-weight: bold'>Open files</td></tr>\n";
}

// A row of a hierarchy table for a node without activity and one open file.
std::string OftQuietLevelRow(const std::string& first_cell) {
  // After the first cell come total and throughput, then six rates of 0 and the single open file.
  // `first_cell` goes in as it is, so a caller has to pass it already escaped.
  return "<tr class=\"mainTable\"><td>" + first_cell +
         "</td><td>0.00 bytes</td><td>0.00 bytes</td><td>0</td><td>0</td><td>0</td><td>0</td>"
         "<td>0</td><td>0</td><td>1</td></tr>\n";
}

// Stands in for a real detector and returns the status a test wrote as JSON text. The text "null"
// becomes a JSON null, a status without content. Text that is not valid JSON makes the parser
// throw.
class ScriptedDetector : public PatternDetectorStatus {
 public:
  explicit ScriptedDetector(std::string status) : status_(std::move(status)) {}
  nlohmann::json GetStatusJson() override { return nlohmann::json::parse(status_); }

 private:
  std::string status_;
};

class OpenFileTableHtmlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallFakeClock();
    SetFakeTimeMs(kOftHtmlNowMs);
  }
  void TearDown() override { FakeClock::Shutdown(); }

  // Opens a file as user 1000, "alice", from process 4242 with the name "<x>&", whose characters
  // have to come out escaped. The caller context lasts until this function returns, so it covers
  // AddOpenFile and nothing after it. Opening a key again adds an open to the record that is
  // already there.
  std::shared_ptr<OpenFileInfo> Open(const std::string& key, const std::string& path) {
    ScopedCallerContext caller(1000, 4242, "alice", "<x>&");
    return page_.AddOpenFile(key, file_id_t(0), &path, false, {"reg1:7861", "reg2:7861"});
  }

  // As a member of the fixture it is built before SetUp installs the fake clock and destroyed
  // after TearDown shuts the clock down. It also outlives whatever a test creates locally.
  OpenFileTableStatusPage page_;
};

TEST_F(OpenFileTableHtmlTest, StoppedTableListsOnlyTheOpenFiles) {
  // This table was never started, so it is not the running instance and the page begins directly
  // with the files.
  EXPECT_EQ(page_.GetHtmlBody(""),
            std::string("<h2>Files</h2>\n<b>Open files</b>: 0") + kFileTableHead + "</table>");
  // Opened twice, closed twice: neither listed nor counted.
  auto record = Open("V:1", "/d/f");
  // This open counts on the record returned above, so that one pointer has to be closed twice. At
  // an open count of 0 the page skips the record, whether or not its entry has been removed.
  Open("V:1", "/d/f");
  record->Close();
  record->Close();
  EXPECT_EQ(page_.GetHtmlBody(""),
            std::string("<h2>Files</h2>\n<b>Open files</b>: 0") + kFileTableHead + "</table>");
}

TEST_F(OpenFileTableHtmlTest, OneFileRowInFull) {
  auto record = Open("V:1", "/a&b/<f>.txt");
  pbrpc::FileLayout layout;
  // Two segments with one stripe each: devices 3, 5 and 7 in the first, 9 in the second. They have
  // to print as "0: [3, 5, 7]" and "1: [9]".
  layout.add_segment()->add_stripe()->add_device_id(3);
  layout.mutable_segment(0)->mutable_stripe(0)->add_device_id(5);
  layout.mutable_segment(0)->mutable_stripe(0)->add_device_id(7);
  layout.add_segment()->add_stripe()->add_device_id(9);
  // Updated 2.5 s ago, expiring in 90 s.
  SetFakeTimeMs(kOftHtmlNowMs - 2500);
  // The update time comes from the clock, which is why the clock is set back before this call and
  // forward again after it. The last argument, 0, leaves the location expiry unset, so the
  // capability's 90 s count and show as "1m 30s".
  record->UpdateCapabilityInfo(kOftHtmlNowMs + 90000, 2, layout, "s3://b/k&<v>", 0);
  SetFakeTimeMs(kOftHtmlNowMs);
  record->SetLastUpdateError("denied <by> peer & co");
  // Two flags combined in one number, for which the row has to name both O_DIRECT and O_SYNC.
  record->SetIoPolicyText(pbrpc::IoPolicy(), 262144 | 16);
  record->SetUnderlayFileId("u<1>");
  // Both calls count as a change, so the row shows two patterns and "Access pattern changes: 2".
  record->SetAccessPattern(0, AccessPattern::Random, 0);
  record->SetAccessPattern(1, AccessPattern::Sequential, 15);
  // No EndIo follows, so the row shows one operation in flight. The total is 1.50 KiB at once,
  // while the rates stay 0 because nothing has computed them yet.
  record->RecordIo(1536);

  // The name, path, location, underlay id and error were all given characters that HTML reserves,
  // and each has to appear here as an entity. The age of 2500 ms reads "2s" because the part below
  // a second is dropped.
  const std::string row =
      "<tr class=\"mainTable\"><td><p style='font-size: 1.2em'>V:1</p>"
      "<br>Cluster: reg1:7861,reg2:7861"
      "<br>Filename: &lt;f&gt;.txt"
      "<br>Opened at: " +
      FormatTimestampMs(kOftHtmlNowMs) +
      "<br>Relative path: /a&amp;b/"
      "<br>External location: s3://b/k&amp;&lt;v&gt;"
      "<br>Layout: <br>0: [3, 5, 7]<br>1: [9]<br>"
      "<br>Locks: none"
      "<br>Encryption: Not encrypted"
      "<br>Underlay file ID: u&lt;1&gt;</td>"
      "<td>R/W, O_DIRECT, O_SYNC</td>"
      "<td>O_DIRECT: ENABLE_ALWAYS, O_SYNC: ENABLE_ALWAYS, <br>Implicit locking: NO_LOCKING, "
      "<br>Invalidate page cache on open: yes</td>"
      "<td>1.50 KiB (0.00 bytes/s, 0 IOPS)<br>1 IO operations in flight (max: 1)<br></td>"
      "<td>expires in 1m 30s, last update 2s ago"
      "<br>Last update error: denied &lt;by&gt; peer &amp; co</td>"
      "<td>Access pattern: [ Random, sequential(horizon: 15) ]"
      "<br>Access pattern changes: 2</td></tr>\n";
  // Comparing the whole body, not a part of it, also catches text that should not be there.
  EXPECT_EQ(page_.GetHtmlBody(""), std::string("<h2>Files</h2>\n<b>Open files</b>: 1") +
                                       kFileTableHead + row + "</table>");
}

TEST_F(OpenFileTableHtmlTest, CellsOfTheRow) {
  auto record = Open("V:1", "/d/f");
  pbrpc::FileLayout layout;
  pbrpc::Segment* segment = layout.add_segment();
  segment->add_stripe()->add_device_id(1);
  segment->mutable_stripe(0)->add_device_id(2);
  // A stripe without devices, which has to print as "[]" directly after the stripe before it.
  segment->add_stripe();
  layout.add_segment()->add_stripe()->add_device_id(4);

  // Mode without flags, read-only; an expiry in the past; a location
  // expiry replaces the capability's.
  record->UpdateCapabilityInfo(kOftHtmlNowMs + 90000, 1, layout, "", kOftHtmlNowMs - 1);
  // One state text is enough to give every segment its erasure-coding lines. Segment 1 has none of
  // its own and shows an empty state line.
  record->SetEcStateInfo(0, "a<b>");
  std::string body = page_.GetHtmlBody("");
  EXPECT_THAT(body, HasSubstr("<td>R/O</td>"));
  // The location expiry, 1 ms before now, wins over the capability's, which still has 90 s left.
  // The update happened at the current fake time, so its age is 0.
  EXPECT_THAT(body, HasSubstr("<td>expires in EXPIRED, last update 0ns ago</td>"));
  EXPECT_THAT(body, HasSubstr("<br>Layout: <br>0: [1, 2][]<br>"
                              "EC State<br>&nbsp;&nbsp;&nbsp;a&lt;b&gt;<br>"
                              "EC Lease<br>&nbsp;&nbsp;&nbsp;No lease information<br>"
                              "1: [4]<br>"
                              "&nbsp;&nbsp;&nbsp;<br>&nbsp;&nbsp;&nbsp;No lease information<br>"
                              "<br>Locks: "));
  // The location was passed as an empty text, and the row leaves the whole line out.
  EXPECT_THAT(body, Not(HasSubstr("External location")));

  // The expiry is the metadata service's number: one at the end of int64
  // shows as the longest duration there is, not as an overflow.
  record->UpdateCapabilityInfo(std::numeric_limits<int64_t>::max(), 2, layout, "", 0);
  // The page caps the rest at 9223372036 whole seconds. That is 106751 days and 85636 s, and the
  // remainder is 23h 47m 16s.
  EXPECT_THAT(page_.GetHtmlBody(""), HasSubstr("<td>expires in 106751d 23h 47m 16s, last update 0ns ago</td>"));

  // A capability of 0 has expired; a lease text shows under its segment.
  record->UpdateCapabilityInfo(0, 2, layout, "", 0);
  // Only the lease of segment 1 is set, so its state line stays empty and the escaped lease
  // follows below it.
  record->SetEcLeaseInfo(1, "lease & more");
  body = page_.GetHtmlBody("");
  EXPECT_THAT(body, HasSubstr("<td>expires in EXPIRED, last update 0ns ago</td>"));
  EXPECT_THAT(body, HasSubstr("1: [4]<br>&nbsp;&nbsp;&nbsp;<br>"
                              "&nbsp;&nbsp;&nbsp;lease &amp; more<br>"));
}

TEST_F(OpenFileTableHtmlTest, HierarchyTablesWhileStarted) {
  LowerTimerPools();
  // The wheel is a local, while the table belongs to the fixture and lives longer. The table is
  // therefore stopped before the test ends, while the wheel still exists.
  TimerWheelExecutor wheel("o");
  ScopedDefaultTimer scope(&wheel);
  page_.Start();
  // Started but still empty: the four level headings appear, each without a table.
  EXPECT_EQ(page_.GetHtmlBody(""),
            std::string("<h2>Volumes</h2>\n<p>\n<h2>Users</h2>\n<p>\n<h2>Processes</h2>\n<p>\n"
                        "<h2>Directories</h2>\n<p>\n<h2>Files</h2>\n<b>Open files</b>: 0") +
                kFileTableHead + "</table>");

  auto record = Open("V:1", "/a&b/f");
  // The clock has not moved since the open. The nodes and their open counts of 1 therefore have to
  // come from opening the file and not from a later analysis.
  const std::string body = page_.GetHtmlBody("");
  // The volume "V" is the part of the key "V:1" before the colon, and the directory is the path
  // without the file name. Both are their own key and show once, whereas the user and the process
  // show a numeric key with the name in brackets.
  EXPECT_THAT(body, StartsWith("<h2>Volumes</h2>\n" + OftLevelHead("Volume (1)") +
                               OftQuietLevelRow("V") + "</table><p>\n<h2>Users</h2>\n" +
                               OftLevelHead("User (1)") + OftQuietLevelRow("{V, 1000} (alice)") +
                               "</table><p>\n<h2>Processes</h2>\n" + OftLevelHead("Process (1)") +
                               OftQuietLevelRow("{V, 1000, 4242} (&lt;x&gt;&amp;)") +
                               "</table><p>\n<h2>Directories</h2>\n" +
                               OftLevelHead("Name/inode (1)") + OftQuietLevelRow("/a&amp;b/") +
                               "</table><p>\n<h2>Files</h2>\n<b>Open files</b>: 1"));
  page_.Stop();
  // After Stop the page goes back to the form without levels.
  EXPECT_THAT(page_.GetHtmlBody(""), StartsWith("<h2>Files</h2>\n"));
}

TEST_F(OpenFileTableHtmlTest, HierarchyRowsShowNamesThatDifferFromTheKey) {
  LowerTimerPools();
  TimerWheelExecutor wheel("o");
  ScopedDefaultTimer scope(&wheel);
  page_.Start();
  {
    // An unset uid reads -1; a user without a name shows "()".
    ScopedCallerContext caller(static_cast<uint32_t>(-1), 5, "");
    const std::string path = "/d/f";
    page_.AddOpenFile("V:1", file_id_t(0), &path, false, {});
  }
  {
    ScopedCallerContext caller(1000, 6, "");
    const std::string path = "/d/g";
    page_.AddOpenFile("V:2", file_id_t(0), &path, false, {});
  }
  const std::string body = page_.GetHtmlBody("");
  // The largest uint32 value turns into -1 as a signed 32-bit id.
  EXPECT_THAT(body, HasSubstr("<td>{V, -1} (unknown)</td>"));
  // The empty name differs from the key text, so the brackets are printed with nothing between
  // them.
  EXPECT_THAT(body, HasSubstr("<td>{V, 1000} ()</td>"));
  // Both file keys begin with "V", so they share one volume, while the two user ids give two user
  // rows.
  EXPECT_THAT(body, HasSubstr("Volume (1)"));
  EXPECT_THAT(body, HasSubstr("User (2)"));
  page_.Stop();
}

TEST_F(OpenFileTableHtmlTest, AccessPatternsEncryptionAndLocks) {
  auto record = Open("V:1", "/d/f");
  // The page calls these functions with the record's mutex held, so the test holds it too.
  MutexLock lock(&record->mutex());
  // Both inner spaces stay when there is no pattern between them.
  EXPECT_EQ(FormatAccessPatterns(*record), "[  ]");
  EXPECT_EQ(FormatEncryption(*record), "Not encrypted");
  EXPECT_EQ(FormatLocks(*record), "none");
  // Called directly for a record that never had a detector. On the page such a record shows its
  // access patterns instead, since HasPatternDetector is checked first.
  EXPECT_EQ(RenderIoStreams(*record), "PatternDetector already destroyed");
}

TEST_F(OpenFileTableHtmlTest, AccessPatternsEncryptionAndLocksWithContent) {
  auto record = Open("V:1", "/d/f");
  record->SetAccessPattern(0, AccessPattern::Undecided, 0);
  record->SetAccessPattern(1, AccessPattern::ExpectingSequential, 3);
  record->SetAccessPattern(2, AccessPattern::Sequential, 8);
  pbrpc::FileEncryptionContext owner_only;
  // A key owner without an encryption method still reads as not encrypted: the method decides.
  owner_only.set_key_owner(pbrpc::FileEncryptionContext::SYSTEM);
  record->SetEncryptionContext(owner_only);
  {
    // The block ends the lock early, so the setters that follow run without the mutex, like the
    // ones above.
    MutexLock lock(&record->mutex());
    // Just the sequential pattern shows its horizon. The 3 given to ExpectingSequential does not
    // appear.
    EXPECT_EQ(FormatAccessPatterns(*record),
              "[ Undecided, ExpectingSequential, sequential(horizon: 8) ]");
    EXPECT_EQ(FormatEncryption(*record), "Not encrypted");
  }
  pbrpc::FileEncryptionContext encrypted;
  // No key owner is set this time, and the text names USER for the unset field.
  encrypted.set_file_encryption_method(pbrpc::AES_XTS_256);
  record->SetEncryptionContext(encrypted);
  google::protobuf::RepeatedPtrField<osd::Lock> locks;
  // The first lock leaves its namespace unset and has to read as POSIX; the second leaves
  // `exclusive` unset and has to read as false. The first one's length of -1 is printed as the
  // plain number.
  osd::Lock* first = locks.Add();
  first->set_owner_id("<owner>&1");
  first->set_offset(0);
  first->set_length(-1);
  first->set_exclusive(true);
  osd::Lock* second = locks.Add();
  second->set_owner_id("o2");
  second->set_offset(4096);
  second->set_length(100);
  second->set_lock_namespace(osd::Lock::EC_LEASE);
  // The time belongs to the whole list, so it appears once, before the first lock.
  record->UpdateLocks(locks, kOftHtmlNowMs + 60000);
  MutexLock lock(&record->mutex());
  EXPECT_EQ(FormatEncryption(*record), "AES_XTS_256, USER keys");
  EXPECT_EQ(FormatLocks(*record),
            "<br />Timeout: " + FormatTimestampMs(kOftHtmlNowMs + 60000) +
                "<br />"
                "[ <br />&nbsp; namespace: POSIX<br />&nbsp; owner: &lt;owner&gt;&amp;1<br />"
                "&nbsp; offset: 0<br />&nbsp; length: -1<br />&nbsp; exclusive: true<br /> ] <br />"
                "[ <br />&nbsp; namespace: EC_LEASE<br />&nbsp; owner: o2<br />"
                "&nbsp; offset: 4096<br />&nbsp; length: 100<br />&nbsp; exclusive: false<br />"
                " ] <br />");
}

TEST_F(OpenFileTableHtmlTest, IoStreamsOfThePatternDetector) {
  auto record = Open("V:1", "/d/f");
  const int64_t last_access_ms = kOftHtmlNowMs - 1500;
  // Each case pairs a detector status with the complete text expected for it. A field missing from
  // the status drops its line instead of showing a default: the second stream of the last case has
  // no rule, latencies or rates, so its part ends after the access percentage.
  struct {
    const char* name;
    std::string status;
    // For a handle, an empty list and a null both mean "No active stream", and an empty "read"
    // object adds no row at all. Handles are sorted as text, which puts "10" before "9".
    std::string expected;
  } const kCases[] = {
      {"no status", "null",
       "<b>IO Streams</b><br/><table class=\"mainTable pattern_detector_table\"></table>"},
      {"no streams", R"({"write_sync_percent": 40, "write_sync_interleaved": "<i>"})",
       "Writes followed by sync: 40%<br/>Categorized write/sync as: &lt;i&gt;<br/>"
       "<b>IO Streams</b><br/><table class=\"mainTable pattern_detector_table\"></table>"},
      {"empty handles, text order",
       R"({"streams": {"write": {"9": [], "10": null}, "read": {}}})",
       "<b>IO Streams</b><br/><table class=\"mainTable pattern_detector_table\">"
       "<tr><td>fh 10 (write):</td><td colspan=\"3\">No active stream</td></tr>"
       "<tr><td>fh 9 (write):</td><td colspan=\"3\">No active stream</td></tr></table>"},
      {"two streams",
       R"({"streams": {"read": {"3": [
            {"last_access_timestamp_ms": )" +
           std::to_string(last_access_ms) + R"(, "access_pattern": "sequential",
             "start_offset": 0, "current_offset": 2048, "tracked_bytes": 1536,
             "analysis": {"access_percent": [{"percent": 75, "range_start": 1024,
                                              "range_bytes": 4096}],
                          "matched_rule": {"name": "r<1>"}},
             "average_io_latency_ns": 1500, "average_prefetch_latency_ns": 2000000,
             "prefetch_horizon": 1048576, "bytes_per_second": 2048,
             "estimated_consumer_demand_bytes_per_second": 4096},
            {"last_access_timestamp_ms": )" +
           std::to_string(last_access_ms) + R"(, "access_pattern": "random",
             "start_offset": 0, "current_offset": 0, "tracked_bytes": 0,
             "analysis": {"access_percent": [{"percent": 5, "range_start": 0,
                                              "range_bytes": 100}]}}]}}})",
       "<b>IO Streams</b><br/><table class=\"mainTable pattern_detector_table\">"
       "<tr><td>fh 3 (read):</td><td>s1:</td><td>Last Activity:</td><td>" +
           FormatDurationShort(1'500'000'000, false, 0) +
           " ago</td></tr>"
           "<tr><td colspan=\"2\"></td><td>Pattern:</td><td>sequential</td></tr>"
           "<tr><td colspan=\"2\"></td><td>Tracked Range:</td>"
           "<td>0.00 bytes - 2.00 KiB (1.50 KiB)</td></tr>"
           "<tr><td colspan=\"2\"></td><td>Access Percent:</td>"
           "<td>75% calculated at 1.00 KiB size 4.00 KiB</td></tr>"
           "<tr><td colspan=\"2\"></td><td>Pattern Rule:</td><td>r&lt;1&gt;</td></tr>"
           "<tr><td colspan=\"2\"></td><td>IO Latency:</td><td>1us 500ns</td></tr>"
           "<tr><td colspan=\"2\"></td><td>Prefetch Latency:</td><td>2ms</td></tr>"
           "<tr><td colspan=\"2\"></td><td>Prefetch amount:</td><td>1.00 MiB</td></tr>"
           "<tr><td colspan=\"2\"></td><td>Rate:</td><td>2.00 KiB/s</td></tr>"
           "<tr><td colspan=\"2\"></td><td>Estimated consumer rate:</td>"
           "<td>4.00 KiB/s</td></tr>"
           "<tr><td></td><td>s2:</td><td>Last Activity:</td><td>" +
           FormatDurationShort(1'500'000'000, false, 0) +
           " ago</td></tr>"
           "<tr><td colspan=\"2\"></td><td>Pattern:</td><td>random</td></tr>"
           "<tr><td colspan=\"2\"></td><td>Tracked Range:</td>"
           "<td>0.00 bytes - 0.00 bytes (0.00 bytes)</td></tr>"
           "<tr><td colspan=\"2\"></td><td>Access Percent:</td>"
           "<td>5% calculated at 0.00 bytes size 100.00 bytes</td></tr></table>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The record does not keep the detector alive, as the end of this test shows, so this pointer
    // has to last until the streams are rendered.
    auto detector = std::make_shared<ScriptedDetector>(c.status);
    record->SetPatternDetector(detector);
    MutexLock lock(&record->mutex());
    EXPECT_EQ(RenderIoStreams(*record), c.expected);
  }
  // In the row, the streams replace the window list; a detector that is
  // gone says so.
  auto detector = std::make_shared<ScriptedDetector>("null");
  // The null status leaves just the empty stream table, which makes the cell short enough to match
  // together with the end of the row.
  record->SetPatternDetector(detector);
  EXPECT_THAT(page_.GetHtmlBody(""),
              HasSubstr("<td><b>IO Streams</b><br/><table class=\"mainTable "
                        "pattern_detector_table\"></table></td></tr>\n"));
  // This drops the last reference and destroys the detector. The cell then has to show the
  // message, not return to the list of access patterns.
  detector.reset();
  EXPECT_THAT(page_.GetHtmlBody(""),
              EndsWith("<td>PatternDetector already destroyed</td></tr>\n</table>"));
}

}  // namespace
}  // namespace velmora

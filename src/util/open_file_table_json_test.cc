// "/oft/json" served by a real status server on a loopback port.  The
// expected documents are written out in full from the page's description of
// its JSON form (members sorted, indentation 4, the fixed frame around them).

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "base/json.h"

#include "data/STORAGESERVICE.pb.h"
#include "tests/support/caller_context.h"
#include "tests/support/http_client.h"
#include "time/clock.h"
#include "util/http_server.h"
#include "util/open_file_table_statuspage.h"
#include "util/status_server.h"

namespace velmora {
namespace {

using ::testing::AnyOf;
using testing_support::ScopedCallerContext;

// A record at rest: opened by a caller with the path "/d/<name>".
std::string OftQuietFileJson(const std::string& key, const std::string& name) {
  // Key and name are inserted without escaping, so callers must pass text that needs none in JSON.
  // The mode is empty because no capability update has happened, and "pattern" is absent because
  // neither a stream nor a detector was set.
  return R"({
    "access": {
        "mode": ""
    },
    "effective_io_flags": [],
    "file_id": ")" +
         key + R"(",
    "locks": [],
    "name": ")" +
         name + R"(",
    "path": "/d/",
    "statistics": {
        "in_flight": {
            "max_operations": 0,
            "operations": 0
        },
        "rate": {
            "bytes": 0,
            "operations": 0
        },
        "total": {
            "bytes": 0,
            "operations": 0
        }
    }
})";
}

// Its status names "write_sync_percent" before "streams", while the expected page has them sorted.
// The comparison thus covers the page's own serialisation, with a null and an empty object nested
// inside.
class FakePatternDetector : public PatternDetectorStatus {
 public:
  nlohmann::json GetStatusJson() override {
    return nlohmann::json::parse(
        R"({"write_sync_percent": 25, "streams": {"read": {"3": null}, "write": {}}})");
  }
};

// Requests travel from the HTTP server through the status server to the page, so the tests compare
// what a client receives. page_ is declared first and therefore destroyed last, after the server
// it was registered with.
class OpenFileTableJsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallFakeClock();
    // The counters test moves on from this value to 51000, which makes its rate interval exactly
    // one second.
    SetFakeTimeMs(50000);
    // The page is registered before the HTTP server starts, so the first request already finds it.
    server_.Register(&page_);
    http_.Start("", testing_support::FreeTcpPort(),
                [this](const std::string& path, std::string* type) {
                  return server_.HandleRequest(path, type);
                });
    ASSERT_TRUE(http_.IsStarted());
  }
  void TearDown() override {
    // The handler calls into server_, so HTTP stops before the page is unregistered.
    http_.Stop();
    server_.Unregister(&page_);
    FakeClock::Shutdown();
  }

  std::shared_ptr<OpenFileInfo> Open(const std::string& key, const std::string& name) {
    ScopedCallerContext caller(1000, 77, "alice", "cat");
    // The table splits this path: "/d/one" becomes the directory "/d/" and the name "one".
    // Dropping the returned reference does not close the file; only Close lowers the open count.
    const std::string path = "/d/" + name;
    return page_.AddOpenFile(key, file_id_t(0), &path, false, {});
  }

  std::string Body() {
    const testing_support::HttpReply reply = testing_support::HttpGet(http_.GetPort(), "/oft/json");
    // These checks do not stop the test, so the body is still returned and compared after a
    // mismatch.
    EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(reply.headers.at("Content-Type"), "application/json");
    return reply.body;
  }

  OpenFileTableStatusPage page_;
  StatusServer server_;
  HttpServer http_;
};

TEST_F(OpenFileTableJsonTest, EmptyTable) { EXPECT_EQ(Body(), "{\"files\": []}"); }

TEST_F(OpenFileTableJsonTest, TwoOpenFilesAndAClosedOne) {
  auto first = Open("V:1", "one");
  auto second = Open("V:2", "two");
  auto closed = Open("V:3", "three");
  // The open count falls to 0, so GetJson skips this record and must not write a comma for it.
  closed->Close();
  const std::string a = OftQuietFileJson("V:1", "one");
  const std::string b = OftQuietFileJson("V:2", "two");
  // Records come in the map's order.
  EXPECT_THAT(Body(), AnyOf("{\"files\": [" + a + "," + b + "]}",
                            "{\"files\": [" + b + "," + a + "]}"));

  // A file opened twice and closed once is still listed.
  Open("V:1", "one");
  // "V:1" was opened twice, so its count goes from 2 to 1 and it stays; "V:2" goes from 1 to 0 and
  // disappears.
  first->Close();
  second->Close();
  EXPECT_EQ(Body(), "{\"files\": [" + a + "]}");
}

TEST_F(OpenFileTableJsonTest, CountersFlagsLocksAndWindows) {
  // Registered outside any request: no directory, so "path" is null.
  auto record = page_.AddOpenFile("V:9", file_id_t(0), nullptr, false, {});
  SetFakeTimeMs(51000);
  // Two operations start and one ends, which leaves 1 in flight with a maximum of 2. The total of
  // 8192 bytes is the sum of both calls; EndIo adds nothing to it.
  record->RecordIo(4096);
  record->RecordIo(4096);
  record->EndIo();
  record->ComputeRates();  // 2 operations, 8192 bytes in one second
  // The three values combined must yield exactly the two names O_DIRECT and O_SYNC. The policy
  // text does not appear in the JSON, so a default policy is enough.
  record->SetIoPolicyText(pbrpc::IoPolicy(), 262144 | 16 | 2);
  pbrpc::FileLayout layout;
  // Any mode other than 1 is shown as "R/W", so 2 serves here.
  record->UpdateCapabilityInfo(0, 2, layout, "", 0);
  google::protobuf::RepeatedPtrField<osd::Lock> locks;
  // The namespace stays unset and must show the enum default's name, "POSIX". The second lock
  // leaves exclusive unset, which must show as false.
  osd::Lock* posix = locks.Add();
  posix->set_owner_id("uuid/12:7");
  posix->set_offset(0);
  posix->set_length(-1);
  posix->set_exclusive(true);
  osd::Lock* implicit = locks.Add();
  implicit->set_owner_id("uuid/12:8");
  implicit->set_offset(4096);
  implicit->set_length(100);
  implicit->set_lock_namespace(osd::Lock::IMPLICIT);
  record->UpdateLocks(locks, 60000);
  // The horizon 5 is stored but must show as 0, because a random window does not prefetch; the
  // sequential one keeps its 12.
  record->SetAccessPattern(0, AccessPattern::Random, 5);
  record->SetAccessPattern(1, AccessPattern::Sequential, 12);

  EXPECT_EQ(Body(), R"({"files": [{
    "access": {
        "mode": "R/W",
        "pattern": [
            {
                "pattern": "random",
                "prefetch_horizon_objects": 0
            },
            {
                "pattern": "sequential",
                "prefetch_horizon_objects": 12
            }
        ]
    },
    "effective_io_flags": [
        "O_DIRECT",
        "O_SYNC"
    ],
    "file_id": "V:9",
    "locks": [
        {
            "exclusive": true,
            "length": -1,
            "namespace": "POSIX",
            "offset": 0,
            "owner": "uuid/12:7"
        },
        {
            "exclusive": false,
            "length": 100,
            "namespace": "IMPLICIT",
            "offset": 4096,
            "owner": "uuid/12:8"
        }
    ],
    "name": "",
    "path": null,
    "statistics": {
        "in_flight": {
            "max_operations": 2,
            "operations": 1
        },
        "rate": {
            "bytes": 8192,
            "operations": 2
        },
        "total": {
            "bytes": 8192,
            "operations": 2
        }
    }
}]})");
}

TEST_F(OpenFileTableJsonTest, PatternDetectorStatusReplacesTheWindows) {
  auto record = Open("V:1", "f");
  record->SetAccessPattern(0, AccessPattern::ExpectingSequential, 4);
  // "access" sorts first among the members, so comparing the start of the body is enough to cover
  // the pattern.
  const std::string with_windows = R"({"files": [{
    "access": {
        "mode": "",
        "pattern": [
            {
                "pattern": "expecting-sequential",
                "prefetch_horizon_objects": 4
            }
        ]
    },)";
  EXPECT_EQ(Body().substr(0, with_windows.size()), with_windows);

  auto detector = std::make_shared<FakePatternDetector>();
  // The window set earlier stays in the record, but from here on the detector's status is shown
  // instead.
  record->SetPatternDetector(detector);
  const std::string with_detector = R"({"files": [{
    "access": {
        "mode": "",
        "pattern": {
            "streams": {
                "read": {
                    "3": null
                },
                "write": {}
            },
            "write_sync_percent": 25
        }
    },
    "effective_io_flags": [],)";
  EXPECT_EQ(Body().substr(0, with_detector.size()), with_detector);

  // A detector that is gone shows no pattern, not even the windows.
  detector.reset();
  // The test held the only strong reference, so reset() destroyed the detector. "access" closing
  // right after "mode" shows that the pattern is left out rather than written as null.
  const std::string without = R"({"files": [{
    "access": {
        "mode": ""
    },
    "effective_io_flags": [],)";
  EXPECT_EQ(Body().substr(0, without.size()), without);
}

TEST_F(OpenFileTableJsonTest, TextThatIsNotUtf8IsReplaced) {
  // The byte 0xFF never occurs in UTF-8. 0xC3 opens a two-byte sequence, but "(" cannot continue
  // it, so only 0xC3 is replaced and "(" survives. The replacement is U+FFFD, the bytes EF BF BD.
  auto record = Open("V:\xff", "bad\xc3(name");
  const std::string body = Body();
  EXPECT_NE(body.find("\"file_id\": \"V:\xEF\xBF\xBD\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"name\": \"bad\xEF\xBF\xBD(name\""), std::string::npos) << body;
  // Parsing the whole body checks that the hand-written frame and the replaced text still form
  // valid JSON.
  EXPECT_TRUE(nlohmann::json::accept(body));
}

TEST_F(OpenFileTableJsonTest, OnlyTheExactSubPathIsJson) {
  Open("V:1", "f");
  // A trailing slash, other letter case, no sub-path and a longer name must each miss the JSON
  // form and be answered as HTML.
  for (const char* path : {"/oft/json/", "/oft/JSON", "/oft", "/oft/jsonx"}) {
    SCOPED_TRACE(path);
    const testing_support::HttpReply reply = testing_support::HttpGet(http_.GetPort(), path);
    EXPECT_EQ(reply.headers.at("Content-Type"), "text/html");
  }
}

}  // namespace
}  // namespace velmora

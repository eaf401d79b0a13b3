// The EC state holder's texts: the one-line state, the JSON document, the
// health report and the apology of a refused commit.
#include <gtest/gtest.h>
#include "base/json.h"

#include <string>
#include <vector>

#include "ec/ec_state_holder.h"
#include "ec/ec_state_test_support.h"
#include "ec/stripe_state.h"

namespace velmora {
namespace {

using testing_support::Healthy;
using testing_support::HolderGeometry;
using testing_support::Lost;
using testing_support::MakeInitializedHolder;
using testing_support::MakeStripeStates;
using testing_support::Outdated;
using testing_support::StripeSpec;
using testing_support::Unknown;

// Pins the texts word for word, since people and tools read them: the one-line state, the report's
// sentences and the JSON document with its key order. Holders are made from stripe specs, and a
// HolderGeometry changes the number of data and code stripes where the default 4+2 does not fit.
// The JSON is compared once as raw text and otherwise parsed with the ordered type, so that the
// order of keys can be checked too.
TEST(EcStateReportTest, OneLineText) {
  HolderGeometry g;
  g.k = 3;
  g.m = 2;
  // Three healthy data stripes at 5, the third dirty; a healthy code stripe
  // at 5 and an outdated one at 4.
  auto holder = MakeInitializedHolder(
      {Healthy(5), Healthy(5), {StripeHealth::HEALTHY, 5, {}, true}, Healthy(5), Healthy(4)}, g);
  // The last stripe was given as healthy at 4 but is shown as O: the segment stands at 5, the
  // highest commit id among the stripes, and a stripe behind it counts as outdated.
  EXPECT_EQ(holder->ShortStateString(), "[5] 5H 5H 5Hd || 5H 4O");

  // A stripe without a stored commit id shows 0; the closing flag shows "u".
  auto other = MakeInitializedHolder(
      {Unknown(), {StripeHealth::OUTDATED, 5, {}, false, true}, Healthy(5), Lost(), Healthy(5)}, g);
  EXPECT_EQ(other->ShortStateString(), "[5] 0U 5Ou 5H || 0L 5H");
}

// Each row leads to a branch of the report, so a changed order of the branches shows up here as a
// different status or sentence.
TEST(EcStateReportTest, HealthReportRows) {
  struct Case {
    const char* name;
    std::vector<StripeSpec> stripes;
    HealthStatus status;
    const char* details;
  };
  // Shorthand for a stripe with nothing wrong; what a row spells out is the deviation.
  const StripeSpec h = Healthy(3);
  // For 4+2 the limits lie between neighbouring cases. One unknown stripe is still OK, two make
  // the file read-only, three make it UNAVAILABLE. Three lost stripes give ERROR instead, since
  // waiting for devices cannot bring them back.
  const std::vector<Case> cases = {
      {"all healthy", {h, h, h, h, h, h}, HealthStatus::OK, ""},
      {"one unknown", {Unknown(), h, h, h, h, h}, HealthStatus::OK,
       "File is accessible, but some devices are unavailable. 5 healthy stripes, 1 stripes on unavailable devices"},
      {"one dirty at the segment commit", {h, h, {StripeHealth::HEALTHY, 3, {}, true}, h, h, h},
       HealthStatus::DEGRADED,
       "File has not been committed which can happen if the Velmora Client was terminated during the write "
       "process. Read it in order to get it committed. If it cannot be read, or maintenance tasks report it as "
       "lost, it should be deleted. 6 healthy stripes"},
      {"one outdated", {Outdated(2), h, h, h, h, h}, HealthStatus::DEGRADED,
       "File is accessible, but its redundancy is reduced. Make sure all defective devices have been emptied and "
       "catch-up tasks are enabled. 5 healthy stripes, 1 outdated stripes"},
      {"one lost and one outdated", {Lost(), Outdated(2), h, h, h, h}, HealthStatus::DEGRADED,
       "File is accessible, but its redundancy is reduced. Make sure all defective devices have been emptied and "
       "catch-up tasks are enabled. 4 healthy stripes, 2 outdated stripes"},
      {"two lost", {Lost(), h, h, h, h, Lost()}, HealthStatus::DEGRADED,
       "File can be read, but cannot be written due to unavailable devices. Copy it to make it accessible "
       "immediately or make sure all referenced devices are available and in mode ONLINE or DRAIN. 4 healthy "
       "stripes, 2 outdated stripes"},
      {"two unknown", {h, Unknown(), h, h, Unknown(), h}, HealthStatus::DEGRADED,
       "File can be read, but cannot be written due to unavailable devices. Copy it to make it accessible "
       "immediately or make sure all referenced devices are available and in mode ONLINE or DRAIN. 4 healthy "
       "stripes, 2 stripes on unavailable devices"},
      {"three lost", {Lost(), Lost(), h, h, h, Lost()}, HealthStatus::ERROR,
       "File is permanently unreadable and should be deleted. This could be because too many of its references "
       "devices are in mode REGENERATE or DECOMMISSIONED, or the Velmora Client had been terminated during the "
       "write process and the file could not be restored. 3 healthy stripes, 3 outdated stripes"},
      {"three unknown", {Unknown(), Unknown(), h, h, h, Unknown()}, HealthStatus::UNAVAILABLE,
       "File is currently inaccessible due to unavailable devices. 3 healthy stripes, 3 stripes on unavailable "
       "devices"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = MakeInitializedHolder(c.stripes);
    const EcHealthReport report = holder->GetHealthReport();
    // Compared by name, so that a failure prints the words and not bare enumeration values.
    EXPECT_EQ(HealthStatusToString(report.status), HealthStatusToString(c.status));
    EXPECT_EQ(report.details, c.details);
    // The report carries the same one-line state that the holder gives when asked directly.
    EXPECT_EQ(report.ec_state, holder->ShortStateString());
  }
}

TEST(EcStateReportTest, JsonDocument) {
  HolderGeometry g;
  g.k = 2;
  g.m = 1;
  // Stripe 0 is dirty at the segment commit and holds an object under 6, which nobody committed;
  // stripe 2 is lost and has no object commit ids.
  auto states = MakeStripeStates({{StripeHealth::HEALTHY, 5, {5, 6}, true}, Healthy(5, {5}), Lost()});
  (*states)[1].ec_state.set_regenerate_truncate_zero(true);
  auto holder = testing_support::MakeHolder(g);
  holder->Update(&states);
  // Comparing the whole text fixes key order and indentation, and shows that object commit ids are
  // absent. The status follows from stripe 0: its dirty flag at commit id 5 asks for a restore,
  // and two available stripes are enough to read with k = 2, so the missing commit is reported
  // ahead of the lost stripe.
  EXPECT_EQ(holder->StateDocument(), R"({
    "segment_commit_id": 5,
    "segment_size": 33554432,
    "object_size": 1048576,
    "block_size": 4096,
    "data_stripes": 2,
    "parity_stripes": 1,
    "stripes": {
        "0": {
            "type": "DATA",
            "dirty": true,
            "ungracefully_closed": false,
            "regenerate_truncate_zero": false,
            "stripe_commit_id": 5,
            "stripe_health": "HEALTHY"
        },
        "1": {
            "type": "DATA",
            "dirty": false,
            "ungracefully_closed": false,
            "regenerate_truncate_zero": true,
            "stripe_commit_id": 5,
            "stripe_health": "HEALTHY"
        },
        "2": {
            "type": "PARITY",
            "dirty": false,
            "ungracefully_closed": false,
            "regenerate_truncate_zero": false,
            "stripe_commit_id": 0,
            "stripe_health": "LOST"
        }
    },
    "summary": {
        "status": "DEGRADED",
        "details": "File has not been committed which can happen if the Velmora Client was terminated during the write process. Read it in order to get it committed. If it cannot be read, or maintenance tasks report it as lost, it should be deleted. 2 healthy stripes, 1 outdated stripes",
        "ec_state": "[5] 5Hd 5H || 0L"
    }
})");

  // The apology of a refused commit carries the object commit ids too.
  MutexLock lock(&holder->mutex());
  // BugMessage expects its caller to hold the mutex. The lock is taken only now because
  // StateDocument above locks it itself.
  const std::string apology = holder->BugMessage("Cannot commit to 4");
  const std::string prefix =
      "We're sorry you hit a bug! Please contact Velmora support and include this message: vol/ec-file Cannot "
      "commit to 4 {";
  // Searching backwards from position 0 can match only at the start, so this is a test for the
  // prefix. It is fatal because the cut below relies on the prefix being there.
  ASSERT_EQ(apology.rfind(prefix, 0), 0u) << apology;
  // The prefix ends with the opening brace of the document; going back one character keeps that
  // brace in the text to parse.
  const auto document = nlohmann::ordered_json::parse(apology.substr(prefix.size() - 1));
  EXPECT_EQ(document["stripes"]["0"]["object_commit_ids"], nlohmann::ordered_json({5, 6}));
  // A stripe without ids must still have the key, with an empty array instead of null.
  EXPECT_EQ(document["stripes"]["2"]["object_commit_ids"], nlohmann::ordered_json::array());
}

// Twelve stripes are needed to get keys of two digits. Sorted as text they would run 0, 1, 10, 11,
// 2, which a segment of six stripes could not reveal.
TEST(EcStateReportTest, StripeKeysOfATwelveStripeSegmentRunInNumericOrder) {
  HolderGeometry g;
  g.k = 8;
  g.m = 4;
  auto holder = MakeInitializedHolder(std::vector<StripeSpec>(12, Healthy(2)), g);
  // Parsed into the ordered type as well, as the plain one would sort the keys on reading and hide
  // the order in the document.
  const auto document = nlohmann::ordered_json::parse(holder->StateDocument());
  std::vector<std::string> keys;
  for (const auto& [key, stripe] : document["stripes"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}));
  // Stripe 7 is the last of the eight data stripes and stripe 8 the first code stripe, so an index
  // off by one in the type would fail here.
  EXPECT_EQ(document["stripes"]["7"]["type"], "DATA");
  EXPECT_EQ(document["stripes"]["8"]["type"], "PARITY");
  std::vector<std::string> top;
  for (const auto& [key, value] : document.items()) top.push_back(key);
  EXPECT_EQ(top, (std::vector<std::string>{"segment_commit_id", "segment_size", "object_size", "block_size",
                                           "data_stripes", "parity_stripes", "stripes", "summary"}));
  EXPECT_EQ(document["summary"]["status"], "OK");
  // A segment with nothing to report leaves the details empty; the count of healthy stripes
  // appears only together with a sentence.
  EXPECT_EQ(document["summary"]["details"], "");
}

}  // namespace
}  // namespace velmora

// The EC state holder's repair and restore plans, against the holder alone.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "ec/ec_state_holder.h"
#include "ec/ec_state_test_support.h"
#include "ec/stripe_state.h"

namespace velmora {
namespace {

using testing_support::Healthy;
using testing_support::HolderGeometry;
using testing_support::Lost;
using testing_support::MakeHolder;
using testing_support::MakeInitializedHolder;
using testing_support::Outdated;
using testing_support::StripeSpec;
using testing_support::Unknown;

constexpr int64_t kObject = 1 << 20;  // the holder geometry's default object size
constexpr int64_t kRow = 4 * kObject;  // one 4+2 coding row of data

// A stripe at segment commit 5 holding uncommitted objects of `ids`.
StripeSpec Written(std::vector<int64_t> ids) { return {StripeHealth::HEALTHY, 5, std::move(ids), true}; }

struct PlanRow {
  int64_t row;
  std::set<int> stripes;
  int64_t object_commit_id;
};

std::vector<PlanRow> Rows(const RestorePlan& plan) {
  std::vector<PlanRow> rows;
  for (const auto& [row, entry] : plan) rows.push_back({row, entry.stripes_to_restore, entry.object_commit_id});
  return rows;
}

TEST(EcRepairPlanTest, RestorePlanDecidesEachRowsObjectCommitId) {
  struct Case {
    const char* name;
    std::vector<StripeSpec> stripes;
    int64_t length;
    std::vector<PlanRow> plan;
  };
  const std::vector<Case> cases = {
      {"k stripes agree on the newest: the older ones follow",
       {Written({7}), Written({7}), Written({7}), Written({7}), Written({6}), Written({6})}, kRow,
       {{0, {4, 5}, 7}}},
      {"k stripes agree below the newest: the newer ones go back",
       {Written({7}), Written({7}), Written({7}), Written({7}), Written({8}), Written({8})}, kRow,
       {{0, {4, 5}, 7}}},
      {"no value held by k, more than k current: all go to the newest",
       {Written({7}), Written({7}), Written({7}), Written({6}), Written({6}), Written({8})}, kRow,
       {{0, {0, 1, 2, 3, 4}, 8}}},
      {"all current and equal: no entry",
       {Written({7}), Written({7}), Written({7}), Written({7}), Written({7}), Written({7})}, kRow, {}},
      {"a stripe behind is restored to the agreed value",
       {Written({7}), Outdated(4, {3}), Written({7}), Written({7}), Written({7}), Written({7})}, kRow,
       {{0, {1}, 7}}},
      {"no value held by k, at most k current: only the others are restored, to the newest",
       {Lost(), Written({7}), Written({7}), Written({6}), Written({6}), Lost()}, kRow, {{0, {0, 5}, 7}}},
      {"no current stripe at all: the considered ones are restored to 0",
       {Outdated(4), Outdated(4), Lost(), Outdated(4), Outdated(4), Lost()}, 1, {{0, {0, 4, 5}, 0}}},
      // The last row ends inside data stripe 1: stripes 2 and 3 hold nothing
      // there, so neither stripe 3's loss nor stripe 2's missing object
      // counts in row 1.
      {"the last row takes only the data stripes that hold data",
       {Written({7, 9}), Written({7, 9}), Written({7}), Lost(), Written({7, 9}), Written({7, 9})},
       kRow + kObject + 1, {{0, {3}, 7}}},
      {"an empty length plans nothing",
       {Written({7}), Written({6}), Written({8}), Lost(), Written({7}), Written({7})}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = MakeInitializedHolder(c.stripes);
    const std::vector<PlanRow> plan = Rows(holder->GetRestorePlan(c.length));
    ASSERT_EQ(plan.size(), c.plan.size());
    for (size_t i = 0; i < plan.size(); ++i) {
      EXPECT_EQ(plan[i].row, c.plan[i].row);
      EXPECT_EQ(plan[i].stripes, c.plan[i].stripes);
      EXPECT_EQ(plan[i].object_commit_id, c.plan[i].object_commit_id);
    }
  }
}

// The restore's view of a row that holds objects above the segment commit
// id (5 here): the committed row while k current stripes hold committed
// objects of it, else nothing (the restore plan decides).
TEST(EcRepairPlanTest, CommittedRowRestorePlanDecidesARowAsAReaderDoes) {
  struct Case {
    const char* name;
    std::vector<StripeSpec> stripes;
    int64_t length;
    int64_t row;
    std::optional<PlanRow> plan;
  };
  const std::vector<Case> cases = {
      {"every object committed", {Written({5}), Written({5}), Written({5}), Written({5}), Written({5}), Written({5})},
       kRow, 0, std::nullopt},
      {"a stray on a data stripe goes back to the id k committed stripes agree on",
       {Written({9}), Written({5}), Written({5}), Written({5}), Written({5}), Written({5})}, kRow, 0,
       PlanRow{0, {0}, 5}},
      // Row 1 ends inside data stripe 1: stripes 2 and 3 hold nothing there
      // and count as decoded, but no k stripes of the row can agree.
      {"a last row of two data stripes: the stray goes to the newest committed id",
       {Written({5, 9}), Written({5, 4}), Written({5}), Written({5}), Written({5, 4}), Written({5, 4})},
       kRow + kObject + 1, 1, PlanRow{1, {0}, 4}},
      {"a stray in a hole keeps its own id",
       {Written({5, 9}), Written({5, 0}), Written({5, 0}), Written({5, 0}), Written({5, 0}), Written({5, 0})},
       2 * kRow, 1, PlanRow{1, {0}, 9}},
      {"a stripe behind is recomputed with the stray",
       {Written({9}), Outdated(4, {3}), Written({5}), Written({5}), Written({5}), Written({5})}, kRow, 0,
       PlanRow{0, {0, 1}, 5}},
      {"fewer than k committed stripes answer",
       {Written({9}), Written({5}), Lost(), Unknown(), Written({5}), Written({5})}, kRow, 0, std::nullopt},
      {"the write reached k stripes",
       {Written({9}), Written({9}), Written({9}), Written({9}), Written({5}), Written({5})}, kRow, 0, std::nullopt},
      {"a row beyond the length", {Written({5, 9}), Written({5}), Written({5}), Written({5}), Written({5}), Written({5})},
       kRow, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = MakeInitializedHolder(c.stripes);
    ASSERT_EQ(holder->GetCurrentCommitId(), 5);
    const std::optional<RowRestorePlan> plan = holder->GetCommittedRowRestorePlan(c.length, c.row);
    ASSERT_EQ(plan.has_value(), c.plan.has_value());
    if (!plan.has_value()) continue;
    EXPECT_EQ(plan->stripes_to_restore, c.plan->stripes);
    EXPECT_EQ(plan->object_commit_id, c.plan->object_commit_id);
  }
}

TEST(EcRepairPlanTest, RestorePlanRefusesWithTooManyUnknownStripes) {
  auto holder =
      MakeInitializedHolder({Unknown(), Written({7}), Unknown(), Written({6}), Unknown(), Written({7})});
  const std::string before = holder->ShortStateString();
  try {
    holder->GetRestorePlan(kRow);
    FAIL() << "no refusal";
  } catch (const EcErrorException& error) {
    EXPECT_EQ(error.posix_errno(), EAGAIN);
    EXPECT_EQ(error.ec_error(), EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE);
    EXPECT_STREQ(error.what(), "File vol/ec-file cannot be restored as too many stripes are unavailable.");
  }
  EXPECT_EQ(holder->ShortStateString(), before);

  // Two UNKNOWN stripes (m) are still planned: they are restored.
  auto two = MakeInitializedHolder({Unknown(), Written({7}), Written({7}), Written({7}), Unknown(), Written({7})});
  const std::vector<PlanRow> plan = Rows(two->GetRestorePlan(kRow));
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].stripes, (std::set<int>{0, 4}));
  EXPECT_EQ(plan[0].object_commit_id, 7);
}

TEST(EcRepairPlanTest, CatchUpPlanListsOutdatedStripesBehindEachRow) {
  // Segment commit 6; the rows' newest healthy objects are 3, 5 and 6.
  // Stripe 1 last took part in commit 4, stripe 5 in commit 5.
  const std::vector<int64_t> ids = {3, 5, 6};
  auto holder = MakeInitializedHolder({Healthy(6, ids), Outdated(4, {3}), Healthy(6, ids), Healthy(6, ids),
                                       Healthy(6, ids), Outdated(5, {3, 5})});
  struct Case {
    int64_t length;
    CatchUpRepairPlan plan;
  };
  const std::vector<Case> cases = {
      {3 * kRow, {{1, {1}}, {2, {1, 5}}}},  // row 0 is older than both stripes
      {kRow + 1, {{1, {1}}}},               // rows past the length are not planned
      {0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(holder->GetCatchUpRepairPlan(c.length), c.plan);
  }

  // Without object commit ids nothing is planned, whatever is outdated.
  auto fresh = MakeInitializedHolder(
      {Healthy(6), Outdated(4), Healthy(6), Healthy(6), Healthy(6), Outdated(0)});
  EXPECT_TRUE(fresh->GetCatchUpRepairPlan(3 * kRow).empty());

  EXPECT_THROW(MakeHolder()->GetCatchUpRepairPlan(kRow), VelmoraException);
}

TEST(EcRepairPlanTest, MaxObjectCommitIdForRestoreSkipsUnknownAndOlderStripes) {
  // At segment commit 5: an OUTDATED stripe at 5 counts, an UNKNOWN one and
  // one at commit 4 do not.
  auto holder = MakeInitializedHolder({Written({7, 2}), {StripeHealth::OUTDATED, 5, {9}},
                                       {StripeHealth::UNKNOWN, 5, {10}}, {StripeHealth::OUTDATED, 4, {11}, true},
                                       Written({7, 3}), Lost()});
  EXPECT_EQ(holder->GetMaxObjectCommitIdForRestore(0), 9);
  EXPECT_EQ(holder->GetMaxObjectCommitIdForRestore(1), 3);
  EXPECT_EQ(holder->GetMaxObjectCommitIdForRestore(2), 0);
  EXPECT_THROW(MakeHolder()->GetMaxObjectCommitIdForRestore(0), VelmoraException);
}

TEST(EcRepairPlanTest, CanRebuildStripesCountsTheUnavailableOnes) {
  // m = 2 and stripe 3 is LOST.
  auto holder = MakeInitializedHolder({Healthy(5), Healthy(5), Healthy(5), Lost(), Healthy(5), Healthy(5)});
  struct Case {
    vl::vector<int> stripes;
    bool can;
  };
  const std::vector<Case> cases = {
      {{}, true}, {{1}, true}, {{1, 2}, false}, {{3}, true}, {{1, 3, 1}, true}, {{1, 99}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<int>(c.stripes.begin(), c.stripes.end())));
    EXPECT_EQ(holder->CanRebuildStripes(c.stripes), c.can);
  }
}

TEST(EcRepairPlanTest, RowsMissingObjectCommitIdsAreListedPerDataStripe) {
  // Three rows, the last ending inside data stripe 1.  Row 0: data stripes
  // 2 and 3 lack the object (1 is LOST and does not count); row 1 holds no
  // object at all; row 2: data stripe 0 lacks it, stripe 3 holds no data
  // there.
  auto holder = MakeInitializedHolder({Written({7, 0, 0}), Lost(), Written({0, 0, 8}), Written({0, 0, 0}),
                                       Written({7, 0, 8}), Written({7, 0, 8})});
  const vl::vector<int64_t> rows = holder->GetRowsMissingObjectCommitIds(2 * kRow + kObject + 1);
  EXPECT_EQ(std::vector<int64_t>(rows.begin(), rows.end()), (std::vector<int64_t>{0, 0, 2}));
  EXPECT_TRUE(holder->GetRowsMissingObjectCommitIds(0).empty());
}

}  // namespace
}  // namespace velmora

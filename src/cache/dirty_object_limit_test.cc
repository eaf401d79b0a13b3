// The adaptive dirty-object limit alone, on explicit times: it rises after
// a quiet period with enough checks, falls once per period when an old
// object had to be written back, and stays within its floor and ceiling.
#include "cache/dirty_object_limit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/support/scoped_tunable.h"

namespace velmora {
namespace {

constexpr int64_t kLimitPeriodNs = 1000 * 1000 * 1000;

// Checks `count` times at `now_ns`.
void CheckTimes(DirtyObjectLimit* limit, int64_t now_ns, int32_t count) {
  for (int32_t i = 0; i < count; ++i) limit->Check(now_ns, kLimitPeriodNs);
}

TEST(DirtyObjectLimitAloneTest, RisesAfterAQuietPeriodWithThreeChecksAndFallsOncePerPeriod) {
  DirtyObjectLimit limit(0);
  EXPECT_EQ(limit.limit(), 10);
  // Within the period nothing changes, however many checks come.
  CheckTimes(&limit, kLimitPeriodNs, 10);
  EXPECT_EQ(limit.limit(), 10);
  // After it, the check that finds three before it raises by half.
  CheckTimes(&limit, 2 * kLimitPeriodNs, 1);
  EXPECT_EQ(limit.limit(), 15);
  // A new period starts there, with one check counted.
  CheckTimes(&limit, 3 * kLimitPeriodNs, 2);
  EXPECT_EQ(limit.limit(), 15);
  CheckTimes(&limit, 3 * kLimitPeriodNs + 1, 1);
  EXPECT_EQ(limit.limit(), 23);

  // Lowered below the dirty count, once per period; a period with a
  // lowering is not followed by a rise.
  limit.LowerForOldObject(8);
  EXPECT_EQ(limit.limit(), 7);
  limit.LowerForOldObject(5);
  EXPECT_EQ(limit.limit(), 7);
  CheckTimes(&limit, 5 * kLimitPeriodNs, 3);
  EXPECT_EQ(limit.limit(), 7);
  limit.LowerForOldObject(100);
  EXPECT_EQ(limit.limit(), 6);
}

TEST(DirtyObjectLimitAloneTest, StaysBetweenThreeAndTheTunableCeiling) {
  testing_support::ScopedTunable ceiling("cache-max-dirty-objects", "12");
  DirtyObjectLimit limit(0);
  limit.LowerForOldObject(1);
  EXPECT_EQ(limit.limit(), 3);
  // The first period gathers its checks, the second ends the lowered one
  // without a rise; then below 5 it rises by 2, above by half, and the
  // ceiling caps it.
  const std::vector<int64_t> expected = {3, 3, 3, 5, 8, 12, 12};
  for (size_t period = 1; period < expected.size(); ++period) {
    CheckTimes(&limit, static_cast<int64_t>(period) * 2 * kLimitPeriodNs, 3);
    EXPECT_EQ(limit.limit(), expected[period]) << "period " << period;
  }
}

}  // namespace
}  // namespace velmora

/*
 * Pins GetMedian on short sorted lists, including the rounding and overflow edges, and checks that
 * unsorted or empty input ends the process.
 */
#include "base/math.h"

#include <gtest/gtest.h>

#include <climits>

namespace velmora {
namespace {

TEST(GetMedianTest, MiddleValueOrRoundedUpMeanOfTheMiddlePair) {
  struct Case {
    vl::vector<int> values;
    int median;
  };
  const Case cases[] = {
      {{7}, 7},
      {{1, 2, 3}, 2},
      {{1, 3}, 2},
      {{1, 2}, 2},  // a half rounds up
      {{2, 2, 3, 5}, 3},
      {{INT_MAX - 1, INT_MAX}, INT_MAX},  // no overflow of the pair's sum
  };
  for (const Case& c : cases) {
    // The message reads front() and back(), so a case needs at least one value.
    EXPECT_EQ(GetMedian(c.values), c.median) << c.values.front() << " .. " << c.values.back();
  }
}

TEST(GetMedianDeathTest, UnsortedOrEmptyValuesAreFatal) {
  // The expected text is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(GetMedian({3, 1}), "Assertion has failed std::is_sorted\\(vec.begin\\(\\), vec.end\\(\\)\\)");
  EXPECT_DEATH(GetMedian({}), "Assertion has failed !vec.empty\\(\\)");
}

}  // namespace
}  // namespace velmora

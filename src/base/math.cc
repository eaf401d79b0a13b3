#include "base/math.h"

#include <algorithm>
#include <cstdint>

#include "util/logging.h"

namespace velmora {

int GetMedian(const vl::vector<int>& vec) {
  CHECK(std::is_sorted(vec.begin(), vec.end()));
  CHECK(!vec.empty()) << "the median of no values";
  const size_t middle = vec.size() / 2;
  if (vec.size() % 2 == 1) return vec[middle];
  // In 64 bits, so that two large values cannot overflow their sum.
  return static_cast<int>((int64_t{vec[middle - 1]} + vec[middle] + 1) / 2);
}

}  // namespace velmora

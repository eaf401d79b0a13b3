#pragma once

// Small arithmetic over collections of values.

#include "base/vl_vector.h"

namespace velmora {

// The median of ascending values: the middle one of an odd count, the
// rounded-up mean of the two middle ones of an even count (a half rounds
// up).  Fatal when the values are empty or not in ascending order.
int GetMedian(const vl::vector<int>& vec);

}  // namespace velmora

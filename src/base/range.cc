/*
 * Prints begin and size, not the end: Range(4, 3) gives Range{4,3}.
 */
#include "base/range.h"

namespace velmora {

std::ostream& operator<<(std::ostream& out, const Range& range) {
  return out << "Range{" << range.Begin() << ',' << range.size() << '}';
}

}  // namespace velmora

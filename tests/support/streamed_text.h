#pragma once

// What a value prints through operator<<.  Shared, since a layer's test files
// compile together in unity batches and would clash with copies of their own.

#include <sstream>
#include <string>

namespace velmora::testing_support {

template <typename T>
std::string TextOf(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace velmora::testing_support

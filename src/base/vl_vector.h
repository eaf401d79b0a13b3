#pragma once

#include <vector>

namespace velmora::vl {

// The sequence container of the program's interfaces: the standard vector's
// interface and layout under a name of our own.
template <typename T>
class vector : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  vector() = default;
  vector(const std::vector<T>& other) : std::vector<T>(other) {}  // NOLINT
  vector(std::vector<T>&& other) : std::vector<T>(std::move(other)) {}  // NOLINT
};

}  // namespace velmora::vl

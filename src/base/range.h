#pragma once

#include <cstdint>
#include <ostream>

namespace velmora {

// A byte range of a file, segment, object or buffer: [Begin(), End()).
class Range {
 public:
  constexpr Range(int64_t begin, int64_t size) : begin_(begin), size_(size) {}

  constexpr int64_t Begin() const { return begin_; }
  constexpr int64_t size() const { return size_; }
  // The first byte after the range.
  constexpr int64_t End() const { return begin_ + size_; }
  // The last byte in the range (Begin() - 1 for an empty range).
  constexpr int64_t last() const { return begin_ + size_ - 1; }
  constexpr bool empty() const { return size_ == 0; }

  // True when `other` lies wholly inside this range.
  constexpr bool contains(const Range& other) const {
    return other.Begin() >= begin_ && other.End() <= End();
  }
  // True when both the begin offset and the size are multiples of n.
  constexpr bool IsAligned(int64_t n) const { return begin_ % n == 0 && size_ % n == 0; }

  friend constexpr bool operator==(const Range&, const Range&) = default;

 private:
  int64_t begin_;
  int64_t size_;
};

// Range{begin,size}
std::ostream& operator<<(std::ostream& out, const Range& range);

}  // namespace velmora

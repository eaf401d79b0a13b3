/*
 * Turns a byte range into words of the block bitmap, each with a mask of the range's bits, and
 * hands them in ascending order to a visitor that ends the walk by returning false. Both Iterate
 * overloads go through WalkWords and differ in whether the visitor may change the word.
 */
#pragma once

#include <algorithm>

#include "cache/block_marker.h"
#include "util/logging.h"

namespace velmora {

template <typename Visit>
void BlockMarker::WalkWords(const Range& range, Visit&& visit) const {
  if (range.empty()) {
    return;
  }
  CHECK(range.Begin() >= 0) << range;
  const int64_t first_block = range.Begin() / block_size_;
  const int64_t last_byte = range.last();
  // Inclusive, and a block touched in part counts: with blocks of 4096, bytes 4096 to 12287 are
  // blocks 1 and 2.
  const int64_t end_block = last_byte / block_size_;
  CHECK(end_block < nr_blocks_) << end_block << "/" << nr_blocks_ << " " << range << " "
                                << last_byte;
  const int64_t first_word = first_block / 64;
  const int64_t last_word = end_block / 64;
  const int64_t first_bit = first_block % 64;
  const int64_t span = end_block - first_block;
  constexpr uint64_t kAll = ~uint64_t{0};
  for (int64_t word = first_word; word <= last_word; ++word) {
    uint64_t mask = kAll;
    if (word == first_word) {
      // Stops at bit 63 if the range goes on. Blocks 60 to 70 give bits 60 to 63 here and bits 0
      // to 6 in the next word.
      const int64_t high = std::min<int64_t>(first_bit + span, 63);
      // Cuts both ends, since a short range may begin and end in this word.
      mask = (kAll >> (63 - high)) & (kAll << first_bit);
    } else if (word == last_word) {
      mask = kAll >> (63 - end_block % 64);
    }
    if (!visit(word, mask)) {
      return;
    }
  }
}

template <typename Visitor>
void BlockMarker::Iterate(const Range& range, Visitor&& visitor) {
  WalkWords(range, [&](int64_t word, uint64_t mask) { return visitor(&bitmap_[word], mask); });
}

template <typename Visitor>
void BlockMarker::Iterate(const Range& range, Visitor&& visitor) const {
  WalkWords(range, [&](int64_t word, uint64_t mask) {
    // WalkWords is shared with the writing overload; the cast makes sure that this visitor gets a
    // pointer to const.
    return visitor(static_cast<const uint64_t*>(&bitmap_[word]), mask);
  });
}

}  // namespace velmora

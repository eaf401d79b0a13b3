#pragma once

// The stored blocks of one object of the storage double, by block number.
//
// A vector of (number, block) sorted by number: a call over consecutive
// blocks (a 1 MiB write or read is 256 of them) walks them in memory order,
// where a tree of one node per block cost a pointer chase and a cache miss
// each.  Only blocks a request wrote or deallocated are held, so the
// container grows with the bytes that arrived, never with a block number a
// peer sent: a sparse object with a block near the top of the int32 range
// holds two entries, not two billion.
//
// Thread safety: none; the store's mutex guards every object.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "net/buffer_view.h"

namespace velmora::testcluster {

// One stored block.
struct StoredBlock {
  // The stored bytes (`length` of them); empty for a deallocated block.
  BufferView data;
  int32_t length = 0;
  // Over the stored bytes padded with zeros to the block size.  A block
  // whose writer sent no CRC for it gets its CRC when a read first needs it
  // (`crc_pending` until then: nobody may have asked for it), made under
  // the store's mutex from bytes that never change, and kept.
  mutable uint32_t crc = 0;
  mutable bool crc_pending = false;
  int64_t version = 0;
  bool deallocated = false;
};

class StoredBlocks {
 public:
  using value_type = std::pair<int32_t, StoredBlock>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  iterator begin() { return blocks_.begin(); }
  iterator end() { return blocks_.end(); }
  const_iterator begin() const { return blocks_.begin(); }
  const_iterator end() const { return blocks_.end(); }
  size_t size() const { return blocks_.size(); }
  bool empty() const { return blocks_.empty(); }

  // The first block numbered `number` or above.
  const_iterator lower_bound(int32_t number) const;
  iterator lower_bound(int32_t number);
  const_iterator find(int32_t number) const;
  iterator find(int32_t number);
  size_t count(int32_t number) const { return find(number) != end() ? 1 : 0; }
  bool contains(int32_t number) const { return count(number) != 0; }
  // Throws std::out_of_range for a block that is not held.
  StoredBlock& at(int32_t number);
  const StoredBlock& at(int32_t number) const;
  // The block, made empty where it is not held (the blocks after it move:
  // for many blocks at once use ForEachMade).
  StoredBlock& operator[](int32_t number);

  size_t erase(int32_t number);
  iterator erase(const_iterator first, const_iterator last) { return blocks_.erase(first, last); }

  // Calls `visit(i, block)` for i in [0, count), in that order, with the
  // block numbered `number_of(i)`, made empty where it is not held.  The
  // numbers must ascend strictly.  One pass over the held blocks, and the
  // missing ones placed in one more pass from the back, so that a write of
  // n blocks into an object of m costs O(n + m) whatever its shape.
  template <typename NumberOf, typename Visit>
  void ForEachMade(size_t count, NumberOf number_of, Visit visit);

 private:
  // Where block `number` of the sorted prefix [0, end) lies or belongs.
  size_t Position(int32_t number) const;

  std::vector<value_type> blocks_;
};

template <typename NumberOf, typename Visit>
void StoredBlocks::ForEachMade(size_t count, NumberOf number_of, Visit visit) {
  if (count == 0) return;
  // How many are missing.  Appends past the last held block (a file
  // written in order) are the common case, found without a walk.
  size_t missing = 0;
  const int32_t first = number_of(0);
  if (blocks_.empty() || blocks_.back().first < first) {
    missing = count;
  } else {
    size_t at = Position(first);
    for (size_t i = 0; i < count; ++i) {
      const int32_t number = number_of(i);
      while (at < blocks_.size() && blocks_[at].first < number) ++at;
      if (at == blocks_.size() || blocks_[at].first != number) ++missing;
    }
  }
  if (missing > 0) {
    // Merged in from the back: every held block moves at most once, and
    // none is overwritten before it moved.
    size_t read = blocks_.size();
    blocks_.resize(blocks_.size() + missing);
    size_t write = blocks_.size();
    for (size_t i = count; i-- > 0;) {
      const int32_t number = number_of(i);
      while (read > 0 && blocks_[read - 1].first > number) blocks_[--write] = std::move(blocks_[--read]);
      if (read > 0 && blocks_[read - 1].first == number) {
        blocks_[--write] = std::move(blocks_[--read]);
      } else {
        blocks_[--write] = value_type(number, StoredBlock{});
      }
      if (write == read) break;  // what lies below is in place already
    }
  }
  size_t at = Position(first);
  for (size_t i = 0; i < count; ++i) {
    const int32_t number = number_of(i);
    while (blocks_[at].first < number) ++at;
    visit(i, blocks_[at].second);
  }
}

}  // namespace velmora::testcluster

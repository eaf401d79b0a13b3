/*
 * Binary search over the sorted vector backs every lookup here: `Position` yields an index,
 * `lower_bound` turns it into an iterator, and `find` adds the equality check that `at` and
 * `erase` rely on. Lookups take O(log n) comparisons, while adding or erasing one block also
 * shifts those above it. Either change invalidates references and iterators from that spot on, and
 * an insert that reallocates invalidates all of them.
 */
#include "tests/cluster/stored_blocks.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace velmora::testcluster {

size_t StoredBlocks::Position(int32_t number) const {
  const auto found = std::lower_bound(blocks_.begin(), blocks_.end(), number,
                                      [](const value_type& block, int32_t wanted) { return block.first < wanted; });
  // With blocks 2, 5 and 9 held, 5 gives 1, 6 gives 2, and 10 gives 3, the index of `end()`.
  return static_cast<size_t>(found - blocks_.begin());
}

StoredBlocks::const_iterator StoredBlocks::lower_bound(int32_t number) const {
  return blocks_.begin() + static_cast<std::ptrdiff_t>(Position(number));
}

StoredBlocks::iterator StoredBlocks::lower_bound(int32_t number) {
  return blocks_.begin() + static_cast<std::ptrdiff_t>(Position(number));
}

StoredBlocks::const_iterator StoredBlocks::find(int32_t number) const {
  const auto found = lower_bound(number);
  return found != end() && found->first == number ? found : end();
}

StoredBlocks::iterator StoredBlocks::find(int32_t number) {
  const auto found = lower_bound(number);
  return found != end() && found->first == number ? found : end();
}

const StoredBlock& StoredBlocks::at(int32_t number) const {
  const auto found = find(number);
  if (found == end()) throw std::out_of_range("no stored block " + std::to_string(number));
  return found->second;
}

StoredBlock& StoredBlocks::at(int32_t number) {
  const auto found = find(number);
  if (found == end()) throw std::out_of_range("no stored block " + std::to_string(number));
  return found->second;
}

StoredBlock& StoredBlocks::operator[](int32_t number) {
  auto found = lower_bound(number);
  // Inserting at the lower bound keeps the order without a sort; `found` takes the returned
  // iterator because `emplace` may reallocate.
  if (found == end() || found->first != number) found = blocks_.emplace(found, number, StoredBlock{});
  return found->second;
}

size_t StoredBlocks::erase(int32_t number) {
  const auto found = find(number);
  // Erasing `end()` from a vector is undefined, so an absent number must return here.
  if (found == end()) return 0;
  blocks_.erase(found);
  return 1;
}

}  // namespace velmora::testcluster

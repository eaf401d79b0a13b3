/*
 * Keeps the owned segments in a sorted vector and mirrors them into an index for lookups. Insert
 * changes only the vector, so Publish has to follow before Find sees the change. Publish compares
 * the two and either extends the current index in place or switches readers to a new one.
 */
#include "file/segment_table.h"

#include <algorithm>
#include <utility>

#include "io/file_segment.h"
#include "util/logging.h"

namespace velmora {

namespace {

constexpr size_t kFirstIndexCapacity = 4;

}  // namespace

SegmentTable::Index::Index(size_t capacity_in)
    : capacity(capacity_in), starts(new int64_t[capacity_in]), entries(new Entry[capacity_in]) {}

SegmentTable::SegmentTable() {
  // An empty index is published at once, so Find has one to read before the first Insert.
  indexes_.push_back(std::make_unique<Index>(kFirstIndexCapacity));
  index_.store(indexes_.back().get(), std::memory_order_release);
}

SegmentTable::~SegmentTable() = default;

void SegmentTable::Insert(size_t position, std::unique_ptr<FileSegment> segment) {
  CHECK(position <= segments_.size()) << position << " of " << segments_.size();
  CHECK(segment != nullptr);
  segments_.insert(segments_.begin() + static_cast<std::ptrdiff_t>(position), std::move(segment));
}

void SegmentTable::Publish() {
  Index* current = indexes_.back().get();
  const size_t published = current->count.load(std::memory_order_relaxed);
  const size_t wanted = segments_.size();
  // Extending in place requires the published entries to be an unchanged prefix of the vector.
  // With A and C published, inserting B at position 1 makes entry 1 differ and forces a new index.
  bool appended = published <= wanted && wanted <= current->capacity;
  for (size_t i = 0; appended && i < published; ++i)
    appended = current->entries[i].segment == segments_[i].get();
  Index* target = current;
  size_t from = published;
  if (!appended) {
    // A fifth segment after the first four gives max(5, 8) = 8 slots.
    indexes_.push_back(std::make_unique<Index>(std::max(wanted, 2 * current->capacity)));
    target = indexes_.back().get();
    from = 0;
  }
  for (size_t i = from; i < wanted; ++i) {
    const Range& range = segments_[i]->segment_range();
    target->starts[i] = range.Begin();
    target->entries[i] = Entry{range.End(), segments_[i].get()};
  }
  // Readers that see the count see the entries written before it.
  target->count.store(wanted, std::memory_order_release);
  if (target != current) index_.store(target, std::memory_order_release);
}

}  // namespace velmora

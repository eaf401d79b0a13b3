#pragma once

// SegmentTable: the segments of one plain file, sorted by start offset and
// never overlapping, and the lookup of the segment that holds a file offset.
//
// Every read and write looks its segments up, so Find takes no lock: it
// reads an index of start offsets, ends and segment pointers that the writer
// publishes complete.  An append within the index's capacity writes the new
// entries first and then publishes the count; any other change builds a new
// index and publishes that.  A replaced index is kept until the table goes,
// since a reader may still be inside it; capacities double, so the kept
// indexes of a file that grows segment by segment add up to at most twice
// the last one.
//
// Ownership: the table owns its segments and never removes one, so a
// pointer that Find or at() returns stays valid for the table's life.
//
// Thread safety: Find may run on any thread at any time.  Everything else
// runs under the owner's lock: Insert and Publish with it held exclusively,
// the other accessors with it held at least shared.  Until Publish, Find
// does not see what Insert added.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace velmora {

class FileSegment;

class SegmentTable {
 public:
  struct Lookup {
    // The first segment that starts after the offset, or null.
    FileSegment* next = nullptr;
    // The segment that holds the offset, or null.
    FileSegment* segment = nullptr;
  };

  SegmentTable();
  ~SegmentTable();
  SegmentTable(const SegmentTable&) = delete;
  SegmentTable& operator=(const SegmentTable&) = delete;

  // Lock-free; allocates nothing.
  Lookup Find(int64_t offset) const {
    const Index* index = index_.load(std::memory_order_acquire);
    const size_t count = index->count.load(std::memory_order_acquire);
    const int64_t* starts = index->starts.get();
    // The first segment that starts above the offset.
    const size_t low =
        static_cast<size_t>(std::upper_bound(starts, starts + count, offset) - starts);
    Lookup lookup;
    if (low < count) lookup.next = index->entries[low].segment;
    if (low > 0 && offset < index->entries[low - 1].end)
      lookup.segment = index->entries[low - 1].segment;
    return lookup;
  }

  size_t size() const { return segments_.size(); }
  bool empty() const { return segments_.empty(); }
  FileSegment* at(size_t position) const { return segments_[position].get(); }
  FileSegment* back() const { return segments_.back().get(); }
  const std::vector<std::unique_ptr<FileSegment>>& segments() const { return segments_; }

  // Inserts before `position` (at most size()); entries from there on move
  // back by one.
  void Insert(size_t position, std::unique_ptr<FileSegment> segment);
  // Makes what Insert added visible to Find.
  void Publish();

 private:
  struct Entry {
    int64_t end = 0;
    FileSegment* segment = nullptr;
  };
  struct Index {
    explicit Index(size_t capacity);
    const size_t capacity;
    const std::unique_ptr<int64_t[]> starts;
    const std::unique_ptr<Entry[]> entries;
    std::atomic<size_t> count{0};
  };

  std::vector<std::unique_ptr<FileSegment>> segments_;
  // Every index made, the published one last.
  std::vector<std::unique_ptr<Index>> indexes_;
  std::atomic<const Index*> index_;
};

}  // namespace velmora

/*
 * Gathers the bytes of one read from pieces that may arrive in any order, overlap and come from
 * several threads. With a caller buffer each piece is copied to its place at once; without one the
 * pieces are kept as items in a chain of blocks, and ToIovecs later turns them into a gather list
 * in which newer bytes hide older ones. Views are windows that add their offset and forward to the
 * shared collector. Adders may run concurrently, but a slot is claimed before its item is built,
 * so Reset and ToIovecs must wait until all adds have finished.
 */
#include "io/read_result.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <queue>

#include "net/global_buffer_pool.h"
#include "threads/memory_bandwidth_monitor.h"
#include "util/logging.h"

namespace velmora {
namespace {

// `from` is a collector offset, so an item at offset 100 asked for byte 130 yields its buffer plus
// 30. Nothing is copied: the iovec is valid only while the item keeps its buffer, which ends at
// Reset.
iovec ReadResultPair(const ReadResultItem* item, int64_t from, int64_t length) {
  return iovec{item->buffer.get() + (from - item->offset), static_cast<size_t>(length)};
}

// The newest item on top.
struct ReadResultNewerFirst {
  // A priority_queue puts the largest element on top, and ConvertArbitraryList gives newer items
  // larger priorities.
  bool operator()(const ReadResultItem* a, const ReadResultItem* b) const {
    return a->priority < b->priority;
  }
};

}  // namespace

// ---- ReadResultView ----

ReadResultView::ReadResultView(ReadResultCollector* collector, int64_t offset, int64_t size)
    : collector_(collector), offset_(offset), size_(size) {
  CHECK(collector != nullptr);
  CHECK(offset >= 0) << offset;
  CHECK(offset + size <= collector->size())
      << offset << " + " << size << " <= " << collector->size();
}

// Offsets add up, so nested views point straight at the collector and do not need the parent
// afterwards. A view of 20 bytes at 10 inside a view of 50 bytes at 100 starts at collector offset
// 110.
ReadResultView::ReadResultView(const ReadResultView* other, int64_t offset, int64_t size)
    : collector_(other->collector_), offset_(other->offset_ + offset), size_(size) {
  CHECK(collector_ != nullptr);
  CHECK(offset >= 0) << offset;
  CHECK(offset + size <= other->size()) << offset << " + " << size << " <= " << other->size();
  CHECK(offset_ + size <= collector_->size())
      << offset_ << " + " << size << " <= " << collector_->size();
}

void ReadResultView::CheckRange(int64_t offset, int64_t size) const {
  CHECK(collector_ != nullptr);
  CHECK(offset >= 0) << offset;
  CHECK(offset + size <= size_) << offset << " + " << size << " <= " << size_;
}

BufferView ReadResultView::AllocateOrGetRange(int64_t offset, int64_t size) {
  CheckRange(offset, size);
  return collector_->AllocateOrGetRange(offset_ + offset, size);
}

void ReadResultView::MemsetRangeForDebugIfBufferBacked(int64_t offset, int64_t size, int value) {
  CheckRange(offset, size);
  collector_->MemsetRangeForDebugIfBufferBacked(offset_ + offset, size, value);
}

void ReadResultView::AddRangeOfByte(int64_t offset, int64_t size, int value) {
  CheckRange(offset, size);
  collector_->AddRangeOfByte(offset_ + offset, size, value);
}

// Returns null when the collector has no caller buffer; the caller must then hand its bytes over
// through Add.
char* ReadResultView::CallerMemory(int64_t offset, int64_t size) {
  CheckRange(offset, size);
  char* const memory = collector_->buffer();
  return memory == nullptr ? nullptr : memory + offset_ + offset;
}

void ReadResultView::Add(int64_t offset, BufferView buffer) {
  CHECK(collector_ != nullptr);
  CHECK(offset >= 0) << offset;
  CHECK(offset + buffer.size() <= size_) << offset << " + " << buffer.size() << " <= " << size_;
  collector_->Add(offset_ + offset, std::move(buffer));
}

// Clears the whole collector, including items added outside this view's window.
void ReadResultView::Reset() {
  CHECK(collector_ != nullptr);
  collector_->Reset();
}

// ---- ReadResultCollector ----

ReadResultCollector::ReadResultCollector(int64_t size, char* buffer)
    : size_(size), buffer_(buffer), view_(this, 0, size) {
  // The view's constructor has already called size() on this collector, so size_ must be
  // initialised before view_.
  CHECK(size_ >= 0) << size_;
}

ReadResultCollector::~ReadResultCollector() { Reset(); }

// Items were built with placement new, so their destructors are called by hand. The chain ends in
// first_block_, which is a member and must not be deleted. A caller buffer keeps its contents.
void ReadResultCollector::Reset() {
  ItemBlock* block = newest_block_.exchange(&first_block_);
  while (block != nullptr) {
    ItemBlock* older = block->older;
    for (int32_t index = 0; index < block->size(); ++index) {
      block->slot(index)->~ReadResultItem();
    }
    if (block != &first_block_) {
      delete block;
    }
    block = older;
  }
  first_block_.claimed = 0;
  item_count_ = 0;
}

// Goes through the blocks from newest to oldest and through each block's slots from last to first,
// until `visit` returns false. The const_cast lets ConvertArbitraryList number the items from a
// const method, so two conversions must not run at once.
template <typename Visit>
void ReadResultCollector::ForEachItemNewestFirst(Visit&& visit) const {
  for (const ItemBlock* block = newest_block_.load(); block != nullptr; block = block->older) {
    for (int32_t index = block->size() - 1; index >= 0; --index) {
      if (!visit(const_cast<ReadResultItem*>(block->slot(index)))) {
        return;
      }
    }
  }
}

void ReadResultCollector::CheckRange(int64_t offset, int64_t size) const {
  CHECK(offset >= 0) << offset;
  CHECK(offset + size <= size_) << offset << " + " << size << " <= " << size_;
}

// The atomic increment gives each adder a slot of its own without a lock. An adder that draws an
// index past the block's end goes round again; `buffer` is moved from only once a slot is won, so
// it is still intact for the retry.
void ReadResultCollector::Push(int64_t offset, BufferView&& buffer) {
  for (;;) {
    ItemBlock* block = newest_block_.load(std::memory_order_acquire);
    const int32_t index = block->claimed.fetch_add(1, std::memory_order_relaxed);
    if (index < kBlockItems) {
      new (block->slot(index)) ReadResultItem{offset, std::move(buffer), -1};
      item_count_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // Full: put a newer block in front, unless another adder just did.
    auto* newer = new ItemBlock(block);
    // The loser of this race drops its block and finds the winner's on the next pass.
    if (!newest_block_.compare_exchange_strong(block, newer, std::memory_order_acq_rel)) {
      delete newer;
    }
  }
}

// The caller fills the returned view and passes it to Add at the same offset. With a caller buffer
// that Add copies nothing, because the bytes are already in place.
BufferView ReadResultCollector::AllocateOrGetRange(int64_t offset, int64_t size) {
  CheckRange(offset, size);
  if (buffer_ != nullptr) {
    return GetBufferPool()->ForceWrap(buffer_ + offset, size);
  }
  return GetBufferPool()->AllocateView(size);
}

void ReadResultCollector::Add(int64_t offset, BufferView buffer) {
  CHECK(offset >= 0) << offset;
  CHECK(offset + buffer.size() <= size_) << offset << " + " << buffer.size() << " <= " << size_;
  // Zero-length pieces are dropped here and in AddRangeOfByte, so they never take up an item.
  if (buffer.empty()) {
    return;
  }
  const Range whole(0, buffer.size());
  if (buffer_ == nullptr) {
    if (buffer.IsMemoryCopy()) {
      Push(offset, std::move(buffer));
    } else {
      // Items hold plain bytes: decrypt once, here.
      BufferView plain = GetBufferPool()->AllocateView(buffer.size());
      buffer.CopyOut(whole, plain.get());
      Push(offset, std::move(plain));
    }
    return;
  }
  char* const target = buffer_ + offset;
  if (buffer.get() == target) {
    return;  // read in place through AllocateOrGetRange
  }
  // Source and target may touch but not overlap, since the copy could otherwise overwrite source
  // bytes before reading them.
  CHECK(target + buffer.size() <= buffer.get() || buffer.get() + buffer.size() <= target)
      << "Buffer to add overlaps with target";
  buffer.CopyOut(whole, target);
}

void ReadResultCollector::AddRangeOfByte(int64_t offset, int64_t size, int value) {
  CheckRange(offset, size);
  if (size == 0) {
    return;
  }
  MemoryBandwidthMonitor::AddWrittenBytes(static_cast<uint64_t>(size));
  if (buffer_ != nullptr) {
    memset(buffer_ + offset, value, static_cast<size_t>(size));
    return;
  }
  BufferView filled = GetBufferPool()->AllocateView(size);
  filled.FillRange(Range(0, size), value);
  Push(offset, std::move(filled));
}

// Without a caller buffer this does nothing, as the range has no memory until a piece is added.
void ReadResultCollector::MemsetRangeForDebugIfBufferBacked(int64_t offset, int64_t size,
                                                            int value) {
  CheckRange(offset, size);
  if (buffer_ != nullptr && size > 0) {
    MemoryBandwidthMonitor::AddWrittenBytes(static_cast<uint64_t>(size));
    memset(buffer_ + offset, value, static_cast<size_t>(size));
  }
}

// Tries the cheap tiling case first and falls back to the general sweep when items overlap or came
// out of order. For an item list a negative limit counts as 0.
std::vector<iovec> ReadResultCollector::ToIovecs(int32_t limit) {
  if (size_ == 0) {
    return {};
  }
  if (buffer_ != nullptr) {
    return {iovec{buffer_, static_cast<size_t>(size_)}};
  }
  const int32_t count = item_count_.load();
  CHECK(count > 0) << "No list items in ReadResultCollector of size greater than 0";
  const int64_t bound = std::max<int64_t>(limit, 0);
  std::vector<iovec> pairs(count);
  if (ConvertAlreadySortedList(bound, &pairs)) {
    return pairs;
  }
  pairs = ConvertArbitraryList(count);
  int64_t total = 0;
  for (iovec& pair : pairs) {
    // Cuts the running total at the bound: lengths 100, 100, 100 with a bound of 150 become 100,
    // 50, 0. Entries past the bound stay in the list with length zero.
    const auto length = std::min(static_cast<int64_t>(pair.iov_len), bound - total);
    pair.iov_len = static_cast<size_t>(length);
    total += length;
  }
  return pairs;
}

// Succeeds when the items, taken from the newest back, run from size_ down to 0 without gap or
// overlap. Pieces 0-10, 10-20 and 20-30 added in that order pass; with a limit of 15 their lengths
// become 10, 5 and 0. On false `pairs` may be partly filled, and the caller replaces it.
bool ReadResultCollector::ConvertAlreadySortedList(int64_t limit, std::vector<iovec>* pairs) const {
  // Filled from the back while walking from the newest item.  Tiles leave
  // no gap, so the bytes before an item are its offset, and the limit cuts
  // it without a running total.
  iovec* const first = pairs->data();
  iovec* next = first + pairs->size();
  int64_t expected_end = size_;
  bool tiles = true;
  ForEachItemNewestFirst([&](const ReadResultItem* item) {
    // The second test stops the walk from writing in front of the array if it meets more items
    // than were counted.
    if (item->end() != expected_end || next == first) {
      tiles = false;
      return false;
    }
    const int64_t length =
        std::min(item->buffer.size(), std::max<int64_t>(limit - item->offset, 0));
    *--next = iovec{item->buffer.get(), static_cast<size_t>(length)};
    expected_end = item->offset;
    return true;
  });
  if (!tiles || expected_end != 0) {
    return false;
  }
  const int64_t position = next - first - 1;
  // Fewer items than counted would leave unfilled entries at the front.
  CHECK(position == -1);
  return true;
}

// Sweeps the output from left to right, keeping the items that have started in a heap with the
// newest on top. For an old item 0-30 and a newer one 10-20 it emits the old item for 0-10, the
// new one for 10-20 and the old one again for 20-30. Any byte left uncovered is fatal.
std::vector<iovec> ReadResultCollector::ConvertArbitraryList(int32_t count) const {
  // SortItemsByStart: number from the newest down, then order by offset.
  std::vector<ReadResultItem*> items_by_start;
  items_by_start.reserve(count);
  int32_t priority = count;
  ForEachItemNewestFirst([&](ReadResultItem* item) {
    item->priority = priority--;
    items_by_start.push_back(item);
    return true;
  });
  // Numbers run from count down to 1, so zero here proves that the list holds as many items as
  // were counted.
  CHECK(priority == 0);
  std::sort(items_by_start.begin(), items_by_start.end(),
            [](const ReadResultItem* a, const ReadResultItem* b) { return a->offset < b->offset; });

  auto next_start = items_by_start.begin();
  CHECK((*next_start)->offset == 0) << "Uninitialized output range at beginning of collector: (0, "
                                    << (*next_start)->offset << ")";

  std::vector<ReadResultItem*> heap_storage;
  heap_storage.reserve(count);
  std::priority_queue<ReadResultItem*, std::vector<ReadResultItem*>, ReadResultNewerFirst>
      active_items(ReadResultNewerFirst(), std::move(heap_storage));
  active_items.push(*next_start++);
  int64_t current_range_start = 0;
  std::vector<iovec> pairs;
  // An item causes at most one pair when it starts and one when it ends.
  pairs.reserve(2 * static_cast<size_t>(count));
  // The top item's bytes from the current range start up to `offset`.
  const auto emit = [&](const ReadResultItem* item, int64_t offset) {
    CHECK(current_range_start <= offset) << current_range_start << " " << offset;
    pairs.push_back(ReadResultPair(item, current_range_start, offset - current_range_start));
  };

  while (!active_items.empty()) {
    const ReadResultItem* top = active_items.top();
    const int64_t next = next_start != items_by_start.end() ? (*next_start)->offset
                                                            : std::numeric_limits<int64_t>::max();
    // The comparison is strict so that an item starting exactly where the top one ends joins the
    // heap first. Otherwise adjacent pieces 0-10 and 10-20 could empty the heap at 10 and look
    // like a gap.
    if (next > top->end()) {
      const int64_t end = top->end();
      if (end > current_range_start) {
        emit(top, end);
      }
      CHECK(current_range_start <= end) << current_range_start << " " << end;
      // Older items that end within the top one are hidden by it.
      while (!active_items.empty() && active_items.top()->end() <= end) {
        active_items.pop();
      }
      current_range_start = end;
      // With no active item nothing covers the byte at `end`, which is allowed only at the end of
      // the collector.
      if (active_items.empty()) {
        CHECK(next_start == items_by_start.end())
            << "Uninitialized output range between initialized data: (" << end << ", " << next
            << ")";
        // The pop removed only a pointer from the heap; the item itself still lives in its block.
        const ReadResultItem* item = top;
        CHECK(item->end() == size_)
            << "Uninitialized output range at end of collector: (" << end << ", " << size_ << ")";
      }
      continue;
    }
    ReadResultItem* item = *next_start++;
    const int64_t offset = item->offset;
    CHECK(current_range_start <= offset) << current_range_start << " " << offset;
    active_items.push(item);
    // A newer item cuts the top one off at its own start. An older one stays hidden in the heap
    // and shows only if it reaches beyond the items above it.
    if (item->priority > top->priority) {
      CHECK(active_items.top() == item);
      // Emitted even when empty (the new item starts at the range start).
      emit(top, offset);
      current_range_start = offset;
    }
  }
  return pairs;
}

}  // namespace velmora

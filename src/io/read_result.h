#pragma once

// The result of one read of file data.  A ReadResultCollector stands for the
// whole requested range [0, size()); lower layers get ReadResultViews,
// windows into it, and cut sub-views for their segment, stripe or object.
// Data arrives in any order, from several threads at once, as shared pooled
// buffers, as copies or as runs of one byte value (holes).  At the end
// ToIovecs gives (address, length) pairs in ascending order that the reply
// scatters from without another copy.
//
// Two modes, chosen at construction:
//   buffer mode: the caller's memory of size() bytes; every byte is written
//     straight into it (a storage response is read into a view of it that
//     AllocateOrGetRange returns, and the matching Add copies nothing);
//   list mode: no caller memory; the collector keeps items (an offset and a
//     BufferView) and assembles them at the end.  Where items overlap, the
//     most recently added one wins at every byte.
//
// Thread safety: Add, AddRangeOfByte, AllocateOrGetRange and the view
// operations may run on several threads at once (an item is published by
// claim of a slot; buffer-mode writes go to disjoint ranges).
// ToIovecs, Reset and the destructor run after every reader has finished.
//
// Ranges are our own invariants: a range outside the collector or a view,
// or a gap in the coverage at ToIovecs, ends the process.

#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "net/buffer_view.h"

namespace velmora {

class ReadResultCollector;

// One collected buffer, owned by the collector.
struct ReadResultItem {
  int64_t end() const { return offset + buffer.size(); }

  int64_t offset;
  BufferView buffer;
  // Numbered only while converting an unordered list: the newest is highest.
  int32_t priority;
};

// A window (offset, size) into a collector; a plain value that must not
// outlive the collector.  Offsets given to it are relative to the window.
class ReadResultView {
 public:
  ReadResultView(ReadResultCollector* collector, int64_t offset, int64_t size);
  // A window at `offset` of `other`.
  ReadResultView(const ReadResultView* other, int64_t offset, int64_t size);

  int64_t size() const { return size_; }
  int64_t offset() const { return offset_; }
  ReadResultCollector* collector() const { return collector_; }

  // The collector's operations at offset() + offset.
  BufferView AllocateOrGetRange(int64_t offset, int64_t size);
  void MemsetRangeForDebugIfBufferBacked(int64_t offset, int64_t size, int value);
  void AddRangeOfByte(int64_t offset, int64_t size, int value);
  // Zeros for sparse ranges, padding and data past the end of the file.
  void AddZeros(int64_t offset, int64_t size) { AddRangeOfByte(offset, size, 0); }
  void Add(int64_t offset, BufferView buffer);
  // Buffer mode: the caller's memory for [offset, offset + size) of the
  // window, which a reader may fill itself (nothing to Add then); null in
  // list mode.
  char* CallerMemory(int64_t offset, int64_t size);
  // Drops everything collected in the whole collector, not only in this
  // window (before a read is retried elsewhere).
  void Reset();

 private:
  void CheckRange(int64_t offset, int64_t size) const;

  ReadResultCollector* collector_;
  int64_t offset_;
  int64_t size_;
};

class ReadResultCollector {
 public:
  // `buffer`: the caller's memory of `size` bytes (buffer mode), or null
  // (list mode).
  explicit ReadResultCollector(int64_t size, char* buffer = nullptr);
  ~ReadResultCollector();
  ReadResultCollector(const ReadResultCollector&) = delete;
  ReadResultCollector& operator=(const ReadResultCollector&) = delete;

  int64_t size() const { return size_; }
  // The caller's memory (buffer mode), or null (list mode).
  char* buffer() const { return buffer_; }
  // The window over everything, to pass down.
  ReadResultView* view() { return &view_; }

  // Where a reader puts `size` bytes for `offset`: a view of the caller's
  // memory in buffer mode, a fresh pooled view in list mode.  Records
  // nothing: the reader hands the view to Add once it holds the data.
  BufferView AllocateOrGetRange(int64_t offset, int64_t size);
  // List mode keeps the view (a buffer that decrypts on the way out is
  // copied into a plain pooled one first); buffer mode copies it into the
  // caller's memory unless it already lies there.  An empty view adds
  // nothing.
  void Add(int64_t offset, BufferView buffer);
  // `size` bytes of `value`: the caller's memory, or a filled pooled item.
  void AddRangeOfByte(int64_t offset, int64_t size, int value);
  // Buffer mode only: fills the caller's memory (a debugging aid that marks
  // the target before a read).
  void MemsetRangeForDebugIfBufferBacked(int64_t offset, int64_t size, int value);

  // The pairs in ascending order covering [0, size()), the lengths cut so
  // that they sum to at most `limit` (later pairs keep their address with
  // length 0; a negative limit counts as 0).  Buffer mode gives one pair of
  // the whole memory whatever the limit.  The pairs stay valid until the
  // collector is destroyed.
  std::vector<iovec> ToIovecs(int32_t limit);

  // Drops every item.
  void Reset();

 private:
  void CheckRange(int64_t offset, int64_t size) const;
  // Items live in blocks of slots, newest block first; the first block is
  // part of the collector, so that a read of a few pieces allocates none.
  // A slot is claimed with one atomic increment, and the items are walked
  // by index rather than by pointer.
  static constexpr int32_t kBlockItems = 32;
  struct ItemBlock {
    explicit ItemBlock(ItemBlock* older_block) : older(older_block) {}
    ReadResultItem* slot(int32_t index) {
      return reinterpret_cast<ReadResultItem*>(storage) + index;
    }
    const ReadResultItem* slot(int32_t index) const {
      return reinterpret_cast<const ReadResultItem*>(storage) + index;
    }
    // The slots that hold items (claims past the end failed).
    int32_t size() const { return std::min(claimed.load(std::memory_order_relaxed), kBlockItems); }

    std::atomic<int32_t> claimed{0};
    ItemBlock* const older;
    alignas(ReadResultItem) unsigned char storage[kBlockItems * sizeof(ReadResultItem)];
  };

  void Push(int64_t offset, BufferView&& buffer);
  // Calls visit(item) from the newest item to the oldest.
  template <typename Visit>
  void ForEachItemNewestFirst(Visit&& visit) const;
  // When the items, from the newest, tile [0, size_) backwards (ranges
  // added in ascending order without overlap): their pairs, cut to `limit`,
  // in one walk.  False (and `pairs` unspecified) otherwise.
  bool ConvertAlreadySortedList(int64_t limit, std::vector<iovec>* pairs) const;
  std::vector<iovec> ConvertArbitraryList(int32_t count) const;

  const int64_t size_;
  char* const buffer_;
  ItemBlock first_block_{nullptr};
  std::atomic<ItemBlock*> newest_block_{&first_block_};
  std::atomic<int32_t> item_count_{0};
  ReadResultView view_;
};

}  // namespace velmora

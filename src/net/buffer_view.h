#pragma once

// BufferView: a range of bytes inside one Buffer, holding one reference on
// that buffer for as long as the view exists.  Every payload travels as
// views: copying one adds a reference, moving one hands the reference over,
// CreateView narrows to a sub-range of the same memory, and the buffer goes
// back to its pool when the last view of it is gone, on whatever thread.
//
// All ranges given to a view are relative to the view's first byte.  Fills
// and copies go through the buffer's BufferOperations after the range has
// been checked against the view and against the buffer's allocated size; a
// range outside them is a programming error and fatal.
//
// Thread safety: one view object is used by one thread at a time; different
// views of one buffer may be copied and destroyed on different threads at
// once (only the buffer's atomic count is shared).

#include <cstdint>
#include <string>
#include <utility>

#include "base/range.h"
#include "net/buffer.h"
#include "util/logging.h"

namespace velmora {

class BufferView {
 public:
  // An empty view: no buffer, no memory, size 0.
  BufferView() = default;
  // Takes one reference on `buffer`; the range [memory, memory + size) lies
  // inside the buffer's memory.
  BufferView(Buffer* buffer, char* memory, int64_t size)
      : buffer_(buffer), memory_(memory), size_(size) {
    if (buffer_ != nullptr) {
      buffer_->AddReference();
    }
  }
  BufferView(const BufferView& other) : BufferView(other.buffer_, other.memory_, other.size_) {}
  BufferView(BufferView&& other) noexcept
      : buffer_(std::exchange(other.buffer_, nullptr)),
        memory_(std::exchange(other.memory_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  BufferView& operator=(const BufferView& other) {
    if (this != &other) {
      // The other reference first: assigning a view of the same buffer must
      // never drop the count to 0 in between.
      if (other.buffer_ != nullptr) {
        other.buffer_->AddReference();
      }
      if (buffer_ != nullptr) {
        buffer_->Release();
      }
      buffer_ = other.buffer_;
      memory_ = other.memory_;
      size_ = other.size_;
    }
    return *this;
  }
  BufferView& operator=(BufferView&& other) noexcept {
    if (this != &other) {
      if (buffer_ != nullptr) {
        buffer_->Release();
      }
      buffer_ = std::exchange(other.buffer_, nullptr);
      memory_ = std::exchange(other.memory_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~BufferView() {
    if (buffer_ != nullptr) {
      buffer_->Release();
    }
  }

  // Drops the reference and empties the view; nothing for a view without a
  // buffer.
  void Clear() {
    if (buffer_ != nullptr) {
      buffer_->Release();
      buffer_ = nullptr;
      memory_ = nullptr;
      size_ = 0;
    }
  }

  Buffer* buffer() const { return buffer_; }
  char* get() const { return memory_; }
  int64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool has_buffer() const { return buffer_ != nullptr; }
  // This view's first byte relative to its buffer's memory.
  int64_t offset() const { return memory_ - buffer_->get(); }

  // Whether the buffer's memory holds the plain bytes (the view must have a
  // buffer).
  bool IsMemoryCopy() const;

  // Grows this view by `other` when `other` is a view of the same buffer
  // that starts exactly where this one ends; false and no change otherwise.
  // `other` keeps its own reference.
  bool TryAppend(const BufferView& other);

  // The byte at `index`; the caller keeps the index inside the view.
  char& operator[](int64_t index) {
    CHECK(memory_ != nullptr);
    return memory_[index];
  }
  const char& operator[](int64_t index) const {
    CHECK(memory_ != nullptr);
    return memory_[index];
  }

  // A sub-view of `range` sharing the buffer (one more reference).
  BufferView CreateView(Range range) const;

  void FillRange(Range range, int value);
  void FillRange(Range range) { FillRange(range, 0); }
  void CopyIn(Range range, const char* src);
  void CopyRpcIn(Range range, const char* src);
  void CopyOut(Range range, char* dst) const;

 private:
  friend class Buffer;
  // Takes over a reference the buffer already counts for this view.
  struct AdoptReference {};
  BufferView(Buffer* buffer, char* memory, int64_t size, AdoptReference)
      : buffer_(buffer), memory_(memory), size_(size) {}

  enum class CopyKind { kIn, kRpcIn };
  // The checks shared by fills and copies: the view has memory and `range`
  // lies inside it.
  void CheckViewRange(Range range) const;
  // `range` as an offset into the buffer, checked against its allocation.
  Range AbsoluteRange(Range range) const;
  void Copy(CopyKind kind, Range range, const char* src);

  Buffer* buffer_ = nullptr;
  char* memory_ = nullptr;
  int64_t size_ = 0;
};

// The multi-line dump of diagnostics: lines of 16 bytes, each " <offset,
// 5 digits>\t<bytes in upper-case hex>\t<printable bytes>", runs of repeated
// lines folded into "*".  Empty for no data.
std::string HexDump(const char* data, int64_t length);
std::string HexDump(const BufferView& view);

// Each byte as two lower-case hexadecimal digits, without separators.
std::string ToHexString(const char* data, int64_t length);
std::string ToHexString(const unsigned char* data, int64_t length);

// Always inline: the check's message would otherwise keep it out of line
// on the path of every pooled allocation.
__attribute__((always_inline)) inline BufferView Buffer::CreateWholeFirstView() {
  if (references_.load(std::memory_order_relaxed) != 0) [[unlikely]] CheckUnreferenced();
  references_.store(1, std::memory_order_relaxed);
  return BufferView(this, memory_, allocated_size_, BufferView::AdoptReference{});
}

}  // namespace velmora

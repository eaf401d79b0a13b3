/*
 * Implements bounds-checked access to a part of a buffer, and hex printing of bytes. Ranges given
 * to a view count from the view's own start. The fill and copy methods first check them with
 * CheckViewRange, then shift them with AbsoluteRange and hand them to the buffer's operations,
 * which do the actual writing or reading.
 */
#include "net/buffer_view.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/types.h"


namespace velmora {

bool BufferView::IsMemoryCopy() const { return buffer_->operations()->IsMemoryCopy(); }

// Joins two views only if other starts exactly where this one ends in the same buffer. Bytes 0 to
// 3 followed by bytes 4 to 9 become one view of size 10; on false the view is unchanged.
bool BufferView::TryAppend(const BufferView& other) {
  if (other.buffer_ != buffer_ || other.memory_ != memory_ + size_) {
    return false;
  }
  size_ += other.size_;
  return true;
}

BufferView BufferView::CreateView(Range range) const {
  CHECK(range.Begin() >= 0) << range;
  CHECK(range.End() <= size_) << range << " <= " << size_;
  // Shifts the range to the buffer's start: in a view at offset 100, a range beginning at 2 begins
  // at 102.
  return buffer_->CreateView(Range(range.Begin() + offset(), range.size()));
}

void BufferView::CheckViewRange(Range range) const {
  CHECK(memory_ != nullptr);
  CHECK(range.Begin() >= 0 && range.size() >= 0) << range;
  CHECK(range.End() <= size_) << range << " !<= " << size_;
}

Range BufferView::AbsoluteRange(Range range) const {
  const Range absolute_range(offset() + range.Begin(), range.size());
  // Compares with the size requested at allocation, not the larger physical size of the class.
  CHECK(absolute_range.End() <= buffer_->allocated_size_)
      << absolute_range << "!<=" << buffer_->allocated_size_;
  return absolute_range;
}

void BufferView::FillRange(Range range, int value) {
  CheckViewRange(range);
  const Range absolute = AbsoluteRange(range);
  // Operations take the buffer's start plus an absolute offset. Passing memory_ instead would add
  // the view's offset twice.
  buffer_->operations_->FillRange(buffer_->memory_, absolute.Begin(), absolute.size(), value);
}

void BufferView::CopyIn(Range range, const char* src) { Copy(CopyKind::kIn, range, src); }

void BufferView::CopyRpcIn(Range range, const char* src) { Copy(CopyKind::kRpcIn, range, src); }

void BufferView::Copy(CopyKind kind, Range range, const char* src) {
  CHECK(src != nullptr);
  CheckViewRange(range);
  // The buffer's operations count what they write (a plain copy or the
  // cipher's), so each copied byte is counted once.
  const Range absolute = AbsoluteRange(range);
  if (kind == CopyKind::kIn) {
    buffer_->operations_->CopyIn(buffer_->memory_, src, absolute.Begin(), absolute.size());
  } else {
    buffer_->operations_->CopyRpcIn(buffer_->memory_, src, absolute.Begin(), absolute.size());
  }
}

void BufferView::CopyOut(Range range, char* dst) const {
  CHECK(dst != nullptr);
  CheckViewRange(range);
  const Range absolute = AbsoluteRange(range);
  buffer_->operations_->CopyOut(dst, buffer_->memory_, absolute.Begin(), absolute.size());
}

namespace {

constexpr int64_t kHexDumpLineBytes = 16;

void AppendHexDumpOffset(int64_t offset, std::string* out) {
  char text[32];
  snprintf(text, sizeof(text), " %05lld\t", static_cast<long long>(offset));
  out->append(text);
}

void AppendHexDumpLine(const unsigned char* line, int64_t count, std::string* out) {
  static constexpr char kUpperDigits[] = "0123456789ABCDEF";
  for (int64_t i = 0; i < count; ++i) {
    if (i > 0) {
      out->push_back(' ');
    }
    out->push_back(kUpperDigits[line[i] >> 4]);
    out->push_back(kUpperDigits[line[i] & 0xF]);
  }
  out->push_back('\t');
  for (int64_t i = 0; i < count; ++i) {
    // Bytes outside printable ASCII become a dot, so control characters cannot break the line
    // layout.
    out->push_back(line[i] >= 0x20 && line[i] <= 0x7E ? static_cast<char>(line[i]) : '.');
  }
}

}  // namespace

// Prints lines of 16 bytes and folds repeats into one "*". For 48 equal bytes the output is the
// line at 0, a "*", and the bare offset 00032.
std::string HexDump(const char* data, int64_t length) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  std::string out;
  bool in_repeat_run = false;
  for (int64_t start = 0; start < length; start += kHexDumpLineBytes) {
    const int64_t count = std::min(kHexDumpLineBytes, length - start);
    const bool last = start + count == length;
    // A line counts as repeated only if it is full and equals the one before it; a shorter tail is
    // printed even when its bytes match.
    const bool repeated = start > 0 && count == kHexDumpLineBytes &&
                          memcmp(bytes + start, bytes + start - kHexDumpLineBytes,
                                 kHexDumpLineBytes) == 0;
    if (repeated) {
      if (!in_repeat_run) {
        out.append("*\n");
        in_repeat_run = true;
      }
      if (last) {
        // Where the data ends, so that a folded tail still shows its length.
        AppendHexDumpOffset(start, &out);
      }
      continue;
    }
    in_repeat_run = false;
    AppendHexDumpOffset(start, &out);
    AppendHexDumpLine(bytes + start, count, &out);
    if (!last) {
      out.push_back('\n');
    }
  }
  return out;
}

std::string HexDump(const BufferView& view) { return HexDump(view.get(), view.size()); }

std::string ToHexString(const unsigned char* data, int64_t length) {
  static constexpr char kLowerDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size_cast(length) * 2);
  for (int64_t i = 0; i < length; ++i) {
    out.push_back(kLowerDigits[data[i] >> 4]);
    out.push_back(kLowerDigits[data[i] & 0xF]);
  }
  return out;
}

// Goes through unsigned char because a negative char would give a negative index into the digit
// table.
std::string ToHexString(const char* data, int64_t length) {
  return ToHexString(reinterpret_cast<const unsigned char*>(data), length);
}

}  // namespace velmora

/*
 * Pins down how views share one buffer: reference counts are read after copies, moves, clears and
 * assignments, and the pool's stack size shows when a buffer has come back. The fixture supplies
 * the heap-backed global pool, and a recording set of buffer operations exposes the offsets a view
 * passes on. Hex renderings are compared with exact text, and fatal checks are matched by message.
 * A global pool must be in place before a view is allocated, so the dump test outside the fixture
 * installs its own.
 */
#include "net/buffer_view.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/buffer_pool.h"
#include "net/global_buffer_pool.h"
#include "threads/memory_bandwidth_monitor.h"

namespace velmora {
namespace {

class BufferViewTest : public ::testing::Test {
 protected:
  // Built anew for each test, so the checks on stack sizes start from an empty pool.
  ScopedGlobalBufferPool scope_{ScopedGlobalBufferPool::kHeapAllocator};
};

TEST_F(BufferViewTest, CopiesKeepTheBufferUntilTheLastViewIsGone) {
  BufferView first = GetBufferPool()->AllocateView(100);
  Buffer* buffer = first.buffer();
  {
    BufferView copy = first;
    BufferView sub = first.CreateView(Range(10, 20));
    EXPECT_EQ(buffer->references(), 3);
    // Three references become two; the move below hands one over without counting, and the end of
    // the block drops both.
    first.Clear();
    EXPECT_FALSE(first.has_buffer());
    EXPECT_EQ(first.get(), nullptr);
    EXPECT_EQ(BufferPool::GetCurrentStackSize(0), 0);
    BufferView moved = std::move(copy);
    EXPECT_FALSE(copy.has_buffer());
    EXPECT_EQ(buffer->references(), 2);
  }
  EXPECT_EQ(BufferPool::GetCurrentStackSize(0), 1);
  // The buffer can still be read with no view left, because the pool keeps it on its stack instead
  // of freeing it.
  EXPECT_EQ(buffer->references(), 0);
  // Clearing an empty view, twice, changes nothing.
  first.Clear();
  first.Clear();
  EXPECT_EQ(BufferPool::GetCurrentStackSize(0), 1);
}

TEST_F(BufferViewTest, AssignmentsMoveReferencesAndSelfAssignmentChangesNothing) {
  BufferView a = GetBufferPool()->AllocateView(10);
  BufferView b = GetBufferPool()->AllocateView(4000);
  Buffer* buffer_a = a.buffer();
  Buffer* buffer_b = b.buffer();

  BufferView& alias = a;
  a = alias;
  // Without the address check in the move assignment, the only reference would be released while
  // the view went on pointing at the buffer.
  a = std::move(alias);
  EXPECT_EQ(a.buffer(), buffer_a);
  EXPECT_EQ(buffer_a->references(), 1);

  // The only reference on a view's buffer going through a copy of itself.
  BufferView sub = a.CreateView(Range(1, 2));
  a.Clear();
  // The temporary sub-view raises the count to 2 before the assignment releases the old reference,
  // so the buffer never reaches 0. The new view starts at 1 + 0 = 1.
  sub = sub.CreateView(Range(0, 1));
  EXPECT_EQ(buffer_a->references(), 1);
  EXPECT_EQ(sub.get(), buffer_a->get() + 1);

  a = b;
  EXPECT_EQ(buffer_b->references(), 2);
  // Two effects at once: sub gives up the last reference on the first buffer, which returns to the
  // pool, and takes over b's reference, so the second count stays at 2.
  sub = std::move(b);
  EXPECT_EQ(buffer_a->references(), 0);
  EXPECT_EQ(BufferPool::GetCurrentStackSize(0), 1);
  EXPECT_EQ(buffer_b->references(), 2);
  EXPECT_FALSE(b.has_buffer());
  EXPECT_EQ(b.size(), 0);
}

TEST_F(BufferViewTest, SubViewsAddressTheSameBytes) {
  BufferView whole = GetBufferPool()->AllocateView(64);
  whole.FillRange(Range(0, 64), 'a');
  BufferView middle = whole.CreateView(Range(16, 32));
  // Offsets add up through nested views: 16 + 8 = 24, so XYZ lands at bytes 26 to 28 of the whole,
  // and the two zeros at 16 and 17.
  BufferView inner = middle.CreateView(Range(8, 8));
  EXPECT_EQ(inner.offset(), 24);
  inner.CopyIn(Range(2, 3), "XYZ");
  middle.FillRange(Range(0, 2));
  EXPECT_EQ(std::string(whole.get(), 64),
            std::string(16, 'a') + std::string(2, '\0') + std::string(8, 'a') + "XYZ" +
                std::string(35, 'a'));
  // Zero-filled with one byte to spare, so the three copied bytes end in a terminator for the
  // string comparison.
  char out[4] = {};
  inner.CopyOut(Range(2, 3), out);
  EXPECT_STREQ(out, "XYZ");
  EXPECT_EQ(inner[3], 'Y');
  // Zero bytes at the very end is a view too.
  EXPECT_EQ(middle.CreateView(Range(32, 0)).get(), whole.get() + 48);
}

TEST_F(BufferViewTest, TryAppendJoinsOnlyAdjacentViewsOfOneBuffer) {
  BufferView whole = GetBufferPool()->AllocateView(100);
  BufferView other = GetBufferPool()->AllocateView(100);
  const struct {
    const char* name;
    // Held by value, so the three entries cut from the first buffer keep a reference each; with
    // the whole view that makes the 4 checked at the end.
    BufferView next;
    bool joined;
  } cases[] = {
      {"adjacent", whole.CreateView(Range(10, 5)), true},
      {"gap of one byte", whole.CreateView(Range(11, 5)), false},
      {"overlapping", whole.CreateView(Range(9, 5)), false},
      {"other buffer", other.CreateView(Range(10, 5)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BufferView head = whole.CreateView(Range(0, 10));
    EXPECT_EQ(head.TryAppend(c.next), c.joined);
    EXPECT_EQ(head.size(), c.joined ? 15 : 10);
    EXPECT_EQ(head.get(), whole.get());
    EXPECT_EQ(c.next.size(), 5);
  }
  // Each of the views in the table still holds its own reference.
  EXPECT_EQ(whole.buffer()->references(), 4);
}

// Records what the view operations hand to a buffer's operations.
class RecordingOperations : public MemoryCopyBufferOperations {
 public:
  // The vector is borrowed and must outlive the last call made through these operations.
  explicit RecordingOperations(std::vector<std::string>* calls) : calls_(calls) {}
  void FillRange(char* memory, int64_t offset, int64_t size, int value) override {
    calls_->push_back("fill " + std::to_string(offset) + " " + std::to_string(size) + " " +
                      std::to_string(value));
    // Forwards to the plain implementation after recording, so the bytes really change.
    MemoryCopyBufferOperations::FillRange(memory, offset, size, value);
  }
  void CopyIn(char* memory, const char* source, int64_t offset, int64_t size) override {
    calls_->push_back("in " + std::to_string(offset) + " " + std::to_string(size));
    MemoryCopyBufferOperations::CopyIn(memory, source, offset, size);
  }
  void CopyRpcIn(char* memory, const char* source, int64_t offset, int64_t size) override {
    calls_->push_back("rpc " + std::to_string(offset) + " " + std::to_string(size));
    MemoryCopyBufferOperations::CopyRpcIn(memory, source, offset, size);
  }
  void CopyOut(char* destination, const char* memory, int64_t offset, int64_t size) override {
    calls_->push_back("out " + std::to_string(offset) + " " + std::to_string(size));
    MemoryCopyBufferOperations::CopyOut(destination, memory, offset, size);
  }
  // Differs from a plain buffer's answer, which shows that the view asks its buffer's operations.
  bool IsMemoryCopy() const override { return false; }

 private:
  std::vector<std::string>* const calls_;
};

TEST_F(BufferViewTest, OperationsReceiveBufferRelativeRanges) {
  std::vector<std::string> calls;
  BufferView whole =
      GetBufferPool()->AllocateEncryptedView(50, std::make_unique<RecordingOperations>(&calls));
  BufferView view = whole.CreateView(Range(20, 10));
  EXPECT_FALSE(view.IsMemoryCopy());
  char bytes[10] = "abcdefghi";
  // An empty range at the very end is still passed on, as offset 20 + 10 = 30 and size 0.
  view.FillRange(Range(10, 0), 7);
  view.CopyIn(Range(1, 4), bytes);
  view.CopyRpcIn(Range(5, 5), bytes);
  view.CopyOut(Range(0, 10), bytes);
  EXPECT_EQ(calls, (std::vector<std::string>{"fill 30 0 7", "in 21 4", "rpc 25 5", "out 20 10"}));
}

TEST_F(BufferViewTest, EachCopiedByteIsCountedOnceAsWrittenMemory) {
  BufferView view = GetBufferPool()->AllocateView(4096);
  std::string bytes(4096, 'c');
  auto* monitor = MemoryBandwidthMonitor::GetInstance();
  // The monitor is a shared instance that may already hold a count, so only differences from this
  // reading are compared.
  const uint64_t before = monitor->written_bytes();
  view.CopyIn(Range(0, 4096), bytes.data());
  EXPECT_EQ(monitor->written_bytes() - before, 4096u);
  // Only the size counts, not the offset: 4096 + 1000 = 5096.
  view.CopyOut(Range(96, 1000), bytes.data());
  EXPECT_EQ(monitor->written_bytes() - before, 5096u);
}

TEST(HexDumpTest, RendersLinesAndFoldsRepeats) {
  // Equal full lines after the first become one asterisk, however many there are. When the data
  // ends inside such a run, a closing line gives the offset of the last repeated line without its
  // bytes: 16 for 32 bytes, 32 for 48.
  const struct {
    const char* name;
    std::string data;
    std::string dump;
  } cases[] = {
      {"empty", "", ""},
      {"A to T", "ABCDEFGHIJKLMNOPQRST",
       " 00000\t41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50\tABCDEFGHIJKLMNOP\n"
       " 00016\t51 52 53 54\tQRST"},
      {"one full line", std::string("\x01\x7f ~", 4) + std::string(12, 'z'),
       " 00000\t01 7F 20 7E 7A 7A 7A 7A 7A 7A 7A 7A 7A 7A 7A 7A\t.. ~zzzzzzzzzzzz"},
      {"32 equal bytes", std::string(32, '\0'),
       " 00000\t00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\t................\n"
       "*\n"
       " 00016\t"},
      {"48 zero bytes", std::string(48, '\0'),
       " 00000\t00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\t................\n"
       "*\n"
       " 00032\t"},
      {"run ended by a short line", std::string(48, 'a') + "b",
       " 00000\t61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61\taaaaaaaaaaaaaaaa\n"
       "*\n"
       " 00048\t62\tb"},
      {"run ended by a different line", std::string(32, 'a') + std::string(16, 'c'),
       " 00000\t61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61\taaaaaaaaaaaaaaaa\n"
       "*\n"
       " 00032\t63 63 63 63 63 63 63 63 63 63 63 63 63 63 63 63\tcccccccccccccccc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HexDump(c.data.data(), static_cast<int64_t>(c.data.size())), c.dump);
  }
}

TEST(HexDumpTest, OffsetsWidenBeyondFiveDigitsAndViewsDumpTheirBytes) {
  std::string data(100016, '\0');
  // Index 100001 falls in the last line, which starts at 6250 * 16 = 100000; the nonzero byte ends
  // the run of zero lines, so this line is printed in full.
  data[100001] = 1;
  const std::string dump = HexDump(data.data(), static_cast<int64_t>(data.size()));
  EXPECT_NE(dump.find("*\n 100000\t00 01 00"), std::string::npos) << dump;

  ScopedGlobalBufferPool scope(ScopedGlobalBufferPool::kHeapAllocator);
  BufferView view = GetBufferPool()->AllocateView(3);
  view.CopyIn(Range(0, 3), "abc");
  EXPECT_EQ(HexDump(view), " 00000\t61 62 63\tabc");
}

TEST(ToHexStringTest, LowerCaseWithoutSeparators) {
  // The length is passed explicitly because the data begins with a zero byte.
  EXPECT_EQ(ToHexString("\x00\xab", 2), "00ab");
  EXPECT_EQ(ToHexString("", 0), "");
}

using BufferViewDeathTest = BufferViewTest;

TEST_F(BufferViewDeathTest, RangesOutsideTheViewOrAllocationAreFatal) {
  BufferView view = GetBufferPool()->AllocateView(20);
  char bytes[32] = {};
  // Each death statement runs in a child process, so the view stays usable for the next one. The
  // expected texts are regular expressions, hence the escaped parentheses.
  EXPECT_DEATH(view.CreateView(Range(-1, 1)), "range.Begin\\(\\) >= 0");
  EXPECT_DEATH(view.CreateView(Range(10, 11)), "range.End\\(\\) <= size_: Range\\{10,11\\} <= 20");
  // Null pointers are refused even when no bytes would be copied.
  EXPECT_DEATH(view.CopyIn(Range(0, 0), nullptr), "src != nullptr");
  EXPECT_DEATH(view.CopyOut(Range(0, 0), nullptr), "dst != nullptr");
  EXPECT_DEATH(view.FillRange(Range(0, -1)), "range.Begin\\(\\) >= 0 && range.size\\(\\) >= 0");
  EXPECT_DEATH(view.CopyOut(Range(15, 6), bytes), "range.End\\(\\) <= size_: .* !<= 20");
  EXPECT_DEATH(BufferView()[0], "memory_ != nullptr");
  EXPECT_DEATH(view.buffer()->CreateView(Range(0, 21)),
               "Range\\(0, allocated_size_\\).contains\\(range\\): allocated: 20 requested");
  // A view made by hand beyond its buffer's allocation.
  BufferView beyond(view.buffer(), view.get(), 30);
  // The range ends at 25, which passes the view's own limit of 30, so only the second check,
  // against the 20 allocated bytes, can stop it.
  EXPECT_DEATH(beyond.CopyIn(Range(0, 25), bytes),
               "absolute_range.End\\(\\) <= buffer_->allocated_size_");
}

}  // namespace
}  // namespace velmora

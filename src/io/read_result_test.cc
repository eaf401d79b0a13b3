#include "io/read_result.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/buffer.h"
#include "net/global_buffer_pool.h"

namespace velmora {
namespace {

// The bytes the pairs point at, in order.
std::string Gather(const std::vector<iovec>& pairs) {
  std::string bytes;
  for (const iovec& pair : pairs) {
    bytes.append(static_cast<const char*>(pair.iov_base), pair.iov_len);
  }
  return bytes;
}

// Stores bytes inverted and gives them back plain, like a decrypting buffer.
class InvertingOperations : public BufferOperations {
 public:
  void FillRange(char* memory, int64_t offset, int64_t size, int value) override {
    memset(memory + offset, ~value, size);
  }
  void CopyIn(char* memory, const char* source, int64_t offset, int64_t size) override {
    for (int64_t i = 0; i < size; ++i) {
      memory[offset + i] = static_cast<char>(~source[i]);
    }
  }
  void CopyRpcIn(char* memory, const char* source, int64_t offset, int64_t size) override {
    CopyIn(memory, source, offset, size);
  }
  void CopyOut(char* destination, const char* memory, int64_t offset, int64_t size) override {
    for (int64_t i = 0; i < size; ++i) {
      destination[i] = static_cast<char>(~memory[offset + i]);
    }
  }
  bool IsMemoryCopy() const override { return false; }
};

class ReadResultTest : public ::testing::Test {
 protected:
  // A plain pooled view holding `bytes`.
  static BufferView ViewOf(const std::string& bytes) {
    BufferView view = GetBufferPool()->AllocateView(static_cast<int64_t>(bytes.size()));
    memcpy(view.get(), bytes.data(), bytes.size());
    return view;
  }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kHeapAllocator};
};

// Random overlapping adds in both modes against a byte-array model where
// the newest add wins at every byte.
TEST_F(ReadResultTest, NewestAddWinsAtEveryByteInBothModes) {
  constexpr int64_t kSize = 3000;
  std::mt19937 random(5);
  for (int round = 0; round < 30; ++round) {
    for (const bool buffer_mode : {false, true}) {
      std::string memory(kSize, '\0');
      ReadResultCollector collector(kSize, buffer_mode ? memory.data() : nullptr);
      std::string model(kSize, '\0');
      // The oldest add covers everything, so that no byte is left out.
      collector.view()->AddZeros(0, kSize);
      for (int add = 1; add < 12; ++add) {
        const int64_t offset = static_cast<int64_t>(random() % kSize);
        const int64_t length = 1 + static_cast<int64_t>(random() % (kSize - offset));
        const char value = static_cast<char>('a' + add);
        std::string bytes(length, value);
        bytes[0] = static_cast<char>(add);  // the first byte tells adds apart
        switch (random() % 3) {
          case 0: {
            // Read in place, then handed back.
            BufferView target = collector.view()->AllocateOrGetRange(offset, length);
            memcpy(target.get(), bytes.data(), length);
            collector.view()->Add(offset, std::move(target));
            break;
          }
          case 1:
            collector.view()->Add(offset, ViewOf(bytes));
            break;
          default:
            bytes.assign(length, value);
            collector.view()->AddRangeOfByte(offset, length, value);
            break;
        }
        model.replace(offset, length, bytes);
      }
      const std::vector<iovec> pairs = collector.ToIovecs(kSize);
      ASSERT_EQ(Gather(pairs), model) << "round " << round << " buffer mode " << buffer_mode;
      if (buffer_mode) {
        ASSERT_EQ(pairs.size(), 1u);
        ASSERT_EQ(memory, model);
      }
    }
  }
}

// Tiles added in order take the sorted path; the same tiles shuffled take
// the unordered one; both give the same pairs.
TEST_F(ReadResultTest, SortedAndUnorderedPathsGiveTheSamePairs) {
  std::mt19937 random(6);
  std::vector<BufferView> tiles;
  std::vector<int64_t> offsets;
  int64_t size = 0;
  for (int i = 0; i < 40; ++i) {
    const int64_t length = 1 + static_cast<int64_t>(random() % 300);
    tiles.push_back(ViewOf(std::string(length, static_cast<char>('A' + i % 26))));
    offsets.push_back(size);
    size += length;
  }
  ReadResultCollector sorted(size);
  for (size_t i = 0; i < tiles.size(); ++i) {
    sorted.view()->Add(offsets[i], tiles[i]);
  }
  std::vector<size_t> order(tiles.size());
  for (size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  std::shuffle(order.begin(), order.end(), random);
  ReadResultCollector unordered(size);
  for (const size_t i : order) {
    unordered.view()->Add(offsets[i], tiles[i]);
  }
  const std::vector<iovec> a = sorted.ToIovecs(static_cast<int32_t>(size));
  const std::vector<iovec> b = unordered.ToIovecs(static_cast<int32_t>(size));
  ASSERT_EQ(a.size(), tiles.size());
  ASSERT_EQ(b.size(), tiles.size());
  for (size_t i = 0; i < a.size(); ++i) {
    // The tiles' own memory: nothing was copied.
    EXPECT_EQ(a[i].iov_base, tiles[i].get()) << i;
    EXPECT_EQ(b[i].iov_base, a[i].iov_base) << i;
    EXPECT_EQ(b[i].iov_len, a[i].iov_len) << i;
  }
}

TEST_F(ReadResultTest, OverlapsInBothOrders) {
  const std::string old_bytes(20, 'o');
  const std::string new_bytes(5, 'n');
  {
    // The newer item in the middle of the older one: three pairs.
    ReadResultCollector collector(20);
    collector.view()->Add(0, ViewOf(old_bytes));
    collector.view()->Add(5, ViewOf(new_bytes));
    const std::vector<iovec> pairs = collector.ToIovecs(20);
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0].iov_len, 5u);
    EXPECT_EQ(pairs[1].iov_len, 5u);
    EXPECT_EQ(pairs[2].iov_len, 10u);
    EXPECT_EQ(Gather(pairs), "ooooonnnnnoooooooooo");
    // A limit shortens the pairs but keeps them all.
    const std::vector<iovec> limited = collector.ToIovecs(7);
    ASSERT_EQ(limited.size(), 3u);
    EXPECT_EQ(limited[0].iov_len, 5u);
    EXPECT_EQ(limited[1].iov_len, 2u);
    EXPECT_EQ(limited[2].iov_len, 0u);
    EXPECT_EQ(limited[2].iov_base, pairs[2].iov_base);
    EXPECT_EQ(Gather(collector.ToIovecs(-5)), "");
  }
  {
    // The other way round the newer item hides the older one.
    ReadResultCollector collector(20);
    collector.view()->Add(5, ViewOf(new_bytes));
    collector.view()->Add(0, ViewOf(old_bytes));
    const std::vector<iovec> pairs = collector.ToIovecs(20);
    std::vector<iovec> non_empty;
    std::copy_if(pairs.begin(), pairs.end(), std::back_inserter(non_empty),
                 [](const iovec& pair) { return pair.iov_len > 0; });
    ASSERT_EQ(non_empty.size(), 1u);
    EXPECT_EQ(Gather(pairs), old_bytes);
  }
}

TEST_F(ReadResultTest, ModesViewsAndReset) {
  // Size 0 in either mode, and buffer mode's one pair whatever the limit.
  char memory[64] = {};
  EXPECT_TRUE(ReadResultCollector(0).ToIovecs(100).empty());
  EXPECT_TRUE(ReadResultCollector(0, memory).ToIovecs(100).empty());
  ReadResultCollector backed(64, memory);
  const std::vector<iovec> one = backed.ToIovecs(3);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].iov_base, memory);
  EXPECT_EQ(one[0].iov_len, 64u);

  // The view of the caller's memory is added back without a copy; zeros and
  // the debugging fill write the caller's memory.
  BufferView in_place = backed.view()->AllocateOrGetRange(8, 8);
  EXPECT_EQ(in_place.get(), memory + 8);
  backed.view()->MemsetRangeForDebugIfBufferBacked(0, 64, 'x');
  EXPECT_EQ(memory[8], 'x');
  backed.view()->Add(8, in_place);
  EXPECT_EQ(memory[8], 'x');
  backed.view()->AddZeros(0, 4);
  EXPECT_EQ(std::string(memory, 5), std::string("\0\0\0\0x", 5));

  // A sub-view at offset 3 of a view at offset 10 adds at 13.
  ReadResultCollector collector(40);
  ReadResultView outer(collector.view(), 10, 20);
  ReadResultView inner(&outer, 3, 10);
  EXPECT_EQ(inner.offset(), 13);
  collector.view()->AddZeros(0, 40);
  inner.Add(0, ViewOf("abc"));
  inner.Add(0, BufferView());  // an empty view adds nothing
  EXPECT_EQ(Gather(collector.ToIovecs(40)).substr(12, 5), std::string("\0abc\0", 5));
  // List mode ignores the debugging fill.
  inner.MemsetRangeForDebugIfBufferBacked(0, 10, 'y');
  EXPECT_EQ(Gather(collector.ToIovecs(40)).substr(12, 5), std::string("\0abc\0", 5));

  // Reset through any view empties the whole collector.
  inner.Reset();
  collector.view()->Add(0, ViewOf(std::string(40, 'r')));
  EXPECT_EQ(collector.ToIovecs(40).size(), 1u);
}

TEST_F(ReadResultTest, ATransformingBufferIsCopiedOutOnceWhenAdded) {
  BufferView encrypted =
      GetBufferPool()->AllocateEncryptedView(6, std::make_unique<InvertingOperations>());
  encrypted.CopyIn(Range(0, 6), "secret");
  ReadResultCollector collector(6);
  collector.view()->Add(0, encrypted);
  const std::vector<iovec> pairs = collector.ToIovecs(6);
  EXPECT_EQ(Gather(pairs), "secret");
  EXPECT_NE(pairs[0].iov_base, encrypted.get());
  // Buffer mode copies out through the operations too.
  char memory[6];
  ReadResultCollector backed(6, memory);
  backed.view()->Add(0, encrypted);
  EXPECT_EQ(std::string(memory, 6), "secret");
}

// Readers on several threads add the pieces of one read through their own
// sub-views, in both modes.
TEST_F(ReadResultTest, AddsFromSeveralThreadsAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kPiecesPerThread = 64;
  constexpr int64_t kPiece = 100;
  constexpr int64_t kSize = kThreads * kPiecesPerThread * kPiece;
  for (const bool buffer_mode : {false, true}) {
    std::string memory(kSize, '\0');
    ReadResultCollector collector(kSize, buffer_mode ? memory.data() : nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&collector, t] {
        // Interleaved pieces: thread t owns every kThreads-th piece.
        for (int i = 0; i < kPiecesPerThread; ++i) {
          const int64_t offset = (i * kThreads + t) * kPiece;
          ReadResultView piece(collector.view(), offset, kPiece);
          if (i % 2 == 0) {
            piece.AddRangeOfByte(0, kPiece, 'a' + t);
          } else {
            BufferView target = piece.AllocateOrGetRange(0, kPiece);
            memset(target.get(), 'a' + t, kPiece);
            piece.Add(0, std::move(target));
          }
        }
      });
    }
    for (auto& thread : threads) {
      thread.join();
    }
    std::string expected;
    for (int i = 0; i < kPiecesPerThread * kThreads; ++i) {
      expected.append(kPiece, static_cast<char>('a' + i % kThreads));
    }
    EXPECT_EQ(Gather(collector.ToIovecs(static_cast<int32_t>(kSize))), expected) << buffer_mode;
  }
}

using ReadResultDeathTest = ReadResultTest;

TEST_F(ReadResultDeathTest, UninitializedRangesEndTheProcess) {
  const struct {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> adds;  // in order of addition
    const char* message;
  } kCases[] = {
      {"a hole between items",
       {{0, 10}, {20, 20}},
       "next_start == items_by_start.end\\(\\): Uninitialized output range "
       "between initialized "
       "data: \\(10, 20\\)"},
      {"a late start",
       {{5, 35}},
       "Uninitialized output range at beginning of collector: \\(0, 5\\)"},
      {"an early end",
       {{10, 20}, {0, 10}},
       "item->end\\(\\) == size_: Uninitialized output range at end of "
       "collector: \\(30, 40\\)"},
      {"nothing collected", {}, "count > 0: No list items in ReadResultCollector"},
  };
  for (const auto& c : kCases) {
    EXPECT_DEATH(
        {
          ReadResultCollector collector(40);
          for (const auto& [offset, length] : c.adds) {
            collector.view()->AddZeros(offset, length);
          }
          collector.ToIovecs(40);
        },
        c.message)
        << c.name;
  }
}

TEST_F(ReadResultDeathTest, RangesOutsideEndTheProcess) {
  char memory[32];
  const struct {
    const char* name;
    std::function<void()> call;
    const char* message;
  } kCases[] = {
      {"an add past the view",
       [] {
         ReadResultCollector collector(32);
         ReadResultView view(collector.view(), 8, 8);
         view.Add(4, GetBufferPool()->AllocateView(5));
       },
       "offset \\+ buffer.size\\(\\) <= size_: 4 \\+ 5 <= 8"},
      {"a sub-view past its parent",
       [] {
         ReadResultCollector collector(32);
         ReadResultView view(collector.view(), 8, 8);
         ReadResultView sub(&view, 4, 5);
       },
       "offset \\+ size <= other->size\\(\\)"},
      {"a buffer overlapping the target",
       [&memory] {
         ReadResultCollector collector(32, memory);
         collector.view()->Add(4, GetBufferPool()->ForceWrap(memory + 2, 8));
       },
       "Buffer to add overlaps with target"},
      {"a negative size", [] { ReadResultCollector collector(-1); }, "size_ >= 0"},
  };
  for (const auto& c : kCases) {
    EXPECT_DEATH(c.call(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace velmora

#include "threads/thread_block_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace velmora {
namespace {

// Each test has a size of its own: the lists are per thread and outlive a
// test, so that every test first takes back what an earlier run kept.
template <typename Cache>
void Drain() {
  while (Cache::KeptByThisThread() > 0) ::operator delete(Cache::Allocate());
}

TEST(ThreadBlockCacheTest, AFreedBlockServesTheThreadsNextAllocationUpToTheLimit) {
  using Cache = ThreadBlockCache<40, 2>;
  Drain<Cache>();
  void* const first = Cache::Allocate();
  Cache::Free(first);
  EXPECT_EQ(Cache::KeptByThisThread(), 1);
  EXPECT_EQ(Cache::Allocate(), first);
  EXPECT_EQ(Cache::KeptByThisThread(), 0);

  // Last kept, first handed out; beyond the limit a block is deleted.
  void* const blocks[3] = {first, Cache::Allocate(), Cache::Allocate()};
  for (void* block : blocks) Cache::Free(block);
  EXPECT_EQ(Cache::KeptByThisThread(), 2);
  EXPECT_EQ(Cache::Allocate(), blocks[1]);
  EXPECT_EQ(Cache::Allocate(), blocks[0]);
  EXPECT_EQ(Cache::KeptByThisThread(), 0);
  Cache::Free(blocks[0]);
  Cache::Free(blocks[1]);
}

TEST(ThreadBlockCacheTest, ABlockFreedOnAnotherThreadServesThatThreadAndItsEndDeletesIt) {
  using Cache = ThreadBlockCache<56>;
  Drain<Cache>();
  void* const mine = Cache::Allocate();
  std::thread other([mine] {
    Cache::Free(mine);
    EXPECT_EQ(Cache::KeptByThisThread(), 1);
    EXPECT_EQ(Cache::Allocate(), mine);
    // Kept at the thread's end: deleted then (the leak check would tell).
    void* const fresh = Cache::Allocate();
    EXPECT_NE(fresh, mine);
    Cache::Free(mine);
    Cache::Free(fresh);
    EXPECT_EQ(Cache::KeptByThisThread(), 2);
  });
  other.join();
  EXPECT_EQ(Cache::KeptByThisThread(), 0);
}

TEST(ThreadBlockCacheTest, SharedObjectsReuseTheirBlockOnceTheLastWeakReferenceIsGone) {
  struct Node {
    int64_t values[5] = {};
  };
  const ThreadBlockAllocator<Node> allocator;
  auto first = std::allocate_shared<Node>(allocator);
  first->values[4] = 7;
  const Node* const first_address = first.get();
  std::weak_ptr<Node> watcher = first;
  first.reset();
  // The shared count lives in the block: it is not free while watched.
  auto second = std::allocate_shared<Node>(allocator);
  EXPECT_NE(second.get(), first_address);
  EXPECT_EQ(second->values[4], 0);
  second.reset();
  watcher.reset();
  auto third = std::allocate_shared<Node>(allocator);
  EXPECT_TRUE(third.get() == first_address || third.get() == second.get());
  EXPECT_EQ(third->values[4], 0);
}

// A call made on one thread and ended on another: the ender's list fills,
// the rest goes to the shared depot, and the maker takes its next blocks
// from there, in the order they came, instead of from the heap.
TEST(ThreadBlockCacheTest, ABlockWithNoRoomWhereItIsFreedServesTheNextThreadThatAllocates) {
  using Cache = ThreadBlockCache<88, 1, 4>;
  Drain<Cache>();
  Cache::DeleteSharedForTesting();
  std::vector<void*> made;
  for (int i = 0; i < 3; ++i) made.push_back(Cache::Allocate());
  std::thread ender([&] {
    for (void* block : made) Cache::Free(block);
    // Its own list holds the first; the depot the other two.
    EXPECT_EQ(Cache::KeptByThisThread(), 1);
  });
  ender.join();
  EXPECT_EQ(Cache::Allocate(), made[1]);
  EXPECT_EQ(Cache::Allocate(), made[2]);
  Cache::Free(made[1]);
  Cache::Free(made[2]);
  Drain<Cache>();
  Cache::DeleteSharedForTesting();

  // The depot is bounded: beyond it, a free goes to the heap.
  std::vector<void*> more;
  for (int i = 0; i < 7; ++i) more.push_back(Cache::Allocate());
  std::thread full([&] {
    for (void* block : more) Cache::Free(block);
  });
  full.join();
  for (int i = 1; i < 5; ++i) EXPECT_EQ(Cache::Allocate(), more[static_cast<size_t>(i)]) << i;
  for (int i = 1; i < 5; ++i) Cache::Free(more[static_cast<size_t>(i)]);
  Drain<Cache>();
  Cache::DeleteSharedForTesting();
}

// Threads that allocate and free at once through a small depot: no block is
// ever handed to two holders (each fills its block with its own mark and
// finds it unchanged), and nothing is lost (the leak check would tell).
TEST(ThreadBlockCacheTest, TheDepotHandsEachBlockToOneHolderAtATime) {
  using Cache = ThreadBlockCache<104, 1, 2>;
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::atomic<int> clashes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &clashes] {
      for (int round = 0; round < kRounds; ++round) {
        unsigned char* held[3];
        for (unsigned char*& block : held) {
          block = static_cast<unsigned char*>(Cache::Allocate());
          std::memset(block, t + 1, 104);
        }
        std::this_thread::yield();
        for (unsigned char* block : held) {
          for (int i = 0; i < 104; ++i) {
            if (block[i] != t + 1) {
              clashes.fetch_add(1);
              break;
            }
          }
          Cache::Free(block);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(clashes.load(), 0);
}

#if defined(__SANITIZE_ADDRESS__)
TEST(ThreadBlockCacheDeathTest, AKeptBlockIsPoisonedUntilHandedOutAgain) {
  using Cache = ThreadBlockCache<72>;
  EXPECT_DEATH(
      {
        auto* const block = static_cast<volatile char*>(Cache::Allocate());
        Cache::Free(const_cast<char*>(block));
        block[0] = 1;
      },
      "use-after-poison");
}
#endif

}  // namespace
}  // namespace velmora

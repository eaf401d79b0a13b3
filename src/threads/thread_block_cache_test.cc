#include "threads/thread_block_cache.h"

#include <gtest/gtest.h>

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

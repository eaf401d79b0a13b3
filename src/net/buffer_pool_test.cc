/*
 * Tests the buffer pool, the global instance and the status page through counters visible from
 * outside: allocator calls, metrics and statistics rows. Tests that count allocator calls give a
 * private pool a RecordingAllocator, while those that need GetBufferPool() or the page open a
 * ScopedGlobalBufferPool, of which one may be alive at a time. Expected rows list size label,
 * free, requests, creates, deletes and in use, in that order. Tests with threads use promises to
 * hold a thread at a known point, because what a thread keeps returns to the pool when it ends.
 */
#include "net/buffer_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "metrics/counter_metrics.h"
#include "net/buffer_pool_status_page.h"
#include "net/global_buffer_pool.h"
#include "net/malloc_buffer_pool_allocator.h"
#include "rdma/rdma_config.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/wait_until.h"

namespace velmora {
namespace {

// Heap memory, with a record of what was given back; optionally refuses to
// wrap caller memory, as registered-memory allocators do.
class RecordingAllocator : public BufferPoolAllocator {
 public:
  // Kept outside the allocator because the pool owns and destroys the allocator, while tests read
  // the counts after pool.reset(). The counters are atomic since workers and maintenance passes
  // reach the allocator from different threads.
  struct Record {
    std::atomic<int64_t> allocations{0};
    std::atomic<int64_t> frees{0};
  };

  RecordingAllocator(Record* record, bool can_wrap) : record_(record), can_wrap_(can_wrap) {}

  Buffer* Allocate(BufferPool* pool, int64_t size) override {
    ++record_->allocations;
    return heap_.Allocate(pool, size);
  }
  void Free(Buffer* buffer) override {
    ++record_->frees;
    heap_.Free(buffer);
  }
  bool CanWrapExternalMemory() const override { return can_wrap_; }

 private:
  Record* const record_;
  const bool can_wrap_;
  MallocBufferPoolAllocator heap_;
};

// The record must outlive the pool: destroying the pool still calls Free, which counts into it.
std::unique_ptr<BufferPool> MakeRecordingPool(RecordingAllocator::Record* record,
                                              bool can_wrap = true) {
  return std::make_unique<BufferPool>(std::make_unique<RecordingAllocator>(record, can_wrap));
}

int64_t GaugeValue(const char* name) { return MetricByName<GaugeMetric>(name)->Value(); }

TEST(BufferPoolTest, SizeClassesRoundUpAndLargeRequestsAreUnpooled) {
  ScopedGlobalBufferPool scope(ScopedGlobalBufferPool::kHeapAllocator);
  BufferPool* pool = GetBufferPool();
  // Pairs of sizes at each class limit and one byte above it. For example, 512 stays in queue 0
  // while 513 moves to queue 1 and gets 4096 physical bytes. Above 8519680 the queue is -1 and the
  // physical size equals the request.
  const struct {
    int64_t size;
    int queue;
    int64_t physical;
  } cases[] = {
      {0, 0, 512},           {512, 0, 512},           {513, 1, 4096},
      {4096, 1, 4096},       {4097, 2, 10240},        {10240, 2, 10240},
      {10241, 3, 32768},     {32768, 3, 32768},       {32769, 4, 524288},
      {524288, 4, 524288},   {524289, 5, 8388608},    {8388608, 5, 8388608},
      {8388609, 6, 8519680}, {8519680, 6, 8519680},   {8519681, -1, 8519681},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(pool->GetQueueNumber(c.size), c.queue);
    // The view ends with each iteration, so a second request of the same class finds a free
    // buffer. The row checks after the loop depend on this.
    BufferView view = pool->AllocateView(c.size);
    EXPECT_EQ(view.size(), c.size);
    EXPECT_EQ(view.buffer()->physical_size(), c.physical);
    EXPECT_EQ(view.buffer()->allocated_size(), c.size);
    // Received streams are copied fastest into buffers that start on a
    // cache line, large ones on a page.
    const uintptr_t address = reinterpret_cast<uintptr_t>(view.get());
    // Of the sizes in the table, those from 524288 up must start on a 4096-byte boundary; 32768
    // and below need only 64.
    EXPECT_EQ(address % (c.physical >= 128 * 1024 ? 4096 : 64), 0u) << address;
  }
  const auto rows = BufferPool::GetBufferPoolStatistics(*pool);
  ASSERT_EQ(rows.size(), 8u);
  // The single request of 8519681 bytes was created and deleted again. In the row below, 8388609
  // created a buffer and 8519680 reused it, giving two requests, one create and one free buffer.
  EXPECT_EQ(rows[7], (BufferPoolStatusRow{">8519680", -1, 1, 1, 1, 0}));
  EXPECT_EQ(rows[6], (BufferPoolStatusRow{"8519680", 1, 2, 1, 0, 0}));
}

TEST(BufferPoolTest, TheAllocatedBytesGaugeCountsWhatWasTakenWhileMetricsWereOff) {
  ScopedGlobalBufferPool scope(ScopedGlobalBufferPool::kHeapAllocator);
  BufferPool* pool = GetBufferPool();
  const int64_t bytes_before = GaugeValue("/rpc/buffer_pool/allocated_bytes");
  BufferView small;
  BufferView large;
  {
    testing_support::ScopedTunable off("disable_metrics", "true");
    small = pool->AllocateView(300);
    // 9 << 20 is 9437184, above the largest class, so the gauge is tested with one pooled and one
    // unpooled buffer.
    large = pool->AllocateView(9 << 20);
    EXPECT_EQ(GaugeValue("/rpc/buffer_pool/allocated_bytes"), 0);
  }
  // Turned on while both are held: the gauge shows them, and their release
  // takes it back to where it was, never below.
  EXPECT_EQ(GaugeValue("/rpc/buffer_pool/allocated_bytes"), bytes_before + 300 + (9 << 20));
  small.Clear();
  large.Clear();
  EXPECT_EQ(GaugeValue("/rpc/buffer_pool/allocated_bytes"), bytes_before);
}

TEST(BufferPoolTest, ReleasedBufferIsReusedFirstWithoutCreatingOne) {
  ScopedGlobalBufferPool scope(ScopedGlobalBufferPool::kHeapAllocator);
  BufferPool* pool = GetBufferPool();
  const int64_t bytes_before = GaugeValue("/rpc/buffer_pool/allocated_bytes");

  BufferView first = pool->AllocateView(100);
  // The gauge grows by the 100 bytes requested, not by the 512 of the class that serves them.
  EXPECT_EQ(GaugeValue("/rpc/buffer_pool/allocated_bytes"), bytes_before + 100);
  EXPECT_EQ(pool->buffers_in_use(), 1);
  Buffer* buffer = first.buffer();
  first.Clear();
  EXPECT_EQ(GaugeValue("/rpc/buffer_pool/allocated_bytes"), bytes_before);
  EXPECT_EQ(pool->buffers_in_use(), 0);
  EXPECT_EQ(BufferPool::GetCurrentStackSize(0), 1);

  const int64_t waits = CounterValue("/rpc/buffer_pool/wait_for_buffer");
  // A request for zero bytes also belongs to the 512 class, so it must receive the buffer just
  // released. It adds nothing to the gauge, which counts requested bytes.
  BufferView second = pool->AllocateView(0);
  EXPECT_EQ(second.buffer(), buffer);
  EXPECT_EQ(GaugeValue("/rpc/buffer_pool/allocated_bytes"), bytes_before);
  EXPECT_EQ(CounterValue("/rpc/buffer_pool/wait_for_buffer"), waits);
  EXPECT_EQ(BufferPool::GetCurrentStackSize(0), 0);
  EXPECT_EQ(BufferPool::GetBufferPoolStatistics(*pool)[0],
            (BufferPoolStatusRow{"512", 0, 2, 1, 0, 1}));
}

TEST(BufferPoolTest, EncryptedViewCarriesItsOperationsUntilTheNextAllocation) {
  ScopedGlobalBufferPool scope(ScopedGlobalBufferPool::kHeapAllocator);
  // Copies as its base class does and differs only in the answer of IsMemoryCopy(), which is
  // enough to tell which operations a view carries.
  struct Inverting : MemoryCopyBufferOperations {
    bool IsMemoryCopy() const override { return false; }
  };
  BufferView encrypted = GetBufferPool()->AllocateEncryptedView(10, std::make_unique<Inverting>());
  EXPECT_FALSE(encrypted.IsMemoryCopy());
  Buffer* buffer = encrypted.buffer();
  encrypted.Clear();
  BufferView plain = GetBufferPool()->AllocateView(10);
  // Must be the same buffer: a newly made one would have plain operations anyway and would not
  // show that the old ones were replaced.
  ASSERT_EQ(plain.buffer(), buffer);
  EXPECT_TRUE(plain.IsMemoryCopy());
}

TEST(BufferPoolTest, MaintenanceGivesAnIdleBufferBackOnTheSecondPass) {
  RecordingAllocator::Record record;
  auto pool = MakeRecordingPool(&record);

  // 4096 and 4000 both fall in the 4096 class, so the three views compete for the same free
  // buffers. All are held at once, which forces three allocations.
  BufferView idle = pool->AllocateView(4096);
  BufferView reused = pool->AllocateView(4000);
  BufferView held = pool->AllocateView(4000);
  idle.Clear();
  reused.Clear();
  ASSERT_EQ(record.allocations.load(), 3);

  // The first pass clears the flags set by the releases.
  EXPECT_EQ(pool->FreeUnusedBuffers(), 0);
  // One of the two free buffers is handed out and back between the passes.
  pool->AllocateView(600).Clear();
  // The request for 600 bytes took a buffer of the same class, and its release set that buffer's
  // flag again. Only the untouched one is given back.
  EXPECT_EQ(pool->FreeUnusedBuffers(), 1);
  EXPECT_EQ(record.frees.load(), 1);
  // Four requests (4096, 4000, 4000 and 600) made three buffers, of which one is free, one deleted
  // and one held.
  EXPECT_EQ(BufferPool::GetBufferPoolStatistics(*pool)[1],
            (BufferPoolStatusRow{"4096", 1, 4, 3, 1, 1}));

  // The other free buffer has now been idle for a whole period; the one in
  // use stays, and the registry no longer holds the buffers given back.
  EXPECT_EQ(pool->FreeUnusedBuffers(), 1);
  EXPECT_EQ(pool->FreeUnusedBuffers(), 0);
  EXPECT_EQ(record.frees.load(), 2);
  held.Clear();
  pool.reset();
  EXPECT_EQ(record.frees.load(), 3);
}

TEST(BufferPoolTest, DestroyingThePoolGivesEveryFreeBufferBack) {
  RecordingAllocator::Record record;
  auto pool = MakeRecordingPool(&record);
  std::vector<BufferView> views;
  // Two buffers of 512, one of 10240, one of 8388608 and one unpooled, since 9000000 exceeds
  // 8519680. That leaves four for the pool's destruction after the first free.
  for (int64_t size : {1, 1, 5000, 600000, 9000000}) {
    views.push_back(pool->AllocateView(size));
  }
  // The unpooled one goes back at its release.
  views.clear();
  EXPECT_EQ(record.frees.load(), 1);
  pool.reset();
  EXPECT_EQ(record.frees.load(), 5);
  EXPECT_EQ(record.allocations.load(), 5);
}

TEST(BufferPoolTest, MaintenanceTimerRunsThePassAgainAndAgain) {
  // In force before the pool is made and until the test ends, so passes follow each other after a
  // millisecond rather than the usual period.
  testing_support::ScopedTunable period("buffer-pool-gc-period-millis", "1");
  RecordingAllocator::Record record;
  auto pool = MakeRecordingPool(&record);
  pool->AllocateView(1).Clear();
  // Two passes of the timer, the second one rescheduled by the first: the
  // first clears the flag, the second gives the buffer back.
  EXPECT_TRUE(WaitUntil([&] { return record.frees.load() == 1; }));
  pool->Drain();
}

TEST(BufferPoolTest, DisabledPoolServesEveryRequestUnpooled) {
  RecordingAllocator::Record record;
  std::unique_ptr<BufferPool> pool;
  {
    // In force only while the pool is constructed. The requests below are still unpooled after it
    // ends, so the choice is made once for the pool's life.
    testing_support::ScopedTunable disabled("disable-buffer-pool", "true");
    pool = MakeRecordingPool(&record);
  }
  const int64_t unpooled_before = CounterValue("/rpc/buffer_pool/unpooled_allocation");

  EXPECT_EQ(pool->GetQueueNumber(1), BufferPool::kUseDirectAllocation);
  BufferView one = pool->AllocateView(1);
  // Without a size class there is no rounding: one byte requested is one byte allocated.
  EXPECT_EQ(one.buffer()->physical_size(), 1);
  pool->AllocateView(512).Clear();
  EXPECT_EQ(CounterValue("/rpc/buffer_pool/unpooled_allocation"), unpooled_before + 2);
  EXPECT_EQ(record.frees.load(), 1);
  // Released buffers went straight back to the allocator, so a pass finds nothing to free.
  EXPECT_EQ(pool->FreeUnusedBuffers(), 0);
  pool->Drain();
  EXPECT_EQ(BufferPool::GetBufferPoolStatistics(*pool).back(),
            (BufferPoolStatusRow{">8519680", -1, 2, 2, 1, 1}));
  one.Clear();
  EXPECT_EQ(record.frees.load(), 2);
}

TEST(BufferPoolTest, WrapSharesCallerMemoryOnlyWhenTheAllocatorCan) {
  char memory[8] = "abcdefg";
  RecordingAllocator::Record record;
  for (bool can_wrap : {true, false}) {
    SCOPED_TRACE(can_wrap);
    auto pool = MakeRecordingPool(&record, can_wrap);
    // With an allocator that cannot wrap, the pool copies the bytes into a buffer of its own. The
    // later write to memory then stays invisible, and the buffer names the pool as its owner.
    BufferView view = pool->Wrap(memory, 7);
    memory[0] = 'X';
    EXPECT_EQ(std::string(view.get(), 7), can_wrap ? "Xbcdefg" : "abcdefg");
    EXPECT_EQ(view.buffer()->pool(), can_wrap ? nullptr : pool.get());
    // Restores the text for the comparison in the second round, which expects "abcdefg".
    memory[0] = 'a';
    // ForceWrap shares whatever the allocator.
    BufferView forced = pool->ForceWrap(memory, 7);
    EXPECT_EQ(forced.get(), memory);
  }
  BufferView standalone = AllocateStandalone(20);
  EXPECT_EQ(standalone.buffer()->pool(), nullptr);
  EXPECT_EQ(standalone.size(), 20);
}

TEST(BufferPoolTest, ConcurrentUseWithMaintenancePassesKeepsTheCountsConsistent) {
  RecordingAllocator::Record record;
  auto pool = MakeRecordingPool(&record);
  std::atomic<bool> stop{false};
  // Passes and status reads claim the workers' caches while they use them.
  std::thread maintenance([&] {
    while (!stop) {
      pool->FreeUnusedBuffers();
      // Read while workers allocate and release; a count assembled from several threads must not
      // drop below zero even for a moment.
      EXPECT_GE(pool->buffers_in_use(), 0);
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      std::vector<BufferView> held;
      for (int i = 0; i < 2000; ++i) {
        // The sizes run from 0 up to less than 40000 and so cross the five smallest classes. The
        // thread number shifts the sequence, so that workers ask for different classes at the same
        // time.
        held.push_back(pool->AllocateView((i * 37 + t * 1000) % 40000));
        held.back().FillRange(Range(0, held.back().size()), t);
        // Each worker keeps at most eight views between iterations. The copy lives on after the
        // front element is erased, so the release happens through the copy at the end of the
        // block.
        if (held.size() > 8) {
          BufferView copy = held.front();
          held.erase(held.begin());
        }
      }
    });
  }
  // Workers are joined before stop is set, so that passes go on for as long as buffers are in use.
  // Their held vectors are gone by then, which the zero counts below require.
  for (auto& worker : workers) worker.join();
  stop = true;
  maintenance.join();
  EXPECT_EQ(pool->buffers_in_use(), 0);
  for (const auto& row : BufferPool::GetBufferPoolStatistics(*pool)) {
    EXPECT_EQ(row.in_use, 0) << row.size;
  }
  pool.reset();
  // Equality shows that no buffer was lost or freed twice, however many the passes gave back in
  // between.
  EXPECT_EQ(record.frees.load(), record.allocations.load());
}

// Buffers a thread releases stay with that thread for its next
// allocations; they are still free buffers of the pool: counted as free,
// given back by the maintenance pass, and returned when the thread ends.
TEST(BufferPoolTest, BuffersKeptByAThreadRemainFreeBuffersOfThePool) {
  RecordingAllocator::Record record;
  auto pool = MakeRecordingPool(&record);
  std::promise<void> released;
  std::promise<void> passes_done;
  std::thread owner([&] {
    std::vector<BufferView> views;
    // Three buffers of 512, then one of 4096 and one of 8388608: five in all, each small enough in
    // number for this thread to keep.
    for (int i = 0; i < 3; ++i) views.push_back(pool->AllocateView(100));
    views.push_back(pool->AllocateView(4000));
    views.push_back(pool->AllocateView(2'000'000));
    views.clear();
    released.set_value();
    // Keeps the thread alive during the passes. If it ended here, its buffers would move to the
    // pool's stacks and the test would no longer cover buffers kept by a thread.
    passes_done.get_future().wait();
    // All five buffers were given back by now, so these two requests must create new ones.
    for (int i = 0; i < 2; ++i) views.push_back(pool->AllocateView(200));
    views.clear();
  });
  released.get_future().wait();
  EXPECT_EQ(BufferPool::GetBufferPoolStatistics(*pool)[0],
            (BufferPoolStatusRow{"512", 3, 3, 3, 0, 0}));
  EXPECT_EQ(BufferPool::GetBufferPoolStatistics(*pool)[1],
            (BufferPoolStatusRow{"4096", 1, 1, 1, 0, 0}));
  EXPECT_EQ(BufferPool::GetBufferPoolStatistics(*pool)[5],
            (BufferPoolStatusRow{"8388608", 1, 1, 1, 0, 0}));
  EXPECT_EQ(pool->buffers_in_use(), 0);
  // The first pass clears the flags of the releases, the second gives the
  // buffers back although another thread keeps them.
  EXPECT_EQ(pool->FreeUnusedBuffers(), 0);
  // Five is 3 + 1 + 1 over the three classes used.
  EXPECT_EQ(pool->FreeUnusedBuffers(), 5);
  EXPECT_EQ(record.frees.load(), 5);
  EXPECT_EQ(BufferPool::GetBufferPoolStatistics(*pool)[0],
            (BufferPoolStatusRow{"512", 0, 3, 3, 3, 0}));
  passes_done.set_value();
  owner.join();
  // What the ended thread kept is back on the pool's stack.
  EXPECT_EQ(BufferPool::GetBufferPoolStatistics(*pool)[0],
            (BufferPoolStatusRow{"512", 2, 5, 5, 3, 0}));
  pool.reset();
  EXPECT_EQ(record.frees.load(), 7);
  EXPECT_EQ(record.allocations.load(), 7);
}

// A buffer may be released on another thread than the one that took it:
// the releasing thread keeps it (up to its cache's room for the class),
// the rest goes to the stacks, and the allocated-bytes gauge, counted per
// thread, sums to what is still held.
TEST(BufferPoolTest, BuffersReleasedOnAnotherThreadAreKeptThereAndCountedRight) {
  RecordingAllocator::Record record;
  auto pool = MakeRecordingPool(&record);
  const int64_t bytes_before = GaugeValue("/rpc/buffer_pool/allocated_bytes");
  // 20 of the smallest class (a cache keeps 16), two of 512 KiB (it keeps
  // two) and two of 8 MiB (it keeps one).
  std::vector<int64_t> sizes(20, 300);
  sizes.insert(sizes.end(), {400'000, 500'000, 5'000'000, 6'000'000});
  int64_t total = 0;
  for (int64_t size : sizes) total += size;

  // Written by one thread and cleared by another without a lock: the taker is joined before the
  // releaser starts, so they never touch it together.
  std::vector<BufferView> handed_over;
  std::thread taker([&] {
    for (int64_t size : sizes) handed_over.push_back(pool->AllocateView(size));
  });
  taker.join();
  // The total is 20 * 300 + 900000 + 11000000 = 11906000 requested bytes. The taking thread has
  // ended, and what it counted must still be in the sum.
  EXPECT_EQ(GaugeValue("/rpc/buffer_pool/allocated_bytes"), bytes_before + total);
  EXPECT_EQ(pool->buffers_in_use(), 24);

  std::promise<void> released;
  std::promise<void> checked;
  std::thread releaser([&] {
    handed_over.clear();
    released.set_value();
    checked.get_future().wait();
    // Taken again from its own cache: nothing new is made.
    std::vector<BufferView> again;
    // Sixteen is exactly what the cache keeps of this class, and the request for 8000000 takes the
    // single 8388608 buffer it keeps. The allocation count therefore stays at 24 after the join.
    for (int i = 0; i < 16; ++i) again.push_back(pool->AllocateView(512));
    again.push_back(pool->AllocateView(8'000'000));
  });
  released.get_future().wait();
  EXPECT_EQ(GaugeValue("/rpc/buffer_pool/allocated_bytes"), bytes_before);
  EXPECT_EQ(pool->buffers_in_use(), 0);
  const std::vector<BufferPoolStatusRow> rows = BufferPool::GetBufferPoolStatistics(*pool);
  // Free counts cover both places: 16 buffers in the thread's cache plus 4 on the stack make 20,
  // and 1 plus 1 make the two of 8388608.
  EXPECT_EQ(rows[0], (BufferPoolStatusRow{"512", 20, 20, 20, 0, 0}));
  EXPECT_EQ(rows[4], (BufferPoolStatusRow{"524288", 2, 2, 2, 0, 0}));
  EXPECT_EQ(rows[5], (BufferPoolStatusRow{"8388608", 2, 2, 2, 0, 0}));
  checked.set_value();
  releaser.join();
  EXPECT_EQ(record.allocations.load(), 24);
  EXPECT_EQ(GaugeValue("/rpc/buffer_pool/allocated_bytes"), bytes_before);
  pool.reset();
  EXPECT_EQ(record.frees.load(), 24);
}

// A pool destroyed while a living thread keeps some of its buffers gets
// them back; that thread then serves a pool made later.
TEST(BufferPoolTest, PoolEndingBeforeAThreadTakesBackWhatTheThreadKept) {
  RecordingAllocator::Record first_record;
  RecordingAllocator::Record second_record;
  auto first = MakeRecordingPool(&first_record);
  std::unique_ptr<BufferPool> second;
  std::promise<void> kept;
  std::promise<void> first_gone;
  std::promise<void> second_used;
  std::thread owner([&] {
    // Leaves one buffer of 512 and one of 4096 with this thread, which then stays alive while the
    // first pool is destroyed.
    first->AllocateView(1).Clear();
    first->AllocateView(4096).Clear();
    kept.set_value();
    first_gone.get_future().wait();
    second->AllocateView(1).Clear();
    second_used.set_value();
  });
  kept.get_future().wait();
  first.reset();
  EXPECT_EQ(first_record.frees.load(), 2);
  EXPECT_EQ(first_record.allocations.load(), 2);
  // Assigned before first_gone is set: the owner reads this pointer only after waiting on that
  // promise, which orders the write before the read.
  second = MakeRecordingPool(&second_record);
  first_gone.set_value();
  second_used.get_future().wait();
  EXPECT_EQ(BufferPool::GetBufferPoolStatistics(*second)[0],
            (BufferPoolStatusRow{"512", 1, 1, 1, 0, 0}));
  // The owner must end before the second pool does, so this time the buffer it kept returns
  // through the end of the thread.
  owner.join();
  second.reset();
  EXPECT_EQ(second_record.frees.load(), 1);
}

TEST(BufferPoolStatusPageTest, ShowsTheRowsOfTheActivePool) {
  BufferPoolStatusPage* page = GetBufferPoolStatusPage();
  EXPECT_EQ(page->GetUri(), "/buffers");
  EXPECT_EQ(page->GetTitle(), "Buffer Pools");
  EXPECT_FALSE(page->IsHidden());
  const std::string header =
      "<table style=\"width: 30%;text-align: right; white-space:nowrap; font-family: "
      "monospace\"><tr><td>buffer size</td><td>free in pool</td><td>numRequests</td>"
      "<td>creates</td><td>deletes</td><td>in use</td></tr>";
  // No pool is active yet, so the table closes right after its header row.
  EXPECT_EQ(page->GetHtmlBody(""), header + "</table>");

  ScopedGlobalBufferPool scope(ScopedGlobalBufferPool::kHeapAllocator);
  // 600 and 700 both need the 4096 class. The first is still held when the second is requested, so
  // the row shows two creates, one free and one in use.
  BufferView held = GetBufferPool()->AllocateView(600);
  GetBufferPool()->AllocateView(700).Clear();
  BufferView unpooled = GetBufferPool()->AllocateView(9000000);
  EXPECT_EQ(page->GetHtmlBody("/any"),
            header +
                "<tr><td>512</td><td>0</td><td>0</td><td>0</td><td>0</td><td>0</td></tr>"
                "<tr><td>4096</td><td>1</td><td>2</td><td>2</td><td>0</td><td>1</td></tr>"
                "<tr><td>10240</td><td>0</td><td>0</td><td>0</td><td>0</td><td>0</td></tr>"
                "<tr><td>32768</td><td>0</td><td>0</td><td>0</td><td>0</td><td>0</td></tr>"
                "<tr><td>524288</td><td>0</td><td>0</td><td>0</td><td>0</td><td>0</td></tr>"
                "<tr><td>8388608</td><td>0</td><td>0</td><td>0</td><td>0</td><td>0</td></tr>"
                "<tr><td>8519680</td><td>0</td><td>0</td><td>0</td><td>0</td><td>0</td></tr>"
                "<tr><td>>8519680</td><td>unpooled</td><td>1</td><td>1</td><td>0</td>"
                "<td>1</td></tr></table>");
}

TEST(GlobalBufferPoolTest, OneActiveInstanceAtATime) {
  EXPECT_FALSE(ScopedGlobalBufferPool::IsActive());
  {
    ScopedGlobalBufferPool scope(ScopedGlobalBufferPool::kSimulatedRdmaAllocator);
    EXPECT_TRUE(ScopedGlobalBufferPool::IsActive());
    EXPECT_EQ(GetBufferPool(), scope.pool());
    EXPECT_EQ(ScopedGlobalBufferPool::GetVerbsContexts(), nullptr);
    EXPECT_TRUE(GetBufferPool()->allocator()->CanWrapExternalMemory());
  }
  EXPECT_FALSE(ScopedGlobalBufferPool::IsActive());
  // Possible only because the first scope has ended; its end makes room for a new instance.
  ScopedGlobalBufferPool again(ScopedGlobalBufferPool::kHeapAllocator);
  EXPECT_TRUE(ScopedGlobalBufferPool::IsActive());
}

TEST(GlobalBufferPoolTest, WithoutRdmaSupportTheProgramsGetHeapMemory) {
  // No layer above installed a device maker in this binary.
  ASSERT_EQ(ScopedGlobalBufferPool::GetRdmaDeviceMaker(), nullptr);
  for (bool enabled : {false, true}) {
    // A fresh capture in each round, opened before the scope because the message is logged while
    // the scope is constructed. It is expected once when RDMA is requested and not at all
    // otherwise.
    ScopedLogCapture capture;
    ScopedGlobalBufferPool scope(
        rdma::RdmaConfig(enabled, "", rdma::RdmaConfig::PORT_UNSPECIFIED, -1, rdma::FlowLabelConfig()));
    EXPECT_EQ(ScopedGlobalBufferPool::GetVerbsContexts(), nullptr);
    EXPECT_TRUE(GetBufferPool()->allocator()->CanWrapExternalMemory());
    EXPECT_EQ(capture.Count("This program has no RDMA support. Disabling RDMA support."), enabled ? 1 : 0);
  }
}

TEST(BufferPoolDeathTest, BrokenInvariantsAreFatal) {
  // Death statements run in a child process, so the abort leaves this process unchanged. This
  // check must come before the scope below, while no pool exists.
  EXPECT_DEATH(GetBufferPool(), "BufferPool was not initialized");
  EXPECT_DEATH({ ScopedGlobalBufferPool unknown_kind(2); },
               "allocator_kind == kHeapAllocator \\|\\| allocator_kind == kSimulatedRdmaAllocator: 2");
  ScopedGlobalBufferPool scope(ScopedGlobalBufferPool::kHeapAllocator);
  EXPECT_DEATH({ ScopedGlobalBufferPool second(ScopedGlobalBufferPool::kHeapAllocator); },
               "Buffer Pool already initialized");
  // The seven size classes have ids 0 to 6, so 7 is the first id out of range.
  EXPECT_DEATH(BufferPool::GetCurrentStackSize(7), "id < kNumberOfStacks");
  EXPECT_DEATH(GetBufferPool()->Wrap(nullptr, 1), "memory != nullptr");
  // Clear() drops the only reference, but the pool keeps the one-byte request's buffer for reuse.
  // The object therefore still exists, and the extra Release() finds its count at 0.
  EXPECT_DEATH(
      {
        BufferView view = GetBufferPool()->AllocateView(1);
        Buffer* buffer = view.buffer();
        view.Clear();
        buffer->Release();
      },
      "Assertion has failed previous_references > 0: Double free of Buffer 0x[0-9a-f]+: 0 "
      "references on Free");
}

}  // namespace
}  // namespace velmora

// The first block of a storage call's own arena, when the call is made on
// one thread and ends on another (an asynchronous call, which ends on the
// callback pool), beside the same in one thread and beside the heap's own
// allocation handed across threads the same way.
//
// Each case makes a call (or a 4 KiB block) on the benchmark's thread and
// hands it to a second thread, which destroys it; a small ring of slots
// keeps a few in flight, as a holder of leases does.  The call objects live
// in the slots, so that what the making thread allocates is the arena's
// first block alone: "maker_allocations_per_call", heap allocations of the
// making thread per call (counted by bench/counted_allocations.h), is 0 in
// steady state where the blocks come back to the maker, 1 where each call
// takes its block from the heap (the heap baseline, by construction).
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <optional>
#include <thread>

#include "bench/counted_allocations.h"
#include "cache/stripe_call.h"

namespace velmora {
namespace {

constexpr int kSlots = 4;

// Slots that the benchmark's thread fills and a second thread empties, in
// order; each slot's flag says whose turn it is.
template <typename Item>
class Handover {
 public:
  Handover()
      : ender_([this] {
          for (int next = 0;; next = (next + 1) % kSlots) {
            while (!full_[next].load(std::memory_order_acquire)) {
              if (stop_.load(std::memory_order_acquire)) return;
              std::this_thread::yield();
            }
            items_[next].reset();
            full_[next].store(false, std::memory_order_release);
          }
        }) {}
  ~Handover() {
    for (auto& full : full_) {
      while (full.load(std::memory_order_acquire)) std::this_thread::yield();
    }
    stop_.store(true, std::memory_order_release);
    ender_.join();
  }

  // The slot to fill next, once the other thread has emptied it.
  std::optional<Item>& Next() {
    while (full_[next_].load(std::memory_order_acquire)) std::this_thread::yield();
    return items_[next_];
  }
  // Gives the slot filled last to the other thread.
  void HandOver() {
    full_[next_].store(true, std::memory_order_release);
    next_ = (next_ + 1) % kSlots;
  }

 private:
  std::array<std::optional<Item>, kSlots> items_;
  std::array<std::atomic<bool>, kSlots> full_{};
  std::atomic<bool> stop_{false};
  int next_ = 0;
  std::thread ender_;
};

void Report(benchmark::State& state, int64_t allocations_before) {
  state.counters["maker_allocations_per_call"] =
      static_cast<double>(bench_support::ThreadHeapAllocations() - allocations_before) /
      static_cast<double>(std::max<int64_t>(1, state.iterations()));
}

void BM_StripeCallEndedOnAnotherThread(benchmark::State& state) {
  Handover<StripeCall> handover;
  // Past the first round, which fills the lists and the depot.
  for (int i = 0; i < 4 * kSlots; ++i) {
    handover.Next().emplace(1);
    handover.HandOver();
  }
  const int64_t before = bench_support::ThreadHeapAllocations();
  for (auto _ : state) {
    std::optional<StripeCall>& slot = handover.Next();
    slot.emplace(1);
    slot->request()->set_device_id(7);
    handover.HandOver();
  }
  Report(state, before);
}

void BM_StripeCallEndedOnItsThread(benchmark::State& state) {
  const int64_t before = bench_support::ThreadHeapAllocations();
  for (auto _ : state) {
    std::optional<StripeCall> call;
    call.emplace(1);
    call->request()->set_device_id(7);
    benchmark::DoNotOptimize(call->request());
  }
  Report(state, before);
}

// The heap's block, made here and freed there: what a call's block costs
// without the kept ones.
struct HeapBlock {
  HeapBlock() : bytes(new char[4096]) {}
  ~HeapBlock() { delete[] bytes; }
  char* bytes;
};

void BM_HeapBlockEndedOnAnotherThread(benchmark::State& state) {
  Handover<HeapBlock> handover;
  const int64_t before = bench_support::ThreadHeapAllocations();
  for (auto _ : state) {
    std::optional<HeapBlock>& slot = handover.Next();
    slot.emplace();
    slot->bytes[0] = 7;
    handover.HandOver();
  }
  Report(state, before);
}

BENCHMARK(BM_StripeCallEndedOnAnotherThread)->UseRealTime();
BENCHMARK(BM_StripeCallEndedOnItsThread)->UseRealTime();
BENCHMARK(BM_HeapBlockEndedOnAnotherThread)->UseRealTime();

}  // namespace
}  // namespace velmora


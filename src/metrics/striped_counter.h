#pragma once

// StripedCounter: a signed 64-bit counter that many threads update at once
// without all of them hitting one memory word.  The value is spread over a
// base word and a fixed array of per-thread cells, each on cache lines of
// its own; reading adds the parts up.
//
// Thread safety: Add, Subtract and Sum may run on any thread at any time,
// without a lock.  Sum is not a snapshot: an update that runs concurrently
// may or may not be included, every completed one is.  Values wrap in two's
// complement.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace velmora {

namespace striped_counter_internal {
// The calling thread's stripe hash (see GetThreadStripeHash) and whether it
// was handed out; plain values, so that an update reads them inline.
// Constant-initialised, so that an update reads them without a call to a
// thread-local initialisation wrapper.
extern constinit thread_local uint64_t thread_hash;
extern constinit thread_local bool thread_hash_set;
}  // namespace striped_counter_internal

class StripedCounter {
 public:
  StripedCounter();
  // With the slot count that `hardware_threads` gives (for tests).
  explicit StripedCounter(unsigned hardware_threads);
  ~StripedCounter();
  StripedCounter(const StripedCounter&) = delete;
  StripedCounter& operator=(const StripedCounter&) = delete;

  // A cell allocation that fails throws std::bad_alloc; the value is unchanged.
  // Inline: the update of a cell the thread already has, with nobody else
  // on it (every call updates several counters); the rest out of line.
  void Add(int64_t v) {
    if (striped_counter_internal::thread_hash_set) [[likely]] {
      Cell* const cell = cells_[striped_counter_internal::thread_hash & (slot_count_ - 1)].load();
      if (cell != nullptr) [[likely]] {
        int64_t x = cell->value.load();
        if (cell->value.compare_exchange_strong(
                x, static_cast<int64_t>(static_cast<uint64_t>(x) + static_cast<uint64_t>(v)))) {
          return;
        }
      }
    }
    AddWrapping(static_cast<uint64_t>(v));
  }
  void Subtract(int64_t v) { Add(static_cast<int64_t>(0 - static_cast<uint64_t>(v))); }
  int64_t Sum() const;

  // The calling thread's stripe hash, shared by every counter of the
  // process; handed out 0, 1, 2, ... to threads in order of their first
  // update.  With rehash, it is scrambled (xorshift) and kept.
  static uint64_t GetThreadStripeHash(bool rehash);

  // The smallest power of two >= hardware_threads, 1 for 0 or 1.
  static size_t SlotCountFor(unsigned hardware_threads);
  size_t slot_count() const { return slot_count_; }

 private:
  // One 128-byte block per cell, so updates of different cells never share
  // a cache line.
  struct alignas(128) Cell {
    explicit Cell(int64_t v) : value(v) {}
    std::atomic<int64_t> value;
  };
  static_assert(sizeof(Cell) == 128);

  void AddWrapping(uint64_t v);

  std::atomic<int64_t> base_{0};
  // Set while one thread installs a cell; one installer at a time.
  std::atomic<bool> busy_{false};
  const size_t slot_count_;
  // slot_count_ slots, empty until a thread needs one; owned.
  const std::unique_ptr<std::atomic<Cell*>[]> cells_;
};

}  // namespace velmora

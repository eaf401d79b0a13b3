/*
 * Spreads updates over several words so that threads seldom compete for one. An update that the
 * inline path in Add could not finish lands in AddWrapping, which retries until the amount has
 * gone into exactly one place: an existing cell, a new cell or the base word. Once stored, a cell
 * stays in its slot until the destructor, which is why updates and Sum can follow the pointer
 * without a lock.
 */
#include "metrics/striped_counter.h"

#include <thread>

namespace velmora {
namespace {

std::atomic<uint64_t> next_thread_hash{0};

int64_t WrappingAdd(int64_t a, uint64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + b);
}

}  // namespace

namespace striped_counter_internal {
constinit thread_local uint64_t thread_hash = 0;
constinit thread_local bool thread_hash_set = false;
}  // namespace striped_counter_internal

size_t StripedCounter::SlotCountFor(unsigned hardware_threads) {
  size_t slots = 1;
  while (slots < hardware_threads) {
    slots <<= 1;
  }
  return slots;
}

StripedCounter::StripedCounter() : StripedCounter(std::thread::hardware_concurrency()) {}

StripedCounter::StripedCounter(unsigned hardware_threads)
    : slot_count_(SlotCountFor(hardware_threads)), cells_(new std::atomic<Cell*>[slot_count_]) {
  for (size_t i = 0; i < slot_count_; ++i) {
    cells_[i].store(nullptr);
  }
}

StripedCounter::~StripedCounter() {
  for (size_t i = 0; i < slot_count_; ++i) {
    delete cells_[i].load();
  }
}

uint64_t StripedCounter::GetThreadStripeHash(bool rehash) {
  using striped_counter_internal::thread_hash;
  using striped_counter_internal::thread_hash_set;
  if (!thread_hash_set) {
    thread_hash = next_thread_hash.fetch_add(1);
    thread_hash_set = true;
  }
  if (rehash) {
    uint64_t h = thread_hash;
    // Zero is a fixed point of these shifts, so a thread with hash 0 stays on slot 0 and relies on
    // the base word under contention. A hash of 1 becomes 8449.
    h ^= h << 13;
    h ^= h >> 17;
    h ^= h >> 5;
    thread_hash = h;
  }
  return thread_hash;
}

void StripedCounter::AddWrapping(uint64_t v) {
  uint64_t h = GetThreadStripeHash(false);
  bool rehashed = false;
  const uint64_t mask = slot_count_ - 1;
  while (true) {
    std::atomic<Cell*>& slot = cells_[h & mask];
    Cell* cell = slot.load();
    if (cell != nullptr) {
      int64_t x = cell->value.load();
      if (cell->value.compare_exchange_strong(x, WrappingAdd(x, v))) {
        return;
      }
      if (!rehashed) {
        // Another thread shares this cell: move to another stripe for good.
        h = GetThreadStripeHash(true);
        rehashed = true;
        continue;
      }
      int64_t y = base_.load();
      if (base_.compare_exchange_strong(y, WrappingAdd(y, v))) {
        return;
      }
      continue;
    }
    if (busy_.load()) {
      // Another thread installs a cell; wait for it by spinning.
      rehashed = false;
      continue;
    }
    // Allocated before busy_ is taken: if new throws, no flag is left set for other threads to
    // spin on. The cell starts at v, so storing it is the update itself.
    Cell* fresh = new Cell(static_cast<int64_t>(v));
    bool expected = false;
    if (busy_.load() || !busy_.compare_exchange_strong(expected, true)) {
      delete fresh;
      rehashed = false;
      continue;
    }
    // Another thread may have filled the slot between the load above and the taking of busy_.
    // Overwriting its cell would lose the count in it, so the loop runs again and adds to that
    // cell.
    if (slot.load() == nullptr) {
      slot.store(fresh);
      busy_.store(false);
      return;
    }
    delete fresh;
    busy_.store(false);
  }
}

int64_t StripedCounter::Sum() const {
  int64_t sum = base_.load();
  for (size_t i = 0; i < slot_count_; ++i) {
    const Cell* cell = cells_[i].load();
    if (cell != nullptr) {
      sum = WrappingAdd(sum, static_cast<uint64_t>(cell->value.load()));
    }
  }
  return sum;
}

}  // namespace velmora

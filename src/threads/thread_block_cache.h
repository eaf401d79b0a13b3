#pragma once

// ThreadBlockCache<kSize>: a few freed blocks of kSize bytes kept by each
// thread for its next allocations of that size.  An object that every call
// makes and destroys (a call's retry context, a request with its shared
// count) then reuses the last one's memory on the caller's thread instead
// of going through the heap's allocation and release.
//
// Allocate hands out the block this thread kept last, or a new one from
// operator new; Free keeps the block (up to kKept per thread) or gives it to
// operator delete.  A block may be freed on another thread than the one that
// allocated it; it then serves that thread.  When a thread ends, its kept
// blocks are deleted, and frees that come after (from destructors of other
// thread-locals) go to operator delete.
//
// With kShared > 0, frees that find the freeing thread's list full go to a
// bounded depot of kShared blocks that every thread shares, and an
// allocation that finds its thread's list empty takes one from there before
// it asks operator new: blocks made on one thread and freed on another (a
// call started on a caller's thread and ended on a pool's) then come back
// to the making thread instead of being deleted and made again.  The depot
// is lock-free (a ring of sequenced cells, no lock on either path); it is
// only touched when a thread's own list is empty or full.
//
// ThreadBlockAllocator<T>: the allocator of std::allocate_shared over it.
//
// Thread safety: each thread touches its own list only.  Under
// AddressSanitizer a kept block stays poisoned until it is handed out again,
// so that a use after free is still reported, and each thread's list is a
// root of the leak check from its first kept block to the thread's end: the
// check does not see the thread-locals of a thread on its way out when the
// process ends, and would report the blocks such a thread keeps.

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

// The sanitizer interface headers come with the sanitizer's runtime: only
// a sanitized build includes them (the lock-annotation check's compiler may
// have none).
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#define VELMORA_POISON_BLOCK(block, size) ASAN_POISON_MEMORY_REGION(block, size)
#define VELMORA_UNPOISON_BLOCK(block, size) ASAN_UNPOISON_MEMORY_REGION(block, size)
#else
#define VELMORA_POISON_BLOCK(block, size) ((void)(block), (void)(size))
#define VELMORA_UNPOISON_BLOCK(block, size) ((void)(block), (void)(size))
#endif

namespace velmora {

namespace thread_block_cache_internal {

// A bounded multi-producer, multi-consumer ring of block pointers.  Each
// cell's sequence says whose turn it is: a producer may fill the cell at
// position p when it reads p, a consumer may empty it when it reads p + 1;
// positions are claimed by compare-and-swap, so no position is taken twice
// and a full or empty ring is seen without a lock.  The sequences are
// stored less their cell's index, so that the zero-initialised ring (no
// constructor runs: it may be used before and after any other static) is
// the empty one.
template <size_t kCapacity>
class BlockDepot {
 public:
  static_assert(kCapacity > 0 && (kCapacity & (kCapacity - 1)) == 0, "a power of two");

  // False when full.
  bool Put(void* block) noexcept {
    size_t position = tail_.load(std::memory_order_relaxed);
    while (true) {
      Cell& cell = cells_[position & kMask];
      const size_t sequence = cell.sequence.load(std::memory_order_acquire) + (position & kMask);
      const auto turn = static_cast<std::ptrdiff_t>(sequence - position);
      if (turn == 0) {
        if (tail_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
          cell.block = block;
          cell.sequence.store(position + 1 - (position & kMask), std::memory_order_release);
          return true;
        }
      } else if (turn < 0) {
        return false;
      } else {
        position = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  // Null when empty.
  void* Take() noexcept {
    size_t position = head_.load(std::memory_order_relaxed);
    while (true) {
      Cell& cell = cells_[position & kMask];
      const size_t sequence = cell.sequence.load(std::memory_order_acquire) + (position & kMask);
      const auto turn = static_cast<std::ptrdiff_t>(sequence - (position + 1));
      if (turn == 0) {
        if (head_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
          void* const block = cell.block;
          cell.sequence.store(position + kCapacity - (position & kMask), std::memory_order_release);
          return block;
        }
      } else if (turn < 0) {
        return nullptr;
      } else {
        position = head_.load(std::memory_order_relaxed);
      }
    }
  }

 private:
  static constexpr size_t kMask = kCapacity - 1;
  struct Cell {
    std::atomic<size_t> sequence{0};
    void* block = nullptr;
  };
  alignas(64) std::atomic<size_t> tail_{0};
  alignas(64) std::atomic<size_t> head_{0};
  alignas(64) Cell cells_[kCapacity];
};

}  // namespace thread_block_cache_internal

template <size_t kSize, int kKept = 4, size_t kShared = 0>
class ThreadBlockCache {
 public:
  static_assert(kSize > 0 && kKept > 0);

  // Aligned as operator new aligns.
  static void* Allocate() {
    State& state = state_;
    if (state.count > 0) [[likely]] {
      void* const block = state.blocks[--state.count];
      VELMORA_UNPOISON_BLOCK(block, kSize);
#if defined(__SANITIZE_ADDRESS__)
      // The list is a root of the leak check: no stale entry may keep a
      // block that was handed out reachable.
      state.blocks[state.count] = nullptr;
#endif
      return block;
    }
    if constexpr (kShared > 0) {
      if (void* const block = depot_.Take()) {
        VELMORA_UNPOISON_BLOCK(block, kSize);
        return block;
      }
    }
    return ::operator new(kSize);
  }

  // `block` came from Allocate (on any thread).
  static void Free(void* block) noexcept {
    State& state = state_;
    if (state.owner_made && state.count < kKept) [[likely]] {
      Keep(&state, block);
      return;
    }
    FreeSlowly(block);
  }

  // The blocks the calling thread keeps now.
  static int KeptByThisThread() { return state_.count; }

  // Tests only: deletes what the depot holds.
  static void DeleteSharedForTesting() {
    if constexpr (kShared > 0) {
      while (void* const block = depot_.Take()) {
        VELMORA_UNPOISON_BLOCK(block, kSize);
        ::operator delete(block);
      }
    }
  }

 private:
  struct State {
    void* blocks[kKept];
    int count;
    // The thread's Owner exists: its end will delete the kept blocks.
    bool owner_made;
    // The thread's Owner is gone: nothing more is kept.
    bool gone;
  };

  struct Owner {
    Owner() { LeakCheckRoot(true); }
    ~Owner() {
      State& state = state_;
      state.gone = true;
      state.owner_made = false;
      while (state.count > 0) {
        void* const block = state.blocks[state.count - 1];
        VELMORA_UNPOISON_BLOCK(block, kSize);
        ::operator delete(block);
        --state.count;
      }
      // Last: a check meanwhile still finds the blocks not yet deleted.
      LeakCheckRoot(false);
    }
  };

  static void LeakCheckRoot([[maybe_unused]] bool add) {
#if defined(__SANITIZE_ADDRESS__)
    if (add) {
      __lsan_register_root_region(&state_, sizeof(State));
    } else {
      __lsan_unregister_root_region(&state_, sizeof(State));
    }
#endif
  }

  static void Keep(State* state, void* block) {
    VELMORA_POISON_BLOCK(block, kSize);
    state->blocks[state->count++] = block;
  }

  // The thread's first free (which makes its Owner), a full list, or a
  // free after the thread's end.
  [[gnu::noinline, gnu::cold]] static void FreeSlowly(void* block) noexcept {
    State& state = state_;
    if (!state.owner_made && !state.gone) {
      [[maybe_unused]] static thread_local Owner owner;
      state.owner_made = true;
    }
    if (state.owner_made && state.count < kKept) {
      Keep(&state, block);
      return;
    }
    if constexpr (kShared > 0) {
      // Poisoned before it is shared: another thread may take it at once.
      VELMORA_POISON_BLOCK(block, kSize);
      if (depot_.Put(block)) return;
      VELMORA_UNPOISON_BLOCK(block, kSize);
    }
    ::operator delete(block);
  }

  // Zero before the thread runs anything: no guard on the hot path.
  static constinit inline thread_local State state_{};
  // A root of the leak check like any static: what it holds stays
  // reachable until the process ends.
  static constinit inline thread_block_cache_internal::BlockDepot<kShared == 0 ? 1 : kShared>
      depot_{};
};

// An allocator over ThreadBlockCache for std::allocate_shared, which asks it
// for one block of its own node type (the object with its shared count).
template <typename T>
class ThreadBlockAllocator {
 public:
  using value_type = T;

  ThreadBlockAllocator() = default;
  template <typename U>
  explicit ThreadBlockAllocator(const ThreadBlockAllocator<U>& /*other*/) {}

  T* allocate(size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    if (n != 1) return std::allocator<T>().allocate(n);
    return static_cast<T*>(ThreadBlockCache<sizeof(T)>::Allocate());
  }
  void deallocate(T* block, size_t n) noexcept {
    if (n != 1) {
      std::allocator<T>().deallocate(block, n);
      return;
    }
    ThreadBlockCache<sizeof(T)>::Free(block);
  }

  template <typename U>
  bool operator==(const ThreadBlockAllocator<U>& /*other*/) const {
    return true;
  }
};

}  // namespace velmora

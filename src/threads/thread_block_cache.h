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
// ThreadBlockAllocator<T>: the allocator of std::allocate_shared over it.
//
// Thread safety: each thread touches its own list only.  Under
// AddressSanitizer a kept block stays poisoned until it is handed out again,
// so that a use after free is still reported, and each thread's list is a
// root of the leak check from its first kept block to the thread's end: the
// check does not see the thread-locals of a thread on its way out when the
// process ends, and would report the blocks such a thread keeps.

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

template <size_t kSize, int kKept = 4>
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
    ::operator delete(block);
  }

  // Zero before the thread runs anything: no guard on the hot path.
  static constinit inline thread_local State state_{};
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

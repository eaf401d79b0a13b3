#pragma once

// FreedMemoryWatch: counts the heap blocks that still held a given byte
// string at the moment they were freed, anywhere in the process, while the
// watch lives.  A test of a secret's wiping opens the watch with the
// secret's bytes around the step that drops the copies (a close, a
// destruction) and expects none: a copy wiped before its release no longer
// holds them.
//
// It sees frees through the address sanitizer's free hook, which runs
// before the block is released (the bytes are still readable); Available()
// is false in builds without the sanitizer, and tests then skip.  The hook
// is installed once per process and does nothing while no watch lives.  One
// watch at a time.
//
// Thread safety: frees on any thread are checked; the watch's destructor
// waits for hooks still reading it.

#include <string.h>

#include <atomic>
#include <cstddef>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's interface (its header is not installed with
// every compiler).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

namespace velmora::testing_support {

class FreedMemoryWatch {
 public:
  static bool Available() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
  }

  // Watches for `needle` (not empty) from now on.
  explicit FreedMemoryWatch(std::string needle) : needle_(std::move(needle)) {
#if defined(__SANITIZE_ADDRESS__)
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(&OnAllocate, &OnFree) != 0;
    (void)installed;
#endif
    Active().store(this);
  }
  ~FreedMemoryWatch() {
    Active().store(nullptr);
    while (Readers().load() != 0) {
    }
  }
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

  // Blocks freed so far that held the needle.
  int found() const { return found_.load(); }

 private:
  static std::atomic<FreedMemoryWatch*>& Active() {
    static std::atomic<FreedMemoryWatch*> active{nullptr};
    return active;
  }
  static std::atomic<int>& Readers() {
    static std::atomic<int> readers{0};
    return readers;
  }
  static void OnAllocate(const volatile void*, size_t) {}
  static void OnFree(const volatile void* block) {
#if defined(__SANITIZE_ADDRESS__)
    Readers().fetch_add(1);
    FreedMemoryWatch* watch = Active().load();
    if (watch != nullptr && block != nullptr) {
      const void* start = const_cast<const void*>(block);
      const size_t size = __sanitizer_get_allocated_size(block);
      if (memmem(start, size, watch->needle_.data(), watch->needle_.size()) != nullptr) watch->found_.fetch_add(1);
    }
    Readers().fetch_sub(1);
#else
    (void)block;
#endif
  }

  const std::string needle_;
  std::atomic<int> found_{0};
};

}  // namespace velmora::testing_support

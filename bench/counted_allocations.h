#pragma once

// Counts every heap allocation of the program that includes this header,
// so a benchmark can show what its operation allocates: replaces the global
// operator new and delete.  Include it in exactly one file of a program.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace velmora::bench_support {

inline std::atomic<int64_t> g_heap_allocations{0};

inline thread_local int64_t g_thread_heap_allocations = 0;

// Heap allocations of the whole program so far (all threads).
inline int64_t HeapAllocations() { return g_heap_allocations.load(std::memory_order_relaxed); }
// Heap allocations of the calling thread so far: what an operation on this
// thread allocates, whatever the program's other threads do meanwhile.
inline int64_t ThreadHeapAllocations() { return g_thread_heap_allocations; }

}  // namespace velmora::bench_support

void* operator new(size_t size) {
  velmora::bench_support::g_heap_allocations.fetch_add(1, std::memory_order_relaxed);
  ++velmora::bench_support::g_thread_heap_allocations;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t /*size*/) noexcept { std::free(memory); }

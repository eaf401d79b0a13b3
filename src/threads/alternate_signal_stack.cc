#include "threads/alternate_signal_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace velmora {
namespace {

// The calling thread's stack, owned from installation to thread exit.
class ThreadSignalStack {
 public:
  ThreadSignalStack() = default;
  ThreadSignalStack(const ThreadSignalStack&) = delete;
  ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

  ~ThreadSignalStack() {
    if (mapping_ == nullptr) return;
    // Whatever ran before us (the sanitizer's own stack) releases its stack
    // itself, later, and expects to find it installed again.
    stack_t restore = previous_;
    restore.ss_flags &= SS_DISABLE;
    if (sigaltstack(&restore, nullptr) == 0) {
      munmap(mapping_, mapping_size_);
    }
  }

  void Ensure() {
    if (checked_) return;
    checked_ = true;
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0) return;
    if ((current.ss_flags & SS_DISABLE) == 0 && current.ss_size >= kAlternateSignalStackSize) {
      return;
    }
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t size = page + kAlternateSignalStackSize;
    void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return;
    // Stacks grow down: an overflow of the handler meets the guard page and
    // ends the process instead of writing over whatever lies below.
    if (mprotect(mapping, page, PROT_NONE) != 0) {
      munmap(mapping, size);
      return;
    }
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + page;
    stack.ss_size = kAlternateSignalStackSize;
    stack.ss_flags = 0;
    if (sigaltstack(&stack, nullptr) != 0) {
      munmap(mapping, size);
      return;
    }
    previous_ = current;
    mapping_ = mapping;
    mapping_size_ = size;
  }

 private:
  bool checked_ = false;
  void* mapping_ = nullptr;
  size_t mapping_size_ = 0;
  stack_t previous_{};
};

thread_local ThreadSignalStack thread_signal_stack;

}  // namespace

void EnsureAlternateSignalStack() { thread_signal_stack.Ensure(); }

}  // namespace velmora

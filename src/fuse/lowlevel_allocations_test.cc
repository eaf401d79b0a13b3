// What a read and a write of a mebibyte allocate on their way through the
// mount: a counting hook on every heap allocation of the process (the
// sanitizers' allocator hook), counting allocations of at least a quarter
// of the request's size.

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_ALLOCATION_HOOKS 1
// The sanitizer runtime's hook registration (its header is not installed
// with every compiler); AddressSanitizer and ThreadSanitizer both have it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t), void (*free_hook)(const volatile void*));
extern "C" void __sanitizer_print_stack_trace();
#endif

#include "fuse/lowlevel_handlers.h"
#include "fuse/lowlevel_session_test_support.h"
#include "tests/support/scoped_tunable.h"

namespace velmora {
namespace {

constexpr size_t kRequestSize = 1 << 20;
constexpr size_t kCountedSize = kRequestSize / 4;

std::atomic<bool> counting{false};
std::atomic<int64_t> large_allocations{0};
std::atomic<int64_t> large_allocations_on_workers{0};

#if defined(VELMORA_ALLOCATION_HOOKS)
bool OnFuseWorker() {
  char name[16] = {};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  return std::strcmp(name, fuse_testing::kFuseLoopThreadName) == 0;
}

void OnAllocation(const volatile void* /*memory*/, size_t size) {
  if (size < kCountedSize || !counting.load(std::memory_order_relaxed)) return;
  large_allocations.fetch_add(1, std::memory_order_relaxed);
  if (OnFuseWorker()) {
    large_allocations_on_workers.fetch_add(1, std::memory_order_relaxed);
    if (std::getenv("VELMORA_TRACE_LARGE_ALLOCATIONS") != nullptr) {
      std::fprintf(stderr, "large allocation of %zu bytes on a FUSE worker\n", size);
      __sanitizer_print_stack_trace();
    }
  }
}

void OnRelease(const volatile void* /*memory*/) {}
#endif

// The hooks stay for the life of the process (they cannot be removed);
// they count only while `counting` is set.
bool InstallAllocationHooks() {
#if defined(VELMORA_ALLOCATION_HOOKS)
  static const bool installed =
      __sanitizer_install_malloc_and_free_hooks(&OnAllocation, &OnRelease) != 0;
  return installed;
#else
  return false;
#endif
}

// Files without the page cache, so that every read and write is one
// request of the application's size.
class AllocationCountTest : public fuse_testing::LowLevelFuseTestBase {
 protected:
  void SetUp() override { StartAndMount("alpha"); }
  testing_support::ScopedTunable direct_io_{"force-disable-page-cache", "true"};
};

TEST_F(AllocationCountTest, ReadsAndWritesOfAMebibyteAllocateNoBufferOfTheirSize) {
  if (!InstallAllocationHooks()) GTEST_SKIP() << "needs the sanitizers' allocator hooks";
  const int fd = open(Path("big").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  std::vector<char> data(kRequestSize, 'a');
  std::vector<char> back(kRequestSize);
  // Warm-up: the buffer pool, the object cache and the workers' receive
  // buffers grow to what the loop needs, once.
  for (int i = 0; i < 32; ++i) {
    const off_t offset = static_cast<off_t>((i % 4) * kRequestSize);
    ASSERT_EQ(pwrite(fd, data.data(), kRequestSize, offset), static_cast<ssize_t>(kRequestSize));
    ASSERT_EQ(pread(fd, back.data(), kRequestSize, offset), static_cast<ssize_t>(kRequestSize));
  }
  large_allocations = 0;
  large_allocations_on_workers = 0;
  counting = true;
  for (int i = 0; i < 64; ++i) {
    data[0] = static_cast<char>('a' + i % 26);
    const off_t offset = static_cast<off_t>((i % 4) * kRequestSize);
    ASSERT_EQ(pwrite(fd, data.data(), kRequestSize, offset), static_cast<ssize_t>(kRequestSize));
    ASSERT_EQ(pread(fd, back.data(), kRequestSize, offset), static_cast<ssize_t>(kRequestSize));
    ASSERT_EQ(back[0], data[0]);
  }
  counting = false;
  close(fd);
  // The handlers and the adapter's part on the worker threads allocate no
  // buffer of the request's size: one per request would count 64 or more.
  // A few are the buffer pool growing under a slow write-back (0 on a quiet
  // machine).  The process as a whole (the test cluster's servers are in
  // it) is reported for the record.
  EXPECT_LT(large_allocations_on_workers.load(), 8);
  RecordProperty("large_allocations_on_workers", std::to_string(large_allocations_on_workers));
  RecordProperty("large_allocations_in_process", std::to_string(large_allocations));
  std::printf("allocations of >= %zu bytes over 64 reads and 64 writes of %zu bytes: "
              "%lld on the FUSE workers, %lld in the whole process\n",
              kCountedSize, kRequestSize, static_cast<long long>(large_allocations_on_workers),
              static_cast<long long>(large_allocations));
}

// A read of more pieces than one reply carries is copied into the worker's
// own buffer, which is kept: a second copy of the same size allocates
// nothing.
TEST(ReadCopyBufferTest, TheThreadsCopyBufferIsKeptBetweenRequests) {
  if (!InstallAllocationHooks()) GTEST_SKIP() << "needs the sanitizers' allocator hooks";
  char* first = ThreadReadCopyBuffer(kRequestSize);
  large_allocations = 0;
  counting = true;
  char* again = ThreadReadCopyBuffer(kRequestSize);
  char* smaller = ThreadReadCopyBuffer(kRequestSize / 2);
  counting = false;
  EXPECT_EQ(first, again);
  EXPECT_EQ(first, smaller);
  EXPECT_EQ(large_allocations.load(), 0);
  // A larger result grows it once.
  EXPECT_NE(ThreadReadCopyBuffer(2 * kRequestSize), nullptr);
}

}  // namespace
}  // namespace velmora

#undef VELMORA_ALLOCATION_HOOKS

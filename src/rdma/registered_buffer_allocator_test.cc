/*
 * Checks the registering allocator, its table of memory regions and the lookup from a data pointer
 * against fake verbs. The usual course is to make fake contexts with a protection domain each,
 * allocate, inspect the table and free before the domains go, because a domain that still has a
 * registration fails the test when it is released. Some tests swap single functions of the verbs
 * table for the recording or refusing ones below; these forward to the fake through a shared
 * global that must be set before the swap. The metrics are process-wide, so tests compare them
 * with a value read at their start.
 */
#include "rdma/registered_buffer_allocator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "metrics/counter_metrics.h"
#include "net/buffer_pool.h"
#include "net/malloc_buffer_pool_allocator.h"
#include "rdma/verbs_contexts.h"
#include "tests/support/fake_verbs.h"
#include "tests/support/fresh_death_test_child.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/wait_until.h"

namespace velmora::rdma {
namespace {

using testing_support::ScopedFakeVerbs;
using testing_support::Verbs;

// Fake device contexts with a protection domain each, for one test.
class FakeDomains {
 public:
  // Both vectors grow in step, so index i names the same device in each. A count of 0 is allowed
  // and gives the allocator an empty table.
  explicit FakeDomains(int count) {
    for (int i = 0; i < count; ++i) {
      contexts_.push_back(CreateFakeContext());
      domains_.push_back(Verbs()->ibv_alloc_pd(contexts_.back()));
    }
  }
  // Fails (EBUSY) when a registration is left on a domain.
  ~FakeDomains() {
    // A domain is released before the context it was allocated from. The fake is still there for
    // these calls, since members are destroyed only after this body.
    for (size_t i = 0; i < contexts_.size(); ++i) {
      EXPECT_EQ(Verbs()->ibv_dealloc_pd(domains_[i]), 0) << "a registration outlived its buffer";
      Verbs()->ibv_close_device(contexts_[i]);
    }
  }
  // The vectors hold raw pointers, so a copy would release the same domains and contexts a second
  // time.
  FakeDomains(const FakeDomains&) = delete;
  FakeDomains& operator=(const FakeDomains&) = delete;

  const std::vector<ibv_pd*>& domains() const { return domains_; }
  ibv_pd* operator[](size_t i) const { return domains_[i]; }

 private:
  ScopedFakeVerbs fake_;
  std::vector<ibv_context*> contexts_;
  std::vector<ibv_pd*> domains_;
};

// The gauge is shared by the whole process and may not start at 0, so callers work with
// differences.
int64_t RegisteredBytes() { return MetricByName<GaugeMetric>("/rpc/buffer_pool/registered_bytes")->Value(); }

// Formats an address for comparison with captured log lines. The parameter is a void pointer on
// purpose: a char pointer would be streamed as the string it points to.
std::string PointerText(const void* pointer) {
  std::ostringstream out;
  out << pointer;
  return out.str();
}

// The access rights of the registrations since the last reset.
std::vector<int> recorded_access;
// Must be read from the verbs table before a replacement is installed. Read afterwards, it would
// hold the replacement, which would then call itself without end.
decltype(IbVerbs::ibv_reg_mr) registration_of_the_fake = nullptr;

// Adds one entry per call, in call order, without a lock, so it suits tests that allocate on one
// thread.
ibv_mr* RecordingRegistration(ibv_pd* pd, void* addr, size_t length, int access) {
  recorded_access.push_back(access);
  return registration_of_the_fake(pd, addr, length, access);
}

TEST(RegisteredBufferAllocatorTest, TheReservationRoundsUpToWholeCacheLinesAndOneMore) {
  struct Case {
    size_t header_and_table;
    size_t reservation;
  };
  // The values follow (bytes / 64 + 1) * 64 with whole-number division: 63 gives (0 + 1) * 64 =
  // 64, 64 gives (1 + 1) * 64 = 128, and 150 gives (2 + 1) * 64 = 192.
  const Case cases[] = {{1, 64}, {63, 64}, {64, 128}, {127, 128}, {128, 192},
                        {129, 192}, {150, 192}, {191, 192}, {192, 256}};
  for (const Case& c : cases) {
    EXPECT_EQ(StructureReservationFor(c.header_and_table, 64), c.reservation) << c.header_and_table;
  }
  // Subtracting 1 flips the lowest set bit and those below it, so the result is 0 only when no
  // higher bit is set: 64 & 63 is 0, but 96 & 95 is 64.
  EXPECT_EQ(GetCacheLineWidth() & (GetCacheLineWidth() - 1), 0u) << "a power of two";

  // Real blocks: the header at the aligned block start, its table right
  // behind it, the data one reservation further on, for any table length.
  for (int n : {0, 1, 2, 6, 7, 9}) {
    FakeDomains domains(n);
    RegisteredBufferAllocator allocator(domains.domains());
    // A size of 0 must still give a header, a table with its entries filled and a data pointer at
    // the usual distance.
    for (int64_t size : {0, 1, 4096, 10240}) {
      Buffer* buffer = allocator.Allocate(nullptr, size);
      char* const block = reinterpret_cast<char*>(buffer);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % GetCacheLineWidth(), 0u);
      EXPECT_EQ(block + GetStructureReservation(static_cast<size_t>(n)), buffer->get()) << n;
      // A smaller reservation would let the data overlap the end of the table.
      EXPECT_GE(GetStructureReservation(static_cast<size_t>(n)), sizeof(Buffer) + n * sizeof(ibv_mr*));
      // With no domains the answer is still this address and not null, although there is no entry
      // to read there.
      EXPECT_EQ(reinterpret_cast<const char*>(GetMemoryRegions(*buffer)), block + sizeof(Buffer));
      EXPECT_EQ(buffer->physical_size(), size);
      EXPECT_TRUE(buffer->has_registered_memory());
      // The whole data range is the caller's (the sanitizer checks the end).
      std::memset(buffer->get(), 0xab, static_cast<size_t>(size));
      for (int i = 0; i < n; ++i) EXPECT_NE(GetMemoryRegions(*buffer)[i], nullptr);
      allocator.Free(buffer);
    }
  }
}

TEST(RegisteredBufferAllocatorTest, EachProtectionDomainGetsItsOwnRegionForLocalWrite) {
  FakeDomains domains(2);
  // Saved first, then replaced, so that the recording function has something to forward to.
  registration_of_the_fake = Verbs()->ibv_reg_mr;
  Verbs()->ibv_reg_mr = RecordingRegistration;
  recorded_access.clear();
  RegisteredBufferAllocator allocator(domains.domains());
  EXPECT_FALSE(allocator.CanWrapExternalMemory());

  Buffer* buffer = allocator.Allocate(nullptr, 4096);
  ibv_mr* const* regions = GetMemoryRegions(*buffer);
  ASSERT_NE(regions, nullptr);
  // The regions are told apart by pointer, because the fake gives both the same local key, as the
  // loop below expects.
  ASSERT_NE(regions[0], regions[1]);
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_NE(regions[i], nullptr);
    EXPECT_EQ(regions[i]->pd, domains[i]);
    // The region starts at the data and is 4096 bytes long, so the header and the table in front
    // of it are not part of what is registered.
    EXPECT_EQ(regions[i]->addr, buffer->get());
    EXPECT_EQ(regions[i]->length, 4096u);
    EXPECT_EQ(regions[i]->lkey, kFakeLocalKey);
  }
  // Remote access is granted per message, not to every buffer.
  EXPECT_THAT(recorded_access, ::testing::ElementsAre(IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_RELAXED_ORDERING,
                                                      IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_RELAXED_ORDERING));
  allocator.Free(buffer);
  Verbs()->ibv_reg_mr = registration_of_the_fake;
}

TEST(RegisteredBufferAllocatorTest, ANullDomainLeavesItsEntryEmptyAndWarnsOncePerProcess) {
  // The warning comes once per process, so the body needs a process in which no earlier allocation
  // has used it up. It then allocates three buffers and expects one line, naming the first.
  testing_support::ScopedFreshDeathTestChild fresh;
  EXPECT_EXIT(
      {
        FakeDomains domains(1);
        RegisteredBufferAllocator allocator({domains[0], nullptr});
        ScopedLogCapture capture;
        std::vector<Buffer*> buffers;
        for (int i = 0; i < 3; ++i) buffers.push_back(allocator.Allocate(nullptr, 512));
        bool right = capture.Count("Configured for test, not registering buffer for RDMA: ") == 1 &&
                     capture.Count("Configured for test, not registering buffer for RDMA: " +
                                   PointerText(buffers[0]->get())) == 1;
        for (Buffer* buffer : buffers) {
          // The conditions are gathered in a flag and returned as the exit code, because a failed
          // expectation inside the child process would not reach the parent.
          right = right && GetMemoryRegions(*buffer)[0] != nullptr && GetMemoryRegions(*buffer)[1] == nullptr;
          allocator.Free(buffer);
        }
        std::exit(right ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RegisteredBufferAllocatorTest, TheMetricsCountAllocationsAndDataBytes) {
  FakeDomains domains(2);
  RegisteredBufferAllocator allocator(domains.domains());
  const int64_t bytes = RegisteredBytes();
  const int64_t allocations = CounterValue("/buffer_pool/registered_buffer_allocations");
  Buffer* first = allocator.Allocate(nullptr, 1000);
  Buffer* second = allocator.Allocate(nullptr, 24);
  // 1000 + 24: only the requested data sizes count, not the header, table and padding in front of
  // them.
  EXPECT_EQ(RegisteredBytes() - bytes, 1024);
  EXPECT_EQ(CounterValue("/buffer_pool/registered_buffer_allocations") - allocations, 2);
  allocator.Free(first);
  EXPECT_EQ(RegisteredBytes() - bytes, 24);
  allocator.Free(second);
  EXPECT_EQ(RegisteredBytes(), bytes);
  // Unlike the gauge, the counter does not go down when buffers are freed.
  EXPECT_EQ(CounterValue("/buffer_pool/registered_buffer_allocations") - allocations, 2);
}

TEST(RegisteredBufferAllocatorTest, TheHandleIsFoundOnlyFromTheStartOfTheData) {
  VerbsContexts contexts;
  contexts.InitializeForTest();
  {
    RegisteredBufferAllocator allocator(contexts.GetProtectionDomains());
    Buffer* buffer = allocator.Allocate(nullptr, 8192);
    EXPECT_EQ(GetBufferHandleForBuffer(buffer->get(), &contexts), buffer);
    // With 64-byte lines, 64, 4096 and 8128 lie on a line start just as real data does, so
    // alignment alone cannot reject them. All the offsets stay inside the buffer, as the lookup
    // requires.
    for (int64_t offset : {int64_t{1}, int64_t{8}, int64_t{64}, int64_t{4096}, int64_t{8192 - 64}}) {
      ScopedLogCapture capture;
      const char* middle = buffer->get() + offset;
      EXPECT_EQ(GetBufferHandleForBuffer(middle, &contexts), nullptr) << offset;
      EXPECT_EQ(capture.Count("Could not get handle, not an RDMA buffer: " + PointerText(middle)), 1);
    }
    // The buffer and then the allocator go before the contexts shut down, because the
    // registrations belong to the contexts' domains.
    allocator.Free(buffer);
  }
  contexts.Shutdown();
  IbVerbs::Set(nullptr);
}

TEST(RegisteredBufferAllocatorTest, OnlyItsOwnBuffersHaveATableBehindTheHeader) {
  // Heap, wrapped and standalone buffers end with their header: asking for
  // their table reads nothing behind it (the sanitizer would say so).
  MallocBufferPoolAllocator heap;
  Buffer* heap_buffer = heap.Allocate(nullptr, 64);
  EXPECT_FALSE(heap_buffer->has_registered_memory());
  EXPECT_EQ(GetMemoryRegions(*heap_buffer), nullptr);
  heap.Free(heap_buffer);
  // The rest of the array is zero, so the copy made further down carries its terminator and can be
  // compared as a string.
  char caller_memory[100] = "caller bytes";
  BufferView wrapped = WrapUnpooled(caller_memory, sizeof(caller_memory));
  EXPECT_EQ(GetMemoryRegions(*wrapped.buffer()), nullptr);
  BufferView standalone = AllocateStandalone(100);
  EXPECT_EQ(GetMemoryRegions(*standalone.buffer()), nullptr);

  // A pool over registered memory copies caller memory into it.
  FakeDomains domains(1);
  {
    // The inner block ends the pool before the domains, which must have no registration left by
    // then. Inside it the view, declared later, goes before the pool.
    BufferPool pool(std::make_unique<RegisteredBufferAllocator>(domains.domains()));
    BufferView copy = pool.Wrap(caller_memory, sizeof(caller_memory));
    EXPECT_NE(copy.get(), caller_memory);
    EXPECT_STREQ(copy.get(), "caller bytes");
    ASSERT_NE(GetMemoryRegions(*copy.buffer()), nullptr);
    EXPECT_EQ(GetMemoryRegions(*copy.buffer())[0]->addr, copy.buffer()->get());
  }
}

// Fails the registrations with the second domain.
ibv_pd* refused_domain = nullptr;
int refusal_errno = ENOMEM;
ibv_mr* RefusingRegistration(ibv_pd* pd, void* addr, size_t length, int access) {
  if (pd == refused_domain) {
    // The real call gives its reason in errno next to a null result, so the fake failure does the
    // same.
    errno = refusal_errno;
    return nullptr;
  }
  return registration_of_the_fake(pd, addr, length, access);
}

// This verb reports failure by its return value, so the error is returned and errno stays
// untouched.
int RefusingDeregistration(ibv_mr* /*region*/) { return EINVAL; }

TEST(RegisteredBufferAllocatorTest, AFailedRegistrationFailsOnlyTheTryAndReleasesWhatItHeld) {
  // With the middle domain refused, the first one already has a registration that must be undone.
  FakeDomains domains(3);
  registration_of_the_fake = Verbs()->ibv_reg_mr;
  Verbs()->ibv_reg_mr = RefusingRegistration;
  refused_domain = domains[1];
  RegisteredBufferAllocator allocator(domains.domains());
  const int64_t bytes = RegisteredBytes();
  // Both errors are logged with their text, but the advice on locked memory is expected only for
  // ENOMEM, where the limit is a likely cause.
  for (int error : {ENOMEM, EINVAL}) {
    refusal_errno = error;
    ScopedLogCapture capture;
    EXPECT_EQ(allocator.TryAllocate(nullptr, 4096), nullptr);
    EXPECT_EQ(capture.Count("for RDMA context 1: ibv_reg_mr returned " + ErrnoToString(error)), 1);
    EXPECT_EQ(capture.Count("Please ensure the limit for the amount of locked memory"), error == ENOMEM ? 1 : 0);
  }
  EXPECT_EQ(RegisteredBytes(), bytes);
  Verbs()->ibv_reg_mr = registration_of_the_fake;
  // ~FakeDomains checks that the first domain's registration went again.
}

TEST(RegisteredBufferAllocatorDeathTest, FailedRegistrationsAndDeregistrationsAreFatal) {
  // The same refusal through Allocate ends the process. The swapped function and the globals
  // change only in the child, so nothing has to be put back.
  EXPECT_DEATH(
      {
        FakeDomains domains(2);
        registration_of_the_fake = Verbs()->ibv_reg_mr;
        Verbs()->ibv_reg_mr = RefusingRegistration;
        refused_domain = domains[1];
        refusal_errno = ENOMEM;
        RegisteredBufferAllocator allocator(domains.domains());
        allocator.Allocate(nullptr, 4096);
      },
      "Could not register memory at 0x[0-9a-f]+ size 4096for RDMA context 1: ibv_reg_mr returned "
      "12: Cannot allocate memory\\. Registered memory by this process: [0-9]+MiB, Current limit on "
      "locked memory: ([0-9]+ MiB|infinite), Linux kernel version: [^ ]+\\. Please ensure the limit "
      "for the amount of locked memory \\(LimitMEMLOCK in systemd unit file\\) is larger than the "
      "memory requirements of this service\\. With some NIC drivers, a recent version of the Linux "
      "kernel \\(version 6\\.x or greater\\) is needed\\.");
  // The replacement sets no errno, so the 22 in the expected text comes from the value it
  // returned.
  EXPECT_DEATH(
      {
        FakeDomains domains(1);
        RegisteredBufferAllocator allocator(domains.domains());
        Buffer* buffer = allocator.Allocate(nullptr, 4096);
        Verbs()->ibv_dereg_mr = RefusingDeregistration;
        allocator.Free(buffer);
      },
      "Assertion has failed IbVerbs::Get\\(\\)->ibv_dereg_mr\\(memory_regions\\[index\\]\\) == 0: "
      "22: Invalid argument");
}

TEST(RegisteredBufferAllocatorTest, APoolOverTestContextsEndsWithEveryRegistrationGone) {
  VerbsContexts contexts;
  contexts.InitializeForTest();
  const int64_t bytes = RegisteredBytes();
  // Held by pointer so that the pool can be ended in the middle of the test, while a thread that
  // used it is still running.
  auto pool = std::make_unique<BufferPool>(
      std::make_unique<RegisteredBufferAllocator>(contexts.GetProtectionDomains()));
  // Four threads take and release buffers of three classes at once; one
  // stays alive, its cache holding buffers, while the pool ends.
  Gate pool_gone;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool, &pool_gone, &done, t] {
      for (int i = 0; i < 200; ++i) {
        // Threads 0 and 2 compete for the 512 class, while threads 1 and 3 alternate between 4096
        // and 65536.
        BufferView view = pool->AllocateView(t % 2 == 0 ? 512 : (i % 2 == 0 ? 4096 : 65536));
        view.get()[0] = static_cast<char>(i);
        ibv_mr* const* regions = GetMemoryRegions(*view.buffer());
        // A fatal assertion would only leave the lambda and skip the count below, so the main
        // thread would wait in vain.
        if (regions == nullptr || regions[VerbsContexts::kTestContextId] == nullptr) ADD_FAILURE();
      }
      // The last view is gone when the loop ends, so a count of 4 means that no thread holds a
      // buffer or touches the pool again.
      ++done;
      if (t == 0) pool_gone.Wait();
    });
  }
  EXPECT_TRUE(WaitUntil([&done] { return done.load() == 4; }));
  // Starts at 1: thread 0 waits for the gate, and joining it here would never return.
  for (size_t t = 1; t < threads.size(); ++t) threads[t].join();
  // All views are released, yet the gauge is still up, because the pool keeps the buffers
  // registered for reuse.
  EXPECT_GT(RegisteredBytes(), bytes);
  pool.reset();
  EXPECT_EQ(RegisteredBytes(), bytes);
  // Opened only after the gauge was checked, so the buffers in thread 0's cache must have been
  // released by the pool's end and not by the thread's exit.
  pool_gone.Open();
  threads[0].join();
  // Every protection domain is free again.
  contexts.Shutdown();
  IbVerbs::Set(nullptr);
}

}  // namespace
}  // namespace velmora::rdma

/*
 * Allocates pool buffers whose data is registered for RDMA with each non-null protection domain.
 * One aligned block holds the Buffer, a table with one memory region pointer per domain, padding,
 * and then the data on a cache line boundary. Allocate and TryAllocate share one path and differ
 * in what a failure does; Free undoes the same steps. The lookups rely on this layout:
 * GetMemoryRegions steps forward from the Buffer to the table, and GetBufferHandleForBuffer steps
 * back from the data, so both need the domain count used at allocation to stay the same.
 */
#include "rdma/registered_buffer_allocator.h"

#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <sstream>
#include <string>
#include <utility>

#include "base/text.h"
#include "metrics/counter_metrics.h"
#include "rdma/ibverbs_wrapper.h"
#include "rdma/verbs_contexts.h"
#include "util/logging.h"

namespace velmora::rdma {

namespace {

CounterMetric registered_buffer_allocations(
    "/buffer_pool/registered_buffer_allocations",
    "Number of allocations and registrations of buffers for RDMA");
GaugeMetric registered_bytes("/rpc/buffer_pool/registered_bytes",
                             "Total number of bytes registered for RDMA");

// Buffers over a null protection domain are worth one Warning per process.
std::atomic_flag unregistered_buffer_warned = ATOMIC_FLAG_INIT;

// A machine whose C library does not know the line size gets the common
// one rather than a failed check on every allocation.
constexpr long kAssumedCacheLineWidth = 64;

ibv_mr** MemoryRegionTable(Buffer* buffer) {
  return reinterpret_cast<ibv_mr**>(reinterpret_cast<char*>(buffer) + sizeof(Buffer));
}

// Why a registration failed, with what the process has registered, the
// locked-memory limit and the kernel, and advice when memory ran out.
// `error` is the registration's error number, saved before the queries.
std::string RegistrationFailure(const void* block, int64_t size, size_t context, int error) {
  std::ostringstream out;
  // The total printed here already includes the failing buffer, whose size is added before
  // registration is tried.
  out << "Could not register memory at " << block << " size " << size << "for RDMA context "
      << context << ": ibv_reg_mr returned " << ErrnoToString(error) << ". "
      << "Registered memory by this process: " << registered_bytes.Value() / 1048576 << "MiB, ";
  rlimit limit{};
  if (getrlimit(RLIMIT_MEMLOCK, &limit) == 0) {
    out << "Current limit on locked memory: ";
    if (limit.rlim_cur == RLIM_INFINITY) {
      out << "infinite, ";
    } else {
      out << (static_cast<uint64_t>(limit.rlim_cur) >> 20) << " MiB, ";
    }
  } else {
    LOG(ERROR) << "getrlimit failed: " << ErrnoToString(errno);
  }
  utsname system{};
  if (uname(&system) == 0) {
    out << "Linux kernel version: " << system.release << ". ";
  } else {
    LOG(ERROR) << "uname failed: " << ErrnoToString(errno);
  }
  if (error == ENOMEM) {
    out << "Please ensure the limit for the amount of locked memory "
        << "(LimitMEMLOCK in systemd unit file) is larger than the "
        << "memory requirements of this service. With some NIC drivers, a recent "
        << "version of the Linux kernel (version 6.x or greater) is needed.";
  }
  return out.str();
}

void DeregisterMemoryRegion(ibv_mr* region) {
  // The call returns its error number directly, so errno is not consulted.
  const int result = IbVerbs::Get()->ibv_dereg_mr(region);
  if (result != 0) {
    // A check of the call, with the verbs' error number as its detail.
    FatalLogMessage(__FILE__, __func__, __LINE__).stream()
        << "Assertion has failed IbVerbs::Get()->ibv_dereg_mr(memory_regions[index]) == 0: "
        << ErrnoToString(result);
  }
}

}  // namespace

size_t GetCacheLineWidth() {
  // Initialized once, even with concurrent first callers. sysconf can give 0 or -1 for an unknown
  // size, and both select the assumed width.
  static const size_t cached = [] {
    const long width = sysconf(_SC_LEVEL1_DCACHE_LINESIZE);
    return static_cast<size_t>(width > 0 ? width : kAssumedCacheLineWidth);
  }();
  const size_t width = cached;
  CHECK(width > 0);
  return width;
}

size_t StructureReservationFor(size_t header_and_table, size_t line_width) {
  // Rounds up to whole lines and adds one when the size already fits exactly: with lines of 64,
  // 100 bytes reserve 128 and 128 bytes reserve 192. The result is a multiple of the line width,
  // which keeps the data aligned.
  return line_width * (header_and_table / line_width + 1);
}

size_t GetStructureReservation(size_t n) {
  return StructureReservationFor(sizeof(Buffer) + n * sizeof(ibv_mr*), GetCacheLineWidth());
}

RegisteredBufferAllocator::RegisteredBufferAllocator(std::vector<ibv_pd*> protection_domains)
    : protection_domains_(std::move(protection_domains)) {}

Buffer* RegisteredBufferAllocator::Allocate(BufferPool* pool, int64_t size) {
  return AllocateRegistered(pool, size, false);
}

Buffer* RegisteredBufferAllocator::TryAllocate(BufferPool* pool, int64_t size) {
  // Returns null when memory runs out or a registration fails, after undoing what was done so far.
  return AllocateRegistered(pool, size, true);
}

Buffer* RegisteredBufferAllocator::AllocateRegistered(BufferPool* pool, int64_t size,
                                                      bool may_fail) {
  // A negative size would turn into a huge one in the unsigned sum below.
  CHECK(size >= 0) << size;
  const size_t line_width = GetCacheLineWidth();
  const size_t reservation = GetStructureReservation(protection_domains_.size());
  const size_t total = static_cast<size_t>(size) + reservation;
  void* block = nullptr;
  // Returns the error instead of setting errno.
  const int error = posix_memalign(&block, line_width, total);
  if (error != 0) {
    CHECK(error == ENOMEM) << "posix_memalign failed for unexpected reason: "
                           << ErrnoToString(error);
    if (may_fail) return nullptr;
    LOG(EMERGENCY) << "Out of memory. Not enough memory left for allocation of " << total
                   << " bytes with alignment " << line_width;
  }
  char* const actual_buffer_start = static_cast<char*>(block) + reservation;
  Buffer* buffer = new (block) Buffer(pool, actual_buffer_start, size);
  CHECK(buffer->get() == actual_buffer_start);
  buffer->MarkRegisteredMemory();
  registered_bytes.IncrementBy(size);

  ibv_mr** memory_regions = MemoryRegionTable(buffer);
  for (size_t index = 0; index < protection_domains_.size(); ++index) {
    ibv_pd* domain = protection_domains_[index];
    // Null marks a domain without a region; Free and the rollback skip such entries.
    memory_regions[index] = nullptr;
    if (domain == nullptr) {
      if (!unregistered_buffer_warned.test_and_set()) {
        LOG(WARNING) << "Configured for test, not registering buffer for RDMA: "
                     << static_cast<const void*>(actual_buffer_start);
      }
      continue;
    }
    // Only the data is registered, not the structure before it. The parentheses around the name
    // keep ibv_reg_mr from expanding where the verbs header defines it as a function-like macro.
    memory_regions[index] = (IbVerbs::Get()->ibv_reg_mr)(domain, actual_buffer_start,
                                                        static_cast<size_t>(size), kAccessFlags);
    if (memory_regions[index] != nullptr) continue;
    // Saved at once, since the queries and logging that follow may overwrite errno.
    const int registration_error = errno;
    const std::string failure = RegistrationFailure(block, size, index, registration_error);
    if (!may_fail) LOG(EMERGENCY) << failure;
    LOG(ERROR) << failure;
    // Entries below index are the ones already handled: a failure at index 2 releases regions 0
    // and 1. Later entries have not been written yet and must not be read.
    for (size_t registered = 0; registered < index; ++registered) {
      if (memory_regions[registered] != nullptr) DeregisterMemoryRegion(memory_regions[registered]);
    }
    registered_bytes.DecrementBy(size);
    // The Buffer was built with placement new, so its destructor is called by hand and the block
    // goes back through free.
    buffer->~Buffer();
    free(block);
    return nullptr;
  }
  registered_buffer_allocations.Increment();
  return buffer;
}

void RegisteredBufferAllocator::Free(Buffer* registered_buffer) {
  // Recomputes the data address from the current domain count; a buffer laid out for another count
  // would have its table misread.
  CHECK(reinterpret_cast<char*>(registered_buffer) +
            GetStructureReservation(protection_domains_.size()) ==
        registered_buffer->get());
  ibv_mr** memory_regions = MemoryRegionTable(registered_buffer);
  for (size_t index = 0; index < protection_domains_.size(); ++index) {
    // Regions go before the memory they cover, and before free, because the table lies in the same
    // block.
    if (memory_regions[index] != nullptr) DeregisterMemoryRegion(memory_regions[index]);
  }
  registered_bytes.DecrementBy(registered_buffer->physical_size());
  registered_buffer->~Buffer();
  free(registered_buffer);
}

// The structure has to sit directly in front of the data, which memory obtained elsewhere does not
// provide.
bool RegisteredBufferAllocator::CanWrapExternalMemory() const { return false; }

ibv_mr* const* GetMemoryRegions(const Buffer& buffer) {
  // Without registration no table follows the Buffer. Even with one, an entry can be null.
  if (!buffer.has_registered_memory()) return nullptr;
  return MemoryRegionTable(const_cast<Buffer*>(&buffer));
}

Buffer* GetBufferHandleForBuffer(const char* data, const VerbsContexts* verbs_contexts) {
  CHECK(verbs_contexts != nullptr);
  const size_t reservation = GetStructureReservation(static_cast<size_t>(verbs_contexts->count()));
  const size_t line_width = GetCacheLineWidth();
  // Registered data starts on a cache line, and so does its header: any
  // other pointer is no data start, and nothing is read for it.
  if (reinterpret_cast<uintptr_t>(data) % line_width == 0) {
    auto* candidate = reinterpret_cast<Buffer*>(const_cast<char*>(data) - reservation);
    // The candidate counts only if its own data pointer leads back to the address asked for.
    if (candidate->get() == data) return candidate;
  }
  LOG(ERROR) << "Could not get handle, not an RDMA buffer: " << static_cast<const void*>(data);
  return nullptr;
}

}  // namespace velmora::rdma

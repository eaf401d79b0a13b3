#pragma once

// LookupCounts: the adapter's mirror of the lookup references the kernel
// holds on each inode.  Every entry reply the kernel accepted adds one
// (Increment); forget takes away what the kernel drops (Decrement).  A count
// above zero tells the exception boundary that the kernel still knows the
// number, so that an ENOENT for it is a stale id rather than a missing name.
//
// Two tables: by global inode number for the empty volume context (every
// request of the mount program), and by (context, number) for callers that
// name the volume.  An entry exists only while its count is at least 1;
// "/lowlevel/lookup_count_table_size" follows the entries of both tables.
//
// Decrement never fails: a kernel that drops more than was counted gets a
// Warning and a sample (n - count) in "/client/lowlevel/nlookup_mismatch",
// and the entry goes.  The multi-volume root (global inode 1) is never
// forgotten: Decrement answers 1 and changes nothing.
//
// Thread safety: any number of threads call any operation at once; each is
// one step of a ConcurrentHashmap under the stripe of its key, so a lookup
// and a forget of one inode never interleave.  The gauge is updated and the
// Warning logged after the stripe is released.

#include <cstdint>
#include <string>
#include <utility>

#include "base/function_ref.h"
#include "threads/concurrent_hashmap.h"

namespace velmora {

class LookupCounts {
 public:
  // The global inode number of the multi-volume root.
  static constexpr uint64_t kMultiVolumeRoot = 1;

  // Both tables with the map's default sizing.
  LookupCounts();
  ~LookupCounts();
  LookupCounts(const LookupCounts&) = delete;
  LookupCounts& operator=(const LookupCounts&) = delete;

  // `inode` is the global number (the kernel's, translated).
  void Increment(const std::string& context, uint64_t inode, uint64_t n);
  // 0 when there is no entry.
  uint64_t Get(const std::string& context, uint64_t inode) const;
  // The count left (0 when the entry went or there was none).  The Warning
  // names the volume as "<volume>:<kernel_inode>"; `volume_of` gives the
  // volume for an empty context and is asked only for that line.
  uint64_t Decrement(const std::string& context, uint64_t inode, uint64_t kernel_inode,
                     uint64_t n, FunctionRef<std::string()> volume_of);

  // Entries of both tables.
  int64_t size() const { return by_inode_.Size() + by_volume_.Size(); }

 private:
  ConcurrentHashmap<uint64_t, uint64_t> by_inode_;
  ConcurrentHashmap<std::pair<std::string, uint64_t>, uint64_t> by_volume_;
};

}  // namespace velmora

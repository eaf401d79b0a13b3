#include "posix/lookup_counts.h"

#include <algorithm>
#include <limits>

#include "posix/lowlevel_definitions.h"
#include "threads/concurrent_hashmap-inl.h"
#include "util/logging.h"

namespace velmora {

namespace {

// What one decrement found, for the work done after the stripe is released.
struct LookupDecrement {
  uint64_t found = 0;
  uint64_t left = 0;
  bool removed = false;
};

// The step under the stripe: count >= n takes n (removing at 0); fewer
// than n is repaired to 0, that is removed.
bool TakeLookups(uint64_t* count, uint64_t n, LookupDecrement* outcome) {
  outcome->found = *count;
  if (*count >= n) {
    *count -= n;
    outcome->left = *count;
  }
  outcome->removed = outcome->left == 0;
  return outcome->removed;
}

}  // namespace

LookupCounts::LookupCounts() = default;
// The gauge counts the entries of the process's tables: those of a table
// that goes are no longer there.
LookupCounts::~LookupCounts() { lowlevel::lookup_count_table_size.DecrementBy(size()); }

void LookupCounts::Increment(const std::string& context, uint64_t inode, uint64_t n) {
  // An entry with a count of 0 would claim a reference the kernel does not hold.
  if (n == 0) return;
  const auto add = [n](uint64_t* count, bool /*created*/) { *count += n; };
  const bool created = context.empty() ? by_inode_.CreateAndOrUpdate(inode, add, uint64_t{0})
                                       : by_volume_.CreateAndOrUpdate({context, inode}, add, uint64_t{0});
  if (created) lowlevel::lookup_count_table_size.Increment();
}

uint64_t LookupCounts::Get(const std::string& context, uint64_t inode) const {
  return context.empty() ? by_inode_.Get(inode) : by_volume_.Get({context, inode});
}

uint64_t LookupCounts::Decrement(const std::string& context, uint64_t inode, uint64_t kernel_inode,
                                 uint64_t n, FunctionRef<std::string()> volume_of) {
  if (inode == kMultiVolumeRoot) return 1;
  LookupDecrement outcome;
  const auto take = [n, &outcome](uint64_t* count) { return TakeLookups(count, n, &outcome); };
  const bool present = context.empty() ? by_inode_.UpdateAndMaybeErase(inode, take)
                                       : by_volume_.UpdateAndMaybeErase({context, inode}, take);
  if (!present) return 0;
  if (outcome.found < n) {
    const uint64_t missing = n - outcome.found;
    lowlevel::nlookup_mismatch.AddSample(
        static_cast<int64_t>(std::min<uint64_t>(missing, std::numeric_limits<int64_t>::max())), 1);
    LOG(WARNING) << "File/Directory " << (context.empty() ? volume_of() : context) << ":"
                 << kernel_inode << " is assumed to have at least " << n << " lookups but we found "
                 << outcome.found << " lookups. The new lookup count "
                 << "is now 0, continuing with normal operation";
  }
  if (outcome.removed) lowlevel::lookup_count_table_size.DecrementBy(1);
  return outcome.left;
}

}  // namespace velmora

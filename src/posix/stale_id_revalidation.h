#pragma once

// Stale-id revalidation: the one rerun of an inode-addressed operation that
// failed with -ESTALE.  The kernel keeps inode numbers the adapter handed out
// earlier; when a name it looked up now leads to another file id, an
// operation on the old number fails with -ESTALE (the service said so, or
// the exception boundary turned an ENOENT for a number the kernel still
// holds into it).  Instead of passing that on, the operation runs once more
// with the number the name leads to now:
//
//   RetryWithRevalidation(ino, body, invalidate_inode, revalidate_id):
//     result := body(ino); not -ESTALE: return it
//     invalidate_inode(ino) when installed (the kernel drops its attributes)
//     new_ino := revalidate_id(ino); 0: count a failure, return -ESTALE
//     result := body(new_ino), the only rerun
//     -ENOENT or -ESTALE again: a Warning naming both numbers and a
//       failure counted; anything else counts a revalidation
//     return result
//
// "/lowlevel/inode_revalidation" counts reruns that ended in neither
// -ENOENT nor -ESTALE, "/lowlevel/inode_revalidation_failure" stale ids
// without a new number and reruns that failed the same way.
//
// RevalidateIdInVolume is the volume's half of the adapter's RevalidateId,
// once the stale number has been resolved to a volume, a snapshot version
// and a file id: the volume's operations look every cached name of the stale
// id up again (InodeOperations::RevalidateInode), and exactly one changed
// name gives the new number, in the stale number's partition (the object
// stays in its volume).  The kernel is told to drop that name's entry.
//
// Thread safety: both run on the calling operation's thread and take no
// lock of their own; the callbacks are written before requests are served
// and only read afterwards.  Two requests that meet one stale number each
// revalidate and rerun on their own.

#include <cstdint>
#include <functional>
#include <string>

#include "base/function_ref.h"
#include "base/types.h"

namespace velmora {

class InodeOperations;
class MultiVolumeAddressTranslator;

// The kernel-cache callbacks the mount point installs in the adapter.
// Attributes of an inode (its data untouched):
using InvalidateInodeCallback = std::function<void(uint64_t inode)>;
// A byte range of an inode's cached data:
using InvalidateRangeCallback = std::function<void(uint64_t inode, int64_t offset, int64_t length)>;
// A directory entry (parent inode, name):
using InvalidateEntryCallback = std::function<void(uint64_t parent, const std::string& name)>;

// An operation body run with a kernel inode number: a negative errno or its
// success value; it never throws (its own boundary maps every exception).
using RevalidatedOperation = FunctionRef<int(uint64_t inode)>;
// The number a stale kernel number's name leads to now; 0 when none.  Never
// throws.
using RevalidateIdFunction = FunctionRef<uint64_t(uint64_t stale_inode)>;

// `invalidate_inode` may be empty.
int RetryWithRevalidation(uint64_t inode, RevalidatedOperation operation,
                          const InvalidateInodeCallback& invalidate_inode,
                          RevalidateIdFunction revalidate_id);

// Where a stale number lies once resolved.
struct StaleId {
  // The kernel's number, for the log lines.
  uint64_t kernel_inode = 0;
  // The number the operation was resolved with: a global inode with the
  // empty volume context, else the file id in the named volume.
  uint64_t inode = 0;
  int64_t snapshot_version = 0;
  file_id_t file_id{0};
  // True for the empty context: numbers are global inodes of `translator`.
  bool global_numbers = true;
};

// Never throws: a failure of the volume or of the translation ends the
// revalidation with 0 and an Info line.  With global numbers the result and
// the entry's parent are translated to the kernel's numbering; otherwise
// the new file id and the record's directory id are used as they are.
// `invalidate_entry` may be empty.
uint64_t RevalidateIdInVolume(InodeOperations& operations, const StaleId& stale,
                              const MultiVolumeAddressTranslator& translator,
                              const InvalidateEntryCallback& invalidate_entry);

}  // namespace velmora

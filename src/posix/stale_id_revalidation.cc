#include "posix/stale_id_revalidation.h"

#include <cerrno>
#include <exception>
#include <utility>

#include "base/text.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "posix/lowlevel_definitions.h"
#include "util/logging.h"
#include "volume/inode_operations.h"
#include "volume/multivolume_address_translator.h"

namespace velmora {

int RetryWithRevalidation(uint64_t inode, RevalidatedOperation operation,
                          const InvalidateInodeCallback& invalidate_inode,
                          RevalidateIdFunction revalidate_id) {
  int result = operation(inode);
  if (result != -ESTALE) return result;
  if (invalidate_inode) invalidate_inode(inode);
  const uint64_t new_inode = revalidate_id(inode);
  if (new_inode == 0) {
    lowlevel::inode_revalidation_failure.Increment();
    return -ESTALE;
  }
  result = operation(new_inode);
  if (result != -ENOENT && result != -ESTALE) {
    lowlevel::inode_revalidation.Increment();
    return result;
  }
  LOG(WARNING) << "File or directory id " << inode << " was revalidated to " << new_inode
               << " but the operation did not succeed: " << ErrnoToString(-result);
  lowlevel::inode_revalidation_failure.Increment();
  return result;
}

namespace {

// The stale id's new number and the entry to drop, in the numbering of the
// stale one; throws what the volume or the translation throws.
uint64_t RevalidateOrThrow(InodeOperations& operations, const StaleId& stale,
                           const MultiVolumeAddressTranslator& translator,
                           const InvalidateEntryCallback& invalidate_entry) {
  pbrpc::Stat new_stat;
  std::pair<file_id_t, std::string> link{file_id_t(0), std::string()};
  if (!operations.RevalidateInode(stale.snapshot_version, stale.file_id, &new_stat, &link)) {
    return 0;
  }
  // The volume answers only with a looked-up stat, and lookups refuse
  // answers without a file id.
  CHECK(new_stat.has_file_id()) << "new_stat.has_file_id()";
  // Both numbers are computed before the kernel is told anything, so that a
  // number out of the partition's range changes nothing.
  uint64_t new_inode = static_cast<uint64_t>(new_stat.file_id());
  uint64_t parent = static_cast<uint64_t>(link.first.Get());
  if (stale.global_numbers) {
    const global_ino_t reference(stale.inode);
    new_inode = translator.TranslateInodeToFuse(
        translator.GetGlobalAddressInSamePartition(reference, file_id_t(new_stat.file_id())).Get());
    parent = translator.TranslateInodeToFuse(
        translator.GetGlobalAddressInSamePartition(reference, link.first).Get());
  }
  // The kernel looks the name up again instead of serving the old number
  // from its entry cache.
  if (invalidate_entry) invalidate_entry(parent, link.second);
  return new_inode;
}

}  // namespace

uint64_t RevalidateIdInVolume(InodeOperations& operations, const StaleId& stale,
                              const MultiVolumeAddressTranslator& translator,
                              const InvalidateEntryCallback& invalidate_entry) {
  try {
    return RevalidateOrThrow(operations, stale, translator, invalidate_entry);
  } catch (const std::exception& e) {
    LOG(INFO) << "Failed to revalidate id " << stale.kernel_inode << ": " << e.what();
  } catch (...) {
    LOG(INFO) << "Failed to revalidate id " << stale.kernel_inode << ": unknown exception";
  }
  return 0;
}

}  // namespace velmora

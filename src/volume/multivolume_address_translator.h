#pragma once

// MultiVolumeAddressTranslator: one 64-bit inode number space over every
// volume snapshot the client serves.  The space is cut into partitions of
// equal size (65,536 in the client); each (volume name, snapshot version)
// takes the next free partition when it is first registered and keeps it
// for the translator's life, and the global inode number of a file is
//
//   partition × partition size + offset + file id,
//
// so the numbers of one volume snapshot are one contiguous range and the
// partition of a number is found by one division.  The offset (0 or 1)
// keeps global number 1 free for a synthetic multi-volume root.
//
// Partitions are only ever added: a named partition stays named.  A volume
// deleted and re-created under its name (another uuid) gets a new
// partition, and numbers handed out for the old one still resolve to it.
//
// Numbers come back from the kernel long after they were handed out (also
// after a remount, or through an NFS re-export): a number of no named
// partition is answered ESTALE, never trusted.
//
// Thread safety: every operation may run on any thread.  The arithmetic
// (TranslateToGlobalAddress, GetGlobalAddressInSamePartition,
// SamePartition) reads constants fixed at construction; GetPartitionedAddress
// reads the partition table without a lock (a partition's name is published
// once, before its number is handed out); the name-based operations take
// mutex_ shared, a read-mostly lock whose readers on different threads touch
// different cache lines, and updates take it exclusively.  Lock order: the
// volume list's lock before mutex_ (the list's listeners update this table).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.h"
#include "base/types.h"
#include "threads/read_mostly_mutex.h"

namespace velmora::dir {
class VolumeNameMapping;
}  // namespace velmora::dir

namespace velmora {

class MultiVolumeAddressTranslator {
 public:
  // What the client object constructs it with.
  static constexpr uint64_t kAddressSpaceMaximum = UINT64_MAX;
  static constexpr uint64_t kPartitionCount = 65536;

  // partition size = (address_space_maximum - 1 - offset) / partition_count.
  // 1 to kPartitionCount partitions, an offset of 0 or 1 (fatal otherwise:
  // the client's own choice).
  MultiVolumeAddressTranslator(uint64_t address_space_maximum, uint64_t partition_count,
                               int offset);
  virtual ~MultiVolumeAddressTranslator();
  MultiVolumeAddressTranslator(const MultiVolumeAddressTranslator&) = delete;
  MultiVolumeAddressTranslator& operator=(const MultiVolumeAddressTranslator&) = delete;

  uint64_t partition_size() const { return partition_size_; }
  int64_t offset() const { return offset_; }

  // file id + offset + partition × partition size.  A file id above 95 % of
  // the partition size is counted as an address shortage and translated;
  // one whose number would leave its partition (file id + offset at least
  // the partition size), or a negative one, is counted as a translation
  // error and throws VelmoraException ("Address ( <id>) out of partition
  // address space (<size>)").  A partition beyond the table throws
  // PosixErrorException ESTALE.  No lock.
  global_ino_t TranslateToGlobalAddress(uint64_t partition, file_id_t file_id) const;
  // The number of `file_id` in the partition of `reference_inode` (a
  // directory entry numbered from its parent's number).  Throws as
  // TranslateToGlobalAddress.
  virtual global_ino_t GetGlobalAddressInSamePartition(global_ino_t reference_inode,
                                                       file_id_t file_id) const;
  // The number of `file_id` in the volume snapshot registered under
  // `volume` as its name, else as its uuid.  Throws PosixErrorException
  // "No such volume" ENOENT when neither is registered.
  virtual global_ino_t GetGlobalAddress(const std::string& volume, int64_t snapshot_version,
                                        file_id_t file_id) const;
  // The volume name, snapshot version and file id of `global_inode`.  A
  // number of a partition that is unnamed or beyond the table throws
  // PosixErrorException ESTALE.  The outputs are required.
  void GetPartitionedAddress(global_ino_t global_inode, std::string* volume_name,
                             int64_t* snapshot_version, file_id_t* partitioned_address) const;
  // Whether two numbers lie in one partition: (n - 1 - offset) / size agree.
  bool SamePartition(global_ino_t a, global_ino_t b) const;

  // Registers (name, snapshot version) with its uuid (may be empty: then
  // found by name only): a known pair with the same uuid keeps its
  // partition; a known name with another uuid (deleted and re-created) gets
  // another one.  Throws PosixErrorException ENOSPC when a partition is
  // needed and all are taken.
  void UpdateVolumeMapping(const std::string& volume_name, const std::string& volume_uuid,
                           int64_t snapshot_version);
  // Registers each volume of a list (snapshot version 0), in list order,
  // then marks the mapping changed.  Volumes for which no partition is left
  // are skipped with an Error log.
  void UpdateVolumeMappings(const std::vector<dir::VolumeNameMapping>& mappings);
  // Returns whether a whole list was applied since the last call, and clears
  // that.  True at first.
  bool TakeMappingChanged();
  // False only when a whole list was applied (and not yet taken) and some
  // volume is registered.
  bool MappingNeedsRefresh() const;

  // The inode number that stands for the kernel's root (1 until set): a
  // mount that starts below a volume's root directory.
  void SetFuseRootInode(uint64_t inode);
  // 1 gives the stored root; any other number is returned unchanged.
  uint64_t TranslateInodeFromFuse(uint64_t inode) const;
  // The stored root gives 1; any other number is returned unchanged.
  uint64_t TranslateInodeToFuse(uint64_t inode) const;

 private:
  // The name and snapshot version of one named partition; immutable.
  struct PartitionName {
    std::string volume_name;
    int64_t snapshot_version;
  };
  // (name or uuid, snapshot version; or a partition index in a replaced
  // entry's key).  Looked up without building a string.
  struct VolumeKey {
    std::string name;
    int64_t version;
  };
  struct VolumeKeyView {
    std::string_view name;
    int64_t version;
  };
  struct VolumeKeyHash {
    using is_transparent = void;
    size_t operator()(VolumeKeyView key) const;
    size_t operator()(const VolumeKey& key) const { return (*this)(VolumeKeyView{key.name, key.version}); }
  };
  struct VolumeKeyEqual {
    using is_transparent = void;
    static VolumeKeyView View(const VolumeKey& key) { return {key.name, key.version}; }
    static VolumeKeyView View(VolumeKeyView key) { return key; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return View(a).version == View(b).version && View(a).name == View(b).name;
    }
  };
  struct NameEntry {
    std::string uuid;
    uint64_t partition;
    // Re-keyed under "/DELETED/" + name + "/" + uuid when its name was
    // taken over by another volume: kept, but never a registration of
    // the name it is stored under.
    bool replaced;
  };
  template <typename Value>
  using VolumeKeyMap = std::unordered_map<VolumeKey, Value, VolumeKeyHash, VolumeKeyEqual>;

  // False when all partitions are taken (logged at Error).
  bool InternalUpdateVolumeMapping(const std::string& volume_name, const std::string& volume_uuid,
                                   int64_t snapshot_version) REQUIRES(mutex_);
  // The partition of (name, version) to use for `uuid`: a partition that
  // was this volume's before and still carries the name, else a new one
  // (kNoPartition when none is left).
  uint64_t PartitionFor(const std::string& volume_name, const std::string& volume_uuid,
                        int64_t snapshot_version) REQUIRES(mutex_);
  const PartitionName* NamedPartition(uint64_t partition) const {
    return table_[partition].load(std::memory_order_acquire);
  }

  static constexpr uint64_t kNoPartition = UINT64_MAX;

  const uint64_t partition_count_;
  const int64_t offset_;
  const uint64_t partition_size_;
  std::atomic<bool> mapping_changed_{true};
  std::atomic<uint64_t> fuse_root_inode_{1};

  mutable ReadMostlyMutex mutex_;
  // Partition -> its name, null while free.  Written under mutex_ (each
  // element once), read without it.
  const std::unique_ptr<std::atomic<const PartitionName*>[]> table_;
  // Owns what table_ points to.
  std::vector<std::unique_ptr<const PartitionName>> names_ GUARDED_BY(mutex_);
  // The next partition to hand out: partitions are never reused.
  uint64_t next_partition_ GUARDED_BY(mutex_) = 0;
  VolumeKeyMap<NameEntry> by_name_ GUARDED_BY(mutex_);
  VolumeKeyMap<uint64_t> by_uuid_ GUARDED_BY(mutex_);
};

}  // namespace velmora

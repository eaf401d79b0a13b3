/*
 * Packs the file ids of many volumes into one flat inode space by giving each registered volume a
 * partition, a fixed-size range of numbers, and turns such numbers back into volume and file id.
 * Registration runs under the writer lock and fills the name and uuid maps plus a table from
 * partition to name. Going from volume to inode needs the maps and the reader lock; going from
 * inode to volume reads the table without taking the mutex. That works because a partition, once
 * named, is never renamed or given to another volume name here. A volume must be registered before
 * its addresses can be translated.
 */
#include "volume/multivolume_address_translator.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/exceptions.h"
#include "metrics/counter_metrics.h"
#include "metrics/metric_note_filter.h"
#include "registry/DIRVOLUMES.pb.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {
namespace {

CounterMetric address_shortage(
    "/lowlevel/address_translation/address_shortage",
    "Number of times the multi-volume address translator translated an address near the end of "
    "an address space.",
    {new MetricUpperLimit(kLogLevel_WARNING, 0)});
// Counts refused ids, hence the higher level than the shortage counter, whose addresses are still
// handed out as long as they fit.
CounterMetric translation_error(
    "/lowlevel/address_translation/translation_error",
    "Number of times the multi-volume address translator failed to translate an address which "
    "was lying out of address space.",
    {new MetricUpperLimit(kLogLevel_ERROR, 0)});

// The key prefix under which a replaced volume's registration is kept.
constexpr char kReplacedVolumePrefix[] = "/DELETED/";

// Being noreturn, it lets GetPartitionedAddress use its table entry after the null test without a
// further branch.
[[noreturn]] void ThrowStaleInode(uint64_t inode) {
  throw PosixErrorException("Inode number " + std::to_string(inode) +
                                " belongs to no volume known to this client",
                            ESTALE);
}

}  // namespace

// Names are short (a volume name or uuid): one multiplication per eight
// bytes, the last eight read overlapping the ones before, costs a fraction
// of a general string hash.
size_t MultiVolumeAddressTranslator::VolumeKeyHash::operator()(VolumeKeyView key) const {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  const char* const bytes = key.name.data();
  const size_t size = key.name.size();
  // Version and length go into the seed, so the same name under two snapshot versions starts from
  // different states, and short names differing only in leading zero bytes stay distinct.
  uint64_t hash = (static_cast<uint64_t>(key.version) ^ size) * kMul;
  const auto mix = [&hash](uint64_t word) {
    hash = (hash ^ word) * kMul;
    // A multiplication carries only upwards; folding the high bits down lets them affect the low
    // bits too.
    hash ^= hash >> 29;
  };
  if (size >= sizeof(uint64_t)) {
    size_t at = 0;
    // The strict comparison leaves at least one byte for the final read. With 12 bytes the loop
    // takes 0-7 and the tail 4-11; with exactly 8 the loop does not run and the tail covers
    // everything.
    for (; at + sizeof(uint64_t) < size; at += sizeof(uint64_t)) {
      uint64_t word;
      std::memcpy(&word, bytes + at, sizeof word);
      mix(word);
    }
    uint64_t last;
    std::memcpy(&last, bytes + size - sizeof last, sizeof last);
    mix(last);
  } else {
    uint64_t word = 0;
    // At most seven bytes reach this branch, so the shifts never push one out of the word.
    for (size_t at = 0; at < size; ++at) word = (word << 8) | static_cast<uint8_t>(bytes[at]);
    mix(word);
  }
  return hash;
}

// Splits the space evenly, rounding down: a maximum of 1002 with 10 partitions and offset 1 gives
// (1002 - 1 - 1) / 10 = 100 numbers each. A zero count skips the division so that the check below
// can report it. The trailing parentheses zero the table, and a null entry means a partition
// without a volume.
MultiVolumeAddressTranslator::MultiVolumeAddressTranslator(uint64_t address_space_maximum,
                                                           uint64_t partition_count, int offset)
    : partition_count_(partition_count),
      offset_(offset),
      partition_size_(partition_count == 0
                          ? 0
                          : (address_space_maximum - 1 - static_cast<uint64_t>(offset)) /
                                partition_count),
      table_(new std::atomic<const PartitionName*>[partition_count]()) {
  CHECK(partition_count >= 1 && partition_count <= kPartitionCount)
      << "partition count " << partition_count;
  CHECK(offset == 0 || offset == 1) << "offset " << offset;
  CHECK(partition_size_ > 0) << "address space " << address_space_maximum << " for "
                             << partition_count << " partitions";
}

MultiVolumeAddressTranslator::~MultiVolumeAddressTranslator() = default;

// Computes partition × size + offset + id: with size 100 and offset 1, id 5 of partition 2 becomes
// 206. Id 98 gives 299, the last number of that partition, while 99 is refused. Whether the
// partition has a volume is not checked here; GetPartitionedAddress checks that on the way back.
global_ino_t MultiVolumeAddressTranslator::TranslateToGlobalAddress(uint64_t partition,
                                                                    file_id_t file_id) const {
  if (partition >= partition_count_) {
    throw PosixErrorException("Inode partition " + std::to_string(partition) +
                                  " lies beyond the table of " + std::to_string(partition_count_),
                              ESTALE);
  }
  const int64_t id = file_id.Get();
  // Early warning only: the translation goes on. An id past the end is counted here and again as
  // an error below.
  if (static_cast<double>(id) > 0.95 * static_cast<double>(partition_size_)) {
    address_shortage.Increment();
  }
  // The last offset + 1 ids of a partition would be numbered at or past its
  // end, and read back as a file of the next partition (another volume's);
  // a negative id as one of the previous.  No metadata service should hand
  // out either: refused.
  if (id < 0 || static_cast<uint64_t>(id) + static_cast<uint64_t>(offset_) >= partition_size_) {
    translation_error.Increment();
    throw VelmoraException("Address ( " + std::to_string(id) + ") out of partition address space (" +
                           std::to_string(partition_size_) + ")");
  }
  // Below (partition + 1) × size, which the constructor keeps below the
  // address space's maximum.
  return global_ino_t(static_cast<uint64_t>(id) + static_cast<uint64_t>(offset_) +
                      partition * partition_size_);
}

global_ino_t MultiVolumeAddressTranslator::GetGlobalAddressInSamePartition(
    global_ino_t reference_inode, file_id_t file_id) const {
  // Plain division finds the partition because the offset is already counted inside the
  // partition's range: 206 / 100 is 2.
  return TranslateToGlobalAddress(reference_inode.Get() / partition_size_, file_id);
}

// Accepts a volume name or a uuid in the same argument; a match by name wins. The lock covers just
// the lookup, since a partition number stays valid after it is released.
global_ino_t MultiVolumeAddressTranslator::GetGlobalAddress(const std::string& volume,
                                                            int64_t snapshot_version,
                                                            file_id_t file_id) const {
  uint64_t partition = kNoPartition;
  {
    ReadMostlyReaderLock lock(&mutex_);
    const VolumeKeyView key{volume, snapshot_version};
    if (const auto by_name = by_name_.find(key); by_name != by_name_.end()) {
      partition = by_name->second.partition;
    } else if (const auto by_uuid = by_uuid_.find(key); by_uuid != by_uuid_.end()) {
      partition = by_uuid->second;
    }
  }
  if (partition == kNoPartition) throw PosixErrorException("No such volume", ENOENT);
  return TranslateToGlobalAddress(partition, file_id);
}

// Inverse of TranslateToGlobalAddress: with size 100 and offset 1, 206 gives partition 2 and file
// id 206 - 200 - 1 = 5, while 200 gives -1 and is stale. The outputs are written only after these
// checks, so a throw leaves them untouched.
void MultiVolumeAddressTranslator::GetPartitionedAddress(global_ino_t global_inode,
                                                         std::string* volume_name,
                                                         int64_t* snapshot_version,
                                                         file_id_t* partitioned_address) const {
  TraceSpan span("MultiVolumeAddressTranslator::GetPartitionedAddress::begin",
                 "MultiVolumeAddressTranslator::GetPartitionedAddress::end");
  CHECK(volume_name != nullptr) << "volume_name != nullptr";
  CHECK(snapshot_version != nullptr) << "snapshot_version != nullptr";
  CHECK(partitioned_address != nullptr) << "partitioned_address != nullptr";
  const uint64_t inode = global_inode.Get();
  const uint64_t partition = inode / partition_size_;
  // The bound is tested first because a number near the top of the space, or beyond it, can divide
  // to an index past the table.
  const PartitionName* named = partition < partition_count_ ? NamedPartition(partition) : nullptr;
  const int64_t file_id = static_cast<int64_t>(inode - partition * partition_size_) - offset_;
  // Below the offset of its partition: a number this translator never made.
  if (named == nullptr || file_id < 0) ThrowStaleInode(inode);
  *volume_name = named->volume_name;
  *snapshot_version = named->snapshot_version;
  *partitioned_address = file_id_t(file_id);
}

bool MultiVolumeAddressTranslator::SamePartition(global_ino_t a, global_ino_t b) const {
  const uint64_t shift = 1 + static_cast<uint64_t>(offset_);
  return (a.Get() - shift) / partition_size_ == (b.Get() - shift) / partition_size_;
}

void MultiVolumeAddressTranslator::UpdateVolumeMapping(const std::string& volume_name,
                                                       const std::string& volume_uuid,
                                                       int64_t snapshot_version) {
  TraceSpan span("MultiVolumeAddressTranslator::UpdateVolumeMapping::begin",
                 "MultiVolumeAddressTranslator::UpdateVolumeMapping::end");
  bool registered = false;
  {
    ReadMostlyWriterLock lock(&mutex_);
    registered = InternalUpdateVolumeMapping(volume_name, volume_uuid, snapshot_version);
  }
  // Thrown once the writer lock is released; the failed registration has changed no mapping.
  if (!registered) {
    throw PosixErrorException("No inode numbers left for volume " + volume_name + ": all " +
                                  std::to_string(partition_count_) + " partitions are taken",
                              ENOSPC);
  }
}

// Applies the whole list under one writer lock, so lookups through the maps never see half of it.
// Listed volumes get snapshot version 0. One that finds no partition is logged and passed over,
// and the rest are still registered.
void MultiVolumeAddressTranslator::UpdateVolumeMappings(
    const std::vector<dir::VolumeNameMapping>& mappings) {
  {
    ReadMostlyWriterLock lock(&mutex_);
    for (const dir::VolumeNameMapping& mapping : mappings) {
      InternalUpdateVolumeMapping(mapping.name(), mapping.uuid(), 0);
    }
  }
  mapping_changed_.store(true);
}

// Reads and clears the flag in one atomic step, so of several concurrent callers only one sees a
// given change.
bool MultiVolumeAddressTranslator::TakeMappingChanged() { return mapping_changed_.exchange(false); }

// Answers false only when a list has been applied since the last TakeMappingChanged and at least
// one volume is registered; taking the flag therefore makes this true again.
bool MultiVolumeAddressTranslator::MappingNeedsRefresh() const {
  ReadMostlyReaderLock lock(&mutex_);
  return !(mapping_changed_.load() && !by_name_.empty() && next_partition_ > 0);
}

// FUSE numbers the root of a mount 1, whereas the mounted directory has its own global number.
// With the root set to 206, the two translations below swap 1 and 206 at the boundary and pass
// other numbers through.
void MultiVolumeAddressTranslator::SetFuseRootInode(uint64_t inode) { fuse_root_inode_.store(inode); }

uint64_t MultiVolumeAddressTranslator::TranslateInodeFromFuse(uint64_t inode) const {
  return inode == 1 ? fuse_root_inode_.load() : inode;
}

uint64_t MultiVolumeAddressTranslator::TranslateInodeToFuse(uint64_t inode) const {
  return inode == fuse_root_inode_.load() ? 1 : inode;
}

// Picks a partition without claiming it: the caller advances next_partition_ when the result
// equals it. Needs the writer lock held, so that the choice still stands when it is used.
uint64_t MultiVolumeAddressTranslator::PartitionFor(const std::string& volume_name,
                                                    const std::string& volume_uuid,
                                                    int64_t snapshot_version) {
  // A volume that takes back its name (a list naming two volumes alike, in
  // turn) gets back the partition it had under it, rather than a new one
  // per list: the table would otherwise run full.
  if (!volume_uuid.empty()) {
    if (const auto by_uuid = by_uuid_.find(VolumeKeyView{volume_uuid, snapshot_version});
        by_uuid != by_uuid_.end()) {
      const PartitionName* named = NamedPartition(by_uuid->second);
      // The name must match as well: a known uuid arriving under a new name gets a fresh
      // partition, because the table entry of the old one keeps its old name.
      if (named->volume_name == volume_name && named->snapshot_version == snapshot_version) {
        return by_uuid->second;
      }
    }
  }
  return next_partition_ < partition_count_ ? next_partition_ : kNoPartition;
}

// Requires the writer lock. Returns false, with nothing changed, when the partitions have run out.
// Registering the same name, version and uuid again changes nothing.
bool MultiVolumeAddressTranslator::InternalUpdateVolumeMapping(const std::string& volume_name,
                                                               const std::string& volume_uuid,
                                                               int64_t snapshot_version) {
  const VolumeKeyView key{volume_name, snapshot_version};
  const auto found = by_name_.find(key);
  // A replaced registration stored under this very key (a volume named like
  // such a key) is no registration of the name: it is overwritten below.
  const bool registered = found != by_name_.end() && !found->second.replaced;
  if (registered && found->second.uuid == volume_uuid) {
    const PartitionName* named = NamedPartition(found->second.partition);
    CHECK(named != nullptr && named->volume_name == volume_name)
        << "namespace_to_name_[namespace_id].first == volume_name: partition "
        << found->second.partition << " of " << volume_name;
    return true;
  }
  // Chosen before any map is touched, so that running out leaves the previous registration of the
  // name in force.
  const uint64_t partition = PartitionFor(volume_name, volume_uuid, snapshot_version);
  if (partition == kNoPartition) {
    LOG(ERROR) << "No inode numbers left for volume " << volume_name << " (" << volume_uuid
               << "): all " << partition_count_ << " partitions are taken";
    return false;
  }
  if (registered) {
    // Copied because the insertion below may rehash the map and invalidate the iterator; the erase
    // looks the key up again for the same reason. The kept key carries the old partition number in
    // its version field, so replaced snapshots sharing name and uuid do not collide.
    const NameEntry old = found->second;
    LOG(INFO) << "Volume " << volume_name << " with UUID " << old.uuid
              << " has been replaced by a new volume with the same name and UUID "
              << volume_uuid;
    // Kept under a key of its own; numbers handed out for the old volume
    // resolve through its partition's name and its uuid.
    by_name_.try_emplace(VolumeKey{kReplacedVolumePrefix + volume_name + "/" + old.uuid,
                                   static_cast<int64_t>(old.partition)},
                         NameEntry{old.uuid, old.partition, true});
    by_name_.erase(by_name_.find(key));
  }
  // Equality means a fresh partition, since a reused one is always below next_partition_. If A is
  // listed with uuid u1, then u2, then u1 again, it gets partitions 0, 1 and 0, and the last step
  // skips this block.
  if (partition == next_partition_) {
    CHECK(NamedPartition(partition) == nullptr)
        << "namespace_to_name_[namespace_id].first.empty(): partition " << partition << " for "
        << volume_name << " holds " << NamedPartition(partition)->volume_name;
    // Heap-allocated so that growth of names_ moves only the owning pointers, and the addresses
    // held by the table stay valid.
    names_.push_back(std::make_unique<const PartitionName>(PartitionName{volume_name, snapshot_version}));
    // The entry is complete before the release store publishes it, so a reader loading the pointer
    // with acquire sees the whole name and version.
    table_[partition].store(names_.back().get(), std::memory_order_release);
    ++next_partition_;
  }
  by_name_.insert_or_assign(VolumeKey{volume_name, snapshot_version},
                            NameEntry{volume_uuid, partition, false});
  if (!volume_uuid.empty()) {
    // Points the uuid at its latest partition; inodes from an earlier one still resolve through
    // the table. Empty uuids are left out, as unrelated volumes without one would share a key.
    by_uuid_.insert_or_assign(VolumeKey{volume_uuid, snapshot_version}, partition);
  }
  return true;
}

}  // namespace velmora

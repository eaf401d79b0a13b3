/*
 * Keeps a map from names to file ids, each with a time, in one open-addressed slot array with
 * linear probing. Lookup, insertion and removal all go through Probe, which yields either the
 * name's slot or the free slot where its run ends; a hash of 0 marks a free slot. Set grows the
 * array through Rebuild before it probes, and Erase closes gaps, so no deletion markers are
 * needed.
 */
#include "volume/lowlevel_metadata_cache_child_ids.h"

#include <functional>
#include <utility>

namespace velmora {
namespace {

constexpr size_t kChildIdTableFirstCapacity = 8;

// Whether `size` names fit into `capacity` slots (13/16 at most).
bool ChildIdTableFits(size_t size, size_t capacity) { return size * 16 <= capacity * 13; }

}  // namespace

// A real hash of 0 becomes 1, since 0 means a free slot; names that then share a hash are still
// told apart by comparison.
uint64_t LowlevelChildIdTable::HashOf(std::string_view name) {
  const uint64_t hash = std::hash<std::string_view>{}(name);
  return hash == 0 ? 1 : hash;
}

// Needs a non-zero capacity that is a power of two, because the mask wraps the index; callers rule
// out the empty table first.
size_t LowlevelChildIdTable::Probe(std::string_view name, uint64_t hash) const {
  const size_t mask = capacity_ - 1;
  // The table is never full, so every run ends at a free slot.
  for (size_t i = Home(hash);; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.hash == 0 || (slot.hash == hash && slot.name == name)) {
      return i;
    }
  }
}

const file_id_t* LowlevelChildIdTable::Find(std::string_view name, int64_t* time_ms) const {
  if (size_ == 0) {
    return nullptr;
  }
  const Slot& slot = slots_[Probe(name, HashOf(name))];
  if (slot.hash == 0) {
    return nullptr;
  }
  if (time_ms != nullptr) {
    *time_ms = slot.time_ms;
  }
  return &slot.id;
}

// The pointer leads into the slot array, so a later Set, Erase, EraseRun or Clear may leave it
// dangling or on another name.
file_id_t* LowlevelChildIdTable::Find(std::string_view name) {
  return const_cast<file_id_t*>(std::as_const(*this).Find(name));
}

void LowlevelChildIdTable::Set(std::string_view name, file_id_t id, int64_t time_ms) {
  // Checked before knowing whether the name exists, so replacing an id can grow the table too.
  // With 8 slots, 6 names fit (96 <= 104) and a seventh does not (112).
  if (!ChildIdTableFits(size_ + 1, capacity_)) {
    size_t capacity = capacity_ == 0 ? kChildIdTableFirstCapacity : size_t{capacity_} * 2;
    while (!ChildIdTableFits(size_ + 1, capacity)) {
      capacity *= 2;
    }
    Rebuild(capacity, size_, 0);
  }
  const uint64_t hash = HashOf(name);
  Slot& slot = slots_[Probe(name, hash)];
  if (slot.hash == 0) {
    slot.hash = hash;
    slot.name.assign(name);
    ++size_;
  }
  slot.id = id;
  slot.time_ms = time_ms;
}

bool LowlevelChildIdTable::Erase(std::string_view name, file_id_t* removed) {
  if (size_ == 0) {
    return false;
  }
  size_t hole = Probe(name, HashOf(name));
  if (slots_[hole].hash == 0) {
    return false;
  }
  if (removed != nullptr) {
    *removed = slots_[hole].id;
  }
  // Move back each later name of the run whose home does not lie in the
  // stretch after the hole (it would not be found past the hole).
  const size_t mask = capacity_ - 1;
  for (size_t next = (hole + 1) & mask; slots_[next].hash != 0; next = (next + 1) & mask) {
    const size_t home = Home(slots_[next].hash);
    // The second form handles a run that wraps: with 8 slots, hole 6 and next 0, a name with home
    // 7 stays, one with home 5 moves into the hole.
    const bool home_after_hole =
        hole < next ? (home > hole && home <= next) : (home > hole || home <= next);
    if (!home_after_hole) {
      slots_[hole] = std::move(slots_[next]);
      hole = next;
    }
  }
  slots_[hole].hash = 0;
  slots_[hole].name.clear();
  --size_;
  return true;
}

// Skip and count refer to occupied slots in array order, not to name order.
void LowlevelChildIdTable::EraseRun(size_t skip, size_t count) {
  if (size_ != 0) {
    Rebuild(capacity_, skip, count);
  }
}

void LowlevelChildIdTable::Clear() {
  slots_.reset();
  capacity_ = 0;
  size_ = 0;
}

void LowlevelChildIdTable::Rebuild(size_t capacity, size_t skip, size_t count) {
  std::unique_ptr<Slot[]> old = std::exchange(slots_, std::make_unique<Slot[]>(capacity));
  const size_t old_capacity = std::exchange(capacity_, static_cast<uint32_t>(capacity));
  size_ = 0;
  size_t position = 0;
  for (size_t i = 0; i < old_capacity; ++i) {
    Slot& slot = old[i];
    if (slot.hash == 0) {
      continue;
    }
    // Subtracting after the first test avoids overflow of skip + count.
    const bool erased = position >= skip && position - skip < count;
    ++position;
    if (erased) {
      continue;
    }
    Slot& target = slots_[Probe(slot.name, slot.hash)];
    target = std::move(slot);
    ++size_;
  }
}

}  // namespace velmora

#pragma once

// LowlevelChildIdTable: the children that a directory's metadata cache entry
// resolved, by name.  A lookup hit reads it once per call, so it is an
// open-addressing table (linear probing) in one array: a lookup reads the
// table and one or two neighbouring slots, where a node-based map reads its
// bucket array and a chain of separately allocated nodes, each a cache miss
// when the cache is large.  The entry holds the table itself (a pointer and
// two counts), so a lookup goes from the entry straight to the slot.  At
// most 13/16 of the slots are used; an erase shifts the rest of its run
// back, so no tombstones build up.  An empty table holds no memory.
//
// Thread safety: none; the entry that owns it runs under its stripe lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/types.h"

namespace velmora {

class LowlevelChildIdTable {
 public:
  LowlevelChildIdTable() = default;
  // A moved-from table is empty.
  LowlevelChildIdTable(LowlevelChildIdTable&& other) noexcept
      : slots_(std::move(other.slots_)),
        capacity_(std::exchange(other.capacity_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  LowlevelChildIdTable& operator=(LowlevelChildIdTable&& other) noexcept {
    slots_ = std::move(other.slots_);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  // The id stored for `name`, or null; `*time_ms` (when not null) receives
  // the time the name was last confirmed.
  const file_id_t* Find(std::string_view name, int64_t* time_ms = nullptr) const;
  file_id_t* Find(std::string_view name);
  bool Contains(std::string_view name) const { return Find(name) != nullptr; }
  // Adds `name` with `id`, or changes the id when it is present; either way
  // the name counts as confirmed at `time_ms`.
  void Set(std::string_view name, file_id_t id, int64_t time_ms = 0);
  // Removes `name`; returns whether it was present, its id in `*removed`
  // (when not null).
  bool Erase(std::string_view name, file_id_t* removed = nullptr);
  // Removes `count` names, the first `skip` (in the table's order) staying.
  void EraseRun(size_t skip, size_t count);

  // Forgets every name and frees the slots.
  void Clear();

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  struct Slot {
    // 0: the slot is free (a name's hash is never 0).
    uint64_t hash = 0;
    file_id_t id{0};
    int64_t time_ms = 0;
    std::string name;
  };

  static uint64_t HashOf(std::string_view name);
  size_t Home(uint64_t hash) const { return static_cast<size_t>(hash) & (capacity_ - 1); }
  // The slot of `name`, or the free slot that ends its run.
  size_t Probe(std::string_view name, uint64_t hash) const;
  void Rebuild(size_t capacity, size_t skip, size_t count);

  // A power of two, or 0 with no slots.
  std::unique_ptr<Slot[]> slots_;
  uint32_t capacity_ = 0;
  uint32_t size_ = 0;
};

}  // namespace velmora

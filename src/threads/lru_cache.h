#pragma once

// LruCache<K, V>: a map of at most `capacity` entries that drops its least
// recently used entry when an insertion goes past the capacity.  Lookups and
// insertions make an entry the most recently used one.
//
// The entries form a recency list (head: most recently used, tail: least)
// and a hash map from key to list node.  A capacity of 0 keeps nothing: each
// insertion is dropped at once.
//
// Thread safety: every operation takes the cache's one mutex for its whole
// work, so any operation may run on any thread at any time.  No callback of
// the caller runs under it.

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/hash.h"
#include "base/thread_annotations.h"
#include "threads/mutex.h"
#include "util/logging.h"

namespace velmora {

template <typename K, typename V, typename Hash = velmora::hash<K>>
class LruCache {
 public:
  explicit LruCache(size_t capacity) : capacity_(capacity) {}
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // When the key is present: copies its value into *value, makes it the most
  // recently used entry and returns true.  Otherwise leaves *value as it was
  // and returns false.  `value` must not be null (fatal).
  bool Lookup(const K& key, V* value) {
    CHECK(value != nullptr);
    MutexLock lock(&mutex_);
    auto found = index_.find(key);
    if (found == index_.end()) return false;
    MoveToHead(found->second);
    *value = found->second->second;
    return true;
  }

  // Adds (key, value) as the most recently used entry, dropping the least
  // recently used one when the cache then holds more than its capacity;
  // returns true.  When the key is present it only makes that entry the
  // most recently used one, keeps its value and returns false: a search and
  // an insertion of two callers may interleave, and a second node for one
  // key would leave the index pointing at only one of them.
  bool Insert(const K& key, V value) {
    MutexLock lock(&mutex_);
    auto found = index_.find(key);
    if (found != index_.end()) {
      MoveToHead(found->second);
      return false;
    }
    LinkAtHead(key, std::move(value));
    return true;
  }

  // When the key is present: stores `value` as its value, makes it the most
  // recently used entry, copies the value it replaced into *previous (when
  // not null) and returns true.  Otherwise inserts as Insert does and
  // returns false.
  bool Update(const K& key, V value, V* previous) {
    MutexLock lock(&mutex_);
    auto found = index_.find(key);
    if (found != index_.end()) {
      MoveToHead(found->second);
      if (previous != nullptr) *previous = std::move(found->second->second);
      found->second->second = std::move(value);
      return true;
    }
    LinkAtHead(key, std::move(value));
    return false;
  }

  // Drops the least recently used entry; fatal on an empty cache.
  void EraseLru() {
    MutexLock lock(&mutex_);
    EraseLruLocked();
  }

  // The keys of all entries, in the hash map's order (not recency order).
  std::vector<K> Keys() const {
    MutexLock lock(&mutex_);
    std::vector<K> keys;
    keys.reserve(index_.size());
    for (const auto& entry : index_) keys.push_back(entry.first);
    return keys;
  }

  // Drops the key's entry when present; returns whether it was.
  bool Erase(const K& key) {
    MutexLock lock(&mutex_);
    auto found = index_.find(key);
    if (found == index_.end()) return false;
    recency_.erase(found->second);
    index_.erase(found);
    return true;
  }

  size_t Size() const {
    MutexLock lock(&mutex_);
    return index_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  using Entry = std::pair<K, V>;
  using Node = typename std::list<Entry>::iterator;

  void MoveToHead(Node node) REQUIRES(mutex_) { recency_.splice(recency_.begin(), recency_, node); }

  void LinkAtHead(const K& key, V value) REQUIRES(mutex_) {
    recency_.emplace_front(key, std::move(value));
    index_.emplace(key, recency_.begin());
    if (index_.size() > capacity_) EraseLruLocked();
  }

  void EraseLruLocked() REQUIRES(mutex_) {
    const bool tail_present = !recency_.empty();
    CHECK(tail_present) << "tail_ != nullptr";
    index_.erase(recency_.back().first);
    recency_.pop_back();
  }

  const size_t capacity_;
  mutable Mutex mutex_;
  std::list<Entry> recency_ GUARDED_BY(mutex_);
  std::unordered_map<K, Node, Hash> index_ GUARDED_BY(mutex_);
};

}  // namespace velmora

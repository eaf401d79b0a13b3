#pragma once

// ConcurrentHashmap<K, V, Hash, Eq>: the hash map for tables that many
// threads read and change at once.
//
// Buckets form a power-of-two array guarded by a fixed number of stripe
// mutexes, stripe i guarding one contiguous run of about T/n buckets.  Every
// single-key operation takes exactly one stripe and runs the caller's
// callback on the entry while holding it.  The table doubles, under all
// stripes, once the entry count exceeds 819/1024 of the bucket count, and
// never shrinks.  Whole-table walks hold one stripe at a time, moving to
// higher stripes hand over hand; iterators copy out one bucket at a time and
// hold no lock between steps.
//
// Thread safety: any operation may run on any thread at any time.
// Callbacks run under a stripe mutex: they must be short and must not call
// into the same map (the stripes are not recursive).  An exception thrown by
// a callback propagates after the stripe is released; the entry stays.
//
// Lock order: the resize mutex before any stripe; stripes in increasing
// index order.
//
// Template code lives in concurrent_hashmap-inl.h: a header that only holds
// a map as a member includes this file, the .cc files that use the map
// include the -inl header.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/hash.h"
#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace velmora {

// min(20 × GetNumberOfCpus(), table_size): the default stripe count.
int64_t DefaultConcurrentHashmapLocks(int64_t table_size);

// The most stripes a map has, whatever its constructor was asked for.
// ThreadSanitizer's deadlock detector follows at most 64 mutexes held by
// one thread and ends the process beyond that; a resize holds every stripe
// (and the caller may hold a lock or two), so that build keeps well below.
#if defined(__SANITIZE_THREAD__)
inline constexpr int64_t kMaxConcurrentHashmapLocks = 48;
#else
inline constexpr int64_t kMaxConcurrentHashmapLocks = int64_t{1} << 62;
#endif

template <typename K, typename V, typename Hash = velmora::hash<K>, typename Eq = std::equal_to<K>>
class ConcurrentHashmap {
 public:
  static constexpr int64_t kDefaultTableSize = 1024;
  // Load limit in 1/1024 units (just under 0.8 entries per bucket).
  static constexpr int32_t kMaxLoadPer1024 = 819;

  // 1024 buckets, DefaultConcurrentHashmapLocks stripes.
  ConcurrentHashmap();
  // `initial_table_size` must be a power of two and at least `nr_locks`
  // (both fatal otherwise); the map has at most kMaxConcurrentHashmapLocks
  // stripes.  With `spare_nodes_per_stripe`, each stripe
  // keeps up to that many erased entries' memory for its next creations: a
  // table whose entries come and go at a steady rate (a request table)
  // then allocates none per entry.
  explicit ConcurrentHashmap(int64_t nr_locks, int64_t initial_table_size = kDefaultTableSize,
                             Hash hash = Hash(), int32_t spare_nodes_per_stripe = 0);
  // No operation may be in flight.
  ~ConcurrentHashmap();
  ConcurrentHashmap(const ConcurrentHashmap&) = delete;
  ConcurrentHashmap& operator=(const ConcurrentHashmap&) = delete;

  using UpdateFunction = std::function<void(V* value, bool created)>;

  // Finds the entry or creates it with a value constructed from `args`, then
  // calls fn (when not empty) under the stripe.  Returns whether it created.
  template <typename... Args>
  bool CreateAndOrUpdate(const K& key, const UpdateFunction& fn, Args&&... args);
  // For V = std::shared_ptr<T>: a new entry holds std::make_shared<T>(args...);
  // *out receives the stored pointer after fn.
  template <typename... Args>
  bool CreateAndOrUpdateWithShared(const K& key, const UpdateFunction& fn, V* out, Args&&... args);
  // CreateAndOrUpdate, then copies the stored value into *out (when not null).
  template <typename... Args>
  bool CreateAndOrUpdateAndCopy(const K& key, const UpdateFunction& fn, V* out, Args&&... args);

  // Calls fn on the value when the key is present; returns whether it was.
  bool UpdateIfPresent(const K& key, const std::function<void(V*)>& fn);
  // The same under the name other components use for a lookup.
  bool FindAndApply(const K& key, const std::function<void(V*)>& fn) {
    return UpdateIfPresent(key, fn);
  }
  // When the key is present: erases the entry if fn answers true (moving the
  // value into *out), else keeps it (copying the value into *out; a value
  // type without copy assignment takes only a null out there).  An empty
  // fn keeps the entry.  Returns whether the key was present.
  bool UpdateAndMaybeErase(const K& key, const std::function<bool(V*)>& fn, V* out = nullptr);
  // Removes the entry, moving its value into *out (when not null).
  bool Erase(const K& key, V* out = nullptr);

  // Adds the entry unless the key is present; returns whether it added.
  bool Insert(const K& key, V value);
  // A copy of the value under the key, or a value-initialised V.
  V Get(const K& key) const;

  // Calls fn for every entry (fn must not be empty when the map is not).
  // Both walks go hand over hand from stripe to stripe, which the
  // thread-safety check cannot follow: it is off for them.
  void Iterate(const std::function<void(const V* value, const K& key)>& fn) const
      NO_THREAD_SAFETY_ANALYSIS;
  // Calls fn for every entry and erases those it answers true for; returns
  // the number erased.
  int64_t IterateAndMaybeErase(const std::function<bool(V* value, const K& key)>& fn)
      NO_THREAD_SAFETY_ANALYSIS;
  // Erases every entry; the grown bucket array stays.
  void Clear();

  // Doubles the table when `count` (an entry count a creation produced)
  // exceeds the load limit.  It locks every stripe in a loop, which the
  // thread-safety check cannot count: it is off for it.
  void MaybeResize(int64_t count) NO_THREAD_SAFETY_ANALYSIS;

  // The keys (or copies of the entries) of the first non-empty bucket at or
  // after *offset, leaving *offset at that bucket; empty (and *offset equal
  // to the bucket count) when none is left.  0 <= *offset <= bucket count.
  std::vector<K> GetNextNonEmptyBucketKeyList(int64_t* offset) const;
  std::vector<std::pair<K, V>> GetNextNonEmptyBucketList(int64_t* offset) const;

  // A snapshot of the entry count; may lag behind operations in flight.
  int64_t Size() const { return size_.load(); }
  int64_t table_size() const { return table_size_.load(); }
  int32_t table_bits() const { return table_bits_.load(); }
  int64_t nr_locks() const { return nr_locks_; }
  // Erased entries' memory kept for reuse, over all stripes (a snapshot).
  int64_t spare_nodes() const { return spare_nodes_.load(); }

  struct IteratorEnd {};

  // Walks the keys (Iterator) or copies of the entries (ItemIterator), one
  // copied bucket at a time, without holding a lock between steps.  A
  // resize during the walk restarts it from the first bucket, so elements
  // may then be seen twice.
  template <typename Item, bool kKeysOnly>
  class BasicIterator {
   public:
    explicit BasicIterator(const ConcurrentHashmap* hashmap);
    const Item& operator*();
    const Item* operator->() { return &**this; }
    BasicIterator& operator++();
    bool AtEnd() const { return table_offset_ >= table_size_assumption_; }
    bool operator==(IteratorEnd) const { return AtEnd(); }

   private:
    void UpdateCurrent();
    void ReadBucket();

    const ConcurrentHashmap* hashmap_;
    std::vector<Item> bucket_items_;
    size_t item_offset_ = 0;
    int64_t table_offset_ = 0;
    int64_t table_size_assumption_;
    std::optional<Item> current_;
  };
  using Iterator = BasicIterator<K, true>;
  using ItemIterator = BasicIterator<std::pair<K, V>, false>;

  // Range-for over the keys: for (const K& key : map) ...
  Iterator begin() const { return Iterator(this); }
  IteratorEnd end() const { return {}; }
  ItemIterator ItemsBegin() const { return ItemIterator(this); }

 private:
  struct Node {
    template <typename... Args>
    Node(const K& k, Args&&... args) : key(k), value(std::forward<Args>(args)...) {}
    Node* next = nullptr;
    K key;
    V value;
  };

  uint64_t HashOf(const K& key) const { return static_cast<uint64_t>(hash_(key)); }
  Mutex& Stripe(int64_t s) const { return locks_[s].mutex; }
  int64_t StripeOf(uint64_t bucket, int32_t bits) const {
    return static_cast<int64_t>((bucket * static_cast<uint64_t>(nr_locks_)) >> bits);
  }
  // Locks the stripe of the key's bucket, retrying when a resize changed
  // the table between reading its size and taking the stripe; returns the
  // bucket through *bucket and the stripe held, for a StripeLock.  The
  // thread-safety check cannot follow a lock handed to the caller (it sees
  // the StripeLock take it).
  HeldStripe LockHash(uint64_t hash, uint64_t* bucket) const NO_THREAD_SAFETY_ANALYSIS;
  // Locks the stripe of bucket number `bucket` of the current table (which
  // must not be beyond it) and returns the stripe through *stripe, held, as
  // LockHash does.
  HeldStripe LockBucket(uint64_t bucket, int64_t* stripe) const NO_THREAD_SAFETY_ANALYSIS;
  Node* FindInBucket(uint64_t bucket, const K& key) const;
  template <typename MakeNode>
  bool FindOrCreate(const K& key, const UpdateFunction& fn, V* out, MakeNode make_node);
  // A node's memory, taken from the stripe of `bucket` (held) when it keeps
  // one; and a node removed from `bucket` destroyed, its memory kept there
  // or freed.
  void* TakeNodeMemory(uint64_t bucket) NO_THREAD_SAFETY_ANALYSIS;
  void ReturnNodeMemory(uint64_t bucket, void* memory) NO_THREAD_SAFETY_ANALYSIS;
  void DropNode(uint64_t bucket, Node* node) NO_THREAD_SAFETY_ANALYSIS;
  static void FreeNode(Node* node) {
    node->~Node();
    ::operator delete(static_cast<void*>(node));
  }
  template <typename Item, typename Copy>
  std::vector<Item> NextNonEmptyBucket(int64_t* offset, Copy copy) const;

  const int64_t initial_table_size_;
  const int64_t nr_locks_;
  const int32_t max_load_per_1024_ = kMaxLoadPer1024;
  const int32_t spare_nodes_per_stripe_;
  std::atomic<int64_t> spare_nodes_{0};
  Mutex resize_mutex_;
  // Replaced only while every stripe and resize_mutex_ are held; read under
  // any one stripe.
  std::unique_ptr<Node*[]> table_;
  // One cache line per stripe, so that threads working under neighbouring
  // stripes do not contend for the line.
  struct alignas(64) PaddedMutex {
    Mutex mutex;
    // Erased nodes' memory kept for reuse, linked through their first
    // bytes; guarded by `mutex` (the thread-safety check cannot name it).
    void* spare = nullptr;
    int32_t spare_count = 0;
  };
  std::unique_ptr<PaddedMutex[]> locks_;
  std::atomic<int64_t> table_size_;
  std::atomic<int32_t> table_bits_;
  // Changed by every creation and erasure: kept off the line that every
  // operation reads the table size from.
  alignas(64) std::atomic<int64_t> size_{0};
  [[no_unique_address]] Hash hash_;
  [[no_unique_address]] Eq eq_;
};

}  // namespace velmora

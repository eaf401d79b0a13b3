/*
 * Keeps entries in singly linked bucket chains and guards contiguous runs of buckets with stripe
 * mutexes. Single-key operations hash the key, go through LockHash to reach a bucket whose stripe
 * they then hold, and work on its chain; the creating ones all meet in FindOrCreate. Node memory
 * passes between the chains and the stripes' spare lists under that same stripe. The entry count
 * changes after the stripe is released, and only then may a creation call MaybeResize, which takes
 * every stripe itself. table_bits_ ties these parts together: it changes only with all stripes
 * held, so holding one stripe fixes both the bucket and the stripe numbering.
 */
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "threads/concurrent_hashmap.h"
#include "util/logging.h"

namespace velmora {

// The stripe count follows the CPUs but stops at the bucket count: 8 CPUs give 160 stripes, while
// 64 CPUs would give 1280 and get 1024.
template <typename K, typename V, typename Hash, typename Eq>
ConcurrentHashmap<K, V, Hash, Eq>::ConcurrentHashmap()
    : ConcurrentHashmap(DefaultConcurrentHashmapLocks(kDefaultTableSize), kDefaultTableSize) {}

template <typename K, typename V, typename Hash, typename Eq>
ConcurrentHashmap<K, V, Hash, Eq>::ConcurrentHashmap(int64_t nr_locks, int64_t initial_table_size,
                                                     Hash hash, int32_t spare_nodes_per_stripe)
    : initial_table_size_(initial_table_size),
      nr_locks_(std::min(nr_locks, kMaxConcurrentHashmapLocks)),
      spare_nodes_per_stripe_(spare_nodes_per_stripe),
      table_size_(initial_table_size),
      table_bits_(0),
      hash_(std::move(hash)) {
  // A power of two lets LockHash pick a bucket with a mask and StripeOf divide with a shift; 1024
  // buckets give table_bits_ 10. Both checks come before the allocations that use these numbers.
  CHECK(initial_table_size_ > 0 && std::has_single_bit(static_cast<uint64_t>(initial_table_size_)))
      << initial_table_size_;
  CHECK(nr_locks_ >= 1) << nr_locks_;
  table_ = std::make_unique<Node*[]>(initial_table_size_);
  locks_ = std::make_unique<PaddedMutex[]>(nr_locks_);
  table_bits_ = std::countr_zero(static_cast<uint64_t>(initial_table_size_));
  // With no more stripes than buckets, every stripe guards at least one bucket. For 8 buckets and
  // 3 stripes, bucket * 3 >> 3 gives 0,0,0,1,1,1,2,2. The check uses the capped stripe count, not
  // the one asked for.
  CHECK(nr_locks_ <= table_size_);
}

// Takes no lock, so the caller must have ended all use of the map. Live nodes need their
// destructor run; spare blocks hold no object any more, only a link, and are freed as raw memory.
template <typename K, typename V, typename Hash, typename Eq>
ConcurrentHashmap<K, V, Hash, Eq>::~ConcurrentHashmap() {
  const int64_t table_size = table_size_.load();
  for (int64_t b = 0; b < table_size; ++b) {
    Node* node = table_[b];
    while (node != nullptr) {
      Node* next = node->next;
      FreeNode(node);
      node = next;
    }
  }
  for (int64_t s = 0; s < nr_locks_; ++s) {
    while (void* memory = locks_[s].spare) {
      // The link lies inside the block itself, so it has to be read before the block is freed.
      locks_[s].spare = *static_cast<void**>(memory);
      ::operator delete(memory);
    }
  }
}

// The caller holds the stripe of the bucket, which protects the spare list and keeps table_bits_
// still. The result is raw memory without a Node in it; the caller must construct one there or
// give the block back through ReturnNodeMemory. When the spare list is empty the allocation may
// throw, at a point where the map is still unchanged.
template <typename K, typename V, typename Hash, typename Eq>
void* ConcurrentHashmap<K, V, Hash, Eq>::TakeNodeMemory(uint64_t bucket) {
  PaddedMutex& stripe = locks_[StripeOf(bucket, table_bits_.load())];
  if (void* memory = stripe.spare) {
    stripe.spare = *static_cast<void**>(memory);
    --stripe.spare_count;
    spare_nodes_.fetch_sub(1, std::memory_order_relaxed);
    return memory;
  }
  return ::operator new(sizeof(Node));
}

template <typename K, typename V, typename Hash, typename Eq>
void ConcurrentHashmap<K, V, Hash, Eq>::ReturnNodeMemory(uint64_t bucket, void* memory) {
  PaddedMutex& stripe = locks_[StripeOf(bucket, table_bits_.load())];
  // With the default limit of 0 this holds at once, so every block is freed and the spare lists
  // stay empty.
  if (stripe.spare_count >= spare_nodes_per_stripe_) {
    ::operator delete(memory);
    return;
  }
  // The link overwrites the start of the block, so the node must already be destroyed, or never
  // have been constructed, when its memory arrives here.
  static_assert(sizeof(Node) >= sizeof(void*));
  *static_cast<void**>(memory) = stripe.spare;
  stripe.spare = memory;
  ++stripe.spare_count;
  spare_nodes_.fetch_add(1, std::memory_order_relaxed);
}

// The node must already be unlinked from its chain. The destructors of its key and value run under
// the stripe, so they must not call into the same map.
template <typename K, typename V, typename Hash, typename Eq>
void ConcurrentHashmap<K, V, Hash, Eq>::DropNode(uint64_t bucket, Node* node) {
  node->~Node();
  ReturnNodeMemory(bucket, node);
}

template <typename K, typename V, typename Hash, typename Eq>
HeldStripe ConcurrentHashmap<K, V, Hash, Eq>::LockHash(uint64_t hash, uint64_t* bucket) const {
  // Locking has to come before the second look at table_bits_, since only a held stripe keeps a
  // resize out. Take hash 1500 and 16 stripes: with 1024 buckets it belongs to bucket 476 under
  // stripe 7, after doubling to bucket 1500 under stripe 11. Without the retry a thread could
  // search the wrong chain under the wrong mutex.
  for (;;) {
    const int32_t bits = table_bits_.load();
    const uint64_t b = hash & ((uint64_t{1} << bits) - 1);
    Mutex* stripe = &Stripe(StripeOf(b, bits));
    stripe->lock(nullptr);
    // A resize between reading the size and locking moves the key to
    // another bucket, and maybe under another stripe.
    if (table_bits_.load() == bits) {
      *bucket = b;
      return HeldStripe{stripe, nullptr};
    }
    stripe->unlock(nullptr);
  }
}

// The bucket number stays as given, but its stripe depends on the table size: with 16 stripes,
// bucket 1000 is under stripe 15 of a 1024-bucket table and under stripe 7 of a 2048-bucket one.
template <typename K, typename V, typename Hash, typename Eq>
HeldStripe ConcurrentHashmap<K, V, Hash, Eq>::LockBucket(uint64_t bucket, int64_t* stripe) const {
  for (;;) {
    const int32_t bits = table_bits_.load();
    const int64_t s = StripeOf(bucket, bits);
    Stripe(s).lock(nullptr);
    if (table_bits_.load() == bits) {
      *stripe = s;
      return HeldStripe{&Stripe(s), nullptr};
    }
    Stripe(s).unlock(nullptr);
  }
}

// The caller must hold the bucket's stripe, and may use the returned node only while it does,
// since another thread could erase it afterwards.
template <typename K, typename V, typename Hash, typename Eq>
typename ConcurrentHashmap<K, V, Hash, Eq>::Node* ConcurrentHashmap<K, V, Hash, Eq>::FindInBucket(
    uint64_t bucket, const K& key) const {
  for (Node* node = table_[bucket]; node != nullptr; node = node->next) {
    if (eq_(node->key, key)) {
      return node;
    }
  }
  return nullptr;
}

template <typename K, typename V, typename Hash, typename Eq>
template <typename MakeNode>
bool ConcurrentHashmap<K, V, Hash, Eq>::FindOrCreate(const K& key, const UpdateFunction& fn, V* out,
                                                     MakeNode make_node) {
  // Hashing needs no lock, so it is done before the stripe is taken.
  const uint64_t hash = HashOf(key);
  bool created = false;
  // The stripe lock lives inside the try block, so it is already released when the handler below
  // adjusts the count.
  try {
    uint64_t bucket;
    StripeLock lock(LockHash(hash, &bucket));
    Node* node = FindInBucket(bucket, key);
    if (node == nullptr) {
      // A value whose construction throws leaves the map unchanged.
      void* memory = TakeNodeMemory(bucket);
      try {
        node = make_node(memory);
      } catch (...) {
        // The block was taken from this stripe, or newly allocated, and no Node lives in it; the
        // stripe is still held here, as ReturnNodeMemory requires.
        ReturnNodeMemory(bucket, memory);
        throw;
      }
      // The node joins the chain only once it is fully constructed, and at the head, so no walk to
      // the tail is needed.
      node->next = table_[bucket];
      table_[bucket] = node;
      created = true;
    }
    if (fn) {
      fn(&node->value, created);
    }
    // Decided at compile time, so that value types that can only be moved still compile; for them
    // a non-null out is fatal even when the key was just created.
    if constexpr (std::is_copy_assignable_v<V>) {
      if (out != nullptr) {
        *out = node->value;
      }
    } else {
      CHECK(out == nullptr) << "a kept value cannot be copied out";
    }
  } catch (...) {
    // The entry stays when the callback throws; keep the count true to it.
    if (created) {
      // Only the count is corrected here. A table that is now over its limit is doubled by a later
      // creation that returns normally.
      size_.fetch_add(1);
    }
    throw;
  }
  if (created) {
    // fetch_add returns the old count, hence the + 1. The stripe must be free by now: MaybeResize
    // locks the resize mutex first and then all stripes, this one included.
    MaybeResize(size_.fetch_add(1) + 1);
  }
  return created;
}

template <typename K, typename V, typename Hash, typename Eq>
template <typename... Args>
bool ConcurrentHashmap<K, V, Hash, Eq>::CreateAndOrUpdate(const K& key, const UpdateFunction& fn,
                                                          Args&&... args) {
  // The arguments are consumed only if the lambda runs, that is, when the key is absent; for a
  // present key nothing is constructed from them.
  return FindOrCreate(key, fn, nullptr, [&](void* memory) {
    return new (memory) Node(key, std::forward<Args>(args)...);
  });
}

template <typename K, typename V, typename Hash, typename Eq>
template <typename... Args>
bool ConcurrentHashmap<K, V, Hash, Eq>::CreateAndOrUpdateWithShared(const K& key,
                                                                    const UpdateFunction& fn,
                                                                    V* out, Args&&... args) {
  // The shared object is allocated under the stripe, and only for a new entry. The pointer copied
  // to out keeps the object alive after the entry is erased.
  return FindOrCreate(key, fn, out, [&](void* memory) {
    return new (memory)
        Node(key, std::make_shared<typename V::element_type>(std::forward<Args>(args)...));
  });
}

template <typename K, typename V, typename Hash, typename Eq>
template <typename... Args>
bool ConcurrentHashmap<K, V, Hash, Eq>::CreateAndOrUpdateAndCopy(const K& key,
                                                                 const UpdateFunction& fn, V* out,
                                                                 Args&&... args) {
  // The copy is taken after fn and under the same stripe, so it includes what fn changed and
  // nothing a later operation did.
  return FindOrCreate(key, fn, out, [&](void* memory) {
    return new (memory) Node(key, std::forward<Args>(args)...);
  });
}

template <typename K, typename V, typename Hash, typename Eq>
bool ConcurrentHashmap<K, V, Hash, Eq>::UpdateIfPresent(const K& key,
                                                        const std::function<void(V*)>& fn) {
  uint64_t bucket;
  StripeLock lock(LockHash(HashOf(key), &bucket));
  Node* node = FindInBucket(bucket, key);
  if (node == nullptr) {
    return false;
  }
  // An empty fn turns the call into a plain presence test.
  if (fn) {
    fn(&node->value);
  }
  return true;
}

template <typename K, typename V, typename Hash, typename Eq>
bool ConcurrentHashmap<K, V, Hash, Eq>::UpdateAndMaybeErase(const K& key,
                                                            const std::function<bool(V*)>& fn,
                                                            V* out) {
  bool erased = false;
  {
    uint64_t bucket;
    StripeLock lock(LockHash(HashOf(key), &bucket));
    // link points at the pointer that leads to the current node, be it the bucket head or a
    // predecessor's next, so unlinking is the same single assignment in both cases.
    Node** link = &table_[bucket];
    while (*link != nullptr && !eq_((*link)->key, key)) {
      link = &(*link)->next;
    }
    Node* node = *link;
    if (node == nullptr) {
      return false;
    }
    // The node is still linked while fn runs, so an exception from fn leaves the entry and the
    // count as they were.
    if (fn && fn(&node->value)) {
      *link = node->next;
      if (out != nullptr) {
        *out = std::move(node->value);
      }
      DropNode(bucket, node);
      erased = true;
    } else if constexpr (std::is_copy_assignable_v<V>) {
      if (out != nullptr) {
        *out = node->value;
      }
    } else {
      // A value that cannot be copied (a table that owns its entries) can
      // only be handed out when it leaves the map.
      CHECK(out == nullptr) << "a kept value cannot be copied out";
    }
  }
  if (erased) {
    size_.fetch_sub(1);
  }
  // True means that the key was found, whether or not the entry was erased.
  return true;
}

template <typename K, typename V, typename Hash, typename Eq>
bool ConcurrentHashmap<K, V, Hash, Eq>::Erase(const K& key, V* out) {
  {
    uint64_t bucket;
    StripeLock lock(LockHash(HashOf(key), &bucket));
    Node** link = &table_[bucket];
    while (*link != nullptr && !eq_((*link)->key, key)) {
      link = &(*link)->next;
    }
    Node* node = *link;
    if (node == nullptr) {
      return false;
    }
    // The value leaves before the node is unlinked and dropped, because DropNode destroys it.
    if (out != nullptr) {
      *out = std::move(node->value);
    }
    *link = node->next;
    DropNode(bucket, node);
  }
  size_.fetch_sub(1);
  return true;
}

// The empty callback means that a value already stored under the key is left alone and the new one
// is discarded.
template <typename K, typename V, typename Hash, typename Eq>
bool ConcurrentHashmap<K, V, Hash, Eq>::Insert(const K& key, V value) {
  return CreateAndOrUpdate(key, nullptr, std::move(value));
}

// An absent key and a stored value equal to V{} look alike to the caller; UpdateIfPresent tells
// them apart.
template <typename K, typename V, typename Hash, typename Eq>
V ConcurrentHashmap<K, V, Hash, Eq>::Get(const K& key) const {
  V result{};
  uint64_t bucket;
  StripeLock lock(LockHash(HashOf(key), &bucket));
  if (const Node* node = FindInBucket(bucket, key)) {
    result = node->value;
  }
  return result;
}

template <typename K, typename V, typename Hash, typename Eq>
void ConcurrentHashmap<K, V, Hash, Eq>::Iterate(
    const std::function<void(const V* value, const K& key)>& fn) const {
  // The table cannot change while any stripe is held: a resize needs all.
  int64_t held = 0;
  // Bucket 0 always belongs to stripe 0, so the walk can start there before it knows the table
  // size.
  Stripe(held).lock(nullptr);
  StripeLock unlock_held(&Stripe(held), nullptr);
  const uint64_t table_size = static_cast<uint64_t>(table_size_.load());
  const int32_t bits = table_bits_.load();
  for (uint64_t b = 0; b < table_size; ++b) {
    const int64_t s = StripeOf(b, bits);
    if (s != held) {
      // The next stripe is locked while the previous one is still held. With a gap between them a
      // resize could take all stripes, and table_size and bits would be out of date. Stripe
      // numbers never fall as b grows, which keeps the lock order. Other threads may still change
      // buckets under other stripes, so the walk is no snapshot of one moment.
      Stripe(s).lock(nullptr);
      unlock_held = StripeLock(&Stripe(s), nullptr);
      held = s;
    }
    for (const Node* node = table_[b]; node != nullptr; node = node->next) {
      fn(&node->value, node->key);
    }
  }
}

template <typename K, typename V, typename Hash, typename Eq>
int64_t ConcurrentHashmap<K, V, Hash, Eq>::IterateAndMaybeErase(
    const std::function<bool(V* value, const K& key)>& fn) {
  int64_t erased = 0;
  // Nodes erased before fn throws are gone for good, so both ways out subtract them. Until then
  // Size() still counts them.
  try {
    int64_t held = 0;
    Stripe(held).lock(nullptr);
    StripeLock unlock_held(&Stripe(held), nullptr);
    const uint64_t table_size = static_cast<uint64_t>(table_size_.load());
    const int32_t bits = table_bits_.load();
    for (uint64_t b = 0; b < table_size; ++b) {
      const int64_t s = StripeOf(b, bits);
      if (s != held) {
        Stripe(s).lock(nullptr);
        unlock_held = StripeLock(&Stripe(s), nullptr);
        held = s;
      }
      Node** link = &table_[b];
      while (*link != nullptr) {
        Node* node = *link;
        if (fn(&node->value, node->key)) {
          *link = node->next;
          DropNode(b, node);
          ++erased;
        } else {
          // The link moves on only past a kept node; after an erasure it already leads to the
          // successor.
          link = &node->next;
        }
      }
    }
  } catch (...) {
    size_.fetch_sub(erased);
    throw;
  }
  size_.fetch_sub(erased);
  return erased;
}

// Stripes are emptied one after another, so an entry that another thread adds behind the walk
// survives.
template <typename K, typename V, typename Hash, typename Eq>
void ConcurrentHashmap<K, V, Hash, Eq>::Clear() {
  IterateAndMaybeErase([](V*, const K&) { return true; });
}

template <typename K, typename V, typename Hash, typename Eq>
void ConcurrentHashmap<K, V, Hash, Eq>::MaybeResize(int64_t count) {
  // The limit is rounded down: 1024 buckets hold 819 entries and the 820th doubles the table; 8
  // buckets hold 6, as 819 * 8 / 1024 is 6.39.
  auto limit = [this](int32_t bits) { return (int64_t{max_load_per_1024_} << bits) >> 10; };
  if (limit(table_bits_.load()) >= count) {
    return;
  }
  MutexLock resize_lock(&resize_mutex_);
  // Creators that cross the limit together resize once: the first one wins.
  const int32_t bits = table_bits_.load();
  // Checked again under the resize mutex against the current count, since another creator may have
  // doubled the table, or erasures lowered the count, in the meantime.
  if (limit(bits) >= size_.load()) {
    return;
  }
  const uint64_t old_size = uint64_t{1} << bits;
  const uint64_t new_size = old_size * 2;
  // Allocated before anything changes, so that running out of memory leaves
  // the map as it was.
  std::unique_ptr<Node*[]> new_table = std::make_unique<Node*[]>(new_size);
  // Increasing order matches the hand-over-hand walks, so the two cannot wait for each other in a
  // circle.
  for (int64_t s = 0; s < nr_locks_; ++s) {
    Stripe(s).lock(nullptr);
  }
  std::unique_ptr<Node*[]> old_table = std::move(table_);
  // The new size is published before any stripe is released, so a thread waiting in LockHash or
  // LockBucket sees the change once it gets its stripe and tries again.
  table_bits_.store(bits + 1);
  table_size_.store(static_cast<int64_t>(new_size));
  for (uint64_t b = 0; b < old_size; ++b) {
    while (Node* node = old_table[b]) {
      old_table[b] = node->next;
      // One more hash bit counts now, so a node from bucket b goes to b or to b + old_size: from
      // bucket 476 of 1024, to 476 or 1500. Nodes are relinked, not copied, so they keep their
      // addresses.
      const uint64_t new_bucket = HashOf(node->key) & (new_size - 1);
      node->next = new_table[new_bucket];
      new_table[new_bucket] = node;
    }
  }
  table_ = std::move(new_table);
  for (int64_t s = 0; s < nr_locks_; ++s) {
    Stripe(s).unlock(nullptr);
  }
}

template <typename K, typename V, typename Hash, typename Eq>
template <typename Item, typename Copy>
std::vector<Item> ConcurrentHashmap<K, V, Hash, Eq>::NextNonEmptyBucket(int64_t* offset,
                                                                        Copy copy) const {
  std::vector<Item> items;
  // The stripe is released between passes and the size read anew. The table never shrinks, so an
  // offset below the size just read is still a valid bucket when LockBucket uses it.
  while (*offset < table_size_.load()) {
    int64_t stripe;
    StripeLock lock(LockBucket(static_cast<uint64_t>(*offset), &stripe));
    const int32_t bits = table_bits_.load();
    const int64_t table_size = table_size_.load();
    // Every bucket of the stripe's run is examined under the one lock.
    while (*offset < table_size && StripeOf(static_cast<uint64_t>(*offset), bits) == stripe) {
      for (const Node* node = table_[*offset]; node != nullptr; node = node->next) {
        items.push_back(copy(*node));
      }
      if (!items.empty()) {
        // The offset stays on the bucket just copied; a caller that wants the next one must add 1
        // itself, as the iterator does.
        return items;
      }
      ++*offset;
    }
  }
  return items;
}

template <typename K, typename V, typename Hash, typename Eq>
std::vector<K> ConcurrentHashmap<K, V, Hash, Eq>::GetNextNonEmptyBucketKeyList(
    int64_t* offset) const {
  // An offset equal to the table size is allowed: it is where a finished walk stands, and unless
  // the table has grown it yields an empty list.
  CHECK(*offset <= table_size_ && *offset >= 0);
  return NextNonEmptyBucket<K>(offset, [](const Node& node) { return node.key; });
}

template <typename K, typename V, typename Hash, typename Eq>
std::vector<std::pair<K, V>> ConcurrentHashmap<K, V, Hash, Eq>::GetNextNonEmptyBucketList(
    int64_t* offset) const {
  // The assertion's text names this reader: keep it as written.
  // clang-format off
  CHECK(*offset <= table_size_&& *offset >= 0);
  // clang-format on
  return NextNonEmptyBucket<std::pair<K, V>>(
      offset, [](const Node& node) { return std::pair<K, V>(node.key, node.value); });
}

template <typename K, typename V, typename Hash, typename Eq>
template <typename Item, bool kKeysOnly>
ConcurrentHashmap<K, V, Hash, Eq>::BasicIterator<Item, kKeysOnly>::BasicIterator(
    const ConcurrentHashmap* hashmap)
    : hashmap_(hashmap), table_size_assumption_(hashmap->table_size()) {
  // No bucket is loaded yet, so this first step does not advance the offset but loads the first
  // non-empty bucket from 0 on. On an empty map it leaves the iterator at its end.
  ++*this;
}

template <typename K, typename V, typename Hash, typename Eq>
template <typename Item, bool kKeysOnly>
void ConcurrentHashmap<K, V, Hash, Eq>::BasicIterator<Item, kKeysOnly>::ReadBucket() {
  if constexpr (kKeysOnly) {
    bucket_items_ = hashmap_->GetNextNonEmptyBucketKeyList(&table_offset_);
  } else {
    bucket_items_ = hashmap_->GetNextNonEmptyBucketList(&table_offset_);
  }
}

template <typename K, typename V, typename Hash, typename Eq>
template <typename Item, bool kKeysOnly>
typename ConcurrentHashmap<K, V, Hash, Eq>::template BasicIterator<Item, kKeysOnly>&
ConcurrentHashmap<K, V, Hash, Eq>::BasicIterator<Item, kKeysOnly>::operator++() {
  CHECK(hashmap_);
  if (!bucket_items_.empty()) {
    if (item_offset_ + 1 < bucket_items_.size()) {
      ++item_offset_;
      UpdateCurrent();
      return *this;
    }
    item_offset_ = 0;
    // The read left the offset on the bucket whose items are now used up, so it has to be stepped
    // over here.
    ++table_offset_;
  }
  if (table_offset_ >= table_size_assumption_) {
    return *this;
  }
  for (;;) {
    ReadBucket();
    // The size is compared after the read, so a resize before or during it is noticed, and the
    // items read under the other numbering are replaced by the next read.
    const int64_t table_size = hashmap_->table_size();
    if (table_size_assumption_ == table_size) {
      break;
    }
    // The table grew under the walk: bucket numbers no longer mean what
    // they meant, so start again from the first bucket.
    table_size_assumption_ = table_size;
    table_offset_ = 0;
  }
  if (!bucket_items_.empty()) {
    UpdateCurrent();
  } else {
    // Nothing was found up to the end of the table, and AtEnd looks only at the offset.
    table_offset_ = table_size_assumption_;
  }
  return *this;
}

template <typename K, typename V, typename Hash, typename Eq>
template <typename Item, bool kKeysOnly>
void ConcurrentHashmap<K, V, Hash, Eq>::BasicIterator<Item, kKeysOnly>::UpdateCurrent() {
  CHECK(hashmap_);
  CHECK(!bucket_items_.empty());
  CHECK(item_offset_ < bucket_items_.size());
  if constexpr (kKeysOnly) {
    CHECK(table_offset_ < table_size_assumption_);
  } else {
    CHECK(table_offset_ < table_size_assumption_)
        << "Table offset: " << table_offset_ << " table size assumption " << table_size_assumption_
        << " item_offset " << item_offset_ << " bucket_items " << bucket_items_.size();
  }
  // emplace builds a new Item in place of the old one, so Item needs a copy constructor but no
  // assignment.
  current_.emplace(bucket_items_[item_offset_]);
}

// The reference is to the iterator's own copy and lasts until the next step; the entry itself may
// have been changed or erased since it was read.
template <typename K, typename V, typename Hash, typename Eq>
template <typename Item, bool kKeysOnly>
const Item& ConcurrentHashmap<K, V, Hash, Eq>::BasicIterator<Item, kKeysOnly>::operator*() {
  CHECK(hashmap_);
  CHECK(!bucket_items_.empty());
  CHECK(item_offset_ < bucket_items_.size());
  CHECK(table_offset_ < table_size_assumption_);
  return *current_;
}

}  // namespace velmora

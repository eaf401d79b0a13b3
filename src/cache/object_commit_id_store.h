#pragma once

// Where the object commit ids of an erasure-coded segment are kept, as far
// as the object cache needs them when it truncates a stripe or rewrites the
// new last block of one: the commit id each object of a stripe is known to
// carry, and the place to record a new one.  The segment's erasure-coding
// state holder implements it; the cache only holds a pointer for the
// duration of one call.  A stripe's object number is the segment's coding
// row.
//
// Thread safety: implementations lock their own state; the cache calls them
// with its I/O and cache mutexes held, so they must not call back into the
// cache.

#include <cstdint>

namespace velmora {

class ObjectCommitIdStore {
 public:
  virtual ~ObjectCommitIdStore() = default;

  // The commit id the file's state holds for object `object_no` of stripe
  // `stripe_no`.
  virtual int64_t GetObjectCommitId(int32_t stripe_no, int64_t object_no) = 0;
  // Records `commit_id` as the object's new commit id (and marks the state
  // as needing an update when it is newer than the segment's).
  virtual void UpdateObjectCommitIds(int32_t stripe_no, int64_t object_no, int64_t commit_id) = 0;
};

}  // namespace velmora

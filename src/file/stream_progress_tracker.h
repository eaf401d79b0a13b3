#pragma once

// StreamProgressTracker: which bytes behind a stream's current position were
// accessed, when, and by which access, at several resolutions.  Each
// resolution is a Ring, a circular array of 2^a blocks of 2^b bytes; the
// last ring (smallest blocks) covers the newest bytes, each ring before it
// the next older band.  Blocks that a finer ring rotates out move into the
// coarser ring that covers their position.
//
// A SequentialStream owns one tracker: it marks every access, asks what
// share of a byte range was accessed (to classify the stream) and how fast
// the consumer reads (to size prefetches).
//
// Thread safety: none; the caller supplies timestamps and serialises calls.
// Nothing is allocated after construction.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/range.h"
#include "file/pattern_detector_ng_config.h"

namespace velmora {

class StreamProgressTracker {
 public:
  struct Block {
    int64_t last_access_ns = 0;  // latest timestamp marked
    int32_t marked_bytes = 0;    // repeated marks count again; 0: empty
    uint32_t access_id = 0;      // latest access id marked (serial-number order)
  };

  class Ring {
   public:
    explicit Ring(const RingConfig& config);

    // (N - 1) × B: a ring keeps one block more than it covers, the block
    // being filled at its newest end.
    int64_t GetCoveredSize() const { return covered_size_; }
    int64_t block_size() const { return block_mask_ + 1; }
    size_t block_count() const { return blocks_.size(); }
    size_t BlockIndex(int64_t position) const {
      return static_cast<size_t>((position & ring_mask_) >> block_shift_);
    }
    const Block& block(size_t index) const { return blocks_[index]; }
    Block& block(size_t index) { return blocks_[index]; }

    // Calls visit(block, bytes of the range in it) for every block of a
    // range of at most the covered size.
    template <typename Visit>
    void ForEachBlockInRange(const Range& range, Visit&& visit);
    template <typename Visit>
    void ForEachBlockInRange(const Range& range, Visit&& visit) const;

   private:
    friend class StreamProgressTracker;

    const RingConfig* settings_;
    std::vector<Block> blocks_;
    int64_t ring_mask_;
    int64_t block_mask_;
    int64_t covered_size_;
    int64_t index_mask_;
    int32_t block_shift_;
  };

  // Throws VelmoraException for a negative start or rings whose block sizes
  // do not strictly decrease.  `rings` must outlive the tracker.
  StreamProgressTracker(int64_t starting_position, const std::vector<RingConfig>& rings);

  // Moves the current position forward (fatal backwards), rotating the rings.
  void UpdateCurrentPosition(int64_t position);
  // Records an access of the range at time `timestamp_ns`.
  void Mark(const Range& range, int64_t timestamp_ns);
  // Bytes of the range that were accessed (the range must end at or before
  // the current position; bytes older than the coverage count 0).
  int64_t SumMarked(const Range& range) const;
  // {estimated, real} bytes per second of the range: the real rate over the
  // time between its oldest and newest marks, the estimated one over that
  // time less the waiting time of the accesses in between (I/O latency
  // `io_latency_ns`, prefetch latency `prefetch_latency_ns`).  {0, 0}
  // without two distinct times.
  std::pair<int64_t, int64_t> GetRealAndEstimatedRatePerSecond(const Range& range,
                                                               int64_t io_latency_ns,
                                                               int64_t prefetch_latency_ns) const;
  // Forgets everything and restarts the tracked interval at the range.
  void Restart(const Range& range);
  // Empties every block the range touches, in whichever rings cover it.
  void ClearRange(const Range& range);

  int64_t start_position() const { return start_position_; }
  int64_t current_position() const { return current_position_; }
  int64_t total_coverage() const { return total_coverage_; }
  const std::vector<Ring>& rings() const { return rings_; }

  // The diagnostic text form, with block ages against the steady clock.
  std::string ToString() const;

 private:
  // Calls visit(ring index, part) for the parts of the range that the rings
  // cover, newest first.
  template <typename Visit>
  void ForEachRingPart(const Range& range, Visit&& visit) const;
  void Rotate(size_t ring, int64_t from, int64_t to);
  void MoveBlockToOlderRing(int64_t position, const Block& block);

  std::vector<Ring> rings_;
  int64_t start_position_;
  int64_t current_position_;
  int64_t total_coverage_ = 0;
  uint32_t access_counter_ = 0;
};

}  // namespace velmora

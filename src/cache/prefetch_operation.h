#pragma once

// The shared record of one prefetch that the file layer starts.  On its way
// down through segments, stripes and object caches the prefetch is split
// into pieces; each piece is carried by a PrefetchOperation::Range handle
// and has one SubOperation here with its state and times, so that access
// pattern detection can ask whether the prefetch is complete, whether it
// failed and how long its reads took.
//
// Ownership: the operation lives as long as a shared_ptr holds it (the file
// layer, the pattern detection).  Handles refer to it weakly: every state
// change first locks the weak reference and does nothing when the
// operation is gone.  A handle's lifetime drives its piece: dropped before
// its piece was queued the piece is "noop", dropped after it was queued or
// read the piece is "evicted" (the object cache keeps the handle with the
// prefetched object).
//
// Thread safety: the operation's mutex guards every field and is innermost:
// no other lock is taken under it.  A handle may travel between threads but
// is used by one thread at a time.

#include <cstdint>
#include <expected>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/range.h"
#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace velmora {

class PrefetchOperation : public std::enable_shared_from_this<PrefetchOperation> {
 public:
  // Sub-operation states.
  static constexpr int32_t kCreated = 0;
  static constexpr int32_t kNoop = 1;
  static constexpr int32_t kQueued = 2;
  static constexpr int32_t kSent = 3;
  static constexpr int32_t kDone = 4;
  static constexpr int32_t kFailed = 5;
  static constexpr int32_t kEvicted = 6;
  // "created" ... "evicted"; "unknown" for any other value.
  static const char* StateName(int32_t state);

  // One piece.  The state changes are made under the operation's mutex.
  class SubOperation {
   public:
    // Created now, by the process clock's steady time.
    explicit SubOperation(const ::velmora::Range& range);

    void SetQueued() { state_ = kQueued; }
    void SetSent();
    void SetDone();
    void SetFailed(std::string&& error);
    void SetFailed(const char* error);
    // created -> noop; queued, sent, done -> evicted; the others stay.
    void Abandon();

    bool IsCreated() const { return state_ == kCreated; }
    // noop, done, failed or evicted.
    bool IsFinished() const;
    // noop, done or evicted.
    bool IsSuccessful() const;
    // Whether the piece's read ran to its end: done, or evicted after that.
    bool HasLatency() const;
    // ended - sent when HasLatency(), else 0.
    int64_t LatencyNs() const;

    const ::velmora::Range& range() const { return range_; }
    int32_t state() const { return state_; }
    const std::string& error() const { return error_; }
    int64_t started_ns() const { return started_ns_; }
    int64_t sent_ns() const { return sent_ns_; }
    int64_t ended_ns() const { return ended_ns_; }

   private:
    ::velmora::Range range_;
    int32_t state_ = kCreated;
    std::string error_;
    int64_t started_ns_;
    int64_t sent_ns_ = 0;
    int64_t ended_ns_ = 0;
  };

  // The handle of one piece: its position in the file (absolute) and in the
  // coordinates of the layer holding it (relative).  A handle with id -1
  // (default-constructed, or made after its operation was gone) is invalid
  // and never changes any state.
  class Range {
   public:
    Range();
    // Adds a sub-operation for the absolute range when the operation still
    // exists.
    Range(int64_t absolute_offset, int64_t absolute_length, int64_t relative_offset,
          int64_t relative_length, std::weak_ptr<PrefetchOperation> operation);
    Range(const Range& other) = default;
    // The source keeps its id but no longer refers to the operation, so
    // destroying it has no effect.
    Range(Range&& other) noexcept;
    // The piece this handle carried is abandoned first.
    Range& operator=(const Range& other);
    Range& operator=(Range&& other) noexcept;
    // Abandons the piece.
    ~Range();

    bool IsValid() const { return id_ >= 0; }
    // Whether the operation is gone (a handle without one counts as gone).
    bool IsExpired() const { return operation_.expired(); }
    int32_t id() const { return id_; }
    const ::velmora::Range& GetRelativeRange() const { return relative_; }
    const ::velmora::Range& GetAbsoluteRange() const { return absolute_; }

    // State changes of the piece, each under the operation's mutex; nothing
    // happens for an invalid handle or when the operation is gone.
    void SetQueued();
    void SetSent();
    void SetDone();
    void Fail(const char* error);
    void Fail(const std::string& error);
    void Fail(std::string&& error);

    // Widens the relative range to multiples of `alignment` and moves the
    // absolute range by the same amounts, widening the operation's range.
    // Only for a linear mapping (equal relative and absolute lengths), and
    // only where the absolute range stays at or after offset 0; otherwise
    // false and nothing changes.
    bool AlignTo(int64_t alignment);

    // A handle for a piece of this one: `sub_range` in the child layer's
    // coordinates, `sub_range_in_this_range` the same piece in this
    // handle's relative coordinates.  Errors are texts, for Fail().
    std::expected<Range, std::string> ForSubRange(
        const ::velmora::Range& sub_range, const ::velmora::Range& sub_range_in_this_range) const;
    // The same with both ranges equal.
    std::expected<Range, std::string> ForSubRange(const ::velmora::Range& sub_range) const;

    // PrefetchRange{id=..., absolute=Range{o,l}, relative=Range{o,l}}
    friend std::ostream& operator<<(std::ostream& out, const Range& range);

   private:
    std::expected<Range, std::string> MakeSubRange(
        const ::velmora::Range& sub_range, const ::velmora::Range& sub_range_in_this_range) const;
    // Runs `change` on the piece under the operation's mutex, if any.
    template <typename Change>
    void ChangeSubOperation(Change&& change);
    void Abandon();

    int32_t id_ = -1;
    ::velmora::Range absolute_{0, 0};
    ::velmora::Range relative_{0, 0};
    std::weak_ptr<PrefetchOperation> operation_;
  };

  // Create with std::make_shared: handles need the shared owner.
  PrefetchOperation(int64_t absolute_offset, int64_t absolute_length);
  PrefetchOperation(const PrefetchOperation&) = delete;
  PrefetchOperation& operator=(const PrefetchOperation&) = delete;

  // The root handle: the whole range, relative = absolute, with a new
  // sub-operation.  Throws std::bad_weak_ptr when no shared_ptr owns the
  // operation.
  Range CreateRange();
  // A new sub-operation, "created" now; returns its index.
  int32_t AddSubOperation(const ::velmora::Range& range);
  // Widens the absolute range to also contain [offset, offset + length).
  void MaybeUpdateAbsoluteRange(int64_t offset, int64_t length);
  ::velmora::Range GetAbsoluteRange() const;
  // The abandon transition of sub-operation `index` (nothing for index < 0).
  void AbandonSubOperation(int32_t index);

  // True for an operation without sub-operations.
  bool AllIssued() const;     // none is still "created"
  bool AllFinished() const;   // each is noop, done, failed or evicted
  bool AllSucceeded() const;  // each is noop, done or evicted
  // The mean latency of the pieces whose read ran to its end, 0 for none.
  int64_t AverageLatencyNs() const;
  // A copy of sub-operation `index`, for inspection.
  SubOperation GetSubOperation(int32_t index) const;

  // PrefetchOperation{absolute_range=Range{o,l}, issued_operations=n,
  // operations=[\n\t<sub-operation>,\n\t<sub-operation>]}
  friend std::ostream& operator<<(std::ostream& out, const PrefetchOperation& operation);

 private:
  template <typename Predicate>
  bool AllSubOperations(Predicate&& predicate) const;

  mutable Mutex mutex_;
  int32_t issued_operations_ GUARDED_BY(mutex_) = 0;
  std::vector<SubOperation> sub_operations_ GUARDED_BY(mutex_);
  ::velmora::Range absolute_range_ GUARDED_BY(mutex_);
};

// PrefetchOperation::SubOperation{state=..., error=..., started=..., sent=..., ended=...}
std::ostream& operator<<(std::ostream& out, const PrefetchOperation::SubOperation& sub_operation);

}  // namespace velmora

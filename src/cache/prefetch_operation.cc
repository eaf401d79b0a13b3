/*
 * Tracks the state and timing of the reads issued for one prefetch and hands out movable handles
 * to the pieces of its file range. The operation owns a mutex-guarded list of piece records, while
 * a handle holds a weak reference plus the index of its record. Creating a handle while the
 * operation is alive appends a record; state setters on the handle lock the operation and change
 * that record. Destroying or overwriting a handle abandons its piece, which settles a record that
 * never completed. Handles do not keep the operation alive, and once it is gone their updates do
 * nothing.
 */
#include "cache/prefetch_operation.h"

#include <algorithm>
#include <utility>

#include "time/clock.h"
#include "util/logging.h"

namespace velmora {
namespace {

// Send and end stamps come from this one clock, so they can be subtracted to give a latency.
int64_t PrefetchNowNs() { return GetClock()->GetSteadyTimeNs(); }

}  // namespace

const char* PrefetchOperation::StateName(int32_t state) {
  switch (state) {
    case kCreated:
      return "created";
    case kNoop:
      return "noop";
    case kQueued:
      return "queued";
    case kSent:
      return "sent";
    case kDone:
      return "done";
    case kFailed:
      return "failed";
    case kEvicted:
      return "evicted";
    default:
      return "unknown";
  }
}

// ---- SubOperation ----

PrefetchOperation::SubOperation::SubOperation(const ::velmora::Range& range)
    : range_(range), started_ns_(PrefetchNowNs()) {}

void PrefetchOperation::SubOperation::SetSent() {
  state_ = kSent;
  sent_ns_ = PrefetchNowNs();
}

void PrefetchOperation::SubOperation::SetDone() {
  state_ = kDone;
  ended_ns_ = PrefetchNowNs();
}

void PrefetchOperation::SubOperation::SetFailed(std::string&& error) {
  state_ = kFailed;
  ended_ns_ = PrefetchNowNs();
  error_ = std::move(error);
}

void PrefetchOperation::SubOperation::SetFailed(const char* error) {
  SetFailed(std::string(error));
}

// Moves the record to a final state when its handle lets go. A piece still in kCreated becomes
// kNoop because no read was requested for it, while one already queued, sent or done becomes
// kEvicted. kFailed is left alone, so the failure and its error text survive the handle.
void PrefetchOperation::SubOperation::Abandon() {
  switch (state_) {
    case kCreated:
      state_ = kNoop;
      break;
    case kQueued:
    case kSent:
    case kDone:
      state_ = kEvicted;
      break;
    default:
      break;
  }
}

// A piece evicted while queued or sent counts as finished too, so a dropped handle cannot hold up
// AllFinished.
bool PrefetchOperation::SubOperation::IsFinished() const {
  return state_ == kNoop || state_ == kDone || state_ == kFailed || state_ == kEvicted;
}

bool PrefetchOperation::SubOperation::IsSuccessful() const {
  return state_ == kNoop || state_ == kDone || state_ == kEvicted;
}

bool PrefetchOperation::SubOperation::HasLatency() const {
  // A piece evicted while queued was never sent, and one evicted while its
  // read was in flight never ended: neither has a latency (its ended - sent
  // would be 0 or minus the send time).
  return (state_ == kDone || state_ == kEvicted) && ended_ns_ != 0 && ended_ns_ >= sent_ns_;
}

// With sent_ns_ = 100 and ended_ns_ = 350 this gives 250; a piece without a usable pair of stamps
// gives 0.
int64_t PrefetchOperation::SubOperation::LatencyNs() const {
  return HasLatency() ? ended_ns_ - sent_ns_ : 0;
}

std::ostream& operator<<(std::ostream& out, const PrefetchOperation::SubOperation& sub_operation) {
  return out << "PrefetchOperation::SubOperation{state="
             << PrefetchOperation::StateName(sub_operation.state())
             << ", error=" << sub_operation.error() << ", started=" << sub_operation.started_ns()
             << ", sent=" << sub_operation.sent_ns() << ", ended=" << sub_operation.ended_ns()
             << "}";
}

// ---- PrefetchOperation ----

PrefetchOperation::PrefetchOperation(int64_t absolute_offset, int64_t absolute_length)
    : absolute_range_(absolute_offset, absolute_length) {
  // Only a capacity hint. The list may grow past 10 and reallocate, which is harmless because
  // handles keep an index and not a pointer.
  sub_operations_.reserve(10);
}

// The first handle uses the same offsets for its absolute and relative ranges, so the mapping
// starts out linear. GetAbsoluteRange has released the mutex by the time the Range constructor
// takes it again through AddSubOperation.
PrefetchOperation::Range PrefetchOperation::CreateRange() {
  const ::velmora::Range range = GetAbsoluteRange();
  // shared_from_this throws std::bad_weak_ptr without a shared owner.
  return Range(range.Begin(), range.size(), range.Begin(), range.size(), shared_from_this());
}

int32_t PrefetchOperation::AddSubOperation(const ::velmora::Range& range) {
  MutexLock lock(&mutex_);
  sub_operations_.emplace_back(range);
  // The append and the counter step happen under one lock, which keeps the returned id equal to
  // the new record's index.
  return issued_operations_++;
}

// Grows the range to the smallest one covering both the old range and the new piece, including any
// gap between them; it never shrinks. For example, offset 100 with length 100 joined with offset
// 300 and length 50 becomes offset 100 with length 250.
void PrefetchOperation::MaybeUpdateAbsoluteRange(int64_t offset, int64_t length) {
  const ::velmora::Range range(offset, length);
  CHECK(range.Begin() >= 0) << range;
  MutexLock lock(&mutex_);
  const int64_t begin = std::min(absolute_range_.Begin(), range.Begin());
  const int64_t end = std::max(absolute_range_.End(), range.End());
  absolute_range_ = ::velmora::Range(begin, end - begin);
}

::velmora::Range PrefetchOperation::GetAbsoluteRange() const {
  MutexLock lock(&mutex_);
  return absolute_range_;
}

void PrefetchOperation::AbandonSubOperation(int32_t index) {
  if (index < 0) {
    return;
  }
  MutexLock lock(&mutex_);
  sub_operations_[index].Abandon();
}

// The predicate runs with the mutex held, so it must not call a method that locks it again. An
// operation with no pieces satisfies any predicate.
template <typename Predicate>
bool PrefetchOperation::AllSubOperations(Predicate&& predicate) const {
  MutexLock lock(&mutex_);
  return std::all_of(sub_operations_.begin(), sub_operations_.end(), predicate);
}

// A piece abandoned before it was queued also passes, since Abandon has moved it out of kCreated.
bool PrefetchOperation::AllIssued() const {
  return AllSubOperations([](const SubOperation& sub) { return !sub.IsCreated(); });
}

bool PrefetchOperation::AllFinished() const {
  return AllSubOperations([](const SubOperation& sub) { return sub.IsFinished(); });
}

// False does not by itself mean failure: a piece that is still created, queued or sent fails this
// test as well.
bool PrefetchOperation::AllSucceeded() const {
  return AllSubOperations([](const SubOperation& sub) { return sub.IsSuccessful(); });
}

int64_t PrefetchOperation::AverageLatencyNs() const {
  MutexLock lock(&mutex_);
  int64_t total = 0;
  int64_t count = 0;
  for (const SubOperation& sub : sub_operations_) {
    if (sub.HasLatency()) {
      total += sub.LatencyNs();
      // Zero latencies are left out of the divisor, so 300, 0 and 100 average to 400 / 2 = 200.
      // The max below makes the result 0 when nothing was counted.
      count += sub.LatencyNs() != 0 ? 1 : 0;
    }
  }
  return total / std::max<int64_t>(count, 1);
}

// Returns a copy taken under the lock, so it does not follow later state changes. An index outside
// the list makes at() throw std::out_of_range.
PrefetchOperation::SubOperation PrefetchOperation::GetSubOperation(int32_t index) const {
  MutexLock lock(&mutex_);
  return sub_operations_.at(index);
}

std::ostream& operator<<(std::ostream& out, const PrefetchOperation& operation) {
  // Reads the fields directly under a single lock, so the printed range, counter and pieces belong
  // to the same moment.
  MutexLock lock(&operation.mutex_);
  out << "PrefetchOperation{absolute_range=" << operation.absolute_range_
      << ", issued_operations=" << operation.issued_operations_ << ", operations=[\n";
  for (size_t i = 0; i < operation.sub_operations_.size(); ++i) {
    out << (i == 0 ? "" : ",\n") << "\t" << operation.sub_operations_[i];
  }
  return out << "]}";
}

// ---- Range ----

PrefetchOperation::Range::Range() = default;

PrefetchOperation::Range::Range(int64_t absolute_offset, int64_t absolute_length,
                                int64_t relative_offset, int64_t relative_length,
                                std::weak_ptr<PrefetchOperation> operation)
    : absolute_(absolute_offset, absolute_length),
      relative_(relative_offset, relative_length),
      operation_(std::move(operation)) {
  // If the operation is already gone, no record is added and the handle has nothing to update.
  if (const auto owner = operation_.lock()) {
    id_ = owner->AddSubOperation(absolute_);
  }
}

PrefetchOperation::Range::Range(Range&& other) noexcept
    : id_(other.id_),
      absolute_(other.absolute_),
      relative_(other.relative_),
      operation_(std::move(other.operation_)) {
  // The source keeps its id but loses the operation, so its destructor cannot abandon the piece
  // that now belongs to this handle.
  other.operation_.reset();
}

PrefetchOperation::Range& PrefetchOperation::Range::operator=(const Range& other) {
  if (this != &other) {
    // The old piece must be abandoned before id_ and operation_ are overwritten, or its record
    // could no longer be reached through this handle. The self-assignment check matters because
    // Abandon clears operation_.
    Abandon();
    id_ = other.id_;
    absolute_ = other.absolute_;
    relative_ = other.relative_;
    operation_ = other.operation_;
  }
  return *this;
}

PrefetchOperation::Range& PrefetchOperation::Range::operator=(Range&& other) noexcept {
  if (this != &other) {
    Abandon();
    id_ = other.id_;
    absolute_ = other.absolute_;
    relative_ = other.relative_;
    operation_ = std::move(other.operation_);
    other.operation_.reset();
  }
  return *this;
}

PrefetchOperation::Range::~Range() { Abandon(); }

void PrefetchOperation::Range::Abandon() {
  if (IsValid()) {
    if (const auto owner = operation_.lock()) {
      owner->AbandonSubOperation(id_);
    }
  }
  // Dropping the reference makes a second Abandon, or a later state change through this handle, do
  // nothing.
  operation_.reset();
}

template <typename Change>
void PrefetchOperation::Range::ChangeSubOperation(Change&& change) {
  if (!IsValid()) {
    return;
  }
  // Held strongly, so that the operation cannot go while its mutex is held.
  if (const auto owner = operation_.lock()) {
    // The lock is declared after owner and therefore released first, so the mutex is unlocked
    // before the operation can be destroyed.
    MutexLock lock(&owner->mutex_);
    change(owner->sub_operations_[id_]);
  }
}

void PrefetchOperation::Range::SetQueued() {
  ChangeSubOperation([](SubOperation& sub) { sub.SetQueued(); });
}

void PrefetchOperation::Range::SetSent() {
  ChangeSubOperation([](SubOperation& sub) { sub.SetSent(); });
}

void PrefetchOperation::Range::SetDone() {
  ChangeSubOperation([](SubOperation& sub) { sub.SetDone(); });
}

void PrefetchOperation::Range::Fail(const char* error) {
  ChangeSubOperation([error](SubOperation& sub) { sub.SetFailed(error); });
}

void PrefetchOperation::Range::Fail(const std::string& error) {
  // Copies the text because SetFailed takes over the string it is given, and the caller's must
  // stay intact.
  ChangeSubOperation([&error](SubOperation& sub) { sub.SetFailed(std::string(error)); });
}

void PrefetchOperation::Range::Fail(std::string&& error) {
  ChangeSubOperation([&error](SubOperation& sub) { sub.SetFailed(std::move(error)); });
}

// Widens the piece so that its relative range starts and ends on multiples of alignment, which
// must be positive, and shifts the absolute range by the same amount. With alignment 256, relative
// offset 300, length 100 and absolute offset 1000, shift is 44: relative becomes offset 256,
// length 256, and absolute becomes offset 956, length 256. Returns false with both ranges
// unchanged if their sizes differ, as there is then no byte-for-byte mapping to shift.
bool PrefetchOperation::Range::AlignTo(int64_t alignment) {
  if (relative_.size() != absolute_.size()) {
    return false;
  }
  const int64_t shift = relative_.Begin() % alignment;
  const int64_t begin = relative_.Begin() - shift;
  const int64_t end = (relative_.End() + alignment - 1) / alignment * alignment;
  const ::velmora::Range absolute(absolute_.Begin() - shift, end - begin);
  // A piece that lies closer to the file's start than to its layer's
  // alignment boundary cannot be widened backwards past offset 0.
  if (absolute.Begin() < 0) {
    return false;
  }
  relative_ = ::velmora::Range(begin, end - begin);
  absolute_ = absolute;
  if (const auto owner = operation_.lock()) {
    // The widened piece may reach outside the range the operation covered so far, so that range is
    // extended too.
    owner->MaybeUpdateAbsoluteRange(absolute_.Begin(), absolute_.size());
  }
  return true;
}

// sub_range is the piece in the new handle's own coordinates, and sub_range_in_this_range is its
// place in this handle's relative range. The latter may be larger; the new handle's two sizes then
// differ, and AlignTo will refuse it.
std::expected<PrefetchOperation::Range, std::string> PrefetchOperation::Range::ForSubRange(
    const ::velmora::Range& sub_range, const ::velmora::Range& sub_range_in_this_range) const {
  if (sub_range_in_this_range.size() < sub_range.size()) {
    return std::unexpected("sub_range is bigger than sub_range_in_this_range");
  }
  return MakeSubRange(sub_range, sub_range_in_this_range);
}

std::expected<PrefetchOperation::Range, std::string> PrefetchOperation::Range::ForSubRange(
    const ::velmora::Range& sub_range) const {
  return MakeSubRange(sub_range, sub_range);
}

std::expected<PrefetchOperation::Range, std::string> PrefetchOperation::Range::MakeSubRange(
    const ::velmora::Range& sub_range, const ::velmora::Range& sub_range_in_this_range) const {
  if (absolute_.size() < sub_range.size()) {
    return std::unexpected("sub_range is bigger than the absolute range");
  }
  // A linear mapping places the piece; otherwise it stands for all of this
  // handle's file range.
  ::velmora::Range absolute = absolute_;
  if (absolute_.size() == relative_.size()) {
    // For example, with absolute offset 1000, relative offset 0 and both sizes 500, a piece at
    // offset 100 of length 50 lands at absolute offset 1100.
    absolute =
        ::velmora::Range(absolute_.Begin() + (sub_range_in_this_range.Begin() - relative_.Begin()),
                         sub_range_in_this_range.size());
  }
  // Constructing the result registers a separate piece with the same operation; this handle's own
  // piece stays as it was.
  return Range(absolute.Begin(), absolute.size(), sub_range.Begin(), sub_range.size(), operation_);
}

std::ostream& operator<<(std::ostream& out, const PrefetchOperation::Range& range) {
  return out << "PrefetchRange{id=" << range.id_ << ", absolute=" << range.absolute_
             << ", relative=" << range.relative_ << "}";
}

}  // namespace velmora

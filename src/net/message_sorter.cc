/*
 * Holds early messages in a heap and passes runs of consecutive numbers to a single delivering
 * thread. Add decides under the mutex whether a message is dropped, queued or starts delivery; the
 * thread that starts it then alternates between running a batch unlocked and collecting the next
 * one locked. The progress counter moves when a message is taken into a batch, before its handler
 * has run.
 */
#include "net/message_sorter.h"

#include <algorithm>
#include <utility>

#include "util/logging.h"

namespace velmora {
namespace {

// Orders the heap so that the smallest number is at the front.
struct LaterSequenceFirst {
  bool operator()(const std::shared_ptr<MessageSorter::Message>& a,
                  const std::shared_ptr<MessageSorter::Message>& b) const {
    return a->sequence_ > b->sequence_;
  }
};

}  // namespace

MessageSorter::~MessageSorter() {
  MutexLock lock(&mutex_);
  CHECK(state_ == State::IDLE) << "MessageSorter destroyed while delivering";
  pending_.clear();
}

int64_t MessageSorter::PositionOfWrappingId(uint32_t id, int64_t expected) {
  // Position p >= 1 carries id ((p - 1) mod (2^32 - 1)) + 1: the sender's
  // counter skips 0 when it wraps.
  constexpr int64_t kIds = (int64_t{1} << 32) - 1;
  const int64_t offset = int64_t{id} - 1;
  const int64_t expected_offset = (expected - 1) % kIds;  // expected >= 1
  int64_t ahead = offset - expected_offset;               // (-kIds, kIds)
  // Takes the shorter way round the cycle. For expected 2^32 - 1 and id 1, ahead is -(2^32 - 2);
  // adding kIds makes it 1, which gives position 2^32.
  if (ahead > kIds / 2) ahead -= kIds;
  if (ahead < -(kIds / 2)) ahead += kIds;
  return expected + ahead;
}

int64_t MessageSorter::complete_up_to() {
  MutexLock lock(&mutex_);
  return complete_up_to_;
}

size_t MessageSorter::pending() {
  MutexLock lock(&mutex_);
  return pending_.size();
}

void MessageSorter::MoveReadyMessages(std::vector<MessagePtr>* ready) {
  while (!pending_.empty() &&
         pending_.front()->sequence_ == complete_up_to_ + 1) {
    // Moves the smallest to the back, where it can be removed without disturbing the heap.
    std::pop_heap(pending_.begin(), pending_.end(), LaterSequenceFirst());
    ready->push_back(std::move(pending_.back()));
    pending_.pop_back();
    ++complete_up_to_;
  }
}

void MessageSorter::AddResponse(int64_t sequence, std::function<void()> handler) {
  Add(sequence, nullptr, std::move(handler));
}

void MessageSorter::AddWrappingId(uint32_t id, std::function<void()> handler) {
  // Without this test, id 0 would get offset -1 and land on a position that belongs to id 2^32 -
  // 1.
  if (id == 0) {
    LOG(ERROR) << "Received response with id 0, which a wrapping stream never uses";
    return;
  }
  Add(0, &id, std::move(handler));
}

void MessageSorter::Add(int64_t sequence, const uint32_t* wrapping_id,
                        std::function<void()> handler) {
  std::vector<MessagePtr> ready;
  {
    MutexLock lock(&mutex_);
    if (wrapping_id != nullptr) {
      // Done in the same locked section as the tests below, since another thread could otherwise
      // move the expected position in between.
      sequence = PositionOfWrappingId(*wrapping_id, complete_up_to_ + 1);
    }
    if (sequence <= complete_up_to_) {
      if (wrapping_id != nullptr) {
        LOG(ERROR) << "Received duplicate response. Got id " << *wrapping_id << " (position "
                   << sequence << ") was already complete up to " << complete_up_to_;
      } else {
        LOG(ERROR) << "Received duplicate response. Got " << sequence
                   << " was already complete up to " << complete_up_to_;
      }
      return;
    }
    auto message = std::make_shared<Message>(sequence, std::move(handler));
    // The next number is queued too while another thread delivers, because running it here would
    // put two handlers side by side.
    if (sequence != complete_up_to_ + 1 || state_ != State::IDLE) {
      pending_.push_back(std::move(message));
      std::push_heap(pending_.begin(), pending_.end(), LaterSequenceFirst());
      return;
    }
    ready.push_back(std::move(message));
    // Must precede MoveReadyMessages, which looks for the number after this one: if 1 arrives
    // while 2 and 3 wait, the batch is 1, 2, 3.
    ++complete_up_to_;
    MoveReadyMessages(&ready);
    state_ = State::DELIVERING;
  }
  for (;;) {
    for (const MessagePtr& message : ready) {
      message->callback_();
    }
    // Handlers (and what they captured) are released outside the mutex.
    ready.clear();
    MutexLock lock(&mutex_);
    MoveReadyMessages(&ready);
    if (ready.empty()) {
      // Set under the same lock that found nothing ready. A message added later sees IDLE and
      // starts delivery itself, so none is left between the two threads.
      state_ = State::IDLE;
      return;
    }
  }
}

void MessageSorter::Reset() {
  // Declared outside the locked block, so the dropped handlers and their captures are destroyed
  // after the mutex is released.
  std::vector<MessagePtr> dropped;
  {
    MutexLock lock(&mutex_);
    CHECK(state_ == State::IDLE) << "MessageSorter reset while delivering";
    complete_up_to_ = 0;
    dropped.swap(pending_);
  }
}

}  // namespace velmora

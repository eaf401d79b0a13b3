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

int32_t MessageSorter::complete_up_to() {
  MutexLock lock(&mutex_);
  return complete_up_to_;
}

size_t MessageSorter::pending() {
  MutexLock lock(&mutex_);
  return pending_.size();
}

void MessageSorter::MoveReadyMessages(std::vector<MessagePtr>* ready) {
  while (!pending_.empty() &&
         pending_.front()->sequence_ == static_cast<int64_t>(complete_up_to_ + 1)) {
    std::pop_heap(pending_.begin(), pending_.end(), LaterSequenceFirst());
    ready->push_back(std::move(pending_.back()));
    pending_.pop_back();
    ++complete_up_to_;
  }
}

void MessageSorter::AddResponse(int64_t sequence, std::function<void()> handler) {
  std::vector<MessagePtr> ready;
  {
    MutexLock lock(&mutex_);
    if (sequence <= static_cast<int64_t>(complete_up_to_)) {
      LOG(ERROR) << "Received duplicate response. Got " << sequence
                 << " was already complete up to " << complete_up_to_;
      return;
    }
    auto message = std::make_shared<Message>(sequence, std::move(handler));
    if (sequence != static_cast<int64_t>(complete_up_to_ + 1) || state_ != State::IDLE) {
      pending_.push_back(std::move(message));
      std::push_heap(pending_.begin(), pending_.end(), LaterSequenceFirst());
      return;
    }
    ready.push_back(std::move(message));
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
      state_ = State::IDLE;
      return;
    }
  }
}

void MessageSorter::Reset() {
  std::vector<MessagePtr> dropped;
  {
    MutexLock lock(&mutex_);
    CHECK(state_ == State::IDLE) << "MessageSorter reset while delivering";
    complete_up_to_ = 0;
    dropped.swap(pending_);
  }
}

}  // namespace velmora

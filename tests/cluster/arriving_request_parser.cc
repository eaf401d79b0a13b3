#include "tests/cluster/arriving_request_parser.h"

#include <utility>

namespace velmora::testcluster {

ArrivingRequestParser::ArrivingRequestParser(size_t slots) : slots_(slots) {
  thread_ = std::thread([this] { Run(); });
}

ArrivingRequestParser::~ArrivingRequestParser() {
  {
    MutexLock lock(&mutex_);
    stopping_ = true;
  }
  changed_.NotifyAll();
  thread_.join();
}

void ArrivingRequestParser::Post(uint64_t number, const BufferView& record,
                                 std::string_view message) {
  {
    MutexLock lock(&mutex_);
    // A free slot, else the oldest one whose request was parsed and never
    // taken (its record's handler never ran).  Busy ones stay: the post is
    // dropped and its handler parses for itself.
    Slot* chosen = nullptr;
    for (Slot& slot : slots_) {
      if (slot.awaited) continue;
      if (slot.state == State::kFree) {
        chosen = &slot;
        break;
      }
      if ((slot.state == State::kParsed || slot.state == State::kFailed) &&
          (chosen == nullptr || slot.posted < chosen->posted)) {
        chosen = &slot;
      }
    }
    if (chosen == nullptr) return;
    chosen->state = State::kQueued;
    chosen->number = number;
    chosen->posted = next_posted_++;
    chosen->record = record;
    chosen->message = message;
    chosen->message_at = message.data();
    chosen->message_size = message.size();
  }
  changed_.NotifyAll();
}

bool ArrivingRequestParser::Take(uint64_t number, std::string_view message,
                                 osd::StorageServiceRequest* request) {
  MutexLock lock(&mutex_);
  Slot* found = nullptr;
  for (Slot& slot : slots_) {
    if (slot.state != State::kFree && slot.number == number && slot.message_at == message.data() &&
        slot.message_size == message.size()) {
      found = &slot;
    }
  }
  if (found == nullptr) return false;
  // A slot is taken over only once parsed: it stays this request's while
  // queued or being parsed.
  // Marked, so that a post between the parse's end and this thread's
  // waking does not put another request in it, which this thread would
  // then wait for and take as its own.
  found->awaited = true;
  while (found->state == State::kQueued || found->state == State::kParsing) changed_.Wait(&lock);
  found->awaited = false;
  const bool parsed = found->state == State::kParsed;
  if (parsed) request->Swap(&found->request);
  found->state = State::kFree;
  return parsed;
}

void ArrivingRequestParser::Run() {
  while (true) {
    Slot* next = nullptr;
    std::string_view message;
    {
      MutexLock lock(&mutex_);
      while (true) {
        for (Slot& slot : slots_) {
          if (slot.state == State::kQueued && (next == nullptr || slot.posted < next->posted))
            next = &slot;
        }
        if (next != nullptr) break;
        if (stopping_) return;
        changed_.Wait(&lock);
      }
      // The slot is this thread's while parsing: Post passes it over and
      // Take waits, so its request is written outside the lock.
      next->state = State::kParsing;
      message = next->message;
    }
    const bool parsed =
        next->request.ParseFromArray(message.data(), static_cast<int>(message.size()));
    {
      MutexLock lock(&mutex_);
      // Let go before the taker can see the slot parsed: once Take returns,
      // the parser holds nothing of the record.
      next->record.Clear();
      next->message = {};
      next->state = parsed ? State::kParsed : State::kFailed;
    }
    changed_.NotifyAll();
  }
}

}  // namespace velmora::testcluster

#pragma once

// MessageSorter: puts the numbered messages of one stream (1, 2, 3, ...
// without gaps) back into number order and runs each message's handler
// exactly once, in that order, never two at a time.  Messages may arrive on
// several threads and out of order; the sorter does not know what they are.
//
// Delivery: the thread that adds the next expected number while no thread
// delivers becomes the delivering thread.  It runs that handler and every
// waiting one whose turn has come, in batches, without the sorter's mutex,
// until nothing more is ready.  A thread that adds a message out of turn, or
// while another thread delivers, returns at once; its handler runs later on
// the delivering thread.  A handler may itself add messages to the same
// sorter (they are delivered by the same thread's next round).
//
// Numbers not above the last one taken for delivery are duplicates: logged
// at Error and dropped without running.  A gap is never filled: later
// messages wait until the missing one arrives, Reset, or destruction.
//
// Wrapping ids: a stream numbered by 32-bit ids (1 .. 2^32 - 1, then 1
// again; 0 is never used) hands them to AddWrappingId.  Positions are 64-bit
// and never wrap; each id is taken as the position nearest the expected one
// that carries it, so an id up to about 2^31 positions ahead waits its turn
// and one further off counts as old (a duplicate).
//
// Thread safety: AddResponse and AddWrappingId from any thread.  Reset and destruction only
// while no thread delivers (fatal otherwise).  An exception thrown by a
// handler is not caught here.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace velmora {

class MessageSorter {
 public:
  enum class State : int32_t { DELIVERING = 0, IDLE = 1 };

  struct Message {
    Message(int64_t sequence, std::function<void()> callback)
        : sequence_(sequence), callback_(std::move(callback)) {}
    int64_t sequence_;
    std::function<void()> callback_;
  };

  // `complete_up_to`: the position taken as already delivered (0: 1 is
  // expected first).  Other starting points are for tests near a wrap.
  explicit MessageSorter(int64_t complete_up_to = 0) : complete_up_to_(complete_up_to) {}
  ~MessageSorter();
  MessageSorter(const MessageSorter&) = delete;
  MessageSorter& operator=(const MessageSorter&) = delete;

  // Hands over message `sequence`; `handler` may run before this returns
  // (on this thread) or later on the delivering thread.
  void AddResponse(int64_t sequence, std::function<void()> handler);
  // The same for a stream numbered by wrapping 32-bit ids (see above).  Id 0
  // is logged at Error and dropped.
  void AddWrappingId(uint32_t id, std::function<void()> handler);
  // Forgets progress (1 is expected next) and every waiting message.
  void Reset();

  // The number of the last message taken for delivery.
  int64_t complete_up_to();

  // The position of wrapping id `id` (not 0) nearest to position `expected`.
  static int64_t PositionOfWrappingId(uint32_t id, int64_t expected);
  // Messages waiting for their turn.
  size_t pending();

 private:
  using MessagePtr = std::shared_ptr<Message>;

  // Moves every waiting message whose turn has come to the end of *ready.
  void MoveReadyMessages(std::vector<MessagePtr>* ready) REQUIRES(mutex_);
  // The body of both adds: with `wrapping_id` set, `sequence` is ignored and
  // the position is found from the id under the mutex.
  void Add(int64_t sequence, const uint32_t* wrapping_id, std::function<void()> handler);

  Mutex mutex_;
  State state_ GUARDED_BY(mutex_) = State::IDLE;
  int64_t complete_up_to_ GUARDED_BY(mutex_) = 0;
  // A min-heap on sequence_.
  std::vector<MessagePtr> pending_ GUARDED_BY(mutex_);
};

}  // namespace velmora

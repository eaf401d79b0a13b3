#pragma once

// Joins the completions of the sub-operations of one asynchronous read,
// write or prefetch into the caller's single completion.
//
// A segment serving one request from several stripes issues several cache
// operations, each with its own completion, and does not know how many
// until it has issued them all.  The collector adds up their results and
// calls the caller's callback once, with the sum, after the last one; the
// count is announced after the operations were issued, so completions may
// arrive before the announcement (`pending_` is then negative).
//
// Lifetime: always created with `new`; it deletes itself right after its
// callback returned, on the thread that brought `pending_` to 0 (the issuing
// thread or a completion thread).  No member is touched after that.  A user
// that never announces the count, or an operation that never completes,
// leaves the callback uncalled and the collector alive: every user announces
// on all paths.
//
// Thread safety: AddResult runs on any thread, concurrently with other
// AddResults and with set_operations_in_flight; there is no lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace velmora {

class AsyncIoResponseCollector {
 public:
  using Callback = std::function<void(int64_t)>;

  // `io_callback` must be set (fatal otherwise).
  explicit AsyncIoResponseCollector(Callback io_callback);
  AsyncIoResponseCollector(const AsyncIoResponseCollector&) = delete;
  AsyncIoResponseCollector& operator=(const AsyncIoResponseCollector&) = delete;

  // One sub-operation finished with `result` (bytes, or a negative errno);
  // errors are added like any other result.
  void AddResult(int64_t result);
  // Announces how many sub-operations were issued.  With 0 the callback
  // fires at once with 0, which is how a request that needed no
  // sub-operation completes.
  void set_operations_in_flight(int32_t operations);

  // The calling thread's current asynchronous I/O context: an object of the
  // caller's (the direct paths of the object cache attach it to their
  // requests), owned by the thread's slot and destroyed when replaced or
  // when the thread ends.
  class AsyncIoContext {
   public:
    virtual ~AsyncIoContext() = default;
  };
  static void SetCurrentAsyncIo(std::unique_ptr<AsyncIoContext> context);
  // Null when the thread has none.
  static AsyncIoContext* GetCurrentAsyncIo();

 private:
  ~AsyncIoResponseCollector() = default;
  // Calls the callback with the sum and deletes the collector.
  void Complete();

  std::atomic<int32_t> pending_{0};
  std::atomic<int64_t> result_{0};
  Callback io_callback_;
};

// Counts the sub-operations one request issued and announces the count to
// the request's collector when the scope ends, also when issuing raises:
// the operations handed out before the failing one complete through the
// collector, and unannounced it would never fire nor free itself.  A call
// that raises has not taken its completion, so it is not counted.  Without
// a collector (a synchronous request) it only counts.
class IssuedOperations {
 public:
  explicit IssuedOperations(AsyncIoResponseCollector* collector) : collector_(collector) {}
  ~IssuedOperations() {
    if (collector_ != nullptr) collector_->set_operations_in_flight(issued_);
  }
  IssuedOperations(const IssuedOperations&) = delete;
  IssuedOperations& operator=(const IssuedOperations&) = delete;

  // One more operation took its completion.
  void Count() { ++issued_; }

 private:
  AsyncIoResponseCollector* const collector_;
  int32_t issued_ = 0;
};

}  // namespace velmora

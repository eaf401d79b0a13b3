#include "async_io/async_io_response_collector.h"

#include <utility>

#include "util/logging.h"

namespace velmora {
namespace {

// Destroyed with the thread, so a context never outlives the thread that
// installed it.
thread_local std::unique_ptr<AsyncIoResponseCollector::AsyncIoContext> current_async_io_context;

}  // namespace

AsyncIoResponseCollector::AsyncIoResponseCollector(Callback io_callback)
    : io_callback_(std::move(io_callback)) {
  CHECK(io_callback_);
}

void AsyncIoResponseCollector::AddResult(int64_t result) {
  // The result goes in before the count goes down, so whoever brings the
  // count to 0 reads a sum that holds every result.
  result_.fetch_add(result, std::memory_order_relaxed);
  if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) Complete();
}

void AsyncIoResponseCollector::set_operations_in_flight(int32_t operations) {
  // Only the call that moves the count to 0 completes: either this one
  // (every operation already reported) or the last AddResult.
  if (pending_.fetch_add(operations, std::memory_order_acq_rel) == -operations) Complete();
}

void AsyncIoResponseCollector::Complete() {
  const int64_t total = result_.load(std::memory_order_relaxed);
  {
    // The callback is destroyed before the collector goes, and what it
    // captured with it.
    Callback callback = std::move(io_callback_);
    callback(total);
  }
  delete this;
}

void AsyncIoResponseCollector::SetCurrentAsyncIo(std::unique_ptr<AsyncIoContext> context) {
  current_async_io_context = std::move(context);
}

AsyncIoResponseCollector::AsyncIoContext* AsyncIoResponseCollector::GetCurrentAsyncIo() {
  return current_async_io_context.get();
}

}  // namespace velmora

#include "net/asio_service.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <memory>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/system.h"
#include "net/polled_socket_channel.h"
#include "net/ssl_options.h"
#include "net/ssl_socket_channel.h"
#include "net/tcp_socket_channel.h"
#include "threads/alternate_signal_stack.h"
#include "threads/mutex.h"
#include "threads/system.h"
#include "util/logging.h"

namespace velmora::rpc {

namespace {

// The service whose worker runs on this thread, if any.
thread_local const AsioService* asio_service_of_this_thread = nullptr;

}  // namespace

// How long the destructor waits for its workers before it says which of
// them still have work; it goes on waiting afterwards.
constexpr int64_t kStopReportAfterMs = 5000;

namespace {

// The keep-alive timers' period; tests may lengthen it.
constexpr int64_t kKeepAlivePeriodMs = 1000;
std::atomic<int64_t> keep_alive_period_ms{kKeepAlivePeriodMs};

}  // namespace

// One worker's event loop.  The keep-alive timer is re-armed by its own
// completion and cancelled by the destructor through the loop, which runs
// both on the worker.
struct AsioWorkerLoop {
  explicit AsioWorkerLoop(int32_t index) : name("V-asio-" + std::to_string(index)) {}

  // One thread runs the loop: asio then never hands it to another thread.
  asio::io_context io_context{1};
  asio::steady_timer keep_alive_timer{io_context};
  const std::string name;
  std::thread thread;
  // The worker has run the destructor's cancel of the keep-alive timer:
  // what keeps it in the loop afterwards is somebody else's work.
  std::atomic<bool> stop_ran{false};
  // Set as the worker leaves its loop, so that the destructor can wait for
  // it with a bound (a join has none).
  Mutex exit_mutex;
  ConditionVariable exit_cv;
  bool exited GUARDED_BY(exit_mutex) = false;

  void MarkExited() {
    MutexLock lock(&exit_mutex);
    exited = true;
    exit_cv.NotifyAll();
  }
  // True once the worker has left its loop; false when `deadline` passed
  // first.
  bool WaitForExit(std::chrono::steady_clock::time_point deadline) {
    MutexLock lock(&exit_mutex);
    while (!exited) {
      const int64_t left_ms =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left_ms <= 0) return false;
      exit_cv.WaitForMilliseconds(&lock, left_ms);
    }
    return true;
  }
  // What still keeps the worker in its loop, for the stall report.
  std::string Holdup() const {
    if (!stop_ran.load()) {
      return name + " has not run the stop yet (one of its handlers still runs)";
    }
    return name + "'s loop still has work (a pending operation, timer or channel its owner "
                  "did not end, or a handler that still runs)";
  }

  // One wake-up a second, and above all a pending wait at every moment, so
  // that the worker never leaves the event loop for lack of work.
  void ArmKeepAliveTimer(const std::atomic<bool>* stopped) {
    if (stopped->load()) return;
    keep_alive_timer.expires_after(std::chrono::milliseconds(keep_alive_period_ms.load()));
    keep_alive_timer.async_wait(
        [this, stopped](const std::error_code&) { ArmKeepAliveTimer(stopped); });
  }
};

struct AsioService::State {
  std::atomic<bool> stopped{false};
  std::atomic<int64_t> stop_report_after_ms{kStopReportAfterMs};
  std::vector<std::unique_ptr<AsioWorkerLoop>> loops;
  std::atomic<uint32_t> next_loop{0};
};

AsioService::AsioService(std::shared_ptr<SSLOptions> ssl_options)
    : AsioService(std::move(ssl_options), 2 * GetNumberOfCpus()) {}

AsioService::AsioService(std::shared_ptr<SSLOptions> ssl_options, int32_t nr_threads)
    : ssl_options_(std::move(ssl_options)), state_(std::make_unique<State>()) {
  CHECK(nr_threads > 0);
  state_->loops.reserve(static_cast<size_t>(nr_threads));
  for (int32_t i = 0; i < nr_threads; ++i) {
    state_->loops.push_back(std::make_unique<AsioWorkerLoop>(i));
    // Armed before the worker runs: a worker that found no work would
    // return at once.
    state_->loops.back()->ArmKeepAliveTimer(&state_->stopped);
  }
  for (int32_t i = 0; i < nr_threads; ++i) {
    state_->loops[static_cast<size_t>(i)]->thread = std::thread([this, i] { RunThread(i); });
  }
}

AsioService::~AsioService() {
  CHECK(!IsWorkerThread()) << "an I/O service cannot be destroyed on its own worker thread";
  if (!state_->stopped.exchange(true)) {
    // Each pending wait completes as aborted; its completion sees `stopped`
    // and does not arm the timer again, and the workers run out of work.
    for (const std::unique_ptr<AsioWorkerLoop>& loop : state_->loops) {
      asio::post(loop->io_context, [loop = loop.get()] {
        loop->keep_alive_timer.cancel();
        loop->stop_ran.store(true);
      });
    }
  }
  ReportWorkersThatStay();
  for (const std::unique_ptr<AsioWorkerLoop>& loop : state_->loops) {
    loop->thread.join();
  }
}

// A worker stays in its loop as long as anything is pending there, so work
// its owner leaked would hang the shutdown (an unmount or a copy's exit)
// without a word.  Leaving without it would drop the owners' completions,
// so the destructor keeps waiting, but says once which workers stay and why.
void AsioService::ReportWorkersThatStay() {
  const int64_t after_ms = state_->stop_report_after_ms.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(after_ms);
  std::string staying;
  for (const std::unique_ptr<AsioWorkerLoop>& loop : state_->loops) {
    if (loop->WaitForExit(deadline)) continue;
    if (!staying.empty()) staying += "; ";
    staying += loop->Holdup();
  }
  if (staying.empty()) return;
  LOG(ERROR) << "I/O service workers have not left their loops " << after_ms
             << " ms after the stop: " << staying << "; still waiting";
}

void AsioService::SetStopReportAfterForTesting(std::chrono::milliseconds after) {
  state_->stop_report_after_ms.store(after.count());
}

void SetKeepAlivePeriodForTesting(std::optional<std::chrono::milliseconds> period) {
  keep_alive_period_ms.store(period.has_value() ? period->count() : kKeepAlivePeriodMs);
}

asio::io_context& AsioService::io_context() { return state_->loops.front()->io_context; }

asio::io_context& AsioService::NextIoContext() {
  const uint32_t turn = state_->next_loop.fetch_add(1, std::memory_order_relaxed);
  return state_->loops[turn % state_->loops.size()]->io_context;
}

int32_t AsioService::thread_count() const { return static_cast<int32_t>(state_->loops.size()); }

bool AsioService::IsWorkerThread() const { return asio_service_of_this_thread == this; }

std::shared_ptr<AbstractSocketChannel> AsioService::CreateChannel(bool traffic_encryption) {
  return CreateSocketChannel(io_context(), ssl_options_, traffic_encryption);
}

std::shared_ptr<AbstractSocketChannel> AsioService::CreateChannel(asio::io_context& io_context,
                                                                  bool traffic_encryption,
                                                                  bool callers_read) {
  return CreateSocketChannel(io_context, ssl_options_, traffic_encryption, callers_read);
}

std::shared_ptr<AbstractSocketChannel> CreateSocketChannel(
    asio::io_context& io_context, const std::shared_ptr<SSLOptions>& ssl_options,
    bool traffic_encryption, bool callers_read) {
  if (ssl_options != nullptr && ssl_options->enabled()) {
    return std::make_shared<SSLSocketChannel>(io_context, ssl_options, traffic_encryption);
  }
  CHECK(!traffic_encryption) << "Target requires encryption, but TLS setup";
  if (callers_read) return std::make_shared<PolledSocketChannel>(io_context);
  return std::make_shared<TCPSocketChannel>(io_context);
}

void AsioService::RunThread(int32_t index) {
  AsioWorkerLoop& loop = *state_->loops[static_cast<size_t>(index)];
  EnsureAlternateSignalStack();
  MaybeSetThreadName(loop.name);
  asio_service_of_this_thread = this;
  // An exception out of a handler is not caught here: it ends the process.
  loop.io_context.run();
  asio_service_of_this_thread = nullptr;
  loop.MarkExited();
}

}  // namespace velmora::rpc

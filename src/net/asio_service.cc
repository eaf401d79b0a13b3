#include "net/asio_service.h"

#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/system.h"
#include "net/ssl_options.h"
#include "net/ssl_socket_channel.h"
#include "net/tcp_socket_channel.h"
#include "threads/system.h"
#include "util/logging.h"

namespace velmora::rpc {

namespace {

// The service whose worker runs on this thread, if any.
thread_local const AsioService* asio_service_of_this_thread = nullptr;

}  // namespace

struct AsioService::State {
  asio::io_context io_context;
  // The keep-alive timer is re-armed by its own completion and cancelled by
  // the destructor; the strand keeps the two from touching it at once.
  asio::strand<asio::io_context::executor_type> timer_strand{io_context.get_executor()};
  asio::steady_timer keep_alive_timer{io_context};
  std::atomic<bool> stopped{false};
  std::vector<std::thread> threads;

  // One wake-up a second, and above all a pending wait at every moment, so
  // that the workers never leave the event loop for lack of work.
  void ArmKeepAliveTimer() {
    if (stopped.load()) return;
    keep_alive_timer.expires_after(std::chrono::seconds(1));
    keep_alive_timer.async_wait(
        asio::bind_executor(timer_strand, [this](const std::error_code&) { ArmKeepAliveTimer(); }));
  }
};

AsioService::AsioService(std::shared_ptr<SSLOptions> ssl_options)
    : AsioService(std::move(ssl_options), 2 * GetNumberOfCpus()) {}

AsioService::AsioService(std::shared_ptr<SSLOptions> ssl_options, int32_t nr_threads)
    : ssl_options_(std::move(ssl_options)), state_(std::make_unique<State>()) {
  CHECK(nr_threads > 0);
  state_->threads.reserve(static_cast<size_t>(nr_threads));
  // Armed before any worker runs: a worker that found no work would return
  // at once.
  state_->ArmKeepAliveTimer();
  for (int32_t i = 0; i < nr_threads; ++i) {
    state_->threads.emplace_back([this, i] { RunThread(i); });
  }
}

AsioService::~AsioService() {
  CHECK(!IsWorkerThread()) << "an I/O service cannot be destroyed on its own worker thread";
  if (!state_->stopped.exchange(true)) {
    // The pending wait completes as aborted; its completion sees `stopped`
    // and does not arm the timer again, and the workers run out of work.
    asio::post(state_->timer_strand, [state = state_.get()] { state->keep_alive_timer.cancel(); });
  }
  for (std::thread& thread : state_->threads) {
    thread.join();
  }
}

asio::io_context& AsioService::io_context() { return state_->io_context; }

int32_t AsioService::thread_count() const { return static_cast<int32_t>(state_->threads.size()); }

bool AsioService::IsWorkerThread() const { return asio_service_of_this_thread == this; }

std::shared_ptr<AbstractSocketChannel> AsioService::CreateChannel(bool traffic_encryption) {
  return CreateSocketChannel(state_->io_context, ssl_options_, traffic_encryption);
}

std::shared_ptr<AbstractSocketChannel> CreateSocketChannel(
    asio::io_context& io_context, const std::shared_ptr<SSLOptions>& ssl_options,
    bool traffic_encryption) {
  if (ssl_options != nullptr && ssl_options->enabled()) {
    return std::make_shared<SSLSocketChannel>(io_context, ssl_options, traffic_encryption);
  }
  CHECK(!traffic_encryption) << "Target requires encryption, but TLS setup";
  return std::make_shared<TCPSocketChannel>(io_context);
}

void AsioService::RunThread(int32_t index) {
  MaybeSetThreadName("V-asio-" + std::to_string(index));
  asio_service_of_this_thread = this;
  // An exception out of a handler is not caught here: it ends the process.
  state_->io_context.run();
  asio_service_of_this_thread = nullptr;
}

}  // namespace velmora::rpc

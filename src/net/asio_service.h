#pragma once

// AsioService: the I/O engine a network client shares between its
// connections: a fixed set of named worker threads ("V-asio-0", "V-asio-1",
// ...), each running an asio I/O context (event loop) of its own, a
// one-second keep-alive timer per loop that keeps its worker in it while the
// service lives, and the client's TLS settings, from which it makes the
// socket channels.
//
// A connection binds everything asynchronous it makes (socket channel,
// resolver, timers, posted work) to one loop, NextIoContext, when it is
// created: its handlers all run on that loop's worker, one at a time, and
// the worker that learns of a socket's readiness runs the handler itself.
// Different connections' handlers run on their workers at once.  The
// service adds no ordering of its own.
//
// Lifetime: held by shared pointer.  Its destructor stops the keep-alive
// timers and joins the workers, which return only once their loops have no
// work left: every channel, transport, resolver and timer made on the
// service must be closed and finished before the last owner lets go.  A
// worker still in its loop five seconds after the stop is named in one
// error line, with whether it ran the stop (else a handler of its still
// runs); the destructor keeps waiting for it.  It must not be destroyed on
// one of its own workers (fatal).
//
// Thread safety: every method may be called from any thread.
//
// asio is only declared here; users of the I/O contexts include asio
// themselves.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace asio {
class io_context;
}  // namespace asio

namespace velmora::rpc {

class AbstractSocketChannel;
class SSLOptions;

class AsioService {
 public:
  // 2 × the CPUs the process may use; the connections' service.
  explicit AsioService(std::shared_ptr<SSLOptions> ssl_options);
  // `nr_threads` must be above 0 (fatal).  Null TLS options count as TLS not
  // enabled.
  AsioService(std::shared_ptr<SSLOptions> ssl_options, int32_t nr_threads);
  ~AsioService();
  AsioService(const AsioService&) = delete;
  AsioService& operator=(const AsioService&) = delete;

  // The first worker's loop, for work that needs no loop of its own.
  asio::io_context& io_context();
  // The loops in turn: the one a new connection binds to.
  asio::io_context& NextIoContext();

  int32_t thread_count() const;

  // Tests only: the destructor reports the workers that stay after `after`
  // instead of five seconds.  Before the last owner lets go.
  void SetStopReportAfterForTesting(std::chrono::milliseconds after);

  // True on one of this service's worker threads.  A transport that is
  // closed from one of them must not wait for its own handlers there.
  bool IsWorkerThread() const;

  // A new, unconnected socket channel, owned by the caller: a TLS channel
  // whenever the TLS settings are enabled (also for targets that do not
  // require encryption), a TCP channel otherwise.  Requiring encryption
  // without TLS is a caller's error (fatal): connections refuse such
  // targets before they ask.  TLS material that cannot be loaded gives a
  // channel whose connects fail with a TLS error (see SSLSocketChannel).
  std::shared_ptr<AbstractSocketChannel> CreateChannel(bool traffic_encryption);
  // The same, bound to `io_context` (one of this service's loops); with
  // `callers_read` as CreateSocketChannel has it.
  std::shared_ptr<AbstractSocketChannel> CreateChannel(asio::io_context& io_context,
                                                       bool traffic_encryption,
                                                       bool callers_read = false);

 private:
  struct State;

  void RunThread(int32_t index);
  // Waits, bounded, for the workers to leave their loops, and logs the
  // ones that have not.
  void ReportWorkersThatStay();

  const std::shared_ptr<SSLOptions> ssl_options_;
  const std::unique_ptr<State> state_;
};

// Tests only: the keep-alive timers of every service wait `period` from
// their next arming on (a new service's from the start) instead of a
// second; none puts the second back.  For tests that count the workers'
// wake-ups, which the ticks would otherwise add to at a rate of one per
// worker and second of however long the machine makes them run.
void SetKeepAlivePeriodForTesting(std::optional<std::chrono::milliseconds> period);

// A new, unconnected socket channel on `io_context`, chosen as
// AsioService::CreateChannel chooses (a TLS channel whenever `ssl_options`
// are enabled, a TCP channel otherwise; encryption without TLS is fatal).
// With `callers_read`, the plain channel is a PolledSocketChannel, for
// connections whose waiting callers read their answers themselves.
std::shared_ptr<AbstractSocketChannel> CreateSocketChannel(
    asio::io_context& io_context, const std::shared_ptr<SSLOptions>& ssl_options,
    bool traffic_encryption, bool callers_read = false);

}  // namespace velmora::rpc

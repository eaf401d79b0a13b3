#include "net/transport_asio_implementation.h"

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include "net/record_marker.h"
#include "net/rpc_client_metrics.h"
#include "net/client_request.h"
#include "net/ssl_helper.h"
#include "net/transport_asio_state.h"
#include "threads/memory_bandwidth_monitor.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora::rpc {

namespace {

using State = TransportAsioImplementation::State;
using Resolved = asio::ip::tcp::resolver::results_type;

// Close waits this often and this long for pending operations.
constexpr auto kCloseWaitStep = std::chrono::microseconds(10);
constexpr int kCloseWaitSteps = 500'000;

int64_t NowNs() { return GetClock()->GetSteadyTimeNs(); }

// Saturating: a time-out beyond the clock's range waits until its end.
asio::steady_timer::time_point ConnectDeadline(int32_t timeout_s) {
  const auto now = asio::steady_timer::clock_type::now();
  const auto limit = asio::steady_timer::time_point::max() - now;
  const auto timeout = std::chrono::duration_cast<asio::steady_timer::duration>(
      std::chrono::seconds(timeout_s < 0 ? 0 : timeout_s));
  return timeout >= limit ? asio::steady_timer::time_point::max() : now + timeout;
}

// The pieces of one connect, carried from step to step.
struct ConnectAttempt {
  TransportInterface::ConnectCallback connected;
  TransportInterface::ResolvedCallback resolved;
  Resolved results;
  Resolved::const_iterator position;
  int64_t start_ns = 0;
  // The reset generation when the connect began.
  int64_t generation = 0;
};

void OnConnect(const std::shared_ptr<State>& state,
               const std::shared_ptr<AbstractSocketChannel>& channel,
               std::shared_ptr<ConnectAttempt> attempt, const std::error_code& error);

void ReportConnect(const std::shared_ptr<State>& state, const ConnectAttempt& attempt,
                   TransportInterface::TransportError error, const std::string& text) {
  if (state->OwnerListens()) attempt.connected(error, text);
}

void OnConnectTimeout(const std::shared_ptr<State>& state,
                      const TransportInterface::ConnectCallback& connected,
                      const std::error_code& error) {
  if (error == asio::error::operation_aborted) return;
  client_metrics::timed_out_connecting.Increment();
  // The attempt itself goes on and reports its own end; the owner tells
  // the two apart by the generation it bound into the callback.
  if (state->OwnerListens()) connected(TransportInterface::CONNECT_TIMED_OUT, "Connecting timed out");
}

// Starts the connect to the address at the attempt's position; the
// operation counted for the connect stays outstanding.
//
// The connect starts under the transport's mutex, only on the channel the
// attempt began with and only while the transport is open.  A reset or
// close closes that channel under the same mutex, on any thread, and also
// from the owner's resolved callback, which runs just before: a connect
// started after it would open the closed channel's socket again and
// connect it with nobody holding it, kept in its loop's reactor for good
// (the service's workers then never leave, and a shutdown hangs), and a
// closed TLS channel refuses a connect fatally.
void ConnectToCurrentAddress(const std::shared_ptr<State>& state,
                             std::shared_ptr<ConnectAttempt> attempt) {
  const asio::ip::tcp::endpoint endpoint = attempt->position->endpoint();
  std::shared_ptr<AbstractSocketChannel> channel;
  {
    MutexLock lock(&state->mutex);
    channel = state->channel;
    state->endpoint = endpoint;
    try {
      state->connect_timer.expires_at(ConnectDeadline(state->connect_timeout_s));
      state->connect_timer.async_wait(
          [state, connected = attempt->connected](const std::error_code& error) {
            OnConnectTimeout(state, connected, error);
          });
    } catch (const std::exception& error) {
      LOG(ERROR) << "Failed to setup connect timeout for " << state->Name() << ": "
                 << error.what();
    }
  }
  // The owner runs without the mutex: it may ask the transport, reset it or
  // close it.
  if (channel != nullptr && !state->closed.load() && state->OwnerListens() && attempt->resolved) {
    attempt->resolved();
  }
  {
    MutexLock lock(&state->mutex);
    if (channel != nullptr && state->channel == channel && !state->closed.load()) {
      channel->async_connect(endpoint, [state, channel, attempt](const std::error_code& error) {
        OnConnect(state, channel, attempt, error);
      });
      return;
    }
    state->connect_timer.cancel();
  }
  ReportConnect(state, *attempt, TransportInterface::CONNECTION_CLOSED, "Connection closed");
  state->FinishOperation();
}

void OnResolve(const std::shared_ptr<State>& state, std::shared_ptr<ConnectAttempt> attempt,
               const std::error_code& error, Resolved results) {
  client_metrics::dns_resolve_latency.AddSample(NowNs() - attempt->start_ns, 1);
  if (error) {
    ReportConnect(state, *attempt, TransportInterface::CONNECTION_FAILED,
                  "Connection failed " + error.message());
    state->FinishOperation();
    return;
  }
  if (results.empty()) {
    ReportConnect(state, *attempt, TransportInterface::CONNECTION_FAILED,
                  "Cannot resolve hostname");
    state->FinishOperation();
    return;
  }
  attempt->results = std::move(results);
  attempt->position = attempt->results.begin();
  ConnectToCurrentAddress(state, std::move(attempt));
}

void OnConnect(const std::shared_ptr<State>& state,
               const std::shared_ptr<AbstractSocketChannel>& channel,
               std::shared_ptr<ConnectAttempt> attempt, const std::error_code& error) {
  client_metrics::tcp_connect_latency.AddSample(NowNs() - attempt->start_ns, 1);
  {
    MutexLock lock(&state->mutex);
    state->connect_timer.cancel();
  }
  if (!error) {
    if (state->closed.load()) {
      ReportConnect(state, *attempt, TransportInterface::CONNECTION_CLOSED, "Connection closed");
    } else {
      StartReading(state, false, attempt->generation);
      ReportConnect(state, *attempt, TransportInterface::NO_ERROR, "");
    }
    state->FinishOperation();
    return;
  }
  if (error == asio::error::eof) {
    ReportConnect(state, *attempt, TransportInterface::CONNECTION_FAILED, "Connection failed");
    state->FinishOperation();
    return;
  }
  if (error == asio::error::operation_aborted) {
    ReportConnect(state, *attempt, TransportInterface::CONNECTION_CLOSED, "Connection aborted");
    state->FinishOperation();
    return;
  }
  if (std::next(attempt->position) == attempt->results.end()) {
    if (&error.category() == &asio::error::get_ssl_category()) {
      ReportConnect(state, *attempt, TransportInterface::TLS_ERROR, GetSslErrorText(error));
    } else {
      ReportConnect(state, *attempt, TransportInterface::CONNECTION_FAILED, error.message());
    }
    state->FinishOperation();
    return;
  }
  // The next address, on a fresh channel: the failed socket is shut down.
  // Only while the failed channel is still the transport's: a reset or
  // close meanwhile ended this attempt, and its channel is not replaced.
  ++attempt->position;
  attempt->start_ns = NowNs();
  {
    std::shared_ptr<AbstractSocketChannel> fresh = state->MakeChannel();
    MutexLock lock(&state->mutex);
    if (state->channel != channel || state->closed.load()) {
      lock.unlock();
      ReportConnect(state, *attempt, TransportInterface::CONNECTION_CLOSED, "Connection closed");
      state->FinishOperation();
      return;
    }
    state->SetChannel(std::move(fresh));
  }
  state->BeginOperation();
  client_metrics::dns_resolve_latency.AddSample(NowNs() - attempt->start_ns, 1);
  ConnectToCurrentAddress(state, std::move(attempt));
  state->FinishOperation();
}

// The outcome of a batch write, as the send callback reports it.
void CompleteSend(const std::shared_ptr<State>& state, const std::vector<uint32_t>& call_ids,
                  const TransportInterface::SendCallback& done, int64_t generation,
                  const std::error_code& error) {
  if (state->OwnerListens()) {
    if (!error) {
      done(call_ids, TransportInterface::NO_ERROR, "", generation);
    } else if (error == asio::error::eof) {
      done(call_ids, TransportInterface::CONNECTION_CLOSED,
           "Connection lost while sending requests", generation);
    } else if (error == asio::error::operation_aborted) {
      done(call_ids, TransportInterface::CONNECTION_CLOSED,
           "Connection failed while sending requests", generation);
    } else {
      done(call_ids, TransportInterface::CONNECTION_FAILED, error.message(), generation);
    }
  }
  state->FinishOperation();
}

// The end of a synchronous send's rest, written by the I/O thread while the
// sending thread waits for it.
class SyncSendRest {
 public:
  void End(const std::error_code& error) {
    MutexLock lock(&mutex_);
    error_ = error;
    ended_ = true;
    ended_cv_.NotifyOne();
  }
  std::error_code Wait() {
    MutexLock lock(&mutex_);
    while (!ended_) ended_cv_.Wait(&lock);
    return error_;
  }

 private:
  Mutex mutex_;
  ConditionVariable ended_cv_;
  bool ended_ GUARDED_BY(mutex_) = false;
  std::error_code error_ GUARDED_BY(mutex_);
};


// The plain channel's send path.  The sender that finds nobody writing
// takes `writing` and writes its batch, then every batch queued behind it,
// in order; each send runs with the state's mutex released (a send carries
// the bytes through the network stack, on loopback through the peer's
// receive path too, and the reading chain needs the mutex meanwhile).  A
// reset or close during a send only shuts the channel down; the sender
// closes it afterwards unless a reading caller still holds it.  What the
// socket does not take at once is written by an asynchronous write, started
// under the mutex on the current channel only.

// A gather list's storage kept by each sending thread for its next batch:
// a connection written from the caller's thread, one call at a time,
// allocates none per call.  Bounded, so that one very wide batch does not
// stay held.
thread_local AbstractSocketChannel::ConstBuffers spare_gather;
constexpr size_t kSpareGatherLimit = 256;

AbstractSocketChannel::ConstBuffers TakeSpareGather() {
  // A vector moved from is empty; its storage came along.
  return std::move(spare_gather);
}

void KeepSpareGather(AbstractSocketChannel::ConstBuffers gather) {
  if (gather.capacity() > spare_gather.capacity() && gather.capacity() <= kSpareGatherLimit) {
    gather.clear();
    spare_gather = std::move(gather);
  }
}

// The next queued batch, or none: then nobody writes any more.
std::optional<PendingSend> TakeNextSend(const std::shared_ptr<State>& state) {
  MutexLock lock(&state->mutex);
  if (state->queued_sends.empty()) {
    state->writing = false;
    return std::nullopt;
  }
  PendingSend next = std::move(state->queued_sends.front());
  state->queued_sends.pop_front();
  return next;
}

void WriteInOrder(const std::shared_ptr<State>& state, PendingSend send, bool wait_for_rest);
void StartTlsWrite(const std::shared_ptr<State>& state, PendingSend send);

// Completes `send` and writes what was queued behind it.
void EndSendAndGoOn(const std::shared_ptr<State>& state, PendingSend send,
                    const std::error_code& error) {
  std::optional<PendingSend> next = TakeNextSend(state);
  CompleteSend(state, send.call_ids, send.done, send.generation, error);
  // The requests own the written memory until here.
  KeepSpareGather(std::move(send.gather));
  TransportInterface::KeepSpareBatch(std::move(send.call_ids), std::move(send.requests));
  send = PendingSend();
  if (!next.has_value()) return;
  // A plain channel's batches carry its read side; a TLS channel's none.
  if (next->side != nullptr) {
    WriteInOrder(state, std::move(*next), false);
  } else {
    StartTlsWrite(state, std::move(*next));
  }
}

// Starts the asynchronous write of `send`'s gather list (under the mutex,
// on the current channel); its completion goes on with the queue.
void StartRestWrite(const std::shared_ptr<State>& state, PendingSend send) REQUIRES(state->mutex) {
  // Held by the handler (which must be copyable) until the write is done.
  auto held = std::make_shared<PendingSend>(std::move(send));
  const std::shared_ptr<AbstractSocketChannel> channel = held->channel;
  channel->async_write(held->gather, [state, held](const std::error_code& error, size_t) {
    EndSendAndGoOn(state, std::move(*held), error);
  });
}

// A TLS channel's send path: the same `writing` role and queue, each batch
// written whole by the channel's asynchronous write (or, for a synchronous
// send that found nobody writing, on the sender's thread), the next one
// started from the completion.  Starts `send`'s write under the mutex, on
// the current channel only; a batch for a channel that is gone completes
// with the aborted error, and the queue goes on.
void StartTlsWrite(const std::shared_ptr<State>& state, PendingSend send) {
  while (true) {
    {
      MutexLock lock(&state->mutex);
      if (state->channel == send.channel && !state->closed.load()) {
        StartRestWrite(state, std::move(send));
        return;
      }
    }
    std::optional<PendingSend> next = TakeNextSend(state);
    CompleteSend(state, send.call_ids, send.done, send.generation, asio::error::operation_aborted);
    TransportInterface::KeepSpareBatch(std::move(send.call_ids), std::move(send.requests));
    if (!next.has_value()) return;
    send = std::move(*next);
  }
}

// Writes `send` and every batch queued behind it; the calling thread holds
// `writing`.  With `wait_for_rest`, the rest of `send` that the socket did
// not take at once is waited for here (a synchronous send completes before
// it returns); otherwise it completes through the channel.
void WriteInOrder(const std::shared_ptr<State>& state, PendingSend send, bool wait_for_rest) {
  while (true) {
    std::error_code error;
    {
      MutexLock lock(&state->mutex);
      if (state->channel != send.channel || state->closed.load()) {
        error = asio::error::operation_aborted;
      } else {
        ++send.side->callers_writing;
        // Before the bytes go out: the answer may come before this call
        // returns.  Any other write lets a hold go.
        if (send.keep_read) {
          send.side->KeepForSender(*send.channel);
        } else {
          send.side->ReleaseKeptForSender(*send.channel);
        }
      }
    }
    size_t sent = 0;
    if (!error) {
      if (TransportAsioImplementation::send_window_hook_for_testing != nullptr) {
        TransportAsioImplementation::send_window_hook_for_testing();
      }
      sent = send.channel->try_write_some(send.gather, error);
      std::shared_ptr<SyncSendRest> rest;
      {
        MutexLock lock(&state->mutex);
        ChainReadSide& side = *send.side;
        --side.callers_writing;
        if (side.close_deferred && !side.caller_reads && side.callers_writing == 0) {
          // Closed or reset during the send: the last user closes.
          side.close_deferred = false;
          send.channel->close();
        }
        size_t total = 0;
        for (const asio::const_buffer& buffer : send.gather) total += buffer.size();
        if (sent != total && (!error || error == asio::error::would_block)) {
          if (state->channel != send.channel || state->closed.load()) {
            error = asio::error::operation_aborted;
          } else {
            error.clear();
            DropSentBytes(&send.gather, sent);
            if (!wait_for_rest) {
              StartRestWrite(state, std::move(send));
              return;
            }
            rest = std::make_shared<SyncSendRest>();
            // `send` (and its requests, which own the memory) stays here
            // until the rest has been written.
            send.channel->async_write(send.gather,
                                      [rest](const std::error_code& rest_error, size_t) {
                                        rest->End(rest_error);
                                      });
          }
        }
      }
      if (rest != nullptr) error = rest->Wait();
    }
    std::optional<PendingSend> next = TakeNextSend(state);
    CompleteSend(state, send.call_ids, send.done, send.generation, error);
    KeepSpareGather(std::move(send.gather));
    TransportInterface::KeepSpareBatch(std::move(send.call_ids), std::move(send.requests));
    if (!next.has_value()) return;
    send = std::move(*next);
    // A queued batch's sender has returned already: nobody waits for it.
    wait_for_rest = false;
  }
}
}  // namespace

TransportAsioImplementation::State::State(AsioService* asio_service,
                                          const TargetDescriptor& target, int32_t timeout_s)
    : service(asio_service),
      io(asio_service->NextIoContext()),
      host(target.host()),
      port(target.port()),
      traffic_encryption(target.traffic_encryption()),
      connect_timeout_s(timeout_s),
      resolver(io),
      connect_timer(io) {}

void TransportAsioImplementation::State::FinishOperation() {
  const int32_t old_outstanding = outstanding.fetch_sub(1);
  CHECK(old_outstanding > 0);
}

std::shared_ptr<AbstractSocketChannel> TransportAsioImplementation::State::MakeChannel() const {
  // A plain channel keeps its socket out of the loop's reactor while a
  // waiting caller reads it, so that the answer wakes the caller alone.
  std::shared_ptr<AbstractSocketChannel> fresh =
      service->CreateChannel(io, traffic_encryption, /*callers_read=*/true);
  fresh->set_peer_name(host);
  return fresh;
}

void TransportAsioImplementation::State::SetChannel(
    std::shared_ptr<AbstractSocketChannel> replacement) {
  std::shared_ptr<AbstractSocketChannel> old = std::exchange(channel, std::move(replacement));
  std::shared_ptr<ChainReadSide> old_side = std::exchange(
      read_side, channel != nullptr && channel->passes_bytes_through()
                     ? std::make_shared<ChainReadSide>(weak_from_this(), channel.get())
                     : nullptr);
  begun_record_since_ns = 0;
  begun_record_marked = false;
  begun_record_queued = 0;
  if (old == nullptr) return;
  BeginOperation();
  // A replaced channel holds nothing for a sender: its pending wait ends
  // with the shutdown or close below.
  if (old_side != nullptr) old_side->ReleaseKeptForSender(*old);
  if (old_side != nullptr && (old_side->caller_reads || old_side->callers_writing > 0)) {
    // A caller may wait on the descriptor or send on it: it wakes to the
    // shutdown (or its send fails), and the last of them closes the channel
    // when done (closing it now could hand its number to another socket
    // before their next system call).
    old->shut_down();
    old_side->close_deferred = true;
  } else {
    old->close();
  }
  // Released on an I/O thread; handlers that still hold it keep it alive.
  asio::post(io, [self = shared_from_this(), old = std::move(old)]() mutable {
    old.reset();
    self->FinishOperation();
  });
}

void TransportAsioImplementation::State::ReportReadError(const std::error_code& error,
                                                         int64_t generation) {
  if (error == asio::error::eof) {
    ReportReceiveError(TransportInterface::CONNECTION_CLOSED, "Connection failed", generation);
  } else if (error == asio::error::operation_aborted) {
    ReportReceiveError(TransportInterface::CONNECTION_CLOSED, "Connection aborted", generation);
  } else {
    ReportReceiveError(TransportInterface::CONNECTION_FAILED, error.message(), generation);
  }
}

void TransportAsioImplementation::State::ReportReceiveError(TransportError error,
                                                            const std::string& text,
                                                            int64_t generation) {
  // After the records the chain read before it.
  BeginOperation();
  ReceivedRecord report;
  report.error = error;
  report.text = text;
  report.generation = generation;
  DeliverInOrder(TakeTicket(), report);
}

namespace {

// The transports whose records this thread delivers now, innermost first:
// one it delivers for further out on its stack never waits for its turn
// (the turn is its own).
struct DeliveringFor {
  const TransportAsioImplementation::State* state;
  const DeliveringFor* outer;
};
thread_local const DeliveringFor* delivering_for = nullptr;

bool DeliversNow(const TransportAsioImplementation::State* state) {
  for (const DeliveringFor* entry = delivering_for; entry != nullptr; entry = entry->outer) {
    if (entry->state == state) return true;
  }
  return false;
}

// How often a caller waiting for its turn looks whether the transport has
// closed meanwhile.
constexpr int64_t kTurnCheckMs = 50;

}  // namespace

void TransportAsioImplementation::State::DeliverInOrder(uint64_t ticket, ReceivedRecord& record) {
  {
    MutexLock lock(&delivery_mutex);
    if (ticket != next_ticket && ThisThreadReadsFor(this) && !DeliversNow(this)) {
      // A reading caller delivers what it read itself (see the header): it
      // waits for the delivery before its record to end.
      ++turn_waiters;
      if (turn_wait_hook_for_testing != nullptr) turn_wait_hook_for_testing();
      while (ticket != next_ticket && !closed.load() && OwnerListens()) {
        turn_changed.WaitForMilliseconds(&lock, kTurnCheckMs);
      }
      --turn_waiters;
    }
    if (ticket != next_ticket) {
      const uint64_t spread = ticket - next_ticket;
      if (spread >= early.size()) {
        // Wider than ever: a larger ring, each waiting record at its new place.
        size_t size = std::max<size_t>(early.size(), 8);
        while (spread >= size) size *= 2;
        std::vector<EarlyRecord> wider(size);
        for (EarlyRecord& slot : early) {
          if (slot.present) wider[slot.ticket % size] = std::move(slot);
        }
        early = std::move(wider);
      }
      EarlyRecord& slot = early[ticket % early.size()];
      slot.present = true;
      slot.ticket = ticket;
      slot.record = std::move(record);
      return;
    }
  }
  ReceivedRecord next;
  ReceivedRecord* current = &record;
  const DeliveringFor here{this, delivering_for};
  delivering_for = &here;
  struct Restore {
    const DeliveringFor* outer;
    ~Restore() { delivering_for = outer; }
  } restore{here.outer};
  while (true) {
    // No lock is held while the owner runs: it may send, reset or close.
    if (OwnerListens() && receive_handler) {
      const bool failed = current->error != NO_ERROR;
      receive_handler(current->error, current->text, std::move(current->header),
                      std::move(current->message), std::move(current->data),
                      current->generation, NO_RESPONSE_NUMBER,
                      failed ? nullptr : &current->trace);
    }
    FinishOperation();
    MutexLock lock(&delivery_mutex);
    ++next_ticket;
    if (turn_waiters > 0) turn_changed.NotifyAll();
    if (early.empty()) return;
    EarlyRecord& slot = early[next_ticket % early.size()];
    if (!slot.present || slot.ticket != next_ticket) return;
    next = std::move(slot.record);
    slot.present = false;
    current = &next;
  }
}

TransportAsioImplementation::TransportAsioImplementation(std::shared_ptr<AsioService> service,
                                                         const TargetDescriptor& target,
                                                         int32_t connect_timeout_s)
    : service_(std::move(service)),
      state_(std::make_shared<State>(service_.get(), target, connect_timeout_s)) {
  std::shared_ptr<AbstractSocketChannel> channel = state_->MakeChannel();
  lends_reader_role_ = channel->passes_bytes_through();
  MutexLock lock(&state_->mutex);
  state_->SetChannel(std::move(channel));
}

TransportAsioImplementation::~TransportAsioImplementation() {
  // The owner is going away: what completes from here on, also during the
  // wait in Close, no longer calls it.
  state_->detached.store(true);
  Close();
}

void TransportAsioImplementation::AsyncConnect(ConnectCallback connected,
                                               ResolvedCallback resolved,
                                               int64_t /*generation*/) {
  state_->BeginOperation();
  auto attempt = std::make_shared<ConnectAttempt>();
  attempt->connected = std::move(connected);
  attempt->resolved = std::move(resolved);
  attempt->start_ns = NowNs();
  attempt->generation = state_->generation();
  {
    // Started under the mutex, under which Close marks the transport
    // closed and cancels the resolver: a resolve begun during the close
    // would meet its cancel on the resolver from another thread, and one
    // begun after it would go on uncancelled.
    MutexLock lock(&state_->mutex);
    if (!state_->closed.load()) {
      // The resolver runs on its own thread and completes on an I/O thread.
      state_->resolver.async_resolve(
          state_->host, std::to_string(state_->port), asio::ip::tcp::resolver::flags(),
          [state = state_, attempt](const std::error_code& error, Resolved results) {
            OnResolve(state, attempt, error, std::move(results));
          });
      return;
    }
  }
  attempt->connected(CONNECTION_CLOSED, "Connection closed");
  state_->FinishOperation();
}

void TransportAsioImplementation::AsyncSendRequest(std::vector<uint32_t> call_ids,
                                                   Requests requests, SendCallback done) {
  SendRequest(std::move(call_ids), std::move(requests), std::move(done), false);
}

void TransportAsioImplementation::SyncSendRequest(std::vector<uint32_t> call_ids,
                                                  Requests requests, SendCallback done) {
  SendRequest(std::move(call_ids), std::move(requests), std::move(done), true);
}

void TransportAsioImplementation::SyncSendSoleRequests(std::vector<uint32_t> call_ids,
                                                       Requests requests, SendCallback done) {
  SendRequest(std::move(call_ids), std::move(requests), std::move(done), true, /*sole=*/true);
}

void TransportAsioImplementation::ReleaseReadKeptForSender() {
  MutexLock lock(&state_->mutex);
  if (state_->read_side != nullptr) state_->read_side->ReleaseKeptForSender(*state_->channel);
}

void TransportAsioImplementation::SendRequest(std::vector<uint32_t> call_ids, Requests requests,
                                              SendCallback done, bool blocking, bool sole) {
  state_->BeginOperation();
  if (state_->closed.load()) {
    done(call_ids, CONNECTION_CLOSED, "Connection closed", 0);
    state_->FinishOperation();
    return;
  }
  // A send reports the generation it was started in: after a reset, the
  // failure of a write on the dropped connection is an old one.
  const int64_t generation = state_->generation();
  AbstractSocketChannel::ConstBuffers gather = TakeSpareGather();
  for (const std::shared_ptr<ClientRequest>& request : requests) {
    request->AddTraceEvent(blocking ? "rpc::TransportAsioImplementation::SendRequest sync"
                                    : "rpc::TransportAsioImplementation::SendRequest async");
    const SendBuffers& buffers = request->send_buffers();
    CHECK(buffers.size() > 0);
    CHECK(buffers[0].size() >= static_cast<int64_t>(RecordMarker::kSize));
    const RecordMarker marker(buffers[0].get());
    client_metrics::bytes_tx.IncrementBy(static_cast<int64_t>(marker.header_len()) +
                                         marker.message_len() + marker.data_len());
    for (const BufferView& buffer : buffers) {
      MemoryBandwidthMonitor::AddReadBytes(static_cast<uint64_t>(buffer.size()));
      gather.emplace_back(buffer.get(), static_cast<size_t>(buffer.size()));
    }
  }
  std::shared_ptr<AbstractSocketChannel> channel = state_->GetChannel();
  if (channel == nullptr) {
    done(call_ids, CONNECTION_CLOSED, "Connection closed", generation);
    state_->FinishOperation();
    return;
  }
  if (channel->passes_bytes_through()) {
    PendingSend send{std::move(call_ids), std::move(requests), std::move(done), generation,
                     std::move(gather),   nullptr,            nullptr};
    {
      MutexLock lock(&state_->mutex);
      if (state_->channel != channel || state_->closed.load()) {
        lock.unlock();
        CompleteSend(state_, send.call_ids, send.done, generation, asio::error::operation_aborted);
        return;
      }
      send.channel = channel;
      send.side = state_->read_side;
      if (state_->writing) {
        // Another sender writes this connection: it writes this batch next.
        state_->queued_sends.push_back(std::move(send));
        return;
      }
      state_->writing = true;
      if (!blocking) {
        send.side->ReleaseKeptForSender(*channel);
        StartRestWrite(state_, std::move(send));
        return;
      }
      // This thread waits for every call of the batch (and, when it holds
      // the readiness wait already, for every call before them as well):
      // their answers are left to it from before they can arrive.  A
      // worker never reads for a caller.
      if (lends_reader_role_ && (sole || send.side->KeptForThisThread()) &&
          !service_->IsWorkerThread()) {
        const std::thread::id this_thread = std::this_thread::get_id();
        send.keep_read = std::ranges::all_of(
            send.requests, [this_thread](const std::shared_ptr<ClientRequest>& request) {
              return request->waiting_thread() == this_thread;
            });
      }
    }
    // A worker never waits for a loop (it may be its own): the rest of a
    // send the socket does not take whole completes through its handler.
    WriteInOrder(state_, std::move(send), !service_->IsWorkerThread());
    return;
  }
  // TLS: one writer at a time as on a plain channel, so that no two
  // batches (nor a batch and the connect's empty record) mix their records.
  PendingSend send{std::move(call_ids), std::move(requests), std::move(done), generation,
                   std::move(gather),   channel,            nullptr};
  {
    // Started under the mutex, on the current channel only: a reset or
    // close on another thread shuts the channel down under it, and must not
    // meet the write as it starts.
    MutexLock lock(&state_->mutex);
    if (state_->channel != channel || state_->closed.load()) {
      lock.unlock();
      CompleteSend(state_, send.call_ids, send.done, generation, asio::error::operation_aborted);
      return;
    }
    if (state_->writing) {
      state_->queued_sends.push_back(std::move(send));
      return;
    }
    state_->writing = true;
    // A worker never waits on a socket (its loop serves other connections):
    // a synchronous send that reaches one (the next pass of a send that was
    // queued) is written asynchronously.
    if (!blocking || service_->IsWorkerThread()) {
      StartRestWrite(state_, std::move(send));
      return;
    }
  }
  // The stream writes whole records on this thread.
  std::error_code error;
  channel->write(send.gather, error);
  EndSendAndGoOn(state_, std::move(send), error);
}

namespace {

// The empty record's bytes, for every connection: written from here.
const char* EmptyRecord() {
  static const std::array<char, RecordMarker::kSize> record = [] {
    std::array<char, RecordMarker::kSize> bytes{};
    RecordMarker(0, 0, 0).Serialize(bytes.data());
    return bytes;
  }();
  return record.data();
}

// What the record's write reported, when it did so before SendEmptyRPC
// returned.
struct EmptyRecordOutcome {
  bool reported = false;
  TransportInterface::TransportError error = TransportInterface::NO_ERROR;
  std::string text;
};

}  // namespace

// The record is a batch of the send path like any other: it takes the
// `writing` role or waits in the queue behind the sender that holds it, so
// that a caller sending the moment the connection stands cannot mix its
// bytes with the record's (nor be overtaken by it).  On a plain channel it
// goes out on the calling thread, one send that never waits, under the
// guard of the read side's writers: a reset or close meanwhile only shuts
// the socket down and the writer closes it afterwards (closed at once, its
// descriptor's number could be another socket's before the send).  A TLS
// channel's record goes out through its asynchronous write.  What the
// socket does not take at once follows asynchronously, in order.
std::expected<void, std::string> TransportAsioImplementation::SendEmptyRPC() {
  state_->BeginOperation();
  auto outcome = std::make_shared<EmptyRecordOutcome>();
  PendingSend send;
  send.done = [outcome](const std::vector<uint32_t>&, TransportError error,
                        const std::string& text, int64_t) {
    outcome->reported = true;
    outcome->error = error;
    outcome->text = text;
  };
  send.generation = state_->generation();
  send.gather = {asio::const_buffer(EmptyRecord(), RecordMarker::kSize)};
  {
    MutexLock lock(&state_->mutex);
    if (state_->channel != nullptr && !state_->closed.load()) {
      send.channel = state_->channel;
      send.side = state_->read_side;
      if (state_->writing) {
        // Written by the sender ahead of it, right after its own batch.
        state_->queued_sends.push_back(std::move(send));
        return {};
      }
      state_->writing = true;
    }
  }
  if (send.channel == nullptr) {
    state_->FinishOperation();
    return std::unexpected(std::string("No socket"));
  }
  const std::shared_ptr<AbstractSocketChannel> channel = send.channel;
  const bool plain = send.side != nullptr;
  // Every send's completion below ends the operation begun above.
  if (plain) {
    WriteInOrder(state_, std::move(send), /*wait_for_rest=*/false);
  } else {
    if (send_window_hook_for_testing != nullptr) send_window_hook_for_testing();
    StartTlsWrite(state_, std::move(send));
  }
  bool let_go = false;
  {
    MutexLock lock(&state_->mutex);
    let_go = state_->channel != channel || state_->closed.load();
  }
  // Not reported yet: on its way, in order (the rest of a short send, or a
  // TLS write); a failure then ends the connection through its reading.
  if (!outcome->reported || outcome->error == NO_ERROR) return {};
  // A reset or close came first: the shut-down socket refused the record.
  if (let_go) return std::unexpected(std::string("Connection closed"));
  return std::unexpected(outcome->text);
}

int64_t TransportAsioImplementation::BegunRecordWaitingSinceNs() const {
  MutexLock lock(&state_->mutex);
  if (state_->begun_record_since_ns != 0 && state_->begun_record_marked && state_->channel != nullptr) {
    // Its reader sleeps under the low-water mark until the rest is in, so
    // a record arriving slowly shows no progress in the chain: bytes queued
    // on the socket since the last look are its progress.  Asked here only,
    // which the owner's periodic check calls, never per answer.
    std::error_code error;
    const auto queued = static_cast<int64_t>(state_->channel->available(error));
    if (!error && queued > state_->begun_record_queued) {
      state_->begun_record_queued = queued;
      state_->begun_record_since_ns = GetClock()->SteadyCoarseNowNs();
    }
  }
  return state_->begun_record_since_ns;
}

bool TransportAsioImplementation::ReadForWaiter(FunctionRef<bool()> done, int64_t timeout_ms) {
  // A worker never waits on a socket: its loop serves other connections.
  if (!lends_reader_role_ || service_->IsWorkerThread()) return false;
  return ReadChainAsWaiter(state_, done, timeout_ms);
}

void TransportAsioImplementation::WakeReadingCaller() {
  if (lends_reader_role_) WakeChainReader(state_);
}

bool TransportAsioImplementation::ThisThreadReads() const {
  return lends_reader_role_ && ThisThreadReadsChain(state_);
}

void TransportAsioImplementation::SetReceiveHandler(ReceiveHandler handler) {
  state_->receive_handler = std::move(handler);
}

void TransportAsioImplementation::AsyncReset(int64_t* generation, DoneCallback done) {
  *generation = state_->reset_generation.fetch_add(1) + 1;
  std::shared_ptr<AbstractSocketChannel> fresh = state_->MakeChannel();
  {
    MutexLock lock(&state_->mutex);
    state_->SetChannel(std::move(fresh));
    state_->endpoint.reset();
  }
  // Called after the lock is released: the owner may ask the transport again.
  if (done) done();
}

void TransportAsioImplementation::AsyncClose(DoneCallback done) {
  Close();
  if (done) done();
}

void TransportAsioImplementation::Close() {
  {
    MutexLock lock(&state_->mutex);
    if (!state_->closed.exchange(true)) {
      state_->resolver.cancel();
      state_->SetChannel(nullptr);
    }
  }
  // The wait gives pending handlers the chance to finish before the owner
  // goes on; none of them can touch freed memory (they hold the state), so
  // on one of the service's own threads, where they could never finish
  // during the wait, it is skipped.
  if (!service_->IsWorkerThread()) {
    for (int i = 0; i < kCloseWaitSteps && state_->outstanding.load() > 0; ++i) {
      std::this_thread::sleep_for(kCloseWaitStep);
    }
    const int32_t left = state_->outstanding.load();
    if (left > 0) LOG(ERROR) << left << " async operations did not finish";
  }
  MutexLock lock(&state_->mutex);
  state_->connect_timer.cancel();
}

std::string TransportAsioImplementation::GetName() const { return state_->Name(); }

std::expected<std::string, std::string> TransportAsioImplementation::GetEndpointAddress() const {
  MutexLock lock(&state_->mutex);
  if (!state_->endpoint.has_value()) return std::unexpected(std::string("No endpoint"));
  try {
    return state_->endpoint->address().to_string();
  } catch (const std::exception& error) {
    return std::unexpected(std::string("Endpoint address could not be received: ") +
                           error.what());
  }
}

std::expected<uint16_t, std::string> TransportAsioImplementation::GetEndpointPort() const {
  MutexLock lock(&state_->mutex);
  if (!state_->endpoint.has_value()) return std::unexpected(std::string("No endpoint"));
  return state_->endpoint->port();
}

namespace {

// A question for the current channel, or "No socket" without one.
template <typename Result, typename Question>
Result AskChannel(const State& state, Question question) {
  MutexLock lock(&state.mutex);
  if (state.channel == nullptr) return std::unexpected(std::string("No socket"));
  return question(*state.channel);
}

}  // namespace

std::expected<std::string, std::string> TransportAsioImplementation::GetRemoteAddress() const {
  return AskChannel<std::expected<std::string, std::string>>(
      *state_, [](AbstractSocketChannel& channel) { return channel.remote_address(); });
}

std::expected<uint16_t, std::string> TransportAsioImplementation::GetRemotePort() const {
  return AskChannel<std::expected<uint16_t, std::string>>(
      *state_, [](AbstractSocketChannel& channel) { return channel.remote_port(); });
}

std::expected<std::string, std::string> TransportAsioImplementation::GetLocalAddress() const {
  return AskChannel<std::expected<std::string, std::string>>(
      *state_, [](AbstractSocketChannel& channel) { return channel.local_address(); });
}

std::expected<uint16_t, std::string> TransportAsioImplementation::GetLocalPort() const {
  return AskChannel<std::expected<uint16_t, std::string>>(
      *state_, [](AbstractSocketChannel& channel) { return channel.local_port(); });
}

std::expected<std::string, std::string> TransportAsioImplementation::GetSocketId() const {
  return AskChannel<std::expected<std::string, std::string>>(
      *state_, [](AbstractSocketChannel& channel) { return channel.native_handle_string(); });
}

std::expected<ChannelSecurityInformation, std::string>
TransportAsioImplementation::GetChannelSecurityInformation() const {
  return AskChannel<std::expected<ChannelSecurityInformation, std::string>>(
      *state_, [](AbstractSocketChannel& channel) { return channel.security_information(); });
}

void TransportAsioImplementation::PostAsioWork(std::function<void()> work) {
  CHECK(work) << "work";
  asio::post(state_->io, std::move(work));
}

int32_t TransportAsioImplementation::outstanding_operations() const {
  return state_->outstanding.load();
}

}  // namespace velmora::rpc

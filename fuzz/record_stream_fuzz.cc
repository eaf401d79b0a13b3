// The record stream as a peer may send it: arbitrary bytes, cut at
// arbitrary points, read by both readers of the network clients.
//
//   - The transport's reading chain, through a channel that hands out
//     exactly the cuts (each read gets at most the next cut, its
//     completion on an I/O thread; the stream's end is the peer's close).
//     In its polled form the channel behaves as a plain socket does for the
//     chain: readiness waits and receives that never wait (one of them into
//     a record's rest and the spare chunk behind it), some of which find
//     nothing, and optionally a waiting caller that takes the reader role
//     whenever the chain waits.  Every outcome is records or an error: the
//     records delivered are the whole records of a plain reading of the
//     stream, in order, byte for byte, then exactly one error (the limit,
//     or the close), and the chain finishes all of its work.
//   - The default client's connection, against a loopback peer that writes
//     the cuts one by one and then closes: its one request completes
//     exactly once, and the connection closes cleanly.
//
// Input: byte 0 picks the number of cut lengths (1 to 8, its low three
// bits), the polled form (bit 3), a waiting caller in the polled form
// (bit 4) and whether drained records are delivered through the I/O context
// (bit 7); the cut lengths follow (1 to 256 bytes each, repeated over the
// stream; in the polled form a 0 makes that receive find nothing, never
// twice in a row); the rest is the stream.  The reserve ahead of a record's
// bytes is the smallest there is, so that records beyond it (a few KiB)
// grow as their bytes arrive.

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/global_constant.h"
#include "fuzz/fuzz_target.h"
#include "net/abstract_socket_channel.h"
#include "net/asio_service.h"
#include "net/client_connection.h"
#include "net/client_request.h"
#include "net/client_request_data.h"
#include "net/endpoint_monitor.h"
#include "net/global_buffer_pool.h"
#include "net/record_marker.h"
#include "net/ssl_options.h"
#include "net/target_descriptor.h"
#include "net/transport_asio_implementation.h"
#include "net/transport_asio_state.h"
#include "pbrpc/RPC.pb.h"
#include "threads/mutex.h"

#if defined(__has_include)
#if __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
#define VELMORA_RECORD_STREAM_LSAN 1
#endif
#endif

namespace {

using velmora::BufferView;
using velmora::rpc::AbstractSocketChannel;
using velmora::rpc::TransportInterface;

constexpr uint64_t kRecordStreamLimit = 1ULL << 30;

// The stream and its cuts, handed out read by read.
class CutStream {
 public:
  // `cuts` of 0 are receives that find nothing (TakeOrBlock).
  CutStream(std::string bytes, std::vector<size_t> cuts)
      : bytes_(std::move(bytes)), cuts_(std::move(cuts)) {}

  // The next piece for a buffer of `room` bytes: at most the next cut.
  size_t Take(char* into, size_t room) {
    const size_t cut = std::max<size_t>(cuts_[next_cut_++ % cuts_.size()], 1);
    const size_t n = std::min({room, cut, bytes_.size() - position_});
    std::memcpy(into, bytes_.data() + position_, n);
    position_ += n;
    return n;
  }
  // The next piece spread over `count` buffers in turn, or nothing (false)
  // where the next cut is a receive that finds nothing; never two of those
  // in a row, so that every wait is followed by bytes or the end.
  bool TakeOrBlock(const asio::mutable_buffer* buffers, size_t count, size_t* taken) {
    size_t cut = cuts_[next_cut_++ % cuts_.size()];
    if (cut == 0 && !blocked_last_) {
      blocked_last_ = true;
      return false;
    }
    blocked_last_ = false;
    cut = std::max<size_t>(cut, 1);
    *taken = 0;
    for (size_t i = 0; i < count && cut > 0; ++i) {
      const size_t n = std::min({buffers[i].size(), cut, bytes_.size() - position_});
      if (n == 0) continue;
      std::memcpy(buffers[i].data(), bytes_.data() + position_, n);
      position_ += n;
      *taken += n;
      cut -= n;
    }
    return true;
  }
  bool ended() const { return position_ == bytes_.size(); }
  size_t left() const { return bytes_.size() - position_; }
  size_t next_cut() { return cuts_[next_cut_++ % cuts_.size()]; }
  const std::string& bytes() const { return bytes_; }

 private:
  const std::string bytes_;
  const std::vector<size_t> cuts_;
  size_t position_ = 0;
  size_t next_cut_ = 0;
  bool blocked_last_ = false;
};

// A channel over a CutStream: the reads the chain uses; everything else
// refuses.  The chain reads one thing at a time, so the stream needs no
// lock of its own beyond the one that orders the close.  `polled`: the
// channel passes bytes through, so the chain waits for readiness and then
// receives without waiting, as on a plain socket; the stream is always
// readable (bytes or its end), so every wait completes at once, on the I/O
// thread.
class CutStreamChannel : public AbstractSocketChannel {
 public:
  CutStreamChannel(asio::io_context& io, CutStream* stream, bool polled)
      : io_(io), stream_(stream), polled_(polled) {}

  void async_connect(const Endpoint&, ConnectHandler handler) override {
    asio::post(io_, [handler] { handler(asio::error::operation_not_supported); });
  }
  void async_read(const MutableBuffers&, IoHandler handler) override { Refuse(handler); }
  void async_read(const asio::mutable_buffer&, IoHandler handler) override { Refuse(handler); }
  size_t read(const MutableBuffers&, std::error_code& error) override { return Refused(error); }
  size_t read(const asio::mutable_buffer&, std::error_code& error) override {
    return Refused(error);
  }
  size_t read_some(const MutableBuffers&, std::error_code& error) override {
    return Refused(error);
  }
  size_t read_some(const asio::mutable_buffer& buffer, std::error_code& error) override {
    return ReadPiece(buffer, error);
  }
  void async_read_some(const MutableBuffers&, IoHandler handler) override { Refuse(handler); }
  void async_read_some(const asio::mutable_buffer& buffer, IoHandler handler) override {
    std::error_code error;
    const size_t n = ReadPiece(buffer, error);
    asio::post(io_, [handler, error, n] { handler(error, n); });
  }
  void async_write(const ConstBuffers&, IoHandler handler) override { Refuse(handler); }
  size_t write(const ConstBuffers&, std::error_code& error) override { return Refused(error); }
  size_t available(std::error_code& error) override {
    error.clear();
    std::lock_guard lock(mutex_);
    return closed_ ? 0 : stream_->left();
  }
  std::expected<uint16_t, std::string> local_port() override { return Unknown(); }
  std::expected<std::string, std::string> local_address() override { return Unknown(); }
  std::expected<uint16_t, std::string> remote_port() override { return Unknown(); }
  std::expected<std::string, std::string> remote_address() override { return Unknown(); }
  std::expected<std::string, std::string> native_handle_string() override { return "-1"; }
  std::expected<velmora::ChannelSecurityInformation, std::string> security_information()
      override {
    return velmora::ChannelSecurityInformation();
  }
  void close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

  bool passes_bytes_through() const override { return polled_; }
  void async_wait_readable(std::shared_ptr<void> owner, WaitHandler handler) override {
    asio::post(io_, [owner = std::move(owner), handler] {
      handler(owner.get(), std::error_code());
    });
  }
  size_t try_read_some(const asio::mutable_buffer& buffer, std::error_code& error) override {
    return try_read_scattered(&buffer, 1, error);
  }
  size_t try_read_scattered(const asio::mutable_buffer* buffers, size_t count,
                            std::error_code& error) override {
    std::lock_guard lock(mutex_);
    error.clear();
    size_t asked = 0;
    for (size_t i = 0; i < count; ++i) asked += buffers[i].size();
    if (closed_) {
      error = asio::error::bad_descriptor;
      return 0;
    }
    // A socket shut down reads as ended, as one whose peer closed.
    if (stream_->ended() || shut_) {
      if (asked > 0) error = asio::error::eof;
      return 0;
    }
    if (asked == 0) return 0;
    size_t taken = 0;
    if (!stream_->TakeOrBlock(buffers, count, &taken)) error = asio::error::would_block;
    return taken;
  }
  Readiness wait_readable(int64_t /*timeout_ms*/, int /*wake_fd*/) override {
    return Readiness::kReadable;
  }
  void shut_down() override {
    std::lock_guard lock(mutex_);
    shut_ = true;
  }

 private:
  static std::unexpected<std::string> Unknown() { return std::unexpected(std::string("none")); }
  void Refuse(const IoHandler& handler) {
    asio::post(io_, [handler] { handler(asio::error::operation_not_supported, 0); });
  }
  static size_t Refused(std::error_code& error) {
    error = asio::error::operation_not_supported;
    return 0;
  }
  size_t ReadPiece(const asio::mutable_buffer& buffer, std::error_code& error) {
    std::lock_guard lock(mutex_);
    error.clear();
    if (closed_) {
      error = asio::error::operation_aborted;
      return 0;
    }
    if (stream_->ended()) {
      error = asio::error::eof;
      return 0;
    }
    return stream_->Take(static_cast<char*>(buffer.data()), buffer.size());
  }

  asio::io_context& io_;
  CutStream* const stream_;
  const bool polled_;
  std::mutex mutex_;
  bool closed_ = false;
  bool shut_ = false;
};

struct Segments {
  std::string header, message, data;
  bool operator==(const Segments&) const = default;
};

// The plain reading: the whole records of the stream, and whether it ends
// with a marker beyond the limit (else with the close).
std::vector<Segments> PlainRecords(const std::string& stream, bool* over_limit) {
  std::vector<Segments> records;
  size_t offset = 0;
  *over_limit = false;
  while (stream.size() - offset >= velmora::rpc::RecordMarker::kSize) {
    const velmora::rpc::RecordMarker marker(stream.data() + offset);
    const uint64_t h = marker.header_len(), m = marker.message_len(), d = marker.data_len();
    if (h + m + d > kRecordStreamLimit) {
      *over_limit = true;
      break;
    }
    const size_t start = offset + velmora::rpc::RecordMarker::kSize;
    if (stream.size() - start < h + m + d) break;
    records.push_back({stream.substr(start, h), stream.substr(start + h, m),
                       stream.substr(start + h + m, d)});
    offset = start + h + m + d;
  }
  return records;
}

struct Shared {
  Shared() {
    if (!velmora::ScopedGlobalBufferPool::IsActive()) {
      pool.emplace(velmora::ScopedGlobalBufferPool::kHeapAllocator);
    }
    service = std::make_shared<velmora::rpc::AsioService>(nullptr, 1);
    monitor = std::make_shared<velmora::rpc::EndpointMonitor>(
        std::make_shared<velmora::rpc::AsioService>(nullptr, 1), 20'000, 15'000);
    velmora::SetGlobalConstant("transport_asio_record_reserve_size", "4096");
  }
  // The pool first: made before, and never destroyed before, what holds its
  // buffers.
  std::optional<velmora::ScopedGlobalBufferPool> pool;
  std::shared_ptr<velmora::rpc::AsioService> service;
  std::shared_ptr<velmora::rpc::EndpointMonitor> monitor;
  // The default client's connection runs here, on the fuzzing thread; one
  // for all inputs (each new one would start a resolver thread of its own).
  asio::io_context io;
  // The peer's one port: a new one per input would leave a monitored
  // endpoint per input behind, until the monitor's next refresh.
  asio::ip::tcp::acceptor acceptor{io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

Shared& TheShared() {
  // Made during the first input, and kept: its buffer pool holds its free
  // buffers behind tagged pointers, which the leak checker that libFuzzer
  // runs after an input cannot follow.
  static Shared* shared = [] {
#ifdef VELMORA_RECORD_STREAM_LSAN
    __lsan::ScopedDisabler not_a_leak;
#endif
    return new Shared();
  }();
  return *shared;
}

void ReadThroughTransport(const std::string& bytes, const std::vector<size_t>& cuts,
                          bool post_deliveries, bool polled, bool caller_reads) {
  Shared& shared = TheShared();
  velmora::SetGlobalConstant("transport_asio_high_throughput_ns",
                             post_deliveries ? "0" : "1000000000");
  CutStream stream(bytes, cuts);
  auto state = std::make_shared<velmora::rpc::TransportAsioImplementation::State>(
      shared.service.get(), velmora::rpc::TargetDescriptor("127.0.0.1", 1, "fuzz", false, false),
      10);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Segments> delivered;
  std::vector<std::string> errors;
  state->receive_handler = [&](TransportInterface::TransportError error, const std::string& text,
                               BufferView header, BufferView message, BufferView data, int64_t,
                               int32_t, velmora::TraceEventList*) {
    std::lock_guard lock(mutex);
    if (error != TransportInterface::NO_ERROR) {
      VELMORA_FUZZ_CHECK(record_stream, header.empty() && message.empty() && data.empty(), text);
      errors.push_back(std::to_string(error) + " " + text);
    } else {
      VELMORA_FUZZ_CHECK(record_stream, errors.empty(), "a record after the error");
      auto text_of = [](const BufferView& view) {
        return std::string(view.get() == nullptr ? "" : view.get(),
                           static_cast<size_t>(view.size()));
      };
      delivered.push_back({text_of(header), text_of(message), text_of(data)});
    }
    changed.notify_all();
  };
  {
    auto channel =
        std::make_shared<CutStreamChannel>(shared.service->io_context(), &stream, polled);
    velmora::MutexLock lock(&state->mutex);
    state->SetChannel(channel);
  }
  velmora::rpc::StartReading(state, false, 0);
  if (caller_reads) {
    // This thread takes the reader role whenever the chain waits, and reads
    // until the chain ends; the I/O thread reads whenever it does not.
    auto ended = [&] {
      std::lock_guard lock(mutex);
      return !errors.empty();
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ended()) {
      VELMORA_FUZZ_CHECK(record_stream, std::chrono::steady_clock::now() < deadline,
                         "the chain never ended under a reading caller");
      if (!velmora::rpc::ReadChainAsWaiter(state, ended, 20'000)) std::this_thread::yield();
    }
    VELMORA_FUZZ_CHECK(record_stream,
                       velmora::rpc::TransportAsioImplementation::CallersReadingNow() == 0,
                       "the reader role was not given back");
  }
  {
    std::unique_lock lock(mutex);
    VELMORA_FUZZ_CHECK(record_stream,
                       changed.wait_for(lock, std::chrono::seconds(20),
                                        [&] { return !errors.empty(); }),
                       "the chain never ended");
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (state->outstanding.load() > 0) {
    VELMORA_FUZZ_CHECK(record_stream, std::chrono::steady_clock::now() < deadline,
                       "work left behind");
    std::this_thread::yield();
  }
  {
    velmora::MutexLock lock(&state->mutex);
    state->SetChannel(nullptr);
  }
  while (state->outstanding.load() > 0) std::this_thread::yield();
  bool over_limit = false;
  const std::vector<Segments> expected = PlainRecords(bytes, &over_limit);
  std::lock_guard lock(mutex);
  VELMORA_FUZZ_CHECK(record_stream, errors.size() == 1, std::to_string(errors.size()) + " errors");
  VELMORA_FUZZ_CHECK(record_stream, delivered == expected,
                     std::to_string(delivered.size()) + " records for " +
                         std::to_string(expected.size()));
  const std::string expected_error =
      over_limit ? std::to_string(TransportInterface::CONNECTION_FAILED) + " Record of"
                 : std::to_string(TransportInterface::CONNECTION_CLOSED) + " Connection failed";
  VELMORA_FUZZ_CHECK(record_stream, errors[0].starts_with(expected_error), errors[0]);
}

// Counts the completions of the one request.
class CountingCompletion : public velmora::rpc::ClientRequestCallback {
 public:
  void Finish(BufferView, BufferView, BufferView, bool) override { ++completions; }
  void OnInterimResponse(BufferView, BufferView, BufferView, bool) override {}
  void OnError(const velmora::pbrpc::RPCHeader_ErrorResponse&, bool, bool) override {
    ++completions;
  }
  int completions = 0;
};

void ReadThroughClientConnection(const std::string& bytes, const std::vector<size_t>& cuts) {
  Shared& shared = TheShared();
  // Everything on this thread: the connection, its peer and their handlers.
  asio::io_context& io = shared.io;
  asio::ip::tcp::acceptor& acceptor = shared.acceptor;
  const uint16_t port = acceptor.local_endpoint().port();
  const velmora::rpc::TargetDescriptor target("127.0.0.1", port, "fuzz", false, false);
  // The client's I/O mutex: the connection's handlers take it, and so do
  // the calls made here between runs of the loop.
  velmora::Mutex io_mutex;
  auto connection = std::make_shared<velmora::rpc::ClientConnection>(
      target, io, 10'000'000'000, 1'000'000'000, std::make_shared<velmora::rpc::SSLOptions>(),
      shared.monitor, nullptr, &io_mutex);
  velmora::pbrpc::RPCHeaderChecksum message;
  message.set_crc_iscsi(1);
  velmora::rpc::ClientRequestData request_data(1, 1, 7, 7, nullptr, &message, {}, 0, false, 0);
  VELMORA_FUZZ_CHECK(record_stream, request_data.SerializeToInternalBuffer(), "request");
  CountingCompletion completion;
  auto request = std::make_shared<velmora::rpc::ClientRequest>(
      target, 7, 0, false, request_data.GetSendBuffers(), 30'000, &completion, nullptr);
  request->RequestSent();

  // The peer: takes the connection, writes the cuts one by one, closes.
  CutStream stream(bytes, cuts);
  asio::ip::tcp::socket peer(io);
  std::vector<char> piece;
  std::function<void()> write_next = [&] {
    if (stream.ended()) {
      std::error_code ignored;
      peer.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      peer.close(ignored);
      return;
    }
    // At most about 16 writes per input keep the round trips few.
    piece.resize(std::max(stream.next_cut(), stream.bytes().size() / 16 + 1));
    piece.resize(stream.Take(piece.data(), piece.size()));
    asio::async_write(peer, asio::buffer(piece), [&](const std::error_code& error, size_t) {
      if (error) {
        std::error_code ignored;
        peer.close(ignored);
        return;
      }
      write_next();
    });
  };
  acceptor.async_accept(peer, [&](const std::error_code& error) {
    if (error) return;
    // Each cut goes out at once, not held back for the previous one's
    // acknowledgement.
    std::error_code ignored;
    peer.set_option(asio::ip::tcp::no_delay(true), ignored);
    write_next();
  });
  {
    velmora::MutexLock lock(&io_mutex);
    connection->QueueRequest(request);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (completion.completions == 0) {
    VELMORA_FUZZ_CHECK(record_stream, std::chrono::steady_clock::now() < deadline,
                       "the request never completed");
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  {
    velmora::MutexLock lock(&io_mutex);
    connection->CloseConnection(velmora::pbrpc::NETWORK_ERROR, "fuzz input done");
  }
  while (!connection->IsFullyClosed()) {
    VELMORA_FUZZ_CHECK(record_stream, std::chrono::steady_clock::now() < deadline,
                       "the connection never closed");
    // Run out of work is stopped: a handler posted since needs a restart.
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  VELMORA_FUZZ_CHECK(record_stream, completion.completions == 1,
                     std::to_string(completion.completions) + " completions");
  std::error_code ignored;
  peer.close(ignored);
  connection.reset();
  // Nothing of this input may run in the next one.
  while (true) {
    io.restart();
    if (io.poll() == 0) break;
  }
}

}  // namespace

VELMORA_FUZZ_TARGET(record_stream) {
  if (size < 1) return 0;
  const size_t cut_count = (data[0] & 0x07) + 1;
  const bool polled = (data[0] & 0x08) != 0;
  const bool caller_reads = polled && (data[0] & 0x10) != 0;
  const bool post_deliveries = (data[0] & 0x80) != 0;
  if (size < 1 + cut_count) return 0;
  std::vector<size_t> cuts;
  for (size_t i = 0; i < cut_count; ++i) {
    // In the polled form a 0 is a receive that finds nothing.
    cuts.push_back(polled && data[1 + i] == 0 ? 0 : size_t{data[1 + i]} + 1);
  }
  const std::string bytes(reinterpret_cast<const char*>(data) + 1 + cut_count,
                          size - 1 - cut_count);
  ReadThroughTransport(bytes, cuts, post_deliveries, polled, caller_reads);
  ReadThroughClientConnection(bytes, cuts);
  return 0;
}

#undef VELMORA_RECORD_STREAM_LSAN

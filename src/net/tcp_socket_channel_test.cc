// The plain socket channels over real loopback sockets, the asio one
// (TCPSocketChannel) and the one with a poller of its own
// (PolledSocketChannel): connecting, gathering writes and reads, end of
// stream, aborts by close, endpoint texts and the plaintext connection
// gauge; and the polled channel's readiness wait (held, armed from one
// wait to the next, and ended with its I/O context).

#include "net/polled_socket_channel.h"
#include "net/tcp_socket_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "metrics/counter_metrics.h"
#include "net/asio_service.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/pipe_signal.h"

namespace velmora::rpc {
namespace {

using ::testing::StartsWith;

int64_t PlaintextConnections() {
  return MetricByName<GaugeMetric>("/rpc_client/connections_plaintext")->Value();
}

struct IoResult {
  std::error_code error;
  std::size_t bytes = 0;
  bool on_worker = false;
};

// Collects one completion; Get waits for it, bounded.
class Completion {
 public:
  AbstractSocketChannel::IoHandler Io(AsioService* service) {
    return [this, service](const std::error_code& error, std::size_t bytes) {
      promise_.set_value({error, bytes, service->IsWorkerThread()});
    };
  }
  AbstractSocketChannel::ConnectHandler Connect(AsioService* service) {
    return [this, service](const std::error_code& error) {
      promise_.set_value({error, 0, service->IsWorkerThread()});
    };
  }
  IoResult Get() {
    auto future = promise_.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
  }

 private:
  std::promise<IoResult> promise_;
};

// A blocking loopback peer on a free port.
class LoopbackPeer {
 public:
  LoopbackPeer()
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        socket_(io_) {}
  AbstractSocketChannel::Endpoint endpoint() const { return acceptor_.local_endpoint(); }
  asio::ip::tcp::socket& Accept() {
    acceptor_.accept(socket_);
    return socket_;
  }
  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket socket_;
};

// A loopback listener whose accept queue is full (a backlog of 0 holds the
// one connection made here, never accepted): the kernel drops further
// handshakes, so a connect to it stays pending.  An address that no route
// reaches does not do that everywhere (a network that answers every address
// completes the connect).
class FullBacklogListener {
 public:
  FullBacklogListener() : acceptor_(io_), queued_(io_) {
    const asio::ip::tcp::endpoint any_port(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(any_port.protocol());
    acceptor_.bind(any_port);
    acceptor_.listen(0);
    queued_.connect(acceptor_.local_endpoint());
  }
  AbstractSocketChannel::Endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket queued_;
};

// Until `bytes` can be read from `channel` at once, bounded.
bool WaitForAvailable(AbstractSocketChannel& channel, std::size_t bytes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::error_code error;
  while (channel.available(error) < bytes) {
    if (error || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Both plain channels: the parameter says whether the channel is the polled
// one.
class TcpSocketChannelTest : public ::testing::TestWithParam<bool> {
 protected:
  std::shared_ptr<AbstractSocketChannel> Create(AsioService& service) {
    return CreateSocketChannel(service.io_context(), nullptr, false, GetParam());
  }
  std::shared_ptr<AbstractSocketChannel> Create() { return Create(service_); }

  std::shared_ptr<AbstractSocketChannel> Connected(LoopbackPeer& peer) {
    auto channel = Create();
    Completion connected;
    channel->async_connect(peer.endpoint(), connected.Connect(&service_));
    peer.Accept();
    const IoResult result = connected.Get();
    EXPECT_FALSE(result.error) << result.error.message();
    EXPECT_TRUE(result.on_worker);
    return channel;
  }

  AsioService service_{nullptr, 2};
};

TEST_P(TcpSocketChannelTest, MovesBytesBothWaysAndCountsTheConnection) {
  const int64_t before = PlaintextConnections();
  LoopbackPeer peer;
  auto channel = Connected(peer);
  if (GetParam()) {
    EXPECT_NE(dynamic_cast<PolledSocketChannel*>(channel.get()), nullptr);
  } else {
    EXPECT_NE(dynamic_cast<TCPSocketChannel*>(channel.get()), nullptr);
  }
  EXPECT_EQ(PlaintextConnections(), before + 1);

  // A gathering write of three pieces arrives as one stream.
  const std::string a = "marker-", b = "header-", c(100000, 'd');
  Completion written;
  channel->async_write({asio::buffer(a), asio::buffer(b), asio::buffer(c)}, written.Io(&service_));
  std::string received(a.size() + b.size() + c.size(), '\0');
  asio::read(peer.socket(), asio::buffer(received));
  const IoResult write_result = written.Get();
  EXPECT_FALSE(write_result.error);
  EXPECT_EQ(write_result.bytes, received.size());
  EXPECT_EQ(received, a + b + c);

  // Transfer-all reads fill every buffer, read_some takes what is there.
  // A read whose bytes are there at once still completes on a worker.
  asio::write(peer.socket(), asio::buffer(std::string("0123456789abcdef")));
  ASSERT_TRUE(WaitForAvailable(*channel, 16));
  char first[4], second[6];
  Completion read;
  channel->async_read({asio::buffer(first), asio::buffer(second)}, read.Io(&service_));
  const IoResult read_result = read.Get();
  EXPECT_EQ(read_result.bytes, 10u);
  EXPECT_TRUE(read_result.on_worker);
  EXPECT_EQ(std::string(first, 4) + std::string(second, 6), "0123456789");
  std::error_code error;
  char rest[64];
  EXPECT_EQ(channel->read(asio::buffer(rest, 2), error), 2u);
  EXPECT_FALSE(error);
  // The remaining four bytes are on the socket by now.
  EXPECT_EQ(channel->available(error), 4u);
  EXPECT_EQ(channel->read_some(asio::buffer(rest), error), 4u);
  EXPECT_EQ(std::string(rest, 4), "cdef");

  // The endpoints as each side sees them.
  EXPECT_EQ(channel->remote_port().value(), peer.endpoint().port());
  EXPECT_EQ(channel->remote_address().value(), "127.0.0.1");
  EXPECT_EQ(channel->local_port().value(), peer.socket().remote_endpoint().port());
  EXPECT_EQ(channel->local_address().value(), "127.0.0.1");
  EXPECT_NE(channel->native_handle_string().value(), "-1");
  const ChannelSecurityInformation security = channel->security_information().value();
  EXPECT_EQ(security.mode, SecurityMode::kPlaintext);
  EXPECT_TRUE(security.transport_security.cipher.empty());
  EXPECT_TRUE(security.transport_security.peer_cert.empty());
  EXPECT_FALSE(security.data_encryption);

  channel->close();
  EXPECT_EQ(PlaintextConnections(), before);
  channel->close();
  EXPECT_EQ(PlaintextConnections(), before);
  EXPECT_EQ(channel->native_handle_string().value(), "-1");
  EXPECT_THAT(channel->remote_address().error(), StartsWith("remote_endpoint: "));
  EXPECT_THAT(channel->local_port().error(), StartsWith("local_endpoint: "));
  EXPECT_EQ(channel->read_some(asio::buffer(rest), error), 0u);
  EXPECT_EQ(error, asio::error::bad_descriptor);
}

TEST_P(TcpSocketChannelTest, EmptyTransfersCompleteAtOnce) {
  LoopbackPeer peer;
  auto channel = Connected(peer);
  Completion read;
  channel->async_read(AbstractSocketChannel::MutableBuffers{asio::mutable_buffer()},
                      read.Io(&service_));
  const IoResult result = read.Get();
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.bytes, 0u);
  EXPECT_TRUE(result.on_worker);
  std::error_code error;
  EXPECT_EQ(channel->write({}, error), 0u);
  EXPECT_FALSE(error);
  channel->close();
}

TEST_P(TcpSocketChannelTest, PeerClosingEndsAPendingReadWithEndOfStream) {
  LoopbackPeer peer;
  auto channel = Connected(peer);
  char buffer[16];
  Completion read;
  channel->async_read(asio::buffer(buffer), read.Io(&service_));
  asio::write(peer.socket(), asio::buffer(std::string("abc")));
  peer.socket().close();
  const IoResult result = read.Get();
  EXPECT_EQ(result.error, asio::error::eof);
  EXPECT_EQ(result.bytes, 3u);
  channel->close();
}

TEST_P(TcpSocketChannelTest, CloseAbortsPendingOperations) {
  LoopbackPeer peer;
  auto channel = Connected(peer);
  char buffer[16];
  Completion read;
  channel->async_read_some(asio::buffer(buffer), read.Io(&service_));
  channel->close();
  EXPECT_EQ(read.Get().error, asio::error::operation_aborted);

  // A connect that cannot finish is aborted as well.
  const int64_t before = PlaintextConnections();
  FullBacklogListener full;
  auto pending = Create();
  Completion connect;
  pending->async_connect(full.endpoint(), connect.Connect(&service_));
  pending->close();
  const IoResult result = connect.Get();
  EXPECT_TRUE(result.error);
  EXPECT_EQ(PlaintextConnections(), before);
}

TEST_P(TcpSocketChannelTest, RefusedConnectCountsNothingAndTheChannelConnectsAgain) {
  const int64_t before = PlaintextConnections();
  AbstractSocketChannel::Endpoint refused;
  {
    LoopbackPeer gone;
    refused = gone.endpoint();
  }
  auto channel = Create();
  Completion failed;
  channel->async_connect(refused, failed.Connect(&service_));
  EXPECT_EQ(failed.Get().error, asio::error::connection_refused);
  EXPECT_EQ(PlaintextConnections(), before);

  // After close a plain channel opens a fresh socket and counts again.
  channel->close();
  LoopbackPeer peer;
  Completion connected;
  channel->async_connect(peer.endpoint(), connected.Connect(&service_));
  peer.Accept();
  EXPECT_FALSE(connected.Get().error);
  EXPECT_EQ(PlaintextConnections(), before + 1);
  channel->close();
  EXPECT_EQ(PlaintextConnections(), before);
}

TEST_P(TcpSocketChannelTest, ClosedBeforeItsConnectCompletesIsNotCounted) {
  const int64_t before = PlaintextConnections();
  LoopbackPeer peer;
  // The service's only worker is held, so the connect completion waits in
  // the queue while the channel is closed.
  AsioService one(nullptr, 1);
  std::promise<void> release;
  std::promise<void> held;
  asio::post(one.io_context(), [&] {
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  auto channel = Create(one);
  Completion connect;
  channel->async_connect(peer.endpoint(), connect.Connect(&one));
  peer.Accept();
  channel->close();
  release.set_value();
  connect.Get();
  EXPECT_EQ(PlaintextConnections(), before);
}

// A peer that reset the connection: every way of writing fails with an
// error once the socket knows, and none raises SIGPIPE (which would end a
// process that has not ignored it).  After the reset's ECONNRESET each write
// meets EPIPE, which only MSG_NOSIGNAL keeps from raising the signal.
TEST_P(TcpSocketChannelTest, WritesToAPeerThatResetTheConnectionFailWithoutAPipeSignal) {
  testing_support::ScopedPipeSignalCount pipe_signals;
  ASSERT_TRUE(pipe_signals.installed());
  LoopbackPeer peer;
  auto channel = Connected(peer);
  peer.socket().set_option(asio::socket_base::linger(true, 0));
  peer.socket().close();
  const std::string data(64 * 1024, 'x');
  std::error_code error;
  for (int i = 0; i < 1000 && !error; ++i) channel->write({asio::buffer(data)}, error);
  ASSERT_TRUE(error);
  channel->write({asio::buffer(data)}, error);
  EXPECT_EQ(error, asio::error::broken_pipe) << error.message();
  channel->try_write_some({asio::buffer(data)}, error);
  EXPECT_EQ(error, asio::error::broken_pipe) << error.message();
  Completion written;
  channel->async_write({asio::buffer(data)}, written.Io(&service_));
  const IoResult result = written.Get();
  EXPECT_EQ(result.error, asio::error::broken_pipe) << result.error.message();
  EXPECT_EQ(pipe_signals.raised(), 0);
  channel->close();
}

INSTANTIATE_TEST_SUITE_P(Plain, TcpSocketChannelTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Polled" : "Asio";
                         });

// A readiness wait's completion, kept by its owner.
struct ReadinessSeen {
  static void Handler(void* owner, const std::error_code& error) {
    static_cast<ReadinessSeen*>(owner)->seen.set_value(error);
  }
  std::promise<std::error_code> seen;
};

// The polled channel alone.
class PolledSocketChannelTest : public TcpSocketChannelTest {};

// While the readiness wait is held (a caller reads the socket itself),
// bytes that arrive do not complete it, and a write started meanwhile still
// completes: only the read side is held back.  Released, the wait completes
// for the bytes already there, which every read then sees.  A held wait that
// a close ends completes aborted.
TEST_P(PolledSocketChannelTest, AHeldReadinessWaitCompletesOnlyOnceReleased) {
  LoopbackPeer peer;
  auto channel = Connected(peer);
  auto readiness = std::make_shared<ReadinessSeen>();
  std::future<std::error_code> woke = readiness->seen.get_future();
  channel->async_wait_readable(readiness, &ReadinessSeen::Handler);
  channel->hold_readable_wait(true);
  asio::write(peer.socket(), asio::buffer(std::string("abc")));
  ASSERT_TRUE(WaitForAvailable(*channel, 3));

  // Larger than the socket buffers take at once: the write waits for the
  // peer to read, on the I/O thread, after the bytes above arrived.
  const std::string large(8 << 20, 'w');
  Completion written;
  channel->async_write({asio::buffer(large)}, written.Io(&service_));
  std::string echoed(large.size(), '\0');
  std::thread reader([&] { asio::read(peer.socket(), asio::buffer(echoed)); });
  const IoResult write_result = written.Get();
  reader.join();
  EXPECT_FALSE(write_result.error);
  EXPECT_EQ(write_result.bytes, large.size());
  EXPECT_EQ(woke.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  channel->hold_readable_wait(false);
  ASSERT_EQ(woke.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(woke.get());
  char bytes[8];
  std::error_code error;
  EXPECT_EQ(channel->try_read_some(asio::buffer(bytes), error), 3u);
  EXPECT_EQ(std::string(bytes, 3), "abc");

  auto closed = std::make_shared<ReadinessSeen>();
  std::future<std::error_code> aborted = closed->seen.get_future();
  channel->async_wait_readable(closed, &ReadinessSeen::Handler);
  channel->hold_readable_wait(true);
  channel->close();
  ASSERT_EQ(aborted.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(aborted.get(), asio::error::operation_aborted);
}

// Readability stays armed from one wait to the next and reports only bytes
// that arrive: a wait after a receive that left bytes behind (its buffer
// was full) still completes at once, one after a receive that emptied the
// socket waits for the next bytes, bytes that arrive while no wait is
// pending complete the next wait, and so does the peer's end after a
// receive that took the last bytes.
TEST_P(PolledSocketChannelTest, AWaitCompletesForBytesLeftBehindAndWaitsOnlyOnAnEmptySocket) {
  LoopbackPeer peer;
  auto channel = Connected(peer);
  auto wait = [&channel] {
    auto readiness = std::make_shared<ReadinessSeen>();
    std::future<std::error_code> woke = readiness->seen.get_future();
    channel->async_wait_readable(readiness, &ReadinessSeen::Handler);
    return woke;
  };
  auto receive = [&channel](std::size_t size) {
    std::string bytes(size, '\0');
    std::error_code error;
    bytes.resize(channel->try_read_some(asio::buffer(bytes), error));
    EXPECT_FALSE(error) << error.message();
    return bytes;
  };
  asio::write(peer.socket(), asio::buffer(std::string("0123456789")));
  ASSERT_TRUE(WaitForAvailable(*channel, 10));
  std::future<std::error_code> first = wait();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(receive(4), "0123");

  std::future<std::error_code> left_behind = wait();
  ASSERT_EQ(left_behind.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(left_behind.get());
  EXPECT_EQ(receive(16), "456789");

  std::future<std::error_code> emptied = wait();
  EXPECT_EQ(emptied.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  asio::write(peer.socket(), asio::buffer(std::string("ab")));
  ASSERT_EQ(emptied.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(receive(16), "ab");

  asio::write(peer.socket(), asio::buffer(std::string("cd")));
  ASSERT_TRUE(WaitForAvailable(*channel, 2));
  std::future<std::error_code> arrived_before = wait();
  ASSERT_EQ(arrived_before.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(receive(16), "cd");

  // The peer's last bytes and its end arrive together: the receive that
  // takes the bytes is short, and still the next wait completes, for the
  // end.
  asio::write(peer.socket(), asio::buffer(std::string("ef")));
  peer.socket().shutdown(asio::ip::tcp::socket::shutdown_send);
  ASSERT_TRUE(WaitForAvailable(*channel, 2));
  std::future<std::error_code> last_bytes = wait();
  ASSERT_EQ(last_bytes.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(receive(16), "ef");
  std::future<std::error_code> end = wait();
  ASSERT_EQ(end.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  char byte;
  std::error_code error;
  EXPECT_EQ(channel->try_read_some(asio::buffer(&byte, 1), error), 0u);
  EXPECT_EQ(error, asio::error::eof);
  channel->close();
}

// The I/O thread's wait for the poller starts again after each event
// without looking first: every later edge still completes the next
// readiness wait, round after round, whether the bytes arrive while the
// wait is pending or just before it starts.
TEST_P(PolledSocketChannelTest, EveryLaterEdgeCompletesTheNextWait) {
  LoopbackPeer peer;
  auto channel = Connected(peer);
  for (int round = 0; round < 200; ++round) {
    auto readiness = std::make_shared<ReadinessSeen>();
    std::future<std::error_code> woke = readiness->seen.get_future();
    const bool bytes_first = round % 2 == 1;
    if (bytes_first) {
      asio::write(peer.socket(), asio::buffer("x", 1));
      ASSERT_TRUE(WaitForAvailable(*channel, 1));
    }
    channel->async_wait_readable(readiness, &ReadinessSeen::Handler);
    if (!bytes_first) asio::write(peer.socket(), asio::buffer("x", 1));
    ASSERT_EQ(woke.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "round " << round;
    EXPECT_FALSE(woke.get());
    // A short receive: the socket is empty again.
    char bytes[4];
    std::error_code error;
    ASSERT_EQ(channel->try_read_some(asio::buffer(bytes), error), 1u) << "round " << round;
  }
  channel->close();
}

// Only the whole-rest receive waits for the peer: the descriptor itself
// blocks, and every other receive and send still comes back at once, on an
// empty socket and on one whose send side the peer left full, before and
// after whole-rest receives (one that gets all it asked for in two bursts,
// one that a shut-down ends with what it had).
TEST_P(PolledSocketChannelTest, OnlyTheWholeRestReceiveWaitsForThePeer) {
  LoopbackPeer peer;
  auto channel = Connected(peer);
  // Runs `call` on a thread of its own; a call that waits for the peer
  // is freed by a shut-down of the channel, and fails the test.
  auto at_once = [&channel](const char* what, auto call) {
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << what << " waited for the peer";
      channel->shut_down();
    }
    return done.get();
  };
  auto nothing_waits = [&](const char* when) {
    SCOPED_TRACE(when);
    char byte = 0;
    asio::mutable_buffer pieces[2] = {asio::buffer(&byte, 1), asio::buffer(&byte, 1)};
    EXPECT_EQ(at_once("a receive", [&] {
                std::error_code error;
                channel->try_read_some(asio::buffer(&byte, 1), error);
                return error;
              }),
              asio::error::would_block);
    EXPECT_EQ(at_once("a scattered receive", [&] {
                std::error_code error;
                channel->try_read_scattered(pieces, 2, error);
                return error;
              }),
              asio::error::would_block);
  };
  nothing_waits("fresh");

  std::string pattern(100, '\0');
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>('a' + i % 26);
  std::string whole(100, '\0');
  auto first = std::async(std::launch::async, [&] {
    std::error_code error;
    const std::size_t n = channel->receive_whole(asio::buffer(whole), error);
    return std::make_pair(n, error);
  });
  asio::write(peer.socket(), asio::buffer(pattern.substr(0, 40)));
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  asio::write(peer.socket(), asio::buffer(pattern.substr(40)));
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto [received, error] = first.get();
  EXPECT_EQ(received, 100u);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(whole, pattern);
  nothing_waits("after a whole-rest receive");

  // The same into two buffers, the bursts not where the buffers split: it
  // waits for both, and each gets its own bytes.
  std::string head(30, '\0');
  std::string tail(70, '\0');
  auto scattered = std::async(std::launch::async, [&] {
    std::error_code error;
    asio::mutable_buffer pieces[2] = {asio::buffer(head), asio::buffer(tail)};
    const std::size_t n = channel->receive_whole_scattered(pieces, 2, error);
    return std::make_pair(n, error);
  });
  asio::write(peer.socket(), asio::buffer(pattern.substr(0, 50)));
  EXPECT_EQ(scattered.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  asio::write(peer.socket(), asio::buffer(pattern.substr(50)));
  ASSERT_EQ(scattered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto [scattered_received, scattered_error] = scattered.get();
  EXPECT_EQ(scattered_received, 100u);
  EXPECT_FALSE(scattered_error) << scattered_error.message();
  EXPECT_EQ(head + tail, pattern);
  nothing_waits("after a scattered whole-rest receive");

  // The peer reads nothing: the send side fills, and the sends that never
  // wait say so.
  const std::string chunk(1 << 20, 's');
  std::error_code send_error;
  std::size_t queued = 0;
  while (!send_error && queued < (std::size_t{1} << 30)) {
    queued += at_once("a send", [&] { return channel->try_write_some({asio::buffer(chunk)}, send_error); });
  }
  EXPECT_EQ(send_error, asio::error::would_block);
  Completion written;
  at_once("an asynchronous write's start", [&] {
    channel->async_write({asio::buffer(chunk)}, written.Io(&service_));
    return 0;
  });
  std::thread drain([&] {
    std::string sink(queued + chunk.size(), '\0');
    asio::read(peer.socket(), asio::buffer(sink));
  });
  const IoResult write_result = written.Get();
  drain.join();
  EXPECT_FALSE(write_result.error) << write_result.error.message();

  // Ten of the hundred bytes: whenever the shut-down comes, the receive
  // ends with them.
  asio::write(peer.socket(), asio::buffer(pattern.substr(0, 10)));
  ASSERT_TRUE(WaitForAvailable(*channel, 10));
  auto cut = std::async(std::launch::async, [&] {
    std::error_code cut_error;
    return channel->receive_whole(asio::buffer(whole), cut_error);
  });
  channel->shut_down();
  ASSERT_EQ(cut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(cut.get(), 10u);
  // Once shut down, the scattered one waits for nothing either: the end.
  std::error_code ended;
  asio::mutable_buffer pieces[2] = {asio::buffer(head), asio::buffer(tail)};
  EXPECT_EQ(at_once("a scattered whole-rest receive after the shut-down",
                    [&] { return channel->receive_whole_scattered(pieces, 2, ended); }),
            0u);
  EXPECT_EQ(ended, asio::error::eof);
  channel->close();
}

// An I/O context that ends while the channel's poller wait is pending (it
// always is once connected) frees the wait and the channel it holds.
TEST_P(PolledSocketChannelTest, AnIoContextEndingUnderThePollerWaitFreesIt) {
  LoopbackPeer peer;
  std::weak_ptr<PolledSocketChannel> left;
  {
    asio::io_context io;
    auto channel = std::make_shared<PolledSocketChannel>(io);
    std::error_code connect_error = asio::error::would_block;
    channel->async_connect(peer.endpoint(), [&](const std::error_code& error) { connect_error = error; });
    peer.Accept();
    while (connect_error == asio::error::would_block) io.run_one();
    ASSERT_FALSE(connect_error) << connect_error.message();
    left = channel;
  }
  EXPECT_TRUE(left.expired());
}

INSTANTIATE_TEST_SUITE_P(Plain, PolledSocketChannelTest, ::testing::Values(true),
                         [](const ::testing::TestParamInfo<bool>&) { return "Polled"; });

using TcpSocketChannelDeathTest = ::testing::Test;

TEST(TcpSocketChannelDeathTest, EncryptionWithoutTlsIsRefused) {
  AsioService service(nullptr, 1);
  EXPECT_DEATH(service.CreateChannel(true), "Target requires encryption, but TLS setup");
}

}  // namespace
}  // namespace velmora::rpc

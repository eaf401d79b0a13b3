// A stub call through the RPC channel (rpc::RpcChannel over the default
// network client) and RpcControl::Wait against the test cluster's echo
// service on loopback, with a 100-byte request message: time per call at
// one caller and calls per second with 16 callers.  Beside it, for the same
// bytes: the network client's own round trip (a framed request handed to
// rpc::MultiClient, as the channel does for every attempt) and a raw asio
// client against a raw asio echo server.
//
// The channel's cost per call is the channel figure minus the network
// client's; the ratio raw/channel shows how much of a call is the network.
// A raw blocking client calling the test cluster's echo service tells the
// service's share from the client's.  At one caller each case counts, per
// call, the process's context switches (getrusage over the measured loop)
// and heap allocations (all threads, the service's included: the raw
// client to the service allocates nothing, so its figure is the service's
// share).
//
// Paired: the channel call and both raw clients in turn, in blocks of 50
// calls on one thread, so that the three see the same load (the ratios of
// the separate cases above move with the machine's load between them).
// Beside the channel and the raw client in the same way, a raw client that
// makes the channel's system calls (BM_ChannelStubSyscallTwin_100B) splits
// the channel's extra time into the kernel's share and its own code's.
//
// Placed (BM_ChannelStubPairedPlaced_100B): the paired cases with the
// caller and the servers bound to processors, apart or on one, so that the
// baselines pay the same wake-ups as the channel (left free, the scheduler
// puts the raw pair on one processor and the test cluster's service apart
// from its caller, which alone makes the raw pair three times faster).
//
// Over RDMA: the same stub call to the same echo service served over queue
// pairs of the in-memory fake verbs by the test cluster's in-process RDMA
// endpoint, beside its TCP twin through the same channel factory, at depth
// 1 (one caller waiting for each call: time per call) and at depth 64 (64
// calls outstanding from one thread: calls per second).  The fake copies
// in process memory, so the pair prices the client's RDMA stack against
// its socket stack, not a device.  Every case of the program runs on the
// buffer pool of registered memory over the simulated devices, so that the
// twins share one pool.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/client_request.h"
#include "net/client_request_data.h"
#include "net/global_buffer_pool.h"
#include "net/multi_client.h"
#include "net/record_marker.h"
#include "net/ssl_options.h"
#include "pbrpc/RPC.pb.h"
#include "bench/counted_allocations.h"
#include "bench/cpu_usage.h"
#include "bench/paired_blocks.h"
#include "bench/processor_binding.h"
#include "bench/raw_record_echo.h"
#include "rpc/direct_only_target_resolver.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "testing/EchoTest.pb.h"
#include "testing/EchoTest.stub.h"
#include "rdma/rdma_support.h"
#include "tests/cluster/echo_service.h"
#include "tests/cluster/rdma_endpoint.h"
#include "tests/cluster/rpc_server.h"
#include "tests/cluster/test_channel.h"
#include "threads/mutex.h"
#include "util/logging.h"

namespace velmora {
namespace {

constexpr size_t kMessageBytes = 100;

// Context switches, heap allocations and processor time of the whole
// process over the measured loop, reported per call.  With several callers the first one
// counts, over its loop, which runs beside the others', and divides by the
// calls of all of them (each makes about as many).  Switches are those where
// a thread gave up its core to wait (what the code decides); preemptions,
// where the kernel took the core from a running thread, are counted apart:
// they grow with the machine's load, not with the code.
class PerCallCounts {
 public:
  explicit PerCallCounts(const benchmark::State& state) : enabled_(state.thread_index() == 0) {
    if (enabled_) {
      start_ = Usage();
      allocations_ = bench_support::HeapAllocations();
    }
  }
  void Report(benchmark::State& state) const {
    if (!enabled_ || state.iterations() == 0) return;
    const auto calls = static_cast<double>(state.iterations()) * state.threads();
    const rusage end = Usage();
    state.counters["switches_per_call"] =
        static_cast<double>(end.ru_nvcsw - start_.ru_nvcsw) / calls;
    state.counters["preemptions_per_call"] =
        static_cast<double>(end.ru_nivcsw - start_.ru_nivcsw) / calls;
    state.counters["allocations_per_call"] =
        static_cast<double>(bench_support::HeapAllocations() - allocations_) / calls;
    cpu_.Report(state, calls);
  }

 private:
  static rusage Usage() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage;
  }
  const bool enabled_;
  rusage start_{};
  int64_t allocations_ = 0;
  const bench_support::CpuPerCall cpu_;
};

// The echo service and a started channel factory over the default client,
// shared by the benchmark's threads.
struct ChannelBenchCluster {
  ChannelBenchCluster() : echo(&server) {
    server.SetRecording(false);
    rpc::RPCOptions options;
    options.retry_delay_s = 1;
    options.request_timeout_s = 30;
    factory = RpcChannelFactory::CreateStandalone({2, 600}, options, nullptr);
    factory->Start();
    target = "direct:" + server.endpoint().ToString();
  }

  static int BenchPoolKind() {
    rdma::InstallRdmaSupport();
    return ScopedGlobalBufferPool::kSimulatedRdmaAllocator;
  }

  ScopedGlobalBufferPool pool{BenchPoolKind()};
  testcluster::RpcServer server;
  testcluster::EchoService echo;
  std::unique_ptr<RpcChannelFactory> factory;
  std::string target;
};

// The cluster of the benchmarks, made by the first thread that asks and
// left running until the program ends (never torn down under static
// destruction).
ChannelBenchCluster* SharedCluster() {
  static ChannelBenchCluster* const cluster = new ChannelBenchCluster();
  return cluster;
}

// One stub, one channel per caller, as a component would hold them.
void BM_ChannelStubCall_100B(benchmark::State& state) {
  ChannelBenchCluster* const cluster = SharedCluster();
  echotest::EchoService stub(cluster->factory->CreateChannel({cluster->target}));
  echotest::EchoRequest request;
  request.set_payload(std::string(kMessageBytes, 'p'));
  echotest::EchoResponse response;
  const PerCallCounts counts(state);
  for (auto _ : state) {
    RpcControl control;
    stub.echoMessage(&control, &request, &response);
    control.Wait();
    benchmark::DoNotOptimize(response);
  }
  counts.Report(state);
  state.SetItemsProcessed(state.iterations());
}

// Completes a waiting caller.
class WaitingCallback : public rpc::ClientRequestCallback {
 public:
  void Finish(BufferView, BufferView, BufferView, bool) override { Done(); }
  void OnInterimResponse(BufferView, BufferView, BufferView, bool) override {}
  void OnError(const pbrpc::RPCHeader_ErrorResponse&, bool, bool) override { Done(); }
  void Wait() {
    done_.wait(false);
    done_.store(false);
  }

 private:
  void Done() {
    done_.store(true);
    done_.notify_one();
  }
  std::atomic<bool> done_{false};
};

// The network client's round trip for the same request, one call at a time
// per caller.
void BM_MultiClientRoundTrip_100B(benchmark::State& state) {
  ChannelBenchCluster* const cluster = SharedCluster();
  static rpc::MultiClient* const client = [] {
    auto* started = new rpc::MultiClient(2, 10, 600, std::make_shared<rpc::SSLOptions>());
    started->Start();
    return started;
  }();
  const rpc::TargetDescriptor target(cluster->server.endpoint().address, cluster->server.endpoint().port,
                                     cluster->target, false, false);
  echotest::EchoRequest message;
  message.set_payload(std::string(kMessageBytes, 'p'));
  WaitingCallback callback;
  uint32_t call_id = static_cast<uint32_t>(state.thread_index()) << 24;
  const PerCallCounts counts(state);
  for (auto _ : state) {
    ++call_id;
    rpc::ClientRequestData request(testcluster::EchoService::kInterfaceId,
                                   testcluster::EchoService::kEchoMessageProcId, call_id, call_id,
                                   nullptr, &message, {}, 0, false, 0);
    request.SetRpcTarget(cluster->target);
    request.SerializeToInternalBuffer();
    client->SendRequest(std::make_shared<rpc::ClientRequest>(target, call_id, 0, false,
                                                             request.GetSendBuffers(), 30'000,
                                                             &callback, nullptr));
    callback.Wait();
  }
  counts.Report(state);
  state.SetItemsProcessed(state.iterations());
}

// A raw asio echo server: a thread per accepted connection sends every
// record back until the peer closes.  It accepts for as long as the program
// runs: the benchmark library calls a benchmark several times (while it
// settles on an iteration count, and once per repetition), and each call
// connects anew, so a fixed number of connections would leave later callers
// waiting for an answer forever.  Lives until exit, like its threads.
class RawEchoServer {
 public:
  RawEchoServer() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    std::thread([this] {
      for (;;) {
        auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
        std::error_code error;
        acceptor_.accept(*socket, error);
        if (error) return;
        std::thread([socket] { bench_support::EchoRecordsUntilClosed(*socket, 4096); }).detach();
      }
    }).detach();
  }
  asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
};

// The framed request the channel sends for one call, in the pieces its
// send gathers.
std::vector<std::string> FramedEchoRequestPieces() {
  // The cluster holds the process's buffer pool.
  SharedCluster();
  echotest::EchoRequest message;
  message.set_payload(std::string(kMessageBytes, 'p'));
  rpc::ClientRequestData request(testcluster::EchoService::kInterfaceId,
                                 testcluster::EchoService::kEchoMessageProcId, 1, 1, nullptr, &message,
                                 {}, 0, false, 0);
  request.SetRpcTarget("direct:127.0.0.1:7861");
  request.SerializeToInternalBuffer();
  std::vector<std::string> pieces;
  for (const BufferView& view : request.GetSendBuffers()) {
    pieces.emplace_back(view.get(), static_cast<size_t>(view.size()));
  }
  return pieces;
}

// The same request as one string.
std::string FramedEchoRequest() {
  std::string framed;
  for (const std::string& piece : FramedEchoRequestPieces()) framed += piece;
  return framed;
}

// Raw asio: one connection per caller, a blocking write and read per call.
void BM_RawAsioRoundTrip_100B(benchmark::State& state) {
  static const std::string framed = FramedEchoRequest();
  static RawEchoServer* const server = new RawEchoServer();
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(server->endpoint());
  socket.set_option(asio::ip::tcp::no_delay(true));
  std::vector<char> answer(framed.size());
  const PerCallCounts counts(state);
  for (auto _ : state) {
    asio::write(socket, asio::buffer(framed));
    asio::read(socket, asio::buffer(answer));
  }
  counts.Report(state);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(framed.size()) + "-byte records");
}

// The same raw blocking client against the test cluster's echo service, the
// server every channel call goes to: one connection per caller, a blocking
// write and a read of the answer's record per call.
void BM_RawAsioToClusterRoundTrip_100B(benchmark::State& state) {
  static const std::string framed = FramedEchoRequest();
  ChannelBenchCluster* const cluster = SharedCluster();
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address(cluster->server.endpoint().address),
                                         cluster->server.endpoint().port));
  socket.set_option(asio::ip::tcp::no_delay(true));
  std::vector<char> answer(4096);
  const PerCallCounts counts(state);
  for (auto _ : state) {
    asio::write(socket, asio::buffer(framed));
    bench_support::ReadRecord(socket, answer);
  }
  counts.Report(state);
  state.SetItemsProcessed(state.iterations());
}

// One block of a paired case: `calls` channel calls, each waited for.
void ChannelCallBlock(echotest::EchoService& stub, echotest::EchoRequest& request,
                      echotest::EchoResponse* response, int calls) {
  for (int i = 0; i < calls; ++i) {
    RpcControl control;
    stub.echoMessage(&control, &request, response);
    control.Wait();
    benchmark::DoNotOptimize(*response);
  }
}

// The same for the raw blocking client to the test cluster's echo service.
void RawToClusterBlock(asio::ip::tcp::socket& to_cluster, const std::string& framed,
                       std::vector<char>& answer, int calls) {
  for (int i = 0; i < calls; ++i) {
    asio::write(to_cluster, asio::buffer(framed));
    bench_support::ReadRecord(to_cluster, answer);
  }
}

// The blocks of a paired channel case, in turn on the calling thread for as
// long as the benchmark runs: `block` channel calls through `stub`, as many
// raw blocking calls to the test cluster's echo service at `service` and
// as many to the raw echo server at `raw`.  Sets the counters both paired
// cases report and returns the raw client to the service over the raw pair
// (the median of its per-block ratios).
double RunChannelPaired(benchmark::State& state, echotest::EchoService& stub,
                        const asio::ip::tcp::endpoint& service, const asio::ip::tcp::endpoint& raw,
                        int block) {
  static const std::string framed = FramedEchoRequest();
  echotest::EchoRequest request;
  request.set_payload(std::string(kMessageBytes, 'p'));
  echotest::EchoResponse response;
  asio::io_context io;
  asio::ip::tcp::socket to_cluster(io);
  to_cluster.connect(service);
  to_cluster.set_option(asio::ip::tcp::no_delay(true));
  asio::ip::tcp::socket to_raw(io);
  to_raw.connect(raw);
  to_raw.set_option(asio::ip::tcp::no_delay(true));
  std::vector<char> answer(4096);
  using Clock = bench_support::PairedBlocks::Clock;
  // Channel, raw client to the same service, raw pair.
  bench_support::PairedBlocks blocks(3, block);
  for (auto _ : state) {
    Clock::time_point marks[4];
    marks[0] = Clock::now();
    ChannelCallBlock(stub, request, &response, block);
    marks[1] = Clock::now();
    RawToClusterBlock(to_cluster, framed, answer, block);
    marks[2] = Clock::now();
    for (int i = 0; i < block; ++i) {
      asio::write(to_raw, asio::buffer(framed));
      asio::read(to_raw, asio::buffer(answer.data(), framed.size()));
    }
    marks[3] = Clock::now();
    blocks.Record(marks);
  }
  state.counters["channel_us"] = blocks.MeanMicros(0);
  state.counters["raw_cluster_us"] = blocks.MeanMicros(1);
  state.counters["raw_pair_us"] = blocks.MeanMicros(2);
  state.counters["ratio_to_raw_cluster"] = blocks.MedianRatio(0, 1);
  state.counters["ratio_to_raw_pair"] = blocks.MedianRatio(0, 2);
  state.SetItemsProcessed(state.iterations() * block * 3);
  return blocks.MedianRatio(1, 2);
}

asio::ip::tcp::endpoint ServiceEndpoint(const testcluster::RpcServer& server) {
  return asio::ip::tcp::endpoint(asio::ip::make_address(server.endpoint().address), server.endpoint().port);
}

// The channel call beside both raw baselines in one loop: blocks of
// kPairedBlock channel calls, raw blocking calls to the same echo service
// and raw calls to the raw echo server, in turn, on one thread.  Runs of a
// case each minutes apart see different loads (on a shared machine a
// call's time moves by 2x within a minute); blocks a few milliseconds apart
// see the same, so the median of the per-block ratios compares the three
// under equal conditions.  Counters: each one's mean time per call and the
// medians of channel/raw per block.
void BM_ChannelStubPaired_100B(benchmark::State& state) {
  constexpr int kPairedBlock = 50;
  static RawEchoServer* const raw_server = new RawEchoServer();
  ChannelBenchCluster* const cluster = SharedCluster();
  echotest::EchoService stub(cluster->factory->CreateChannel({cluster->target}));
  RunChannelPaired(state, stub, ServiceEndpoint(cluster->server), raw_server->endpoint(), kPairedBlock);
}

// An echo service of the test cluster and a raw echo server whose threads
// all run on `processors`.
struct PlacedServers {
  explicit PlacedServers(const std::vector<int>& processors)
      : binding(std::make_unique<bench_support::ProcessorBinding>(processors)), echo(&server), raw(new RawEchoServer()) {
    server.SetRecording(false);
    // The threads exist: the constructing thread goes back to its own
    // processors.
    binding.reset();
  }

  std::unique_ptr<bench_support::ProcessorBinding> binding;
  testcluster::RpcServer server;
  testcluster::EchoService echo;
  // Lives until exit, as every raw echo server.
  RawEchoServer* raw;
};

// The channel call and both raw clients, as BM_ChannelStubPaired_100B runs
// them, with the threads placed: the calling thread on the first processor
// the process may use, the test cluster's echo service and the raw echo
// server each on the second ("apart", argument 0) or on the first ("same",
// argument 1).  A round trip between two processors costs about five
// times one on a processor (bench/processor_binding.h): left free, the raw echo server
// and its client come to share one processor while the test cluster's
// service, which also answers the channel's calls, stays apart from its
// callers, and the two baselines then differ threefold for no difference
// in the servers.  Placed, all three cases pay the same wake-ups: apart,
// as a client and a server on two machines do, and on one processor.
// Counters as BM_ChannelStubPaired_100B's, and the raw client to the
// service over the raw pair (the service's own share).
void BM_ChannelStubPairedPlaced_100B(benchmark::State& state) {
  constexpr int kPairedBlock = 50;
  const bool same = state.range(0) == 1;
  state.SetLabel(same ? "same" : "apart");
  const std::vector<int> processors = bench_support::AllowedProcessors();
  if (processors.size() < 2) {
    state.SkipWithError("needs two processors");
    return;
  }
  ChannelBenchCluster* const cluster = SharedCluster();
  static PlacedServers* const apart = new PlacedServers({processors[1]});
  static PlacedServers* const together = new PlacedServers({processors[0]});
  PlacedServers* const servers = same ? together : apart;
  const bench_support::ProcessorBinding caller({processors[0]});
  echotest::EchoService stub(cluster->factory->CreateChannel({"direct:" + servers->server.endpoint().ToString()}));
  state.counters["raw_cluster_over_raw_pair"] =
      RunChannelPaired(state, stub, ServiceEndpoint(servers->server), servers->raw->endpoint(), kPairedBlock);
}

// A raw client that makes the channel's system calls for each call, as the
// channel's waiting caller makes them on a connected, idle connection: a
// non-blocking gathering send of the request's pieces, the disarming of
// its socket in a poller of its own (nested in a second one that a thread
// waits on, as the I/O thread waits on its reactor), a wait for the socket
// or a wake-up descriptor with a time-out, one receive into a 64 KiB chunk
// and the re-arming of the socket.  Its time over the raw blocking
// client's is the kernel's share of the channel's extra time; the
// channel's over it is the share of the client's own code.
class SyscallTwinClient {
 public:
  SyscallTwinClient(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint,
                    std::vector<std::string> pieces)
      : socket_(io), pieces_(std::move(pieces)), chunk_(65536) {
    socket_.connect(endpoint);
    socket_.set_option(asio::ip::tcp::no_delay(true));
    fd_ = socket_.native_handle();
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    stop_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    poller_ = ::epoll_create1(EPOLL_CLOEXEC);
    reactor_ = ::epoll_create1(EPOLL_CLOEXEC);
    CHECK(wake_fd_ >= 0 && stop_fd_ >= 0 && poller_ >= 0 && reactor_ >= 0) << "descriptors for the twin";
    Register(poller_, EPOLL_CTL_ADD, fd_, EPOLLIN | EPOLLRDHUP | EPOLLET);
    Register(reactor_, EPOLL_CTL_ADD, poller_, EPOLLIN | EPOLLET);
    Register(reactor_, EPOLL_CTL_ADD, stop_fd_, EPOLLIN);
    for (const std::string& piece : pieces_) {
      iovecs_.push_back({const_cast<char*>(piece.data()), piece.size()});
    }
    watcher_ = std::thread([this] {
      epoll_event event{};
      while (true) {
        if (::epoll_wait(reactor_, &event, 1, -1) == 1 && event.data.fd == stop_fd_) return;
      }
    });
  }
  ~SyscallTwinClient() {
    const uint64_t one = 1;
    CHECK(::write(stop_fd_, &one, sizeof(one)) == sizeof(one));
    watcher_.join();
    for (const int fd : {wake_fd_, stop_fd_, poller_, reactor_}) ::close(fd);
  }
  SyscallTwinClient(const SyscallTwinClient&) = delete;
  SyscallTwinClient& operator=(const SyscallTwinClient&) = delete;

  // One call: false when the connection failed.
  bool Call() {
    msghdr message{};
    message.msg_iov = iovecs_.data();
    message.msg_iovlen = iovecs_.size();
    if (::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) return false;
    Register(poller_, EPOLL_CTL_MOD, fd_, EPOLLONESHOT);
    size_t have = 0;
    size_t want = rpc::RecordMarker::kSize;
    while (have < want) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, 30'000) <= 0) return false;
      const ssize_t received = ::recv(fd_, chunk_.data() + have, chunk_.size() - have, MSG_DONTWAIT);
      if (received == 0 || (received < 0 && errno != EAGAIN)) return false;
      if (received > 0) have += static_cast<size_t>(received);
      if (have >= rpc::RecordMarker::kSize) {
        const rpc::RecordMarker marker(chunk_.data());
        want = rpc::RecordMarker::kSize + size_t{marker.header_len()} + marker.message_len() + marker.data_len();
        if (want > chunk_.size()) return false;
      }
    }
    Register(poller_, EPOLL_CTL_MOD, fd_, EPOLLIN | EPOLLRDHUP | EPOLLET);
    return true;
  }

 private:
  static void Register(int poller, int operation, int fd, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    CHECK(::epoll_ctl(poller, operation, fd, &event) == 0) << "epoll_ctl for the twin";
  }

  asio::ip::tcp::socket socket_;
  const std::vector<std::string> pieces_;
  std::vector<iovec> iovecs_;
  std::vector<char> chunk_;
  int fd_ = -1;
  int wake_fd_ = -1;
  int stop_fd_ = -1;
  int poller_ = -1;
  int reactor_ = -1;
  std::thread watcher_;
};

// The channel call, the raw blocking client and the system-call twin, all
// to the same echo service, in blocks of kPairedBlock calls in one loop (as
// in BM_ChannelStubPaired_100B).  Counters: each one's mean time per call
// and the medians of the per-block ratios.
void BM_ChannelStubSyscallTwin_100B(benchmark::State& state) {
  constexpr int kPairedBlock = 50;
  static const std::string framed = FramedEchoRequest();
  ChannelBenchCluster* const cluster = SharedCluster();
  echotest::EchoService stub(cluster->factory->CreateChannel({cluster->target}));
  echotest::EchoRequest request;
  request.set_payload(std::string(kMessageBytes, 'p'));
  echotest::EchoResponse response;
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(cluster->server.endpoint().address),
                                         cluster->server.endpoint().port);
  asio::io_context io;
  asio::ip::tcp::socket to_cluster(io);
  to_cluster.connect(endpoint);
  to_cluster.set_option(asio::ip::tcp::no_delay(true));
  SyscallTwinClient twin(io, endpoint, FramedEchoRequestPieces());
  std::vector<char> answer(4096);
  using Clock = bench_support::PairedBlocks::Clock;
  // Channel, raw client, system-call twin.
  bench_support::PairedBlocks blocks(3, kPairedBlock);
  for (auto _ : state) {
    Clock::time_point marks[4];
    marks[0] = Clock::now();
    ChannelCallBlock(stub, request, &response, kPairedBlock);
    marks[1] = Clock::now();
    RawToClusterBlock(to_cluster, framed, answer, kPairedBlock);
    marks[2] = Clock::now();
    for (int i = 0; i < kPairedBlock; ++i) {
      if (!twin.Call()) {
        state.SkipWithError("the system-call twin's connection failed");
        return;
      }
    }
    marks[3] = Clock::now();
    blocks.Record(marks);
  }
  state.counters["channel_us"] = blocks.MeanMicros(0);
  state.counters["raw_cluster_us"] = blocks.MeanMicros(1);
  state.counters["twin_us"] = blocks.MeanMicros(2);
  state.counters["ratio_to_raw_cluster"] = blocks.MedianRatio(0, 1);
  state.counters["twin_to_raw_cluster"] = blocks.MedianRatio(2, 1);
  state.counters["ratio_to_twin"] = blocks.MedianRatio(0, 2);
  state.SetItemsProcessed(state.iterations() * kPairedBlock * 3);
}

// The RDMA endpoint over the shared cluster's echo service and a channel
// factory with RDMA: both twins' calls go through it.
struct TwinTransports {
  TwinTransports()
      : endpoint(&SharedCluster()->server), channels([] {
          testcluster::TestChannelOptions options;
          options.rdma = true;
          options.attempts = testcluster::TestChannelOptions::Attempts::kRetryContext;
          options.rpc.request_timeout_s = 30;
          options.rpc.retry_delay_s = 1;
          return options;
        }()) {}

  testcluster::RdmaEndpoint endpoint;
  testcluster::TestChannel channels;
};

TwinTransports* SharedTwins() {
  static TwinTransports* const twins = new TwinTransports();
  return twins;
}

// One outstanding call of the depth benchmark.
struct EchoSlot {
  echotest::EchoRequest request;
  echotest::EchoResponse response;
  std::unique_ptr<RpcControl> control;
};

// Arguments: transport (0 TCP, 1 RDMA), depth.
void BM_EchoTwin_100B(benchmark::State& state) {
  TwinTransports* const twins = SharedTwins();
  const bool rdma = state.range(0) == 1;
  const auto depth = static_cast<size_t>(state.range(1));
  const std::string target =
      rdma ? twins->endpoint.target() : "direct:" + SharedCluster()->server.endpoint().ToString();
  echotest::EchoService stub(twins->channels.CreateChannel({target}));
  state.SetLabel(rdma ? "rdma" : "tcp");
  if (depth == 1) {
    echotest::EchoRequest request;
    request.set_payload(std::string(kMessageBytes, 'p'));
    echotest::EchoResponse response;
    for (auto _ : state) {
      RpcControl control;
      stub.echoMessage(&control, &request, &response);
      control.Wait();
      benchmark::DoNotOptimize(response);
    }
    state.SetItemsProcessed(state.iterations());
    return;
  }
  // `depth` calls outstanding: every completion frees its slot, and the
  // loop issues the next call on the first free one.
  Mutex mutex;
  ConditionVariable freed;
  std::vector<size_t> free_slots;
  std::vector<EchoSlot> slots(depth);
  for (size_t i = 0; i < depth; ++i) {
    slots[i].request.set_payload(std::string(kMessageBytes, 'p'));
    free_slots.push_back(i);
  }
  int64_t failures = 0;
  for (auto _ : state) {
    size_t index;
    {
      MutexLock lock(&mutex);
      while (free_slots.empty()) freed.Wait(&lock);
      index = free_slots.back();
      free_slots.pop_back();
    }
    EchoSlot& slot = slots[index];
    slot.control = std::make_unique<RpcControl>();
    RpcControl* control = slot.control.get();
    control->SetCallback([&, index, control] {
      const bool ok = control->ParseResponse(&slots[index].response);
      MutexLock lock(&mutex);
      if (!ok) ++failures;
      free_slots.push_back(index);
      freed.NotifyOne();
    });
    stub.echoMessage(control, &slot.request, &slot.response);
  }
  {
    MutexLock lock(&mutex);
    while (free_slots.size() < depth) freed.Wait(&lock);
  }
  if (failures > 0) state.SkipWithError("echo calls failed");
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ChannelStubCall_100B)->Threads(1)->Threads(16)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MultiClientRoundTrip_100B)->Threads(1)->Threads(16)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawAsioRoundTrip_100B)->Threads(1)->Threads(16)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawAsioToClusterRoundTrip_100B)->Threads(1)->Threads(16)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChannelStubPaired_100B)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChannelStubSyscallTwin_100B)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChannelStubPairedPlaced_100B)->ArgName("same")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EchoTwin_100B)
    ->ArgNames({"rdma", "depth"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 64})
    ->Args({1, 64})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmora

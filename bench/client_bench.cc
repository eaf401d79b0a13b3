// Round trips through the default network client (rpc::MultiClient) and the
// multi-core client (rpc::MultiCoreClient) against the test cluster's echo
// service on loopback, beside a raw asio client and a raw asio echo server
// exchanging records of the same sizes:
//
// - a 100-byte request without data, and one with 64 KiB of data (answered
//   with 64 KiB), each at queue depth 1 (time per call) and at queue depth
//   64 (calls per second);
// - both clients at queue depth 1 with a caller that waits as a
//   synchronous caller of the RPC channel does (WaitingCaller): it reads
//   its answer itself, where the callback cases hand every answer from the
//   I/O thread to the waiting thread.  Both clients lend their reader role
//   on plain TCP; with it, caller and raw client do the same work per call.
//
// Counters per call at queue depth 1, of the whole process (the echo
// service's threads included), which do not move with the machine's load
// as times do: processor time in user space and in the kernel (of the
// process and of the calling thread, bench/cpu_usage.h), switches_per_call, the times a thread gave up its core to
// wait (getrusage; preemptions are not counted), answer_cpu_changes_per_call
// (answers handled on another processor than the answer before: a waking
// thread whose processor sat idle, and answer bytes that cross caches); for
// the two clients also
// io_thread_switches_per_call (those of the clients' I/O threads, preemptions
// included: a waiting caller that reads its own answer wakes none),
// allocations_per_call (heap allocations) and written_per_call (bytes the
// client wrote into memory: its receives of the answer's record, and any
// copy of received bytes, which is what it takes beyond the record).
//
// Paired (bench/paired_blocks.h): each client's depth-1 chain beside its raw
// twins in blocks of one loop, the ratios as medians over the blocks.  The
// default client's chain takes its four clients in turn (its call id picks
// the client), so that each answer wakes another I/O thread; its twin of the
// same shape (RotatingRawChain) rotates the calls over four raw connections,
// each read by a thread of its own.  The multi-core client's chain stays on
// one connection and one worker: its twin is the raw client of one
// connection.  A 1 MiB depth-1 row of the multi-core client stands beside
// the raw client of the same size.  The Apart rows bind the service to one
// processor and the client's threads and the raw client to another, so that
// client and twin pay the same wake-ups (bench/processor_binding.h).
//
// The client's figure includes what every call costs in the product: framing
// the request (header, checksums) into a pooled buffer, the connection's
// gather write, the response checks and the completion.  The raw client at
// queue depth 1 writes and reads on its calling thread; deeper, a reader
// thread of its own takes the answers.

#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/counted_allocations.h"
#include "bench/echo_client_setup.h"
#include "bench/paired_blocks.h"
#include "bench/processor_binding.h"
#include "bench/raw_record_echo.h"
#include "net/client_request.h"
#include "net/record_marker.h"

namespace velmora {
namespace {

using bench_support::ClientBenchSetup;

// The echo calls count this program's heap allocations.
[[maybe_unused]] const bool counting_allocations = [] {
  bench_support::heap_allocation_count = &bench_support::HeapAllocations;
  return true;
}();
using bench_support::kLargeData;
using bench_support::RunClientRoundTrips;

// A raw asio echo server: one thread per connection sends every record back
// as it came.
class RawEchoServer {
 public:
  RawEchoServer()
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        thread_([this] { Serve(); }) {}
  ~RawEchoServer() { thread_.join(); }
  asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  void Serve() {
    asio::ip::tcp::socket socket(io_);
    acceptor_.accept(socket);
    bench_support::EchoRecordsUntilClosed(socket, kLargeData + 4096);
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// The same request bytes the client sends, as one string.
std::string FramedRequest(bool with_data, int64_t data_size = kLargeData) {
  ClientBenchSetup setup({.with_data = with_data, .data_size = data_size});
  std::string framed;
  const std::shared_ptr<rpc::ClientRequest> request = setup.Request(1);
  for (const BufferView& view : request->send_buffers()) {
    framed.append(view.get(), static_cast<size_t>(view.size()));
  }
  return framed;
}

// `to_cluster`: the raw client against the test cluster's echo service
// instead of the raw server, which tells the server's share from the
// client's.
void RunRawRoundTrips(benchmark::State& state, bool with_data, int64_t depth,
                      bool to_cluster = false, int64_t data_size = kLargeData) {
  const std::string framed = FramedRequest(with_data, data_size);
  std::unique_ptr<RawEchoServer> raw_server;
  std::unique_ptr<ClientBenchSetup> cluster;
  asio::ip::tcp::endpoint endpoint;
  if (to_cluster) {
    cluster = std::make_unique<ClientBenchSetup>(
        ClientBenchSetup::Options{.with_data = with_data, .data_size = data_size});
    endpoint = asio::ip::tcp::endpoint(asio::ip::make_address(cluster->server.endpoint().address),
                                       cluster->server.endpoint().port);
  } else {
    raw_server = std::make_unique<RawEchoServer>();
    endpoint = raw_server->endpoint();
  }
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(endpoint);
  socket.set_option(asio::ip::tcp::no_delay(true));
  if (depth == 1) {
    // One call at a time: the calling thread writes and reads the answer
    // itself, as a blocking client does (no hand-over to a second thread).
    std::vector<char> answer(framed.size() + 4096);
    int64_t sent = 0;
    const int64_t switches = bench_support::VoluntarySwitches();
    const bench_support::CpuPerCall cpu;
    bench_support::AnswerCpuChanges cpu_changes;
    for (auto _ : state) {
      asio::write(socket, asio::buffer(framed));
      bench_support::ReadRecord(socket, answer);
      cpu_changes.Note();
      ++sent;
    }
    bench_support::ReportSwitchesPerCall(state, switches, sent);
    cpu_changes.Report(state, sent);
    cpu.Report(state, static_cast<double>(sent));
    state.SetItemsProcessed(sent);
    state.SetBytesProcessed(sent * 2 * (with_data ? data_size : 0));
    state.SetLabel(std::to_string(framed.size()) + "-byte records");
    return;
  }
  std::atomic<int64_t> received{0};
  std::atomic<int64_t> to_receive{-1};
  // A reader of its own, so that a deep queue never blocks both directions.
  std::thread reader([&] {
    std::vector<char> answer(framed.size() + 4096);
    std::error_code error;
    int64_t count = 0;
    while (to_receive.load() < 0 || count < to_receive.load()) {
      asio::read(socket, asio::buffer(answer.data(), rpc::RecordMarker::kSize), error);
      if (error) break;
      const rpc::RecordMarker marker(answer.data());
      const size_t rest = size_t{marker.header_len()} + marker.message_len() + marker.data_len();
      if (rest > answer.size()) answer.resize(rest);
      asio::read(socket, asio::buffer(answer.data(), rest), error);
      if (error) break;
      received.store(++count);
      received.notify_all();
    }
  });
  int64_t sent = 0;
  for (auto _ : state) {
    for (int64_t seen = received.load(); seen < sent - depth + 1; seen = received.load()) {
      received.wait(seen);
    }
    asio::write(socket, asio::buffer(framed));
    ++sent;
  }
  to_receive.store(sent);
  for (int64_t seen = received.load(); seen < sent; seen = received.load()) received.wait(seen);
  // Ends a read the reader may have begun before it learnt the total.
  std::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  reader.join();
  socket.close();
  state.SetItemsProcessed(sent);
  state.SetBytesProcessed(sent * 2 * (with_data ? data_size : 0));
  state.SetLabel(std::to_string(framed.size()) + "-byte records");
}

void BM_MultiClientRoundTrip_100B(benchmark::State& state) {
  RunClientRoundTrips(state, {}, state.range(0));
}
void BM_MultiCoreClientRoundTrip_100B(benchmark::State& state) {
  RunClientRoundTrips(state, {.multi_core = true}, state.range(0));
}
void BM_RawAsioRoundTrip_100B(benchmark::State& state) {
  RunRawRoundTrips(state, false, state.range(0));
}
void BM_MultiClientRoundTrip_64KiB(benchmark::State& state) {
  RunClientRoundTrips(state, {.with_data = true}, state.range(0));
}
void BM_MultiCoreClientRoundTrip_64KiB(benchmark::State& state) {
  RunClientRoundTrips(state, {.with_data = true, .multi_core = true}, state.range(0));
}
void BM_RawAsioRoundTrip_64KiB(benchmark::State& state) {
  RunRawRoundTrips(state, true, state.range(0));
}

void BM_MultiClientWaitingCaller_100B(benchmark::State& state) {
  RunClientRoundTrips(state, {.caller_reads = true}, 1);
}
void BM_MultiClientWaitingCaller_64KiB(benchmark::State& state) {
  RunClientRoundTrips(state, {.with_data = true, .caller_reads = true}, 1);
}

void BM_MultiCoreClientWaitingCaller_100B(benchmark::State& state) {
  RunClientRoundTrips(state, {.multi_core = true, .caller_reads = true}, 1);
}
void BM_MultiCoreClientWaitingCaller_64KiB(benchmark::State& state) {
  RunClientRoundTrips(state, {.with_data = true, .multi_core = true, .caller_reads = true}, 1);
}

void BM_RawAsioToClusterRoundTrip_100B(benchmark::State& state) {
  RunRawRoundTrips(state, false, state.range(0), /*to_cluster=*/true);
}
void BM_RawAsioToClusterRoundTrip_64KiB(benchmark::State& state) {
  RunRawRoundTrips(state, true, state.range(0), /*to_cluster=*/true);
}

// The 1 MiB round trips of the multi-core client and of its raw twin at
// queue depth 1 (calls of 1 MiB answered with 1 MiB).
constexpr int64_t kMebibyteData = int64_t{1} << 20;

void BM_MultiCoreClientRoundTrip_1MiB(benchmark::State& state) {
  RunClientRoundTrips(state, {.with_data = true, .multi_core = true, .data_size = kMebibyteData}, 1);
}
void BM_RawAsioToClusterRoundTrip_1MiB(benchmark::State& state) {
  RunRawRoundTrips(state, true, 1, /*to_cluster=*/true, kMebibyteData);
}

// A connection to the test cluster's echo service for a raw twin.
std::unique_ptr<asio::ip::tcp::socket> ConnectToCluster(asio::io_context& io, const ClientBenchSetup& setup) {
  auto socket = std::make_unique<asio::ip::tcp::socket>(io);
  socket->connect(asio::ip::tcp::endpoint(asio::ip::make_address(setup.server.endpoint().address),
                                          setup.server.endpoint().port));
  socket->set_option(asio::ip::tcp::no_delay(true));
  return socket;
}

// The raw twin of the default client's chain at queue depth 1.  That client
// sends a call through one of its clients chosen by call id modulo their
// number, each with a connection and an I/O thread of its own, and the
// chain's next call goes out from the completion of the one before, on the
// thread that read its answer: consecutive calls take the connections in
// turn, and every answer wakes another thread than the answer before.  Here
// `connections` raw connections to the same echo service, each read by a
// thread of its own, and the thread that read an answer writes the next
// call on the next connection; the raw client of one connection that writes
// and reads on one thread pays none of those wake-ups.
class RotatingRawChain {
 public:
  RotatingRawChain(const ClientBenchSetup& setup, std::string framed, int connections)
      : framed_(std::move(framed)) {
    for (int i = 0; i < connections; ++i) sockets_.push_back(ConnectToCluster(io_, setup));
    for (int i = 0; i < connections; ++i) readers_.emplace_back([this, i] { Read(i); });
  }
  ~RotatingRawChain() {
    std::error_code ignored;
    // Ends the readers' reads.
    for (const auto& socket : sockets_) socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    for (std::thread& reader : readers_) reader.join();
  }
  RotatingRawChain(const RotatingRawChain&) = delete;
  RotatingRawChain& operator=(const RotatingRawChain&) = delete;

  // `calls` (at least 1) round trips, one after another, the first written
  // on the calling thread: returns once the last is answered, false when a
  // connection failed.
  bool Run(int64_t calls) {
    to_send_.store(calls - 1, std::memory_order_relaxed);
    const uint32_t done = done_.load();
    std::error_code error;
    asio::write(*sockets_[next_], asio::buffer(framed_), error);
    if (error) return false;
    next_ = static_cast<size_t>((static_cast<int64_t>(next_) + calls) % static_cast<int64_t>(sockets_.size()));
    done_.wait(done);
    return !failed_.load();
  }
  const bench_support::AnswerCpuChanges& cpu_changes() const { return cpu_changes_; }

 private:
  void Read(int index) {
    std::vector<char> answer(framed_.size() + 4096);
    std::error_code error;
    while (!error) {
      asio::read(*sockets_[index], asio::buffer(answer.data(), rpc::RecordMarker::kSize), error);
      if (error) break;
      const rpc::RecordMarker marker(answer.data());
      const size_t rest = size_t{marker.header_len()} + marker.message_len() + marker.data_len();
      if (rest > answer.size()) answer.resize(rest);
      asio::read(*sockets_[index], asio::buffer(answer.data(), rest), error);
      if (error) break;
      cpu_changes_.Note();
      // One call is outstanding at a time: only this thread touches the
      // count until it writes the next call or wakes the runner.
      const int64_t left = to_send_.load(std::memory_order_relaxed);
      if (left > 0) {
        to_send_.store(left - 1, std::memory_order_relaxed);
        asio::write(*sockets_[(static_cast<size_t>(index) + 1) % sockets_.size()], asio::buffer(framed_), error);
        if (!error) continue;
      }
      Wake();
    }
    // A connection that fails mid-run fails the run instead of leaving the
    // runner waiting (at the end nobody waits).
    failed_.store(true);
    Wake();
  }
  void Wake() {
    done_.fetch_add(1);
    done_.notify_one();
  }

  asio::io_context io_;
  const std::string framed_;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> sockets_;
  std::vector<std::thread> readers_;
  std::atomic<int64_t> to_send_{0};
  std::atomic<uint32_t> done_{0};
  std::atomic<bool> failed_{false};
  // The connection of the next run's first call (the runner's only).
  size_t next_ = 0;
  bench_support::AnswerCpuChanges cpu_changes_;
};

// The rotating twin on its own, as the separate rows run: time per call of
// a chain of 100-byte calls over four connections.
void BM_RawAsioToClusterRotatingChain_100B(benchmark::State& state) {
  // Framed before the setup's buffer pool is installed (framing makes a
  // setup of its own).
  const std::string framed = FramedRequest(false);
  ClientBenchSetup setup({});
  RotatingRawChain chain(setup, framed, 4);
  constexpr int64_t kBlock = 32;
  int64_t sent = 0;
  const int64_t switches = bench_support::VoluntarySwitches();
  for (auto _ : state) {
    ++sent;
    if (sent % kBlock == 0 || sent == static_cast<int64_t>(state.max_iterations)) {
      if (!chain.Run(sent % kBlock == 0 ? kBlock : sent % kBlock)) {
        state.SkipWithError("a raw connection failed");
        return;
      }
    }
  }
  bench_support::ReportSwitchesPerCall(state, switches, sent);
  chain.cpu_changes().Report(state, sent);
  state.SetItemsProcessed(sent);
}

// `calls` calls of a chain through the network client (each sent from the
// completion of the one before, as the depth-1 rows do), the first from the
// calling thread; returns once all completed.
void ClientChainBlock(ClientBenchSetup& setup, std::atomic<uint32_t>& call_id, std::atomic<int64_t>& to_send,
                      int64_t calls) {
  to_send.store(calls - 1);
  const int64_t target = setup.callback.completed.load() + calls;
  setup.client->SendRequest(setup.Request(call_id.fetch_add(1) + 1));
  setup.callback.WaitFor(target);
}

// The raw client of one connection: `calls` blocking round trips on the
// calling thread.
void RawChainBlock(asio::ip::tcp::socket& socket, const std::string& framed, std::vector<char>& answer,
                   int64_t calls) {
  for (int64_t i = 0; i < calls; ++i) {
    asio::write(socket, asio::buffer(framed));
    bench_support::ReadRecord(socket, answer);
  }
}

// A network client's depth-1 chain beside its raw twins in one loop: blocks
// of `block` calls of the client's chain, of the raw client of one
// connection (writes and reads on one thread) and, with `rotating`, of the
// rotating twin of four connections, in turn, all to the same echo service.
// Separate rows run seconds apart see loads that move a call's time by 2-3x;
// blocks milliseconds apart see the same.  Counters: each case's mean time
// per call (µs) and the medians of the per-block time ratios.
//
// `apart`: the test cluster's service bound to the second processor the
// process may use, the calling thread, the client's I/O threads and the
// raw clients to the first, so that every case's answers wake a thread on
// another processor than the one that sent them (bench/processor_binding.h:
// left free, a pair of threads may come to share a processor, which makes
// its round trips several times cheaper, and which pairs do changes from run
// to run).
void RunChainPaired(benchmark::State& state, ClientBenchSetup::Options options, bool rotating,
                    int64_t block, bool apart = false) {
  const std::string framed = FramedRequest(options.with_data, options.data_size);
  const std::vector<int> processors = bench_support::AllowedProcessors();
  if (apart && processors.size() < 2) {
    state.SkipWithError("needs two processors");
    return;
  }
  std::unique_ptr<ClientBenchSetup> made;
  {
    std::optional<bench_support::ProcessorBinding> server_side;
    if (apart) server_side.emplace(std::vector<int>{processors[1]});
    made = std::make_unique<ClientBenchSetup>(options);
  }
  ClientBenchSetup& setup = *made;
  std::optional<bench_support::ProcessorBinding> caller;
  if (apart) caller.emplace(std::vector<int>{processors[0]});
  asio::io_context io;
  const std::unique_ptr<asio::ip::tcp::socket> raw = ConnectToCluster(io, setup);
  std::unique_ptr<RotatingRawChain> rotating_chain;
  if (rotating) rotating_chain = std::make_unique<RotatingRawChain>(setup, framed, 4);
  std::vector<char> answer(framed.size() + 4096);
  std::atomic<uint32_t> call_id{0};
  std::atomic<int64_t> to_send{0};
  setup.callback.next = [&] {
    if (to_send.load() <= 0) return;
    to_send.fetch_sub(1);
    setup.client->SendRequest(setup.Request(call_id.fetch_add(1) + 1));
  };
  if (apart) {
    // The client's threads name themselves once running: after a first
    // chain they all have, and move to the caller's processor.
    ClientChainBlock(setup, call_id, to_send, 1);
    if (bench_support::BindNamedThreads({"V-asio-", "V-rpc-wrk"}, {processors[0]}) == 0) {
      state.SkipWithError("no I/O thread of the client to bind");
      return;
    }
  }
  using Clock = bench_support::PairedBlocks::Clock;
  // Client, raw client of one connection, rotating twin.
  bench_support::PairedBlocks blocks(rotating ? 3 : 2, static_cast<int>(block));
  for (auto _ : state) {
    Clock::time_point marks[4];
    marks[0] = Clock::now();
    ClientChainBlock(setup, call_id, to_send, block);
    marks[1] = Clock::now();
    RawChainBlock(*raw, framed, answer, block);
    marks[2] = Clock::now();
    if (rotating) {
      if (!rotating_chain->Run(block)) {
        state.SkipWithError("a raw connection failed");
        break;
      }
      marks[3] = Clock::now();
    }
    blocks.Record(marks);
  }
  setup.callback.next = nullptr;
  if (setup.callback.errors.load() > 0) state.SkipWithError("calls failed");
  state.counters["client_us"] = blocks.MeanMicros(0);
  state.counters["raw_us"] = blocks.MeanMicros(1);
  state.counters["ratio_to_raw"] = blocks.MedianRatio(0, 1);
  if (rotating) {
    state.counters["rotating_us"] = blocks.MeanMicros(2);
    state.counters["ratio_to_rotating"] = blocks.MedianRatio(0, 2);
    state.counters["rotating_over_raw"] = blocks.MedianRatio(2, 1);
  }
  state.SetItemsProcessed(state.iterations() * block * (rotating ? 3 : 2));
}

void BM_MultiClientChainPaired_100B(benchmark::State& state) { RunChainPaired(state, {}, true, 50); }
void BM_MultiCoreClientChainPaired_100B(benchmark::State& state) {
  RunChainPaired(state, {.multi_core = true}, true, 50);
}
void BM_MultiCoreClientChainPaired_1MiB(benchmark::State& state) {
  RunChainPaired(state, {.with_data = true, .multi_core = true, .data_size = kMebibyteData}, false, 8);
}
void BM_MultiCoreClientChainPairedApart_100B(benchmark::State& state) {
  RunChainPaired(state, {.multi_core = true}, false, 50, /*apart=*/true);
}
void BM_MultiCoreClientChainPairedApart_1MiB(benchmark::State& state) {
  RunChainPaired(state, {.with_data = true, .multi_core = true, .data_size = kMebibyteData}, false, 8,
                 /*apart=*/true);
}

BENCHMARK(BM_MultiClientRoundTrip_100B)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MultiCoreClientRoundTrip_100B)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawAsioRoundTrip_100B)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MultiClientRoundTrip_64KiB)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MultiCoreClientRoundTrip_64KiB)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawAsioRoundTrip_64KiB)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MultiClientWaitingCaller_100B)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MultiClientWaitingCaller_64KiB)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MultiCoreClientWaitingCaller_100B)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MultiCoreClientWaitingCaller_64KiB)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawAsioToClusterRoundTrip_100B)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawAsioToClusterRoundTrip_64KiB)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MultiCoreClientRoundTrip_1MiB)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawAsioToClusterRoundTrip_1MiB)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawAsioToClusterRotatingChain_100B)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MultiClientChainPaired_100B)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MultiCoreClientChainPaired_100B)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MultiCoreClientChainPaired_1MiB)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MultiCoreClientChainPairedApart_100B)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MultiCoreClientChainPairedApart_1MiB)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmora

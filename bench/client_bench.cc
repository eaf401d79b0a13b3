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
#include <string>
#include <thread>
#include <vector>

#include "bench/counted_allocations.h"
#include "bench/echo_client_setup.h"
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
std::string FramedRequest(bool with_data) {
  ClientBenchSetup setup({.with_data = with_data});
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
                      bool to_cluster = false) {
  const std::string framed = FramedRequest(with_data);
  std::unique_ptr<RawEchoServer> raw_server;
  std::unique_ptr<ClientBenchSetup> cluster;
  asio::ip::tcp::endpoint endpoint;
  if (to_cluster) {
    cluster = std::make_unique<ClientBenchSetup>(ClientBenchSetup::Options{.with_data = with_data});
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
    state.SetBytesProcessed(sent * 2 * (with_data ? kLargeData : 0));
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
  state.SetBytesProcessed(sent * 2 * (with_data ? kLargeData : 0));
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

}  // namespace
}  // namespace velmora

#pragma once

// The echo calls of the client benchmarks: the test cluster's echo service
// on loopback (plain TCP, or TLS with an encrypting suite), a network client
// (the default one or the multi-core one) and a 100-byte echo call, with or
// without 64 KiB of data, framed as the channel frames every attempt.
// RunClientRoundTrips keeps at most `depth` calls outstanding.  At depth 1
// the next call is sent from the completion of the one before (on the
// thread that completes it), as a user of the callback interface drives
// one call at a time, and as the raw twin writes its next request on the
// thread that read the answer; the benchmark's thread only counts, and
// sleeps once per block of calls.  With `caller_reads` (at depth 1), the
// calling thread waits for each call as a synchronous caller of the RPC
// channel does: it reads its answer itself when the client hands it the
// connection's reader role, and sleeps until the completion otherwise.

#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/cpu_usage.h"
#include "net/buffer_pool.h"
#include "net/client_request.h"
#include "net/client_request_data.h"
#include "net/global_buffer_pool.h"
#include "net/multi_client.h"
#include "net/multi_core_client.h"
#include "net/ssl_options.h"
#include "threads/memory_bandwidth_monitor.h"
#include "pbrpc/RPC.pb.h"
#include "testing/EchoTest.pb.h"
#include "tests/cluster/echo_service.h"
#include "tests/cluster/rpc_server.h"
#include "tests/cluster/tls_material.h"

namespace velmora::bench_support {

inline constexpr int64_t kLargeData = 64 * 1024;

// The process's voluntary context switches so far: a thread gave up its
// core to wait.
inline int64_t VoluntarySwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

// Context switches so far (voluntary and involuntary) of the network
// clients' I/O threads: the multi-core client's workers ("V-asio-" and
// their index) and the default client's "V-rpc-wrk" threads.  While a
// caller reads its answer itself, nothing should wake them.
inline int64_t IoThreadSwitches() {
  int64_t switches = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || !(name.starts_with("V-asio-") || name.starts_with("V-rpc-wrk"))) {
      continue;
    }
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        switches += std::stoll(line.substr(line.find(':') + 1));
      }
    }
  }
  return switches;
}

// Heap allocations of the whole program so far, where the program counts
// them (bench/counted_allocations.h, which a program includes once, sets
// this at start-up); null otherwise.
inline int64_t (*heap_allocation_count)() = nullptr;

// Counts the answers handled on another processor than the answer before,
// at queue depth 1: the raw twin and its server take turns on one
// processor, where a chain over several I/O threads wakes each on its own.
class AnswerCpuChanges {
 public:
  void Note() {
    const int cpu = sched_getcpu();
    if (last_.exchange(cpu, std::memory_order_relaxed) != cpu) {
      changes_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // answer_cpu_changes_per_call over `calls`.
  void Report(benchmark::State& state, int64_t calls) const {
    if (calls == 0) return;
    state.counters["answer_cpu_changes_per_call"] =
        static_cast<double>(changes_.load()) / static_cast<double>(calls);
  }

 private:
  std::atomic<int> last_{-1};
  std::atomic<int64_t> changes_{0};
};

// switches_per_call over `calls` since `switches_before` (queue depth 1
// only: deeper, calls share their waits).
inline void ReportSwitchesPerCall(benchmark::State& state, int64_t switches_before, int64_t calls) {
  if (calls == 0) return;
  state.counters["switches_per_call"] =
      static_cast<double>(VoluntarySwitches() - switches_before) / static_cast<double>(calls);
}

// Counts completions; the benchmark thread waits on the count.  A waiter
// is woken once, when the count reaches what it waits for: a wake-up per
// completion would put a second thread on every call of a chain (a futex
// wake on the completing thread and a thread to run), which the raw twin,
// writing and reading on one thread, never pays.
class CountingCallback : public rpc::ClientRequestCallback {
 public:
  void Finish(BufferView, BufferView, BufferView, bool) override {
    // The next call of a chain goes out before anybody is woken.
    if (next != nullptr) next();
    Done();
  }
  void OnInterimResponse(BufferView, BufferView, BufferView, bool) override {}
  void OnError(const pbrpc::RPCHeader_ErrorResponse&, bool, bool) override {
    errors.fetch_add(1);
    Done();
  }
  // One waiter at a time (the benchmark's thread).
  void WaitFor(int64_t n) {
    // Announced before the count is looked at, as Done counts before it
    // looks at the announcement: one of the two sees the other.
    wanted_.store(n);
    for (uint32_t wakes = wakes_.load(); completed.load() < n; wakes = wakes_.load()) {
      wakes_.wait(wakes);
    }
    wanted_.store(kNobodyWaits);
  }
  // Set by a chain of calls (depth 1): sends the next call, from the
  // completion of the one before.
  std::function<void()> next;
  std::atomic<int64_t> completed{0};
  std::atomic<int64_t> errors{0};
  // Moves with every completion: what a reading caller watches, and is
  // woken by while `word_watched`.
  std::atomic<uint32_t> word{0};
  bool word_watched = false;
  AnswerCpuChanges cpu_changes;

 private:
  static constexpr int64_t kNobodyWaits = INT64_MAX;

  void Done() {
    cpu_changes.Note();
    const int64_t count = completed.fetch_add(1) + 1;
    word.fetch_add(1);
    if (word_watched) word.notify_all();
    if (count >= wanted_.load()) {
      wakes_.fetch_add(1);
      wakes_.notify_all();
    }
  }

  std::atomic<int64_t> wanted_{kNobodyWaits};
  std::atomic<uint32_t> wakes_{0};
};

struct ClientBenchSetup {
  struct Options {
    bool with_data = false;
    bool multi_core = false;
    // TLS in negotiate mode to a target that must be encrypted: the suite
    // the defaults settle on (TLS 1.3, AES-256-GCM).
    bool tls = false;
    // Depth 1 only: the caller reads for itself when it can.
    bool caller_reads = false;
    // The request's data (and so the answer's) with `with_data`.
    int64_t data_size = kLargeData;
  };

  static testcluster::ServerOptions ServerFor(const Options& options) {
    testcluster::ServerOptions server;
    if (options.tls) {
      const testcluster::TlsMaterial& material = testcluster::SharedTlsMaterial();
      server.tls = testcluster::TlsServerConfig{.certificate_pem = material.server_certificate_pem,
                                                .private_key_pem = material.server_key_pem,
                                                .ca_pem = material.ca_certificate_pem};
    }
    return server;
  }
  static std::shared_ptr<rpc::SSLOptions> TlsFor(const Options& options) {
    if (!options.tls) return std::make_shared<rpc::SSLOptions>();
    const testcluster::TlsMaterial& material = testcluster::SharedTlsMaterial();
    return std::make_shared<rpc::SSLOptions>(
        true, "", "", "", "", "", "", material.ca_certificate_pem, material.client_certificate_pem,
        material.client_key_pem, "", true);
  }
  static std::unique_ptr<rpc::RpcClient> ClientFor(const Options& options) {
    if (options.multi_core) {
      return std::make_unique<rpc::MultiCoreClient>(10, 10, 600, TlsFor(options));
    }
    return std::make_unique<rpc::MultiClient>(10, 10, 600, TlsFor(options));
  }

  explicit ClientBenchSetup(const Options& options)
      : server(ServerFor(options)),
        echo(&server),
        client(ClientFor(options)),
        target(server.endpoint().address, server.endpoint().port, "echo", options.tls, false) {
    server.SetRecording(false);
    if (options.with_data) {
      data = GetBufferPool()->AllocateView(options.data_size);
      std::memset(data.get(), 'd', static_cast<size_t>(options.data_size));
    }
    // A payload that makes the framed request 100 bytes (without data).
    for (size_t payload = 0; payload < 100; ++payload) {
      message.set_payload(std::string(payload, 'p'));
      rpc::ClientRequestData probe(testcluster::EchoService::kInterfaceId,
                                   testcluster::EchoService::kEchoProcId, 1, 1, nullptr, &message,
                                   {}, 0, false, 0);
      probe.SerializeToInternalBuffer();
      if (probe.GetSendBuffers()[0].size() >= 100) break;
    }
    client->Start();
  }
  ~ClientBenchSetup() { client->Stop(); }
  ClientBenchSetup(const ClientBenchSetup&) = delete;
  ClientBenchSetup& operator=(const ClientBenchSetup&) = delete;

  // Frames one call as the channel does for every attempt.
  std::shared_ptr<rpc::ClientRequest> Request(uint32_t call_id) {
    std::vector<BufferView> views;
    if (!data.empty()) views.push_back(data);
    rpc::ClientRequestData request(testcluster::EchoService::kInterfaceId,
                                   testcluster::EchoService::kEchoProcId, call_id, call_id, nullptr,
                                   &message, std::move(views), 0, false, 0);
    request.SerializeToInternalBuffer();
    return std::make_shared<rpc::ClientRequest>(target, call_id, 0, false, request.GetSendBuffers(),
                                                30'000, &callback, nullptr);
  }

  ScopedGlobalBufferPool pool{ScopedGlobalBufferPool::kHeapAllocator};
  testcluster::RpcServer server;
  testcluster::EchoService echo;
  std::unique_ptr<rpc::RpcClient> client;
  rpc::TargetDescriptor target;
  echotest::EchoRequest message;
  BufferView data;
  CountingCallback callback;
};

inline void RunClientRoundTrips(benchmark::State& state, const ClientBenchSetup::Options& options,
                                int64_t depth) {
  ClientBenchSetup setup(options);
  uint32_t call_id = 0;
  int64_t sent = 0;
  const int64_t switches = VoluntarySwitches();
  const int64_t io_thread_switches = IoThreadSwitches();
  const CpuPerCall cpu;
  const int64_t allocations = heap_allocation_count != nullptr ? heap_allocation_count() : 0;
  const uint64_t written = MemoryBandwidthMonitor::GetInstance()->written_bytes();
  if (options.caller_reads) {
    setup.callback.word_watched = true;
    for (auto _ : state) {
      const uint32_t seen = setup.callback.word.load();
      const std::shared_ptr<rpc::ClientRequest> request = setup.Request(++call_id);
      // As the channel records for a caller that waits (RetryContext).
      request->set_waiting_thread(std::this_thread::get_id());
      setup.client->SendRequest(request);
      while (setup.callback.word.load() == seen) {
        if (!request->ReadForWaiter(&setup.callback.word, seen, 100)) setup.callback.word.wait(seen);
      }
      ++sent;
    }
  } else if (depth == 1) {
    // A chain: each completion sends the next call until `stop`, and the
    // loop counts completions, waiting once per block (and at its end).
    constexpr int64_t kBlock = 32;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> chained{1};
    // Completions run on the clients' threads, one after another.
    std::atomic<uint32_t> chain_id{call_id};
    setup.callback.next = [&] {
      if (stop.load(std::memory_order_acquire)) return;
      chained.fetch_add(1, std::memory_order_relaxed);
      setup.client->SendRequest(setup.Request(chain_id.fetch_add(1) + 1));
    };
    setup.client->SendRequest(setup.Request(chain_id.fetch_add(1) + 1));
    for (auto _ : state) {
      ++sent;
      if (sent % kBlock == 0 || sent == static_cast<int64_t>(state.max_iterations)) {
        setup.callback.WaitFor(sent);
      }
    }
    stop.store(true, std::memory_order_release);
    // The calls sent after the count was reached: a completion counts
    // after it sent the next, so a count that stays put is the last.
    for (int64_t last = chained.load(); ; last = chained.load()) {
      setup.callback.WaitFor(last);
      if (chained.load() == last) break;
    }
    setup.callback.next = nullptr;
    sent = chained.load();
  } else {
    for (auto _ : state) {
      // At most `depth` calls outstanding.
      setup.callback.WaitFor(sent - depth + 1);
      setup.client->SendRequest(setup.Request(++call_id));
      ++sent;
    }
  }
  setup.callback.WaitFor(sent);
  if ((depth == 1 || options.caller_reads) && sent > 0) {
    ReportSwitchesPerCall(state, switches, sent);
    setup.callback.cpu_changes.Report(state, sent);
    state.counters["io_thread_switches_per_call"] =
        static_cast<double>(IoThreadSwitches() - io_thread_switches) / static_cast<double>(sent);
    cpu.Report(state, static_cast<double>(sent));
    // The whole process's (the echo service's included), per call: what
    // the clients allocate, and the bytes they write into memory (their
    // receives, and every copy of received bytes beyond them).
    const auto calls = static_cast<double>(sent);
    if (heap_allocation_count != nullptr) {
      state.counters["allocations_per_call"] =
          static_cast<double>(heap_allocation_count() - allocations) / calls;
    }
    state.counters["written_per_call"] =
        static_cast<double>(MemoryBandwidthMonitor::GetInstance()->written_bytes() - written) /
        calls;
  }
  if (setup.callback.errors.load() > 0) state.SkipWithError("calls failed");
  state.SetItemsProcessed(sent);
  state.SetBytesProcessed(sent * 2 * (options.with_data ? options.data_size : 0));
}

}  // namespace velmora::bench_support

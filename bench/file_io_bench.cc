// The file layer's per-write size bookkeeping and its external-location
// reads, each beside its raw baseline in the same run.
//
// BM_MarkModifiedNow / BM_RecordFileSize: what every write pays on one
// file's FileSizeUpdater, at 1 and 8 threads, against
// BM_SizeBookkeepingBaseline, two relaxed std::atomic adds on shared
// counters (what counting alone would cost).  Bar: at most 4x the baseline
// at each thread count, and no heap allocation.
//
// BM_CloudFileRead8MiB: 8 MiB range reads through CloudFile::Read from a
// loopback HTTP server, against BM_BareCurlGet8MiB, a bare libcurl GET of
// the same range from the same server into the same buffer, with libcurl's
// receive buffer (/0) and with the one CloudFile sets (/1).  Bar: at least
// 0.9x the bare GET's throughput.
#include <curl/curl.h>
#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/global_constant.h"
#include "bench/counted_allocations.h"
#include "file/cloud_file.h"
#include "file/file_size_updater.h"
#include "io/credentials_holder.h"
#include "io/read_result.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "net/global_buffer_pool.h"

namespace velmora {
namespace {

struct alignas(64) SizeBookkeepingCounters {
  std::atomic<int64_t> writes{0};
  std::atomic<int64_t> bytes{0};
};

void BM_SizeBookkeepingBaseline(benchmark::State& state) {
  static SizeBookkeepingCounters counters;
  for (auto _ : state) {
    counters.writes.fetch_add(1, std::memory_order_relaxed);
    counters.bytes.fetch_add(4096, std::memory_order_relaxed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SizeBookkeepingBaseline)->Threads(1)->Threads(8)->UseRealTime();

// One updater for every thread count; it never sends.
FileSizeUpdater* BenchUpdater() {
  static auto* const updater = new FileSizeUpdater(nullptr, [](file_id_t, const pbrpc::OSDWriteResponse&, int64_t) {});
  return updater;
}

void BM_MarkModifiedNow(benchmark::State& state) {
  FileSizeUpdater* updater = BenchUpdater();
  const int64_t allocations = bench_support::HeapAllocations();
  for (auto _ : state) benchmark::DoNotOptimize(updater->MarkModifiedNow());
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(bench_support::HeapAllocations() - allocations) / state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MarkModifiedNow)->Threads(1)->Threads(8)->UseRealTime();

void BM_RecordFileSize(benchmark::State& state) {
  FileSizeUpdater* updater = BenchUpdater();
  FileSizeRecord record;
  record.set_truncate_epoch(1);
  int64_t size = state.thread_index();
  record.set_logical_size_in_bytes(size);
  const int64_t allocations = bench_support::HeapAllocations();
  for (auto _ : state) {
    // Growing sizes, as appending writes report them.
    size += state.threads();
    record.set_logical_size_in_bytes(size);
    updater->RecordFileSize(record, size);
  }
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(bench_support::HeapAllocations() - allocations) / state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordFileSize)->Threads(1)->Threads(8)->UseRealTime();

constexpr int64_t kBenchObjectBytes = 64 << 20;
constexpr int64_t kBenchReadBytes = 8 << 20;

// A loopback HTTP server of one object that answers range GETs from memory.
class BenchObjectServer {
 public:
  BenchObjectServer() : object_(kBenchObjectBytes, 'o') {
    server_.Get("/bucket/object", [this](const httplib::Request& request, httplib::Response& response) {
      // The answer is the range already; the server library must not cut it
      // once more.
      const_cast<httplib::Request&>(request).ranges.clear();
      int64_t first = 0;
      int64_t last = 0;
      std::sscanf(request.get_header_value("Range").c_str(), "bytes=%ld-%ld", &first, &last);
      response.status = 206;
      response.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                               std::to_string(kBenchObjectBytes));
      const char* data = object_.data() + first;
      response.set_content_provider(last - first + 1, "application/octet-stream",
                                    [data](size_t offset, size_t length, httplib::DataSink& sink) {
                                      return sink.write(data + offset, length);
                                    });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~BenchObjectServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/bucket/object?sig=x"; }

 private:
  const std::string object_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

BenchObjectServer* ObjectServer() {
  static auto* const server = new BenchObjectServer();
  return server;
}

size_t BareGetBody(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<std::pair<char*, int64_t>*>(user);
  std::memcpy(state->first + state->second, data, size * count);
  state->second += static_cast<int64_t>(size * count);
  return size * count;
}

void BM_BareCurlGet8MiB(benchmark::State& state) {
  BenchObjectServer* server = ObjectServer();
  std::string out(kBenchReadBytes, '\0');
  CURL* easy = curl_easy_init();
  const std::string url = server->url();
  std::pair<char*, int64_t> sink{out.data(), 0};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &BareGetBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  // Argument 1: the receive buffer CloudFile sets (512 KiB); 0: libcurl's.
  if (state.range(0) == 1) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 512L * 1024);
  int64_t offset = 0;
  for (auto _ : state) {
    const std::string range = std::to_string(offset) + "-" + std::to_string(offset + kBenchReadBytes - 1);
    curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
    sink.second = 0;
    if (curl_easy_perform(easy) != CURLE_OK || sink.second != kBenchReadBytes) state.SkipWithError("GET failed");
    offset = (offset + kBenchReadBytes) % kBenchObjectBytes;
  }
  curl_easy_cleanup(easy);
  state.SetBytesProcessed(state.iterations() * kBenchReadBytes);
}
BENCHMARK(BM_BareCurlGet8MiB)->Arg(0)->Arg(1)->UseRealTime();

void BM_CloudFileRead8MiB(benchmark::State& state) {
  BenchObjectServer* server = ObjectServer();
  ScopedGlobalBufferPool pool(ScopedGlobalBufferPool::kHeapAllocator);
  SetGlobalConstant("external_location.allow_http", "true");
  CredentialsHolder holder([](const pbrpc::FileAccessCapability&) {});
  holder.SetExternalLocation(server->url(), INT64_MAX / 2);
  CloudFile file("bench:1", "bench-location", "https://store.example/bucket", &holder);
  std::string out(kBenchReadBytes, '\0');
  int64_t offset = 0;
  for (auto _ : state) {
    ReadResultCollector collector(kBenchReadBytes, out.data());
    if (file.Read(collector.view(), Range(offset, kBenchReadBytes), false, nullptr, 1, nullptr) != kBenchReadBytes) {
      state.SkipWithError("read failed");
    }
    offset = (offset + kBenchReadBytes) % kBenchObjectBytes;
  }
  holder.StopRenewals();
  state.SetBytesProcessed(state.iterations() * kBenchReadBytes);
}
BENCHMARK(BM_CloudFileRead8MiB)->UseRealTime();

}  // namespace
}  // namespace velmora

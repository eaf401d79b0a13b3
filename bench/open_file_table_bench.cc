// The open-file table's data path.
//
// BM_OftRecordIo: RecordIo + EndIo on one shared record, beside the raw
// baseline of two relaxed std::atomic adds on one shared line (what the
// counting would cost if it did nothing but count), at 1, 2 and 8 threads.
//
// BM_OftAddOpenFileClose: AddOpenFile + Close of 100,000 distinct keys,
// 12,500 per thread over 8 threads, into a fresh table each run.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "threads/operation_context.h"
#include "util/open_file_table_statuspage.h"

namespace velmora {
namespace {

// A caller with a fixed identity, current on the benchmark's thread.
class OftBenchCaller : public TestOperationContext {
 public:
  OftBenchCaller(uint32_t uid, int32_t pid) {
    uid_ = uid;
    pid_ = pid;
    user_name_ = "bench";
    OperationContext::SetCurrent(this);
  }
  ~OftBenchCaller() override { OperationContext::ClearCurrent(); }
};

struct alignas(64) OftRawCounters {
  std::atomic<int64_t> operations{0};
  std::atomic<int64_t> bytes{0};
};

void BM_OftRecordIoBaseline(benchmark::State& state) {
  static OftRawCounters counters;
  for (auto _ : state) {
    counters.operations.fetch_add(1, std::memory_order_relaxed);
    counters.bytes.fetch_add(4096, std::memory_order_relaxed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OftRecordIoBaseline)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

void BM_OftRecordIo(benchmark::State& state) {
  // One page and one record for every thread count; thread 0 makes them
  // before the start barrier.
  static OpenFileTableStatusPage* page = nullptr;
  static std::shared_ptr<OpenFileInfo> record;
  if (state.thread_index() == 0 && page == nullptr) {
    page = new OpenFileTableStatusPage();
    OftBenchCaller caller(1000, 1);
    const std::string path = "/bench/file";
    record = page->AddOpenFile("V:1", file_id_t(0), &path, false, {});
  }
  for (auto _ : state) {
    record->RecordIo(4096);
    record->EndIo();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OftRecordIo)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

constexpr int kOftBenchKeys = 100000;
constexpr int kOftBenchThreads = 8;
constexpr int kOftBenchKeysPerThread = kOftBenchKeys / kOftBenchThreads;

void BM_OftAddOpenFileClose(benchmark::State& state) {
  static OpenFileTableStatusPage* page = nullptr;
  if (state.thread_index() == 0) page = new OpenFileTableStatusPage();
  OftBenchCaller caller(1000 + state.thread_index() % 2, 100 + state.thread_index());
  // Keys and paths made before the clock runs.
  std::vector<std::string> keys;
  std::vector<std::string> paths;
  keys.reserve(kOftBenchKeysPerThread);
  paths.reserve(kOftBenchKeysPerThread);
  for (int i = 0; i < kOftBenchKeysPerThread; ++i) {
    const int id = state.thread_index() * kOftBenchKeysPerThread + i;
    keys.push_back("V:" + std::to_string(id));
    paths.push_back("/d" + std::to_string(id % 64) + "/f" + std::to_string(id));
  }
  size_t i = 0;
  for (auto _ : state) {
    const std::shared_ptr<OpenFileInfo> opened =
        page->AddOpenFile(keys[i], file_id_t(0), &paths[i], false, {});
    opened->Close();
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete page;
    page = nullptr;
  }
}
// Exactly one pass over the 100,000 keys per run.
BENCHMARK(BM_OftAddOpenFileClose)
    ->Threads(kOftBenchThreads)
    ->Iterations(kOftBenchKeysPerThread)
    ->Repetitions(5)
    ->UseRealTime();

}  // namespace
}  // namespace velmora

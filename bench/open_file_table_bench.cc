// The open-file table's data path.
//
// BM_OftRecordIo: RecordIo + EndIo on one shared record, beside the raw
// baseline of two relaxed std::atomic adds on one shared line (what the
// counting would cost if it did nothing but count), at 1, 2 and 8 threads.
//
// BM_OftAddOpenFileClose: AddOpenFile + Close of 100,000 distinct keys,
// 12,500 per thread over 8 threads, into a fresh table each run.
//
// BM_OftAnalyzePass: one analysis pass over 10,000 open files of 1,000
// processes while 8 threads keep registering and closing files of their own.
// The pass holds stripes that the data path needs, so its length matters.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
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

// 10,000 open files of 1,000 processes, and 8 threads that keep opening and
// closing files of their own while the benchmark runs.
class OftBusyTable {
 public:
  OftBusyTable() {
    for (int pid = 0; pid < 1000; ++pid) {
      OftBenchCaller caller(2000 + pid % 50, 10000 + pid);
      for (int file = 0; file < 10; ++file) {
        const int id = pid * 10 + file;
        const std::string path = "/r" + std::to_string(pid) + "/f" + std::to_string(file);
        files_.push_back(
            page_.AddOpenFile("R:" + std::to_string(id), file_id_t(0), &path, false, {}));
        files_.back()->RecordIo(4096);
      }
    }
    for (int t = 0; t < 8; ++t) {
      churn_.emplace_back([this, t] {
        OftBenchCaller caller(1000, 100 + t);
        for (int64_t i = 0; !stop_.load(std::memory_order_relaxed); ++i) {
          const int key = t * 1000 + static_cast<int>(i % 1000);
          const std::string path = "/w" + std::to_string(t) + "/f" + std::to_string(key);
          page_.AddOpenFile("W:" + std::to_string(key), file_id_t(0), &path, false, {})->Close();
        }
      });
    }
  }
  ~OftBusyTable() {
    stop_.store(true);
    for (std::thread& thread : churn_) thread.join();
    for (const auto& file : files_) file->Close();
  }
  OpenFileTableStatusPage& page() { return page_; }

 private:
  OpenFileTableStatusPage page_;
  std::vector<std::shared_ptr<OpenFileInfo>> files_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> churn_;
};

void BM_OftAnalyzePass(benchmark::State& state) {
  OftBusyTable table;
  for (auto _ : state) table.page().Analyze();
}
BENCHMARK(BM_OftAnalyzePass)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velmora

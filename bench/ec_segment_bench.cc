// Coded segments: the cost of a coding row's encode and write-back.
//
// BM_CodingRowEncode: a fully written row of 1 MiB objects (256 block rows
// of 4 KiB) encoded through the row's own encode step, block rows grouped
// into tasks on an encoder pool of the production size (the hardware
// threads, at least 4, less 2), parity blocks prepared in the code stripes'
// cached objects.  BM_RawIsalEncodeRow is its baseline: single-thread
// ec_encode_data over the same number of block rows of plain buffers, with
// the tables made once.  Both count the k data objects as bytes processed;
// the bar is the row at least 0.9 times the raw figure on four or more
// hardware threads.
//
// BM_CodingRowWriteback: a row whose objects were written whole, written
// back to the storage double (encode, k + m writes).  Its counters are the
// bytes the memory bandwidth monitor counted per data byte during the
// write-back, read and written.  The data is read once, by the encoder, and
// sent without a copy; what is written is the parity (m / k), twice, as a
// fresh code object is zero-filled before the encoder fills it.  Each
// iteration writes a row of its own, so the iteration count is fixed by the
// segment's rows.
//
// BM_SegmentCatchUp: a 64 MiB 4+2 segment with one data stripe that missed
// every write, caught up, beside a cold read of the same file in the same
// run (see there).
//
// BM_SegmentConsistencyCheck: the consistency check of a 64 MiB 4+2
// segment of 1 MiB objects, which reads every coding row of every stripe
// from storage and recomputes the parity, against a cold read of the same
// file in the same run (the segment opened again, its caches empty).  The
// iteration time is the check's; "cold_read_ms" is the read's and
// "check_to_read" their ratio.
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "cache/cached_object.h"
#include "ec/ec_lease_holder.h"
#include "file/coded_segment_test_support.h"
#include "file/coding_row.h"
#include "file/coding_row_manager.h"
#include "io/read_result.h"
#include "io/striped_segment.h"
#include "metadata/GlobalTypes.pb.h"
#include "threads/memory_bandwidth_monitor.h"
#include "tests/cluster/storage_service.h"

namespace velmora {
namespace {

constexpr int32_t kBlock = 4096;
constexpr int64_t kObject = 1024 * 1024;
constexpr int32_t kBlockRows = static_cast<int32_t>(kObject / kBlock);
constexpr int64_t kWritebackRows = 12;

std::string Pattern(int64_t size, int seed) {
  std::string bytes(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>((i * 131 + seed * 17) & 0xff);
  return bytes;
}

testing_support::CodedSegmentSettings Settings(int32_t k, int32_t m, int64_t rows) {
  return {.data_stripes = k,
          .code_stripes = m,
          .block_size = kBlock,
          .object_size = kObject,
          .rows = rows,
          .max_open_rows = 2,
          .encoder_threads = CodingRow::EncoderThreads()};
}

// The memory bandwidth monitor's bytes over the measured parts of a run,
// reported per user (or data) byte.
class BandwidthCount {
 public:
  void Start() {
    read_before_ = monitor_->read_bytes();
    written_before_ = monitor_->written_bytes();
  }
  void Stop() {
    read_ += monitor_->read_bytes() - read_before_;
    written_ += monitor_->written_bytes() - written_before_;
  }
  void Report(benchmark::State& state, const char* per, double bytes) const {
    state.counters[std::string("read_per_") + per] = static_cast<double>(read_) / bytes;
    state.counters[std::string("written_per_") + per] = static_cast<double>(written_) / bytes;
  }

 private:
  MemoryBandwidthMonitor* const monitor_ = MemoryBandwidthMonitor::GetInstance();
  uint64_t read_before_ = 0;
  uint64_t written_before_ = 0;
  uint64_t read_ = 0;
  uint64_t written_ = 0;
};

// Writes every data object of `row` whole and marks its block rows
// written.  The row does not count as fully written (no boundary mark), so
// its release starts no write-back of its own: the write-back runs where the
// benchmark calls it.
void WriteFullRow(CodingRowHolder* holder, int32_t k, const std::string& object) {
  for (int32_t i = 0; i < k; ++i) {
    holder->row()->object(i)->Write(0, kObject, object.data(), false);
    holder->row()->MarkBlockInRow(i, 0, kBlockRows - 1, false);
  }
  holder->set_dirty();
}

void BM_CodingRowEncode(benchmark::State& state) {
  const auto k = static_cast<int32_t>(state.range(0));
  const auto m = static_cast<int32_t>(state.range(1));
  testing_support::CodedSegmentCluster coded(Settings(k, m, 1));
  EcLeaseReference lease = coded.AcquireLease();
  coded.InitializeStripeSizes();
  const std::string object = Pattern(kObject, 1);
  {
    CodingRowHolder holder = coded.rows().GetOrCreateLockedCodingRow(coded.Request(0));
    WriteFullRow(&holder, k, object);
    for (auto _ : state) holder.row()->Encode(CodingRow::kEncodeAllStripes);
  }
  coded.rows().SyncEncodeAll();
  state.SetBytesProcessed(state.iterations() * k * kObject);
  state.counters["encoder_threads"] = CodingRow::EncoderThreads();
}
BENCHMARK(BM_CodingRowEncode)->Args({4, 2})->Args({8, 3})->UseRealTime();

void BM_RawIsalEncodeRow(benchmark::State& state) {
  const auto k = static_cast<int32_t>(state.range(0));
  const auto m = static_cast<int32_t>(state.range(1));
  std::vector<uint8_t> matrix(static_cast<size_t>((k + m) * k));
  gf_gen_cauchy1_matrix(matrix.data(), k + m, k);
  std::vector<uint8_t> tables(static_cast<size_t>(k * m * 32));
  ec_init_tables(k, m, &matrix[static_cast<size_t>(k * k)], tables.data());
  std::vector<std::string> data(static_cast<size_t>(k), Pattern(kObject, 1));
  std::vector<std::string> parity(static_cast<size_t>(m), std::string(kObject, '\0'));
  std::vector<uint8_t*> sources(static_cast<size_t>(k));
  std::vector<uint8_t*> outputs(static_cast<size_t>(m));
  for (auto _ : state) {
    for (int32_t b = 0; b < kBlockRows; ++b) {
      const size_t offset = static_cast<size_t>(b) * kBlock;
      for (int32_t i = 0; i < k; ++i) sources[static_cast<size_t>(i)] = reinterpret_cast<uint8_t*>(&data[static_cast<size_t>(i)][offset]);
      for (int32_t j = 0; j < m; ++j) outputs[static_cast<size_t>(j)] = reinterpret_cast<uint8_t*>(&parity[static_cast<size_t>(j)][offset]);
      ec_encode_data(kBlock, k, m, tables.data(), sources.data(), outputs.data());
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * k * kObject);
}
BENCHMARK(BM_RawIsalEncodeRow)->Args({4, 2})->Args({8, 3})->UseRealTime();

void BM_CodingRowWriteback(benchmark::State& state) {
  const auto k = static_cast<int32_t>(state.range(0));
  const auto m = static_cast<int32_t>(state.range(1));
  testing_support::CodedSegmentCluster coded(Settings(k, m, kWritebackRows));
  EcLeaseReference lease = coded.AcquireLease();
  coded.InitializeStripeSizes();
  const std::string object = Pattern(kObject, 2);
  BandwidthCount bandwidth;
  int64_t row = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      CodingRowHolder holder = coded.rows().GetOrCreateLockedCodingRow(coded.Request(row++));
      WriteFullRow(&holder, k, object);
    }
    bandwidth.Start();
    state.ResumeTiming();
    coded.rows().SyncEncodeAll();
    if (coded.rows().HasCodingRows()) state.SkipWithError("the row was not written back");
    bandwidth.Stop();
  }
  bandwidth.Report(state, "data_byte", static_cast<double>(state.iterations()) * k * kObject);
  state.SetBytesProcessed(state.iterations() * k * kObject);
}
BENCHMARK(BM_CodingRowWriteback)->Args({4, 2})->Args({8, 3})->Iterations(kWritebackRows)->UseRealTime();

constexpr int64_t kRunBytes = int64_t{256} * 1024 * 1024;
constexpr int64_t kRequest = 1024 * 1024;

int64_t ProcessCpuNs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (int64_t{usage.ru_utime.tv_sec} + usage.ru_stime.tv_sec) * 1'000'000'000 +
         (int64_t{usage.ru_utime.tv_usec} + usage.ru_stime.tv_usec) * 1000;
}

int64_t ThreadCpuNs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Single-thread ISA-L encode time per data byte over 4 KiB block rows.
double RawEncodeNsPerByte(int32_t k, int32_t m) {
  std::vector<uint8_t> matrix(static_cast<size_t>((k + m) * k));
  gf_gen_cauchy1_matrix(matrix.data(), k + m, k);
  std::vector<uint8_t> tables(static_cast<size_t>(k * m * 32));
  ec_init_tables(k, m, &matrix[static_cast<size_t>(k * k)], tables.data());
  std::vector<std::string> blocks(static_cast<size_t>(k + m), Pattern(kBlock, 5));
  std::vector<uint8_t*> data;
  std::vector<uint8_t*> parity;
  for (int32_t i = 0; i < k + m; ++i) {
    (i < k ? data : parity).push_back(reinterpret_cast<uint8_t*>(blocks[static_cast<size_t>(i)].data()));
  }
  constexpr int kRows = 4096;
  const int64_t start = ThreadCpuNs();
  for (int i = 0; i < kRows; ++i) ec_encode_data(kBlock, k, m, tables.data(), data.data(), parity.data());
  benchmark::DoNotOptimize(blocks);
  return static_cast<double>(ThreadCpuNs() - start) / (static_cast<double>(kRows) * k * kBlock);
}

// One segment of 256 MiB over the double: coded (k, m) or replicated on
// three devices (k 0), driven through the segment interface.
class SegmentRun {
 public:
  SegmentRun(int32_t k, int32_t m) {
    if (k > 0) {
      coded_ = std::make_unique<testing_support::CodedSegmentCluster>(Settings(k, m, kRunBytes / (k * kObject)));
      coded_->cluster().StopRecording();
      coded_->segment().SetFileHasJustBeenCreated();
      segment_ = &coded_->segment();
      return;
    }
    testing_support::SegmentCluster::Settings settings;
    settings.file_id = "bench:replicated";
    settings.object_size = kObject;
    settings.block_size = kBlock;
    settings.stripes = 1;
    settings.devices = {1, 2, 3};
    settings.segment_length = kRunBytes;
    settings.own_buffer_pool = true;
    replicated_cluster_ = std::make_unique<testing_support::SegmentCluster>(settings);
    replicated_cluster_->StopRecording();
    replicated_ = std::make_unique<StripedSegment>(
        replicated_cluster_->base_file_factory(), settings.file_id, 0, kRunBytes, kObject, kBlock, 3,
        replicated_cluster_->distribution(), true, nullptr, [](int64_t, const char*, Range) {});
    replicated_->file_size_sink(&sink_);
    replicated_->SetFileHasJustBeenCreated();
    segment_ = replicated_.get();
  }
  ~SegmentRun() {
    if (replicated_ != nullptr) replicated_->DropCaches();
  }

  void WriteAll(const std::string& request) {
    for (int64_t at = 0; at < kRunBytes; at += kRequest) {
      segment_->Write(at / kObject, Range(at % kObject, kRequest), request.data(), false, false, {}, false,
                      std::nullopt, AccessPattern::Sequential);
    }
    segment_->Sync();
  }
  void ReadAll(std::string* buffer) {
    for (int64_t at = 0; at < kRunBytes; at += kRequest) {
      ReadResultCollector collector(kRequest, buffer->data());
      segment_->Read(at / kObject, Range(at % kObject, kRequest), collector.view(), false, {},
                     AccessPattern::Sequential, nullptr);
    }
  }
  // Forgets the cached data, as a new open would; a coded segment opens
  // again knowing the size.
  void Reopen() {
    if (coded_ == nullptr) {
      replicated_->DropCaches();
      replicated_->SetLocalFileSize(kRunBytes, 0);
      return;
    }
    coded_->Reopen();
    segment_ = &coded_->segment();
    bool mismatch = false;
    bool second = false;
    segment_->InitializeFileSize(kRunBytes, 0, false, &mismatch, &second);
  }
  void StopDataDevice() { coded_->cluster().cluster().StopDevice(1); }

 private:
  std::unique_ptr<testing_support::CodedSegmentCluster> coded_;
  std::unique_ptr<testing_support::SegmentCluster> replicated_cluster_;
  testing_support::CountingFileSizeSink sink_;
  std::unique_ptr<StripedSegment> replicated_;
  BaseSegment* segment_ = nullptr;
};

void BM_SegmentWrite(benchmark::State& state) {
  const auto k = static_cast<int32_t>(state.range(0));
  const auto m = static_cast<int32_t>(state.range(1));
  const double raw_ns_per_byte = k > 0 ? RawEncodeNsPerByte(k, m) : 0;
  const std::string request = Pattern(kRequest, 6);
  BandwidthCount bandwidth;
  int64_t cpu_ns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto run = std::make_unique<SegmentRun>(k, m);
      bandwidth.Start();
      const int64_t cpu_before = ProcessCpuNs();
      state.ResumeTiming();
      run->WriteAll(request);
      state.PauseTiming();
      cpu_ns += ProcessCpuNs() - cpu_before;
      bandwidth.Stop();
    }
    state.ResumeTiming();
  }
  const double user_bytes = static_cast<double>(state.iterations()) * kRunBytes;
  bandwidth.Report(state, "user_byte", user_bytes);
  if (k > 0) state.counters["coder_cpu_share"] = user_bytes * raw_ns_per_byte / static_cast<double>(cpu_ns);
  state.SetBytesProcessed(state.iterations() * kRunBytes);
}
BENCHMARK(BM_SegmentWrite)->Args({4, 2})->Args({8, 3})->Args({0, 0})->Iterations(1)->UseRealTime()->Unit(
    benchmark::kMillisecond);

void BM_SegmentRead(benchmark::State& state) {
  const auto k = static_cast<int32_t>(state.range(0));
  const auto m = static_cast<int32_t>(state.range(1));
  SegmentRun run(k, m);
  run.WriteAll(Pattern(kRequest, 7));
  run.Reopen();
  if (state.range(2) > 0) run.StopDataDevice();
  std::string buffer(static_cast<size_t>(kRequest), '\0');
  BandwidthCount bandwidth;
  for (auto _ : state) {
    bandwidth.Start();
    run.ReadAll(&buffer);
    bandwidth.Stop();
    state.PauseTiming();
    run.Reopen();
    state.ResumeTiming();
  }
  bandwidth.Report(state, "user_byte", static_cast<double>(state.iterations()) * kRunBytes);
  state.SetBytesProcessed(state.iterations() * kRunBytes);
}
BENCHMARK(BM_SegmentRead)
    ->Args({4, 2, 0})
    ->Args({4, 2, 1})
    ->Args({8, 3, 0})
    ->Args({0, 0, 0})
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// BM_SegmentCatchUp: a 64 MiB 4+2 segment written while data stripe 2
// failed its first write-back for good, so that it misses every row, then
// caught up: each row loaded from five stripes, the stripe's objects
// recomputed (the fill stripe verified), written back and committed.  The
// raw figure, in the same run, is a cold read of the same 64 MiB (a fresh
// open, every device up).  The time is the catch-up's; the counters give
// both in ms and the catch-up's time per cold read.
constexpr int64_t kCatchUpBytes = int64_t{64} * 1024 * 1024;

void BM_SegmentCatchUp(benchmark::State& state) {
  const std::string request = Pattern(kRequest, 8);
  std::string buffer(static_cast<size_t>(kRequest), '\0');
  double catch_up_s = 0;
  double cold_read_s = 0;
  for (auto _ : state) {
    testing_support::CodedSegmentSettings settings = Settings(4, 2, kCatchUpBytes / (4 * kObject));
    settings.file_size_retriever = [](pbrpc::OSDWriteResponse* size) {
      size->set_size_in_bytes(kCatchUpBytes);
      size->set_truncate_epoch(0);
    };
    testing_support::CodedSegmentCluster coded(settings);
    coded.cluster().StopRecording();
    coded.segment().SetFileHasJustBeenCreated();
    testcluster::StorageFault fault =
        testcluster::StorageFault::Error(pbrpc::CONCURRENT_MODIFICATION, "missed");
    fault.proc_id = testcluster::StorageProc::kWrite;
    coded.cluster().StripeDevice(2).AddFault(fault);
    for (int64_t at = 0; at < kCatchUpBytes; at += kRequest) {
      coded.segment().Write(at / kObject, Range(at % kObject, kRequest), request.data(), false, false, {}, false,
                            std::nullopt, AccessPattern::Sequential);
    }
    coded.segment().Flush();
    if (!coded.segment().ec_state_holder().IsStripeOutdated(2)) {
      state.SkipWithError("stripe 2 did not miss the writes");
      break;
    }

    const auto start = std::chrono::steady_clock::now();
    coded.segment().CatchUp({2});
    const auto caught_up = std::chrono::steady_clock::now();
    if (!coded.segment().ec_state_holder().IsStripeUpToDate(2)) {
      state.SkipWithError("stripe 2 was not caught up");
      break;
    }

    coded.Reopen();
    bool mismatch = false;
    bool second = false;
    coded.segment().InitializeFileSize(kCatchUpBytes, 0, false, &mismatch, &second);
    const auto read_start = std::chrono::steady_clock::now();
    for (int64_t at = 0; at < kCatchUpBytes; at += kRequest) {
      ReadResultCollector collector(kRequest, buffer.data());
      coded.segment().Read(at / kObject, Range(at % kObject, kRequest), collector.view(), false, {},
                           AccessPattern::Sequential, nullptr);
    }
    const auto read_end = std::chrono::steady_clock::now();
    const double catch_up = std::chrono::duration<double>(caught_up - start).count();
    catch_up_s += catch_up;
    cold_read_s += std::chrono::duration<double>(read_end - read_start).count();
    state.SetIterationTime(catch_up);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["catch_up_ms"] = catch_up_s * 1000 / iterations;
  state.counters["cold_read_ms"] = cold_read_s * 1000 / iterations;
  state.counters["catch_up_per_cold_read"] = catch_up_s / cold_read_s;
  state.SetBytesProcessed(state.iterations() * kCatchUpBytes);
}
BENCHMARK(BM_SegmentCatchUp)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

constexpr int64_t kCheckBytes = int64_t{64} * 1024 * 1024;

double ElapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

void BM_SegmentConsistencyCheck(benchmark::State& state) {
  constexpr int32_t k = 4;
  constexpr int32_t m = 2;
  testing_support::CodedSegmentSettings settings = Settings(k, m, kCheckBytes / (k * kObject));
  settings.file_size_retriever = [](pbrpc::OSDWriteResponse* size) {
    size->set_size_in_bytes(kCheckBytes);
    size->set_truncate_epoch(0);
  };
  testing_support::CodedSegmentCluster coded(settings);
  coded.cluster().StopRecording();
  coded.segment().SetFileHasJustBeenCreated();
  const std::string request = Pattern(kRequest, 9);
  for (int64_t at = 0; at < kCheckBytes; at += kRequest) {
    coded.segment().Write(at / kObject, Range(at % kObject, kRequest), request.data(), false, false, {}, false,
                          std::nullopt, AccessPattern::Sequential);
  }
  coded.segment().Flush();
  const auto reopen = [&coded] {
    coded.Reopen();
    bool mismatch = false;
    bool second = false;
    coded.segment().InitializeFileSize(kCheckBytes, 0, false, &mismatch, &second);
  };
  const vl::vector<int64_t> versions(k + m, 1);
  std::string buffer(static_cast<size_t>(kRequest), '\0');
  double check_ms = 0;
  double read_ms = 0;
  for (auto _ : state) {
    reopen();
    auto start = std::chrono::steady_clock::now();
    try {
      coded.segment().CheckConsistencyAndRepair(1700000000, versions);
    } catch (const EcErrorException& error) {
      // A consistent, never regenerated segment is skipped.
      if (error.ec_error() != EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED) {
        state.SkipWithError(error.what());
        break;
      }
    }
    const double checked = ElapsedMs(start);
    check_ms += checked;
    state.SetIterationTime(checked / 1000);

    reopen();
    start = std::chrono::steady_clock::now();
    for (int64_t at = 0; at < kCheckBytes; at += kRequest) {
      ReadResultCollector collector(kRequest, buffer.data());
      coded.segment().Read(at / kObject, Range(at % kObject, kRequest), collector.view(), false, {},
                           AccessPattern::Sequential, nullptr);
    }
    read_ms += ElapsedMs(start);
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["check_ms"] = check_ms / iterations;
  state.counters["cold_read_ms"] = read_ms / iterations;
  state.counters["check_to_read"] = check_ms / read_ms;
  state.SetBytesProcessed(state.iterations() * kCheckBytes);
}
BENCHMARK(BM_SegmentConsistencyCheck)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora

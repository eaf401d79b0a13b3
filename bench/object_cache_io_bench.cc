// 1 MiB sequential reads and writes of a replicated file (three replicas of
// the test cluster's storage double, 1 MiB objects, CRCs checked on reads)
// through the object cache and through the segment layer above it, beside
// the raw floor of the same bytes over a bare loopback TCP connection (a
// 64-byte request and 1 MiB back, or 1 MiB and a 64-byte acknowledgement).
//
// The files:
// - Cache: an ObjectCacheIO over the stripe fixture (CacheStripe).
// - StripeCache: the object cache alone as a stripe makes it (a base file
//   of the open file's layout creates it), driven directly: the baseline
//   of the segment figures, the same cache the segments below hold.
// - Segment/stripes:N: a FileSegment over a StripedSegment of N stripes
//   (1: replicated; 3: striped by whole objects, so consecutive objects go
//   to consecutive stripes), driven in file offsets.
//
// The cache's own share: Stub cases send the storage call the cache sends
// for a cold read or a synchronous write of an object (recorded at the
// device that served it) through the stripe's stub to the same device,
// without the cache.  Cache over Stub, of one program run, is what the
// cache adds: its one copy, the CRC check of a read, its bookkeeping.
//
// The floors: the raw loopback round trip from one reused buffer on each
// side, and the same over as much memory on the peer's side as the
// double keeps for the file (it answers from, and receives into, memory the
// CPU caches do not hold).
//
// Paired: the object cache, its storage call and the raw floor in turn, in
// blocks of eight calls of each in one loop, reported as the medians of the
// per-block ratios: a comparison that the machine's load moves far less
// than ratios of separate cases.
//
// The cases, for each file:
// - Cold reads: every read is of an object that is not cached (a whole
//   object read sequentially leaves the cache once fully read).
// - Writes with asynchronous write-back: a batch of eight 1 MiB objects is
//   written and the iteration ends once their write-backs all ended, so the
//   figure includes the storage writes.
// - Synchronous writes: each write returns after its write-back.
//
// Counters per MiB read or written, of the whole process (the storage
// double's threads included): allocations_per_MiB, heap allocations;
// cpu_us_per_MiB, CPU time of all threads, which moves less than the real
// time with the machine's load; caller_cpu_us_per_MiB and
// caller_user_us_per_MiB, the CPU time (user and system) and the user time
// of the thread that reads or writes (the cache's own work runs there, the
// storage double's does not); written_per_byte, bytes written into memory
// as the memory-bandwidth monitor counts them (the client's receives and
// copies) per byte of the file; storage_read_us_per_MiB and
// storage_write_us_per_MiB, the time inside the object's storage calls
// (what is left of the real time is the cache's own work and the copy to
// or from the caller's memory); storage_calls_per_MiB, the object reads and
// write-backs sent; switches_per_MiB, context switches of the whole process
// (voluntary and involuntary: every wake-up of a thread that waited);
// io_thread_switches_per_MiB, those of the network client's I/O threads.  The segment cases against StripeCache show
// what the segment layer allocates and costs.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/access_pattern.h"
#include "base/crc.h"
#include "base/global_constant.h"
#include "base/range.h"
#include "bench/counted_allocations.h"
#include "bench/paired_blocks.h"
#include "bench/processor_binding.h"
#include "bench/raw_loopback_peer.h"
#include "cache/file_size_sink.h"
#include "cache/object_cache_io.h"
#include "cache/object_cache_metrics.h"
#include "io/base_file.h"
#include "io/file_segment.h"
#include "io/file_stripe.h"
#include "io/read_result.h"
#include "io/striped_segment.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "net/global_buffer_pool.h"
#include "rpc/rpc_control.h"
#include "tests/cluster/storage_service.h"
#include "tests/support/cache_stripe.h"
#include "tests/support/segment_cluster.h"
#include "tests/support/wait_until.h"
#include "threads/memory_bandwidth_monitor.h"
#include "util/logging.h"

namespace velmora {
namespace {

constexpr int64_t kIoBenchObject = 1 << 20;
constexpr size_t kIoBenchHeader = 64;
constexpr int64_t kIoBenchObjects = 16;
constexpr int64_t kIoBenchWriteBatch = 8;

// One file of the figures: kIoBenchObjects objects of 1 MiB, read and
// written whole by file object number.
class IoBenchFile {
 public:
  virtual ~IoBenchFile() = default;

  // Reads object `object` into `memory`; returns the bytes read.
  virtual int64_t ReadObject(int64_t object, char* memory) = 0;
  virtual void WriteObject(int64_t object, const char* data, bool sync) = 0;
  // Objects held by the file's caches.
  virtual int64_t CachedObjects() = 0;
  // The file's size is 0 from here on.
  virtual void Empty() = 0;
  virtual void DropCaches() = 0;

  // Every object written to storage, none cached.
  void Fill() {
    Empty();
    const std::string data = testing_support::WritePattern(kIoBenchObject, 5);
    for (int64_t object = 0; object < kIoBenchObjects; ++object) WriteObject(object, data.data(), true);
    DropCaches();
  }
};

testing_support::CacheStripe::Settings IoBenchSettings() {
  testing_support::CacheStripe::Settings settings;
  settings.object_size = kIoBenchObject;
  settings.devices = 3;
  settings.verify_crc = true;
  return settings;
}

// The file over the stripe fixture.
class CacheStripeFile : public IoBenchFile {
 public:
  CacheStripeFile() : stripe_(IoBenchSettings()) {
    for (int64_t id = 1; id <= 3; ++id) {
      stripe_.device(id).SetRecording(false);
      stripe_.device(id).server()->SetRecording(false);
    }
  }

  int64_t ReadObject(int64_t object, char* memory) override {
    ReadResultCollector collector(kIoBenchObject, memory);
    return stripe_.cache()->Read(object, Range(0, kIoBenchObject), collector.view(), false, 0, nullptr,
                                 AccessPattern::Sequential, nullptr);
  }
  void WriteObject(int64_t object, const char* data, bool sync) override {
    stripe_.cache()->Write(object, Range(0, kIoBenchObject), data, sync, false, nullptr, false, std::nullopt,
                           AccessPattern::Sequential);
  }
  int64_t CachedObjects() override { return stripe_.cache()->GetNumberOfCachedObjects(); }
  void Empty() override { stripe_.SetFileSize(0); }
  void DropCaches() override { stripe_.cache()->DropAllObjects(); }

  // The storage call the cache makes for a cold read (`write` false) or a
  // synchronous write of one object, without the cache: the request the
  // cache sent, as the device that served it recorded it, is sent again
  // through the stripe's own stub (the same channel, device and envelope
  // preparation), object by object, with a 1 MiB pooled copy of the data
  // the cache sent.  The request and answer messages are reused.
  void RecordStorageCall(bool write) {
    for (int64_t id = 1; id <= 3; ++id) {
      stripe_.device(id).ClearRequests();
      stripe_.device(id).SetRecording(true);
    }
    std::string memory(kIoBenchObject, '\0');
    const std::string data = testing_support::WritePattern(kIoBenchObject, 3);
    if (write) {
      WriteObject(0, data.data(), true);
    } else {
      DropCaches();
      CHECK(ReadObject(0, memory.data()) == kIoBenchObject);
    }
    const uint32_t proc = write ? testcluster::StorageProc::kWrite : testcluster::StorageProc::kRead;
    int recorded = 0;
    for (int64_t id = 1; id <= 3; ++id) {
      stripe_.device(id).SetRecording(false);
      for (const testcluster::RecordedStorageRequest& request : stripe_.device(id).requests()) {
        if (request.proc_id != proc) continue;
        ++recorded;
        stub_request_ = request.request;
        if (write) {
          CHECK(request.data.size() == kIoBenchObject) << request.data.size();
          stub_views_.assign(1, GetBufferPool()->AllocateView(kIoBenchObject));
          std::memcpy(stub_views_[0].get(), request.data.get(), kIoBenchObject);
        }
      }
      stripe_.device(id).ClearRequests();
    }
    // One device serves the object's call: the stub's channel takes the
    // same first target.
    CHECK(recorded == 1) << recorded;
    DropCaches();
  }

  // Sends the recorded call for object `object`; returns the bytes read or
  // written.
  int64_t StorageCall(int64_t object) {
    RpcControl control;
    if (stub_request_.has_write_request()) {
      stub_request_.mutable_write_request()->set_object_number(object);
      stripe_.stripe().stub().write(&control, &stub_request_, &stub_response_, stub_views_);
      control.Wait();
      return stub_views_[0].size();
    }
    stub_request_.mutable_read_request()->set_object_number(object);
    stripe_.stripe().stub().read(&control, &stub_request_, &stub_response_, kIoBenchObject);
    control.Wait();
    return control.data().size();
  }

 private:
  testing_support::CacheStripe stripe_;
  osd::StorageServiceRequest stub_request_;
  osd::StorageServiceResponse stub_response_;
  std::vector<BufferView> stub_views_;
};

// What the files over the open file's layout share: the layout's cluster
// (and buffer pool) with 1 MiB objects on three replicas, and no periodic
// clean-up of the caches (as CacheStripe).
class LayoutFileBase : public IoBenchFile {
 protected:
  explicit LayoutFileBase(int32_t stripes) : cluster_(LayoutSettings(stripes)) { cluster_.StopRecording(); }
  ~LayoutFileBase() override { SetGlobalConstant("cache-cleanup-interval-s", "5"); }

  static testing_support::SegmentCluster::Settings LayoutSettings(int32_t stripes) {
    SetGlobalConstant("cache-cleanup-interval-s", "0");
    testing_support::SegmentCluster::Settings settings;
    settings.file_id = "bench:1";
    settings.object_size = kIoBenchObject;
    settings.stripes = stripes;
    settings.segment_length = kIoBenchObjects * kIoBenchObject;
    settings.verify_crc = true;
    settings.own_buffer_pool = true;
    return settings;
  }

  testing_support::SegmentCluster cluster_;
};

// The object cache alone, made by the base file of the layout's only
// stripe.
class StripeCacheFile : public LayoutFileBase {
 public:
  StripeCacheFile() : LayoutFileBase(1) {
    base_file_ = cluster_.base_file_factory().Create(cluster_.StripeFileId(0), 0, 0, false, nullptr);
    base_file_->CreateObjectCacheIO(nullptr, [](const FileSizeRecord&) {}, nullptr,
                                    [](int64_t, const char*, Range) {});
  }
  ~StripeCacheFile() override {
    cache()->DropAllObjectsDiscardingData();
    cache()->CancelEvictionTimer();
  }

  int64_t ReadObject(int64_t object, char* memory) override {
    ReadResultCollector collector(kIoBenchObject, memory);
    return cache()->Read(object, Range(0, kIoBenchObject), collector.view(), false, 0, nullptr,
                         AccessPattern::Sequential, nullptr);
  }
  void WriteObject(int64_t object, const char* data, bool sync) override {
    cache()->Write(object, Range(0, kIoBenchObject), data, sync, false, nullptr, false, std::nullopt,
                   AccessPattern::Sequential);
  }
  int64_t CachedObjects() override { return cache()->GetNumberOfCachedObjects(); }
  void Empty() override {
    pbrpc::OSDWriteResponse record;
    record.set_size_in_bytes(0);
    record.set_truncate_epoch(0);
    cache()->file_size_holder()->SetFileSize(record);
  }
  void DropCaches() override { cache()->DropAllObjects(); }

 private:
  ObjectCacheIO* cache() const { return base_file_->object_cache_io(); }

  std::unique_ptr<BaseFile> base_file_;
};

// The striped segment with its stripes' caches in view.
class BenchStripedSegment : public StripedSegment {
 public:
  using StripedSegment::StripedSegment;
  ObjectCacheIO* stripe_cache(size_t i) const { return stripes_[i]->object_cache_io(); }
  size_t stripe_count() const { return stripes_.size(); }
};

// The file object above the segment: takes the sizes it is told.
class SizeTakingFile : public FileSizeSinkWithSource {
 public:
  bool NotifyFileSizeChanged() override { return true; }
  void HandleNewFileSizeRecord(int64_t, const FileSizeRecord& record) override {
    size_.store(record.logical_size_in_bytes(), std::memory_order_relaxed);
  }
  void HandleNewCodingStripeFileSizeRecord(int64_t, const FileSizeRecord&) override {}

 private:
  std::atomic<int64_t> size_{0};
};

// A FileSegment over a StripedSegment of `stripes` stripes, as the file
// layer makes them.
class SegmentFile : public LayoutFileBase {
 public:
  explicit SegmentFile(int32_t stripes) : LayoutFileBase(stripes) {
    const int64_t length = kIoBenchObjects * kIoBenchObject;
    auto segment = std::make_unique<BenchStripedSegment>(
        cluster_.base_file_factory(), cluster_.settings().file_id, 0, length, kIoBenchObject,
        cluster_.settings().block_size, static_cast<int32_t>(cluster_.settings().devices.size()),
        cluster_.distribution(), true, nullptr, [](int64_t, const char*, Range) {});
    segment_ = segment.get();
    file_segment_ = std::make_unique<FileSegment>(cluster_.settings().file_id, 0, length, kIoBenchObject,
                                                  cluster_.settings().block_size, std::move(segment), &file_,
                                                  [](const FileSizeRecord&) {});
    segment_->file_size_sink(file_segment_.get());
  }
  ~SegmentFile() override {
    for (size_t i = 0; i < segment_->stripe_count(); ++i) {
      segment_->stripe_cache(i)->DropAllObjectsDiscardingData();
      segment_->stripe_cache(i)->CancelEvictionTimer();
    }
    file_segment_.reset();
  }

  int64_t ReadObject(int64_t object, char* memory) override {
    ReadResultCollector collector(kIoBenchObject, memory);
    return file_segment_->Read(Range(object * kIoBenchObject, kIoBenchObject), collector.view(), false, nullptr,
                               AccessPattern::Sequential, nullptr);
  }
  void WriteObject(int64_t object, const char* data, bool sync) override {
    file_segment_->Write(Range(object * kIoBenchObject, kIoBenchObject), data, sync, false, nullptr, false,
                         std::nullopt, AccessPattern::Sequential);
  }
  int64_t CachedObjects() override {
    int64_t cached = 0;
    for (size_t i = 0; i < segment_->stripe_count(); ++i) cached += segment_->stripe_cache(i)->GetNumberOfCachedObjects();
    return cached;
  }
  void Empty() override { file_segment_->SetLocalFileSize(0, 0); }
  void DropCaches() override { file_segment_->DropCaches(); }

 private:
  SizeTakingFile file_;
  BenchStripedSegment* segment_ = nullptr;
  std::unique_ptr<FileSegment> file_segment_;
};

void BM_RawLoopbackRead1MiB(benchmark::State& state) {
  bench_support::RawLoopbackPeer peer(kIoBenchHeader, kIoBenchHeader + kIoBenchObject);
  for (auto _ : state) peer.RoundTrip();
  state.SetBytesProcessed(state.iterations() * kIoBenchObject);
}

// The same floors over as much memory as the file's objects take in the
// storage double (kIoBenchObjects buffers in turn on the peer's side): what
// moving bytes the CPU caches do not hold costs the server.
void BM_RawLoopbackRead1MiBFileSizedMemory(benchmark::State& state) {
  bench_support::RawLoopbackPeer peer(kIoBenchHeader, kIoBenchHeader + kIoBenchObject, kIoBenchObjects);
  for (auto _ : state) peer.RoundTrip();
  state.SetBytesProcessed(state.iterations() * kIoBenchObject);
}

void BM_RawLoopbackWrite1MiBFileSizedMemory(benchmark::State& state) {
  bench_support::RawLoopbackPeer peer(kIoBenchHeader + kIoBenchObject, kIoBenchHeader, kIoBenchObjects);
  for (auto _ : state) peer.RoundTrip();
  state.SetBytesProcessed(state.iterations() * kIoBenchObject);
}

void BM_RawLoopbackWrite1MiB(benchmark::State& state) {
  bench_support::RawLoopbackPeer peer(kIoBenchHeader + kIoBenchObject, kIoBenchHeader);
  for (auto _ : state) peer.RoundTrip();
  state.SetBytesProcessed(state.iterations() * kIoBenchObject);
}

// The process's CPU time so far, in microseconds.
double ProcessCpuMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// The calling thread's CPU time so far (user and system), and its user
// time alone, in microseconds.
double ThreadCpuMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}
double ThreadUserMicros() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec) * 1e6 + static_cast<double>(usage.ru_utime.tv_usec);
}

// Context switches of the whole process so far.
int64_t ProcessSwitches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

// Context switches so far of the network client's I/O threads ("V-rpc-wrk"
// and its index): while a caller reads its answer itself, nothing should
// wake them.
int64_t IoThreadSwitches() {
  int64_t switches = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || !name.starts_with("V-rpc-wrk")) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        switches += std::stoll(line.substr(line.find(':') + 1));
      }
    }
  }
  return switches;
}

// Page faults of the whole process so far: memory touched for the first
// time (fresh buffers) shows here whatever the machine's load.
int64_t ProcessPageFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

int64_t StorageCalls() {
  return cache_metrics::storage_read_operations.Value() + cache_metrics::storage_write_operations.Value();
}

// What the process spent from its construction to Report, per MiB.
class PerMiBCounters {
 public:
  PerMiBCounters()
      : allocations_(bench_support::HeapAllocations()),
        switches_(ProcessSwitches()),
        io_thread_switches_(IoThreadSwitches()),
        page_faults_(ProcessPageFaults()),
        storage_calls_(StorageCalls()),
        cpu_us_(ProcessCpuMicros()),
        caller_cpu_us_(ThreadCpuMicros()),
        caller_user_us_(ThreadUserMicros()),
        written_(MemoryBandwidthMonitor::GetInstance()->written_bytes()),
        storage_read_ns_(cache_metrics::storage_read_latency.SampleSum()),
        storage_write_ns_(cache_metrics::storage_write_latency.SampleSum()) {}

  void Report(benchmark::State& state, int64_t mebibytes) const {
    const double n = static_cast<double>(std::max<int64_t>(1, mebibytes));
    state.counters["allocations_per_MiB"] = static_cast<double>(bench_support::HeapAllocations() - allocations_) / n;
    state.counters["cpu_us_per_MiB"] = (ProcessCpuMicros() - cpu_us_) / n;
    state.counters["caller_cpu_us_per_MiB"] = (ThreadCpuMicros() - caller_cpu_us_) / n;
    state.counters["caller_user_us_per_MiB"] = (ThreadUserMicros() - caller_user_us_) / n;
    state.counters["switches_per_MiB"] = static_cast<double>(ProcessSwitches() - switches_) / n;
    state.counters["io_thread_switches_per_MiB"] = static_cast<double>(IoThreadSwitches() - io_thread_switches_) / n;
    state.counters["page_faults_per_MiB"] = static_cast<double>(ProcessPageFaults() - page_faults_) / n;
    state.counters["storage_calls_per_MiB"] = static_cast<double>(StorageCalls() - storage_calls_) / n;
    state.counters["written_per_byte"] =
        static_cast<double>(MemoryBandwidthMonitor::GetInstance()->written_bytes() - written_) /
        (n * static_cast<double>(kIoBenchObject));
    // The object's storage calls: a read's from the request to the checked
    // answer in the cache, a write-back's from the request to its answer.
    state.counters["storage_read_us_per_MiB"] =
        static_cast<double>(cache_metrics::storage_read_latency.SampleSum() - storage_read_ns_) / 1e3 / n;
    state.counters["storage_write_us_per_MiB"] =
        static_cast<double>(cache_metrics::storage_write_latency.SampleSum() - storage_write_ns_) / 1e3 / n;
  }

 private:
  const int64_t allocations_;
  const int64_t switches_;
  const int64_t io_thread_switches_;
  const int64_t page_faults_;
  const int64_t storage_calls_;
  const double cpu_us_;
  const double caller_cpu_us_;
  const double caller_user_us_;
  const uint64_t written_;
  const int64_t storage_read_ns_;
  const int64_t storage_write_ns_;
};

void ColdReads(benchmark::State& state, IoBenchFile* file) {
  file->Fill();
  std::string memory(kIoBenchObject, '\0');
  int64_t object = 0;
  const PerMiBCounters counters;
  for (auto _ : state) {
    const int64_t bytes = file->ReadObject(object, memory.data());
    CHECK(bytes == kIoBenchObject) << bytes;
    object = (object + 1) % kIoBenchObjects;
  }
  counters.Report(state, state.iterations());
  CHECK(file->CachedObjects() == 0) << file->CachedObjects();
  state.SetBytesProcessed(state.iterations() * kIoBenchObject);
}

void Writes(benchmark::State& state, IoBenchFile* file, bool sync) {
  file->Empty();
  const std::string data = testing_support::WritePattern(kIoBenchObject, 3);
  const int64_t batch = sync ? 1 : kIoBenchWriteBatch;
  int64_t object = 0;
  int64_t in_write_ns = 0;
  const PerMiBCounters counters;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < batch; ++i) {
      file->WriteObject(object, data.data(), sync);
      object = (object + 1) % kIoBenchObjects;
    }
    in_write_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                       .count();
    // The batch counts once its data is on the storage service.
    CHECK(WaitUntil([&] {
      return cache_metrics::current_dirty_objects.Value() == 0 && cache_metrics::writes_in_progress.Value() == 0;
    }));
  }
  counters.Report(state, state.iterations() * batch);
  state.SetBytesProcessed(state.iterations() * batch * kIoBenchObject);
  // Seconds per iteration spent inside Write (the rest: waiting for the
  // write-backs).
  state.counters["in_write_s"] =
      static_cast<double>(in_write_ns) /
      static_cast<double>(std::max<int64_t>(1, state.iterations())) /
      1e9;
  file->DropCaches();
}

void BM_CacheColdRead1MiB(benchmark::State& state) {
  CacheStripeFile file;
  ColdReads(state, &file);
}
void BM_CacheWrite1MiBAsyncWriteBack(benchmark::State& state) {
  CacheStripeFile file;
  Writes(state, &file, false);
}
void BM_CacheWrite1MiBSync(benchmark::State& state) {
  CacheStripeFile file;
  Writes(state, &file, true);
}

// The cache's storage calls alone (the stub to the same device): the cache
// case over this one is what the cache adds (its copy to the caller's
// memory, the CRC check, its bookkeeping).
void BM_StubColdRead1MiB(benchmark::State& state) {
  CacheStripeFile file;
  file.Fill();
  file.RecordStorageCall(false);
  int64_t object = 0;
  const PerMiBCounters counters;
  for (auto _ : state) {
    const int64_t bytes = file.StorageCall(object);
    CHECK(bytes == kIoBenchObject) << bytes;
    object = (object + 1) % kIoBenchObjects;
  }
  counters.Report(state, state.iterations());
  state.SetBytesProcessed(state.iterations() * kIoBenchObject);
}
void BM_StubWrite1MiBSync(benchmark::State& state) {
  CacheStripeFile file;
  file.Empty();
  file.RecordStorageCall(true);
  int64_t object = 0;
  const PerMiBCounters counters;
  for (auto _ : state) {
    file.StorageCall(object);
    object = (object + 1) % kIoBenchObjects;
  }
  counters.Report(state, state.iterations());
  state.SetBytesProcessed(state.iterations() * kIoBenchObject);
}

// The object cache beside its storage call and the raw floor in one loop:
// blocks of kPairedBlock raw loopback round trips, stub calls (the cache's
// recorded call) and cache reads or synchronous writes, in turn, on one
// thread, on the same file.  Separate cases run seconds apart see loads
// that move a 1 MiB call by 2-4x; blocks some milliseconds apart see the
// same, so the medians of the per-block ratios compare them under equal
// conditions.  Counters: each one's mean time per MiB (µs) and the medians
// per block of throughput ratios (the other's time over the cache's).
void CachePaired(benchmark::State& state, bool write) {
  constexpr int kPairedBlock = 8;
  bench_support::RawLoopbackPeer peer(write ? kIoBenchHeader + kIoBenchObject : kIoBenchHeader,
                                      write ? kIoBenchHeader : kIoBenchHeader + kIoBenchObject);
  CacheStripeFile file;
  if (write) {
    file.Empty();
  } else {
    file.Fill();
  }
  file.RecordStorageCall(write);
  const std::string data = testing_support::WritePattern(kIoBenchObject, 3);
  std::string memory(kIoBenchObject, '\0');
  int64_t stub_object = 0;
  int64_t cache_object = 0;
  using Clock = bench_support::PairedBlocks::Clock;
  // Raw TCP, stub, cache.
  bench_support::PairedBlocks blocks(3, kPairedBlock);
  for (auto _ : state) {
    Clock::time_point marks[4];
    marks[0] = Clock::now();
    for (int i = 0; i < kPairedBlock; ++i) peer.RoundTrip();
    marks[1] = Clock::now();
    for (int i = 0; i < kPairedBlock; ++i) {
      CHECK(file.StorageCall(stub_object) == kIoBenchObject);
      stub_object = (stub_object + 1) % kIoBenchObjects;
    }
    marks[2] = Clock::now();
    for (int i = 0; i < kPairedBlock; ++i) {
      if (write) {
        file.WriteObject(cache_object, data.data(), true);
      } else {
        CHECK(file.ReadObject(cache_object, memory.data()) == kIoBenchObject);
      }
      cache_object = (cache_object + 1) % kIoBenchObjects;
    }
    marks[3] = Clock::now();
    blocks.Record(marks);
  }
  if (!write) CHECK(file.CachedObjects() == 0) << file.CachedObjects();
  state.counters["raw_tcp_us"] = blocks.MeanMicros(0);
  state.counters["stub_us"] = blocks.MeanMicros(1);
  state.counters["cache_us"] = blocks.MeanMicros(2);
  state.counters["cache_over_raw_tcp"] = blocks.MedianRatio(0, 2);
  state.counters["cache_over_stub"] = blocks.MedianRatio(1, 2);
  state.counters["stub_over_raw_tcp"] = blocks.MedianRatio(0, 1);
  state.SetBytesProcessed(state.iterations() * kPairedBlock * 3 * kIoBenchObject);
  file.DropCaches();
}

void BM_CachePairedColdRead1MiB(benchmark::State& state) { CachePaired(state, false); }
void BM_CachePairedWrite1MiBSync(benchmark::State& state) { CachePaired(state, true); }

// The floor of a cache call with the work the cache has to do beside the
// network, against which the cache is compared like with like: the raw
// loopback round trip and, for a synchronous write, the one copy of the
// caller's bytes into the memory the request is sent from; for a cold read,
// the CRC-32C check of the answer's bytes and their one copy into the
// caller's memory.  What the cache takes beyond it is its own bookkeeping
// and the storage call's (the stub's and the storage double's) share.
// Beside them, the raw round trip over as much memory as the file's objects
// take in the storage double (kIoBenchObjects buffers in turn on the peer's
// side): the part of that share that is only moving bytes the CPU caches do
// not hold, which any server of that much data pays.
//
// `caller_processor` (with `apart`): the calling thread and the network
// client's I/O threads are bound to it, the peer of the raw cases and the
// storage double (bound before the file was made) to others, so that every
// case's answers wake a thread on another processor than the sender's
// (bench/processor_binding.h: left free, which pairs of threads come to
// share a processor changes from run to run, and with it a round trip's
// time by several times).
void CachePairedFloor(benchmark::State& state, IoBenchFile* file, bool write,
                      const std::vector<int>& apart = {}) {
  constexpr int kPairedBlock = 8;
  std::optional<bench_support::ProcessorBinding> peer_side;
  if (!apart.empty()) peer_side.emplace(std::vector<int>(apart.begin() + 1, apart.end()));
  bench_support::RawLoopbackPeer peer(write ? kIoBenchHeader + kIoBenchObject : kIoBenchHeader,
                                      write ? kIoBenchHeader : kIoBenchHeader + kIoBenchObject);
  bench_support::RawLoopbackPeer file_sized_peer(write ? kIoBenchHeader + kIoBenchObject : kIoBenchHeader,
                                                 write ? kIoBenchHeader : kIoBenchHeader + kIoBenchObject,
                                                 kIoBenchObjects);
  peer_side.reset();
  std::optional<bench_support::ProcessorBinding> caller;
  if (!apart.empty()) caller.emplace(std::vector<int>{apart[0]});
  if (write) {
    file->Empty();
  } else {
    file->Fill();
  }
  const std::string data = testing_support::WritePattern(kIoBenchObject, 3);
  std::string memory(kIoBenchObject, '\0');
  int64_t cache_object = 0;
  uint32_t crcs = 0;
  if (!apart.empty()) {
    // The client's I/O threads have named themselves by now (the file was
    // filled or emptied through them).
    if (write) file->WriteObject(0, data.data(), true);
    if (bench_support::BindNamedThreads({"V-rpc-wrk"}, {apart[0]}) == 0) {
      state.SkipWithError("no I/O thread of the client to bind");
      return;
    }
  }
  using Clock = bench_support::PairedBlocks::Clock;
  // Raw TCP, raw TCP with the cache's work, cache, raw TCP over file-sized
  // memory.
  bench_support::PairedBlocks blocks(4, kPairedBlock);
  for (auto _ : state) {
    Clock::time_point marks[5];
    marks[0] = Clock::now();
    for (int i = 0; i < kPairedBlock; ++i) peer.RoundTrip();
    marks[1] = Clock::now();
    for (int i = 0; i < kPairedBlock; ++i) {
      if (write) {
        std::memcpy(peer.request() + kIoBenchHeader, data.data(), kIoBenchObject);
        peer.RoundTrip();
      } else {
        peer.RoundTrip();
        crcs += ComputeCrc32c(peer.answer() + kIoBenchHeader, static_cast<int32_t>(kIoBenchObject));
        std::memcpy(memory.data(), peer.answer() + kIoBenchHeader, kIoBenchObject);
      }
      benchmark::ClobberMemory();
    }
    marks[2] = Clock::now();
    for (int i = 0; i < kPairedBlock; ++i) {
      if (write) {
        file->WriteObject(cache_object, data.data(), true);
      } else {
        CHECK(file->ReadObject(cache_object, memory.data()) == kIoBenchObject);
      }
      cache_object = (cache_object + 1) % kIoBenchObjects;
    }
    marks[3] = Clock::now();
    for (int i = 0; i < kPairedBlock; ++i) file_sized_peer.RoundTrip();
    marks[4] = Clock::now();
    blocks.Record(marks);
  }
  benchmark::DoNotOptimize(crcs);
  if (!write) CHECK(file->CachedObjects() == 0) << file->CachedObjects();
  state.counters["raw_tcp_us"] = blocks.MeanMicros(0);
  state.counters["floor_us"] = blocks.MeanMicros(1);
  state.counters["cache_us"] = blocks.MeanMicros(2);
  state.counters["cache_over_raw_tcp"] = blocks.MedianRatio(0, 2);
  state.counters["cache_over_floor"] = blocks.MedianRatio(1, 2);
  state.counters["floor_over_raw_tcp"] = blocks.MedianRatio(0, 1);
  state.counters["raw_tcp_file_sized_us"] = blocks.MeanMicros(3);
  state.counters["cache_over_raw_tcp_file_sized"] = blocks.MedianRatio(3, 2);
  state.counters["raw_tcp_file_sized_over_raw_tcp"] = blocks.MedianRatio(0, 3);
  state.SetBytesProcessed(state.iterations() * kPairedBlock * 4 * kIoBenchObject);
  file->DropCaches();
}

void BM_CachePairedFloorColdRead1MiB(benchmark::State& state) {
  CacheStripeFile file;
  CachePairedFloor(state, &file, false);
}
void BM_CachePairedFloorWrite1MiBSync(benchmark::State& state) {
  CacheStripeFile file;
  CachePairedFloor(state, &file, true);
}
void BM_StripeCachePairedFloorColdRead1MiB(benchmark::State& state) {
  StripeCacheFile file;
  CachePairedFloor(state, &file, false);
}
void BM_StripeCachePairedFloorWrite1MiBSync(benchmark::State& state) {
  StripeCacheFile file;
  CachePairedFloor(state, &file, true);
}

// The floors with the threads placed apart: the storage double's on the
// processors after the first, the caller and the client's on the first.
void CachePairedFloorApart(benchmark::State& state, bool write) {
  const std::vector<int> processors = bench_support::AllowedProcessors();
  if (processors.size() < 2) {
    state.SkipWithError("needs two processors");
    return;
  }
  std::unique_ptr<CacheStripeFile> file;
  {
    const bench_support::ProcessorBinding device_side(std::vector<int>(processors.begin() + 1, processors.end()));
    file = std::make_unique<CacheStripeFile>();
  }
  CachePairedFloor(state, file.get(), write, processors);
}
void BM_CachePairedFloorApartColdRead1MiB(benchmark::State& state) { CachePairedFloorApart(state, false); }
void BM_CachePairedFloorApartWrite1MiBSync(benchmark::State& state) { CachePairedFloorApart(state, true); }

void BM_StripeCacheColdRead1MiB(benchmark::State& state) {
  StripeCacheFile file;
  ColdReads(state, &file);
}
void BM_StripeCacheWrite1MiBAsyncWriteBack(benchmark::State& state) {
  StripeCacheFile file;
  Writes(state, &file, false);
}
void BM_StripeCacheWrite1MiBSync(benchmark::State& state) {
  StripeCacheFile file;
  Writes(state, &file, true);
}

void BM_SegmentColdRead1MiB(benchmark::State& state) {
  SegmentFile file(static_cast<int32_t>(state.range(0)));
  ColdReads(state, &file);
}
void BM_SegmentWrite1MiBAsyncWriteBack(benchmark::State& state) {
  SegmentFile file(static_cast<int32_t>(state.range(0)));
  Writes(state, &file, false);
}
void BM_SegmentWrite1MiBSync(benchmark::State& state) {
  SegmentFile file(static_cast<int32_t>(state.range(0)));
  Writes(state, &file, true);
}

BENCHMARK(BM_RawLoopbackRead1MiB)->UseRealTime();
BENCHMARK(BM_RawLoopbackRead1MiBFileSizedMemory)->UseRealTime();
BENCHMARK(BM_CacheColdRead1MiB)->UseRealTime();
BENCHMARK(BM_StubColdRead1MiB)->UseRealTime();
BENCHMARK(BM_StripeCacheColdRead1MiB)->UseRealTime();
BENCHMARK(BM_SegmentColdRead1MiB)->ArgName("stripes")->Arg(1)->Arg(3)->UseRealTime();
BENCHMARK(BM_RawLoopbackWrite1MiB)->UseRealTime();
BENCHMARK(BM_RawLoopbackWrite1MiBFileSizedMemory)->UseRealTime();
BENCHMARK(BM_CacheWrite1MiBAsyncWriteBack)->UseRealTime();
BENCHMARK(BM_StripeCacheWrite1MiBAsyncWriteBack)->UseRealTime();
BENCHMARK(BM_SegmentWrite1MiBAsyncWriteBack)->ArgName("stripes")->Arg(1)->Arg(3)->UseRealTime();
BENCHMARK(BM_CacheWrite1MiBSync)->UseRealTime();
BENCHMARK(BM_StubWrite1MiBSync)->UseRealTime();
BENCHMARK(BM_StripeCacheWrite1MiBSync)->UseRealTime();
BENCHMARK(BM_SegmentWrite1MiBSync)->ArgName("stripes")->Arg(1)->Arg(3)->UseRealTime();
BENCHMARK(BM_CachePairedColdRead1MiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CachePairedWrite1MiBSync)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CachePairedFloorColdRead1MiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CachePairedFloorWrite1MiBSync)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StripeCachePairedFloorColdRead1MiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StripeCachePairedFloorWrite1MiBSync)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CachePairedFloorApartColdRead1MiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CachePairedFloorApartWrite1MiBSync)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora

// What the inode operations' opens cost, each beside its baseline in the
// same run.
//
// BM_OpenHeldFile: a read-only open by id of a file this client holds open
// (from the open state, no service call) and the close of the new handle,
// against the metadata cache's own Lookup hit of the same file.  Bar: at
// most 5 times the cache's hit.
//
// BM_OpenCold: a read-only open by id of a file this client does not hold
// (createOrOpen to the metadata double, then whatever the file layer asks of
// the storage double while it opens), against the bare stub calls of the
// same requests on the same channel factory, replayed from one recorded
// open.  The close of each open runs outside the timing.  Bar: at most 1.3
// times the bare calls.  Beside them the raw floor, a 64-byte round trip
// over a bare loopback socket.
//
// BM_RecordFileOpen: the filename prefetch engine's work for one recognised
// open of a numbered sequence (the search, the split, the sequence's map
// update and detector, the names of a prefetch when the detector asks for
// one), against one boost::regex_search of the same name.  Bar: at most 1.5
// times the search.
//
// Each kind is timed on its own and the kinds interleave, so that the load
// of a shared machine falls on both alike.

#include <benchmark/benchmark.h>
#include <boost/regex.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/raw_loopback_peer.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.stub.h"
#include "file/file_handle.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.stub.h"
#include "net/global_buffer_pool.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_control.h"
#include "tests/cluster/storage_service.h"
#include "tests/support/volume_cluster.h"
#include "threads/operation_context.h"
#include "volume/filename_prefetch_engine.h"
#include "volume/helper.h"
#include "volume/inode_operations.h"
#include "volume/inode_operations_types.h"
#include "volume/posix_test_context.h"
#include "volume/volume_handle.h"

namespace velmora {
namespace {

using OpenBenchClock = std::chrono::steady_clock;

constexpr char kOpenBenchUser[] = "root";

double OpenBenchMeanNs(OpenBenchClock::duration total, int64_t count) {
  return std::chrono::duration<double, std::nano>(total).count() / static_cast<double>(count);
}

// The cluster and a started volume with one file; made once, left running
// until exit.
struct OpenBench {
  OpenBench() {
    pbrpc::VolumeConfiguration configuration;
    configuration.mutable_metadata_cache_configuration()->set_cache_ttl_ms(3'600'000);
    cluster.metadata().SetVolumeConfiguration(cluster.metadata().volume_uuid(), configuration);
    volume = cluster.StartVolume();
    operations = volume->GetInodeOperations();
    OperationContext::SetCurrent(&caller);
    held_id = cluster.metadata().MakeFile(1, "held");
    cold_id = cluster.metadata().MakeFile(1, "cold");
    // The held file stays open, and its name is in the cache.
    held.reset(Open(held_id, false));
    operations->Lookup(0, kRootDirectoryId, "held");
  }

  FileHandle* Open(int64_t id, bool reuse) {
    pbrpc::Stat stat;
    int32_t attr_timeout_s = 0;
    return operations->OpenFileWithStat(0, file_id_t(id), pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY, false, 0, &stat,
                                        &attr_timeout_s, nullptr, nullptr, nullptr, false, reuse, false);
  }

  ScopedGlobalBufferPool pool{ScopedGlobalBufferPool::kHeapAllocator};
  testing_support::VolumeCluster cluster;
  std::shared_ptr<VolumeHandle> volume;
  std::shared_ptr<InodeOperations> operations;
  testing_support::PosixTestContext caller{0, 0};
  int64_t held_id = 0;
  int64_t cold_id = 0;
  std::unique_ptr<FileHandle> held;
};

OpenBench* SharedOpenBench() {
  static OpenBench* const bench = new OpenBench();
  return bench;
}

void BM_OpenHeldFile(benchmark::State& state) {
  OpenBench* const bench = SharedOpenBench();
  const int64_t id = bench->held_id;
  LowlevelMetadataCache* const cache = bench->operations->metadata_cache();
  const LowlevelMetadataCache::StatFilter filter{.exclude_xattrs = true, .exclude_acl = true};
  const size_t opens_before = bench->cluster.metadata().call_count(22001, 10);
  pbrpc::Stat cached;
  int32_t attr_timeout = 0;
  int64_t misses = 0;
  OpenBenchClock::duration open_time{};
  OpenBenchClock::duration hit_time{};
  for (auto _ : state) {
    const OpenBenchClock::time_point start = OpenBenchClock::now();
    FileHandle* handle = bench->Open(id, true);
    delete handle;
    const OpenBenchClock::time_point opened = OpenBenchClock::now();
    misses += cache->Lookup(kOpenBenchUser, "", 0, kRootDirectoryId, "held", &cached, filter, &attr_timeout) ? 0 : 1;
    const OpenBenchClock::time_point looked_up = OpenBenchClock::now();
    open_time += opened - start;
    hit_time += looked_up - opened;
    misses += handle == nullptr ? 1 : 0;
    benchmark::DoNotOptimize(cached);
  }
  const int64_t n = state.iterations();
  state.counters["open_ns"] = OpenBenchMeanNs(open_time, n);
  state.counters["cache_lookup_ns"] = OpenBenchMeanNs(hit_time, n);
  state.counters["open_x_cache"] = OpenBenchMeanNs(open_time, n) / OpenBenchMeanNs(hit_time, n);
  if (misses != 0 || bench->cluster.metadata().call_count(22001, 10) != opens_before) {
    state.SkipWithError("an open of the held file went to the service");
  }
}

void BM_OpenCold(benchmark::State& state) {
  OpenBench* const bench = SharedOpenBench();
  const int64_t id = bench->cold_id;
  testcluster::StorageDevice& device = bench->cluster.storage().device(1);
  // One open, recorded at both doubles: what the bare calls replay.
  device.SetRecording(true);
  device.ClearRequests();
  bench->cluster.metadata().ClearCalls();
  delete bench->Open(id, false);
  const pbrpc::CreateOrOpenRequest open_request = bench->cluster.metadata().open_requests().back();
  std::vector<testcluster::RecordedStorageRequest> storage_requests;
  for (const testcluster::RecordedStorageRequest& recorded : device.requests()) {
    if (recorded.proc_id != testcluster::StorageProc::kNotifyClose) storage_requests.push_back(recorded);
  }
  device.SetRecording(false);
  bench->cluster.metadata().server().SetRecording(false);
  state.counters["storage_calls"] = static_cast<double>(storage_requests.size());

  pbrpc::PosixFileService posix(bench->cluster.channels().CreateChannel({bench->cluster.metadata().target()}));
  osd::StorageService storage(bench->cluster.channels().CreateChannel({testcluster::StorageDeviceTarget(1)}));
  const pbrpc::UserCredentials credentials = bench->caller.GenerateUserCredentials(
      bench->operations->volume_state());
  OpenBenchClock::duration open_time{};
  OpenBenchClock::duration bare_time{};
  int64_t iteration = 0;
  for (auto _ : state) {
    const auto bare = [&] {
      const OpenBenchClock::time_point begin = OpenBenchClock::now();
      pbrpc::CreateOrOpenRequest request = open_request;
      pbrpc::openResponse response;
      RpcControl control;
      control.set_user_credentials(credentials);
      posix.createOrOpen(&control, &request, &response);
      control.Wait();
      for (const testcluster::RecordedStorageRequest& recorded : storage_requests) {
        osd::StorageServiceRequest storage_request = recorded.request;
        osd::StorageServiceResponse storage_response;
        RpcControl storage_control;
        if (recorded.proc_id == testcluster::StorageProc::kGetFileSize) {
          storage.getFileSize(&storage_control, &storage_request, &storage_response);
        } else {
          storage.read(&storage_control, &storage_request, &storage_response, 0);
        }
        storage_control.Wait();
      }
      bare_time += OpenBenchClock::now() - begin;
    };
    const bool bare_first = (iteration++ & 1) != 0;
    if (bare_first) bare();
    const OpenBenchClock::time_point start = OpenBenchClock::now();
    FileHandle* handle = bench->Open(id, false);
    open_time += OpenBenchClock::now() - start;
    // The close (the file leaves the client) is not part of the open.
    delete handle;
    if (!bare_first) bare();
  }
  const int64_t n = state.iterations();
  state.counters["open_us"] = OpenBenchMeanNs(open_time, n) / 1000;
  state.counters["bare_us"] = OpenBenchMeanNs(bare_time, n) / 1000;
  state.counters["open_x_bare"] = OpenBenchMeanNs(open_time, n) / OpenBenchMeanNs(bare_time, n);
}

void BM_RecordFileOpen(benchmark::State& state) {
  pbrpc::VolumePrefetchConfiguration configuration;
  configuration.set_file_name_regex(R"(^(.*?)([0-9]+)(\.exr)$)");
  configuration.set_regex_match_index(2);
  FilenamePrefetchEngine engine(configuration);
  const boost::regex expression(configuration.file_name_regex(), boost::regex::perl);
  std::vector<std::string> names;
  char text[32];
  for (int i = 0; i < 4096; ++i) {
    std::snprintf(text, sizeof(text), "frame_%06d.exr", i);
    names.emplace_back(text);
  }
  int64_t asked = 0;
  const FilenamePrefetchEngine::PrefetchCallback callback =
      [&asked](const std::vector<std::pair<int32_t, std::string>>& list, file_id_t) {
        asked += static_cast<int64_t>(list.size());
      };
  OpenBenchClock::duration record_time{};
  OpenBenchClock::duration search_time{};
  size_t next = 0;
  int64_t matches = 0;
  boost::smatch match;
  for (auto _ : state) {
    const std::string& name = names[next];
    next = (next + 1) % names.size();
    const OpenBenchClock::time_point start = OpenBenchClock::now();
    engine.RecordFileOpen(file_id_t(5), name, false, callback);
    const OpenBenchClock::time_point recorded = OpenBenchClock::now();
    matches += boost::regex_search(name, match, expression) ? 1 : 0;
    const OpenBenchClock::time_point searched = OpenBenchClock::now();
    record_time += recorded - start;
    search_time += searched - recorded;
    benchmark::DoNotOptimize(match);
  }
  const int64_t n = state.iterations();
  state.counters["record_ns"] = OpenBenchMeanNs(record_time, n);
  state.counters["search_ns"] = OpenBenchMeanNs(search_time, n);
  state.counters["record_x_search"] = OpenBenchMeanNs(record_time, n) / OpenBenchMeanNs(search_time, n);
  state.counters["names_asked"] = static_cast<double>(asked) / static_cast<double>(n);
  if (matches != n) state.SkipWithError("a name did not match");
}

void BM_RawLoopbackRoundTrip_64B(benchmark::State& state) {
  bench_support::RawLoopbackPeer peer(64, 64);
  for (auto _ : state) peer.RoundTrip();
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_OpenHeldFile)->UseRealTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_OpenCold)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordFileOpen)->UseRealTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_RawLoopbackRoundTrip_64B)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmora

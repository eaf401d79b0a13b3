// 1 MiB reads and writes through the generated storage stub against the
// test cluster's storage service, beside the raw floor: the same bytes over
// a bare loopback TCP connection to a thread that reads them into one
// reused buffer (writes) or sends them from one (reads), with a 64-byte
// request or acknowledgement.  The stub path adds the stripe's envelope
// preparation, the record framing and checksums on both sides, the
// service's CRC check and block bookkeeping, and a fresh pooled buffer per
// answer; later benchmarks run through the same service, so their ratios
// measure the client, not the double.  The response messages are reused
// from call to call, as a client's loop would reuse them (a fresh one costs
// 256 entry allocations per read).
//
// The stub's channel is the client's own (rpc::RpcChannel over the default
// network client, from the test cluster's TestChannel): the write's
// views go out without a copy, the answer's data arrives in one pooled
// buffer.
//
// Between the two, the double's own share: a bare blocking client
// (RawRecordClient, the raw floor's system calls) sends the very framed
// request the stub sends for the same call, prepared by the same stripe
// fixture, to the same device and reads the answer record into one reused
// buffer.  Stub against it is what the client costs; it against the raw
// floor is what the double costs.
//
// Counters per call, of the whole process (the double's thread included):
// allocations_per_call, heap allocations; written_per_byte, bytes written
// into memory as the memory-bandwidth monitor counts them (receives into
// user memory and copies) per payload byte: the one receive is 1.
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/counted_allocations.h"
#include "bench/raw_loopback_peer.h"
#include "net/buffer_pool.h"
#include "net/client_request_data.h"
#include "net/global_buffer_pool.h"
#include "rpc/rpc_control.h"
#include "threads/memory_bandwidth_monitor.h"
#include "tests/cluster/test_channel.h"
#include "tests/cluster/storage_service.h"
#include "tests/cluster/stripe_fixture.h"
#include "util/logging.h"

namespace velmora::testcluster {
namespace {

constexpr int64_t kPayload = 1 << 20;
constexpr size_t kSmallMessage = 64;

BufferPool* StorageBenchPool() {
  // Lives until exit: views may be released on any thread at any time.
  static auto* const scope = new ScopedGlobalBufferPool(ScopedGlobalBufferPool::kHeapAllocator);
  return scope->pool();
}

// Allocations and memory written from construction to Report, per call
// and per payload byte.
class StorageBenchCounters {
 public:
  StorageBenchCounters()
      : allocations_(bench_support::HeapAllocations()),
        written_(MemoryBandwidthMonitor::GetInstance()->written_bytes()) {}

  void Report(benchmark::State& state) const {
    const double calls = static_cast<double>(std::max<int64_t>(1, state.iterations()));
    state.counters["allocations_per_call"] =
        static_cast<double>(bench_support::HeapAllocations() - allocations_) / calls;
    state.counters["written_per_byte"] =
        static_cast<double>(MemoryBandwidthMonitor::GetInstance()->written_bytes() - written_) /
        (calls * static_cast<double>(kPayload));
    state.SetBytesProcessed(state.iterations() * kPayload);
  }

 private:
  const int64_t allocations_;
  const uint64_t written_;
};

void BM_RawLoopbackTcpWrite1MiB(benchmark::State& state) {
  bench_support::RawLoopbackPeer peer(kPayload + kSmallMessage, kSmallMessage);
  const StorageBenchCounters counters;
  for (auto _ : state) peer.RoundTrip();
  counters.Report(state);
}

void BM_RawLoopbackTcpRead1MiB(benchmark::State& state) {
  bench_support::RawLoopbackPeer peer(kSmallMessage, kPayload + kSmallMessage);
  const StorageBenchCounters counters;
  for (auto _ : state) peer.RoundTrip();
  counters.Report(state);
}

// One device and a stripe fixture over the client's channel to it.
struct StubBench {
  StubBench()
      : cluster(StorageCluster::Options{.device_ids = {1}, .pool = StorageBenchPool()}),
        channels({.names = StorageDeviceNames(cluster)}) {
    cluster.device(1).SetRecording(false);
    cluster.device(1).server()->SetRecording(false);
    StripeFixture::Options options;
    options.storage_file_id = "bench#0,0";
    options.on_disk_format.set_object_size_bytes(kPayload);
    options.replica_set.set_version(1);
    options.replica_set.add_device_id(1);
    options.capability.set_global_file_id("bench");
    stripe = std::make_unique<StripeFixture>(&channels, std::move(options));
    data = StorageBenchPool()->AllocateView(kPayload);
    std::memset(data.get(), 'y', kPayload);
    auto* write = write_request.mutable_write_request();
    write->set_object_number(0);
    write->set_sync(true);
    views = BuildWriteEntries(stripe->on_disk_format(), 0, data, false, true, write);
  }

  void Write() {
    RpcControl control;
    stripe->stub().write(&control, &write_request, &write_response, views);
    control.Wait();
  }

  // The record the stub sends for `proc_id` with `request` and `data`: the
  // fixture's preparation, then the client's own framing.
  std::vector<BufferView> Framed(uint32_t proc_id, osd::StorageServiceRequest* request,
                                 const std::vector<BufferView>& data) {
    const std::string target = StorageDeviceTarget(1);
    pbrpc::RPCHeader_ErrorResponse error;
    stripe->PrepareRequest(request, target, &error);
    CHECK(!error.has_error_type()) << error.error_message();
    framing.emplace(StorageProc::kInterfaceId, proc_id, 1, 1, nullptr, request, data, 0, false, 0);
    framing->SetRpcTarget(target);
    CHECK(framing->SerializeToInternalBuffer());
    return framing->GetSendBuffers();
  }

  StorageCluster cluster;
  TestChannel channels;
  std::unique_ptr<StripeFixture> stripe;
  BufferView data;
  osd::StorageServiceRequest write_request;
  // Reused as a client in a loop would: parsing into it again keeps the
  // entries it already holds.
  osd::StorageServiceResponse write_response;
  std::vector<BufferView> views;
  std::optional<rpc::ClientRequestData> framing;
};

osd::StorageServiceRequest WholeObjectRead() {
  osd::StorageServiceRequest request;
  auto* read = request.mutable_read_request();
  read->set_object_number(0);
  read->set_offset_in_object(0);
  read->set_bytes_to_read(kPayload);
  read->set_verify_crc(false);
  return request;
}

std::vector<iovec> Pieces(const std::vector<BufferView>& views) {
  std::vector<iovec> pieces;
  for (const BufferView& view : views) pieces.push_back(iovec{view.get(), static_cast<size_t>(view.size())});
  return pieces;
}

void BM_StorageStubWrite1MiB(benchmark::State& state) {
  StubBench bench;
  const StorageBenchCounters counters;
  for (auto _ : state) bench.Write();
  counters.Report(state);
}

void BM_RawFramedStorageWrite1MiB(benchmark::State& state) {
  StubBench bench;
  const std::vector<iovec> pieces = Pieces(bench.Framed(StorageProc::kWrite, &bench.write_request, bench.views));
  bench_support::RawRecordClient client(bench.cluster.endpoint(1).port);
  const StorageBenchCounters counters;
  for (auto _ : state) {
    const rpc::RecordMarker answer = client.RoundTrip(pieces);
    CHECK(answer.data_len() == 0);
  }
  counters.Report(state);
  CHECK(bench.cluster.device(1).server()->protocol_errors().empty());
}

void BM_StorageStubRead1MiB(benchmark::State& state) {
  StubBench bench;
  bench.Write();
  osd::StorageServiceRequest request = WholeObjectRead();
  osd::StorageServiceResponse response;
  const StorageBenchCounters counters;
  for (auto _ : state) {
    RpcControl control;
    bench.stripe->stub().read(&control, &request, &response, kPayload);
    control.Wait();
    CHECK(control.data().size() == kPayload);
  }
  counters.Report(state);
}

void BM_RawFramedStorageRead1MiB(benchmark::State& state) {
  StubBench bench;
  bench.Write();
  osd::StorageServiceRequest request = WholeObjectRead();
  const std::vector<iovec> pieces = Pieces(bench.Framed(StorageProc::kRead, &request, {}));
  bench_support::RawRecordClient client(bench.cluster.endpoint(1).port);
  const StorageBenchCounters counters;
  for (auto _ : state) {
    const rpc::RecordMarker answer = client.RoundTrip(pieces);
    CHECK(answer.data_len() == kPayload) << answer.data_len();
  }
  counters.Report(state);
}

BENCHMARK(BM_RawLoopbackTcpWrite1MiB)->UseRealTime();
BENCHMARK(BM_RawFramedStorageWrite1MiB)->UseRealTime();
BENCHMARK(BM_StorageStubWrite1MiB)->UseRealTime();
BENCHMARK(BM_RawLoopbackTcpRead1MiB)->UseRealTime();
BENCHMARK(BM_RawFramedStorageRead1MiB)->UseRealTime();
BENCHMARK(BM_StorageStubRead1MiB)->UseRealTime();

}  // namespace
}  // namespace velmora::testcluster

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
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/raw_loopback_peer.h"
#include "net/buffer_pool.h"
#include "net/global_buffer_pool.h"
#include "rpc/rpc_control.h"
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

void BM_RawLoopbackTcpWrite1MiB(benchmark::State& state) {
  bench_support::RawLoopbackPeer peer(kPayload + kSmallMessage, kSmallMessage);
  for (auto _ : state) peer.RoundTrip();
  state.SetBytesProcessed(state.iterations() * kPayload);
}

void BM_RawLoopbackTcpRead1MiB(benchmark::State& state) {
  bench_support::RawLoopbackPeer peer(kSmallMessage, kPayload + kSmallMessage);
  for (auto _ : state) peer.RoundTrip();
  state.SetBytesProcessed(state.iterations() * kPayload);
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

  StorageCluster cluster;
  TestChannel channels;
  std::unique_ptr<StripeFixture> stripe;
  BufferView data;
  osd::StorageServiceRequest write_request;
  // Reused as a client in a loop would: parsing into it again keeps the
  // entries it already holds.
  osd::StorageServiceResponse write_response;
  std::vector<BufferView> views;
};

void BM_StorageStubWrite1MiB(benchmark::State& state) {
  StubBench bench;
  for (auto _ : state) bench.Write();
  state.SetBytesProcessed(state.iterations() * kPayload);
}

void BM_StorageStubRead1MiB(benchmark::State& state) {
  StubBench bench;
  bench.Write();
  osd::StorageServiceRequest request;
  auto* read = request.mutable_read_request();
  read->set_object_number(0);
  read->set_offset_in_object(0);
  read->set_bytes_to_read(kPayload);
  read->set_verify_crc(false);
  osd::StorageServiceResponse response;
  for (auto _ : state) {
    RpcControl control;
    bench.stripe->stub().read(&control, &request, &response, kPayload);
    control.Wait();
    CHECK(control.data().size() == kPayload);
  }
  state.SetBytesProcessed(state.iterations() * kPayload);
}

BENCHMARK(BM_RawLoopbackTcpWrite1MiB)->UseRealTime();
BENCHMARK(BM_StorageStubWrite1MiB)->UseRealTime();
BENCHMARK(BM_RawLoopbackTcpRead1MiB)->UseRealTime();
BENCHMARK(BM_StorageStubRead1MiB)->UseRealTime();

}  // namespace
}  // namespace velmora::testcluster

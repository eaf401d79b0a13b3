// The metadata service double against what it rides on: lookupEntry and
// getAttr through the generated stub and the client's own channel (one
// attempt per call) against the double, and in the same run the echo
// service's echoMessage, registered on the double's own server, through the
// same channel factory to the same endpoint with a request message of the
// lookup's size: the same network path, so the difference is the double's
// own work.  Beside them the raw floor, a 64-byte round trip over a bare
// loopback socket, and the bulk seeding of a directory of 100,000 names.
//
// The double's figures should stay within 1.2 times the echo call, so that
// benchmarks of the client's metadata paths against it measure the client.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/raw_loopback_peer.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.stub.h"
#include "net/global_buffer_pool.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_control.h"
#include "testing/EchoTest.pb.h"
#include "testing/EchoTest.stub.h"
#include "tests/cluster/echo_service.h"
#include "tests/cluster/metadata_service.h"
#include "tests/cluster/test_channel.h"

namespace velmora {
namespace {

// The double with a directory of 1,000 files and the echo service on its
// server, and the channels to them; made once, left running until exit.
struct MetadataBenchCluster {
  MetadataBenchCluster() : echo(&metadata.server()) {
    metadata.server().SetRecording(false);
    directory = metadata.MakeDirectory(1, "dir");
    first_file = metadata.SeedDirectory(directory, 1000, "file");
    channels.Add(metadata.target(), metadata.endpoint());
  }

  pbrpc::LookupRequest LookupRequest() const {
    pbrpc::LookupRequest request;
    request.set_volume_uuid(metadata.volume_uuid());
    request.set_parent_id(directory);
    request.set_name("file000500");
    request.set_snapshot_version(0);
    request.mutable_stat_filter()->set_exclude_posix_attrs(false);
    request.mutable_stat_filter()->set_exclude_xattrs(true);
    request.mutable_stat_filter()->set_exclude_acl(true);
    return request;
  }

  ScopedGlobalBufferPool pool{ScopedGlobalBufferPool::kHeapAllocator};
  testcluster::MetadataService metadata{"0b1d-bench-volume"};
  testcluster::EchoService echo;
  testcluster::TestChannel channels;
  int64_t directory = 0;
  int64_t first_file = 0;
};

MetadataBenchCluster* SharedMetadataCluster() {
  static MetadataBenchCluster* const cluster = new MetadataBenchCluster();
  return cluster;
}

void BM_MetadataDoubleRoundTrip_lookupEntry(benchmark::State& state) {
  MetadataBenchCluster* const cluster = SharedMetadataCluster();
  pbrpc::PosixFileService stub(cluster->channels.CreateChannel({cluster->metadata.target()}));
  pbrpc::LookupRequest request = cluster->LookupRequest();
  pbrpc::LookupResponse response;
  for (auto _ : state) {
    RpcControl control;
    stub.lookupEntry(&control, &request, &response);
    control.Wait();
    benchmark::DoNotOptimize(response);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(request.ByteSizeLong()) + " B request, " + std::to_string(response.ByteSizeLong()) +
                 " B answer");
}

void BM_MetadataDoubleRoundTrip_getAttr(benchmark::State& state) {
  MetadataBenchCluster* const cluster = SharedMetadataCluster();
  pbrpc::PosixFileService stub(cluster->channels.CreateChannel({cluster->metadata.target()}));
  pbrpc::GetAttrRequest request;
  request.set_volume_uuid(cluster->metadata.volume_uuid());
  request.set_file_or_directory_id(cluster->first_file + 500);
  request.set_snapshot_version(0);
  request.mutable_stat_filter()->set_exclude_posix_attrs(false);
  request.mutable_stat_filter()->set_exclude_xattrs(true);
  request.mutable_stat_filter()->set_exclude_acl(true);
  pbrpc::GetAttrResponse response;
  for (auto _ : state) {
    RpcControl control;
    stub.getAttr(&control, &request, &response);
    control.Wait();
    benchmark::DoNotOptimize(response);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(request.ByteSizeLong()) + " B request, " + std::to_string(response.ByteSizeLong()) +
                 " B answer");
}

// The echo call whose request message is as long as the lookup's (its
// answer carries the same payload back).
void BM_EchoSameSizeRoundTrip(benchmark::State& state) {
  MetadataBenchCluster* const cluster = SharedMetadataCluster();
  echotest::EchoService stub(cluster->channels.CreateChannel({cluster->metadata.target()}));
  const size_t lookup_size = cluster->LookupRequest().ByteSizeLong();
  echotest::EchoRequest request;
  // Field tag and a one-byte length before the payload.
  request.set_payload(std::string(lookup_size - 2, 'p'));
  echotest::EchoResponse response;
  for (auto _ : state) {
    RpcControl control;
    stub.echoMessage(&control, &request, &response);
    control.Wait();
    benchmark::DoNotOptimize(response);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(request.ByteSizeLong()) + " B request, " + std::to_string(response.ByteSizeLong()) +
                 " B answer");
}

void BM_RawLoopbackRoundTrip_64B(benchmark::State& state) {
  bench_support::RawLoopbackPeer peer(64, 64);
  for (auto _ : state) peer.RoundTrip();
  state.SetItemsProcessed(state.iterations());
}

// A fresh directory of 100,000 names per iteration, without RPCs.
void BM_MetadataDoubleSeed_100000(benchmark::State& state) {
  MetadataBenchCluster* const cluster = SharedMetadataCluster();
  int64_t round = 0;
  for (auto _ : state) {
    const int64_t directory = cluster->metadata.MakeDirectory(1, "seeded" + std::to_string(round++));
    benchmark::DoNotOptimize(cluster->metadata.SeedDirectory(directory, 100'000, "n"));
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
}

BENCHMARK(BM_MetadataDoubleRoundTrip_lookupEntry)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MetadataDoubleRoundTrip_getAttr)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EchoSameSizeRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawLoopbackRoundTrip_64B)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MetadataDoubleSeed_100000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora

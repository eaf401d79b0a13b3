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

#include <chrono>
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

// One lookupEntry, one getAttr and one echo call of the lookup's request
// size per iteration, each timed on its own and interleaved, so that the
// load of a shared machine falls on all three alike; the counters are the
// mean round trip of each and the double's ratios to the echo call.
void BM_MetadataDoubleRoundTrip(benchmark::State& state) {
  MetadataBenchCluster* const cluster = SharedMetadataCluster();
  pbrpc::PosixFileService metadata(cluster->channels.CreateChannel({cluster->metadata.target()}));
  echotest::EchoService echo(cluster->channels.CreateChannel({cluster->metadata.target()}));
  pbrpc::LookupRequest lookup = cluster->LookupRequest();
  pbrpc::GetAttrRequest get;
  get.set_volume_uuid(cluster->metadata.volume_uuid());
  get.set_file_or_directory_id(cluster->first_file + 500);
  get.set_snapshot_version(0);
  *get.mutable_stat_filter() = lookup.stat_filter();
  echotest::EchoRequest echoed;
  // The payload's tag and one-byte length make up the rest of the lookup's size.
  echoed.set_payload(std::string(lookup.ByteSizeLong() - 2, 'p'));
  pbrpc::LookupResponse looked_up;
  pbrpc::GetAttrResponse attributes;
  echotest::EchoResponse echo_answer;
  using Clock = std::chrono::steady_clock;
  Clock::duration lookup_time{};
  Clock::duration get_time{};
  Clock::duration echo_time{};
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    {
      RpcControl control;
      metadata.lookupEntry(&control, &lookup, &looked_up);
      control.Wait();
    }
    const Clock::time_point looked = Clock::now();
    {
      RpcControl control;
      metadata.getAttr(&control, &get, &attributes);
      control.Wait();
    }
    const Clock::time_point got = Clock::now();
    {
      RpcControl control;
      echo.echoMessage(&control, &echoed, &echo_answer);
      control.Wait();
    }
    const Clock::time_point echoed_at = Clock::now();
    lookup_time += looked - start;
    get_time += got - looked;
    echo_time += echoed_at - got;
    benchmark::DoNotOptimize(looked_up);
    benchmark::DoNotOptimize(attributes);
    benchmark::DoNotOptimize(echo_answer);
  }
  const double calls = static_cast<double>(state.iterations());
  const auto us = [&](Clock::duration total) {
    return std::chrono::duration<double, std::micro>(total).count() / calls;
  };
  state.counters["lookup_us"] = us(lookup_time);
  state.counters["getattr_us"] = us(get_time);
  state.counters["echo_us"] = us(echo_time);
  state.counters["lookup_x_echo"] = us(lookup_time) / us(echo_time);
  state.counters["getattr_x_echo"] = us(get_time) / us(echo_time);
  state.SetLabel("requests " + std::to_string(lookup.ByteSizeLong()) + "/" + std::to_string(get.ByteSizeLong()) +
                 "/" + std::to_string(echoed.ByteSizeLong()) + " B, answers " +
                 std::to_string(looked_up.ByteSizeLong()) + "/" + std::to_string(attributes.ByteSizeLong()) + "/" +
                 std::to_string(echo_answer.ByteSizeLong()) + " B");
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

BENCHMARK(BM_MetadataDoubleRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawLoopbackRoundTrip_64B)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MetadataDoubleSeed_100000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora

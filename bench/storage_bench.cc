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
// Every case warms up before its counters start: the device parses each
// connection's first request (and the stub its first answer) into a fresh
// message, 256 entry allocations for a 1 MiB write request or read answer,
// which on a short run would show as one or two allocations per call where
// the steady state has none.  So each connection serves calls and the reused
// response is parsed into once before the counted window.
//
// The stub's channel is the client's own (rpc::RpcChannel over the default
// network client, from the test cluster's TestChannel): the write's
// views go out without a copy, the answer's data arrives in one pooled
// buffer.
//
// The raw client to the device sends the very request the stub sent last
// (header and message as the device recorded them, framed again, with the
// same data views) and reads the answer record into one reused buffer, with
// the raw floor's own system calls (bench_support::RawRecordClient: one
// gathering send where the socket takes it, receives of everything still
// missing): the device's share of a call, without the client's.  Stub
// against it is what the client costs; it against the raw floor is what
// the double costs.
//
// The stub's client spreads its calls over its socket clients by call id
// ("multiclient_nr_clients", 4 by default), so that consecutive calls take
// turns on that many connections, and the device serves each connection on
// a thread of its own.  The raw client's "Spread" twins take the same turns
// over as many connections of their own (counted from the stub's recorded
// calls): each call then meets a connection, a device thread and their
// buffers idle since the turn before, as the stub's calls do: the same
// device work for a stub call and its raw twin.  The twins receive every
// answer into one buffer, as the stub's answers land in the pooled buffer
// the call before gave back: with a buffer per connection, a 1 MiB read
// would copy into memory untouched for three calls, which costs the raw
// client more processor time than the four connections themselves.
//
// Paired: the stub call and its three raw baselines in turn, in blocks of
// eight calls of each in one loop, reported as the medians of the
// per-block ratios: a comparison that the machine's load moves far less
// than ratios of separate cases.
//
// Over RDMA: the same stub calls to the same device, served over queue pairs
// of the in-memory fake verbs by the test cluster's in-process RDMA endpoint
// (the connect call on the device's TCP port, the resolver naming the
// device as an RDMA endpoint), beside their TCP twins.  The fake copies in
// process memory, so the pair prices the client's RDMA stack against its
// socket stack, not a device.  The program's buffer pool is registered
// memory over the simulated devices, for both twins.
//
// Counters per call, of the whole process (the double's thread included):
// allocations_per_call, heap allocations; switches_per_call, the times a
// thread gave up its core to wait; written_per_byte, bytes written
// into memory as the memory-bandwidth monitor counts them (receives into
// user memory and copies) per payload byte: the one receive of a read is 1;
// process_cpu_us_per_call, processor time of every thread, the device's
// included (the CPU column is the calling thread's); page_faults_per_call,
// memory touched for the first time (a fresh buffer of 1 MiB costs 256).
#include <sys/resource.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/counted_allocations.h"
#include "bench/paired_blocks.h"
#include "bench/raw_loopback_peer.h"
#include "net/buffer_pool.h"
#include "net/client_request_data.h"
#include "net/global_buffer_pool.h"
#include "rpc/rpc_control.h"
#include "threads/memory_bandwidth_monitor.h"
#include "rdma/rdma_support.h"
#include "tests/cluster/rdma_endpoint.h"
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
  static auto* const scope = [] {
    rdma::InstallRdmaSupport();
    return new ScopedGlobalBufferPool(ScopedGlobalBufferPool::kSimulatedRdmaAllocator);
  }();
  return scope->pool();
}

// Allocations and memory written from construction to Report, per call
// and per payload byte.
class StorageBenchCounters {
 public:
  StorageBenchCounters()
      : allocations_(bench_support::HeapAllocations()),
        switches_(VoluntarySwitches()),
        process_cpu_us_(ProcessCpuMicroseconds()),
        page_faults_(PageFaults()),
        written_(MemoryBandwidthMonitor::GetInstance()->written_bytes()) {}

  void Report(benchmark::State& state) const {
    const double calls = static_cast<double>(std::max<int64_t>(1, state.iterations()));
    state.counters["allocations_per_call"] =
        static_cast<double>(bench_support::HeapAllocations() - allocations_) / calls;
    state.counters["switches_per_call"] = static_cast<double>(VoluntarySwitches() - switches_) / calls;
    state.counters["page_faults_per_call"] = static_cast<double>(PageFaults() - page_faults_) / calls;
    state.counters["process_cpu_us_per_call"] =
        static_cast<double>(ProcessCpuMicroseconds() - process_cpu_us_) / calls;
    state.counters["written_per_byte"] =
        static_cast<double>(MemoryBandwidthMonitor::GetInstance()->written_bytes() - written_) /
        (calls * static_cast<double>(kPayload));
    state.SetBytesProcessed(state.iterations() * kPayload);
  }

 private:
  static int64_t VoluntarySwitches() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
  }
  static int64_t PageFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt + usage.ru_majflt;
  }
  static int64_t ProcessCpuMicroseconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto micros = [](const timeval& time) { return int64_t{time.tv_sec} * 1000000 + time.tv_usec; };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
  }

  const int64_t allocations_;
  const int64_t switches_;
  const int64_t process_cpu_us_;
  const int64_t page_faults_;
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

// The names of the devices, the one device as an RDMA endpoint when `endpoint`
// is given.
TestChannelOptions StorageBenchChannels(const StorageCluster& cluster, const RdmaEndpoint* endpoint) {
  TestChannelOptions options;
  options.names = StorageDeviceNames(cluster);
  if (endpoint != nullptr) {
    options.rdma = true;
    options.names[StorageDeviceTarget(1)] = endpoint->endpoint();
  }
  return options;
}

// One device and a stripe fixture over the client's channel to it, over
// TCP or (`rdma`) over the device's RDMA endpoint.
struct StubBench {
  explicit StubBench(bool rdma = false)
      : cluster(StorageCluster::Options{.device_ids = {1}, .pool = StorageBenchPool()}),
        endpoint(rdma ? std::make_unique<RdmaEndpoint>(cluster.device(1).server()) : nullptr),
        channels(StorageBenchChannels(cluster, endpoint.get())) {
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

  void Read() {
    RpcControl control;
    stripe->stub().read(&control, &read_request, &read_response, kPayload);
    control.Wait();
    CHECK(control.data().size() == kPayload);
  }

  // Calls enough for every connection the client takes turns on
  // ("multiclient_nr_clients", 4 by default) to have served some, the
  // reused response parsed into on the way.
  void WarmUp(bool write) {
    constexpr int kWarmUpCalls = 16;
    for (int i = 0; i < kWarmUpCalls; ++i) {
      if (write) {
        Write();
      } else {
        Read();
      }
    }
  }

  StorageCluster cluster;
  std::unique_ptr<RdmaEndpoint> endpoint;
  TestChannel channels;
  std::unique_ptr<StripeFixture> stripe;
  BufferView data;
  osd::StorageServiceRequest write_request;
  // Reused as a client in a loop would: parsing into it again keeps the
  // entries it already holds.
  osd::StorageServiceResponse write_response;
  std::vector<BufferView> views;
  osd::StorageServiceRequest read_request = [] {
    osd::StorageServiceRequest request;
    auto* read = request.mutable_read_request();
    read->set_object_number(0);
    read->set_offset_in_object(0);
    read->set_bytes_to_read(kPayload);
    read->set_verify_crc(false);
    return request;
  }();
  osd::StorageServiceResponse read_response;
};

// A blocking client that repeats the stub's last request (a write, with the
// write's views, or a read) to the bench's device, on one connection of its
// own or (`spread`) in turn on as many as the stub's calls took.
class RawDeviceClient {
 public:
  RawDeviceClient(StubBench* bench, bool write, bool spread = false) {
    RpcServer* const server = bench->cluster.device(1).server();
    server->SetRecording(true);
    // Enough calls to have met every connection the stub takes turns on.
    constexpr int kRecordedCalls = 16;
    for (int i = 0; i < kRecordedCalls; ++i) {
      if (write) {
        bench->Write();
      } else {
        bench->Read();
      }
    }
    server->SetRecording(false);
    const std::vector<ReceivedRequest> requests = server->requests();
    std::set<uint64_t> connections;
    for (const ReceivedRequest& request : requests) connections.insert(request.connection_id);
    const ReceivedRequest& recorded = requests.back();
    pbrpc::RPCHeader header;
    CHECK(header.ParseFromString(recorded.header));
    header.clear_crc_iscsi();
    osd::StorageServiceRequest message;
    CHECK(message.ParseFromString(recorded.message));
    int64_t data_bytes = 0;
    if (write) {
      for (const BufferView& view : bench->views) data_bytes += view.size();
    }
    CHECK(rpc::SerializeRpcMessageToBuffer(header, &message, static_cast<uint32_t>(data_bytes),
                                           &frame_));
    pieces_.push_back(iovec{frame_.get(), static_cast<size_t>(frame_.size())});
    if (write) {
      for (const BufferView& view : bench->views) {
        pieces_.push_back(iovec{view.get(), static_cast<size_t>(view.size())});
      }
    }
    const size_t count = spread ? connections.size() : 1;
    for (size_t i = 0; i < count; ++i) {
      sockets_.push_back(std::make_unique<bench_support::RawRecordClient>(server->endpoint().port, &answer_));
    }
    // One call on each connection: the device's first request on a
    // connection parses into a fresh message.
    const uint32_t expected = write ? 0 : kPayload;
    for (size_t i = 0; i < count; ++i) CHECK(Call() == expected);
  }

  // Returns the answer's data length.
  uint32_t Call() {
    bench_support::RawRecordClient& socket = *sockets_[next_];
    next_ = (next_ + 1) % sockets_.size();
    return socket.RoundTrip(pieces_).data_len();
  }

 private:
  BufferView frame_;
  std::vector<iovec> pieces_;
  // Every connection's answers, in turn.
  std::vector<char> answer_;
  std::vector<std::unique_ptr<bench_support::RawRecordClient>> sockets_;
  size_t next_ = 0;
};

void BM_StorageStubWrite1MiB(benchmark::State& state) {
  StubBench bench;
  bench.WarmUp(/*write=*/true);
  const StorageBenchCounters counters;
  for (auto _ : state) bench.Write();
  counters.Report(state);
}

void BM_StorageStubRead1MiB(benchmark::State& state) {
  StubBench bench;
  bench.Write();
  bench.WarmUp(/*write=*/false);
  const StorageBenchCounters counters;
  for (auto _ : state) bench.Read();
  counters.Report(state);
}

void RawToDeviceWrites(benchmark::State& state, bool spread) {
  StubBench bench;
  RawDeviceClient client(&bench, /*write=*/true, spread);
  const StorageBenchCounters counters;
  for (auto _ : state) CHECK(client.Call() == 0);
  counters.Report(state);
  CHECK(bench.cluster.device(1).server()->protocol_errors().empty());
}

void RawToDeviceReads(benchmark::State& state, bool spread) {
  StubBench bench;
  bench.Write();
  RawDeviceClient client(&bench, /*write=*/false, spread);
  const StorageBenchCounters counters;
  for (auto _ : state) CHECK(client.Call() == kPayload);
  counters.Report(state);
}

void BM_RawToDeviceWrite1MiB(benchmark::State& state) { RawToDeviceWrites(state, false); }
void BM_RawToDeviceSpreadWrite1MiB(benchmark::State& state) { RawToDeviceWrites(state, true); }
void BM_RawToDeviceRead1MiB(benchmark::State& state) { RawToDeviceReads(state, false); }
void BM_RawToDeviceSpreadRead1MiB(benchmark::State& state) { RawToDeviceReads(state, true); }

// The stub call beside its raw baselines in one loop: blocks of
// kPairedBlock calls of raw loopback TCP, the stub, the raw client to the
// device on one connection and the same over as many connections as the
// stub takes turns on, in turn, on one thread.  Separate cases run seconds
// apart on a shared machine see loads that move a 1 MiB call by 2-4x;
// blocks some milliseconds apart see the same, so the medians of the
// per-block ratios compare the four under equal conditions.  Counters:
// each one's mean time per call (µs) and the medians per block of
// throughput ratios (raw time over the other's, as the bars are given).
void StubPaired(benchmark::State& state, bool write) {
  constexpr int kPairedBlock = 8;
  bench_support::RawLoopbackPeer peer(write ? kPayload + kSmallMessage : kSmallMessage,
                                      write ? kSmallMessage : kPayload + kSmallMessage);
  StubBench bench;
  if (!write) bench.Write();
  RawDeviceClient one(&bench, write);
  RawDeviceClient spread(&bench, write, /*spread=*/true);
  using Clock = bench_support::PairedBlocks::Clock;
  const uint32_t expected = write ? 0 : kPayload;
  // Raw TCP, stub, raw->device, raw->device spread.
  bench_support::PairedBlocks blocks(4, kPairedBlock);
  for (auto _ : state) {
    Clock::time_point marks[5];
    marks[0] = Clock::now();
    for (int i = 0; i < kPairedBlock; ++i) peer.RoundTrip();
    marks[1] = Clock::now();
    for (int i = 0; i < kPairedBlock; ++i) {
      if (write) {
        bench.Write();
      } else {
        bench.Read();
      }
    }
    marks[2] = Clock::now();
    for (int i = 0; i < kPairedBlock; ++i) CHECK(one.Call() == expected);
    marks[3] = Clock::now();
    for (int i = 0; i < kPairedBlock; ++i) CHECK(spread.Call() == expected);
    marks[4] = Clock::now();
    blocks.Record(marks);
  }
  state.counters["raw_tcp_us"] = blocks.MeanMicros(0);
  state.counters["stub_us"] = blocks.MeanMicros(1);
  state.counters["raw_device_us"] = blocks.MeanMicros(2);
  state.counters["raw_device_spread_us"] = blocks.MeanMicros(3);
  state.counters["stub_over_raw_tcp"] = blocks.MedianRatio(0, 1);
  state.counters["stub_over_raw_device"] = blocks.MedianRatio(2, 1);
  state.counters["stub_over_raw_device_spread"] = blocks.MedianRatio(3, 1);
  state.counters["raw_device_over_raw_tcp"] = blocks.MedianRatio(0, 2);
  state.SetBytesProcessed(state.iterations() * kPairedBlock * 4 * kPayload);
  CHECK(bench.cluster.device(1).server()->protocol_errors().empty());
}

void BM_StorageStubPairedWrite1MiB(benchmark::State& state) { StubPaired(state, true); }
void BM_StorageStubPairedRead1MiB(benchmark::State& state) { StubPaired(state, false); }

void BM_StorageStubWrite1MiBOverRdma(benchmark::State& state) {
  StubBench bench(/*rdma=*/true);
  bench.WarmUp(/*write=*/true);
  const StorageBenchCounters counters;
  for (auto _ : state) bench.Write();
  counters.Report(state);
}

void BM_StorageStubRead1MiBOverRdma(benchmark::State& state) {
  StubBench bench(/*rdma=*/true);
  bench.Write();
  bench.WarmUp(/*write=*/false);
  const StorageBenchCounters counters;
  for (auto _ : state) bench.Read();
  counters.Report(state);
}

BENCHMARK(BM_RawLoopbackTcpWrite1MiB)->UseRealTime();
BENCHMARK(BM_StorageStubWrite1MiB)->UseRealTime();
BENCHMARK(BM_StorageStubWrite1MiBOverRdma)->UseRealTime();
BENCHMARK(BM_RawToDeviceWrite1MiB)->UseRealTime();
BENCHMARK(BM_RawToDeviceSpreadWrite1MiB)->UseRealTime();
BENCHMARK(BM_RawLoopbackTcpRead1MiB)->UseRealTime();
BENCHMARK(BM_StorageStubRead1MiB)->UseRealTime();
BENCHMARK(BM_StorageStubRead1MiBOverRdma)->UseRealTime();
BENCHMARK(BM_RawToDeviceRead1MiB)->UseRealTime();
BENCHMARK(BM_RawToDeviceSpreadRead1MiB)->UseRealTime();
BENCHMARK(BM_StorageStubPairedWrite1MiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StorageStubPairedRead1MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora::testcluster

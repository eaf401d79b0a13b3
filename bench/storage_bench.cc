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
// The raw client to the device sends the very request the stub sent last
// (header and message as the device recorded them, framed again, with the
// same data views) with one blocking gathering write and reads the answer
// with two blocking reads: the device's share of a call, without the
// client's.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "bench/raw_loopback_peer.h"
#include "bench/raw_record_echo.h"
#include "net/client_request_data.h"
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

  void Read() {
    RpcControl control;
    stripe->stub().read(&control, &read_request, &read_response, kPayload);
    control.Wait();
    CHECK(control.data().size() == kPayload);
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

// A blocking client on a connection of its own to the bench's device that
// repeats the stub's last request: a write (with the write's views) or a
// read.
class RawDeviceClient {
 public:
  RawDeviceClient(StubBench* bench, bool write) : socket_(io_) {
    RpcServer* const server = bench->cluster.device(1).server();
    server->SetRecording(true);
    if (write) {
      bench->Write();
    } else {
      bench->Read();
    }
    server->SetRecording(false);
    const ReceivedRequest recorded = server->requests().back();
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
    pieces_.emplace_back(frame_.get(), static_cast<size_t>(frame_.size()));
    if (write) {
      for (const BufferView& view : bench->views) {
        pieces_.emplace_back(view.get(), static_cast<size_t>(view.size()));
      }
    }
    const Endpoint& endpoint = server->endpoint();
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address(endpoint.address), endpoint.port));
    socket_.set_option(asio::ip::tcp::no_delay(true));
  }

  void Call() {
    asio::write(socket_, pieces_);
    bench_support::ReadRecord(socket_, answer_);
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  BufferView frame_;
  std::vector<asio::const_buffer> pieces_;
  std::vector<char> answer_;
};

void BM_StorageStubWrite1MiB(benchmark::State& state) {
  StubBench bench;
  for (auto _ : state) bench.Write();
  state.SetBytesProcessed(state.iterations() * kPayload);
}

void BM_StorageStubRead1MiB(benchmark::State& state) {
  StubBench bench;
  bench.Write();
  for (auto _ : state) bench.Read();
  state.SetBytesProcessed(state.iterations() * kPayload);
}

void BM_RawToDeviceWrite1MiB(benchmark::State& state) {
  StubBench bench;
  RawDeviceClient client(&bench, /*write=*/true);
  for (auto _ : state) client.Call();
  state.SetBytesProcessed(state.iterations() * kPayload);
}

void BM_RawToDeviceRead1MiB(benchmark::State& state) {
  StubBench bench;
  bench.Write();
  RawDeviceClient client(&bench, /*write=*/false);
  for (auto _ : state) client.Call();
  state.SetBytesProcessed(state.iterations() * kPayload);
}

BENCHMARK(BM_RawLoopbackTcpWrite1MiB)->UseRealTime();
BENCHMARK(BM_StorageStubWrite1MiB)->UseRealTime();
BENCHMARK(BM_RawToDeviceWrite1MiB)->UseRealTime();
BENCHMARK(BM_RawLoopbackTcpRead1MiB)->UseRealTime();
BENCHMARK(BM_StorageStubRead1MiB)->UseRealTime();
BENCHMARK(BM_RawToDeviceRead1MiB)->UseRealTime();

}  // namespace
}  // namespace velmora::testcluster

// Echo round trips through the multi-core network client against the test
// cluster's echo service, beside a raw asio client exchanging the same
// records with the same server:
//
// - a 100-byte call without data, and one carrying 64 KiB of data that the
//   service echoes back;
// - at queue depth 1 (one call at a time, µs per call) and 64 (64 calls
//   issued together, then all answers awaited; calls per second).
//
// The raw client writes the framed records and reads the answers on one
// socket; it does no matching, no bookkeeping and no completions, so the
// ratio raw/client is what the client's work costs.

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "net/client_request.h"
#include "net/client_request_data.h"
#include "net/global_buffer_pool.h"
#include "net/multi_core_client.h"
#include "net/record_marker.h"
#include "net/target_descriptor.h"
#include "testing/EchoTest.pb.h"
#include "tests/cluster/echo_service.h"
#include "tests/cluster/rpc_server.h"

namespace velmora {
namespace {

constexpr int64_t kLargeData = 64 * 1024;

// Counts answers; the benchmark thread waits on the count.
class CountingCompletion : public rpc::ClientRequestCallback {
 public:
  void Finish(BufferView, BufferView, BufferView, bool) override { Done(); }
  void OnInterimResponse(BufferView, BufferView, BufferView, bool) override {}
  void OnError(const pbrpc::RPCHeader_ErrorResponse&, bool, bool) override {
    errors.fetch_add(1);
    Done();
  }
  void WaitFor(int64_t n) {
    for (int64_t seen = answers.load(); seen < n; seen = answers.load()) answers.wait(seen);
  }
  std::atomic<int64_t> answers{0};
  std::atomic<int64_t> errors{0};

 private:
  void Done() {
    answers.fetch_add(1);
    answers.notify_one();
  }
};

// The server, the echo service, and `depth` serialized calls with distinct
// call ids: the 100-byte one (echoMessage) or the 64 KiB one (echo).
struct EchoCalls {
  EchoCalls(int depth, bool large) : echo(&server) {
    server.SetRecording(false);
    target = rpc::TargetDescriptor(server.endpoint().address, server.endpoint().port, "echo",
                                   false, false);
    for (int i = 0; i < depth; ++i) {
      const auto call_id = static_cast<uint32_t>(i + 1);
      echotest::EchoRequest message;
      std::vector<BufferView> data;
      uint32_t proc = testcluster::EchoService::kEchoMessageProcId;
      if (large) {
        proc = testcluster::EchoService::kEchoProcId;
        BufferView view = GetBufferPool()->AllocateView(kLargeData);
        std::memset(view.get(), 'd', static_cast<size_t>(kLargeData));
        data.push_back(std::move(view));
      }
      // The small call is padded to 100 bytes on the wire.
      for (size_t payload = 0; payload <= 100; ++payload) {
        message.set_payload(std::string(payload, 'p'));
        rpc::ClientRequestData request(testcluster::EchoService::kInterfaceId, proc, call_id,
                                       call_id, nullptr, &message, data, 0, false, 0);
        request.SerializeToInternalBuffer();
        std::vector<BufferView> buffers = request.GetSendBuffers();
        if (large || buffers[0].size() >= 100) {
          send_buffers.push_back(std::move(buffers));
          break;
        }
      }
      call_ids.push_back(call_id);
      for (const BufferView& view : send_buffers.back()) {
        framed.append(view.get(), static_cast<size_t>(view.size()));
      }
    }
  }

  ScopedGlobalBufferPool pool{ScopedGlobalBufferPool::kHeapAllocator};
  testcluster::RpcServer server;
  testcluster::EchoService echo;
  rpc::TargetDescriptor target;
  std::vector<uint32_t> call_ids;
  std::vector<std::vector<BufferView>> send_buffers;
  // Every call's bytes, one after the other.
  std::string framed;
};

void RunMultiCoreClient(benchmark::State& state, int depth, bool large) {
  EchoCalls calls(depth, large);
  rpc::MultiCoreClient client(10, 10, 60, nullptr, "asio", 4);
  CountingCompletion completion;
  int64_t expected = 0;
  auto send_all = [&] {
    for (size_t i = 0; i < calls.call_ids.size(); ++i) {
      client.SendRequest(std::make_shared<rpc::ClientRequest>(
          calls.target, calls.call_ids[i], 0, false, calls.send_buffers[i], 10000, &completion,
          nullptr));
    }
    expected += depth;
    completion.WaitFor(expected);
  };
  send_all();  // connects
  for (auto _ : state) send_all();
  if (completion.errors.load() > 0) state.SkipWithError("calls failed");
  state.SetItemsProcessed(state.iterations() * depth);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(calls.framed.size()));
  client.Stop();
}

void RunRawAsio(benchmark::State& state, int depth, bool large) {
  EchoCalls calls(depth, large);
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address(calls.server.endpoint().address),
                  calls.server.endpoint().port});
  socket.set_option(asio::ip::tcp::no_delay(true));
  std::vector<char> answer(2 * kLargeData);
  for (auto _ : state) {
    asio::write(socket, asio::buffer(calls.framed));
    for (int i = 0; i < depth; ++i) {
      asio::read(socket, asio::buffer(answer.data(), rpc::RecordMarker::kSize));
      const rpc::RecordMarker marker(answer.data());
      const size_t rest =
          static_cast<size_t>(marker.header_len()) + marker.message_len() + marker.data_len();
      asio::read(socket, asio::buffer(answer.data(), rest));
    }
  }
  state.SetItemsProcessed(state.iterations() * depth);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(calls.framed.size()));
}

void BM_MultiCoreClientEcho(benchmark::State& state) {
  RunMultiCoreClient(state, static_cast<int>(state.range(0)), state.range(1) != 0);
}
void BM_RawAsioEcho(benchmark::State& state) {
  RunRawAsio(state, static_cast<int>(state.range(0)), state.range(1) != 0);
}

// Arguments: queue depth, then 0 for 100 bytes or 1 for 64 KiB of data.
BENCHMARK(BM_MultiCoreClientEcho)
    ->ArgsProduct({{1, 64}, {0, 1}})
    ->ArgNames({"depth", "64KiB"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawAsioEcho)
    ->ArgsProduct({{1, 64}, {0, 1}})
    ->ArgNames({"depth", "64KiB"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmora

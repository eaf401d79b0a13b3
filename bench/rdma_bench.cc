// The RDMA message protocol's cost per message on top of framing: a framed
// request (SerializeToInternalBuffer plus GetSendBuffers, as
// BM_FrameRequest in transport_bench) against the same request framed,
// laid out by a SendMessageContext and its received bytes cut into RPC
// header, message and data (ReceiveMessageContext::CutBufferList), for a
// 100-byte message (one direct-only packet) and for one with 64 KiB of data
// (the data read by RDMA).  The difference of the two is what the protocol
// adds; "allocations" is heap allocations per message, the pooled buffers
// (header, receive buffers) not counted.
//
// The pool is the programs' pool with RDMA: memory registered with the fake
// verbs' test devices, so that no buffer is copied and every key is a
// region's.  The received packet and data buffer are made once: what the
// devices do (the SEND's gather, the RDMA READ) is not the protocol's cost.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/counted_allocations.h"
#include "bench/framing_case.h"
#include "net/client_request_data.h"
#include "net/global_buffer_pool.h"
#include "rdma/receive_message_context.h"
#include "rdma/rdma_support.h"
#include "rdma/send_message_context.h"
#include "rdma/verbs_contexts.h"

namespace velmora {
namespace {

using bench_support::FramingCase;
using bench_support::ThreadHeapAllocations;

constexpr int64_t kMessageBytes = 100;
const rdma::ContextId kContext(rdma::VerbsContexts::kTestContextId);

void RegisteredPool() {
  // Lives until exit: the benchmark's views may outlive any one run.
  static auto* const scope = [] {
    rdma::InstallRdmaSupport();
    return new ScopedGlobalBufferPool(ScopedGlobalBufferPool::kSimulatedRdmaAllocator);
  }();
  benchmark::DoNotOptimize(scope);
}

// One call with `data_bytes` of data (none, or one pooled buffer).
struct Call {
  explicit Call(int64_t data_bytes) : framing(kMessageBytes) {
    std::vector<BufferView> data;
    if (data_bytes > 0) {
      data.push_back(GetBufferPool()->AllocateView(data_bytes));
      std::memset(data.back().get(), 'd', static_cast<size_t>(data_bytes));
    }
    request = std::make_unique<rpc::ClientRequestData>(20001, 2, 1, 5, &framing.credentials,
                                                       &framing.message, std::move(data), 0,
                                                       false, 0);
    request->SetRpcTarget("benchmark-target");
  }

  bool Frame() {
    request->ClearSerialized();
    return request->SerializeToInternalBuffer();
  }

  FramingCase framing;
  std::unique_ptr<rpc::ClientRequestData> request;
};

// What the peer holds once the packet has arrived and its RDMA parts have
// been read: the packet in a receive buffer, and the parts back to back.
struct Received {
  explicit Received(const rdma::SendMessageContext& sent) {
    BufferView receive = GetBufferPool()->AllocateView(rdma::kVerbsPacketSize);
    int64_t length = 0;
    for (int32_t i = 0; i < sent.GetScatterGatherListSize(); ++i) {
      const ibv_sge& entry = sent.GetScatterGatherList()[i];
      std::memcpy(receive.get() + length, reinterpret_cast<const void*>(entry.addr), entry.length);
      length += entry.length;
    }
    buffers[0] = receive.CreateView(Range(0, length));
    if (sent.HasRdmaParts()) {
      buffers[1] = GetBufferPool()->AllocateView(static_cast<int64_t>(sent.GetTotalRdmaDataSize()));
      int64_t offset = 0;
      const std::vector<BufferView>& parts = sent.message_buffers();
      for (size_t k = parts.size() - static_cast<size_t>(sent.num_rdma_parts()); k < parts.size();
           ++k) {
        std::memcpy(buffers[1].get() + offset, parts[k].get(), static_cast<size_t>(parts[k].size()));
        offset += parts[k].size();
      }
    }
  }
  std::array<BufferView, 2> buffers;
};

void BM_FrameRequest(benchmark::State& state) {
  RegisteredPool();
  Call call(state.range(0));
  const int64_t heap = ThreadHeapAllocations();
  for (auto _ : state) {
    if (!call.Frame()) {
      state.SkipWithError("serialization failed");
      return;
    }
    std::vector<BufferView> send = call.request->GetSendBuffers();
    benchmark::DoNotOptimize(send.data());
  }
  state.counters["allocations"] = benchmark::Counter(
      static_cast<double>(ThreadHeapAllocations() - heap), benchmark::Counter::kAvgIterations);
}

void BM_FrameRequestSendContextAndCut(benchmark::State& state) {
  RegisteredPool();
  Call call(state.range(0));
  call.Frame();
  const rdma::SendMessageContext shape(1, 1, kContext, 0xFFFFFFFF, nullptr,
                                       call.request->GetSendBuffers());
  const Received received(shape);
  uint32_t packet_id = 1;
  const int64_t heap = ThreadHeapAllocations();
  for (auto _ : state) {
    if (!call.Frame()) {
      state.SkipWithError("serialization failed");
      return;
    }
    // Owned as the queue pair owns it.
    auto context = std::make_unique<rdma::SendMessageContext>(
        packet_id++, 1, kContext, 0xFFFFFFFF, nullptr, call.request->GetSendBuffers());
    benchmark::DoNotOptimize(context->GetScatterGatherList());
    BufferView header;
    BufferView message;
    BufferView data;
    std::string error;
    if (!rdma::ReceiveMessageContext::CutBufferList(received.buffers, 1, &header, &message, &data,
                                                    &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    benchmark::DoNotOptimize(data.get());
  }
  state.counters["allocations"] = benchmark::Counter(
      static_cast<double>(ThreadHeapAllocations() - heap), benchmark::Counter::kAvgIterations);
  state.counters["packet_bytes"] = static_cast<double>(shape.GetTotalSize());
  state.counters["rdma_bytes"] = static_cast<double>(shape.GetTotalRdmaDataSize());
}

// Data bytes of the call: none, and 64 KiB.
BENCHMARK(BM_FrameRequest)->Arg(0)->Arg(64 * 1024);
BENCHMARK(BM_FrameRequestSendContextAndCut)->Arg(0)->Arg(64 * 1024);

}  // namespace
}  // namespace velmora

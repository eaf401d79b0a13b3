// Two loopback queue pairs moving whole messages (100-byte messages per
// second; 1 MiB messages with RDMA parts in bytes per second) beside memcpy
// of the same bytes, the fake's floor; the per-message cost of granting
// remote read of a message's RDMA parts.  And below:
//
// The completion handler: completions per second handed to their queue
// pair by 1 and 4 completion threads (the messages of a loopback pair: a
// send completion at the server, a receive completion at the client), beside
// polling the same number of completions injected into the fake's CQ for
// one queue pair and handled by nobody, the floor of any handler.
//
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
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/crc.h"
#include "bench/counted_allocations.h"
#include "bench/framing_case.h"
#include "net/client_request_data.h"
#include "net/global_buffer_pool.h"
#include "net/record_marker.h"
#include "pbrpc/RPC.pb.h"
#include "rdma/completion_handler.h"
#include "rdma/ibverbs_wrapper.h"
#include "rdma/mock_ibverbs.h"
#include "rdma/queue_pair.h"
#include "rdma/queue_pair_repository.h"
#include "rdma/receive_message_context.h"
#include "rdma/rdma_support.h"
#include "rdma/send_message_context.h"
#include "rdma/verbs_contexts.h"
#include "tests/support/queue_pair_loopback.h"
#include "util/logging.h"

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

// The request's send views as the queue pair takes them.
std::vector<BufferView> SendViews(const rpc::ClientRequestData& request) {
  const rpc::SendBuffers views = request.GetSendBuffers();
  return std::vector<BufferView>(views.begin(), views.end());
}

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
    rpc::SendBuffers send = call.request->GetSendBuffers();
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
                                       SendViews(*call.request));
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
        packet_id++, 1, kContext, 0xFFFFFFFF, nullptr, SendViews(*call.request));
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

// ---------------------------------------------------------------------------
// Two connected queue pairs on one fake device context, and the completion
// handler's loop over their CQ: whole messages from a server queue pair to
// a client queue pair (SEND, the client's RDMA READs of the parts, the
// ACK), beside memcpy of the same bytes, which is all the fake's wire does.

// A response record: marker, then header and message sections, each with
// its checksum record (tag 0xD5 0x29, CRC-32C little-endian).
std::string ChecksummedSection(const std::string& payload) {
  const uint32_t crc = ComputeCrc32c(payload.data(), static_cast<int32_t>(payload.size()));
  std::string section = {'\xD5', '\x29'};
  for (int shift = 0; shift < 32; shift += 8) section.push_back(static_cast<char>((crc >> shift) & 0xFF));
  return section + payload;
}

std::vector<BufferView> FramedResponse(int64_t message_bytes, int64_t data_bytes) {
  pbrpc::RPCHeader header;
  header.set_call_id(1);
  header.set_message_type(pbrpc::RPC_RESPONSE_SUCCESS);
  const std::string header_section = ChecksummedSection(header.SerializeAsString());
  const std::string message_section = ChecksummedSection(std::string(message_bytes - 6, 'm'));
  std::string first(rpc::RecordMarker::get_size(), '\0');
  rpc::RecordMarker(static_cast<uint32_t>(header_section.size()),
                    static_cast<uint32_t>(message_section.size()), static_cast<uint32_t>(data_bytes))
      .Serialize(first.data());
  first += header_section + message_section;
  std::vector<BufferView> buffers;
  buffers.push_back(GetBufferPool()->AllocateView(static_cast<int64_t>(first.size())));
  std::memcpy(buffers.back().get(), first.data(), first.size());
  if (data_bytes > 0) {
    buffers.push_back(GetBufferPool()->AllocateView(data_bytes));
    std::memset(buffers.back().get(), 'd', static_cast<size_t>(data_bytes));
  }
  return buffers;
}

class CountingTransport : public rdma::QueuePairTransportInterface {
 public:
  void HandleReceivedMessage(rpc::TransportInterface::TransportError error, const std::string&,
                             BufferView, BufferView, BufferView data, int64_t, int32_t) override {
    if (error != rpc::TransportInterface::NO_ERROR) ++errors;
    ++messages;
    bytes += data.size();
  }
  void ResetCompleted() override {}
  void CloseCompleted() override {}
  int64_t messages = 0;
  int64_t bytes = 0;
  int64_t errors = 0;
};

class NoServer : public rdma::QueuePairServerInterface {
 public:
  void RouteRequest(const std::shared_ptr<rdma::QueuePair>&, BufferView, BufferView, BufferView,
                    int64_t, bool, int64_t) override {}
};

struct Loopback {
  Loopback() {
    RegisteredPool();
    context = ScopedGlobalBufferPool::GetVerbsContexts()->GetContext(kContext);
    cq = rdma::IbVerbs::Get()->ibv_create_cq(context->context(), 16384, nullptr, nullptr, 0);
    limiter = std::make_unique<testing_support::TestRequestLimiter>(context, 64);
    client = rdma::QueuePair::CreateForClient(context, cq, "bench", false, {});
    client->SetTransport(&transport);
    client->SetPsn(1);
    server = rdma::QueuePair::CreateForServer(&no_server, context, cq, limiter->srq(), "bench",
                                              false, {}, limiter.get());
    CHECK(client->Connect(server->GetAddress(), 0) == rdma::QueuePair::ConnectResult::SUCCESS);
    CHECK(server->Connect(client->GetAddress(), 0) == rdma::QueuePair::ConnectResult::SUCCESS);
  }
  ~Loopback() {
    client->Close(false);
    server->Close(false);
    Pump();
    client.reset();
    server.reset();
    limiter.reset();
    CHECK(rdma::IbVerbs::Get()->ibv_destroy_cq(cq) == 0);
  }
  void Pump() {
    testing_support::PumpCompletions(cq, [this](uint32_t qp_num) -> rdma::QueuePair* {
      if (qp_num == client->GetQpNum()) return client.get();
      if (qp_num == server->GetQpNum()) return server.get();
      return nullptr;
    });
  }

  rdma::VerbsContext* context = nullptr;
  ibv_cq* cq = nullptr;
  std::unique_ptr<testing_support::TestRequestLimiter> limiter;
  CountingTransport transport;
  NoServer no_server;
  std::shared_ptr<rdma::QueuePair> client;
  std::shared_ptr<rdma::QueuePair> server;
};

// Messages of a 100-byte message and `range(0)` data bytes, `range(1)` per
// round of the completion loop.
void BM_QueuePairMessages(benchmark::State& state) {
  Loopback loopback;
  const std::vector<BufferView> response = FramedResponse(kMessageBytes, state.range(0));
  const int64_t batch = state.range(1);
  for (auto _ : state) {
    for (int64_t i = 0; i < batch; ++i) {
      loopback.server->SendMessage(response, 1, 0, nullptr);
    }
    loopback.Pump();
  }
  if (loopback.transport.errors > 0 || loopback.transport.messages != batch * state.iterations()) {
    state.SkipWithError("messages lost or failed");
  }
  state.SetItemsProcessed(batch * state.iterations());
  state.SetBytesProcessed(loopback.transport.bytes);
}

// The same bytes copied once: the floor of the fake, whose wire is memcpy.
void BM_MemcpyOfTheMessage(benchmark::State& state) {
  RegisteredPool();
  const int64_t bytes = kMessageBytes + 64 + state.range(0);
  std::vector<char> from(static_cast<size_t>(bytes), 'x');
  std::vector<char> to(static_cast<size_t>(bytes));
  const int64_t batch = state.range(1);
  for (auto _ : state) {
    for (int64_t i = 0; i < batch; ++i) {
      std::memcpy(to.data(), from.data(), from.size());
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(batch * state.iterations());
  state.SetBytesProcessed(state.range(0) * batch * state.iterations());
}

BENCHMARK(BM_QueuePairMessages)->Args({0, 32})->Args({1 << 20, 4});
BENCHMARK(BM_MemcpyOfTheMessage)->Args({0, 32})->Args({1 << 20, 4});

// The remote-read grant of one message with one RDMA part: the context
// with and without registering its part for remote read (one registration
// and one deregistration).
void BM_SendContextWithRdmaPart(benchmark::State& state) {
  Loopback loopback;
  const std::vector<BufferView> response = FramedResponse(kMessageBytes, 64 * 1024);
  const bool grant = state.range(0) != 0;
  uint32_t packet_id = 1;
  for (auto _ : state) {
    auto context = std::make_unique<rdma::SendMessageContext>(packet_id++, 1, kContext, 0,
                                                              nullptr, response);
    if (grant && !context->GrantRemoteRead(loopback.context->pd())) {
      state.SkipWithError("grant failed");
      return;
    }
    benchmark::DoNotOptimize(context->GetScatterGatherList());
  }
}

BENCHMARK(BM_SendContextWithRdmaPart)->Arg(0)->Arg(1);

// ---------------------------------------------------------------------------
// The completion handler's threads against polling alone.

constexpr int64_t kCompletionBatch = 64;

// `range(0)` completion threads handle the completions of 32 messages of
// 100 bytes per round, each a send completion and a receive completion.
void BM_CompletionHandlerThreads(benchmark::State& state) {
  RegisteredPool();
  rdma::VerbsContexts* contexts = rdma::VerbsContexts::Get();
  rdma::QueuePairRepository repository(contexts);
  rdma::CompletionHandler handler(contexts, &repository);
  CHECK(handler.Initialize());
  rdma::VerbsContext* context = contexts->GetContext(kContext);
  ibv_cq* cq = handler.GetCompletionQueue(kContext);
  struct Transport : rdma::QueuePairTransportInterface {
    void HandleReceivedMessage(rpc::TransportInterface::TransportError, const std::string&, BufferView,
                               BufferView, BufferView, int64_t, int32_t) override {
      messages.fetch_add(1, std::memory_order_relaxed);
    }
    void ResetCompleted() override {}
    void CloseCompleted() override {}
    std::atomic<int64_t> messages{0};
  } transport;
  NoServer no_server;
  auto limiter = std::make_unique<testing_support::TestRequestLimiter>(context, 64);
  auto client = rdma::QueuePair::CreateForClient(context, cq, "bench", false, {});
  client->SetTransport(&transport);
  auto server = rdma::QueuePair::CreateForServer(&no_server, context, cq, limiter->srq(), "bench", false, {},
                                                 limiter.get());
  CHECK(client->Connect(server->GetAddress(), 0) == rdma::QueuePair::ConnectResult::SUCCESS);
  CHECK(server->Connect(client->GetAddress(), 0) == rdma::QueuePair::ConnectResult::SUCCESS);
  repository.Add(client);
  repository.Add(server);
  std::vector<std::thread> threads;
  for (int64_t i = 0; i < state.range(0); ++i) threads.emplace_back([&handler] { handler.Run(); });
  const std::vector<BufferView> response = FramedResponse(kMessageBytes, 0);
  constexpr int64_t kMessages = 32;
  int64_t expected = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < kMessages; ++i) server->SendMessage(response, 1, 0, nullptr);
    expected += kMessages;
    while (transport.messages.load(std::memory_order_relaxed) < expected) std::this_thread::yield();
  }
  state.SetItemsProcessed(2 * kMessages * state.iterations());
  client->Close(false);
  server->Close(false);
  while (!client->IsFullyClosed() || !server->IsFullyClosed()) std::this_thread::yield();
  handler.Stop();
  for (std::thread& thread : threads) thread.join();
  repository.Clear();
  client.reset();
  server.reset();
  limiter.reset();
  handler.Shutdown();
}

// The floor: completions injected for one queue pair, polled off the CQ in
// batches of the handler's size and handed to nobody.
void BM_PollInjectedCompletions(benchmark::State& state) {
  RegisteredPool();
  rdma::VerbsContext* context = rdma::VerbsContexts::Get()->GetContext(kContext);
  ibv_cq* cq = rdma::IbVerbs::Get()->ibv_create_cq(context->context(), 16384, nullptr, nullptr, 0);
  auto qp = rdma::QueuePair::CreateForClient(context, cq, "bench", false, {});
  CountingTransport transport;
  qp->SetTransport(&transport);
  const int batch = rdma::CompletionHandler::GetCompletionBatchSize();
  std::vector<ibv_wc> completions(static_cast<size_t>(batch));
  for (auto _ : state) {
    for (int64_t i = 0; i < kCompletionBatch; ++i) {
      rdma::AddCompletionEvent(context->context(), qp->GetQpNum(), false, 0, IBV_WC_SUCCESS, IBV_WC_RECV, 0,
                               false, 0);
    }
    int64_t polled = 0;
    while (polled < kCompletionBatch) polled += ibv_poll_cq(cq, batch, completions.data());
    benchmark::DoNotOptimize(completions.data());
  }
  state.SetItemsProcessed(kCompletionBatch * state.iterations());
  qp->Close(false);
  qp.reset();
  CHECK(rdma::IbVerbs::Get()->ibv_destroy_cq(cq) == 0);
}

BENCHMARK(BM_CompletionHandlerThreads)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_PollInjectedCompletions);

}  // namespace
}  // namespace velmora

// Payload buffers and request framing against the raw work they wrap:
// AllocateView plus release against glibc malloc plus free of the same size,
// and the same pair from a pool of memory registered for RDMA (on the fake
// verbs' test contexts) against the heap pool,
// and framing a request (SerializeToInternalBuffer plus TakeSendBuffers, as
// the channel's attempts do)
// against the floor of CRC-32C over header and message plus a memcpy of the
// framed bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/crc.h"
#include "net/buffer_pool.h"
#include "bench/framing_case.h"
#include "net/client_request_data.h"
#include "net/global_buffer_pool.h"
#include "net/malloc_buffer_pool_allocator.h"
#include "rdma/registered_buffer_allocator.h"
#include "rdma/verbs_contexts.h"

namespace velmora {
namespace {

using bench_support::FramingCase;

BufferPool* BenchPool() {
  // Lives until exit: benchmark threads release their views at any time.
  static auto* const scope = new ScopedGlobalBufferPool(ScopedGlobalBufferPool::kHeapAllocator);
  return scope->pool();
}

void BM_MallocAndFree(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* memory = malloc(size);
    benchmark::DoNotOptimize(memory);
    free(memory);
  }
}

// Each run of the pool cases has a pool of its own, made before the run
// and destroyed after it: a thread's cache serves the first pool the thread
// takes from until that pool ends, so runs over two pools living side by
// side would leave one without the caches the programs' one pool has.
// The heap pool is the programs' pool without RDMA; the registered pool is
// theirs with it, here over the test contexts (six fake devices, each
// buffer registered with all six).  Registration is paid once per pooled
// buffer, so in the steady state a pair should cost what the heap pool's
// does.
BufferPool* run_pool = nullptr;

// Buffers for every thread of the run, made (and registered) before it:
// the run measures the steady state.
void WarmRunPool(const benchmark::State& state) {
  std::vector<BufferView> views;
  for (int i = 0; i < state.threads(); ++i) views.push_back(run_pool->AllocateView(state.range(0)));
}

void MakeHeapPool(const benchmark::State& state) {
  run_pool = new BufferPool(std::make_unique<MallocBufferPoolAllocator>());
  WarmRunPool(state);
}

rdma::VerbsContexts* TestContexts() {
  // Lives until exit, as the registrations of a pool made over it must.
  static auto* const contexts = [] {
    auto* made = new rdma::VerbsContexts();
    made->InitializeForTest();
    return made;
  }();
  return contexts;
}

void MakeRegisteredPool(const benchmark::State& state) {
  run_pool = new BufferPool(
      std::make_unique<rdma::RegisteredBufferAllocator>(TestContexts()->GetProtectionDomains()));
  WarmRunPool(state);
}

void EndPool(const benchmark::State& /*state*/) {
  delete run_pool;
  run_pool = nullptr;
}

void BM_PoolAllocateViewAndRelease(benchmark::State& state) {
  BufferPool* pool = run_pool;
  const int64_t size = state.range(0);
  for (auto _ : state) {
    BufferView view = pool->AllocateView(size);
    benchmark::DoNotOptimize(view.get());
  }
}

void BM_RegisteredPoolAllocateViewAndRelease(benchmark::State& state) {
  BM_PoolAllocateViewAndRelease(state);
}

#define VELMORA_ALLOCATION_SIZES \
  Arg(512)->Arg(4096)->Arg(512 * 1024)->Arg(8 * 1024 * 1024)->Threads(1)->Threads(2)->Threads(8)

BENCHMARK(BM_PoolAllocateViewAndRelease)->VELMORA_ALLOCATION_SIZES->Setup(MakeHeapPool)->Teardown(EndPool);
BENCHMARK(BM_RegisteredPoolAllocateViewAndRelease)
    ->Setup(MakeRegisteredPool)
    ->Teardown(EndPool)
    ->Arg(4096)
    ->Arg(512 * 1024)
    ->Arg(8 * 1024 * 1024)
    ->Threads(1)
    ->Threads(2)
    ->Threads(8);
BENCHMARK(BM_MallocAndFree)->VELMORA_ALLOCATION_SIZES;

void BM_FrameRequest(benchmark::State& state) {
  BenchPool();
  FramingCase call(state.range(0));
  if (static_cast<int64_t>(call.message.ByteSizeLong()) != state.range(0)) {
    state.SkipWithError("message of the wrong size");
    return;
  }
  rpc::ClientRequestData request(20001, 2, 1, 5, &call.credentials, &call.message, {}, 0, false,
                                 0);
  request.SetRpcTarget("benchmark-target");
  for (auto _ : state) {
    request.ClearSerialized();
    if (!request.SerializeToInternalBuffer()) {
      state.SkipWithError("serialization failed");
      return;
    }
    // As an attempt's request takes them.
    rpc::SendBuffers send = request.TakeSendBuffers();
    benchmark::DoNotOptimize(send.data());
  }
  request.SerializeToInternalBuffer();
  state.counters["frame_bytes"] = static_cast<double>(request.serialized_header().size());
}

// What framing cannot avoid: checksum header and message once and write
// every framed byte once.
void BM_FrameFloorCrcAndMemcpy(benchmark::State& state) {
  BenchPool();
  FramingCase call(state.range(0));
  rpc::ClientRequestData request(20001, 2, 1, 5, &call.credentials, &call.message, {}, 0, false,
                                 0);
  request.SetRpcTarget("benchmark-target");
  request.SerializeToInternalBuffer();
  const std::string frame(request.serialized_header().get(),
                          static_cast<size_t>(request.serialized_header().size()));
  const auto hs = static_cast<int32_t>(request.send_header().ByteSizeLong());
  const auto ms = static_cast<int32_t>(call.message.ByteSizeLong());
  std::vector<char> destination(frame.size());
  for (auto _ : state) {
    memcpy(destination.data(), frame.data(), frame.size());
    uint32_t crc = ComputeCrc32c(frame.data() + 18, hs);
    crc ^= ComputeCrc32c(frame.data() + 24 + hs, ms);
    benchmark::DoNotOptimize(crc);
    benchmark::DoNotOptimize(destination.data());
  }
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}

BENCHMARK(BM_FrameRequest)->Arg(100)->Arg(4096);
BENCHMARK(BM_FrameFloorCrcAndMemcpy)->Arg(100)->Arg(4096);

}  // namespace
}  // namespace velmora

// Payload buffers and request framing against the raw work they wrap:
// AllocateView plus release against glibc malloc plus free of the same size,
// and the same pair from a pool of memory registered for RDMA (on the fake
// verbs' test contexts) against the heap pool,
// and framing a request (SerializeToInternalBuffer plus TakeSendBuffers, as
// the channel's attempts do; a new call's first attempt, which also builds
// and encodes the header, apart)
// against the floor of CRC-32C over header and message plus a memcpy of the
// framed bytes, apart and paired in blocks (the ratio to compare).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/crc.h"
#include "net/buffer_pool.h"
#include "bench/framing_case.h"
#include "bench/paired_blocks.h"
#include "net/client_request_data.h"
#include "net/global_buffer_pool.h"
#include "net/malloc_buffer_pool_allocator.h"
#include "rdma/registered_buffer_allocator.h"
#include "rdma/verbs_contexts.h"
#include "util/logging.h"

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

// The channel's framing of one attempt: a call's header and message
// framed into a pooled buffer, which the attempt's request takes.
class Framing {
 public:
  explicit Framing(int64_t message_bytes)
      : call_(message_bytes),
        request_(20001, 2, 1, 5, &call_.credentials, &call_.message, {}, 0, false, 0) {
    BenchPool();
    request_.SetRpcTarget(kTarget);
  }
  // Empty when the case is sound, else why not.
  std::string Problem(int64_t message_bytes) const {
    if (static_cast<int64_t>(call_.message.ByteSizeLong()) != message_bytes) {
      return "message of the wrong size";
    }
    return "";
  }
  // An attempt whose header is encoded anew, as every call's first attempt
  // encodes it: the target named changes (to one of the same length), which
  // is what makes the object drop the header bytes it kept.
  bool FrameFirstAttemptOnce() {
    flip_ = !flip_;
    request_.SetRpcTarget(flip_ ? kOtherTarget : kTarget);
    return FrameOnce();
  }
  bool FrameOnce() {
    request_.ClearSerialized();
    if (!request_.SerializeToInternalBuffer()) return false;
    // As an attempt's request takes them.
    rpc::SendBuffers send = request_.TakeSendBuffers();
    benchmark::DoNotOptimize(send.data());
    return true;
  }
  // The frame as the channel sends it.
  std::string Frame() {
    request_.ClearSerialized();
    CHECK(request_.SerializeToInternalBuffer());
    return std::string(request_.serialized_header().get(),
                       static_cast<size_t>(request_.serialized_header().size()));
  }
  int32_t header_size() const { return static_cast<int32_t>(request_.send_header().ByteSizeLong()); }
  int32_t message_size() const { return static_cast<int32_t>(call_.message.ByteSizeLong()); }

 private:
  const std::string kTarget = "benchmark-target";
  const std::string kOtherTarget = "benchmark-targeT";
  FramingCase call_;
  rpc::ClientRequestData request_;
  bool flip_ = false;
};

// What framing cannot avoid: checksum header and message once and write
// every framed byte once, over the frame the channel makes.
class FramingFloor {
 public:
  explicit FramingFloor(Framing& framing)
      : frame_(framing.Frame()),
        header_size_(framing.header_size()),
        message_size_(framing.message_size()),
        destination_(frame_.size()) {}
  void Once() {
    memcpy(destination_.data(), frame_.data(), frame_.size());
    uint32_t crc = ComputeCrc32c(frame_.data() + 18, header_size_);
    crc ^= ComputeCrc32c(frame_.data() + 24 + header_size_, message_size_);
    benchmark::DoNotOptimize(crc);
    benchmark::DoNotOptimize(destination_.data());
  }
  size_t frame_bytes() const { return frame_.size(); }

 private:
  const std::string frame_;
  const int32_t header_size_;
  const int32_t message_size_;
  std::vector<char> destination_;
};

void BM_FrameRequest(benchmark::State& state) {
  Framing framing(state.range(0));
  if (const std::string problem = framing.Problem(state.range(0)); !problem.empty()) {
    state.SkipWithError(problem.c_str());
    return;
  }
  for (auto _ : state) {
    if (!framing.FrameOnce()) {
      state.SkipWithError("serialization failed");
      return;
    }
  }
  state.counters["frame_bytes"] = static_cast<double>(framing.Frame().size());
}

// Every attempt's header encoded, as a call's first attempt (the one most
// calls make) frames it; BM_FrameRequest's attempts reuse the header bytes,
// as a retry of the same call does.
void BM_FrameFirstAttempt(benchmark::State& state) {
  Framing framing(state.range(0));
  if (const std::string problem = framing.Problem(state.range(0)); !problem.empty()) {
    state.SkipWithError(problem.c_str());
    return;
  }
  for (auto _ : state) {
    if (!framing.FrameFirstAttemptOnce()) {
      state.SkipWithError("serialization failed");
      return;
    }
  }
}

void BM_FrameFloorCrcAndMemcpy(benchmark::State& state) {
  Framing framing(state.range(0));
  FramingFloor floor(framing);
  for (auto _ : state) floor.Once();
  state.counters["frame_bytes"] = static_cast<double>(floor.frame_bytes());
}

// Both in turn, in blocks of kPairedBlock calls on one thread, so that the
// two see the same load: "frame_over_floor" is the median of the blocks'
// ratios, which moves far less with the machine's load than the ratio of
// the two cases above, run seconds apart.
constexpr int kPairedBlock = 256;

void BM_FramePairedWithFloor(benchmark::State& state) {
  Framing framing(state.range(0));
  if (const std::string problem = framing.Problem(state.range(0)); !problem.empty()) {
    state.SkipWithError(problem.c_str());
    return;
  }
  FramingFloor floor(framing);
  using Clock = bench_support::PairedBlocks::Clock;
  // Later attempts (the header's bytes reused), the floor, first attempts.
  bench_support::PairedBlocks blocks(3, kPairedBlock);
  for (auto _ : state) {
    Clock::time_point marks[4];
    marks[0] = Clock::now();
    for (int i = 0; i < kPairedBlock; ++i) {
      if (!framing.FrameOnce()) {
        state.SkipWithError("serialization failed");
        return;
      }
    }
    marks[1] = Clock::now();
    for (int i = 0; i < kPairedBlock; ++i) floor.Once();
    marks[2] = Clock::now();
    for (int i = 0; i < kPairedBlock; ++i) {
      if (!framing.FrameFirstAttemptOnce()) {
        state.SkipWithError("serialization failed");
        return;
      }
    }
    marks[3] = Clock::now();
    blocks.Record(marks);
  }
  state.counters["frame_ns"] = blocks.MeanMicros(0) * 1000;
  state.counters["floor_ns"] = blocks.MeanMicros(1) * 1000;
  state.counters["first_attempt_ns"] = blocks.MeanMicros(2) * 1000;
  state.counters["frame_over_floor"] = blocks.MedianRatio(0, 1);
  state.counters["first_attempt_over_floor"] = blocks.MedianRatio(2, 1);
  state.SetItemsProcessed(state.iterations() * kPairedBlock);
}

// A new call's framing from its arguments, as a call's first attempt frames
// it: the call's object from the thread's spares with its header built,
// the target named, the header encoded and framed, the object handed back.
// BM_FrameRequest is every attempt after that one (the header encoded).
void BM_FrameNewCall(benchmark::State& state) {
  BenchPool();
  const FramingCase call(state.range(0));
  const std::vector<BufferView> no_data;
  // The channel names the target with a text it keeps.
  const std::string target = "benchmark-target";
  uint32_t call_id = 1;
  for (auto _ : state) {
    std::shared_ptr<rpc::ClientRequestData> request = rpc::ClientRequestData::Make(
        20001, 2, call_id++, 5, &call.credentials, &call.message, no_data, 0, false, 0);
    request->SetRpcTarget(target);
    if (!request->SerializeToInternalBuffer()) {
      state.SkipWithError("serialization failed");
      return;
    }
    rpc::SendBuffers send = request->TakeSendBuffers();
    benchmark::DoNotOptimize(send.data());
    rpc::ClientRequestData::Recycle(std::move(request));
  }
}

BENCHMARK(BM_FrameRequest)->Arg(100)->Arg(4096);
BENCHMARK(BM_FrameFirstAttempt)->Arg(100)->Arg(4096);
BENCHMARK(BM_FrameNewCall)->Arg(100)->Arg(4096);
BENCHMARK(BM_FrameFloorCrcAndMemcpy)->Arg(100)->Arg(4096);
BENCHMARK(BM_FramePairedWithFloor)->Arg(100)->Arg(4096);

}  // namespace
}  // namespace velmora

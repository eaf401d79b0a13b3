// Payload buffers and request framing against the raw work they wrap:
// AllocateView plus release against glibc malloc plus free of the same size,
// and framing a request (SerializeToInternalBuffer plus GetSendBuffers)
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
#include "net/client_request_data.h"
#include "net/global_buffer_pool.h"

namespace velmora {
namespace {

BufferPool* BenchPool() {
  // Lives until exit: benchmark threads release their views at any time.
  static auto* const scope = new ScopedGlobalBufferPool(ScopedGlobalBufferPool::kHeapAllocator);
  return scope->pool();
}

void BM_PoolAllocateViewAndRelease(benchmark::State& state) {
  BufferPool* pool = BenchPool();
  const int64_t size = state.range(0);
  for (auto _ : state) {
    BufferView view = pool->AllocateView(size);
    benchmark::DoNotOptimize(view.get());
  }
}

void BM_MallocAndFree(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* memory = malloc(size);
    benchmark::DoNotOptimize(memory);
    free(memory);
  }
}

#define VELMORA_ALLOCATION_SIZES \
  Arg(512)->Arg(4096)->Arg(512 * 1024)->Arg(8 * 1024 * 1024)->Threads(1)->Threads(2)->Threads(8)

BENCHMARK(BM_PoolAllocateViewAndRelease)->VELMORA_ALLOCATION_SIZES;
BENCHMARK(BM_MallocAndFree)->VELMORA_ALLOCATION_SIZES;

// A call with delegation credentials whose message serializes to exactly
// `message_bytes` bytes (a username of the right length).
struct FramingCase {
  explicit FramingCase(int64_t message_bytes) {
    credentials.set_username("benchmark-user");
    credentials.add_groups("users");
    credentials.set_access_key_id("AKIDBENCHMARK");
    const int64_t length_bytes = message_bytes - 1 > 129 ? 2 : 1;
    message.set_username(std::string(message_bytes - 1 - length_bytes, 'm'));
  }
  pbrpc::UserCredentials credentials;
  pbrpc::UserCredentials message;
};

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
    std::vector<BufferView> send = request.GetSendBuffers();
    benchmark::DoNotOptimize(send.data());
  }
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

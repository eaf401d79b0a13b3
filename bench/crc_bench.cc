// Checksum throughput per core.  Each of our forms runs beside the ISA-L
// call it must keep up with, on the same buffers in the same run:
// ComputeCrc32c against crc32_iscsi, ComputeCrc32 against crc32_gzip_refl
// (and zlib), the zero-padding forms (100 bytes padded to 4 KiB) against a
// full 4 KiB block, the copying form against memcpy.
#include <benchmark/benchmark.h>
#include <isa-l/crc.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "base/crc.h"

namespace velmora {
namespace {

constexpr int64_t k64B = 64;
constexpr int64_t k4KiB = 4096;
constexpr int64_t k1MiB = 1 << 20;
constexpr int32_t kPaddedBlockData = 100;

const std::vector<unsigned char>& Data() {
  static const std::vector<unsigned char> data = [] {
    std::mt19937 random(7);
    std::vector<unsigned char> bytes(k1MiB);
    for (auto& byte : bytes) {
      byte = static_cast<unsigned char>(random());
    }
    return bytes;
  }();
  return data;
}

void SetThroughput(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Sizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->Arg(k64B)->Arg(k4KiB)->Arg(k1MiB);
}

// ---- CRC-32C ----

void BM_IsalCrc32Iscsi(benchmark::State& state) {
  auto* data = const_cast<unsigned char*>(Data().data());
  const int length = static_cast<int>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(crc32_iscsi(data, length, 0xFFFFFFFFu));
  }
  SetThroughput(state);
}
BENCHMARK(BM_IsalCrc32Iscsi)->Apply(Sizes);

// What callers get: the routine chosen at start.
void BM_ComputeCrc32c(benchmark::State& state) {
  const unsigned char* data = Data().data();
  const auto length = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(ComputeCrc32c(data, length));
  }
  SetThroughput(state);
}
BENCHMARK(BM_ComputeCrc32c)->Apply(Sizes);

// The fused routine, whether chosen here or not.
void BM_ComputeCrc32cAccelerated(benchmark::State& state) {
  if (!CpuSupportsCrc32cAcceleration()) {
    state.SkipWithError("no SSE4.2 and PCLMULQDQ");
    return;
  }
  const unsigned char* data = Data().data();
  const auto length = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(ComputeCrc32cAccelerated(data, length));
  }
  SetThroughput(state);
}
BENCHMARK(BM_ComputeCrc32cAccelerated)->Apply(Sizes);

// 100 bytes padded to a block; its bytes count as the whole block's, so
// the figure compares with BM_ComputeCrc32c/4096.
void BM_ComputeCrc32cWithZeroPadding(benchmark::State& state) {
  const unsigned char* data = Data().data();
  const auto zeros = static_cast<int32_t>(state.range(0) - kPaddedBlockData);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ComputeCrc32cWithZeroPadding(data, kPaddedBlockData, zeros));
  }
  SetThroughput(state);
}
BENCHMARK(BM_ComputeCrc32cWithZeroPadding)->Arg(k4KiB);

// ---- CRC-32 ----

void BM_IsalCrc32GzipRefl(benchmark::State& state) {
  const unsigned char* data = Data().data();
  const auto length = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(crc32_gzip_refl(0, data, length));
  }
  SetThroughput(state);
}
BENCHMARK(BM_IsalCrc32GzipRefl)->Apply(Sizes);

void BM_ComputeCrc32(benchmark::State& state) {
  const unsigned char* data = Data().data();
  const auto length = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(ComputeCrc32(data, length));
  }
  SetThroughput(state);
}
BENCHMARK(BM_ComputeCrc32)->Apply(Sizes);

// The portable routine, the fallback without carry-less multiplication.
void BM_Crc32Table(benchmark::State& state) {
  const unsigned char* data = Data().data();
  const auto length = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(Crc32Table(0, data, length));
  }
  SetThroughput(state);
}
BENCHMARK(BM_Crc32Table)->Apply(Sizes);

void BM_ZlibCrc32(benchmark::State& state) {
  const unsigned char* data = Data().data();
  const auto length = static_cast<uInt>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(crc32(0, data, length));
  }
  SetThroughput(state);
}
BENCHMARK(BM_ZlibCrc32)->Apply(Sizes);

// Compares with BM_ComputeCrc32/4096.
void BM_ComputeCrc32WithZeroPadding(benchmark::State& state) {
  const unsigned char* data = Data().data();
  const auto zeros = static_cast<uint32_t>(state.range(0) - kPaddedBlockData);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ComputeCrc32WithZeroPadding(data, kPaddedBlockData, zeros));
  }
  SetThroughput(state);
}
BENCHMARK(BM_ComputeCrc32WithZeroPadding)->Arg(k4KiB);

// ---- Copying ----

void BM_Memcpy(benchmark::State& state) {
  const unsigned char* data = Data().data();
  std::vector<unsigned char> destination(state.range(0));
  for (auto _ : state) {
    memcpy(destination.data(), data, destination.size());
    benchmark::ClobberMemory();
  }
  SetThroughput(state);
}
BENCHMARK(BM_Memcpy)->Arg(k4KiB)->Arg(k1MiB);

void BM_ComputeCrc32AndCopy(benchmark::State& state) {
  const unsigned char* data = Data().data();
  std::vector<unsigned char> destination(state.range(0));
  const auto length = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(ComputeCrc32AndCopy(destination.data(), data, length));
    benchmark::ClobberMemory();
  }
  SetThroughput(state);
}
BENCHMARK(BM_ComputeCrc32AndCopy)->Arg(k4KiB)->Arg(k1MiB);

}  // namespace
}  // namespace velmora

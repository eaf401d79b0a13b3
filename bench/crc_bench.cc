// Checksum throughput per core: the fused 4 KiB CRC-32C routine against
// ISA-L and a byte-at-a-time table, and our CRC-32 against zlib's.
#include <isa-l/crc.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/crc.h"

namespace velmora {
namespace {

constexpr int64_t k4KiB = 4096;
constexpr int64_t k1MiB = 1 << 20;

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

constexpr std::array<uint32_t, 256> BytewiseTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t value = i;
    for (int bit = 0; bit < 8; ++bit) {
      value = (value & 1) != 0 ? (value >> 1) ^ 0x82F63B78u : value >> 1;
    }
    table[i] = value;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kBytewiseTable = BytewiseTable();

uint32_t BytewiseCrc32c(const unsigned char* data, int64_t length, uint32_t crc) {
  for (int64_t i = 0; i < length; ++i) {
    crc = (crc >> 8) ^ kBytewiseTable[(crc ^ data[i]) & 0xFF];
  }
  return crc;
}

void SetThroughput(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc32cFused4k(benchmark::State& state) {
  if (!CpuSupportsCrc32cAcceleration()) {
    state.SkipWithError("no SSE4.2 and PCLMULQDQ");
    return;
  }
  const unsigned char* data = Data().data();
  const int64_t length = state.range(0);
  for (auto _ : state) {
    uint32_t crc = 0xFFFFFFFFu;
    for (int64_t offset = 0; offset < length; offset += k4KiB) {
      crc = Crc32cFused4k(crc, data + offset);
    }
    benchmark::DoNotOptimize(crc);
  }
  SetThroughput(state);
}
BENCHMARK(BM_Crc32cFused4k)->Arg(k4KiB)->Arg(k1MiB);

void BM_Crc32cIsal(benchmark::State& state) {
  unsigned char* data = const_cast<unsigned char*>(Data().data());
  const int length = static_cast<int>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(crc32_iscsi(data, length, 0xFFFFFFFFu));
  }
  SetThroughput(state);
}
BENCHMARK(BM_Crc32cIsal)->Arg(k4KiB)->Arg(k1MiB);

void BM_Crc32cBytewise(benchmark::State& state) {
  const unsigned char* data = Data().data();
  for (auto _ : state) {
    benchmark::DoNotOptimize(BytewiseCrc32c(data, state.range(0), 0xFFFFFFFFu));
  }
  SetThroughput(state);
}
BENCHMARK(BM_Crc32cBytewise)->Arg(k4KiB)->Arg(k1MiB);

// What callers get: the routine chosen at start through ComputeCrc32c.
void BM_ComputeCrc32c(benchmark::State& state) {
  const unsigned char* data = Data().data();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ComputeCrc32c(data, static_cast<int32_t>(state.range(0))));
  }
  SetThroughput(state);
}
BENCHMARK(BM_ComputeCrc32c)->Arg(k4KiB)->Arg(k1MiB);

void BM_ComputeCrc32(benchmark::State& state) {
  const unsigned char* data = Data().data();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ComputeCrc32(data, static_cast<int32_t>(state.range(0))));
  }
  SetThroughput(state);
}
BENCHMARK(BM_ComputeCrc32)->Arg(k4KiB)->Arg(k1MiB);

void BM_ZlibCrc32(benchmark::State& state) {
  const unsigned char* data = Data().data();
  for (auto _ : state) {
    benchmark::DoNotOptimize(crc32(0, data, static_cast<uInt>(state.range(0))));
  }
  SetThroughput(state);
}
BENCHMARK(BM_ZlibCrc32)->Arg(k4KiB)->Arg(k1MiB);

}  // namespace
}  // namespace velmora

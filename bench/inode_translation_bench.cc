// The multi-volume inode numbering, which every FUSE request passes through,
// beside the bare arithmetic of the same translation in the same run.
//
// BM_GetPartitionedAddress: a global inode number to (volume name, snapshot
// version, file id), as every request from the kernel is resolved; the
// output name is a caller's string reused from call to call.
// BM_GetGlobalAddress: (volume name, snapshot version, file id) to a global
// number, by the name-based lookup.
// BM_BareArithmetic and BM_BareArithmeticToGlobal: the same translations
// with no table: one division by the partition size and a subtraction of
// the offset, or a multiplication and two additions, the two constants read
// from memory as the translator reads them.
//
// Each runs on 1 and 8 threads over one shared translator, cycling through
// the numbers of 16 volumes.  With real time per call, a reader that
// serialised on a shared lock's cache line would show at 8 threads as a
// multiple of its 1-thread time; the bare arithmetic shows what the machine
// itself scales to.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/types.h"
#include "volume/multivolume_address_translator.h"

namespace velmora {
namespace {

constexpr int kBenchVolumes = 16;

MultiVolumeAddressTranslator& BenchTranslator() {
  static MultiVolumeAddressTranslator* const translator = [] {
    auto* made = new MultiVolumeAddressTranslator(MultiVolumeAddressTranslator::kAddressSpaceMaximum,
                                                  MultiVolumeAddressTranslator::kPartitionCount, 1);
    for (int i = 0; i < kBenchVolumes; ++i) {
      made->UpdateVolumeMapping("bench-volume-" + std::to_string(i), "uuid-" + std::to_string(i), 0);
    }
    return made;
  }();
  return *translator;
}

// Global numbers of file ids spread over every volume.
std::vector<uint64_t> BenchNumbers() {
  std::vector<uint64_t> numbers;
  MultiVolumeAddressTranslator& translator = BenchTranslator();
  for (int i = 0; i < kBenchVolumes; ++i) {
    numbers.push_back(translator.TranslateToGlobalAddress(i, file_id_t(1000 + 37 * i)).Get());
  }
  return numbers;
}

void BM_BareArithmetic(benchmark::State& state) {
  const std::vector<uint64_t> numbers = BenchNumbers();
  // Read from memory, as the translator's constants are.
  volatile uint64_t partition_size_word = BenchTranslator().partition_size();
  volatile int64_t offset_word = BenchTranslator().offset();
  const uint64_t partition_size = partition_size_word;
  const int64_t offset = offset_word;
  size_t next = 0;
  for (auto _ : state) {
    const uint64_t global = numbers[next];
    next = (next + 1) % numbers.size();
    const uint64_t partition = global / partition_size;
    const int64_t file_id = static_cast<int64_t>(global - partition * partition_size) - offset;
    benchmark::DoNotOptimize(partition);
    benchmark::DoNotOptimize(file_id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareArithmetic)->Threads(1)->Threads(8)->UseRealTime();

// The other direction: partition × size + offset + file id.
void BM_BareArithmeticToGlobal(benchmark::State& state) {
  volatile uint64_t partition_size_word = BenchTranslator().partition_size();
  volatile int64_t offset_word = BenchTranslator().offset();
  const uint64_t partition_size = partition_size_word;
  const uint64_t offset = static_cast<uint64_t>(offset_word);
  uint64_t partition = 0;
  for (auto _ : state) {
    partition = (partition + 1) % kBenchVolumes;
    const uint64_t global = 1000 + offset + partition * partition_size;
    benchmark::DoNotOptimize(global);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareArithmeticToGlobal)->Threads(1)->Threads(8)->UseRealTime();

void BM_GetPartitionedAddress(benchmark::State& state) {
  const MultiVolumeAddressTranslator& translator = BenchTranslator();
  const std::vector<uint64_t> numbers = BenchNumbers();
  std::string volume_name;
  volume_name.reserve(64);
  int64_t snapshot_version = 0;
  file_id_t file_id;
  size_t next = 0;
  for (auto _ : state) {
    translator.GetPartitionedAddress(global_ino_t(numbers[next]), &volume_name, &snapshot_version,
                                     &file_id);
    next = (next + 1) % numbers.size();
    benchmark::DoNotOptimize(volume_name.data());
    benchmark::DoNotOptimize(file_id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetPartitionedAddress)->Threads(1)->Threads(8)->UseRealTime();

void BM_GetGlobalAddress(benchmark::State& state) {
  const MultiVolumeAddressTranslator& translator = BenchTranslator();
  std::vector<std::string> names;
  for (int i = 0; i < kBenchVolumes; ++i) names.push_back("bench-volume-" + std::to_string(i));
  size_t next = 0;
  for (auto _ : state) {
    const global_ino_t global = translator.GetGlobalAddress(names[next], 0, file_id_t(1000));
    next = (next + 1) % names.size();
    benchmark::DoNotOptimize(global);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetGlobalAddress)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace velmora

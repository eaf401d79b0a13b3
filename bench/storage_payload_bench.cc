// The storage payloads' hot paths, each beside its raw baseline in the same
// run:
// - ComputeBlockCrc of a 4 KiB block: method CRC_32_ISCSI against ISA-L's
//   crc32_iscsi, method CRC_32C (the IEEE CRC-32) against ISA-L's
//   crc32_gzip_refl; a 100-byte block padded to 4 KiB against a full block;
// - WriteDataContext::Process of a dirty 1 MiB object (256 blocks of one
//   buffer) with CRC-32C block checksums, against ISA-L's crc32_iscsi over
//   the same 256 blocks; the counters "data_views" (data buffers of the
//   write), "copied_bytes" (memory-bandwidth written bytes per write: 0 when
//   no byte is copied) and "crc_read_bytes" (the checksum pass) come along.
#include <benchmark/benchmark.h>
#include <isa-l/crc.h>

#include <memory>
#include <vector>

#include "cache/block_crc.h"
#include "cache/cache_configuration.h"
#include "cache/storage_targets.h"
#include "cache/write_data_context.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "net/global_buffer_pool.h"
#include "threads/memory_bandwidth_monitor.h"

namespace velmora {
namespace {

constexpr int32_t kPayloadBlock = 4096;
constexpr int64_t kPayloadObject = 1 << 20;

std::vector<unsigned char>& PayloadData() {
  static std::vector<unsigned char> data = [] {
    std::vector<unsigned char> bytes(kPayloadObject);
    for (size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<unsigned char>(i * 131 + 7);
    }
    return bytes;
  }();
  return data;
}

void SetBlockThroughput(benchmark::State& state, int64_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

void BM_IsalCrc32IscsiBlock(benchmark::State& state) {
  unsigned char* data = PayloadData().data();
  for (auto _ : state) {
    benchmark::DoNotOptimize(crc32_iscsi(data, kPayloadBlock, 0xFFFFFFFFu));
  }
  SetBlockThroughput(state, kPayloadBlock);
}
BENCHMARK(BM_IsalCrc32IscsiBlock);

void BM_IsalCrc32GzipReflBlock(benchmark::State& state) {
  unsigned char* data = PayloadData().data();
  for (auto _ : state) {
    benchmark::DoNotOptimize(crc32_gzip_refl(0, data, kPayloadBlock));
  }
  SetBlockThroughput(state, kPayloadBlock);
}
BENCHMARK(BM_IsalCrc32GzipReflBlock);

// Arg 0: the block's data bytes, the rest up to 4 KiB is zero padding.
void ComputeBlockCrcOf(benchmark::State& state, int32_t method) {
  const char* data = reinterpret_cast<const char*>(PayloadData().data());
  const auto length = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(ComputeBlockCrc(method, data, length, kPayloadBlock - length));
  }
  SetBlockThroughput(state, kPayloadBlock);
}

void BM_ComputeBlockCrcIscsi(benchmark::State& state) {
  ComputeBlockCrcOf(state, pbrpc::OnDiskFormat::CRC_32_ISCSI);
}
BENCHMARK(BM_ComputeBlockCrcIscsi)->Arg(kPayloadBlock)->Arg(100);

void BM_ComputeBlockCrcCrc32(benchmark::State& state) {
  ComputeBlockCrcOf(state, pbrpc::OnDiskFormat::CRC_32C);
}
BENCHMARK(BM_ComputeBlockCrcCrc32)->Arg(kPayloadBlock)->Arg(100);

// A cached object's view of itself: every block dirty, all in one buffer.
class DirtyObjectSource : public WriteFromCacheSource {
 public:
  explicit DirtyObjectSource(BufferView object) : object_(std::move(object)) {}
  BufferView GetBlockDataForWrite(int32_t block_no) override {
    return object_.CreateView(Range(int64_t{block_no} * kPayloadBlock, kPayloadBlock));
  }
  int64_t GetOffsetInFirstBlock() override { return 0; }
  bool IsUnalignedWrite() override { return false; }

 private:
  BufferView object_;
};

void BM_IsalCrc32IscsiObject(benchmark::State& state) {
  unsigned char* data = PayloadData().data();
  for (auto _ : state) {
    for (int64_t block = 0; block < kPayloadObject / kPayloadBlock; ++block) {
      benchmark::DoNotOptimize(crc32_iscsi(data + block * kPayloadBlock, kPayloadBlock, ~0u));
    }
  }
  SetBlockThroughput(state, kPayloadObject);
}
BENCHMARK(BM_IsalCrc32IscsiObject);

void BM_WriteDataContextProcessDirtyObject(benchmark::State& state) {
  static ScopedGlobalBufferPool pool(ScopedGlobalBufferPool::kHeapAllocator);
  pbrpc::IoPolicy policy;
  policy.set_enable_client_checksum_computation_before_write(true);
  CacheConfiguration config(policy, false, 0, false);
  pbrpc::OnDiskFormat format;
  format.set_persistent_format(pbrpc::V2_METADATA_HEADER_4K);
  format.set_crc_method(pbrpc::OnDiskFormat::CRC_32_ISCSI);
  format.set_object_size_bytes(kPayloadObject);
  format.set_block_size_bytes(kPayloadBlock);
  config.SetOnDiskFormat(format);
  WriteDataContextFactory factory(kPayloadBlock, &config);
  DirtyObjectSource source(
      pool.pool()->Wrap(reinterpret_cast<const char*>(PayloadData().data()), kPayloadObject));

  MemoryBandwidthMonitor* monitor = MemoryBandwidthMonitor::GetInstance();
  const uint64_t written_before = monitor->written_bytes();
  const uint64_t read_before = monitor->read_bytes();
  size_t views = 0;
  for (auto _ : state) {
    auto context = factory.Create(kPayloadObject, &source);
    context->Process(0);
    views = context->buffers().size();
    benchmark::DoNotOptimize(context->count());
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["data_views"] = static_cast<double>(views);
  state.counters["copied_bytes"] =
      static_cast<double>(monitor->written_bytes() - written_before) / iterations;
  state.counters["crc_read_bytes"] =
      static_cast<double>(monitor->read_bytes() - read_before) / iterations;
  SetBlockThroughput(state, kPayloadObject);
}
BENCHMARK(BM_WriteDataContextProcessDirtyObject);

}  // namespace
}  // namespace velmora

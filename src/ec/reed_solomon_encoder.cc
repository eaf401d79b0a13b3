#include "ec/reed_solomon_encoder.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstddef>

#include "base/backtrace.h"
#include "threads/memory_bandwidth_monitor.h"
#include "util/logging.h"

namespace velmora {

namespace {

// ISA-L's kernels take mutable pointer arrays but write only the blocks the
// pointers name, never the arrays.
uint8_t** IsalPointers(std::span<uint8_t* const> blocks) { return const_cast<uint8_t**>(blocks.data()); }

constexpr size_t kIsalTableBytesPerEntry = 32;

}  // namespace

ReedSolomonEncoder::ReedSolomonEncoder(int32_t k, int32_t m, int32_t block_size)
    : k_(k), m_(m), block_size_(block_size) {
  CHECK(k_ >= 1 && m_ >= 1 && m_ <= k_ && k_ + m_ <= 256) << "k " << k_ << " m " << m_;
  CHECK(block_size_ > 0) << block_size_;
  const size_t columns = static_cast<size_t>(k_);
  encode_matrix_ = std::make_unique<uint8_t[]>(static_cast<size_t>(k_ + m_) * columns);
  encode_tables_ = std::make_unique<uint8_t[]>(columns * static_cast<size_t>(m_) * kIsalTableBytesPerEntry);
  gf_gen_cauchy1_matrix(encode_matrix_.get(), k_ + m_, k_);
  ec_init_tables(k_, m_, encode_matrix_.get() + columns * columns, encode_tables_.get());
}

ReedSolomonEncoder::~ReedSolomonEncoder() = default;

void ReedSolomonEncoder::Encode(std::span<uint8_t* const> data, std::span<uint8_t* const> parity) const {
  CHECK(data.size() == static_cast<size_t>(k_) && parity.size() == static_cast<size_t>(m_))
      << data.size() << " data and " << parity.size() << " parity blocks for " << k_ << "+" << m_;
  MemoryBandwidthMonitor::AddReadBytes(static_cast<uint64_t>(k_) * static_cast<uint64_t>(block_size_));
  MemoryBandwidthMonitor::AddWrittenBytes(static_cast<uint64_t>(m_) * static_cast<uint64_t>(block_size_));
  ec_encode_data(block_size_, k_, m_, encode_tables_.get(), IsalPointers(data), IsalPointers(parity));
}

void ReedSolomonEncoder::EncodeUpdate(int32_t index, const uint8_t* block, std::span<uint8_t* const> parity) const {
  CHECK(index >= 0 && index < k_) << index << " of " << k_;
  CHECK(parity.size() == static_cast<size_t>(m_)) << parity.size() << " parity blocks for " << m_;
  ec_encode_data_update(block_size_, k_, m_, index, encode_tables_.get(), const_cast<uint8_t*>(block),
                        IsalPointers(parity));
}

bool ReedSolomonEncoder::Repair(const vl::vector<int>& erased_blocks, std::span<uint8_t* const> data,
                                std::span<uint8_t* const> parity) const {
  CHECK(std::is_sorted(erased_blocks.cbegin(), erased_blocks.cend()))
      << "Repair requires list of erased_blocks to be sorted." << DumpStackFancyString();
  CHECK(data.size() == static_cast<size_t>(k_) && parity.size() == static_cast<size_t>(m_))
      << data.size() << " data and " << parity.size() << " parity blocks for " << k_ << "+" << m_;
  const int32_t erased = static_cast<int32_t>(erased_blocks.size());
  if (erased > m_) return false;
  if (erased == 0) return true;
  CHECK(erased_blocks.front() >= 0 && erased_blocks.back() < k_ + m_)
      << "erased blocks " << erased_blocks.front() << " .. " << erased_blocks.back() << " of " << k_ + m_;
  CHECK(std::adjacent_find(erased_blocks.cbegin(), erased_blocks.cend()) == erased_blocks.cend())
      << "Repair requires each erased block once";

  // Scratch of this call, freed on every exit: the survivors' rows b and
  // their inverse d (k x k each); the decode matrix c (e x k), its tables
  // and the survivor numbers; the source and target pointer arrays.
  const size_t k = static_cast<size_t>(k_);
  const size_t e = static_cast<size_t>(erased);
  const size_t decode_bytes = e * k;
  const size_t table_bytes = k * e * kIsalTableBytesPerEntry;
  auto b = std::make_unique_for_overwrite<uint8_t[]>(k * k);
  auto d = std::make_unique_for_overwrite<uint8_t[]>(k * k);
  auto work = std::make_unique_for_overwrite<uint8_t[]>(decode_bytes + table_bytes + k);
  auto pointers = std::make_unique_for_overwrite<uint8_t*[]>(k + e);
  uint8_t* c = work.get();
  uint8_t* tables = c + decode_bytes;
  // Block numbers stay below k + m <= 256.
  uint8_t* survivors = tables + table_bytes;
  uint8_t** sources = pointers.get();
  uint8_t** targets = sources + k;

  // Sources are the k lowest-numbered survivors, data blocks before parity;
  // targets are the erased blocks in ascending order, so target t is the
  // t-th entry of erased_blocks and row t of c.
  size_t num_sources = 0;
  size_t num_targets = 0;
  size_t next_erased = 0;
  for (int block = 0; block < k_ + m_ && (num_sources < k || num_targets < e); ++block) {
    uint8_t* buffer = block < k_ ? data[static_cast<size_t>(block)] : parity[static_cast<size_t>(block - k_)];
    if (next_erased < e && erased_blocks[next_erased] == block) {
      targets[num_targets++] = buffer;
      ++next_erased;
    } else if (num_sources < k) {
      survivors[num_sources] = static_cast<uint8_t>(block);
      sources[num_sources++] = buffer;
    }
  }
  CHECK(num_sources == k && num_targets == e) << num_sources << " sources, " << num_targets << " targets";

  for (size_t j = 0; j < k; ++j) {
    std::copy_n(encode_matrix_.get() + static_cast<size_t>(survivors[j]) * k, k, b.get() + j * k);
  }
  CHECK(gf_invert_matrix(b.get(), d.get(), k_) >= 0);

  for (size_t t = 0; t < e; ++t) {
    const size_t x = static_cast<size_t>(erased_blocks[t]);
    uint8_t* row = c + t * k;
    if (x < k) {
      std::copy_n(d.get() + x * k, k, row);
      continue;
    }
    // A parity block: row x of the generator times the inverse.
    const uint8_t* generator_row = encode_matrix_.get() + x * k;
    for (size_t j = 0; j < k; ++j) {
      uint8_t sum = 0;
      for (size_t i = 0; i < k; ++i) sum ^= gf_mul(d[i * k + j], generator_row[i]);
      row[j] = sum;
    }
  }
  ec_init_tables(k_, erased, c, tables);
  ec_encode_data(block_size_, k_, erased, tables, sources, targets);
  return true;
}

}  // namespace velmora

/*
 * Turns the blocks that a source hands out into the metadata entries and buffer views of one
 * storage write. The factory computes the zero-block CRC once and passes it to its contexts; a
 * context picks its arena and block count when made. Process then walks the blocks in order, takes
 * memory in runs or block by block, and joins neighbouring pieces before they go to buffers_.
 * AddDeallocatedBlocks appends to the same entry list and count, without data.
 */
#include "cache/write_data_context.h"

#include <google/protobuf/arena.h>

#include <algorithm>
#include <optional>

#include "cache/block_crc.h"
#include "cache/cache_configuration.h"
#include "cache/storage_targets.h"
#include "cache/stripe_call.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metrics/counter_metrics.h"
#include "net/global_buffer_pool.h"
#include "util/logging.h"

namespace velmora {
namespace {

CounterMetric g_unaligned_write("/client/storage/unaligned_write",
                                "Number of unaligned write operations");

constexpr int32_t kCommonBlockSize = 4096;

// The first block holds the block entries of `blocks` blocks and the call
// made on the arena, so that a whole object's write-back takes one block.
google::protobuf::ArenaOptions WriteArenaOptions(int64_t blocks) {
  google::protobuf::ArenaOptions options;
  StripeCall::SetArenaOptions(&options);
  options.start_block_size = std::max(options.start_block_size, StripeCall::ArenaBytesForBlocks(blocks));
  return options;
}

// Runs in the constructor's initializer list, so both arena members must be declared before
// arena_. The pointer into the optional stays valid because a context is neither copied nor moved.
google::protobuf::Arena* ChooseArena(const std::unique_ptr<google::protobuf::Arena>& taken,
                                     std::optional<google::protobuf::Arena>* own, int64_t blocks) {
  if (taken != nullptr) return taken.get();
  own->emplace(WriteArenaOptions(blocks));
  return &**own;
}

int32_t ComputeZeroBlockCrc(const CacheConfiguration* config, int32_t block_size) {
  CHECK(block_size > 0 && config != nullptr) << block_size;
  const int32_t crc_method = config->GetCrcMethod();
  if (crc_method == pbrpc::OnDiskFormat::NO_CRC || crc_method == 0) {
    // No checksums at all, or no format yet: nothing will compare it.
    return 0;
  }
  if (crc_method == pbrpc::OnDiskFormat::CRC_32C && block_size == kCommonBlockSize) {
    // Computed once for the process, which holds because the branch pins both method and size.
    static const int32_t common = ComputeBlockCrc(crc_method, nullptr, 0, kCommonBlockSize);
    return common;
  }
  // Zero padding needs no zeroed memory.
  return ComputeBlockCrc(crc_method, nullptr, 0, block_size);
}

}  // namespace

// The block count includes the offset: 10000 bytes at offset 100 in 4096-byte blocks give (10000 +
// 100 + 4095) / 4096 = 3.
WriteDataContext::WriteDataContext(int32_t block_size, const CacheConfiguration* config,
                                   int64_t length, int32_t zero_block_crc,
                                   std::unique_ptr<google::protobuf::Arena> taken_arena,
                                   WriteFromCacheSource* source)
    : block_size_(block_size),
      config_(config),
      length_(length),
      num_blocks_((length + source->GetOffsetInFirstBlock() + block_size - 1) / block_size),
      zero_block_crc_(zero_block_crc),
      taken_arena_(std::move(taken_arena)),
      arena_(ChooseArena(taken_arena_, &own_arena_, (length + block_size - 1) / block_size + 1)),
      block_metadata_(google::protobuf::Arena::CreateMessage<BlockMetadataList>(arena_)),
      source_(source) {
  block_metadata_->Reserve(static_cast<int>(num_blocks_));
  buffers_.reserve(static_cast<size_t>(num_blocks_));
}

WriteDataContext::~WriteDataContext() { buffers_.clear(); }

void WriteDataContext::Process(int32_t first_block_no) {
  const bool compute_crc = config_->compute_crc_before_write();
  const bool persistent_block_length = config_->persistent_block_length();
  const int32_t crc_method = config_->GetCrcMethod();
  const int64_t offset_in_first_block = source_->GetOffsetInFirstBlock();
  bool is_unaligned_write = source_->IsUnalignedWrite();
  // An unaligned write that covers whole blocks anyway, say 8192 bytes at offset 0, is handled as
  // aligned; so is a write in a format that stores block lengths.
  if (is_unaligned_write && !persistent_block_length &&
      (offset_in_first_block > 0 || length_ % block_size_ != 0)) {
    g_unaligned_write.Increment();
  } else {
    // An aligned entry carries no offset, and its CRC takes the data to start the block with the
    // padding behind it.
    CHECK(offset_in_first_block == 0 || is_unaligned_write || persistent_block_length)
        << offset_in_first_block;
    is_unaligned_write = false;
  }

  BufferView accumulated;
  // Whole blocks from a run of the source's memory: one view for the run,
  // cut to the bytes sent once it ends, instead of a view per block.  The
  // run covers the source's blocks [run_first, run_end) of this write, and
  // its first `run_sent` bytes are taken.
  const bool by_runs = offset_in_first_block == 0 && !is_unaligned_write;
  BufferView run;
  int64_t run_first = 0;
  int64_t run_end = 0;
  int64_t run_sent = 0;
  // A run can reach past the write's end: for 7 * 4096 + 100 bytes from a run of 8 blocks, 28772
  // of its 32768 bytes are kept when lengths are not stored.
  const auto end_run = [&] {
    if (!run.has_buffer()) return;
    BufferView piece = run_sent == run.size() ? std::move(run) : run.CreateView(Range(0, run_sent));
    run = BufferView();
    run_end = 0;
    if (piece.empty()) return;
    if (!accumulated.has_buffer()) {
      accumulated = std::move(piece);
    } else if (!accumulated.TryAppend(piece)) {
      buffers_.push_back(std::move(accumulated));
      accumulated = std::move(piece);
    }
  };
  for (int64_t i = 0; i < num_blocks_; ++i) {
    const int32_t block_no = static_cast<int32_t>(first_block_no + i);
    if (by_runs && i >= run_end) {
      // The old run joins accumulated before anything newer is fetched, which keeps the buffers in
      // the order of the entries. When no run starts here, run_end stays 0 and the next block asks
      // again.
      end_run();
      int64_t blocks = 0;
      BufferView next = source_->GetBlockRunForWrite(block_no, num_blocks_ - i, &blocks);
      if (blocks > 0) {
        // The pointer step below relies on whole blocks lying back to back in the run.
        CHECK(next.size() == blocks * block_size_) << next.size() << " " << blocks;
        run = std::move(next);
        run_first = i;
        run_end = i + blocks;
        run_sent = 0;
      }
    }
    const bool in_run = run.has_buffer() && i < run_end;
    BufferView data;
    const char* bytes = nullptr;
    if (in_run) {
      bytes = run.get() + (i - run_first) * block_size_;
    } else {
      data = source_->GetBlockDataForWrite(block_no);
      if (!data.has_buffer() || data.empty()) {
        continue;
      }
      bytes = data.get();
    }
    const int64_t begin = i == 0 ? offset_in_first_block : 0;
    // With offset 100 and 10000 bytes, rest is 10100, 6004 and 1908, which gives lengths 3996,
    // 4096 and 1908.
    const int64_t rest = offset_in_first_block + length_ - i * block_size_;
    const int64_t length = (rest >= block_size_ ? block_size_ : rest) - begin;
    int64_t send_length = length;
    int64_t padding = 0;
    // Stored lengths send the whole block, so the source must hand out all of it. On aligned
    // writes without them, padding enters the CRC alone: a last block of 1808 bytes is checksummed
    // with 2288 zeros that are not sent.
    if (persistent_block_length) {
      send_length = block_size_;
    } else if (!is_unaligned_write) {
      padding = block_size_ - length;
    }

    osd::BlockMetadata* md = block_metadata_->Add();
    md->set_block_number(block_no);
    if (persistent_block_length) {
      md->set_block_length(static_cast<int32_t>(length));
    }
    if (is_unaligned_write) {
      md->set_block_offset(static_cast<int32_t>(begin));
    }
    if (compute_crc) {
      md->set_crc(ComputeBlockCrc(crc_method, bytes, send_length, static_cast<int32_t>(padding)));
    }

    if (in_run) {
      // Blocks before this one in the run went whole.
      run_sent += send_length;
    } else {
      BufferView piece = data.CreateView(Range(0, send_length));
      if (!accumulated.has_buffer()) {
        accumulated = std::move(piece);
      } else if (!accumulated.TryAppend(piece)) {
        buffers_.push_back(std::move(accumulated));
        accumulated = std::move(piece);
      }
    }
    ++count_;
    if (length + begin < block_size_) {
      // The write ends inside this block.
      break;
    }
  }
  // The open run goes first, since closing it may fill or replace accumulated.
  end_run();
  if (accumulated.has_buffer()) {
    buffers_.push_back(std::move(accumulated));
  }
}

void WriteDataContext::AddDeallocatedBlocks(int32_t first_block_no, int64_t limit) {
  for (int64_t i = 0; i < num_blocks_; ++i) {
    const int64_t block_no = first_block_no + i;
    // A block that the limit cuts is left out, because part of it lies beyond the limit.
    if (static_cast<int64_t>(block_size_) * (block_no + 1) <= limit) {
      osd::BlockMetadata* md = block_metadata_->Add();
      md->set_crc(zero_block_crc_);
      md->set_block_number(static_cast<int32_t>(block_no));
      md->set_deallocated(true);
      ++count_;
    }
  }
}

// The CRC method is read here, so config needs its format first; a format set later does not
// change the stored value.
WriteDataContextFactory::WriteDataContextFactory(int32_t block_size,
                                                 const CacheConfiguration* config)
    : block_size_(block_size),
      config_(config),
      zero_block_crc_(ComputeZeroBlockCrc(config, block_size)) {}

std::unique_ptr<WriteDataContext> WriteDataContextFactory::Create(
    int64_t length, WriteFromCacheSource* source, google::protobuf::Arena* arena) const {
  CHECK(source != nullptr && length >= 0) << length;
  return std::unique_ptr<WriteDataContext>(new WriteDataContext(
      block_size_, config_, length, zero_block_crc_, std::unique_ptr<google::protobuf::Arena>(arena), source));
}

}  // namespace velmora

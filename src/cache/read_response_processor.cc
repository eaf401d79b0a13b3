/*
 * Walks the block entries of a read response in step with its payload, and places, zero-fills and
 * checks the bytes of the blocks that the target takes. The target supplies a view for each block,
 * or merely accepts it when the payload already is its memory. Malformed entries raise EIO, while
 * a CRC mismatch returns -1. Either can happen midway, when earlier blocks have already been
 * written, so the caller must not use the target's contents after a failure.
 */
#include "cache/read_response_processor.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/exceptions.h"
#include "cache/block_crc.h"
#include "cache/block_marker.h"
#include "cache/cache_configuration.h"
#include "cache/storage_targets.h"
#include "data/STORAGESERVICE.pb.h"
#include "net/buffer_view.h"
#include "rpc/message_printer.h"
#include "threads/memory_bandwidth_monitor.h"
#include "util/logging.h"

namespace velmora {
namespace {

// Offsets inside an object are 32-bit: no object reaches 2 GiB.
constexpr int64_t kLargestObjectSize = (int64_t{1} << 31) - 1;

[[noreturn]] void ThrowMalformedReadResponse(int32_t block_number, const std::string& what) {
  throw PosixErrorException(
      "Malformed read response: block " + std::to_string(block_number) + " " + what, EIO);
}

}  // namespace

// The block size divides the object size in Process, so zero is refused here. The settings are
// read from the config anew at every Process call.
ReadResponseProcessor::ReadResponseProcessor(int32_t block_size, const CacheConfiguration* config)
    : block_size_(block_size), config_(config) {
  CHECK(block_size > 0) << block_size;
  CHECK(config != nullptr);
}

int64_t ReadResponseProcessor::Process(const BufferView& payload,
                                       const BlockMetadataList& block_metadata,
                                       const std::vector<int32_t>* wanted_blocks,
                                       ReadToCacheTarget* target, bool data_in_place,
                                       const BlockMarkerView* skip_marker,
                                       std::string* error, CopyOut* copy_out) const {
  CHECK(target != nullptr);
  // Copying out reads from the payload, so its range must lie inside the payload, and the data
  // must be in place.
  CHECK(copy_out == nullptr || (data_in_place && copy_out->memory != nullptr &&
                                0 <= copy_out->begin && copy_out->begin <= copy_out->end &&
                                copy_out->end <= payload.size()));
  const bool encrypted = config_->is_file_encrypted();
  const bool persistent_block_length = config_->persistent_block_length();
  const bool verify_crc = config_->verify_crc_after_read();
  const int32_t crc_method = config_->GetCrcMethod();
  const int64_t object_size =
      config_->object_size_bytes() > 0 ? config_->object_size_bytes() : kLargestObjectSize;
  // Highest block number accepted: an object of 131072 bytes with blocks of 4096 gives 131071 /
  // 4096 = 31.
  const int64_t last_block_in_object = (object_size - 1) / block_size_;
  const int64_t rpc_data_length = payload.size();
  const char* const rpc_data = payload.get();

  // The offset follows the payload and grows by a full block for every entry passed, taken or not.
  // The total counts the result, so skipped entries add nothing to it.
  int64_t rpc_offset = 0;
  int64_t total = 0;
  int64_t prev_block_number = -1;
  size_t next_wanted = 0;
  const int entries = block_metadata.size();
  for (int entry = 0; entry < entries; ++entry) {
    const osd::BlockMetadata& md = block_metadata.Get(entry);
    const int32_t block_number = md.block_number();
    // Entries after the last wanted block are not examined, not even for order or range.
    if (wanted_blocks != nullptr && next_wanted == wanted_blocks->size()) {
      return total;
    }
    if (block_number < 0 || block_number > last_block_in_object) {
      ThrowMalformedReadResponse(block_number, "lies outside the object");
    }
    // Gaps are allowed, since a block's place in the payload follows from its entry's position and
    // not its number: entries 0 and 2 lie at offsets 0 and 4096. The start value of -1 lets block
    // 0 come first.
    if (block_number <= prev_block_number) {
      ThrowMalformedReadResponse(block_number, "is out of order or duplicated after block " +
                                                   std::to_string(prev_block_number));
    }
    prev_block_number = block_number;
    const bool is_last_entry = entry == entries - 1;
    // The stored length is added to the total for the last entry, so it is checked before use,
    // even if the target then leaves the block.
    if (persistent_block_length && is_last_entry &&
        (!md.has_block_length() || md.block_length() < 0 || md.block_length() > block_size_)) {
      ThrowMalformedReadResponse(block_number,
                                 md.has_block_length()
                                     ? "has the length " + std::to_string(md.block_length()) +
                                           " outside the block size " + std::to_string(block_size_)
                                     : "is the last block and has no length");
    }

    if (wanted_blocks != nullptr) {
      // A wanted block absent from the response is not passed over: with blocks 1 and 3 wanted and
      // entries 0, 2 and 3, nothing is taken and the result is 0.
      if (block_number != (*wanted_blocks)[next_wanted]) {
        rpc_offset += block_size_;
        continue;
      }
      ++next_wanted;
    }
    int64_t target_block_offset = 0;
    BufferView view;
    int64_t target_bytes = block_size_;
    // A short last block takes the other branch because its tail must be zeroed through a view.
    // With 12388 payload bytes, offsets up to 8292 qualify, so the block at 12288 does not.
    if (data_in_place && rpc_offset <= rpc_data_length - block_size_) {
      // The payload is the target's memory, and the block lies whole in it:
      // nothing to place, only whether the target takes the block matters
      // (no view of it per block).
      if (!target->TakesBlockInPlace(block_number)) {
        rpc_offset += block_size_;
        continue;
      }
    } else {
      view = target->GetBlockDataForRead(block_number, &target_block_offset);
      if (!view.has_buffer()) {
        rpc_offset += block_size_;
        continue;
      }
      target_bytes = view.size();
    }
    // Checked only for a block the target takes: one it leaves needs no bytes.
    if (rpc_offset > rpc_data_length) {
      ThrowMalformedReadResponse(
          block_number,
          "starts past the end of the " + std::to_string(rpc_data_length) + " bytes of data");
    }
    const int64_t block_bytes = std::min<int64_t>(block_size_, rpc_data_length - rpc_offset);
    if (encrypted) {
      // The decrypting operations place the bytes themselves and need the
      // whole ciphertext block.
      target_block_offset = 0;
    }
    const bool zeros = md.padding_block() || md.deallocated();
    // A target that begins past the block's last byte in the payload gets
    // nothing from it, never a negative count.
    const int64_t bytes_to_copy =
        std::max<int64_t>(0, std::min(block_bytes - target_block_offset, target_bytes));
    if (encrypted && !zeros && bytes_to_copy > 0 && block_bytes < block_size_) {
      // Deciphering reads a whole block from the payload.
      ThrowMalformedReadResponse(
          block_number, "of an encrypted file has only " + std::to_string(block_bytes) + " bytes");
    }

    // The marker is indexed by position in the result, not in the payload. A skipped block is not
    // CRC-checked either, but still counts in the total, so later blocks keep their positions.
    const bool skip = skip_marker != nullptr && bytes_to_copy > 0 &&
                      skip_marker->AreAllBlocksMarked(Range(total, bytes_to_copy));
    if (!skip) {
      if (bytes_to_copy > 0 && !data_in_place) {
        if (zeros) {
          view.FillRange(Range(0, bytes_to_copy));
        } else {
          CHECK(rpc_offset + target_block_offset + bytes_to_copy <= rpc_data_length)
              << rpc_offset << " " << target_block_offset << " " << bytes_to_copy;
          view.CopyRpcIn(Range(0, bytes_to_copy), rpc_data + rpc_offset + target_block_offset);
        }
      }
      // Clears what the payload did not cover: 100 bytes for a 4096-byte target leave 3996 to
      // zero. A whole block read in place has equal counts, so its empty view is not touched here.
      if (target_bytes > bytes_to_copy && !encrypted) {
        view.FillRange(Range(bytes_to_copy, target_bytes - bytes_to_copy));
      }
      // The CRC covers the block's payload bytes from its start, even if the target takes just a
      // part, and the count of missing bytes is passed along. Deallocated blocks are checked too;
      // padding blocks are exempt.
      if (verify_crc && !md.padding_block()) {
        const int32_t actual = ComputeBlockCrc(crc_method, rpc_data + rpc_offset, block_bytes,
                                               static_cast<int32_t>(block_size_ - block_bytes));
        if (actual != md.crc()) {
          if (error != nullptr) {
            *error = "CRC mismatch of read data, block " + std::to_string(block_number) +
                     " block length " + std::to_string(block_size_) + " expected (int32) " +
                     std::to_string(md.crc()) + " actual (int32) " + std::to_string(actual) + " " +
                     rpc::MessageTextOneLine(md);
          }
          return -1;
        }
      }
      if (copy_out != nullptr) {
        // The block's bytes in the payload, after its check and its zeros.
        const int64_t begin = std::max(rpc_offset, copy_out->begin);
        const int64_t end = std::min(rpc_offset + block_bytes, copy_out->end);
        // Copies the overlap of block and range. For the range 5000 to 9000, the block at 4096
        // gives 3192 bytes to the start of the memory, and the block at 8192 gives 808 bytes
        // behind them.
        if (begin < end) {
          MemoryBandwidthMonitor::AddWrittenBytes(static_cast<uint64_t>(end - begin));
          std::memcpy(copy_out->memory + (begin - copy_out->begin), rpc_data + begin,
                      static_cast<size_t>(end - begin));
          copy_out->copied += end - begin;
        }
      }
    }
    rpc_offset += block_size_;
    // With stored lengths, a last block of length 1000 adds 1000 even when 4096 bytes were placed,
    // so the result ends at the real data.
    total += persistent_block_length && is_last_entry ? md.block_length() : bytes_to_copy;
  }
  return total;
}

}  // namespace velmora

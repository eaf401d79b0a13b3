// Coding rows: the coder's memory of a block row, and the loading of the
// block rows a partial overwrite needs (read-modify-write).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "base/crc.h"
#include "base/exceptions.h"
#include "base/text.h"
#include "cache/cache_configuration.h"
#include "cache/cached_object.h"
#include "cache/object_cache_io.h"
#include "ec/ec_operation.h"
#include "ec/ec_retry_loop.h"
#include "ec/ec_state_holder.h"
#include "file/coded_segment.h"
#include "file/coding_row.h"
#include "file/file_definitions.h"
#include "net/global_buffer_pool.h"
#include "tasks/task_group.h"
#include "threads/memory_bandwidth_monitor.h"
#include "threads/operation_context.h"
#include "threads/rpc_mode.h"
#include "threads/thread_pool_executor.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {
namespace {

// constinit makes both pools exist before any dynamic initialiser runs. Their sizes come as
// callbacks because an option or a thread count cannot be read that early.
constinit ReplaceablePool g_row_stripe_pool("ec_coding_rows",
                                            [] { return file_definitions::threads_coding_rows.Get(); });
constinit ReplaceablePool g_row_encoder_pool("ec_encoder", [] { return CodingRow::EncoderThreads(); });

// Rounds up for a value of zero or more and a positive divisor: CeilDiv(0, 4096) is 0, CeilDiv(1,
// 4096) is 1 and CeilDiv(8192, 4096) is 2.
int64_t CeilDiv(int64_t value, int64_t divisor) { return (value + divisor - 1) / divisor; }

std::string BlockAddressText(const void* block) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", block);
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// The coder's memory

EcEncodeMemoryHolder::EcEncodeMemoryHolder(std::string name, int32_t num_data, int32_t num_parity, int32_t block_row)
    : name_(std::move(name)),
      block_row_(block_row),
      num_data_(num_data),
      num_parity_(num_parity),
      data_(std::make_unique<uint8_t*[]>(static_cast<size_t>(std::max(num_data, 0)))),
      parity_(std::make_unique<uint8_t*[]>(static_cast<size_t>(std::max(num_parity, 0)))) {
  // The arrays are allocated before this check runs. The clamps to 0 in the initialisers keep a
  // negative count from becoming a huge size_t there, so that it is reported here instead.
  CHECK(num_data >= 0 && num_parity >= 0) << name_ << " " << num_data << " " << num_parity;
}

EcEncodeMemoryHolder::~EcEncodeMemoryHolder() = default;

// Reuses the holder for another block row. Clearing every slot makes GetData abort on a stripe
// that was not set again, where it would otherwise return a block of the previous row.
void EcEncodeMemoryHolder::Rebind(int32_t block_row) {
  block_row_ = block_row;
  std::fill_n(data_.get(), num_data_, nullptr);
  std::fill_n(parity_.get(), num_parity_, nullptr);
}

// Stripes are numbered through data first, then parity: with 4 data and 2 parity stripes, stripe 5
// lands in parity_[1]. Only the address is stored, so the block must outlive its use through this
// holder.
void EcEncodeMemoryHolder::SetData(int32_t stripe, char* block) {
  CHECK(block != nullptr) << "ptr != nullptr " << name_ << " " << stripe;
  CHECK(stripe >= 0 && stripe < num_data_ + num_parity_) << name_ << " " << stripe;
  uint8_t* const pointer = reinterpret_cast<uint8_t*>(block);
  if (stripe < num_data_) {
    data_[static_cast<size_t>(stripe)] = pointer;
  } else {
    parity_[static_cast<size_t>(stripe - num_data_)] = pointer;
  }
}

char* EcEncodeMemoryHolder::GetData(int32_t stripe) const {
  CHECK(stripe >= 0 && stripe < num_data_ + num_parity_) << name_ << " " << stripe;
  if (stripe < num_data_) {
    CHECK(data_[static_cast<size_t>(stripe)] != nullptr) << "data_[stripe_no] != nullptr " << name_ << " " << stripe;
    return reinterpret_cast<char*>(data_[static_cast<size_t>(stripe)]);
  }
  CHECK(parity_[static_cast<size_t>(stripe - num_data_)] != nullptr)
      << "parity_[stripe_no - num_data_] != nullptr " << name_ << " " << stripe;
  return reinterpret_cast<char*>(parity_[static_cast<size_t>(stripe - num_data_)]);
}

// Needs every data and parity slot set, since GetData aborts on an empty one.
std::string EcEncodeMemoryHolder::BlockChecksums(int32_t bytes) const {
  std::string text;
  for (int32_t stripe = 0; stripe < num_data_ + num_parity_; ++stripe) {
    const char* block = GetData(stripe);
    const uint32_t crc = ComputeCrc32c(block, bytes);
    // The checksum reads the whole block from memory, so it is reported to the bandwidth monitor.
    // The clamp keeps a negative length from wrapping to a huge unsigned count.
    MemoryBandwidthMonitor::AddReadBytes(static_cast<uint64_t>(std::max(bytes, 0)));
    text += "[" + std::to_string(stripe) + " | " + BlockAddressText(block) + "] " + std::to_string(crc) + " ";
  }
  return text;
}

// Logs one checksum per block, not the contents. Unlike LogBlockChecksums it leaves out the block
// row.
void EcEncodeMemoryHolder::LogBlockBytes(const std::string& label, int32_t bytes) const {
  LOG(ERROR) << label << " " << BlockChecksums(bytes);
}

void EcEncodeMemoryHolder::LogBlockChecksums(const std::string& label, int32_t bytes) const {
  LOG(ERROR) << label << " " << block_row_ << " " << BlockChecksums(bytes);
}

EcRepairMemoryHolder::~EcRepairMemoryHolder() = default;

// ---------------------------------------------------------------------------
// Pools

Executor* CodingRow::StripeExecutor() { return g_row_stripe_pool.Get(); }

Executor* CodingRow::EncoderExecutor() { return g_row_encoder_pool.Get(); }

// hardware_concurrency may return 0 when the count is unknown. The floor of 4 then still gives 2
// threads, while 16 hardware threads give 14.
int32_t CodingRow::EncoderThreads() {
  return std::max<int32_t>(static_cast<int32_t>(std::thread::hardware_concurrency()), 4) - 2;
}

// Swaps the pools of the whole process, so every coding row is affected until the destructor
// restores them.
CodingRow::ScopedExecutors::ScopedExecutors(Executor* stripes, Executor* encoder) {
  g_row_stripe_pool.Replace(stripes);
  g_row_encoder_pool.Replace(encoder);
}

CodingRow::ScopedExecutors::~ScopedExecutors() {
  g_row_stripe_pool.Restore();
  g_row_encoder_pool.Restore();
}

// ---------------------------------------------------------------------------
// Loading block rows

std::vector<CachedObject*> CodingRow::PinnedObjects() {
  // Returns a copy so that callers can walk the list without holding objects_mutex_. Only pointers
  // are copied: the row has to keep its objects for as long as the result is used.
  MutexLock lock(&objects_mutex_);
  return referenced_objects_;
}

// Both ends are inclusive block row numbers and are turned into a byte offset and length. With
// 4096-byte blocks, rows 2 to 3 become offset 8192, length 8192. An empty range marks nothing.
void CodingRow::MarkPreloaded(int64_t first, int64_t last) {
  if (first > last) return;
  MutexLock lock(&state_mutex_);
  preload_marker_.MarkRange(Range(first * block_size_, (last - first + 1) * block_size_));
}

bool CodingRow::IsPreloaded(int64_t block_row) {
  MutexLock lock(&state_mutex_);
  return preload_marker_.IsBlockMarked(static_cast<int32_t>(block_row));
}

void CodingRow::SetEncoded() {
  MutexLock lock(&state_mutex_);
  encoded_ = true;
}

// Returns the block rows that were not yet preloaded and have now been loaded. An empty result
// means that nothing had to be read, either because the row holds no stored data or because all
// block rows touched were loaded before.
vl::vector<int64_t> CodingRow::LoadBlockRowsIfRequired(int64_t segment_size, const Range& range_in_row) {
  CHECK(range_in_row.End() <= int64_t{data_blocks_} * num_block_rows_ * block_size_)
      << "range_in_row.End() <= data_blocks_ * num_block_rows_ * block_size_ " << range_in_row;
  {
    MutexLock lock(&state_mutex_);
    if (no_stored_data_) return {};
  }
  const int64_t start = data_bytes_in_coding_row_ * object_no_;
  if (segment_size <= start) {
    MutexLock lock(&state_mutex_);
    // The row begins at or past the end of the segment, so there is nothing to read. The flag lets
    // later calls return early without looking at segment_size again.
    no_stored_data_ = true;
    return {};
  }
  // The file's bytes within this row, capped at a full row. If a row holds 1000 data bytes, row 2
  // starts at 2000, and a segment of 2500 bytes leaves 500 here.
  const int64_t file_bytes = std::min(segment_size - start, data_bytes_in_coding_row_);
  if (block_striping_) {
    return LoadRequiredBlockRowsBlockStriping(segment_size, range_in_row.Begin(), range_in_row.size(), file_bytes);
  }
  return LoadRequiredBlockRowsObjectStriping(segment_size, range_in_row.Begin(), range_in_row.size(), file_bytes);
}

// A block row spans all data stripes here, so a byte range maps to block rows by plain division.
// With 16384 data bytes per block row, offset 10000 and size 30000 end at 40000 and touch block
// rows 0 to 2.
vl::vector<int64_t> CodingRow::LoadRequiredBlockRowsBlockStriping(int64_t segment_size, int64_t offset, int64_t size,
                                                                  int64_t file_bytes) {
  const int64_t row_bytes = data_bytes_in_block_row_;
  const int64_t first = offset / row_bytes;
  int64_t last = (offset + size) / row_bytes;
  // The end is exclusive. A range ending at 32768 with 16384-byte block rows divides to 2, yet its
  // last byte lies in block row 1.
  if ((offset + size) % row_bytes == 0) --last;
  vl::vector<int64_t> collected;
  for (int64_t block_row = first; block_row <= last; ++block_row) {
    if (!IsPreloaded(block_row)) collected.push_back(block_row);
  }
  if (collected.empty()) return collected;
  // The load takes one contiguous range: if block rows 1 and 3 were collected, the range passed is
  // 1 to 3.
  PreloadBlockRows(segment_size, collected.front(), collected.back());
  // Marked only after the load has returned, so that a load that throws leaves the block rows
  // unmarked and the next call tries them again.
  for (const int64_t block_row : collected) MarkPreloaded(block_row, block_row);
  // The range reaches the block row of the file's last byte in this row:
  // nothing past the end of the file needs loading.
  if (last >= CeilDiv(file_bytes, row_bytes) - 1) MarkPreloaded(last, num_block_rows_ - 1);
  return collected;
}

// Each data stripe holds one contiguous piece of the file here, so a request must stay within a
// single stripe's object. With 1048576-byte objects and 4096-byte blocks, offset 1060864 and size
// 5000 fall on stripe 1 at 12288 to 17288, which is block rows 3 to 4.
vl::vector<int64_t> CodingRow::LoadRequiredBlockRowsObjectStriping(int64_t segment_size, int64_t offset, int64_t size,
                                                                   int64_t file_bytes) {
  const int64_t object_size = int64_t{num_block_rows_} * block_size_;
  CHECK(size <= object_size) << "range_in_row.size() <= object_size: Write request cannot be larger than configured "
                                "object size. Range{"
                             << offset << "," << size << "}";
  const int64_t stripe = offset / object_size;
  CHECK(stripe <= data_blocks_) << "stripe <= data_blocks_ " << stripe;
  CHECK(size == 0 || (offset + size - 1) / object_size == stripe)
      << "range_in_row.last() / object_size == stripe Range{" << offset << "," << size << "}";
  const int64_t first = (offset % object_size) / block_size_;
  const int64_t end_in_object = (offset + size) % object_size;
  // A remainder of 0 means the range ends exactly at the end of the object, so its last block row
  // is the object's last one and not the one before block row 0.
  const int64_t last = end_in_object > 0 ? CeilDiv(end_in_object, block_size_) - 1 : num_block_rows_ - 1;
  vl::vector<int64_t> collected;
  for (int64_t block_row = first; block_row <= last; ++block_row) {
    if (!IsPreloaded(block_row)) collected.push_back(block_row);
  }
  if (collected.empty()) return collected;
  // One missing block row is enough to pass the full range on, unlike with block striping, where
  // the range is trimmed to the missing ones.
  PreloadBlockRows(segment_size, first, last);
  MarkPreloaded(first, last);
  // Past `last` nothing needs loading only when the row's data ends on
  // stripe 0 within the loaded block rows: the file's bytes on the other
  // data stripes lie in those block rows too.
  if (stripe == 0 && file_bytes <= (last + 1) * block_size_) MarkPreloaded(last, num_block_rows_ - 1);
  return collected;
}

void CodingRow::PreloadBlockRows(int64_t segment_size, int64_t first, int64_t last) {
  TraceSpan span("CodingRow::PreloadBlockRows::begin", "CodingRow::PreloadBlockRows::end");
  // Counted outside the retry loop, so a preload that needs several attempts still counts once.
  file_definitions::rmw_on_coding_row.Increment();
  EcRetryLoop loop(segment_->GetName());
  EcGenericOperation preload("Preload",
                             [this, segment_size, first, last] { return PreloadStep(segment_size, first, last); });
  loop.Run(&preload);
}

bool CodingRow::PreloadStep(int64_t segment_size, int64_t first, int64_t last) {
  // Missing stripes, up to m, are recovered from the others.
  // A deleted file fails the write: its stripes will never answer again.
  if (PrepareRecoveredBlocks(segment_size, static_cast<int32_t>(first), static_cast<int32_t>(last), true,
                             /*fail_if_deleted=*/true)) {
    return true;
  }
  // The refresh comes before the failure is reported, so that a further attempt can work from a
  // newer view of the stripes.
  segment_->TryRefreshEcState();
  return false;
}

// Has to run before the new bytes are put into the row, because the snapshots are meant to hold
// the old contents that were just loaded.
void CodingRow::PrepareForWrite(int64_t segment_size, const Range& range_in_row) {
  const vl::vector<int64_t> loaded = LoadBlockRowsIfRequired(segment_size, range_in_row);
  if (loaded.empty() || !file_definitions::ec_enable_fast_overwrites.Get()) return;
  // The old contents let the write-back update the parity in place.
  const std::vector<CachedObject*> objects = PinnedObjects();
  // Only the block rows loaded by this call are visited, and only data stripes, which come first
  // in the list of objects.
  for (const int64_t block_row : loaded) {
    for (int32_t stripe = 0; stripe < data_blocks_; ++stripe) {
      objects[static_cast<size_t>(stripe)]->SnapshotBlockIfClean(static_cast<int32_t>(block_row));
    }
  }
}

// Loads the stripes in [from, to) in parallel and sorts the failures. Results are appended to
// `missing` and added to `no_such_file`, neither of which is reset here, so the caller has to
// initialise both.
void CodingRow::LoadStripesToCache(int64_t offset, int64_t length, int32_t from, int32_t to,
                                   vl::vector<int>* missing, int32_t* no_such_file, const vl::vector<int>& skipped) {
  const auto is_skipped = [&skipped](int32_t stripe) {
    return std::find(skipped.begin(), skipped.end(), stripe) != skipped.end();
  };
  // A stripe that fails is to be reported as missing quickly instead of being retried here, since
  // the other stripes can replace it. The scope covers the whole group up to its Join.
  ScopedRpcRetryMode never(kNever, false);
  const std::vector<CachedObject*> objects = PinnedObjects();
  // One slot per stripe, sized before any task starts and not resized afterwards. Each task writes
  // through a pointer to its own slot, so no lock is needed.
  std::vector<int32_t> statuses(static_cast<size_t>(std::max(to - from, 0)), 0);
  {
    TaskGroup group(StripeExecutor(), OperationContext::GetCurrent());
    for (int32_t stripe = from; stripe < to; ++stripe) {
      if (!ec_state_holder_->IsStripeAvailable(stripe) || is_skipped(stripe)) continue;
      CachedObject* object = objects.at(static_cast<size_t>(stripe));
      CHECK(object != nullptr) << segment_->GetName() << " stripe " << stripe << " row " << object_no_;
      int32_t* status = &statuses[static_cast<size_t>(stripe - from)];
      group.Add("CachedObject::LoadToCache",
                [object, offset, length, status] { CachedObject::LoadToCache(object, offset, length, true, status); });
    }
    // The statuses may be read only after this, as the tasks write into them until they end.
    group.Join();
  }
  for (int32_t stripe = from; stripe < to; ++stripe) {
    const int32_t status = statuses[static_cast<size_t>(stripe - from)];
    if (status == kLoadToCacheOk) continue;
    missing->push_back(stripe);
    // A stripe that gets here is already listed as missing. If the caller asked for it to be
    // skipped, that must not count as evidence about its state, so the holder is left alone.
    if (is_skipped(stripe)) continue;
    // The kind of failure decides what is remembered: an unreadable stripe becomes outdated, one
    // whose entity is not found becomes lost, and a missing file is only counted, leaving the
    // conclusion to the caller.
    if (status == kLoadToCacheUnreadable) ec_state_holder_->MarkOutdated(stripe);
    if (status == kLoadToCacheEntityNotFound) ec_state_holder_->MarkLost(stripe);
    if (status == kLoadToCacheNoSuchFile && no_such_file != nullptr) ++*no_such_file;
  }
}

// Example with 3 data stripes, 10-byte blocks, 4 block rows and 75 bytes in the row: block
// striping puts 30, 25 and 20 bytes on the data stripes, object striping 40, 35 and 0.
int64_t CodingRow::GetNumBytesOnRowForStripe(int64_t segment_size, int32_t stripe) const {
  const int64_t object_size = int64_t{num_block_rows_} * block_size_;
  const int64_t row_start = data_bytes_in_coding_row_ * object_no_;
  const int64_t row_end = row_start + data_bytes_in_coding_row_;
  if (segment_size <= row_start) return 0;
  if (segment_size >= row_end) return object_size;
  const int64_t bytes_in_row = segment_size - row_start;
  CHECK(0 < bytes_in_row && bytes_in_row < data_bytes_in_coding_row_)
      << "0 < bytes_in_coding_row && bytes_in_coding_row < data_bytes_in_coding_row_ " << bytes_in_row << " "
      << segment_size << " " << row_start << " - " << row_end;
  // Parity covers whole blocks and reaches as far as the longest data stripe. In the example above
  // it has 30 bytes with block striping. With object striping, 75 bytes need 8 blocks, which is
  // capped at the 4 block rows and gives 40.
  if (stripe >= data_blocks_) {
    if (block_striping_) return block_size_ * CeilDiv(bytes_in_row, data_bytes_in_block_row_);
    return block_size_ * std::min<int64_t>(CeilDiv(bytes_in_row, block_size_), num_block_rows_);
  }
  if (block_striping_) {
    // Whole block rows give every stripe one block each. What is left fills the stripes in order:
    // of 15 remaining bytes stripe 0 gets 10, stripe 1 gets 5 and stripe 2 none.
    const int64_t in_last_block_row = bytes_in_row % data_bytes_in_block_row_;
    const int64_t on_stripe =
        block_size_ * (bytes_in_row / data_bytes_in_block_row_) +
        std::min<int64_t>(std::max<int64_t>(in_last_block_row - int64_t{stripe} * block_size_, 0), block_size_);
    CHECK(on_stripe <= object_size) << "bytes_on_stripe <= object_size " << on_stripe;
    return on_stripe;
  }
  if (bytes_in_row <= stripe * object_size) return 0;
  // The comparison is strict because a stripe filled exactly to its end would give a remainder of
  // 0. That case falls through to the full object size.
  if (bytes_in_row < (stripe + 1) * object_size) return bytes_in_row % object_size;
  return object_size;
}

// For an encrypted stripe the buffer carries cipher operations built from the stripe's cache, the
// object number and the block row, so it belongs to that one position. The legacy form puts 0 in
// place of the object number.
BufferView CodingRow::CreatePaddingBlock(int32_t stripe, int32_t block_row, bool legacy) const {
  if (!IsStripeEncrypted(stripe)) return GetBufferPool()->AllocateView(block_size_);
  return GetBufferPool()->AllocateEncryptedView(
      block_size_, segment_->stripe_cache(stripe)->CreateEncryptDecryptBufferOperations(legacy ? 0 : object_no_,
                                                                                        block_row, 0));
}

}  // namespace velmora

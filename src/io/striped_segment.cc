/*
 * Presents several stripe files as one segment. Reads and writes are cut into pieces, each sent to
 * the stripe that holds it under the stripe's own object number, and the piece results are summed
 * directly or gathered by a collector for the callback. Whole-segment work such as sync, flush and
 * truncate runs on the stripes in parallel and is joined before returning. When sizes are
 * initialized, the stripes' stored records are first merged into the segment's record, and then
 * each stripe is compared with it and repaired where allowed.
 */
#include "io/striped_segment.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "async_io/async_io_response_collector.h"
#include "cache/block_marker.h"
#include "cache/object_cache_io.h"
#include "io/base_file.h"
#include "io/file_stripe.h"
#include "io/piece_views.h"
#include "io/read_result.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "data/STORAGESERVICE.pb.h"
#include "metrics/counter_metrics.h"
#include "base/json.h"
#include "rpc/message_printer.h"
#include "tasks/task_group.h"
#include "threads/operation_context.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {
namespace {

// These counters are shared by all segments in the process, so they give totals and do not tell
// which file was affected.
CounterMetric g_stripe_size_fixes("/client/file/stripe_size_fixes", "Number of fixed stripe file sizes");
CounterMetric g_truncate_epoch_fixes("/client/file/truncate_epoch_fixes",
                                     "Number of fixed stripe file truncate epochs");
CounterMetric g_stripe_size_unfixed("/client/file/stripe_size_unfixed", "Number of unfixed stripe file sizes");

}  // namespace

// The stripes report changes under their own object numbers, so both callbacks are wrapped to
// translate back to segment object numbers. The stripe count is captured by value because the
// wrappers outlive the constructor's arguments. A null change callback becomes an empty one, not a
// wrapper that would call null.
StripedSegment::StripedSegment(BaseFileFactory& base_file_factory, std::string name, int64_t start_offset,
                               int64_t length, int64_t object_size, int32_t block_size, int32_t replication_factor,
                               const pbrpc::DistributionSchema& distribution, bool writeable,
                               ObjectChangedCallback object_changed_cb, PagecacheStoreCallback pagecache_store_cb)
    : BaseSegment(base_file_factory, std::move(name), start_offset, length, object_size, block_size,
                  replication_factor, distribution, writeable,
                  object_changed_cb == nullptr
                      ? ObjectCallback()
                      : ObjectCallback([object_changed_cb, stripes = distribution.data_stripe_count() +
                                                                   distribution.code_stripe_count()](
                                           int32_t stripe_no, int64_t stripe_object_no) {
                          // Reverses the split used by reads and writes: with 3 stripes, object 2
                          // of stripe 1 is segment object 2 * 3 + 1 = 7, and 7 / 3 = 2 with
                          // remainder 1.
                          object_changed_cb(stripe_object_no * stripes + stripe_no);
                        }),
                  [pagecache_store_cb, stripes = distribution.data_stripe_count() + distribution.code_stripe_count()](
                      int64_t stripe_object_no, int32_t stripe_no, const char* data, Range range) {
                    // Same translation as above, but here the stripe's object number arrives first
                    // and the stripe number second; swapping them would still compile.
                    pagecache_store_cb(stripe_object_no * stripes + stripe_no, data, range);
                  },
                  nullptr) {}

StripedSegment::~StripedSegment() = default;

// Gives the count for a piece whose stripe returned less than asked. A stripe file can end before
// the segment does, so the segment's logical size decides, not the stripe's. For object 2 of 1 MiB
// and a segment of 2 MiB + 1000 bytes, a 4096-byte piece at offset 0 counts as 1000. The result
// replaces the stripe's count and is not added to it.
int64_t StripedSegment::ShortReadCount(int64_t object_no, int64_t offset, int64_t done, int64_t piece_size) {
  const int64_t start = object_no * object_size_ + offset + done;
  return ReadableBytesBelowSize(start, piece_size, GetFileSizeRecord().logical_size_in_bytes());
}

// The pieces carry their offset in the request, which the callers use to find each piece's place
// in the caller's buffer.
StripePieces StripedSegment::PiecesOf(int64_t object_no, const Range& range) {
  return StripePieces(striping(), object_no, range, GetNumberOfStripes());
}

// Without a callback the sum returned is the answer. With one, each stripe reports to the
// collector when its piece is done, and the same short-read correction is applied there, since the
// stripe knows nothing of the segment's size.
int64_t StripedSegment::Read(int64_t object_no, const Range& range, ReadResultView* result, bool direct_requested,
                             CompletionCallback callback, AccessPattern pattern, BlockMarkerView* read_blocks) {
  AsyncIoResponseCollector* collector = callback ? new AsyncIoResponseCollector(std::move(callback)) : nullptr;
  IssuedOperations issued(collector);
  // Each stripe holds every N-th segment object under consecutive numbers, so all pieces of one
  // request share this number and differ only in stripe and range.
  const int64_t stripe_object = object_no / GetNumberOfStripes();
  int64_t total = 0;
  for (const StripePiece& piece : PiecesOf(object_no, range)) {
    const int64_t done = piece.request_offset;
    const int64_t size = piece.in_stripe_object.size();
    std::function<void(int64_t)> piece_done;
    if (collector != nullptr) {
      // Runs when the stripe finishes, possibly after this method has returned. Piece values are
      // therefore copied, and the segment itself must stay alive until the last piece has
      // reported.
      piece_done = [this, collector, object_no, offset = range.Begin(), done, size](int64_t r) {
        // Negative results are errors and pass unchanged; only a short but successful count is
        // corrected.
        if (r >= 0 && r < size) r = ShortReadCount(object_no, offset, done, size);
        collector->AddResult(r);
      };
    }
    // Narrows the caller's result and block markers to this piece, so that each stripe fills its
    // own part at the piece's offset in the request.
    PieceViews views(result, read_blocks, done, size);
    int64_t count = stripes_[piece.stripe_no]->Read(stripe_object, piece.in_stripe_object, views.result(),
                                                    direct_requested, piece_done, pattern, views.read_blocks());
    // Counted only after the stripe has accepted the read, so a call that throws is not counted as
    // issued.
    issued.Count();
    if (count < size) count = ShortReadCount(object_no, range.Begin(), done, size);
    total += count;
  }
  return total;
}

// Synchronous counterpart of the read, with the same cutting and short-read correction but no
// collector. Both views are required, and they are checked before the range, so a null view is
// fatal even when the range is empty.
int64_t StripedSegment::ReadDirtyAndDiscard(int64_t object_no, const Range& range, ReadResultView* result,
                                            BlockMarkerView* read_blocks) {
  CHECK(result != nullptr);
  CHECK(read_blocks != nullptr);
  if (range.size() <= 0) return 0;
  const int64_t stripe_object = object_no / GetNumberOfStripes();
  int64_t total = 0;
  for (const StripePiece& piece : PiecesOf(object_no, range)) {
    const int64_t size = piece.in_stripe_object.size();
    PieceViews views(result, read_blocks, piece.request_offset, size);
    int64_t count = stripes_[piece.stripe_no]->ReadDirtyAndDiscard(stripe_object, piece.in_stripe_object,
                                                                   views.result(), views.read_blocks());
    if (count < size) count = ShortReadCount(object_no, range.Begin(), piece.request_offset, size);
    total += count;
  }
  return total;
}

void StripedSegment::Write(int64_t object_no, const Range& range, const char* data, bool sync_requested,
                           bool direct_requested, CompletionCallback callback, bool deallocate,
                           std::optional<int64_t> expected_truncate_epoch, AccessPattern pattern) {
  // An empty range yields no piece, so no stripe would ever report a result. The callback is
  // therefore run here with 0, before the method returns.
  if (range.size() < 1) {
    if (callback) callback(0);
    return;
  }
  AsyncIoResponseCollector* collector = callback ? new AsyncIoResponseCollector(std::move(callback)) : nullptr;
  IssuedOperations issued(collector);
  const int64_t stripe_object = object_no / GetNumberOfStripes();
  for (const StripePiece& piece : PiecesOf(object_no, range)) {
    FileStripe* stripe = stripes_[piece.stripe_no].get();
    // Stays empty when the caller gave no callback; the stripe then receives an empty function.
    std::function<void(int64_t)> piece_done;
    if (collector != nullptr) {
      stripe->TakeFileHasBeenCreated();
      piece_done = [collector](int64_t r) { collector->AddResult(r); };
    }
    // A deallocating write carries no data: an offset from null is undefined.
    const char* piece_data = data != nullptr ? data + piece.request_offset : nullptr;
    // Each piece gets the same flags and expected truncate epoch, so one request is judged against
    // one epoch on all stripes it touches.
    stripe->Write(stripe_object, piece.in_stripe_object, piece_data,
                  {.sync = sync_requested, .direct = direct_requested, .deallocate = deallocate}, piece_done,
                  expected_truncate_epoch, pattern);
    issued.Count();
  }
}

// Returns how many segment objects, from the given one to the end of its row, the started reads
// cover. At block level with 4 stripes, object 5 starts a read on all 4 stripes but returns 4 - 1
// = 3, for objects 5, 6 and 7. At object level one stripe object is the whole segment object, so
// it returns 1.
int32_t StripedSegment::Prefetch(int64_t object_no, CompletionCallback callback) {
  TraceSpan span("StripedSegment::Prefetch::begin", "StripedSegment::Prefetch::end");
  auto* collector = new AsyncIoResponseCollector(std::move(callback));
  const int64_t stripe_count = GetNumberOfStripes();
  const int64_t stripe_object = object_no / stripe_count;
  auto to_collector = [collector](int64_t r) { collector->AddResult(r); };
  // An unset striping method reads as block level here: every stripe object
  // of the row is read.
  if (distribution().striping_method() == pbrpc::DistributionSchema::BLOCK_LEVEL) {
    // Set before the first read starts. A read that finishes at once would otherwise reach a
    // collector that does not yet know how many results to await.
    collector->set_operations_in_flight(static_cast<int32_t>(stripe_count));
    for (int32_t i = 0; i < stripe_count; ++i) StartAsyncPrefetch(i, stripe_object, to_collector);
    return static_cast<int32_t>(stripe_count - object_no % stripe_count);
  }
  collector->set_operations_in_flight(1);
  StartAsyncPrefetch(static_cast<int32_t>(object_no % stripe_count), stripe_object, to_collector);
  return 1;
}

// The overload above hides the base class's methods of the same name, so this one forwards to keep
// range prefetches callable on this type.
void StripedSegment::Prefetch(PrefetchOperation::Range operation) { BaseSegment::Prefetch(std::move(operation)); }

// Runs the task once for each stripe and waits for all of them. The task may run on several
// threads at the same time, so whatever it shares between stripes needs its own protection.
void StripedSegment::ForEveryStripeInParallel(const char* task_name, const std::function<void(FileStripe*)>& task) {
  TaskGroupWithException group(StripesExecutor(), OperationContext::GetCurrent());
  for (const std::unique_ptr<FileStripe>& stripe : stripes_) {
    // The task is captured by reference, which relies on the join below happening before this
    // method returns. The stripe is captured as a plain pointer because the segment keeps
    // ownership.
    group.Add(task_name, [&task, stripe = stripe.get()] { task(stripe); });
  }
  group.Join();
}

void StripedSegment::Sync() {
  ForEveryStripeInParallel("ObjectCacheIO::Sync", [](FileStripe* stripe) { stripe->Sync(); });
}

void StripedSegment::Flush() {
  ForEveryStripeInParallel("ObjectCacheIO::Flush", [](FileStripe* stripe) { stripe->Flush(); });
}

void StripedSegment::Freeze() {
  for (const std::unique_ptr<FileStripe>& stripe : stripes_) stripe->Freeze();
}

void StripedSegment::UpdateFileSizeFromStorage() {
  // A single stripe is updated on the calling thread, as a task group would gain nothing.
  if (stripes_.size() == 1) {
    stripes_[0]->UpdateFileSizeFromStorage();
    return;
  }
  ForEveryStripeInParallel("BaseFile::UpdateCurrentFileSizeFromStorage", [](FileStripe* stripe) {
    stripe->UpdateFileSizeFromStorage();
  });
}

// Each stripe is cut to its share of the new size under the same epoch. With 3 stripes of 1 MiB
// objects and a new size of 3 MiB + 1, the last byte is on stripe 0, which is cut to 1 MiB + 1
// first; stripes 1 and 2 then go to 1 MiB in parallel.
void StripedSegment::Truncate(int64_t new_segment_size, int64_t truncate_epoch) {
  const int64_t first = striping_.StripeOfLastByte(new_segment_size, GetNumberOfStripes());
  // The stripe that holds the new end goes first, so that a failure leaves
  // the other stripes as they were.
  stripes_[first]->Truncate(stripes_[first]->GetStripeSize(new_segment_size), truncate_epoch);
  TaskGroupWithException group(StripesExecutor(), OperationContext::GetCurrent());
  for (const std::unique_ptr<FileStripe>& stripe : stripes_) {
    // This stripe was already truncated above, before the group was created.
    if (stripe->stripe_no() == first) continue;
    group.Add("ObjectCacheIO::Truncate", [stripe = stripe.get(), new_segment_size, truncate_epoch] {
      stripe->Truncate(stripe->GetStripeSize(new_segment_size), truncate_epoch);
    });
  }
  group.Join();
}

nlohmann::json StripedSegment::GetStatusJson() {
  return nlohmann::json{{"redundancy", "Replicated"},
                        {"segment_start_offset", start_offset_},
                        {"segment_length", length_},
                        {"status", "OK"},
                        {"details", ""}};
}

// Moves the start down to a block boundary and rounds the size up to whole blocks: with 4096-byte
// blocks, offset 5000 and size 100 become offset 4096 and size 4096.
Range StripedSegment::AlignToBlocks(int64_t offset, int64_t size) {
  // Against the length as received, a segment without end would cut every
  // range to nothing or less.
  return AlignSegmentRangeToBlocks(offset, size, block_size_, EffectiveLength());
}

// Works in two phases: all stored records are fetched and merged first, because the expected share
// of any one stripe depends on the sizes of all. `mismatch_found` reports that a stripe differed,
// and it is set even when that stripe was repaired here.
void StripedSegment::InitializeFileSize(int64_t expected_segment_size, int64_t expected_truncate_epoch, bool fix,
                                        bool* mismatch_found, bool* second_flag) {
  TraceSpan span("BaseSegment::InitializeFileSize::begin", "BaseSegment::InitializeFileSize::end");
  CHECK(!stripes_.empty());
  // One slot per stripe, sized up front. Each task writes only its own slot, so the vector needs
  // no lock as long as it is not resized while tasks run.
  std::vector<FileSizeRecord> stored(stripes_.size());
  {
    TaskGroupWithException group(StripesExecutor(), OperationContext::GetCurrent());
    for (size_t i = 0; i < stripes_.size(); ++i) {
      group.Add("StripedSegment::InitializeFileSizeFromStorage", [this, i, expected_segment_size, &stored] {
        TraceSpan stripe_span("BaseSegment::InitializeFileSizeFromStorage::begin",
                              "BaseSegment::InitializeFileSizeFromStorage::end");
        FileStripe* stripe = stripes_[i].get();
        stored[i] = stripe->GetFileSizeFromStorage(stripe->GetStripeSize(expected_segment_size));
        // Called from several tasks at once, so merging into the segment's record must tolerate
        // concurrent calls.
        UpdateSegmentSize(static_cast<int32_t>(i), stored[i]);
      });
    }
    group.Join();
  }
  *second_flag = false;
  *mismatch_found = false;
  bool raise = false;
  for (size_t m = 0; m < stripes_.size(); ++m) {
    // Taken anew for each stripe, so a change to the record during an earlier pass is seen here.
    const FileSizeRecord segment_record = GetFileSizeRecord();
    FileStripe* stripe = stripes_[m].get();
    const int64_t expected_stripe_size = stripe->GetStripeSize(segment_record.logical_size_in_bytes());
    int64_t expected_epoch = segment_record.truncate_epoch();
    if (expected_stripe_size == expected_segment_size && expected_truncate_epoch > expected_epoch) raise = true;
    if (raise) expected_epoch = expected_truncate_epoch;
    // The epoch alone decides whether a stripe is reported.
    if (stored[m].truncate_epoch() == expected_epoch) continue;
    LOG(ERROR) << "File " << name_ << " stripe " << m << " has wrong size.";
    // Logs all stripes, not just the differing one, since the expected sizes derive from the whole
    // set.
    for (size_t i = 0; i < stripes_.size(); ++i) {
      FileSizeRecord expected;
      expected.set_logical_size_in_bytes(stripes_[i]->GetStripeSize(segment_record.logical_size_in_bytes()));
      expected.set_truncate_epoch(segment_record.truncate_epoch());
      LOG(ERROR) << "Stripe " << i << " expected: " << rpc::MessageTextOneLine(expected)
                 << " got: " << rpc::MessageTextOneLine(stored[i]);
    }
    if (raise || fix) {
      // Storage is changed only through a writeable segment; otherwise the stripe is just counted
      // as unfixed. As an example of the size chosen below, take 3 stripes of 1 MiB objects and an
      // expected size of 3 MiB + 1. If stripe 0 was left behind at 1 MiB, the stripes imply only 3
      // MiB, but its share of the expected size is 1 MiB + 1, and the larger value wins.
      if (is_writeable()) {
        // The size the stripes imply misses the end when the stripe that
        // holds it is the one left behind; where the expected record is at
        // least as new, the stripe keeps its share of the expected size too,
        // so that a repair never cuts bytes the file still has.
        const int64_t repaired_size =
            expected_truncate_epoch >= segment_record.truncate_epoch()
                ? std::max(expected_stripe_size, stripe->GetStripeSize(expected_segment_size))
                : expected_stripe_size;
        // The size was already right, so only the epoch changes. Such a repair is counted here and
        // again in the general counter below, which covers both kinds.
        if (stored[m].logical_size_in_bytes() == repaired_size) g_truncate_epoch_fixes.Increment();
        g_stripe_size_fixes.Increment();
        stripe->Truncate(repaired_size, expected_epoch);
        LOG(ERROR) << "Fixed wrong stripe file size for file " << name_;
      } else {
        g_stripe_size_unfixed.Increment();
      }
    }
    *mismatch_found = true;
  }
}

}  // namespace velmora

#pragma once

// The size record of one segment, built from its stripes' records: the
// segment size that the data stripes imply under the highest truncate epoch
// seen, and the space the stripes allocate, per device class.
//
// Data stripes report the segment size their file implies (a stripe's
// report is converted by the stripe before it arrives here, or by the
// caller's `to_segment_size`); only a newer record (CompareFileSizeRecords)
// replaces the segment's, so the segment's size is the largest size any
// data stripe implies among the records of the highest epoch.  Coding
// stripes contribute allocated space, never size or epoch.
//
// Allocation: each stripe's last report {device class, allocated bytes} is
// kept; `allocated_size_in_bytes` counts the data stripes' space and
// `physical_size_in_bytes` every stripe's times the replication factor.
// Stripes that have not reported yet are estimated with the mean of those
// that have, booked on the lowest device class.
//
// All records are segment-relative.
//
// Thread safety: every operation may run on any thread; `mutex_` serialises
// every change.  The listener is called with `mutex_` held and must not call
// back into this object; nothing else is called under it.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "cache/file_size_sink.h"
#include "threads/mutex.h"

namespace velmora {

class SegmentFileSize {
 public:
  using Listener = std::function<void(const FileSizeRecord&)>;

  // `stripe_count` covers data and coding stripes, data stripes first;
  // `replication_factor` is at least 1.
  SegmentFileSize(int32_t data_stripes, int32_t stripe_count, int32_t replication_factor);
  ~SegmentFileSize();
  SegmentFileSize(const SegmentFileSize&) = delete;
  SegmentFileSize& operator=(const SegmentFileSize&) = delete;

  // A copy of the segment's record; it starts as {size 0, epoch 0}.
  FileSizeRecord GetFileSizeRecord() const EXCLUDES(mutex_);
  // Overwrites the record (without its allocation entries) whatever it
  // held; the listener hears `record` itself, entries included.
  void SetFileSizeRecord(const FileSizeRecord& record) EXCLUDES(mutex_);

  // A data stripe's cache grew its file: `record` is the stripe's record,
  // `segment_size` the segment size its size implies.  The segment record
  // takes it when newer, else only the new allocation; then the listener
  // hears the segment record.  Coding stripes are ignored.
  void UpdateSegmentSize(int32_t stripe_no, const FileSizeRecord& record, int64_t segment_size)
      EXCLUDES(mutex_);
  // A data stripe's size holder reported `record`, its size already the
  // segment size it implies.  The segment record takes it when newer.
  // Returns the record to pass upward, whether or not it was newer: size
  // and epoch of `record` with the segment's allocation sums as entries.
  FileSizeRecord AbsorbDataStripeRecord(int32_t stripe_no, const FileSizeRecord& record)
      EXCLUDES(mutex_);
  // A coding stripe's size holder reported `record`.  Returns a copy of the
  // segment record with the allocation updated; the segment record itself
  // is unchanged.  Fatal for a data stripe.
  FileSizeRecord AbsorbCodingStripeRecord(int32_t stripe_no, const FileSizeRecord& record)
      EXCLUDES(mutex_);

  // Stores the allocation that `update` carries (at most one entry, fatal
  // otherwise) as stripe `stripe_no`'s, then replaces the entries of
  // `segment_size_to_update` with the per-class sums over all stripes.
  // False, with the target untouched, while no stripe's allocation is known.
  bool AbsorbStripeAllocatedBytes(int32_t stripe_no, const FileSizeRecord& update,
                                  FileSizeRecord* segment_size_to_update) REQUIRES(mutex_);
  // The same with the segment record as the target.
  bool AbsorbStripeAllocatedBytesIntoSegment(int32_t stripe_no, const FileSizeRecord& update)
      EXCLUDES(mutex_);
  // Adopts `record` when it is newer than the segment record.
  bool UpdateFileSizeRecordIfNewer(const FileSizeRecord& record) EXCLUDES(mutex_);
  // Tells the listener, when one is installed, the segment record.
  void NotifyFileSizeRecordListener() EXCLUDES(mutex_);
  // Installs `listener`; the previous one is destroyed outside the mutex.
  void set_file_size_record_listener(Listener listener) EXCLUDES(mutex_);

 private:
  // Last allocation a stripe reported; 0 bytes means not reported yet.
  struct StripeAllocation {
    int32_t device_class = 0;
    int64_t allocated_bytes = 0;
  };

  void CallListenerUnmutexed(const FileSizeRecord& record) REQUIRES(mutex_);

  const int32_t data_blocks_;
  const int32_t replication_factor_;
  mutable Mutex mutex_;
  const std::unique_ptr<FileSizeRecord> file_size_record_ PT_GUARDED_BY(mutex_);
  std::vector<StripeAllocation> stripe_allocated_bytes_ GUARDED_BY(mutex_);
  Listener file_size_record_listener_ GUARDED_BY(mutex_);
};

}  // namespace velmora

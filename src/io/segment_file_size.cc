/*
 * Keeps one segment's file size record and the allocated bytes each stripe last reported, and
 * merges the two into per-device-class totals. Stripe records enter through the Absorb methods and
 * UpdateSegmentSize, which store the stripe's amount and rebuild the totals from all stripes. A
 * size replaces the stored one when CompareFileSizeRecords returns 1 for it, except in
 * SetFileSizeRecord, which overwrites unconditionally. One mutex guards the record, the stripe
 * amounts and the listener, and the listener is called while it is held.
 */
#include "io/segment_file_size.h"

#include <limits>
#include <map>

#include "cache/file_size_holder.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "rpc/message_printer.h"
#include "util/logging.h"

namespace velmora {

SegmentFileSize::SegmentFileSize(int32_t data_stripes, int32_t stripe_count, int32_t replication_factor)
    : data_blocks_(data_stripes),
      replication_factor_(replication_factor),
      file_size_record_(std::make_unique<FileSizeRecord>()) {
  CHECK(replication_factor_ >= 1) << replication_factor_;
  CHECK(data_blocks_ >= 1 && stripe_count >= data_blocks_) << data_blocks_ << " of " << stripe_count;
  MutexLock lock(&mutex_);
  stripe_allocated_bytes_.resize(stripe_count);
  file_size_record_->set_logical_size_in_bytes(0);
  file_size_record_->set_truncate_epoch(0);
}

SegmentFileSize::~SegmentFileSize() = default;

FileSizeRecord SegmentFileSize::GetFileSizeRecord() const {
  MutexLock lock(&mutex_);
  return *file_size_record_;
}

// The stripes' own amounts survive this call, so the cleared allocation list is rebuilt from them
// when a later stripe update is absorbed into the stored record. The listener gets `record` as
// passed in, with any allocation it carries.
void SegmentFileSize::SetFileSizeRecord(const FileSizeRecord& record) {
  MutexLock lock(&mutex_);
  *file_size_record_ = record;
  file_size_record_->clear_allocated_size_record();
  CallListenerUnmutexed(record);
}

void SegmentFileSize::UpdateSegmentSize(int32_t stripe_no, const FileSizeRecord& record,
                                        int64_t segment_size) {
  // Coding stripes are dropped here, their allocation included; AbsorbCodingStripeRecord takes
  // that.
  if (stripe_no >= data_blocks_) return;
  MutexLock lock(&mutex_);
  FileSizeRecord update;
  update.set_truncate_epoch(record.truncate_epoch());
  update.set_logical_size_in_bytes(segment_size);
  const bool allocation_changed = AbsorbStripeAllocatedBytes(stripe_no, record, &update);
  if (CompareFileSizeRecords(&update, file_size_record_.get()) == 1) {
    *file_size_record_ = update;
  } else if (allocation_changed) {
    // An older size still brings the stripe's current allocation.
    *file_size_record_->mutable_allocated_size_record() = update.allocated_size_record();
  }
  CallListenerUnmutexed(*file_size_record_);
}

// The returned record keeps the stripe's own size and epoch but carries the whole segment's
// allocation, even when the stored record is newer and stays as it is. Does not call the listener.
FileSizeRecord SegmentFileSize::AbsorbDataStripeRecord(int32_t stripe_no, const FileSizeRecord& record) {
  FileSizeRecord upward = record;
  upward.clear_allocated_size_record();
  MutexLock lock(&mutex_);
  AbsorbStripeAllocatedBytes(stripe_no, record, &upward);
  if (CompareFileSizeRecords(&record, file_size_record_.get()) == 1) *file_size_record_ = upward;
  return upward;
}

FileSizeRecord SegmentFileSize::AbsorbCodingStripeRecord(int32_t stripe_no, const FileSizeRecord& record) {
  CHECK(stripe_no >= data_blocks_) << stripe_no;
  MutexLock lock(&mutex_);
  // Starts from the stored size, since a coding stripe's record contributes only its allocation.
  // The new totals go into the returned copy; the stored record is unchanged, though the stripe's
  // amount is remembered.
  FileSizeRecord upward = *file_size_record_;
  AbsorbStripeAllocatedBytes(stripe_no, record, &upward);
  return upward;
}

// Needs mutex_ held. Returns true when at least one stripe's amount is known, even if this update
// brought none; on false the target is left untouched.
bool SegmentFileSize::AbsorbStripeAllocatedBytes(int32_t stripe_no, const FileSizeRecord& update,
                                                 FileSizeRecord* segment_size_to_update) {
  CHECK(stripe_no >= 0 && static_cast<size_t>(stripe_no) < stripe_allocated_bytes_.size()) << stripe_no;
  if (update.allocated_size_record_size() > 0) {
    CHECK(update.allocated_size_record_size() == 1) << rpc::MessageTextOneLine(update);
    const pbrpc::AllocatedSizeRecord& entry = update.allocated_size_record(0);
    // The space comes from a storage service: an amount that is negative
    // or so large that the sums below would overflow is not taken.
    const int64_t stripes = static_cast<int64_t>(stripe_allocated_bytes_.size());
    // Bounds the physical total, estimates included, to half the int64 range. With 3 stripes and
    // replication 2 the limit per stripe is the maximum divided by 12. A rejected amount leaves
    // the stripe's previous one in place.
    const int64_t max_allocation = std::numeric_limits<int64_t>::max() / (2 * stripes * replication_factor_);
    if (entry.allocated_size_in_bytes() < 0 || entry.allocated_size_in_bytes() > max_allocation) {
      LOG(ERROR) << "Stripe " << stripe_no << " reported an allocated size out of range, ignored: "
                 << rpc::MessageTextOneLine(update);
    } else {
      stripe_allocated_bytes_[stripe_no] = {entry.device_class(), entry.allocated_size_in_bytes()};
    }
  }
  // Size updates of growing files arrive here on every extending write,
  // mostly without any allocation known: that case allocates nothing.
  int64_t total_known = 0;
  int64_t known_stripes = 0;
  for (const StripeAllocation& stripe : stripe_allocated_bytes_) {
    // Zero means not known, so a stripe that reports 0 is estimated like one that never reported.
    if (stripe.allocated_bytes == 0) continue;
    total_known += stripe.allocated_bytes;
    ++known_stripes;
  }
  if (known_stripes == 0) return false;
  std::map<int32_t, pbrpc::AllocatedSizeRecord> by_device_class;
  for (size_t j = 0; j < stripe_allocated_bytes_.size(); ++j) {
    const StripeAllocation& stripe = stripe_allocated_bytes_[j];
    if (stripe.allocated_bytes == 0) continue;
    pbrpc::AllocatedSizeRecord& entry = by_device_class[stripe.device_class];
    entry.set_device_class(static_cast<pbrpc::DeviceClass>(stripe.device_class));
    // Coding stripes count toward the physical size only.
    if (static_cast<int32_t>(j) < data_blocks_) {
      entry.set_allocated_size_in_bytes(entry.allocated_size_in_bytes() + stripe.allocated_bytes);
    }
    entry.set_physical_size_in_bytes(entry.physical_size_in_bytes() +
                                     replication_factor_ * stripe.allocated_bytes);
  }
  // Stripes not heard from yet are assumed to hold as much as the mean of
  // the others, so that the metadata service sees a plausible total early.
  const int64_t estimate = total_known / known_stripes;
  // All estimates go to the lowest-numbered class present. Example: 2 data stripes and 1 coding
  // stripe, replication 2, one class; stripe 0 reports 100, stripe 2 reports 200. The estimate for
  // stripe 1 is 150, giving 250 allocated and 200 + 400 + 300 = 900 physical.
  pbrpc::AllocatedSizeRecord& lowest = by_device_class.begin()->second;
  for (size_t j = 0; j < stripe_allocated_bytes_.size(); ++j) {
    if (stripe_allocated_bytes_[j].allocated_bytes != 0) continue;
    if (static_cast<int32_t>(j) < data_blocks_) {
      lowest.set_allocated_size_in_bytes(lowest.allocated_size_in_bytes() + estimate);
    }
    lowest.set_physical_size_in_bytes(lowest.physical_size_in_bytes() + estimate * replication_factor_);
  }
  CHECK(segment_size_to_update != nullptr);
  // The list is replaced, not extended; otherwise repeated calls on the stored record would pile
  // up entries.
  segment_size_to_update->clear_allocated_size_record();
  for (const auto& [device_class, entry] : by_device_class) {
    *segment_size_to_update->add_allocated_size_record() = entry;
  }
  return true;
}

bool SegmentFileSize::AbsorbStripeAllocatedBytesIntoSegment(int32_t stripe_no, const FileSizeRecord& update) {
  MutexLock lock(&mutex_);
  return AbsorbStripeAllocatedBytes(stripe_no, update, file_size_record_.get());
}

// Takes over the record whole, with its allocation list, and leaves the stripe amounts and the
// listener alone.
bool SegmentFileSize::UpdateFileSizeRecordIfNewer(const FileSizeRecord& record) {
  MutexLock lock(&mutex_);
  if (CompareFileSizeRecords(&record, file_size_record_.get()) != 1) return false;
  *file_size_record_ = record;
  return true;
}

void SegmentFileSize::NotifyFileSizeRecordListener() {
  MutexLock lock(&mutex_);
  CallListenerUnmutexed(*file_size_record_);
}

// Since calls happen under mutex_, the previous listener is no longer running once the swap is
// done. An empty listener turns notification off.
void SegmentFileSize::set_file_size_record_listener(Listener listener) {
  {
    MutexLock lock(&mutex_);
    std::swap(file_size_record_listener_, listener);
  }
  // `listener` now holds the previous one, destroyed here without the lock.
}

// The listener must not call back into methods here that lock mutex_, which the caller already
// holds.
void SegmentFileSize::CallListenerUnmutexed(const FileSizeRecord& record) {
  if (file_size_record_listener_) file_size_record_listener_(record);
}

}  // namespace velmora

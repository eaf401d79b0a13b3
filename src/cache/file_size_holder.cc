/*
 * Keeps one current size record under a mutex. Local writes raise its logical size, a truncate
 * sets size and epoch outright, and size answers replace the whole record, normally only when
 * CompareFileSizeRecords ranks them newer. Writers bracket their work with
 * PrepareWriteAndMaybeLockEofObject and CommitWrite, so that the writes which need the EOF token
 * run one at a time. Log output and sink calls happen after the mutex is released.
 */
#include "cache/file_size_holder.h"

#include <algorithm>
#include <utility>

#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "rpc/message_printer.h"
#include "util/logging.h"

namespace velmora {
namespace {

// Compares rather than subtracts, since a difference of two int64_t values can overflow or be cut
// when returned as int.
int CompareSizeFields(int64_t a, int64_t b) { return a > b ? 1 : (a < b ? -1 : 0); }

// +1 when `a` carries allocated sizes that differ from those of `b`, else 0:
// a record without allocated sizes never replaces one with them.
int AllocatedSizeRecordsDiffer(const FileSizeRecord& a, const FileSizeRecord& b) {
  if (a.allocated_size_record_size() == 0) {
    return 0;
  }
  if (a.allocated_size_record_size() != b.allocated_size_record_size()) {
    return 1;
  }
  // Entries are compared by position, so the same entries in another order count as a difference.
  for (int i = 0; i < a.allocated_size_record_size(); ++i) {
    const auto& x = a.allocated_size_record(i);
    const auto& y = b.allocated_size_record(i);
    if (x.device_class() != y.device_class() ||
        x.allocated_size_in_bytes() != y.allocated_size_in_bytes() ||
        x.physical_size_in_bytes() != y.physical_size_in_bytes()) {
      return 1;
    }
  }
  return 0;
}

}  // namespace

int CompareFileSizeRecords(const FileSizeRecord* a, const FileSizeRecord* b) {
  if (a == nullptr || b == nullptr) {
    return a != nullptr ? 1 : (b != nullptr ? -1 : 0);
  }
  // A nonzero result settles the order, so sizes matter only under equal epochs: 10 bytes at epoch
  // 3 beat 500 bytes at epoch 2.
  if (const int epochs = CompareSizeFields(a->truncate_epoch(), b->truncate_epoch())) {
    return epochs;
  }
  if (const int sizes = CompareSizeFields(a->logical_size_in_bytes(), b->logical_size_in_bytes())) {
    return sizes;
  }
  return AllocatedSizeRecordsDiffer(*a, *b);
}

FileSizeHolder::FileSizeHolder(int64_t object_size, std::string global_file_id,
                               bool handle_concurrent_appends, FileSizeSink* sink)
    : object_size_(object_size),
      global_file_id_(std::move(global_file_id)),
      handle_concurrent_appends_(handle_concurrent_appends),
      sink_(sink),
      file_size_(std::make_unique<FileSizeRecord>()),
      update_record_(std::make_unique<FileSizeRecord>()) {
  // The object size is the divisor in the length and last-object computations, so zero must not
  // get past here.
  CHECK(object_size_ > 0) << global_file_id_ << " object size " << object_size_;
}

FileSizeHolder::~FileSizeHolder() = default;

int64_t FileSizeHolder::LocalSizeLocked() const {
  return std::max<int64_t>(0, file_size_->logical_size_in_bytes());
}

int64_t FileSizeHolder::LengthOfObjectLocked(int64_t object_no) const {
  const int64_t size = LocalSizeLocked();
  // With 1000-byte objects and size 2010, `last` is 2: object 2 holds 10 bytes, objects 0 and 1
  // hold 1000 and object 3 none. At size 3000 `last` is 3, and the remainder 0 is its right
  // length, since object 2 is the full one.
  const int64_t last = size / object_size_;
  if (object_no > last) return 0;
  if (object_no == last) return size % object_size_;
  return object_size_;
}

int64_t FileSizeHolder::PrepareWriteAndMaybeLockEofObject(int64_t object_no) {
  MutexLock lock(&mutex_);
  CHECK(file_size_initialized_) << global_file_id_;
  // The size is read afresh after each wait, because the write that just ended may have filled
  // this object, which then needs no token.
  for (;;) {
    const int64_t size = LocalSizeLocked();
    // The last object that holds data; a full last object ends exactly at
    // the end of the file, so writes inside it cannot move the end.
    const int64_t last_object = size == 0 ? 0 : (size - 1) / object_size_;
    if (object_no < last_object || (object_no == last_object && size % object_size_ == 0)) {
      break;
    }
    if (eof_token_ == -1) {
      eof_token_ = object_no;
      break;
    }
    ++eof_token_waiters_;
    eof_token_released_.Wait(&lock);
    --eof_token_waiters_;
  }
  return LengthOfObjectLocked(object_no);
}

void FileSizeHolder::CommitWrite(int64_t object_no, Range range) {
  MutexLock lock(&mutex_);
  if (eof_token_ == object_no) {
    eof_token_ = -1;
    // Waiters cannot go on before the mutex is free, so they see the size raised below. All are
    // woken: a single woken writer might find that it needs no token, and then nobody would wake
    // the rest.
    eof_token_released_.NotifyAll();
  }
  if (range.size() < 0) {
    return;
  }
  // Range(10, 500) in object 2 of 1000 bytes ends at 2 * 1000 + 510 = 2510.
  const int64_t new_file_size = object_no * object_size_ + range.End();
  CHECK(new_file_size >= 0) << global_file_id_ << " object " << object_no << " " << range;
  if (new_file_size > file_size_->logical_size_in_bytes()) {
    file_size_->set_logical_size_in_bytes(new_file_size);
  }
}

void FileSizeHolder::CommitTruncate(int64_t new_size, int64_t truncate_epoch) {
  MutexLock lock(&mutex_);
  // A held token means a write is still to be committed, and that commit could raise the size
  // again after the truncate.
  CHECK(eof_token_ == -1) << "Truncate was not executed with barrier";
  file_size_->set_logical_size_in_bytes(new_size);
  file_size_->set_truncate_epoch(truncate_epoch);
}

void FileSizeHolder::UpdateFileSize(const pbrpc::OSDWriteResponse& update, SizeSource source) {
  std::string warning;
  {
    MutexLock lock(&mutex_);
    FileSizeRecord& new_record = *update_record_;
    FileSizeRecordFromWriteResponse(update, &new_record);
    if (!file_size_initialized_) {
      file_size_->Swap(&new_record);
      file_size_initialized_ = true;
    } else if (CompareFileSizeRecords(&new_record, file_size_.get()) == 1) {
      // Both epochs must be present, since an absent one reads as 0 and would look like a
      // different epoch.
      if (!handle_concurrent_appends_ && source != SizeSource::kOwnTruncate &&
          new_record.has_truncate_epoch() && file_size_->has_truncate_epoch() &&
          new_record.truncate_epoch() != file_size_->truncate_epoch()) {
        // Logged after unlocking: nothing else is locked under this mutex.
        warning = "File " + global_file_id_ + " was truncated concurrently! Old size " +
                  rpc::MessageTextOneLine(*file_size_) +
                  ", new size: " + rpc::MessageTextOneLine(new_record);
      }
      file_size_->Swap(&new_record);
    }
    // Set even when the record was not adopted, so it tells the source of the latest update, not
    // of the held record.
    size_from_segment_ = source == SizeSource::kSegment;
  }
  if (!warning.empty()) {
    LOG(WARNING) << warning;
  }
}

void FileSizeHolder::SetFileSize(const pbrpc::OSDWriteResponse& update) {
  FileSizeRecord new_record;
  FileSizeRecordFromWriteResponse(update, &new_record);
  MutexLock lock(&mutex_);
  file_size_initialized_ = true;
  *file_size_ = std::move(new_record);
}

void FileSizeHolder::NotifySink(const pbrpc::OSDWriteResponse& update) {
  if (sink_ == nullptr) {
    return;
  }
  FileSizeRecord record;
  FileSizeRecordFromWriteResponse(update, &record);
  sink_->HandleNewFileSizeRecord(record);
}

void FileSizeHolder::NotifyFileSizeChanged() {
  if (sink_ != nullptr) sink_->NotifyFileSizeChanged();
}

// The mutex is free between the two steps, so another thread's update may come in between.
void FileSizeHolder::UpdateAndNotify(const pbrpc::OSDWriteResponse& update) {
  UpdateFileSize(update, FileSizeHolder::SizeSource::kStorageService);
  NotifySink(update);
}

FileSizeRecord FileSizeHolder::GetFileSizeRecord() {
  MutexLock lock(&mutex_);
  return *file_size_;
}

int64_t FileSizeHolder::GetLogicalSize() {
  MutexLock lock(&mutex_);
  return file_size_->logical_size_in_bytes();
}

int64_t FileSizeHolder::LengthOfObject(int64_t object_no) {
  MutexLock lock(&mutex_);
  return LengthOfObjectLocked(object_no);
}

bool FileSizeHolder::file_size_initialized() {
  MutexLock lock(&mutex_);
  return file_size_initialized_;
}

int32_t FileSizeHolder::eof_token_waiters() {
  MutexLock lock(&mutex_);
  return eof_token_waiters_;
}

bool FileSizeHolder::size_from_segment() {
  MutexLock lock(&mutex_);
  return size_from_segment_;
}

}  // namespace velmora

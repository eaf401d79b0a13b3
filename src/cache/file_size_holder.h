#pragma once

// The size of one stripe's storage file as the client knows it, kept inside
// that stripe's object cache: the logical size, the truncate epoch under
// which it was produced and the allocated sizes per device class.  The
// holder decides which of two size records is newer, serialises the writers
// of the last object (the EOF token: a write that may move the end of the
// file waits until no other such write is in flight) and hands updates to
// the stripe's FileSizeSink.
//
// Thread safety: every operation may run on any thread.  The holder's mutex
// is innermost in the cache: it is taken while cache and object mutexes are
// held, and nothing else is locked under it; the sink is called outside it.

#include <cstdint>
#include <memory>
#include <string>

#include "base/range.h"
#include "base/thread_annotations.h"
#include "cache/file_size_sink.h"
#include "schemas/file_size_record.h"
#include "threads/mutex.h"

namespace velmora {

// A storage service's size answer as a size record: size and epoch when
// present, and with an allocated size one allocated-size record that also
// carries the answer's device class.
inline void FileSizeRecordFromWriteResponse(const pbrpc::OSDWriteResponse& response,
                                            FileSizeRecord* record) {
  schemas::ToFileSizeRecord(response, record);
}

// A size record as a size answer: size and epoch when present, and the sum
// of the allocated sizes when above 0; no device class.
inline void FileSizeRecordToOSDWriteResponse(const FileSizeRecord& record,
                                             pbrpc::OSDWriteResponse* response) {
  schemas::ToSizeState(record, response);
}

// +1 when `a` is newer than `b`, -1 when older, 0 when neither.  A null
// record is absent and older than any present one.  The larger truncate
// epoch wins, then the larger size (absent fields count as 0); at equal
// epoch and size, `a` is newer when it carries allocated sizes that differ
// from those of `b` (this last step never answers -1).
int CompareFileSizeRecords(const FileSizeRecord* a, const FileSizeRecord* b);

class FileSizeHolder {
 public:
  // `object_size` must be positive; `sink` may be null and must outlive the
  // holder.  `global_file_id` names the file in messages.
  FileSizeHolder(int64_t object_size, std::string global_file_id, bool handle_concurrent_appends,
                 FileSizeSink* sink);
  ~FileSizeHolder();
  FileSizeHolder(const FileSizeHolder&) = delete;
  FileSizeHolder& operator=(const FileSizeHolder&) = delete;

  // Before a write of object `object_no` is sent: takes the EOF token when
  // the write may move the end of the file (the object is the partial last
  // one or lies beyond it), waiting without a limit while another object
  // holds it.  Returns the bytes of the object below the local size.  Only
  // after the size was initialised.  Every call ends with CommitWrite for
  // the same object, also when the write fails.
  int64_t PrepareWriteAndMaybeLockEofObject(int64_t object_no);
  // Ends a write of `range` within object `object_no`: releases the EOF
  // token when that object holds it and raises the size to the end of the
  // write.  A negative length only releases.
  void CommitWrite(int64_t object_no, Range range);
  // The result of a truncate.  The truncate must run with no write between
  // prepare and commit: a held EOF token ends the process.
  void CommitTruncate(int64_t new_size, int64_t truncate_epoch);

  // Where a size update comes from.
  enum class SizeSource {
    // An answer of the storage service.
    kStorageService,
    // The answer to the client's own truncate: its new epoch is no
    // concurrent truncate.
    kOwnTruncate,
    // Pushed down by the segment rather than answered by the service.
    kSegment,
  };
  // Adopts `update` when it is newer than the local record, or whatever it
  // is when no size was absorbed yet.  Adopting an update of another
  // truncate epoch logs that the file was truncated concurrently unless the
  // file handles concurrent appends or the update is the answer to the
  // client's own truncate.
  void UpdateFileSize(const pbrpc::OSDWriteResponse& update, SizeSource source);
  // Replaces the local record with `update`, newer or not.
  void SetFileSize(const pbrpc::OSDWriteResponse& update);
  // Hands `update` to the sink, adopted or not.
  void NotifySink(const pbrpc::OSDWriteResponse& update);
  // UpdateFileSize(update, false, false), then NotifySink(update).
  void UpdateAndNotify(const pbrpc::OSDWriteResponse& update);
  // Tells the sink that data was written without a size answer.
  void NotifyFileSizeChanged();

  FileSizeRecord GetFileSizeRecord();
  // The record's logical size, without a copy of the record.
  int64_t GetLogicalSize();
  // The bytes of object `object_no` below the local size.
  int64_t LengthOfObject(int64_t object_no);
  bool file_size_initialized();
  bool size_from_segment();
  // Writers waiting for the EOF token now.
  int32_t eof_token_waiters();

 private:
  // The local size, never below 0 whatever a peer reported.
  int64_t LocalSizeLocked() const REQUIRES(mutex_);
  int64_t LengthOfObjectLocked(int64_t object_no) const REQUIRES(mutex_);

  const int64_t object_size_;
  const std::string global_file_id_;
  const bool handle_concurrent_appends_;
  FileSizeSink* const sink_;
  Mutex mutex_;
  ConditionVariable eof_token_released_;
  // Held apart so that this header needs no generated code.
  const std::unique_ptr<FileSizeRecord> file_size_ PT_GUARDED_BY(mutex_);
  // Where an update's record is built and, when it wins, swapped with
  // file_size_: once both have their parts, an update allocates nothing.
  const std::unique_ptr<FileSizeRecord> update_record_ PT_GUARDED_BY(mutex_);
  bool file_size_initialized_ GUARDED_BY(mutex_) = false;
  // The object that holds the EOF token, -1 when none does.
  int64_t eof_token_ GUARDED_BY(mutex_) = -1;
  bool size_from_segment_ GUARDED_BY(mutex_) = false;
  int32_t eof_token_waiters_ GUARDED_BY(mutex_) = 0;
};

}  // namespace velmora

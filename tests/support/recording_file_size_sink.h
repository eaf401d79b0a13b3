#pragma once

// A FileSizeSink that keeps every size record handed up to it, for tests of
// the components that report sizes upward (file size holder, object cache,
// stripes).

#include <vector>

#include "base/thread_annotations.h"
#include "cache/file_size_sink.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "threads/mutex.h"

namespace velmora::testing_support {

class RecordingFileSizeSink : public FileSizeSink {
 public:
  bool NotifyFileSizeChanged() override { return true; }
  void HandleNewFileSizeRecord(const FileSizeRecord& record) override {
    MutexLock lock(&mutex_);
    records_.push_back(record);
  }
  std::vector<FileSizeRecord> records() {
    MutexLock lock(&mutex_);
    return records_;
  }
  // The logical sizes of the records, in order.
  std::vector<int64_t> sizes() {
    MutexLock lock(&mutex_);
    std::vector<int64_t> sizes;
    for (const FileSizeRecord& record : records_) sizes.push_back(record.logical_size_in_bytes());
    return sizes;
  }

 private:
  Mutex mutex_;
  std::vector<FileSizeRecord> records_ GUARDED_BY(mutex_);
};

}  // namespace velmora::testing_support

#pragma once

// Records what the journal sinks send, in place of the systemd journal,
// while the object lives.  Each record is its list of "FIELD=value" texts.

#include <sys/uio.h>

#include <string>
#include <vector>

#include "threads/mutex.h"
#include "util/journald_logger.h"

namespace velmora {

class ScopedJournalCapture {
 public:
  using Record = std::vector<std::string>;

  ScopedJournalCapture() {
    MutexLock lock(&State().mutex);
    State().records.clear();
    previous_ = JournaldLogger::SetSendFunctionForTesting(&Send);
  }
  ~ScopedJournalCapture() { JournaldLogger::SetSendFunctionForTesting(previous_); }
  ScopedJournalCapture(const ScopedJournalCapture&) = delete;
  ScopedJournalCapture& operator=(const ScopedJournalCapture&) = delete;

  std::vector<Record> records() {
    MutexLock lock(&State().mutex);
    return State().records;
  }
  // The MESSAGE field of every record, in order.
  std::vector<std::string> messages() {
    std::vector<std::string> result;
    for (const Record& record : records()) {
      for (const std::string& field : record) {
        if (field.rfind("MESSAGE=", 0) == 0) {
          result.push_back(field.substr(8));
        }
      }
    }
    return result;
  }

 private:
  struct Shared {
    Mutex mutex;
    std::vector<Record> records GUARDED_BY(mutex);
  };
  static Shared& State() {
    static Shared* const shared = new Shared();
    return *shared;
  }
  static int Send(const struct iovec* iov, int count) {
    Record record;
    for (int i = 0; i < count; ++i) {
      record.emplace_back(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    }
    MutexLock lock(&State().mutex);
    State().records.push_back(std::move(record));
    return 0;
  }

  JournaldLogger::SendFunction previous_;
};

}  // namespace velmora

#pragma once

// PrefetchIgnoreList: which calling processes may make the client pre-open
// files.  Tools that walk whole trees (backup, copy and scan programs) would
// make every directory look like a sequence worth prefetching; the client
// keeps a list of such program names and asks it, for the process behind an
// open, whether that open may trigger a prefetch.
//
// A process is known by the first word of its command line (up to the first
// NUL or blank, at most 128 bytes read), lower-cased: "RSYNC --x" and "rsync"
// are the same program, "/usr/bin/rsync" another.  Answers are kept per pid
// for 60 seconds (steady coarse clock), so a process is read at most once a
// minute and a pid that comes back with another program is read again
// within that time.  Expired answers are dropped when answers are stored, so
// that the table holds only the processes of about the last two minutes.
//
// Thread safety: any thread may ask.  Answers are read under the shared
// lock and stored under the exclusive one; two threads may compute the
// answer for one pid at once, and the later store wins.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace velmora {

class PrefetchIgnoreList {
 public:
  static constexpr int64_t kAnswerLifetimeS = 60;

  // The list of the comma-separated `names` (lower-cased, empty names
  // dropped); null when that leaves no name.
  static std::unique_ptr<PrefetchIgnoreList> FromText(const std::string& names);

  // `names` are compared as given: the caller lower-cases them.
  explicit PrefetchIgnoreList(std::vector<std::string> names);
  PrefetchIgnoreList(const PrefetchIgnoreList&) = delete;
  PrefetchIgnoreList& operator=(const PrefetchIgnoreList&) = delete;

  // False when the program of `pid` is on the list; true otherwise, also
  // for a process whose command line cannot be read.
  bool TriggersPrefetch(int32_t pid) EXCLUDES(mutex_);

  const std::vector<std::string>& names() const { return names_; }
  // The answers kept now.
  size_t answer_count() EXCLUDES(mutex_);

 private:
  struct Answer {
    int64_t stored_s = 0;
    bool triggers = true;
  };

  const std::vector<std::string> names_;
  ReaderWriterMutex mutex_;
  std::unordered_map<int32_t, Answer> answers_ GUARDED_BY(mutex_);
  // Steady coarse seconds of the last removal of expired answers.
  int64_t last_sweep_s_ GUARDED_BY(mutex_) = 0;
};

}  // namespace velmora

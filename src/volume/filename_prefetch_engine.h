#pragma once

// FilenamePrefetchEngine: recognises opens of files whose names differ only
// in a running number (frame_0001.exr, frame_0002.exr, ...) and pre-opens the
// next names of such a sequence.  The volume's configuration names the
// pattern: a regular expression (Perl syntax) and the capture group that
// holds the number.  Each sequence, keyed by (directory id, text before the
// number, text after it), is one DirectoryPrefetchEngine: the classic
// access-pattern detector sees the numbers as positions of objects of size
// one, and when it asks for a prefetch the sequence builds the names of the
// asked numbers and hands them to the caller's pre-open callback.  Idle
// sequences are dropped by the timer "FilenamePrefetchEngine GC".
//
// A name is ignored (no open ever fails because of the engine) when the
// expression does not match it, when the number's group did not take part,
// when the match does not start at the name's first byte, when the search
// gives up (the regex library's complexity limit), and when the name is
// longer than 255 bytes (which bounds the search's cost): the expression
// comes from the volume configuration, not from us.
//
// Thread safety: every public operation may run on any thread.  The
// expression and its group index are one immutable object replaced
// atomically.  All work on one sequence runs under the lock of its map
// stripe, the detector's mutex nested inside: the pre-open callback runs
// under both and must only queue the pre-opens.  A completion report for a
// sequence must come from another thread than its callback.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/access_pattern.h"
#include "base/range.h"
#include "base/types.h"
#include "file/volume_handle_interface.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "threads/concurrent_hashmap.h"

namespace velmora {

class PatternDetector;
class RegisteredTimer;

// One name sequence of one directory.
class DirectoryPrefetchEngine {
 public:
  using PrefetchCallback = VolumeHandleInterface::PrefetchCallback;

  DirectoryPrefetchEngine(file_id_t directory_id, std::string prefix, std::string suffix);
  // Removes the horizon samples of its windows.
  ~DirectoryPrefetchEngine();
  DirectoryPrefetchEngine(const DirectoryPrefetchEngine&) = delete;
  DirectoryPrefetchEngine& operator=(const DirectoryPrefetchEngine&) = delete;

  // An application opened the member `number` whose number text began with
  // '0' (`zero_padded`) and had `digits` characters.  The detector is made
  // at the first call.
  void RecordOpen(file_id_t directory_id, int64_t number, bool zero_padded, int32_t digits,
                  const PrefetchCallback& prefetch_cb);
  // The pre-open of `number` completed.
  void RecordPrefetchDone(int64_t number);
  // Builds the names of [range.Begin(), range.End()) (stopping at the
  // largest int64), hands them to `prefetch_cb` (required) and returns
  // their number; 0 for an empty range.
  int64_t PrefetchSequenceNumber(file_id_t directory_id, const Range& range,
                                 const PrefetchCallback& prefetch_cb);
  // The detector's report of window `window`.
  void OnHorizonChange(int32_t window, AccessPattern pattern, int32_t horizon);

  int64_t last_access_s() const { return last_access_s_; }
  bool has_detector() const { return detector_ != nullptr; }
  const std::string& prefix() const { return prefix_; }
  const std::string& suffix() const { return suffix_; }

 private:
  std::shared_ptr<PatternDetector> detector_;
  const file_id_t dir_id_;
  const std::string prefix_;
  const std::string suffix_;
  int64_t last_access_s_ = 0;
  bool zero_padded_ = false;
  int32_t digits_ = 0;
  std::vector<int32_t> horizons_;
};

class FilenamePrefetchEngine {
 public:
  using PrefetchCallback = VolumeHandleInterface::PrefetchCallback;
  // (directory id, prefix, suffix).
  using Key = std::tuple<file_id_t, std::string, std::string>;

  // Throws boost::regex_error when the expression does not compile or is
  // too long (UpdateConfiguration).
  // Schedules the collection timer on the default timer.
  explicit FilenamePrefetchEngine(const pbrpc::VolumePrefetchConfiguration& configuration);
  // Cancels the timer and drops every sequence.
  ~FilenamePrefetchEngine();
  FilenamePrefetchEngine(const FilenamePrefetchEngine&) = delete;
  FilenamePrefetchEngine& operator=(const FilenamePrefetchEngine&) = delete;

  // A new expression and group; an expression that does not compile, or
  // that is longer than 128 bytes (which bounds the cost of a search),
  // throws boost::regex_error and leaves the previous one in force.
  // Sequences are kept.
  void UpdateConfiguration(const pbrpc::VolumePrefetchConfiguration& configuration);
  // With `prefetch_done` false: an application opened `name` in
  // `directory_id` (nothing is recorded without a callback).  With it true:
  // the pre-open of `name` completed.
  void RecordFileOpen(file_id_t directory_id, std::string_view name, bool prefetch_done,
                      const PrefetchCallback& prefetch_cb);
  // Erases the sequences idle for longer than
  // "filename_prefetch_gc_threshold_s"; returns how many.
  int64_t CollectGarbage();

  pbrpc::VolumePrefetchConfiguration configuration() const;
  int64_t sequence_count() const { return engines_.Size(); }

 private:
  struct Expression;
  struct KeyHash {
    size_t operator()(const Key& key) const;
  };

  std::atomic<std::shared_ptr<const Expression>> expression_;
  ConcurrentHashmap<Key, std::unique_ptr<DirectoryPrefetchEngine>, KeyHash> engines_;
  std::shared_ptr<RegisteredTimer> gc_timer_;
};

}  // namespace velmora

#pragma once

// PatternDetectorStatus: what the open-file table asks of a file's
// access-pattern detector.  The detector lives in the file layer above the
// table, which holds it only through a weak reference
// (OpenFileInfo::SetPatternDetector), so a detector that is gone is simply
// not shown.

#include <nlohmann/json_fwd.hpp>

namespace velmora {

class PatternDetectorStatus {
 public:
  virtual ~PatternDetectorStatus() = default;

  // The detector's state for the status pages, built under the detector's
  // own lock: null when there is nothing to report, else an object with the
  // optional members "write_sync_percent" (integer) and
  // "write_sync_interleaved" ("undecided", "interleaved" or "unsynced"), and
  // "streams" once a file handle has stream state: {"read": {...},
  // "write": {...}}, each keyed by the file handle in decimal, whose value
  // is the array of that handle's streams (or null).  The table calls it
  // while it holds the open-file record's mutex: the detector must not call
  // back into the table from it.
  virtual nlohmann::json GetStatusJson() = 0;
};

}  // namespace velmora

#pragma once

// FileSizePollLimiter: whether a stat call on an open file may ask the
// storage services for the file's current size.  Each poll costs one storage
// request per stripe, and stat calls come in bursts (a shell's ls, a build's
// dependency scan), so polling waits until the file has been open for a
// grace time and has seen a few stat calls, and then happens at most once
// per interval.  The tunables "update_open_file_size_grace_ms",
// "update_open_file_size_after_stats" and "update_open_file_size_interval_ms"
// are read at each call.
//
// Thread safety: ShouldPoll may run on many threads at once; it takes no
// lock (the count and the last poll are atomics).

#include <atomic>
#include <cstdint>

namespace velmora {

class FileSizePollLimiter {
 public:
  // The grace time starts now (system coarse clock).
  FileSizePollLimiter();
  FileSizePollLimiter(const FileSizePollLimiter&) = delete;
  FileSizePollLimiter& operator=(const FileSizePollLimiter&) = delete;

  // Counts one stat call; true when it may poll, which starts a new
  // interval.
  bool ShouldPoll();

 private:
  const int64_t created_ms_;
  std::atomic<int64_t> stat_calls_{0};
  std::atomic<int64_t> last_poll_ms_{0};
};

}  // namespace velmora

#pragma once

// LatencyLog: start and end times of single operations of one component,
// written as CSV lines ("start_ns,end_ns,latency_ns" plus the caller's
// columns) to "<latency_log_dir>/<component>.csv".
//
// Recording never touches the file: entries are queued in memory from any
// thread and written in one pass when the log is destroyed (process-wide
// logs at normal exit, per-connection logs with their connection).  A log has
// a switch, read at every use; while it is off, recording costs one flag test
// and callers build no text:
//
//   static LatencyLog ops_log("lowlevel_operations", "operation,inode,offset,size",
//                             &enable_latency_log_lowlevel_operations);
//   LatencyLog::Scope scope(&ops_log, ops_log.IsEnabled() ? Describe(op) : "");
//
// At most "latency_log_max_entries" entries wait in memory per log; further
// records are dropped and counted, and the count is logged when the log is
// written.  The component name is made safe for a file name: characters
// outside [A-Za-z0-9._-] become '_' and ".." never survives, so a name built
// from a host or a peer cannot leave the directory.  The file is opened
// without following a symbolic link in its place.
//
// Thread safety: Record, IsEnabled and Scope run on any thread without a lock
// of the log.  No thread may record once destruction has begun; the thread
// that destroys the log writes the file.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/global_constant.h"

namespace velmora {

template <typename T>
class ShardedQueue;

// The switches of the system's latency logs; all off by default.
extern GlobalConstant<bool> enable_latency_log_lowlevel_operations;
extern GlobalConstant<bool> enable_latency_log_retry_context;
extern GlobalConstant<bool> enable_latency_log_rpc_connection_handle;

class LatencyLog {
 public:
  struct Entry {
    int64_t start_ns = 0;
    int64_t end_ns = 0;
    std::string text;
  };

  // Times one operation on the caller's stack: the start when the scope is
  // made (only while the log is enabled), the end when it goes.
  class Scope {
   public:
    Scope(LatencyLog* log, std::string text);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    // The text the record will carry, in place of the one given at the
    // start (an operation that learns its result's name on the way).
    void ReplaceText(std::string text) { text_ = std::move(text); }

   private:
    LatencyLog* const log_;
    int64_t start_ns_ = -1;
    std::string text_;
  };

  // Always on.
  LatencyLog(std::string component, std::string column_header);
  // Follows the tunable's current value; `on` must outlive the log.
  LatencyLog(std::string component, std::string column_header, const GlobalConstant<bool>* on);
  // Follows a flag of the caller's; `on` must outlive the log.
  LatencyLog(std::string component, std::string column_header, const std::atomic<bool>* on);
  // Writes the queued entries (see the class comment).
  ~LatencyLog();
  LatencyLog(const LatencyLog&) = delete;
  LatencyLog& operator=(const LatencyLog&) = delete;

  bool IsEnabled() const;

  // Queues (start_ns, end_ns, text) while the log is enabled.  A C string's
  // text ends at its first NUL.
  void Record(int64_t start_ns, int64_t end_ns, const std::string& text);
  void Record(int64_t start_ns, int64_t end_ns, const char* text);

  // Entries refused since construction because the log was full.
  int64_t dropped_entries() const { return dropped_.load(std::memory_order_relaxed); }
  const std::string& file_name() const { return file_name_; }

 private:
  // At most one switch; none means always on.
  LatencyLog(std::string component, std::string column_header,
             const GlobalConstant<bool>* constant_switch, const std::atomic<bool>* flag_switch);

  void Flush();
  // Creates the directory, opens the file (truncating it) and writes the
  // header line; false, with an Error log, when either fails.
  bool OpenFile();

  const std::string component_;
  const std::string column_header_;
  const std::string file_name_;  // the safe component name + ".csv"
  const GlobalConstant<bool>* const constant_switch_ = nullptr;
  const std::atomic<bool>* const flag_switch_ = nullptr;
  std::unique_ptr<ShardedQueue<Entry>> entries_;
  std::atomic<int64_t> queued_{0};
  std::atomic<int64_t> dropped_{0};
  // Written by the destroying thread only.
  struct File;
  std::unique_ptr<File> file_;
};

// The file name a component's log is written to: characters outside
// [A-Za-z0-9._-] become '_', every ".." becomes "__", then ".csv".
std::string LatencyLogFileName(const std::string& component);

}  // namespace velmora

/*
 * Holds timed entries in a sharded in-memory queue and turns them into one CSV file when the log's
 * destructor runs. Record claims a slot in queued_ before it pushes, and Flush gives one back for
 * each entry it pops, so the counter bounds memory without a lock. The file is opened only after a
 * first entry has been popped, so a log that recorded nothing leaves the disk untouched. Recording
 * must have ended before destruction starts, because Flush uses file_ without synchronization and
 * the queue goes away with the log.
 */
#include "util/latency_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <utility>

#include "base/system.h"
#include "base/text.h"
#include "threads/sharded_queue.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora {

// A log keeps only the address of its switch and reads it at each use, so a change also reaches
// logs that already exist.
GlobalConstant<bool> enable_latency_log_lowlevel_operations(
    "enable_latency_log_lowlevel_operations", false,
    "Enable latency log for component lowlevel_operations");
GlobalConstant<bool> enable_latency_log_retry_context(
    "enable_latency_log_retry_context", false, "Enable latency log for component retry_context");
GlobalConstant<bool> enable_latency_log_rpc_connection_handle(
    "enable_latency_log_rpc_connection_handle", false,
    "Enable latency log for component rpc_connection_handle");

namespace {

// Both tunables are read when a log is written, which for process-wide logs
// happens during static destruction.  Made on first use (and at start, so
// that options can set them), they outlive every log constructed after them,
// and every log makes sure of that in its constructor.
GlobalConstant<std::string>& LatencyLogDir() {
  static GlobalConstant<std::string> latency_log_dir("latency_log_dir", "latency_logs",
                                                     "Directory to store latency log information");
  return latency_log_dir;
}

// An enabled log keeps every record in memory until it is destroyed; this
// bounds what one log may hold (about 100 bytes per entry).
GlobalConstant<int64_t>& LatencyLogMaxEntries() {
  static GlobalConstant<int64_t> latency_log_max_entries(
      "latency_log_max_entries", 1000000,
      "Most entries one latency log keeps in memory before it drops further records");
  return latency_log_max_entries;
}

// Binding these references runs both functions during static initialization, which registers the
// tunables even if no log is ever constructed.
[[maybe_unused]] const GlobalConstant<std::string>& latency_log_dir_at_start = LatencyLogDir();
[[maybe_unused]] const GlobalConstant<int64_t>& latency_log_max_entries_at_start =
    LatencyLogMaxEntries();

// Plain ASCII ranges, unlike isalnum, do not depend on the locale. The test works on bytes, so a
// two-byte UTF-8 letter ends up as "__".
bool IsSafeFileNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

std::string LatencyLogFileName(const std::string& component) {
  std::string name = component;
  std::replace_if(
      name.begin(), name.end(), [](char c) { return !IsSafeFileNameCharacter(c); }, '_');
  // Component names carry host names and ports of peers; a name must never
  // climb out of the log directory.
  for (size_t at = name.find(".."); at != std::string::npos; at = name.find("..", at)) {
    // The replacement adds no dots, so it cannot form a new pair and searching on from the same
    // place is enough: "..." becomes "__.". Different components can map to one file name.
    name.replace(at, 2, "__");
  }
  return name + ".csv";
}

struct LatencyLog::File {
  FILE* stream = nullptr;
  ~File() {
    if (stream != nullptr) {
      fclose(stream);
    }
  }
};

LatencyLog::LatencyLog(std::string component, std::string column_header)
    : LatencyLog(std::move(component), std::move(column_header), nullptr, nullptr) {}

LatencyLog::LatencyLog(std::string component, std::string column_header,
                       const GlobalConstant<bool>* on)
    : LatencyLog(std::move(component), std::move(column_header), on, nullptr) {
  // With both switch pointers null the log would count as always on, so a null switch is refused
  // here instead of silently enabling the log.
  CHECK(on != nullptr);
}

LatencyLog::LatencyLog(std::string component, std::string column_header,
                       const std::atomic<bool>* on)
    : LatencyLog(std::move(component), std::move(column_header), nullptr, on) {
  CHECK(on != nullptr);
}

LatencyLog::LatencyLog(std::string component, std::string column_header,
                       const GlobalConstant<bool>* constant_switch,
                       const std::atomic<bool>* flag_switch)
    : component_(std::move(component)),
      column_header_(std::move(column_header)),
      file_name_(LatencyLogFileName(component_)),
      constant_switch_(constant_switch),
      flag_switch_(flag_switch),
      entries_(std::make_unique<ShardedQueue<Entry>>(10 * std::max(1, GetNumberOfCpus()))) {
  // Function statics are destroyed in reverse order of their completed construction. Touching them
  // before this constructor ends keeps them usable in the destructor of a static log.
  LatencyLogDir();
  LatencyLogMaxEntries();
}

LatencyLog::~LatencyLog() { Flush(); }

bool LatencyLog::IsEnabled() const {
  if (constant_switch_ != nullptr) {
    return constant_switch_->Get();
  }
  if (flag_switch_ != nullptr) {
    // Relaxed order is enough because the flag publishes no other data; a thread may notice a
    // change slightly late.
    return flag_switch_->load(std::memory_order_relaxed);
  }
  return true;
}

void LatencyLog::Record(int64_t start_ns, int64_t end_ns, const std::string& text) {
  if (!IsEnabled()) {
    return;
  }
  const int64_t limit = LatencyLogMaxEntries().Get();
  // Adding first and undoing on refusal keeps two threads from both taking the last slot. With a
  // limit of 3, the fourth record sees 3, takes its claim back and counts as dropped.
  if (queued_.fetch_add(1, std::memory_order_relaxed) >= limit) {
    queued_.fetch_sub(1, std::memory_order_relaxed);
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // A text from a C string ends at its first NUL; keep the same for strings.
  const size_t nul = text.find('\0');
  entries_->Push(Entry{start_ns, end_ns, nul == std::string::npos ? text : text.substr(0, nul)});
}

void LatencyLog::Record(int64_t start_ns, int64_t end_ns, const char* text) {
  // Tested before the string is built, so a disabled log costs no allocation. A null text is
  // recorded as empty.
  if (!IsEnabled()) {
    return;
  }
  Record(start_ns, end_ns, std::string(text == nullptr ? "" : text));
}

bool LatencyLog::OpenFile() {
  const std::string directory = LatencyLogDir().Get();
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  // The outcome is judged by whether the directory exists now, not by the result of the creation,
  // which also returns false for a directory that was already there.
  if (!std::filesystem::is_directory(directory, error)) {
    LOG(ERROR) << "Failed to create dir " << directory;
    return false;
  }
  const std::string path = directory + "/" + file_name_;
  // No symbolic link is followed in the file's place: the directory may be
  // shared, and the log must not overwrite whatever a link points to.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    LOG(ERROR) << "Could not open latency log " << path << ": " << ErrnoToString(errno);
    return false;
  }
  FILE* stream = fdopen(fd, "w");
  if (stream == nullptr) {
    LOG(ERROR) << "Could not open latency log " << path << ": " << ErrnoToString(errno);
    // Until fdopen succeeds the descriptor belongs to this function; afterwards the fclose in
    // ~File closes it.
    close(fd);
    return false;
  }
  // Every line reaches the file once it is complete.
  setvbuf(stream, nullptr, _IOLBF, 0);
  // Set only once the stream is usable, so a null file_ means "not open" to Flush.
  file_ = std::make_unique<File>();
  file_->stream = stream;
  fputs("start_ns,end_ns,latency_ns", stream);
  if (!column_header_.empty()) {
    fputc(',', stream);
    fputs(column_header_.c_str(), stream);
  }
  fputc('\n', stream);
  std::cout << "Opened latency log " << path << std::endl;
  return true;
}

void LatencyLog::Flush() {
  Entry entry;
  bool open_failed = false;
  int64_t lost = 0;
  while (entries_->TryPop(&entry)) {
    queued_.fetch_sub(1, std::memory_order_relaxed);
    // Opening is tried once per flush. After a failure the loop still drains the queue, so that
    // the lost entries can be counted.
    if (file_ == nullptr && !open_failed) {
      open_failed = !OpenFile();
    }
    if (open_failed) {
      ++lost;
      continue;
    }
    fprintf(file_->stream, "%lld,%lld,%lld", static_cast<long long>(entry.start_ns),
            static_cast<long long>(entry.end_ns),
            static_cast<long long>(entry.end_ns - entry.start_ns));
    // The text is written unquoted, so its commas separate the caller's columns. An empty text
    // adds no trailing comma: 300 to 301 gives "300,301,1".
    if (!entry.text.empty()) {
      fputc(',', file_->stream);
      fwrite(entry.text.data(), 1, entry.text.size(), file_->stream);
    }
    fputc('\n', file_->stream);
  }
  // Line buffering writes during the loop, so an earlier failure shows only in ferror, while the
  // last fflush could still succeed.
  if (file_ != nullptr && (ferror(file_->stream) != 0 || fflush(file_->stream) != 0)) {
    LOG(ERROR) << "Could not write latency log " << LatencyLogDir().Get() << "/" << file_name_;
  }
  file_.reset();
  if (lost > 0) {
    LOG(ERROR) << "Latency log " << file_name_ << " lost " << lost
               << " entries because its file could not be opened";
  }
  const int64_t dropped = dropped_.load(std::memory_order_relaxed);
  // Reported even when no file was opened, as with a limit of 0, where each record is refused.
  if (dropped > 0) {
    LOG(WARNING) << "Latency log " << file_name_ << " dropped " << dropped
                 << " entries beyond its bound of " << LatencyLogMaxEntries().Get() << " entries";
  }
}

LatencyLog::Scope::Scope(LatencyLog* log, std::string text) : log_(log), text_(std::move(text)) {
  if (log_->IsEnabled()) {
    start_ns_ = GetClock()->GetSteadyTimeNs();
  }
}

LatencyLog::Scope::~Scope() {
  // A start of -1 means the log was off when the scope began. Both ends must find it enabled, or a
  // record would carry a meaningless start time.
  if (start_ns_ != -1 && log_->IsEnabled()) {
    log_->Record(start_ns_, GetClock()->GetSteadyTimeNs(), text_);
  }
}

}  // namespace velmora

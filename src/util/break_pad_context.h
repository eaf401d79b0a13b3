#pragma once

// The process-wide crash-handling context: whether crash dumps are taken at
// all, the dump directory, the crash handler over our crash-dump writer
// (util/crash_dump_writer.h), dumps on demand, and the facts about this
// client that every dump's support part reports.
//
// The program's entry creates one BreakPad and calls InitBreakpad on it
// early in start-up; it lives until `main` returns.  The client object fills
// the facts with the setters.  Crash handling is enabled only in release
// builds and when "VELMORA_DISABLE_BREAKPAD" is not set; on-demand dumps
// work either way.
//
// Thread safety: InitBreakpad and SetSupportSectionWriter run before other
// threads use the context.  The setters may run on any thread at any time:
// each publishes a new immutable facts record with one atomic store, and
// readers (a support part written on a crash, in a dumper process, or on a
// status-page thread) load the current record without a lock.  Records
// replaced stay alive with the context, so a reader's reference never
// dangles.  WriteMinidump and CreateDump may run on any thread.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "threads/mutex.h"
#include "util/crash_dump_writer.h"
#include "util/minidump_upload.h"

namespace velmora {

class StatusServer;

// What the client object tells the context about itself.
struct CrashContextFacts {
  // The client's status server (not owned), the source of the status-page
  // sections; null until set and again once the client object is gone.
  StatusServer* status_server = nullptr;
  std::string hostname;
  std::string client_uuid;
  std::string cluster_uuid;
  std::string mount_point;
  // The distribution's name, taken when the context is made.
  std::string os_name;
  // The basic information line of a dump (util/support_dump.h) before and
  // after the time of writing, rendered with every record: a dumper writes
  // it without allocating.
  std::string basic_information_before_time;
  std::string basic_information_after_time;
};

class BreakPad {
 public:
  // An uninitialised context: setters and on-demand dumps work, nothing is
  // installed until InitBreakpad.
  BreakPad();
  // Removes the signal handlers if InitBreakpad installed them.
  ~BreakPad();
  BreakPad(const BreakPad&) = delete;
  BreakPad& operator=(const BreakPad&) = delete;

  // Each replaces one fact (see the thread-safety note above).
  void SetStatusServer(StatusServer* status_server);
  void SetHostname(std::string hostname);
  void SetClientUuid(std::string client_uuid);
  void SetMountPoint(std::string mount_point);
  void SetClusterUuid(std::string cluster_uuid);
  // The registry's switch for uploads of old dumps; it cannot allow what
  // InitBreakpad's `upload_allowed` refused.
  void SetMinidumpUploadEnabled(bool enabled);

  // The current facts, valid while the context lives.
  const CrashContextFacts& facts() const;
  bool minidump_upload_enabled() const { return minidump_upload_enabled_.load(); }
  // Whether the program allows uploads at all (InitBreakpad's argument).
  bool upload_allowed() const { return upload_allowed_; }
  // Empty when crash handling is not enabled and the caller gave none.
  const std::string& dump_directory() const { return dump_directory_; }
  // Whether this context's crash handler is installed (a newer context's
  // may be handling crashes for now: see InitBreakpad).
  bool catches_signals() const { return handler_id_.has_value(); }

  // Replaces the writer of every dump's support part (by default
  // WriteSupportDump, util/support_dump.h), before InitBreakpad.  It runs in
  // the dumper process on a crash and on the asking thread otherwise.
  void SetSupportSectionWriter(SupportSectionWriter writer);
  // Where InitBreakpad's upload of old dumps sends them (util/minidump_upload.h);
  // before InitBreakpad.  Without it nothing is uploaded.
  void SetMinidumpUploadSettings(MinidumpUploadSettings settings);
  // The upload of old dumps, made by InitBreakpad (null before).
  MinidumpUpload* minidump_upload() const { return minidump_upload_.get(); }

  // An on-demand dump: into the dump directory (created mode 0700 with its
  // parents if missing), or, without one, into the private directory
  // (PrivateDumpDirectory) with an Error line naming the file.
  void WriteMinidump();

 private:
  friend void InitBreakpad(BreakPad* context, const std::string& dump_directory,
                           bool upload_allowed, bool catch_signals,
                           std::function<void()> on_dump_written);
  friend void CreateDump(BreakPad* context, const std::string& path, int fd);

  void Publish(const std::function<void(CrashContextFacts*)>& change);
  // In the dumper of a crash (`in_crash`) or on the asking thread.
  void WriteSupportSections(int fd, bool in_crash) const;
  void RunDumpWritten() const;

  bool initialized_ = false;
  std::string dump_directory_;
  std::optional<CrashHandlerId> handler_id_;
  // Run after every crash, once the dumper has ended.
  std::function<void()> on_dump_written_;
  SupportSectionWriter support_writer_;
  bool upload_allowed_ = false;
  std::atomic<bool> minidump_upload_enabled_{false};
  MinidumpUploadSettings upload_settings_;
  // Destroyed first: it waits for a running scan.
  std::unique_ptr<MinidumpUpload> minidump_upload_;

  Mutex facts_mutex_;
  std::vector<std::unique_ptr<const CrashContextFacts>> facts_records_ GUARDED_BY(facts_mutex_);
  std::atomic<const CrashContextFacts*> facts_{nullptr};
};

// Whether crash handling is enabled: not when "VELMORA_DISABLE_BREAKPAD" is
// set (to anything, also empty) and not in a development build; each case
// says so at Info.  A development build enables it (for tests of whole
// programs) when "VELMORA_CRASH_HANDLING_IN_TRUNK_BUILD" is "1"; a release
// build ignores that variable.
bool IsBreakpadEnabled();

// Initialises the context once.  It makes the upload of old dumps (which
// works whether or not crash handling is enabled).  When crash handling is
// enabled, an empty dump directory becomes the default one, the directory and
// its parents are created (mode 0700) and, with `catch_signals`, the crash
// handler is installed with `on_dump_written` as its crash callback (it runs
// after every crash, before the process ends; not after on-demand dumps).
//
// Contexts nest: while another context's handler is installed (a program's
// `main` holds one, then a library it calls makes its own), this one's takes
// over crashes (its directory, its facts, its callback) and gives them back
// to the other when it is destroyed, in whichever order the two go.
void InitBreakpad(BreakPad* context, const std::string& dump_directory, bool upload_allowed,
                  bool catch_signals, std::function<void()> on_dump_written);

// Writes a dump of the running process now: into `fd` (> 0) from its current
// position, or else into a new file in the directory `path`.  Neither is
// fatal.  Failures are logged, not returned.
void CreateDump(BreakPad* context, const std::string& path, int fd);

// Creates `directory` and its missing parents with mode 0700; empty, or why
// it could not be made.
std::string MakeDumpDirectory(const std::string& directory);

// The temporary directory plus "velmora-" and the effective uid, created
// mode 0700 if missing and checked to be a directory (not a symbolic link)
// owned by us with mode 0700; the path, or why it may not be used.
std::expected<std::string, std::string> PrivateDumpDirectory();

// A new dump file in `directory`: a fresh random UUID and ".dmp", created
// O_EXCL | O_NOFOLLOW with mode 0600.  With `require_private` the directory
// is checked as PrivateDumpDirectory checks it, on the descriptor the file
// is created through.  The caller closes `fd`.
struct DumpFile {
  int fd = -1;
  std::string path;
};
std::expected<DumpFile, std::string> CreateDumpFile(const std::string& directory,
                                                    bool require_private);

namespace internal {
// Makes IsBreakpadEnabled treat this build as a release build while it lives:
// the only way tests enable crash handling.
class ScopedReleaseBuildForTesting {
 public:
  ScopedReleaseBuildForTesting();
  ~ScopedReleaseBuildForTesting();
  ScopedReleaseBuildForTesting(const ScopedReleaseBuildForTesting&) = delete;
  ScopedReleaseBuildForTesting& operator=(const ScopedReleaseBuildForTesting&) = delete;
};
}  // namespace internal

}  // namespace velmora

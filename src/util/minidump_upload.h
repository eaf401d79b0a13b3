#pragma once

// The upload of crash dumps of former runs to an object store.
//
// A few minutes after start and then every half hour, a scan looks into the
// dump directory.  Every dump (".dmp") between five minutes and thirty days
// old is sent with a browser-style HTML form POST signed with AWS Signature
// Version 4 (the policy names the one object key and expires an hour after
// the request), over HTTPS only, and renamed to "<name>.processed" once the
// store answered 204.  A dump whose upload failed stays and is tried again
// at the next scan.  Clients sharing a dump directory keep from sending one
// dump twice at once with an exclusive flock on it.
//
// The store is named by six options of the option set (none has a built-in
// value; MinidumpUploadSettings): without the five required ones nothing is
// uploaded, which one Info line says.  The secret access key is never
// logged or shown.
//
// A transfer has limits (30 s to connect, aborted below 1 KiB/s for a
// minute, 15 minutes in all), so a stalled store cannot hold the scans up
// for ever, and it is polled at least every 100 ms, so that destroying the
// upload ends a running transfer within about that time.
//
// Thread safety: SetUploadEnabled may be called from any thread at any time.
// Scans run on the default executor, one at a time; the destructor waits for
// a running one.  ScanMinidumpDirectory may also be called directly (tests),
// but not while a timer-started scan runs.

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "base/thread_annotations.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"

namespace velmora {

class Options;
class RegisteredTimer;

// Where dumps go: an object store's browser-upload endpoint.
struct MinidumpUploadSettings {
  // "minidump_upload.url": the HTTPS URL of the bucket's upload endpoint.
  std::string url;
  // "minidump_upload.bucket", in the policy's bucket condition.
  std::string bucket;
  // "minidump_upload.access_key_id", first part of the credential.
  std::string access_key_id;
  // "minidump_upload.secret_access_key": the start of the signing key chain.
  std::string secret_access_key;
  // "minidump_upload.region", of the credential scope and the signing key.
  std::string region;
  // "minidump_upload.ca_file" (optional): the CA certificates (PEM) that
  // the store's certificate is checked against instead of the system's.
  std::string ca_file;

  // Why these settings cannot be used (the names of the missing settings, or
  // a URL that is not HTTPS); empty when they can.  Never holds a value.
  std::string Problem() const;
};

// The six options' values.
MinidumpUploadSettings MinidumpUploadSettingsFromOptions(const Options& options);

// The times and limits of the scans and transfers; tests shorten them.
struct MinidumpUploadTiming {
  int64_t first_scan_delay_ms = 300'000;
  int64_t scan_period_ms = 1'800'000;
  int64_t connect_timeout_s = 30;
  // A transfer slower than this many bytes a second for low_speed_time_s
  // is aborted.
  int64_t low_speed_bytes_per_s = 1024;
  int64_t low_speed_time_s = 60;
  int64_t transfer_timeout_s = 900;
};

class MinidumpUpload {
 public:
  // Nothing is ever scanned in a development build (unless
  // CrashHandlingSwitchedOnInTrunkBuild), with
  // "VELMORA_DISABLE_MINIDUMP_UPLOAD" set (to anything) or when libcurl did
  // not start; each case says so at Info (Error for libcurl).  Otherwise
  // the first scan is due `timing.first_scan_delay_ms` from now.  An empty
  // `dump_directory` is the default one (DefaultDumpDirectory).  Dumps
  // are sent only while `upload_allowed` (the program's permission) and the
  // switch of SetUploadEnabled (initially on) both allow it.
  MinidumpUpload(std::string dump_directory, bool upload_allowed, MinidumpUploadSettings settings,
                 MinidumpUploadTiming timing = {});
  // Stops the timer, interrupts a running transfer and waits for the scan.
  ~MinidumpUpload();
  MinidumpUpload(const MinidumpUpload&) = delete;
  MinidumpUpload& operator=(const MinidumpUpload&) = delete;

  // The registry's switch.  It cannot allow what the program refused.
  void SetUploadEnabled(bool enabled);

  // One scan of the dump directory, on the calling thread: the gauges, the
  // "Found minidump" lines until a first scan has ended, and the uploads.
  void ScanMinidumpDirectory();

  // Whether a scan would send dumps now: allowed by the program and by the
  // switch, with usable settings.
  bool sends_dumps() const {
    return upload_allowed_ && upload_enabled_.load() && settings_problem_.empty();
  }
  const std::string& dump_directory() const { return dump_directory_; }
  // Whether scans are scheduled (uploads are possible in this process).
  bool scans_scheduled() const { return check_timer_ != nullptr; }
  // The timer of the scans (null when none are scheduled), for tests that
  // run it by hand.
  const std::shared_ptr<RegisteredTimer>& check_timer() const { return check_timer_; }

 private:
  // The timer's callback: starts a scan on the default executor unless one
  // runs, and reschedules.
  void OnCheckTimer();
  // One POST of the dump open at `fd`; true when the store took it.
  bool UploadMinidump(int fd, const std::string& path, const std::string& mtime_text);
  // Handles one ".dmp" entry of a scan that passed the age check.
  void HandleDump(const std::string& path, const std::string& mtime_text);
  int64_t CountFilesWithExtension(const std::string& extension) const;
  bool ShuttingDown();
  // Waits up to `ms` or until shutdown.
  void PauseUnlessShutdown(int64_t ms);

  std::string dump_directory_;
  const bool upload_allowed_;
  const MinidumpUploadSettings settings_;
  // Settings().Problem(), taken at construction.
  const std::string settings_problem_;
  const MinidumpUploadTiming timing_;
  std::shared_ptr<RegisteredTimer> check_timer_;
  ReferenceCount running_scans_;
  Mutex mutex_;
  ConditionVariable shutdown_cv_;
  bool shutdown_ GUARDED_BY(mutex_) = false;
  std::atomic<bool> log_found_dumps_{true};
  std::atomic<bool> upload_enabled_{true};
  // Uploaded dumps whose renaming failed: not sent again by this process.
  std::set<std::string> rename_failed_ GUARDED_BY(mutex_);
};

// The default dump directory: the home directory (GetHomeDirectory) joined
// with ".velmora" and "minidumps".
std::string DefaultDumpDirectory();

// The AWS Signature Version 4 of a browser POST policy for the service "s3":
// HMAC-SHA256 of the encoded policy with the key chained from "AWS4" +
// secret over the date stamp (YYYYMMDD), the region, "s3" and
// "aws4_request"; 64 lowercase hexadecimal digits.
std::string SignS3Policy(const std::string& secret_access_key, const std::string& date_stamp,
                         const std::string& region, const std::string& encoded_policy);

// Whether "VELMORA_CRASH_HANDLING_IN_TRUNK_BUILD" is "1": a development
// build then handles crashes and uploads old dumps as a release build does
// (tests of whole programs; off by default, ignored by release builds).
bool CrashHandlingSwitchedOnInTrunkBuild();

// When the first scan of a process is due: "minidump_upload_first_scan_delay_ms"
// (five minutes by default) from the upload's construction.
int64_t FirstMinidumpScanDelayMs();

namespace internal {
// Lets MinidumpUpload schedule scans in a development build while it lives:
// the only way tests reach the timer.
class ScopedMinidumpUploadInDevelopmentBuild {
 public:
  ScopedMinidumpUploadInDevelopmentBuild();
  ~ScopedMinidumpUploadInDevelopmentBuild();
  ScopedMinidumpUploadInDevelopmentBuild(const ScopedMinidumpUploadInDevelopmentBuild&) = delete;
  ScopedMinidumpUploadInDevelopmentBuild& operator=(const ScopedMinidumpUploadInDevelopmentBuild&) =
      delete;
};
}  // namespace internal

}  // namespace velmora

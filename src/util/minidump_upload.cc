/*
 * Finds crash dumps in a directory and posts them to an S3 bucket through a signed browser-style
 * form. A timer starts at most one scan at a time on the executor; the scan refreshes the gauges
 * and hands each regular dump of suitable age to HandleDump, which locks it, has UploadMinidump
 * send it and then renames it so that later scans pass it by. The shutdown flag, guarded by the
 * mutex, ends scans and transfers early, and the destructor waits for them. An early return in the
 * constructor leaves the timer null, and then no scan runs.
 */
#include "util/minidump_upload.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <string_view>
#include <utility>
#include <vector>

#include "base/global_constant.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "base/version.h"
#include "metrics/counter_metrics.h"
#include "options/options.h"
#include "tasks/task.h"
#include "threads/thread_pool_executor.h"
#include "threads/timer.h"
#include "time/clock.h"
#include "util/curl_process.h"
#include "util/logging.h"

namespace velmora {
namespace {

GaugeMetric minidumps_detected("/client/minidumps/detected",
                               "Number of minidump files detected, refreshed in an interval.");
GaugeMetric minidumps_detected_total(
    "/client/minidumps/detected_total",
    "Total number of minidump files detected including already uploaded, refreshed in an interval.");
// Counts only transfers that libcurl ends with an error. Interrupted transfers and answers with an
// unwanted HTTP code are logged but not counted.
CounterMetric minidumps_upload_failed("/client/minidumps/upload_failed",
                                      "Nr of times a minidump could not be uploaded");

constexpr char kCheckRunnerName[] = "BreakPad::MinidumpCheckRunner";
constexpr char kDisableUploadVariable[] = "VELMORA_DISABLE_MINIDUMP_UPLOAD";
constexpr char kDumpExtension[] = ".dmp";
// Appended to the full name: "a.dmp" becomes "a.dmp.processed", whose extension is ".processed",
// so it no longer counts as a dump waiting to be sent.
constexpr char kProcessedExtension[] = ".processed";
constexpr char kUploadAcl[] = "bucket-owner-full-control";
constexpr char kUploadEncryption[] = "AES256";
constexpr char kSigningAlgorithm[] = "AWS4-HMAC-SHA256";
// Both age limits are inclusive: from 5 minutes up to 30 days (30 * 86'400 s) after the last
// modification.
constexpr int64_t kMinDumpAgeS = 300;
constexpr int64_t kMaxDumpAgeS = 2'592'000;
// How long one wait for transfer activity lasts, and the pause after the
// second wait in a row that had nothing to wait on.
constexpr int kTransferPollMs = 100;
// The signed policy is a credential for one object until it expires.
constexpr int64_t kPolicyLifetimeS = 3600;

// Read only while a MinidumpUpload is constructed; changing it later does not affect an existing
// object.
std::atomic<bool> upload_in_development_build{false};

GlobalConstant<int64_t> minidump_upload_first_scan_delay_ms(
    "minidump_upload_first_scan_delay_ms", 300'000,
    "How long after start the first scan for crash dumps of earlier runs to upload waits.");

// Returns the raw digest, 32 bytes that may include zero bytes, which is why the string is built
// with an explicit length. The raw form is what the next step of the key derivation needs as its
// key.
std::string HmacSha256(const std::string& key, const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string FormatPolicyExpiration(int64_t seconds_since_epoch) {
  const time_t seconds = static_cast<time_t>(seconds_since_epoch);
  struct tm utc {};
  char buffer[64];
  // Keeps the result an empty string if the time cannot be converted.
  buffer[0] = '\0';
  if (gmtime_r(&seconds, &utc) != nullptr) {
    strftime(buffer, sizeof(buffer), "%Y-%m-%dT%H:%M:%S.000Z", &utc);
  }
  return buffer;
}

// The POST policy document, one condition a line.  Only the one object
// `key` may be written with it, and only until `expiration`.
std::string BuildUploadPolicy(const std::string& expiration, const std::string& bucket,
                              const std::string& key, const std::string& credential,
                              const std::string& request_date) {
  std::string text = "{ \"expiration\": \"" + expiration + "\",\n  \"conditions\": [\n";
  // Writes one exact-match condition. The last entry must omit the comma, because JSON allows none
  // before the closing bracket.
  const auto member = [&text](const char* name, const std::string& value, bool last = false) {
    text += "    {\"";
    text += name;
    text += "\": \"" + EscapeJsonString(value) + "\"}" + (last ? "\n" : ",\n");
  };
  const auto condition = [&text](const char* operation, const char* field, const std::string& value) {
    text += "    [\"";
    text += operation;
    text += "\", \"";
    text += field;
    text += "\", \"" + EscapeJsonString(value) + "\"],\n";
  };
  // S3 refuses a form with a field that no condition covers, apart from the policy, the signature
  // and the file. A field added in UploadMinidump therefore needs a condition here, with the same
  // value where the match is exact.
  member("bucket", bucket);
  condition("eq", "$key", key);
  member("acl", kUploadAcl);
  member("x-amz-server-side-encryption", kUploadEncryption);
  // An empty prefix matches any value, so these fields must be allowed for but may hold whatever
  // the client sends.
  condition("starts-with", "$Content-Type", "");
  condition("starts-with", "$x-amz-meta-os", "");
  condition("starts-with", "$x-amz-meta-version", "");
  condition("starts-with", "$x-amz-meta-date", "");
  member("x-amz-algorithm", kSigningAlgorithm);
  member("x-amz-credential", credential);
  member("x-amz-date", request_date, /*last=*/true);
  text += "]}\n";
  return text;
}

// The dump's bytes for the form's file part, read through the descriptor
// that holds the lock, never through the path again.
struct UploadedDump {
  // Borrowed from HandleDump, which closes it; it must stay open for the whole transfer.
  int fd;
  curl_off_t offset;
};

// Reads at an offset of its own and leaves the descriptor's file position alone. A result of 0
// tells libcurl that the data has ended; a read error aborts the transfer instead of passing for
// the end of the file.
size_t ReadUploadedDump(char* buffer, size_t size, size_t count, void* argument) {
  auto* dump = static_cast<UploadedDump*>(argument);
  const ssize_t read_bytes = pread(dump->fd, buffer, size * count, dump->offset);
  if (read_bytes < 0) {
    return CURL_READFUNC_ABORT;
  }
  dump->offset += read_bytes;
  return static_cast<size_t>(read_bytes);
}

// Lets libcurl go back when it has to send the body again. Only absolute positions are supported;
// since reads use the stored offset, setting it is all a seek needs.
int SeekUploadedDump(void* argument, curl_off_t offset, int origin) {
  if (origin != SEEK_SET || offset < 0) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  static_cast<UploadedDump*>(argument)->offset = offset;
  return CURL_SEEKFUNC_OK;
}

// The store's answer body: what it says is not ours to show.  Without a
// write callback libcurl would copy it to the process's standard output,
// which carries the program's own output (the copy tool's lines, a
// foreground mount's terminal).
size_t DiscardAnswerBody(char*, size_t size, size_t count, void*) { return size * count; }

// libcurl copies the name and the data, so temporaries may be passed. The explicit size keeps it
// from searching for a terminating zero.
void AddTextField(curl_mime* form, const char* name, const std::string& value) {
  curl_mimepart* part = curl_mime_addpart(form);
  curl_mime_name(part, name);
  curl_mime_data(part, value.data(), value.size());
}

}  // namespace

// An empty result means the settings can be used. Missing values are reported together, before the
// URL is looked at; the CA file is not among them because it is optional.
std::string MinidumpUploadSettings::Problem() const {
  std::vector<std::string> missing;
  const std::pair<const std::string*, const char*> required[] = {
      {&url, "minidump_upload.url"},
      {&bucket, "minidump_upload.bucket"},
      {&access_key_id, "minidump_upload.access_key_id"},
      {&secret_access_key, "minidump_upload.secret_access_key"},
      {&region, "minidump_upload.region"},
  };
  for (const auto& [value, name] : required) {
    if (value->empty()) missing.push_back(name);
  }
  if (!missing.empty()) {
    return "missing " + JoinStrings(missing, ", ");
  }
  std::string scheme = url.substr(0, 8);
  for (char& c : scheme) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (scheme != "https://") {
    return "minidump_upload.url is not an https:// URL";
  }
  return "";
}

MinidumpUploadSettings MinidumpUploadSettingsFromOptions(const Options& options) {
  MinidumpUploadSettings settings;
  settings.url = options.minidump_upload_url;
  settings.bucket = options.minidump_upload_bucket;
  settings.access_key_id = options.minidump_upload_access_key_id;
  settings.secret_access_key = options.minidump_upload_secret_access_key;
  settings.region = options.minidump_upload_region;
  settings.ca_file = options.minidump_upload_ca_file;
  return settings;
}

std::string DefaultDumpDirectory() {
  return (std::filesystem::path(GetHomeDirectory()) / ".velmora" / "minidumps").string();
}

// Derives the key of AWS Signature Version 4 by chaining: each digest is the key for the next
// input, in the fixed order date, region, service, terminator. The date and region must equal
// those in the credential field, or the store computes a different signature.
std::string SignS3Policy(const std::string& secret_access_key, const std::string& date_stamp,
                         const std::string& region, const std::string& encoded_policy) {
  std::string key = HmacSha256("AWS4" + secret_access_key, date_stamp);
  key = HmacSha256(key, region);
  key = HmacSha256(key, "s3");
  key = HmacSha256(key, "aws4_request");
  const std::string signature = HmacSha256(key, encoded_policy);
  static constexpr char kLowerHexDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(signature.size() * 2);
  for (const char c : signature) {
    // The high half of the byte comes first, so 0x3f gives "3f" and 32 bytes give 64 characters.
    // Without the cast a byte above 0x7f could be negative as a char and index outside the digits.
    hex += kLowerHexDigits[static_cast<unsigned char>(c) >> 4];
    hex += kLowerHexDigits[static_cast<unsigned char>(c) & 0xf];
  }
  return hex;
}

// settings_problem_ is computed from settings_, so settings_ has to be initialized first. The
// checks in the body run from build to environment to libcurl, and the timer is created only after
// all have passed.
MinidumpUpload::MinidumpUpload(std::string dump_directory, bool upload_allowed,
                               MinidumpUploadSettings settings, MinidumpUploadTiming timing)
    : dump_directory_(std::move(dump_directory)),
      upload_allowed_(upload_allowed),
      settings_(std::move(settings)),
      settings_problem_(settings_.Problem()),
      timing_(timing) {
  // A build that is not a release goes on only if the test scope's flag or the crash handling
  // variable is set.
  if (!IsReleaseBuild() && !upload_in_development_build.load() &&
      !CrashHandlingSwitchedOnInTrunkBuild()) {
    LOG(INFO) << "Minidump upload disabled because this is not an official release: "
              << GetShortVersion();
    return;
  }
  // The mere presence of the variable disables the upload; its value, even an empty one, does not
  // matter.
  if (std::getenv(kDisableUploadVariable) != nullptr) {
    LOG(INFO) << "Uploading minidumps to Velmora disabled by environment variable "
              << kDisableUploadVariable;
    return;
  }
  if (dump_directory_.empty()) {
    dump_directory_ = DefaultDumpDirectory();
  }
  if (CurlGlobalInitResult() != 0) {
    LOG(ERROR) << "Unable to initialize libcurl, minidump upload is disabled";
    return;
  }
  // Only logged, without a return: the scans still run, so the gauges stay current and found dumps
  // are reported even if nothing can be sent.
  if (upload_allowed_ && !settings_problem_.empty()) {
    LOG(INFO) << "Minidumps are not uploaded: the upload is not configured (" << settings_problem_
              << ")";
  }
  // The callback holds a bare pointer to this object, so the destructor has to cancel the timer
  // before anything else goes away.
  check_timer_ = std::make_shared<RegisteredTimer>(kCheckRunnerName, [this] { OnCheckTimer(); });
  GetDefaultTimer()->Schedule(check_timer_, timing_.first_scan_delay_ms);
}

MinidumpUpload::~MinidumpUpload() {
  // Cancel waits for a callback that runs now, so none starts a scan after
  // the flag is set.
  if (check_timer_ != nullptr) {
    check_timer_->Cancel();
  }
  {
    MutexLock lock(&mutex_);
    // Set under the mutex so that a pausing thread cannot test the flag, miss the notification and
    // then sleep on.
    shutdown_ = true;
  }
  shutdown_cv_.NotifyAll();
  // Must come after the flag and the notification; otherwise this would wait for a running upload
  // to finish at its own pace. Tasks that are queued but not yet started are waited for as well.
  running_scans_.WaitForNoReferences();
}

void MinidumpUpload::SetUploadEnabled(bool enabled) { upload_enabled_.store(enabled); }

// If the previous scan is still running, this turn is skipped but the timer is set again, so a
// long upload delays the next scan without ending the series.
void MinidumpUpload::OnCheckTimer() {
  if (!running_scans_.HasReferences()) {
    // Counted before the task is submitted, so the destructor also sees a scan that still waits
    // for a thread.
    running_scans_.Increase();
    SubmitTask(kCheckRunnerName, GetDefaultExecutor(), [this] {
      // Releases the reference on every way out of the scan, an exception included; a lost release
      // would block the destructor and all later scans.
      const ScopeExit done([this] { running_scans_.Decrease(); });
      ScanMinidumpDirectory();
    });
  }
  check_timer_->RescheduleWithJitter(timing_.scan_period_ms);
}

bool MinidumpUpload::ShuttingDown() {
  MutexLock lock(&mutex_);
  return shutdown_;
}

// The deadline is fixed once on the steady clock, so an early wakeup only waits for the remainder.
// After 30 ms of a 100 ms pause, for example, 70 ms are left. Shutdown or an elapsed wait ends it.
void MinidumpUpload::PauseUnlessShutdown(int64_t ms) {
  const int64_t deadline_ms = GetClock()->GetSteadyCoarseTimeMs() + ms;
  MutexLock lock(&mutex_);
  while (!shutdown_) {
    const int64_t left_ms = deadline_ms - GetClock()->GetSteadyCoarseTimeMs();
    if (left_ms <= 0 || !shutdown_cv_.WaitForMilliseconds(&lock, left_ms)) return;
  }
}

// Compares the last extension only, so "a.dmp.processed" counts as processed and not as a dump. An
// unreadable or missing directory throws; ScanMinidumpDirectory catches that.
int64_t MinidumpUpload::CountFilesWithExtension(const std::string& extension) const {
  int64_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dump_directory_)) {
    if (entry.path().extension() == extension) ++count;
  }
  return count;
}

// Counts first and then walks the directory again to handle the dumps, so the gauges show the
// state before this scan's renames. A file system exception ends the scan with a log line, and the
// next timer turn tries again.
void MinidumpUpload::ScanMinidumpDirectory() {
  try {
    const int64_t dumps = CountFilesWithExtension(kDumpExtension);
    const int64_t processed = CountFilesWithExtension(kProcessedExtension);
    minidumps_detected.Set(dumps);
    minidumps_detected_total.Set(dumps + processed);
    const int64_t now_s = GetClock()->GetSystemCoarseTimeS();
    for (const auto& entry : std::filesystem::directory_iterator(dump_directory_)) {
      if (entry.path().extension() == kDumpExtension) {
        const std::string path = entry.path().string();
        // A link is not followed: a dump is a file the client wrote here,
        // and whatever a link names is nobody's dump to send.
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0) {
          LOG(INFO) << "Failed to scan minidump " << path << " because of " << ErrnoToString(errno);
          continue;
        }
        const int64_t age_s = now_s - status.st_mtim.tv_sec;
        // With the limits above, a file aged 299 s is left for a later scan and one aged 300 s is
        // taken. A modification time in the future gives a negative age and is skipped too.
        if (S_ISREG(status.st_mode) && age_s >= kMinDumpAgeS && age_s <= kMaxDumpAgeS) {
          const std::string mtime_text =
              FormatTimestampNs(status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec);
          if (log_found_dumps_.load()) {
            LOG(INFO) << "Found minidump in " << std::quoted(path) << " from former crash at "
                      << mtime_text;
          }
          if (sends_dumps()) {
            HandleDump(path, mtime_text);
          }
        }
      }
      // Tested after each entry, so a shutdown that interrupted one upload does not lead into the
      // next.
      if (ShuttingDown()) {
        break;
      }
    }
    // Not reached when the walk throws, so the found dumps are announced again by later scans
    // until one gets through.
    log_found_dumps_.store(false);
  } catch (const std::filesystem::filesystem_error& e) {
    LOG(ERROR) << "Cannot check for minidumps: " << e.what();
  }
}

// The descriptor, the lock and the path must refer to the same file throughout. The lock is held
// until the function returns, so it covers the upload as well as the rename, and other clients
// that take the same lock cannot send the dump in between.
void MinidumpUpload::HandleDump(const std::string& path, const std::string& mtime_text) {
  // O_NOFOLLOW repeats the scan's link check, since the path may have changed since then.
  // O_CLOEXEC matters for the lock too: a child program that inherited the descriptor would keep
  // the lock alive after our close.
  const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    LOG(INFO) << "Could not open minidump " << path;
    return;
  }
  // Closing releases the lock.
  const ScopeExit close_dump([fd] { close(fd); });
  // Does not wait: if another client holds the lock, the dump is left to it, and a later scan
  // looks again.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    LOG(INFO) << "Could not lock minidump " << path;
    return;
  }
  // Another client may have sent and renamed the dump between our open and
  // our lock; then the path no longer names what we hold.
  struct stat held {};
  struct stat named {};
  // Inode and device together identify a file. The path is checked with lstat so that a link put
  // in its place does not count as the dump.
  if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || lstat(path.c_str(), &named) != 0 ||
      named.st_ino != held.st_ino || named.st_dev != held.st_dev) {
    return;
  }
  {
    MutexLock lock(&mutex_);
    // Such a dump was already sent by this process but kept its name, so each scan finds it again;
    // this stops it from being sent every time.
    if (rename_failed_.contains(path)) return;
  }
  if (!UploadMinidump(fd, path, mtime_text)) {
    return;
  }
  LOG(INFO) << "Uploaded minidump " << path << " to Velmora.";
  const std::string new_path = path + kProcessedExtension;
  if (rename(path.c_str(), new_path.c_str()) != 0) {
    // Saved at once, because the lock and the insertion below may overwrite errno.
    const int error = errno;
    {
      MutexLock lock(&mutex_);
      rename_failed_.insert(path);
    }
    LOG(ERROR) << "Failed to rename minidump " << path << "to " << new_path << ": "
               << ErrnoToString(error) << ". This will cause the file to be uploaded again if "
               << "client is restarted";
  }
}

// Signs a policy, builds the form and drives the transfer by hand with the multi interface, which
// allows a shutdown to break in between steps. Returns true only if libcurl finished without an
// error and the response code is acceptable; on false the caller leaves the dump's name as it is,
// so a later scan can try again.
bool MinidumpUpload::UploadMinidump(int fd, const std::string& path, const std::string& mtime_text) {
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    return false;
  }
  const std::string key = std::filesystem::path(path).filename().string();
  // One clock reading feeds the expiration, the request date and the credential. Separate readings
  // around midnight could put different days into fields that must agree.
  const int64_t now_s = GetClock()->GetSystemTimeNs() / 1'000'000'000;
  const std::string request_date = FormatUtcTimestampCompact(now_s * 1'000'000'000);
  // The first eight characters are the day, which both the credential and the signing key use.
  const std::string date_stamp = request_date.substr(0, 8);
  const std::string credential =
      settings_.access_key_id + "/" + date_stamp + "/" + settings_.region + "/s3/aws4_request";
  const std::string policy = BuildUploadPolicy(FormatPolicyExpiration(now_s + kPolicyLifetimeS),
                                               settings_.bucket, key, credential, request_date);
  // The signature covers the encoded text, so this very string must also go into the Policy field.
  const std::string encoded_policy = Base64Encode(policy.data(), static_cast<int>(policy.size()));
  const std::string signature =
      SignS3Policy(settings_.secret_access_key, date_stamp, settings_.region, encoded_policy);

  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  curl_mime* form = easy != nullptr ? curl_mime_init(easy) : nullptr;
  // Also runs after a partly failed setup, hence the null checks. The easy handle leaves the multi
  // handle before either is destroyed, and the form is freed only after the easy handle that uses
  // it.
  const ScopeExit release([&] {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_mime_free(form);
    if (multi != nullptr) curl_multi_cleanup(multi);
  });
  if (easy == nullptr || multi == nullptr || form == nullptr) {
    LOG(WARNING) << "Minidump upload to Velmora failed: libcurl could not set up the transfer";
    return false;
  }

  // These values have to satisfy BuildUploadPolicy's conditions. The file part must come last,
  // because S3 ignores form fields that follow it.
  AddTextField(form, "key", key);
  AddTextField(form, "acl", kUploadAcl);
  AddTextField(form, "Content-Type", "application/octet-stream");
  AddTextField(form, "X-Amz-server-side-encryption", kUploadEncryption);
  AddTextField(form, "X-Amz-Credential", credential);
  AddTextField(form, "X-Amz-Algorithm", kSigningAlgorithm);
  AddTextField(form, "X-Amz-Date", request_date);
  AddTextField(form, "Policy", encoded_policy);
  AddTextField(form, "X-Amz-Signature", signature);
  AddTextField(form, "X-Amz-meta-version", GetFullVersion());
  AddTextField(form, "X-Amz-meta-date", mtime_text);
  AddTextField(form, "X-Amz-meta-os", GetUnameDescription());
  // The form keeps a pointer to this object, so it must stay in scope while the transfer is
  // driven.
  UploadedDump source{fd, 0};
  curl_mimepart* file = curl_mime_addpart(form);
  curl_mime_name(file, "file");
  curl_mime_filename(file, key.c_str());
  curl_mime_type(file, "application/octet-stream");
  // The size taken by fstat above is announced up front, so libcurl can state the length of the
  // request before it reads any data.
  curl_mime_data_cb(file, static_cast<curl_off_t>(status.st_size), ReadUploadedDump,
                    SeekUploadedDump, nullptr, &source);

  curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(easy, CURLOPT_HEADER, 0L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &DiscardAnswerBody);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
  // Keeps libcurl from using signals for timeouts, which would not suit a worker thread in a
  // process with many threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_URL, settings_.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Redirects are not followed, so the dump and the signed policy go only to the configured URL; a
  // redirect answer ends up as an unwanted response code below.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_MIMEPOST, form);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timing_.connect_timeout_s));
  // A transfer slower than this rate for the time on the next line is aborted, so a stalled
  // connection ends before the overall timeout does.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(timing_.low_speed_bytes_per_s));
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timing_.low_speed_time_s));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(timing_.transfer_timeout_s));
  // If the setting is empty, libcurl keeps its default CA certificates.
  if (!settings_.ca_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, settings_.ca_file.c_str());
  }
  curl_multi_add_handle(multi, easy);

  bool driving_failed = false;
  // Starts at 1 only to enter the loop; curl_multi_perform replaces it with the number of
  // transfers still active.
  int running = 1;
  int empty_waits = 0;
  while (running > 0) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      driving_failed = true;
      break;
    }
    if (running == 0) {
      break;
    }
    int descriptors = 0;
    if (curl_multi_wait(multi, nullptr, 0, kTransferPollMs, &descriptors) != CURLM_OK) {
      driving_failed = true;
      break;
    }
    // The first empty wait goes straight on to the next step; only from the second in a row is
    // there a pause, and any wait with a descriptor starts the count anew.
    if (descriptors == 0) {
      // libcurl had nothing to wait on (a name lookup, say): pause instead of
      // spinning, but wake for a shutdown.
      if (++empty_waits >= 2) PauseUnlessShutdown(kTransferPollMs);
    } else {
      empty_waits = 0;
    }
    // Tested once per round. Since a wait lasts at most 100 ms and the pause wakes for a shutdown,
    // the destructor is not held up by the rest of a long upload.
    if (ShuttingDown()) {
      LOG(INFO) << "Interrupting Minidump upload through client shutdown.";
      break;
    }
  }
  if (driving_failed) {
    LOG(INFO) << "Minidump upload to Velmora failed on transfer";
  }

  bool transferred = false;
  bool done = false;
  int queued = 0;
  // The outcome is known only from the completion message. If the loop was left early there may be
  // none; done then stays false and the upload counts as interrupted.
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    done = true;
    if (message->data.result == CURLE_OK) {
      transferred = true;
    } else {
      minidumps_upload_failed.Increment();
      LOG(WARNING) << "Minidump upload to Velmora failed: " << curl_easy_strerror(message->data.result);
    }
  }
  if (!done) {
    LOG(INFO) << "Minidump upload to Velmora was interrupted.";
    return false;
  }
  if (!transferred) {
    return false;
  }
  long response_code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response_code);
  // S3 answers a successful form post with 204 unless the form asks for another status, and this
  // one does not. 0 means that libcurl recorded no response code, and it is accepted too.
  if (response_code != 204 && response_code != 0) {
    LOG(WARNING) << "Minidump upload to Velmora failed with HTTP code " << response_code;
    return false;
  }
  return true;
}

// Only the exact value "1" counts; "true", "01" or an empty value leave it switched off.
bool CrashHandlingSwitchedOnInTrunkBuild() {
  const char* const value = std::getenv("VELMORA_CRASH_HANDLING_IN_TRUNK_BUILD");
  return value != nullptr && std::string_view(value) == "1";
}

int64_t FirstMinidumpScanDelayMs() {
  // The timer wheel takes delays below a day.
  return std::clamp<int64_t>(minidump_upload_first_scan_delay_ms.Get(), 0, 86'399'000);
}

namespace internal {
// The MinidumpUpload has to be constructed inside this scope, because its constructor reads the
// flag once.
ScopedMinidumpUploadInDevelopmentBuild::ScopedMinidumpUploadInDevelopmentBuild() {
  upload_in_development_build.store(true);
}
// Stores false instead of restoring an earlier value, so with nested scopes the end of the inner
// one switches the flag off for the outer one too.
ScopedMinidumpUploadInDevelopmentBuild::~ScopedMinidumpUploadInDevelopmentBuild() {
  upload_in_development_build.store(false);
}
}  // namespace internal

}  // namespace velmora

#include "file/cloud_file.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <map>
#include <optional>
#include <utility>

#include "base/exceptions.h"
#include "base/global_constant.h"
#include "base/scope_exit.h"
#include "util/curl_process.h"
#include "file/external_answer.h"
#include "file/file_definitions.h"
#include "io/credentials_holder.h"
#include "io/read_result.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "metrics/metric_base.h"
#include "net/buffer_view.h"
#include "threads/operation_context.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora {
namespace {

GlobalConstant<bool> g_external_allow_http(
    "external_location.allow_http", false,
    "Also read external locations over plain http; only https is spoken otherwise");
GlobalConstant<int64_t> g_external_read_timeout_s(
    "external_location.read_timeout_s", 600,
    "Time [s] after which a read from an external location that keeps failing ends with EIO");
GlobalConstant<int64_t> g_external_connect_timeout_ms(
    "external_location.connect_timeout_ms", 10000,
    "Time [ms] one attempt to read from an external location may take to connect");
GlobalConstant<int32_t> g_external_low_speed_bytes(
    "external_location.low_speed_limit_bytes", 1,
    "An attempt to read from an external location ends when it receives fewer bytes per second than this for "
    "external_location.low_speed_time_s seconds");
GlobalConstant<int32_t> g_external_low_speed_time_s(
    "external_location.low_speed_time_s", 30,
    "Seconds an attempt to read from an external location may stay below external_location.low_speed_limit_bytes");

constexpr double kCloudFirstRetryDelayS = 1.0;
constexpr double kCloudMaxRetryDelayS = 60.0;
// Body bytes go into pooled pieces of this size (list-mode collectors).
constexpr int64_t kCloudPieceBytes = 1 << 20;
// libcurl's receive buffer: fewer, larger body callbacks.
constexpr long kCloudReceiveBufferBytes = 512 * 1024;
// Of an error answer's body only this much is kept, for its error code.
constexpr size_t kCloudErrorBodyBytes = 64 * 1024;
constexpr int64_t kCloudSleepSliceMs = 100;

// Sleeps whole seconds, in slices, so that a cancelled operation wakes
// within a slice.
void SleepUnlessCancelled(int64_t seconds) {
  const int64_t end_ms = GetClock()->GetSteadyCoarseTimeMs() + seconds * 1000;
  while (!OperationContext::IsCurrentCanceled()) {
    const int64_t left_ms = end_ms - GetClock()->GetSteadyCoarseTimeMs();
    if (left_ms <= 0) return;
    SleepForMilliseconds(std::min(left_ms, kCloudSleepSliceMs));
  }
}

std::string LowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// The state of one attempt, shared with libcurl's callbacks.
struct CloudFile::Transfer {
  CloudFile* file;
  ReadResultView* view;
  Range range;
  CURL* easy;
  // Response headers by name as received; the first of a name wins.
  std::map<std::string, std::string> headers;
  // Status and offset checked, which happens once the first body bytes
  // arrive (or after the transfer for an empty body).
  bool checked = false;
  long status = 0;
  // A 200 or 206 whose body is file data.
  bool data_answer = false;
  // A 200 for offset 0 that delivered the range: the rest is not wanted.
  bool range_complete = false;
  // Body bytes received, and those kept as file data.
  int64_t body_bytes = 0;
  int64_t received = 0;
  // A permanent refusal (errno, text).
  std::optional<std::pair<int, std::string>> refusal;
  std::string error_body;
  // The pooled piece being filled.
  BufferView piece;
  int64_t piece_offset = 0;
  int64_t piece_filled = 0;

  void FlushPiece() {
    if (piece_filled > 0) view->Add(piece_offset, piece_filled == piece.size() ? piece : piece.CreateView(Range(0, piece_filled)));
    piece.Clear();
    piece_filled = 0;
  }

  void Keep(const char* data, int64_t size) {
    while (size > 0) {
      if (piece.empty() || piece_filled == piece.size()) {
        FlushPiece();
        piece_offset = received;
        piece = view->AllocateOrGetRange(received, std::min(kCloudPieceBytes, range.size() - received));
      }
      const int64_t copied = std::min(size, piece.size() - piece_filled);
      piece.CopyIn(Range(piece_filled, copied), data);
      piece_filled += copied;
      received += copied;
      data += copied;
      size -= copied;
    }
  }

  static size_t OnExternalResponseBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (!transfer->checked) transfer->file->CheckAnswerBeforeBody(transfer);
    if (transfer->refusal.has_value()) return 0;
    transfer->body_bytes += static_cast<int64_t>(n);
    if (!transfer->data_answer) {
      const size_t room = kCloudErrorBodyBytes - std::min(kCloudErrorBodyBytes, transfer->error_body.size());
      transfer->error_body.append(data, std::min(room, n));
      return n;
    }
    const int64_t room = transfer->range.size() - transfer->received;
    if (static_cast<int64_t>(n) > room) {
      if (transfer->status == 200) {
        // The whole object for a range at 0: its first bytes are the range.
        transfer->Keep(data, room);
        transfer->range_complete = true;
        return 0;
      }
      transfer->refusal = {EIO, "External location sent more than the " + std::to_string(transfer->range.size()) +
                                    " bytes asked for of " + transfer->file->global_file_id_};
      return 0;
    }
    transfer->Keep(data, static_cast<int64_t>(n));
    return n;
  }

  static size_t OnExternalResponseHeader(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t n = size * count;
    const std::string line(data, n);
    const size_t colon = line.find(file_definitions::kHeaderNameSeparator);
    if (colon != std::string::npos) transfer->headers.emplace(line.substr(0, colon), line.substr(colon + 1));
    return n;
  }

  static int OnExternalProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return OperationContext::IsCurrentCanceled() ? 1 : 0;
  }

  const std::string* FindHeader(const std::string& lower_name) const {
    for (const auto& [name, value] : headers) {
      if (LowerCase(name) == lower_name) return &value;
    }
    return nullptr;
  }
};

CloudFile::CloudFile(std::string global_file_id, std::string location_id, std::string bucket_url,
                     CredentialsHolder* credentials, Sleeper sleeper)
    : global_file_id_(std::move(global_file_id)),
      location_id_(std::move(location_id)),
      bucket_url_(std::move(bucket_url)),
      location_qualifier_(file_definitions::kExternalLocationIdQualifier + SanitizeQualifierValue(location_id_)),
      url_qualifier_(MakeQualifier("url", BucketUrlForDisplay(bucket_url_))),
      credentials_(credentials),
      sleeper_(sleeper ? std::move(sleeper) : Sleeper(SleepUnlessCancelled)),
      file_size_record_(std::make_unique<FileSizeRecord>()) {}

CloudFile::~CloudFile() = default;

void CloudFile::Open(int32_t, const pbrpc::openResponse& open_response, bool, const std::shared_ptr<OpenFileInfo>&,
                     bool, std::function<void()>) {
  const int init_result = CurlGlobalInitResult();
  if (init_result != 0 || CurlShareHandle() == nullptr) {
    LOG(ERROR) << "Unable to initialize libcurl with error code " << init_result;
    throw PosixErrorException("Curl cannot be initialized, so cannot read external file", ENXIO);
  }
  credentials_->UpdateFromOpenResponse(open_response);
  MutexLock lock(&mutex_);
  file_size_record_->set_logical_size_in_bytes(open_response.stat().posix_attrs().size());
}

void CloudFile::OpenWithFileSizeRecord(int32_t, const pbrpc::openResponse& open_response, const FileSizeRecord&,
                                       const std::shared_ptr<OpenFileInfo>&) {
  MutexLock lock(&mutex_);
  file_size_record_->set_logical_size_in_bytes(open_response.stat().posix_attrs().size());
}

int CloudFile::Read(ReadResultView* view, const Range& range, bool, const IoCallback& io_callback, uint64_t,
                    BlockMarkerView*) {
  if (range.size() <= 0) {
    if (io_callback) io_callback(0);
    return 0;
  }
  const int64_t budget_s = g_external_read_timeout_s.Get();
  const int64_t deadline_ms = GetClock()->GetSteadyCoarseTimeMs() + budget_s * 1000;
  double delay_s = kCloudFirstRetryDelayS;
  int64_t result = -1;
  for (int attempt = 0;; ++attempt) {
    if (OperationContext::IsCurrentCanceled()) {
      throw PosixErrorException("Read of " + global_file_id_ + " from external location was cancelled", EINTR);
    }
    result = ReadFromExternalLocation(view, range, attempt);
    if (result >= 0) break;
    const auto pause_s = static_cast<int64_t>(std::floor(delay_s));
    if (GetClock()->GetSteadyCoarseTimeMs() + pause_s * 1000 > deadline_ms) {
      throw PosixErrorException("Could not read " + global_file_id_ + " from its external location within " +
                                    std::to_string(budget_s) + " s",
                                EIO);
    }
    sleeper_(pause_s);
    delay_s = std::min(1.5 * delay_s, kCloudMaxRetryDelayS);
  }
  if (io_callback) io_callback(static_cast<int>(result));
  return static_cast<int>(result);
}

void CloudFile::CountCurlError(int code) {
  file_definitions::external_curl_error_codes.IncrementBy("code=" + std::to_string(code) + "," + location_qualifier_,
                                                          1);
  if (code == CURLE_COULDNT_CONNECT) file_definitions::external_connect_errors.IncrementBy(location_qualifier_, 1);
  if (code == CURLE_SSL_CONNECT_ERROR) file_definitions::external_ssl_errors.IncrementBy(location_qualifier_, 1);
}

void CloudFile::CheckAnswerBeforeBody(Transfer* transfer) {
  transfer->checked = true;
  curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &transfer->status);
  const int64_t offset = transfer->range.Begin();
  if (transfer->status == 200) {
    if (offset != 0) {
      transfer->refusal = {EIO, "External location answered a read of " + global_file_id_ + " at offset " +
                                    std::to_string(offset) + " with the whole object"};
    }
    transfer->data_answer = true;
  } else if (transfer->status == 206) {
    const std::string* content_range = transfer->FindHeader("content-range");
    const std::optional<int64_t> start =
        content_range != nullptr ? ContentRangeStart(*content_range) : std::optional<int64_t>();
    if (start != offset) {
      transfer->refusal = {EIO, "External location answered a read of " + global_file_id_ + " at offset " +
                                    std::to_string(offset) + " with another range"};
    }
    transfer->data_answer = true;
  }
}

int64_t CloudFile::ReadFromExternalLocation(ReadResultView* view, const Range& range, int attempt) {
  LatencyHistogramMetric::ScopeTimer timer(&file_definitions::external_read_latency);
  CURLSH* share = CurlShareHandle();
  if (share == nullptr) throw PosixErrorException("Curl cannot be initialized, so cannot read external file", ENXIO);
  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    LOG(WARNING) << "Cannot read " << global_file_id_ << " from external location: no transfer handle. Will retry read again.";
    return -1;
  }
  ScopeExit cleanup([easy] { curl_easy_cleanup(easy); });
  const std::string url = credentials_->GetExternalUrl();
  if (url.empty()) throw PosixErrorException("No external location known for " + global_file_id_, EIO);

  Transfer transfer{.file = this, .view = view, .range = range, .easy = easy};
  const std::string range_text =
      std::to_string(range.Begin()) + "-" + std::to_string(range.Begin() + range.size() - 1);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_RANGE, range_text.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::OnExternalResponseBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::OnExternalResponseHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  // The URL is a credential for one object: only https (http where a test
  // allows it), and no redirect to anywhere else.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, g_external_allow_http.Get() ? "https,http" : "https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // No signals on worker threads; a dead or stalled store ends the attempt.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(g_external_connect_timeout_ms.Get()));
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(g_external_low_speed_bytes.Get()));
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(g_external_low_speed_time_s.Get()));
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kCloudReceiveBufferBytes);
  // A cancelled operation ends the transfer.
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::OnExternalProgress);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

  const CURLcode code = curl_easy_perform(easy);
  transfer.FlushPiece();
  if (transfer.refusal.has_value()) throw PosixErrorException(transfer.refusal->second, transfer.refusal->first);
  if (code != CURLE_OK && !transfer.range_complete) {
    if (code == CURLE_ABORTED_BY_CALLBACK && OperationContext::IsCurrentCanceled()) {
      throw PosixErrorException("Read of " + global_file_id_ + " from external location was cancelled", EINTR);
    }
    CountCurlError(code);
    if (code == CURLE_UNSUPPORTED_PROTOCOL) {
      // Waiting does not change the scheme.
      throw PosixErrorException("The external location of " + global_file_id_ + " is not an https URL", EIO);
    }
    LOG(WARNING) << "Cannot read " << global_file_id_ << " from external location " << "due to curl error: "
                 << curl_easy_strerror(code) << ". Will retry read again.";
    return -1;
  }

  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  file_definitions::external_http_status_code.IncrementBy(
      "code=" + std::to_string(status) + "," + location_qualifier_, 1);
  if (status == 403) file_definitions::external_access_forbidden.IncrementBy(location_qualifier_, 1);
  if (status == 404) {
    throw PosixErrorException("External object no longer exists on remote location for the file " + global_file_id_,
                              ENOENT);
  }
  if (!transfer.checked) {
    CheckAnswerBeforeBody(&transfer);
    if (transfer.refusal.has_value()) throw PosixErrorException(transfer.refusal->second, transfer.refusal->first);
  }

  const std::string* length_text = transfer.FindHeader(file_definitions::kContentLengthHeader);
  THROW_UNLESS(length_text != nullptr,
               "Response headers should contain " << file_definitions::kContentLengthHeader << " header");
  const std::optional<int64_t> length = ParseContentLength(*length_text);
  if (!length.has_value()) {
    throw PosixErrorException("Unreadable content-length from the external location of " + global_file_id_, EIO);
  }
  const bool complete = transfer.range_complete ? *length >= transfer.received : *length == transfer.body_bytes;
  if (!complete) {
    LOG(WARNING) << "Read only partial response from external location" << " (indicated response size: " << *length
                 << " bytes but received only: " << transfer.body_bytes
                 << " bytes). Will retry external location read again.";
    return -1;
  }
  file_definitions::external_read_operations.IncrementBy(url_qualifier_, 1);
  if (transfer.data_answer) {
    if (transfer.received < range.size()) view->AddZeros(transfer.received, range.size() - transfer.received);
    file_definitions::external_bytes_read.IncrementBy(url_qualifier_, transfer.received);
    return transfer.received;
  }
  LOG(WARNING) << "Cannot read (retry: " << attempt << ") external file range " << "Range{" << range.Begin() << ","
               << range.size() << "}" << " with the http status code: " << status
               << ParseExternalLocationError(transfer.error_body);
  return -1;
}

FileSizeRecord CloudFile::GetFileSizeRecord() {
  MutexLock lock(&mutex_);
  return *file_size_record_;
}

std::string CloudFile::GetExternalUrl() { return credentials_->GetExternalUrl(); }

void CloudFile::SetExternalLocationDetails(const std::string& url, int64_t expiration_ms) {
  credentials_->SetExternalLocation(url, expiration_ms);
}

int64_t CloudFile::Write(const char*, const Range&, bool, bool, const IoCallback&, bool, bool,
                         const std::optional<int64_t>&, uint64_t) {
  ThrowNotAvailableForStub();
}
void CloudFile::Merge(const Range&, int64_t) { ThrowNotAvailableForStub(); }
void CloudFile::Truncate(int64_t, bool) { ThrowNotAvailableForStub(); }
void CloudFile::Truncate(int64_t, int64_t) { ThrowNotAvailableForStub(); }
void CloudFile::Sync(bool) { ThrowNotAvailableForStub(); }
void CloudFile::Flush(bool) { ThrowNotAvailableForStub(); }
void CloudFile::DeleteFileData() { ThrowNotAvailableForStub(); }
void CloudFile::Reconfigure(const pbrpc::openResponse&) { ThrowNotAvailableForStub(); }
bool CloudFile::TryReconfigure(const pbrpc::FileLayout&) { ThrowNotAvailableForStub(); }
void CloudFile::CatchUpAll() { ThrowNotAvailableForStub(); }
void CloudFile::CatchUp(int64_t, const std::vector<int32_t>&) { ThrowNotAvailableForStub(); }
void CloudFile::GetRebuildState(int64_t, jni::EcRebuildState*) { ThrowNotAvailableForStub(); }
void CloudFile::RebuildObject(int64_t, int64_t, const std::vector<int32_t>&) { ThrowNotAvailableForStub(); }
void CloudFile::RebuildStripes(int64_t, const std::vector<int32_t>&) { ThrowNotAvailableForStub(); }
int CloudFile::ConvertEcEncryption(int64_t) { ThrowNotAvailableForStub(); }
void CloudFile::CheckConsistencyAndRepair(int64_t) { ThrowNotAvailableForStub(); }
void CloudFile::UpdateEcState() { ThrowNotAvailableForStub(); }
void CloudFile::PostLockHandler() { ThrowNotAvailableForStub(); }
int64_t CloudFile::SetModificationTime(int64_t) { ThrowNotAvailableForStub(); }
bool CloudFile::GetClientXattr(const std::string&, std::string*) { ThrowNotAvailableForStub(); }
int CloudFile::GetChangedObjects(int64_t*, int64_t*, int32_t, uint8_t*, int64_t) { ThrowNotAvailableForStub(); }
int64_t CloudFile::GetObjectSize() { ThrowNotAvailableForStub(); }
int CloudFile::GetNumberOfStripes() { ThrowNotAvailableForStub(); }
void CloudFile::ClearCacheOpenFlag() { ThrowNotAvailableForStub(); }
int64_t CloudFile::ValidateFileSize() { ThrowNotAvailableForStub(); }
void CloudFile::Freeze() { ThrowNotAvailableForStub(); }
int64_t CloudFile::ReadDirtyAndDiscard(const Range&, ReadResultView*, BlockMarker*) { ThrowNotAvailableForStub(); }

}  // namespace velmora

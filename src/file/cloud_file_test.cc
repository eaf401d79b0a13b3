// The external-location file against a scripted HTTP server on loopback:
// range texts, the answers it accepts and refuses, the back-off with its
// metrics and qualifiers, cancellation and the total time, the refusals of a
// stub, and that the object URL never shows.
#include "file/cloud_file.h"

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "file/external_answer.h"
#include "file/file_definitions.h"
#include "io/credentials_holder.h"
#include "io/read_result.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "metrics/metric_registry.h"
#include "net/global_buffer_pool.h"
#include "tests/cluster/metadata_service.h"
#include "tests/support/caller_context.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_tunable.h"
#include "threads/operation_context.h"
#include "time/clock.h"

namespace velmora {
namespace {

using testcluster::MetadataFile;

// The object's bytes: byte i is i % 251.
std::string ObjectBytes(int64_t offset, int64_t size) {
  std::string bytes(size, '\0');
  for (int64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((offset + i) % 251);
  return bytes;
}

constexpr int64_t kCloudObjectSize = 4 << 20;

// One scripted answer.
struct HttpAnswer {
  enum class Kind {
    kRange,         // 206 with the asked range (cut at the object's end)
    kWholeObject,   // 200 with the whole object
    kHugeObject,    // 200 with the whole of an object of 3 GiB, sent as long as it is read
    kStatus,        // `status` with `body`
    kShortBody,     // 206 announcing the range, then half of it and a closed connection
    kLongBody,      // 206 for the range with one byte more
    kOtherOffset,   // 206 whose Content-Range starts one byte later
    kNoLength,      // 206 chunked: no Content-Length
    kStall,         // headers, then nothing until released
    kRedirect,      // 302 to /elsewhere
  };
  Kind kind = Kind::kRange;
  int status = 200;
  std::string body;
};

// A cpp-httplib server on a free loopback port that answers GETs of
// /bucket/object with the next scripted answer (kRange once the script is
// empty) and records each request's Range header.
class ScriptedHttpServer {
 public:
  ScriptedHttpServer() {
    server_.Get("/bucket/object", [this](const httplib::Request& request, httplib::Response& response) {
      Answer(request, response);
    });
    server_.Get("/elsewhere", [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++elsewhere_requests_;
      response.status = 200;
    });
    // One request per connection: a kept-alive connection would hold the
    // server's stop for its idle time-out.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~ScriptedHttpServer() {
    Release();
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& query = "?X-Amz-Signature=SECRETSIGNATURE") const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/bucket/object" + query;
  }
  void Script(std::vector<HttpAnswer> answers) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (HttpAnswer& answer : answers) script_.push_back(std::move(answer));
  }
  std::vector<std::string> ranges() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ranges_;
  }
  int elsewhere_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return elsewhere_requests_;
  }
  // Lets stalled answers go on.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    release_.notify_all();
  }

 private:
  void Answer(const httplib::Request& request, httplib::Response& response) {
    // The answers below are what this store sends, exactly: the server
    // library must not cut them to the requested range once more.
    const_cast<httplib::Request&>(request).ranges.clear();
    HttpAnswer answer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ranges_.push_back(request.get_header_value("Range"));
      if (!script_.empty()) {
        answer = script_.front();
        script_.pop_front();
      }
    }
    int64_t first = 0;
    int64_t last = 0;
    std::sscanf(request.get_header_value("Range").c_str(), "bytes=%ld-%ld", &first, &last);
    last = std::min(last, kCloudObjectSize - 1);
    const std::string content_range =
        "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(kCloudObjectSize);
    switch (answer.kind) {
      case HttpAnswer::Kind::kRange:
        response.status = 206;
        response.set_header("Content-Range", content_range);
        response.set_content(ObjectBytes(first, last - first + 1), "application/octet-stream");
        return;
      case HttpAnswer::Kind::kWholeObject:
        response.status = 200;
        response.set_content(ObjectBytes(0, kCloudObjectSize), "application/octet-stream");
        return;
      case HttpAnswer::Kind::kHugeObject:
        response.status = 200;
        response.set_content_provider(size_t{3} << 30, "application/octet-stream",
                                      [](size_t offset, size_t length, httplib::DataSink& sink) {
                                        const std::string bytes =
                                            ObjectBytes(static_cast<int64_t>(offset),
                                                        static_cast<int64_t>(std::min<size_t>(length, 1 << 16)));
                                        return sink.write(bytes.data(), bytes.size());
                                      });
        return;
      case HttpAnswer::Kind::kStatus:
        response.status = answer.status;
        response.set_content(answer.body, "application/xml");
        return;
      case HttpAnswer::Kind::kShortBody: {
        response.status = 206;
        response.set_header("Content-Range", content_range);
        const int64_t size = last - first + 1;
        response.set_content_provider(size, "application/octet-stream",
                                      [first, size](size_t, size_t, httplib::DataSink& sink) {
                                        const std::string half = ObjectBytes(first, size / 2);
                                        sink.write(half.data(), half.size());
                                        return false;
                                      });
        return;
      }
      case HttpAnswer::Kind::kLongBody:
        response.status = 206;
        response.set_header("Content-Range", content_range);
        response.set_content(ObjectBytes(first, last - first + 2), "application/octet-stream");
        return;
      case HttpAnswer::Kind::kOtherOffset:
        response.status = 206;
        response.set_header("Content-Range", "bytes " + std::to_string(first + 1) + "-" + std::to_string(last + 1) +
                                                 "/" + std::to_string(kCloudObjectSize));
        response.set_content(ObjectBytes(first + 1, last - first + 1), "application/octet-stream");
        return;
      case HttpAnswer::Kind::kNoLength:
        response.status = 206;
        response.set_header("Content-Range", content_range);
        response.set_chunked_content_provider("application/octet-stream",
                                              [first, last](size_t, httplib::DataSink& sink) {
                                                const std::string bytes = ObjectBytes(first, last - first + 1);
                                                sink.write(bytes.data(), bytes.size());
                                                sink.done();
                                                return true;
                                              });
        return;
      case HttpAnswer::Kind::kStall: {
        response.status = 206;
        response.set_header("Content-Range", content_range);
        const int64_t size = last - first + 1;
        response.set_content_provider(size, "application/octet-stream",
                                      [this](size_t, size_t, httplib::DataSink&) {
                                        std::unique_lock<std::mutex> lock(mutex_);
                                        release_.wait(lock, [this] { return released_; });
                                        return false;
                                      });
        return;
      }
      case HttpAnswer::Kind::kRedirect:
        response.status = 302;
        response.set_header("Location", "http://127.0.0.1:" + std::to_string(port_) + "/elsewhere");
        response.set_content("moved", "text/plain");
        return;
    }
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable release_;
  bool released_ = false;
  std::deque<HttpAnswer> script_;
  std::vector<std::string> ranges_;
  int elsewhere_requests_ = 0;
};

class CloudFileTest : public testing::Test {
 protected:
  CloudFileTest() {
    MetadataFile stub;
    stub.file_id = 9;
    stub.size = kCloudObjectSize;
    pbrpc::openResponse_ExternalLocation location;
    location.set_object_url(http_.url());
    location.set_location_type(pbrpc::openResponse_ExternalLocation::S3);
    // Metrics are process-wide: each test counts under names of its own.
    static std::atomic<int> fixtures{0};
    const std::string n = std::to_string(++fixtures);
    location.set_location_id("loc-" + n);
    location.set_expiration_timestamp_ms(INT64_MAX / 2);
    location.set_bucket_url("https://user:pw@store.example/bucket-" + n + "?sig=QUERYSECRET");
    bucket_ = "https://store.example/bucket-" + n;
    stub.external_location = location;
    mds_.SetFile(stub);
    open_ = mds_.OpenResponse(9);
    file_ = std::make_unique<CloudFile>(open_.file_storage_descriptor().access_capability().global_file_id(),
                                        location.location_id(), location.bucket_url(), &holder_,
                                        [this](int64_t seconds) {
                                          sleeps_.push_back(seconds);
                                          if (cancel_on_sleep_ != nullptr) cancel_on_sleep_->Cancel();
                                          if (fake_clock_) SetFakeTimeMs(GetClock()->GetSteadyCoarseTimeMs() + seconds * 1000);
                                        });
    file_->Open(0, open_, false, nullptr, false, nullptr);
  }
  ~CloudFileTest() override {
    if (fake_clock_) FakeClock::Shutdown();
    holder_.StopRenewals();
  }

  // Reads `range` into a buffer of its size.
  std::string ReadRange(const Range& range) {
    std::string out(range.size(), 'x');
    ReadResultCollector collector(range.size(), out.data());
    const int got = file_->Read(collector.view(), range, false, nullptr, 1, nullptr);
    last_result_ = got;
    return out;
  }
  // The errno of the read's failure; 0 when it succeeded.
  int ReadErrno(const Range& range) {
    try {
      ReadRange(range);
      return 0;
    } catch (const PosixErrorException& e) {
      last_error_ = e.what();
      return e.posix_errno();
    }
  }
  int64_t StatusCount(int status) {
    return file_definitions::external_http_status_code.Get("code=" + std::to_string(status) + "," +
                                                           file_->location_qualifier());
  }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kHeapAllocator};
  testing_support::ScopedTunable allow_http_{"external_location.allow_http", "true"};
  ScriptedHttpServer http_;
  testcluster::MetadataService mds_{"cloud-volume"};
  pbrpc::openResponse open_;
  CredentialsHolder holder_{[](const pbrpc::FileAccessCapability&) {}};
  std::vector<int64_t> sleeps_;
  bool fake_clock_ = false;
  OperationContext* cancel_on_sleep_ = nullptr;
  std::string bucket_;
  std::unique_ptr<CloudFile> file_;
  int last_result_ = 0;
  std::string last_error_;
};

TEST_F(CloudFileTest, ReadsExactlyTheRangeAskedFor) {
  EXPECT_EQ(ReadRange(Range(0, 1 << 20)), ObjectBytes(0, 1 << 20));
  EXPECT_EQ(last_result_, 1 << 20);
  EXPECT_EQ(ReadRange(Range(1000, 5000)), ObjectBytes(1000, 5000));
  EXPECT_THAT(http_.ranges(), testing::ElementsAre("bytes=0-1048575", "bytes=1000-5999"));
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(file_->GetFileSizeRecord().logical_size_in_bytes(), kCloudObjectSize);
  EXPECT_EQ(file_definitions::external_bytes_read.Get(file_->url_qualifier()), (1 << 20) + 5000);
  EXPECT_EQ(file_definitions::external_read_operations.Get(file_->url_qualifier()), 2);
  EXPECT_EQ(file_->url_qualifier(), "url=" + bucket_);
}

TEST_F(CloudFileTest, ListModeCollectsTheBodyInPooledPieces) {
  const Range range(123, (3 << 20) + 17);
  ReadResultCollector collector(range.size());
  ASSERT_EQ(file_->Read(collector.view(), range, false, nullptr, 1, nullptr), range.size());
  std::string out;
  for (const iovec& piece : collector.ToIovecs(INT32_MAX)) out.append(static_cast<char*>(piece.iov_base), piece.iov_len);
  EXPECT_TRUE(out == ObjectBytes(range.Begin(), range.size()));
}

TEST_F(CloudFileTest, AnswersTheReaderAcceptsRefusesOrRetries) {
  struct Case {
    const char* what;
    std::vector<HttpAnswer> script;
    Range range;
    int error;            // 0: the read succeeds
    size_t requests;      // HTTP requests made
    int64_t data_bytes;   // bytes of object data returned; the rest is zeros
  };
  const int64_t tail = kCloudObjectSize - 100;
  const Case cases[] = {
      {"206 shorter than the range because the object ends", {{}}, Range(tail, 1000), 0, 1, 100},
      {"200 for a range at 0 keeps the range's bytes", {{.kind = HttpAnswer::Kind::kWholeObject}}, Range(0, 4096), 0, 1, 4096},
      {"200 for a range at 0 from an object of 2 GiB or more keeps the range's bytes",
       {{.kind = HttpAnswer::Kind::kHugeObject}}, Range(0, 4096), 0, 1, 4096},
      {"200 for a range at a later offset is EIO", {{.kind = HttpAnswer::Kind::kWholeObject}}, Range(4096, 4096), EIO, 1, 0},
      {"206 for another offset is EIO", {{.kind = HttpAnswer::Kind::kOtherOffset}}, Range(4096, 4096), EIO, 1, 0},
      {"a body longer than the range is EIO", {{.kind = HttpAnswer::Kind::kLongBody}}, Range(0, 4096), EIO, 1, 0},
      {"a body that ends early is retried", {{.kind = HttpAnswer::Kind::kShortBody}}, Range(0, 4096), 0, 2, 4096},
      {"403 is retried", {{.kind = HttpAnswer::Kind::kStatus, .status = 403, .body = "no"}}, Range(0, 4096), 0, 2, 4096},
      {"503 is retried", {{.kind = HttpAnswer::Kind::kStatus, .status = 503, .body = "busy"}}, Range(0, 4096), 0, 2, 4096},
      {"404 is ENOENT at once", {{.kind = HttpAnswer::Kind::kStatus, .status = 404, .body = "gone"}}, Range(0, 4096), ENOENT, 1, 0},
      {"a redirect is not followed", {{.kind = HttpAnswer::Kind::kRedirect}}, Range(0, 4096), 0, 2, 4096},
      {"no content-length fails the read", {{.kind = HttpAnswer::Kind::kNoLength}}, Range(0, 4096), EIO, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sleeps_.clear();
    const size_t before = http_.ranges().size();
    http_.Script(c.script);
    std::string out;
    int error = 0;
    try {
      out = ReadRange(c.range);
    } catch (const PosixErrorException& e) {
      error = e.posix_errno();
    } catch (const VelmoraException& e) {
      error = EIO;  // what the POSIX boundary makes of it
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(http_.ranges().size() - before, c.requests);
    EXPECT_EQ(sleeps_.size(), c.requests - 1) << "one pause per retry";
    if (c.error == 0) {
      EXPECT_EQ(last_result_, c.data_bytes);
      EXPECT_TRUE(out.substr(0, c.data_bytes) == ObjectBytes(c.range.Begin(), c.data_bytes));
      EXPECT_EQ(out.substr(c.data_bytes), std::string(c.range.size() - c.data_bytes, '\0'));
    }
  }
  EXPECT_EQ(http_.elsewhere_requests(), 0);
}

TEST_F(CloudFileTest, RetriesBackOffAndCountWithTheirQualifiers) {
  std::vector<HttpAnswer> failures(13, {.kind = HttpAnswer::Kind::kStatus, .status = 503, .body = "busy"});
  failures[0] = {.kind = HttpAnswer::Kind::kStatus, .status = 403,
                 .body = "<Error><Code>AccessDenied</Code><Message>Request has expired</Message></Error>"};
  http_.Script(failures);
  ScopedLogCapture log;
  EXPECT_EQ(ReadRange(Range(0, 100)), ObjectBytes(0, 100));
  EXPECT_THAT(sleeps_, testing::ElementsAre(1, 1, 2, 3, 5, 7, 11, 17, 25, 38, 57, 60, 60));
  EXPECT_EQ(StatusCount(403), 1);
  EXPECT_EQ(StatusCount(503), 12);
  EXPECT_EQ(StatusCount(206), 1);
  EXPECT_EQ(file_definitions::external_access_forbidden.Get(file_->location_qualifier()), 1);
  EXPECT_EQ(log.Count("Cannot read (retry: 0) external file range Range{0,100} with the http status code: 403 "
                      "error code: AccessDenied message: Request has expired"),
            1);
  EXPECT_EQ(log.Count("Cannot read (retry: 12) external file range Range{0,100} with the http status code: 503"), 1);
}

TEST_F(CloudFileTest, ConnectionErrorsCountByCurlCode) {
  // Nothing listens on the URL's port any more.
  {
    ScriptedHttpServer gone;
    file_->SetExternalLocationDetails(gone.url(), INT64_MAX / 2);
  }
  testing_support::ScopedTunable budget("external_location.read_timeout_s", "2");
  InstallFakeClock();
  fake_clock_ = true;
  ScopedLogCapture log;
  EXPECT_EQ(ReadErrno(Range(0, 10)), EIO);
  EXPECT_THAT(sleeps_, testing::ElementsAre(1, 1)) << "the next pause would end past the budget";
  EXPECT_EQ(file_definitions::external_curl_error_codes.Get("code=7," + file_->location_qualifier()), 3);
  EXPECT_EQ(file_definitions::external_connect_errors.Get(file_->location_qualifier()), 3);
  EXPECT_EQ(file_definitions::external_ssl_errors.Get(file_->location_qualifier()), 0);
  EXPECT_EQ(log.Count("due to curl error: Couldn't connect to server. Will retry read again."), 3);
  EXPECT_EQ(last_error_, "Could not read " + file_->GetGlobalFileId() + " from its external location within 2 s");
}

TEST_F(CloudFileTest, AStalledAnswerEndsTheAttemptAndTheNextOneReads) {
  testing_support::ScopedTunable slow("external_location.low_speed_time_s", "1");
  http_.Script({{.kind = HttpAnswer::Kind::kStall}});
  EXPECT_EQ(ReadRange(Range(0, 100)), ObjectBytes(0, 100));
  EXPECT_EQ(file_definitions::external_curl_error_codes.Get("code=28," + file_->location_qualifier()), 1);
  http_.Release();
}

TEST_F(CloudFileTest, ACancelledOperationEndsTheReadWithEintr) {
  testing_support::ScopedCallerContext caller(0, 1, "user");
  http_.Script(std::vector<HttpAnswer>(3, {.kind = HttpAnswer::Kind::kStatus, .status = 503, .body = "busy"}));
  // Cancelled while it pauses before its second attempt.
  cancel_on_sleep_ = &caller;
  EXPECT_EQ(ReadErrno(Range(0, 100)), EINTR);
  EXPECT_EQ(http_.ranges().size(), 1u);
  EXPECT_THAT(sleeps_, testing::ElementsAre(1));
}

TEST_F(CloudFileTest, OnlyHttpsUnlessAllowed) {
  testing_support::ScopedTunable https_only("external_location.allow_http", "false");
  EXPECT_EQ(ReadErrno(Range(0, 100)), EIO);
  EXPECT_TRUE(http_.ranges().empty());
  EXPECT_TRUE(sleeps_.empty()) << "an unusable scheme is not retried";
}

TEST_F(CloudFileTest, AStubRefusesWhatItCannotDoWithEnxio) {
  const std::vector<std::pair<const char*, std::function<void()>>> refused = {
      {"Write", [&] { file_->Write("x", Range(0, 1), false, false, nullptr, false, false, std::nullopt, 1); }},
      {"Merge", [&] { file_->Merge(Range(0, 4096), 0); }},
      {"Truncate", [&] { file_->Truncate(int64_t{0}, false); }},
      {"Truncate data", [&] { file_->Truncate(int64_t{0}, int64_t{1}); }},
      {"Sync", [&] { file_->Sync(false); }},
      {"Flush", [&] { file_->Flush(false); }},
      {"DeleteFileData", [&] { file_->DeleteFileData(); }},
      {"Reconfigure", [&] { file_->Reconfigure(open_); }},
      {"TryReconfigure", [&] { file_->TryReconfigure(pbrpc::FileLayout()); }},
      {"CatchUpAll", [&] { file_->CatchUpAll(); }},
      {"CatchUp", [&] { file_->CatchUp(0, {}); }},
      {"GetRebuildState", [&] { file_->GetRebuildState(0, nullptr); }},
      {"RebuildObject", [&] { file_->RebuildObject(0, 0, {}); }},
      {"RebuildStripes", [&] { file_->RebuildStripes(0, {}); }},
      {"ConvertEcEncryption", [&] { file_->ConvertEcEncryption(0); }},
      {"CheckConsistencyAndRepair", [&] { file_->CheckConsistencyAndRepair(0); }},
      {"UpdateEcState", [&] { file_->UpdateEcState(); }},
      {"PostLockHandler", [&] { file_->PostLockHandler(); }},
      {"SetModificationTime", [&] { file_->SetModificationTime(1); }},
      {"GetClientXattr", [&] { std::string v; file_->GetClientXattr("velmora.locks", &v); }},
      {"GetChangedObjects", [&] { file_->GetChangedObjects(nullptr, nullptr, 0, nullptr, 0); }},
      {"GetObjectSize", [&] { file_->GetObjectSize(); }},
      {"GetNumberOfStripes", [&] { file_->GetNumberOfStripes(); }},
      {"ClearCacheOpenFlag", [&] { file_->ClearCacheOpenFlag(); }},
      {"ValidateFileSize", [&] { file_->ValidateFileSize(); }},
      {"Freeze", [&] { file_->Freeze(); }},
      {"ReadDirtyAndDiscard", [&] { file_->ReadDirtyAndDiscard(Range(0, 1), nullptr, nullptr); }},
  };
  for (const auto& [slot, call] : refused) {
    SCOPED_TRACE(slot);
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), ENXIO);
      EXPECT_STREQ(e.what(), "Operation is not available for file stub");
    }
  }
  // What a stub does answer.
  EXPECT_EQ(file_->GetLockingOsdClient(), nullptr);
  EXPECT_TRUE(file_->IsExternalFile());
  EXPECT_FALSE(file_->IsErasureCoded());
  EXPECT_TRUE(file_->HadInconsistentSegmentSize());
  EXPECT_NO_THROW(file_->PollFileSizeFromStorage());
  EXPECT_NO_THROW(file_->Reconfigure(pbrpc::FileLayout()));
  EXPECT_NO_THROW(file_->DropCachesAndKeys());
  EXPECT_NO_THROW(file_->ForgetStreamsOf(1));
  EXPECT_EQ(file_->GetGlobalFileId(), mds_.GlobalFileId(9));
  EXPECT_EQ(file_->GetExternalUrl(), http_.url());
  file_->SetExternalLocationDetails(http_.url("?renewed"), 5);
  EXPECT_EQ(file_->GetExternalUrl(), http_.url("?renewed"));
}

TEST_F(CloudFileTest, TheObjectUrlShowsInNoLogMetricOrException) {
  ScopedLogCapture log;
  std::vector<std::string> errors;
  http_.Script({{.kind = HttpAnswer::Kind::kStatus, .status = 403, .body = "no"}, {.kind = HttpAnswer::Kind::kShortBody}, {}});
  ReadRange(Range(0, 100));
  for (const HttpAnswer& answer : {HttpAnswer{.kind = HttpAnswer::Kind::kStatus, .status = 404, .body = "gone"},
                                   HttpAnswer{.kind = HttpAnswer::Kind::kOtherOffset},
                                   HttpAnswer{.kind = HttpAnswer::Kind::kLongBody}}) {
    http_.Script({answer});
    ReadErrno(Range(4096, 100));
    errors.push_back(last_error_);
  }
  {
    ScriptedHttpServer gone;
    file_->SetExternalLocationDetails(gone.url(), INT64_MAX / 2);
  }
  testing_support::ScopedTunable budget("external_location.read_timeout_s", "1");
  InstallFakeClock();
  fake_clock_ = true;
  ReadErrno(Range(0, 10));
  errors.push_back(last_error_);

  const std::vector<std::string> secrets = {"SECRETSIGNATURE", "/bucket/object", "QUERYSECRET", "user:pw"};
  for (const std::string& secret : secrets) {
    for (const std::string& line : log.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    for (const std::string& error : errors) EXPECT_EQ(error.find(secret), std::string::npos) << error;
    for (const auto& [name, metric] : MetricRegistry::Get().GetMetrics()) {
      for (const MetricHtmlValue& value : metric->GetHtmlValues()) {
        EXPECT_EQ(value.value.find(secret), std::string::npos) << name;
      }
    }
  }
  EXPECT_GT(log.lines().size(), 3u);
}

TEST(ExternalAnswerTest, ReadsLengthsRangesAndErrorsAndShowsBucketsWithoutSecrets) {
  const std::pair<const char*, std::optional<int64_t>> lengths[] = {
      {" 4096\r\n", 4096}, {"+12abc", 12}, {"2147483648", 2147483648}, {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt}, {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt}, {"", std::nullopt}, {"  x1", std::nullopt}};
  for (const auto& [text, value] : lengths) EXPECT_EQ(ParseContentLength(text), value) << text;
  const std::pair<const char*, std::optional<int64_t>> starts[] = {
      {" bytes 100-199/1000\r\n", 100}, {"BYTES 0-0/1", 0}, {"bytes */1000", std::nullopt},
      {"bytes 5", std::nullopt}, {"items 1-2/3", std::nullopt}};
  for (const auto& [text, value] : starts) EXPECT_EQ(ContentRangeStart(text), value) << text;
  EXPECT_EQ(ParseExternalLocationError("<Error><Code>NoSuchKey</Code><Message>gone</Message></Error>"),
            " error code: NoSuchKey message: gone");
  EXPECT_EQ(ParseExternalLocationError("<html>busy</html>"), "");
  EXPECT_EQ(ParseExternalLocationError("not xml"), "");
  EXPECT_EQ(BucketUrlForDisplay("https://id:key@store.example/b/c?X-Sig=1"), "https://store.example/b/c");
  EXPECT_EQ(BucketUrlForDisplay("https://store.example/a@b"), "https://store.example/a@b");
}

}  // namespace
}  // namespace velmora

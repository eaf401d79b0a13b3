/*
 * Drives MinidumpUpload against a local HTTPS object store double and checks what arrives there,
 * what is logged and counted, and which files get renamed. The fixture gives each test its own
 * dump directory and store, and fixes the fake clock at one instant, so that a dump's age is set
 * through its modification time. Most tests call ScanMinidumpDirectory on the test thread; the
 * shutdown and scheduling tests install a held timer before they construct an upload. The store
 * can be held, which keeps a transfer running while a test acts on it. The expected signature is
 * computed here with OpenSSL, apart from the code under test.
 */
#include "util/minidump_upload.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/text.h"
#include "base/version.h"
#include "metrics/counter_metrics.h"
#include "options/options.h"
#include "tests/cluster/tls_material.h"
#include "tests/support/object_store_double.h"
#include "tests/support/held_timers.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/wait_until.h"
#include "threads/timer.h"
#include "time/clock.h"
#include "util/curl_process.h"
#include "util/global_constant_status_page.h"

namespace velmora {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The captured log and the constants page are searched for this text, so it must stay one that
// cannot turn up there by chance.
constexpr char kStoreSecret[] = "wJrufJPvcDROL/U7SGGWT+yDgNncUQTLZJKZ";
// 2024-03-05T06:07:08Z, the wall-clock time of every upload test.
constexpr int64_t kUploadNowS = 1'709'618'828;

using testing_support::FormPart;
using testing_support::ObjectStoreDouble;

// One link of the signing chain. It returns the 32 raw digest bytes, not hexadecimal digits,
// because each digest is the key of the next HMAC.
std::string TestHmac(const std::string& key, const std::string& data) {
  // Large enough for whichever digest OpenSSL offers; SHA-256 fills 32 bytes, and `length` says
  // so.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string HexOf(const std::string& bytes) {
  std::string hex;
  // Two digits and the terminating NUL that snprintf writes.
  char pair[3];
  for (const char c : bytes) {
    // Without the cast a byte such as 0xab would be sign-extended where char is signed, print as
    // "ffffffab" and be cut to "ff".
    snprintf(pair, sizeof(pair), "%02x", static_cast<unsigned char>(c));
    hex += pair;
  }
  return hex;
}

// Decodes padded base64. Bad input gives a marker text instead of a failure, so that the caller's
// comparison shows it.
std::string DecodeBase64(const std::string& text) {
  std::string decoded(text.size(), '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  if (length < 0) return "<not base64>";
  // EVP_DecodeBlock counts three bytes for each four characters, padding included: "TQ==" yields
  // 3, of which 2 are cut to leave the single byte "M".
  const size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  decoded.resize(static_cast<size_t>(length) - padding);
  return decoded;
}

// The content of the first part with this name. A missing part gives a marker with its name, so
// that a failed comparison tells which field was absent.
std::string ValueOf(const std::vector<FormPart>& form, const std::string& name) {
  for (const FormPart& part : form) {
    if (part.name == name) return part.content;
  }
  return "<missing " + name + ">";
}

class MinidumpUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/minidump_upload_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    dumps_ = root_ + "/minidumps";
    std::filesystem::create_directory(dumps_);
    // Beside the dump directory and not in it, so that the TLS files do not enter the file counts
    // of a scan.
    std::filesystem::create_directory(root_ + "/tls");
    store_ = std::make_unique<ObjectStoreDouble>(root_ + "/tls");
    InstallFakeClock();
    // Uploads are created after this point, so their scans and request dates start from this
    // instant.
    SetFakeTimeSeconds(kUploadNowS);
  }
  void TearDown() override {
    // The store goes before the directory with its TLS files. The uploads are locals of the test
    // bodies, so they are already destroyed here.
    store_.reset();
    FakeClock::Shutdown();
    std::filesystem::remove_all(root_);
  }

  // Complete, usable settings for the store double. Its own CA file is needed for its certificate
  // to be accepted; tests that want a refusal change one field of the returned copy.
  MinidumpUploadSettings Settings() const {
    MinidumpUploadSettings settings;
    settings.url = store_->url();
    settings.bucket = "crash-bucket";
    settings.access_key_id = "AKIDEXAMPLE";
    settings.secret_access_key = kStoreSecret;
    settings.region = "eu-test-1";
    settings.ca_file = store_->ca_file();
    return settings;
  }

  // In a development build such an upload schedules no scans by itself, so the tests decide when a
  // scan runs.
  std::unique_ptr<MinidumpUpload> MakeUpload(bool allowed = true, MinidumpUploadTiming timing = {}) {
    return std::make_unique<MinidumpUpload>(dumps_, allowed, Settings(), timing);
  }

  // A dump file of `age_s` seconds (by the fake clock) with these bytes.
  std::string WriteDump(const std::string& name, int64_t age_s, const std::string& bytes = "MDMP dump") {
    const std::string path = dumps_ + "/" + name;
    // The temporary stream is closed at the end of this statement. The file must be fully written
    // before SetAge, as a later write would set the modification time to the real present.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    SetAge(path, age_s);
    return path;
  }
  // Sets both times to a quarter second past the whole second. The dump of "300 s" is thus really
  // 299.75 s old and still has to be sent, so the age limits hold for the modification time in
  // whole seconds. The fraction also shows up in the expected X-Amz-meta-date.
  static void SetAge(const std::string& path, int64_t age_s) {
    const struct timespec times[2] = {{kUploadNowS - age_s, 250'000'000},
                                      {kUploadNowS - age_s, 250'000'000}};
    // NOFOLLOW dates a symbolic link itself and not its target, which the link.dmp case needs. A
    // failure here ends only this helper, not the calling test.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  // Uses lstat, so a symbolic link counts as existing whatever its target is.
  static bool Exists(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
  }

  std::string root_;
  std::string dumps_;
  std::unique_ptr<ObjectStoreDouble> store_;
};

TEST_F(MinidumpUploadTest, TheFormCarriesTheSignedPolicyInTheFieldOrder) {
  ScopedLogCapture log;
  // The explicit length 12 keeps the NUL and what follows it; built from the bare literal, the
  // string would end after "MDMP". The dump has 5012 bytes, and a transfer that treats it as text
  // would fail the content check below.
  const std::string dump_bytes = std::string("MDMP\0\x01\x02 dump", 12) + std::string(5000, 'x');
  const std::string path = WriteDump("3f2a-dump.dmp", 3600, dump_bytes);
  auto upload = MakeUpload();
  upload->ScanMinidumpDirectory();

  ASSERT_EQ(store_->forms().size(), 1u);
  const std::vector<FormPart> form = store_->forms()[0];
  std::vector<std::string> names;
  for (const FormPart& part : form) names.push_back(part.name);
  // The order matters to the store: S3 ignores form fields that come after "file", so that part
  // has to stay last.
  EXPECT_THAT(names, ElementsAre("key", "acl", "Content-Type", "X-Amz-server-side-encryption",
                                 "X-Amz-Credential", "X-Amz-Algorithm", "X-Amz-Date", "Policy",
                                 "X-Amz-Signature", "X-Amz-meta-version", "X-Amz-meta-date",
                                 "X-Amz-meta-os", "file"));
  // The date in the credential is the day of the request by the fake clock, the same day that
  // starts the key chain below.
  const std::string credential = "AKIDEXAMPLE/20240305/eu-test-1/s3/aws4_request";
  EXPECT_EQ(ValueOf(form, "key"), "3f2a-dump.dmp");
  EXPECT_EQ(ValueOf(form, "acl"), "bucket-owner-full-control");
  EXPECT_EQ(ValueOf(form, "Content-Type"), "application/octet-stream");
  EXPECT_EQ(ValueOf(form, "X-Amz-server-side-encryption"), "AES256");
  EXPECT_EQ(ValueOf(form, "X-Amz-Credential"), credential);
  EXPECT_EQ(ValueOf(form, "X-Amz-Algorithm"), "AWS4-HMAC-SHA256");
  EXPECT_EQ(ValueOf(form, "X-Amz-Date"), "20240305T060708Z");
  EXPECT_EQ(ValueOf(form, "X-Amz-meta-version"), GetFullVersion());
  // The dump's own modification time, 05:07:08.25 on that day, unlike X-Amz-Date, which is the
  // time of the request an hour later.
  EXPECT_EQ(ValueOf(form, "X-Amz-meta-date"),
            FormatTimestampNs((kUploadNowS - 3600) * 1'000'000'000 + 250'000'000));
  EXPECT_EQ(ValueOf(form, "X-Amz-meta-os"), GetUnameDescription());
  EXPECT_EQ(form.back().filename, "3f2a-dump.dmp");
  EXPECT_EQ(form.back().content_type, "application/octet-stream");
  EXPECT_EQ(form.back().content, dump_bytes);

  // The policy names this one object and expires an hour after the request.
  const std::string encoded_policy = ValueOf(form, "Policy");
  // Compared byte for byte, spaces and line breaks included. S3 refuses a form with a field that
  // no condition covers, apart from a few such as the policy, the signature and the file, so a new
  // form field needs a condition here too.
  EXPECT_EQ(DecodeBase64(encoded_policy),
            "{ \"expiration\": \"2024-03-05T07:07:08.000Z\",\n"
            "  \"conditions\": [\n"
            "    {\"bucket\": \"crash-bucket\"},\n"
            "    [\"eq\", \"$key\", \"3f2a-dump.dmp\"],\n"
            "    {\"acl\": \"bucket-owner-full-control\"},\n"
            "    {\"x-amz-server-side-encryption\": \"AES256\"},\n"
            "    [\"starts-with\", \"$Content-Type\", \"\"],\n"
            "    [\"starts-with\", \"$x-amz-meta-os\", \"\"],\n"
            "    [\"starts-with\", \"$x-amz-meta-version\", \"\"],\n"
            "    [\"starts-with\", \"$x-amz-meta-date\", \"\"],\n"
            "    {\"x-amz-algorithm\": \"AWS4-HMAC-SHA256\"},\n"
            "    {\"x-amz-credential\": \"" + credential + "\"},\n"
            "    {\"x-amz-date\": \"20240305T060708Z\"}\n"
            "]}\n");

  // The signature: the SigV4 key chain, computed here with OpenSSL.
  std::string key = TestHmac(std::string("AWS4") + kStoreSecret, "20240305");
  // The order is fixed by Signature Version 4: the digest of the date step is the key for the
  // region, that digest the key for "s3", and so on.
  for (const char* step : {"eu-test-1", "s3", "aws4_request"}) key = TestHmac(key, step);
  // The signature covers the base64 text as sent, not the decoded JSON.
  const std::string expected_signature = HexOf(TestHmac(key, encoded_policy));
  EXPECT_EQ(ValueOf(form, "X-Amz-Signature"), expected_signature);
  // The free function must agree with the form, so that both are tied to the same independent
  // result.
  EXPECT_EQ(SignS3Policy(kStoreSecret, "20240305", "eu-test-1", encoded_policy), expected_signature);

  // 204: uploaded and renamed.
  EXPECT_FALSE(Exists(path));
  EXPECT_TRUE(Exists(path + ".processed"));
  EXPECT_TRUE(log.Contains("Uploaded minidump " + path + " to Velmora."));
  for (const std::string& line : log.lines()) {
    EXPECT_THAT(line, Not(HasSubstr(kStoreSecret)));
  }
}

// Only a 204 counts as uploaded; any other answer, or a transfer that fails,
// leaves the dump for the next scan.  A store whose certificate the given
// CA did not sign is refused.
TEST_F(MinidumpUploadTest, OnlyA204RenamesTheDump) {
  // `failed_transfers` is the expected rise of the failure counter in one scan. An answer with the
  // wrong status is a completed transfer and adds nothing; only the untrusted store, where TLS
  // fails before any answer, adds 1.
  const struct {
    int status;
    bool trust_store;
    bool renamed;
    std::string warning;
    int64_t failed_transfers;
  } cases[] = {
      {204, true, true, "", 0},
      {200, true, false, "Minidump upload to Velmora failed with HTTP code 200", 0},
      {403, true, false, "Minidump upload to Velmora failed with HTTP code 403", 0},
      {204, false, false, "Minidump upload to Velmora failed: ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.trust_store ? "" : " untrusted"));
    const std::string path = WriteDump("d" + std::to_string(c.status) + ".dmp", 600);
    store_->AnswerWith(c.status);
    MinidumpUploadSettings settings = Settings();
    if (!c.trust_store) settings.ca_file = root_ + "/tls/client.pem";
    MinidumpUpload upload(dumps_, true, settings);
    // The counter and the store's list of forms outlive one case, so the checks use differences.
    const int64_t failed_before = CounterValue("/client/minidumps/upload_failed");
    const size_t forms_before = store_->forms().size();
    ScopedLogCapture log;
    upload.ScanMinidumpDirectory();
    EXPECT_EQ(Exists(path + ".processed"), c.renamed);
    EXPECT_EQ(Exists(path), !c.renamed);
    // Has to come before the second scan, which would raise the counter again in the untrusted
    // case.
    EXPECT_EQ(CounterValue("/client/minidumps/upload_failed") - failed_before, c.failed_transfers);
    if (!c.warning.empty()) {
      EXPECT_TRUE(log.Contains(c.warning));
    }
    // What stayed is sent again by the next scan.
    upload.ScanMinidumpDirectory();
    const size_t sent = store_->forms().size() - forms_before;
    // Over two scans: a renamed dump was sent once, a refused one twice, and the untrusted store
    // never received a form because the handshake comes first.
    EXPECT_EQ(sent, c.renamed ? 1u : (c.trust_store ? 2u : 0u));
    // Only one of the two names exists by now; removing an absent file is no error. The cleanup
    // matters because two cases use the name "d204.dmp".
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".processed");
  }
}

// The store's answer body is the store's: a refusal's text never reaches
// the program's standard output, which carries the program's own lines.
TEST_F(MinidumpUploadTest, TheStoresAnswerBodyIsNotWrittenToStandardOutput) {
  const std::string path = WriteDump("refused.dmp", 600);
  const std::string body =
      "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code>"
      "<Message>store says no</Message></Error>";
  // Both statuses leave the dump in place, so one file serves both rounds and the store ends with
  // two forms.
  for (const int status : {403, 200}) {
    SCOPED_TRACE(status);
    store_->AnswerWith(status, body);
    MinidumpUpload upload(dumps_, true, Settings());
    // Without a write callback libcurl writes a response body to standard output, which is what
    // this capture would catch.
    testing::internal::CaptureStdout();
    upload.ScanMinidumpDirectory();
    // Brings buffered output into the capture before it is read.
    std::fflush(stdout);
    const std::string shown = testing::internal::GetCapturedStdout();
    EXPECT_THAT(shown, Not(HasSubstr("store says no")));
    EXPECT_EQ(shown, "");
    EXPECT_TRUE(Exists(path)) << "a refused dump stays for the next scan";
  }
  EXPECT_EQ(store_->forms().size(), 2u);
}

TEST_F(MinidumpUploadTest, OnlyDumpsBetweenFiveMinutesAndThirtyDaysOldAreSent) {
  // Each limit is tested on both sides: 299 and 300 seconds, and 2'592'000 seconds (30 times
  // 86'400) and one more. Both limits themselves are still sent. A modification time in the future
  // gives a negative age and is not sent.
  const struct {
    const char* name;
    int64_t age_s;
    bool sent;
  } dumps[] = {
      {"young.dmp", 299, false},        {"five-minutes.dmp", 300, true},
      {"thirty-days.dmp", 2'592'000, true}, {"too-old.dmp", 2'592'001, false},
      {"future.dmp", -1000, false},
  };
  std::vector<std::string> expected;
  for (const auto& dump : dumps) {
    WriteDump(dump.name, dump.age_s);
    if (dump.sent) expected.push_back(dump.name);
  }
  // Counted, never sent: an uploaded dump, another file, and a link whose
  // target lies outside the directory.
  WriteDump("old.dmp.processed", 900);
  // Neither ".dmp" nor ".processed", so neither gauge counts it.
  WriteDump("notes.txt", 900);
  std::ofstream(root_ + "/elsewhere") << "not a dump";
  ASSERT_EQ(symlink((root_ + "/elsewhere").c_str(), (dumps_ + "/link.dmp").c_str()), 0);
  SetAge(dumps_ + "/link.dmp", 900);

  ScopedLogCapture log;
  auto upload = MakeUpload();
  upload->ScanMinidumpDirectory();
  // Six names end in ".dmp": the five of the table and the link. The total of seven adds
  // old.dmp.processed. The two dumps sent by this scan still count as detected, as the gauge holds
  // the number from before their renaming.
  EXPECT_EQ(MetricByName<GaugeMetric>("/client/minidumps/detected")->Value(), 6);
  EXPECT_EQ(MetricByName<GaugeMetric>("/client/minidumps/detected_total")->Value(), 7);
  std::vector<std::string> sent;
  for (const auto& form : store_->forms()) sent.push_back(ValueOf(form, "key"));
  // Unordered, because a directory is read in no defined order.
  EXPECT_THAT(sent, ::testing::UnorderedElementsAreArray(expected));
  // Only the two dumps within the age limits are logged, though six were counted.
  EXPECT_EQ(log.Count("Found minidump in "), 2);
  for (const auto& dump : dumps) {
    EXPECT_EQ(Exists(dumps_ + "/" + dump.name), !dump.sent) << dump.name;
  }

  // A dump that was too young is sent once it is old enough; the found
  // dumps are logged by the first scan only.
  SetAge(dumps_ + "/young.dmp", 301);
  upload->ScanMinidumpDirectory();
  // Two of the six were renamed by the first scan, which leaves four; the total stays at seven
  // because renamed dumps are still counted there.
  EXPECT_EQ(MetricByName<GaugeMetric>("/client/minidumps/detected")->Value(), 4);
  EXPECT_EQ(MetricByName<GaugeMetric>("/client/minidumps/detected_total")->Value(), 7);
  EXPECT_EQ(store_->forms().size(), 3u);
  EXPECT_EQ(ValueOf(store_->forms()[2], "key"), "young.dmp");
  EXPECT_EQ(log.Count("Found minidump in "), 2);
}

// A dump sent but not renamed is not sent again by this process; the Error
// says that a restart will.
TEST_F(MinidumpUploadTest, ADumpThatCannotBeRenamedIsNotSentAgain) {
  const std::string path = WriteDump("sticky.dmp", 900);
  // A non-empty directory under the target name makes the rename fail, even for a user whom file
  // permissions would not stop.
  std::filesystem::create_directories(path + ".processed/occupied");
  auto upload = MakeUpload();
  ScopedLogCapture log;
  upload->ScanMinidumpDirectory();
  EXPECT_TRUE(log.Contains("Failed to rename minidump " + path + "to " + path + ".processed: "));
  EXPECT_TRUE(log.Contains("This will cause the file to be uploaded again if client is restarted"));
  upload->ScanMinidumpDirectory();
  // The second scan skips the dump because its path is in `rename_failed_`.
  EXPECT_EQ(store_->forms().size(), 1u);
  EXPECT_TRUE(Exists(path));
  // That set belongs to one object, so a new upload knows nothing of the first sending, just like
  // a restarted process.
  auto restarted = MakeUpload();
  restarted->ScanMinidumpDirectory();
  EXPECT_EQ(store_->forms().size(), 2u);
}

// Without permission, switch or complete settings, found dumps are counted
// and logged, and none is opened.  The registry's switch cannot override a
// program that refused uploads.
TEST_F(MinidumpUploadTest, NothingIsSentWithoutPermissionSwitchAndSettings) {
  // Each row breaks exactly one of the three conditions of sends_dumps and keeps the other two.
  const struct {
    const char* what;
    bool allowed;
    bool switch_on;
    bool drop_region;
  } cases[] = {
      {"switched off", true, false, false},
      {"refused by the program", false, true, false},
      {"not configured", true, true, true},
  };
  const std::string path = WriteDump("kept.dmp", 900);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MinidumpUploadSettings settings = Settings();
    if (c.drop_region) settings.region.clear();
    ScopedLogCapture log;
    MinidumpUpload upload(dumps_, c.allowed, settings);
    upload.SetUploadEnabled(c.switch_on);
    upload.ScanMinidumpDirectory();
    // Once in each round, since every round has a new upload whose first scan logs what it finds.
    EXPECT_EQ(log.Count("Found minidump in \"" + path + "\" from former crash at "), 1);
    EXPECT_EQ(MetricByName<GaugeMetric>("/client/minidumps/detected")->Value(), 1);
    EXPECT_TRUE(Exists(path));
    // The store keeps its forms across the rounds, so this also covers the earlier rows.
    EXPECT_THAT(store_->forms(), IsEmpty());
  }
}

TEST_F(MinidumpUploadTest, SettingsAreUsableOnlyWhenCompleteAndHttps) {
  // Each row changes otherwise complete settings. The CA file may be missing, and the scheme is
  // accepted in capitals; with several settings missing, the message lists their names in a fixed
  // order.
  const struct {
    void (*change)(MinidumpUploadSettings*);
    const char* problem;
  } cases[] = {
      {[](MinidumpUploadSettings*) {}, ""},
      {[](MinidumpUploadSettings* s) { s->ca_file.clear(); }, ""},
      {[](MinidumpUploadSettings* s) { s->url = "HTTPS://store.example/"; }, ""},
      {[](MinidumpUploadSettings* s) { *s = {}; },
       "missing minidump_upload.url, minidump_upload.bucket, minidump_upload.access_key_id, "
       "minidump_upload.secret_access_key, minidump_upload.region"},
      {[](MinidumpUploadSettings* s) { s->secret_access_key.clear(); },
       "missing minidump_upload.secret_access_key"},
      {[](MinidumpUploadSettings* s) { s->url = "http://store.example/"; },
       "minidump_upload.url is not an https:// URL"},
      {[](MinidumpUploadSettings* s) { s->url = "store.example"; },
       "minidump_upload.url is not an https:// URL"},
  };
  for (const auto& c : cases) {
    MinidumpUploadSettings settings = Settings();
    c.change(&settings);
    EXPECT_EQ(settings.Problem(), c.problem) << settings.url;
  }

  Options options(8LL << 30);
  options.ParseAll({"--registry=r1", "--minidump_upload.url=https://s/", "--minidump_upload.bucket=b",
                    "--minidump_upload.access_key_id=a",
                    std::string("--minidump_upload.secret_access_key=") + kStoreSecret,
                    "--minidump_upload.region=r", "--minidump_upload.ca_file=/ca.pem"},
                   false);
  const MinidumpUploadSettings parsed = MinidumpUploadSettingsFromOptions(options);
  EXPECT_EQ(parsed.url, "https://s/");
  EXPECT_EQ(parsed.bucket, "b");
  EXPECT_EQ(parsed.access_key_id, "a");
  EXPECT_EQ(parsed.secret_access_key, kStoreSecret);
  EXPECT_EQ(parsed.region, "r");
  EXPECT_EQ(parsed.ca_file, "/ca.pem");
  // The settings are options, not tunables: "/constants" never shows them
  // (the first scan's delay is a tunable of its own).
  GlobalConstantStatusPage constants;
  const std::string page = constants.GetHtmlBody("");
  // The value and the option names are searched for separately: either one on the page would be a
  // leak.
  EXPECT_THAT(page, Not(HasSubstr(kStoreSecret)));
  EXPECT_THAT(page, Not(HasSubstr("minidump_upload.")));
}

// Two clients sharing the dump directory: the one that holds a dump's lock
// sends it; the other skips it.
TEST_F(MinidumpUploadTest, TwoUploadersDoNotSendOneDumpTwice) {
  const std::string path = WriteDump("shared.dmp", 900);
  // The store takes the form but holds back its answer, so the first upload stays in its transfer
  // with the dump locked.
  store_->Hold();
  auto first = MakeUpload();
  auto second = MakeUpload();
  std::thread scanning([&] { first->ScanMinidumpDirectory(); });
  // Once the form has arrived the first upload surely holds the lock. Without this wait the second
  // scan could win it.
  ASSERT_TRUE(store_->WaitForForms(1));

  ScopedLogCapture log;
  // An flock belongs to the open file description, not to the process, so two uploads in one
  // process exclude each other as two clients would.
  second->ScanMinidumpDirectory();
  EXPECT_TRUE(log.Contains("Could not lock minidump " + path));
  // Must come before the join: the first scan returns only when its transfer ends.
  store_->Release();
  scanning.join();
  EXPECT_EQ(store_->forms().size(), 1u);
  EXPECT_TRUE(Exists(path + ".processed"));

  // The other one finds nothing left to send.
  second->ScanMinidumpDirectory();
  EXPECT_EQ(store_->forms().size(), 1u);
}

// A store that stops answering ends the transfer at the low-speed limit, and
// the dump stays for the next scan.
TEST_F(MinidumpUploadTest, AStalledStoreEndsTheTransferAtTheSpeedLimit) {
  const std::string path = WriteDump("stalled.dmp", 900);
  store_->Hold();
  MinidumpUploadTiming timing;
  // One second instead of sixty, to keep the test short; the other limits keep their defaults.
  timing.low_speed_time_s = 1;
  auto upload = MakeUpload(true, timing);
  const int64_t failed_before = CounterValue("/client/minidumps/upload_failed");
  ScopedLogCapture log;
  const auto start = std::chrono::steady_clock::now();
  upload->ScanMinidumpDirectory();
  // Real time, which the fake clock does not touch. The bound lies far below the 900 seconds of
  // the whole-transfer limit, so that limit cannot be what ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_TRUE(log.Contains("Minidump upload to Velmora failed: Timeout was reached"));
  EXPECT_EQ(CounterValue("/client/minidumps/upload_failed") - failed_before, 1);
  EXPECT_TRUE(Exists(path));
}

// The timer starts a scan on the default executor, never a second one while
// the first runs; destroying the upload interrupts the transfer at once.
TEST_F(MinidumpUploadTest, AShutdownDuringATransferEndsItWithinAboutATenthOfASecond) {
  // This and the replaced default timer must be in place before the upload is constructed, because
  // the constructor decides whether and where to schedule. As they are declared earlier, they also
  // outlive it.
  const internal::ScopedMinidumpUploadInDevelopmentBuild development_build;
  testing_support::HeldTimerExecutor timers;
  const ScopedDefaultTimer default_timer(&timers);
  const std::string path = WriteDump("running.dmp", 900);
  store_->Hold();
  ScopedLogCapture log;
  auto upload = MakeUpload();
  ASSERT_TRUE(upload->scans_scheduled());
  EXPECT_THAT(timers.scheduled,
              ElementsAre(std::make_pair(std::string("BreakPad::MinidumpCheckRunner"), 300'000)));

  // Sets the fake clock to the due time and runs the callback on the test thread. The callback
  // only starts the scan on the default executor, so it returns although the store is held.
  const auto run_timer = [&] {
    const std::shared_ptr<RegisteredTimer>& timer = upload->check_timer();
    SetFakeTimeMs(timer->GetNextExecutionMs());
    timer->Run(GetClock()->SteadyNowNs());
  };
  run_timer();
  ASSERT_TRUE(store_->WaitForForms(1));
  // The callback has already set the next run one period ahead while the scan that it started is
  // still in its transfer.
  const int64_t next_ms = upload->check_timer()->GetNextExecutionMs() - GetClock()->GetSteadyCoarseTimeMs();
  EXPECT_GE(next_ms, 1'800'000 - 25);
  EXPECT_LE(next_ms, 1'800'000 + 25);
  // Half an hour later the first scan still runs: no second one starts.
  run_timer();
  // Proves an absence, so it waits the full 300 ms whenever the test passes.
  EXPECT_FALSE(WaitUntil([&] { return store_->forms().size() > 1; }, std::chrono::milliseconds(300)));

  const auto start = std::chrono::steady_clock::now();
  // The destructor returns only after the running scan has ended, so the time measured includes
  // the interruption of the transfer.
  upload.reset();
  const auto took = std::chrono::steady_clock::now() - start;
  // The transfer is polled every 100 ms; the bound leaves room for a busy
  // machine.
  EXPECT_LT(took, std::chrono::milliseconds(1000))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  RecordProperty("shutdown_ms", static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_TRUE(log.Contains("Interrupting Minidump upload through client shutdown."));
  EXPECT_TRUE(log.Contains("Minidump upload to Velmora was interrupted."));
  // An interrupted transfer counts as not uploaded: the dump keeps its name for a later scan.
  EXPECT_TRUE(Exists(path));
  EXPECT_FALSE(Exists(path + ".processed"));
}

TEST_F(MinidumpUploadTest, ScansAreScheduledOnlyWhereUploadsArePossible) {
  testing_support::HeldTimerExecutor timers;
  const ScopedDefaultTimer default_timer(&timers);
  {
    ScopedLogCapture log;
    MinidumpUpload upload("", true, Settings());
    EXPECT_FALSE(upload.scans_scheduled());
    // The default directory is not filled in when no scans are scheduled; compare the last block,
    // where the same argument gives the path under HOME.
    EXPECT_EQ(upload.dump_directory(), "");
    EXPECT_TRUE(log.Contains("Minidump upload disabled because this is not an official release: " +
                             GetShortVersion()));
  }
  const internal::ScopedMinidumpUploadInDevelopmentBuild development_build;
  {
    setenv("VELMORA_DISABLE_MINIDUMP_UPLOAD", "", 1);
    ScopedLogCapture log;
    MinidumpUpload upload(dumps_, true, Settings());
    // The variable is looked up in the constructor, so it can go right away without changing this
    // upload.
    unsetenv("VELMORA_DISABLE_MINIDUMP_UPLOAD");
    EXPECT_FALSE(upload.scans_scheduled());
    EXPECT_TRUE(log.Contains("Uploading minidumps to Velmora disabled by environment variable "
                             "VELMORA_DISABLE_MINIDUMP_UPLOAD"));
  }
  {
    const char* home = getenv("HOME");
    // Copied, because the pointer from getenv may become invalid at the next setenv.
    const std::string saved_home = home != nullptr ? home : "";
    setenv("HOME", root_.c_str(), 1);
    ScopedLogCapture log;
    MinidumpUploadSettings incomplete = Settings();
    incomplete.bucket.clear();
    MinidumpUpload upload("", true, incomplete);
    home != nullptr ? setenv("HOME", saved_home.c_str(), 1) : unsetenv("HOME");
    // Incomplete settings stop the sending but not the scans, which still count and log the dumps.
    EXPECT_TRUE(upload.scans_scheduled());
    EXPECT_EQ(upload.dump_directory(), root_ + "/.velmora/minidumps");
    EXPECT_EQ(log.Count("Minidumps are not uploaded: the upload is not configured (missing "
                        "minidump_upload.bucket)"),
              1);
  }
  // Of the three uploads above only the last one scheduled a scan.
  EXPECT_EQ(timers.scheduled.size(), 1u);
  // libcurl was started once, before main.
  EXPECT_EQ(CurlGlobalInitResult(), 0);
}

// A dump directory that cannot be read is an Error at every scan, and the
// found dumps are still logged by the first scan that succeeds.
TEST_F(MinidumpUploadTest, AMissingDumpDirectoryIsReportedAtEveryScan) {
  std::filesystem::remove(dumps_);
  // Uploads are refused here, since the "Found minidump" lines do not depend on that permission.
  auto upload = MakeUpload(/*allowed=*/false);
  ScopedLogCapture log;
  upload->ScanMinidumpDirectory();
  upload->ScanMinidumpDirectory();
  EXPECT_EQ(log.Count("Cannot check for minidumps: "), 2);
  std::filesystem::create_directory(dumps_);
  WriteDump("later.dmp", 900);
  upload->ScanMinidumpDirectory();
  // The two failed scans did not use up the one-time logging of found dumps.
  EXPECT_EQ(log.Count("Found minidump in "), 1);
}

}  // namespace
}  // namespace velmora

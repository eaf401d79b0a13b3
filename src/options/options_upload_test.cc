// The options of the crash-report upload: where they come from, and that the
// secret access key leaves no trace on the command line.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/exec.h"
#include "base/exceptions.h"
#include "options/options.h"
#include "options/options_test_support.h"

namespace velmora {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::Argv;
using testing_support::kTestMemoryBytes;

constexpr char kUploadSecret[] = "wJalrSECRETkey/K7MDENG";

class OptionsUploadTest : public testing_support::OptionsTestBase {};

TEST_F(OptionsUploadTest, TheSixOptionsComeFromTheCommandLineOrAConfigurationFile) {
  const std::string cfg = WriteFile("upload.cfg",
                                    "minidump_upload.url = https://store.example/\n"
                                    "minidump_upload.bucket = crashes\n"
                                    "minidump_upload.secret_access_key = " +
                                        std::string(kUploadSecret) + "\n"
                                        "minidump_upload.region = eu-west-1\n");
  Argv argv({"mount.velmora", "--registry=r1", "--minidump_upload.access_key_id=AKID",
             "--minidump_upload.ca_file", "/etc/store-ca.pem", "--minidump_upload.bucket=first",
             "--cfg=" + cfg});
  Options options(kTestMemoryBytes);
  options.ParseCommandLine(argv.argc(), argv.argv(), false);
  EXPECT_EQ(options.minidump_upload_url, "https://store.example/");
  // The command line wins over the file.
  EXPECT_EQ(options.minidump_upload_bucket, "first");
  EXPECT_EQ(options.minidump_upload_access_key_id, "AKID");
  EXPECT_EQ(options.minidump_upload_secret_access_key, kUploadSecret);
  EXPECT_EQ(options.minidump_upload_region, "eu-west-1");
  EXPECT_EQ(options.minidump_upload_ca_file, "/etc/store-ca.pem");

  // None has a built-in value.
  Options defaults(kTestMemoryBytes);
  defaults.ParseAll({"--registry=r1"}, false);
  for (const std::string* value :
       {&defaults.minidump_upload_url, &defaults.minidump_upload_bucket,
        &defaults.minidump_upload_access_key_id, &defaults.minidump_upload_secret_access_key,
        &defaults.minidump_upload_region, &defaults.minidump_upload_ca_file}) {
    EXPECT_EQ(*value, "");
  }
  EXPECT_THAT(defaults.PrintUsage(), HasSubstr("--minidump_upload.secret_access_key"));
}

TEST_F(OptionsUploadTest, TheSecretAccessKeyIsBlankedInTheArguments) {
  const std::string secret = kUploadSecret;
  const std::string joined = "--minidump_upload.secret_access_key=" + secret;
  const std::string note = "note-" + secret;
  for (const bool separate : {false, true}) {
    std::vector<std::string> args = {"mount.velmora", "--registry=r1"};
    if (separate) {
      args.insert(args.end(), {"--minidump_upload.secret_access_key", secret});
    } else {
      args.push_back(joined);
    }
    args.insert(args.end(), {"--minidump_upload.region=r", note});
    Argv argv(args);
    Options options(kTestMemoryBytes);
    options.ParseCommandLine(argv.argc(), argv.argv(), false);
    EXPECT_EQ(options.minidump_upload_secret_access_key, secret);
    EXPECT_EQ(argv.at(1), "--registry=r1");
    if (separate) {
      EXPECT_EQ(argv.at(2), "--minidump_upload.secret_access_key");
      EXPECT_EQ(argv.at(3), std::string(secret.size(), '\0'));
    } else {
      EXPECT_EQ(argv.at(2), std::string(joined.size(), '\0'));
    }
    const size_t region = separate ? 4 : 3;
    EXPECT_EQ(argv.at(region), "--minidump_upload.region=r");
    // Any argument holding the secret: it may have been given inside another.
    EXPECT_EQ(argv.at(region + 1), std::string(note.size(), '\0'));
  }

  // Also when the parse fails before the value was stored.
  Argv refused({"mount.velmora", joined, "--http-port=abc"});
  Options failing(kTestMemoryBytes);
  EXPECT_THROW(failing.ParseCommandLine(refused.argc(), refused.argv(), false),
               InvalidCommandLineParametersException);
  EXPECT_EQ(refused.at(1), std::string(joined.size(), '\0'));
}

// What another user sees in ps: the kernel's view of the process's own
// arguments, from a real process that parsed them.
TEST_F(OptionsUploadTest, TheSecretIsNotInTheProcessCommandLine) {
  const std::string probe =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "options_cmdline_probe")
          .string();
  const ExecResult result =
      ExecAndGetOutput({probe, "--registry=r1", "--minidump_upload.url=https://store.example/",
                        "--minidump_upload.secret_access_key=" + std::string(kUploadSecret)},
                       60);
  ASSERT_EQ(result.status, 0) << result.error;
  EXPECT_THAT(result.output, HasSubstr("--minidump_upload.url=https://store.example/"));
  EXPECT_THAT(result.output, Not(HasSubstr(kUploadSecret)));
}

}  // namespace
}  // namespace velmora

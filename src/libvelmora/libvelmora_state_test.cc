// The interface's state: creation and destruction, the compatibility check,
// a registry that does not answer, the strip prefix and the operation
// context of the calls.

#include "libvelmora/libvelmora_state.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "libvelmora/libvelmora.h"
#include "libvelmora/libvelmora_test_support.h"
#include "posix/fuse_options.h"
#include "registry/DIRREGISTRY.pb.h"
#include "registry/DIRTYPES.pb.h"
#include "tests/support/closed_port.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_tunable.h"
#include "util/logging.h"

namespace velmora {
namespace {

using libvelmora_testing::LibVelmoraTest;

using LibVelmoraLifeTest = LibVelmoraTest;

TEST_F(LibVelmoraLifeTest, CreateRefusesASecondCreateUntilTheDestroy) {
  // Nothing to destroy yet.
  EXPECT_EQ(velmora_destroy_adapter(), 0);
  Create();
  EXPECT_EQ(velmora_create_adapter(registry().c_str()), -1);
  EXPECT_EQ(errno, EISCONN);
  errno = 1234;
  EXPECT_EQ(velmora_destroy_adapter(), 0);
  EXPECT_EQ(errno, 1234) << "destroy leaves errno alone";
  EXPECT_EQ(LibVelmoraState::GetIfExists(), nullptr);
  // A fresh state: the name the process acts under was taken by default.
  Create();
  EXPECT_STREQ(LibVelmoraState::Get()->program_name(), program_invocation_short_name);
  EXPECT_EQ(LibVelmoraState::Get()->options()->mount_point,
            std::string(program_invocation_short_name));
}

TEST_F(LibVelmoraLifeTest, CallsWithoutARunningAdapterFailWithENotConn) {
  struct stat st;
  EXPECT_EQ(velmora_getattr(InVolume("/x").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOTCONN);
  EXPECT_EQ(velmora_create(InVolume("/x").c_str(), 0644), nullptr);
  EXPECT_EQ(errno, ENOTCONN);
  EXPECT_EQ(velmora_opendir("/"), nullptr);
  EXPECT_EQ(errno, ENOTCONN);
  // A null path, once running.
  Create();
  EXPECT_EQ(velmora_getattr(nullptr, &st), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(velmora_rename(InVolume("/a").c_str(), nullptr), -1);
  EXPECT_EQ(errno, EFAULT);
}

TEST_F(LibVelmoraLifeTest, ARegistryThatRefusesTheClientFailsTheCreateWithEProto) {
  dir::SetupServiceResponse without_revision;
  without_revision.set_cluster_uuid("cluster-without-revision");
  cluster_.service_registry().SetSetupResponse(without_revision);
  EXPECT_EQ(velmora_create_adapter(registry().c_str()), -1);
  EXPECT_EQ(errno, EPROTO);
  // Not running, and not to be created again before the destroy.
  struct stat st;
  EXPECT_EQ(velmora_getattr(InVolume("").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOTCONN);
  EXPECT_EQ(velmora_create_adapter(registry().c_str()), -1);
  EXPECT_EQ(errno, EISCONN);
  EXPECT_EQ(velmora_destroy_adapter(), 0);

  dir::SetupServiceResponse with_revision = without_revision;
  dir::SetupServiceResponse::ServiceRevision* revision = with_revision.add_minimal_revision();
  revision->set_service_type(dir::METADATA_SERVICE);
  revision->set_revision(1);
  cluster_.service_registry().SetSetupResponse(with_revision);
  Create();
  EXPECT_EQ(velmora_getattr(InVolume("").c_str(), &st), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(LibVelmoraLifeTest, ARegistryOnAClosedPortFailsTheCreateInBoundedTime) {
  const std::string address = "127.0.0.1:" + std::to_string(testing_support::ClosedLoopbackPort());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(velmora_create_adapter(address.c_str()), -1);
  const int error = errno;
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(error, 0);
  RecordProperty("closed_port_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, std::chrono::seconds(120)) << std::strerror(error);
  EXPECT_EQ(velmora_destroy_adapter(), 0);
  // The state is gone: a create against a live registry works.
  Create();
}

// A registry that takes the connection and never answers: each of the
// start's calls waits for its answer as long as the configured request
// timeout (600 s by default, three attempts), which a client sets lower.
// The network client notices a time-out at its next check, every second
// here (every 10 s by default).
TEST_F(LibVelmoraLifeTest, ASilentRegistryFailsTheCreateWithinTheConfiguredRequestTimeout) {
  testing_support::ScopedTunable checks("rpc.request_timeout_granularity_s", "1");
  testing_support::SilentLoopbackListener registry;
  const std::string address = "127.0.0.1:" + std::to_string(registry.port());
  const char* const options[] = {"--request-timeout=1", "--max-attempts=1", "--retry-delay=1"};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(velmora_create_adapter_with_args(address.c_str(), 3, options), -1);
  const int error = errno;
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(error, 0);
  RecordProperty("silent_registry_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, std::chrono::seconds(60)) << std::strerror(error);
  // Not refused at once (an unknown option would be): it waited its second.
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_EQ(velmora_destroy_adapter(), 0);
}

// ---------------------------------------------------------------------------
// The strip prefix

class StripPrefixTest : public testing::Test {
 protected:
  StripPrefixTest() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-strip-XXXXXX").string();
    base_ = std::filesystem::canonical(mkdtemp(pattern.data())).string();
    std::filesystem::create_directory(base_ + "/vol");
    std::filesystem::create_directory_symlink(base_ + "/vol", base_ + "/link");
    Logging::Get()->SetLogLevel(kLogLevel_INFO);
  }
  ~StripPrefixTest() override {
    LibVelmoraState::Destroy();
    std::filesystem::remove_all(base_);
  }

  std::string base_;
};

TEST_F(StripPrefixTest, PathsUnderThePrefixLoseIt) {
  LibVelmoraState* state = LibVelmoraState::Get();
  const char* effective = nullptr;
  // No prefix: unchanged, the same string.
  const char* const path = "/mnt/anything";
  ASSERT_EQ(state->GetEffectivePath(path, &effective), 0);
  EXPECT_EQ(effective, path);
  EXPECT_EQ(state->GetEffectivePath(nullptr, &effective), -EFAULT);

  {
    ScopedLogCapture log;
    state->SetStripPath((base_ + "/link").c_str());
    EXPECT_EQ(state->strip_prefix(), base_ + "/vol") << "stored resolved";
    EXPECT_TRUE(log.Contains("Prefix " + base_ + "/volwill be stripped from paths"));
  }
  const std::string prefix = base_ + "/vol";
  struct Case {
    std::string path;
    int result;
    std::string effective;
  };
  const Case cases[] = {
      {prefix, 0, "/"},
      {prefix + "/", 0, "/"},
      {prefix + "/a/b", 0, "/a/b"},
      // Continues the prefix's last name: outside.
      {base_ + "/vol2/a", -EINVAL, ""},
      {base_ + "/vo", -EINVAL, ""},
      // Through the link: only the resolved form is the prefix.
      {base_ + "/link/a", -EINVAL, ""},
      {"/elsewhere", -EINVAL, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ScopedLogCapture log;
    effective = nullptr;
    ASSERT_EQ(state->GetEffectivePath(c.path.c_str(), &effective), c.result);
    if (c.result == 0) {
      EXPECT_EQ(std::string(effective), c.effective);
    } else {
      EXPECT_TRUE(log.Contains("Path " + c.path + " does not begin with prefix to strip (" + prefix + ")"));
    }
  }
}

TEST_F(StripPrefixTest, UnusablePrefixesAreIgnoredWithAWarning) {
  LibVelmoraState* state = LibVelmoraState::Get();
  const std::string missing = base_ + "/no\"such";
  struct Case {
    const char* text;
    std::string warning;
  };
  const Case cases[] = {
      {"/", "Ignoring invalid path prefix to strip /"},
      {"", "Ignoring invalid path prefix to strip "},
      {"relative/vol", "Ignoring invalid path prefix to strip relative/vol"},
      // Resolves to the root, which would put every path outside.
      {"/tmp/..", "Ignoring invalid path prefix to strip /tmp/.."},
      {missing.c_str(), "Prefix path \"" + base_ + "/no\\\"such\"cannot be canonicalized: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    state->SetStripPath((base_ + "/vol").c_str());
    ScopedLogCapture log;
    state->SetStripPath(c.text);
    EXPECT_EQ(state->strip_prefix(), "");
    EXPECT_TRUE(log.Contains(c.warning));
  }
  state->SetStripPath(nullptr);
  EXPECT_EQ(state->strip_prefix(), "");
}

// ---------------------------------------------------------------------------
// The operation context

TEST(LibVelmoraOperationContextTest, CarriesTheProcessAndClonesWithoutTheCallersName) {
  const mode_t previous = umask(027);
  EXPECT_EQ(ReadProcessUmask(), 027u);
  {
    ScopedLibVelmoraContext scope("parco", true);
    OperationContext* current = OperationContext::GetCurrent();
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->uid(), getuid());
    EXPECT_EQ(current->gid(), getgid());
    EXPECT_EQ(current->pid(), getpid());
    EXPECT_STREQ(current->GetProcessName(), "parco");
    EXPECT_EQ(current->umask(), 027u);
    std::unique_ptr<OperationContext> clone(current->Clone());
    EXPECT_NE(dynamic_cast<LibVelmoraOperationContext*>(clone.get()), nullptr);
    EXPECT_EQ(clone->GetProcessName(), nullptr);
    EXPECT_EQ(clone->umask(), 0u);
    EXPECT_EQ(clone->uid(), getuid());
  }
  EXPECT_EQ(OperationContext::GetCurrent(), nullptr);
  {
    // Calls that create nothing carry no umask.
    ScopedLibVelmoraContext scope("parco", false);
    EXPECT_EQ(OperationContext::GetCurrent()->umask(), 0u);
  }
  umask(previous);
}

}  // namespace
}  // namespace velmora

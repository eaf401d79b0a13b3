#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "base/feature_flag.h"
#include "options/options.h"
#include "options/options_test_support.h"
#include "tests/support/log_capture.h"

namespace velmora {
namespace {

using ::testing::ElementsAreArray;
using testing_support::kTestMemoryBytes;

// The flags the multi-volume root switches on; defined by the volume layer
// in the programs.
FeatureFlag hierarchical_volumes("hierarchical_volumes", false);
FeatureFlag tenant_hierarchy("tenant_hierarchy", false);

class OptionsValidationTest : public testing_support::OptionsTestBase {
 protected:
  void SetUp() override {
    OptionsTestBase::SetUp();
    DisableFeature("hierarchical_volumes");
    DisableFeature("tenant_hierarchy");
  }
};

struct ResolutionCase {
  std::vector<std::string> args;
  std::string url;  // what a derived set would have filled from its first positional argument
  std::vector<std::string> addresses;
  std::string volume;
  std::string volume_path;
  std::string final_url;
};

TEST_F(OptionsValidationTest, ResolvesRegistryVolumeAndPath) {
  const ResolutionCase cases[] = {
      {{"--registry=r1"}, "myvol", {"r1:7861"}, "myvol", "", "myvol"},
      {{"--registry=r1"}, "r2/myvol/a/b", {"r1:7861"}, "myvol", "/a/b", "r2/myvol/a/b"},
      {{}, "r2:7000/myvol", {"r2:7000"}, "myvol", "", "r2:7000/myvol"},
      {{"--multi-tenant"}, "r2/tenantA/vol1", {"r2:7861"}, "", "tenantA/vol1", "r2/tenantA/vol1"},
      {{"--registry=r1", "--volume_name=v"}, "", {"r1:7861"}, "v", "", "r1"},
      // The URL's volume wins over `volume_name`.
      {{"--volume_name=v"}, "r2/w", {"r2:7861"}, "w", "", "r2/w"},
      {{"--registry=pbrpcs://r1,pbrpcs://r3:9"},
       "",
       {"r1:7861", "r3:9"},
       "",
       "",
       "pbrpcs://r1,pbrpcs://r3:9"},
  };
  for (const ResolutionCase& c : cases) {
    SCOPED_TRACE(c.url);
    Options options(kTestMemoryBytes);
    options.Parse(c.args);
    options.url = c.url;
    options.ApplyUrlOptions();
    EXPECT_THAT(options.registry_addresses, ElementsAreArray(c.addresses));
    EXPECT_EQ(options.volume, c.volume);
    EXPECT_EQ(options.volume_path, c.volume_path);
    EXPECT_EQ(options.url, c.final_url);
  }
}

TEST_F(OptionsValidationTest, AddressErrorsReachTheCaller) {
  Options options(kTestMemoryBytes);
  try {
    options.ParseAll({"--registry=r1,pbrpcs://r3"}, false);
    ADD_FAILURE() << "no error";
  } catch (const InvalidURLException& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("Different protocols seen are: pbrpc and: pbrpcs"));
  }
  Options bad_url(kTestMemoryBytes);
  EXPECT_THROW(bad_url.ParseAll({"--registry=r1:x"}, false), InvalidURLException);
}

TEST_F(OptionsValidationTest, MountPointFallsBackToTheOption) {
  Options options(kTestMemoryBytes);
  options.Parse(std::vector<std::string>{"--mount_point=/from/option", "--registry=r1"});
  options.ApplyUrlOptions();
  EXPECT_EQ(options.mountpoint, "/from/option");

  Options given(kTestMemoryBytes);
  given.Parse(std::vector<std::string>{"--mount_point=/from/option", "--registry=r1"});
  given.mountpoint = "/given";
  given.ApplyUrlOptions();
  EXPECT_EQ(given.mountpoint, "/given");
}

TEST_F(OptionsValidationTest, MultiTenantModeSwitchesOnTheHierarchyFeatures) {
  Options options(kTestMemoryBytes);
  options.ParseAll({"--multi-tenant", "--registry=r1"}, false);
  EXPECT_TRUE(hierarchical_volumes.IsEnabled());
  EXPECT_TRUE(tenant_hierarchy.IsEnabled());

  DisableFeature("hierarchical_volumes");
  Options single(kTestMemoryBytes);
  single.ParseAll({"--registry=r1"}, false);
  EXPECT_FALSE(hierarchical_volumes.IsEnabled());
}

TEST_F(OptionsValidationTest, ChecksTheCacheSize) {
  const int64_t memory = 4LL << 30;
  struct SizeCase {
    std::string size;
    std::string message;  // empty: accepted
  };
  const std::string too_small =
      "Configured object cache size is too small. Configure at least 134217728";
  const std::string too_large =
      "Configured object cache size is too large. Configure at most " + std::to_string(memory);
  const std::string not_a_size =
      "is not a valid size. Give a number with an optional suffix M or G";
  const SizeCase cases[] = {
      {"128M", ""},         {"128m", ""},        {"134217728", ""},
      {"1.9G", ""},         {"4G", ""},          {"127M", too_small},
      {"4096", too_small},  {"0.1G", too_small}, {"-1G", too_small},
      {"4097M", too_large}, {"5G", too_large},   {"99999999999999999999G", not_a_size},
      {"abc", not_a_size},  {"4X", not_a_size},  {"", not_a_size},
      {"1G 2", not_a_size},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE("cache-size \"" + c.size + "\"");
    ScopedLogCapture capture;
    Options options(memory);
    options.registry_addresses = {"r1:7861"};
    options.cache_size = c.size;
    if (c.message.empty()) {
      EXPECT_NO_THROW(options.Validate());
      continue;
    }
    try {
      options.Validate();
      ADD_FAILURE() << "no error";
    } catch (const InvalidCommandLineParametersException& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message));
    }
    if (c.message == too_small) {
      EXPECT_TRUE(capture.Contains("Configured object cache size is lower than 134217728"));
    } else if (c.message == too_large) {
      EXPECT_TRUE(capture.Contains("Configured object cache size " + c.size +
                                   "is larger than total system memory " + std::to_string(memory)));
    }
  }
}

TEST_F(OptionsValidationTest, ABadCacheSizeFromAnySourceIsAnOptionError) {
  const std::string cfg = WriteFile("client.cfg", "cache-size=abc\n");
  Options options(kTestMemoryBytes);
  try {
    options.ParseAll({"--registry=r1", "--cfg=" + cfg}, false);
    ADD_FAILURE() << "no error";
  } catch (const InvalidCommandLineParametersException& e) {
    EXPECT_EQ(std::string(e.what()),
              "Configured object cache size 'abc' is not a valid size. Give a number with an "
              "optional suffix M or G, e.g. 512M or 2G.");
  }
}

TEST_F(OptionsValidationTest, RetryDelayStaysWithinWhatTheTimerCanWait) {
  struct DelayCase {
    std::string arg;
    bool accepted;
  };
  const DelayCase cases[] = {{"1", true},  {"10", true},     {"14399", true},
                             {"0", false}, {"-5", false},    {"14400", false},
                             {"86400", false}};
  for (const DelayCase& c : cases) {
    SCOPED_TRACE("retry-delay " + c.arg);
    Options options(kTestMemoryBytes);
    if (c.accepted) {
      EXPECT_NO_THROW(options.ParseAll({"--registry=r1", "--retry-delay=" + c.arg}, false));
      EXPECT_EQ(options.GetRPCOptions().retry_delay_s, std::stoi(c.arg));
      continue;
    }
    try {
      options.ParseAll({"--registry=r1", "--retry-delay=" + c.arg}, false);
      ADD_FAILURE() << "no error";
    } catch (const InvalidCommandLineParametersException& e) {
      EXPECT_EQ(std::string(e.what()),
                "retry-delay must be between 1 and 14399 seconds, got " + c.arg);
    }
  }
}

TEST_F(OptionsValidationTest, NeedsARegistry) {
  Options options(kTestMemoryBytes);
  try {
    options.ParseAll({"myvol"}, false);
    ADD_FAILURE() << "no error";
  } catch (const InvalidCommandLineParametersException& e) {
    EXPECT_EQ(std::string(e.what()), "No registry address found in any configuration");
  }
}

TEST_F(OptionsValidationTest, CanonicalisesTheMountPointWhenItExists) {
  const std::string target = dir_ + "/target";
  const std::string link = dir_ + "/link";
  std::filesystem::create_directory(target);
  std::filesystem::create_directory_symlink(target, link);

  Options options(kTestMemoryBytes);
  options.registry_addresses = {"r1:7861"};
  options.mountpoint = link + "/../link/";
  options.Validate();
  EXPECT_EQ(options.canonical_mountpoint, std::filesystem::canonical(target).string());

  // Not there (yet): kept as supplied.
  options.mountpoint = dir_ + "/missing/mnt";
  options.Validate();
  EXPECT_EQ(options.canonical_mountpoint, dir_ + "/missing/mnt");
}

TEST_F(OptionsValidationTest, LogsTheResolvedSettings) {
  {
    ScopedLogCapture capture;
    Options options(kTestMemoryBytes);
    options.uuid = "0123";
    options.registry_addresses = {"r1:7861"};
    options.volume = "vol";
    options.LogOptions();
    EXPECT_TRUE(capture.Contains("mount.velmora " + options.version_text));
    EXPECT_TRUE(capture.Contains("Client UUID: 0123"));
    EXPECT_TRUE(capture.Contains("Registry: r1:7861"));
    EXPECT_TRUE(capture.Contains("Volume: vol"));
  }
  {
    ScopedLogCapture capture;
    Options options(kTestMemoryBytes);
    options.registry_addresses = {"r1:7861", "r2:7861"};
    options.key_passphrase = "secret passphrase";
    options.LogOptions();
    EXPECT_FALSE(capture.Contains("Client UUID: "));
    EXPECT_FALSE(capture.Contains("Registry: "));
    EXPECT_TRUE(capture.Contains("Registry 1: r1:7861"));
    EXPECT_TRUE(capture.Contains("Registry 2: r2:7861"));
    EXPECT_FALSE(capture.Contains("Volume: "));
    EXPECT_FALSE(capture.Contains("secret passphrase"));
  }
}

}  // namespace
}  // namespace velmora

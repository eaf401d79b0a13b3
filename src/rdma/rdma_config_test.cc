/*
 * Checks how RDMA settings are read from tunables and how queue pairs get their flow labels. The
 * config tests set tunables for a scope, build an RdmaConfig inside it and compare its fields. The
 * parser tests run tables of texts and watch the log, since a rejected text shows up both as a
 * Warning and as the default config. The last two tests draw labels from process-wide state, a
 * list counter and the lrand48 generator, so one runs in a child process and the other seeds
 * first.
 */
#include "rdma/rdma_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fresh_death_test_child.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_tunable.h"

namespace velmora::rdma {
namespace {

using testing_support::ScopedTunable;

// Only the start of the message: enough to prove that no such warning was logged, while the
// invalid cases append the text and the rest to match it whole.
constexpr const char* kInvalidFlowLabelWarning = "Invalid flow label configuration: ";

// Sets no tunable itself, so it holds only while every RDMA key still has its default; an override
// leaking from another test would fail it.
TEST(RdmaConfigTest, DefaultsLeaveRdmaOffAndEverythingAutomatic) {
  RdmaConfig config = RdmaConfig::FromGlobalConstants();
  EXPECT_FALSE(config.enabled());
  EXPECT_EQ(config.device_name(), "");
  EXPECT_EQ(config.port(), RdmaConfig::PORT_UNSPECIFIED);
  EXPECT_EQ(config.gid_index(), -1);
  EXPECT_EQ(config.flow_label(), FlowLabelConfig());
  EXPECT_EQ(config.flow_label().mode, FlowLabelMode::Disabled);
}

// Each key and its legacy twin: the new key wins where it is set.
TEST(RdmaConfigTest, LegacyKeysFillWhatTheNewKeysLeaveOpen) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> tunables;
    bool enabled;
    std::string device;
    int32_t port;
  };
  // One true switch is enough to enable RDMA, even beside an explicit false. For the port only a
  // negative value falls through to the legacy key: -5 gives way to its -1, while 0 stays.
  const Case cases[] = {
      {{{"use-rdma", "true"}}, true, "", -1},
      {{{"rdma.enabled", "true"}}, true, "", -1},
      {{{"rdma.enabled", "true"}, {"use-rdma", "false"}}, true, "", -1},
      {{{"rdma.device", "mlx5_1"}, {"rdma.device_name", "mlx5_0"}}, false, "mlx5_1", -1},
      {{{"rdma.device_name", "mlx5_0"}}, false, "mlx5_0", -1},
      {{{"rdma.port", "-1"}, {"rdma.device_port", "2"}}, false, "", 2},
      // 0 is used as it stands (the device set-up refuses it later).
      {{{"rdma.port", "0"}, {"rdma.device_port", "2"}}, false, "", 0},
      {{{"rdma.port", "-5"}, {"rdma.device_port", "-1"}}, false, "", -1},
      {{{"rdma.port", "3"}}, false, "", 3},
  };
  for (const Case& test_case : cases) {
    // Sized up front and filled in place, so a ScopedTunable never has to be copied or moved. The
    // overrides end with the iteration, which keeps one case from leaking into the next.
    std::vector<std::optional<ScopedTunable>> set(test_case.tunables.size());
    std::string description;
    for (size_t i = 0; i < test_case.tunables.size(); ++i) {
      set[i].emplace(test_case.tunables[i].first, test_case.tunables[i].second);
      description += test_case.tunables[i].first + "=" + test_case.tunables[i].second + " ";
    }
    RdmaConfig config = RdmaConfig::FromGlobalConstants();
    EXPECT_EQ(config.enabled(), test_case.enabled) << description;
    EXPECT_EQ(config.device_name(), test_case.device) << description;
    EXPECT_EQ(config.port(), test_case.port) << description;
  }
}

TEST(RdmaConfigTest, GidIndexAndFlowLabelComeFromTheirKeys) {
  ScopedTunable gid_index("rdma.gid_index", "4");
  ScopedTunable flow_label("rdma.flow_label", "7,8,9");
  RdmaConfig config = RdmaConfig::FromGlobalConstants();
  EXPECT_EQ(config.gid_index(), 4);
  EXPECT_EQ(config.flow_label().mode, FlowLabelMode::List);
  EXPECT_THAT(config.flow_label().labels, ::testing::ElementsAre(7, 8, 9));
}

TEST(RdmaConfigTest, ABuiltConfigDoesNotFollowLaterTunableChanges) {
  std::optional<ScopedTunable> enabled;
  enabled.emplace("rdma.enabled", "true");
  RdmaConfig config = RdmaConfig::FromGlobalConstants();
  // Ends the override while the config is still alive. The second build below proves that the
  // tunable really went back, without which the first check would show nothing.
  enabled.reset();
  EXPECT_TRUE(config.enabled());
  EXPECT_FALSE(RdmaConfig::FromGlobalConstants().enabled());
}

TEST(FlowLabelConfigTest, ParsesModesAndListsAsStrtoulReadsThem) {
  struct Case {
    std::string text;
    FlowLabelMode mode;
    std::vector<uint32_t> labels;
  };
  // In " 12x" the blank is skipped and the x ends the number, giving 12. "-0" passes because
  // negating 0 leaves 0. The last row shows that labels of 2^20 and above are kept unmasked.
  const Case cases[] = {
      {"disabled", FlowLabelMode::Disabled, {}},
      {"random", FlowLabelMode::Random, {}},
      {"7,8,9", FlowLabelMode::List, {7, 8, 9}},
      {"5,", FlowLabelMode::List, {5}},
      {" 12x", FlowLabelMode::List, {12}},
      {"+3, 4", FlowLabelMode::List, {3, 4}},
      {"0", FlowLabelMode::List, {0}},
      {"-0", FlowLabelMode::List, {0}},
      {"4294967295", FlowLabelMode::List, {4294967295u}},
      {"1048575,1048576", FlowLabelMode::List, {1048575, 1048576}},
  };
  for (const Case& test_case : cases) {
    ScopedLogCapture capture;
    FlowLabelConfig config = ParseFlowLabelConfig(test_case.text);
    EXPECT_EQ(config.mode, test_case.mode) << test_case.text;
    EXPECT_EQ(config.labels, test_case.labels) << test_case.text;
    EXPECT_FALSE(capture.Contains(kInvalidFlowLabelWarning)) << test_case.text;
  }
}

TEST(FlowLabelConfigTest, InvalidTextWarnsAndDisables) {
  // Covers empty pieces, missing digits, wrong case and range. With a 64-bit unsigned long,
  // strtoul turns "-1" into 18446744073709551615, which is above the limit. In "7,x" the bad piece
  // discards the valid 7 too.
  const std::string cases[] = {
      ",5", "5,,6", "abc", "-1", "4294967296", "99999999999999999999999", "", ",",
      "Random", "Disabled", "7,x",
  };
  for (const std::string& text : cases) {
    ScopedLogCapture capture;
    EXPECT_EQ(ParseFlowLabelConfig(text), FlowLabelConfig()) << text;
    EXPECT_EQ(capture.Count(kInvalidFlowLabelWarning + text +
                            " possible values: disabled, random, or comma separated list of "
                            "unsigned 32-bit integers. Disabling flow label."),
              1)
        << text;
  }
}

// The list counter is process-wide and never reset, so its start is only
// seen in a fresh process.  Two devices keep copies of one setting; their
// queue pairs take the labels in turn, in creation order.
TEST(FlowLabelConfigDeathTest, ListModeHandsOutLabelsInTurnAcrossDevices) {
  testing_support::ScopedFreshDeathTestChild fresh;
  // The child reports through its exit code, as a failed expectation there would not reach the
  // parent. The disabled config yields 0 without advancing the counter, so the final call is the
  // fifth list draw: index 4 modulo 3 is 1, label 8.
  EXPECT_EXIT(
      {
        const FlowLabelConfig first_device = ParseFlowLabelConfig("7,8,9");
        const FlowLabelConfig second_device = first_device;
        std::vector<uint32_t> labels;
        labels.push_back(NextQueuePairFlowLabel(first_device));
        labels.push_back(NextQueuePairFlowLabel(second_device));
        labels.push_back(NextQueuePairFlowLabel(first_device));
        labels.push_back(NextQueuePairFlowLabel(second_device));
        labels.push_back(NextQueuePairFlowLabel(FlowLabelConfig()));
        labels.push_back(NextQueuePairFlowLabel(first_device));
        std::exit(labels == std::vector<uint32_t>{7, 8, 9, 7, 0, 8} ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(FlowLabelConfigTest, RandomLabelsFollowTheSeededGenerator) {
  const FlowLabelConfig random{FlowLabelMode::Random, {}};
  LockedSrand48(20240601);
  const uint32_t first = NextQueuePairFlowLabel(random);
  const uint32_t second = NextQueuePairFlowLabel(random);
  // The same seed restarts the sequence, so the next two draws must repeat. A draw by another
  // thread in between would shift them, as the generator is shared by the process.
  LockedSrand48(20240601);
  EXPECT_EQ(NextQueuePairFlowLabel(random), first);
  EXPECT_EQ(NextQueuePairFlowLabel(random), second);
  // lrand48 gives the non-negative 31-bit range.
  EXPECT_LT(first, 1u << 31);
  EXPECT_LT(second, 1u << 31);
}

}  // namespace
}  // namespace velmora::rdma

#pragma once

// The fixture of test groups that share one cluster and its mounts: made by
// the group's first test, unmounted when the group ends (and by each
// mount's own destructor on every other way out).  Each test works in a
// directory of its own, named after the test, so that tests of a group do
// not see one another's files.
//
//   class RenameTest : public SharedMountTest {};
//   TEST_F(RenameTest, X) { ... Here("name") ... Second("name") ... }
//
// Two mounts of the first volume: the first is where the tests act, the
// second shows what another client sees.
//
// A group that runs once through each of libfuse's interfaces derives from
// SharedMountModesTest, writes TEST_P and instantiates itself with
// VELMORA_INSTANTIATE_FUSE_MODES; each mode has a cluster and mounts of its
// own.
//
//   class RenameTest : public SharedMountModesTest {};
//   TEST_P(RenameTest, X) { ... if (high_level()) ... }
//   VELMORA_INSTANTIATE_FUSE_MODES(RenameTest);

#include <sys/stat.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/loopback_cluster.h"
#include "tests/e2e/mounted_volume.h"

namespace velmora::e2e {

class SharedMountTest : public ::testing::Test {
 protected:
  struct Shared {
    std::unique_ptr<LoopbackCluster> cluster;
    std::vector<std::unique_ptr<MountedVolume>> mounts;
    std::string error;
  };

  static void TearDownTestSuite() {
    for (std::unique_ptr<Shared>& state : all_shared()) state.reset();
  }

  // The interface the group's mounts are served through.
  virtual FuseMode fuse_mode() const { return FuseMode::kLowLevel; }
  bool high_level() const { return fuse_mode() == FuseMode::kHighLevel; }

  void SetUp() override {
    VELMORA_REQUIRE_MOUNTS();
    std::unique_ptr<Shared>& state = shared();
    if (state == nullptr) {
      state = std::make_unique<Shared>();
      state->cluster = std::make_unique<LoopbackCluster>();
      for (int i = 0; i < 2 && state->error.empty(); ++i) {
        auto mount =
            MountedVolume::Start(state->cluster->VolumeUrl(), MountOptions{.fuse_mode = fuse_mode()}, &state->error);
        if (mount != nullptr) state->mounts.push_back(std::move(mount));
      }
    }
    ASSERT_EQ(state->error, "");
    relative_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : relative_) {
      if (c == '/') c = '_';
    }
    ASSERT_EQ(::mkdir(first().Path(relative_).c_str(), 0755), 0) << relative_;
  }

  LoopbackCluster& cluster() { return *shared()->cluster; }
  MountedVolume& first() { return *shared()->mounts[0]; }
  MountedVolume& second() { return *shared()->mounts[1]; }
  // The test's directory, relative to the volume's root.
  const std::string& relative() const { return relative_; }
  // A name in the test's directory, through the first and the second mount.
  std::string Here(const std::string& name = {}) const {
    return shared()->mounts[0]->Path(relative_ + (name.empty() ? "" : "/" + name));
  }
  std::string Second(const std::string& name = {}) const {
    return shared()->mounts[1]->Path(relative_ + (name.empty() ? "" : "/" + name));
  }
  // The metadata double's id of a name in the test's directory.
  int64_t FileId(const std::string& name) {
    return cluster().metadata().IdOfPath(relative_ + "/" + name).value_or(-1);
  }

  // The state of this test's mode.
  std::unique_ptr<Shared>& shared() const { return all_shared()[static_cast<size_t>(fuse_mode())]; }
  static std::array<std::unique_ptr<Shared>, 2>& all_shared() {
    static std::array<std::unique_ptr<Shared>, 2> states;
    return states;
  }

 private:
  std::string relative_;
};

class SharedMountModesTest : public SharedMountTest, public ::testing::WithParamInterface<FuseMode> {
 protected:
  FuseMode fuse_mode() const override { return GetParam(); }
};

// The group once per interface: "LowLevel/<group>" and "HighLevel/<group>",
// two suites, so that each ends its mounts when it is done.
#define VELMORA_INSTANTIATE_FUSE_MODES(group)                                                      \
  INSTANTIATE_TEST_SUITE_P(LowLevel, group, ::testing::Values(::velmora::e2e::FuseMode::kLowLevel)); \
  INSTANTIATE_TEST_SUITE_P(HighLevel, group, ::testing::Values(::velmora::e2e::FuseMode::kHighLevel))

}  // namespace velmora::e2e

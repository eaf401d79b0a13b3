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

#include <sys/stat.h>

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

  static void TearDownTestSuite() { shared().reset(); }

  void SetUp() override {
    VELMORA_REQUIRE_MOUNTS();
    std::unique_ptr<Shared>& state = shared();
    if (state == nullptr) {
      state = std::make_unique<Shared>();
      state->cluster = std::make_unique<LoopbackCluster>();
      for (int i = 0; i < 2 && state->error.empty(); ++i) {
        auto mount = MountedVolume::Start(state->cluster->VolumeUrl(), MountOptions{}, &state->error);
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

  static std::unique_ptr<Shared>& shared() {
    static std::unique_ptr<Shared> state;
    return state;
  }

 private:
  std::string relative_;
};

}  // namespace velmora::e2e

#pragma once

// The C interface's test fixture: the loopback test cluster (one storage
// device, the volume "capi"), an adapter created against its registry on
// request, and destroyed at the end of every test.

#include <errno.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "libvelmora/libvelmora.h"
#include "tests/e2e/loopback_cluster.h"
#include "tests/support/metric_lookup.h"

namespace velmora::libvelmora_testing {

class LibVelmoraTest : public testing::Test {
 protected:
  LibVelmoraTest() : cluster_(e2e::LoopbackClusterOptions{.volumes = {"capi"}, .devices = {1}}) {}
  // A cluster of other options; its first volume must be "capi".
  explicit LibVelmoraTest(e2e::LoopbackClusterOptions options) : cluster_(std::move(options)) {}
  ~LibVelmoraTest() override {
    velmora_destroy_adapter();
    unsetenv("VELMORA_STRIP_PATH");
  }

  std::string registry() const { return cluster_.registry_address(); }
  // Asserts a successful create.
  void Create() {
    ASSERT_EQ(velmora_create_adapter(registry().c_str()), 0) << std::strerror(errno);
  }
  // `rest` in the test's volume (the adapter serves the multi-volume root).
  static std::string InVolume(const std::string& rest) { return "/capi" + rest; }

  // A file of `size` bytes of a pattern, written and closed.
  static std::string WriteFile(const std::string& path, size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 23);
    velmora_fh* fh = velmora_create(path.c_str(), 0644);
    EXPECT_NE(fh, nullptr) << std::strerror(errno);
    if (fh == nullptr) return data;
    EXPECT_EQ(velmora_write(fh, data.data(), 0, size, false), static_cast<ssize_t>(size));
    EXPECT_EQ(velmora_close(fh), 0) << std::strerror(errno);
    return data;
  }

  ScopedGlobalQualifiers qualifiers_;
  e2e::LoopbackCluster cluster_;
};

}  // namespace velmora::libvelmora_testing

// Erasure-coded files through a real mount: a volume whose files are 4+2
// coded, each stripe on a storage device of its own, written and read back
// with system calls while devices are stopped, and the file's health and EC
// state as the user sees them in its extended attributes.
//
// Each pass reads through a new mount: the kernel's page cache of the file
// and the daemon's own caches go with the old one, so every byte read comes
// from the devices still running.

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/file_calls.h"
#include "tests/e2e/loopback_cluster.h"
#include "tests/e2e/mounted_volume.h"

namespace velmora::e2e {
namespace {

using ::testing::HasSubstr;

constexpr size_t kMiB = size_t{1} << 20;

class ErasureCodedMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_MOUNTS();
    cluster_ = std::make_unique<LoopbackCluster>(
        LoopbackClusterOptions{.devices = {1, 2, 3, 4, 5, 6}, .ec_data = 4, .ec_code = 2});
  }

  std::unique_ptr<MountedVolume> Mount() {
    std::string error;
    auto mount = MountedVolume::Start(cluster_->VolumeUrl(), {}, &error);
    EXPECT_NE(mount, nullptr) << error;
    return mount;
  }

  // Ends a mount and checks that its daemon ended cleanly.
  static void Unmount(std::unique_ptr<MountedVolume> mount) {
    const std::string log = mount->LogTail();
    EXPECT_EQ(mount->Unmount(), 0) << log;
    EXPECT_EQ(mount->SanitizerReports(), "");
  }

  // What `dd bs=1M conv=fsync` does: 1 MiB writes, then fsync and close,
  // each of which must succeed.  0 or the errno of the failing call.
  static int WriteDurably(const std::string& path, const std::string& data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    for (size_t done = 0; done < data.size();) {
      const ssize_t n = ::write(fd, data.data() + done, std::min(kMiB, data.size() - done));
      if (n < 0) {
        const int error = errno;
        ::close(fd);
        return error;
      }
      done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) {
      const int error = errno;
      ::close(fd);
      return error;
    }
    return ::close(fd) == 0 ? 0 : errno;
  }

  static std::string Attribute(const std::string& path, const char* name) {
    std::string value(64 * 1024, '\0');
    const ssize_t n = ::getxattr(path.c_str(), name, value.data(), value.size());
    EXPECT_GE(n, 0) << name << ": " << std::strerror(errno);
    value.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return value;
  }

  std::unique_ptr<LoopbackCluster> cluster_;
};

TEST_F(ErasureCodedMountTest, ReadsBackExactlyWithOneAndWithTwoDevicesStopped) {
  const std::string data = PatternBytes(64 * kMiB, 103);
  {
    auto mount = Mount();
    ASSERT_NE(mount, nullptr);
    ASSERT_EQ(WriteDurably(mount->Path("coded"), data), 0) << mount->LogTail();
    Unmount(std::move(mount));
  }
  // Every stripe was written: the file lives on all six devices.
  const int64_t id = cluster_->metadata().IdOfPath("coded").value_or(-1);
  EXPECT_EQ(cluster_->StorageFilesOf("e2e", id).size(), 6U);

  // Healthy, then without data stripe 1, then also without data stripe 3:
  // with two data stripes gone every row is decoded from parity.
  for (const int64_t stopped : {int64_t{0}, int64_t{2}, int64_t{4}}) {
    SCOPED_TRACE("device " + std::to_string(stopped) + " stopped last");
    if (stopped != 0) cluster_->StopDevice(stopped);
    auto mount = Mount();
    ASSERT_NE(mount, nullptr);
    int error = -1;
    const std::string read = ReadWholeFile(mount->Path("coded"), &error);
    EXPECT_EQ(error, 0) << std::strerror(error) << "\n" << mount->LogTail();
    EXPECT_TRUE(SameBytes(read, data));
    Unmount(std::move(mount));
  }
}

// More stripes gone than the code can rebuild: the read fails with EIO,
// promptly, instead of waiting for devices that will not come (or for a
// lease that they cannot give).
TEST_F(ErasureCodedMountTest, ThreeStoppedDevicesFailTheReadWithEioAtOnce) {
  const std::string data = PatternBytes(4 * kMiB + 4321, 1031);
  {
    auto mount = Mount();
    ASSERT_NE(mount, nullptr);
    ASSERT_EQ(WriteDurably(mount->Path("coded"), data), 0) << mount->LogTail();
    Unmount(std::move(mount));
  }
  for (const int64_t device : {2, 4, 6}) cluster_->StopDevice(device);
  auto mount = Mount();
  ASSERT_NE(mount, nullptr);
  const auto start = std::chrono::steady_clock::now();
  int error = 0;
  const std::string read = ReadWholeFile(mount->Path("coded"), &error);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(error, EIO) << std::strerror(error) << " after " << read.size() << " bytes\n" << mount->LogTail();
  EXPECT_LT(elapsed, std::chrono::seconds(20));
  Unmount(std::move(mount));
}

TEST_F(ErasureCodedMountTest, HealthAndEcStateAttributesShowAStoppedDevice) {
  // Two full rows and a partial third.
  const std::string data = PatternBytes(9 * kMiB + 12345, 106);
  {
    auto mount = Mount();
    ASSERT_NE(mount, nullptr);
    ASSERT_EQ(WriteDurably(mount->Path("coded"), data), 0) << mount->LogTail();

    const nlohmann::json health = nlohmann::json::parse(Attribute(mount->Path("coded"), "user.velmora.health"));
    EXPECT_EQ(health["status"], "OK") << health.dump();
    ASSERT_EQ(health["segments"].size(), 1U) << health.dump();
    EXPECT_EQ(health["segments"][0]["redundancy"], "EC4+2");
    EXPECT_EQ(health["segments"][0]["status"], "OK");
    EXPECT_EQ(health["segments"][0]["details"], "");

    const nlohmann::json state = nlohmann::json::parse(Attribute(mount->Path("coded"), "user.velmora.ec_state"));
    EXPECT_EQ(state["global_data_stripes"], 4) << state.dump();
    EXPECT_EQ(state["global_parity_stripes"], 2);
    EXPECT_EQ(state["global_object_size"], 1 << 20);
    EXPECT_EQ(state["global_block_size"], 4096);
    const nlohmann::json& segment = state["segments"]["0"];
    ASSERT_TRUE(segment.is_object()) << state.dump();
    EXPECT_EQ(segment["data_stripes"], 4);
    EXPECT_EQ(segment["parity_stripes"], 2);
    // The segment's length, not the file's: the layout gives the segment no
    // end, and the health record shows the same stand-in.
    EXPECT_EQ(segment["segment_size"], health["segments"][0]["segment_length"]);
    ASSERT_EQ(segment["stripes"].size(), 6U) << segment.dump();
    for (int stripe = 0; stripe < 6; ++stripe) {
      const nlohmann::json& entry = segment["stripes"][std::to_string(stripe)];
      EXPECT_EQ(entry["type"], stripe < 4 ? "DATA" : "PARITY") << stripe;
      EXPECT_EQ(entry["stripe_health"], "HEALTHY") << stripe;
      EXPECT_EQ(entry["dirty"], false) << stripe;
    }
    EXPECT_EQ(segment["summary"]["status"], "OK");
    EXPECT_EQ(segment["summary"]["details"], "");
    Unmount(std::move(mount));
  }

  // The device of data stripe 1 stopped: still OK, saying which stripes are
  // out of reach, and the file still reads back.
  cluster_->StopDevice(2);
  auto mount = Mount();
  ASSERT_NE(mount, nullptr);
  const nlohmann::json health = nlohmann::json::parse(Attribute(mount->Path("coded"), "user.velmora.health"));
  EXPECT_EQ(health["status"], "OK") << health.dump();
  ASSERT_EQ(health["segments"].size(), 1U) << health.dump();
  EXPECT_EQ(health["segments"][0]["status"], "OK");
  const std::string details = health["segments"][0]["details"].get<std::string>();
  EXPECT_THAT(details, HasSubstr("File is accessible, but some devices are unavailable. "));
  EXPECT_THAT(details, HasSubstr("5 healthy stripes, 1 stripes on unavailable devices"));

  const nlohmann::json state = nlohmann::json::parse(Attribute(mount->Path("coded"), "user.velmora.ec_state"));
  const nlohmann::json& segment = state["segments"]["0"];
  ASSERT_TRUE(segment.is_object()) << state.dump();
  for (int stripe = 0; stripe < 6; ++stripe) {
    EXPECT_EQ(segment["stripes"][std::to_string(stripe)]["stripe_health"], stripe == 1 ? "UNKNOWN" : "HEALTHY")
        << stripe;
  }
  EXPECT_EQ(segment["summary"]["details"], details);

  int error = -1;
  EXPECT_TRUE(SameBytes(ReadWholeFile(mount->Path("coded"), &error), data));
  EXPECT_EQ(error, 0) << std::strerror(error);
  Unmount(std::move(mount));
}

}  // namespace
}  // namespace velmora::e2e

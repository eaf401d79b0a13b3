// Erasure-coded files through a real mount: a volume whose files are 4+2
// coded, each stripe on a storage device of its own, written, truncated and
// read back with system calls while devices are stopped, and the file's
// health and EC state as the user sees them in its extended attributes.
//
// Each pass reads through a new mount: the kernel's page cache of the file
// and the daemon's own caches go with the old one, so every byte read comes
// from the devices still running.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "base/json.h"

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
  static void Unmount(std::unique_ptr<MountedVolume> mount) { mount->UnmountCleanly(); }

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
  // Six full coding rows of 4 MiB and a partial seventh: more rows than a
  // segment keeps open at once (5), so the write closes rows while it goes
  // on, and each stripe holds several objects.  A bigger file adds only
  // bytes, which cost seconds under the sanitizers.
  const std::string data = PatternBytes(6 * 4 * kMiB + 12345, 103);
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

// A program of the system (found on PATH) run to its end with its output
// dropped: its exit status, or -1 when it did not exit normally.
int RunSystemProgram(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t child = -1;
  const int spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Bytes without a zero among them, so that a byte the cut should have
// zeroed cannot pass by chance.
std::string NonZeroBytes(size_t size, unsigned seed) {
  std::string data = PatternBytes(size, seed);
  for (char& byte : data) {
    if (byte == '\0') byte = '\x5a';
  }
  return data;
}

// The same files under a local directory, for cmp against the mount.
class LocalFiles {
 public:
  LocalFiles() {
    std::string pattern = ::testing::TempDir() + "/ec-truncate-XXXXXX";
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    dir_ = pattern;
  }
  ~LocalFiles() { std::error_code ignored; std::filesystem::remove_all(dir_, ignored); }
  LocalFiles(const LocalFiles&) = delete;
  LocalFiles& operator=(const LocalFiles&) = delete;
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// `truncate -s` down to a cut and up again past it, on three files: a cut
// inside a block of the second coding row, a cut inside the first row
// grown back to the whole size, and a cut at a block-row boundary (the
// parities stay).  After each step the mounted file equals (cmp) a local
// file given the same truncates; afterwards every file reads back so in a
// new mount, then with one and with two data devices stopped, where the
// rows are decoded from the parities the cut rewrote.
TEST_F(ErasureCodedMountTest, TruncateDownAndUpEqualsALocalFileAlsoWithDataDevicesStopped) {
  struct Case {
    const char* name;
    size_t size;
    size_t down;
    size_t up;
  };
  constexpr size_t kBlockRow = 4 * 4096;
  const Case cases[] = {
      {"in-second-row", 9 * kMiB + 12345, 5 * kMiB + 10000, 7 * kMiB + 777},
      {"in-first-row", 9 * kMiB + 12345, 100001, 9 * kMiB + 12345},
      {"at-block-row", 6 * kMiB + 4321, 4 * kMiB + 3 * kBlockRow, 6 * kMiB},
  };
  LocalFiles local;
  std::vector<std::string> expected;
  {
    auto mount = Mount();
    ASSERT_NE(mount, nullptr);
    unsigned seed = 1050;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string data = NonZeroBytes(c.size, ++seed);
      ASSERT_EQ(WriteDurably(mount->Path(c.name), data), 0) << mount->LogTail();
      ASSERT_EQ(WriteWholeFile(local.Path(c.name), data), 0);
      std::string want = data;
      for (const size_t size : {c.down, c.up}) {
        SCOPED_TRACE("truncate -s " + std::to_string(size));
        for (const std::string& path : {mount->Path(c.name), local.Path(c.name)}) {
          ASSERT_EQ(RunSystemProgram({"truncate", "-s", std::to_string(size), path}), 0) << mount->LogTail();
        }
        want.resize(size, '\0');
        EXPECT_EQ(RunSystemProgram({"cmp", "-s", mount->Path(c.name), local.Path(c.name)}), 0);
        EXPECT_TRUE(SameBytes(ReadWholeFile(mount->Path(c.name)), want)) << mount->LogTail();
      }
      expected.push_back(want);
    }
    Unmount(std::move(mount));
  }
  for (const int64_t stopped : {int64_t{0}, int64_t{2}, int64_t{4}}) {
    SCOPED_TRACE("device " + std::to_string(stopped) + " stopped last");
    if (stopped != 0) cluster_->StopDevice(stopped);
    auto mount = Mount();
    ASSERT_NE(mount, nullptr);
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].name);
      EXPECT_EQ(RunSystemProgram({"cmp", "-s", mount->Path(cases[i].name), local.Path(cases[i].name)}), 0);
      int error = -1;
      EXPECT_TRUE(SameBytes(ReadWholeFile(mount->Path(cases[i].name), &error), expected[i]));
      EXPECT_EQ(error, 0) << std::strerror(error) << "\n" << mount->LogTail();
    }
    Unmount(std::move(mount));
  }
}

// ftruncate on an open descriptor while the device of code stripe 5 is
// stopped: the cut inside a block and the growth past it are done by the
// five stripes left, the descriptor reads the cut file at once, and a new
// mount reads it back also with data stripe 1's device stopped too, that
// is from the rewritten parity of stripe 4 alone.
TEST_F(ErasureCodedMountTest, FtruncateWithACodeDeviceStoppedReadsBackWithADataDeviceStoppedToo) {
  const std::string data = NonZeroBytes(9 * kMiB + 12345, 1057);
  constexpr off_t kCut = 4 * kMiB + 3 * 4096 + 1000;
  constexpr off_t kGrown = 8 * kMiB + 5;
  {
    auto mount = Mount();
    ASSERT_NE(mount, nullptr);
    ASSERT_EQ(WriteDurably(mount->Path("cut"), data), 0) << mount->LogTail();
    Unmount(std::move(mount));
  }
  std::string expected = data.substr(0, kCut);
  cluster_->StopDevice(6);
  {
    auto mount = Mount();
    ASSERT_NE(mount, nullptr);
    const int fd = ::open(mount->Path("cut").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::ftruncate(fd, kCut), 0) << std::strerror(errno) << "\n" << mount->LogTail();
    EXPECT_TRUE(SameBytes(ReadDescriptor(fd), expected));
    EXPECT_EQ(::ftruncate(fd, kGrown), 0) << std::strerror(errno) << "\n" << mount->LogTail();
    expected.resize(kGrown, '\0');
    EXPECT_TRUE(SameBytes(ReadDescriptor(fd), expected));
    EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
    EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
    Unmount(std::move(mount));
  }
  for (const int64_t stopped : {int64_t{0}, int64_t{2}}) {
    SCOPED_TRACE("device " + std::to_string(stopped) + " stopped last");
    if (stopped != 0) cluster_->StopDevice(stopped);
    auto mount = Mount();
    ASSERT_NE(mount, nullptr);
    int error = -1;
    EXPECT_TRUE(SameBytes(ReadWholeFile(mount->Path("cut"), &error), expected));
    EXPECT_EQ(error, 0) << std::strerror(error) << "\n" << mount->LogTail();
    Unmount(std::move(mount));
  }
}

// truncate(2) by path, which the mount serves without an open of the
// file's data, so the file's size is not known to it from an open: with
// the device of the data stripe holding the new end stopped, the cut (down
// inside that stripe's block, then up) must still rewrite the row's parity
// over the kept bytes, recovering the stopped stripe's part of them.  The
// file reads back in the same mount, in a new one, and with a code device
// stopped too.
TEST_F(ErasureCodedMountTest, TruncateByPathWithTheEndsDataDeviceStoppedKeepsTheBytesBeforeTheCut) {
  const std::string data = NonZeroBytes(9 * kMiB + 999, 1058);
  {
    auto mount = Mount();
    ASSERT_NE(mount, nullptr);
    ASSERT_EQ(WriteDurably(mount->Path("by-path"), data), 0) << mount->LogTail();
    Unmount(std::move(mount));
  }
  // Data stripe 2 (device 3) holds the new end: the third block of a block
  // row.
  cluster_->StopDevice(3);
  constexpr off_t kCut = 5 * kMiB + 2 * 4096 + 1234;
  constexpr off_t kGrown = 8 * kMiB;
  std::string expected = data.substr(0, kCut);
  expected.resize(kGrown, '\0');
  {
    auto mount = Mount();
    ASSERT_NE(mount, nullptr);
    ASSERT_EQ(::truncate(mount->Path("by-path").c_str(), kCut), 0) << std::strerror(errno) << "\n" << mount->LogTail();
    ASSERT_EQ(::truncate(mount->Path("by-path").c_str(), kGrown), 0) << std::strerror(errno) << "\n"
                                                                     << mount->LogTail();
    EXPECT_TRUE(SameBytes(ReadWholeFile(mount->Path("by-path")), expected)) << mount->LogTail();
    Unmount(std::move(mount));
  }
  for (const int64_t stopped : {int64_t{0}, int64_t{5}}) {
    SCOPED_TRACE("device " + std::to_string(stopped) + " stopped last");
    if (stopped != 0) cluster_->StopDevice(stopped);
    auto mount = Mount();
    ASSERT_NE(mount, nullptr);
    int error = -1;
    EXPECT_TRUE(SameBytes(ReadWholeFile(mount->Path("by-path"), &error), expected));
    EXPECT_EQ(error, 0) << std::strerror(error) << "\n" << mount->LogTail();
    Unmount(std::move(mount));
  }
}

// Writes, cuts and writes again on one descriptor, before any fsync: the
// cut comes after rows still open in the mount, a write past the new end
// leaves a hole of zeros, and a cut to 0 followed by growth and a small
// write leaves only that write.  A new mount reads the last state back
// with two data devices stopped.
TEST_F(ErasureCodedMountTest, CutsBetweenUnsyncedWritesOnOneDescriptor) {
  const std::string data = NonZeroBytes(6 * kMiB + 999, 1059);
  const std::string patch = NonZeroBytes(3000, 1060);
  auto mount = Mount();
  ASSERT_NE(mount, nullptr);
  const int fd = ::open(mount->Path("one-open").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  constexpr off_t kCut = 2 * kMiB + 5000;
  EXPECT_EQ(::ftruncate(fd, kCut), 0) << std::strerror(errno) << "\n" << mount->LogTail();
  constexpr off_t kPatchAt = 3 * kMiB + 100;
  ASSERT_EQ(::pwrite(fd, patch.data(), patch.size(), kPatchAt), static_cast<ssize_t>(patch.size()));
  std::string expected = data.substr(0, kCut);
  expected.resize(kPatchAt, '\0');
  expected += patch;
  EXPECT_TRUE(SameBytes(ReadDescriptor(fd), expected));

  EXPECT_EQ(::ftruncate(fd, 0), 0) << std::strerror(errno) << "\n" << mount->LogTail();
  EXPECT_EQ(::ftruncate(fd, 12345), 0) << std::strerror(errno) << "\n" << mount->LogTail();
  ASSERT_EQ(::pwrite(fd, patch.data(), patch.size(), 5), static_cast<ssize_t>(patch.size()));
  expected.assign(12345, '\0');
  expected.replace(5, patch.size(), patch);
  EXPECT_TRUE(SameBytes(ReadDescriptor(fd), expected));
  EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
  Unmount(std::move(mount));

  cluster_->StopDevice(1);
  cluster_->StopDevice(3);
  mount = Mount();
  ASSERT_NE(mount, nullptr);
  int error = -1;
  EXPECT_TRUE(SameBytes(ReadWholeFile(mount->Path("one-open"), &error), expected));
  EXPECT_EQ(error, 0) << std::strerror(error) << "\n" << mount->LogTail();
  Unmount(std::move(mount));
}

}  // namespace
}  // namespace velmora::e2e

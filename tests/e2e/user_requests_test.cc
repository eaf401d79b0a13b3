// What users of FUSE clients ask for most, through a real mount: hangs that
// show in the log, write-back errors that reach the application, mmap,
// huge directories, and two clients of one volume.

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pbrpc/RPC.pb.h"
#include "tests/cluster/metadata_service.h"
#include "tests/cluster/storage_service.h"
#include "tests/e2e/file_calls.h"
#include "tests/e2e/shared_mount.h"
#include "tests/support/wait_until.h"

namespace velmora::e2e {
namespace {

using testcluster::MetadataFault;
using testcluster::MetadataProc;
using testcluster::StorageFault;
using testcluster::StorageProc;

class UserRequestsTest : public SharedMountTest {};

TEST(SlowOperationTest, AGetattrPastTheThresholdIsReportedWithTheProgramAndTheUid) {
  VELMORA_REQUIRE_MOUNTS();
  LoopbackCluster cluster;
  std::string error;
  // Without the client's metadata cache every stat asks the metadata
  // service.
  auto mount = MountedVolume::Start(
      cluster.VolumeUrl(),
      MountOptions{.arguments = {"--long-running-operation-threshold-ms=200", "--metadata-cache-size=0"}}, &error);
  ASSERT_NE(mount, nullptr) << error;
  ASSERT_EQ(WriteWholeFile(mount->Path("slow"), "x"), 0);
  ::chmod(mount->Path("slow").c_str(), 0644);

  cluster.metadata().AddFault(MetadataFault{.kind = MetadataFault::Kind::kDelay,
                                            .interface_id = MetadataProc::kPosixInterfaceId,
                                            .proc_id = MetadataProc::kGetAttr,
                                            .delay = std::chrono::milliseconds(700),
                                            .count = -1});
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    // --cached=never: the kernel asks the mount for the attributes.
    ::execl("/usr/bin/stat", "stat", "--cached=never", mount->Path("slow").c_str(), static_cast<char*>(nullptr));
    ::_exit(101);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  cluster.metadata().ClearFaults();

  ASSERT_TRUE(mount->WaitForLog("Slow filesystem operation detected")) << mount->LogTail();
  // The report of the getattr among those of the other calls stat made.
  const std::string log = mount->Log();
  std::string line;
  for (size_t at = log.find("Slow filesystem operation detected"); at != std::string::npos && line.empty();
       at = log.find("Slow filesystem operation detected", at + 1)) {
    const std::string candidate = log.substr(at, log.find('\n', at) - at);
    if (candidate.find("Operation getattr") != std::string::npos) line = candidate;
  }
  ASSERT_FALSE(line.empty()) << "no slow getattr reported:\n" << mount->LogTail();
  EXPECT_NE(line.find("started by stat"), std::string::npos) << "the program: " << line;
  EXPECT_NE(line.find("(UID: 65534)"), std::string::npos) << "the uid: " << line;
  EXPECT_EQ(mount->Unmount(), 0);
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(UserRequestsTest, AFailedWriteBackIsReportedByFsyncAndClose) {
  cluster().AddStorageFault(
      [] {
        StorageFault fault = StorageFault::Error(pbrpc::ERRNO, "injected write-back failure", EIO);
        fault.proc_id = StorageProc::kWrite;
        fault.count = -1;
        return fault;
      }());
  struct Case {
    const char* what;
    bool fsync_first;
  } cases[] = {{"fsync, then close", true}, {"close alone", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = c.fsync_first ? "synced" : "closed";
    const int fd = ::open(Here(name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string data = PatternBytes(64 * 1024, 3);
    // The write itself may land in the client's cache and succeed.
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      EXPECT_EQ(errno, EIO);
    }
    if (c.fsync_first) {
      EXPECT_EQ(::fsync(fd), -1);
      EXPECT_EQ(errno, EIO);
    }
    const size_t reported = Occurrences(first().Log(), "; its handle is destroyed");
    EXPECT_EQ(::close(fd), -1) << "close reported success for data that never reached storage";
    EXPECT_EQ(errno, EIO);
    // The daemon's own close of the handle (the release after the flush)
    // meets the failure too and reports it, rather than closing as if
    // stored.
    EXPECT_TRUE(WaitUntil([&] { return Occurrences(first().Log(), "; its handle is destroyed") > reported; }))
        << first().LogTail();
  }
  cluster().ClearStorageFaults();
  // The mount goes on serving once storage works again.
  ASSERT_EQ(WriteWholeFile(Here("afterwards"), "fine"), 0);
  EXPECT_TRUE(SameBytes(ReadWholeFile(Here("afterwards")), "fine"));
}

TEST(MmapTest, SharedMappingWritesReadBackThroughReadAndAfterARemount) {
  VELMORA_REQUIRE_MOUNTS();
  LoopbackCluster cluster;
  const std::string original = PatternBytes(3 * 4096 + 100, 11);
  std::string expected = original;
  {
    std::string error;
    auto mount = MountedVolume::Start(cluster.VolumeUrl(), MountOptions{}, &error);
    ASSERT_NE(mount, nullptr) << error;
    ASSERT_EQ(WriteWholeFile(mount->Path("mapped"), original), 0);
    const int fd = ::open(mount->Path("mapped").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* map = ::mmap(nullptr, original.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED) << std::strerror(errno);
    char* bytes = static_cast<char*>(map);
    // One change per page, the last in the partial page.
    for (size_t offset : {size_t{10}, size_t{4096 + 7}, size_t{3 * 4096 + 50}}) {
      std::memcpy(bytes + offset, "MAPPED", 6);
      expected.replace(offset, 6, "MAPPED");
    }
    ASSERT_EQ(::msync(map, original.size(), MS_SYNC), 0) << std::strerror(errno);
    EXPECT_TRUE(SameBytes(ReadDescriptor(fd), expected)) << "read(2) on the mapping's descriptor";
    ::munmap(map, original.size());
    ASSERT_EQ(::close(fd), 0);
    EXPECT_TRUE(SameBytes(ReadWholeFile(mount->Path("mapped")), expected));
    ASSERT_EQ(mount->Unmount(), 0) << mount->LogTail();
  }
  std::string error;
  auto again = MountedVolume::Start(cluster.VolumeUrl(), MountOptions{}, &error);
  ASSERT_NE(again, nullptr) << error;
  EXPECT_TRUE(SameBytes(ReadWholeFile(again->Path("mapped")), expected)) << "after a remount";
  EXPECT_EQ(again->Unmount(), 0);
}

// The names of a listing read with getdents64, "." and ".." left out: into
// buffers of the sizes of `small_sizes` in turn until `small_names` names
// came, then into one of 64 KiB.
std::vector<std::string> ListWithGetdents(const std::string& path, const std::vector<size_t>& small_sizes,
                                          size_t small_names, int* error) {
  std::vector<std::string> names;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return names;
  }
  std::vector<char> buffer(64 * 1024);
  for (size_t call = 0;; ++call) {
    const size_t size = names.size() < small_names ? small_sizes[call % small_sizes.size()] : buffer.size();
    const long n = ::syscall(SYS_getdents64, fd, buffer.data(), size);
    if (n < 0) {
      *error = errno;
      break;
    }
    if (n == 0) break;
    for (long offset = 0; offset < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.data() + offset);
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
      offset += entry->d_reclen;
    }
  }
  ::close(fd);
  return names;
}

TEST_F(UserRequestsTest, AHundredThousandNamesListCompletelyAndEachOnce) {
  constexpr int64_t kNames = 100'000;
  // Made in the metadata double, past the client: its first listing reads
  // them all from the service.
  const int64_t parent = cluster().metadata().IdOfPath(relative()).value();
  const int64_t huge = cluster().metadata().MakeDirectory(parent, "huge");
  cluster().metadata().SeedDirectory(huge, kNames, "name-");

  FILE* ls = ::popen(("/bin/ls -f " + Here("huge")).c_str(), "r");
  ASSERT_NE(ls, nullptr);
  std::multiset<std::string> listed;
  char line[256];
  while (std::fgets(line, sizeof line, ls) != nullptr) {
    std::string name = line;
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (name != "." && name != "..") listed.insert(name);
  }
  EXPECT_EQ(::pclose(ls), 0);
  EXPECT_EQ(listed.size(), static_cast<size_t>(kNames)) << "ls -f";
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()).size(), listed.size()) << "a name twice in ls -f";

  // Buffers of a few entries, for the first names: the listing goes on from
  // offsets inside the kernel's pages of entries.  Then one large buffer
  // takes the rest from where they stopped.
  // (Bounded: each small-buffer call makes the mount fetch a chunk of
  // entries for the few it delivers, which under the sanitizers makes a
  // whole small-buffer listing of 100,000 names take minutes.)
  int error = 0;
  const std::vector<std::string> names = ListWithGetdents(Here("huge"), {512, 1024, 700}, 3000, &error);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(names.size(), static_cast<size_t>(kNames)) << "getdents64 with small buffers, then a large one";
  const std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size()) << "a name twice with small buffers";
  const std::vector<std::string> seeded = cluster().metadata().Names(huge);
  EXPECT_TRUE(unique == std::set<std::string>(seeded.begin(), seeded.end())) << "the names differ from the seeded ones";
}

// The rounds follow each other within a second or two of the mounts: times
// of whole seconds must not make the second mount keep pages of a file that
// changed in the second of its mount or of its last open.
TEST_F(UserRequestsTest, AFileWrittenThroughOneMountIsReadWholeAndCurrentThroughTheOther) {
  // Each round rewrites the file with another length, after the other
  // client read the earlier content: what it reads after its next open
  // must be the whole current file.
  const size_t sizes[] = {50'000, 20'000, 300'000, 1'000};
  for (unsigned round = 0; round < std::size(sizes); ++round) {
    SCOPED_TRACE(round);
    const std::string content = PatternBytes(sizes[round], round);
    ASSERT_EQ(WriteWholeFile(Here("shared"), content), 0);
    EXPECT_TRUE(SameBytes(ReadWholeFile(Second("shared")), content));
  }
}

TEST_F(UserRequestsTest, AnFcntlLockThroughOneMountHoldsOffTheOtherUntilReleased) {
  ASSERT_EQ(WriteWholeFile(Here("locked"), "locked file"), 0);
  const int holder = ::open(Here("locked").c_str(), O_RDWR | O_CLOEXEC);
  const int other = ::open(Second("locked").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_GE(other, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 100;
  ASSERT_EQ(::fcntl(holder, F_SETLK, &lock), 0) << std::strerror(errno);
  struct flock wanted = lock;
  EXPECT_EQ(::fcntl(other, F_SETLK, &wanted), -1) << "the lock held through the first mount";
  EXPECT_EQ(errno, EAGAIN);
  struct flock unlock = lock;
  unlock.l_type = F_UNLCK;
  ASSERT_EQ(::fcntl(holder, F_SETLK, &unlock), 0) << std::strerror(errno);
  EXPECT_EQ(::fcntl(other, F_SETLK, &wanted), 0) << "once released: " << std::strerror(errno);
  ::close(other);
  ::close(holder);
}

// Two clients of a volume whose attributes and names may be cached for a
// second: what one changes shows through the other once that second is over,
// whatever the other does in the meantime.
class CacheLifetimeTest : public ::testing::TestWithParam<FuseMode> {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_MOUNTS();
    cluster_ = std::make_unique<LoopbackCluster>();
    pbrpc::VolumeConfiguration configuration;
    configuration.mutable_security_configuration()->set_user_and_group_mapping_policy(
        pbrpc::VolumeSecurityConfiguration::USE_NUMERIC_ID_FOR_UNKNOWN);
    configuration.mutable_metadata_cache_configuration()->set_cache_ttl_ms(1000);
    configuration.mutable_metadata_cache_configuration()->set_negative_cache_ttl_ms(0);
    configuration.mutable_metadata_cache_configuration()->set_enable_write_back_cache(false);
    configuration.mutable_io_policy();
    cluster_->metadata().SetVolumeConfiguration(cluster_->VolumeUuid("e2e"), configuration);
    std::string error;
    changer_ = MountedVolume::Start(cluster_->VolumeUrl(), MountOptions{.fuse_mode = GetParam()}, &error);
    ASSERT_NE(changer_, nullptr) << error;
    // The client checks permissions itself: the attributes it serves are
    // its attributes and the mode alone, without the ACL that has a lifetime
    // of its own.
    watcher_ = MountedVolume::Start(
        cluster_->VolumeUrl(), MountOptions{.fuse_mode = GetParam(), .arguments = {"--no-default-permissions"}},
        &error);
    ASSERT_NE(watcher_, nullptr) << error;
  }
  void TearDown() override {
    if (watcher_ != nullptr) {
      EXPECT_EQ(watcher_->Unmount(), 0);
    }
    if (changer_ != nullptr) {
      EXPECT_EQ(changer_->Unmount(), 0);
    }
  }

  // Runs `step` on the watcher every tenth of a second until `shown` holds
  // (for up to six seconds); the milliseconds since `since`, or -1.
  template <typename Step, typename Shown>
  int64_t MillisecondsUntil(std::chrono::steady_clock::time_point since, Step step, Shown shown) {
    for (int i = 0; i < 60; ++i) {
      step(i);
      if (shown()) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
            .count();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  }

  std::unique_ptr<LoopbackCluster> cluster_;
  std::unique_ptr<MountedVolume> changer_;
  std::unique_ptr<MountedVolume> watcher_;
};

// The lifetime, the second of the kernel's whole-second timeouts and room for
// a busy machine.
constexpr int64_t kShownWithinMs = 4000;

TEST_P(CacheLifetimeTest, AnotherClientsChmodShowsPastTheLifetimeThoughThisClientKeepsCreating) {
  ASSERT_EQ(::mkdir(changer_->Path("shared").c_str(), 0755), 0) << std::strerror(errno);
  struct stat seen {};
  ASSERT_EQ(::stat(watcher_->Path("shared").c_str(), &seen), 0) << std::strerror(errno);
  ASSERT_EQ(seen.st_mode & 07777, 0755u);
  ASSERT_EQ(::chmod(changer_->Path("shared").c_str(), 0700), 0) << std::strerror(errno);

  // A name added every tenth of a second: each addition moves the cached
  // times of the directory, and none may stretch the life of its mode.
  const int64_t waited = MillisecondsUntil(
      std::chrono::steady_clock::now(),
      [&](int i) {
        const std::string name = watcher_->Path("shared/f" + std::to_string(i));
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << name << ": " << std::strerror(errno);
        ::close(fd);
      },
      [&] { return ::stat(watcher_->Path("shared").c_str(), &seen) == 0 && (seen.st_mode & 07777) == 0700; });
  EXPECT_GE(waited, 0) << "the mode another client set stayed hidden";
  EXPECT_LT(waited, kShownWithinMs);
}

TEST_P(CacheLifetimeTest, ANameAnotherClientRenamedAwayGoesThoughThisClientUsesTheNewName) {
  ASSERT_EQ(WriteWholeFile(changer_->Path("old"), "moved file"), 0);
  struct stat seen {};
  ASSERT_EQ(::stat(watcher_->Path("old").c_str(), &seen), 0) << std::strerror(errno);
  ASSERT_EQ(::rename(changer_->Path("old").c_str(), changer_->Path("new").c_str()), 0) << std::strerror(errno);

  // Each look at the new name refreshes the file's attributes: the old name
  // must not live on through them.
  const int64_t waited = MillisecondsUntil(
      std::chrono::steady_clock::now(),
      [&](int) { ASSERT_EQ(::stat(watcher_->Path("new").c_str(), &seen), 0) << std::strerror(errno); },
      [&] { return ::stat(watcher_->Path("old").c_str(), &seen) != 0 && errno == ENOENT; });
  EXPECT_GE(waited, 0) << "the old name still answered";
  EXPECT_LT(waited, kShownWithinMs);
  // The name is free again here.
  const int fd = ::open(watcher_->Path("old").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  if (fd >= 0) ::close(fd);
}

VELMORA_INSTANTIATE_FUSE_MODES(CacheLifetimeTest);

}  // namespace
}  // namespace velmora::e2e

// POSIX behaviours that programs rely on, through a real mount: renames over
// existing names, appends from two processes, truncate and holes, hard
// links, unlinked open files, listings during creates, file times and
// permission checks for an unprivileged user.  Each once through libfuse's
// low-level interface and once through its high-level (path) one.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/file_calls.h"
#include "tests/e2e/shared_mount.h"
#include "tests/support/posix_acl_bytes.h"
#include "tests/support/wait_until.h"

namespace velmora::e2e {
namespace {

// Runs ordinary system calls on a mounted volume and compares return values, errno, file contents
// and stat results with what programs expect. Paths come from Here() on one mount and from
// Second() on the other, so some tests also check what a second client sees after a change. Most
// cases sit in tables whose rows run in order on the same files, so a row can depend on what the
// one before it left. Permission cases run in a forked child through AsNobody, which hands the
// errno back as its exit status. The test of links between volumes has a fixture of its own,
// because it needs a cluster with two volumes.
class PosixBehaviourTest : public SharedMountModesTest {};

// Calls the kernel directly, so the flags arrive there unchanged. The result follows the usual
// convention: 0, or -1 with errno set. With flags 0 it acts as a plain rename.
int Rename2(const std::string& from, const std::string& to, unsigned flags) {
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags));
}

TEST_P(PosixBehaviourTest, RenameOverAnExistingNameReplacesItInOneStep) {
  // The old target's content never shows under the name once rename
  // returned.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string old_content = "old content " + std::to_string(round);
    // The two contents differ in length on purpose: in round 3 the old one has 13 bytes and the
    // new one 35. A size kept from the old target would cut the new content short and fail the
    // comparison.
    const std::string new_content = "the new content, longer, of round " + std::to_string(round);
    ASSERT_EQ(WriteWholeFile(Here("target"), old_content), 0);
    ASSERT_EQ(WriteWholeFile(Here("source"), new_content), 0);
    // Must be opened before the rename, so that it refers to the old file and not to the one that
    // takes over the name.
    const int old_fd = ::open(Here("target").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old_fd, 0);

    ASSERT_EQ(::rename(Here("source").c_str(), Here("target").c_str()), 0) << std::strerror(errno);
    EXPECT_TRUE(SameBytes(ReadWholeFile(Here("target")), new_content));
    EXPECT_EQ(::access(Here("source").c_str(), F_OK), -1) << "the source name is gone";
    EXPECT_TRUE(SameBytes(ReadDescriptor(old_fd), old_content)) << "a descriptor open on the old target reads it still";
    ::close(old_fd);
  }
}

TEST_P(PosixBehaviourTest, RenameOfDirectoriesAndRenameFlags) {
  ASSERT_EQ(::mkdir(Here("moved").c_str(), 0755), 0);
  ASSERT_EQ(WriteWholeFile(Here("moved/inside"), "x"), 0);
  ASSERT_EQ(::mkdir(Here("empty").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Here("full").c_str(), 0755), 0);
  ASSERT_EQ(WriteWholeFile(Here("full/keep"), "kept"), 0);
  ASSERT_EQ(WriteWholeFile(Here("a"), "content of a"), 0);
  ASSERT_EQ(WriteWholeFile(Here("b"), "content of b"), 0);

  // The rows share one tree and their order matters. The refused first row must leave "moved" in
  // place for the second to move, and the refusals on "a" must leave it there for the last row,
  // which renames it to "c".
  struct Case {
    const char* what;
    const char* from;
    const char* to;
    unsigned flags;
    int expected_errno;
  } cases[] = {
      {"a directory onto a non-empty one", "moved", "full", 0, ENOTEMPTY},
      {"a directory onto an empty one", "moved", "empty", 0, 0},
      {"no-replace onto an existing name", "a", "b", RENAME_NOREPLACE, EEXIST},
      {"exchange", "a", "b", RENAME_EXCHANGE, EOPNOTSUPP},
      {"a flag no rename knows (whiteout)", "a", "d", RENAME_WHITEOUT, EINVAL},
      {"no-replace onto a free name", "a", "c", RENAME_NOREPLACE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int result = Rename2(Here(c.from), Here(c.to), c.flags);
    // errno counts only after a failure; a successful call may leave an older value in it, so
    // success is mapped to 0 first.
    EXPECT_EQ(result == 0 ? 0 : errno, c.expected_errno);
  }
  EXPECT_TRUE(SameBytes(ReadWholeFile(Here("empty/inside")), "x")) << "the directory took the empty one's place";
  EXPECT_EQ(::access(Here("moved").c_str(), F_OK), -1);
  EXPECT_TRUE(SameBytes(ReadWholeFile(Here("full/keep")), "kept"));
  // Covers the refused no-replace and exchange rows: had either gone through, "b" would now hold
  // the content of "a".
  EXPECT_TRUE(SameBytes(ReadWholeFile(Here("b")), "content of b")) << "refused renames keep the target";
  EXPECT_TRUE(SameBytes(ReadWholeFile(Here("c")), "content of a"));
  EXPECT_EQ(::access(Here("d").c_str(), F_OK), -1) << "the refused whiteout made nothing";
}

// Two child processes append 150 records of 1000 bytes each, so the log must end at exactly
// 300,000 bytes. Two appends placed at the same offset would make it shorter or damage a record,
// and the checks after the children end look for both.
TEST_P(PosixBehaviourTest, AppendsOfTwoProcessesKeepEveryRecordWhole) {
  constexpr int kRecords = 150;
  constexpr size_t kRecordSize = 1000;  // not a block size: records straddle blocks
  const std::string path = Here("log");
  ASSERT_EQ(WriteWholeFile(path, ""), 0);
  std::vector<pid_t> children;
  for (char writer : {'A', 'B'}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Each child opens the file itself after the fork, so the two share no file offset. Only
      // O_APPEND decides where a record lands.
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      // The exit codes tell the failing step apart: 100 for open, 101 for write, 102 for close.
      // _exit leaves without running the exit handlers and stdio flushes the child inherited from
      // the test process.
      if (fd < 0) ::_exit(100);
      char record[kRecordSize];
      for (int i = 0; i < kRecords; ++i) {
        std::memset(record, writer, sizeof record);
        // Writes six characters such as "A00007" and a terminating NUL at index 6, which the next
        // line replaces with the colon. Bytes 7 to 998 keep the writer's letter and byte 999
        // becomes the newline.
        std::snprintf(record, 16, "%c%05d", writer, i);
        record[6] = ':';
        record[kRecordSize - 1] = '\n';
        // A short write counts as a failure: the rest would need a second append, and the other
        // process could get in between.
        if (::write(fd, record, sizeof record) != static_cast<ssize_t>(sizeof record)) ::_exit(101);
      }
      ::_exit(::close(fd) == 0 ? 0 : 102);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The printed status is the raw wait status, in which the exit code sits in the second byte:
    // code 100 shows as 25600.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  const std::string data = ReadWholeFile(path);
  ASSERT_EQ(data.size(), 2 * kRecords * kRecordSize) << "the size is the sum of the appends";
  std::map<char, std::set<int>> seen;
  for (size_t offset = 0; offset < data.size(); offset += kRecordSize) {
    const std::string record = data.substr(offset, kRecordSize);
    const char writer = record[0];
    ASSERT_TRUE(writer == 'A' || writer == 'B') << "record at " << offset;
    ASSERT_EQ(record[6], ':') << "record at " << offset;
    // Checks bytes 7 to 998, the filler between the colon and the newline. A single byte from the
    // other writer means that two records overlapped.
    for (size_t i = 7; i + 1 < kRecordSize; ++i) {
      ASSERT_EQ(record[i], writer) << "record at " << offset << " is not whole at byte " << i;
    }
    // insert() reports false in `second` for a number already seen, so a repeated record fails
    // here. "A00007" gives writer A and number 7.
    EXPECT_TRUE(seen[writer].insert(std::stoi(record.substr(1, 5))).second) << "record twice: " << record.substr(0, 6);
  }
  EXPECT_EQ(seen['A'].size(), static_cast<size_t>(kRecords));
  EXPECT_EQ(seen['B'].size(), static_cast<size_t>(kRecords));
}

TEST_P(PosixBehaviourTest, ShrinkingAndExtendingReadZerosPastTheShrinkPoint) {
  constexpr off_t kSize = 300'000;
  struct Case {
    const char* what;
    // Neither 100,000 nor 50,001 is a multiple of 4096, so these shrinks cut a page in two. The
    // part of that page behind the cut must read as zeros after the extension, not as the old 0xab
    // bytes.
    off_t shrink_to;
    bool by_descriptor;
  } cases[] = {{"ftruncate", 100'000, true},
               {"truncate(2)", 50'001, false},
               {"to zero", 0, true},
               {"truncate(2) to zero", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The name comes from the size, so both rows that shrink to zero use "file-0"; the later one
    // first fills it again with 300,000 bytes of 0xab.
    const std::string name = std::string("file-") + std::to_string(c.shrink_to);
    ASSERT_EQ(WriteWholeFile(Here(name), std::string(kSize, '\xab')), 0);
    if (c.by_descriptor) {
      const int fd = ::open(Here(name).c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, c.shrink_to), 0) << std::strerror(errno);
      ASSERT_EQ(::ftruncate(fd, kSize), 0) << std::strerror(errno);
      // Reads through the descriptor that did the truncating, before it is closed. For the first
      // row that means 100,000 bytes of 0xab followed by 200,000 zeros.
      EXPECT_TRUE(SameBytes(ReadDescriptor(fd), std::string(c.shrink_to, '\xab') + std::string(kSize - c.shrink_to, '\0')));
      ::close(fd);
    } else {
      ASSERT_EQ(::truncate(Here(name).c_str(), c.shrink_to), 0) << std::strerror(errno);
      // Growing back to the old size is what would uncover bytes that the shrink had only hidden.
      ASSERT_EQ(::truncate(Here(name).c_str(), kSize), 0) << std::strerror(errno);
    }
    const std::string expected = std::string(c.shrink_to, '\xab') + std::string(kSize - c.shrink_to, '\0');
    EXPECT_TRUE(SameBytes(ReadWholeFile(Here(name)), expected));
    EXPECT_TRUE(SameBytes(ReadWholeFile(Second(name)), expected)) << "through the other mount";
  }
}

// What `truncate -s 1M` does to a file just created empty.
TEST_P(PosixBehaviourTest, TruncatingANewEmptyFileByPathExtendsItWithZeros) {
  constexpr off_t kSize = 1 << 20;
  ASSERT_EQ(WriteWholeFile(Here("empty"), ""), 0);
  ASSERT_EQ(::truncate(Here("empty").c_str(), kSize), 0) << std::strerror(errno);
  for (const std::string& path : {Here("empty"), Second("empty")}) {
    SCOPED_TRACE(path);
    struct stat st {};
    // The size is checked apart from the content, on both mounts, since stat and read can be
    // answered from different state.
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, kSize);
    EXPECT_TRUE(SameBytes(ReadWholeFile(path), std::string(kSize, '\0')));
  }
}

TEST_P(PosixBehaviourTest, AWritePastTheEndLeavesAHoleOfZerosAndZeroRangeIsRefused) {
  const std::string start = "start";
  ASSERT_EQ(WriteWholeFile(Here("sparse"), start), 0);
  const int fd = ::open(Here("sparse").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // 1,048,586, ten bytes past 1 MiB, so the write does not begin on a block boundary. The hole
  // runs from byte 5 up to there, 1,048,581 zeros, and the file ends at 1,048,589 bytes.
  constexpr off_t kFar = (1 << 20) + 10;
  ASSERT_EQ(::pwrite(fd, "end", 3, kFar), 3);
  const std::string expected = start + std::string(kFar - start.size(), '\0') + "end";
  EXPECT_TRUE(SameBytes(ReadDescriptor(fd), expected));

  // Bytes 0 to 3 hold "star", so a zero-range that did its work and still returned an error would
  // show in the reads below.
  EXPECT_EQ(::fallocate(fd, FALLOC_FL_ZERO_RANGE, 0, 4), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  ::close(fd);
  EXPECT_TRUE(SameBytes(ReadWholeFile(Here("sparse")), expected)) << "the refused zero-range changed nothing";
  EXPECT_TRUE(SameBytes(ReadWholeFile(Second("sparse")), expected));
}

// A mount's largest offset is 2^63 - 1 (ext4's is far lower), so the kernel
// hands a hole "to the end of the offsets" on as it is.
TEST_P(PosixBehaviourTest, AHoleReachingTheLargestOffsetEndsAtTheEndOfTheFile) {
  constexpr off_t kSize = (1 << 20) + 100;
  const std::string data(kSize, '\x5a');
  // In each row offset plus length is exactly INT64_MAX. The end of the range still fits into
  // off_t, but adding anything to it, for instance to round up to a block, would overflow.
  struct Case {
    const char* what;
    off_t offset;
    off_t length;
    off_t zeros_from;  // kSize: nothing changes
  } cases[] = {
      {"from inside the file to the largest offset", 4096, INT64_MAX - 4096, 4096},
      {"from the first byte, the largest length", 0, INT64_MAX, 0},
      {"wholly past the end", kSize + 10, INT64_MAX - kSize - 10, kSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The offsets differ from row to row, so each row gets a file of its own with fresh data.
    const std::string name = "holes-" + std::to_string(c.offset);
    ASSERT_EQ(WriteWholeFile(Here(name), data), 0);
    const int fd = ::open(Here(name).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Linux accepts FALLOC_FL_PUNCH_HOLE only together with FALLOC_FL_KEEP_SIZE. The file must
    // therefore stay at 1,048,676 bytes although the range ends far behind it.
    EXPECT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, c.offset, c.length), 0)
        << std::strerror(errno);
    // The expected bytes have the full file length, so a changed size fails as well. With
    // zeros_from 4096 they are 4096 bytes of 0x5a and 1,044,580 zeros; with zeros_from equal to
    // kSize the second part is empty.
    const std::string expected = data.substr(0, c.zeros_from) + std::string(kSize - c.zeros_from, '\0');
    EXPECT_TRUE(SameBytes(ReadDescriptor(fd), expected));
    ::close(fd);
    EXPECT_TRUE(SameBytes(ReadWholeFile(Second(name)), expected)) << "through the other mount";
  }
}

TEST_P(PosixBehaviourTest, HardLinksShareOneInodeAndKeepTheDataUnderEitherName) {
  // Removes the first name in one round and the second in the other, since neither may count as
  // the owner of the data. Each round ends with both names gone, so the next can create them
  // again.
  for (const char* removed : {"original", "link"}) {
    SCOPED_TRACE(removed);
    ASSERT_EQ(WriteWholeFile(Here("original"), "shared bytes"), 0);
    ASSERT_EQ(::link(Here("original").c_str(), Here("link").c_str()), 0) << std::strerror(errno);
    struct stat a {}, b {};
    ASSERT_EQ(::stat(Here("original").c_str(), &a), 0);
    ASSERT_EQ(::stat(Here("link").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_nlink, 2u);
    EXPECT_EQ(b.st_nlink, 2u);

    ASSERT_EQ(::unlink(Here(removed).c_str()), 0);
    const std::string kept = std::string(removed) == "link" ? "original" : "link";
    EXPECT_TRUE(SameBytes(ReadWholeFile(Here(kept)), "shared bytes"));
    ASSERT_EQ(::stat(Here(kept).c_str(), &a), 0);
    // The count must fall back to 1 when the other name goes; the unlink after it then removes the
    // last name.
    EXPECT_EQ(a.st_nlink, 1u);
    ASSERT_EQ(::unlink(Here(kept).c_str()), 0);
  }
}

// Takes only the FUSE mode as its parameter and shares no mount: the test body starts its own
// cluster and mount and ends them itself.
class MultiVolumeLinkTest : public ::testing::TestWithParam<FuseMode> {};

TEST_P(MultiVolumeLinkTest, ALinkAcrossTwoVolumesOfOneMountIsRefusedWithExdev) {
  VELMORA_REQUIRE_MOUNTS();
  // Declared before the mount, so it is destroyed after it, also when a failed assertion leaves
  // the test early. The mount thus never outlives the cluster it talks to.
  LoopbackCluster cluster(LoopbackClusterOptions{.volumes = {"left", "right"}});
  std::string error;
  // No volume in the URL: every volume of the tenant under one root.
  auto mount = MountedVolume::Start(cluster.registry_address() + "/", MountOptions{.fuse_mode = GetParam()}, &error);
  ASSERT_NE(mount, nullptr) << error;
  ASSERT_EQ(WriteWholeFile(mount->Path("left/file"), "left's"), 0);
  // Both directories lie in the same mount, so the kernel has no reason of its own to answer
  // EXDEV, and the refusal has to come from the filesystem.
  EXPECT_EQ(::link(mount->Path("left/file").c_str(), mount->Path("right/link").c_str()), -1);
  // Checked right after the link, because the access call below sets errno too.
  EXPECT_EQ(errno, EXDEV);
  EXPECT_EQ(::access(mount->Path("right/link").c_str(), F_OK), -1);
  // The counterpart to the refusal: the same source can be linked inside its own volume, so it was
  // the crossing that was refused and not links as such.
  EXPECT_EQ(::link(mount->Path("left/file").c_str(), mount->Path("left/link").c_str()), 0)
      << "within one volume: " << std::strerror(errno);
  EXPECT_EQ(mount->Unmount(), 0);
}

// The lambda supplies the suffix of each test's name. GoogleTest needs suffixes that are unique
// and made of plain characters, hence words instead of the enum's number.
INSTANTIATE_TEST_SUITE_P(Modes, MultiVolumeLinkTest, ::testing::Values(FuseMode::kLowLevel, FuseMode::kHighLevel),
                         [](const ::testing::TestParamInfo<FuseMode>& info) {
                           return info.param == FuseMode::kHighLevel ? "HighLevel" : "LowLevel";
                         });

TEST_P(PosixBehaviourTest, ALockTakenAfterAnotherClientsWriteReadsItsBytes) {
  // The usual way to share a file between machines: the writer writes and
  // closes, the reader locks and then reads.  What this mount cached of the
  // file before the lock must not be served after it.
  ASSERT_EQ(WriteWholeFile(Here("shared"), "old bytes"), 0);
  const int fd = ::open(Here("shared").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // This read gives the mount a chance to cache the old bytes. Without it there would be nothing
  // stale to serve later and the check after the lock would prove little.
  EXPECT_EQ(ReadDescriptor(fd), "old bytes");
  // Both contents are nine bytes long, so a comparison of sizes cannot reveal the change.
  ASSERT_EQ(WriteWholeFile(Second("shared"), "new bytes"), 0) << "the other client, same size";
  // The zeroed l_start and l_len together with SEEK_SET cover the whole file, however far it
  // grows.
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_SETLKW, &lock), 0) << std::strerror(errno);
  // Reads through the locked descriptor on purpose: closing any other descriptor of the file in
  // this process would drop its POSIX locks.
  EXPECT_EQ(ReadDescriptor(fd), "new bytes");
  ::close(fd);
}

TEST_P(PosixBehaviourTest, AnUnlinkedOpenFileStaysUsableUntilItsCloseDropsItsData) {
  const std::string content = PatternBytes(200'000, 7);
  ASSERT_EQ(WriteWholeFile(Here("doomed"), content), 0);
  // Fetched while the name still exists, because the storage checks need the id after the unlink.
  const int64_t file_id = FileId("doomed");
  ASSERT_GT(file_id, 0);
  // Makes the last check meaningful: waiting for the data to vanish would succeed at once if none
  // had ever been stored.
  ASSERT_FALSE(cluster().StorageFilesOf("e2e", file_id).empty()) << "the data lies in the storage double";

  const int fd = ::open(Here("doomed").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::unlink(Here("doomed").c_str()), 0);
  EXPECT_EQ(::access(Here("doomed").c_str(), F_OK), -1) << "the name is gone at once";
  EXPECT_EQ(errno, ENOENT);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  if (high_level()) {
    // libfuse's path mode keeps the file under a hidden name of its own
    // until the last close (hard_remove off): the listing shows that name.
    const std::vector<std::string> names = ListDirectory(Here());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with(".fuse_hidden")) << names[0];
  } else {
    EXPECT_TRUE(ListDirectory(Here()).empty());
    EXPECT_EQ(st.st_nlink, 0u);
  }
  EXPECT_TRUE(SameBytes(ReadDescriptor(fd), content));
  // Overwrites bytes 1000 to 1008 of a file that has lost its name. The size stays 200,000, and
  // the next read must show old and new bytes together.
  ASSERT_EQ(::pwrite(fd, "rewritten", 9, 1000), 9);
  std::string changed = content;
  changed.replace(1000, 9, "rewritten");
  EXPECT_TRUE(SameBytes(ReadDescriptor(fd), changed));
  ASSERT_EQ(::close(fd), 0);

  // Polls for up to 30 seconds instead of looking once, since the data need not be gone the moment
  // close returns.
  EXPECT_TRUE(WaitUntil([&] { return cluster().StorageFilesOf("e2e", file_id).empty(); }, std::chrono::seconds(30)))
      << "the storage double still holds data of the file after its last close";
}

// Two threads create 1200 files in all while the main thread lists the directory. A name enters
// `created` only after its open and close returned, so a copy taken before a listing holds names
// which that listing must show. Names created meanwhile may or may not appear, but none may appear
// twice.
TEST_P(PosixBehaviourTest, ListingsDuringCreatesMissAndRepeatNothing) {
  constexpr int kCreators = 2;
  // More names than one chunk the mount asks the service for (1024), so the
  // later listings go on from a chunk's cursor while creates go on.  Each
  // create costs the mount milliseconds under the sanitizers: the creates,
  // not the listings, set this test's time.
  constexpr int kPerCreator = 600;
  // The lister waits for this many new creates between its listings: some
  // tens of listings spread over the whole run, each taken while creates go
  // on, rather than hundreds taken flat out.
  constexpr size_t kCreatesPerListing = 25;
  std::mutex mutex;
  std::condition_variable progress;
  std::set<std::string> created;  // names whose create returned
  int creators_done = 0;          // under `mutex`
  size_t listed_after = 0;        // creates returned at the last listing, under `mutex`
  std::atomic<bool> failed{false};
  std::vector<std::thread> creators;
  // The creators stop and are joined on every way out of the test.
  struct JoinAll {
    std::vector<std::thread>* threads;
    std::atomic<bool>* stop;
    // Destroying a std::thread that is still joinable ends the process, so a failed assertion must
    // not skip the joins. The object is declared after everything the threads use, so its
    // destructor runs while all of that still exists.
    ~JoinAll() {
      *stop = true;
      for (std::thread& thread : *threads) {
        // On the normal way out the threads were joined already, and joining them again would be
        // an error.
        if (thread.joinable()) thread.join();
      }
    }
  } join_all{&creators, &failed};
  for (int t = 0; t < kCreators; ++t) {
    creators.emplace_back([&, t] {
      for (int i = 0; i < kPerCreator && !failed; ++i) {
        const std::string name = "n" + std::to_string(t) + "-" + std::to_string(i);
        // O_EXCL turns a name that already exists into a failure, so each success stands for a
        // file newly made by this thread.
        const int fd = ::open(Here(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 || ::close(fd) != 0) {
          failed = true;
          break;
        }
        std::lock_guard lock(mutex);
        created.insert(name);
        // Wakes the lister only once its condition holds: after a listing taken at 50 names, the
        // create that brings the count to 75 is the first to notify.
        if (created.size() >= listed_after + kCreatesPerListing) progress.notify_one();
      }
      // Reached after a failed create as well, because the break only leaves the loop. Without
      // this count the lister could wait forever for a thread that had stopped.
      std::lock_guard lock(mutex);
      ++creators_done;
      progress.notify_one();
    });
  }
  int listings = 0;
  for (;;) {
    std::set<std::string> before;
    {
      std::unique_lock lock(mutex);
      // The condition is tested under the lock before each wait and after each wakeup, so neither
      // a notification sent too early nor a spurious wakeup does harm.
      progress.wait(lock, [&] {
        return creators_done == kCreators || created.size() >= listed_after + kCreatesPerListing;
      });
      if (creators_done == kCreators) break;
      // The copy is taken under the lock, but the listing runs without it. Holding the lock would
      // stop the creators and leave no creates for the listing to overlap with.
      before = created;
      listed_after = created.size();
    }
    int error = 0;
    const std::vector<std::string> names = ListDirectory(Here(), &error);
    ASSERT_EQ(error, 0);
    ++listings;
    // A set drops repeated names, so a size smaller than the vector's means that the listing
    // returned some name twice.
    const std::set<std::string> unique(names.begin(), names.end());
    ASSERT_EQ(unique.size(), names.size()) << "a listing holds a name twice (listing " << listings << ")";
    for (const std::string& name : before) {
      ASSERT_TRUE(unique.contains(name)) << name << " existed before listing " << listings << " began";
    }
  }
  for (std::thread& creator : creators) creator.join();
  ASSERT_FALSE(failed) << "a create failed";
  EXPECT_GT(listings, 1);
  const std::vector<std::string> final_names = ListDirectory(Here());
  // With the creators joined, `created` can be read without the lock, and the listing must now
  // match it exactly: no name missing and none extra.
  EXPECT_EQ(std::set<std::string>(final_names.begin(), final_names.end()), created);
  EXPECT_EQ(final_names.size(), static_cast<size_t>(kCreators * kPerCreator));
}

// Whole seconds: the cluster keeps times in seconds.
int64_t NowSeconds() {
  // The cast cuts fractions off, so 12.9 becomes 12. Rounding up would make a change stamped later
  // in the same second look older than this value.
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct stat StatOf(const std::string& path) {
  struct stat st {};
  // A GoogleTest ASSERT cannot be used in a function that returns a value, so a failed stat is
  // recorded here, the caller goes on, and it receives whatever is in the zero-initialised struct.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  return st;
}

// Sets atime and mtime (what `touch -d` does).
int SetTimes(const std::string& path, int64_t atime_s, int64_t mtime_s) {
  const struct timespec times[2] = {{atime_s, 0}, {mtime_s, 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

TEST_P(PosixBehaviourTest, WritesNamespaceChangesAndAttributeChangesMoveTheRightTimes) {
  constexpr int64_t kLongAgo = 1'000'000'000;  // 2001
  ASSERT_EQ(SetTimes(Here(), kLongAgo, kLongAgo), 0) << "touch -d of a directory";
  EXPECT_EQ(StatOf(Here()).st_mtime, kLongAgo);
  EXPECT_EQ(StatOf(Here()).st_atime, kLongAgo);

  // Every file's times start long ago, then one second passes, so that a
  // time that moved is seen to move (the cluster keeps seconds).
  ASSERT_EQ(WriteWholeFile(Here("extended"), "12345"), 0);
  ASSERT_EQ(WriteWholeFile(Here("inside"), std::string(100'000, 'x')), 0);
  ASSERT_EQ(WriteWholeFile(Here("chmodded"), "c"), 0);
  ASSERT_EQ(WriteWholeFile(Here("chowned"), "c"), 0);
  for (const char* name : {"extended", "inside", "chmodded", "chowned"}) {
    // Sets atime and mtime back, but not ctime: utimensat moves that to the present, and no call
    // sets it to a chosen value.
    ASSERT_EQ(SetTimes(Here(name), kLongAgo, kLongAgo), 0) << name;
    EXPECT_EQ(StatOf(Here(name)).st_mtime, kLongAgo) << name;
  }
  // Comes after the files were made, since each create moved the directory's own mtime.
  ASSERT_EQ(SetTimes(Here(), kLongAgo, kLongAgo), 0);
  // As ctime cannot be set back, later changes are compared with this value. The sleep of 1.1
  // seconds ensures a different whole second: 10.95 becomes 12.05, so 10 is followed by 12.
  const int64_t prepared_ctime = StatOf(Here("chmodded")).st_ctime;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const int64_t start = NowSeconds();

  struct WriteCase {
    const char* name;
    // The write at offset 5 extends "12345" to nine bytes; the one at 5000 stays inside 100,000
    // bytes. mtime must move in both cases, so it cannot depend on a change of size.
    off_t offset;
  } writes[] = {{"extended", 5}, {"inside", 5000}};
  for (const WriteCase& w : writes) {
    SCOPED_TRACE(w.name);
    const int fd = ::open(Here(w.name).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "more", 4, w.offset), 4);
    ASSERT_EQ(::close(fd), 0);
    const struct stat here = StatOf(Here(w.name));
    EXPECT_GE(here.st_mtime, start);
    EXPECT_GE(here.st_ctime, start);
    const struct stat there = StatOf(Second(w.name));
    EXPECT_EQ(there.st_mtime, here.st_mtime) << "the other mount";
    EXPECT_EQ(there.st_ctime, here.st_ctime) << "the other mount";
  }

  ASSERT_EQ(::chmod(Here("chmodded").c_str(), 0600), 0);
  ASSERT_EQ(::chown(Here("chowned").c_str(), 65534, 65534), 0);
  for (const char* name : {"chmodded", "chowned"}) {
    SCOPED_TRACE(name);
    const struct stat st = StatOf(Here(name));
    EXPECT_EQ(st.st_mtime, kLongAgo) << "an attribute change leaves mtime";
    // Compared with the ctime from before the sleep, to show that it moved, and on the next line
    // with `start`, to show that it moved late enough.
    EXPECT_GT(st.st_ctime, prepared_ctime);
    EXPECT_GE(st.st_ctime, start);
  }

  // The directory: a create, then (times set back) a remove.
  const struct stat untouched = StatOf(Here());
  EXPECT_EQ(untouched.st_mtime, kLongAgo) << "attribute changes of files leave their directory";
  ASSERT_EQ(WriteWholeFile(Here("new-name"), ""), 0);
  EXPECT_GE(StatOf(Here()).st_mtime, start) << "a create";
  EXPECT_GE(StatOf(Here()).st_ctime, start) << "a create";
  // Sets mtime back after the create; otherwise the create's own stamp would satisfy the mtime
  // check for the remove.
  ASSERT_EQ(SetTimes(Here(), kLongAgo, kLongAgo), 0);
  ASSERT_EQ(::unlink(Here("new-name").c_str()), 0);
  EXPECT_GE(StatOf(Here()).st_mtime, start) << "a remove";
  EXPECT_GE(StatOf(Here()).st_ctime, start) << "a remove";

  // touch -d with two different times, then touch -d @0: the epoch is a
  // time like any other, not "unset".
  ASSERT_EQ(SetTimes(Here("extended"), 1'200'000'000, 1'300'000'000), 0);
  // The two values differ, so atime and mtime stored in each other's place would show.
  EXPECT_EQ(StatOf(Here("extended")).st_atime, 1'200'000'000);
  EXPECT_EQ(StatOf(Here("extended")).st_mtime, 1'300'000'000);
  ASSERT_EQ(SetTimes(Here("extended"), 0, 0), 0);
  EXPECT_EQ(StatOf(Here("extended")).st_atime, 0);
  EXPECT_EQ(StatOf(Here("extended")).st_mtime, 0);
}

TEST_P(PosixBehaviourTest, TheVolumesRootListsDotAndDotDotAsEveryDirectoryDoes) {
  // The volume's root and a directory below it go through the same check, as the root's parent
  // lies outside the volume.
  for (const std::string& directory : {first().path(), Here()}) {
    SCOPED_TRACE(directory);
    DIR* listing = ::opendir(directory.c_str());
    ASSERT_NE(listing, nullptr) << std::strerror(errno);
    std::map<std::string, unsigned char> dots;
    while (const struct dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") dots[name] = entry->d_type;
    }
    ::closedir(listing);
    EXPECT_EQ(dots.size(), 2u);
    for (const auto& [name, type] : dots) {
      // DT_UNKNOWN is a permitted answer from readdir, after which a caller has to stat the entry.
      // Any other type for a dot entry would be wrong.
      EXPECT_TRUE(type == DT_DIR || type == DT_UNKNOWN) << name << " " << static_cast<int>(type);
    }
  }
}

TEST_P(PosixBehaviourTest, ADirectorysLinkCountFollowsItsSubdirectoriesAfterEachChange) {
  // A directory's link count is 2 and one per subdirectory; find and fts
  // rely on it.  Each step stats the parents first, so that they are
  // cached when the change comes.
  ASSERT_EQ(::mkdir(Here("a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Here("b").c_str(), 0755), 0);
  // Here `a` and `b` are the link counts the two parents must show after the step, each step
  // building on the tree the last one left. Moving a/y over the empty b/x takes one from a, 3 to
  // 2, while b loses the replaced directory and gains the moved one and stays at 3. Moving b/x
  // over b/z inside b only loses the replaced one, 4 to 3.
  struct Step {
    const char* what;
    std::function<int()> change;
    nlink_t a;
    nlink_t b;
  } steps[] = {
      {"mkdir a/x", [&] { return ::mkdir(Here("a/x").c_str(), 0755); }, 3, 2},
      {"mkdir a/y", [&] { return ::mkdir(Here("a/y").c_str(), 0755); }, 4, 2},
      {"rename a/x to b/x", [&] { return ::rename(Here("a/x").c_str(), Here("b/x").c_str()); }, 3, 3},
      {"rename a/y over the empty b/x", [&] { return ::rename(Here("a/y").c_str(), Here("b/x").c_str()); }, 2, 3},
      {"mkdir b/z", [&] { return ::mkdir(Here("b/z").c_str(), 0755); }, 2, 4},
      {"rename b/x over the empty b/z", [&] { return ::rename(Here("b/x").c_str(), Here("b/z").c_str()); }, 2, 3},
      {"rename b/z to b/w", [&] { return ::rename(Here("b/z").c_str(), Here("b/w").c_str()); }, 2, 3},
      {"rmdir b/w", [&] { return ::rmdir(Here("b/w").c_str()); }, 2, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // The results are dropped; the two calls are made only so that the counts are cached before
    // the change.
    StatOf(Here("a"));
    StatOf(Here("b"));
    ASSERT_EQ(step.change(), 0) << std::strerror(errno);
    EXPECT_EQ(StatOf(Here("a")).st_nlink, step.a);
    EXPECT_EQ(StatOf(Here("b")).st_nlink, step.b);
  }
}

// Runs `call` in a child that took uid and gid 65534; its errno (0: success).
template <typename Call>
int AsNobody(Call call) {
  const pid_t child = ::fork();
  if (child == 0) {
    // The order matters: setgroups and setgid need the privilege that setuid gives up, so setuid
    // comes last. Exit code 200 says that this setup failed, not the call under test.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(200);
    // Cleared so that a call which fails without setting errno exits with 201, not with a leftover
    // value. Linux errno values lie below 200, so they fit an exit status and cannot be confused
    // with the helper's own codes.
    errno = 0;
    ::_exit(call() == 0 ? 0 : (errno != 0 ? errno : 201));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // 255 stands for a child that did not exit by itself, for example one ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// A POSIX access ACL attribute of the base entries and, when `mask` is not
// negative, a named user (root, r--) and the mask.
std::string PosixAccessAcl(int user, int group, int other, int mask = -1) {
  // Each argument is one octal rwx digit: 6 is rw-, 5 is r-x and 4 is r--. A negative mask leaves
  // out both the named user and the mask, which gives the minimal ACL of three entries.
  if (mask < 0) return testing_support::PosixAclBytes(user, group, other);
  return testing_support::PosixAclBytes(user, group, other, 0, mask);
}

TEST_P(PosixBehaviourTest, AnAccessAclSetsThePermissionBitsOfTheMode) {
  // cp -a and rsync -A copy permissions as an ACL onto a file they made
  // 0600 (a directory 0700): the mode must then show the ACL's bits, for
  // stat and for the kernel's permission checks alike.
  ASSERT_EQ(WriteWholeFile(Here("file"), "copied", O_WRONLY | O_CREAT | O_TRUNC, 0600), 0);
  // chmod is not subject to the umask, so the starting mode is exact whatever the create made of
  // its mode argument.
  ASSERT_EQ(::chmod(Here("file").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(Here("dir").c_str(), 0700), 0);
  // The set-group-ID bit needs this chmod, because Linux's mkdir does not take it from its mode
  // argument.
  ASSERT_EQ(::chmod(Here("dir").c_str(), 02700), 0);
  struct Case {
    const char* what;
    const char* name;
    std::string acl;
    // The mode each ACL must give. With three entries the group digit comes from the group entry;
    // with a mask it comes from the mask, so group r-- under mask rw- shows as 0660 and not 0640.
    // The last row shows that the mask's bits go away again.
    mode_t expected;
  } cases[] = {
      {"a file's minimal ACL rw-rw-r--", "file", PosixAccessAcl(6, 6, 4), 0664},
      {"a directory's minimal ACL rwxr-xr-x keeps the set-group-ID bit", "dir", PosixAccessAcl(7, 5, 5), 02755},
      {"the mask gives the group bits", "file", PosixAccessAcl(6, 4, 0, 6), 0660},
      {"back to rw-------", "file", PosixAccessAcl(6, 0, 0), 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::setxattr(Here(c.name).c_str(), "system.posix_acl_access", c.acl.data(), c.acl.size(), 0), 0)
        << std::strerror(errno);
    // 07777 keeps the permission, set-id and sticky bits and drops the file type that st_mode also
    // carries.
    EXPECT_EQ(StatOf(Here(c.name)).st_mode & 07777, c.expected);
  }
  // The other user must be able to search the directory; otherwise the read below would fail on
  // the way to the file and say nothing about the ACL.
  ASSERT_EQ(::chmod(Here().c_str(), 0755), 0);
  const std::string acl = PosixAccessAcl(6, 6, 4);
  ASSERT_EQ(::setxattr(Here("file").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
  EXPECT_EQ(AsNobody([&] {
              int error = 0;
              const bool read = ReadWholeFile(Here("file"), &error) == "copied";
              // ReadWholeFile reports through its parameter while AsNobody looks at errno, so the
              // value is carried over. Wrong content without an error leaves errno at 0 and comes
              // back as 201.
              errno = error;
              return read && error == 0 ? 0 : -1;
            }),
            0)
      << "others may read what the ACL lets them";
}

TEST_P(PosixBehaviourTest, AnUnprivilegedUserGetsThePermissionsTheModesGive) {
  ASSERT_EQ(::chmod(Here().c_str(), 0755), 0);
  ASSERT_EQ(WriteWholeFile(Here("roots-file"), "root's", O_WRONLY | O_CREAT | O_TRUNC, 0644), 0);
  ASSERT_EQ(::chmod(Here("roots-file").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir(Here("closed").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Here("sticky").c_str(), 0755), 0);
  // Done by chmod because a umask could have taken the write bits for group and others out of the
  // mkdir mode.
  ASSERT_EQ(::chmod(Here("sticky").c_str(), 01777), 0);
  ASSERT_EQ(WriteWholeFile(Here("sticky/someone-elses"), "theirs"), 0);
  // Owned by 1234, so the unprivileged user 65534 owns neither the file nor its directory. In a
  // sticky directory only one of those owners or a privileged user may remove the file, although
  // the directory is writable for everyone.
  ASSERT_EQ(::chown(Here("sticky/someone-elses").c_str(), 1234, 1234), 0);

  const std::string file = Here("roots-file");
  const std::string closed = Here("closed/new");
  const std::string open = Here("sticky/mine");
  const std::string other = Here("sticky/someone-elses");
  struct Case {
    const char* what;
    std::function<int()> call;
    // EACCES is expected where the permission bits deny the access, EPERM where the operation
    // belongs to an owner, as with chmod and with removal from a sticky directory.
    int expected_errno;
  } cases[] = {
      {"read a 0644 file of root's",
       [&] {
         int error = 0;
         const bool read = ReadWholeFile(file, &error) == "root's";
         errno = error;
         return read && error == 0 ? 0 : -1;
       },
       0},
      {"write it", [&] { return ::open(file.c_str(), O_WRONLY) >= 0 ? 0 : -1; }, EACCES},
      {"create in a 0755 directory of root's",
       [&] { return ::open(closed.c_str(), O_WRONLY | O_CREAT, 0644) >= 0 ? 0 : -1; }, EACCES},
      {"create in a 1777 directory", [&] { return ::open(open.c_str(), O_WRONLY | O_CREAT, 0644) >= 0 ? 0 : -1; }, 0},
      {"chmod of root's file", [&] { return ::chmod(file.c_str(), 0666); }, EPERM},
      {"remove another user's file from a sticky directory", [&] { return ::unlink(other.c_str()); }, EPERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The call runs in a child, so the files it opens are closed when that child exits, and its
    // errno arrives here as the exit status.
    EXPECT_EQ(AsNobody(c.call), c.expected_errno) << std::strerror(c.expected_errno);
  }
  const struct stat mine = StatOf(open);
  EXPECT_EQ(mine.st_uid, 65534u) << "the new file shows its creator as owner";
  EXPECT_EQ(mine.st_gid, 65534u);
  // From here on root checks that the refused calls had no effect: mode, both contents and the
  // missing file are as before.
  EXPECT_EQ(StatOf(file).st_mode & 07777, 0644u);
  EXPECT_TRUE(SameBytes(ReadWholeFile(file), "root's"));
  EXPECT_TRUE(SameBytes(ReadWholeFile(other), "theirs"));
  EXPECT_EQ(::access(closed.c_str(), F_OK), -1);
}

TEST_P(PosixBehaviourTest, AnotherUsersWriteTruncateOrChownTakesTheSetIdBitsOff) {
  // Root's world-writable program with both set-id bits (the group may
  // execute, so both are privileges).  Another user's write succeeds and
  // leaves a file that grants nothing; the owner's own write keeps them.
  ASSERT_EQ(::chmod(Here().c_str(), 0755), 0);
  const std::string file = Here("setid");
  ASSERT_EQ(WriteWholeFile(file, "root's", O_WRONLY | O_CREAT | O_TRUNC, 0777), 0);
  struct Case {
    const char* what;
    // Returns 0 or an errno value, not -1, since the loop compares the result with 0 and prints it
    // as an error.
    std::function<int()> change;
    mode_t expected;
  } cases[] = {
      {"the owner's write",
       [&] { return WriteWholeFile(file, "root's again", O_WRONLY | O_TRUNC); }, 06777},
      {"another user's write",
       [&] {
         return AsNobody([&] {
           // WriteWholeFile returns the error number, which is put into errno for AsNobody to pick
           // up. The flags leave out O_TRUNC, so the write itself has to take the bits off, not a
           // truncation at open.
           errno = WriteWholeFile(file, "nobody's", O_WRONLY);
           return errno == 0 ? 0 : -1;
         });
       },
       0777},
      {"another user's truncate",
       [&] { return AsNobody([&] { return ::truncate(file.c_str(), 2); }); }, 0777},
      {"a change of owner", [&] { return ::chown(file.c_str(), 1234, 1234) == 0 ? 0 : errno; }, 0777},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The chown has to come before the chmod: a change of owner removes the set-id bits, as the
    // last row checks, so the reverse order would start the rows without them.
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(file.c_str(), 06777), 0);
    const int error = c.change();
    EXPECT_EQ(error, 0) << std::strerror(error);
    EXPECT_EQ(StatOf(file).st_mode & 07777, c.expected);
  }
  // After the last row the file belongs to 1234. Mode 0777 lets everyone write to it, but changing
  // the mode still needs the owner or a privileged user.
  EXPECT_EQ(AsNobody([&] { return ::chmod(file.c_str(), 0777); }), EPERM) << "a chmod stays the owner's";
}

// Supplies the parameters for the TEST_P bodies above, which GoogleTest does not run without an
// instantiation.
VELMORA_INSTANTIATE_FUSE_MODES(PosixBehaviourTest);

}  // namespace
}  // namespace velmora::e2e

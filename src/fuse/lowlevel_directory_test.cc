// Directory listing through the mount, and the two fillers' entries as the
// kernel reads them.

#include <dirent.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuse/lowlevel_handlers.h"
#include "fuse/lowlevel_session_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_until.h"

namespace velmora {
namespace {

using fuse_testing::LowLevelFuseTestBase;

// Checks directory handling from two sides: through system calls on a mounted file system, and by
// calling DirectoryReplyBuffer directly and parsing its bytes with the kernel's own structures.
// The direct tests pass a null request, as the fillers only measure and write bytes and send no
// reply. Lookup counts are read from the adapter; where a count follows a reply, the tests wait
// for it, since the system call can return first. Refused replies are forced with
// ScopedReplyRefusal to check who releases the handle.
class LowLevelDirectoryTest : public LowLevelFuseTestBase {
 protected:
  void SetUp() override { StartAndMount("alpha"); }

  uint64_t InodeOf(const std::string& name) {
    // Zeroed so that a failed stat, which is reported without ending the test, yields inode 0
    // rather than garbage.
    struct stat st {};
    EXPECT_EQ(stat(Path(name).c_str(), &st), 0) << name;
    return st.st_ino;
  }
};

std::vector<std::string> ListNames(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  // EXPECT with an explicit return, because ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_NE(dir, nullptr) << path << ": " << std::strerror(errno);
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) names.push_back(entry->d_name);
  closedir(dir);
  return names;
}

// Seeds enough long names that the listing takes several requests, so that errors at the page
// boundaries show up as lost or repeated names.
TEST_F(LowLevelDirectoryTest, AListingOfManyPagesHasEveryNameOnceAndResumesAfterItsOffset) {
  const int64_t directory = metadata().MakeDirectory(1, "many");
  metadata().SeedDirectory(directory, 400, "an-entry-with-a-long-name-");
  const std::vector<std::string> names = ListNames(Path("many"));
  const std::set<std::string> unique(names.begin(), names.end());
  // 400 seeded names and the two dots. The vector's size catches lost or repeated entries, and the
  // set's size shows that no repeat hides a loss.
  EXPECT_EQ(names.size(), 402u);
  EXPECT_EQ(unique.size(), 402u);
  EXPECT_TRUE(unique.count(".") == 1 && unique.count("..") == 1);

  // The offset each entry carries is where a listing continues after it.
  DIR* dir = opendir(Path("many").c_str());
  ASSERT_NE(dir, nullptr);
  std::vector<std::string> first;
  long position = 0;
  for (int i = 0; i < 150; ++i) {
    const dirent* entry = readdir(dir);
    ASSERT_NE(entry, nullptr);
    first.push_back(entry->d_name);
    // Taken just after the 100th entry (index 99) was read, so the entry that follows this
    // position is first[100].
    if (i == 99) position = telldir(dir);
  }
  closedir(dir);
  dir = opendir(Path("many").c_str());
  ASSERT_NE(dir, nullptr);
  // The position comes from a stream that is already closed, so this also checks that offsets keep
  // their meaning across directory handles.
  seekdir(dir, position);
  const dirent* next = readdir(dir);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(std::string(next->d_name), first[100]);
  closedir(dir);

  // An empty directory lists its two dots and ends.
  ASSERT_EQ(mkdir(Path("empty").c_str(), 0755), 0);
  EXPECT_EQ(ListNames(Path("empty")).size(), 2u);
  EXPECT_EQ(opendir(Path("missing").c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

// The entries a filler writes, read as the kernel reads them.
struct PlusEntry {
  std::string name;
  uint64_t ino;
  uint64_t offset;
  uint64_t entry_valid;
  uint64_t attr_valid;
  uint64_t generation;
};

// Walks the page entry by entry. Names are not null-terminated, so their length comes from
// namelen, and FUSE_DIRENTPLUS_SIZE includes the padding to 8 bytes that leads to the next entry.
std::vector<PlusEntry> ParsePlus(const char* data, size_t size) {
  std::vector<PlusEntry> entries;
  size_t at = 0;
  while (at < size) {
    const auto* entry = reinterpret_cast<const fuse_direntplus*>(data + at);
    entries.push_back({std::string(entry->dirent.name, entry->dirent.namelen),
                       entry->entry_out.nodeid, entry->dirent.off, entry->entry_out.entry_valid,
                       entry->entry_out.attr_valid, entry->entry_out.generation});
    at += FUSE_DIRENTPLUS_SIZE(entry);
  }
  return entries;
}

TEST_F(LowLevelDirectoryTest, PlusEntriesCarryWholeSecondsAndCountEveryNameButTheDots) {
  for (const char* name : {"x", "y"}) {
    const int fd = open(Path(name).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  const uint64_t x = InodeOf("x");
  const uint64_t y = InodeOf("y");
  // The create handler counts the inode after its reply, so open can return here before the count
  // is 1.
  ASSERT_TRUE(WaitUntil([&] { return adapter_->get_lookup_count("", x) == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return adapter_->get_lookup_count("", y) == 1; }));
  // The root's count depends on what the mount has done so far, so it is compared with this
  // starting value and not with a fixed number.
  const uint64_t root_count = adapter_->get_lookup_count("", 1);
  struct stat dot {};
  dot.st_ino = 1;
  dot.st_mode = S_IFDIR | 0755;
  struct stat file {};
  file.st_mode = S_IFREG | 0644;

  DirectoryReplyBuffer buffer(nullptr, 4096);
  EXPECT_TRUE(buffer.fill(".", &dot, 0, 5000, 1999));
  EXPECT_TRUE(buffer.fill("..", &dot, 1, 5000, 1999));
  file.st_ino = x;
  EXPECT_TRUE(buffer.fill("x", &file, 2, 5000, 999));
  file.st_ino = y;
  // Position 3 gives offset 4, and 1999 and 2000 ms give 1 and 2 seconds: the last row expected
  // below.
  EXPECT_TRUE(buffer.fill("y", &file, 3, 1999, 2000));
  const std::vector<PlusEntry> entries = ParsePlus(buffer.data(), buffer.used());
  ASSERT_EQ(entries.size(), 4u);
  const std::vector<std::vector<uint64_t>> expected = {
      // offset, entry seconds, attribute seconds
      {1, 5, 1}, {2, 5, 1}, {3, 5, 0}, {4, 1, 2}};
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].offset, expected[i][0]) << entries[i].name;
    EXPECT_EQ(entries[i].entry_valid, expected[i][1]) << entries[i].name;
    EXPECT_EQ(entries[i].attr_valid, expected[i][2]) << entries[i].name;
    EXPECT_EQ(entries[i].generation, 1u) << entries[i].name;
  }
  EXPECT_EQ(entries[2].ino, x);
  // One reference from creating the file and one from the filled entry.
  EXPECT_EQ(adapter_->get_lookup_count("", x), 2u);
  EXPECT_EQ(adapter_->get_lookup_count("", y), 2u);
  // Both dots were given inode 1, so counting either of them would have raised this.
  EXPECT_EQ(adapter_->get_lookup_count("", 1), root_count);

  // A page that cannot take the entry: nothing added, nothing counted.
  DirectoryReplyBuffer small(nullptr, 40);
  file.st_ino = x;
  // The entry needs 128 bytes of lookup data, 24 of header and 1 of name, padded to 160, far above
  // the page's 40.
  EXPECT_FALSE(small.fill("x", &file, 0, 5000, 1000));
  EXPECT_EQ(small.used(), 0u);
  EXPECT_EQ(adapter_->get_lookup_count("", x), 2u);
  // A page the kernel never took gives its references back.
  buffer.UndoCounts();
  EXPECT_EQ(adapter_->get_lookup_count("", x), 1u);
  EXPECT_EQ(adapter_->get_lookup_count("", y), 1u);

  // Without default permissions the kernel keeps no name.
  options_.default_permissions_ = false;
  DirectoryReplyBuffer unchecked(nullptr, 4096);
  // The name's 5000 ms become 0 while the attributes keep their 3 seconds: the option governs only
  // the name's lifetime.
  EXPECT_TRUE(unchecked.fill("x", &file, 7, 5000, 3000));
  const std::vector<PlusEntry> without = ParsePlus(unchecked.data(), unchecked.used());
  ASSERT_EQ(without.size(), 1u);
  EXPECT_EQ(without[0].entry_valid, 0u);
  EXPECT_EQ(without[0].attr_valid, 3u);
  EXPECT_EQ(without[0].offset, 8u);
  // Returns the reference this page took, so the counts are balanced when the mount is taken down.
  unchecked.UndoCounts();
  options_.default_permissions_ = true;
}

// Gives positions 0 and 9, which are not consecutive, to show that the stored offset is the given
// position plus one and not a running index.
TEST_F(LowLevelDirectoryTest, PlainEntriesCarryTheNextOffsetAndAPageTooSmallStaysEmpty) {
  struct stat file {};
  file.st_ino = 42;
  file.st_mode = S_IFREG | 0644;
  DirectoryReplyBuffer buffer(nullptr, 4096);
  EXPECT_TRUE(buffer.fill_plain("a", &file, 0));
  EXPECT_TRUE(buffer.fill_plain("bb", &file, 9));
  size_t at = 0;
  std::vector<std::pair<std::string, uint64_t>> seen;
  while (at < buffer.used()) {
    const auto* entry = reinterpret_cast<const fuse_dirent*>(buffer.data() + at);
    seen.emplace_back(std::string(entry->name, entry->namelen), entry->off);
    EXPECT_EQ(entry->ino, 42u);
    // The type is taken from the file type bits of st_mode; the permission bits do not appear in a
    // listing.
    EXPECT_EQ(entry->type, static_cast<uint32_t>(DT_REG));
    at += FUSE_DIRENT_SIZE(entry);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, uint64_t>>{{"a", 1}, {"bb", 10}}));
  DirectoryReplyBuffer tiny(nullptr, 16);
  // 24 bytes of header and 13 of name, padded to 40, do not fit in 16.
  EXPECT_FALSE(tiny.fill_plain("a-longer-name", &file, 0));
  EXPECT_EQ(tiny.used(), 0u);
}

// The two refusals differ in ownership: after a refused opendir the kernel has no handle and the
// handler must release it, while after a refused page the kernel still has it and will send
// releasedir.
TEST_F(LowLevelDirectoryTest, RefusedListingRepliesKeepTheHandleAndARefusedOpendirReleasesIt) {
  ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
  ScopedLogCapture capture;
  {
    fuse_testing::ScopedReplyRefusal refusal(LowLevelReply::kOpen, /*delivered=*/false);
    EXPECT_EQ(opendir(Path("d").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
  }
  {
    fuse_testing::ScopedReplyRefusal refusal(LowLevelReply::kBuf, /*delivered=*/false);
    // The kernel did not take the page, but it holds the handle and closes
    // it once, by its releasedir (the leak checker names a handle left
    // over, and a double release is a use after free).
    DIR* dir = opendir(Path("d").c_str());
    ASSERT_NE(dir, nullptr);
    // (The C library takes ENOENT from getdents for the end.)
    EXPECT_EQ(readdir(dir), nullptr);
    closedir(dir);
  }
  // Waited for because the handler logs after its attempt to reply, which may be later than
  // readdir's return here.
  EXPECT_TRUE(WaitUntil([&] { return capture.Contains("Fuse refused reply for readdir"); }));
  // With the refusal gone the same directory lists normally, with just its two dots.
  EXPECT_EQ(ListNames(Path("d")).size(), 2u);
}

TEST_F(LowLevelDirectoryTest, SpecialFilesAreMadeWithTheirTypeAndDevice) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0640), 0) << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(stat(Path("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // Making a character device needs privilege, so the errno text tells a missing right from a
  // fault in the handler.
  ASSERT_EQ(mknod(Path("dev").c_str(), S_IFCHR | 0600, makedev(7, 3)), 0) << std::strerror(errno);
  ASSERT_EQ(stat(Path("dev").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  // The device number has passed through the handler's 64-bit argument and back through stat, and
  // must keep both major and minor.
  EXPECT_EQ(st.st_rdev, makedev(7, 3));
  // The single reference is the one from mknod's entry reply.
  EXPECT_TRUE(WaitUntil([&] { return adapter_->get_lookup_count("", st.st_ino) == 1; }));
  EXPECT_EQ(mknod(Path("dev").c_str(), S_IFCHR | 0600, makedev(7, 3)), -1);
  EXPECT_EQ(errno, EEXIST);
}

}  // namespace
}  // namespace velmora

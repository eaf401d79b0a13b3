// The mount table reader: lines read and refused, escaped points, lines
// longer than the buffer, more mounts than a read holds, a failed read.

#include "fuse/mount_table.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Sized for the worst case of four bytes out per byte in, then cut to the length written: "/mnt/a
// b" has 8 bytes, gets room for 32 and ends with 11.
std::string Escaped(const std::string& path) {
  std::string escaped(EscapedMountPointSize(path.size()), '\0');
  escaped.resize(EscapeMountPoint(path.data(), path.size(), escaped.data()));
  return escaped;
}

// A file holding `table`, read from its start; closed by the caller.
int TableFile(const std::string& table) {
  const int fd = memfd_create("mount_table_test", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, table.data(), table.size()), static_cast<ssize_t>(table.size()));
  // The write leaves the offset at the end, so without the seek the first read would return 0 and
  // the table would look empty.
  EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
  return fd;
}

// The buffer has exactly `buffer_size` bytes, so that a test can put a line on either side of the
// limit.
MountsAtPoint Read(const std::string& table, const std::string& point, size_t buffer_size) {
  std::vector<char> buffer(buffer_size);
  const int fd = TableFile(table);
  const MountsAtPoint found = ReadMountsFrom(fd, buffer.data(), buffer.size(), point.data(), point.size());
  close(fd);
  return found;
}

TEST(MountTableTest, EscapesTheFourCharactersTheTableEscapes) {
  EXPECT_EQ(Escaped("/mnt/plain-dir_1"), "/mnt/plain-dir_1");
  EXPECT_EQ(Escaped("/mnt/a b"), "/mnt/a\\040b");
  EXPECT_EQ(Escaped("/t\tn\nb\\"), "/t\\011n\\012b\\134");
  EXPECT_EQ(Escaped("/caf\xc3\xa9"), "/caf\xc3\xa9") << "other bytes stay as they are";
}

TEST(MountTableTest, ReadsTheLinesOnThePointAndRefusesMalformedOnes) {
  struct Case {
    const char* what;
    std::string line;
    bool found;
    MountAtPoint mount;
  };
  const std::string point = Escaped("/mnt/my dir");
  // The refusals come from different checks. The unescaped point leaves "/mnt/my" as the fifth
  // field, and the empty field moves "/" there, so both fail the comparison; "0:5:1" splits at the
  // first colon and fails on the minor "5:1". "fuse." is found but not FUSE, since a subtype needs
  // at least one byte after the dot. The 70000-byte root is accepted because CollectMountLine has
  // no length limit; the limit is the reader's buffer.
  const Case cases[] = {
      {"fuse with a subtype", "40 28 0:52 / /mnt/my\\040dir rw,nosuid - fuse.velmora velmora rw", true,
       {40, 28, 0, 52, true}},
      {"plain fuse", "41 40 0:53 / /mnt/my\\040dir rw - fuse velmora rw", true, {41, 40, 0, 53, true}},
      {"optional fields", "42 1 8:17 / /mnt/my\\040dir rw shared:7 master:2 unbindable - fuse.x y rw", true,
       {42, 1, 8, 17, true}},
      {"another type", "43 1 259:3 / /mnt/my\\040dir rw - fuseblk /dev/sdb1 rw", true, {43, 1, 259, 3, false}},
      {"a bare subtype dot", "44 1 0:5 / /mnt/my\\040dir rw - fuse. x rw", true, {44, 1, 0, 5, false}},
      {"the largest numbers", "999999999 999999999 999999999:999999999 / /mnt/my\\040dir rw - fuse x", true,
       {999999999, 999999999, 999999999, 999999999, true}},
      {"the point unescaped", "45 1 0:5 / /mnt/my dir rw - fuse x rw", false, {}},
      {"another point", "46 1 0:5 / /mnt/my\\040dir2 rw - fuse x rw", false, {}},
      {"no separator", "47 1 0:5 / /mnt/my\\040dir rw shared:1 fuse x rw", false, {}},
      {"no type after the separator", "48 1 0:5 / /mnt/my\\040dir rw -", false, {}},
      {"cut before the options", "49 1 0:5 / /mnt/my\\040dir", false, {}},
      {"too few fields", "50 1 0:5", false, {}},
      {"empty", "", false, {}},
      {"an id of ten digits", "1234567890 1 0:5 / /mnt/my\\040dir rw - fuse x rw", false, {}},
      {"a negative parent", "51 -1 0:5 / /mnt/my\\040dir rw - fuse x rw", false, {}},
      {"no colon in the device", "52 1 5 / /mnt/my\\040dir rw - fuse x rw", false, {}},
      {"two colons in the device", "53 1 0:5:1 / /mnt/my\\040dir rw - fuse x rw", false, {}},
      {"an empty major", "54 1 :5 / /mnt/my\\040dir rw - fuse x rw", false, {}},
      {"an empty field", "55  1 0:5 / /mnt/my\\040dir rw - fuse x rw", false, {}},
      {"an over-long root", "56 1 0:5 /" + std::string(70000, 'r') + " /mnt/my\\040dir rw - fuse x rw", true,
       {56, 1, 0, 5, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MountsAtPoint found;
    CollectMountLine(c.line.data(), c.line.size(), point.data(), point.size(), &found);
    ASSERT_EQ(found.count, c.found ? 1u : 0u);
    if (!c.found) continue;
    EXPECT_EQ(found.mounts[0].id, c.mount.id);
    EXPECT_EQ(found.mounts[0].parent, c.mount.parent);
    EXPECT_EQ(found.mounts[0].major, c.mount.major);
    EXPECT_EQ(found.mounts[0].minor, c.mount.minor);
    EXPECT_EQ(found.mounts[0].fuse, c.mount.fuse);
  }
}

TEST(MountTableTest, PassesOverLinesLongerThanTheBufferAndReadsTheRest) {
  const std::string table = "1 0 0:1 / /m rw - fuse a rw\n" +                         // 27 bytes
                            ("2 0 0:2 /" + std::string(100, 'x') + " /m rw - fuse b rw\n") +
                            "3 0 0:3 / /m rw - fuse c rw";  // the last line without its newline
  // The second line takes 128 bytes with its newline. With 28 bytes the reader drops four full
  // buffers of it (112 bytes), finds the newline at index 15 of the fifth and moves the 12 bytes
  // behind it to the front, where the third line begins. With 64 the line is skipped as well, and
  // 4096 holds the whole table.
  for (const size_t buffer_size : {size_t{28}, size_t{64}, size_t{4096}}) {
    SCOPED_TRACE(buffer_size);
    const MountsAtPoint found = Read(table, "/m", buffer_size);
    EXPECT_TRUE(found.read);
    const bool long_line = buffer_size > 128;
    ASSERT_EQ(found.count, long_line ? 3u : 2u);
    EXPECT_EQ(found.mounts[0].id, 1);
    EXPECT_EQ(found.mounts[1].id, long_line ? 2 : 3);
  }
  // A line that fills the buffer is passed over with no newline in sight.
  EXPECT_EQ(Read("1 0 0:1 / /m rw - fuse a rw", "/m", 27).count, 0u);
  // One byte more lets the newline arrive in the same buffer. At 27 the line fills the buffer, and
  // the reader cannot tell whether it goes on.
  EXPECT_EQ(Read("1 0 0:1 / /m rw - fuse a rw\n", "/m", 28).count, 1u);
}

TEST(MountTableTest, MoreMountsThanARecordHoldsOrAFailedReadDecideNothing) {
  std::string table;
  // One line more than fits: 33 lines with ids 100 to 132, each mounted on the one before. The
  // last sets overflow, which clears `read` although the table's end was reached.
  for (size_t i = 0; i <= kMaxMountsAtPoint; ++i) {
    table += std::to_string(100 + i) + " " + std::to_string(99 + i) + " 0:" + std::to_string(i) +
             " / /m rw - fuse v rw\n";
  }
  const MountsAtPoint full = Read(table, "/m", 4096);
  EXPECT_EQ(full.count, kMaxMountsAtPoint);
  EXPECT_TRUE(full.overflow);
  EXPECT_FALSE(full.read);

  // A directory opens for reading, but read() on it fails with EISDIR, which takes the reader's
  // error path before any line is seen.
  const int directory = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  char buffer[64];
  const MountsAtPoint failed = ReadMountsFrom(directory, buffer, sizeof(buffer), "/m", 2);
  close(directory);
  EXPECT_FALSE(failed.read);
  EXPECT_EQ(failed.count, 0u);
}

TEST(MountTableTest, ThisProcessTableShowsTheRootMount) {
  // "/" has no byte to escape, so it is passed as it is. The count is a lower bound, since more
  // than one mount can sit on the root.
  const MountsAtPoint root = ReadMountsAt("/", 1);
  EXPECT_TRUE(root.read);
  EXPECT_GE(root.count, 1u);
}

}  // namespace
}  // namespace velmora

/*
 * Checks the mapping from a metadata Stat to struct stat, mainly through tables of inputs and
 * worked results. Size cases build a Stat with StatWith, which leaves unnamed fields absent, then
 * compare PresentedFileSize on its own and again through ToPosixStat, where the block count is
 * checked too. Further tests take BlocksForBytes to both ends of int64, give the copied fields
 * telltale values, and feed in negative and extreme numbers. The last one fills only parts that
 * the conversion does not read and expects zeros.
 */
#include "schemas/posix_stat.h"

#include <cstdint>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "metadata/MRCLOWLEVEL.pb.h"

namespace velmora::schemas {
namespace {

constexpr int64_t kStatMax = std::numeric_limits<int64_t>::max();
// Used as a read-through limit, this is below or equal to any size, so std::max lets a negative
// size through. An absent limit reads 0 and would hide it.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The size parts of a Stat; nullopt leaves the field absent.
struct Sizes {
  // The cases name these fields with designated initializers, which C++ accepts only in
  // declaration order, so reordering the fields breaks the tables.
  std::optional<int64_t> size;
  std::optional<int64_t> allocated_bytes;
  std::optional<int64_t> read_through_limit;
  std::optional<int64_t> remote_file_stub_size;
};

// Setting a field through mutable_posix_attrs or mutable_system_attrs also creates that
// sub-message, so each call stands behind its own check. With empty Sizes neither part exists, and
// the conversion runs on defaults alone.
pbrpc::Stat StatWith(const Sizes& sizes) {
  pbrpc::Stat stat;
  if (sizes.size) stat.mutable_posix_attrs()->set_size(*sizes.size);
  // Tests whether a value was given, not whether it is nonzero. An allocation of 0 must be stored
  // as present, because ToPosixStat falls back to st_size only when the field is absent.
  if (sizes.allocated_bytes)
    stat.mutable_posix_attrs()->set_allocated_bytes(*sizes.allocated_bytes);
  if (sizes.read_through_limit) {
    stat.mutable_system_attrs()->set_read_through_limit(*sizes.read_through_limit);
  }
  if (sizes.remote_file_stub_size) {
    stat.mutable_system_attrs()->set_remote_file_stub_size(*sizes.remote_file_stub_size);
  }
  return stat;
}

TEST(PosixStatTest, PresentedSizeAndBlocks) {
  struct Case {
    const char* what;
    Sizes sizes;
    int64_t st_size;
    int64_t st_blocks;
  };
  // In the stub row, 5000 is above 0 and replaces 100, then beats the limit 4096. 5000 / 512 is 9
  // with 392 left over, so 10 blocks. The largest value, 2^63 - 1, leaves a remainder of 511,
  // hence the quotient plus 1; adding 511 first would overflow.
  const Case cases[] = {
      {"nothing set", {}, 0, 0},
      {"plain size rounds up to whole blocks", {.size = 513}, 513, 2},
      {"exact blocks", {.size = 1024}, 1024, 2},
      {"read-through limit above the size", {.size = 100, .read_through_limit = 4096}, 4096, 8},
      {"stub size replaces the size",
       {.size = 100, .read_through_limit = 4096, .remote_file_stub_size = 5000},
       5000,
       10},
      {"stub size of 0 does not count", {.size = 100, .remote_file_stub_size = 0}, 100, 1},
      {"negative stub size does not count", {.size = 100, .remote_file_stub_size = -5}, 100, 1},
      {"read-through limit above a stub",
       {.read_through_limit = 9000, .remote_file_stub_size = 5000},
       9000,
       18},
      {"allocated bytes decide the blocks", {.size = 1 << 20, .allocated_bytes = 1}, 1 << 20, 1},
      {"allocated 0 is present", {.size = 4096, .allocated_bytes = 0}, 4096, 0},
      {"largest size", {.size = kStatMax}, kStatMax, kStatMax / 512 + 1},
      {"largest allocation", {.allocated_bytes = kStatMax}, 0, kStatMax / 512 + 1},
      {"largest stub and limit",
       {.read_through_limit = kStatMax, .remote_file_stub_size = kStatMax},
       kStatMax,
       kStatMax / 512 + 1},
      // An absent read-through limit reads 0, so a negative size alone
      // presents 0.  Below a smaller limit it stays negative, and the block
      // count is a signed division truncating toward zero.
      {"negative size", {.size = -1}, 0, 0},
      {"negative size below a negative limit", {.size = -1, .read_through_limit = kMin}, -1, 0},
      {"more negative size", {.size = -1024, .read_through_limit = kMin}, -1024, -1},
      {"smallest size and limit",
       {.size = kMin, .read_through_limit = kMin},
       kMin,
       (kMin + 511) / 512},
      {"smallest allocation", {.size = 10, .allocated_bytes = kMin}, 10, (kMin + 511) / 512},
      {"negative limit never wins", {.size = 7, .read_through_limit = kMin}, 7, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const pbrpc::Stat stat = StatWith(c.sizes);
    // The size is checked directly and again in the structure, so a failure shows whether the size
    // rule or the copy into st_size broke.
    EXPECT_EQ(PresentedFileSize(stat), c.st_size);
    const struct stat out = ToPosixStat(stat, 0, 0);
    EXPECT_EQ(out.st_size, c.st_size);
    EXPECT_EQ(out.st_blocks, c.st_blocks);
  }
}

TEST(PosixStatTest, BlocksForBytesAtTheEdges) {
  struct Case {
    int64_t bytes;
    int64_t blocks;
  };
  // Negative counts add 511 and truncate toward zero: -513 gives -2 / 512 = 0, while -1023 gives
  // -512 / 512 = -1. At the top, 2^63 - 1 rounds up to 2^54, and 511 less is an exact multiple
  // with one block fewer. The two smallest values share a result because truncation drops the
  // fraction left by kMin.
  const Case cases[] = {
      {0, 0},
      {1, 1},
      {511, 1},
      {512, 1},
      {513, 2},
      {-511, 0},
      {-512, 0},
      {-513, 0},
      {-1023, -1},
      {kStatMax, 18014398509481984},
      {kStatMax - 511, 18014398509481983},
      {kMin, -18014398509481983},
      {kMin + 1, -18014398509481983},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BlocksForBytes(c.bytes), c.blocks) << c.bytes;
  }
}

TEST(PosixStatTest, EveryMemberFromItsField) {
  pbrpc::Stat stat;
  stat.set_file_id(12345);
  stat.set_snapshot_version(3);
  pbrpc::PosixAttributes* posix = stat.mutable_posix_attrs();
  // The names must not influence the ids: st_uid and st_gid come only from the 1000 and 100 passed
  // to ToPosixStat below.
  posix->set_owner("alice");
  posix->set_group("staff");
  posix->set_mode(0100644);
  posix->set_nlinks(2);
  posix->set_rdev(0x0803);
  posix->set_size(10000);
  posix->set_block_size(131072);
  // The three times differ by one second each, so swapping two of them in the conversion fails a
  // check.
  posix->set_atime_s(1700000001);
  posix->set_mtime_s(1700000002);
  posix->set_ctime_s(1700000003);
  // The creation time is not copied to the structure. Its value is far from the others, so using
  // it in place of ctime would show.
  posix->set_crtime_s(1600000000);

  const struct stat out = ToPosixStat(stat, 1000, 100);
  EXPECT_EQ(out.st_ino, 12345u);
  EXPECT_EQ(out.st_mode, 0100644u);
  EXPECT_TRUE(S_ISREG(out.st_mode));
  EXPECT_EQ(out.st_nlink, 2u);
  EXPECT_EQ(out.st_uid, 1000u);
  EXPECT_EQ(out.st_gid, 100u);
  EXPECT_EQ(out.st_rdev, 0x0803u);
  EXPECT_EQ(out.st_size, 10000);
  EXPECT_EQ(out.st_blksize, 131072);
  // No allocation is set, so the blocks come from the size: 10000 / 512 is 19 with 272 left over,
  // giving 20. The block size of 131072 plays no part.
  EXPECT_EQ(out.st_blocks, 20);
  EXPECT_EQ(out.st_atim.tv_sec, 1700000001);
  EXPECT_EQ(out.st_mtim.tv_sec, 1700000002);
  EXPECT_EQ(out.st_ctim.tv_sec, 1700000003);
  EXPECT_EQ(out.st_atim.tv_nsec, 0);
  EXPECT_EQ(out.st_mtim.tv_nsec, 0);
  EXPECT_EQ(out.st_ctim.tv_nsec, 0);
  EXPECT_EQ(out.st_dev, 0u);
}

// Values a peer may send that no file has: each converts with defined
// behaviour (two's-complement wrap or sign extension), nothing traps.
TEST(PosixStatTest, ExtremeValuesFromThePeer) {
  pbrpc::Stat stat;
  stat.set_file_id(-1);
  pbrpc::PosixAttributes* posix = stat.mutable_posix_attrs();
  posix->set_mode(-1);
  posix->set_nlinks(-1);
  // The field is 32 bits wide and st_blksize 64, so the negative value must keep its sign when
  // widened.
  posix->set_block_size(std::numeric_limits<int32_t>::min());
  posix->set_rdev(kMin);
  posix->set_atime_s(kMin);
  posix->set_mtime_s(kStatMax);
  posix->set_ctime_s(-1);

  const struct stat out = ToPosixStat(stat, static_cast<uid_t>(-1), static_cast<gid_t>(-1));
  EXPECT_EQ(out.st_ino, std::numeric_limits<ino_t>::max());
  EXPECT_EQ(out.st_mode, std::numeric_limits<mode_t>::max());
  EXPECT_EQ(out.st_nlink, std::numeric_limits<nlink_t>::max());  // sign-extended
  EXPECT_EQ(out.st_blksize, std::numeric_limits<int32_t>::min());
  // The smallest int64 has only its top bit set, which reads as 2^63 in the unsigned device
  // number.
  EXPECT_EQ(out.st_rdev, dev_t{1} << 63);
  EXPECT_EQ(out.st_atim.tv_sec, kMin);
  EXPECT_EQ(out.st_mtim.tv_sec, kStatMax);
  EXPECT_EQ(out.st_ctim.tv_sec, -1);
  EXPECT_EQ(out.st_uid, static_cast<uid_t>(-1));

  // The counterpart to the -1 above: a positive 32-bit link count must widen without gaining high
  // bits.
  pbrpc::Stat big_links;
  big_links.mutable_posix_attrs()->set_nlinks(std::numeric_limits<int32_t>::max());
  EXPECT_EQ(ToPosixStat(big_links, 0, 0).st_nlink, 2147483647u);
}

// Only posix_attrs and system_attrs feed the structure: extended
// attributes, the ACL and the snapshot version change nothing.
TEST(PosixStatTest, AbsentPartsReadAsZero) {
  pbrpc::Stat stat;
  // Filling these parts leaves posix_attrs and system_attrs absent, so the zeros below come from
  // the defaults of fields that were never set.
  stat.mutable_xattrs()->add_xattrs()->set_name("user.a");
  stat.mutable_acl()->set_posix_access_mask(7);
  stat.set_snapshot_version(9);
  const struct stat out = ToPosixStat(stat, 0, 0);
  EXPECT_EQ(out.st_ino, 0u);
  EXPECT_EQ(out.st_mode, 0u);
  EXPECT_EQ(out.st_nlink, 0u);
  EXPECT_EQ(out.st_size, 0);
  EXPECT_EQ(out.st_blocks, 0);
  EXPECT_EQ(out.st_blksize, 0);
  EXPECT_EQ(out.st_rdev, 0u);
  EXPECT_EQ(out.st_dev, 0u);
  EXPECT_EQ(out.st_atim.tv_sec, 0);
  EXPECT_EQ(out.st_mtim.tv_sec, 0);
  EXPECT_EQ(out.st_ctim.tv_sec, 0);
}

}  // namespace
}  // namespace velmora::schemas

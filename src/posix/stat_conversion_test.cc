// The stat conversion: sizes, blocks, times and ids as the kernel sees them,
// what the caller's fields keep, and attributes the conversion refuses.

#include "posix/stat_conversion.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "volume/credentials_cache_unix.h"
#include "volume/fake_user_database.h"

namespace velmora {
namespace {

// A complete Stat whose values differ from field to field, so that two swapped fields show.
// Allocated bytes and the system attributes stay unset; the tests add them where they matter.
pbrpc::Stat FileStat(int64_t size) {
  pbrpc::Stat stat;
  stat.set_file_id(42);
  pbrpc::PosixAttributes* posix = stat.mutable_posix_attrs();
  posix->set_owner("alice");
  posix->set_group("users");
  // The type bits of a regular file with permissions 0640; the conversion has to carry both parts
  // over.
  posix->set_mode(0100640);
  posix->set_size(size);
  posix->set_nlinks(3);
  posix->set_rdev(7);
  posix->set_block_size(4096);
  posix->set_atime_s(1'700'000'001);
  posix->set_mtime_s(1'700'000'002);
  posix->set_ctime_s(1'700'000'003);
  return stat;
}

// A stat structure whose every byte is set, so that a field the conversion
// leaves alone shows.
struct stat Prefilled() {
  struct stat out;
  std::memset(&out, 0x5a, sizeof(out));
  // Easily recognised values for the fields that are checked as kept: the two ids when there is no
  // cache, and the device.
  out.st_uid = 555;
  out.st_gid = 666;
  out.st_dev = 99;
  return out;
}

// Blocks are units of 512 bytes, rounded up: 513 bytes give 2, 5'000 give 10 and 8'000 give 16.
// Without a reported allocation they follow the size shown, so a stub of 100 bytes has 1 block
// although the Stat's own size is 5'000.
TEST(StatConversionTest, SizesAndBlocksFollowTheStubTheReadThroughLimitAndTheAllocation) {
  struct Case {
    const char* what;
    int64_t size;
    // Optional, because a reported 0 differs from no report: 4'096 bytes with an allocation of 0
    // have no block, while without a report the size would give 8.
    std::optional<int64_t> allocated_bytes;
    int64_t remote_stub_size;
    int64_t read_through_limit;
    int64_t st_size;
    int64_t st_blocks;
  };
  const Case cases[] = {
      {"one allocated byte is one block", 0, 1, 0, 0, 0, 1},
      {"nothing allocated, empty", 0, std::nullopt, 0, 0, 0, 0},
      {"blocks from the size when no allocation is reported", 513, std::nullopt, 0, 0, 513, 2},
      {"the allocation, not the size, gives the blocks", 10'000, 512, 0, 0, 10'000, 1},
      {"an allocation of zero is no block", 4'096, 0, 0, 0, 4'096, 0},
      {"a stub shows its remote size", 5'000, std::nullopt, 100, 0, 100, 1},
      {"a stub size of 0 falls back to the size", 5'000, std::nullopt, 0, 0, 5'000, 10},
      {"never below the read-through limit", 5'000, std::nullopt, 0, 8'000, 8'000, 16},
      {"a stub below the read-through limit", 5'000, std::nullopt, 100, 8'000, 8'000, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pbrpc::Stat stat = FileStat(c.size);
    if (c.allocated_bytes) stat.mutable_posix_attrs()->set_allocated_bytes(*c.allocated_bytes);
    // The mutable accessor creates the system attributes, so a row with 0 in both columns is
    // converted without that part.
    if (c.remote_stub_size != 0) stat.mutable_system_attrs()->set_remote_file_stub_size(c.remote_stub_size);
    if (c.read_through_limit != 0) stat.mutable_system_attrs()->set_read_through_limit(c.read_through_limit);
    struct stat out = Prefilled();
    ConvertVelmoraStatToUnix(nullptr, stat, &out);
    EXPECT_EQ(out.st_size, c.st_size);
    EXPECT_EQ(out.st_blocks, c.st_blocks);
  }
}

TEST(StatConversionTest, TheOtherFieldsAreTheAttributesAndTheCallersFieldsStay) {
  struct stat out = Prefilled();
  ConvertVelmoraStatToUnix(nullptr, FileStat(10), &out);
  EXPECT_EQ(out.st_ino, 42u);
  EXPECT_EQ(out.st_mode, 0100640u);
  EXPECT_EQ(out.st_nlink, 3u);
  EXPECT_EQ(out.st_rdev, 7u);
  EXPECT_EQ(out.st_blksize, 4096);
  EXPECT_EQ(out.st_atim.tv_sec, 1'700'000'001);
  EXPECT_EQ(out.st_mtim.tv_sec, 1'700'000'002);
  EXPECT_EQ(out.st_ctim.tv_sec, 1'700'000'003);
  EXPECT_EQ(out.st_atim.tv_nsec, 0);
  EXPECT_EQ(out.st_mtim.tv_nsec, 0);
  EXPECT_EQ(out.st_ctim.tv_nsec, 0);
  // Without a cache the ids are the caller's; st_dev is never touched.
  EXPECT_EQ(out.st_uid, 555u);
  EXPECT_EQ(out.st_gid, 666u);
  EXPECT_EQ(out.st_dev, 99u);

  // Absent attribute parts read as zero.
  pbrpc::Stat bare;
  bare.set_file_id(5);
  // Creates an empty attribute part. Without it the conversion would throw instead of reading the
  // fields as zero.
  bare.mutable_posix_attrs();
  out = Prefilled();
  ConvertVelmoraStatToUnix(nullptr, bare, &out);
  EXPECT_EQ(out.st_ino, 5u);
  EXPECT_EQ(out.st_size, 0);
  EXPECT_EQ(out.st_mode, 0u);
  EXPECT_EQ(out.st_mtim.tv_sec, 0);
}

// The prefilled ids are 555 and 666, so 1000 and 100 can only have come through the cache.
TEST(StatConversionTest, ACacheMapsTheOwnerAndGroupNames) {
  testing_support::FakeUserDatabase database({{"alice", 1000, 100, {}}}, {{"users", 100}});
  CredentialsCacheUnix cache(/*caching_enabled=*/true);
  struct stat out = Prefilled();
  ConvertVelmoraStatToUnix(&cache, FileStat(10), &out);
  EXPECT_EQ(out.st_uid, 1000u);
  EXPECT_EQ(out.st_gid, 100u);
}

// Each Stat lacks just one of the two required parts, so each check is reached on its own.
TEST(StatConversionTest, AttributesWithoutPosixPartOrFileIdFailWithEio) {
  pbrpc::Stat no_posix;
  no_posix.set_file_id(9);
  pbrpc::Stat no_id = FileStat(1);
  no_id.clear_file_id();
  for (const pbrpc::Stat* stat : {&no_posix, &no_id}) {
    struct stat out = Prefilled();
    const struct stat before = out;
    try {
      ConvertVelmoraStatToUnix(nullptr, *stat, &out);
      ADD_FAILURE() << "converted";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), EIO);
      EXPECT_NE(std::string(e.what()).find("Attributes without "), std::string::npos);
    }
    // Both checks come before the first write, so a refused Stat leaves the caller's structure as
    // it was.
    EXPECT_EQ(std::memcmp(&out, &before, sizeof(out)), 0) << "nothing written";
  }
}

}  // namespace
}  // namespace velmora

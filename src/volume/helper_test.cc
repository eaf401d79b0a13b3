/*
 * Tests the path, attribute-name and stat helpers, mostly with tables of inputs and expected
 * results whose loops name the failing row. The merge cases start from one fixed stat and vary
 * only the size record and the modification time, so a changed field points to the rule that
 * changed it. Nothing here needs a volume or a service; the protobuf messages are built by hand.
 */
#include "volume/helper.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"

namespace velmora {
namespace {

TEST(VolumePathTest, DirnameJoinAndBasename) {
  // In "//a" the last slash is at 1, so the parent is the text before it, "/". That row shows that
  // Dirname does not collapse slashes, it only cuts.
  const std::pair<std::string, std::string> dirnames[] = {
      {"/", "/"}, {"/a", "/"}, {"/a/b", "/a"}, {"/a/b/c", "/a/b"}, {"//a", "/"}};
  for (const auto& [path, parent] : dirnames) {
    EXPECT_EQ(Dirname(path), parent) << path;
  }

  struct Join {
    std::string dir;
    std::string name;
    std::string path;
  };
  // "..." is an ordinary name and must be appended; only the exact strings "." and ".." are
  // special. The root rows check that no double slash appears and that ".." cannot climb above
  // "/".
  const Join joins[] = {
      {"/", "x", "/x"},       {"/a", "x", "/a/x"}, {"/a/b", "..", "/a"}, {"/a", "..", "/"},
      {"/", "..", "/"},       {"/a", ".", "/a"},   {"/", ".", "/"},      {"/a/b", "c.d", "/a/b/c.d"},
      {"/a", "...", "/a/..."},
  };
  for (const Join& j : joins) {
    EXPECT_EQ(JoinPath(j.dir, j.name), j.path) << j.dir << " + " << j.name;
  }

  // "/" has to be handled before the trailing-slash check in GetBasename, which would otherwise
  // end the process.
  const std::pair<std::string, std::string> basenames[] = {
      {"/a/b", "b"}, {"/", "/"}, {"/a", "a"}, {"/a/.hidden", ".hidden"}};
  for (const auto& [path, base] : basenames) {
    EXPECT_EQ(GetBasename(path), base) << path;
  }
}

TEST(VolumePathDeathTest, BasenameOfTrailingSlash) {
  // The pattern is a regular expression matched against the text CHECK prints, so the parentheses
  // of the condition are escaped.
  EXPECT_DEATH(GetBasename("/a/"), "last_slash != \\(path.length\\(\\) - 1\\)");
}

TEST(XattrNameTest, Families) {
  struct Case {
    std::string name;
    bool system;
    bool velmora;
    std::string stripped;
  };
  // The rows without a dot, "system", "velmora" and "user", show that the dot is part of the
  // prefix. "user." is stripped down to an empty name, and "user.velmora.health" counts as the
  // client's own name both before and after stripping.
  const Case cases[] = {
      {"system.posix_acl_access", true, false, "system.posix_acl_access"},
      {"com.apple.system.Security", true, false, "com.apple.system.Security"},
      {"com.apple.system.Other", false, false, "com.apple.system.Other"},
      {"user.velmora.health", false, true, "velmora.health"},
      {"velmora.ec_state", false, true, "velmora.ec_state"},
      {"user.comment", false, false, "comment"},
      {"user.", false, false, ""},
      {"user", false, false, "user"},
      {"trusted.x", false, false, "trusted.x"},
      {"system", false, false, "system"},
      {"velmora", false, false, "velmora"},
      {"", false, false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSystemXattr(c.name), c.system) << c.name;
    EXPECT_EQ(IsVelmoraXattr(c.name), c.velmora) << c.name;
    EXPECT_EQ(StripUserXattrPrefix(c.name), c.stripped) << c.name;
  }
}

TEST(SetattrStatTest, EveryFieldPresentAndOneLink) {
  pbrpc::Stat stat;
  // The record starts out partly filled, so the later check for mode 0 proves that old values are
  // overwritten and not just defaults left alone.
  stat.mutable_posix_attrs()->set_mode(0755);
  stat.mutable_posix_attrs()->set_symlink_target("kept");
  InitializeSetattrStat(&stat);
  ASSERT_TRUE(stat.has_file_id() && stat.has_posix_attrs() && stat.has_system_attrs() &&
              stat.has_acl());
  EXPECT_EQ(stat.file_id(), 0);
  const pbrpc::PosixAttributes& posix = stat.posix_attrs();
  EXPECT_EQ(posix.nlinks(), 1);
  // Presence is tested apart from value, since a proto field that was never set reads as its
  // default and would pass a comparison with 0 or "".
  for (bool present : {posix.has_owner(), posix.has_group(), posix.has_mode(),
                       posix.has_atime_s(), posix.has_ctime_s(), posix.has_mtime_s(),
                       posix.has_size(), posix.has_block_size(), posix.has_nlinks()}) {
    EXPECT_TRUE(present);
  }
  EXPECT_EQ(posix.mode(), 0);
  EXPECT_EQ(posix.owner(), "");
  EXPECT_TRUE(stat.system_attrs().has_truncate_epoch());
  // A message with no field set serializes to zero bytes, so this shows the acl is present yet
  // empty.
  EXPECT_EQ(stat.acl().ByteSizeLong(), 0u);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  EXPECT_TRUE(stat.has_obsolete_dev());
#pragma GCC diagnostic pop
}

// A negative argument leaves its field unset, which is how the cases build incomplete records; 0
// still counts as a value and is set.
pbrpc::OSDWriteResponse MergeSizeRecord(int64_t size, int64_t epoch, int64_t allocated = -1) {
  pbrpc::OSDWriteResponse record;
  if (size >= 0) record.set_size_in_bytes(size);
  if (epoch >= 0) record.set_truncate_epoch(epoch);
  if (allocated >= 0) record.set_allocated_size_in_bytes(allocated);
  return record;
}

TEST(ValidateAndMergeStatTest, Cases) {
  struct Case {
    const char* what;
    pbrpc::OSDWriteResponse record;
    int64_t mtime_ns;
    int64_t size;       // expected
    int64_t epoch;      // expected
    int64_t allocated;  // expected
    int64_t mtime_s;    // expected
  };
  // The stat: size 100 at epoch 3, 4096 bytes allocated, mtime 7.
  const Case cases[] = {
      {"record without epoch changes nothing, not even mtime", MergeSizeRecord(500, -1),
       2'500'000'000, 100, 3, 4096, 7},
      {"record without size changes nothing", MergeSizeRecord(-1, 9), 2'500'000'000, 100, 3, 4096, 7},
      {"larger epoch wins whatever its size", MergeSizeRecord(10, 4), 0, 10, 4, 4096, 7},
      {"same epoch, larger size", MergeSizeRecord(200, 3, 8192), 0, 200, 3, 8192, 7},
      {"same epoch, same size", MergeSizeRecord(100, 3), 0, 100, 3, 4096, 7},
      {"same epoch, smaller size keeps the stat", MergeSizeRecord(50, 3, 1), 0, 100, 3, 4096, 7},
      {"older epoch keeps the stat", MergeSizeRecord(900, 2), 0, 100, 3, 4096, 7},
      {"mtime from ns, truncated", MergeSizeRecord(50, 3), 2'500'000'000, 100, 3, 4096, 2},
      {"mtime only when positive", MergeSizeRecord(50, 3), -5, 100, 3, 4096, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh stat for every row keeps one merge from feeding the next. The larger-epoch row, for
    // instance, would otherwise leave size 10 at epoch 4 behind.
    pbrpc::Stat stat;
    stat.mutable_posix_attrs()->set_size(100);
    stat.mutable_posix_attrs()->set_allocated_bytes(4096);
    stat.mutable_posix_attrs()->set_mtime_s(7);
    stat.mutable_system_attrs()->set_truncate_epoch(3);
    ValidateAndMergeStat(c.record, c.mtime_ns, "vol", &stat);
    EXPECT_EQ(stat.posix_attrs().size(), c.size);
    EXPECT_EQ(stat.system_attrs().truncate_epoch(), c.epoch);
    EXPECT_EQ(stat.posix_attrs().allocated_bytes(), c.allocated);
    EXPECT_EQ(stat.posix_attrs().mtime_s(), c.mtime_s);
  }
}

TEST(ValidateAndMergeStatTest, StatWithoutAttributesThrows) {
  // Round 0 adds only posix_attrs and round 1 only system_attrs, so either one missing must be
  // enough to throw.
  for (int missing = 0; missing < 2; ++missing) {
    pbrpc::Stat stat;
    stat.set_file_id(5);
    if (missing == 0) stat.mutable_posix_attrs();
    if (missing == 1) stat.mutable_system_attrs();
    try {
      ValidateAndMergeStat(MergeSizeRecord(1, 1), 0, "uuid-1", &stat);
      ADD_FAILURE() << "no exception";
    } catch (const PosixErrorException&) {
      // Handlers are tried in order, so this one stands first: an errno exception that also
      // matched VelmoraException would otherwise pass as the expected failure.
      ADD_FAILURE() << "not an errno failure";
    } catch (const VelmoraException& e) {
      // rfind with start position 0 can match only at the beginning, which makes this a prefix
      // test.
      EXPECT_EQ(std::string(e.what()).rfind("stat is missing attributes, volume_uuid: uuid-1 stat: ", 0),
                0u)
          << e.what();
      // The id set above must show up in the message, which proves that the stat itself was
      // printed.
      EXPECT_NE(std::string(e.what()).find("file_id: 5"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace velmora

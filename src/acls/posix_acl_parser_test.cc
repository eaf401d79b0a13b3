/*
 * Exercises the conversion between stored NFSv4-style entries and POSIX ACL attributes in both
 * directions, mostly with tables that pair attribute rows with the ACL rows expected from them. A
 * typical case builds a small name table, parses or assembles an ACL, and compares ordered rows,
 * the saved mask and the errno result. Reads go largely through one helper, which asks for the
 * size first and then converts into a guarded buffer of that size, so the two calls are held to
 * the same answer. Further tests cover the merge steps used when one half of an ACL is replaced,
 * and the refusals.
 */
#include "acls/posix_acl_parser.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "acls/acl_test_rows.h"
#include "acls/acl_vocabulary.h"
#include "acls/table_credentials_cache.h"
#include "base/exceptions.h"
#include "tests/support/log_capture.h"

namespace velmora::acls {
namespace {

using test_rows::AceRow;
using test_rows::AclOf;
using test_rows::kA;
using test_rows::kD;
using test_rows::kGroup;
using test_rows::kGroupObj;
using test_rows::kMask;
using test_rows::kNoId;
using test_rows::kOther;
using test_rows::kUser;
using test_rows::kUserObj;
using test_rows::PosixAttribute;
using test_rows::PosixRow;
using test_rows::Rows;

// These ids appear in the attributes and the matching names in the stored rows, so both sides of
// an expectation depend on this one mapping. Their numeric order also matters, because attributes
// are written by ascending id: 1000, 1001, 2000 for users and 100, 200 for groups.
constexpr uint32_t kAliceUid = 1000;
constexpr uint32_t kBobUid = 1001;
constexpr uint32_t kCarolUid = 2000;
constexpr uint32_t kStaffGid = 100;
constexpr uint32_t kDevsGid = 200;
// The inheritance flags of a default entry: FILE_INHERIT 1, DIRECTORY_INHERIT 2 and INHERIT_ONLY 8
// add up to 11. Entries that carry the group flag 64 have it added, which gives 75; the expected
// EVERYONE@ rows carry it as well as the GROUP@ ones.
constexpr int kDefaultFlags = 11;
constexpr int kDefaultGroupFlags = 75;

// With the default policy an id without a name becomes its decimal text (4242 gives "4242") and a
// name without an id reads as 65534. With `deny_unknown` an unknown uid raises an exception
// carrying EPERM instead. The cache records the names it is asked for, so tests that compare
// lookups need a fresh one for each case.
TableCredentialsCache PosixTestNames(bool deny_unknown = false) {
  return TableCredentialsCache({{"alice", kAliceUid}, {"bob", kBobUid}, {"carol", kCarolUid}},
                               {{"staff", kStaffGid}, {"devs", kDevsGid}}, deny_unknown);
}

// Reads `acl` back as an attribute of `type`: the size query, then the
// read into a buffer of exactly that size inside guard bytes that must
// stay untouched.  Returns the error, or the attribute.
struct PosixRead {
  // A negative errno, or the length of `attribute`, which is empty on an error.
  int result;
  std::string attribute;
};

PosixRead ReadPosixBack(const pbrpc::AccessControlList& acl, int type, bool is_directory,
                        CredentialsCache& names, std::string_view tenant = "") {
  // This query takes no file type: the kind of file changes permission bits but not how many
  // entries are written, so one length serves files and directories.
  const int size = PosixAclSize(acl, type, names, tenant);
  // An error has to leave here, before the negative number is used as a length for the vector and
  // the span below.
  if (size < 0) return {size, ""};
  constexpr size_t kGuard = 64;
  // The guards are filled with a nonzero byte, so that a stray zero, common in little-endian
  // attributes, would show up as a change.
  std::vector<char> buffer(size + 2 * kGuard, '\x5a');
  // The span covers just the middle part, exactly `size` bytes long. A read that needs one byte
  // more than the size query promised therefore fails with -ERANGE and is caught by the comparison
  // of the two results below. The smallest attribute has 28 bytes (4 + 3 * 8), so the span is not
  // empty and cannot be taken for a size query.
  const int written = AclToPosixAcl(acl, type, std::span<char>(buffer.data() + kGuard, size),
                                    is_directory, names, "volume:7", tenant);
  for (size_t i = 0; i < kGuard; ++i) {
    EXPECT_EQ(buffer[i], '\x5a') << "written before the buffer at " << i;
    EXPECT_EQ(buffer[kGuard + size + i], '\x5a') << "written past the returned length at " << i;
  }
  EXPECT_EQ(written, size) << "the size query and the read disagree";
  // A failed read must not pass its negative errno on as a string length, hence the clamp to zero.
  return {written, std::string(buffer.data() + kGuard, written > 0 ? written : 0)};
}

// Rows are compared in order, and the order carries meaning: NFSv4 settles a permission by the
// first entry that matches, so a DENY for GROUP@ has to stand before the EVERYONE@ entry that
// would grant the bit.
TEST(AclFromModeTest, SynthesisedEntries) {
  struct Case {
    uint32_t mode;
    std::vector<AceRow> entries;
  };
  // The masks are sums. An ALLOW entry starts from 0x120080, the owner's from 0x1e0180, and r adds
  // 0x9, w adds 0x16 for a file or 0x56 for a directory, x adds 0x20. Mode 0604 gives the owner
  // 0x1e0180 + 0x9 + 0x16 = 0x1e019f. The group has no bits while everybody has r, so it gets
  // 0x120080 and a DENY of 0x9. For the owner the DENY comes before the ALLOW, for the group after
  // it.
  const Case cases[] = {
      {0100644,
       {{"OWNER@", kA, 0, 0x1e019f}, {"GROUP@", kA, 64, 0x120089}, {"EVERYONE@", kA, 64, 0x120089}}},
      {0100604,
       {{"OWNER@", kA, 0, 0x1e019f},
        {"GROUP@", kA, 64, 0x120080},
        {"GROUP@", kD, 64, 0x9},
        {"EVERYONE@", kA, 64, 0x120089}}},
      {040750,
       {{"OWNER@", kA, 0, 0x1e01ff}, {"GROUP@", kA, 64, 0x1200a9}, {"EVERYONE@", kA, 64, 0x120080}}},
      // Everybody but the owner may do everything: the owner and the group
      // are denied what EVERYONE@ would give them.
      {0100007,
       {{"OWNER@", kD, 0, 0x3f},
        {"OWNER@", kA, 0, 0x1e0180},
        {"GROUP@", kA, 64, 0x120080},
        {"GROUP@", kD, 64, 0x3f},
        {"EVERYONE@", kA, 64, 0x1200bf}}},
      // Directory write includes DELETE_CHILD; the sticky and set-id bits
      // are no permissions.
      {047070,
       {{"OWNER@", kD, 0, 0x7f},
        {"OWNER@", kA, 0, 0x1e0180},
        {"GROUP@", kA, 64, 0x1200ff},
        {"EVERYONE@", kA, 64, 0x120080}}},
  };
  for (const Case& c : cases) {
    pbrpc::AccessControlList acl;
    AclFromMode(c.mode, &acl);
    EXPECT_EQ(Rows(acl), c.entries) << std::oct << c.mode;
    // A mode has no MASK entry, and a saved mask here would make a later access read produce an
    // attribute where -ENODATA is expected.
    EXPECT_FALSE(acl.has_posix_access_mask());
  }
}

// Covers what parsing adds: the entries in their stored order, the DENY entries needed to keep a
// class from gaining more through later entries, and the saved mask of the type being set.
TEST(ParsePosixAclTest, EntriesAndSavedMasks) {
  struct Case {
    const char* what;
    int type;
    bool is_directory;
    std::vector<PosixRow> attribute;
    std::vector<AceRow> entries;
    // Nullopt means that the attribute has no MASK entry, and then the field must be absent rather
    // than zero.
    std::optional<uint32_t> saved_mask;
  };
  // DENY entries hold what a later entry would add. In the second case the owner has rw and alice
  // rx, so the owner is denied x, 0x20. Staff has nothing while OTHER has r, so staff is denied
  // 0x9, placed after its ALLOW; alice with nothing is denied the 0x9 of the group, placed before
  // hers. MASK does not reduce entries: alice keeps 5 (0x1200a9) beside a mask of 4, saved as
  // 0x120089. Bob precedes alice in one attribute but follows her in the stored rows, which are
  // sorted by name.
  const Case cases[] = {
      {"mode only", kAccessAclType, false,
       {{kUserObj, 6, kNoId}, {kGroupObj, 4, kNoId}, {kOther, 4, kNoId}},
       {{"OWNER@", kA, 0, 0x1e019f}, {"GROUP@", kA, 64, 0x120089}, {"EVERYONE@", kA, 64, 0x120089}},
       std::nullopt},
      {"named user beyond the owner, mask does not cut", kAccessAclType, false,
       {{kUserObj, 6, kNoId},
        {kUser, 5, kAliceUid},
        {kGroupObj, 4, kNoId},
        {kMask, 4, kNoId},
        {kOther, 4, kNoId}},
       {{"OWNER@", kD, 0, 0x20},
        {"OWNER@", kA, 0, 0x1e019f},
        {"alice", kA, 0, 0x1200a9},
        {"GROUP@", kA, 64, 0x120089},
        {"EVERYONE@", kA, 64, 0x120089}},
       0x120089},
      {"default ACL of a directory", kDefaultAclType, true,
       {{kUserObj, 7, kNoId}, {kGroupObj, 5, kNoId}, {kMask, 7, kNoId}, {kOther, 5, kNoId}},
       {{"OWNER@", kA, kDefaultFlags, 0x1e01ff},
        {"GROUP@", kA, kDefaultGroupFlags, 0x1200a9},
        {"EVERYONE@", kA, kDefaultGroupFlags, 0x1200a9}},
       0x1200ff},
      {"named group with less than everybody", kAccessAclType, false,
       {{kUserObj, 7, kNoId},
        {kGroupObj, 4, kNoId},
        {kGroup, 0, kStaffGid},
        {kMask, 4, kNoId},
        {kOther, 4, kNoId}},
       {{"OWNER@", kA, 0, 0x1e01bf},
        {"GROUP@", kA, 64, 0x120089},
        {"staff", kA, 64, 0x120080},
        {"staff", kD, 64, 0x9},
        {"EVERYONE@", kA, 64, 0x120089}},
       0x120089},
      {"named users in name order, a user denied what the group has", kAccessAclType, false,
       {{kUserObj, 7, kNoId},
        {kUser, 4, kBobUid},
        {kUser, 0, kAliceUid},
        {kGroupObj, 4, kNoId},
        {kMask, 4, kNoId},
        {kOther, 0, kNoId}},
       {{"OWNER@", kA, 0, 0x1e01bf},
        {"alice", kD, 0, 0x9},
        {"alice", kA, 0, 0x120080},
        {"bob", kA, 0, 0x120089},
        {"GROUP@", kA, 64, 0x120089},
        {"EVERYONE@", kA, 64, 0x120080}},
       0x120089},
      {"a repeated id keeps the later permission; unknown tags are skipped", kAccessAclType,
       false,
       {{kUserObj, 7, kNoId},
        {kUser, 4, kAliceUid},
        {kUser, 7, kAliceUid},
        {64, 7, kNoId},
        {kGroupObj, 7, kNoId},
        {kOther, 7, kNoId}},
       {{"OWNER@", kA, 0, 0x1e01bf},
        {"alice", kA, 0, 0x1200bf},
        {"GROUP@", kA, 64, 0x1200bf},
        {"EVERYONE@", kA, 64, 0x1200bf}},
       std::nullopt},
      {"an id without a name is its number", kAccessAclType, false,
       {{kUserObj, 6, kNoId},
        {kUser, 6, 4242},
        {kGroupObj, 0, kNoId},
        {kGroup, 4, 4343},
        {kMask, 6, kNoId},
        {kOther, 0, kNoId}},
       {{"OWNER@", kA, 0, 0x1e019f},
        {"4242", kA, 0, 0x12009f},
        {"GROUP@", kA, 64, 0x120080},
        {"4343", kA, 64, 0x120089},
        {"EVERYONE@", kA, 64, 0x120080}},
       0x12009f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TableCredentialsCache names = PosixTestNames();
    pbrpc::AccessControlList acl;
    ASSERT_EQ(ParsePosixAcl(&acl, c.type, PosixAttribute(c.attribute), c.is_directory, names), 0);
    EXPECT_EQ(Rows(acl), c.entries);
    // The type decides which of the two mask fields is checked for a value, and the opposite field
    // must stay unset. Otherwise setting one half of an ACL would overwrite the other half's mask
    // in the merge.
    const bool access = c.type == kAccessAclType;
    EXPECT_EQ(access ? acl.has_posix_access_mask() : acl.has_posix_default_mask(),
              c.saved_mask.has_value());
    EXPECT_FALSE(access ? acl.has_posix_default_mask() : acl.has_posix_access_mask());
    if (c.saved_mask) {
      EXPECT_EQ(static_cast<uint32_t>(access ? acl.posix_access_mask() : acl.posix_default_mask()),
                *c.saved_mask);
    }
  }
}

// The ACL starts with one entry, so these cases tell an untouched output from one that was cleared
// or partly extended before the error was found.
TEST(ParsePosixAclTest, MalformedAttributesLeaveTheAclAlone) {
  // Four entries make 4 + 4 * 8 = 36 bytes. The cuts below leave 3 bytes, less than the version
  // field, and 11 bytes, a header with 7 of the 8 bytes of an entry; the appended zero makes 37.
  const std::string base = PosixAttribute(
      {{kUserObj, 6, kNoId}, {kGroupObj, 4, kNoId}, {kMask, 4, kNoId}, {kOther, 4, kNoId}});
  struct Case {
    const char* what;
    std::string attribute;
    int result;
  };
  // The version 1 case has a valid length and the three base entries, so the version alone
  // accounts for its -EOPNOTSUPP. Likewise the two cases with an undefined id are complete except
  // for the named entry that carries kNoId.
  const Case cases[] = {
      {"empty", "", -EINVAL},
      {"shorter than the version", base.substr(0, 3), -EINVAL},
      {"a partial entry", base.substr(0, 11), -EINVAL},
      {"a trailing byte", base + '\0', -EINVAL},
      {"version 1", PosixAttribute({{kUserObj, 6, kNoId}, {kGroupObj, 4, kNoId}, {kOther, 4, kNoId}}, 1),
       -EOPNOTSUPP},
      {"no OTHER", PosixAttribute({{kUserObj, 6, kNoId}, {kGroupObj, 4, kNoId}, {kMask, 4, kNoId}}),
       -EINVAL},
      {"no USER_OBJ", PosixAttribute({{kGroupObj, 4, kNoId}, {kOther, 4, kNoId}}), -EINVAL},
      {"a named user of the undefined id",
       PosixAttribute({{kUserObj, 6, kNoId},
                       {kUser, 4, kNoId},
                       {kGroupObj, 4, kNoId},
                       {kMask, 4, kNoId},
                       {kOther, 4, kNoId}}),
       -EINVAL},
      {"a named group of the undefined id",
       PosixAttribute({{kUserObj, 6, kNoId},
                       {kGroupObj, 4, kNoId},
                       {kGroup, 4, kNoId},
                       {kMask, 4, kNoId},
                       {kOther, 4, kNoId}}),
       -EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TableCredentialsCache names = PosixTestNames();
    pbrpc::AccessControlList acl = AclOf({{"carol", kA, 0, 0x120081}});
    EXPECT_EQ(ParsePosixAccessAcl(&acl, c.attribute, false, names), c.result);
    EXPECT_EQ(Rows(acl), (std::vector<AceRow>{{"carol", kA, 0, 0x120081}}));
    EXPECT_FALSE(acl.has_posix_access_mask());
  }
}

// A bare header is accepted before its version is judged: 0 and 7 succeed here, although version 1
// with entries is refused with -EOPNOTSUPP. Adding a version check ahead of the shortcut for zero
// entries would break this.
TEST(ParsePosixAclTest, HeaderOnlyAddsNothingWhateverItsVersion) {
  TableCredentialsCache names = PosixTestNames();
  for (const uint32_t version : {2u, 0u, 7u}) {
    pbrpc::AccessControlList acl;
    EXPECT_EQ(ParsePosixDefaultAcl(&acl, PosixAttribute({}, version), true, names), 0);
    EXPECT_EQ(acl.entries_size(), 0);
    EXPECT_FALSE(acl.has_posix_default_mask());
  }
}

// The group digit is where this differs from simply reading the base entries. With MASK 5 it is 5
// whatever GROUP_OBJ says. Without a MASK, GROUP_OBJ 1 and the named user's 5 unite to 1 | 5 = 5,
// giving 0750. Higher bits are dropped, so 0xff counts as 7 and 0x11 as 1, giving 0701.
TEST(PosixAccessAclModeBitsTest, TheModeALocalFileSystemWouldShow) {
  struct Case {
    const char* what;
    std::string attribute;
    // Nullopt is distinct from a mode of 0. The bare header is nullopt here although parsing
    // accepts it, because it has no base entries to take bits from. The two-byte case passes its
    // length to std::string explicitly, since the literal contains a zero byte that would
    // otherwise end it after one byte.
    std::optional<uint32_t> bits;
  } cases[] = {
      {"base entries", PosixAttribute({{kUserObj, 6}, {kGroupObj, 6}, {kOther, 4}}), 0664},
      {"the mask stands for the group",
       PosixAttribute({{kUserObj, 7}, {kUser, 7, 1000}, {kGroupObj, 1}, {kGroup, 4, 100}, {kMask, 5}, {kOther, 0}}),
       0750},
      {"named entries without a mask: the mask they read back with",
       PosixAttribute({{kUserObj, 7}, {kUser, 5, 1000}, {kGroupObj, 1}, {kOther, 0}}), 0750},
      {"bits beyond rwx are ignored", PosixAttribute({{kUserObj, 0xff}, {kGroupObj, 0}, {kOther, 0x11}}), 0701},
      {"no OTHER entry", PosixAttribute({{kUserObj, 6}, {kGroupObj, 6}}), std::nullopt},
      {"the header alone", PosixAttribute({}), std::nullopt},
      {"another version", PosixAttribute({{kUserObj, 6}, {kGroupObj, 6}, {kOther, 4}}, 3), std::nullopt},
      {"a cut entry", PosixAttribute({{kUserObj, 6}, {kGroupObj, 6}, {kOther, 4}}).substr(0, 27), std::nullopt},
      {"shorter than the header", std::string("\x02\x00", 2), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(PosixAccessAclModeBits(c.attribute), c.bits);
  }
}

TEST(ParsePosixAclTest, MappingRefusalsPassToTheCaller) {
  TableCredentialsCache names = PosixTestNames(/*deny_unknown=*/true);
  pbrpc::AccessControlList acl;
  const std::string attribute = PosixAttribute({{kUserObj, 6, kNoId},
                                                {kUser, 4, 4242},
                                                {kGroupObj, 4, kNoId},
                                                {kMask, 4, kNoId},
                                                {kOther, 4, kNoId}});
  // A plain try block is used because the errno inside the exception is checked too. A call that
  // returns normally, with any result, is a failure.
  try {
    ParsePosixAccessAcl(&acl, attribute, false, names);
    ADD_FAILURE() << "an unknown uid under a denying policy was accepted";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EPERM);
  }
  // The USER_OBJ entry comes ahead of the refused uid, so an implementation that appended entries
  // as it went would leave one behind. Names must be resolved before the output ACL is changed.
  EXPECT_EQ(acl.entries_size(), 0);
}

// What setfacl writes parses and reads back byte for byte.
TEST(PosixAclRoundTripTest, SetfaclAttributesComeBackUnchanged) {
  // The byte comparison works because these attributes already have the written order, with named
  // entries by ascending id. Parsing puts DENY entries between the ALLOW ones, for instance an x
  // denied to the owner in the first case, and the read has to get past them without changing a
  // digit.
  struct Case {
    const char* what;
    int type;
    bool is_directory;
    std::vector<PosixRow> attribute;
  };
  // Case three has just base entries and an explicit MASK; the saved mask is what keeps its access
  // read from ending in -ENODATA. The last case has no MASK at all and still comes back, as three
  // entries in 28 bytes, because a default ACL is not treated as a repetition of the mode.
  const Case cases[] = {
      {"named users and groups with a mask", kAccessAclType, false,
       {{kUserObj, 6, kNoId},
        {kUser, 5, kAliceUid},
        {kUser, 6, kBobUid},
        {kUser, 0, kCarolUid},
        {kGroupObj, 4, kNoId},
        {kGroup, 7, kStaffGid},
        {kGroup, 1, kDevsGid},
        {kMask, 7, kNoId},
        {kOther, 0, kNoId}}},
      {"a mask narrower than the named entries", kAccessAclType, false,
       {{kUserObj, 7, kNoId},
        {kUser, 7, kAliceUid},
        {kGroupObj, 6, kNoId},
        {kMask, 4, kNoId},
        {kOther, 1, kNoId}}},
      {"an explicit mask without named entries", kAccessAclType, false,
       {{kUserObj, 6, kNoId}, {kGroupObj, 6, kNoId}, {kMask, 4, kNoId}, {kOther, 4, kNoId}}},
      {"a directory's access ACL", kAccessAclType, true,
       {{kUserObj, 7, kNoId},
        {kUser, 3, kBobUid},
        {kGroupObj, 5, kNoId},
        {kMask, 7, kNoId},
        {kOther, 5, kNoId}}},
      {"a directory's default ACL", kDefaultAclType, true,
       {{kUserObj, 7, kNoId},
        {kUser, 7, kAliceUid},
        {kGroupObj, 5, kNoId},
        {kGroup, 7, kStaffGid},
        {kMask, 7, kNoId},
        {kOther, 5, kNoId}}},
      {"a default ACL without named entries", kDefaultAclType, true,
       {{kUserObj, 7, kNoId}, {kGroupObj, 0, kNoId}, {kOther, 0, kNoId}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TableCredentialsCache names = PosixTestNames();
    const std::string attribute = PosixAttribute(c.attribute);
    pbrpc::AccessControlList acl;
    ASSERT_EQ(ParsePosixAcl(&acl, c.type, attribute, c.is_directory, names), 0);
    const PosixRead read = ReadPosixBack(acl, c.type, c.is_directory, names);
    // Checking the length as well shows an error number directly, where the string comparison
    // would show just an empty attribute.
    EXPECT_EQ(read.result, static_cast<int>(attribute.size()));
    EXPECT_EQ(read.attribute, attribute);
  }
}

// Follows one directory through setting its default ACL, setting its access ACL and removing the
// default one, with the parse and keep calls in the order a caller has to make them. The new half
// is built in a fresh ACL and the surviving half is then copied from the stored one.
TEST(PosixAclRoundTripTest, SetThenGetThroughTheMergeSteps) {
  TableCredentialsCache names = PosixTestNames();
  const std::string access = PosixAttribute({{kUserObj, 6, kNoId},
                                             {kUser, 4, kAliceUid},
                                             {kGroupObj, 4, kNoId},
                                             {kMask, 4, kNoId},
                                             {kOther, 0, kNoId}});
  const std::string defaults = PosixAttribute({{kUserObj, 7, kNoId},
                                               {kGroupObj, 5, kNoId},
                                               {kGroup, 7, kStaffGid},
                                               {kMask, 7, kNoId},
                                               {kOther, 0, kNoId}});
  pbrpc::AccessControlList stored;
  // The starting entries come from the mode, so the first merge has an access half to preserve,
  // one without a saved mask.
  AclFromMode(040755, &stored);

  // Set the default ACL: the mode-derived access entries stay.
  pbrpc::AccessControlList with_default;
  ASSERT_EQ(ParsePosixDefaultAcl(&with_default, defaults, true, names), 0);
  KeepAccessEntries(&with_default, stored);
  // The result replaces the stored ACL only after both steps have succeeded on the separate
  // object. The next merge has to start from this one, or the default half just set would be lost.
  stored = with_default;
  // Set the access ACL: the default half stays.
  pbrpc::AccessControlList with_access;
  ASSERT_EQ(ParsePosixAccessAcl(&with_access, access, true, names), 0);
  // Just the inherit-only entries are carried over, so the access entries derived from mode 0755
  // disappear here and the parsed ones take their place.
  KeepDefaultEntries(&with_access, stored);
  stored = with_access;

  EXPECT_EQ(ReadPosixBack(stored, kAccessAclType, true, names).attribute, access);
  EXPECT_EQ(ReadPosixBack(stored, kDefaultAclType, true, names).attribute, defaults);

  // Removing the default ACL keeps the access half and nothing inheritable.
  pbrpc::AccessControlList removed;
  KeepAccessEntries(&removed, stored);
  EXPECT_EQ(ReadPosixBack(removed, kAccessAclType, true, names).attribute, access);
  // The access half still has its base entries, but they alone do not make a default attribute: at
  // least one inheritable entry is needed.
  EXPECT_EQ(ReadPosixBack(removed, kDefaultAclType, true, names).result, -ENODATA);
  EXPECT_FALSE(removed.has_posix_default_mask());
}

// The stored rows mix both halves. Alice (flag 1) and bob (flag 3) are inheritable yet effective
// on the file itself, so they land in neither result. INHERIT_ONLY on its own (carol, 8) is enough
// for the default half, and NO_PROPAGATE_INHERIT (4) does not keep the EVERYONE@ entry with flags
// 68 out of the access half.
TEST(KeepEntriesTest, EachHalfKeepsItsOwnEntriesAndMask) {
  const pbrpc::AccessControlList stored = [] {
    pbrpc::AccessControlList acl = AclOf({{"OWNER@", kA, 0, 0x1e019f},
                                          {"alice", kA, 1, 0x120081},
                                          {"bob", kA, 3, 0x120081},
                                          {"GROUP@", kA, 64, 0x120089},
                                          {"carol", kD, 8, 0x1},
                                          {"OWNER@", kA, 11, 0x1e01ff},
                                          {"staff", kA, 75, 0x120089},
                                          {"EVERYONE@", kA, 64 | 4, 0x120080}});
    acl.set_posix_access_mask(0x120089);
    acl.set_posix_default_mask(0x1200a9);
    return acl;
  }();
  // The target already holds an entry, which must stay in first place: kept entries are appended
  // and existing ones are not replaced.
  pbrpc::AccessControlList access = AclOf({{"dave", kA, 0, 0x120080}});
  KeepAccessEntries(&access, stored);
  EXPECT_EQ(Rows(access), (std::vector<AceRow>{{"dave", kA, 0, 0x120080},
                                               {"OWNER@", kA, 0, 0x1e019f},
                                               {"GROUP@", kA, 64, 0x120089},
                                               {"EVERYONE@", kA, 68, 0x120080}}));
  EXPECT_EQ(access.posix_access_mask(), 0x120089);
  // Both masks are set in the stored ACL, so this and its counterpart below show that a mask moves
  // only with its own half.
  EXPECT_FALSE(access.has_posix_default_mask());

  pbrpc::AccessControlList defaults;
  KeepDefaultEntries(&defaults, stored);
  EXPECT_EQ(Rows(defaults), (std::vector<AceRow>{{"carol", kD, 8, 0x1},
                                                 {"OWNER@", kA, 11, 0x1e01ff},
                                                 {"staff", kA, 75, 0x120089}}));
  EXPECT_EQ(defaults.posix_default_mask(), 0x1200a9);
  EXPECT_FALSE(defaults.has_posix_access_mask());
}

// These cases must give -ENODATA from the size query and from the read alike, even though the read
// has room for an attribute.
TEST(AclToPosixAclTest, NoAttributeToShow) {
  TableCredentialsCache names = PosixTestNames();
  pbrpc::AccessControlList mode_only;
  AclFromMode(0100640, &mode_only);
  // EVERYONE@ANONYMOUS has no POSIX form, so nothing is left to write, and the saved default mask
  // does not make up for the missing entries.
  pbrpc::AccessControlList only_anonymous = AclOf({{"EVERYONE@ANONYMOUS", kA, 0, 0x120089}});
  only_anonymous.set_posix_default_mask(0x120089);
  struct Case {
    const char* what;
    pbrpc::AccessControlList acl;
    int type;
  };
  const Case cases[] = {
      {"no entries", {}, kAccessAclType},
      {"no entries, default", {}, kDefaultAclType},
      {"an access ACL that repeats the mode", mode_only, kAccessAclType},
      {"a default read of an ACL with nothing inheritable", mode_only, kDefaultAclType},
      {"only entries POSIX does not show, and a saved mask", only_anonymous, kDefaultAclType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(PosixAclSize(c.acl, c.type, names, ""), -ENODATA);
    char buffer[64];
    EXPECT_EQ(AclToPosixAcl(c.acl, c.type, buffer, false, names, "volume:7", ""), -ENODATA);
  }
}

// The mask limits nothing in the written entries: alice is shown with 5 beside a MASK of 4, and
// the owner's DENY entry leaves no trace. With the saved mask cleared, MASK becomes the union of
// GROUP@ and the named entries, 4 | 5 = 5.
TEST(AclToPosixAclTest, NamedUserReadBackWithTheSavedMask) {
  TableCredentialsCache names = PosixTestNames();
  pbrpc::AccessControlList acl = AclOf({{"OWNER@", kD, 0, 0x20},
                                        {"OWNER@", kA, 0, 0x1e019f},
                                        {"alice", kA, 0, 0x1200a9},
                                        {"GROUP@", kA, 64, 0x120089},
                                        {"EVERYONE@", kA, 64, 0x120089}});
  acl.set_posix_access_mask(0x120089);
  EXPECT_EQ(ReadPosixBack(acl, kAccessAclType, false, names).attribute,
            PosixAttribute({{kUserObj, 6, kNoId},
                            {kUser, 5, kAliceUid},
                            {kGroupObj, 4, kNoId},
                            {kMask, 4, kNoId},
                            {kOther, 4, kNoId}}));
  // Without a saved mask the mask is the group class's union.
  acl.clear_posix_access_mask();
  EXPECT_EQ(ReadPosixBack(acl, kAccessAclType, false, names).attribute,
            PosixAttribute({{kUserObj, 6, kNoId},
                            {kUser, 5, kAliceUid},
                            {kGroupObj, 4, kNoId},
                            {kMask, 5, kNoId},
                            {kOther, 4, kNoId}}));
}

// Checks the path from a stored principal to an id, including the exact text passed to the name
// lookup.
TEST(AclToPosixAclTest, PrincipalsToIds) {
  struct Case {
    const char* what;
    std::vector<AceRow> named;
    std::string tenant;
    std::vector<PosixRow> attribute;
    std::vector<std::string> users_looked_up;
    std::vector<std::string> groups_looked_up;
  };
  // The tenant is compared with everything after the first at sign: "alice@T" is looked up as
  // "alice", but "alice@x@T" has "x@T" there and is looked up whole. Unknown names become 65534
  // and sort by that number, which puts staff (100) first. When alice's uid occurs with 5 and then
  // 4, the entry shows 4 while the mask keeps 4 | 5 = 5. EVERYONE@ANONYMOUS adds neither an entry
  // nor its 7 to the mask.
  const Case cases[] = {
      {"the volume's tenant is stripped from users", {{"alice@T", kA, 0, 0x120089}}, "T",
       {{kUserObj, 6, kNoId}, {kUser, 4, kAliceUid}, {kGroupObj, 4, kNoId}, {kMask, 4, kNoId},
        {kOther, 0, kNoId}},
       {"alice"}, {}},
      {"another domain is not", {{"alice@U", kA, 0, 0x120089}}, "T",
       {{kUserObj, 6, kNoId}, {kUser, 4, 65534}, {kGroupObj, 4, kNoId}, {kMask, 4, kNoId},
        {kOther, 0, kNoId}},
       {"alice@U"}, {}},
      {"the text after the first at sign must equal the tenant", {{"alice@x@T", kA, 0, 0x120089}},
       "T",
       {{kUserObj, 6, kNoId}, {kUser, 4, 65534}, {kGroupObj, 4, kNoId}, {kMask, 4, kNoId},
        {kOther, 0, kNoId}},
       {"alice@x@T"}, {}},
      {"groups are never stripped", {{"staff@T", kA, 64, 0x120089}, {"staff", kA, 64, 0x1200a9}},
       "T",
       {{kUserObj, 6, kNoId}, {kGroupObj, 4, kNoId}, {kGroup, 5, kStaffGid}, {kGroup, 4, 65534},
        {kMask, 5, kNoId}, {kOther, 0, kNoId}},
       {}, {"staff@T", "staff"}},
      // The mask still unites every permission seen, the replaced one too.
      {"one uid reached twice keeps the later permission",
       {{"alice", kA, 0, 0x1200a9}, {"alice@T", kA, 0, 0x120089}}, "T",
       {{kUserObj, 6, kNoId}, {kUser, 4, kAliceUid}, {kGroupObj, 4, kNoId}, {kMask, 5, kNoId},
        {kOther, 0, kNoId}},
       {"alice", "alice"}, {}},
      {"named users are written by uid", {{"carol", kA, 0, 0x120089}, {"bob", kA, 0, 0x120080}},
       "",
       {{kUserObj, 6, kNoId}, {kUser, 0, kBobUid}, {kUser, 4, kCarolUid}, {kGroupObj, 4, kNoId},
        {kMask, 4, kNoId}, {kOther, 0, kNoId}},
       {"carol", "bob"}, {}},
      {"EVERYONE@ANONYMOUS is left out, other EVERYONE@ names are names",
       {{"EVERYONE@ANONYMOUS", kA, 0, 0x1200bf}, {"EVERYONE@1234", kA, 0, 0x120089},
        {"EVERYONE@77", kA, 64, 0x120089}},
       "",
       {{kUserObj, 6, kNoId}, {kUser, 4, 65534}, {kGroupObj, 4, kNoId}, {kGroup, 4, 65534},
        {kMask, 4, kNoId}, {kOther, 0, kNoId}},
       {"EVERYONE@1234"}, {"EVERYONE@77"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TableCredentialsCache names = PosixTestNames();
    // The named rows sit between fixed base rows with owner 6, group 4 and other 0, so differences
    // in the expected MASK come from the named rows alone.
    std::vector<AceRow> rows = {{"OWNER@", kA, 0, 0x1e019f}, {"GROUP@", kA, 64, 0x120089}};
    rows.insert(rows.end(), c.named.begin(), c.named.end());
    rows.push_back({"EVERYONE@", kA, 64, 0x120080});
    const pbrpc::AccessControlList acl = AclOf(rows);
    char buffer[256];
    // Calls the conversion directly rather than through ReadPosixBack, whose size query could add
    // lookups of its own to the recorded lists.
    const int length = AclToPosixAcl(acl, kAccessAclType, buffer, false, names, "v:1", c.tenant);
    // An error has to stop the case, since the length is used to build the string that follows.
    ASSERT_GT(length, 0);
    EXPECT_EQ(std::string(buffer, length), PosixAttribute(c.attribute));
    EXPECT_EQ(names.looked_up_users(), c.users_looked_up);
    EXPECT_EQ(names.looked_up_groups(), c.groups_looked_up);
  }
}

// Only alice is inheritable here, so the base entries of the default attribute are taken from the
// access half. EVERYONE@ appears first with no permissions and last with 0x1200a9, and the written
// OTHER is 5. MASK unites the group's 5 with alice's 7.
TEST(AclToPosixAclTest, DefaultReadInheritsTheFilesBaseEntries) {
  TableCredentialsCache names = PosixTestNames();
  const pbrpc::AccessControlList acl = AclOf({{"OWNER@", kA, 0, 0x1e01ff},
                                              {"GROUP@", kA, 64, 0x1200a9},
                                              {"EVERYONE@", kA, 64, 0x120080},
                                              {"alice", kA, 11, 0x1200ff},
                                              {"EVERYONE@", kA, 64, 0x1200a9}});
  // The last entry of each principal is the one inherited.
  EXPECT_EQ(ReadPosixBack(acl, kDefaultAclType, true, names).attribute,
            PosixAttribute({{kUserObj, 7, kNoId},
                            {kUser, 7, kAliceUid},
                            {kGroupObj, 5, kNoId},
                            {kMask, 7, kNoId},
                            {kOther, 5, kNoId}}));
}

// A default read whose ACL lacks a base entry for the default half (the
// copy inherited for GROUP@ is a DENY, or only an inheritable DENY exists)
// writes that entry with no permissions, counted in the length.
TEST(AclToPosixAclTest, MissingBaseEntriesAreWrittenAndCounted) {
  struct Case {
    const char* what;
    std::vector<AceRow> entries;
    std::vector<PosixRow> attribute;
  };
  // In the first case the later GROUP@ row is a DENY, so GROUP_OBJ is 0 while owner and others
  // come from their inheritable rows. The second unites a missing group, 0, with alice's 5 for a
  // MASK of 5. The third takes the owner's 7 from the access entry and fills in two base entries,
  // for a length of 4 + 5 * 8 = 44.
  const Case cases[] = {
      {"the inherited GROUP@ copy is a DENY",
       {{"OWNER@", kA, 0, 0x1e019f},
        {"GROUP@", kA, 64, 0x120080},
        {"GROUP@", kD, 64, 0x9},
        {"EVERYONE@", kA, 64, 0x120089},
        {"OWNER@", kA, 11, 0x1e01ff},
        {"EVERYONE@", kA, 75, 0x1200a9}},
       {{kUserObj, 7, kNoId}, {kGroupObj, 0, kNoId}, {kOther, 5, kNoId}}},
      {"an inheritable DENY GROUP@ without an ALLOW, and a named user",
       {{"OWNER@", kA, 11, 0x1e01ff},
        {"GROUP@", kD, 75, 0x9},
        {"alice", kA, 11, 0x1200a9},
        {"EVERYONE@", kA, 75, 0x120080}},
       {{kUserObj, 7, kNoId},
        {kUser, 5, kAliceUid},
        {kGroupObj, 0, kNoId},
        {kMask, 5, kNoId},
        {kOther, 0, kNoId}}},
      {"only a named user is inheritable and the file has no EVERYONE@ entry",
       {{"OWNER@", kA, 0, 0x1e01ff}, {"alice", kA, 11, 0x120089}},
       {{kUserObj, 7, kNoId},
        {kUser, 4, kAliceUid},
        {kGroupObj, 0, kNoId},
        {kMask, 4, kNoId},
        {kOther, 0, kNoId}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TableCredentialsCache names = PosixTestNames();
    // The helper compares the length from the size query with the read, so a base entry that was
    // written but not counted would be noticed there.
    const PosixRead read = ReadPosixBack(AclOf(c.entries), kDefaultAclType, true, names);
    EXPECT_EQ(read.attribute, PosixAttribute(c.attribute));
    // What is shown is a valid attribute again.
    pbrpc::AccessControlList parsed;
    EXPECT_EQ(ParsePosixDefaultAcl(&parsed, read.attribute, true, names), 0);
  }
}

TEST(AclToPosixAclTest, NonConvertibleDefaultEntries) {
  TableCredentialsCache names = PosixTestNames();
  pbrpc::AccessControlList acl;
  AclFromMode(040750, &acl);
  *acl.add_entries() = AclOf({{"alice", kA, 11 | 4, 0x1200a9}}).entries(0);
  // The capture spans both calls below. Their messages differ in the file name, so the second
  // check cannot be satisfied by the first call's message.
  ScopedLogCapture log;
  char buffer[128];
  EXPECT_EQ(AclToPosixAcl(acl, kDefaultAclType, buffer, true, names, "volume:7", ""), -EINVAL);
  EXPECT_TRUE(log.Contains(
      "Cannot convert ACL of volume:7 to POSIX: ACL has non-convertable flags."));
  // A size query has no display name to pass on, which leaves two spaces in the message where the
  // name would stand.
  EXPECT_EQ(PosixAclSize(acl, kDefaultAclType, names, ""), -EINVAL);
  EXPECT_TRUE(log.Contains("Cannot convert ACL of  to POSIX: ACL has non-convertable flags."));
  // The access half does not look at inheritable entries.
  EXPECT_EQ(ReadPosixBack(acl, kAccessAclType, true, names).result, -ENODATA);
}

// A caller may ask for the size, lose a race with a change of the ACL, and return with too small a
// buffer; the read must then fail without leaving a partial attribute.
TEST(AclToPosixAclTest, ShortBufferIsRefusedUntouched) {
  TableCredentialsCache names = PosixTestNames();
  const pbrpc::AccessControlList acl = AclOf({{"OWNER@", kA, 0, 0x1e019f},
                                              {"alice", kA, 0, 0x1200a9},
                                              {"GROUP@", kA, 64, 0x120089},
                                              {"EVERYONE@", kA, 64, 0x120089}});
  const int size = PosixAclSize(acl, kAccessAclType, names, "");
  // Four stored entries give five written ones, because the named user calls for a MASK.
  ASSERT_EQ(size, 4 + 5 * 8);
  ScopedLogCapture log;
  // One byte less than needed is the tightest case. The filler shows that the length is checked
  // before the first byte is written.
  std::vector<char> buffer(size - 1, '\x5a');
  EXPECT_EQ(AclToPosixAcl(acl, kAccessAclType, buffer, false, names, "volume:9", ""), -ERANGE);
  EXPECT_TRUE(log.Contains("Cannot convert ACL of volume:9 to POSIX due to insufficient buffer "
                           "size. This can happen if the ACL was modified concurrently."));
  EXPECT_EQ(buffer, std::vector<char>(size - 1, '\x5a'));
}

// The same ACL is read twice, and only the file type argument changes. For a file, alice's
// 0x1200b6 contains the whole of w (0x16) and x (0x20), so she has 3. A directory's w is 0x56 and
// bit 0x40 is missing, which leaves 1; the owner drops from 6 to 4 for the same reason, and the
// mask follows the entries.
TEST(AclToPosixAclTest, PermissionsFollowTheFileType) {
  TableCredentialsCache names = PosixTestNames();
  // WRITE, APPEND and WRITE_NAMED_ATTRS are w of a file but not of a
  // directory, which needs DELETE_CHILD too.
  const pbrpc::AccessControlList acl = AclOf({{"OWNER@", kA, 0, 0x1e019f},
                                              {"alice", kA, 0, 0x1200b6},
                                              {"GROUP@", kA, 64, 0x120080},
                                              {"EVERYONE@", kA, 64, 0x120080}});
  char buffer[64];
  // The buffer is larger than the attribute, so the returned 44 and not the buffer size says how
  // many bytes are valid.
  ASSERT_EQ(AclToPosixAcl(acl, kAccessAclType, buffer, false, names, "v:1", ""), 44);
  EXPECT_EQ(std::string(buffer, 44),
            PosixAttribute({{kUserObj, 6, kNoId},
                            {kUser, 3, kAliceUid},
                            {kGroupObj, 0, kNoId},
                            {kMask, 3, kNoId},
                            {kOther, 0, kNoId}}));
  ASSERT_EQ(AclToPosixAcl(acl, kAccessAclType, buffer, true, names, "v:1", ""), 44);
  EXPECT_EQ(std::string(buffer, 44),
            PosixAttribute({{kUserObj, 4, kNoId},
                            {kUser, 1, kAliceUid},
                            {kGroupObj, 0, kNoId},
                            {kMask, 1, kNoId},
                            {kOther, 0, kNoId}}));
}

// The whole name has to match: neither the common beginning of the two POSIX names nor a known
// name behind another prefix is accepted.
TEST(AclXattrNameTest, RecognisesTheThreeAttributes) {
  EXPECT_TRUE(IsAclXattrName("system.nfs4_acl"));
  EXPECT_TRUE(IsAclXattrName("system.posix_acl_access"));
  EXPECT_TRUE(IsAclXattrName("system.posix_acl_default"));
  EXPECT_FALSE(IsAclXattrName("system.posix_acl"));
  EXPECT_FALSE(IsAclXattrName("user.system.nfs4_acl"));
  EXPECT_FALSE(IsAclXattrName(""));
}

}  // namespace
}  // namespace velmora::acls

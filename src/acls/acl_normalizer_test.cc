/*
 * Table-driven checks of both normalizer entry points. AclOf turns short rows into a stored ACL,
 * the call under test rewrites it, and Rows turns the result back into rows, so one comparison
 * covers principals, types, flags, permissions and entry order. NormalizeNfs4Acl is checked for
 * the entries it writes, the masks it computes and a stable result when run on its own output.
 * NormalizeStoredAcl is checked for how a saved mask cuts the group class of its own half, and for
 * working in place.
 */
#include "acls/acl_normalizer.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "acls/acl_test_rows.h"
#include "acls/acl_vocabulary.h"

namespace velmora::acls {
namespace {

using test_rows::AceRow;
using test_rows::AclOf;
using test_rows::kA;
using test_rows::kD;
using test_rows::Rows;

// One source ACL and what normalizing it must give. Rows are compared as vectors, so an entry in
// the wrong place fails just like a wrong permission.
struct NormalizeCase {
  const char* what;
  // Decides whether the default half may be written: the same two inheritable entries appear below
  // once with false, giving three entries, and once with true, giving five.
  bool is_directory;
  std::vector<AceRow> source;
  std::vector<AceRow> normalized;
  // std::nullopt means that the mask field must be absent, which is not the same as a mask of 0. A
  // mask is expected just where that half has named users or groups.
  std::optional<int32_t> access_mask;
  std::optional<int32_t> default_mask;
};

// The result when no entry grants more than the starting bits: 0x1e0180 for the owner, 0x120080
// for the other two, and no DENY. It must stay above the table, which copies it during
// initialization, and that runs in order of definition within a file.
const std::vector<AceRow> kModeOnlyDefaults = {
    {"OWNER@", kA, 0, 0x1e0180}, {"GROUP@", kA, 64, 0x120080}, {"EVERYONE@", kA, 64, 0x120080}};

// Entry order decides the results. When staff is denied 0x9 before EVERYONE@ is allowed it, the
// bits count as denied to the group class and come back as DENY for OWNER@, GROUP@ and staff; with
// EVERYONE@ first, staff already holds them and no DENY appears. In the last row the named groups
// allow 0x1 | 0x20 = 0x21: alice has neither bit and is denied 0x21, bob has 0x1 and is denied
// 0x20. The mask is the union of the class's allows, 0x1200a3.
const NormalizeCase kNormalizeCases[] = {
    {"the canonical form of a mode stays", false,
     {{"OWNER@", kA, 0, 0x1e019f}, {"GROUP@", kA, 64, 0x120089}, {"EVERYONE@", kA, 64, 0x120089}},
     {{"OWNER@", kA, 0, 0x1e019f}, {"GROUP@", kA, 64, 0x120089}, {"EVERYONE@", kA, 64, 0x120089}},
     std::nullopt, std::nullopt},
    {"zero ACEs", false, {}, kModeOnlyDefaults, std::nullopt, std::nullopt},
    {"EVERYONE@ allowed before OWNER@ is denied: the owner keeps it", false,
     {{"EVERYONE@", kA, 0, 0x1}, {"OWNER@", kD, 0, 0x1}},
     {{"OWNER@", kA, 0, 0x1e0181}, {"GROUP@", kA, 64, 0x120081}, {"EVERYONE@", kA, 64, 0x120081}},
     std::nullopt, std::nullopt},
    {"OWNER@ denied before EVERYONE@ is allowed", false,
     {{"OWNER@", kD, 0, 0x1}, {"EVERYONE@", kA, 0, 0x1}},
     {{"OWNER@", kD, 0, 0x1},
      {"OWNER@", kA, 0, 0x1e0180},
      {"GROUP@", kA, 64, 0x120081},
      {"EVERYONE@", kA, 64, 0x120081}},
     std::nullopt, std::nullopt},
    {"a named user", false, {{"alice", kA, 0, 0x1}},
     {{"OWNER@", kD, 0, 0x1},
      {"OWNER@", kA, 0, 0x1e0180},
      {"alice", kA, 0, 0x120081},
      {"GROUP@", kA, 64, 0x120080},
      {"EVERYONE@", kA, 64, 0x120080}},
     0x120081, std::nullopt},
    {"a named group allowed what everybody already is", false,
     {{"EVERYONE@", kA, 0, 0x9}, {"staff", kD, 64, 0x9}},
     {{"OWNER@", kA, 0, 0x1e0189},
      {"GROUP@", kA, 64, 0x120089},
      {"staff", kA, 64, 0x120089},
      {"EVERYONE@", kA, 64, 0x120089}},
     0x120089, std::nullopt},
    {"a named group denied before everybody is allowed", false,
     {{"staff", kD, 64, 0x9}, {"EVERYONE@", kA, 0, 0x9}},
     {{"OWNER@", kD, 0, 0x9},
      {"OWNER@", kA, 0, 0x1e0180},
      {"GROUP@", kA, 64, 0x120080},
      {"staff", kA, 64, 0x120080},
      {"GROUP@", kD, 64, 0x9},
      {"staff", kD, 64, 0x9},
      {"EVERYONE@", kA, 64, 0x120089}},
     0x120080, std::nullopt},
    // Nothing else grants the denied bits, so no DENY is needed to show it.
    {"the owner is never denied its own bits", false, {{"OWNER@", kD, 0, 0x1e01ff}},
     kModeOnlyDefaults, std::nullopt, std::nullopt},
    {"inheritable entries on a file count only for its access", false,
     {{"EVERYONE@", kA, 3, 0x1}, {"GROUP@", kA, 11, 0x2}},
     {{"OWNER@", kA, 0, 0x1e0181}, {"GROUP@", kA, 64, 0x120081}, {"EVERYONE@", kA, 64, 0x120081}},
     std::nullopt, std::nullopt},
    {"inheritable entries on a directory come back with the default flags", true,
     {{"EVERYONE@", kA, 3, 0x1}, {"GROUP@", kA, 11, 0x2}},
     {{"OWNER@", kA, 0, 0x1e0181},
      {"GROUP@", kA, 64, 0x120081},
      {"EVERYONE@", kA, 64, 0x120081},
      {"GROUP@", kA, 75, 0x120083},
      {"EVERYONE@", kA, 75, 0x120081}},
     std::nullopt, std::nullopt},
    {"an inheritable entry that only denies leaves nothing to inherit", true,
     {{"EVERYONE@", kD, 11, 0x2}}, kModeOnlyDefaults, std::nullopt, std::nullopt},
    {"an inheritable entry that allows only the starting bits leaves nothing either", true,
     {{"OWNER@", kA, 11, 0x1e0180}, {"EVERYONE@", kA, 3 | 4, 0x120080}}, kModeOnlyDefaults,
     std::nullopt, std::nullopt},
    {"INHERIT_ONLY alone reaches neither half", true, {{"alice", kA, 8, 0x1}},
     kModeOnlyDefaults, std::nullopt, std::nullopt},
    // An inherit-only entry must not change the file's own access, also
    // when it carries flag bits of no meaning here (INHERITED, 0x80).
    {"an inherit-only entry with other flag bits stays out of the access half", false,
     {{"EVERYONE@", kA, 11 | 0x80, 0x1}}, kModeOnlyDefaults, std::nullopt, std::nullopt},
    {"EVERYONE@ANONYMOUS passes between the halves unchanged", true,
     {{"alice", kA, 11, 0x1}, {"EVERYONE@ANONYMOUS", kA, 4, 0x1}},
     {{"OWNER@", kA, 0, 0x1e0180},
      {"GROUP@", kA, 64, 0x120080},
      {"EVERYONE@", kA, 64, 0x120080},
      {"EVERYONE@ANONYMOUS", kA, 4, 0x1},
      {"alice", kA, 11, 0x120081}},
     std::nullopt, 0x120081},
    {"opaque entries stay on a file whatever their flags", false,
     {{"EVERYONE@x", kD, 11, 0x2}},
     {{"OWNER@", kA, 0, 0x1e0180},
      {"GROUP@", kA, 64, 0x120080},
      {"EVERYONE@", kA, 64, 0x120080},
      {"EVERYONE@x", kD, 11, 0x2}},
     std::nullopt, std::nullopt},
    // A named user is denied what it would otherwise get through a named group.
    {"named users and groups in name order", false,
     {{"bob", kA, 0, 0x1}, {"wheel", kA, 64, 0x20}, {"alice", kA, 0, 0x2}, {"adm", kA, 64, 0x1}},
     {{"OWNER@", kD, 0, 0x23},
      {"OWNER@", kA, 0, 0x1e0180},
      {"alice", kD, 0, 0x21},
      {"alice", kA, 0, 0x120082},
      {"bob", kD, 0, 0x20},
      {"bob", kA, 0, 0x120081},
      {"GROUP@", kA, 64, 0x120080},
      {"adm", kA, 64, 0x120081},
      {"wheel", kA, 64, 0x1200a0},
      {"EVERYONE@", kA, 64, 0x120080}},
     0x1200a3, std::nullopt},
};

TEST(NormalizeNfs4AclTest, CanonicalForms) {
  for (const NormalizeCase& c : kNormalizeCases) {
    // A failed EXPECT does not stop the loop, so the message needs the name of the case it came
    // from.
    SCOPED_TRACE(c.what);
    pbrpc::AccessControlList output;
    // The output starts without masks, so a mask found below was set by this call.
    NormalizeNfs4Acl(AclOf(c.source), &output, c.is_directory);
    EXPECT_EQ(Rows(output), c.normalized);
    // Presence is checked apart from the value, because the getter of an unset field still returns
    // a default.
    EXPECT_EQ(output.has_posix_access_mask(), c.access_mask.has_value());
    if (c.access_mask) {
      EXPECT_EQ(output.posix_access_mask(), *c.access_mask);
    }
    EXPECT_EQ(output.has_posix_default_mask(), c.default_mask.has_value());
    if (c.default_mask) {
      EXPECT_EQ(output.posix_default_mask(), *c.default_mask);
    }

    // The canonical form is its own canonical form.
    pbrpc::AccessControlList again;
    // This holds because each DENY is placed where a second pass reads it the same way: DENY
    // OWNER@ 0x1 comes before ALLOW EVERYONE@ 0x1, so the owner is refused that bit again.
    NormalizeNfs4Acl(output, &again, c.is_directory);
    EXPECT_EQ(Rows(again), c.normalized);
  }
}

// The mask limits alice and GROUP@, not OWNER@ or EVERYONE@. OWNER@ gets DENY 0x20 under both
// masks, since that entry comes from alice's allows before masking: 0x1200bf has the bit, while
// the owner's 0x1e019f and everyone's 0x120089 do not.
TEST(NormalizeStoredAclTest, SavedMasksLimitTheGroupClass) {
  struct Case {
    const char* what;
    // Serves as input and as expected result, because a saved mask is copied and not recomputed
    // from the entries.
    int32_t access_mask;
    std::vector<AceRow> normalized;
  };
  // With the first mask alice keeps 0x1200bf & 0x120089 = 0x120089, and EVERYONE@ has nothing
  // outside the mask, so she needs no DENY. The mask 0 is applied as 0x120080, as the starting
  // bits cannot be masked; EVERYONE@ has 0x9 beyond that, which becomes the DENY of alice and
  // GROUP@.
  const Case cases[] = {
      {"a read-only mask cuts the named user",
       0x120089,
       {{"OWNER@", kD, 0, 0x20},
        {"OWNER@", kA, 0, 0x1e019f},
        {"alice", kA, 0, 0x120089},
        {"GROUP@", kA, 64, 0x120089},
        {"EVERYONE@", kA, 64, 0x120089}}},
      // An empty mask: the group class is also denied what EVERYONE@ has.
      {"an empty mask",
       0,
       {{"OWNER@", kD, 0, 0x20},
        {"OWNER@", kA, 0, 0x1e019f},
        {"alice", kD, 0, 0x9},
        {"alice", kA, 0, 0x120080},
        {"GROUP@", kA, 64, 0x120080},
        {"GROUP@", kD, 64, 0x9},
        {"EVERYONE@", kA, 64, 0x120089}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, because the in-place call below replaces its entries.
    pbrpc::AccessControlList stored = AclOf({{"OWNER@", kA, 0, 0x1e019f},
                                             {"alice", kA, 0, 0x1200bf},
                                             {"GROUP@", kA, 64, 0x120089},
                                             {"EVERYONE@", kA, 64, 0x120089}});
    stored.set_posix_access_mask(c.access_mask);
    pbrpc::AccessControlList output;
    NormalizeStoredAcl(stored, &output, false);
    EXPECT_EQ(Rows(output), c.normalized);
    EXPECT_EQ(output.posix_access_mask(), c.access_mask);
    // alice is a named entry, yet no default mask appears: this path only copies masks that the
    // source has.
    EXPECT_FALSE(output.has_posix_default_mask());

    // In place, the same.
    NormalizeStoredAcl(stored, &stored, false);
    // Works because entries and masks are read completely before the output's entries are cleared.
    EXPECT_EQ(Rows(stored), c.normalized);
    EXPECT_EQ(stored.posix_access_mask(), c.access_mask);
  }
}

// Only entries with the inheritance flags are limited here: bob's 0x1200ff & 0x1200a9 = 0x1200a9
// loses 0x56, while the access half has no mask and stays as it was.
TEST(NormalizeStoredAclTest, DefaultMaskAppliesToTheDefaultHalf) {
  pbrpc::AccessControlList stored = AclOf({{"OWNER@", kA, 0, 0x1e01ff},
                                           {"GROUP@", kA, 64, 0x1200a9},
                                           {"EVERYONE@", kA, 64, 0x1200a9},
                                           {"OWNER@", kA, 11, 0x1e01ff},
                                           {"bob", kA, 11, 0x1200ff},
                                           {"GROUP@", kA, 75, 0x1200a9},
                                           {"EVERYONE@", kA, 75, 0x120080}});
  stored.set_posix_default_mask(0x1200a9);
  pbrpc::AccessControlList output;
  NormalizeStoredAcl(stored, &output, true);
  // bob gets no DENY, since the 0x120080 that EVERYONE@ passes on lies wholly inside the mask.
  EXPECT_EQ(Rows(output), (std::vector<AceRow>{{"OWNER@", kA, 0, 0x1e01ff},
                                                {"GROUP@", kA, 64, 0x1200a9},
                                                {"EVERYONE@", kA, 64, 0x1200a9},
                                                {"OWNER@", kA, 11, 0x1e01ff},
                                                {"bob", kA, 11, 0x1200a9},
                                                {"GROUP@", kA, 75, 0x1200a9},
                                                {"EVERYONE@", kA, 75, 0x120080}}));
  EXPECT_EQ(output.posix_default_mask(), 0x1200a9);
  // The access mask must stay absent and not turn into 0, which would cut GROUP@ to 0x120080 the
  // next time the ACL is shown.
  EXPECT_FALSE(output.has_posix_access_mask());
}

// Normalizing clears the output's entries but not its masks. A computed mask replaces an old one
// only if its half is written and has named entries.
TEST(NormalizeNfs4AclTest, OutputMasksAreKeptUnlessRecomputed) {
  // The entry for "stale" must vanish without adding to the result, as only the source is
  // evaluated.
  pbrpc::AccessControlList output = AclOf({{"stale", kA, 0, 0x1}});
  output.set_posix_access_mask(0x120081);
  output.set_posix_default_mask(0x120080);
  NormalizeNfs4Acl(AclOf({{"alice", kA, 0, 0x20}}), &output, false);
  EXPECT_EQ(Rows(output), (std::vector<AceRow>{{"OWNER@", kD, 0, 0x20},
                                                {"OWNER@", kA, 0, 0x1e0180},
                                                {"alice", kA, 0, 0x1200a0},
                                                {"GROUP@", kA, 64, 0x120080},
                                                {"EVERYONE@", kA, 64, 0x120080}}));
  // Replaced, because alice is a named user in the access half: 0x120080 | 0x20 = 0x1200a0.
  EXPECT_EQ(output.posix_access_mask(), 0x1200a0);
  // Survives, because the default half is not written for a file.
  EXPECT_EQ(output.posix_default_mask(), 0x120080);
}

}  // namespace
}  // namespace velmora::acls

#include "volume/user_mapping.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "base/exceptions.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "metrics/string_metrics.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/scoped_tunable.h"
#include "volume/credentials_cache_unix.h"
#include "volume/fake_user_database.h"
#include "volume/posix_test_context.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeUserDatabase;
using testing_support::PosixTestContext;
using testing_support::ScopedCurrentContext;
using testing_support::ScopedTunable;

// alice has the primary group users and the supplementary groups adm and
// cdrom; uid 4242 and gid 4343 have no entries.
FakeUserDatabase::User MappingAlice() { return {"alice", 1000, 100, {4, 24}}; }
std::vector<FakeUserDatabase::Group> MappingGroups() {
  return {{"users", 100}, {"adm", 4}, {"cdrom", 24}, {"bob", 1001}};
}

// The members of a registered string-set metric.
std::set<std::string> SetMembers(const std::string& name) {
  std::set<std::string> members;
  // Each metric value is one comma-joined text, so it is split to get the single names. Names
  // inserted by earlier tests may still be among them.
  for (const MetricTextValue& value : MetricByName<StringSetMetric>(name)->GetTextValues()) {
    for (const std::string& member : SplitString(value.value, ",")) members.insert(member);
  }
  return members;
}

// The errno of the PosixErrorException `call` throws (0 when none) and its text.
template <typename Call>
std::pair<int, std::string> PosixFailure(Call call) {
  // Only PosixErrorException is turned into a value; an exception of another type leaves the
  // helper and fails the test.
  try {
    call();
  } catch (const PosixErrorException& e) {
    return {e.posix_errno(), e.what()};
  }
  return {0, ""};
}

pbrpc::VolumeSecurityConfiguration MappingPolicy(
    std::optional<pbrpc::VolumeSecurityConfiguration::MappingPolicy> policy) {
  pbrpc::VolumeSecurityConfiguration configuration;
  // Without a policy the field stays unset, which is a different case from setting it to one of
  // the enum's values.
  if (policy) configuration.set_user_and_group_mapping_policy(*policy);
  return configuration;
}

// A directory of its own per test, removed afterwards.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/user_mapping_test.XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~ScratchDirectory() {
    // The path stays empty when mkdtemp failed, and then there is nothing to remove.
    if (!path_.empty()) fs::remove_all(path_);
  }
  // A copy would remove the same directory a second time, and while the other object still uses
  // it.
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const fs::path& path() const { return path_; }

  // Writes `text` to `name` below the directory, creating its folders.
  fs::path Write(const std::string& name, const std::string& text) const {
    const fs::path file = path_ / name;
    fs::create_directories(file.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is complete on disk
    // before anyone reads it. An existing file is truncated, which lets a test write the same
    // status file repeatedly.
    std::ofstream(file) << text;
    return file;
  }

  // A "/proc" whose task `pid` has the status `text`.
  void WriteTaskStatus(int32_t pid, const std::string& text) const {
    const std::string id = std::to_string(pid);
    Write("proc/" + id + "/task/" + id + "/status", text);
  }

 private:
  fs::path path_;
};

TEST(ParseNumericIdTest, DecimalTextsOf32BitsOnly) {
  // The large values probe two limits: 4294967296 is one more than 32 bits hold, and the 23-digit
  // text exceeds 64 bits as well.
  const std::pair<std::string, uint32_t> cases[] = {
      {"0", 0},           {"1234", 1234},         {"0042", 42},
      {"4294967295", 4294967295u},                {"4294967296", kUnmappableId},
      {"99999999999999999999999", kUnmappableId}, {"", kUnmappableId},
      {"12a", kUnmappableId},                     {"-5", kUnmappableId},
      {"+5", kUnmappableId},                      {" 5", kUnmappableId},
      {"5 ", kUnmappableId}};
  for (const auto& [text, id] : cases) {
    EXPECT_EQ(ParseNumericId(text), id) << "'" << text << "'";
  }
}

TEST(MappingPolicyTest, OnlyAnExplicitNumericPolicyAllowsUnknownIds) {
  // The absent policy has to give the same answer as the explicit DENY_UNKNOWN below.
  EXPECT_TRUE(DeniesUnknownIds(MappingPolicy(std::nullopt)));
  EXPECT_TRUE(DeniesUnknownIds(MappingPolicy(pbrpc::VolumeSecurityConfiguration::DENY_UNKNOWN)));
  EXPECT_FALSE(DeniesUnknownIds(
      MappingPolicy(pbrpc::VolumeSecurityConfiguration::USE_NUMERIC_ID_FOR_UNKNOWN)));
}

TEST(UserMappingTest, IdsToNamesFollowThePolicy) {
  FakeUserDatabase database({MappingAlice()}, MappingGroups());
  const auto numeric =
      MappingPolicy(pbrpc::VolumeSecurityConfiguration::USE_NUMERIC_ID_FOR_UNKNOWN);
  const auto denying = MappingPolicy(std::nullopt);

  std::optional<uint32_t> primary_gid;
  EXPECT_EQ(UIDToUsername(1000, true, &primary_gid), "alice");
  // 100 is the primary group from alice's passwd entry, delivered by the same lookup that gave her
  // name.
  EXPECT_EQ(primary_gid, 100u);
  EXPECT_EQ(UIDToUsername(4242, false), "4242");
  EXPECT_EQ(UIDToUsername(4242, numeric), "4242");
  EXPECT_EQ(PosixFailure([] { UIDToUsername(4242, true); }),
            std::pair(EPERM, std::string("no mapping for uid 4242")));
  // The configuration overload has to end in the same EPERM: `denying` has no policy set, which
  // counts as a denial.
  EXPECT_EQ(PosixFailure([&] { UIDToUsername(4242, denying); }).first, EPERM);

  EXPECT_EQ(GIDToGroupname(24, true), "cdrom");
  EXPECT_EQ(GIDToGroupname(4343, false), "4343");
  EXPECT_EQ(GIDToGroupname(4343, numeric), "4343");
  EXPECT_EQ(PosixFailure([] { GIDToGroupname(4343, true); }),
            std::pair(EPERM, std::string("no mapping for gid 4343")));
  EXPECT_EQ(PosixFailure([&] { GIDToGroupname(4343, denying); }).first, EPERM);

  // The unset id is "-1" without a database call.
  const int calls = database.calls();
  EXPECT_EQ(UIDToUsername(kUnsetId, true), "-1");
  EXPECT_EQ(GIDToGroupname(kUnsetId, true), "-1");
  EXPECT_EQ(database.calls(), calls);
}

TEST(UserMappingTest, NamesWithoutEntriesFallBackToTheirDigitsOr65534) {
  FakeUserDatabase database({MappingAlice()}, MappingGroups());
  EXPECT_EQ(UsernameToUID("alice"), 1000u);
  EXPECT_EQ(GroupnameToGID("cdrom"), 24u);
  // Only "1234" keeps its number. The others hold a letter or a sign, or exceed 32 bits, and
  // become 65534; all five are listed as unmappable whichever way they go.
  const std::pair<std::string, uint32_t> unknown[] = {
      {"1234", 1234}, {"12a", kUnmappableId}, {"-5", kUnmappableId},
      {"4294967296", kUnmappableId}, {"mallory", kUnmappableId}};
  for (const auto& [name, id] : unknown) {
    EXPECT_EQ(UsernameToUID(name), id) << name;
    EXPECT_TRUE(SetMembers("/client/unmappable_users").contains(name)) << name;
    EXPECT_EQ(GroupnameToGID(name), id) << name;
    EXPECT_TRUE(SetMembers("/client/unmappable_groups").contains(name)) << name;
  }
  // The group name "-1" stands for the unset id: 65534, no database call.
  const int calls = database.calls();
  EXPECT_EQ(GroupnameToGID("-1"), kUnmappableId);
  EXPECT_EQ(database.calls(), calls);
}

TEST(UserMappingTest, AnInvalidGroupPrincipalIsReportedAndStillMapped) {
  FakeUserDatabase database({}, {{"a-very-long-group", 3000}, {"users", 100}});
  // With a limit of 8 the 17-character group name is invalid, while "users" with 5 characters
  // passes.
  ScopedTunable limit("check-acl-principal-max-length", "8");
  ScopedLogCapture capture;
  EXPECT_EQ(GroupnameToGID("a-very-long-group"), 3000u);
  EXPECT_TRUE(capture.Contains("Invalid Groupname detected: 'a-very-long-group'"));
  EXPECT_EQ(GroupnameToGID("users"), 100u);
  // One warning after two lookups shows that the valid name raised none.
  EXPECT_EQ(capture.Count("Invalid Groupname detected"), 1);
}

TEST(UserMappingTest, AFixedIdentityAnswersWithoutTheDatabase) {
  FakeUserDatabase database({MappingAlice()}, MappingGroups());
  PosixTestContext context(2000, 300);
  context.SetFixedUserAndGroup("carol", "staff");
  // Declared after the context it points to, so it is destroyed first and the thread is not left
  // with a dangling current context.
  ScopedCurrentContext current(&context);
  EXPECT_EQ(UsernameToUID("carol"), 2000u);
  // alice has an entry with uid 1000 in the fake database, yet only the fixed user's own name may
  // map to an id here.
  EXPECT_EQ(UsernameToUID("alice"), kUnmappableId);
  EXPECT_EQ(GroupnameToGID("staff"), 300u);
  EXPECT_EQ(GroupnameToGID("users"), kUnmappableId);
  EXPECT_EQ(UIDToUsername(1000, true), "carol");
  // 4242 has no entry and unknown ids are denied, but the fixed user answers before either
  // matters.
  EXPECT_EQ(UIDToUsername(4242, true), "carol");
  EXPECT_EQ(GIDToGroupname(4343, true), "staff");
  EXPECT_EQ(database.calls(), 0);
}

TEST(UserMappingTest, ThisMachinesDatabase) {
  // Stand-ins: this machine has no user "velmora", and its group of 65534
  // is "nogroup"; the name "nobody" is a user here, not a group.
  EXPECT_EQ(UIDToUsername(0, true), "root");
  EXPECT_EQ(GIDToGroupname(0, true), "root");
  EXPECT_EQ(UsernameToUID("root"), 0u);
  EXPECT_EQ(UsernameToUID("nobody"), 65534u);
  EXPECT_EQ(GroupnameToGID("nogroup"), 65534u);
  EXPECT_EQ(UsernameToUID("velmora"), kUnmappableId);
  EXPECT_EQ(GroupnameToGID("nobody"), kUnmappableId);
  EXPECT_TRUE(SetMembers("/client/unmappable_groups").contains("nobody"));
}

class GetentGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Answers only when called as "<program> group -- <key>".
    program_ = scratch_.Write("getent", R"(#!/bin/sh
[ "$#" -eq 3 ] && [ "$1" = group ] && [ "$2" = "--" ] || { echo "bad arguments: $*" >&2; exit 64; }
case "$3" in
  staff) echo "staff:x:50:alice,bob" ;;
  1234) echo "wheel:x:1234:" ;;
  -dash) echo "-dash:x:88:" ;;
  noisy) echo "complaint" >&2; echo "noisy:x:77:" ;;
  garbage) echo "not a group line" ;;
  badgid) echo "badgid:x:12a:" ;;
  *) exit 2 ;;
esac
)").string();
    // The file is written without execute permission, so the owner's bits are set before getent is
    // started from it.
    fs::permissions(program_, fs::perms::owner_all);
    // The seam stores the bare pointer, so the text has to live in a member that lasts until
    // TearDown clears the override.
    SetGetentProgramForTesting(program_.c_str());
  }
  void TearDown() override { SetGetentProgramForTesting(nullptr); }

  ScratchDirectory scratch_;
  std::string program_;
};

TEST_F(GetentGroupTest, GroupLinesAndFailures) {
  auto* errors = MetricByName<DynamicQualifiedCounterMetric>("/client/external_getent_errorno");
  ASSERT_NE(errors, nullptr);
  // Read before the loop because the counter belongs to the whole process and other tests raise it
  // too.
  const int64_t exits_2 = errors->Get("errno=2");
  struct Case {
    std::string key;
    std::string name;
    uint32_t gid;
    int32_t error;
    // When not empty, this text must occur in the captured log; when empty, no captured line may
    // mention the key after "group ".
    std::string warning;  // "" for none
  };
  for (const Case& c : {
           Case{"staff", "staff", 50, 0, ""},
           Case{"1234", "wheel", 1234, 0, ""},
           // A key that begins with "-" stays an operand.
           Case{"-dash", "-dash", 88, 0, ""},
           Case{"noisy", "noisy", 77, 0, "getent group noisy reported: complaint"},
           Case{"badgid", "badgid", kUnmappableId, 0, ""},
           Case{"garbage", "", kUnmappableId, 0,
                "Did not get a correct group line for group garbage: not a group line"},
           Case{"unknown", "", kUnmappableId, 2,
                "getent group unknown reported system error: " + ErrnoToString(2) + ", "},
       }) {
    // A new capture for each case keeps one key's warnings from satisfying the check of the next.
    ScopedLogCapture capture;
    const GetentGroupResult result = GetentGroup(c.key);
    EXPECT_EQ(result.name, c.name) << c.key;
    EXPECT_EQ(result.gid, c.gid) << c.key;
    EXPECT_EQ(result.error, c.error) << c.key;
    if (c.warning.empty()) {
      // The capture sees every thread's lines, those that earlier tests'
      // background work still writes included: only this key's count.
      EXPECT_EQ(capture.Count("group " + c.key), 0) << c.key;
    } else {
      EXPECT_TRUE(capture.Contains(c.warning)) << c.key;
    }
  }
  // Of the keys above only "unknown" reaches the script's `exit 2`. The malformed line and the bad
  // gid came from runs that ended with 0, so they are not counted.
  EXPECT_EQ(errors->Get("errno=2"), exits_2 + 1);
}

TEST_F(GetentGroupTest, ForkedGetentMapsGroups) {
  ScopedTunable forked("enable-forked-getent", "true");
  // An empty database means that a name or id found below can only have come from the script.
  FakeUserDatabase database({}, {});
  auto* errors = MetricByName<DynamicQualifiedCounterMetric>("/client/external_getent_errorno");
  const int64_t exits_2 = errors->Get("errno=2");

  EXPECT_EQ(GroupnameToGID("staff"), 50u);
  // The gid travels as the text "1234", and the script answers that key with the group wheel.
  EXPECT_EQ(GIDToGroupname(1234, true), "wheel");
  ScopedLogCapture capture;
  EXPECT_EQ(GroupnameToGID("velmora-unknown"), kUnmappableId);
  EXPECT_TRUE(capture.Contains("getent group velmora-unknown reported system error: "));
  EXPECT_TRUE(SetMembers("/client/unmappable_groups").contains("velmora-unknown"));
  // The script has no entry for "4343" and exits with 2, after which the name falls back to its
  // own digits.
  EXPECT_EQ(GroupnameToGID("4343"), 4343u) << "an unknown numeric name keeps its number";
  EXPECT_EQ(GIDToGroupname(4343, false), "4343");
  EXPECT_TRUE(capture.Contains("Failed to retrieve group entry using getent for gid 4343"));
  EXPECT_EQ(PosixFailure([] { GIDToGroupname(4343, true); }).first, EPERM);
  // Four runs failed with 2: one for "velmora-unknown", one for the name "4343" and two for the
  // gid 4343, since the denied lookup also runs getent before it throws.
  EXPECT_EQ(errors->Get("errno=2"), exits_2 + 4);
  EXPECT_EQ(database.calls(), 0) << "the group library calls are not made";
}

TEST(GetentProgramTest, TheSystemGetentTakesKeysAsOperands) {
  // No override is installed here, so this runs the machine's own getent.
  const GetentGroupResult nogroup = GetentGroup("nogroup");
  EXPECT_EQ(nogroup.name, "nogroup");
  EXPECT_EQ(nogroup.gid, 65534u);
  EXPECT_EQ(nogroup.error, 0);
  // Read as an option, "-x" would be a usage error (64); as a key it is
  // a group that does not exist (2).
  EXPECT_EQ(GetentGroup("-x").error, 2);
}

class ProcGroupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proc_root_ = (scratch_.path() / "proc").string();
    // The root exists but starts empty, so a pid without a written status file reads as a process
    // that cannot be found.
    fs::create_directories(proc_root_);
    // `proc_root_` is a member because the seam keeps only the pointer; a local string would be
    // gone by the time a test reads through it.
    SetProcRootForTesting(proc_root_.c_str());
  }
  void TearDown() override { SetProcRootForTesting(nullptr); }

  ScratchDirectory scratch_;
  std::string proc_root_;
};

TEST_F(ProcGroupsTest, TheGroupsLineOfTheTaskStatus) {
  struct Case {
    std::string status;
    vl::vector<uint32_t> groups;
  };
  // With primary gid 100 the cases cover that gid last and first in the list, a list of blanks, an
  // empty list, a last line without a newline, a line shorter than the prefix, a second "Groups:"
  // line that must be ignored, and no such line at all.
  for (const Case& c : {
           Case{"Name:\tls\nUid:\t1000\t1000\t1000\t1000\nGroups:\t4 24 100 \nNgid:\t0\n", {4, 24}},
           Case{"Groups:\t100 7 \n", {7}},
           Case{"Groups:\t \n", {}},
           Case{"Groups:\t\n", {}},
           Case{"Groups:\t5 6", {5, 6}},
           Case{"G\nGroups:\t8 \nGroups:\t9 \n", {8}},
           Case{"Name:\tx\n", {}},
       }) {
    scratch_.WriteTaskStatus(321, c.status);
    // Starts with an element so that the check also proves that the reader appends and leaves
    // existing entries in place.
    vl::vector<uint32_t> groups = {100};
    ReadGroupsFromProc(100, 321, &groups);
    vl::vector<uint32_t> expected = c.groups;
    expected.insert(expected.begin(), 100);
    EXPECT_EQ(groups, expected) << c.status;
  }
  vl::vector<uint32_t> groups;
  ReadGroupsFromProc(100, 999, &groups);
  EXPECT_TRUE(groups.empty()) << "no status file, no groups";
}

TEST_F(ProcGroupsTest, GetGroupsFromTheDatabaseOrFromProc) {
  FakeUserDatabase database({MappingAlice()}, MappingGroups());
  // Read from /proc, the task's groups would be 7 and 8.
  scratch_.WriteTaskStatus(4711, "Groups:\t7 200 8 \n");
  struct Case {
    uint32_t uid;
    uint32_t gid;
    vl::vector<uint32_t> groups;
  };
  // In each case the caller's gid comes first and is not repeated. The 200 in the task's list is
  // therefore dropped when it is the gid asked for, but kept for gid 300.
  for (const Case& c : {
           Case{1000, 100, {100, 4, 24}},  // the primary gid: getgrouplist
           Case{1000, 200, {200, 7, 8}},   // another gid: the task's own groups
           Case{4242, 300, {300, 7, 200, 8}},  // no passwd entry: the task's groups
       }) {
    vl::vector<uint32_t> groups;
    CredentialsCacheUnix::GetGroups(c.uid, c.gid, 4711, &groups);
    EXPECT_EQ(groups, c.groups) << c.uid << "/" << c.gid;
  }
}

TEST_F(ProcGroupsTest, GetGroupsPassesDatabaseFailuresOn) {
  FakeUserDatabase database({MappingAlice()}, MappingGroups());
  scratch_.WriteTaskStatus(4711, "Groups:\t7 \n");
  // The readable status file with group 7 is there on purpose: a database failure must surface as
  // an error and not be covered up by the task's groups.
  database.NeverFitGroupList();
  vl::vector<uint32_t> groups;
  EXPECT_EQ(PosixFailure([&] { CredentialsCacheUnix::GetGroups(1000, 100, 4711, &groups); }).first,
            EIO);
  database.FailEveryCallWith(EMFILE);
  EXPECT_EQ(PosixFailure([&] { CredentialsCacheUnix::GetGroups(1000, 100, 4711, &groups); }).first,
            EMFILE);
}

TEST(GetGroupsTest, TheCallingProcessOnThisMachine) {
  vl::vector<uint32_t> groups;
  CredentialsCacheUnix::GetGroups(getuid(), getgid(), getpid(), &groups);
  // An assertion that stops the test, because `groups[0]` and `begin() + 1` below need at least
  // one element.
  ASSERT_FALSE(groups.empty());
  EXPECT_EQ(groups[0], getgid());
  // The first element is left out, so finding the gid in the set would mean it was listed twice.
  std::set<uint32_t> seen(groups.begin() + 1, groups.end());
  EXPECT_FALSE(seen.contains(getgid())) << "the gid comes first and only once";
}

}  // namespace
}  // namespace velmora

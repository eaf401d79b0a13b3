#pragma once

// Uncached mapping between local numeric ids and the names the metadata
// service stores (owners, groups, the names in request credentials), over
// the machine's user and group database (user_database.h), optionally over
// the "getent" program for groups, and over /proc for the groups of a
// process.  CredentialsCacheUnix caches what these functions answer; the
// adapters' start-up and the operation contexts call them directly.
//
// Rules every function follows:
//   - a name that cannot be mapped to an id becomes 65534 (kUnmappableId),
//     or the name's own value when it is a plain decimal number of 32 bits;
//     such names are listed in "/client/unmappable_users" or
//     "/client/unmappable_groups";
//   - the unset id 4294967295 is the name "-1";
//   - an id without a name is its decimal text, or PosixErrorException EPERM
//     "no mapping for uid <n>" / "no mapping for gid <n>" where unknown ids
//     are denied (a volume's mapping policy, DeniesUnknownIds);
//   - while the calling thread's operation context carries a fixed user and
//     group, the functions answer from that context alone.
// Failures of the database itself (user_database.h) pass unchanged.
//
// Thread safety: any thread may call any function.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "base/vl_vector.h"

namespace velmora {

namespace pbrpc {
class VolumeSecurityConfiguration;
}  // namespace pbrpc

// The id of a name that has no local id.
inline constexpr uint32_t kUnmappableId = 65534;
// The unset id (-1 as a 32-bit unsigned value), shown as the name "-1".
inline constexpr uint32_t kUnsetId = 4294967295u;

// True unless the configuration explicitly maps unknown ids to their
// numbers: an absent policy denies them.
bool DeniesUnknownIds(const pbrpc::VolumeSecurityConfiguration& configuration);

// `primary_gid`, when given, receives the passwd entry's primary gid (it is
// left alone when the answer did not come from the database).
std::string UIDToUsername(uint32_t uid, bool deny_unknown,
                          std::optional<uint32_t>* primary_gid = nullptr);
std::string UIDToUsername(uint32_t uid, const pbrpc::VolumeSecurityConfiguration& configuration);
std::string GIDToGroupname(uint32_t gid, bool deny_unknown);
std::string GIDToGroupname(uint32_t gid, const pbrpc::VolumeSecurityConfiguration& configuration);
uint32_t UsernameToUID(const std::string& name);
// A name failing checks::IsValidAclPrincipal is logged at Warning and then
// mapped like any other: it comes from a server or an ACL.
uint32_t GroupnameToGID(const std::string& name);

// A text of decimal digits whose value fits 32 bits is that value; anything
// else (empty, a sign, other characters, too large) is kUnmappableId.
uint32_t ParseNumericId(const std::string& text);

struct GetentGroupResult {
  std::string name;  // empty when none
  uint32_t gid = kUnmappableId;
  // 0 when getent ran and exited with 0, else its status (exit code, or the
  // errno of a failed start, or ETIMEDOUT after 30 s).
  int32_t error = 0;
};

// Runs "/usr/bin/getent group -- <key>" (a group name or a decimal gid; the
// "--" keeps a name that begins with "-" from being read as an option) for
// at most 30 seconds.  Failures are logged at Warning and counted in
// "/client/external_getent_errorno"; they leave the name empty.
GetentGroupResult GetentGroup(const std::string& key);

// The group of a line getent printed for `key`: (name, gid) when the text
// holds exactly four ":"-separated fields, else (empty, 65534) after a
// Warning.  The error is 0.
GetentGroupResult ParseGetentGroupLine(const std::string& key, const std::string& output);

// Appends the ids of the first "Groups:\t" line of a task status text, in
// order, leaving out `primary_gid`.
void ParseTaskStatusGroups(std::istream& status, uint32_t primary_gid,
                           vl::vector<uint32_t>* groups);

// Appends the supplementary gids of task `pid` from "/proc/<pid>/task/<pid>/
// status", in order, leaving out `primary_gid`.  Nothing when the file
// cannot be read.
void ReadGroupsFromProc(uint32_t primary_gid, int32_t pid, vl::vector<uint32_t>* groups);

// Whether the calling thread's operation context imposes a user and group.
// The mapping then answers from that context alone, and caches neither read
// nor store what it answers: it holds for that caller only.
bool CallerHasFixedIdentity();

// Test seams; the texts must outlive their use, null restores the default.
// The directory that stands for "/proc".
void SetProcRootForTesting(const char* root);
// The program run in place of "/usr/bin/getent".
void SetGetentProgramForTesting(const char* path);

}  // namespace velmora

/*
 * Translates between numeric user and group ids and their names, and reads the groups of a
 * process. In each of the four lookups an identity fixed on the calling thread answers first;
 * otherwise the user database is asked or, for groups when the switch is on, a getent process.
 * What the source does not know ends in a fallback: digits or 65534 for names, decimal text or
 * EPERM for ids. The /proc reader stands apart and shares only ParseNumericId with the lookups. No
 * answer is kept between calls; what lasts is the metrics, the switch and two override pointers
 * for tests.
 */
#include "volume/user_mapping.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <memory>
#include <vector>

#include "base/exceptions.h"
#include "base/exec.h"
#include "base/global_constant.h"
#include "base/text.h"
#include "metrics/counter_metrics.h"
#include "metrics/histogram_metric.h"
#include "metrics/metric_note_filter.h"
#include "metrics/string_metrics.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "threads/operation_context.h"
#include "util/logging.h"
#include "volume/user_database.h"

namespace velmora {
namespace {

// A name is listed after a failed lookup even when its digits then give a usable id: "1234"
// without an entry is listed and still maps to 1234.
StringSetMetric unmappable_users("/client/unmappable_users",
                                 "List of user that are not mappable locally");
StringSetMetric unmappable_groups("/client/unmappable_groups",
                                  "List of groups that are not mappable locally");
// Fed by the database lookups alone; a group resolved through getent leaves no sample in either
// histogram.
LatencyHistogramMetric resolve_name_latency(
    "/client/resolve_name_latency",
    "Times required to resolve a username or groupname to a UID or GID",
    {new MetricUpperLimit(kLogLevel_INFO, 500'000'000),
     new MetricUpperLimit(kLogLevel_WARNING, 2'000'000'000),
     new MetricUpperLimit(kLogLevel_ERROR, 10'000'000'000)});
LatencyHistogramMetric resolve_id_latency(
    "/client/resolve_id_latency",
    "Times required to resolve a UID or GID to a username or groupname",
    {new MetricUpperLimit(kLogLevel_INFO, 500'000'000),
     new MetricUpperLimit(kLogLevel_WARNING, 2'000'000'000),
     new MetricUpperLimit(kLogLevel_ERROR, 10'000'000'000)});
// Keyed by "errno=" plus the status of the run, which can also be an exit code: getent leaving
// with 2 counts under "errno=2".
DynamicQualifiedCounterMetric external_getent_errorno(
    "/client/external_getent_errorno",
    "getent error codes encountered during execution of external getent");

// Affects group lookups only; user lookups use the database whatever its value.
GlobalConstant<bool> enable_forked_getent(
    "enable-forked-getent", false,
    "Enable glibc-2.12 bug workaround which forks an getent instance to resolve groups.");

constexpr char kDefaultProcRoot[] = "/proc";
constexpr char kDefaultGetentProgram[] = "/usr/bin/getent";
constexpr int64_t kGetentTimeoutS = 30;

std::atomic<const char*> proc_root_for_testing{nullptr};
std::atomic<const char*> getent_program_for_testing{nullptr};

// The calling thread's context when it imposes a user and group.
const OperationContext* FixedIdentity() {
  // Null stands for both "no context" and "context without a fixed pair", so one pointer test is
  // enough for the callers.
  const OperationContext* context = OperationContext::GetCurrent();
  return context != nullptr && context->HasFixedUserAndGroup() ? context : nullptr;
}

// The id of a name the database does not know: its own digits, unless it
// carries a "-" (no negative or ranged texts become ids).
uint32_t FallbackIdOfName(const std::string& name) {
  return name.find('-') == std::string::npos ? ParseNumericId(name) : kUnmappableId;
}

const char* ProcRoot() {
  // Loaded once into a local, so the pointer that is tested is also the one returned if another
  // thread changes the override in between.
  const char* root = proc_root_for_testing.load();
  return root != nullptr ? root : kDefaultProcRoot;
}

const char* GetentProgram() {
  const char* program = getent_program_for_testing.load();
  return program != nullptr ? program : kDefaultGetentProgram;
}

}  // namespace

bool CallerHasFixedIdentity() { return FixedIdentity() != nullptr; }

bool DeniesUnknownIds(const pbrpc::VolumeSecurityConfiguration& configuration) {
  // The presence test comes first because an unset field would otherwise read as the enum's
  // default value, and absence has to mean denial whatever that default is.
  return !configuration.has_user_and_group_mapping_policy() ||
         configuration.user_and_group_mapping_policy() !=
             pbrpc::VolumeSecurityConfiguration::USE_NUMERIC_ID_FOR_UNKNOWN;
}

std::string UIDToUsername(uint32_t uid, bool deny_unknown, std::optional<uint32_t>* primary_gid) {
  // The fixed user is returned for whatever uid was asked, the unset id included, and
  // `primary_gid` stays untouched.
  if (const OperationContext* fixed = FixedIdentity()) {
    return fixed->GetFixedUser();
  }
  if (uid == kUnsetId) {
    return "-1";
  }
  struct passwd entry;
  std::unique_ptr<char[]> buffer;
  size_t length = 0;
  bool found;
  {
    // The block ends the timer right after the lookup, so the checks and string building below are
    // not measured.
    LatencyHistogramMetric::ScopeTimer timer(&resolve_id_latency);
    found = ResolveEntry(CurrentUserDatabase().getpwuid_r, "getpwuid_r", uid, &entry, &buffer,
                         &length, deny_unknown);
  }
  if (found) {
    if (primary_gid != nullptr) {
      *primary_gid = entry.pw_gid;
    }
    CheckResultField("UID", uid, entry.pw_name, buffer.get(), length);
    // The entry's strings point into `buffer`, so the name is copied into the returned string
    // before the buffer is freed.
    return entry.pw_name;
  }
  if (deny_unknown) {
    throw PosixErrorException("no mapping for uid " + std::to_string(uid), EPERM);
  }
  return std::to_string(uid);
}

std::string UIDToUsername(uint32_t uid, const pbrpc::VolumeSecurityConfiguration& configuration) {
  return UIDToUsername(uid, DeniesUnknownIds(configuration));
}

std::string GIDToGroupname(uint32_t gid, bool deny_unknown) {
  if (const OperationContext* fixed = FixedIdentity()) {
    return fixed->GetFixedGroup();
  }
  if (gid == kUnsetId) {
    return "-1";
  }
  std::string name;
  if (enable_forked_getent.Get()) {
    const GetentGroupResult result = GetentGroup(std::to_string(gid));
    // A failed run and a malformed line both leave the name empty, so they share the fallback of a
    // gid without an entry: 4343 becomes "4343", or EPERM when unknown ids are denied.
    name = result.name;
    if (result.error != 0) {
      LOG(ERROR) << "Failed to retrieve group entry using getent for gid " << gid;
    }
  } else {
    struct group entry;
    std::unique_ptr<char[]> buffer;
    size_t length = 0;
    bool found;
    {
      LatencyHistogramMetric::ScopeTimer timer(&resolve_id_latency);
      found = ResolveEntry(CurrentUserDatabase().getgrgid_r, "getgrgid_r", gid, &entry, &buffer,
                           &length, deny_unknown);
    }
    if (found) {
      CheckResultField("GID", gid, entry.gr_name, buffer.get(), length);
      name = entry.gr_name;
    }
  }
  if (!name.empty()) {
    return name;
  }
  if (deny_unknown) {
    throw PosixErrorException("no mapping for gid " + std::to_string(gid), EPERM);
  }
  return std::to_string(gid);
}

std::string GIDToGroupname(uint32_t gid, const pbrpc::VolumeSecurityConfiguration& configuration) {
  return GIDToGroupname(gid, DeniesUnknownIds(configuration));
}

uint32_t UsernameToUID(const std::string& name) {
  if (const OperationContext* fixed = FixedIdentity()) {
    // Another name is 65534 here even if the database knows it or it consists of digits, and it is
    // not listed as unmappable.
    return name == fixed->GetFixedUser() ? fixed->uid() : kUnmappableId;
  }
  struct passwd entry;
  std::unique_ptr<char[]> buffer;
  size_t length = 0;
  bool found;
  {
    LatencyHistogramMetric::ScopeTimer timer(&resolve_name_latency);
    found = ResolveEntry(CurrentUserDatabase().getpwnam_r, "getpwnam_r", name.c_str(), &entry,
                         &buffer, &length, false);
  }
  if (found) {
    return entry.pw_uid;
  }
  unmappable_users.Insert(name);
  return FallbackIdOfName(name);
}

uint32_t GroupnameToGID(const std::string& name) {
  // Runs before the fixed identity is consulted, so an invalid name is logged in that case too.
  // The result does not change the mapping.
  if (!checks::IsValidAclPrincipal(name)) {
    LOG(WARNING) << "Invalid Groupname detected: '" << name << "'";
  }
  if (const OperationContext* fixed = FixedIdentity()) {
    return name == fixed->GetFixedGroup() ? fixed->gid() : kUnmappableId;
  }
  // Returns before any lookup, so "-1" is never listed as unmappable. The way back is not
  // symmetric: kUnsetId becomes "-1", but "-1" becomes 65534.
  if (name == "-1") {
    return kUnmappableId;
  }
  if (enable_forked_getent.Get()) {
    const GetentGroupResult result = GetentGroup(name);
    if (result.error != 0) {
      unmappable_groups.Insert(name);
      return FallbackIdOfName(name);
    }
    return result.gid;
  }
  struct group entry;
  std::unique_ptr<char[]> buffer;
  size_t length = 0;
  bool found;
  {
    LatencyHistogramMetric::ScopeTimer timer(&resolve_name_latency);
    found = ResolveEntry(CurrentUserDatabase().getgrnam_r, "getgrnam_r", name.c_str(), &entry,
                         &buffer, &length, false);
  }
  if (found) {
    return entry.gr_gid;
  }
  unmappable_groups.Insert(name);
  return FallbackIdOfName(name);
}

uint32_t ParseNumericId(const std::string& text) {
  // Refusing every non-digit up front rules out signs and blanks anywhere in the text. Leading
  // zeros pass, so "0042" is 42.
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return kUnmappableId;
    }
  }
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  // Only size and emptiness can still fail: 4294967296 fits 64 bits but exceeds UINT32_MAX, while
  // a 23-digit text overflows 64 bits and sets the error. The value 4294967295 is accepted,
  // although it equals kUnsetId.
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || value > UINT32_MAX) {
    return kUnmappableId;
  }
  return static_cast<uint32_t>(value);
}

GetentGroupResult GetentGroup(const std::string& key) {
  const ExecResult run =
      ExecAndGetOutput({GetentProgram(), "group", "--", key}, kGetentTimeoutS);
  if (run.status != 0) {
    external_getent_errorno.IncrementBy("errno=" + std::to_string(run.status), 1);
    LOG(WARNING) << "getent group " << key
                 << " reported system error: " << ErrnoToString(run.status) << ", " << run.error;
    return {"", kUnmappableId, run.status};
  }
  // Text on the error stream with exit status 0 is only logged; the output is still parsed.
  if (!run.error.empty()) {
    LOG(WARNING) << "getent group " << key << " reported: " << run.error;
  }
  return ParseGetentGroupLine(key, run.output);
}

GetentGroupResult ParseGetentGroupLine(const std::string& key, const std::string& output) {
  // Empty fields have to count: a group without members, "wheel:x:1234:", must still give four.
  const std::vector<std::string> fields = SplitString(output, ":", false);
  if (fields.size() != 4) {
    LOG(WARNING) << "Did not get a correct group line for group " << key << ": " << output;
    return {"", kUnmappableId, 0};
  }
  try {
    // A third field that is not a number does not discard the name: "badgid:x:12a:" gives "badgid"
    // with 65534.
    return {fields[0], ParseNumericId(fields[2]), 0};
  } catch (const std::exception& e) {
    LOG(WARNING) << "Failed to parse group id for group " << key << ": " << e.what() << " "
                 << output;
    return {"", kUnmappableId, 0};
  }
}

void ParseTaskStatusGroups(std::istream& status, uint32_t primary_gid,
                           vl::vector<uint32_t>* groups) {
  constexpr char kGroupsPrefix[] = "Groups:\t";
  // sizeof counts the terminating zero, so one is taken off; the prefix is 8 characters long.
  constexpr size_t kGroupsPrefixLength = sizeof(kGroupsPrefix) - 1;
  std::string line;
  while (std::getline(status, line)) {
    if (line.size() < kGroupsPrefixLength || line.compare(0, kGroupsPrefixLength, kGroupsPrefix)) {
      continue;
    }
    // The kernel ends the list with a blank; blanks are separators only.
    for (const std::string& id : SplitString(line.substr(kGroupsPrefixLength), " ")) {
      const uint32_t gid = ParseNumericId(id);
      // With primary gid 100, "4 24 100 " appends 4 and 24. An entry that is not a number is
      // appended as 65534, unless that is the primary gid.
      if (gid != primary_gid) {
        groups->push_back(gid);
      }
    }
    return;
  }
}

void ReadGroupsFromProc(uint32_t primary_gid, int32_t pid, vl::vector<uint32_t>* groups) {
  const std::string pid_text = std::to_string(pid);
  // The pid serves as process id and task id alike, which for a process id selects its main
  // thread.
  std::ifstream status(std::string(ProcRoot()) + "/" + pid_text + "/task/" + pid_text +
                       "/status");
  if (status) {
    ParseTaskStatusGroups(status, primary_gid, groups);
  }
}

void SetProcRootForTesting(const char* root) { proc_root_for_testing.store(root); }

void SetGetentProgramForTesting(const char* path) { getent_program_for_testing.store(path); }

}  // namespace velmora

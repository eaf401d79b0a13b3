/*
 * Path and name functions here work on strings alone, while the two stat functions change a
 * caller's pbrpc::Stat in place. JoinPath leans on Dirname for "..", so both agree on what a
 * parent is. ValidateAndMergeStat checks that the fields it compares are present, then leaves the
 * question of which size is newer to schemas::SizeStateAppliesTo.
 */
#include "volume/helper.h"

#include <string_view>

#include "base/exceptions.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "rpc/message_printer.h"
#include "schemas/size_state.h"
#include "util/logging.h"

namespace velmora {

bool NamesItsOwnAncestor(file_id_t directory, const std::string& name, file_id_t child) {
  // "." and ".." lead to the directory itself or above it by design, so they are excused before
  // the id is compared.
  if (name == "." || name == ".." || child == file_id_t(0)) return false;
  return child == directory || child == kRootDirectoryId;
}

std::string Dirname(const std::string& path) {
  const size_t last_slash = path.rfind('/');
  // A path with no slash also gives "/". For "/a/b" the last slash is at 2, so the first two
  // characters, "/a", are returned.
  if (last_slash == 0 || last_slash == std::string::npos) {
    return "/";
  }
  return path.substr(0, last_slash);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (name == ".") {
    return dir;
  }
  if (name == "..") {
    return dir == "/" ? dir : Dirname(dir);
  }
  // The root already ends in a slash; without this case "/" and "x" would join to "//x".
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string GetBasename(const std::string& path) {
  if (path == "/") {
    return path;
  }
  const size_t last_slash = path.rfind('/');
  // An empty path fails here too: rfind gives npos, and length() - 1 wraps around to the same
  // value.
  CHECK(last_slash != (path.length() - 1)) << path;
  return last_slash == std::string::npos ? path : path.substr(last_slash + 1);
}

bool IsSystemXattr(const std::string& name) {
  return name.starts_with("system.") || name == "com.apple.system.Security";
}

bool IsVelmoraXattr(const std::string& name) {
  return name.starts_with("velmora.") || name.starts_with("user.velmora.");
}

std::string StripUserXattrPrefix(const std::string& name) {
  constexpr std::string_view kUserPrefix = "user.";
  return name.starts_with(kUserPrefix) ? name.substr(kUserPrefix.size()) : name;
}

void InitializeSetattrStat(pbrpc::Stat* stat) {
  stat->set_file_id(0);
  // Every field of the record is present, the earlier form's device number
  // included.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  stat->set_obsolete_dev(0);
#pragma GCC diagnostic pop
  // Fields not set below, such as a symlink target, keep what the caller's record held.
  pbrpc::PosixAttributes* posix = stat->mutable_posix_attrs();
  posix->set_owner("");
  posix->set_group("");
  posix->set_mode(0);
  // A record that reaches the service unchanged must not say "no links".
  posix->set_nlinks(1);
  posix->set_atime_s(0);
  posix->set_ctime_s(0);
  posix->set_mtime_s(0);
  posix->set_size(0);
  posix->set_block_size(0);
  stat->mutable_system_attrs()->set_truncate_epoch(0);
  // Touching the submessage is enough to make has_acl() true while it stays empty.
  stat->mutable_acl();
}

void ValidateAndMergeStat(const pbrpc::OSDWriteResponse& size_record, int64_t mtime_ns,
                          const std::string& volume_uuid, pbrpc::Stat* stat) {
  if (!stat->has_posix_attrs() || !stat->has_system_attrs()) {
    throw VelmoraException("stat is missing attributes, volume_uuid: " + volume_uuid +
                           " stat: " + rpc::MessageTextOneLine(*stat));
  }
  if (!size_record.has_size_in_bytes() || !size_record.has_truncate_epoch()) {
    return;
  }
  pbrpc::PosixAttributes* posix = stat->mutable_posix_attrs();
  // Both sides of the comparison are read before either is overwritten; size and epoch then change
  // together, as one state.
  if (schemas::SizeStateAppliesTo(size_record, posix->size(),
                                  stat->system_attrs().truncate_epoch())) {
    posix->set_size(size_record.size_in_bytes());
    stat->mutable_system_attrs()->set_truncate_epoch(size_record.truncate_epoch());
    if (size_record.has_allocated_size_in_bytes()) {
      posix->set_allocated_bytes(size_record.allocated_size_in_bytes());
    }
  }
  if (mtime_ns > 0) {
    // Integer division drops the fraction: 2'500'000'000 ns gives 2 s. This runs even when the
    // size state was too old to apply.
    posix->set_mtime_s(mtime_ns / 1'000'000'000);
  }
}

}  // namespace velmora

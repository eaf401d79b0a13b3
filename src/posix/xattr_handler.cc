/*
 * Serves the extended attributes of the one file or directory that the effective volume access
 * names. Get, set and remove first strip the user prefix from the client's own names and then
 * classify the name; the kind decides who answers. The status page port and the access key belong
 * to the client, ACL names are converted to and from the volume's stored ACL, and the rest goes to
 * the volume's inode operations. Failures come back as a negative errno or as an exception from
 * the layers below, so callers have to handle both.
 */
#include "posix/xattr_handler.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "acls/acl_normalizer.h"
#include "acls/acl_vocabulary.h"
#include "acls/nfs4_acl_codec.h"
#include "acls/posix_acl_parser.h"
#include "base/exceptions.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "posix/fuse_options.h"
#include "registry/USERMGMT.pb.h"
#include "rpc/access_key_repository.h"
#include "rpc/message_printer.h"
#include "threads/operation_context.h"
#include "util/logging.h"
#include "volume/client_implementation.h"
#include "volume/credentials_cache_unix.h"
#include "volume/effective_volume_access.h"
#include "volume/helper.h"
#include "volume/inode_operations.h"

namespace velmora {

namespace {

// Both names are compared after the user prefix has been stripped, so they are written without it.
constexpr char kStatusPagePortXattr[] = "velmora.statuspage_port";
constexpr char kAccessKeyXattr[] = "velmora.access_key";

// Listings and classification share one rule for system names.
bool ShownInListing(const std::string& name, bool user_xattr) {
  // Tested first, so the client's own names are listed even when user attributes are switched off.
  if (IsVelmoraXattr(name)) return true;
  return user_xattr && !IsSystemXattr(name);
}

// "trusted." names are the administrator's: Linux shows and serves them
// only to a caller with CAP_SYS_ADMIN, which for a caller of this client
// is uid 0 (an operation without a caller runs for this process).  The
// kernel refuses the others' reads and writes before they arrive, but its
// listings pass through as the file system answers them, and library
// callers reach here without the kernel.
bool IsTrustedXattr(const std::string& name) { return name.starts_with("trusted."); }

bool CallerMayUseTrustedXattrs() {
  const OperationContext* context = OperationContext::GetCurrent();
  return context != nullptr ? context->uid() == 0 : geteuid() == 0;
}

// Copies the bytes without a terminating NUL and returns their number. A value that does not fit
// writes nothing: 5 bytes into a buffer of 4 give -ERANGE. The length must fit an int, which
// callers with possibly larger values check beforehand.
int CopyOut(std::string_view value, char* buffer, size_t size) {
  if (value.size() > size) return -ERANGE;
  std::memcpy(buffer, value.data(), value.size());
  return static_cast<int>(value.size());
}

// A setattr request's mode, in both of the wire's fields (the service reads
// the earlier one beside the current).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void SetRequestMode(uint32_t mode, pbrpc::Stat* stat) {
  stat->mutable_posix_attrs()->set_mode(static_cast<int32_t>(mode));
  stat->set_obsolete_mode(mode);
}
#pragma GCC diagnostic pop

}  // namespace

// The order of the tests is the rule. The client's two names are recognised even without a volume,
// and the ACL names and the client's attributes come before the user_xattr test, so they work with
// user attributes switched off. On an error `kind` is not written.
int ClassifyXattrName(const std::string& name, bool has_inode_operations, bool user_xattr,
                      XAttrKind* kind) {
  if (name == kStatusPagePortXattr) {
    *kind = XAttrKind::kStatusPagePort;
  } else if (name == kAccessKeyXattr) {
    *kind = XAttrKind::kAccessKey;
  } else if (!has_inode_operations) {
    // Without a volume there is nothing that could hold the attribute, so it is reported as absent
    // rather than as unsupported.
    return -ENODATA;
  } else if (name == acls::kNfs4AclXattr) {
    *kind = XAttrKind::kNfs4Acl;
  } else if (name == acls::kPosixAclDefaultXattr || name == acls::kPosixAclAccessXattr) {
    *kind = XAttrKind::kPosixAcl;
  } else if (IsVelmoraXattr(name)) {
    *kind = XAttrKind::kClientAttribute;
  } else if (!user_xattr || IsSystemXattr(name)) {
    return -EOPNOTSUPP;
  } else {
    *kind = XAttrKind::kOrdinary;
  }
  return 0;
}

// Only for names classified as kPosixAcl: any other name ends the process at the CHECK.
int AclType(const std::string& name) {
  if (name == acls::kPosixAclDefaultXattr) return acls::kDefaultAclType;
  CHECK(name == acls::kPosixAclAccessXattr) << "attribute_name == POSIX_ACL_XATTR_ACCESS";
  return acls::kAccessAclType;
}

XAttrHandler::XAttrHandler(std::shared_ptr<ClientImplementation> client,
                           const EffectiveVolumeAccess* access,
                           CredentialsCacheUnix* credentials_cache)
    : client_(std::move(client)),
      options_(dynamic_cast<const FuseOptions*>(client_->options())),
      effective_volume_access_(access),
      credentials_cache_(credentials_cache) {
  // The cast gives null when the client was built with another kind of options. Later calls read
  // user_xattr_ and default_permissions_ through the pointer without testing it.
  CHECK(options_ != nullptr) << "options_ != nullptr";
}

// Without a credentials cache the handler refuses to set POSIX ACLs with -EINVAL, and it must not
// be asked to set the access key, which requires the cache. Reading, listing and removing do not
// use it.
XAttrHandler::XAttrHandler(std::shared_ptr<ClientImplementation> client,
                           const EffectiveVolumeAccess* access)
    : XAttrHandler(std::move(client), access, nullptr) {}

int XAttrHandler::Classify(const std::string& name, XAttrKind* kind) const {
  return ClassifyXattrName(name, effective_volume_access_->inode_operations != nullptr,
                           options_->user_xattr_, kind);
}

// A size of 0 asks for the length and leaves `value` alone, as getxattr does; otherwise `size` is
// the buffer's capacity and the result the number of bytes written. The name is taken by value
// because the prefix may be cut from it.
int XAttrHandler::GetXAttr(std::string name, char* value, size_t size) {
  if (IsVelmoraXattr(name)) name = StripUserXattrPrefix(name);
  XAttrKind kind;
  if (const int r = Classify(name, &kind); r < 0) return r;
  const EffectiveVolumeAccess& access = *effective_volume_access_;
  switch (kind) {
    case XAttrKind::kStatusPagePort:
      return size == 0 ? GetStatusPagePortSize() : GetStatusPagePort(value, size);
    case XAttrKind::kAccessKey:
      // The key can be set but not read back.
      return -EOPNOTSUPP;
    case XAttrKind::kNfs4Acl:
      return size == 0 ? GetNfs4AclSize() : GetNfs4Acl(value, size);
    case XAttrKind::kPosixAcl:
      return size == 0 ? GetPosixAclSize(AclType(name)) : GetPosixAcl(AclType(name), value, size);
    case XAttrKind::kClientAttribute:
      // The size query answers with the upper bound and does not read the value. A buffer of that
      // size holds every value up to the bound, and the second call returns the real length.
      return size == 0 ? static_cast<int>(kMaxClientAttributeSize) : GetClientXAttr(name, value, size);
    case XAttrKind::kOrdinary:
      break;
  }
  // As Linux answers a read of such a name: as if there were none.
  if (IsTrustedXattr(name) && !CallerMayUseTrustedXattrs()) return -ENODATA;
  if (size == 0) {
    int32_t needed = 0;
    if (!access.inode_operations->GetXAttrSize(access.snapshot_version, access.file_or_directory_id,
                                               name, &needed)) {
      return -ENODATA;
    }
    return needed;
  }
  std::string stored;
  if (!access.inode_operations->GetXAttr(access.snapshot_version, access.file_or_directory_id, name,
                                         &stored)) {
    return -ENODATA;
  }
  // The value is read afresh and may have grown since the caller asked for its size; -ERANGE then
  // tells the caller to ask again.
  return CopyOut(stored, value, size);
}

int XAttrHandler::GetClientXAttr(const std::string& name, char* buffer, size_t size) {
  const EffectiveVolumeAccess& access = *effective_volume_access_;
  std::string value;
  if (!access.inode_operations->GetXAttr(access.snapshot_version, access.file_or_directory_id, name,
                                         &value)) {
    return -ENODATA;
  }
  // The fit is tested before the bound, so a caller that brings a large enough buffer gets even a
  // value above kMaxClientAttributeSize.
  if (value.size() <= size) return CopyOut(value, buffer, size);
  // A buffer of the size the query reports would do, so -ERANGE is the right hint to try again.
  if (value.size() <= kMaxClientAttributeSize) return -ERANGE;
  // Too big for any buffer a caller gets from the size query.  An error,
  // not an explanation in place of the value: a caller must not take a
  // text for the attribute.
  LOG(ERROR) << "Cannot return system attribute " << name << " for file " << DisplayName()
             << " as its value is too big: " << value;
  return -E2BIG;
}

// Works through the batch in order. Items the handler serves itself are applied at once and
// erased; the others stay and go to the volume in one call at the end. With an ACL, "user.a" and
// "user.b", the ACL is stored first and the volume then gets two items. An error ends the batch
// early: what was already applied stays, and none of the remaining items reach the volume. The
// caller's vector is changed, in its names as well as its length.
int XAttrHandler::SetXAttrs(vl::vector<XAttrSetItem>& items) {
  size_t i = 0;
  while (i < items.size()) {
    XAttrSetItem& item = items[i];
    if (IsVelmoraXattr(item.name)) item.name = StripUserXattrPrefix(item.name);
    XAttrKind kind;
    if (const int r = Classify(item.name, &kind); r < 0) return r;
    int r = 0;
    switch (kind) {
      case XAttrKind::kStatusPagePort:
        return -EOPNOTSUPP;
      case XAttrKind::kAccessKey:
        r = SetAccessKey(item.value, item.size);
        break;
      case XAttrKind::kNfs4Acl:
        r = SetNfs4Acl(item.value, item.size);
        break;
      case XAttrKind::kPosixAcl:
        r = AclType(item.name) == acls::kDefaultAclType ? SetPosixDefaultAcl(item.value, item.size)
                                                        : SetPosixAccessAcl(item.value, item.size);
        break;
      case XAttrKind::kClientAttribute:
      case XAttrKind::kOrdinary:
        if (IsTrustedXattr(item.name) && !CallerMayUseTrustedXattrs()) return -EPERM;
        // The item stays for the volume, so the index moves on. After an erase it must not,
        // because the next item has moved into the same place.
        ++i;
        continue;
    }
    // Erased whether or not setting it succeeded. `item` refers into the vector and must not be
    // used after this.
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
    if (r != 0) return r;
  }
  // A batch made only of the handler's own items sends nothing to the volume. This also covers an
  // access without a volume: only the access key passes classification there, and it has been
  // erased by now, so inode_operations is not null inside.
  if (!items.empty()) {
    const EffectiveVolumeAccess& access = *effective_volume_access_;
    access.inode_operations->SetXAttrs(access.snapshot_version, access.file_or_directory_id,
                                       std::span<const XAttrSetItem>(items.data(), items.size()));
  }
  return 0;
}

// Removing a POSIX ACL that is not there succeeds. The port, the access key and the NFSv4 ACL
// cannot be removed.
int XAttrHandler::RemoveXAttr(std::string name) {
  if (IsVelmoraXattr(name)) name = StripUserXattrPrefix(name);
  XAttrKind kind;
  if (const int r = Classify(name, &kind); r < 0) return r;
  switch (kind) {
    case XAttrKind::kPosixAcl:
      RemovePosixAcl(AclType(name));
      return 0;
    case XAttrKind::kClientAttribute:
    case XAttrKind::kOrdinary: {
      if (IsTrustedXattr(name) && !CallerMayUseTrustedXattrs()) return -EPERM;
      const EffectiveVolumeAccess& access = *effective_volume_access_;
      access.inode_operations->RemoveXAttr(access.snapshot_version, access.file_or_directory_id,
                                           name);
      return 0;
    }
    case XAttrKind::kStatusPagePort:
    case XAttrKind::kAccessKey:
    case XAttrKind::kNfs4Acl:
      break;
  }
  return -EOPNOTSUPP;
}

// Writes the names one after another, each with its NUL, and returns the total length; a size of 0
// only counts. "user.a" and "user.bc" give 7 + 8 = 15. The access must have a volume, since no
// name is classified here first.
int XAttrHandler::ListXAttr(char* list, size_t size) {
  const EffectiveVolumeAccess& access = *effective_volume_access_;
  pbrpc::XAttrs xattrs;
  access.inode_operations->ListXattrs(access.snapshot_version, access.file_or_directory_id, &xattrs);
  // An int counts the answer: a list that long is refused rather than
  // reported with a wrapped length.
  int64_t total = 0;
  char* next = list;
  const bool show_trusted = CallerMayUseTrustedXattrs();
  for (const pbrpc::XAttr& xattr : xattrs.xattrs()) {
    const std::string& name = xattr.name();
    if (!ShownInListing(name, options_->user_xattr_)) continue;
    if (!show_trusted && IsTrustedXattr(name)) continue;
    // Added before the copy and with the NUL, so the checks below cover everything this name would
    // write.
    total += static_cast<int64_t>(name.size()) + 1;
    if (total > std::numeric_limits<int>::max()) return -E2BIG;
    if (size == 0) continue;
    // Names that fitted have been copied by now, so after -ERANGE the buffer holds a partial list
    // and must not be used.
    if (static_cast<uint64_t>(total) > size) return -ERANGE;
    CHECK(list != nullptr) << "list != nullptr";
    std::memcpy(next, name.c_str(), name.size() + 1);
    next += name.size() + 1;
  }
  return static_cast<int>(total);
}

// --- ACL attributes ---

void XAttrHandler::GetStoredAcl(pbrpc::AccessControlList* acl) {
  const EffectiveVolumeAccess& access = *effective_volume_access_;
  CHECK(access.inode_operations != nullptr) << "effective_volume_access_->inode_operations";
  access.inode_operations->GetAcl(access.snapshot_version, access.file_or_directory_id, acl);
}

// Returns the number of entries, 0 meaning that there is no ACL. With `synthesize` an empty stored
// ACL is replaced by the one the mode stands for; callers that must tell a real ACL from a plain
// mode pass false. The attributes are read in both cases, so their errors other than EACCES reach
// the caller either way.
int XAttrHandler::GetAcl(pbrpc::AccessControlList* acl, bool synthesize) {
  GetStoredAcl(acl);
  const EffectiveVolumeAccess& access = *effective_volume_access_;
  pbrpc::Stat stat;
  try {
    int32_t attr_timeout = 0;
    int32_t entry_timeout = 0;
    access.inode_operations->GetAttr(access.snapshot_version, access.file_or_directory_id, &stat,
                                     &attr_timeout, &entry_timeout, nullptr);
  } catch (const PosixErrorException& e) {
    // Reading the ACL may be allowed where the attributes are not.
    if (e.posix_errno() != EACCES) throw;
    // Without attributes there is no mode to build from, so an empty ACL stays empty below.
    stat.Clear();
  }
  if (acl->entries_size() == 0 && synthesize && stat.has_posix_attrs() &&
      stat.posix_attrs().has_mode()) {
    acls::AclFromMode(static_cast<uint32_t>(stat.posix_attrs().mode()), acl);
  }
  return acl->entries_size();
}

// The list given is the complete new ACL. Callers that change only the access or the default half
// have to merge the other half in before the call.
void XAttrHandler::SetAcl(const pbrpc::AccessControlList& acl) {
  const EffectiveVolumeAccess& access = *effective_volume_access_;
  CHECK(access.inode_operations != nullptr) << "effective_volume_access_->inode_operations";
  access.inode_operations->SetAcl(access.snapshot_version, access.file_or_directory_id, acl);
}

pbrpc::Stat XAttrHandler::Attributes() {
  const EffectiveVolumeAccess& access = *effective_volume_access_;
  pbrpc::Stat stat;
  int32_t attr_timeout = 0;
  int32_t entry_timeout = 0;
  access.inode_operations->GetAttr(access.snapshot_version, access.file_or_directory_id, &stat,
                                   &attr_timeout, &entry_timeout, nullptr);
  return stat;
}

bool XAttrHandler::IsDirectory() { return IsDirectory(Attributes()); }

bool XAttrHandler::IsDirectory(const pbrpc::Stat& stat) const {
  // The stat is the service's answer: one without a mode fails this call,
  // not the mount.
  if (!stat.has_posix_attrs() || !stat.posix_attrs().has_mode()) {
    const std::string text =
        "Attributes of " + DisplayName() + " without a mode: " + rpc::MessageTextOneLine(stat);
    LOG(ERROR) << text;
    throw PosixErrorException(text, EIO);
  }
  // The mask keeps only the file type: 0040755 gives 0040000, a directory, and 0100640 gives
  // 0100000, a regular file.
  return (static_cast<uint32_t>(stat.posix_attrs().mode()) & 0170000) == 0040000;
}

// The volume's UUID and the file id, for log and error texts. Needs an access with a volume.
std::string XAttrHandler::DisplayName() const {
  const EffectiveVolumeAccess& access = *effective_volume_access_;
  return access.inode_operations->GetVolumeUuid() + ":" +
         std::to_string(access.file_or_directory_id.Get());
}

// A file with nothing but a mode has no POSIX ACL to report, so nothing is synthesized and the
// answer is -ENODATA. GetPosixAcl follows the same rule, which keeps the size query and the read
// in agreement.
int XAttrHandler::GetPosixAclSize(int type) {
  pbrpc::AccessControlList stored;
  if (GetAcl(&stored, false) == 0) return -ENODATA;
  InodeOperations* operations = effective_volume_access_->inode_operations.get();
  return acls::PosixAclSize(stored, type, *operations->volume_state(),
                            operations->GetVolumeTenant());
}

int XAttrHandler::GetPosixAcl(int type, char* buffer, size_t size) {
  pbrpc::AccessControlList stored;
  if (GetAcl(&stored, false) == 0) return -ENODATA;
  InodeOperations* operations = effective_volume_access_->inode_operations.get();
  // Unlike the size query, the conversion also needs to know whether this is a directory, which
  // costs another read of the attributes.
  return acls::AclToPosixAcl(stored, type, std::span<char>(buffer, size), IsDirectory(),
                             *operations->volume_state(), DisplayName(),
                             operations->GetVolumeTenant());
}

int XAttrHandler::SetPosixAccessAcl(const char* value, size_t size) {
  if (credentials_cache_ == nullptr) return -EINVAL;
  // One read of the attributes serves the whole call: the mode's ACL when
  // none is stored, the directory check and the mode update.  The update
  // compares with the mode before the ACL was stored, which the ACL does
  // not change.
  const pbrpc::Stat stat = Attributes();
  const bool directory = IsDirectory(stat);
  pbrpc::AccessControlList stored;
  GetStoredAcl(&stored);
  if (stored.entries_size() == 0) {
    // The mode is present here: IsDirectory above has thrown EIO for a Stat without one.
    acls::AclFromMode(static_cast<uint32_t>(stat.posix_attrs().mode()), &stored);
  }
  pbrpc::AccessControlList fresh;
  const int r =
      acls::ParsePosixAccessAcl(&fresh, std::string_view(value, size), directory,
                                *effective_volume_access_->inode_operations->volume_state());
  // Parsing comes before any write, so a malformed value changes neither the ACL nor the mode.
  if (r < 0) return r;
  // The new value describes only the access half. Without this step the complete list stored next
  // would drop a directory's default entries.
  acls::KeepDefaultEntries(&fresh, stored);
  SetAcl(fresh);
  if (const std::optional<uint32_t> bits = acls::PosixAccessAclModeBits(std::string_view(value, size))) {
    SetPermissionBits(*bits, stat);
  }
  return 0;
}

// A local file system gives the mode the permission bits of a new access
// ACL.  Programs that copy permissions as an ACL (cp -a, rsync -A) create
// the file 0600 (a directory 0700) and leave the rest to the ACL: without
// this, the copy keeps the restrictive mode, which stat shows and the
// kernel's permission checks apply.  Type and set-ID bits stay.
void XAttrHandler::SetPermissionBits(uint32_t bits, const pbrpc::Stat& stat) {
  if (!stat.has_posix_attrs() || !stat.posix_attrs().has_mode()) return;
  const uint32_t mode = static_cast<uint32_t>(stat.posix_attrs().mode());
  // Nothing is sent when the permission bits already match.
  if ((mode & 0777u) == bits) return;
  pbrpc::Stat change;
  // Only the low nine bits are replaced: 0100600 with bits 0644 becomes 0100644, and 0104700 with
  // bits 0755 becomes 0104755.
  SetRequestMode((mode & ~0777u) | bits, &change);
  const EffectiveVolumeAccess& access = *effective_volume_access_;
  int32_t attr_timeout = 0;
  access.inode_operations->SetAttr(access.snapshot_version, access.file_or_directory_id, &change,
                                   pbrpc::SETATTR_MODE, /*clear_special_capabilities=*/false,
                                   &attr_timeout);
}

int XAttrHandler::SetPosixDefaultAcl(const char* value, size_t size) {
  if (credentials_cache_ == nullptr) return -EINVAL;
  pbrpc::AccessControlList stored;
  // Synthesizes, because the access entries are kept further down: on a directory that has only a
  // mode, the ACL stored would otherwise hold default entries and no access entries.
  GetAcl(&stored, true);
  pbrpc::AccessControlList fresh;
  const int r =
      acls::ParsePosixDefaultAcl(&fresh, std::string_view(value, size), IsDirectory(),
                                 *effective_volume_access_->inode_operations->volume_state());
  if (r < 0) return r;
  acls::KeepAccessEntries(&fresh, stored);
  SetAcl(fresh);
  return 0;
}

// Stores the half that is not being removed. With no stored ACL it returns without a write, so
// removal never turns a plain mode into a stored ACL.
void XAttrHandler::RemovePosixAcl(int type) {
  pbrpc::AccessControlList stored;
  if (GetAcl(&stored, false) == 0) return;
  pbrpc::AccessControlList fresh;
  if (type == acls::kDefaultAclType) {
    acls::KeepAccessEntries(&fresh, stored);
  } else {
    acls::KeepDefaultEntries(&fresh, stored);
  }
  SetAcl(fresh);
}

// Goes through the same synthesis and normalization as GetNfs4Acl, so that the size reported is
// that of the bytes the read will encode. Here a file with only a mode does have an ACL, the one
// built from its mode.
int XAttrHandler::GetNfs4AclSize() {
  pbrpc::AccessControlList stored;
  GetAcl(&stored, true);
  pbrpc::AccessControlList canonical;
  acls::NormalizeStoredAcl(stored, &canonical, IsDirectory());
  const size_t needed = acls::Nfs4AclSize(canonical);
  if (needed == 0) return -ENODATA;
  if (needed > static_cast<size_t>(std::numeric_limits<int>::max())) return -E2BIG;
  return static_cast<int>(needed);
}

int XAttrHandler::GetNfs4Acl(char* buffer, size_t size) {
  pbrpc::AccessControlList stored;
  GetAcl(&stored, true);
  pbrpc::AccessControlList canonical;
  acls::NormalizeStoredAcl(stored, &canonical, IsDirectory());
  const std::string bytes = acls::EncodeNfs4Acl(canonical);
  if (bytes.empty()) return -ENODATA;
  // Checked before CopyOut, which returns the length as an int.
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return -E2BIG;
  return CopyOut(bytes, buffer, size);
}

// The value replaces the whole stored ACL; unlike the POSIX setters, nothing of the old one is
// merged in. Bytes that cannot be decoded give -EINVAL before anything is stored.
int XAttrHandler::SetNfs4Acl(const char* value, size_t size) {
  pbrpc::AccessControlList decoded;
  if (!acls::DecodeNfs4Acl(std::string_view(value, size), &decoded)) return -EINVAL;
  pbrpc::AccessControlList fresh;
  acls::NormalizeNfs4Acl(decoded, &fresh, IsDirectory());
  SetAcl(fresh);
  return 0;
}

// --- The client's own attributes ---

int XAttrHandler::GetStatusPagePortSize() {
  // The number of decimal digits, without a NUL: port 8080 gives 4. GetStatusPagePort copies the
  // same text.
  return static_cast<int>(std::to_string(client_->status_server_port()).size());
}

int XAttrHandler::GetStatusPagePort(char* buffer, size_t size) {
  return CopyOut(std::to_string(client_->status_server_port()), buffer, size);
}

// Registers the access key for the calling user. It needs a current operation context and the
// credentials cache; a missing one ends the process at a CHECK. With default_permissions the
// registry must first name the caller as the key's owner.
int XAttrHandler::SetAccessKey(const char* value, size_t size) {
  CHECK(credentials_cache_ != nullptr) << "credentials_cache_";
  OperationContext* context = OperationContext::GetCurrent();
  CHECK(context != nullptr) << "ctx";
  const std::string caller = context->LookupUserName(credentials_cache_);
  const bool default_permissions = options_->default_permissions_;
  // Asked before the key is bound: until the registry has named the
  // caller, no request of the uid carries the candidate key, and a refusal
  // or a failed call leaves the uid's previous key in place.
  std::function<void(const std::string&)> confirm;
  if (default_permissions) {
    // Holds `caller` by reference, so it may run only while this call is on the stack and must not
    // be stored by the repository.
    confirm = [this, &caller](const std::string& key_id) {
      const dir::WhoAmIResponse owner = client_->whoAmI(key_id);
      if (owner.username() == caller) return;
      LOG(ERROR) << "Can't register access key since default_permissions "
                 << "are enabled. User " << caller << " cannot impersonate user "
                 << owner.username();
      // Refuses by throwing, since the callback returns nothing. The exception leaves through
      // SetXAttrs, not as its return value.
      throw PosixErrorException("", EINVAL);
    };
  }
  // Without default_permissions `confirm` is empty, and the key's owner is not compared with the
  // caller here.
  AccessKeyRepository::GetInstance()->RegisterAccessKeyFromXattr(
      kAccessKeyXattr, std::string(value, size), default_permissions, confirm);
  return 0;
}

}  // namespace velmora

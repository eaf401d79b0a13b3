/*
 * Converts the little-endian POSIX ACL attributes into ordered ALLOW and DENY entries and back,
 * and derives entries or mode bits where no full conversion is needed. Parsing first collects the
 * whole attribute in a ParsedPosixAcl and touches the target ACL after validation has passed, so a
 * refused attribute leaves it unchanged. Reading gathers the ALLOW entries in a PosixAclBuilder,
 * settles the MASK, lays the entries out and then measures or writes them. DENY entries are
 * produced for evaluation in list order and dropped on reading, because the ALLOW entries already
 * carry the class permissions.
 */
#include "acls/posix_acl_parser.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "acls/ace_helpers.h"
#include "acls/acl_vocabulary.h"
#include "util/logging.h"
#include "volume/credentials_cache.h"

namespace velmora::acls {
namespace {

// Each tag is a bit of its own, so the tags met can be gathered in one word and compared with
// kBaseTags (1 + 4 + 32 = 37).
constexpr uint16_t kTagUserObj = 1;
constexpr uint16_t kTagUser = 2;
constexpr uint16_t kTagGroupObj = 4;
constexpr uint16_t kTagGroup = 8;
constexpr uint16_t kTagMask = 16;
constexpr uint16_t kTagOther = 32;
constexpr uint16_t kBaseTags = kTagUserObj | kTagGroupObj | kTagOther;

constexpr uint32_t kPosixAclVersion = 2;
constexpr uint32_t kPosixAclUndefinedId = 0xffffffff;
constexpr size_t kPosixAclHeaderSize = 4;
constexpr size_t kPosixAclEntrySize = 8;
// What the name mapping answers for the undefined id.
constexpr std::string_view kUndefinedIdName = "-1";

// Assembling the value byte by byte works on either host byte order and at unaligned addresses,
// which matters because the attribute is an arbitrary character range.
uint16_t ReadLittleEndian16(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

uint32_t ReadLittleEndian32(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

void WriteLittleEndian16(uint16_t value, char* bytes) {
  bytes[0] = static_cast<char>(value & 0xff);
  bytes[1] = static_cast<char>(value >> 8);
}

void WriteLittleEndian32(uint32_t value, char* bytes) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// A difference of POSIX permissions matters only in its r, w and x bits.
bool HoldsPosixBits(uint16_t permission) { return (permission & kPosixRwx) != 0; }

// The operands are promoted to int before the complement, hence the cast back. Without(7, 5) is 2:
// what the first has and the second lacks.
uint16_t Without(uint16_t permission, uint16_t removed) {
  return static_cast<uint16_t>(permission & ~removed);
}

// One attribute as parsed, before it becomes entries.
struct ParsedPosixAcl {
  uint16_t user_obj = 0;
  uint16_t group_obj = 0;
  uint16_t other = 0;
  // Keyed by name, so two ids that map to the same name share one entry and the later permission
  // replaces the earlier one.
  std::map<std::string, uint16_t> named_users;
  std::map<std::string, uint16_t> named_groups;
  // The unions collect the permission of every named entry read, including one later replaced in
  // the map. They feed the DENY masks of the owner and, for groups, of the named users.
  uint16_t users_union = 0;
  uint16_t groups_union = 0;
  uint16_t tags_seen = 0;
  // The ACE mask of the MASK entry, when there was one.
  std::optional<uint32_t> mask;
};

// Reads the entries of a well-sized attribute; 0 or -EINVAL.
int ReadPosixEntries(std::string_view attribute, bool is_directory,
                     CredentialsCache& credentials, ParsedPosixAcl* parsed) {
  for (size_t offset = kPosixAclHeaderSize; offset < attribute.size();
       offset += kPosixAclEntrySize) {
    const char* entry = attribute.data() + offset;
    const uint16_t tag = ReadLittleEndian16(entry);
    const uint16_t permission = ReadLittleEndian16(entry + 2);
    const uint32_t id = ReadLittleEndian32(entry + 4);
    switch (tag) {
      case kTagUserObj:
        parsed->user_obj = permission;
        parsed->tags_seen |= tag;
        break;
      case kTagGroupObj:
        parsed->group_obj = permission;
        parsed->tags_seen |= tag;
        break;
      case kTagOther:
        parsed->other = permission;
        parsed->tags_seen |= tag;
        break;
      case kTagMask:
        // Kept as an ACE mask, the form in which the ACL saves it. For a non-directory, permission
        // 5 becomes 0x120080 | 0x9 | 0x20 = 0x1200a9, and MaskToPosix turns that back into 5.
        parsed->mask = PosixToAllowMask(permission, is_directory);
        break;
      case kTagUser:
      case kTagGroup: {
        const bool user = tag == kTagUser;
        const std::string name =
            user ? credentials.LookupUsername(id) : credentials.LookupGroupname(id);
        // Refused, since storing it would create an entry for a principal literally called "-1".
        if (name == kUndefinedIdName) return -EINVAL;
        (user ? parsed->named_users : parsed->named_groups)[name] = permission;
        (user ? parsed->users_union : parsed->groups_union) |= permission;
        break;
      }
      default:
        break;  // Tags of later formats carry nothing we store.
    }
  }
  return 0;
}

// The entries that grant and refuse what the parsed attribute does, owner
// first; DENY entries keep a class from getting bits through a broader one.
void AppendParsedEntries(const ParsedPosixAcl& parsed, uint32_t flags, bool is_directory,
                         pbrpc::AccessControlList* acl) {
  const auto allow = [is_directory](uint16_t p) { return PosixToAllowMask(p, is_directory); };
  const auto deny = [is_directory](uint16_t p) { return PosixToDenyMask(p, is_directory); };
  const uint16_t owner = parsed.user_obj;
  const uint16_t group = parsed.group_obj;
  const uint16_t other = parsed.other;
  const uint32_t group_flags = flags | kGroupFlag;

  // The owner also matches EVERYONE@ and may match group entries or a named one, so whatever those
  // grant beyond the owner's own permission must be denied first. With owner 4, group 6, other 4
  // and no named entries, (6 | 4) without 4 leaves 2, and OWNER@ is denied the write bits.
  const uint16_t owner_denied =
      Without(group | other | parsed.groups_union | parsed.users_union, owner);
  if (HoldsPosixBits(owner_denied)) {
    AppendAce(acl, kOwnerPrincipal, kDenyAce, flags, deny(owner_denied));
  }
  // The owner-only bits are added even for permission 0, so an owner without r, w and x can still
  // change attributes and the ACL.
  AppendAce(acl, kOwnerPrincipal, kAllowAce, flags, allow(owner) | kOwnerOnly);
  // A named user's DENY comes right before the same user's ALLOW and ahead of the group entries.
  // It covers what the group entries and EVERYONE@ would add: with permission 4, group 6 and other
  // 0, the user is denied 2. The permissions of other named users do not count, as their entries
  // do not match this user.
  for (const auto& [name, permission] : parsed.named_users) {
    const uint16_t denied = Without(group | other | parsed.groups_union, permission);
    if (HoldsPosixBits(denied)) AppendAce(acl, name, kDenyAce, flags, deny(denied));
    AppendAce(acl, name, kAllowAce, flags, allow(permission));
  }
  // Group ALLOW entries all precede the group DENY entries. A caller may belong to several groups
  // and gets a permission if one of them grants it; a DENY placed earlier for one group would
  // cancel the grant of the next.
  AppendAce(acl, kGroupPrincipal, kAllowAce, group_flags, allow(group));
  for (const auto& [name, permission] : parsed.named_groups) {
    AppendAce(acl, name, kAllowAce, group_flags, allow(permission));
  }
  // These denials guard against EVERYONE@ alone, which is the one entry still to come. With group
  // 4 and other 6, GROUP@ is denied 2.
  const uint16_t group_denied = Without(other, group);
  if (HoldsPosixBits(group_denied)) {
    AppendAce(acl, kGroupPrincipal, kDenyAce, group_flags, deny(group_denied));
  }
  for (const auto& [name, permission] : parsed.named_groups) {
    const uint16_t denied = Without(other, permission);
    if (HoldsPosixBits(denied)) AppendAce(acl, name, kDenyAce, group_flags, deny(denied));
  }
  // Must stay last, behind the denials that restrict it. The group flag does no harm on reading,
  // where the principal is compared before the flag is looked at.
  AppendAce(acl, kEveryonePrincipal, kAllowAce, group_flags, allow(other));
}

// The two types have separate fields, so setting one ACL keeps the saved mask of the other. The
// cast to int32_t keeps the bits, and the reader casts back before testing them.
void SetSavedMask(int type, uint32_t mask, pbrpc::AccessControlList* acl) {
  if (type == kAccessAclType) acl->set_posix_access_mask(static_cast<int32_t>(mask));
  if (type == kDefaultAclType) acl->set_posix_default_mask(static_cast<int32_t>(mask));
}

bool HasInheritance(const Ace& ace) { return (AceFlagBits(ace) & kInheritanceFlags) != 0; }

// One attribute being produced.  Every permission is a POSIX permission.
struct PosixAclBuilder {
  uint16_t user_obj = 0;
  uint16_t group_obj = 0;
  uint16_t other = 0;
  std::optional<uint16_t> mask;
  // Keyed by numeric id, which makes the written entries ascend by id and lets a later entry for
  // the same id replace the earlier one.
  std::map<uint32_t, uint16_t> named_users;
  std::map<uint32_t, uint16_t> named_groups;
  uint16_t tags_set = 0;
  // The group class's permissions: the owning group and the named entries.
  uint16_t group_class = 0;
};

struct PosixAclEntry {
  uint16_t tag;
  uint16_t permission;
  uint32_t id;
};

// The attribute's entries in their order.  A base entry the ACL did not
// set is written with no permissions, and MASK whenever there is one: the
// length is counted from this same list, so the two cannot disagree.
std::vector<PosixAclEntry> LayOutPosixAcl(const PosixAclBuilder& builder) {
  std::vector<PosixAclEntry> entries;
  // Four fixed slots: the three base entries and a possible MASK.
  entries.reserve(4 + builder.named_users.size() + builder.named_groups.size());
  entries.push_back({kTagUserObj, builder.user_obj, kPosixAclUndefinedId});
  for (const auto& [uid, permission] : builder.named_users) {
    entries.push_back({kTagUser, permission, uid});
  }
  entries.push_back({kTagGroupObj, builder.group_obj, kPosixAclUndefinedId});
  for (const auto& [gid, permission] : builder.named_groups) {
    entries.push_back({kTagGroup, permission, gid});
  }
  if (builder.mask) entries.push_back({kTagMask, *builder.mask, kPosixAclUndefinedId});
  entries.push_back({kTagOther, builder.other, kPosixAclUndefinedId});
  return entries;
}

// A default read also shows the file's own OWNER@, GROUP@ and EVERYONE@
// entries as inheritable when the ACL has inheritable entries but none for
// that principal: the POSIX default ACL cannot leave a base entry out.
std::vector<Ace> InheritedBaseEntries(const pbrpc::AccessControlList& acl) {
  std::vector<Ace> added;
  bool any_inheritable = false;
  // The three principals are added only if the ACL holds something inheritable. Otherwise every
  // directory with a plain access ACL would appear to have a default ACL.
  for (const Ace& ace : acl.entries()) any_inheritable = any_inheritable || HasInheritance(ace);
  if (!any_inheritable) return added;
  for (const std::string_view principal :
       {kOwnerPrincipal, kGroupPrincipal, kEveryonePrincipal}) {
    const Ace* last_effective = nullptr;
    bool inheritable = false;
    for (const Ace& ace : acl.entries()) {
      if (ace.principal() != principal) continue;
      if (HasInheritance(ace)) {
        inheritable = true;
      } else {
        last_effective = &ace;
      }
    }
    if (inheritable || last_effective == nullptr) continue;
    // The flags are changed on a copy, so the stored ACL stays as it is. They are needed because
    // AddToPosixAcl passes over entries without inheritance flags on a default read.
    Ace& copy = added.emplace_back(*last_effective);
    copy.set_flags(static_cast<int32_t>(AceFlagBits(copy) | kInheritanceFlags));
  }
  return added;
}

// The user name to look up: without its domain when that is the volume's
// tenant.
std::string_view UserLookupName(std::string_view principal, std::string_view tenant_id) {
  // Split at the first '@'. With tenant "T", "alice@T" becomes "alice", while "alice@X" and
  // "alice" are looked up whole.
  const size_t at = principal.find('@');
  if (at != std::string_view::npos && principal.substr(at + 1) == tenant_id) {
    return principal.substr(0, at);
  }
  return principal;
}

// Holds views into the caller's strings, good for the duration of one conversion. The display name
// is used in log messages only.
struct PosixReadRequest {
  int type;
  bool is_directory;
  std::string_view display_name;
  std::string_view tenant_id;
};

// Adds one entry of the stored ACL to the builder; 0, or -EINVAL.
int AddToPosixAcl(const Ace& ace, const PosixReadRequest& request,
                  CredentialsCache& credentials, PosixAclBuilder* builder) {
  // Tested before the type check, so an anonymous entry is passed over whatever its type, while
  // another entry that is neither ALLOW nor DENY fails the read.
  if (ace.type() == kDenyAce || ace.principal() == kAnonymousPrincipal) return 0;
  if (ace.type() != kAllowAce) return -EINVAL;
  const uint32_t flags = AceFlagBits(ace);
  // An inherit-only entry does not apply to the object itself. Entries with other inheritance
  // flags still count for the access ACL.
  if (request.type == kAccessAclType && (flags & kInheritOnly) != 0) return 0;
  if (request.type == kDefaultAclType) {
    if ((flags & kInheritanceFlags) == 0) return 0;
    // POSIX default ACLs pass on to all levels below and cannot express a stop after one level, so
    // the read fails instead of showing wider inheritance. Entries that are not inheritable have
    // already been skipped.
    if ((flags & kNoPropagateInherit) != 0) {
      LOG(ERROR) << "Cannot convert ACL of " << request.display_name << " to POSIX: "
                 << "ACL has non-convertable flags.";
      return -EINVAL;
    }
  }
  // Partly held sets are lost here: mask 0x16 reads as w for a file, but as nothing for a
  // directory, where 0x40 is required as well.
  const uint16_t permission = MaskToPosix(AcePermissionBits(ace), request.is_directory);
  const std::string& principal = ace.principal();
  // Special principals are matched by name first. GROUP@ and EVERYONE@ are stored with the group
  // flag, so testing that flag earlier would send them to the group lookup.
  if (principal == kOwnerPrincipal) {
    builder->user_obj = permission;
    builder->tags_set |= kTagUserObj;
  } else if (principal == kGroupPrincipal) {
    builder->group_obj = permission;
    builder->group_class |= permission;
    builder->tags_set |= kTagGroupObj;
  } else if (principal == kEveryonePrincipal) {
    builder->other = permission;
    builder->tags_set |= kTagOther;
  } else if ((flags & kGroupFlag) != 0) {
    builder->named_groups[credentials.LookupGID(principal)] = permission;
    builder->group_class |= permission;
    builder->tags_set |= kTagGroup;
  } else {
    const std::string name(UserLookupName(principal, request.tenant_id));
    builder->named_users[credentials.LookupUID(name)] = permission;
    builder->group_class |= permission;
    builder->tags_set |= kTagUser;
  }
  return 0;
}

// Whether the field is set matters, not its value: a saved mask that maps to no permissions is
// still a MASK entry to show.
std::optional<int32_t> SavedMask(const pbrpc::AccessControlList& acl, int type) {
  if (type == kAccessAclType && acl.has_posix_access_mask()) return acl.posix_access_mask();
  if (type == kDefaultAclType && acl.has_posix_default_mask()) return acl.posix_default_mask();
  return std::nullopt;
}

int WritePosixAcl(const pbrpc::AccessControlList& acl, const PosixReadRequest& request,
                  CredentialsCache& credentials, std::span<char> buffer) {
  const std::vector<Ace> inherited = request.type == kAccessAclType
                                         ? std::vector<Ace>()
                                         : InheritedBaseEntries(acl);
  PosixAclBuilder builder;
  for (const Ace& ace : acl.entries()) {
    if (const int error = AddToPosixAcl(ace, request, credentials, &builder); error != 0) {
      return error;
    }
  }
  // These go to principals that have no inheritable entry in the stored list, so they fill gaps
  // and do not overwrite what the first loop set.
  for (const Ace& ace : inherited) {
    if (const int error = AddToPosixAcl(ace, request, credentials, &builder); error != 0) {
      return error;
    }
  }

  const std::optional<int32_t> saved_mask = SavedMask(acl, request.type);
  const bool named = !builder.named_users.empty() || !builder.named_groups.empty();
  // A saved mask wins over a computed one, so the MASK a user set reads back unchanged. Without
  // it, named entries call for a MASK, taken as the union of the group class: group 4 with a named
  // user 2 gives 6.
  if (saved_mask) {
    builder.mask = MaskToPosix(static_cast<uint32_t>(*saved_mask), request.is_directory);
  } else if (named) {
    builder.mask = builder.group_class;
  }
  // A saved mask alone does not make an attribute; at least one entry must have been taken over.
  if (builder.tags_set == 0) return -ENODATA;
  if (request.type == kAccessAclType && builder.tags_set == kBaseTags && !saved_mask) {
    return -ENODATA;  // The mode bits say all of it.
  }

  const std::vector<PosixAclEntry> entries = LayOutPosixAcl(builder);
  const uint64_t length = kPosixAclHeaderSize + uint64_t{kPosixAclEntrySize} * entries.size();
  // The length is returned as an int, next to negative error codes, so it has to fit. Three base
  // entries, one named user and a MASK take 4 + 5 * 8 = 44 bytes.
  if (length > INT_MAX) return -E2BIG;
  // An empty buffer is a size query and must be answered before the size comparison, which would
  // turn it into -ERANGE.
  if (buffer.empty()) return static_cast<int>(length);
  if (buffer.size() < length) {
    LOG(ERROR) << "Cannot convert ACL of " << request.display_name
               << " to POSIX due to insufficient buffer size. This can happen"
               << " if the ACL was modified concurrently.";
    return -ERANGE;
  }
  std::memset(buffer.data(), 0, length);
  WriteLittleEndian32(kPosixAclVersion, buffer.data());
  char* out = buffer.data() + kPosixAclHeaderSize;
  for (const PosixAclEntry& entry : entries) {
    WriteLittleEndian16(entry.tag, out);
    WriteLittleEndian16(entry.permission, out + 2);
    WriteLittleEndian32(entry.id, out + 4);
    out += kPosixAclEntrySize;
  }
  return static_cast<int>(length);
}

}  // namespace

// Returns 0 or a negative errno. Entries are appended behind those already in the ACL, so a caller
// replacing a stored ACL starts from a fresh one and carries over what should remain with
// KeepAccessEntries or KeepDefaultEntries.
int ParsePosixAcl(pbrpc::AccessControlList* acl, int type, std::string_view attribute,
                  bool is_directory, CredentialsCache& credentials) {
  if (attribute.size() < kPosixAclHeaderSize) return -EINVAL;
  // A bare header names no entries: success, with nothing appended and the version not looked at.
  if (attribute.size() == kPosixAclHeaderSize) return 0;
  if ((attribute.size() - kPosixAclHeaderSize) % kPosixAclEntrySize != 0) return -EINVAL;
  if (ReadLittleEndian32(attribute.data()) != kPosixAclVersion) return -EOPNOTSUPP;

  ParsedPosixAcl parsed;
  if (const int error = ReadPosixEntries(attribute, is_directory, credentials, &parsed);
      error != 0) {
    return error;
  }
  // Owner, owning group and other are all required, since the DENY masks are computed from the
  // three of them.
  if ((parsed.tags_seen & kBaseTags) != kBaseTags) return -EINVAL;
  // The saved mask keeps what a later read shows as MASK; it does not cut
  // the entries, which carry each class's own permissions.
  if (parsed.mask) SetSavedMask(type, *parsed.mask, acl);
  // Default entries get all three inheritance flags, including inherit-only, so they have no
  // effect on the directory itself and an access read skips them.
  const uint32_t flags = type == kDefaultAclType ? kInheritanceFlags : 0;
  AppendParsedEntries(parsed, flags, is_directory, acl);
  return 0;
}

// Works on the raw attribute without name lookups. The size tests come first in the condition, so
// the version is read only when its four bytes exist.
std::optional<uint32_t> PosixAccessAclModeBits(std::string_view attribute) {
  if (attribute.size() < kPosixAclHeaderSize ||
      (attribute.size() - kPosixAclHeaderSize) % kPosixAclEntrySize != 0 ||
      ReadLittleEndian32(attribute.data()) != kPosixAclVersion) {
    return std::nullopt;
  }
  uint32_t owner = 0;
  uint32_t group = 0;
  uint32_t other = 0;
  std::optional<uint32_t> mask;
  // The owning group's and the named entries' permissions together: what
  // the ACL reads back as MASK when it names entries but sets none.
  uint32_t group_class = 0;
  bool named = false;
  uint16_t tags_seen = 0;
  for (size_t offset = kPosixAclHeaderSize; offset < attribute.size(); offset += kPosixAclEntrySize) {
    const uint16_t tag = ReadLittleEndian16(attribute.data() + offset);
    // Cut to three bits, as higher ones would spill into the neighbouring class when shifted into
    // the mode.
    const uint32_t permission = ReadLittleEndian16(attribute.data() + offset + 2) & 07u;
    switch (tag) {
      case kTagUserObj:
        owner = permission;
        break;
      case kTagGroupObj:
        group = permission;
        break;
      case kTagOther:
        other = permission;
        break;
      case kTagMask:
        mask = permission;
        break;
      default:
        break;
    }
    if (tag == kTagGroupObj || tag == kTagUser || tag == kTagGroup) group_class |= permission;
    named = named || tag == kTagUser || tag == kTagGroup;
    tags_seen |= tag;
  }
  if ((tags_seen & kBaseTags) != kBaseTags) return std::nullopt;
  // The group digit is the MASK if there is one, else the group class when entries are named, else
  // the owning group. Owner 6, group 4, a named user 7 and other 0 give 0670; a MASK of 5 makes it
  // 0650.
  return (owner << 6) | (mask.value_or(named ? group_class : group) << 3) | other;
}

int ParsePosixAccessAcl(pbrpc::AccessControlList* acl, std::string_view attribute,
                        bool is_directory, CredentialsCache& credentials) {
  return ParsePosixAcl(acl, kAccessAclType, attribute, is_directory, credentials);
}

int ParsePosixDefaultAcl(pbrpc::AccessControlList* acl, std::string_view attribute,
                         bool is_directory, CredentialsCache& credentials) {
  return ParsePosixAcl(acl, kDefaultAclType, attribute, is_directory, credentials);
}

// Appends behind what the target already holds. The two arguments must be different objects,
// because adding to a list while walking it would invalidate the iteration.
void KeepAccessEntries(pbrpc::AccessControlList* target, const pbrpc::AccessControlList& stored) {
  for (const Ace& ace : stored.entries()) {
    if ((AceFlagBits(ace) & kInheritanceFlags) == 0) *target->add_entries() = ace;
  }
  // Copied only when set: writing an unset mask as 0 would make a later read show a MASK without
  // permissions.
  if (stored.has_posix_access_mask()) target->set_posix_access_mask(stored.posix_access_mask());
}

void KeepDefaultEntries(pbrpc::AccessControlList* target,
                        const pbrpc::AccessControlList& stored) {
  for (const Ace& ace : stored.entries()) {
    if ((AceFlagBits(ace) & kInheritOnly) != 0) *target->add_entries() = ace;
  }
  if (stored.has_posix_default_mask()) {
    target->set_posix_default_mask(stored.posix_default_mask());
  }
}

int AclToPosixAcl(const pbrpc::AccessControlList& acl, int type, std::span<char> buffer,
                  bool is_directory, CredentialsCache& credentials,
                  std::string_view display_name, std::string_view tenant_id) {
  return WritePosixAcl(acl, {type, is_directory, display_name, tenant_id}, credentials, buffer);
}

int PosixAclSize(const pbrpc::AccessControlList& acl, int type, CredentialsCache& credentials,
                 std::string_view tenant_id) {
  // The file type is not known here and does not matter: it changes permission values, while the
  // length depends on which entries exist. The empty buffer selects the size query.
  return WritePosixAcl(acl, {type, true, "", tenant_id}, credentials, {});
}

void AclFromMode(uint32_t mode, pbrpc::AccessControlList* acl) {
  const bool is_directory = (mode & S_IFMT) == S_IFDIR;
  const uint32_t owner = PosixToAllowMask(static_cast<uint16_t>((mode >> 6) & 7), is_directory);
  const uint32_t group = PosixToAllowMask(static_cast<uint16_t>((mode >> 3) & 7), is_directory);
  const uint32_t other = PosixToAllowMask(static_cast<uint16_t>(mode & 7), is_directory);
  // Both sides contain the always-allowed bits, so these cancel out and never reach a DENY mask.
  // For a regular file with mode 0604 the owner lacks nothing and gets 0x1e019f, while GROUP@ is
  // allowed 0x120080 and then denied 0x9, which EVERYONE@ would otherwise grant it.
  if (const uint32_t denied = (group | other) & ~owner; denied != 0) {
    AppendAce(acl, kOwnerPrincipal, kDenyAce, 0, denied);
  }
  AppendAce(acl, kOwnerPrincipal, kAllowAce, 0, owner | kOwnerOnly);
  AppendAce(acl, kGroupPrincipal, kAllowAce, kGroupFlag, group);
  if (const uint32_t denied = other & ~group; denied != 0) {
    AppendAce(acl, kGroupPrincipal, kDenyAce, kGroupFlag, denied);
  }
  AppendAce(acl, kEveryonePrincipal, kAllowAce, kGroupFlag, other);
}

}  // namespace velmora::acls

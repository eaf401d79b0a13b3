#include "acls/acl_normalizer.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "acls/ace_helpers.h"
#include "acls/acl_vocabulary.h"

namespace velmora::acls {
namespace {

struct NamedClassPermissions {
  uint32_t allow = kAlwaysAllowed;
  uint32_t deny = 0;
};

// The permissions of the classes of one half of an ACL (the file's own
// access or what a directory passes on), evaluated entry by entry.  The
// comments use the short names OA/OD (owner allowed/denied), GA/GD (owning
// group), EA/ED (everyone), NA/ND (one named principal), UA (the named
// users' allows), CA/CD (the group class's allows and denies) and
// X = (ED | CD) without the always-allowed bits.
class AclClassState {
 public:
  explicit AclClassState(uint32_t flags) : flags_(flags) {}

  void SetMask(uint32_t mask) { mask_ = mask | kAlwaysAllowed; }
  void Evaluate(const Ace& ace);
  // Appends this half's entries; with `compute_mask`, returns the group
  // class's allows when there are named entries (the POSIX mask they need).
  std::optional<uint32_t> Emit(bool compute_mask, pbrpc::AccessControlList* out) const;
  // Nothing was allowed beyond what every class starts with.
  bool Untouched() const {
    return owner_allow_ == kOwnerAlways && group_allow_ == kAlwaysAllowed &&
           everyone_allow_ == kAlwaysAllowed && named_users_.empty() && named_groups_.empty();
  }

 private:
  uint32_t DeniedToOthers() const { return (everyone_deny_ | class_deny_) & ~kAlwaysAllowed; }
  void EvaluateNamed(NamedClassPermissions* named, bool allow, uint32_t permissions) const;
  uint32_t Masked(uint32_t allow) const { return mask_ ? allow & *mask_ : allow; }
  uint32_t MaskedAway() const { return mask_ ? everyone_allow_ & ~*mask_ : 0; }

  const uint32_t flags_;
  uint32_t owner_allow_ = kOwnerAlways;
  uint32_t owner_deny_ = 0;
  uint32_t group_allow_ = kAlwaysAllowed;
  uint32_t group_deny_ = 0;
  uint32_t everyone_allow_ = kAlwaysAllowed;
  uint32_t everyone_deny_ = 0;
  uint32_t users_allow_ = 0;
  uint32_t class_allow_ = 0;
  uint32_t class_deny_ = 0;
  bool owner_seen_ = false;
  bool group_seen_ = false;
  bool everyone_seen_ = false;
  std::optional<uint32_t> mask_;
  std::map<std::string, NamedClassPermissions> named_users_;
  std::map<std::string, NamedClassPermissions> named_groups_;
};

// A later ALLOW does not undo what earlier EVERYONE@ or group-class entries
// denied; a later DENY does not take away what EVERYONE@ was allowed before.
void AclClassState::EvaluateNamed(NamedClassPermissions* named, bool allow,
                                  uint32_t permissions) const {
  const uint32_t x = DeniedToOthers();
  if (allow) {
    // ND |= (ED | CD) & ~(NA | always); NA |= P & ~ND
    named->deny |= (everyone_deny_ | class_deny_) & ~(named->allow | kAlwaysAllowed);
    named->allow |= permissions & ~named->deny;
  } else {
    // NA |= EA & ~(ND | X); ND = (ND | (P & ~NA)) & ~always
    named->allow |= everyone_allow_ & ~(named->deny | x);
    named->deny = (named->deny | (permissions & ~named->allow)) & ~kAlwaysAllowed;
  }
}

void AclClassState::Evaluate(const Ace& ace) {
  const bool allow = ace.type() == kAllowAce;
  const uint32_t permissions = AcePermissionBits(ace);
  const uint32_t x = DeniedToOthers();
  const uint32_t others_denied = everyone_deny_ | class_deny_;
  const std::string& principal = ace.principal();
  if (principal == kOwnerPrincipal) {
    if (allow) {
      owner_deny_ = (owner_deny_ | (others_denied & ~(owner_allow_ | kAlwaysAllowed))) &
                    ~kOwnerOnly;
      owner_allow_ |= permissions & ~owner_deny_;
    } else {
      owner_allow_ |= everyone_allow_ & ~(owner_deny_ | x);
      owner_deny_ = (owner_deny_ | (permissions & ~owner_allow_)) & ~kOwnerAlways;
    }
    owner_seen_ = true;
  } else if (principal == kGroupPrincipal) {
    if (allow) {
      group_deny_ = (group_deny_ | (others_denied & ~(group_allow_ | kAlwaysAllowed))) &
                    ~kOwnerOnly;
      group_allow_ |= permissions & ~group_deny_;
      class_allow_ |= group_allow_;
    } else {
      group_allow_ |= everyone_allow_ & ~(group_deny_ | x);
      group_deny_ = (group_deny_ | (permissions & ~group_allow_)) & ~kAlwaysAllowed;
      class_deny_ |= group_deny_;
    }
    group_seen_ = true;
  } else if (principal == kEveryonePrincipal) {
    if (allow) {
      everyone_allow_ |= permissions & ~everyone_deny_;
    } else {
      everyone_deny_ = (everyone_deny_ | (permissions & ~everyone_allow_)) & ~kAlwaysAllowed;
    }
    everyone_seen_ = true;
  } else if ((AceFlagBits(ace) & kGroupFlag) != 0) {
    NamedClassPermissions& named = named_groups_[principal];
    EvaluateNamed(&named, allow, permissions);
    class_allow_ |= named.allow & ~everyone_deny_;
    class_deny_ |= named.deny & ~everyone_allow_;
  } else {
    NamedClassPermissions& named = named_users_[principal];
    EvaluateNamed(&named, allow, permissions);
    users_allow_ |= named.allow;
  }
}

std::optional<uint32_t> AclClassState::Emit(bool compute_mask,
                                            pbrpc::AccessControlList* out) const {
  const uint32_t oa = owner_allow_, od = owner_deny_;
  const uint32_t ga = group_allow_, gd = group_deny_;
  const uint32_t ea = everyone_allow_;
  const uint32_t ua = users_allow_, ca = class_allow_;
  const uint32_t x = DeniedToOthers();
  const bool defaults = flags_ == kInheritanceFlags;
  const uint32_t group_flags = flags_ | kGroupFlag;
  uint32_t mask_allow = 0;

  if (!defaults || owner_seen_) {
    // The owner is denied what it would otherwise get through the group
    // class or EVERYONE@ beyond its own entries.
    const uint32_t owner_denied =
        (ua | ca | ga | ea) &
        ((ua & ~(ea | oa)) |
         ((oa | ca | ea | ga) & (od | (x & ~oa) | (ca & ~(ea | oa))) & ~kAlwaysAllowed));
    if (owner_denied != 0) AppendAce(out, kOwnerPrincipal, kDenyAce, flags_, owner_denied);
    AppendAce(out, kOwnerPrincipal, kAllowAce, flags_, oa | (ea & ~(od | x)));
  }
  for (const auto& [name, named] : named_users_) {
    const uint32_t na = named.allow, nd = named.deny;
    const uint32_t allow = Masked(na | (ea & ~(nd | x)));
    const uint32_t deny =
        ((na | ca | ea | ga) & (nd | (x & ~na) | (ca & ~(na | ea))) & ~kAlwaysAllowed) |
        MaskedAway();
    mask_allow |= allow;
    if (deny != 0) AppendAce(out, name, kDenyAce, flags_, deny);
    AppendAce(out, name, kAllowAce, flags_, allow);
  }
  if (!defaults || group_seen_) {
    const uint32_t allow = Masked(ga | (ea & ~(gd | x)));
    mask_allow |= allow;
    AppendAce(out, kGroupPrincipal, kAllowAce, group_flags, allow);
  }
  std::vector<std::pair<const std::string*, uint32_t>> group_denies;
  for (const auto& [name, named] : named_groups_) {
    const uint32_t na = named.allow, nd = named.deny;
    const uint32_t allow = Masked(na | (ea & ~(nd | x)));
    const uint32_t deny =
        ((na | ca | ea | ga) & (nd | (x & ~na)) & ~kAlwaysAllowed) | MaskedAway();
    mask_allow |= allow;
    AppendAce(out, name, kAllowAce, group_flags, allow);
    if (deny != 0) group_denies.emplace_back(&name, deny);
  }
  const uint32_t group_denied =
      ((ga | ca | ea) & (gd | (x & ~ga)) & ~kAlwaysAllowed) | MaskedAway();
  if (group_denied != 0) AppendAce(out, kGroupPrincipal, kDenyAce, group_flags, group_denied);
  for (const auto& [name, deny] : group_denies) {
    AppendAce(out, *name, kDenyAce, group_flags, deny);
  }
  if (!defaults || everyone_seen_) {
    AppendAce(out, kEveryonePrincipal, kAllowAce, group_flags, ea);
  }
  if (compute_mask && (!named_users_.empty() || !named_groups_.empty())) return mask_allow;
  return std::nullopt;
}

// Principals that begin with "EVERYONE@" and say more take no part in the
// classes and pass through unchanged.
bool IsOpaquePrincipal(const std::string& principal) {
  return principal.size() > kEveryonePrincipal.size() &&
         std::string_view(principal).starts_with(kEveryonePrincipal);
}

enum class SavedMasks { kCompute, kApplyStored };

void Normalize(const pbrpc::AccessControlList& source, pbrpc::AccessControlList* output,
               bool is_directory, SavedMasks masks) {
  AclClassState access(0);
  AclClassState defaults(kInheritanceFlags);
  std::vector<Ace> opaque;
  std::optional<int32_t> access_mask;
  std::optional<int32_t> default_mask;
  if (masks == SavedMasks::kApplyStored) {
    if (source.has_posix_access_mask()) access_mask = source.posix_access_mask();
    if (source.has_posix_default_mask()) default_mask = source.posix_default_mask();
    if (access_mask) access.SetMask(static_cast<uint32_t>(*access_mask));
    if (default_mask) defaults.SetMask(static_cast<uint32_t>(*default_mask));
  }
  for (const Ace& ace : source.entries()) {
    if (IsOpaquePrincipal(ace.principal())) {
      opaque.push_back(ace);
      continue;
    }
    // Routed by the inheritance bits alone: an inherit-only entry is never
    // part of the file's own access, whatever other flag bits it carries.
    const uint32_t inheritance = AceFlagBits(ace) & kInheritanceFlags;
    const bool inherited = (inheritance & (kFileInherit | kDirInherit)) != 0;
    if ((inheritance & kInheritOnly) == 0) access.Evaluate(ace);
    if (inherited) defaults.Evaluate(ace);
  }

  // Everything read from `source` is in the states now: it may be `output`.
  output->clear_entries();
  if (access_mask) output->set_posix_access_mask(*access_mask);
  if (default_mask) output->set_posix_default_mask(*default_mask);
  const bool compute = masks == SavedMasks::kCompute;
  if (const std::optional<uint32_t> mask = access.Emit(compute, output)) {
    output->set_posix_access_mask(static_cast<int32_t>(*mask));
  }
  for (Ace& ace : opaque) *output->add_entries() = std::move(ace);
  if (is_directory && !defaults.Untouched()) {
    if (const std::optional<uint32_t> mask = defaults.Emit(compute, output)) {
      output->set_posix_default_mask(static_cast<int32_t>(*mask));
    }
  }
}

}  // namespace

void NormalizeNfs4Acl(const pbrpc::AccessControlList& source, pbrpc::AccessControlList* output,
                      bool is_directory) {
  Normalize(source, output, is_directory, SavedMasks::kCompute);
}

void NormalizeStoredAcl(const pbrpc::AccessControlList& source,
                        pbrpc::AccessControlList* output, bool is_directory) {
  Normalize(source, output, is_directory, SavedMasks::kApplyStored);
}

}  // namespace velmora::acls

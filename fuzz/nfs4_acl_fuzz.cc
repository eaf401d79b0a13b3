// The "system.nfs4_acl" attribute a user sets.  A refused attribute leaves
// the ACL as it was; an accepted one has no more ACEs than its bytes can
// hold, encodes into an attribute that decodes to the same entries (those
// with an empty principal left out), and normalises into a canonical form
// that never denies what every principal always holds, whose access half
// means the same (as POSIX shows it) when normalised again, and that reads
// back through the POSIX attributes at the length their size query
// announces.

#include <cstdint>
#include <string>
#include <vector>

#include "acls/ace_helpers.h"
#include "acls/acl_normalizer.h"
#include "acls/acl_vocabulary.h"
#include "acls/nfs4_acl_codec.h"
#include "acls/posix_acl_parser.h"
#include "acls/table_credentials_cache.h"
#include "fuzz/fuzz_target.h"

namespace {

using velmora::acls::Ace;

bool SameEntries(const velmora::pbrpc::AccessControlList& a,
                 const velmora::pbrpc::AccessControlList& b) {
  if (a.entries_size() != b.entries_size()) return false;
  for (int i = 0; i < a.entries_size(); ++i) {
    const Ace& x = a.entries(i);
    const Ace& y = b.entries(i);
    if (x.principal() != y.principal() || x.type() != y.type() || x.flags() != y.flags() ||
        x.permissions() != y.permissions()) {
      return false;
    }
  }
  return true;
}

// The POSIX attribute of `type` of `acl` (or its error, as text), read at
// the length its size query announced.
std::string PosixView(const velmora::pbrpc::AccessControlList& acl, int type, bool is_directory) {
  velmora::acls::TableCredentialsCache names({{"alice", 1000}}, {{"staff", 100}});
  const int size = velmora::acls::PosixAclSize(acl, type, names, "T");
  if (size <= 0) return "error " + std::to_string(size);
  std::string buffer(static_cast<size_t>(size) + 8, '\x77');
  const int written = velmora::acls::AclToPosixAcl(
      acl, type, std::span<char>(buffer.data(), static_cast<size_t>(size)), is_directory, names,
      "fuzz", "T");
  VELMORA_FUZZ_CHECK(nfs4_acl, written == size, "POSIX size query and read differ");
  VELMORA_FUZZ_CHECK(nfs4_acl, buffer.substr(buffer.size() - 8) == std::string(8, '\x77'),
                     "POSIX read wrote past its length");
  return buffer.substr(0, static_cast<size_t>(size));
}

void CheckPosixViews(const velmora::pbrpc::AccessControlList& acl, bool is_directory) {
  PosixView(acl, velmora::acls::kAccessAclType, is_directory);
  PosixView(acl, velmora::acls::kDefaultAclType, is_directory);
}

}  // namespace

VELMORA_FUZZ_TARGET(nfs4_acl) {
  const std::string attribute(reinterpret_cast<const char*>(data), size);
  velmora::pbrpc::AccessControlList acl;
  velmora::acls::AppendAce(&acl, "kept", velmora::acls::kAllowAce, 0, 1);
  if (!velmora::acls::DecodeNfs4Acl(attribute, &acl)) {
    VELMORA_FUZZ_CHECK(nfs4_acl, acl.entries_size() == 1, "a refused attribute changed the ACL");
    return 0;
  }
  acl.mutable_entries()->DeleteSubrange(0, 1);
  VELMORA_FUZZ_CHECK(nfs4_acl, static_cast<size_t>(acl.entries_size()) <= size / 16,
                     "more ACEs than bytes");

  const std::string encoded = velmora::acls::EncodeNfs4Acl(acl);
  VELMORA_FUZZ_CHECK(nfs4_acl, velmora::acls::Nfs4AclSize(acl) == encoded.size(),
                     "size query other than the attribute's length");
  velmora::pbrpc::AccessControlList decoded;
  VELMORA_FUZZ_CHECK(nfs4_acl, velmora::acls::DecodeNfs4Acl(encoded, &decoded),
                     "an encoded ACL does not decode");
  velmora::pbrpc::AccessControlList named = acl;
  for (int i = named.entries_size() - 1; i >= 0; --i) {
    if (named.entries(i).principal().empty()) named.mutable_entries()->DeleteSubrange(i, 1);
  }
  VELMORA_FUZZ_CHECK(nfs4_acl, SameEntries(decoded, named), "encode and decode disagree");

  const bool is_directory = size > 0 && (data[size - 1] & 1) != 0;
  velmora::pbrpc::AccessControlList normalized;
  velmora::acls::NormalizeNfs4Acl(acl, &normalized, is_directory);
  for (const Ace& ace : normalized.entries()) {
    const bool opaque = ace.principal().size() > velmora::acls::kEveryonePrincipal.size() &&
                        ace.principal().starts_with(velmora::acls::kEveryonePrincipal);
    if (opaque) continue;
    VELMORA_FUZZ_CHECK(nfs4_acl,
                       ace.type() == velmora::acls::kAllowAce ||
                           (velmora::acls::AcePermissionBits(ace) &
                            velmora::acls::kAlwaysAllowed) == 0,
                       "a DENY of the always-allowed bits");
    const uint32_t inheritance =
        velmora::acls::AceFlagBits(ace) & velmora::acls::kInheritanceFlags;
    VELMORA_FUZZ_CHECK(nfs4_acl, inheritance == 0 || (is_directory && inheritance == 11),
                       "inheritance flags outside the canonical two");
  }
  // The access half always writes all three special principals, so
  // normalising it again keeps what it means, as its POSIX view shows.  (The
  // default half writes a DENY GROUP@ also without an ALLOW GROUP@, which a
  // second pass completes: its default view may change.)
  velmora::pbrpc::AccessControlList again;
  velmora::acls::NormalizeNfs4Acl(normalized, &again, is_directory);
  VELMORA_FUZZ_CHECK(nfs4_acl,
                     PosixView(again, velmora::acls::kAccessAclType, is_directory) ==
                         PosixView(normalized, velmora::acls::kAccessAclType, is_directory),
                     "normalising again changed the access half's POSIX view");

  velmora::pbrpc::AccessControlList shown;
  velmora::acls::NormalizeStoredAcl(normalized, &shown, is_directory);
  CheckPosixViews(shown, is_directory);
  CheckPosixViews(acl, is_directory);
  return 0;
}

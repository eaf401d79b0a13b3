// The POSIX ACL attributes a user sets ("system.posix_acl_access" and
// "system.posix_acl_default").  The first byte chooses the ACL type (bit 0)
// and the file type (bit 1); the rest is the attribute.  A refused
// attribute leaves the ACL empty; an accepted one reads back as a
// well-formed attribute of exactly the length the size query announced,
// and reading back what was read back changes nothing.  The stored form
// also passes through the NFSv4 view.  The mode bits that setting an
// access ACL gives the file are read from every input: they are nine bits
// or none, none only for an attribute the parser refuses or one that holds
// no entries, and an accepted access ACL gives the same bits as what it
// reads back as.

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "acls/acl_normalizer.h"
#include "acls/acl_vocabulary.h"
#include "acls/nfs4_acl_codec.h"
#include "acls/posix_acl_parser.h"
#include "acls/table_credentials_cache.h"
#include "fuzz/fuzz_target.h"
#include "metadata/GlobalTypes.pb.h"

namespace {

velmora::acls::TableCredentialsCache PosixFuzzNames() {
  return velmora::acls::TableCredentialsCache({{"alice", 1000}, {"bob", 1001}},
                                              {{"staff", 100}});
}

uint32_t LittleEndianAt(const std::string& bytes, size_t offset, int width) {
  uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  }
  return value;
}

// What a POSIX ACL attribute must look like: version 2; the tags in the
// order USER_OBJ, USER, GROUP_OBJ, GROUP, MASK, OTHER with each base tag
// once, ids ascending within USER and GROUP; MASK when there are named
// entries; r, w and x bits only.
bool WellFormedPosixAcl(const std::string& attribute) {
  if (attribute.size() < 4 || (attribute.size() - 4) % 8 != 0) return false;
  if (LittleEndianAt(attribute, 0, 4) != 2) return false;
  const std::vector<uint16_t> order = {1, 2, 4, 8, 16, 32};
  size_t rank = 0;
  int base = 0;
  bool named = false;
  bool mask = false;
  uint32_t previous_id = 0;
  for (size_t offset = 4; offset < attribute.size(); offset += 8) {
    const uint16_t tag = static_cast<uint16_t>(LittleEndianAt(attribute, offset, 2));
    const uint16_t permission = static_cast<uint16_t>(LittleEndianAt(attribute, offset + 2, 2));
    const uint32_t id = LittleEndianAt(attribute, offset + 4, 4);
    size_t tag_rank = 0;
    while (tag_rank < order.size() && order[tag_rank] != tag) ++tag_rank;
    if (tag_rank == order.size() || tag_rank < rank || (permission & ~7) != 0) return false;
    const bool repeatable = tag == 2 || tag == 8;
    if (!repeatable && tag_rank == rank && offset > 4) return false;
    if (repeatable && tag_rank == rank && offset > 4 && id <= previous_id) return false;
    if (!repeatable && id != 0xffffffff) return false;
    base += tag == 1 || tag == 4 || tag == 32 ? 1 : 0;
    named = named || repeatable;
    mask = mask || tag == 16;
    rank = tag_rank;
    previous_id = id;
  }
  return base == 3 && (!named || mask);
}

// The attribute of `type` of `acl` through the size query and the read,
// or the error both agree on.
std::string ReadPosixAttribute(const velmora::pbrpc::AccessControlList& acl, int type,
                               bool is_directory, int* result) {
  auto names = PosixFuzzNames();
  const int size = velmora::acls::PosixAclSize(acl, type, names, "");
  std::string buffer(size > 0 ? static_cast<size_t>(size) + 8 : 8, '\x77');
  *result = velmora::acls::AclToPosixAcl(
      acl, type, std::span<char>(buffer.data(), size > 0 ? static_cast<size_t>(size) : 8),
      is_directory, names, "fuzz", "");
  VELMORA_FUZZ_CHECK(posix_acl, size <= 0 || *result == size, "size query and read differ");
  VELMORA_FUZZ_CHECK(posix_acl, size > 0 || *result == size, "size query and read differ");
  VELMORA_FUZZ_CHECK(posix_acl, buffer.substr(buffer.size() - 8) == std::string(8, '\x77'),
                     "written past the attribute");
  return *result > 0 ? buffer.substr(0, static_cast<size_t>(*result)) : std::string();
}

}  // namespace

VELMORA_FUZZ_TARGET(posix_acl) {
  if (size == 0) return 0;
  const int type = (data[0] & 1) != 0 ? velmora::acls::kDefaultAclType
                                      : velmora::acls::kAccessAclType;
  const bool is_directory = (data[0] & 2) != 0;
  const std::string attribute(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::optional<uint32_t> mode_bits = velmora::acls::PosixAccessAclModeBits(attribute);
  VELMORA_FUZZ_CHECK(posix_acl, !mode_bits || (*mode_bits & ~0777u) == 0, "mode bits beyond 0777");

  auto names = PosixFuzzNames();
  velmora::pbrpc::AccessControlList acl;
  const int parsed = velmora::acls::ParsePosixAcl(&acl, type, attribute, is_directory, names);
  const bool entries = attribute.size() > 4;
  VELMORA_FUZZ_CHECK(posix_acl, parsed != 0 || !entries || mode_bits.has_value(),
                     "an accepted ACL gives no mode bits");
  if (parsed != 0) {
    VELMORA_FUZZ_CHECK(posix_acl, parsed == -EINVAL || parsed == -EOPNOTSUPP, "parse error");
    VELMORA_FUZZ_CHECK(posix_acl, acl.ByteSizeLong() == 0, "a refused attribute left entries");
    return 0;
  }

  int result = 0;
  const std::string shown = ReadPosixAttribute(acl, type, is_directory, &result);
  if (result > 0) {
    VELMORA_FUZZ_CHECK(posix_acl, WellFormedPosixAcl(shown), "malformed attribute read back");
    velmora::pbrpc::AccessControlList again;
    VELMORA_FUZZ_CHECK(posix_acl,
                       velmora::acls::ParsePosixAcl(&again, type, shown, is_directory, names) == 0,
                       "what was read back is refused");
    int again_result = 0;
    VELMORA_FUZZ_CHECK(posix_acl,
                       ReadPosixAttribute(again, type, is_directory, &again_result) == shown,
                       "reading back is not stable");
    VELMORA_FUZZ_CHECK(posix_acl,
                       type != velmora::acls::kAccessAclType ||
                           velmora::acls::PosixAccessAclModeBits(shown) == mode_bits,
                       "the mode bits of what was read back differ");
  } else {
    VELMORA_FUZZ_CHECK(posix_acl, result == -ENODATA, "an accepted ACL cannot be read back");
  }
  // The other half of a freshly parsed ACL is empty.
  const int other_type = type == velmora::acls::kAccessAclType ? velmora::acls::kDefaultAclType
                                                               : velmora::acls::kAccessAclType;
  int other_result = 0;
  ReadPosixAttribute(acl, other_type, is_directory, &other_result);
  VELMORA_FUZZ_CHECK(posix_acl, other_result == -ENODATA, "the other half shows entries");

  velmora::pbrpc::AccessControlList shown_nfs4;
  velmora::acls::NormalizeStoredAcl(acl, &shown_nfs4, is_directory);
  velmora::pbrpc::AccessControlList decoded;
  VELMORA_FUZZ_CHECK(posix_acl,
                     velmora::acls::DecodeNfs4Acl(velmora::acls::EncodeNfs4Acl(shown_nfs4),
                                                  &decoded),
                     "the NFSv4 view does not decode");
  return 0;
}

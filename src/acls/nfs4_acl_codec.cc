/*
 * Translates stored ACL entries to and from a byte string of big-endian words. Decoding walks the
 * counted entries with an offset that stays within the attribute, appending as it goes, and the
 * public wrapper rolls the list back when the walk fails. Encoding runs over the list twice, first
 * to count and measure, then to write. The encoder and the size query skip entries with an empty
 * who text by the same test, which keeps the count word, the bytes and the reported length in
 * agreement.
 */
#include "acls/nfs4_acl_codec.h"

#include <cstdint>

#include "acls/ace_helpers.h"

namespace velmora::acls {
namespace {

constexpr size_t kNfs4WordSize = 4;
// Type, flag, access mask and who length.
constexpr size_t kNfs4AceHeaderSize = 16;
constexpr uint32_t kNfs4AllowedType = 0;
constexpr uint32_t kNfs4DeniedType = 1;

// Goes through unsigned char because a plain char may be signed, and a byte such as 0x80 would
// then smear ones over the higher bytes.
uint32_t ReadBigEndian32(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
         (static_cast<uint32_t>(b[2]) << 8) | static_cast<uint32_t>(b[3]);
}

void AppendBigEndian32(uint32_t value, std::string* out) {
  const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>((value >> 16) & 0xff),
                         static_cast<char>((value >> 8) & 0xff), static_cast<char>(value & 0xff)};
  out->append(bytes, sizeof(bytes));
}

// Rounds up to a multiple of 4: 5 gives 8, 8 stays 8. The 64-bit type leaves room for lengths near
// 2^32.
uint64_t PaddedToWord(uint64_t length) { return (length + 3) & ~uint64_t{3}; }

// The who text of a principal: up to its first zero byte.
std::string_view WhoText(const std::string& principal) {
  // The view points into the principal's own storage, so it must not outlive the entry or a change
  // to it.
  return std::string_view(principal.c_str());
}

bool DecodeAces(std::string_view attribute, pbrpc::AccessControlList* acl) {
  const uint32_t count = ReadBigEndian32(attribute.data());
  size_t offset = kNfs4WordSize;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t left = attribute.size() - offset;
    // Guarantees that the four header words can be read. It also ends the loop early under a huge
    // count, since each round uses up at least 16 bytes.
    if (left <= kNfs4AceHeaderSize) return false;
    const char* ace = attribute.data() + offset;
    const uint32_t type = ReadBigEndian32(ace);
    const uint32_t flags = ReadBigEndian32(ace + 4);
    const uint32_t permissions = ReadBigEndian32(ace + 8);
    const uint32_t who_length = ReadBigEndian32(ace + 12);
    // Compared before rounding and in 64 bits: a length near 2^32 must not
    // wrap into a small one and send the read far past the attribute.
    if (uint64_t{who_length} > left - kNfs4AceHeaderSize) return false;
    const uint64_t ace_size = kNfs4AceHeaderSize + PaddedToWord(who_length);
    if (ace_size > left) return false;
    if (type != kNfs4AllowedType && type != kNfs4DeniedType) return false;
    const std::string_view who(ace + kNfs4AceHeaderSize, who_length);
    AppendAce(acl, who.substr(0, who.find('\0')),
              type == kNfs4AllowedType ? kAllowAce : kDenyAce, flags, permissions);
    // ace_size was checked against left, so offset never passes the end and the subtraction at the
    // top of the loop cannot wrap.
    offset += static_cast<size_t>(ace_size);
  }
  return true;
}

}  // namespace

bool DecodeNfs4Acl(std::string_view attribute, pbrpc::AccessControlList* acl) {
  if (acl == nullptr || attribute.size() < kNfs4WordSize) return false;
  // Entries the caller already had come before this index and survive a failed decode.
  const int kept = acl->entries_size();
  if (DecodeAces(attribute, acl)) return true;
  acl->mutable_entries()->DeleteSubrange(kept, acl->entries_size() - kept);
  return false;
}

std::string EncodeNfs4Acl(const pbrpc::AccessControlList& acl) {
  uint64_t length = kNfs4WordSize;
  uint32_t count = 0;
  for (const Ace& ace : acl.entries()) {
    const size_t who_length = WhoText(ace.principal()).size();
    if (who_length == 0) continue;
    length += kNfs4AceHeaderSize + PaddedToWord(who_length);
    ++count;
  }
  std::string out;
  out.reserve(static_cast<size_t>(length));
  AppendBigEndian32(count, &out);
  for (const Ace& ace : acl.entries()) {
    const std::string_view who = WhoText(ace.principal());
    if (who.empty()) continue;
    // Whatever is not ALLOW goes out as denied.
    AppendBigEndian32(ace.type() == kAllowAce ? kNfs4AllowedType : kNfs4DeniedType, &out);
    AppendBigEndian32(AceFlagBits(ace), &out);
    AppendBigEndian32(AcePermissionBits(ace), &out);
    // A message field holds less than 2 GiB, so the length fits its word.
    AppendBigEndian32(static_cast<uint32_t>(who.size()), &out);
    out.append(who);
    out.append(static_cast<size_t>(PaddedToWord(who.size()) - who.size()), '\0');
  }
  return out;
}

size_t Nfs4AclSize(const pbrpc::AccessControlList& acl) {
  size_t length = kNfs4WordSize;
  for (const Ace& ace : acl.entries()) {
    const size_t who_length = WhoText(ace.principal()).size();
    // Left out by the encoder, so not counted here either.
    if (who_length == 0) continue;
    length += kNfs4AceHeaderSize + static_cast<size_t>(PaddedToWord(who_length));
  }
  return length;
}

}  // namespace velmora::acls

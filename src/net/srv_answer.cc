/*
 * Walks a DNS message with a single cursor: the header gives the record counts, the questions are
 * skipped, and each answer record is then read in turn. Every advance is preceded by a check
 * against the end of the message. A bad header or question gives an empty list, while a bad answer
 * record ends the loop and keeps the targets already collected.
 */
#include "net/srv_answer.h"

#include <arpa/nameser.h>
#include <resolv.h>

#include <cstdint>

#include "util/logging.h"

namespace velmora {
namespace {

constexpr size_t kDnsHeaderSize = 12;
// Type, class, time to live and data length after a record's owner name.
constexpr size_t kRecordFixedSize = 10;
// Priority, weight and port before an SRV record's target name.
constexpr size_t kSrvFixedSize = 6;
constexpr uint16_t kSrvRecordType = 33;

// The caller must have checked that two bytes are readable. Bytes 0x1E 0xB5 give 0x1EB5, which is
// 7861.
uint16_t ReadBigEndian16(const unsigned char* bytes) {
  return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

}  // namespace

std::vector<std::string> ParseSrvAnswer(const unsigned char* answer, size_t length) {
  std::vector<std::string> targets;
  if (length < kDnsHeaderSize) {
    LOG(ERROR) << "Invalid SRV response";
    return targets;
  }
  const unsigned char* const end = answer + length;
  const int questions = ReadBigEndian16(answer + 4);
  const int answers = ReadBigEndian16(answer + 6);
  const unsigned char* position = answer + kDnsHeaderSize;

  for (int i = 0; i < questions; ++i) {
    const int name_length = dn_skipname(position, end);
    // The 4 bytes are the question's type and class. The sign test is needed because a failed skip
    // of -1 would turn into 3 in the unsigned sum and could pass the size check.
    if (name_length < 0 || static_cast<size_t>(end - position) < name_length + 4u) {
      LOG(ERROR) << "Invalid SRV response";
      return targets;
    }
    position += name_length + 4;
  }

  // The count is only the message's claim, so a message that ends exactly after a record stops the
  // loop without an error.
  for (int i = 0; i < answers && position < end; ++i) {
    char owner[256];
    // Compression pointers are offsets from the start of the message, so the whole answer is
    // passed. The result is the number of bytes used at `position`, 2 for a bare pointer, not the
    // length of the expanded name.
    const int owner_length = dn_expand(answer, end, position, owner, sizeof(owner));
    if (owner_length < 0) {
      LOG(ERROR) << "Could not expand (first) SRV record host";
      break;
    }
    position += owner_length;
    if (static_cast<size_t>(end - position) < kRecordFixedSize) {
      LOG(ERROR) << "Invalid SRV response";
      break;
    }
    const uint16_t type = ReadBigEndian16(position);
    const uint16_t data_length = ReadBigEndian16(position + 8);
    const unsigned char* const data = position + kRecordFixedSize;
    if (static_cast<size_t>(end - data) < data_length) {
      LOG(ERROR) << "Invalid SRV response";
      break;
    }
    // Moving on before the type is looked at lets both `continue`s below land on the next record.
    position = data + data_length;
    if (type != kSrvRecordType) {
      LOG(ERROR) << "Found entry, but not of type SRV record " << owner << " " << type;
      continue;
    }
    char target[256];
    // The record's own end is the limit here, so a target cannot run into the next record, while
    // pointers back to earlier names still resolve.
    if (data_length < kSrvFixedSize ||
        dn_expand(answer, data + data_length, data + kSrvFixedSize, target, sizeof(target)) < 0) {
      LOG(ERROR) << "Could not expand (second) SRV record host";
      break;
    }
    // dn_expand writes the root name as an empty string.
    if (target[0] == '\0') {
      // The root as target says the service is decidedly not offered at
      // this name: there is no host to connect to.
      LOG(WARNING) << "SRV record " << owner << " names no host";
      continue;
    }
    targets.push_back(std::string(target) + ":" + std::to_string(ReadBigEndian16(data + 4)));
  }
  return targets;
}

}  // namespace velmora

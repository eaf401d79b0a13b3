/*
 * Checks the ping's wire format and token text without opening a socket. The framing test builds
 * the expected record by hand, with a separate CRC-32C, and compares it byte for byte with the
 * serializer's output. The parsing test damages copies of one good answer and expects each to be
 * dropped, while the token test covers both making tokens and reading the time back.
 */
#include "net/ping_datagram.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/global_buffer_pool.h"
#include "tests/cluster/ping_responder.h"
#include "tests/support/wire_bytes.h"

namespace velmora::rpc {
namespace {

using testing_support::Bytes;
using testing_support::Hex;

// CRC-32C bit by bit (reflected polynomial 0x82F63B78), apart from the
// checksum code the framing uses.
uint32_t BitwiseCrc32c(const std::string& bytes) {
  // The register starts as all ones and is complemented at the end, so an empty input gives 0.
  uint32_t crc = 0xFFFFFFFF;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) {
      // The reflected form works from the lowest bit: a 1 shifted out folds the polynomial back
      // in.
      crc = (crc & 1) != 0 ? (crc >> 1) ^ 0x82F63B78 : crc >> 1;
    }
  }
  return ~crc;
}

// Builds the 6-byte prefix of a section. The bytes D5 29 are the varint 5333, which is field 666
// shifted left by 3 plus wire type 5 (fixed 32-bit); the checksum follows, lowest byte first.
std::string ChecksumField(const std::string& section) {
  const uint32_t crc = BitwiseCrc32c(section);
  return Bytes({0xD5, 0x29, static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)});
}

TEST(PingDatagramTest, FramesThePingAsAWholeRequestRecord) {
  ScopedGlobalBufferPool pool(ScopedGlobalBufferPool::kHeapAllocator);
  const std::string token = "10.0.0.1-32640;123;00000000000000ff";
  // The message below writes this length as a literal byte, so a changed token needs that byte and
  // the marker's sum changed too.
  ASSERT_EQ(token.size(), 35u);
  // Call id 2, RPC_REQUEST, request header {interface 10001, procedure 1,
  // priority 0, request id 0}: 23 bytes, so the header section is 29.
  const std::string header = Bytes({0x0D, 0x02, 0x00, 0x00, 0x00, 0x10, 0x00, 0x1A,
                                    0x0E, 0x0D, 0x11, 0x27, 0x00, 0x00, 0x15, 0x01,
                                    0x00, 0x00, 0x00, 0x40, 0x00, 0x58, 0x00});
  // local_timestamp_ms present with 0, then the token; no respond_to_port.
  const std::string message = Bytes({0x08, 0x00, 0x12, 35}) + token;
  // Lengths are big-endian and include each section's 6-byte checksum prefix. The message has 4
  // bytes of tags and lengths plus the 35-byte token, 39 in all, so its section is 45 and the
  // whole record 12 + 29 + 45 = 86 bytes.
  const std::string marker =
      Bytes({0x00, 0x00, 0x00, 29, 0x00, 0x00, 0x00, 6 + 39, 0x00, 0x00, 0x00, 0x00});
  const std::string expected =
      marker + ChecksumField(header) + header + ChecksumField(message) + message;

  auto buffer = std::make_unique<char[]>(kPingBufferSize);
  const size_t length = SerializePingDatagram(token, 2, buffer.get());
  EXPECT_EQ(Hex(std::string(buffer.get(), length)), Hex(expected));
}

TEST(PingDatagramTest, ReadsOnlyWholeSuccessAnswers) {
  const std::string token = "127.0.0.1-7000;5;0123456789abcdef";
  const std::string good = testcluster::PingAnswerRecord(token, 1234);
  std::string huge_header = good;
  // The top byte is left alone, so a header length that was below 2^24 becomes 16777215, far more
  // than the datagram holds.
  huge_header[1] = huge_header[2] = huge_header[3] = '\xFF';
  std::string huge_message = good;
  // A message length of 4294967295 added in 32 bits would wrap to the header length plus 11 and
  // pass the bounds check; the 64-bit sum rejects it.
  huge_message[4] = huge_message[5] = huge_message[6] = huge_message[7] = '\xFF';
  std::string bad_header = good;
  // Skips the 12-byte marker and the 6-byte checksum prefix to reach the first tag of the header.
  bad_header[12 + 6] = '\x07';  // a wire type that does not exist
  struct Case {
    const char* name;
    std::string datagram;
    std::optional<int64_t> start_ms;  // nothing: dropped
  };
  // The marker's lengths must fit in the bytes received but need not use them up: one missing byte
  // drops the answer, while three extra bytes are ignored.
  const Case cases[] = {
      {"whole success answer", good, 1234},
      {"answer without its last byte", good.substr(0, good.size() - 1), std::nullopt},
      {"marker alone", good.substr(0, 12), std::nullopt},
      {"shorter than a marker", good.substr(0, 11), std::nullopt},
      {"header length beyond the datagram", huge_header, std::nullopt},
      {"lengths that overflow 32 bits", huge_message, std::nullopt},
      {"header that does not parse", bad_header, std::nullopt},
      {"error record", testcluster::PingAnswerRecord(token, 1234, 1, false), std::nullopt},
      {"trailing bytes after the record", good + "xyz", 1234},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<PingAnswer> answer = ParsePingAnswer(c.datagram.data(), c.datagram.size());
    // Asserted first, so the start time is dereferenced below only when both sides hold a value.
    ASSERT_EQ(answer.has_value(), c.start_ms.has_value());
    if (answer) {
      EXPECT_EQ(answer->token, token);
      EXPECT_EQ(answer->service_start_ms, *c.start_ms);
    }
  }
}

TEST(PingDatagramTest, TokensCarryEndpointTimeAndNonce) {
  EXPECT_EQ(MakePingToken("10.1.2.3", 32640, 987654321, 0x1234abcd),
            "10.1.2.3-32640;987654321;000000001234abcd");
  // Colons in an IPv6 host and a negative time are harmless, as only semicolons separate the
  // parts.
  EXPECT_EQ(MakePingToken("::1", 1, -1, ~uint64_t{0}), "::1-1;-1;ffffffffffffffff");
  EXPECT_NE(MakePingNonce(), MakePingNonce());

  struct Case {
    const char* token;
    PingTokenStatus status;
    int64_t sent_ns;
  };
  // The third part is not inspected, so "00" passes as a nonce. The bad times each fail
  // differently: "12x" stops before the end, an empty part has no digits, std::from_chars takes no
  // plus sign, and twenty nines exceed 64 bits.
  const Case cases[] = {
      {"10.1.2.3-32640;987654321;000000001234abcd", PingTokenStatus::kValid, 987654321},
      {"::1-1;-5;00", PingTokenStatus::kValid, -5},
      {"10.1.2.3-32640;987654321", PingTokenStatus::kMalformed, 0},
      {"no separator", PingTokenStatus::kMalformed, 0},
      {"a;1;b;c", PingTokenStatus::kMalformed, 0},
      {"", PingTokenStatus::kMalformed, 0},
      {"h-1;12x;00", PingTokenStatus::kBadTime, 0},
      {"h-1;;00", PingTokenStatus::kBadTime, 0},
      {"h-1;+7;00", PingTokenStatus::kBadTime, 0},
      {"h-1;99999999999999999999;00", PingTokenStatus::kBadTime, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    int64_t sent_ns = 0;
    EXPECT_EQ(ParsePingTokenTime(c.token, &sent_ns), c.status);
    if (c.status == PingTokenStatus::kValid) {
      EXPECT_EQ(sent_ns, c.sent_ns);
    }
  }
}

}  // namespace
}  // namespace velmora::rpc

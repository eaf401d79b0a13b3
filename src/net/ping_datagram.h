#pragma once

// The service ping's datagrams and tokens, apart from any socket.
//
// A ping is one UDP datagram holding a whole request record of the service
// ping (interface 10001, procedure 1): the 12-byte marker, the checksummed
// RPC header and the checksummed ServicePingRequest, no data.  The answer is
// a success record whose ServicePingResponse echoes the ping's token.
//
// The token names the pinged endpoint and the steady-clock time of sending,
// and ends with a random part that nobody but the pinging process knows, so
// that an answer cannot be made up without having seen the ping:
//
//   <host>-<port>;<steady ns>;<16 hex digits>
//
// Thread safety: plain functions over their arguments.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace velmora::rpc {

inline constexpr uint32_t kServicePingInterfaceId = 10001;
inline constexpr uint32_t kServicePingProcId = 1;
// Both datagram buffers of the ping client; a ping must stay below it.
inline constexpr size_t kPingBufferSize = 65536;

// Frames the ping for `token` with `call_id` into `buffer` (kPingBufferSize
// bytes) and returns its length.  Needs the global buffer pool; a framing
// that fails or does not fit is a programming error (fatal).
size_t SerializePingDatagram(const std::string& token, uint32_t call_id, char* buffer);

struct PingAnswer {
  std::string token;
  // 0 when the answer does not carry it.
  int64_t service_start_ms = 0;
};

// Reads an answer datagram of `size` bytes: nothing when it is shorter than a
// marker, when the marker's header and message lengths reach beyond the
// bytes received, when a section does not parse or when the record is not a
// success.  The checksum prefixes are not verified.
std::optional<PingAnswer> ParsePingAnswer(const char* data, size_t size);

// "<host>-<port>;<sent_ns>;<nonce as 16 lower-case hex digits>".
std::string MakePingToken(const std::string& host, uint16_t port, int64_t sent_ns,
                          uint64_t nonce);

enum class PingTokenStatus { kValid, kMalformed, kBadTime };

// The send time a token carries (in *sent_ns), or why it carries none:
// kMalformed unless the token has exactly three ';'-separated parts,
// kBadTime when the second is not a signed 64-bit decimal number.
PingTokenStatus ParsePingTokenTime(const std::string& token, int64_t* sent_ns);

// 64 random bits from the system's cryptographic generator.
uint64_t MakePingNonce();

}  // namespace velmora::rpc

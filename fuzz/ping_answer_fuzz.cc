// Service ping answers as they arrive from the network: reading never trusts
// the marker's lengths beyond the bytes received, and the token time parser
// accepts only the three-part form.

#include <string>

#include "fuzz/fuzz_target.h"
#include "net/ping_datagram.h"
#include "net/record_marker.h"

VELMORA_FUZZ_TARGET(ping_answer) {
  using velmora::rpc::ParsePingAnswer;
  using velmora::rpc::ParsePingTokenTime;
  using velmora::rpc::PingTokenStatus;
  const char* bytes = reinterpret_cast<const char*>(data);
  const auto answer = ParsePingAnswer(bytes, size);
  if (answer) {
    const velmora::rpc::RecordMarker marker(bytes);
    VELMORA_FUZZ_CHECK(ping_answer,
                       12 + uint64_t{marker.header_len()} + marker.message_len() <= size,
                       marker.ToString());
  }
  const std::string token = answer ? answer->token : std::string(bytes, size);
  int64_t sent_ns = 0;
  if (ParsePingTokenTime(token, &sent_ns) == PingTokenStatus::kValid) {
    size_t separators = 0;
    for (char c : token) separators += c == ';' ? 1 : 0;
    VELMORA_FUZZ_CHECK(ping_answer, separators == 2, token);
  }
  return 0;
}

// DNS answers to the registry's SRV query: whatever the bytes, the walk
// stays within the answer (it is read from a heap copy of exactly its size,
// so a read past it is a finding), yields at most one target per answer
// record the header announces, and every target is a printable host name
// (the expansion escapes every other byte) of at most 254 bytes, ':' and a
// decimal port below 65536.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "net/srv_answer.h"

namespace {

void CheckSrvTarget(const std::string& target) {
  const size_t colon = target.rfind(':');
  VELMORA_FUZZ_CHECK(srv_answer, colon != std::string::npos && colon > 0, target);
  const std::string host = target.substr(0, colon);
  const std::string port = target.substr(colon + 1);
  VELMORA_FUZZ_CHECK(srv_answer, host.size() <= 254, target);
  for (const char c : host) {
    VELMORA_FUZZ_CHECK(srv_answer, c > ' ' && c < 0x7f, target);
  }
  VELMORA_FUZZ_CHECK(srv_answer, !port.empty() && port.size() <= 5, target);
  uint32_t value = 0;
  for (const char c : port) {
    VELMORA_FUZZ_CHECK(srv_answer, c >= '0' && c <= '9', target);
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  VELMORA_FUZZ_CHECK(srv_answer, value <= 65535 && std::to_string(value) == port, target);
}

}  // namespace

VELMORA_FUZZ_TARGET(srv_answer) {
  const std::vector<unsigned char> answer(data, data + size);
  const std::vector<std::string> targets = velmora::ParseSrvAnswer(answer.data(), answer.size());
  const size_t announced = size >= 12 ? size_t{answer[6]} << 8 | answer[7] : 0;
  VELMORA_FUZZ_CHECK(srv_answer, targets.size() <= announced,
                     std::to_string(targets.size()) + " targets of " + std::to_string(announced));
  for (const std::string& target : targets) CheckSrvTarget(target);
  return 0;
}

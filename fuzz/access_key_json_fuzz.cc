// The access-key attribute a local user sets (a JSON object with the key id
// and its secret): any value is parsed or refused with an error, and no log
// line shows the secret or the value it came in.

#include <nlohmann/json.hpp>

#include <string>

#include "base/exceptions.h"
#include "fuzz/fuzz_target.h"
#include "rpc/access_key_repository.h"
#include "tests/support/log_capture.h"

namespace {

// Shorter texts turn up in log lines by chance (a prefix, a word).
constexpr size_t kShortestLeakChecked = 16;

std::string SecretMemberOf(const std::string& value) {
  const nlohmann::json json = nlohmann::json::parse(value, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) {
    return "";
  }
  const auto secret = json.find("access_key_secret");
  const auto key_id = json.find("access_key_id");
  if (secret == json.end() || !secret->is_string()) {
    return "";
  }
  const std::string text = secret->get<std::string>();
  // The key id is logged on purpose; a secret inside it is not a leak.
  if (key_id != json.end() && key_id->is_string() &&
      key_id->get<std::string>().find(text) != std::string::npos) {
    return "";
  }
  return text;
}

}  // namespace

VELMORA_FUZZ_TARGET(access_key_json) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  velmora::ScopedLogCapture capture;
  try {
    velmora::ParseAccessKeyJson(value);
  } catch (const velmora::PosixErrorException&) {
  } catch (const nlohmann::json::exception&) {
  }
  const std::string secret = SecretMemberOf(value);
  if (secret.size() >= kShortestLeakChecked) {
    VELMORA_FUZZ_CHECK(access_key_json, !capture.Contains(secret), "a log line shows the secret");
  }
  // The whole value, when it is an attribute with a secret in it (log texts
  // of their own are no JSON objects, so they cannot match by chance).
  if (value.size() >= kShortestLeakChecked && value.find('{') != std::string::npos &&
      value.find("access_key_secret") != std::string::npos) {
    VELMORA_FUZZ_CHECK(access_key_json, !capture.Contains(value), "a log line shows the value");
  }
  return 0;
}

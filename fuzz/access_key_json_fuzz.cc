// The access-key attribute a local user sets (a JSON object with the key id
// and its secret): any value is parsed or refused with an error, and no log
// line shows the secret or the value it came in.

#include "base/json.h"

#include <optional>
#include <string>

#include "base/exceptions.h"
#include "fuzz/fuzz_target.h"
#include "rpc/access_key_repository.h"
#include "tests/support/log_capture.h"

namespace {

// Shorter texts turn up in log lines by chance (a prefix, a word).
constexpr size_t kShortestLeakChecked = 16;
constexpr size_t kAccessKeyFuzzSecretLength = 40;

// The value's secret member, when it is an object with a string secret.
std::optional<std::string> AccessKeyFuzzSecretOf(const nlohmann::json& json) {
  if (!json.is_object()) {
    return std::nullopt;
  }
  const auto secret = json.find("access_key_secret");
  if (secret == json.end() || !secret->is_string()) {
    return std::nullopt;
  }
  return secret->get<std::string>();
}

bool IsAccessKeyFuzzSecretCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '+' || c == '/';
}

// A secret other than `secret`, of its length, that the parser accepts or
// refuses just as it does `secret`: the parse then takes the same path and
// logs the same lines, save what comes from the secret itself.
std::string OtherAccessKeyFuzzSecret(const std::string& secret) {
  bool valid = secret.size() == kAccessKeyFuzzSecretLength;
  for (char c : secret) {
    valid = valid && IsAccessKeyFuzzSecretCharacter(c);
  }
  // A refused secret of the right length keeps a refused character.
  const char filler = !valid && secret.size() == kAccessKeyFuzzSecretLength ? '!' : 'Q';
  std::string other(secret.size(), filler);
  if (other == secret) {
    other.assign(secret.size(), filler == '!' ? '#' : 'R');
  }
  return other;
}

// Runs the parse over `value` and returns how often `text` shows in the
// lines it logs.
size_t AccessKeyFuzzLogCount(const std::string& value, const std::string& text,
                             bool* value_logged) {
  velmora::ScopedLogCapture capture;
  try {
    velmora::ParseAccessKeyJson(value);
  } catch (const velmora::PosixErrorException&) {
  } catch (const nlohmann::json::exception&) {
  }
  size_t count = 0;
  for (const std::string& line : capture.lines()) {
    for (size_t at = line.find(text); !text.empty() && at != std::string::npos;
         at = line.find(text, at + 1)) {
      ++count;
    }
    if (value_logged != nullptr && line.find(value) != std::string::npos) {
      *value_logged = true;
    }
  }
  return count;
}

}  // namespace

VELMORA_FUZZ_TARGET(access_key_json) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  nlohmann::json json = nlohmann::json::parse(value, nullptr, /*allow_exceptions=*/false);
  const std::optional<std::string> secret = AccessKeyFuzzSecretOf(json);
  const std::string checked = secret.has_value() && secret->size() >= kShortestLeakChecked
                                  ? *secret
                                  : std::string();
  bool value_logged = false;
  const size_t shown = AccessKeyFuzzLogCount(value, checked, &value_logged);
  if (shown > 0) {
    // The text may be the log's own (a message, the key id, another member)
    // rather than the secret's: the same attribute with another secret logs
    // it as often.  Only what the secret adds is a leak.
    json["access_key_secret"] = OtherAccessKeyFuzzSecret(*secret);
    const std::string replaced = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    VELMORA_FUZZ_CHECK(access_key_json,
                       shown <= AccessKeyFuzzLogCount(replaced, checked, nullptr),
                       "a log line shows the secret");
  }
  // The whole value, when it is an attribute with a secret in it (log texts
  // of their own are no JSON objects, so they cannot match by chance).
  if (value.size() >= kShortestLeakChecked && value.find('{') != std::string::npos &&
      value.find("access_key_secret") != std::string::npos) {
    VELMORA_FUZZ_CHECK(access_key_json, !value_logged, "a log line shows the value");
  }
  return 0;
}

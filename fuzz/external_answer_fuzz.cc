// The readers of an external object store's answers: any text gives a
// length within 63 bits that agrees with the plain decimal reading, a range
// start only where "bytes <first>-" is written, an error text only in its
// one form, and a bucket URL shown without query or user information.

#include <cctype>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "file/external_answer.h"
#include "fuzz/fuzz_target.h"

namespace {

// The decimal reading of a length: white space, an optional '+', digits.
std::optional<int64_t> PlainLengthReading(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  const size_t first = i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == first) return std::nullopt;
  std::string digits = text.substr(first, i - first);
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
  // Within 63 bits: compared as text, since the number may not fit.
  const std::string largest = std::to_string(INT64_MAX);
  if (digits.size() > largest.size() || (digits.size() == largest.size() && digits > largest)) return std::nullopt;
  return std::stoll(digits);
}

}  // namespace

VELMORA_FUZZ_TARGET(external_answer) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::optional<int64_t> length = velmora::ParseContentLength(text);
  VELMORA_FUZZ_CHECK(external_answer, length == PlainLengthReading(text),
                     "a content-length reads as its decimal digits, within 63 bits");

  const std::optional<int64_t> start = velmora::ContentRangeStart(text);
  if (start.has_value()) {
    VELMORA_FUZZ_CHECK(external_answer, *start >= 0, "a range starts at a byte of the object");
    VELMORA_FUZZ_CHECK(external_answer, text.find(std::to_string(*start) + "-") != std::string::npos,
                       "the start is written in the answer");
  }

  const std::string error = velmora::ParseExternalLocationError(text);
  VELMORA_FUZZ_CHECK(external_answer, error.empty() || error.rfind(" error code: ", 0) == 0,
                     "an error text has one form");

  const std::string shown = velmora::BucketUrlForDisplay(text);
  VELMORA_FUZZ_CHECK(external_answer, shown.find('?') == std::string::npos, "no query is shown");
  const size_t scheme = shown.find("://");
  const size_t host = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t at = shown.find('@', host);
  const size_t slash = shown.find('/', host);
  VELMORA_FUZZ_CHECK(external_answer, at == std::string::npos || (slash != std::string::npos && at > slash),
                     "no user information is shown");
  return 0;
}

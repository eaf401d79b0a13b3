#include "base/global_file_id.h"

#include <cerrno>
#include <limits>

#include "base/exceptions.h"
#include "util/logging.h"

namespace velmora {
namespace {

[[noreturn]] void ThrowInvalidGlobalFileId(const std::string& text) {
  const std::string message = "Not a valid global file id: " + text;
  LOG(ERROR) << message;
  throw PosixErrorException(message, EIO);
}

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// The white space the C library skips before a number.
bool IsLeadingSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

GlobalFileId ExtractGlobalFileId(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) {
    ThrowInvalidGlobalFileId(text);
  }
  size_t pos = colon + 1;
  while (pos < text.size() && IsLeadingSpace(text[pos])) {
    ++pos;
  }
  // The C library would accept a minus sign and hand back the negated value
  // wrapped into the unsigned range, which as a file id names another file.
  if (pos < text.size() && text[pos] == '+') {
    ++pos;
  }
  if (pos == text.size() || !IsDecimalDigit(text[pos])) {
    ThrowInvalidGlobalFileId(text);
  }
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t value = 0;
  for (; pos < text.size() && IsDecimalDigit(text[pos]); ++pos) {
    const uint64_t digit = static_cast<uint64_t>(text[pos] - '0');
    if (value > (kLimit - digit) / 10) {
      ThrowInvalidGlobalFileId(text);
    }
    value = value * 10 + digit;
  }
  return GlobalFileId{text.substr(0, colon), static_cast<int64_t>(value)};
}

int64_t ParseGlobalFileId(const std::string& text) { return ExtractGlobalFileId(text).file_id; }

}  // namespace velmora

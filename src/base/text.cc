/*
 * Takes text apart, puts it together and renders sizes, durations, times and raw bytes as text.
 * The formatters narrow down to shared workers: byte sizes are looked up in kByteUnits and printed
 * by FormatScaled, while seconds and milliseconds are first converted to nanoseconds.
 * EscapeJsonString runs ReplaceInvalidUtf8 before it escapes, so its loop sees well-formed UTF-8.
 * Bad input is reported in two ways: SplitKeyValue, ParseSizeWithSuffix and Base64Encode throw,
 * whereas ParseDecimalId returns an empty optional.
 */
#include "base/text.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>

#include <cctype>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace velmora {

// Cuts at each match from left to right and then adds whatever follows the last one. "a,,b" with
// separator "," gives "a" and "b", or "a", "" and "b" when skip_empty is false.
std::vector<std::string> SplitString(const std::string& text, const char* separator,
                                     bool skip_empty) {
  std::vector<std::string> pieces;
  if (text.empty()) {
    return pieces;
  }
  const std::string sep(separator);
  // An empty separator matches at every position without moving start forward, so the loop below
  // would not end. The whole text becomes the one piece instead.
  if (sep.empty()) {
    pieces.push_back(text);
    return pieces;
  }
  size_t start = 0;
  size_t pos;
  while ((pos = text.find(sep, start)) != std::string::npos) {
    if (!(pos == start && skip_empty)) {
      pieces.push_back(text.substr(start, pos - start));
    }
    start = pos + sep.size();
  }
  // start equals the text size here when the text ends with a separator. The piece after it is
  // then empty: "a," gives a second piece "" unless skip_empty is set.
  if (!(skip_empty && start == text.size())) {
    pieces.push_back(text.substr(start));
  }
  return pieces;
}

// The first '=' divides the text, so a value may contain more of them: "a=b=c" gives ("a", "b=c").
std::pair<std::string, std::string> SplitKeyValue(const std::string& text) {
  const size_t eq = text.find('=');
  if (eq == 0) {
    throw std::invalid_argument("No key found in: " + text);
  }
  if (eq == std::string::npos) {
    return {TrimWhitespace(text), ""};
  }
  return {TrimWhitespace(text.substr(0, eq)), TrimWhitespace(text.substr(eq + 1))};
}

// Walks the text one sequence at a time, copying complete sequences and putting one U+FFFD in
// place of each broken part. ASCII bytes take the short path at the top of the loop.
std::string ReplaceInvalidUtf8(const std::string& text) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out += text[i++];
      continue;
    }
    // Length of the sequence and the range of its second byte, which rules
    // out overlong forms, surrogates and code points above U+10FFFF.
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    }
    // Counts the bytes accepted so far, the lead included. It stays 0 when the lead byte cannot
    // start a sequence, which leaves length at 0.
    size_t valid = length == 0 ? 0 : 1;
    while (valid > 0 && valid < length && i + valid < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + valid]);
      // Only the second byte has a lead-dependent range; later ones are plain continuation bytes.
      // For ED A0 80, a surrogate, high is 9F, so A0 is refused and valid stays 1.
      if (next < (valid == 1 ? low : 0x80) || next > (valid == 1 ? high : 0xBF)) {
        break;
      }
      ++valid;
    }
    if (length != 0 && valid == length) {
      out.append(text, i, length);
      i += length;
    } else {
      out += kReplacement;
      // Skips just the accepted bytes, so the byte that broke the sequence is examined again as a
      // possible lead. E2 82 41 gives one U+FFFD for the first two bytes and then keeps the "A". A
      // bad lead still advances by 1, or the loop would stall.
      i += valid == 0 ? 1 : valid;
    }
  }
  return out;
}

std::string TrimWhitespace(const std::string& text) {
  static const char* const kBlanks = " \t\n";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) {
    return "";
  }
  // Cannot be npos, because a non-blank character was found above.
  const size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  // An empty pattern is found at every position, so the loop would keep inserting without reaching
  // an end.
  if (from.empty()) {
    return text;
  }
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Continues behind the inserted text. Replacing "a" with "aa" would otherwise find its own
    // output again and not end.
    pos += to.size();
  }
  return text;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) {
    return false;
  }
  return strncmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  // Keeps the pointer arithmetic below inside the text: a longer suffix would put the start of the
  // comparison before its first byte.
  if (text.size() < suffix.size()) {
    return false;
  }
  return strncmp(text.c_str() + text.size() - suffix.size(), suffix.c_str(), suffix.size()) ==
         0;
}

std::string JoinStrings(const std::vector<std::string>& items, const char* separator) {
  std::string result;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      result += separator;
    }
    result += items[i];
  }
  return result;
}

std::string JoinStrings(std::vector<std::string> items, char separator) {
  const char sep[2] = {separator, '\0'};
  // sep decays to const char*, which selects the overload above and not this function again.
  return JoinStrings(items, sep);
}

std::string JoinIntegers(const std::vector<int32_t>& items, const char* separator) {
  std::string result;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      result += separator;
    }
    result += std::to_string(items[i]);
  }
  return result;
}

std::optional<int64_t> ParseDecimalId(std::string_view text) {
  // from_chars takes a leading '-' for a signed type: only digits start an id.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // Overflow is reported through error, and stop shows where reading ended. "12a" stops before the
  // "a" and is refused, as is 9223372036854775808, one more than int64 holds. Leading zeros are
  // accepted: "007" gives 7.
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

int64_t ParseSizeWithSuffix(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so a value left by an
  // earlier call would look like a failure.
  errno = 0;
  const double number = strtod(begin, &end);
  if (end == begin) {
    throw std::invalid_argument("Invalid size: \"" + text + "\" does not start with a number");
  }
  // ERANGE catches numbers such as "1e999". The isfinite test is needed as well because strtod
  // accepts the words "inf" and "nan" without a range error.
  if (errno == ERANGE || !std::isfinite(number)) {
    throw std::out_of_range("Invalid size: \"" + text + "\" is out of range");
  }
  // The unit: optional blanks, one of K M G T in any case, then "", "B" or "iB".
  const char* p = end;
  while (*p == ' ' || *p == '\t') {
    ++p;
  }
  // Stays 0 when no unit letter follows. The "B" and "iB" endings are then not consumed, so "5B"
  // is refused as an unknown unit while "5KB" and "5KiB" both mean 5120. Blanks after a bare
  // number were skipped above, so "5 " passes, but "5K " does not.
  int shift = 0;
  switch (std::toupper(static_cast<unsigned char>(*p))) {
    case 'K': shift = 10; ++p; break;
    case 'M': shift = 20; ++p; break;
    case 'G': shift = 30; ++p; break;
    case 'T': shift = 40; ++p; break;
    default: break;
  }
  if (shift != 0) {
    if (*p == 'i' || *p == 'I') {
      ++p;
      if (*p != 'b' && *p != 'B') {
        throw std::invalid_argument("Invalid size: \"" + text + "\" has an unknown unit");
      }
    }
    if (*p == 'b' || *p == 'B') {
      ++p;
    }
  }
  // Compared with the text's own end: a NUL byte inside a configuration line
  // would otherwise end the size there and hide what follows it.
  if (p != text.c_str() + text.size()) {
    throw std::invalid_argument("Invalid size: \"" + text + "\" has an unknown unit");
  }
  // Multiplies by 2^shift: "1.5K" becomes 1.5 * 1024 = 1536. A product too large for a double
  // becomes infinite and is caught by the check below, which must come before the cast since
  // converting an out-of-range double is undefined.
  const double scaled = std::ldexp(number, shift);
  // 2^63 is the first double beyond int64; -2^63 itself still fits.
  if (scaled >= 9223372036854775808.0 || scaled < -9223372036854775808.0) {
    throw std::out_of_range("Invalid size: \"" + text + "\" is out of range");
  }
  return static_cast<int64_t>(scaled);
}

namespace {

std::string FormatScaled(double value, int precision, const char* unit) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(precision) << value << unit;
  return out.str();
}

struct ByteUnit {
  uint64_t limit;  // values below this use the unit
  double divisor;
  const char* name;
};

// Must stay in ascending order, as the first entry whose limit exceeds the value is used.
// FormatByteSizeInt32 also relies on the first three entries being bytes, KiB and MiB.
constexpr ByteUnit kByteUnits[] = {
    {1ULL << 10, 1.0, " bytes"},
    {1ULL << 20, static_cast<double>(1ULL << 10), " KiB"},
    {1ULL << 30, static_cast<double>(1ULL << 20), " MiB"},
    {1ULL << 40, static_cast<double>(1ULL << 30), " GiB"},
    {1ULL << 50, static_cast<double>(1ULL << 40), " TiB"},
    {1ULL << 60, static_cast<double>(1ULL << 50), " PiB"},
};

}  // namespace

// The unit is chosen before rounding. With precision 2, 1536 gives "1.50 KiB", and 1048575, still
// below the MiB limit, gives "1024.00 KiB". The precision applies to plain bytes too: 512 gives
// "512.00 bytes".
std::string FormatByteSize(uint64_t bytes, int precision) {
  for (const ByteUnit& unit : kByteUnits) {
    if (bytes < unit.limit) {
      return FormatScaled(static_cast<double>(bytes) / unit.divisor, precision, unit.name);
    }
  }
  return FormatScaled(static_cast<double>(bytes) / static_cast<double>(1ULL << 60), precision,
                      " EiB");
}

std::string FormatByteSizeSigned(int64_t bytes, int precision) {
  // Negative values are printed unscaled, since the cast to uint64_t below would turn them into
  // huge sizes. -2048 with precision 2 gives "-2048.00 bytes".
  if (bytes < 0) {
    return FormatScaled(static_cast<double>(bytes), precision, " bytes");
  }
  return FormatByteSize(static_cast<uint64_t>(bytes), precision);
}

std::string FormatByteSizeInt32(int32_t bytes, int precision) {
  if (bytes < 0) {
    return FormatScaled(static_cast<double>(bytes), precision, " bytes");
  }
  // Three table entries are enough: an int32_t stays below 2 GiB, so whatever reaches the end of
  // the loop is shown in GiB.
  for (int i = 0; i < 3; ++i) {
    if (static_cast<uint64_t>(bytes) < kByteUnits[i].limit) {
      return FormatScaled(bytes / kByteUnits[i].divisor, precision, kByteUnits[i].name);
    }
  }
  return FormatScaled(bytes / static_cast<double>(1ULL << 30), precision, " GiB");
}

// Takes out the largest unit first and carries the remainder on, leaving out units with a count of
// zero: 3'600'000'000'005 gives "1h 5ns". The last divisor is 1, so nothing is left over and a
// positive input gives a non-empty result.
std::string FormatDurationNs(int64_t nanoseconds) {
  if (nanoseconds <= 0) {
    return "0ns";
  }
  static constexpr struct {
    int64_t ns;
    const char* suffix;
  } kParts[] = {
      {86'400'000'000'000, "d"}, {3'600'000'000'000, "h"}, {60'000'000'000, "m"},
      {1'000'000'000, "s"},      {1'000'000, "ms"},        {1'000, "us"},
      {1, "ns"},
  };
  std::string result;
  int64_t rest = nanoseconds;
  for (const auto& part : kParts) {
    const int64_t count = rest / part.ns;
    rest %= part.ns;
    if (count != 0) {
      if (!result.empty()) {
        result += ' ';
      }
      result += std::to_string(count) + part.suffix;
    }
  }
  return result;
}

// The product must fit in int64_t, which allows up to 9'223'372'036 seconds, about 292 years.
std::string FormatDurationS(int64_t seconds) { return FormatDurationNs(seconds * 1'000'000'000); }

std::string FormatDurationMs(int64_t milliseconds) {
  return FormatDurationNs(milliseconds * 1'000'000);
}

// Picks the largest unit that fits at least once, with minutes as the top one: two hours appear as
// "120.00m ". The width is a minimum, so a longer number widens the cell. Zero or less is printed
// as a plain 0 without decimals or colour.
std::string FormatDurationShort(int64_t nanoseconds, bool highlight, int width) {
  const int field = width > 2 ? width - 2 : 0;
  std::ostringstream out;
  if (nanoseconds <= 0) {
    out << std::setw(field) << 0 << "ns";
    return out.str();
  }
  static constexpr const char* kBoldRed = "\033[1;31m";
  static constexpr const char* kRed = "\033[0;31m";
  static constexpr struct {
    int64_t divisor;
    const char* unit;
    const char* colour;
  } kUnits[] = {
      {60'000'000'000, "m ", kBoldRed}, {1'000'000'000, "s ", kRed}, {1'000'000, "ms", kBoldRed},
      {1'000, "us", kRed},              {1, "ns", ""},
  };
  for (const auto& unit : kUnits) {
    if (nanoseconds >= unit.divisor) {
      if (highlight) {
        out << unit.colour;
      }
      // setw applies to the next output only, here the number. The colour sequences are written
      // outside that field, so they add bytes to the string but do not disturb the padding on a
      // terminal.
      out << std::fixed << std::setprecision(2) << std::setw(field)
          << static_cast<double>(nanoseconds) / static_cast<double>(unit.divisor) << unit.unit;
      if (highlight) {
        out << "\033[0m";
      }
      break;
    }
  }
  return out.str();
}

std::string FormatTimestampNs(int64_t nanoseconds_since_epoch) {
  const time_t seconds = static_cast<time_t>(nanoseconds_since_epoch / 1'000'000'000);
  struct tm local;
  char buffer[300];
  // Leaves an empty string if the conversion fails; the result then holds just the number in
  // parentheses. That number also keeps the fraction of a second lost in the division above.
  buffer[0] = '\0';
  if (localtime_r(&seconds, &local) != nullptr) {
    strftime(buffer, sizeof(buffer), "%a %b %d %H:%M:%S %Z %Y", &local);
  }
  return std::string(buffer) + " (" + std::to_string(nanoseconds_since_epoch) + ")";
}

std::string FormatTimestampMs(int64_t milliseconds_since_epoch) {
  return FormatTimestampNs(milliseconds_since_epoch * 1'000'000);
}

// Drops fractions of a second: 0 gives "19700101T000000Z". If the time cannot be converted, the
// result is empty.
std::string FormatUtcTimestampCompact(int64_t nanoseconds_since_epoch) {
  const time_t seconds = static_cast<time_t>(nanoseconds_since_epoch / 1'000'000'000);
  struct tm utc;
  char buffer[64];
  buffer[0] = '\0';
  if (gmtime_r(&seconds, &utc) != nullptr) {
    strftime(buffer, sizeof(buffer), "%Y%m%dT%H%M%SZ", &utc);
  }
  return buffer;
}

std::string FormatHexBytes(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string result;
  result.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) {
      result += ' ';
    }
    // Without the cast, a byte from 0x80 up could be negative where char is signed, and the shift
    // below would give a negative index.
    const auto byte = static_cast<unsigned char>(bytes[i]);
    result += kDigits[byte >> 4];
    result += kDigits[byte & 0xf];
  }
  return result;
}

std::string ErrnoToString(int error_number) {
  char buffer[100];
  // The GNU strerror_r returns the text, which may or may not be in buffer.
  const char* text = strerror_r(error_number, buffer, sizeof(buffer));
  return std::to_string(error_number) + ": " + text;
}

std::string EscapeJsonString(const std::string& text) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  const std::string valid = ReplaceInvalidUtf8(text);
  std::string escaped;
  escaped.reserve(valid.size());
  for (const char c : valid) {
    switch (c) {
      case '"':
        escaped += "\\\"";
        break;
      case '\\':
        escaped += "\\\\";
        break;
      case '\b':
        escaped += "\\b";
        break;
      case '\f':
        escaped += "\\f";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\r':
        escaped += "\\r";
        break;
      case '\t':
        escaped += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          escaped += "\\u00";
          escaped += kHexDigits[static_cast<unsigned char>(c) >> 4];
          escaped += kHexDigits[static_cast<unsigned char>(c) & 0xf];
        } else {
          escaped += c;
        }
    }
  }
  return escaped;
}

// Works in a single pass over the input, so the ampersands of inserted entities are not escaped a
// second time.
std::string EscapeHtml(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string Base64Encode(const void* data, int length) {
  // Empty until the two BIOs are linked; from then on it frees both, also when an exception is
  // thrown. Before that point the failure branch has to free them one by one.
  std::unique_ptr<BIO, decltype(&BIO_free_all)> chain(nullptr, &BIO_free_all);
  BIO* b64 = BIO_new(BIO_f_base64());
  BIO* mem = BIO_new(BIO_s_mem());
  if (b64 == nullptr || mem == nullptr) {
    BIO_free(b64);
    BIO_free(mem);
    throw std::runtime_error("BIO_new failed, out of memory?");
  }
  BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
  chain.reset(BIO_push(b64, mem));
  // The flush makes the encoder write out the last incomplete group of three bytes with its
  // padding; without it the end of the output could be missing.
  if (length <= 0 || BIO_write(chain.get(), data, length) != length ||
      BIO_flush(chain.get()) != 1) {
    throw std::runtime_error("BIO_write or flush failed, out of memory?");
  }
  BUF_MEM* contents = nullptr;
  BIO_get_mem_ptr(mem, &contents);
  // The buffer still belongs to mem and is released with chain on return, so the text is copied
  // out here. The length is passed explicitly because the buffer need not end with a NUL.
  return std::string(contents->data, contents->length);
}

}  // namespace velmora

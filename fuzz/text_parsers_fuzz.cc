// The text parsers and escapes: sizes with units (checked against an exact
// computation of the plain decimal forms), key-value lines, trimming, HTML
// escaping, Base64 and hex forms (decoded back here), log levels, RPC retry
// modes and kernel release texts.

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/text.h"
#include "fuzz/fuzz_target.h"
#include "threads/rpc_mode.h"
#include "util/logging.h"

namespace {

using velmora::fuzz::FuzzInvariantFailed;

// Hands the same input text to each parser and escaper in turn and holds the results to rules
// worked out here. Sizes go through CheckSizeParse, which compares the parser's answer with the
// integer arithmetic of ExactPlainSize. Base64, HTML and hex output is turned back by the small
// decoders in this namespace and must give the input again. The steps share nothing but the input,
// so their order is free.
constexpr const char* kTextTarget = "text_parsers";

// Plain decimal sizes: up to 12 integer digits, up to 6 fraction digits,
// blanks, an optional unit.  Returns the exact value times 10^6 (so that
// fractions stay integral), with the unit's shift applied; nullopt for any
// other form.
struct ExactSize {
  // 128 bits are enough: 12 digits times 10^6 stay below 10^18, and a shift by 40 brings that to
  // about 1.1 * 10^30.
  __int128 micro_units;  // the exact size times 10^6
};

// For "1.5k" the integer is 1 and the fraction 5, scaled to 500000; the sum 1500000 shifted by 10
// is 1536000000, which is 1536 * 10^6.
std::optional<ExactSize> ExactPlainSize(const std::string& text) {
  size_t i = 0;
  __int128 integer = 0;
  size_t integer_digits = 0;
  // Stops after a 13th digit, one more than allowed, so the check below can tell an overlong
  // number from one of exactly 12 digits.
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && integer_digits < 13) {
    integer = integer * 10 + (text[i++] - '0');
    ++integer_digits;
  }
  if (integer_digits == 0 || integer_digits > 12) {
    return std::nullopt;
  }
  __int128 fraction = 0;
  size_t fraction_digits = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && fraction_digits < 7) {
      fraction = fraction * 10 + (text[i++] - '0');
      ++fraction_digits;
    }
    // A dot needs a digit after it, so "5." is left unjudged rather than called wrong.
    if (fraction_digits == 0 || fraction_digits > 6) {
      return std::nullopt;
    }
  }
  // Brings the fraction to six places whatever its length: "5" becomes 500000 and "25" becomes
  // 250000.
  for (size_t d = fraction_digits; d < 6; ++d) {
    fraction *= 10;
  }
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
    ++i;
  }
  int shift = 0;
  if (i < text.size()) {
    switch (text[i]) {
      case 'k': case 'K': shift = 10; break;
      case 'm': case 'M': shift = 20; break;
      case 'g': case 'G': shift = 30; break;
      case 't': case 'T': shift = 40; break;
      default: return std::nullopt;
    }
    ++i;
    const std::string rest = text.substr(i);
    // These endings count only after a unit letter; "5b" has already left through the default case
    // above.
    if (!(rest.empty() || rest == "b" || rest == "B" || rest == "ib" || rest == "iB" ||
          rest == "Ib" || rest == "IB")) {
      return std::nullopt;
    }
  }
  // The shift comes after the sum so that the unit multiplies the fraction too.
  return ExactSize{(integer * 1000000 + fraction) << shift};
}

// Judges by the size of the exact value: an exact match below 2^30, a tolerance up to 2^62, and a
// required out_of_range above 3 * 2^62. Between the last two nothing is demanded, because the
// int64 limit lies there; "8388608t" is exactly 2^63. Texts that ExactPlainSize does not cover get
// only the NUL check.
void CheckSizeParse(const std::string& text) {
  std::optional<int64_t> parsed;
  bool out_of_range = false;
  try {
    parsed = velmora::ParseSizeWithSuffix(text);
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
    out_of_range = true;
  }
  // Runs before the plain-form test because ExactPlainSize gives nullopt for such text and the
  // function would return first.
  if (parsed && text.find('\0') != std::string::npos) {
    FuzzInvariantFailed(kTextTarget, "a size with a NUL byte inside parsed as " +
                                         std::to_string(*parsed));
  }
  const std::optional<ExactSize> exact = ExactPlainSize(text);
  if (!exact) {
    return;
  }
  const __int128 whole = exact->micro_units / 1000000;  // truncated, as documented
  const __int128 kTwo62 = static_cast<__int128>(1) << 62;
  if (whole < (static_cast<__int128>(1) << 30)) {
    // Small enough that the double the parser works with is exact to far
    // below the smallest fraction step: the result must match exactly.
    if (!parsed || *parsed != static_cast<int64_t>(whole)) {
      FuzzInvariantFailed(kTextTarget, "size \"" + text + "\" parsed as " +
                                           (parsed ? std::to_string(*parsed) : "an error") +
                                           ", expected " +
                                           std::to_string(static_cast<int64_t>(whole)));
    }
  } else if (whole < kTwo62) {
    const __int128 difference = parsed ? *parsed - whole : 0;
    // One part in 2^40 plus one byte: a size of 2^50 may be off by 1025, one below 2^40 by 1.
    const __int128 tolerance = whole / (static_cast<__int128>(1) << 40) + 1;
    if (!parsed || difference > tolerance || -difference > tolerance) {
      FuzzInvariantFailed(kTextTarget, "size \"" + text + "\" parsed far from its value");
    }
  } else if (whole > kTwo62 * 3) {
    // "20000000t", about 2.2 * 10^19, lands here; an invalid_argument would not satisfy the check,
    // as it leaves the flag unset.
    if (!out_of_range) {
      FuzzInvariantFailed(kTextTarget, "size \"" + text + "\" beyond int64 did not fail");
    }
  }
}

// Uppercase digits give -1, so the hex check in the target accepts lowercase output only.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// An independent Base64 decoder (standard alphabet, padded).
std::optional<std::string> DecodeBase64(const std::string& text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t group = 0;
    int padding = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      uint32_t value = 0;
      // Padding is taken only in the last two places of the last group; any other '=' falls to the
      // alphabet search, is not found and refuses the text.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++padding;
      } else {
        const size_t position = kAlphabet.find(c);
        if (position == std::string::npos || padding > 0) {
          return std::nullopt;
        }
        value = static_cast<uint32_t>(position);
      }
      // Padding adds six zero bits, which keeps the bytes in place: "QQ==" gives 0x410000, whose
      // top byte is 'A', and the two padding marks suppress the other bytes.
      group = group << 6 | value;
    }
    out += static_cast<char>(group >> 16);
    if (padding < 2) out += static_cast<char>(group >> 8 & 0xff);
    if (padding < 1) out += static_cast<char>(group & 0xff);
  }
  return out;
}

// One pass from left to right that never rescans its output, so "&amp;lt;" becomes "&lt;" and not
// "<". The apostrophe has three spellings, which leaves the escaper free to use any of them.
std::string UnescapeHtml(const std::string& text) {
  static const std::pair<const char*, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''},
      {"&#x27;", '\''}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool matched = false;
    if (text[i] == '&') {
      for (const auto& [entity, character] : kEntities) {
        const size_t length = std::strlen(entity);
        if (text.compare(i, length, entity) == 0) {
          out += character;
          i += length;
          matched = true;
          break;
        }
      }
      if (!matched) {
        // The position does not move on this path, so the loop depends on this call not returning.
        FuzzInvariantFailed(kTextTarget, "escaped HTML holds a bare '&': " + text);
      }
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace

VELMORA_FUZZ_TARGET(text_parsers) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  CheckSizeParse(text);

  try {
    const auto [key, value] = velmora::SplitKeyValue(text);
    VELMORA_FUZZ_CHECK(text_parsers, velmora::TrimWhitespace(key) == key, text);
    VELMORA_FUZZ_CHECK(text_parsers, velmora::TrimWhitespace(value) == value, text);
    VELMORA_FUZZ_CHECK(text_parsers, key.find('=') == std::string::npos, text);
  } catch (const std::invalid_argument&) {
    // Refusal is allowed only for text that begins with '='; empty text must be accepted.
    VELMORA_FUZZ_CHECK(text_parsers, !text.empty() && text[0] == '=', text);
  }

  const std::vector<std::string> pieces = velmora::SplitString(text, ",", false);
  // Empty pieces have to survive the split, or "a,,b" would come back with one comma.
  VELMORA_FUZZ_CHECK(text_parsers, text.empty() || velmora::JoinStrings(pieces, ",") == text,
                     text);

  const std::string escaped = velmora::EscapeHtml(text);
  // '&' is missing from this set because the entities themselves start with it; UnescapeHtml
  // catches a bare one.
  VELMORA_FUZZ_CHECK(text_parsers, escaped.find_first_of("<>\"'") == std::string::npos, escaped);
  VELMORA_FUZZ_CHECK(text_parsers, UnescapeHtml(escaped) == text, escaped);

  if (!text.empty()) {
    const std::string encoded = velmora::Base64Encode(text.data(), static_cast<int>(text.size()));
    VELMORA_FUZZ_CHECK(text_parsers, DecodeBase64(encoded) == text, encoded);
  }

  const std::string hex = velmora::FormatHexBytes(text);
  // Two digits a byte and one separator between bytes: 2 bytes make 5 characters. Empty text is
  // set apart because 0 * 3 - 1 would wrap around. This check also keeps the indexing in the loop
  // below within bounds.
  VELMORA_FUZZ_CHECK(text_parsers, hex.size() == (text.empty() ? 0 : text.size() * 3 - 1), hex);
  for (size_t i = 0; i < text.size(); ++i) {
    const int high = HexValue(hex[i * 3]);
    const int low = HexValue(hex[i * 3 + 1]);
    VELMORA_FUZZ_CHECK(text_parsers,
                       high >= 0 && low >= 0 &&
                           static_cast<unsigned char>(text[i]) == (high << 4 | low),
                       hex);
  }

  // The fallback -1 lies outside 3 to 8, so it cannot be mistaken for a level.
  const int level = velmora::ParseLogLevel(text, -1);
  VELMORA_FUZZ_CHECK(text_parsers, level == -1 || (level >= 3 && level <= 8), text);

  const velmora::RpcRetryMode mode = velmora::ParseRpcRetryMode(text);
  const std::string mode_text = velmora::RpcRetryModeToString(mode);
  // Text that is not a mode's own spelling must give the same mode as "undefined".
  VELMORA_FUZZ_CHECK(text_parsers,
                     mode_text == text || mode == velmora::ParseRpcRetryMode("undefined"),
                     text);

  // The result is not looked at; the call only has to cope with whatever text arrives.
  velmora::internal::ParseKernelRelease(text);
  return 0;
}

#pragma once

// Text helpers: splitting, joining, trimming and parsing text, and the text
// forms of sizes, durations, time stamps, byte strings and error numbers that
// logs and status pages show.  Stateless and reentrant; none logs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

// Splits at every occurrence of the whole separator.  With skip_empty, empty
// pieces are dropped.  An empty text gives no pieces.
std::vector<std::string> SplitString(const std::string& text, const char* separator,
                                     bool skip_empty = true);

// "key=value" -> (key, value), both trimmed; no '=' gives (text, "").
// Throws std::invalid_argument("No key found in: <text>") when text starts with '='.
std::pair<std::string, std::string> SplitKeyValue(const std::string& text);

// Removes leading and trailing blanks, tabs and newlines (not '\r').
std::string TrimWhitespace(const std::string& text);

// Replaces every occurrence of `from`; inserted text is not searched again.
// An empty `from` returns the text unchanged.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to);

// The text with every byte sequence that is not well-formed UTF-8 (stray
// continuation bytes, cut or overlong sequences, surrogates, code points above
// U+10FFFF) replaced by U+FFFD, one per maximal ill-formed part.
std::string ReplaceInvalidUtf8(const std::string& text);

bool StartsWith(const std::string& text, const std::string& prefix);
bool EndsWith(const std::string& text, const std::string& suffix);

std::string JoinStrings(const std::vector<std::string>& items, const char* separator);
std::string JoinStrings(std::vector<std::string> items, char separator);
std::string JoinIntegers(const std::vector<int32_t>& items, const char* separator);

// A size with an optional binary unit: a number (fractions allowed), optional
// blanks, then optionally K, M, G or T in any letter case, optionally followed
// by "B" or "iB".  No unit means bytes.  The number is scaled before it is
// truncated ("1.5G" is 1610612736).  Throws std::invalid_argument for a text
// that does not start with a number or has anything else after it, and
// std::out_of_range for a value outside the range of int64.
int64_t ParseSizeWithSuffix(const std::string& text);

// A non-negative decimal number that is the whole text: one or more ASCII
// digits and nothing else (no blanks, no sign), at most the largest int64.
// Nothing for any other text.  For numbers a peer or a user writes into a
// name (a device id, a file id), where a reading that stops early or
// saturates would name another object.
std::optional<int64_t> ParseDecimalId(std::string_view text);

// "1.50 KiB", "512 bytes", ... with `precision` digits after the point.
std::string FormatByteSize(uint64_t bytes, int precision);
std::string FormatByteSizeSigned(int64_t bytes, int precision);
std::string FormatByteSizeInt32(int32_t bytes, int precision);

// "1d 2h 3m 4s 5ms 6us 7ns"; zero or less gives "0ns".
std::string FormatDurationNs(int64_t nanoseconds);
std::string FormatDurationS(int64_t seconds);
std::string FormatDurationMs(int64_t milliseconds);

// A fixed-width cell: the value with two decimals right-aligned in width - 2
// columns and a two-character unit ("m ", "s ", "ms", "us", "ns"), optionally
// coloured with terminal escape sequences.
std::string FormatDurationShort(int64_t nanoseconds, bool highlight, int width);

// Local time "%a %b %d %H:%M:%S %Z %Y" followed by " (<nanoseconds>)".
std::string FormatTimestampNs(int64_t nanoseconds_since_epoch);
std::string FormatTimestampMs(int64_t milliseconds_since_epoch);

// UTC "%Y%m%dT%H%M%SZ".
std::string FormatUtcTimestampCompact(int64_t nanoseconds_since_epoch);

// Lower-case hex pairs separated by blanks: "00 1f ff".
std::string FormatHexBytes(const std::string& bytes);

// "<n>: <strerror text>", e.g. "2: No such file or directory".
std::string ErrnoToString(int error_number);

// Text with &, <, >, " and ' replaced by their HTML entities.  Every text
// that users or peers choose (file, user, process and job names, metric keys)
// goes through it before a status page shows it; the pages' own markup does
// not.
std::string EscapeHtml(const std::string& text);

// The text as the inside of a JSON string: ill-formed UTF-8 replaced as
// ReplaceInvalidUtf8 does, then the double quote, the backslash and the
// control characters below U+0020 escaped ("\n", "\t", ... or "\u001f"), so
// that any text gives valid JSON.
std::string EscapeJsonString(const std::string& text);

// Standard Base64 with padding and no line breaks.  Throws std::runtime_error
// when the encoder cannot be created or the write fails (an empty input
// counts as a failed write).
std::string Base64Encode(const void* data, int length);

}  // namespace velmora

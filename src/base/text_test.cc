/*
 * Pins the exact results of the text helpers: splitting, trimming, UTF-8 repair, parsing of sizes
 * and ids, formatting of sizes, durations and times, escaping and encoding. Tables of inputs and
 * expected values are walked by a loop, which as a rule streams the input into the failure message
 * so that the broken row can be told. The tests share no state, but the time stamp fixture changes
 * the TZ variable of the whole process and puts it back afterwards. The JSON test joins two
 * helpers: it parses the escaped text and expects what ReplaceInvalidUtf8 makes of the input.
 */
#include "base/text.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "base/json.h"

namespace velmora {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Pieces = std::vector<std::string>;

// When empty pieces are kept, a text with n separators gives n + 1 pieces: ",," gives three. The
// empty text is the exception and gives no piece at all, whatever skip_empty says.
TEST(SplitStringTest, Cases) {
  struct Case {
    std::string text;
    // The separator is matched as a whole string, not as a set of characters. The four spaces in
    // "a    b" are two separators of two spaces, and the empty piece between them is skipped.
    const char* separator;
    bool skip_empty;
    Pieces expected;
  };
  const Case cases[] = {
      {"", ",", true, {}},
      {"", ",", false, {}},
      {"a", ",", true, {"a"}},
      {"a,,b", ",", true, {"a", "b"}},
      {"a,,b", ",", false, {"a", "", "b"}},
      {"a,", ",", true, {"a"}},
      {"a,", ",", false, {"a", ""}},
      {",a", ",", true, {"a"}},
      {",a", ",", false, {"", "a"}},
      {",,", ",", true, {}},
      {",,", ",", false, {"", "", ""}},
      {"a    b", "  ", true, {"a", "b"}},
      {"x::y::", "::", false, {"x", "y", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitString(c.text, c.separator, c.skip_empty), c.expected)
        << "text '" << c.text << "' skip_empty " << c.skip_empty;
  }
}

TEST(SplitKeyValueTest, Cases) {
  EXPECT_EQ(SplitKeyValue("a = b"), std::make_pair(std::string("a"), std::string("b")));
  EXPECT_EQ(SplitKeyValue("flag"), std::make_pair(std::string("flag"), std::string("")));
  // Only the first '=' splits, so a value may contain the sign itself.
  EXPECT_EQ(SplitKeyValue("k=v=w"), std::make_pair(std::string("k"), std::string("v=w")));
  // A blank before the sign is enough to pass as a key, though trimming leaves it empty. With the
  // sign at position 0, as in the last case, the call throws.
  EXPECT_EQ(SplitKeyValue(" =x"), std::make_pair(std::string(""), std::string("x")));
  EXPECT_EQ(SplitKeyValue("key="), std::make_pair(std::string("key"), std::string("")));
  try {
    SplitKeyValue("=x");
    // Reached only if nothing was thrown. An exception of another type is not caught here and
    // fails the test too.
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "No key found in: =x");
  }
}

TEST(TrimAndReplaceTest, Cases) {
  EXPECT_EQ(TrimWhitespace("  \t a b \n"), "a b");
  // The carriage return is not in the trimmed set: the newline goes, then '\r' stops the trimming.
  EXPECT_EQ(TrimWhitespace("line\r\n"), "line\r");
  EXPECT_EQ(TrimWhitespace(" \t\n"), "");
  EXPECT_EQ(TrimWhitespace(""), "");
  // Inserted text is not searched again: three letters become six. A rescan would find new matches
  // in its own output without end.
  EXPECT_EQ(ReplaceAll("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(ReplaceAll("a.b.c", ".", "::"), "a::b::c");
  EXPECT_EQ(ReplaceAll("abc", "x", "y"), "abc");
  EXPECT_EQ(ReplaceAll("abc", "", "y"), "abc");  // must terminate
}

TEST(ReplaceInvalidUtf8Test, Cases) {
  // U+FFFD, the replacement character, as its three UTF-8 bytes.
  const std::string kFffd = "\xEF\xBF\xBD";
  // A byte that cannot start or continue a sequence is replaced by itself, while a valid beginning
  // that is cut short is replaced as one. So E0 80 AF gives three replacements, as 80 may not
  // follow E0, but E2 82 before "x" gives one. The literal "a\xff" "b" is in two parts because a
  // hex escape would take the b as a further digit.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      // Two, three and four bytes, the largest code point.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
      {"a\xff" "b", "a" + kFffd + "b"},
      {"\x80\xbf", kFffd + kFffd},
      // Overlong forms, a surrogate, above U+10FFFF.
      {"\xc0\xaf", kFffd + kFffd},
      {"\xe0\x80\xaf", kFffd + kFffd + kFffd},
      {"\xed\xa0\x80", kFffd + kFffd + kFffd},
      {"\xf4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      // A cut sequence is one replacement, also at the end.
      {"\xe2\x82x", kFffd + "x"},
      {"x\xf0\x9f\x98", "x" + kFffd},
  };
  for (const auto& [text, replaced] : cases) {
    EXPECT_EQ(ReplaceInvalidUtf8(text), replaced) << text;
  }
}

// Qualified: gmock's matchers of the same names are imported by tests that
// may share a unity batch with this one.
TEST(StartsEndsJoinTest, Cases) {
  EXPECT_TRUE(velmora::StartsWith("", ""));
  EXPECT_TRUE(velmora::StartsWith("abc", "ab"));
  EXPECT_FALSE(velmora::StartsWith("ab", "abc"));
  EXPECT_TRUE(velmora::EndsWith("abc", ""));
  EXPECT_TRUE(velmora::EndsWith("abc", "bc"));
  EXPECT_FALSE(velmora::EndsWith("abc", "ab"));
  EXPECT_FALSE(velmora::EndsWith("c", "bc"));
  EXPECT_EQ(JoinStrings(Pieces{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(JoinStrings(Pieces{}, ","), "");
  // The separator may be a single character as well as a string.
  EXPECT_EQ(JoinStrings(Pieces{"x", "y"}, ':'), "x:y");
  EXPECT_EQ(JoinIntegers({1, -2, 30}, ","), "1,-2,30");
  EXPECT_EQ(JoinIntegers({}, ","), "");
}

TEST(ParseSizeWithSuffixTest, AcceptedForms) {
  const std::pair<const char*, int64_t> cases[] = {
      {"512", 512},
      {"0", 0},
      {"64M", 64LL << 20},
      {"64m", 64LL << 20},
      {"64MB", 64LL << 20},
      {"64MiB", 64LL << 20},
      {"64 M", 64LL << 20},
      {"2G", 2LL << 30},
      {"1g", 1LL << 30},
      {"1.5G", 1610612736},
      {"0.5M", 524288},
      {"4K", 4096},
      {"4kb", 4096},
      {"3T", 3LL << 40},
      {"  7", 7},
      {"-1", -1},
      {"2.9", 2},
      {"8388607T", 8388607LL << 40},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(ParseSizeWithSuffix(text), expected) << text;
  }
}

TEST(ParseSizeWithSuffixTest, RejectedForms) {
  // B and iB need a unit letter before them, so "5B" and "4iB" fail, and "4Mi" fails for want of
  // its B. A blank may stand before the suffix but not inside it.
  for (const char* text : {"", "x", "M", "abc", "4X", "4MX", "4 M B", "12 apples", "4iB", "4Mi",
                           "5B", "1,5G"}) {
    EXPECT_THROW(ParseSizeWithSuffix(text), std::invalid_argument) << text;
  }
  // Whatever follows a NUL byte is part of the text too.
  for (const std::string& text : {std::string("1\0x", 3), std::string("4M\0", 3)}) {
    // The explicit lengths keep the NUL in the text. Built from the bare literals, the strings
    // would be "1" and "4M", which are accepted.
    EXPECT_THROW(ParseSizeWithSuffix(text), std::invalid_argument);
  }
  // Well-formed numbers that do not fit have an exception type of their own. 8388608T is 2^23 *
  // 2^40 = 2^63, one more than int64_t holds; 8388607T is accepted above.
  for (const char* text : {"8388608T", "1e30", "-1e30"}) {
    EXPECT_THROW(ParseSizeWithSuffix(text), std::out_of_range) << text;
  }
}

TEST(ParseDecimalIdTest, OnlyAWholeNumberInRangeIsAnId) {
  // Digits alone make an id: signs and blanks are refused even where the value would fit, as in
  // "-0", but leading zeros are allowed. One above the int64_t maximum gives no id instead of
  // wrapping. In the last row the literal is in two parts because "\02" would be read as one octal
  // escape.
  const struct {
    std::string text;
    std::optional<int64_t> id;
  } kCases[] = {
      {"0", 0},
      {"17", 17},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"12abc", std::nullopt},
      {"0x10", std::nullopt},
      {"abc", std::nullopt},
      {std::string("4\0" "2", 3), std::nullopt},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ParseDecimalId(c.text), c.id) << "'" << c.text << "'";
  }
}

TEST(FormatByteSizeTest, UnitBoundaries) {
  EXPECT_EQ(FormatByteSize(1536, 2), "1.50 KiB");
  EXPECT_EQ(FormatByteSize(512, 2), "512.00 bytes");
  EXPECT_EQ(FormatByteSize(512, 0), "512 bytes");
  EXPECT_EQ(FormatByteSize(83886080, 0), "80 MiB");
  EXPECT_EQ(FormatByteSize(1023, 0), "1023 bytes");
  EXPECT_EQ(FormatByteSize(1024, 2), "1.00 KiB");
  // The unit is chosen from the exact value before rounding, so 1023.999 KiB prints as 1024.00 KiB
  // and not as 1.00 MiB.
  EXPECT_EQ(FormatByteSize((1ULL << 20) - 1, 2), "1024.00 KiB");  // rounds up
  EXPECT_EQ(FormatByteSize((1ULL << 20) - 1, 0), "1024 KiB");
  EXPECT_EQ(FormatByteSize((1ULL << 60) - 1, 2), "1024.00 PiB");
  EXPECT_EQ(FormatByteSize(1ULL << 60, 0), "1 EiB");
  EXPECT_EQ(FormatByteSize(std::numeric_limits<uint64_t>::max(), 2), "16.00 EiB");
  // Negative sizes are not scaled: -2048 stays in bytes.
  EXPECT_EQ(FormatByteSizeSigned(-2048, 1), "-2048.0 bytes");
  EXPECT_EQ(FormatByteSizeSigned(3LL << 30, 2), "3.00 GiB");
  EXPECT_EQ(FormatByteSizeInt32(2047, 0), "2 KiB");
  EXPECT_EQ(FormatByteSizeInt32(INT32_MAX, 2), "2.00 GiB");
  EXPECT_EQ(FormatByteSizeInt32(-5, 0), "-5 bytes");
}

TEST(FormatDurationTest, LongForm) {
  // The seconds are 93784 = 86400 + 2 * 3600 + 3 * 60 + 4.
  EXPECT_EQ(FormatDurationNs(93'784'005'006'007), "1d 2h 3m 4s 5ms 6us 7ns");
  // Units with a zero count are left out, also between two that are printed.
  EXPECT_EQ(FormatDurationNs(3'600'000'000'001), "1h 1ns");
  EXPECT_EQ(FormatDurationNs(1'500'000'000), "1s 500ms");
  // Zero still needs one unit to print, and negative durations are shown as zero.
  EXPECT_EQ(FormatDurationNs(0), "0ns");
  EXPECT_EQ(FormatDurationNs(-5), "0ns");
  EXPECT_EQ(FormatDurationNs(999), "999ns");
  EXPECT_EQ(FormatDurationNs(1000), "1us");
  EXPECT_EQ(FormatDurationNs(60'000'000'000), "1m");
  EXPECT_EQ(FormatDurationNs(86'400'000'000'000), "1d");
  EXPECT_EQ(FormatDurationS(90), "1m 30s");
  EXPECT_EQ(FormatDurationMs(1001), "1s 1ms");
}

TEST(FormatDurationTest, ShortForm) {
  EXPECT_EQ(FormatDurationShort(1'500'000, false, 8), "  1.50ms");
  // The width is a minimum: this text has 8 characters and is not cut to 5.
  EXPECT_EQ(FormatDurationShort(999, false, 5), "999.00ns");
  // A one-letter unit is followed by a blank, which counts towards the width, so that numbers line
  // up with those before two-letter units.
  EXPECT_EQ(FormatDurationShort(90'000'000'000, true, 11), "\033[1;31m     1.50m \033[0m");
  // Zero has no decimals and takes no colour codes, even when colour is asked for.
  EXPECT_EQ(FormatDurationShort(0, false, 5), "  0ns");
  EXPECT_EQ(FormatDurationShort(0, true, 5), "  0ns");
  // Nanoseconds get no colour of their own, yet the reset sequence still follows.
  EXPECT_EQ(FormatDurationShort(5, true, 8), "  5.00ns\033[0m");
  // Unit switches exactly at the bounds.
  EXPECT_EQ(FormatDurationShort(1000, false, 8), "  1.00us");
  // As with byte sizes, rounding comes after the choice of unit: 999.999us prints as 1000.00us,
  // one character over the width.
  EXPECT_EQ(FormatDurationShort(999'999, false, 8), "1000.00us");
  EXPECT_EQ(FormatDurationShort(1'000'000, false, 8), "  1.00ms");
  EXPECT_EQ(FormatDurationShort(59'999'999'999, false, 8), " 60.00s ");
  EXPECT_EQ(FormatDurationShort(60'000'000'000, false, 8), "  1.00m ");
  EXPECT_EQ(FormatDurationShort(2'000'000'000, true, 8), "\033[0;31m  2.00s \033[0m");
  EXPECT_EQ(FormatDurationShort(2'000, true, 8), "\033[0;31m  2.00us\033[0m");
}

// The expected texts name the zone, so each test runs with TZ set to UTC, whatever the machine
// uses.
class TimestampTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // The value is copied because setenv may invalidate the pointer from getenv. An empty optional
    // means the variable was not set, which TearDown restores with unsetenv, not with an empty
    // value.
    saved_tz_ = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    // Makes the C library read TZ again; localtime_r, for one, need not do so by itself.
    tzset();
  }
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Without this the library could keep UTC for later tests in the process.
    tzset();
  }
  std::optional<std::string> saved_tz_;
};

TEST_F(TimestampTest, Forms) {
  // 2021-03-07 09:05:02 UTC, a Sunday.
  const int64_t ns = 1615107902LL * 1'000'000'000 + 123'456'789;
  EXPECT_EQ(FormatTimestampNs(ns), "Sun Mar 07 09:05:02 UTC 2021 (1615107902123456789)");
  // Milliseconds are widened to nanoseconds in the parentheses, hence the six zeros.
  EXPECT_EQ(FormatTimestampMs(1615107902123),
            "Sun Mar 07 09:05:02 UTC 2021 (1615107902123000000)");
  EXPECT_EQ(FormatUtcTimestampCompact(ns), "20210307T090502Z");
}

TEST(BytesAndErrnoTest, Forms) {
  // The length keeps the leading NUL in the string. Bytes must be printed as unsigned: a
  // sign-extended 0xff would come out longer than two digits.
  EXPECT_EQ(FormatHexBytes(std::string("\x00\x1f\xff", 3)), "00 1f ff");
  EXPECT_EQ(FormatHexBytes("\n"), "0a");
  EXPECT_EQ(FormatHexBytes(""), "");
  // The error numbers in these texts are those of Linux.
  EXPECT_EQ(ErrnoToString(ENOENT), "2: No such file or directory");
  EXPECT_EQ(ErrnoToString(EINVAL), "22: Invalid argument");
}

TEST(EscapeHtmlTest, EscapesMarkupCharacters) {
  // The ampersands of inserted entities are not escaped again; only the one from the input becomes
  // &amp;.
  EXPECT_EQ(EscapeHtml("<a href=\"x\">'&'</a>"),
            "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  EXPECT_EQ(EscapeHtml("plain"), "plain");
}

// Whatever the text, the escaped form inside quotes parses back to it (with
// ill-formed UTF-8 replaced).
TEST(EscapeJsonStringTest, AnyTextGivesAJsonStringOfIt) {
  // Control characters below 0x20 need an escape in JSON, but 0x7f does not and stays as it is.
  const struct {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"plain /mnt/a", "plain /mnt/a"},
      {"C:\\dir\\\"x\"", "C:\\\\dir\\\\\\\"x\\\""},
      {"tab\tnl\ncr\rbs\bff\f", "tab\\tnl\\ncr\\rbs\\bff\\f"},
      {std::string("nul\0\x1f\x7f", 6), "nul\\u0000\\u001f\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"cut\xc3", "cut\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    const std::string escaped = EscapeJsonString(c.text);
    EXPECT_EQ(escaped, c.escaped) << c.text;
    // EscapeJsonString adds no quotes, so they are put around its result to make a JSON document.
    const nlohmann::json parsed = nlohmann::json::parse("\"" + escaped + "\"");
    // The lone C3 byte cannot come back from the parser, so the input is repaired before the
    // comparison.
    EXPECT_EQ(parsed.get<std::string>(), ReplaceInvalidUtf8(c.text)) << c.text;
  }
}

TEST(Base64Test, EncodesWithoutLineBreaks) {
  // Three bytes fill four characters; with two or one left over, '=' pads the group to four.
  EXPECT_EQ(Base64Encode("abc", 3), "YWJj");
  EXPECT_EQ(Base64Encode("ab", 2), "YWI=");
  EXPECT_EQ(Base64Encode("a", 1), "YQ==");
  // 60 bytes give 80 characters, beyond the 64 or 76 at which some encoders break the line.
  const std::string sixty(60, 'x');
  const std::string encoded = Base64Encode(sixty.data(), 60);
  EXPECT_EQ(encoded.size(), 80u);
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
  // Empty input is an error here, not an empty result.
  EXPECT_THROW(Base64Encode("", 0), std::runtime_error);
}

}  // namespace
}  // namespace velmora

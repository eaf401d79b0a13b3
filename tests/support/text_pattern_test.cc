#include "tests/support/text_pattern.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace velmora::testing_support {
namespace {

struct PatternCase {
  const char* text;
  const char* pattern;
  bool whole;                           // MatchPattern, else SearchPattern
  std::optional<PatternGroups> groups;  // nullopt: no match
};

TEST(TextPatternTest, MatchesAndSearchesAsTheTestsUseThem) {
  using std::nullopt;
  const PatternCase cases[] = {
      // The whole text, or nothing.
      {"volumeList#t#c#42", "volumeList#t#c#([0-9]+)", true, PatternGroups{"volumeList#t#c#42", "42"}},
      {"volumeList#t#c#42x", "volumeList#t#c#([0-9]+)", true, nullopt},
      {"xvolumeList#t#c#42", "volumeList#t#c#([0-9]+)", true, nullopt},
      // An alternation stays inside the anchors.
      {"ab", "a|ab", true, PatternGroups{"ab"}},
      {"abc", "a|ab", true, nullopt},
      // Bracketed and escaped specials, newlines in the text.
      {"{\n\"n\" : [0,1]\n}\n", "\\{\n\"n\" : \\[0,1\\]\n\\}\n", true, PatternGroups{"{\n\"n\" : [0,1]\n}\n"}},
      // Somewhere in the text, the first match; a group that took no part is empty.
      {"a Next retry in 12 seconds. Next retry in 3 seconds.", " Next retry in ([0-9]+) seconds\\.", false,
       PatternGroups{" Next retry in 12 seconds.", "12"}},
      {"x=1", "(y)?x=([0-9])", false, PatternGroups{"x=1", "", "1"}},
      {"no number", "[0-9]+", false, nullopt},
      // The C library's \s, and $ at the text's end.
      {"qp=7: failed  \t", "qp=[0-9]+: failed\\s*$", false, PatternGroups{"qp=7: failed  \t"}},
      {"qp=7: failed x", "qp=[0-9]+: failed\\s*$", false, nullopt},
  };
  for (const PatternCase& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " ~ " + c.pattern);
    EXPECT_EQ(c.whole ? MatchPattern(c.text, c.pattern) : SearchPattern(c.text, c.pattern), c.groups);
  }
}

TEST(TextPatternTest, MatchesTextWithNulBytes) {
  const std::string text("a\0b12", 5);
  EXPECT_EQ(SearchPattern(text, "b([0-9]+)"), (PatternGroups{"b12", "12"}));
  // The text goes on after its NUL byte.
  EXPECT_EQ(MatchPattern(text, "a"), std::nullopt);
}

TEST(TextPatternTest, ReplacesEveryMatch) {
  EXPECT_EQ(ReplacePattern("7 files in 1.5 s. \n9 files in 2 ms. \n", " files in [0-9a-z .]+ \n", " files in T. \n"),
            "7 files in T. \n9 files in T. \n");
  EXPECT_EQ(ReplacePattern("abc", "x", "y"), "abc");
  // A match at the start does not make later ones line starts.
  EXPECT_EQ(ReplacePattern("aaa", "^a", "b"), "baa");
  EXPECT_EQ(ReplacePattern("abc", "x*", "-"), "-a-b-c-");
}

TEST(TextPatternTest, AnInvalidPatternFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(SearchPattern("text", "(unclosed")), "invalid pattern \"(unclosed\"");
}

}  // namespace
}  // namespace velmora::testing_support

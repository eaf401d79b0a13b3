/*
 * Feeds small configuration texts through ReadConfigEntries and single lines through the two tag
 * matchers, comparing the exact tokens, names or error texts that come back. The file tests write
 * each text to disk first, so they go through the overload that takes a path, which in turn runs
 * the stream parser. The error table also pins down which of the two exception types a malformed
 * file raises. The tag tests need no file and call the matchers directly.
 */
#include "options/config_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "options/options_test_support.h"

namespace velmora {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A directory of its own for the files of one test.
class ConfigFileTest : public testing_support::OptionsTestBase {
 protected:
  // Each call in a test uses the same file name, so the path is to be read before the next call.
  std::string Write(const std::string& content) { return WriteFile("client.cfg", content); }
};

// One file text and the tokens expected from it, in file order.
struct EntriesCase {
  std::string content;
  std::vector<std::string> tokens;
};

TEST_F(ConfigFileTest, TurnsLinesIntoTokens) {
  const EntriesCase cases[] = {
      {"cache-size = 1G\n", {"--cache-size=1G"}},
      {"no-atime\n", {"--no-atime"}},
      {"a=b=c\n", {"--a=b=c"}},
      {"key=\n", {"--key"}},
      {"\t registry\t=\tr1,r2 \n", {"--registry=r1,r2"}},
      {"# note\n\n   \t\nno-atime", {"--no-atime"}},
      // A comment only in the first column.
      {"  # note\n", {"--# note"}},
      // A closing tag outside a block is a setting of that name.
      {"</ca>\n", {"--</ca>"}},
      // A carriage return stays part of the line.
      {"no-atime\r\n", {"--no-atime\r"}},
      {"<ca>\nAAA\nBBB\n</ca>\n", {"--ca=AAABBB"}},
      // Content is taken exactly as read: blanks, comment signs, '='.
      {"<ca>\n  AA\n# B\nC=D \n</ca>\n", {"--ca=  AA# BC=D "}},
      {"  <ca>   \nX\n   </ca>  \n", {"--ca=X"}},
      {"<registry>\nr1,r2\n</registry>\n", {"--registry=r1,r2"}},
      {"<ca>\n</ca>\n", {"--ca="}},
      {"cfg=a\n<key>\nK\n</key>\nno-atime\n", {"--cfg=a", "--key=K", "--no-atime"}},
      {"", {}},
  };
  for (const EntriesCase& c : cases) {
    SCOPED_TRACE("file \"" + c.content + "\"");
    // The order of the tokens counts as well as their text, and an empty list of tokens matches
    // only an empty result.
    EXPECT_THAT(ReadConfigEntries(Write(c.content)), ElementsAreArray(c.tokens));
  }
}

TEST_F(ConfigFileTest, AFileThatCannotBeOpenedGivesNothing) {
  EXPECT_THAT(ReadConfigEntries(dir_ + "/missing.cfg"), IsEmpty());
}

TEST_F(ConfigFileTest, RefusesMalformedFiles) {
  struct ErrorCase {
    std::string content;
    std::string message;
    // True when std::invalid_argument is expected, false for
    // InvalidCommandLineParametersException.
    bool invalid_argument;
  };
  const ErrorCase cases[] = {
      {"=x\n", "No key found in: =x", true},
      {"<ca>\n=x\n</ca>\n", "No key found in: =x", true},
      {"<ca> x\n", "No text after tag 'ca' allowed:  x", true},
      {"<ca>\nA\n</ca>x\n", "No text after tag 'ca' allowed: x", true},
      {"<ca>\n</cert>\n", "Closing tag 'cert' does not match opening tag: ca", false},
      {"<ca>\nA\n", "No closing tag found in config file for: ca", false},
      // Key material after the tag stays out of the message.
      {"<key>MIIEsecret\n", "No text after tag 'key' allowed: (hidden)", true},
      {"<pkcs12>MIIEsecret\n", "No text after tag 'pkcs12' allowed: (hidden)", true},
      // Inside a key block every line is key material: the line is named,
      // its text never shown.
      {"no-atime\n<key>\nAAA\n=MIIEsecret\n</key>\n", "No key found in: line 4 of block 'key'",
       true},
      {"<pkcs12>\n</ca>MIIEsecret\n</pkcs12>\n", "No text after tag 'ca' allowed: (hidden)", true},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE("file \"" + c.content + "\"");
    const std::string path = Write(c.content);
    try {
      ReadConfigEntries(path);
      // Reached only if nothing was thrown. It records a failure without leaving the loop, so the
      // remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(c.invalid_argument);
      EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const InvalidCommandLineParametersException& e) {
      EXPECT_FALSE(c.invalid_argument);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// The last '>' ends the name: in "<a>b>" it is at index 4, so the name is the three characters
// from index 1, "a>b". "<>" is too short to hold a name, while "<>>" has the name ">".
TEST(ConfigTagTest, MatchesWholeTagLines) {
  const std::pair<std::string, std::string> opening[] = {
      {"<ca>", "ca"},   {" <ca>\t", "ca"},
      {"<a>b>", "a>b"}, {"<>>", ">"},
      {"<ca", ""},      {"ca>", ""},
      {"</ca>", ""},    {"<>", ""},
      {"< ca>", ""},    {"<<ca>", ""},
      {"<c a>", ""},    {"", ""},
      {"x<ca>", ""},    {"<key-file>", "key-file"},
  };
  for (const auto& [line, name] : opening) {
    EXPECT_EQ(MatchOpeningTag(line), name) << line;
  }
  // A closing name starts at index 2, so "<//ca>" gives "/ca". In "</c<a>" the second '<' cuts the
  // search off before any '>' is found, which leaves no tag.
  const std::pair<std::string, std::string> closing[] = {
      {"</ca>", "ca"}, {"  </ca> ", "ca"}, {"<ca>", ""},   {"</>", ""},
      {"</ ca>", ""},  {"<//ca>", "/ca"},  {"</c<a>", ""},
  };
  for (const auto& [line, name] : closing) {
    EXPECT_EQ(MatchClosingTag(line), name) << line;
  }
}

}  // namespace
}  // namespace velmora

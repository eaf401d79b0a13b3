/*
 * Tests the file tail reader and the page built on it against real files in a temporary directory
 * that is made and removed for each test. Numbered lines make the cut position visible in the
 * output. The page test passes its own paths to the constructor, and the default paths are checked
 * only by name.
 */
#include "util/nfs_status_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

class NfsStatusPageTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/nfs_status_page_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the caller gets the path.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  fs::path dir_;
};

// Numbered lines of 10 bytes each ("line00001\n"), cut to `size` bytes.
std::string NumberedLines(size_t size) {
  std::string text;
  for (int i = 0; text.size() < size; ++i) {
    char line[16];
    snprintf(line, sizeof(line), "line%05d\n", i);
    text += line;
  }
  // The loop adds whole lines, so it can overshoot: for 60005 it builds 60010 bytes, and the cut
  // leaves "line0" at the end.
  text.resize(size);
  return text;
}

TEST_F(NfsStatusPageTest, ShowsWholeFilesUpToTheLimitAndTheTailOfLargerOnes) {
  struct Case {
    std::string name;
    size_t size;
    std::string header;
    size_t shown_from;
  };
  for (const Case& c : {
           Case{"small", 100, ", 100 bytes:\n\n", 0},
           Case{"exact", 51200, ", 51200 bytes:\n\n", 0},
           // Offset 8800 lies inside line 880, which starts at byte 8800:
           // take 60005 so that the window begins 5 bytes into a line.
           Case{"large", 60005, ", last 51200 of 60005 bytes:\n\n", 8805},
           Case{"empty", 0, ", 0 bytes:\n\n", 0},
       }) {
    SCOPED_TRACE(c.name);
    const std::string content = NumberedLines(c.size);
    const std::string path = Write(c.name, content);
    std::string expected = "\"" + path + "\"" + c.header + content.substr(c.shown_from);
    // Of the cases above only "large" gets a newline added; 100 and 51200 are multiples of the
    // 10-byte line, and the empty file stays empty.
    if (!content.empty() && content.back() != '\n') {
      expected += '\n';
    }
    EXPECT_EQ(ReadFileTail(path, 51200), expected);
  }
  // The window of a larger file starts in the middle of a line.
  const std::string tail = ReadFileTail(Write("mid", NumberedLines(60005)), 51200);
  // Five bytes of "line00880" fall before the window, which leaves "0880". Matching from the end
  // of the header shows that nothing precedes it.
  EXPECT_THAT(tail, HasSubstr(" bytes:\n\n0880\nline00881\n"));
}

TEST_F(NfsStatusPageTest, ALastLineWithoutNewlineGetsOne) {
  // The 3 in the header counts the file's own bytes, not the added newline.
  EXPECT_EQ(ReadFileTail(Write("f", "a\nb"), 100),
            "\"" + (dir_ / "f").string() + "\", 3 bytes:\n\na\nb\n");
}

TEST_F(NfsStatusPageTest, UnreadableFilesAreReportedInPlaceOfTheirText) {
  const std::string missing = (dir_ / "missing").string();
  EXPECT_EQ(ReadFileTail(missing, 51200), "Could not open file \"" + missing + "\"");
  // A directory opens but cannot be read.
  const std::string tail = ReadFileTail(dir_.string(), 51200);
  // The system's reason after the colon is left unchecked.
  EXPECT_THAT(tail, HasSubstr("Failed to read from file \"" + dir_.string() + "\": "));
}

TEST_F(NfsStatusPageTest, PageShowsBothFilesEscapedForEverySubPath) {
  const std::string config = Write("nfs.cfg", "EXPORT { Path = \"/vol\"; } <b>&</b>\n");
  // Never written, so the page has to show the configuration and the log's open failure side by
  // side.
  const std::string missing_log = (dir_ / "nfs.log").string();
  NfsStatusPage page(config, missing_log);
  EXPECT_EQ(page.GetUri(), "/nfs");
  EXPECT_EQ(page.GetTitle(), "NFS");
  EXPECT_TRUE(page.IsHidden());
  EXPECT_EQ(page.GetContentType("/anything"), StatusServerPage::kHtml);
  const std::string body = page.GetHtmlBody("");
  EXPECT_THAT(body, StartsWith("<h2>NFS Gateway - Ganesha Config and Log</h2><p><b>Note: </b>This "
                               "status page only reads files from default paths. The files shown "
                               "may not be the ones used by this actual instance  of the NFS "
                               "gateway.</p><h3>Configuration file:</h3>\n<pre>"));
  // 35 is the length of the raw text, before escaping makes it longer.
  EXPECT_THAT(body, HasSubstr("<pre>&quot;" + config +
                              "&quot;, 35 bytes:\n\nEXPORT { Path = "
                              "&quot;/vol&quot;; } &lt;b&gt;&amp;&lt;/b&gt;\n</pre>\n\n"
                              "<h3>Log file:</h3>\n<pre>Could not open file &quot;" +
                              missing_log + "&quot;</pre>"));
  EXPECT_EQ(page.GetHtmlBody("/x/y"), body);

  // The default files may or may not exist where the test runs. Their paths appear either way, in
  // the size line or in the failure message.
  NfsStatusPage defaults;
  EXPECT_THAT(defaults.GetHtmlBody(""), HasSubstr("/etc/velmora/nfs.cfg"));
  EXPECT_THAT(defaults.GetHtmlBody(""), HasSubstr("/var/log/velmora/nfs.log"));
}

}  // namespace
}  // namespace velmora

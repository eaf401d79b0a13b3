/*
 * Checks how ParcoOptions splits a command line into settings and leftover paths, which thread
 * counts it rejects, and how its usage text is laid out. The parsing tests go through ParseArgs,
 * which puts a program name in front of the arguments and hands back the paths that Parse returns.
 */
#include "parco/parco_options.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"

namespace velmora {
namespace {

std::vector<std::string> ParseArgs(ParcoOptions* options, std::vector<std::string> args) {
  std::vector<const char*> argv{"parco"};
  for (const std::string& arg : args) {
    // These pointers borrow from args, which therefore has to stay alive and unchanged until Parse
    // returns.
    argv.push_back(arg.c_str());
  }
  return options->Parse(static_cast<int>(argv.size()), argv.data());
}

TEST(ParcoOptionsTest, OptionFormsAndUnknownOptionsAsSources) {
  struct Case {
    std::vector<std::string> args;
    int32_t threads;
    std::vector<std::string> positional;
  } cases[] = {
      {{"--nr-threads=4", "a", "b"}, 4, {"a", "b"}},
      {{"--nr-threads", "4", "a", "b"}, 4, {"a", "b"}},
      {{"-t4", "a", "b"}, 4, {"a", "b"}},
      {{"a", "-t", "4", "b"}, 4, {"a", "b"}},
      // No abbreviation: an option written in part is not in the table and
      // stays among the paths, as typed.
      {{"--nr-thr=4", "a", "b"}, 30, {"--nr-thr=4", "a", "b"}},
      {{"--no-such-option", "a", "b"}, 30, {"--no-such-option", "a", "b"}},
  };
  for (const Case& c : cases) {
    // A new object for each case keeps an earlier 4 from hiding the default of 30. The label
    // args[0] needs at least one argument per case.
    ParcoOptions options;
    EXPECT_EQ(ParseArgs(&options, c.args), c.positional) << c.args[0];
    EXPECT_EQ(options.nr_threads(), c.threads) << c.args[0];
  }

  ParcoOptions joined;
  // One dash carries five flags here: v, X, q, i and n.
  ParseArgs(&joined, {"-vXqin", "--verify", "a", "b"});
  EXPECT_TRUE(joined.verbose() && joined.xattrs() && joined.quiet() &&
              joined.itemize_changes() && joined.dry_run() && joined.verify());
  EXPECT_FALSE(joined.help() || joined.version());
}

TEST(ParcoOptionsTest, UnusableThreadCountsAreOptionErrors) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-t"}, {"-t", "x", "a", "b"}, {"-t0", "a", "b"},
                                             {"--nr-threads=-2", "a", "b"}}) {
    ParcoOptions options;
    EXPECT_THROW(ParseArgs(&options, args), InvalidCommandLineParametersException) << args[0];
  }
}

TEST(ParcoOptionsTest, UsageListsTheOptionsInOrder) {
  ParcoOptions options;
  const std::string usage = options.GetUsage();
  // With position 0, rfind can match only at the start, making this a prefix test.
  ASSERT_EQ(usage.rfind(options.usage_text() + "\n\nOptions:\n", 0), 0u) << usage;
  size_t at = 0;
  for (const char* name : {"--help", "--verbose", "--version", "--xattrs", "--quiet",
                           "--nr-threads", "--itemize-changes", "--dry-run", "--verify"}) {
    // Searching from the previous hit makes a name listed too early count as missing.
    const size_t found = usage.find(name, at);
    ASSERT_NE(found, std::string::npos) << name;
    at = found;
  }
  EXPECT_NE(usage.find("(=30)"), std::string::npos) << usage;
}

}  // namespace
}  // namespace velmora

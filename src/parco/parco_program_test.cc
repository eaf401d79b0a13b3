// The program as users run it: standard output, standard error and the exit
// code for command lines and small trees.

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/version.h"
#include "parco/parco_options.h"
#include "parco/parco_test_support.h"
#include "tests/support/text_pattern.h"

namespace velmora {
namespace {

using parco_test::Lines;
using parco_test::ProgramRun;
using parco_test::ReadFile;
using parco_test::RunProgram;
using parco_test::ScratchDirectory;
using parco_test::SortedLines;
using parco_test::WithoutLogLines;
using parco_test::WriteFile;

const char kUsageText[] =
    "parco: copies directories fast and parallel.\n\nUsage:\n\tparco [options] <source>... "
    "[<registry_target>:]<destination>\n\nBoth, source and target can be local paths. If "
    "<registry target> is\ngiven and points to a Velmora registry, no mount point is "
    "required.\nInstead, parco talks to the Velmora services directly.";
const char kMoreOptions[] = "\nFor complete list of options, please specify -h or --help.\n";

// The summary with its duration replaced by "T".
std::string WithoutDuration(const std::string& text) {
  return testing_support::ReplacePattern(text, " files in [0-9a-z ]+\\. \n", " files in T. \n");
}

std::string FullUsage() {
  ParcoOptions options;
  return options.GetUsage();
}

TEST(ParcoProgramTest, CommandLines) {
  ScratchDirectory scratch;
  mkdir((scratch / "src").c_str(), 0755);
  mkdir((scratch / "dst").c_str(), 0755);
  const std::string short_usage = std::string(kUsageText) + kMoreOptions + "\n";
  const std::string not_enough =
      "Not enough arguments: at least one source and one destination must be defined.\n" +
      FullUsage() + "\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    // The whole of standard error, or (ending in "...") its beginning.
    std::string err;
    std::vector<std::string> environment = {};
  } cases[] = {
      {{}, 1, "", short_usage},
      {{"--help"}, 0, FullUsage() + "\n", ""},
      {{"-h", "--version", "a", "b"}, 0, FullUsage() + "\n", ""},
      {{"--version"}, 0, GetFullVersion() + "\n", ""},
      {{"-t"}, 1, "", "Invalid parameters found, error: ..."},
      {{"-t", "x", "a", "b"}, 1, "", "Invalid parameters found, error: ..."},
      {{"-t0", "a", "b"}, 1, "", "Invalid parameters found, error: ..."},
      {{"a"}, 2, "", not_enough},
      {{"-v", "-X"}, 2, "", not_enough},
      // Not in the table, so the first source: which does not exist.
      {{"-q", "--no-such-option", scratch / "dst"},
       3,
       "",
       "parco: --no-such-option is not an option of parco; taken as a source, which does not "
       "exist\n--no-such-option: lstat failed: 2: No such file or directory\n"},
      {{"-q", scratch / "src", scratch / "missing"},
       3,
       "",
       scratch / "missing" + ": access failed: 2: No such file or directory\n"},
      // One attempt: the retries of a registry that cannot be resolved add
      // 25 s of back-off and end the same way.
      {{"host:1:/dir", "x:y"},
       2,
       "",
       "reg: x, path: y\nCannot create Velmora adapter: ...",
       {"VELMORA_CLIENT_OPTIONS=--max-attempts=1"}},
  };
  for (const Case& c : cases) {
    const std::string label = c.args.empty() ? "(none)" : c.args[0];
    const ProgramRun run = RunProgram(c.args, {.environment = c.environment});
    EXPECT_EQ(run.status, c.status) << label << "\n" << run.err;
    EXPECT_EQ(run.out, c.out) << label;
    if (c.err.ends_with("...")) {
      const std::string start = c.err.substr(0, c.err.size() - 3);
      EXPECT_EQ(WithoutLogLines(run.err).substr(0, start.size()), start) << label << "\n" << run.err;
      if (c.status == 1) {
        EXPECT_TRUE(run.err.ends_with(short_usage)) << run.err;
      }
    } else {
      EXPECT_EQ(run.err, c.err) << label;
    }
  }
}

// A tree of every entry type the copy keeps: directories, an empty and a
// non-empty file, a symbolic link, a file with a second name.
void MakeTree(const ScratchDirectory& scratch) {
  mkdir((scratch / "src").c_str(), 0755);
  mkdir((scratch / "src/sub").c_str(), 0750);
  mkdir((scratch / "dst").c_str(), 0755);
  WriteFile(scratch / "src/sub/data", "some bytes\n", 0640);
  WriteFile(scratch / "src/empty", "");
  symlink("sub/data", (scratch / "src/link").c_str());
  link((scratch / "src/sub/data").c_str(), (scratch / "src/second").c_str());
  parco_test::MakeOld(scratch / "src");
}

TEST(ParcoProgramTest, ItemizedCopyThenRerunThenVerify) {
  ScratchDirectory scratch;
  MakeTree(scratch);
  umask(022);
  const std::string d = scratch / "dst/src";
  const ProgramRun copy = RunProgram({"-i", "-t", "3", scratch / "src/", scratch / "dst"});
  EXPECT_EQ(copy.status, 0) << copy.err;
  EXPECT_EQ(copy.err, "");
  // The first name carries the data, whichever it is; the other is a link.
  std::vector<std::string> lines = Lines(copy.out);
  ASSERT_GE(lines.size(), 4u) << copy.out;
  const std::string summary = lines[lines.size() - 2] + "\n" + lines.back() + "\n";
  EXPECT_EQ(WithoutDuration(summary),
            "Processed 2 directories and 2 files in T. \nCopied 2 files (11.00 bytes). \n");
  lines.resize(lines.size() - 3);
  EXPECT_EQ(copy.out.find("\n\nProcessed"), copy.out.find("\nProcessed") - 1);
  std::sort(lines.begin(), lines.end());
  const bool second_is_link = lines[0] == "...l.... " + d + "/second";
  const std::string first = second_is_link ? "sub/data" : "second";
  std::vector<std::string> expected{
      "...l.... " + d + (second_is_link ? "/second" : "/sub/data"),
      ".f....t. " + d + "/empty",
      ".f....t. " + d + "/" + first,
      "..s...t. " + d + "/link",
      "d.....t. " + d,
      "d.....t. " + d + "/sub",
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected) << copy.out;
  EXPECT_EQ(ReadFile(d + "/second"), "some bytes\n");
  struct stat a {}, b {}, sub {};
  ASSERT_EQ(stat((d + "/second").c_str(), &a), 0);
  ASSERT_EQ(stat((d + "/sub/data").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_mode & 07777, 0640u);
  ASSERT_EQ(stat((d + "/sub").c_str(), &sub), 0);
  EXPECT_EQ(sub.st_mode & 07777, 0750u);

  const ProgramRun rerun = RunProgram({"-i", scratch / "src", scratch / "dst"});
  EXPECT_EQ(rerun.status, 0);
  EXPECT_EQ(WithoutDuration(rerun.out),
            "Processed 2 directories and 2 files in T. \nCopied 0 files (0.00 bytes). \n");

  EXPECT_EQ(RunProgram({"--verify", scratch / "src", scratch / "dst"}).status, 0);
  WriteFile(scratch / "src/empty", "now longer");
  const ProgramRun verify = RunProgram({"--verify", "-v", scratch / "src", scratch / "dst"});
  EXPECT_EQ(verify.status, 1);
  EXPECT_EQ(WithoutDuration(verify.out), d + "/empty\n\nProcessed 2 directories and 2 files in T. \n"
                                             "Copied 1 files (0.00 bytes). \n");
  EXPECT_EQ(ReadFile(d + "/empty"), "");
}

TEST(ParcoProgramTest, TrialRunOfANewCopyChangesNothing) {
  ScratchDirectory scratch;
  MakeTree(scratch);
  umask(022);
  const std::string d = scratch / "dst/src";
  const ProgramRun trial = RunProgram({"-n", "-i", scratch / "src", scratch / "dst"});
  EXPECT_EQ(trial.status, 0) << trial.err;
  EXPECT_EQ(trial.err, "");
  EXPECT_FALSE(std::filesystem::exists(d));
  // The same lines as the real run, which shows what a trial run flags.
  std::vector<std::string> lines = Lines(WithoutDuration(trial.out));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.back(), "Copied 2 files (0.00 bytes). ");
  lines.resize(lines.size() - 3);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines.size(), 6u) << trial.out;
  EXPECT_EQ(lines[5], "d.....t. " + d + "/sub") << trial.out;

  // A quiet run prints nothing on standard output, even with an error.
  mkfifo((scratch / "src/pipe").c_str(), 0644);
  const ProgramRun quiet = RunProgram({"-q", scratch / "src", scratch / "dst"});
  EXPECT_EQ(quiet.status, 3);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "ignoring special file \"" + scratch / "src/pipe" + "\"\n");
}

TEST(ParcoProgramTest, SpecialFileIsQuotedAndCountedWhileTheRestIsCopied) {
  ScratchDirectory scratch;
  mkdir((scratch / "src").c_str(), 0755);
  mkdir((scratch / "dst").c_str(), 0755);
  const std::string odd = scratch / "src/a\"b\\c";
  ASSERT_EQ(mkfifo(odd.c_str(), 0644), 0);
  WriteFile(scratch / "src/file", "x");
  const ProgramRun run = RunProgram({scratch / "src", scratch / "dst"});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err, "ignoring special file \"" + scratch / "src/a\\\"b\\\\c" + "\"\n");
  EXPECT_EQ(WithoutDuration(run.out),
            "Processed 1 directories and 1 files in T. \nCopied 1 files (1.00 bytes). \n"
            "1 errors occurred\n");
  EXPECT_EQ(ReadFile(scratch / "dst/src/file"), "x");
  EXPECT_FALSE(std::filesystem::exists(scratch / "dst/src/a\"b\\c"));
}

TEST(ParcoProgramTest, RootsWithOneDestinationAreCopiedOnce) {
  ScratchDirectory scratch;
  for (const char* dir : {"a", "a/x", "b", "b/x", "dst"}) {
    mkdir((scratch / dir).c_str(), 0755);
  }
  WriteFile(scratch / "a/x/f", "from a");
  WriteFile(scratch / "b/x/f", "from b");
  const ProgramRun run = RunProgram({"-q", scratch / "a/x", scratch / "b/x", scratch / "dst"});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err, scratch / "b/x" + ": parco failed: destination " + scratch / "dst/x" +
                         " is already the destination of " + scratch / "a/x" + "\n");
  EXPECT_EQ(ReadFile(scratch / "dst/x/f"), "from a");
}

// A destination at or inside a source, however it is named, would have the
// walk copy what the run makes, one level deeper each time.
TEST(ParcoProgramTest, ATreeIsNeverCopiedIntoItself) {
  ScratchDirectory scratch;
  for (const char* dir : {"src", "src/sub", "other"}) {
    mkdir((scratch / dir).c_str(), 0755);
  }
  WriteFile(scratch / "src/f", "x");
  WriteFile(scratch / "other/g", "y");
  ASSERT_EQ(symlink((scratch / "src/sub").c_str(), (scratch / "to-sub").c_str()), 0);
  const std::string src = std::filesystem::canonical(scratch / "src").string();
  const std::string other = std::filesystem::canonical(scratch / "other").string();
  struct Case {
    std::string destination;
    // The destinations of src and (where refused too) other as parco names
    // them.
    std::string copy;
    std::string other_copy = "";
  } cases[] = {
      {scratch / "src/sub", scratch / "src/sub/src"},
      {scratch / "src", scratch / "src/src"},
      {scratch / "to-sub", scratch / "to-sub/src"},
      // The copies would be the sources themselves.
      {scratch.path(), scratch / "src", scratch / "other"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = RunProgram({"-q", src, other, c.destination});
    EXPECT_EQ(run.status, 3) << c.destination;
    std::string err = src + ": parco failed: destination " + c.copy + " lies inside the source\n";
    if (!c.other_copy.empty()) {
      err += other + ": parco failed: destination " + c.other_copy + " lies inside the source\n";
    }
    EXPECT_EQ(run.err, err) << c.destination;
    // The other root is copied all the same.
    EXPECT_EQ(ReadFile(c.destination + "/other/g"), "y") << c.destination;
    std::filesystem::remove_all(scratch / "src/sub/other");
    std::filesystem::remove_all(scratch / "src/other");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch / "src")) {
      names.push_back(entry.path().lexically_relative(scratch / "src"));
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"f", "sub"})) << c.destination;
    EXPECT_EQ(ReadFile(scratch / "src/f"), "x");
  }
}

// A write that fails says why, and the destination is left as it was.
TEST(ParcoProgramTest, AFailedWriteGivesItsReason) {
  ScratchDirectory scratch;
  mkdir((scratch / "src").c_str(), 0755);
  mkdir((scratch / "dst").c_str(), 0755);
  WriteFile(scratch / "src/f", "ten bytes!");
  const ProgramRun run =
      RunProgram({"-q", scratch / "src", scratch / "dst"}, {.file_size_limit = 0});
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_EQ(run.err, scratch / "dst/src/f" +
                         ": write failed: Short write: -1 instead of 10: 27: File too large\n");
  EXPECT_FALSE(std::filesystem::exists(scratch / "dst/src/f"));
}

// A device that fills up in the middle of a file: the write that stops
// short is followed by one that says why, a file that was there keeps its
// old bytes, a missing one stays missing, and no temporary file is left.
TEST(ParcoProgramTest, AFullDeviceNamesItsReasonAndKeepsWhatWasThere) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  ScratchDirectory scratch;
  mkdir((scratch / "src").c_str(), 0755);
  mkdir((scratch / "dst").c_str(), 0755);
  parco_test::TmpfsMount small(scratch / "dst", "size=1m");
  ASSERT_TRUE(small.mounted()) << std::strerror(errno);
  WriteFile(scratch / "src/new", std::string(3 << 20, 'n'));
  WriteFile(scratch / "src/old", std::string(3 << 20, 'o'));
  mkdir((scratch / "dst/src").c_str(), 0755);
  WriteFile(scratch / "dst/src/old", "old bytes");
  parco_test::MakeOld(scratch / "dst/src");

  const ProgramRun run = RunProgram({"-q", scratch / "src", scratch / "dst"});
  EXPECT_EQ(run.status, 3) << run.err;
  const std::vector<std::string> errors = SortedLines(run.err);
  ASSERT_EQ(errors.size(), 2u) << run.err;
  for (size_t i = 0; i < errors.size(); ++i) {
    const std::string start = scratch / (i == 0 ? "dst/src/new" : "dst/src/old") +
                              ": write failed: Short write: ";
    EXPECT_TRUE(errors[i].starts_with(start)) << errors[i];
    EXPECT_TRUE(errors[i].ends_with(" instead of " + std::to_string(3 << 20) +
                                    ": 28: No space left on device"))
        << errors[i];
  }
  EXPECT_FALSE(std::filesystem::exists(scratch / "dst/src/new"));
  EXPECT_EQ(ReadFile(scratch / "dst/src/old"), "old bytes");
  EXPECT_EQ(parco_test::NamesEndingIn(scratch / "dst", ".parco_tmp"), std::vector<std::string>{});
}

// A further name that must become a link again is linked under a name of
// its own first and renamed over the old entry: when the link cannot be
// made (here: a tmpfs out of inodes, which links count against) the old
// entry stays, and a later run links it.
TEST(ParcoProgramTest, AFurtherLinkThatCannotBeMadeKeepsTheOldName) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  ScratchDirectory scratch;
  mkdir((scratch / "tree").c_str(), 0755);
  mkdir((scratch / "dst").c_str(), 0755);
  parco_test::TmpfsMount small(scratch / "dst", "nr_inodes=64");
  ASSERT_TRUE(small.mounted()) << std::strerror(errno);
  WriteFile(scratch / "tree/a", "the file");
  WriteFile(scratch / "tree/b", "another file");
  parco_test::MakeOld(scratch / "tree");
  const ProgramRun first = RunProgram({"-q", scratch / "tree", scratch / "dst"});
  ASSERT_EQ(first.status, 0) << first.err;
  // Second names keep the inodes: a removal would free none.  Whichever of
  // a and b comes first is the first name (copied, or up to date), the
  // other is linked to it.
  ASSERT_EQ(link((scratch / "dst/tree/a").c_str(), (scratch / "dst/keep-a").c_str()), 0);
  ASSERT_EQ(link((scratch / "dst/tree/b").c_str(), (scratch / "dst/keep-b").c_str()), 0);
  ASSERT_EQ(unlink((scratch / "tree/b").c_str()), 0);
  ASSERT_EQ(link((scratch / "tree/a").c_str(), (scratch / "tree/b").c_str()), 0);
  parco_test::MakeOld(scratch / "tree");
  struct statvfs usage {};
  ASSERT_EQ(statvfs((scratch / "dst").c_str(), &usage), 0);
  ASSERT_TRUE(small.Remount("nr_inodes=" + std::to_string(usage.f_files - usage.f_ffree)))
      << std::strerror(errno);

  const ProgramRun full = RunProgram({"-q", scratch / "tree", scratch / "dst"});
  EXPECT_EQ(full.status, 3) << full.err;
  EXPECT_NE(full.err.find(": link failed: 28: No space left on device\n"), std::string::npos)
      << full.err;
  for (const std::string& line : Lines(full.err)) {
    EXPECT_TRUE(line.ends_with(" failed: 28: No space left on device")) << line;
  }
  EXPECT_EQ(ReadFile(scratch / "dst/tree/a"), "the file");
  EXPECT_EQ(ReadFile(scratch / "dst/tree/b"), "another file");
  EXPECT_EQ(parco_test::NamesEndingIn(scratch / "dst", ".parco_tmp"), std::vector<std::string>{});

  ASSERT_TRUE(small.Remount("nr_inodes=64")) << std::strerror(errno);
  const ProgramRun again = RunProgram({"-q", scratch / "tree", scratch / "dst"});
  EXPECT_EQ(again.status, 0) << again.err;
  struct stat a {}, b {};
  ASSERT_EQ(lstat((scratch / "dst/tree/a").c_str(), &a), 0);
  ASSERT_EQ(lstat((scratch / "dst/tree/b").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(ReadFile(scratch / "dst/tree/b"), "the file");
  EXPECT_EQ(ReadFile(scratch / "dst/keep-a"), "the file");
  EXPECT_EQ(ReadFile(scratch / "dst/keep-b"), "another file");
  EXPECT_EQ(parco_test::NamesEndingIn(scratch / "dst", ".parco_tmp"), std::vector<std::string>{});
}

// Temporary names are the run's own: a file that happens to be named like
// one (copied from the source, or left by a run that crashed) is neither
// written into nor removed, and a link there is not followed.
TEST(ParcoProgramTest, NamesLikeTemporaryOnesAreLeftAlone) {
  ScratchDirectory scratch;
  mkdir((scratch / "src").c_str(), 0755);
  mkdir((scratch / "dst").c_str(), 0755);
  mkdir((scratch / "dst/src").c_str(), 0755);
  WriteFile(scratch / "victim", "precious");
  WriteFile(scratch / "src/f", "new bytes of f");
  WriteFile(scratch / "src/f.parco_tmp", "a file of its own");
  WriteFile(scratch / "src/g", "new bytes of g");
  WriteFile(scratch / "dst/src/f", "old f");
  WriteFile(scratch / "dst/src/f.parco_tmp", "old copy of it");
  WriteFile(scratch / "dst/src/g", "old g");
  ASSERT_EQ(symlink((scratch / "victim").c_str(), (scratch / "dst/src/g.parco_tmp").c_str()), 0);
  parco_test::MakeOld(scratch / "dst/src");

  const ProgramRun run = RunProgram({"-q", "-t", "4", scratch / "src", scratch / "dst"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(scratch / "dst/src/f"), "new bytes of f");
  EXPECT_EQ(ReadFile(scratch / "dst/src/f.parco_tmp"), "a file of its own");
  EXPECT_EQ(ReadFile(scratch / "dst/src/g"), "new bytes of g");
  EXPECT_TRUE(std::filesystem::is_symlink(scratch / "dst/src/g.parco_tmp"));
  EXPECT_EQ(ReadFile(scratch / "victim"), "precious");
  EXPECT_EQ(parco_test::NamesEndingIn(scratch / "dst", ".parco_tmp"),
            (std::vector<std::string>{"src/f.parco_tmp", "src/g.parco_tmp"}));
}

TEST(ParcoProgramTest, UnreadableEntriesAsAnUnprivilegedUser) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run the program as another user";
  }
  ScratchDirectory scratch;
  MakeTree(scratch);
  WriteFile(scratch / "src/secret", "not for you", 0000);
  mkdir((scratch / "src/closed").c_str(), 0755);
  WriteFile(scratch / "src/closed/inside", "hidden");
  chmod((scratch / "src/closed").c_str(), 0000);
  WriteFile(scratch / "src/sub/big", std::string(3 << 20, 'b'));
  parco_test::MakeOld(scratch / "src");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(
           scratch.path(), std::filesystem::directory_options::skip_permission_denied)) {
    lchown(entry.path().c_str(), 65534, 65534);
  }
  lchown((scratch / "src/closed").c_str(), 65534, 65534);
  const ProgramRun run = RunProgram({scratch / "src", scratch / "dst"}, {.uid = 65534});
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_EQ(SortedLines(run.err),
            (std::vector<std::string>{
                scratch / "src/secret" + ": open failed: 13: Permission denied",
                "Error during file walk: filesystem error: directory iterator cannot open "
                "directory: Permission denied [" +
                    scratch / "src/closed" + "]",
            }));
  EXPECT_NE(run.out.find("2 errors occurred\n"), std::string::npos) << run.out;
  const std::string d = scratch / "dst/src";
  EXPECT_EQ(ReadFile(d + "/sub/data"), "some bytes\n");
  EXPECT_EQ(ReadFile(d + "/second"), "some bytes\n");
  EXPECT_EQ(ReadFile(d + "/sub/big"), std::string(3 << 20, 'b'));
  EXPECT_EQ(ReadFile(d + "/empty"), "");
  EXPECT_EQ(std::filesystem::read_symlink(d + "/link"), "sub/data");
  EXPECT_FALSE(std::filesystem::exists(d + "/secret"));
  EXPECT_EQ(parco_test::NamesEndingIn(d, ".parco_tmp"), std::vector<std::string>{});
  struct stat sub {};
  ASSERT_EQ(stat((d + "/sub").c_str(), &sub), 0);
  EXPECT_EQ(sub.st_mode & 07777, 0750u);
  EXPECT_EQ(sub.st_uid, 65534u);
}

// An entry that fails (a directory that cannot be listed or searched, a
// child that cannot be examined, a file that cannot be read) is reported,
// and its directory still ends with the source's mode and modification
// time, as cp -a leaves it; a file that was not copied shows no 'f'.
TEST(ParcoProgramTest, DirectoriesOfFailedEntriesEndWithTheSourcesAttributes) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run the program as another user";
  }
  ScratchDirectory scratch;
  for (const char* dir : {"src", "src/closed", "src/search_only", "src/list_only", "src/files",
                          "dst"}) {
    mkdir((scratch / dir).c_str(), 0755);
  }
  for (const char* file : {"closed/f", "search_only/f", "list_only/f", "files/ok"}) {
    WriteFile(scratch / ("src/" + std::string(file)), "x");
  }
  WriteFile(scratch / "src/files/secret", "not for you", 0000);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch.path())) {
    lchown(entry.path().c_str(), 65534, 65534);
  }
  lchown(scratch.path().c_str(), 65534, 65534);
  parco_test::MakeOld(scratch / "src");
  const std::vector<std::pair<std::string, mode_t>> modes{
      {"closed", 0000}, {"search_only", 0311}, {"list_only", 0644}};
  for (const auto& [dir, mode] : modes) {
    chmod((scratch / ("src/" + dir)).c_str(), mode);
  }

  const ProgramRun run = RunProgram({"-i", scratch / "src", scratch / "dst"}, {.uid = 65534});
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_EQ(SortedLines(run.err),
            (std::vector<std::string>{
                scratch / "src/files/secret" + ": open failed: 13: Permission denied",
                scratch / "src/list_only/f" + ": lstat failed: 13: Permission denied",
                "Error during file walk: filesystem error: directory iterator cannot open "
                "directory: Permission denied [" +
                    scratch / "src/closed" + "]",
                "Error during file walk: filesystem error: directory iterator cannot open "
                "directory: Permission denied [" +
                    scratch / "src/search_only" + "]",
            }));
  EXPECT_EQ(run.out.find("dst/src/files/secret"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(".f....t. " + scratch / "dst/src/files/ok"), std::string::npos)
      << run.out;

  std::vector<std::pair<std::string, mode_t>> expected = modes;
  expected.emplace_back("", 0755);
  expected.emplace_back("files", 0755);
  for (const auto& [dir, mode] : expected) {
    SCOPED_TRACE(dir);
    struct stat source {}, copy {};
    ASSERT_EQ(lstat((scratch / ("src/" + dir)).c_str(), &source), 0);
    ASSERT_EQ(lstat((scratch / ("dst/src/" + dir)).c_str(), &copy), 0);
    EXPECT_EQ(copy.st_mode & 07777, mode);
    EXPECT_EQ(copy.st_mtim.tv_sec, source.st_mtim.tv_sec);
    EXPECT_EQ(copy.st_mtim.tv_nsec, source.st_mtim.tv_nsec);
  }
}

TEST(ParcoProgramTest, MoreWorkersThanTheSystemGivesIsAClearError) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run the program as another user";
  }
  // The process limit counts every process and thread of the user across
  // the machine, so the user is one of this process's own: other tests run
  // as the usual unprivileged user at the same time, and their threads would
  // leave this run none to start the program with.
  const int uid = 0x70000000 + static_cast<int>(getpid() % 0x10000);
  ScratchDirectory scratch;
  for (const char* dir : {"src", "dst"}) {
    mkdir((scratch / dir).c_str(), 0755);
    lchown((scratch / dir).c_str(), uid, uid);
  }
  const ProgramRun run = RunProgram({"-t", "64", scratch / "src", scratch / "dst"},
                                    {.uid = uid, .max_processes = 16});
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(WithoutLogLines(run.err).starts_with("Cannot start 64 worker threads: "))
      << run.err;
}

// The summary counts the copies that reached their place, not the attempts.
TEST(ParcoProgramTest, AFileThatCouldNotBeCopiedIsNotCountedAsCopied) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run the program as another user";
  }
  ScratchDirectory scratch;
  for (const char* dir : {"src", "dst"}) {
    mkdir((scratch / dir).c_str(), 0755);
  }
  WriteFile(scratch / "src/readable", "x");
  WriteFile(scratch / "src/secret", "not for you", 0000);
  for (const char* path : {"src", "src/readable", "src/secret", "dst"}) {
    lchown((scratch / path).c_str(), 65534, 65534);
  }
  const ProgramRun run = RunProgram({scratch / "src", scratch / "dst"}, {.uid = 65534});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err, scratch / "src/secret" + ": open failed: 13: Permission denied\n");
  EXPECT_EQ(WithoutDuration(run.out),
            "Processed 1 directories and 2 files in T. \nCopied 1 files (1.00 bytes). \n"
            "1 errors occurred\n");
}

TEST(ParcoProgramTest, ReadOnlyDirectoriesAreFilledBeforeTheirModeIsSet) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run the program as another user";
  }
  ScratchDirectory scratch;
  for (const char* dir : {"src", "src/ro", "dst"}) {
    mkdir((scratch / dir).c_str(), 0755);
  }
  WriteFile(scratch / "src/ro/f", "kept");
  chmod((scratch / "src/ro").c_str(), 0555);
  for (const char* path : {"", "src", "src/ro", "src/ro/f", "dst"}) {
    lchown((scratch / path).c_str(), 65534, 65534);
  }
  const ProgramRun run = RunProgram({"-q", scratch / "src", scratch / "dst"}, {.uid = 65534});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(scratch / "dst/src/ro/f"), "kept");
  struct stat ro {};
  ASSERT_EQ(stat((scratch / "dst/src/ro").c_str(), &ro), 0);
  EXPECT_EQ(ro.st_mode & 07777, 0555u);
}

TEST(ParcoProgramTest, ProgressOnlyOnATerminal) {
  ScratchDirectory scratch;
  mkdir((scratch / "src").c_str(), 0755);
  mkdir((scratch / "dst").c_str(), 0755);
  WriteFile(scratch / "src/f", "x");
  const ProgramRun piped = RunProgram({scratch / "src", scratch / "dst"});
  EXPECT_EQ(piped.err, "");
  // On a terminal the run is too short to draw a line, and what it writes
  // there ends with the line cleared (nothing, or the erase).
  const ProgramRun shown =
      RunProgram({scratch / "src", scratch / "dst"}, {.stderr_on_terminal = true});
  EXPECT_EQ(shown.status, 0);
  EXPECT_TRUE(shown.err.empty() || shown.err.ends_with("\r\033[K")) << shown.err;
}

}  // namespace
}  // namespace velmora

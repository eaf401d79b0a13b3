// How each kind of entry is brought up to date, with faults injected where
// the system would not produce them on demand: a failing read of an
// extended attribute, a failing change of owner.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "parco/parco.h"
#include "parco/parco_options.h"
#include "parco/parco_test_support.h"
#include "parco/temp_file_fuse.h"
#include "threads/timer.h"
#include "threads/timer_wheel.h"
#include "tests/support/wait_until.h"

namespace velmora {
namespace {

using parco_test::Lines;
using parco_test::MakeOld;
using parco_test::ProgramRun;
using parco_test::ReadFile;
using parco_test::RunProgram;
using parco_test::ScratchDirectory;
using parco_test::SortedLines;
using parco_test::WriteFile;

struct EngineRun {
  std::string out;
  std::string err;
  int result = -1;
  bool errors = false;
};

// Runs the engine in this process with standard output in a file and
// standard error in a file or on `stderr_fd`.
EngineRun RunEngine(const std::vector<std::string>& args, const ParcoLocalCalls& calls,
                    int stderr_fd = -1) {
  std::vector<const char*> argv{"parco"};
  for (const std::string& arg : args) {
    argv.push_back(arg.c_str());
  }
  ParcoOptions options;
  const std::vector<std::string> paths = options.Parse(static_cast<int>(argv.size()), argv.data());
  std::vector<std::filesystem::path> sources(paths.begin(), paths.end() - 1);

  fflush(stdout);
  fflush(stderr);
  const int saved_out = dup(STDOUT_FILENO);
  const int saved_err = dup(STDERR_FILENO);
  FILE* out = tmpfile();
  FILE* err = tmpfile();
  dup2(fileno(out), STDOUT_FILENO);
  dup2(stderr_fd >= 0 ? stderr_fd : fileno(err), STDERR_FILENO);
  EngineRun run;
  {
    Parco parco(sources, nullptr, paths.back(), options, calls);
    run.result = parco.Run();
    run.errors = parco.AnyErrors();
  }
  fflush(stdout);
  fflush(stderr);
  dup2(saved_out, STDOUT_FILENO);
  dup2(saved_err, STDERR_FILENO);
  close(saved_out);
  close(saved_err);
  for (auto [file, text] : {std::pair{out, &run.out}, std::pair{err, &run.err}}) {
    rewind(file);
    char buffer[4096];
    for (size_t got; (got = fread(buffer, 1, sizeof(buffer), file)) > 0;) {
      text->append(buffer, got);
    }
    fclose(file);
  }
  return run;
}

std::string GetXattr(const std::string& path, const std::string& name) {
  char value[256];
  const ssize_t got = lgetxattr(path.c_str(), name.c_str(), value, sizeof(value));
  return got < 0 ? "(none)" : std::string(value, static_cast<size_t>(got));
}

void SetXattr(const std::string& path, const std::string& name, const std::string& value) {
  ASSERT_EQ(lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0)
      << strerror(errno);
}

ino_t Inode(const std::string& path) {
  struct stat attributes {};
  EXPECT_EQ(lstat(path.c_str(), &attributes), 0) << path;
  return attributes.st_ino;
}

class ParcoEntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_umask_ = umask(022);
    for (const char* dir : {"src", "dst", "dst/src"}) {
      mkdir((scratch_ / dir).c_str(), 0755);
    }
  }
  std::string Src(const std::string& name) const { return scratch_ / ("src/" + name); }
  std::string Dst(const std::string& name) const { return scratch_ / ("dst/src/" + name); }
  ProgramRun Copy(std::vector<std::string> options = {}) {
    options.push_back(scratch_ / "src");
    options.push_back(scratch_ / "dst");
    return RunProgram(options);
  }

  void TearDown() override { umask(saved_umask_); }

  ScratchDirectory scratch_;
  mode_t saved_umask_ = 022;
};

TEST_F(ParcoEntriesTest, ThreeNamesOfOneFileGiveOneCopyAndTwoLinks) {
  mkdir(Src("d").c_str(), 0755);
  WriteFile(Src("a"), "linked");
  link(Src("a").c_str(), Src("d/b").c_str());
  link(Src("a").c_str(), Src("d/c").c_str());
  const ProgramRun run = Copy({"-i", "-t", "4"});
  EXPECT_EQ(run.status, 0) << run.err;
  int links = 0;
  for (const std::string& line : Lines(run.out)) {
    links += line.starts_with("...l.... ") ? 1 : 0;
  }
  EXPECT_EQ(links, 2) << run.out;
  EXPECT_NE(run.out.find("Copied 1 files (6.00 bytes). "), std::string::npos) << run.out;
  EXPECT_EQ(Inode(Dst("a")), Inode(Dst("d/b")));
  EXPECT_EQ(Inode(Dst("a")), Inode(Dst("d/c")));
  EXPECT_EQ(ReadFile(Dst("d/c")), "linked");

  // A name that became a file of its own is made a link again.
  unlink(Dst("d/c").c_str());
  WriteFile(Dst("d/c"), "linked");
  const ProgramRun again = Copy({"-v"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(Inode(Dst("a")), Inode(Dst("d/c")));
}

TEST_F(ParcoEntriesTest, SymbolicLinksAreReplacedUnlessTheirTargetIsTheSame) {
  struct Case {
    const char* name;
    const char* source_target;
    const char* old_destination;  // a link target, or null for a file
    bool replaced;
  } cases[] = {
      {"same", "aaaa", "aaaa", false},
      {"same_length", "bbbb", "xxxx", true},
      {"other_length", "cc", "a-longer-target", true},
      {"was_file", "t", nullptr, true},
  };
  for (const Case& c : cases) {
    symlink(c.source_target, Src(c.name).c_str());
    if (c.old_destination != nullptr) {
      symlink(c.old_destination, Dst(c.name).c_str());
    } else {
      WriteFile(Dst(c.name), "a file");
    }
  }
  MakeOld(Src(""));
  const ProgramRun run = Copy({"-i"});
  EXPECT_EQ(run.status, 0) << run.err;
  for (const Case& c : cases) {
    EXPECT_EQ(std::filesystem::read_symlink(Dst(c.name)), c.source_target) << c.name;
    const std::string line = (c.replaced ? "..s...t. " : "......t. ") + Dst(c.name);
    EXPECT_NE(run.out.find(line + "\n"), std::string::npos) << line << "\n" << run.out;
  }
}

// Links replaced between the task's lstat and its readlink: the first read
// of a listed path first puts a link with the new target in its place.
std::mutex link_swaps_mutex;
std::map<std::string, std::string> link_swaps;  // path -> new target
ssize_t SwappingReadlink(const char* path, char* buffer, size_t size) {
  std::string target;
  {
    std::lock_guard lock(link_swaps_mutex);
    const auto it = link_swaps.find(path);
    if (it != link_swaps.end()) {
      target = it->second;
      link_swaps.erase(it);
    }
  }
  if (!target.empty()) {
    const std::string replacement = std::string(path) + ".new";
    if (symlink(target.c_str(), replacement.c_str()) != 0 ||
        rename(replacement.c_str(), path) != 0) {
      ADD_FAILURE() << "cannot replace " << path << ": " << strerror(errno);
    }
  }
  return ::readlink(path, buffer, size);
}

TEST_F(ParcoEntriesTest, ALinkReplacedWhileCopiedIsNeverCut) {
  const std::string long_target = std::string(3000, 'l') + "/end";
  struct Case {
    const char* name;
    const char* source_target;
    const char* old_destination;  // null: no destination yet
    bool swap_destination;        // else the source is replaced
    std::string new_target;
    std::string expected;  // the destination's target afterwards, "" for none
  } cases[] = {
      // Grown past every earlier buffer size: read whole.
      {"grown", "short", nullptr, false, long_target, long_target},
      // The cut newer target would equal the destination's.
      {"grown_like_destination", "aaaa", "aaaa", false, "aaaa-longer", "aaaa-longer"},
      // The destination grew with the same start: it is not up to date.
      {"destination_grew", "bbbb", "bbbb", true, "bbbb-other", "bbbb"},
      // Shrunk: refused, as any read shorter than lstat's size.
      {"shrunk", "cccccccc", nullptr, false, "cc", ""},
  };
  link_swaps.clear();
  for (const Case& c : cases) {
    ASSERT_EQ(symlink(c.source_target, Src(c.name).c_str()), 0);
    if (c.old_destination != nullptr) {
      ASSERT_EQ(symlink(c.old_destination, Dst(c.name).c_str()), 0);
    }
    link_swaps[c.swap_destination ? Dst(c.name) : Src(c.name)] = c.new_target;
  }
  ParcoLocalCalls calls = ParcoLocalCalls::System();
  calls.readlink = SwappingReadlink;
  const EngineRun run = RunEngine({"-t", "2", Src(""), scratch_ / "dst"}, calls);
  EXPECT_TRUE(link_swaps.empty());
  EXPECT_EQ(run.err, Src("shrunk") + ": readlink failed: read less than expected\n");
  EXPECT_TRUE(run.errors);
  for (const Case& c : cases) {
    std::error_code error;
    EXPECT_EQ(std::filesystem::read_symlink(Dst(c.name), error).string(), c.expected) << c.name;
  }
}

// Fills every buffer it is given, as a target longer than any bound would.
int endless_reads = 0;
ssize_t EndlessReadlink(const char*, char* buffer, size_t size) {
  ++endless_reads;
  std::memset(buffer, 'e', size);
  return static_cast<ssize_t>(size);
}

TEST_F(ParcoEntriesTest, LinkTargetsAreReadWholeUpToTheLimit) {
  const std::string longest(kLinkTargetMaxBytes, 'm');
  struct Case {
    std::string target;
    size_t expected_size;  // as lstat might have said
  } cases[] = {
      {"exact", 5}, {"longer than said", 2}, {longest, 0}, {longest, kLinkTargetMaxBytes},
      {"", 0},
  };
  ParcoLocalCalls calls = ParcoLocalCalls::System();
  for (const Case& c : cases) {
    const std::string path = Src("l");
    unlink(path.c_str());
    if (c.target.empty()) {
      // Nothing there: the read's errno comes back.
      std::string target = "stale";
      EXPECT_EQ(ReadLinkTarget(calls, path.c_str(), c.expected_size, &target), ENOENT);
      EXPECT_EQ(target, "");
      continue;
    }
    ASSERT_EQ(symlink(c.target.c_str(), path.c_str()), 0) << c.target.size();
    std::string target;
    EXPECT_EQ(ReadLinkTarget(calls, path.c_str(), c.expected_size, &target), 0);
    EXPECT_TRUE(target == c.target) << c.target.size() << " read as " << target.size();
  }

  // Beyond the limit: ENAMETOOLONG after a bounded number of reads, and the
  // entry fails with nothing made.
  calls.readlink = EndlessReadlink;
  endless_reads = 0;
  std::string target;
  EXPECT_EQ(ReadLinkTarget(calls, "any", 1, &target), ENAMETOOLONG);
  EXPECT_EQ(target, "");
  EXPECT_LE(endless_reads, 13);
  ASSERT_EQ(symlink("x", Src("l").c_str()), 0);
  const EngineRun run = RunEngine({Src(""), scratch_ / "dst"}, calls);
  EXPECT_EQ(run.err,
            Src("l") + ": readlink failed: " + ErrnoToString(ENAMETOOLONG) + "\n");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Dst("l"))));
}

TEST_F(ParcoEntriesTest, FileOverADirectoryAndDirectoryOverAFile) {
  WriteFile(Src("x"), "file");
  mkdir(Dst("x").c_str(), 0700);
  WriteFile(Dst("x/keep"), "kept");
  mkdir(Src("y").c_str(), 0755);
  WriteFile(Src("y/z"), "inside");
  WriteFile(Dst("y"), "old file");
  MakeOld(Src(""));

  const ProgramRun run = Copy();
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err, Dst("x") + ": rename failed: 21: Is a directory\n");
  // The directory keeps its content and its own attributes.
  EXPECT_EQ(ReadFile(Dst("x/keep")), "kept");
  struct stat x {};
  ASSERT_EQ(lstat(Dst("x").c_str(), &x), 0);
  EXPECT_EQ(x.st_mode, S_IFDIR | 0700u);
  EXPECT_NE(x.st_mtim.tv_sec, 1'500'000'000);
  EXPECT_EQ(parco_test::NamesEndingIn(Dst(""), ".parco_tmp"), std::vector<std::string>{});
  EXPECT_EQ(ReadFile(Dst("y/z")), "inside");
}

// How the in-kernel copy behaves for the file being copied: it moves at
// most `per_call` bytes a call, gives nothing at all with `nothing`, and
// fails with `error` once the source's offset reaches `fail_at`.
struct KernelCopyFault {
  const char* name;
  int error = 0;
  off_t fail_at = std::numeric_limits<off_t>::max();
  size_t per_call = std::numeric_limits<size_t>::max();
  bool nothing = false;
};
KernelCopyFault kernel_copy_fault;
std::atomic<int> kernel_copy_calls{0};
ssize_t FaultyCopyFileRange(int in, off64_t* in_offset, int out, off64_t* out_offset,
                            size_t length, unsigned int flags) {
  kernel_copy_calls.fetch_add(1);
  if (kernel_copy_fault.nothing) {
    return 0;
  }
  const off_t at = lseek(in, 0, SEEK_CUR);
  if (at >= kernel_copy_fault.fail_at) {
    errno = kernel_copy_fault.error;
    return -1;
  }
  length = std::min({length, kernel_copy_fault.per_call,
                     static_cast<size_t>(kernel_copy_fault.fail_at - at)});
  return ::copy_file_range(in, in_offset, out, out_offset, length, flags);
}

// Whatever the in-kernel copy refuses, cuts short or fails half-way, the
// reads and writes carry the copy to the source's end, byte for byte.
TEST_F(ParcoEntriesTest, TheBufferedCopyTakesOverFromTheKernelsCopy) {
  const KernelCopyFault faults[] = {
      {.name = "another file system", .error = EXDEV, .fail_at = 0},
      {.name = "not supported", .error = EOPNOTSUPP, .fail_at = 0},
      {.name = "no such call", .error = ENOSYS, .fail_at = 0},
      {.name = "invalid half-way", .error = EINVAL, .fail_at = 5000},
      {.name = "an I/O error half-way", .error = EIO, .fail_at = 70'000},
      {.name = "short copies", .per_call = 777},
      {.name = "nothing from the start", .nothing = true},
  };
  std::string big(150'000, '\0');
  for (size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>(i * 2654435761u >> 13);
  }
  const std::map<std::string, std::string> files = {
      {"empty", ""}, {"one", "1"}, {"small", big.substr(0, 6001)}, {"big", big}};
  for (const auto& [name, content] : files) {
    WriteFile(Src(name), content);
  }
  ParcoLocalCalls calls = ParcoLocalCalls::System();
  calls.copy_file_range = FaultyCopyFileRange;
  for (const KernelCopyFault& fault : faults) {
    SCOPED_TRACE(fault.name);
    std::filesystem::remove_all(scratch_ / "dst/src");
    kernel_copy_fault = fault;
    kernel_copy_calls = 0;
    const EngineRun run = RunEngine({"-t", "2", scratch_ / "src", scratch_ / "dst"}, calls);
    EXPECT_EQ(run.result, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Each byte counted once, whichever way it went.
    EXPECT_NE(run.out.find("Copied 4 files (" + FormatByteSize(156'002, 2) + "). "),
              std::string::npos)
        << run.out;
    EXPECT_GE(kernel_copy_calls.load(), 4);
    for (const auto& [name, content] : files) {
      EXPECT_TRUE(ReadFile(Dst(name)) == content) << name;
    }
    EXPECT_EQ(parco_test::NamesEndingIn(Dst(""), ".parco_tmp"), std::vector<std::string>{});
  }
}

// Swaps the source "f" for a fifo right before it is opened, as another
// process may at any time after the walk examined it.
int OpenAfterAFifoTookItsPlace(const char* path, int flags) {
  if (std::string_view(path).ends_with("/src/f")) {
    const std::string fifo = std::string(path) + ".fifo";
    if (mkfifo(fifo.c_str(), 0644) != 0 || rename(fifo.c_str(), path) != 0) {
      ADD_FAILURE() << "cannot put a fifo at " << path << ": " << strerror(errno);
    }
  }
  return ::open(path, flags);
}

// A source that is no longer a regular file when it is opened is reported
// and not copied: the open of a fifo never waits for a writer, and the
// destination keeps what it had.
TEST_F(ParcoEntriesTest, ASourceReplacedByAFifoIsReportedNotWaitedFor) {
  WriteFile(Src("f"), "new data");
  WriteFile(Dst("f"), "old");
  MakeOld(Dst(""));
  ParcoLocalCalls calls = ParcoLocalCalls::System();
  calls.open = OpenAfterAFifoTookItsPlace;
  const EngineRun run = RunEngine({"-q", Src(""), scratch_ / "dst"}, calls);
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.err, Src("f") + ": open failed: no longer a regular file\n");
  EXPECT_EQ(ReadFile(Dst("f")), "old");
  EXPECT_EQ(parco_test::NamesEndingIn(Dst(""), ".parco_tmp"), std::vector<std::string>{});
}

// Between two file systems the kernel refuses to copy, for real.
TEST_F(ParcoEntriesTest, ACopyOntoAnotherFileSystem) {
  struct stat here {};
  struct stat shm {};
  if (stat(scratch_.path().c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 ||
      here.st_dev == shm.st_dev || access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "needs /dev/shm on a file system of its own";
  }
  std::string pattern = "/dev/shm/parco-XXXXXX";
  const std::string elsewhere = mkdtemp(pattern.data());
  WriteFile(Src("f"), std::string(100'000, 'x'));
  const EngineRun run =
      RunEngine({"-t", "2", scratch_ / "src", elsewhere}, ParcoLocalCalls::System());
  EXPECT_EQ(run.result, 0) << run.err;
  EXPECT_TRUE(ReadFile(elsewhere + "/src/f") == std::string(100'000, 'x'));
  std::filesystem::remove_all(elsewhere);
}

// Fails the read of "user.broken" at this path once its size was asked.
std::string failing_xattr_path;
ssize_t FailingSourceXattrRead(const char* path, const char* name, void* value, size_t size) {
  if (path == failing_xattr_path && std::string(name) == "user.broken" && value != nullptr) {
    errno = EIO;
    return -1;
  }
  return ::lgetxattr(path, name, value, size);
}

TEST_F(ParcoEntriesTest, ExtendedAttributesCopiedRemovedAndKeptWhenUnreadable) {
  WriteFile(Src("f"), "same");
  WriteFile(Dst("f"), "same");
  SetXattr(Src("f"), "user.new", "1");
  SetXattr(Src("f"), "user.broken", "2");
  SetXattr(Src("f"), "user.equal", "=");
  SetXattr(Dst("f"), "user.broken", "old");
  SetXattr(Dst("f"), "user.equal", "=");
  SetXattr(Dst("f"), "user.gone", "x");
  MakeOld(Src(""));
  MakeOld(scratch_ / "dst/src");
  ParcoLocalCalls calls = ParcoLocalCalls::System();
  calls.lgetxattr = FailingSourceXattrRead;
  failing_xattr_path = Src("f");

  const std::string read_error = Src("f") + ": getxattr failed: 5: Input/output error\n";
  const EngineRun trial = RunEngine({"-X", "-n", "-i", "-q", Src(""), scratch_ / "dst"}, calls);
  EXPECT_EQ(trial.err, read_error);
  EXPECT_EQ(GetXattr(Dst("f"), "user.gone"), "x");

  const EngineRun run = RunEngine({"-X", "-i", Src(""), scratch_ / "dst"}, calls);
  EXPECT_EQ(run.err, read_error);
  EXPECT_TRUE(run.errors);
  EXPECT_NE(run.out.find(".......x " + Dst("f") + "\n"), std::string::npos) << run.out;
  EXPECT_EQ(GetXattr(Dst("f"), "user.new"), "1");
  EXPECT_EQ(GetXattr(Dst("f"), "user.equal"), "=");
  EXPECT_EQ(GetXattr(Dst("f"), "user.broken"), "old");
  EXPECT_EQ(GetXattr(Dst("f"), "user.gone"), "(none)");
  EXPECT_EQ(ReadFile(Dst("f")), "same");
}

TEST_F(ParcoEntriesTest, PlantedLinksAreNeverFollowed) {
  chmod(Dst("").c_str(), 01777);
  WriteFile(scratch_ / "victim", "precious");
  WriteFile(scratch_ / "victim2", "precious too");
  WriteFile(scratch_ / "victim3", "precious as well");
  WriteFile(Src("f"), "copied bytes", 0600);
  WriteFile(Src("g"), "more bytes", 0600);
  WriteFile(Src("h"), "new bytes", 0600);
  MakeOld(Src(""));
  // Another user's links at names like temporary ones and at a destination
  // name; f is there already (and so replaced through a temporary name), h
  // is missing.
  WriteFile(Dst("f"), "old");
  symlink((scratch_ / "victim").c_str(), Dst("f.parco_tmp").c_str());
  symlink((scratch_ / "victim2").c_str(), Dst("g").c_str());
  symlink((scratch_ / "victim3").c_str(), Dst("h.parco_tmp").c_str());
  for (const char* name : {"f.parco_tmp", "g", "h.parco_tmp"}) {
    lchown(Dst(name).c_str(), 65534, 65534);
  }

  const ProgramRun run = Copy();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(scratch_ / "victim"), "precious");
  EXPECT_EQ(ReadFile(scratch_ / "victim2"), "precious too");
  EXPECT_EQ(ReadFile(scratch_ / "victim3"), "precious as well");
  for (const auto& [name, content] :
       {std::pair{"f", "copied bytes"}, {"g", "more bytes"}, {"h", "new bytes"}}) {
    struct stat attributes {};
    ASSERT_EQ(lstat(Dst(name).c_str(), &attributes), 0);
    EXPECT_TRUE(S_ISREG(attributes.st_mode)) << name;
    EXPECT_EQ(attributes.st_mode & 07777, 0600u) << name;
    EXPECT_EQ(ReadFile(Dst(name)), content);
  }
  struct stat victim {};
  ASSERT_EQ(stat((scratch_ / "victim").c_str(), &victim), 0);
  EXPECT_EQ(victim.st_mode & 07777, 0644u);
  // Names that are not the run's own are left alone.
  for (const char* name : {"f.parco_tmp", "h.parco_tmp"}) {
    EXPECT_TRUE(std::filesystem::is_symlink(Dst(name))) << name;
  }
  EXPECT_EQ(parco_test::NamesEndingIn(Dst(""), ".parco_tmp"),
            (std::vector<std::string>{"f.parco_tmp", "h.parco_tmp"}));
}

// A file made without a name for a missing destination: linked in under
// the destination's name, or, when that name appeared meanwhile, renamed
// over it through a temporary name (one that is taken, by a link planted
// there, is passed over); never linked when the copy failed.
TEST_F(ParcoEntriesTest, AnUnnamedTemporaryFileTakesItsPlaceOrVanishes) {
  std::vector<std::string> errors;
  const Parco::ErrorCallback report = [&](const std::string& path, const std::string& operation,
                                          const std::string& text) {
    errors.push_back(path + ": " + operation + ": " + text);
  };
  struct stat source {};
  source.st_mode = S_IFREG | 0640;
  WriteFile(scratch_ / "victim", "precious");
  struct Case {
    const char* name;
    bool appears;   // the destination is made while the copy runs
    bool planted;   // a link sits at the temporary name
    bool success;
  };
  for (const Case& c : {Case{"linked in", false, false, true},
                        Case{"appeared meanwhile", true, false, true},
                        Case{"appeared, link planted", true, true, true},
                        Case{"failed copy", false, false, false}}) {
    SCOPED_TRACE(c.name);
    const std::string dst = Dst(c.name);
    AutoClosingTempFileFuse temp(report, dst, source, /*destination_missing=*/true);
    ASSERT_GE(temp.fd(), 0);
    ASSERT_EQ(write(temp.fd(), "copy", 4), 4);
    if (c.appears) {
      WriteFile(dst, "someone else's");
    }
    if (c.planted) {
      // Whatever the name, a planted link never takes the file in.
      EXPECT_TRUE(temp.temp_path().empty());
      symlink((scratch_ / "victim").c_str(), (dst + ".parco_tmp").c_str());
    }
    if (c.success) {
      temp.set_success();
    }
    EXPECT_EQ(temp.Finish(), c.success);
    EXPECT_EQ(ReadFile(dst), c.success ? "copy" : "");
    EXPECT_EQ(std::filesystem::exists(dst), c.success || c.appears);
    EXPECT_EQ(parco_test::NamesEndingIn(Dst(""), ".parco_tmp"),
              c.planted ? std::vector<std::string>{std::string(c.name) + ".parco_tmp"}
                        : std::vector<std::string>{});
    std::filesystem::remove(dst + ".parco_tmp");
  }
  EXPECT_EQ(ReadFile(scratch_ / "victim"), "precious");
  EXPECT_TRUE(errors.empty()) << errors.front();
}

int FailingChown(const char*, uid_t, gid_t) {
  errno = EPERM;
  return -1;
}

TEST_F(ParcoEntriesTest, OwnersAndSetIdBitsAsRoot) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "owners are only set as root";
  }
  WriteFile(Src("tool"), "another user's program", 0755);
  mkdir(Src("dir").c_str(), 0755);
  symlink("tool", Src("link").c_str());
  for (const char* name : {"tool", "dir", "link"}) {
    lchown(Src(name).c_str(), 1234, 2345);
  }
  // After the owner: a change of owner clears the bits.
  chmod(Src("tool").c_str(), 04755);
  MakeOld(Src(""));

  // The owner step fails: the file holds another user's bytes, so it must
  // not become a set-user-ID file of root.
  ParcoLocalCalls calls = ParcoLocalCalls::System();
  calls.lchown = FailingChown;
  const EngineRun refused = RunEngine({"-q", Src(""), scratch_ / "dst"}, calls);
  EXPECT_TRUE(refused.errors);
  EXPECT_NE(refused.err.find(Dst("tool") + ": chown failed: 1: Operation not permitted\n"),
            std::string::npos)
      << refused.err;
  struct stat tool {};
  ASSERT_EQ(lstat(Dst("tool").c_str(), &tool), 0);
  EXPECT_EQ(tool.st_uid, 0u);
  EXPECT_EQ(tool.st_mode & 07777, 0755u);
  EXPECT_EQ(ReadFile(Dst("tool")), "another user's program");

  // With the owner set, the bits follow; every entry gets its owner, the
  // link itself included.
  const EngineRun run = RunEngine({"-i", Src(""), scratch_ / "dst"}, ParcoLocalCalls::System());
  EXPECT_FALSE(run.errors) << run.err;
  EXPECT_NE(run.out.find("....om.. " + Dst("tool") + "\n"), std::string::npos) << run.out;
  for (const char* name : {"tool", "dir", "link"}) {
    struct stat attributes {};
    ASSERT_EQ(lstat(Dst(name).c_str(), &attributes), 0);
    EXPECT_EQ(attributes.st_uid, 1234u) << name;
    EXPECT_EQ(attributes.st_gid, 2345u) << name;
  }
  ASSERT_EQ(lstat(Dst("tool").c_str(), &tool), 0);
  EXPECT_EQ(tool.st_mode & 07777, 04755u);
  EXPECT_EQ(RunEngine({"--verify", Src(""), scratch_ / "dst"}, ParcoLocalCalls::System()).result,
            0);
}

// Holds the metadata step of the source file until the test lets it go,
// then fails it, so that the run lasts while the progress line is drawn
// and an error line comes in between.
std::atomic<bool> progress_seen{false};
ssize_t HeldFailingXattrRead(const char* path, const char* name, void* value, size_t size) {
  WaitUntil([] { return progress_seen.load(); });
  errno = EIO;
  return -1;
}

TEST_F(ParcoEntriesTest, ProgressLineOnATerminalMakesWayForErrorsAndTheSummary) {
  WriteFile(Src("f"), "data");
  SetXattr(Src("f"), "user.a", "1");
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  struct termios raw {};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  ParcoLocalCalls calls = ParcoLocalCalls::System();
  calls.lgetxattr = HeldFailingXattrRead;
  progress_seen = false;
  // The progress line's timer, as main installs it.
  TimerWheelExecutor timer("parco_test_");
  ScopedDefaultTimer default_timer(&timer);

  std::string terminal;
  EngineRun run;
  std::thread engine([&] { run = RunEngine({"-X", Src(""), scratch_ / "dst"}, calls, slave); });
  auto read_some = [&] {
    pollfd fd{master, POLLIN, 0};
    if (poll(&fd, 1, 100) == 1) {
      char buffer[1024];
      const ssize_t got = read(master, buffer, sizeof(buffer));
      if (got > 0) {
        terminal.append(buffer, static_cast<size_t>(got));
      }
    }
  };
  EXPECT_TRUE(WaitUntil([&] {
    read_some();
    return terminal.find(" entries, ") != std::string::npos;
  }));
  progress_seen = true;
  engine.join();
  close(slave);
  for (int i = 0; i < 5; ++i) {
    read_some();
  }
  close(master);

  const std::string erase = "\r\033[K";
  const std::string error = Src("f") + ": getxattr failed: 5: Input/output error\n";
  const size_t error_at = terminal.find(error);
  ASSERT_NE(error_at, std::string::npos) << terminal;
  EXPECT_EQ(terminal.rfind(erase, error_at), error_at - erase.size()) << terminal;
  EXPECT_EQ(terminal.find(erase + "2 entries, ", error_at), error_at + error.size()) << terminal;
  EXPECT_TRUE(terminal.ends_with(erase)) << terminal;
  EXPECT_EQ(terminal.find('\n', error_at + error.size()), std::string::npos);
  EXPECT_NE(run.out.find("Copied 1 files"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace velmora

/*
 * Checks a BreakPad context from the decision to enable crash handling, through InitBreakpad
 * choosing the dump directory and installing the handler, to the dumps that come out. A typical
 * test sets the environment, stages a release build, initialises a context below a scratch
 * directory and then inspects the log, the file modes or the parsed dump. The support writer reads
 * the facts when a dump is made, so names set after InitBreakpad still reach it. Real crashes
 * happen in a death test's child, and the parent reads the files left behind. Environment and
 * handler are process-wide, so scoped objects bound each change.
 */
#include "util/break_pad_context.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/uuid.h"
#include "base/version.h"
#include "tests/support/log_capture.h"
#include "util/crash_dump_reader.h"
#include "util/crash_test_support.h"

namespace velmora {
namespace {

namespace cd = crash_dump;
namespace fs = std::filesystem;
using crash_testing::DumpDirectory;
using crash_testing::ScopedEnvironment;
using ::testing::HasSubstr;

constexpr char kDisable[] = "VELMORA_DISABLE_BREAKPAD";
constexpr char kTrunkSwitch[] = "VELMORA_CRASH_HANDLING_IN_TRUNK_BUILD";

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask drops the
// file type and keeps the permission, set-id and sticky bits, so a comparison with 0700 also fails
// on a stray special bit.
uint32_t ModeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Recognises an error by the severity field in the line's prefix, so it catches error lines
// whatever their text is.
bool HasErrorLine(ScopedLogCapture* capture) { return capture->Contains("[ E |"); }

// Every .dmp file below the directory.
std::vector<std::string> DumpsBelow(const std::string& directory) {
  // The iterator descends into real subdirectories but does not follow links to directories. It
  // throws when the starting directory is missing, so callers need one that exists.
  std::vector<std::string> dumps;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (entry.path().extension() == ".dmp") dumps.push_back(entry.path().string());
  }
  return dumps;
}

// A support writer that reports two facts, as the support part will.
void WriteFactsSection(const BreakPad& context, int fd) {
  // The facts are fetched at the time of the call, not when the writer is registered. An unset
  // mount point still leaves the separating space, which is why some tests expect "host-b " with a
  // blank at the end.
  const CrashContextFacts& facts = context.facts();
  crash_testing::WriteSupportPart(fd, {{"facts", facts.hostname + " " + facts.mount_point}});
}

TEST(BreakpadEnablementTest, TheVariableAndTheReleaseCheckDecide) {
  // The expected lines are built once and shared by the cases below. An empty line in a case means
  // that nothing at all may be logged.
  const std::string not_release =
      "Breakpad disabled because this is not an official release " + GetShortVersion();
  const std::string by_variable =
      "Breakpad disabled by environment variable VELMORA_DISABLE_BREAKPAD";
  const struct {
    const char* variable;
    bool release;
    const char* trunk_switch;
    bool enabled;
    std::string line;
  } kCases[] = {
      {"", true, nullptr, false, by_variable},
      {"0", true, nullptr, false, by_variable},
      {nullptr, false, nullptr, false, not_release},
      {nullptr, true, nullptr, true, ""},
      // The switch for tests of whole programs in a development build: only
      // "1" turns it on, and the disabling variable still wins.
      {nullptr, false, "1", true, ""},
      {nullptr, false, "0", false, not_release},
      {nullptr, false, "", false, not_release},
      {"", false, "1", false, by_variable},
  };
  // Each turn sets up both variables and the release check anew, and the scoped objects undo them
  // before the next turn. For example, the variable set to "0" still disables, because its
  // presence counts and not its value.
  for (const auto& c : kCases) {
    // The override can only make a build count as a release. A case that needs a development build
    // therefore cannot be staged in a real release build and is passed over.
    if (!c.release && IsReleaseBuild()) continue;
    SCOPED_TRACE(c.line + " / switch " + (c.trunk_switch ? c.trunk_switch : "unset"));
    ScopedEnvironment variable(kDisable, c.variable);
    ScopedEnvironment trunk_switch(kTrunkSwitch, c.trunk_switch);
    // Optional, because the override acts for as long as the object exists: it is created just for
    // the cases that want a release build and ends with the loop turn.
    std::optional<internal::ScopedReleaseBuildForTesting> release;
    if (c.release) release.emplace();
    ScopedLogCapture capture;
    EXPECT_EQ(IsBreakpadEnabled(), c.enabled);
    if (c.line.empty()) {
      EXPECT_TRUE(capture.lines().empty());
    } else {
      // Exactly one line: a decision that logged its reason twice, or gave a second reason as
      // well, would be noticed here or by the comparison of the result.
      EXPECT_EQ(capture.Count(c.line), 1);
    }
  }
}

// With HOME unset the path must come from the password entry of the real user id. Only the name is
// computed here, so the test makes nothing in the actual home directory.
TEST(BreakpadDirectoryTest, WithoutHomeTheUserDatabaseNamesTheHome) {
  ScopedEnvironment home("HOME", nullptr);
  const passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(DefaultDumpDirectory(), std::string(entry->pw_dir) + "/.velmora/minidumps");
}

// Keeps the tests away from the real home and temporary directories by pointing both variables at
// the scratch directory, and removes any disabling variable the caller's environment may carry.
class BreakpadInitTest : public testing::Test {
 protected:
  // Must stay the first member: the initialisers of home_ and temporary_ read its path, and
  // members are initialised in the order of their declaration.
  DumpDirectory scratch_;
  ScopedEnvironment enabled_{kDisable, nullptr};
  ScopedEnvironment home_{"HOME", scratch_.path().c_str()};
  ScopedEnvironment temporary_{"TMPDIR", scratch_.path().c_str()};
};

// The empty path asks for the default one. The two flags after the path are whether uploading is
// allowed and whether signals are caught; here they are true and false, and the context reports
// them back that way.
TEST_F(BreakpadInitTest, TheDefaultDirectoryIsMadePrivateUnderTheHome) {
  internal::ScopedReleaseBuildForTesting release;
  const std::string expected = scratch_.path() + "/.velmora/minidumps";
  {
    ScopedLogCapture capture;
    BreakPad context;
    InitBreakpad(&context, "", true, false, nullptr);
    EXPECT_EQ(context.dump_directory(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
    // Both levels are checked, since the parent is created by the same call and would otherwise be
    // left with whatever mode the file-creation mask gives.
    EXPECT_EQ(ModeOf(scratch_.path() + "/.velmora"), 0700u);
    EXPECT_EQ(ModeOf(expected), 0700u);
    EXPECT_TRUE(capture.Contains("Breakpad initialized (dumping to " + expected +
                                 ") but not catching signals"));
    EXPECT_FALSE(context.catches_signals());
    EXPECT_FALSE(IsCrashHandlerInstalled());
    EXPECT_TRUE(context.upload_allowed());
  }
  // The directory exists now: taken as it is, without an error.
  ScopedLogCapture capture;
  BreakPad context;
  InitBreakpad(&context, expected, false, false, nullptr);
  // This text is also the start of the longer line about not catching signals, so it matches
  // although signals are not caught here either.
  EXPECT_TRUE(capture.Contains("Breakpad initialized (dumping to " + expected + ")"));
  EXPECT_FALSE(HasErrorLine(&capture));
}

// The release check is satisfied, so the variable alone is what turns crash handling off.
TEST_F(BreakpadInitTest, DisabledItCreatesNothing) {
  ScopedEnvironment disabled(kDisable, "");
  internal::ScopedReleaseBuildForTesting release;
  for (const std::string& directory : {scratch_.path() + "/never", std::string()}) {
    BreakPad context;
    InitBreakpad(&context, directory, false, true, nullptr);
    // The directory is recorded just as it was given, even when disabled. An empty one stays empty
    // and is not replaced by the default, which WriteMinidump later relies on to pick the private
    // directory.
    EXPECT_EQ(context.dump_directory(), directory);
    EXPECT_FALSE(IsCrashHandlerInstalled());
  }
  EXPECT_FALSE(fs::exists(scratch_.path() + "/never"));
  EXPECT_FALSE(fs::exists(scratch_.path() + "/.velmora"));
}

// A regular file stands where a parent directory is needed, so creation fails with ENOTDIR. This
// failure does not depend on permissions and so happens for root as well.
TEST_F(BreakpadInitTest, ADirectoryThatCannotBeMadeIsAnErrorAndInstallsNothing) {
  internal::ScopedReleaseBuildForTesting release;
  const std::string file = scratch_.path() + "/file";
  { std::ofstream(file) << "x"; }
  const std::string directory = file + "/minidumps";
  ScopedLogCapture capture;
  BreakPad context;
  InitBreakpad(&context, directory, false, true, nullptr);
  EXPECT_TRUE(
      capture.Contains("The path " + directory +
                       " for storing minidump files could not be created: Not a directory"));
  EXPECT_FALSE(IsCrashHandlerInstalled());
  // Signals were asked for, but the context must report what it really does: after the failure it
  // catches none.
  EXPECT_FALSE(context.catches_signals());
}

TEST_F(BreakpadInitTest, CatchingSignalsInstallsTheHandlerForTheContextsLife) {
  internal::ScopedReleaseBuildForTesting release;
  {
    ScopedLogCapture capture;
    BreakPad context;
    InitBreakpad(&context, scratch_.path(), false, true, nullptr);
    EXPECT_TRUE(capture.Contains("Breakpad initialized (dumping to " + scratch_.path() + ")"));
    EXPECT_TRUE(context.catches_signals());
    ASSERT_TRUE(IsCrashHandlerInstalled());
    // The name is already chosen before any crash, and its stem is a UUID.
    const fs::path pending = PendingCrashDumpPath();
    EXPECT_EQ(pending.parent_path(), scratch_.path());
    EXPECT_TRUE(IsUuid(pending.stem().string())) << pending;
    EXPECT_EQ(pending.extension(), ".dmp");
  }
  // The context has left its scope, so its destructor must have removed the handler.
  EXPECT_FALSE(IsCrashHandlerInstalled());
}

// A program's `main` holds a context while a library it calls makes its own:
// the newer one handles crashes while it lives, then the older one again.
TEST_F(BreakpadInitTest, ANewerContextTakesTheHandlerAndGivesItBack) {
  internal::ScopedReleaseBuildForTesting release;
  const std::string outer_directory = scratch_.path() + "/outer";
  const std::string inner_directory = scratch_.path() + "/inner";
  const auto handling = [] { return fs::path(PendingCrashDumpPath()).parent_path().string(); };
  // Both orders of destruction matter. When the newer context goes first, the older one takes over
  // again; when the older one goes first, the newer one must stay in charge and must not hand over
  // to a destroyed context at its own end.
  for (const bool outer_goes_first : {false, true}) {
    SCOPED_TRACE(outer_goes_first ? "the older one goes first" : "the newer one goes first");
    auto outer = std::make_unique<BreakPad>();
    InitBreakpad(outer.get(), outer_directory, false, true, nullptr);
    auto inner = std::make_unique<BreakPad>();
    InitBreakpad(inner.get(), inner_directory, false, true, nullptr);
    EXPECT_TRUE(outer->catches_signals());
    EXPECT_TRUE(inner->catches_signals());
    // The parent directory of the pending dump path tells which context is in charge, since each
    // was given its own directory.
    EXPECT_EQ(handling(), inner_directory);
    if (outer_goes_first) {
      outer.reset();
      EXPECT_EQ(handling(), inner_directory);
    } else {
      inner.reset();
      EXPECT_EQ(handling(), outer_directory);
    }
    // One of the two pointers is already empty, and resetting it again does nothing. After both
    // are gone no handler may remain, whichever went first.
    outer.reset();
    inner.reset();
    EXPECT_FALSE(IsCrashHandlerInstalled());
  }
}

// Every .dmp file directly in the directory.
std::vector<std::string> DumpsIn(const std::string& directory) {
  // Looks at one level only, unlike DumpsBelow, so a dump in the wrong subdirectory is not counted
  // as one in the expected place.
  std::vector<std::string> dumps;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.path().extension() == ".dmp") dumps.push_back(entry.path().string());
  }
  return dumps;
}

TEST(BreakpadCrashDeathTest, TheNewestLivingContextDumpsTheCrash) {
  // One directory for the test: a death test's child runs the test again
  // and finds it in the environment.
  DumpDirectory directory;
  for (const bool newer_destroyed : {false, true}) {
    SCOPED_TRACE(newer_destroyed ? "the newer one was destroyed" : "both live");
    const std::string base = directory.path() + (newer_destroyed ? "/destroyed" : "/living");
    const std::string outer_directory = base + "/outer";
    const std::string inner_directory = base + "/inner";
    // Creating a directory that exists is no error, which matters when the child runs these lines
    // a second time.
    fs::create_directories(outer_directory);
    fs::create_directories(inner_directory);
    // The contexts are built inside the statement, so the handler is installed in the child and
    // the parent never has one. The pattern also fixes the order: the dump is reported first and
    // the callback's line follows it.
    EXPECT_EXIT(
        {
          ScopedEnvironment enabled(kDisable, nullptr);
          internal::ScopedReleaseBuildForTesting release;
          BreakPad outer;
          outer.SetSupportSectionWriter([&outer](int fd) { WriteFactsSection(outer, fd); });
          InitBreakpad(&outer, outer_directory, false, true, [] {
            // The callback runs while a crash is being handled, so it keeps to write(2), which
            // needs neither locks nor memory from the heap. The length leaves out the terminating
            // null byte.
            constexpr char kRan[] = "outer callback ran\n";
            (void)!write(STDERR_FILENO, kRan, sizeof(kRan) - 1);
          });
          outer.SetHostname("outer-host");
          auto inner = std::make_unique<BreakPad>();
          inner->SetSupportSectionWriter(
              [context = inner.get()](int fd) { WriteFactsSection(*context, fd); });
          InitBreakpad(inner.get(), inner_directory, false, true, [] {
            constexpr char kRan[] = "inner callback ran\n";
            (void)!write(STDERR_FILENO, kRan, sizeof(kRan) - 1);
          });
          inner->SetHostname("inner-host");
          if (newer_destroyed) inner.reset();
          crash_testing::CrashHere();
        },
        testing::KilledBySignal(SIGSEGV),
        newer_destroyed ? "crash dump written to .*outer callback ran"
                        : "crash dump written to .*inner callback ran");
    // The child is dead by now, but its files remain. Exactly one dump must lie with the context
    // in charge and none with the other.
    const std::string& used = newer_destroyed ? outer_directory : inner_directory;
    const std::string& unused = newer_destroyed ? inner_directory : outer_directory;
    EXPECT_TRUE(DumpsIn(unused).empty());
    const std::vector<std::string> files = DumpsIn(used);
    ASSERT_EQ(files.size(), 1u);
    const auto dump = cd::ParseCrashDump(crash_testing::ReadFile(files[0]));
    ASSERT_TRUE(dump.has_value()) << dump.error();
    ASSERT_EQ(dump->sections.size(), 1u);
    // The host name proves that the support writer of the right context ran, not just that the
    // right directory was used. The blank at the end is the separator before the unset mount
    // point.
    EXPECT_EQ(dump->sections[0].content, newer_destroyed ? "outer-host " : "inner-host ");
  }
}

// Crash handling off (a development build) leaves the dump directory
// uncreated; an on-demand dump makes it rather than fail.
TEST_F(BreakpadInitTest, AnOnDemandDumpCreatesTheMissingDumpDirectory) {
  if (IsReleaseBuild()) GTEST_SKIP() << "a release build creates the directory at start";
  const std::string directory = scratch_.path() + "/not/yet";
  BreakPad context;
  InitBreakpad(&context, directory, false, true, nullptr);
  // Without this check the test could pass merely because InitBreakpad had made the directory
  // already.
  ASSERT_FALSE(fs::exists(directory));
  ScopedLogCapture capture;
  context.WriteMinidump();
  EXPECT_FALSE(HasErrorLine(&capture)) << JoinStrings(capture.lines(), "\n");
  // Two levels were missing, "not" and "yet", and each must come out private.
  EXPECT_EQ(ModeOf(scratch_.path() + "/not"), 0700u);
  EXPECT_EQ(ModeOf(directory), 0700u);
  const std::vector<std::string> files = DumpsBelow(directory);
  ASSERT_EQ(files.size(), 1u);
  const auto dump = cd::ParseCrashDump(crash_testing::ReadFile(files[0]));
  ASSERT_TRUE(dump.has_value()) << dump.error();
  EXPECT_TRUE(dump->complete);
}

// The context owns the upload of old dumps, also where crash handling is
// off; the registry's switch reaches it but cannot override the program.
TEST_F(BreakpadInitTest, TheUploadIsMadeAlsoWithCrashHandlingOff) {
  // Crash handling is off throughout, so what is seen below comes from the upload's own rules.
  ScopedEnvironment disabled(kDisable, "");
  MinidumpUploadSettings settings;
  settings.url = "https://store.example/";
  settings.bucket = "b";
  settings.access_key_id = "a";
  settings.secret_access_key = "s";
  settings.region = "r";
  // The value is the program's permission, given to InitBreakpad. Dumps are sent only if it is
  // true and the switch is on: with permission false, turning the switch on again at the end still
  // leaves sending off.
  for (const bool allowed : {true, false}) {
    SCOPED_TRACE(allowed);
    BreakPad context;
    // The upload object does not exist until InitBreakpad, which is why the settings are handed
    // over before that call.
    EXPECT_EQ(context.minidump_upload(), nullptr);
    context.SetMinidumpUploadSettings(settings);
    InitBreakpad(&context, scratch_.path(), allowed, true, nullptr);
    const MinidumpUpload* upload = context.minidump_upload();
    ASSERT_NE(upload, nullptr);
    EXPECT_EQ(upload->dump_directory(), scratch_.path());
    EXPECT_EQ(upload->sends_dumps(), allowed);
    context.SetMinidumpUploadEnabled(false);
    EXPECT_FALSE(upload->sends_dumps());
    context.SetMinidumpUploadEnabled(true);
    EXPECT_EQ(upload->sends_dumps(), allowed);
  }
  // Uploading is permitted here, so the missing settings are what keeps it from sending. The
  // upload object is made all the same.
  BreakPad unconfigured;
  InitBreakpad(&unconfigured, scratch_.path(), true, false, nullptr);
  EXPECT_FALSE(unconfigured.minidump_upload()->sends_dumps());
}

TEST(BreakpadFactsTest, SettersPublishWholeRecords) {
  BreakPad context;
  EXPECT_FALSE(context.facts().os_name.empty());
  EXPECT_EQ(context.facts().status_server, nullptr);
  context.SetClientUuid("client");
  context.SetClusterUuid("cluster");
  context.SetMountPoint("/mnt/volume");
  context.SetMinidumpUploadEnabled(true);
  // A made-up address that is only stored and compared in this test; nothing here calls through
  // it.
  auto* const server = reinterpret_cast<StatusServer*>(&context);
  context.SetStatusServer(server);
  EXPECT_EQ(context.facts().client_uuid, "client");
  EXPECT_EQ(context.facts().cluster_uuid, "cluster");
  EXPECT_EQ(context.facts().mount_point, "/mnt/volume");
  EXPECT_EQ(context.facts().status_server, server);
  EXPECT_TRUE(context.minidump_upload_enabled());

  // A dump's support part may read the facts while the client object sets
  // them: it sees one record or the other, never a string half replaced.
  const std::string short_name = "h";
  // At 300 characters the string is too long for storage inside the string object, so the two
  // names differ in length and in where their characters live. A half-made replacement would then
  // be likely to show.
  const std::string long_name(300, 'x');
  std::atomic<bool> done{false};
  // The host name is copied once and the three comparisons use the copy, so they judge a single
  // reading. The reference to the facts must stay readable even after the other thread has
  // published newer records.
  std::thread reader([&] {
    while (!done.load()) {
      const CrashContextFacts& facts = context.facts();
      const std::string hostname = facts.hostname;
      ASSERT_TRUE(hostname.empty() || hostname == short_name || hostname == long_name);
      ASSERT_EQ(facts.client_uuid, "client");
    }
  });
  // Even turns set the short name and odd ones the long name. The last turn is 1999, which is odd,
  // so the long name must be the one left.
  for (int i = 0; i < 2000; ++i) context.SetHostname(i % 2 == 0 ? short_name : long_name);
  done = true;
  reader.join();
  EXPECT_EQ(context.facts().hostname, long_name);
}

// A callback is registered and signals are not caught, so the counter would change only if
// WriteMinidump itself called it.
TEST_F(BreakpadInitTest, WriteMinidumpGoesIntoTheDumpDirectoryWithoutTheCrashCallback) {
  internal::ScopedReleaseBuildForTesting release;
  int callbacks = 0;
  BreakPad context;
  context.SetSupportSectionWriter([&context](int fd) { WriteFactsSection(context, fd); });
  InitBreakpad(&context, scratch_.path(), false, false, [&callbacks] { ++callbacks; });
  // Set after the writer was registered and InitBreakpad ran, yet expected in the dump.
  context.SetHostname("host-a");
  context.SetMountPoint("/mnt/a");
  context.WriteMinidump();

  const std::vector<std::string> files = scratch_.DumpFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(IsUuid(fs::path(files[0]).stem().string())) << files[0];
  EXPECT_EQ(ModeOf(files[0]), 0600u);
  const auto dump = cd::ParseCrashDump(crash_testing::ReadFile(files[0]));
  ASSERT_TRUE(dump.has_value()) << dump.error();
  EXPECT_TRUE(dump->complete);
  ASSERT_EQ(dump->sections.size(), 1u);
  EXPECT_EQ(dump->sections[0].content, "host-a /mnt/a");
  // The crash callback unmounts the file system: a dump asked for from a
  // status page must not do that.
  EXPECT_EQ(callbacks, 0);
}

TEST_F(BreakpadInitTest, WriteMinidumpWithoutADirectoryUsesThePrivateOne) {
  ScopedEnvironment disabled(kDisable, "");
  BreakPad context;
  InitBreakpad(&context, "", false, true, nullptr);
  // The rest of the test depends on this: the private directory is used only when the context has
  // none of its own.
  ASSERT_EQ(context.dump_directory(), "");
  ScopedLogCapture capture;
  context.WriteMinidump();

  // The private directory's name carries the effective user id, so users who share one temporary
  // directory do not meet in the same place.
  const std::string directory = scratch_.path() + "/velmora-" + std::to_string(geteuid());
  EXPECT_EQ(ModeOf(directory), 0700u);
  const std::vector<std::string> files = DumpsBelow(directory);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(ModeOf(files[0]), 0600u);
  EXPECT_TRUE(capture.Contains("Dumped minidump to \"" + files[0] +
                               "\" . You have to manually send it to Velmora for analysis."));
  const auto dump = cd::ParseCrashDump(crash_testing::ReadFile(files[0]));
  ASSERT_TRUE(dump.has_value());
  EXPECT_TRUE(dump->complete);
}

// Each case plants a different obstacle at the private directory's path. WriteMinidump must then
// log the reason and write nothing, rather than repair the directory or use another.
TEST_F(BreakpadInitTest, APrivateDirectoryThatIsNotPrivateIsRefused) {
  const std::string directory = scratch_.path() + "/velmora-" + std::to_string(geteuid());
  const std::string elsewhere = scratch_.path() + "/elsewhere";
  const struct {
    const char* what;
    std::function<void()> plant;
    std::string error;
  } kCases[] = {
      {"a symbolic link",
       [&] {
         fs::create_directory(elsewhere);
         // The link's target is itself private, so the refusal can only be due to the link.
         fs::permissions(elsewhere, fs::perms::owner_all);
         fs::create_directory_symlink(elsewhere, directory);
       },
       "cannot open " + directory},
      {"a directory others may read",
       [&] {
         fs::create_directory(directory);
         // The mode is set in a separate step because the file-creation mask may take bits away
         // when the directory is made.
         fs::permissions(directory, fs::perms(0755));
       },
       directory + " is not private: its mode is 755, not 700"},
      {"a file", [&] { std::ofstream(directory) << "x"; }, "cannot open " + directory},
      {"another user's directory",
       [&] {
         fs::create_directory(directory);
         fs::permissions(directory, fs::perms::owner_all);
         ASSERT_EQ(chown(directory.c_str(), 65534, 65534), 0);
       },
       directory + " is not private: it belongs to uid 65534, not to us"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Giving a directory to another user takes root, so this case is left out for others.
    if (std::string(c.what) == "another user's directory" && geteuid() != 0) continue;
    c.plant();
    BreakPad context;
    InitBreakpad(&context, "", false, false, nullptr);
    // Starts after InitBreakpad, so the error found below comes from WriteMinidump.
    ScopedLogCapture capture;
    context.WriteMinidump();
    EXPECT_TRUE(capture.Contains("Cannot write a minidump: " + c.error))
        << JoinStrings(capture.lines(), "\n");
    // The search covers the whole scratch directory, so a dump written through the link into
    // "elsewhere" would be found too.
    EXPECT_TRUE(DumpsBelow(scratch_.path()).empty());
    // For the first case this removes the link and not what it points to, so the target needs the
    // next line. Both paths must be free before the next case plants its own.
    fs::remove_all(directory);
    fs::remove_all(elsewhere);
  }
}

TEST_F(BreakpadInitTest, CreateDumpWritesAfterWhatTheDescriptorHolds) {
  BreakPad context;
  context.SetSupportSectionWriter([&context](int fd) { WriteFactsSection(context, fd); });
  InitBreakpad(&context, "", false, false, nullptr);
  context.SetHostname("host-b");
  const std::string path = scratch_.path() + "/given.dmp";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Moves the file offset to 4. The dump has to start there: seeking to the start or truncating
  // the file would destroy "head".
  ASSERT_EQ(write(fd, "head", 4), 4);
  CreateDump(&context, "", fd);
  close(fd);
  const std::string bytes = crash_testing::ReadFile(path);
  ASSERT_EQ(bytes.substr(0, 4), "head");
  // The reader is given the bytes from offset 4 on and must accept them as a dump in their own
  // right.
  const auto dump = cd::ParseCrashDump(std::string_view(bytes).substr(4));
  ASSERT_TRUE(dump.has_value());
  ASSERT_EQ(dump->sections.size(), 1u);
  EXPECT_EQ(dump->sections[0].content, "host-b ");
}

TEST(CreateDumpDeathTest, NeitherADirectoryNorADescriptorIsFatal) {
  BreakPad context;
  // Descriptor 0 counts as none, just like -1, because the condition asks for a value above 0.
  for (const int fd : {-1, 0}) {
    EXPECT_DEATH(CreateDump(&context, "", fd),
                 "Assertion has failed !path.empty\\(\\) \\|\\| fd > 0");
  }
}

TEST(BreakpadCrashDeathTest, ACrashLeavesADumpWithTheFactsAndRunsTheCallback) {
  DumpDirectory directory;
  EXPECT_EXIT(
      {
        ScopedEnvironment enabled(kDisable, nullptr);
        internal::ScopedReleaseBuildForTesting release;
        BreakPad context;
        context.SetSupportSectionWriter([&context](int fd) { WriteFactsSection(context, fd); });
        InitBreakpad(&context, directory.path(), false, true, [] {
          constexpr char kRan[] = "dump-written callback ran\n";
          (void)!write(STDERR_FILENO, kRan, sizeof(kRan) - 1);
        });
        context.SetHostname("crash-host");
        context.SetMountPoint("/mnt/crashed");
        crash_testing::CrashHere();
      },
      testing::KilledBySignal(SIGSEGV), "crash dump written to .*dump-written callback ran");
  // Read in the parent after the child's death, so this is what really reached the disk.
  const cd::ParsedDump dump = crash_testing::ReadOnlyDump(directory);
  EXPECT_TRUE(dump.complete);
  ASSERT_EQ(dump.sections.size(), 1u);
  // Written in the dumper, from the facts the process held when it crashed.
  EXPECT_EQ(dump.sections[0].content, "crash-host /mnt/crashed");
}

// The callback must not depend on a successful dump, since its work is needed after a crash either
// way.
TEST(BreakpadCrashDeathTest, TheCallbackRunsAlsoWhenNoDumpCouldBeWritten) {
  DumpDirectory directory;
  EXPECT_EXIT(
      {
        ScopedEnvironment enabled(kDisable, nullptr);
        internal::ScopedReleaseBuildForTesting release;
        BreakPad context;
        const std::string gone = directory.path() + "/gone";
        InitBreakpad(&context, gone, false, true, [] {
          constexpr char kRan[] = "dump-written callback ran\n";
          (void)!write(STDERR_FILENO, kRan, sizeof(kRan) - 1);
        });
        fs::remove(gone);
        crash_testing::CrashHere();
      },
      testing::KilledBySignal(SIGSEGV),
      "no crash dump: cannot create the dump file \\(errno 2\\)\ndump-written callback ran");
}

// A release build and a request to catch signals are both in place, so the variable has to win
// over them.
TEST(BreakpadCrashDeathTest, WithTheEnvironmentVariableNoDumpIsTaken) {
  DumpDirectory directory;
  const std::string dumps = directory.path() + "/dumps";
  EXPECT_EXIT(
      {
        ScopedEnvironment disabled(kDisable, "");
        internal::ScopedReleaseBuildForTesting release;
        BreakPad context;
        InitBreakpad(&context, dumps, false, true, nullptr);
        crash_testing::CrashHere();
      },
      // Without our handler the sanitizer's reports the fault and exits.
      [](int status) { return WIFSIGNALED(status) || WEXITSTATUS(status) != 0; },
      testing::Not(HasSubstr("Fatal signal")));
  // The directory was not even created, so InitBreakpad stopped before touching the file system.
  EXPECT_FALSE(fs::exists(dumps));
}

}  // namespace
}  // namespace velmora

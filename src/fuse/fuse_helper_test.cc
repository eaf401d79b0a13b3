/*
 * Drives the capability negotiation, the thread limit, entry replies, the gauge scope and the
 * no-op I/O latch directly, on connection and reply structs filled by hand, with no FUSE session
 * mounted. The larger tests loop over tables: a row's tunable overrides go in first, then the
 * inputs are built, the function runs, and the results are read from the structs, the options,
 * captured log lines and metrics. Tunables, the feature flag, metrics and the latched value are
 * process-wide, so overrides are scoped to a row or test, and metric checks allow for what earlier
 * tests left behind.
 */
#include "fuse/fuse_helper.h"

#include <fuse_lowlevel.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/feature_flag.h"
#include "base/global_constant.h"
#include "base/text.h"
#include "options/options.h"
#include "posix/fuse_options.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_tunable.h"

namespace velmora {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::ScopedTunable;

// Every bit of the capability table.
constexpr uint32_t kEveryCapability = 0x3FFFFB;
constexpr char kNoAclWarning[] =
    "The kernel does not support POSIX ACLs. Disabling default_permissions to retain correct "
    "access control behavior.";

// Holds "fuse-killpriv" on for one table row. The destructor disables the feature even when the
// constructor did nothing, so the flag is off after a row whatever it was before.
class ScopedKillprivFlag {
 public:
  explicit ScopedKillprivFlag(bool on) {
    if (on) EnableFeature("fuse-killpriv");
  }
  ~ScopedKillprivFlag() { DisableFeature("fuse-killpriv"); }
};

struct NegotiationCase {
  const char* name;
  uint32_t capable;
  // Tunables set for the case (name, value).
  std::vector<std::pair<const char*, const char*>> tunables;
  bool killpriv = false;
  // The option as it stands before negotiation; no_default_permissions_after is what negotiation
  // must leave. They differ only in the "no POSIX ACLs" row, where the missing kernel support
  // turns false into true.
  bool no_default_permissions = false;
  bool auto_invalidate_data = false;
  // Expected.
  uint32_t want;
  std::string enabled_line;
  // The complete list: the number of warnings logged must equal its size, so a row that leaves it
  // empty demands silence.
  std::vector<std::string> warnings;
  bool kernel_posix_acls;
  bool no_default_permissions_after;
};

// The wanted masks are built from 0xA44A, the six capabilities asked for in each row: posix locks
// 0x2, atomic O_TRUNC 0x8, don't mask 0x40, flock 0x400, readdir plus 0x2000 and async direct IO
// 0x8000. The rows add async read 0x1, auto invalidate data 0x1000, writeback cache 0x10000, posix
// acl 0x80000 and handle killpriv2 0x200000 where tunables, options and kernel allow.
TEST(FuseNegotiationTest, WantsFollowTheOptionsAndTheKernel) {
  // In the old-kernel row the client also wants 0x1000 and 0x10000, which 0xA44B lacks, so both
  // are dropped and the warning shows their sum in hex, 11000. That kernel lacks ACLs too, but
  // default permissions are already off, so ACLs are never requested and no ACL warning is due. A
  // missing ACL bit that was requested gets its own warning instead of a place in the
  // dropped-features line.
  const std::vector<NegotiationCase> cases = {
      {.name = "a kernel offering everything",
       .capable = kEveryCapability,
       .want = 0xA44A | 0x1 | 0x80000,
       .enabled_line = "FUSE capabilities enabled: async read, posix locks, atomic O_TRUNC, "
                       "don't mask, flock, readdir plus, async direct IO, posix acl",
       .kernel_posix_acls = true,
       .no_default_permissions_after = false},
      {.name = "no POSIX ACLs",
       .capable = kEveryCapability & ~0x80000u,
       .want = 0xA44A | 0x1,
       .enabled_line = "FUSE capabilities enabled: async read, posix locks, atomic O_TRUNC, "
                       "don't mask, flock, readdir plus, async direct IO",
       .warnings = {kNoAclWarning},
       .kernel_posix_acls = false,
       .no_default_permissions_after = true},
      {.name = "fuse_async_read off",
       .capable = kEveryCapability,
       .tunables = {{"fuse_async_read", "false"}},
       .want = 0xA44A | 0x80000,
       .enabled_line = "FUSE capabilities enabled: posix locks, atomic O_TRUNC, don't mask, "
                       "flock, readdir plus, async direct IO, posix acl",
       .kernel_posix_acls = true,
       .no_default_permissions_after = false},
      {.name = "fuse-killpriv on a kernel without it",
       .capable = kEveryCapability & ~0x200000u,
       .killpriv = true,
       .want = 0xA44A | 0x1 | 0x80000,
       .enabled_line = "FUSE capabilities enabled: async read, posix locks, atomic O_TRUNC, "
                       "don't mask, flock, readdir plus, async direct IO, posix acl",
       .warnings = {"FUSE does not support features handle killpriv2 which had to be disabled "
                    "(200000)."},
       .kernel_posix_acls = true,
       .no_default_permissions_after = false},
      {.name = "fuse-killpriv on a kernel with it",
       .capable = kEveryCapability,
       .killpriv = true,
       .want = 0xA44A | 0x1 | 0x80000 | 0x200000,
       .enabled_line = "FUSE capabilities enabled: async read, posix locks, atomic O_TRUNC, "
                       "don't mask, flock, readdir plus, async direct IO, posix acl, "
                       "handle killpriv2",
       .kernel_posix_acls = true,
       .no_default_permissions_after = false},
      {.name = "page-cache write-back and invalidation on an old kernel",
       .capable = 0xA44B,
       .tunables = {{"enable_pagecache_writeback", "true"}},
       .no_default_permissions = true,
       .auto_invalidate_data = true,
       .want = 0xA44B,
       .enabled_line = "FUSE capabilities enabled: async read, posix locks, atomic O_TRUNC, "
                       "don't mask, flock, readdir plus, async direct IO",
       .warnings = {"FUSE does not support features auto invalidate data, writeback cache which "
                    "had to be disabled (11000)."},
       .kernel_posix_acls = false,
       .no_default_permissions_after = true},
      {.name = "without default permissions ACLs are not asked for",
       .capable = kEveryCapability,
       .tunables = {{"enable_pagecache_writeback", "true"}},
       .no_default_permissions = true,
       .auto_invalidate_data = true,
       .want = 0xA44A | 0x1 | 0x1000 | 0x10000,
       .enabled_line = "FUSE capabilities enabled: async read, posix locks, atomic O_TRUNC, "
                       "don't mask, flock, auto invalidate data, readdir plus, async direct IO, "
                       "writeback cache",
       .kernel_posix_acls = false,
       .no_default_permissions_after = true},
  };
  for (const NegotiationCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Held by pointer so that growth of the vector never moves or destroys a live override; all of
    // them end with the iteration, before the next row sets its own.
    std::vector<std::unique_ptr<ScopedTunable>> tunables;
    for (const auto& [name, value] : c.tunables) {
      tunables.push_back(std::make_unique<ScopedTunable>(name, value));
    }
    ScopedKillprivFlag killpriv(c.killpriv);
    FuseOptions options;
    options.no_default_permissions_ = c.no_default_permissions;
    options.auto_invalidate_data_ = c.auto_invalidate_data;
    fuse_conn_info conn = {};
    conn.proto_major = 7;
    conn.proto_minor = 31;
    conn.capable = c.capable;
    conn.want = 0xFFFFFFFF;  // libfuse's defaults are replaced, not added to

    // Starts after the setup, so the counts below cover only what negotiation logs.
    ScopedLogCapture capture;
    NegotiateFuseCapabilities(&conn, &options);

    EXPECT_EQ(conn.want, c.want) << std::hex << conn.want;
    EXPECT_EQ(conn.want & ~conn.capable, 0U);
    EXPECT_EQ(capture.Count(c.enabled_line), 1) << JoinStrings(capture.lines(), "\n");
    // The expected text comes from the formatter itself, whose names and order
    // FuseCapabilityTextTest checks against literal strings.
    EXPECT_EQ(capture.Count("FUSE announces support for " + FormatFuseCapabilities(c.capable)),
              1);
    int warnings = 0;
    for (const std::string& line : capture.lines()) {
      // Each matching line adds 1 whichever of the two wordings it has, so a warning the row does
      // not list fails the count even though the loop below would not look for it.
      warnings += line.find("FUSE does not support") != std::string::npos ||
                  line.find("does not support POSIX ACLs") != std::string::npos;
    }
    EXPECT_EQ(warnings, static_cast<int>(c.warnings.size()));
    for (const std::string& warning : c.warnings) {
      EXPECT_EQ(capture.Count(warning), 1) << warning;
    }
    EXPECT_EQ(options.kernel_posix_acls_, c.kernel_posix_acls);
    EXPECT_EQ(options.posix_acls_enabled(), c.kernel_posix_acls);
    EXPECT_EQ(options.no_default_permissions_, c.no_default_permissions_after);
    EXPECT_EQ(fuse_protocol_version_metric.Value(), "7.31");
  }
}

// The congestion threshold follows MaxFuseThreads unless the override is nonzero. By default that
// is max(128, 1000) = 1000; with 2000 background jobs it becomes max(2000, 1000) = 2000. The
// override of 77 replaces the threshold alone and leaves max_background at 128.
TEST(FuseNegotiationTest, LimitsAndTheCongestionThreshold) {
  struct LimitCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> tunables;
    uint32_t congestion_threshold;
    uint32_t max_background;
    uint32_t max_readahead;
  };
  const std::vector<LimitCase> cases = {
      {"defaults: the larger thread tunable", {}, 1000, 128, 1310720},
      {"more background jobs than threads",
       {{"fuse_max_background", "2000"}, {"fuse_max_readahead", "65536"}},
       2000,
       2000,
       65536},
      {"an override wins", {{"fuse_congestion_threshold_override", "77"}}, 77, 128, 1310720},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<ScopedTunable>> tunables;
    for (const auto& [name, value] : c.tunables) {
      tunables.push_back(std::make_unique<ScopedTunable>(name, value));
    }
    FuseOptions options;
    fuse_conn_info conn = {};
    conn.capable = kEveryCapability;
    NegotiateFuseCapabilities(&conn, &options);
    EXPECT_EQ(conn.max_write, 1048576U);
    EXPECT_EQ(conn.max_readahead, c.max_readahead);
    EXPECT_EQ(conn.max_background, c.max_background);
    EXPECT_EQ(conn.congestion_threshold, c.congestion_threshold);
  }
}

// The kernel offers only two capabilities, so "async read" and "splice move" reach the metric
// through the announcement, while "writeback cache" and "flock" get there as wants that had to be
// dropped. The set keeps names from earlier negotiations in the process, hence the substring
// checks rather than an exact value.
TEST(FuseNegotiationTest, TheCapabilitySetHoldsWhatWasAnnouncedAndWhatWasMissing) {
  ScopedTunable writeback("enable_pagecache_writeback", "true");
  FuseOptions options;
  fuse_conn_info conn = {};
  conn.capable = FUSE_CAP_ASYNC_READ | FUSE_CAP_SPLICE_MOVE;
  NegotiateFuseCapabilities(&conn, &options);
  const std::vector<MetricTextValue> values = fuse_capabilities_metric.GetTextValues();
  ASSERT_EQ(values.size(), 1U);
  for (const char* name : {"async read", "splice move", "writeback cache", "flock"}) {
    EXPECT_THAT(values[0].value, HasSubstr(name));
  }
}

// Output order comes from the table, not from how the mask is written: 0x200000 | 0x1 still starts
// with "async read". Bits without a name leave no empty item or stray separator, as 0x80000 | 0x40
// | 0x4 shows with just two names.
TEST(FuseCapabilityTextTest, NamesInTableOrderAndUnknownBitsIgnored) {
  const std::vector<std::pair<uint32_t, std::string>> cases = {
      {0, ""},
      {0x4 | 0x20 | 0x400000 | 0x80000000, ""},
      {0x200000 | 0x1, "async read, handle killpriv2"},
      {0x80000 | 0x40 | 0x4, "don't mask, posix acl"},
      {kEveryCapability,
       "async read, posix locks, atomic O_TRUNC, export support, don't mask, splice write, "
       "splice move, splice read, flock, directory ioctl, auto invalidate data, readdir plus, "
       "readdir plus auto, async direct IO, writeback cache, no open support, parallel dirops, "
       "posix acl, handle killpriv, handle killpriv2"},
  };
  for (const auto& [bits, text] : cases) {
    EXPECT_EQ(FormatFuseCapabilities(bits), text) << std::hex << bits;
  }
}

// 4294967295 is the largest uint32_t; compared as a signed 32-bit number it would be -1 and lose
// to 1000. With the thread tunable lowered to 3, the background default of 128 is the larger one.
TEST(FuseThreadsTest, TheLargerOfTheTwoTunablesComparedUnsigned) {
  EXPECT_EQ(MaxFuseThreads(), 1000U);
  {
    ScopedTunable background("fuse_max_background", "4294967295");
    EXPECT_EQ(MaxFuseThreads(), std::numeric_limits<uint32_t>::max());
  }
  {
    ScopedTunable threads("fuse_max_num_threads", "3");
    EXPECT_EQ(MaxFuseThreads(), 128U);
  }
}

// Clearing default_permissions_ zeroes the entry timeout only: 7.0 becomes 0.0 while the attribute
// timeout stays 2.5. Both values pass unchanged otherwise because "fuse_kernel_metadata_timeouts"
// is on by default. The attributes are input and must survive the call, as the mode check shows.
TEST(FuseEntryParamTest, EntryTimeoutFollowsTheEntryTimeoutFlag) {
  for (const bool flag : {true, false}) {
    FuseOptions options;
    options.default_permissions_ = flag;
    fuse_entry_param entry = {};
    entry.attr.st_ino = 4711;
    entry.attr.st_mode = S_IFREG | 0644;
    FillEntryParam(&entry, 2.5, 7.0, options);
    EXPECT_EQ(entry.ino, 4711U);
    EXPECT_EQ(entry.generation, 1U);
    EXPECT_EQ(entry.attr_timeout, 2.5);
    EXPECT_EQ(entry.entry_timeout, flag ? 7.0 : 0.0);
    EXPECT_EQ(entry.attr.st_mode, static_cast<mode_t>(S_IFREG | 0644));
  }
}

// With the kernel's metadata timeouts off, every reply says 0 s whatever
// the client's own timeouts, so that each lookup and stat reaches it.
TEST(FuseEntryParamTest, KernelMetadataTimeoutsOffGiveZeroTimeouts) {
  ScopedTunable off("fuse_kernel_metadata_timeouts", "false");
  FuseOptions options;
  fuse_entry_param entry = {};
  entry.attr.st_ino = 4711;
  FillEntryParam(&entry, 2.5, 7.0, options);
  EXPECT_EQ(entry.ino, 4711U);
  EXPECT_EQ(entry.attr_timeout, 0.0);
  EXPECT_EQ(entry.entry_timeout, 0.0);
  EXPECT_EQ(KernelTimeout(10), 0.0);
}

TEST(FuseGaugesTest, AScopeCountsAnOperationInFlightAndItsMaximum) {
  // The gauge is shared by the whole process, so the test measures differences from this value
  // instead of assuming zero.
  const int64_t before = concurrent_read_ops.Value();
  {
    ConcurrentOperationScope first(&concurrent_read_ops);
    ConcurrentOperationScope second(&concurrent_read_ops);
    EXPECT_EQ(concurrent_read_ops.Value(), before + 2);
    // At least, not equal: an earlier peak may already have been higher.
    EXPECT_GE(concurrent_read_ops.Max(), before + 2);
  }
  EXPECT_EQ(concurrent_read_ops.Value(), before);
}

// "enable-noop-io" loses every write: only the command line turns it on,
// and only the value latched at start counts.  The options are parsed for
// real, the command line first as the mount program does.
TEST(NoopIoTest, OnlyTheCommandLineTurnsItOn) {
  // Both messages begin with "enable-noop-io is", which the test counts to prove that a row logs
  // exactly one of them, or neither when its warning is null.
  constexpr char kOn[] =
      "enable-noop-io is set: reads return zeros and writes are acknowledged without storing "
      "any data";
  constexpr char kIgnored[] =
      "enable-noop-io is ignored: it takes effect only when given on the command line";
  // The process id keeps test processes running side by side from sharing the file.
  const std::string config = ::testing::TempDir() + "noop_io_" + std::to_string(getpid()) + ".cfg";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before any row reads it.
  std::ofstream(config, std::ios::trunc) << "enable-noop-io = true\n";
  struct NoopCase {
    const char* what;
    std::vector<std::string> command_line;
    bool configuration_file;
    bool enabled;
    const char* warning;
  };
  // Both spellings of the argument, joined by "=" and as two words, must count as given on the
  // command line. In the last two rows the file says true: without the argument that is reported
  // as ignored, whereas an explicit false on the command line leaves the setting off with nothing
  // to warn about.
  const std::vector<NoopCase> cases = {
      {"not given", {"--no-atime"}, false, false, nullptr},
      {"on the command line", {"--enable-noop-io=true"}, false, true, kOn},
      {"on the command line, the value apart", {"--enable-noop-io", "true"}, false, true, kOn},
      {"only in a configuration file", {"--no-atime"}, true, false, kIgnored},
      {"off on the command line, on in the file", {"--enable-noop-io=false"}, true, false,
       nullptr},
  };
  for (const NoopCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before the parsing so that it outlives it: each row starts from false, and whatever
    // the command line or the file stored is undone at the end of the row.
    ScopedTunable restored("enable-noop-io", "false");
    // 8589934592 bytes; the int64_t operand matters, since the result does not fit a 32-bit int.
    Options options(int64_t{8} << 30);
    options.Parse(c.command_line);
    if (c.configuration_file) options.ReadConfigFile(config, /*required=*/true);
    ScopedLogCapture capture;
    LatchNoopIoSetting(c.command_line);
    EXPECT_EQ(IsNoopIoEnabled(), c.enabled);
    EXPECT_EQ(capture.Count("enable-noop-io is"), c.warning != nullptr ? 1 : 0)
        << JoinStrings(capture.lines(), "\n");
    if (c.warning != nullptr) {
      EXPECT_EQ(capture.Count(c.warning), 1);
    }
  }
  std::filesystem::remove(config);
}

// Each latch call replaces the previous result, so the test can latch off, on and off again.
// Between calls the tunable moves in both directions, to true after latching off and back to false
// after latching on, and the answer must not follow.
TEST(NoopIoTest, LaterChangesOfTheTunableNeverReachTheHandlers) {
  {
    ScopedTunable off("enable-noop-io", "false");
    LatchNoopIoSetting({});
    // As the registry's pushed configuration would set it.
    ASSERT_TRUE(SetGlobalConstant("enable-noop-io", "true"));
    EXPECT_FALSE(IsNoopIoEnabled());
  }
  {
    ScopedTunable on("enable-noop-io", "true");
    LatchNoopIoSetting({"--enable-noop-io=true"});
  }
  // The tunable is back at its default; the latched value stays.
  EXPECT_TRUE(IsNoopIoEnabled());
  // Also leaves the latch off for tests that run later in the same process.
  LatchNoopIoSetting({});
  EXPECT_FALSE(IsNoopIoEnabled());
}

}  // namespace
}  // namespace velmora

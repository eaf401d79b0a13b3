/*
 * Builds small file trees, points the system metric readers at them and checks what the readers
 * publish in the metric registry or return to the caller. The root that the readers prepend to
 * their paths and the registry itself are shared by the whole process, so metrics registered by
 * one test are still there in the next. Cases that need a fresh registry, end the process or start
 * the updater therefore run their statements in a death test child. Two plain tests work without a
 * fixture tree: one compares the registered definitions with a table, the other runs a full pass
 * over the real system.
 */
#include "util/system_metrics.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>


#include "base/exceptions.h"
#include "base/global_constant.h"
#include "base/internal_options.h"
#include "metrics/counter_metrics.h"
#include "metrics/metric_registry.h"
#include "metrics/string_metrics.h"
#include "tests/support/definition_rows.h"
#include "tests/support/fresh_death_test_child.h"
#include "tests/support/held_timers.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/wait_until.h"
#include "threads/timer.h"

namespace velmora {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing_support::ScopedTunable;

// The lookup result is dereferenced at once, so the name must already be registered with the
// matching metric type. Metrics named after a key in a file exist only once an update has read
// that key.
std::string TextOf(const std::string& name) { return MetricByName<StringMetric>(name)->Value(); }
int64_t GaugeOf(const std::string& name) { return MetricByName<GaugeMetric>(name)->Value(); }

// Whether any registered metric's name starts with `prefix`.
bool AnyMetricStartsWith(const std::string& prefix) {
  // The scan sees what earlier tests of the same process registered too. A check that a name is
  // absent therefore needs a key that no other test writes.
  for (const auto& [name, metric] : MetricRegistry::Get().GetMetrics()) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// The readers see a fixture tree in place of /proc and /sys.
class SystemMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing X characters in place, so the pattern has to be a writable
    // array, and `root_` is copied from it only after the call.
    char pattern[] = "/tmp/velmora-system-metrics.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The setter hands back the root it replaces. Keeping that value lets TearDown restore
    // whatever was in force before, so that SystemMetricsOfThisHostTest does not read a deleted
    // fixture tree.
    saved_root_ = internal::SetSystemRootForTesting(root_);
  }
  void TearDown() override {
    internal::SetSystemRootForTesting(saved_root_);
    std::filesystem::remove_all(root_);
  }

  // Writes `path` (a path of the running system) under the fixture root.
  void WriteFile(const std::string& path, const std::string& content) {
    // The strings are joined before they become a path. Since `path` starts with a slash, joining
    // with the path operator "/" would drop the root and write to the running system.
    const std::filesystem::path file = root_ + path;
    std::filesystem::create_directories(file.parent_path());
    // Opening truncates, so a second write to the same path replaces the content. The string is
    // written by its length, which keeps embedded NUL bytes, and the temporary stream closes at
    // the end of the statement, so a reader that runs next sees the whole file.
    std::ofstream(file, std::ios::binary) << content;
  }

  std::string root_;
  std::string saved_root_;
};

using SystemMetricsDeathTest = SystemMetricsTest;

TEST_F(SystemMetricsTest, KeyValueFilesBecomeTextMetrics) {
  // The blank line and the line without a colon must be skipped without stopping the lines after
  // them. Characters that do not fit a metric name turn into underscores, so "Active(anon)" ends
  // up as "memory_Active_anon_". In "Odd: a: b" the value stops at the second colon, which leaves
  // "a".
  WriteFile("/proc/meminfo",
            "MemTotal:       16384 kB\n"
            "\n"
            "a line without a colon\n"
            "Active(anon):      12 kB\n"
            "Odd: a: b\n");
  WriteFile("/proc/self/status", "Name:\tmount.velmora\nVmRSS:\t    1234 kB\n");
  UpdateMemInfoMetrics();
  UpdateProcessStatusMetrics();

  EXPECT_EQ(TextOf("/server/memory_MemTotal"), "16384 kB");
  EXPECT_EQ(MetricByName<StringMetric>("/server/memory_MemTotal")->description(),
            "Status field parsed from /proc/meminfo");
  EXPECT_EQ(TextOf("/server/memory_Active_anon_"), "12 kB");
  EXPECT_EQ(TextOf("/server/memory_Odd"), "a");
  // Both spellings are checked, the raw one and the one with the blank replaced, because a reader
  // that wrongly accepted the line could have used either.
  EXPECT_FALSE(AnyMetricStartsWith("/server/memory_a line"));
  EXPECT_FALSE(AnyMetricStartsWith("/server/memory_a_line"));
  EXPECT_EQ(TextOf("/service/status_VmRSS"), "1234 kB");
  EXPECT_EQ(TextOf("/service/status_Name"), "mount.velmora");
  EXPECT_EQ(MetricByName<StringMetric>("/service/status_VmRSS")->description(),
            "Status field parsed from /proc/self/status");

  // A later pass only sets the values.
  WriteFile("/proc/self/status", "VmRSS:\t    2048 kB\n");
  UpdateProcessStatusMetrics();
  EXPECT_EQ(TextOf("/service/status_VmRSS"), "2048 kB");
  // The second file has no Name line. A key that disappears keeps its metric and the last value.
  EXPECT_EQ(TextOf("/service/status_Name"), "mount.velmora");
}

TEST_F(SystemMetricsTest, CommandLineAndOpenDescriptors) {
  // The length is given because a plain literal would end at its first NUL. The 24 bytes are 13 +
  // 1 for the program, 2 + 1 for "-f" and 6 + 1 for the mount point. Each NUL is published as a
  // blank, the last one included, hence the blank at the end of the expected text.
  WriteFile("/proc/self/cmdline", std::string("mount.velmora\0-f\0/mnt/v\0", 24));
  UpdateCommandLineMetric();
  EXPECT_EQ(TextOf("/service/cmdline"), "mount.velmora -f /mnt/v ");

  for (const char* fd : {"0", "1", "2"}) WriteFile(std::string("/proc/self/fd/") + fd, "");
  UpdateOpenFilesMetric();
  // "." and ".." count as well.
  EXPECT_EQ(GaugeOf("/service/open_files"), 5);
  // A directory that cannot be listed leaves the gauge at its last value, 5, and does not report 0
  // open files.
  std::filesystem::remove_all(root_ + "/proc/self/fd");
  UpdateOpenFilesMetric();
  EXPECT_EQ(GaugeOf("/service/open_files"), 5);
}

TEST_F(SystemMetricsTest, LimitsWithAndWithoutUnits) {
  // Limit names contain single blanks, so the columns can't be split at every blank. The name and
  // the unit are joined for the metric: "Max open files" with "files" gives
  // "limit_Max_open_files_files_soft" and "_hard". The "Max nice priority" line has no unit, and
  // its metric name then goes straight from the limit to the suffix.
  WriteFile("/proc/self/limits",
            "Limit                     Soft Limit           Hard Limit           Units     \n"
            "Max cpu time              unlimited            unlimited            seconds   \n"
            "Max open files            1024                 524288               files     \n"
            "Max nice priority         0                    0                    \n"
            "Max widgets   x\n");
  UpdateLimitMetrics();
  EXPECT_EQ(TextOf("/service/limit_Max_open_files_files_soft"), "1024");
  EXPECT_EQ(TextOf("/service/limit_Max_open_files_files_hard"), "524288");
  EXPECT_EQ(MetricByName<StringMetric>("/service/limit_Max_open_files_files_hard")->description(),
            "Limit parsed from /proc/self/limits");
  EXPECT_EQ(TextOf("/service/limit_Max_cpu_time_seconds_soft"), "unlimited");
  EXPECT_EQ(TextOf("/service/limit_Max_nice_priority_soft"), "0");
  EXPECT_EQ(TextOf("/service/limit_Max_nice_priority_hard"), "0");
  // Neither the header nor a line of two columns makes a metric.
  EXPECT_FALSE(AnyMetricStartsWith("/service/limit_Limit"));
  EXPECT_FALSE(AnyMetricStartsWith("/service/limit_Max_widgets"));
}

TEST_F(SystemMetricsTest, NetstatPairsUntilAValueThatIsNotANumber) {
  // Lines come in pairs with the same first word, names above values, and are matched by position.
  // IpExt has three names but two values, so "Extra" gets no metric, and "Lone:" has no values at
  // all. Both are tolerated and reading goes on, whereas the "x" under MPTcpExt ends the pass
  // before the "Later" pair.
  WriteFile("/proc/net/netstat",
            "TcpExt: SyncookiesSent SyncookiesRecv\n"
            "TcpExt: 5 7\n"
            "IpExt: InNoRoutes InTruncatedPkts Extra\n"
            "IpExt: 1 2\n"
            "Lone: Nothing\n"
            "Lone:\n"
            "MPTcpExt: MPCapableSYNRX MPCapableSYNTX\n"
            "MPTcpExt: 3 x\n"
            "Later: Never\n"
            "Later: 9\n");
  ScopedLogCapture capture;
  UpdateNetstatMetrics();
  EXPECT_EQ(GaugeOf("/server/netstat_TcpExt_SyncookiesSent"), 5);
  EXPECT_EQ(GaugeOf("/server/netstat_TcpExt_SyncookiesRecv"), 7);
  EXPECT_EQ(MetricByName<GaugeMetric>("/server/netstat_TcpExt_SyncookiesRecv")->description(),
            "Status field parsed from /proc/net/netstat");
  EXPECT_EQ(GaugeOf("/server/netstat_IpExt_InNoRoutes"), 1);
  EXPECT_EQ(GaugeOf("/server/netstat_IpExt_InTruncatedPkts"), 2);
  EXPECT_FALSE(AnyMetricStartsWith("/server/netstat_IpExt_Extra"));
  EXPECT_FALSE(AnyMetricStartsWith("/server/netstat_Lone"));
  // Values before the bad one are set; the bad one ends the file.
  EXPECT_EQ(GaugeOf("/server/netstat_MPTcpExt_MPCapableSYNRX"), 3);
  EXPECT_FALSE(AnyMetricStartsWith("/server/netstat_Later"));
  EXPECT_TRUE(capture.Contains(
      "Failed to read/parse process status from /proc/net/netstat: stoll"));

  // The values line consists of its prefix alone, so there is nothing to pair with "Forwarding"
  // and the result is empty.
  const std::vector<std::pair<std::string, std::string>> one_piece =
      internal::ParseNetstatPair("Ip: Forwarding", "Ip:");
  EXPECT_THAT(one_piece, IsEmpty());
}

TEST_F(SystemMetricsTest, NetworkDeviceStatistics) {
  WriteFile("/sys/class/net/veth-1/statistics/rx_bytes", "123\n");
  WriteFile("/sys/class/net/veth-1/statistics/tx_bytes", "not a number\n");
  WriteFile("/sys/class/net/lo/statistics/rx_packets", "9\n");
  // The counter belongs to the whole process and may have been raised before, so the test compares
  // differences and not absolute values.
  const int64_t failures_before = CounterValue("/server/net_statistics_read_parse_failed");
  UpdateNetworkDeviceMetrics();
  // The device's "-" would be refused as a metric name.
  EXPECT_EQ(GaugeOf("/server/net_dev_veth_1_rx_bytes"), 123);
  EXPECT_EQ(MetricByName<GaugeMetric>("/server/net_dev_veth_1_rx_bytes")->description(),
            "Status field parsed from /sys/class/net/veth-1/statistics/rx_bytes");
  EXPECT_EQ(GaugeOf("/server/net_dev_lo_rx_packets"), 9);
  // The gauge of the unreadable value is registered all the same and stays at 0; the failure shows
  // only in the counter.
  EXPECT_EQ(GaugeOf("/server/net_dev_veth_1_tx_bytes"), 0);
  EXPECT_EQ(CounterValue("/server/net_statistics_read_parse_failed"), failures_before + 1);

  WriteFile("/sys/class/net/veth-1/statistics/rx_bytes", "124\n");
  UpdateNetworkDeviceMetrics();
  EXPECT_EQ(GaugeOf("/server/net_dev_veth_1_rx_bytes"), 124);
  // The bad tx_bytes file is still in place, so the second pass counts it again. Failures are
  // counted per read, not once per file.
  EXPECT_EQ(CounterValue("/server/net_statistics_read_parse_failed"), failures_before + 2);

  std::filesystem::remove_all(root_ + "/sys/class/net");
  ScopedLogCapture capture;
  UpdateNetworkDeviceMetrics();
  EXPECT_TRUE(capture.Contains(
      "Failed to find network device statistics /sys/class/net/*/statistics: 3"));
  EXPECT_EQ(GaugeOf("/server/net_dev_veth_1_rx_bytes"), 124);
}

TEST_F(SystemMetricsTest, CpuTopologyOfTwoSocketsWithTwoThreadsPerCore) {
  ScopedLogCapture capture;
  // Without any topology directory the reader logs and returns a default CpuTopology; it doesn't
  // throw.
  EXPECT_EQ(ReadCpuTopology(), CpuTopology{});
  EXPECT_TRUE(capture.Contains("Failed to find information about CPU topology. Glob "
                               "'/sys/devices/system/cpu/cpu*/topology/', error 3"));

  // Sockets of eight cores; the second thread of a core is CPU + 8.
  for (int cpu = 0; cpu < 32; ++cpu) {
    const std::string directory = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    // Core ids repeat in both sockets, so a core is identified only by package and core id
    // together. CPUs 3 and 11 are both core 3 of socket 0, while CPU 19 is core 3 of socket 1.
    // That gives 2 * 8 = 16 cores for 32 CPUs; counting core ids alone would give 8.
    WriteFile(directory + "physical_package_id", std::to_string(cpu / 16) + "\n");
    WriteFile(directory + "core_id", std::to_string(cpu % 8) + "\n");
  }
  // The name "cpufreq" also begins with "cpu" but the directory has no topology below it, so it
  // must not be counted as a CPU.
  WriteFile("/sys/devices/system/cpu/cpufreq/boost", "1\n");
  EXPECT_EQ(ReadCpuTopology(), (CpuTopology{.num_cpus = 32, .num_cores = 16, .num_sockets = 2}));

  // One unparsable file among the 32 CPUs voids the whole result. The caller gets the default
  // value and no partial count.
  WriteFile("/sys/devices/system/cpu/cpu3/topology/core_id", "unknown\n");
  EXPECT_EQ(ReadCpuTopology(), CpuTopology{});
  EXPECT_TRUE(capture.Contains(
      "Failed to parse CPU topology: Failed to read/parse sysfs file "
      "/sys/devices/system/cpu/cpu3/topology/core_id: stoll"));
}

TEST_F(SystemMetricsTest, ProcessStatNeedsEighteenFields) {
  // utime 250 and stime 130 ticks, priority 20; the command name holds a blank.
  WriteFile("/proc/self/stat",
            "42 (velmora main) S 1 42 42 0 -1 4194560 100 0 0 0 250 130 0 0 20 0 9 0 77 1 2\n");
  UpdateProcessStatMetrics();
  // The kernel reports CPU time in clock ticks, and the expectation is computed with this
  // machine's rate. At 100 ticks per second, 250 ticks become 2500 ms and 130 ticks become 1300
  // ms.
  const int64_t ticks = sysconf(_SC_CLK_TCK);
  EXPECT_EQ(GaugeOf("/service/cputime_usermode_ms"), 250 * 1000 / ticks);
  EXPECT_EQ(GaugeOf("/service/cputime_kernelmode_ms"), 130 * 1000 / ticks);
  EXPECT_EQ(GaugeOf("/service/priority"), 20);

  ScopedLogCapture capture;
  // This line stops after 17 fields, one short of the priority, which is the 18th. The times of
  // 999 are present and well formed, yet they must not be published from a line that is
  // incomplete.
  WriteFile("/proc/self/stat", "42 (velmora) S 1 42 42 0 -1 4194560 100 0 0 0 999 999 0 0\n");
  UpdateProcessStatMetrics();
  EXPECT_TRUE(capture.Contains("Failed to parse fields of /proc/self/stat, only 17 counted"));
  WriteFile("/proc/self/stat", "42 (velmora) S 1 42 42 0 -1 1 1 0 0 0 x 9 0 0 20 0 9\n");
  UpdateProcessStatMetrics();
  EXPECT_TRUE(capture.Contains("Failed to parse fields of /proc/self/stat: stoll"));
  // The user time is the largest 64-bit signed value. It parses, but multiplying it by 1000 for
  // the conversion to milliseconds would overflow, so the reader has to refuse it by its range.
  WriteFile("/proc/self/stat",
            "42 (velmora) S 1 42 42 0 -1 1 1 0 0 0 9223372036854775807 9 0 0 20 0 9\n");
  UpdateProcessStatMetrics();
  EXPECT_TRUE(capture.Contains("Failed to parse fields of /proc/self/stat: CPU times "));
  // The user time still comes from the first line, so none of the three rejected lines got as far
  // as setting this gauge.
  EXPECT_EQ(GaugeOf("/service/cputime_usermode_ms"), 250 * 1000 / ticks);
  EXPECT_EQ(GaugeOf("/service/priority"), 20);

  // A command name may itself contain blanks and closing parentheses. The second field therefore
  // reaches to the last ")" of the line; ending it at the first one would shift all later fields.
  EXPECT_THAT(internal::SplitStatFields("7 (a) b) R 1"), ElementsAre("7", "(a) b)", "R", "1"));
}

TEST_F(SystemMetricsTest, CpuInfoNeedsAModelLine) {
  const struct {
    const char* cpuinfo;
    CpuInfo expected;
  } kCases[] = {
      {"processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) 2.10GHz\n",
       {.vendor = "GenuineIntel", .model = "Intel(R) Xeon(R) 2.10GHz"}},
      {"model name\t: Some CPU\n", {.vendor = "", .model = "Some CPU"}},
      // Without a model the vendor is left out too.
      {"vendor_id\t: AuthenticAMD\n", {}},
      {"", {}},
      // A field with an empty value has none: it does not take the next line.
      {"model name\t:\nvendor_id\t: GenuineIntel\n", {}},
      {"vendor_id\t:  \nmodel name\t: Some CPU", {.vendor = "", .model = "Some CPU"}},
      // The value is the rest of the line, blanks inside kept.
      {"vendor_id : AuthenticAMD\nmodel name :  AMD EPYC  7763 \n",
       {.vendor = "AuthenticAMD", .model = "AMD EPYC  7763 "}},
  };
  for (const auto& c : kCases) {
    WriteFile("/proc/cpuinfo", c.cpuinfo);
    EXPECT_EQ(ReadCpuInfo(), c.expected) << c.cpuinfo;
  }
}

TEST_F(SystemMetricsTest, SysfsIntegersAndTheirFailures) {
  WriteFile("/sys/a", "  42\n");
  EXPECT_EQ(ReadSysfsInteger("/sys/a"), 42);
  // A missing file reads as an empty string, without an error. Missing and empty files thus both
  // fail in the number conversion, which is why the loop below can expect the same message for all
  // three paths.
  EXPECT_EQ(ReadFileToString("/sys/missing"), "");
  for (const char* path : {"/sys/missing", "/sys/empty", "/sys/text"}) {
    WriteFile("/sys/empty", "");
    WriteFile("/sys/text", "x1\n");
    try {
      ReadSysfsInteger(path);
      // Reached only when the call returned normally, so a reader that stops throwing fails the
      // test and does not pass unnoticed.
      ADD_FAILURE() << path;
    } catch (const VelmoraException& error) {
      EXPECT_EQ(std::string(error.what()), std::string("Failed to read/parse sysfs file ") + path +
                                               ": stoll");
    }
  }
}

TEST_F(SystemMetricsTest, CacheIdsPerCpu) {
  // Writes the three files that describe one cache of one CPU. The index in the directory name is
  // not the cache level: below, index 2 holds level 2, but the level is read from its own file.
  auto cache = [this](int cpu, int index, int level, int id, const std::string& cpus) {
    const std::string directory = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) +
                                  "/cache/index" + std::to_string(index) + "/";
    WriteFile(directory + "level", std::to_string(level) + "\n");
    WriteFile(directory + "id", std::to_string(id) + "\n");
    WriteFile(directory + "shared_cpu_list", cpus + "\n");
  };
  cache(0, 0, 1, 0, "0");
  cache(0, 2, 2, 5, "0-1");
  cache(1, 2, 2, 5, "0-1");
  cache(2, 2, 2, 7, "2,3");
  cache(3, 2, 2, 7, "3-2");  // an empty range
  ScopedLogCapture capture;
  // CPU 0's list "0-1" gives CPUs 0 and 1 the id 5, and CPU 2's list "2,3" gives CPUs 2 and 3 the
  // id 7. CPU 3's own list "3-2" is empty and only logged; it doesn't take away the id that CPU
  // 2's list provides. The level 1 cache of CPU 0 is passed over.
  EXPECT_THAT(GetCpuCacheIds(2), ElementsAre(5, 5, 7, 7));
  EXPECT_TRUE(capture.Contains("Empty core list for cache level 2 in "
                               "/sys/devices/system/cpu/cpu3/cache/index2/"));
  EXPECT_THAT(GetCpuCacheIds(1), ElementsAre(0));

  // A malformed list ends the scan with what was read.
  cache(1, 2, 2, 5, "0-1-2");
  // CPU 0 was read before the malformed file of CPU 1 and had already covered both CPUs, so two
  // entries remain. CPUs 2 and 3 come later and are missing from the result.
  EXPECT_THAT(GetCpuCacheIds(2), ElementsAre(5, 5));
  EXPECT_TRUE(capture.Contains(
      "Failed to parse CPU topology: Failed to parse file "
      "/sys/devices/system/cpu/cpu1/cache/index2/shared_cpu_list: 0-1-2"));
  // The range is well formed but would expand to 100,000,001 entries, so it is refused with an
  // exception.
  EXPECT_THROW(internal::ParseCpuList("0-100000000", "/x"), VelmoraException);
}

TEST_F(SystemMetricsTest, EccDimmsFromEdac) {
  // A machine without the edac directory reports 0. With it, the modules are counted across all
  // memory controllers: two under mc0 and one under mc1 make 3.
  EXPECT_EQ(CountEccDimms(), 0);
  for (const char* dimm : {"mc0/dimm0", "mc0/dimm1", "mc1/dimm0"}) {
    WriteFile(std::string("/sys/devices/system/edac/mc/") + dimm + "/dimm_label", "DIMM\n");
  }
  EXPECT_EQ(CountEccDimms(), 3);
}

// The definitions as the program registers them: one table, so that a
// name, kind or help text that is changed or dropped shows here.
TEST(SystemMetricsDefinitionsTest, TunablesAndMetricsAsDocumented) {
  const struct {
    const char* key;
    const char* default_text;
    const char* help;
  } kTunables[] = {
      {"system_metrics_refresh_ms", "120000",
       "Time after which the system metrics are refreshed, e.g. process memory data"},
      {"system_metrics_self_kill_on_memory_anon_mb", "-1",
       "Self kill mechanism to produce a minidump once a specific memory limit in MB on "
       "anonymous memory was exceeded. This is only checked every system_metrics_refresh_ms "
       "milliseconds."},
  };
  for (const auto& row : kTunables) {
    GlobalConstantInterface* constant = testing_support::FindRegisteredTunable(row.key);
    // The cast yields null both for a key that is not registered and for a tunable of another
    // type, so this one assertion covers both and protects the dereference below.
    ASSERT_NE(dynamic_cast<GlobalConstant<int64_t>*>(constant), nullptr) << row.key;
    EXPECT_EQ(constant->DefaultToString(), row.default_text) << row.key;
    const std::optional<std::string> option_help = InternalOptionHelp(row.key);
    ASSERT_TRUE(option_help.has_value()) << row.key;
    EXPECT_EQ(*option_help, row.help) << row.key;
  }

  enum Kind { kGauge, kText, kCounter };
  const struct {
    const char* name;
    Kind kind;
    const char* help;
  } kMetrics[] = {
      {"/server/memory_ecc_dimms", kGauge, "ECC dimms in use"},
      {"/server/num_sockets", kGauge, "Number of physical processors in use, number of sockets"},
      {"/server/num_cores", kGauge,
       "Number of physical cores in use, these may be on the same socket, without SMT"},
      {"/server/num_cpus", kGauge, "Number of logical CPUs in use, includes SMT cores"},
      {"/service/cmdline", kText, "The commandline this service was started with"},
      {"/service/open_files", kGauge,
       "Number of open file descriptors, this may as well be sockets and similar"},
      {"/service/cputime_usermode_ms", kGauge,
       "Number of Milliseconds this process was executed in user mode"},
      {"/service/cputime_kernelmode_ms", kGauge,
       "Number of Milliseconds this process was executed in kernel mode"},
      {"/service/priority", kGauge, "Priority of this process"},
      {"/server/l1_cacheline", kGauge, "Cacheline size in bytes"},
      {"/server/l2_cacheline", kGauge, "Cacheline size in bytes"},
      {"/server/l3_cacheline", kGauge, "Cacheline size in bytes"},
      {"/server/l4_cacheline", kGauge, "Cacheline size in bytes"},
      {"/server/cpu_vendor", kText, "CPU vendor"},
      {"/server/cpu_model", kText, "CPU model"},
      {"/server/net_statistics_read_parse_failed", kCounter,
       "Number of times a network statistics value clould not be read or parsed"},
  };
  for (const auto& row : kMetrics) {
    // The result is held in a local variable because `found` is an iterator into it and is used
    // until `metric` has been read.
    const auto metrics = MetricRegistry::Get().GetMetrics();
    const auto found = metrics.find(row.name);
    ASSERT_NE(found, metrics.end()) << row.name;
    const Metric* metric = found->second;
    EXPECT_EQ(metric->description(), row.help) << row.name;
    // The cast ties each name to its metric class, so a definition whose kind changed is caught
    // even when name and help text stayed the same.
    switch (row.kind) {
      case kGauge:
        EXPECT_NE(dynamic_cast<const GaugeMetric*>(metric), nullptr) << row.name;
        testing_support::ExpectUpperLimitNotes(*metric, {});
        break;
      case kText:
        EXPECT_NE(dynamic_cast<const StringMetric*>(metric), nullptr) << row.name;
        break;
      case kCounter:
        EXPECT_NE(dynamic_cast<const CounterMetric*>(metric), nullptr) << row.name;
        testing_support::ExpectUpperLimitNotes(*metric, {{kLogLevel_WARNING, 0}});
        break;
    }
  }
}

// Every reader over this machine's own /proc and /sys: whatever names its
// devices and keys have, a pass publishes them without ending the process.
TEST(SystemMetricsOfThisHostTest, APassOverTheRunningSystem) {
  // This test doesn't use the fixture, so the root is not replaced and the readers see the real
  // files.
  RefreshSystemMetricsOnce();
  EXPECT_THAT(TextOf("/server/memory_MemTotal"), HasSubstr(" kB"));
  EXPECT_THAT(TextOf("/service/status_RssAnon"), HasSubstr(" kB"));
  EXPECT_THAT(TextOf("/service/cmdline"), HasSubstr("exec_test"));
  // The three standard streams, "." and "..", and the descriptor that is open while the directory
  // is being listed add up to 6.
  EXPECT_GE(GaugeOf("/service/open_files"), 6);
  EXPECT_EQ(TextOf("/service/limit_Max_open_files_files_soft"),
            std::to_string(sysconf(_SC_OPEN_MAX)));
  EXPECT_GE(GaugeOf("/server/net_dev_lo_rx_bytes"), 0);
  EXPECT_GE(ReadCpuTopology().num_cpus, 1);
}

TEST_F(SystemMetricsDeathTest, SelfKillAboveTheLimitInUnitsOf1000Kilobytes) {
  // The reading in kB is divided by 1000 and must exceed the limit. 500999 kB gives 500, which is
  // not above 500, while 501000 kB gives 501 and ends the process. With units of 1024 the same
  // reading would be 489 and the last case would survive.
  const struct {
    const char* limit_mb;
    const char* rss_anon;
    bool dies;
  } kCases[] = {
      {"-1", "RssAnon:\t99999999 kB\n", false},  // the default: no check
      {"0", "RssAnon:\t99999999 kB\n", false},
      {"500", "RssAnon:\t  500999 kB\n", false},
      {"500", "RssAnon:\tlots\n", false},  // no reading
      {"500", "RssAnon:\t  501000 kB\n", true},
  };
  for (const auto& c : kCases) {
    ScopedTunable limit("system_metrics_self_kill_on_memory_anon_mb", c.limit_mb);
    WriteFile("/proc/self/status", c.rss_anon);
    // The limit check works on the value that the last status pass read and doesn't open the file
    // itself, so this call has to come first in each round.
    UpdateProcessStatusMetrics();
    if (c.dies) {
      EXPECT_DEATH(LinuxCheckMemoryLimits(), "Out of memory detected 501MB / 500MB");
    } else {
      LinuxCheckMemoryLimits();
    }
  }
}

TEST_F(SystemMetricsDeathTest, ANameTakenByAnotherMetricIsLeftAlone) {
  // Registering "/server/memory_ecc_dimms" a second time would end the
  // process; the key is skipped with one warning, not one per pass.
  testing_support::ScopedFreshDeathTestChild fresh;
  // The key "ecc_dimms" with the prefix "/server/memory_" yields the name of a gauge that the
  // program has already registered. MemFree stands after it to show that the rest of the file is
  // still published.
  WriteFile("/proc/meminfo", "ecc_dimms: 5\nMemFree: 1 kB\n");
  // Expectations inside the child would not reach the parent's result, so the child reports its
  // verdict through the exit code. The gauge must still read 0, not the 5 from the file.
  EXPECT_EXIT(
      {
        ScopedLogCapture capture;
        UpdateMemInfoMetrics();
        UpdateMemInfoMetrics();
        const int warnings = capture.Count(
            "Not publishing /server/memory_ecc_dimms: the name is taken by another metric");
        exit(warnings == 1 && TextOf("/server/memory_MemFree") == "1 kB" &&
                     GaugeOf("/server/memory_ecc_dimms") == 0
                 ? 0
                 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SystemMetricsDeathTest, WithoutAnRssAnonLineTheSelfKillNeverFires) {
  // A fresh process: no earlier pass has met an RssAnon line.
  testing_support::ScopedFreshDeathTestChild fresh;
  // VmRSS is far above the limit of 1 MB, so a check that used the wrong field would end the child
  // by a signal. The word on stderr and the exit code 0 show that execution got past the check.
  EXPECT_EXIT(
      {
        ScopedTunable limit("system_metrics_self_kill_on_memory_anon_mb", "1");
        WriteFile("/proc/self/status", "VmRSS:\t99999999 kB\n");
        UpdateProcessStatusMetrics();
        LinuxCheckMemoryLimits();
        fprintf(stderr, "alive\n");
        exit(0);
      },
      ::testing::ExitedWithCode(0), "alive");
}

// A program that ends without stopping the updater: the exit hook runs
// among the destructors of every other file's objects, the metrics switch
// and the timer wheel among them, and must touch none of them.
TEST_F(SystemMetricsDeathTest, AProgramExitingWithTheUpdaterRunningExitsCleanly) {
  testing_support::ScopedFreshDeathTestChild fresh;
  WriteFile("/proc/meminfo", "MemFree:  100 kB\n");
  // std::exit runs the exit hooks and the destructors of static objects. A crash among them would
  // end the child by a signal, and the expected exit code 0 would not be met.
  EXPECT_EXIT(
      {
        StartSystemMetricsUpdater();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Each block runs in its own child, so every one starts with an updater that is not yet running.
// In the block with the long period, 100,000,000 ms is more than a day of 86,400,000 ms, and
// taking off one second gives the expected 86,399,000.
TEST_F(SystemMetricsDeathTest, UpdaterStartsOnceOnTheTimer) {
  testing_support::ScopedFreshDeathTestChild fresh;
  WriteFile("/proc/cpuinfo", "vendor_id\t: GenuineIntel\nmodel name\t: Test CPU\n");
  WriteFile("/proc/meminfo", "MemFree:  100 kB\n");
  WriteFile("/sys/devices/system/cpu/cpu0/topology/physical_package_id", "0\n");
  WriteFile("/sys/devices/system/cpu/cpu0/topology/core_id", "0\n");
  // Starting runs a full pass at once and schedules the next one with the held timer. The files
  // change before the second start, so the old values and the single scheduled task together show
  // that this call did nothing.
  EXPECT_EXIT(
      {
        testing_support::HeldTimerExecutor timers;
        ScopedDefaultTimer held(&timers);
        StartSystemMetricsUpdater();
        WriteFile("/proc/cpuinfo", "model name\t: Another CPU\n");
        WriteFile("/proc/meminfo", "MemFree:  200 kB\n");
        StartSystemMetricsUpdater();
        const bool ok = timers.scheduled.size() == 1 &&
                        timers.scheduled[0] == std::make_pair(std::string("Platformstats"),
                                                              int64_t{120000}) &&
                        TextOf("/server/cpu_model") == "Test CPU" &&
                        TextOf("/server/cpu_vendor") == "GenuineIntel" &&
                        TextOf("/server/memory_MemFree") == "100 kB" &&
                        GaugeOf("/server/num_cpus") == 1 &&
                        GaugeOf("/server/l1_cacheline") == sysconf(_SC_LEVEL1_DCACHE_LINESIZE);
        StopSystemMetricsUpdater();
        exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");

  // The timer wheel refuses delays of a day or more: a longer period waits
  // a day less a second.
  EXPECT_EXIT(
      {
        ScopedTunable period("system_metrics_refresh_ms", "100000000");
        testing_support::HeldTimerExecutor timers;
        ScopedDefaultTimer held(&timers);
        StartSystemMetricsUpdater();
        const bool ok = timers.scheduled.size() == 1 && timers.scheduled[0].second == 86399000;
        StopSystemMetricsUpdater();
        exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");

  // On the real timer a pass follows every period.
  EXPECT_EXIT(
      {
        ScopedTunable period("system_metrics_refresh_ms", "20");
        StartSystemMetricsUpdater();
        WriteFile("/proc/meminfo", "MemFree:  300 kB\n");
        const bool refreshed = WaitUntil([] { return TextOf("/server/memory_MemFree") == "300 kB"; });
        WriteFile("/proc/meminfo", "MemFree:  400 kB\n");
        const bool again = WaitUntil([] { return TextOf("/server/memory_MemFree") == "400 kB"; });
        StopSystemMetricsUpdater();
        exit(refreshed && again ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");

  // A period that is already 0 when the updater starts fails an assertion and ends the process.
  // This differs from a period changed after the start, which the loop below covers.
  EXPECT_DEATH(
      {
        ScopedTunable period("system_metrics_refresh_ms", "0");
        StartSystemMetricsUpdater();
      },
      "Assertion has failed kMetricsRefreshMs.Get\\(\\) > 0: ");

  // The registry's configuration sets tunables while the client runs: a
  // period it makes 0 or negative after the start is not the client's own
  // mistake and must not end it.  The pass still runs, and the next one
  // waits for the default period.
  for (const char* period : {"0", "-5"}) {
    SCOPED_TRACE(period);
    // The period is changed only after the start, which would otherwise fail its assertion. The
    // held timer does not fire by itself, so the test calls the refresh directly. The new MemFree
    // value proves that the pass ran, and the log line proves that the default period was chosen.
    EXPECT_EXIT(
        {
          testing_support::HeldTimerExecutor timers;
          ScopedDefaultTimer held(&timers);
          StartSystemMetricsUpdater();
          ScopedTunable pushed("system_metrics_refresh_ms", period);
          WriteFile("/proc/meminfo", "MemFree:  500 kB\n");
          ScopedLogCapture capture;
          RefreshSystemMetrics();
          const bool refreshed = TextOf("/server/memory_MemFree") == "500 kB";
          const bool said =
              capture.Contains("not above 0: refreshing after the default 120000 ms");
          StopSystemMetricsUpdater();
          exit(refreshed && said ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace velmora

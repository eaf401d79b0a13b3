#pragma once

// Facts about the host and this process published as metrics: the CPU
// topology, cache line sizes, CPU vendor and model and the ECC memory
// modules once at start; the command line, open descriptors, resource
// limits, status fields, CPU times and priority, the host's memory figures,
// the kernel's network protocol counters and every network device's counters
// at start and then on the timer "Platformstats", every
// "system_metrics_refresh_ms".  Each pass also checks the process's anonymous
// resident memory against "system_metrics_self_kill_on_memory_anon_mb" and,
// above it, ends the process through a fatal log line, whose abort the crash
// handler turns into a dump.
//
// Every source stands alone: one that cannot be read or parsed is logged (or
// counted, for the network device statistics) and the pass goes on; its
// metrics keep their last values.  Metric names built from what the kernel
// reports (meminfo and status keys, limit names, netstat keys, device names)
// are made safe with SanitizeMetricName; a name another component already
// registered is left alone.
//
// The families made at run time ("/server/memory_", "/service/status_",
// "/service/limit_" as texts, "/server/netstat_", "/server/net_dev_" as
// gauges) are created on first sight and live until the process ends.
//
// Paths below name files of the running system ("/proc/meminfo"); tests
// move them under a fixture directory (internal::SetSystemRootForTesting).
//
// Thread safety: StartSystemMetricsUpdater runs once on the main thread
// during start-up; afterwards passes run on the default timer's thread, one
// at a time.  The readers and updaters may be called from any thread; the
// metric tables have their own lock.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

struct CpuTopology {
  int32_t num_cpus = 0;
  int32_t num_cores = 0;
  int32_t num_sockets = 0;
  bool operator==(const CpuTopology&) const = default;
};

struct CpuInfo {
  std::string vendor;
  std::string model;
  bool operator==(const CpuInfo&) const = default;
};

// The start-only readers, one pass, then the timer on the default timer
// service.  A second call does nothing.  A non-positive
// "system_metrics_refresh_ms" is fatal.
void StartSystemMetricsUpdater();
// The timer's callback: one pass and the next run.  Does nothing once the
// updater is stopped (or before it started).
void RefreshSystemMetrics();
// Cancels the timer (waiting for a pass in progress); runs when the process
// exits.
void StopSystemMetricsUpdater();
// One pass over every source, the memory check included, on the calling
// thread; schedules nothing.
void RefreshSystemMetricsOnce();

// The memory self-check: above the limit, a fatal log line
// "Out of memory detected <used>MB / <limit>MB" (used in units of 1000 kB).
// Reads "/service/status_RssAnon" as the last pass set it.
void LinuxCheckMemoryLimits();

// The whole file; empty when it cannot be opened.  A read failure throws
// VelmoraException "Failed to read file <path>: ...".
std::string ReadFileToString(const std::string& path);
// The file's leading decimal number.  Throws VelmoraException
// "Failed to read/parse sysfs file <path>: ..." (also for a missing file).
int64_t ReadSysfsInteger(const std::string& path);
// Zeros when the topology cannot be read.
CpuTopology ReadCpuTopology();
// Both empty without a "model name" line.
CpuInfo ReadCpuInfo();
// The id of the cache of `level` that each CPU uses, indexed by CPU number;
// what was read up to a failure.
std::vector<int32_t> GetCpuCacheIds(int32_t level);
// The ECC memory modules the EDAC driver lists; 0 without EDAC, the negated
// glob error on any other failure.
int64_t CountEccDimms();
// Lines "key: value" of `path` into the text metrics prefix + key.
void ParseKeyValueFileToMetrics(const std::string& path, const std::string& prefix);

// One updater per source; each logs its own failures.
void UpdateMemInfoMetrics();
void UpdateCommandLineMetric();
void UpdateOpenFilesMetric();
void UpdateLimitMetrics();
void UpdateProcessStatusMetrics();
void UpdateProcessStatMetrics();
void UpdateNetstatMetrics();
void UpdateNetworkDeviceMetrics();

namespace internal {

// The pure parts of the readers, for tests and fuzzing.

// "key: value" -> (trimmed key, trimmed value; text after a second ':'
// dropped); false for a line without ':'.
bool ParseKeyValueLine(const std::string& line, std::string* key, std::string* value);

struct LimitLine {
  std::string base;  // "/service/limit_" + name [+ "_" + unit], blanks as '_'
  std::string soft;
  std::string hard;
};
// A line of /proc/self/limits after the header; false for one with fewer than
// three columns (columns are separated by two blanks or more).
bool ParseLimitLine(const std::string& line, LimitLine* limit);

// A header line and a value line of /proc/net/netstat as (name, value
// text): "/server/netstat_" + group + "_" + key, for each position both
// lines have.  Empty when the value line has one piece or less.
std::vector<std::pair<std::string, std::string>> ParseNetstatPair(const std::string& header,
                                                                  const std::string& values);

// The fields of /proc/<pid>/stat; the command name in parentheses stays one
// field whatever blanks it holds.
std::vector<std::string> SplitStatFields(const std::string& text);

// A CPU list such as "0-3,8"; throws VelmoraException for an item that is
// neither a number nor a range of two, and for numbers or a count of 65536
// or more.
std::vector<int32_t> ParseCpuList(const std::string& list, const std::string& path);

// Where /proc and /sys are read: "" for the running system, else a
// directory holding a fixture tree.  Returns the previous root.
std::string SetSystemRootForTesting(std::string root);

}  // namespace internal

}  // namespace velmora

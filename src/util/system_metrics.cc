#include "util/system_metrics.h"

#include <dirent.h>
#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/exceptions.h"
#include "base/global_constant.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "metrics/counter_metrics.h"
#include "metrics/metric_note_filter.h"
#include "metrics/metric_registry.h"
#include "metrics/string_metrics.h"
#include "threads/mutex.h"
#include "threads/timer.h"
#include "util/logging.h"

namespace velmora {

namespace {

constexpr int64_t kDefaultMetricsRefreshMs = 120000;
GlobalConstant<int64_t> kMetricsRefreshMs(
    "system_metrics_refresh_ms", kDefaultMetricsRefreshMs,
    "Time after which the system metrics are refreshed, e.g. process memory data");
GlobalConstant<int64_t> system_metrics_self_kill_on_memory_anon_mb(
    "system_metrics_self_kill_on_memory_anon_mb", -1,
    "Self kill mechanism to produce a minidump once a specific memory limit in MB on anonymous "
    "memory was exceeded. This is only checked every system_metrics_refresh_ms milliseconds.");

GaugeMetric memory_ecc_dimms("/server/memory_ecc_dimms", "ECC dimms in use");
GaugeMetric num_sockets("/server/num_sockets",
                        "Number of physical processors in use, number of sockets");
GaugeMetric num_cores(
    "/server/num_cores",
    "Number of physical cores in use, these may be on the same socket, without SMT");
GaugeMetric num_cpus("/server/num_cpus", "Number of logical CPUs in use, includes SMT cores");
StringMetric service_cmdline("/service/cmdline", "The commandline this service was started with");
GaugeMetric service_open_files(
    "/service/open_files",
    "Number of open file descriptors, this may as well be sockets and similar");
GaugeMetric cputime_usermode_ms("/service/cputime_usermode_ms",
                                "Number of Milliseconds this process was executed in user mode");
GaugeMetric cputime_kernelmode_ms(
    "/service/cputime_kernelmode_ms",
    "Number of Milliseconds this process was executed in kernel mode");
GaugeMetric service_priority("/service/priority", "Priority of this process");
GaugeMetric l1_cacheline("/server/l1_cacheline", "Cacheline size in bytes");
GaugeMetric l2_cacheline("/server/l2_cacheline", "Cacheline size in bytes");
GaugeMetric l3_cacheline("/server/l3_cacheline", "Cacheline size in bytes");
GaugeMetric l4_cacheline("/server/l4_cacheline", "Cacheline size in bytes");
StringMetric cpu_vendor("/server/cpu_vendor", "CPU vendor");
StringMetric cpu_model("/server/cpu_model", "CPU model");
CounterMetric net_statistics_read_parse_failed(
    "/server/net_statistics_read_parse_failed",
    "Number of times a network statistics value clould not be read or parsed",
    {new MetricUpperLimit(kLogLevel_WARNING, 0)});

// The metrics made from names met at run time, by full name.  They are
// never destroyed: a pass on the timer's thread may still run while the
// process exits.
template <typename MetricKind>
class RuntimeMetricTable {
 public:
  // The metric of `name`, made with `help` on first sight; null when another
  // component registered that name (registering it twice would end the
  // process).
  MetricKind* FindOrCreate(const std::string& name, const std::string& help) {
    MutexLock lock(&mutex_);
    const auto it = metrics_.find(name);
    if (it != metrics_.end()) return it->second;
    MetricKind* metric = nullptr;
    if (MetricRegistry::Get().Contains(name)) {
      LOG(WARNING) << "Not publishing " << name << ": the name is taken by another metric";
    } else {
      metric = new MetricKind(name, help);
    }
    metrics_.emplace(name, metric);
    return metric;
  }

  MetricKind* Find(const std::string& name) {
    MutexLock lock(&mutex_);
    const auto it = metrics_.find(name);
    return it != metrics_.end() ? it->second : nullptr;
  }

 private:
  Mutex mutex_;
  std::unordered_map<std::string, MetricKind*> metrics_ GUARDED_BY(mutex_);
};

RuntimeMetricTable<StringMetric>& ProcessMetricTable() {
  static auto* table = new RuntimeMetricTable<StringMetric>();
  return *table;
}

RuntimeMetricTable<GaugeMetric>& NetworkMetricTable() {
  static auto* table = new RuntimeMetricTable<GaugeMetric>();
  return *table;
}

void SetTextMetric(const std::string& name, const std::string& help, const std::string& text) {
  if (StringMetric* metric = ProcessMetricTable().FindOrCreate(SanitizeMetricName(name), help)) {
    metric->Set(text);
  }
}

void SetGaugeMetric(const std::string& name, const std::string& help, int64_t value) {
  if (GaugeMetric* metric = NetworkMetricTable().FindOrCreate(SanitizeMetricName(name), help)) {
    metric->Set(value);
  }
}

Mutex system_root_mutex;
std::string system_root GUARDED_BY(system_root_mutex);

std::string SystemRoot() {
  MutexLock lock(&system_root_mutex);
  return system_root;
}

// Where `path` of the running system is read.
std::string SystemPath(const std::string& path) { return SystemRoot() + path; }

// glob of `pattern` under the system root; the matches as paths of the
// running system.  Returns glob's result.
int GlobSystem(const std::string& pattern, std::vector<std::string>* matches) {
  const std::string root = SystemRoot();
  // The root is a fixture directory, never a pattern.
  std::string escaped;
  for (const char c : root) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') escaped += '\\';
    escaped += c;
  }
  glob_t found{};
  const int result = glob((escaped + pattern).c_str(), 0, nullptr, &found);
  const ScopeExit free_found([&found] { globfree(&found); });
  if (result == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) {
      matches->push_back(std::string(found.gl_pathv[i]).substr(root.size()));
    }
  }
  return result;
}

// The timer wheel takes delays below a day; a larger setting waits a day
// less a second (and the jitter) instead of ending the process.
int64_t RefreshDelayMs() {
  return std::min<int64_t>(kMetricsRefreshMs.Get(), kSecondsInDay * kSecondsInMilliseconds - 1000);
}

// The refresh timer, set while the updater runs.  Never destroyed: the
// exit hook below and a pass that fires during the process's exit still
// find it.
struct RefreshState {
  Mutex mutex;
  std::shared_ptr<RegisteredTimer> timer GUARDED_BY(mutex);
  // Timers the exit hook took away without cancelling them: kept so that
  // no destructor of theirs runs at exit either.
  std::vector<std::shared_ptr<RegisteredTimer>> abandoned GUARDED_BY(mutex);
};

RefreshState& GetRefreshState() {
  static RefreshState* const state = new RefreshState;
  return *state;
}

std::shared_ptr<RegisteredTimer> RefreshTimer() {
  RefreshState& state = GetRefreshState();
  MutexLock lock(&state.mutex);
  return state.timer;
}

}  // namespace

std::string ReadFileToString(const std::string& path) {
  try {
    std::ifstream file(SystemPath(path), std::ios::binary);
    if (!file.is_open()) return "";
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
  } catch (const std::exception& error) {
    throw VelmoraException("Failed to read file " + path + ": " + error.what());
  }
}

int64_t ReadSysfsInteger(const std::string& path) {
  try {
    return std::stoll(ReadFileToString(path), nullptr, 10);
  } catch (const std::exception& error) {
    throw VelmoraException("Failed to read/parse sysfs file " + path + ": " + error.what());
  }
}

namespace internal {

bool ParseKeyValueLine(const std::string& line, std::string* key, std::string* value) {
  const std::vector<std::string> pieces = SplitString(line, ":", false);
  if (pieces.size() < 2) return false;
  *key = TrimWhitespace(pieces[0]);
  *value = TrimWhitespace(pieces[1]);
  return true;
}

bool ParseLimitLine(const std::string& line, LimitLine* limit) {
  std::vector<std::string> pieces = SplitString(TrimWhitespace(line), "  ", true);
  for (std::string& piece : pieces) piece = TrimWhitespace(piece);
  if (pieces.size() < 3) return false;
  std::string base = "/service/limit_" + pieces[0];
  if (pieces.size() > 3) base += "_" + pieces[3];
  std::replace(base.begin(), base.end(), ' ', '_');
  limit->base = std::move(base);
  limit->soft = pieces[1];
  limit->hard = pieces[2];
  return true;
}

std::vector<std::pair<std::string, std::string>> ParseNetstatPair(const std::string& header,
                                                                  const std::string& values) {
  const std::vector<std::string> names = SplitString(header, " ", false);
  const std::vector<std::string> numbers = SplitString(values, " ", false);
  std::vector<std::pair<std::string, std::string>> fields;
  if (numbers.size() <= 1 || names.empty()) return fields;
  // "TcpExt:" names the group.
  const std::string& label = names[0];
  const std::string group = label.empty() ? label : label.substr(0, label.size() - 1);
  const size_t count = std::min(names.size(), numbers.size());
  for (size_t i = 1; i < count; ++i) {
    fields.emplace_back("/server/netstat_" + group + "_" + TrimWhitespace(names[i]), numbers[i]);
  }
  return fields;
}

std::vector<std::string> SplitStatFields(const std::string& text) {
  // The command name may hold blanks (a thread can rename itself); it ends
  // at the last ')'.
  const size_t name_end = text.rfind(')');
  if (name_end == std::string::npos || text.compare(name_end + 1, 1, " ") != 0) {
    return SplitString(text, " ", false);
  }
  const size_t name_start = text.find(" (");
  if (name_start == std::string::npos || name_start > name_end) {
    return SplitString(text, " ", false);
  }
  std::vector<std::string> fields = {text.substr(0, name_start),
                                     text.substr(name_start + 1, name_end - name_start)};
  const std::vector<std::string> rest = SplitString(text.substr(name_end + 2), " ", false);
  fields.insert(fields.end(), rest.begin(), rest.end());
  return fields;
}

std::vector<int32_t> ParseCpuList(const std::string& list, const std::string& path) {
  // Far above any kernel's CPU count: a list naming more CPUs, or larger
  // numbers, is not one, and would otherwise cost memory for every number it
  // spans.
  constexpr int32_t kCpuNumberLimit = 1 << 16;
  std::vector<int32_t> cpus;
  for (const std::string& item : SplitString(TrimWhitespace(list), ",")) {
    std::vector<std::string> ends = SplitString(item, "-");
    if (item.find('-') == std::string::npos) ends.push_back(ends.front());
    if (ends.size() != 2) {
      throw VelmoraException("Failed to parse file " + path + ": " + item);
    }
    const int32_t first = std::stoi(ends[0]);
    const int32_t last = std::stoi(ends[1]);
    if (first < 0 || last >= kCpuNumberLimit ||
        static_cast<int64_t>(cpus.size()) + last - first >= kCpuNumberLimit) {
      throw VelmoraException("Failed to parse file " + path + ": " + item);
    }
    for (int32_t cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
  }
  return cpus;
}

std::string SetSystemRootForTesting(std::string root) {
  MutexLock lock(&system_root_mutex);
  std::swap(system_root, root);
  return root;
}

}  // namespace internal

void ParseKeyValueFileToMetrics(const std::string& path, const std::string& prefix) {
  try {
    std::ifstream file(SystemPath(path));
    const std::string help = "Status field parsed from " + path;
    std::string line;
    while (std::getline(file, line)) {
      std::string key;
      std::string value;
      if (line.empty() || !internal::ParseKeyValueLine(line, &key, &value)) continue;
      SetTextMetric(prefix + key, help, value);
    }
  } catch (const std::exception& error) {
    LOG(WARNING) << "Failed to read/parse process status from " << path << ": " << error.what();
  }
}

void UpdateMemInfoMetrics() { ParseKeyValueFileToMetrics("/proc/meminfo", "/server/memory_"); }

void UpdateCommandLineMetric() {
  try {
    std::string text = ReadFileToString("/proc/self/cmdline");
    std::replace(text.begin(), text.end(), '\0', ' ');
    service_cmdline.Set(text);
  } catch (const VelmoraException& error) {
    LOG(WARNING) << "Failed to read process commandline from /proc/self/cmdline: "
                 << error.what();
  }
}

void UpdateOpenFilesMetric() {
  DIR* directory = opendir(SystemPath("/proc/self/fd").c_str());
  if (directory == nullptr) return;
  // Every entry counts, "." and ".." and the listing's own descriptor too.
  int64_t entries = 0;
  while (readdir(directory) != nullptr) ++entries;
  closedir(directory);
  service_open_files.Set(entries);
}

void UpdateLimitMetrics() {
  try {
    std::ifstream file(SystemPath("/proc/self/limits"));
    std::string line;
    std::getline(file, line);  // the column header
    while (std::getline(file, line)) {
      internal::LimitLine limit;
      if (!internal::ParseLimitLine(line, &limit)) continue;
      SetTextMetric(limit.base + "_soft", "Limit parsed from /proc/self/limits", limit.soft);
      SetTextMetric(limit.base + "_hard", "Limit parsed from /proc/self/limits", limit.hard);
    }
  } catch (const std::exception& error) {
    LOG(WARNING) << "Failed to read/parse process limits from /proc/self/limits: "
                 << error.what();
  }
}

void UpdateProcessStatusMetrics() {
  ParseKeyValueFileToMetrics("/proc/self/status", "/service/status_");
}

void UpdateProcessStatMetrics() {
  try {
    const int64_t ticks = sysconf(_SC_CLK_TCK);
    std::vector<std::string> fields;
    try {
      fields = internal::SplitStatFields(ReadFileToString("/proc/self/stat"));
    } catch (const std::exception& error) {
      throw VelmoraException(std::string("Failed to read/parse sysfs file /proc/self/stat: ") +
                             error.what());
    }
    if (fields.size() < 18) {
      LOG(WARNING) << "Failed to parse fields of /proc/self/stat, only " << fields.size()
                   << " counted";
      return;
    }
    const int64_t utime = std::stoll(fields[13]);
    const int64_t stime = std::stoll(fields[14]);
    const int64_t priority = std::stoll(fields[17]);
    int64_t utime_ms = 0;
    int64_t stime_ms = 0;
    if (ticks <= 0 || __builtin_mul_overflow(utime, 1000, &utime_ms) ||
        __builtin_mul_overflow(stime, 1000, &stime_ms)) {
      throw std::out_of_range("CPU times " + fields[13] + " and " + fields[14] + " at " +
                              std::to_string(ticks) + " ticks per second");
    }
    cputime_usermode_ms.Set(utime_ms / ticks);
    cputime_kernelmode_ms.Set(stime_ms / ticks);
    service_priority.Set(priority);
  } catch (const std::exception& error) {
    LOG(WARNING) << "Failed to parse fields of /proc/self/stat: " << error.what();
  }
}

void LinuxCheckMemoryLimits() {
  const int64_t limit = system_metrics_self_kill_on_memory_anon_mb.Get();
  if (limit <= 0) return;
  StringMetric* rss_anon = ProcessMetricTable().Find("/service/status_RssAnon");
  if (rss_anon == nullptr) return;
  int64_t kilobytes = 0;
  try {
    kilobytes = std::stoll(rss_anon->Value());
  } catch (const std::exception&) {
    return;  // no reading this pass
  }
  const int64_t used = kilobytes / 1000;
  if (used > limit) {
    // Fatal: the abort ends in a crash dump of the process as it stands.
    LOG(EMERGENCY) << "Out of memory detected " << used << "MB / " << limit << "MB";
  }
}

void UpdateNetstatMetrics() {
  try {
    std::ifstream file(SystemPath("/proc/net/netstat"));
    std::string header;
    std::string values;
    while (std::getline(file, header) && std::getline(file, values)) {
      for (const auto& [name, value] : internal::ParseNetstatPair(header, values)) {
        SetGaugeMetric(name, "Status field parsed from /proc/net/netstat", std::stoll(value));
      }
    }
  } catch (const std::exception& error) {
    LOG(WARNING) << "Failed to read/parse process status from /proc/net/netstat: "
                 << error.what();
  }
}

void UpdateNetworkDeviceMetrics() {
  std::vector<std::string> paths;
  const int result = GlobSystem("/sys/class/net/*/statistics/*", &paths);
  if (result != 0) {
    LOG(WARNING) << "Failed to find network device statistics "
                 << "/sys/class/net/*/statistics: " << result;
    return;
  }
  for (const std::string& path : paths) {
    const std::vector<std::string> pieces = SplitString(path, "/", true);
    if (pieces.size() < 6) {
      LOG(INFO) << "Failed to split path " << path << ". Only " << pieces.size() << " items.";
      continue;
    }
    const std::string name = "/server/net_dev_" + pieces[3] + "_" + pieces[5];
    GaugeMetric* gauge =
        NetworkMetricTable().FindOrCreate(SanitizeMetricName(name), "Status field parsed from " + path);
    try {
      const int64_t value = ReadSysfsInteger(path);
      if (gauge != nullptr) gauge->Set(value);
    } catch (const std::exception&) {
      net_statistics_read_parse_failed.Increment();
    }
  }
}

int64_t CountEccDimms() {
  std::vector<std::string> dimms;
  const int result = GlobSystem("/sys/devices/system/edac/mc/mc*/dimm*/dimm_label", &dimms);
  if (result == 0) return static_cast<int64_t>(dimms.size());
  return result == GLOB_NOMATCH ? 0 : -result;
}

CpuTopology ReadCpuTopology() {
  static constexpr const char* kPattern = "/sys/devices/system/cpu/cpu*/topology/";
  std::vector<std::string> directories;
  const int result = GlobSystem(kPattern, &directories);
  if (result != 0) {
    LOG(WARNING) << "Failed to find information about CPU topology. Glob '" << kPattern
                 << "', error " << result;
    return {};
  }
  try {
    std::set<int64_t> packages;
    std::set<std::pair<int64_t, int64_t>> cores;
    for (const std::string& directory : directories) {
      const int64_t package = ReadSysfsInteger(directory + "physical_package_id");
      const int64_t core = ReadSysfsInteger(directory + "core_id");
      packages.insert(package);
      cores.emplace(package, core);
    }
    return CpuTopology{.num_cpus = static_cast<int32_t>(directories.size()),
                       .num_cores = static_cast<int32_t>(cores.size()),
                       .num_sockets = static_cast<int32_t>(packages.size())};
  } catch (const std::exception& error) {
    LOG(WARNING) << "Failed to parse CPU topology: " << error.what();
    return {};
  }
}

namespace {

// The value of the first field `key` of /proc/cpuinfo's text: the key, at
// least one blank, a colon, blanks, then the rest of that line, which must
// not be empty (and, with `line_end`, must end in a newline).  A line whose
// value is empty has none: the value never runs on into the next line.
std::optional<std::string> CpuInfoField(const std::string& text, std::string_view key, bool line_end) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    size_t i = at + key.size();
    const size_t blanks = i;
    while (i < text.size() && blank(text[i])) ++i;
    if (i == blanks || i == text.size() || text[i] != ':') continue;
    ++i;
    while (i < text.size() && blank(text[i])) ++i;
    const size_t end = text.find('\n', i);
    if (end == i || i == text.size() || (line_end && end == std::string::npos)) continue;
    return text.substr(i, end == std::string::npos ? std::string::npos : end - i);
  }
  return std::nullopt;
}

}  // namespace

CpuInfo ReadCpuInfo() {
  const std::string text = ReadFileToString("/proc/cpuinfo");
  CpuInfo info;
  std::optional<std::string> model = CpuInfoField(text, "model name", false);
  if (!model) {
    LOG(INFO) << "Could not match CPU model in /proc/cpuinfo";
    return info;
  }
  info.model = std::move(*model);
  if (std::optional<std::string> vendor = CpuInfoField(text, "vendor_id", true)) {
    info.vendor = std::move(*vendor);
  } else {
    LOG(INFO) << "Could not match CPU vendor id in /proc/cpuinfo";
  }
  return info;
}

std::vector<int32_t> GetCpuCacheIds(int32_t level) {
  static constexpr const char* kPattern = "/sys/devices/system/cpu/cpu*/cache/index*/";
  std::vector<int32_t> ids;
  std::vector<std::string> directories;
  const int result = GlobSystem(kPattern, &directories);
  if (result != 0) {
    LOG(WARNING) << "Failed to find information about CPU caches. Glob '" << kPattern
                 << "', error " << result;
    return ids;
  }
  for (const std::string& directory : directories) {
    try {
      if (ReadSysfsInteger(directory + "level") != level) continue;
      const int32_t id = static_cast<int32_t>(ReadSysfsInteger(directory + "id"));
      const std::string list_path = directory + "shared_cpu_list";
      std::vector<int32_t> cpus;
      try {
        cpus = internal::ParseCpuList(ReadFileToString(list_path), list_path);
      } catch (const VelmoraException&) {
        throw;
      } catch (const std::exception& error) {
        throw VelmoraException("Failed to read/parse sysfs file " + list_path + ": " +
                               error.what());
      }
      if (cpus.empty()) {
        LOG(WARNING) << "Empty core list for cache level " << level << " in " << directory;
      }
      for (const int32_t cpu : cpus) {
        if (ids.size() <= static_cast<size_t>(cpu)) ids.resize(cpu + 1, 0);
        ids[cpu] = id;
      }
    } catch (const std::exception& error) {
      LOG(WARNING) << "Failed to parse CPU topology: " << error.what();
      break;
    }
  }
  return ids;
}

void RefreshSystemMetricsOnce() {
  // The memory check reads what the status step has just set.
  UpdateMemInfoMetrics();
  UpdateCommandLineMetric();
  UpdateOpenFilesMetric();
  UpdateLimitMetrics();
  UpdateProcessStatusMetrics();
  UpdateProcessStatMetrics();
  LinuxCheckMemoryLimits();
  UpdateNetstatMetrics();
  UpdateNetworkDeviceMetrics();
}

void StartSystemMetricsUpdater() {
  if (RefreshTimer() != nullptr) return;
  memory_ecc_dimms.Set(CountEccDimms());
  const CpuTopology topology = ReadCpuTopology();
  num_sockets.Set(topology.num_sockets);
  num_cores.Set(topology.num_cores);
  num_cpus.Set(topology.num_cpus);
  const CpuInfo info = ReadCpuInfo();
  cpu_vendor.Set(info.vendor);
  cpu_model.Set(info.model);
  RefreshSystemMetricsOnce();
  l1_cacheline.Set(sysconf(_SC_LEVEL1_DCACHE_LINESIZE));
  l2_cacheline.Set(sysconf(_SC_LEVEL2_CACHE_LINESIZE));
  l3_cacheline.Set(sysconf(_SC_LEVEL3_CACHE_LINESIZE));
  l4_cacheline.Set(sysconf(_SC_LEVEL4_CACHE_LINESIZE));
  auto timer = std::make_shared<RegisteredTimer>("Platformstats", &RefreshSystemMetrics);
  {
    RefreshState& state = GetRefreshState();
    MutexLock lock(&state.mutex);
    state.timer = timer;
  }
  CHECK(kMetricsRefreshMs.Get() > 0);
  GetDefaultTimer()->Schedule(timer, RefreshDelayMs());
}

void RefreshSystemMetrics() {
  const std::shared_ptr<RegisteredTimer> timer = RefreshTimer();
  if (timer == nullptr) return;
  RefreshSystemMetricsOnce();
  // The registry's configuration may have changed the period since the
  // start, which checked it: a value it sends must not end the client, so a
  // period of 0 or below waits for the default one instead.
  int64_t delay_ms = RefreshDelayMs();
  if (delay_ms <= 0) {
    // One line per pass, and the passes are the default period apart.
    LOG(WARNING) << "system_metrics_refresh_ms is " << delay_ms
                 << ", not above 0: refreshing after the default " << kDefaultMetricsRefreshMs
                 << " ms";
    delay_ms = kDefaultMetricsRefreshMs;
  }
  // Runs inside the timer's callback, which holds the timer's lock.
  timer->RescheduleWithJitter(delay_ms);
}

void StopSystemMetricsUpdater() {
  std::shared_ptr<RegisteredTimer> timer;
  {
    RefreshState& state = GetRefreshState();
    MutexLock lock(&state.mutex);
    timer.swap(state.timer);
  }
  // Outside our lock: Cancel waits for a pass in progress, which takes it.
  if (timer != nullptr) timer->Cancel();
}

namespace {
// For a program that exits without stopping the updater.  The objects of
// other files (the timer wheel, the metrics switch a cancel reads) may be
// destroyed before this one, so it neither cancels the timer nor lets it be
// destroyed: it only takes it away, which makes a pass that still fires
// return at once, without setting a metric or rescheduling.
struct StopSystemMetricsAtExit {
  ~StopSystemMetricsAtExit() {
    RefreshState& state = GetRefreshState();
    MutexLock lock(&state.mutex);
    if (state.timer != nullptr) state.abandoned.push_back(std::move(state.timer));
    state.timer = nullptr;
  }
} stop_system_metrics_at_exit;
}  // namespace

}  // namespace velmora

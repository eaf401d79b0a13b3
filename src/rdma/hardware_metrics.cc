/*
 * Publishes the RDMA driver's counter files in sysfs as counter metrics. The constructor walks the
 * devices and their ports, makes one HardwareCounter per file and schedules a timer if it found
 * any. Each timer run reads the files again, adds the growth since the last reading to the metrics
 * and schedules the next run. The destructor cancels the timer before it drops the counters,
 * because a run walks the same list.
 */
#include "rdma/hardware_metrics.h"

#include <dirent.h>

#include <cerrno>
#include <charconv>
#include <exception>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "metrics/counter_metrics.h"
#include "metrics/metric_base.h"
#include "threads/timer.h"
#include "util/logging.h"

namespace velmora::rdma {

namespace {

constexpr char kHardwareCounterHelp[] = "Metric from RDMA device driver";

// The counter files hold one decimal number and a newline.
std::optional<int64_t> ReadCounterFile(const std::string& path) {
  // Returns nothing for a file that cannot be opened, is empty, or holds anything but one number
  // that fits 64 bits. "42\n" gives 42, while "42 7" is refused because parsing stops before the
  // end of the text.
  std::ifstream file(path);
  if (!file) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::string_view digits(text);
  while (!digits.empty() && (digits.back() == '\n' || digits.back() == ' ')) digits.remove_suffix(1);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

struct HardwareMetrics::HardwareCounter {
  // The path is declared first and so initialized first; the first reading depends on it.
  HardwareCounter(std::string file, const std::string& name)
      : path(std::move(file)), metric(name, kHardwareCounterHelp), last_value(ReadCounterFile(path)) {}

  const std::string path;
  CounterMetric metric;
  // None until the file could be read once: the first reading is the base
  // the growth counts from.
  std::optional<int64_t> last_value;
};

void ForEachDirectoryEntry(const std::string& directory,
                           const std::function<void(const std::string& entry)>& function) {
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) {
    LOG(WARNING) << "Failed to open " << directory
                 << ". RDMA hardware metrics will not be supported: " << ErrnoToString(errno);
    return;
  }
  errno = 0;
  while (dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") function(name);
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared again after each callback, which may have changed it.
    errno = 0;
  }
  if (errno != 0) {
    LOG(WARNING) << "Failed read /sys/devices: " << ErrnoToString(errno);
  }
  closedir(listing);
}

HardwareMetrics::HardwareMetrics(const std::string& sysfs_root)
    : update_timer_(std::make_shared<RegisteredTimer>("rdma_hardware_metrics_update",
                                                      [this] { RunUpdate(); })) {
  DiscoverHardwareCounters(sysfs_root);
  if (counters_.empty()) {
    LOG(WARNING) << "No RDMA hardware metrics found";
    return;
  }
  // Scheduled last, so that the first run finds the list of counters complete.
  GetDefaultTimer()->ScheduleWithJitter(update_timer_, kUpdatePeriodMs);
}

HardwareMetrics::~HardwareMetrics() {
  // Waits for a refresh that is running: it holds the timer's lock.
  update_timer_->Cancel();
  update_timer_.reset();
  counters_.clear();
}

// The two directories give different name patterns: for a device mlx5_0, names start with
// /rdma/mlx5_0/port_1/counters/ or /rdma/device_mlx5_0/port_1/hw_counters/. A directory that
// cannot be opened is logged and skipped, and the walk goes on.
void HardwareMetrics::DiscoverHardwareCounters(const std::string& sysfs_root) {
  const std::string devices = sysfs_root + "/class/infiniband";
  ForEachDirectoryEntry(devices, [&](const std::string& device) {
    const std::string ports = devices + "/" + device + "/ports";
    ForEachDirectoryEntry(ports, [&](const std::string& port) {
      const std::string base = ports + "/" + port;
      ForEachDirectoryEntry(base + "/counters", [&](const std::string& counter) {
        AddCounter(base + "/counters/" + counter,
                   "/rdma/" + device + "/port_" + port + "/counters/" + counter);
      });
      ForEachDirectoryEntry(base + "/hw_counters", [&](const std::string& counter) {
        AddCounter(base + "/hw_counters/" + counter,
                   "/rdma/device_" + device + "/port_" + port + "/hw_counters/" + counter);
      });
    });
  });
}

void HardwareMetrics::AddCounter(const std::string& path, const std::string& raw_name) {
  // The registry ends the process for a name it refuses or already holds:
  // the entries' names are the driver's, so they are made safe, and a name
  // two entries share after that is kept by the first.
  const std::string name = SanitizeMetricName(raw_name);
  if (!names_.insert(name).second) {
    LOG(WARNING) << "RDMA hardware counter " << path << " has the metric name " << name
                 << " of an earlier counter and is left out";
    return;
  }
  counters_.push_back(std::make_unique<HardwareCounter>(path, name));
}

void HardwareMetrics::UpdateMetrics() {
  for (const std::unique_ptr<HardwareCounter>& counter : counters_) {
    try {
      const std::optional<int64_t> value = ReadCounterFile(counter->path);
      // A failed reading keeps the old base, so growth is not lost: readings of 100, failure and
      // 160 add 60 at the third.
      if (!value.has_value()) continue;
      int64_t growth = 0;
      // The first successful reading only sets the base. If the difference does not fit 64 bits,
      // nothing is added and counting restarts from the new value.
      if (counter->last_value.has_value() &&
          !__builtin_sub_overflow(*value, *counter->last_value, &growth)) {
        counter->metric.IncrementBy(growth);
      }
      counter->last_value = value;
    } catch (const std::exception& e) {
      // Caught inside the loop, so that one failing counter does not keep the others from being
      // updated.
      LOG(WARNING) << "Failed to update RDMA hardware metric " << counter->metric.name() << ": "
                   << e.what();
    }
  }
}

void HardwareMetrics::RunUpdate() {
  UpdateMetrics();
  update_timer_->Reschedule(kUpdatePeriodMs);
}

std::vector<std::string> HardwareMetrics::MetricNames() const {
  std::vector<std::string> names;
  // Names come in the order the counters were found, in their sanitized form.
  for (const std::unique_ptr<HardwareCounter>& counter : counters_) {
    names.push_back(counter->metric.name());
  }
  return names;
}

bool HardwareMetrics::refresh_scheduled() const { return !update_timer_->IsUnscheduled(); }

}  // namespace velmora::rdma

#pragma once

// HardwareMetrics: the network adapters' own counters, which the kernel
// shows as files of the InfiniBand sysfs tree, published as counter metrics
// and refreshed every 15 seconds.  For device d, port p and counter c:
//
//   <root>/class/infiniband/d/ports/p/counters/c     "/rdma/d/port_p/counters/c"
//   <root>/class/infiniband/d/ports/p/hw_counters/c  "/rdma/device_d/port_p/hw_counters/c"
//
// A metric's value is the growth of its counter since discovery: a counter
// the driver resets makes its metric go down by as much.  Names are built
// from the directory entries, so they are made safe for the metric registry
// first (SanitizeMetricName); two entries that come out alike keep the first.
//
// The device contexts create one when they initialise and destroy it when
// they shut down.
//
// Thread safety: the refresh runs on the default timer's blocking pool, one
// run at a time; the metrics may be read from any thread.  The destructor
// waits for a refresh in progress.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora {
class CounterMetric;
class RegisteredTimer;
}  // namespace velmora

namespace velmora::rdma {

// Calls `function` with the name of every entry of `directory` except "."
// and "..", in the order the directory lists them.  A directory that cannot
// be opened or read is logged at Warning.
void ForEachDirectoryEntry(const std::string& directory,
                           const std::function<void(const std::string& entry)>& function);

class HardwareMetrics {
 public:
  static constexpr int64_t kUpdatePeriodMs = 15000;

  // Discovers the counters below `sysfs_root` ("/sys" on a real machine),
  // registers their metrics and, when there are any, schedules the refresh
  // on the default timer ("rdma_hardware_metrics_update").
  explicit HardwareMetrics(const std::string& sysfs_root = "/sys");
  // Cancels the refresh and unregisters the metrics.
  ~HardwareMetrics();
  HardwareMetrics(const HardwareMetrics&) = delete;
  HardwareMetrics& operator=(const HardwareMetrics&) = delete;

  // Reads every counter once more and adds its growth to its metric; a
  // counter that cannot be read keeps its metric and is read again next time.
  // The refresh calls it; a direct call must not overlap a refresh.
  void UpdateMetrics();

  // The metric names, in discovery order.
  std::vector<std::string> MetricNames() const;
  bool refresh_scheduled() const;

 private:
  struct HardwareCounter;

  void DiscoverHardwareCounters(const std::string& sysfs_root);
  void AddCounter(const std::string& path, const std::string& raw_name);
  // The timer's callback: UpdateMetrics, then the next run.
  void RunUpdate();

  std::vector<std::unique_ptr<HardwareCounter>> counters_;
  // The metric names the counters took.
  std::set<std::string> names_;
  std::shared_ptr<RegisteredTimer> update_timer_;
};

}  // namespace velmora::rdma

#include "threads/memory_bandwidth_monitor.h"

#include "base/text.h"
#include "metrics/metric.h"
#include "threads/timer.h"

namespace velmora {
namespace {

constexpr char kReadHelp[] = "Number of bytes read in large chunks to memory.";
constexpr char kWrittenHelp[] = "Number of bytes written in large chunks to memory.";

CounterMetric memory_read_bytes("/service/memory_read_bytes", kReadHelp, kMetricUnitBytes, {});
CounterMetric memory_written_bytes("/service/memory_written_bytes", kWrittenHelp, kMetricUnitBytes,
                                   {});
StringMetric memory_read("/service/memory_read", kReadHelp);
StringMetric memory_written("/service/memory_written", kWrittenHelp);
GaugeMetricWithStats memory_last_s_read_bytes("/service/memory_last_s_read_bytes", kReadHelp,
                                              kMetricUnitBytes, {});
GaugeMetricWithStats memory_last_s_written_bytes("/service/memory_last_s_written_bytes",
                                                 kWrittenHelp, kMetricUnitBytes, {});
StringMetric memory_last_s_read("/service/memory_last_s_read", kReadHelp);
StringMetric memory_last_s_written("/service/memory_last_s_written", kWrittenHelp);

}  // namespace

MemoryBandwidthMonitor* MemoryBandwidthMonitor::GetInstance() {
  static MemoryBandwidthMonitor monitor;
  return &monitor;
}

MemoryBandwidthMonitor::MemoryBandwidthMonitor()
    : timer_(std::make_shared<RegisteredTimer>("MemoryBandwidthMonitor", [this] { Sample(); })) {
  GetDefaultTimer()->Schedule(timer_, 1000);
}

MemoryBandwidthMonitor::~MemoryBandwidthMonitor() {
  // Cancel waits for a running callback: it holds the timer's lock.
  timer_->Cancel();
  timer_.reset();
}

void MemoryBandwidthMonitor::Sample() {
  const int64_t read = static_cast<int64_t>(read_bytes_.load());
  const int64_t written = static_cast<int64_t>(written_bytes_.load());
  const int64_t read_delta = read - last_read_bytes_;
  const int64_t written_delta = written - last_written_bytes_;
  last_read_bytes_ = read;
  last_written_bytes_ = written;

  memory_read_bytes.IncrementBy(read_delta);
  memory_written_bytes.IncrementBy(written_delta);
  memory_read.Set(FormatByteSize(static_cast<uint64_t>(read), 2));
  memory_written.Set(FormatByteSize(static_cast<uint64_t>(written), 2));
  memory_last_s_read_bytes.Set(read_delta);
  memory_last_s_written_bytes.Set(written_delta);
  memory_last_s_read.Set(FormatByteSizeSigned(read_delta, 2));
  memory_last_s_written.Set(FormatByteSizeSigned(written_delta, 2));

  timer_->Reschedule(1000);
}

}  // namespace velmora

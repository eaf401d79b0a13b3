/*
 * Turns process-wide options into an RdmaConfig and hands out flow labels for new queue pairs.
 * FromGlobalConstants merges each current option with its legacy twin and parses the flow-label
 * text into a mode and, for a list, its labels; NextQueuePairFlowLabel later picks from that
 * result. Two pieces of state are shared by all threads: a counter that walks label lists, and the
 * C library's rand48 generator, which the functions here reach only under one mutex.
 */
#include "rdma/rdma_config.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <utility>

#include "base/global_constant.h"
#include "threads/mutex.h"
#include "util/logging.h"

namespace velmora::rdma {

namespace {

GlobalConstant<bool> rdma_enabled_constant("rdma.enabled", false, "Enable RPCs over RDMA");
GlobalConstant<bool> use_rdma_constant(
    "use-rdma", false,
    "Enable RPCs over RDMA (legacy option). Equivalent to rdma.enabled. RDMA will be enabled "
    "if either of these options is set to true.");
GlobalConstant<std::string> rdma_device_constant("rdma.device", "",
                                                 "Force use of specific verbs device");
GlobalConstant<std::string> rdma_device_name_constant(
    "rdma.device_name", "",
    "Force use of specific verbs device (legacy option). Equivalent to rdma.device. If both of "
    "these options are set, rdma.device will be used.");
GlobalConstant<int32_t> rdma_port_constant("rdma.port", -1, "Force use of specific verbs port");
GlobalConstant<int32_t> rdma_device_port_constant(
    "rdma.device_port", -1,
    "Force use of specific verbs port (legacy option). Equivalent to rdma.port. If both of "
    "these options are set, rdma.port will be used.");
GlobalConstant<int32_t> rdma_gid_index_constant("rdma.gid_index", -1,
                                                "Force use of specific verbs gid index");
GlobalConstant<std::string> rdma_flow_label_constant("rdma.flow_label", "disabled",
                                                     "Flow Label configuration");

// One piece of a flow-label list, read as strtoul reads it; false when it
// holds no digits or a value beyond 32 bits.
bool ParseFlowLabelPiece(const std::string& piece, uint32_t* label) {
  const char* begin = piece.c_str();
  char* end = nullptr;
  // strtoul sets errno on overflow but never clears it, so an old ERANGE would reject a good
  // label.
  errno = 0;
  unsigned long value = std::strtoul(begin, &end, 10);
  // Where unsigned long has 64 bits, 4294967296 parses without ERANGE, hence the separate limit.
  // Characters after the digits are ignored: "7x" reads as 7.
  if (end == begin || errno == ERANGE || value > std::numeric_limits<uint32_t>::max()) {
    return false;
  }
  *label = static_cast<uint32_t>(value);
  return true;
}

// Never destroyed: queue pairs may be created on other threads while the
// process exits.
Mutex& Rand48Mutex() {
  static Mutex* const mutex = new Mutex();
  return *mutex;
}

// One counter for the whole process, shared by every list configuration.
std::atomic<uint64_t> flow_label_list_counter{0};

}  // namespace

FlowLabelConfig ParseFlowLabelConfig(const std::string& text) {
  FlowLabelConfig config;
  if (text == "disabled") return config;
  if (text == "random") {
    config.mode = FlowLabelMode::Random;
    return config;
  }
  bool valid = !text.empty();
  size_t start = 0;
  // "5,7," reads 5 at 0 and 7 at 2, then start is 4, the text's size, and the loop ends with two
  // labels. In "5,,7" the empty middle piece has no digits and makes the whole text invalid.
  while (valid && start < text.size()) {
    size_t comma = text.find(',', start);
    size_t end = comma == std::string::npos ? text.size() : comma;
    uint32_t label = 0;
    valid = ParseFlowLabelPiece(text.substr(start, end - start), &label);
    config.labels.push_back(label);
    // A ',' that ends the text leaves no further piece.
    start = comma == std::string::npos ? text.size() : comma + 1;
  }
  if (!valid) {
    LOG(WARNING) << "Invalid flow label configuration: " << text
                 << " possible values: disabled, random, or comma separated "
                 << "list of unsigned 32-bit integers. Disabling flow label.";
    // A fresh object, because `config` may already hold labels from the pieces before the bad one,
    // and a 0 for the bad one itself.
    return FlowLabelConfig();
  }
  config.mode = FlowLabelMode::List;
  return config;
}

RdmaConfig::RdmaConfig(bool enabled, std::string device_name, int32_t port, int32_t gid_index,
                       const FlowLabelConfig& flow_label)
    : enabled_(enabled),
      device_name_(std::move(device_name)),
      port_(port),
      gid_index_(gid_index),
      flow_label_(flow_label) {}

RdmaConfig RdmaConfig::FromGlobalConstants() {
  std::string device_name = rdma_device_constant.Get();
  if (device_name.empty()) device_name = rdma_device_name_constant.Get();
  int32_t port = rdma_port_constant.Get();
  // Only a negative port counts as unset, so an explicit 0 in rdma.port is kept.
  if (port < 0) port = rdma_device_port_constant.Get();
  // Either switch turns RDMA on; setting one to false cannot override the other.
  return RdmaConfig(rdma_enabled_constant.Get() || use_rdma_constant.Get(), std::move(device_name),
                    port, rdma_gid_index_constant.Get(),
                    ParseFlowLabelConfig(rdma_flow_label_constant.Get()));
}

uint32_t NextQueuePairFlowLabel(const FlowLabelConfig& config) {
  switch (config.mode) {
    case FlowLabelMode::Disabled:
      return 0;
    case FlowLabelMode::Random:
      return static_cast<uint32_t>(LockedLrand48());
    case FlowLabelMode::List:
      break;
  }
  // Keeps the modulo below from dividing by zero. The parser never yields an empty list, but a
  // configuration built by hand could.
  CHECK(!config.labels.empty()) << "a flow label list holds at least one label";
  // Relaxed order is enough: callers need distinct positions, not ordering of other memory. Labels
  // {5, 7, 9} at positions 0 to 3 give 5, 7, 9, 5.
  uint64_t position = flow_label_list_counter.fetch_add(1, std::memory_order_relaxed);
  return config.labels[position % config.labels.size()];
}

// lrand48 and srand48 work on one hidden state in the C library, so both wrappers must take the
// same mutex.
long LockedLrand48() {
  MutexLock lock(&Rand48Mutex());
  return lrand48();
}

void LockedSrand48(long seed) {
  MutexLock lock(&Rand48Mutex());
  srand48(seed);
}

}  // namespace velmora::rdma

#pragma once

// The RDMA settings of a process: whether RPCs may use RDMA, which verbs
// device, port and GID index to use (or an automatic choice), and how queue
// pairs choose their flow labels.  The programs build one RdmaConfig from
// the tunables at start (FromGlobalConstants) and hand it to the buffer
// pool's set-up, which opens the RDMA devices with it; later tunable changes
// do not reach a config already built.  The other RDMA tunables are read by
// the components that apply them, where they apply them.
//
// Thread safety: an RdmaConfig is a value; copies may be read on any thread.
// NextQueuePairFlowLabel, LockedLrand48 and LockedSrand48 may run on any
// thread.

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::rdma {

enum class FlowLabelMode : int32_t {
  Disabled = 0,
  Random = 1,
  List = 2,
};

// How queue pairs choose their flow label.  In List mode `labels` holds at
// least one label, in the order written; in the other modes it is empty.
struct FlowLabelConfig {
  FlowLabelMode mode = FlowLabelMode::Disabled;
  std::vector<uint32_t> labels;

  bool operator==(const FlowLabelConfig& other) const = default;
};

// Parses the text of "rdma.flow_label": "disabled", "random", or labels
// separated by ',' (a final ',' is allowed), each read as strtoul reads a
// number in base 10 (leading blanks and a sign accepted, anything after the
// digits ignored).  Text that is none of these, a piece without digits or
// above 4294967295 among them, logs a Warning and gives Disabled.
FlowLabelConfig ParseFlowLabelConfig(const std::string& text);

class RdmaConfig {
 public:
  // No port or GID index configured: the device selection chooses.
  static constexpr int32_t PORT_UNSPECIFIED = -1;
  // The lowest port and GID index a configuration may name.  The config
  // does not check them; the device set-up refuses other values.
  static constexpr int32_t MIN_PORT = 1;
  static constexpr int32_t MIN_GID_INDEX = 0;

  // RDMA off, automatic device, port and GID index, flow labels disabled.
  RdmaConfig() = default;
  RdmaConfig(bool enabled, std::string device_name, int32_t port, int32_t gid_index,
             const FlowLabelConfig& flow_label);

  // Built from the current values of "rdma.enabled" and "use-rdma",
  // "rdma.device" (or "rdma.device_name" when it is empty), "rdma.port" (or
  // "rdma.device_port" when it is negative), "rdma.gid_index" and
  // "rdma.flow_label".
  static RdmaConfig FromGlobalConstants();

  bool enabled() const { return enabled_; }
  // Empty for an automatic choice.
  const std::string& device_name() const { return device_name_; }
  // PORT_UNSPECIFIED for an automatic choice.
  int32_t port() const { return port_; }
  // -1 for an automatic choice.
  int32_t gid_index() const { return gid_index_; }
  const FlowLabelConfig& flow_label() const { return flow_label_; }

 private:
  bool enabled_ = false;
  std::string device_name_;
  int32_t port_ = PORT_UNSPECIFIED;
  int32_t gid_index_ = -1;
  FlowLabelConfig flow_label_;
};

// The flow label of a queue pair being created under `config`: 0 when
// disabled; the next LockedLrand48 value in Random mode; in List mode the
// labels in turn, one per call, through one counter shared by every caller
// of the process (queue pairs of all devices take the labels in creation
// order).
uint32_t NextQueuePairFlowLabel(const FlowLabelConfig& config);

// lrand48 and srand48 keep their state in the C library without a lock:
// every RDMA caller (flow labels, packet sequence numbers, the seeding at
// device set-up) goes through these, which take one process-wide lock.
long LockedLrand48();
void LockedSrand48(long seed);

}  // namespace velmora::rdma

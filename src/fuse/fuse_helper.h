#pragma once

// The FUSE layer's tunables, metrics and latency log, and the negotiation
// that the init callbacks of both operation tables run once per session:
// the connection's limits and the capabilities the client wants.
//
// Every definition here is the only one of its name; the handlers read the
// tunables at each use.
//
// Thread safety: the metrics and tunables may be used from every handler
// thread.  NegotiateFuseCapabilities runs on the libfuse thread that serves
// init, before any other request, and writes two fields of the options
// that the handlers read only afterwards.

#include <cstdint>
#include <string>
#include <vector>

#include "base/feature_flag.h"
#include "base/global_constant.h"
#include "metrics/counter_metrics.h"
#include "metrics/string_metrics.h"
#include "util/latency_log.h"

struct fuse_conn_info;
struct fuse_entry_param;

namespace velmora {

class FuseOptions;

// ---- Tunables ----
// "fuse_max_readahead", "fuse_max_num_threads", "fuse_max_background",
// "fuse_congestion_threshold_override" (0: follow MaxFuseThreads),
// "fuse_async_read", "enable_pagecache_writeback",
// "fuse_kernel_metadata_timeouts" (off: every entry and attribute reply
// tells the kernel to keep it for 0 s).
extern GlobalConstant<uint32_t> fuse_max_readahead;
extern GlobalConstant<uint32_t> fuse_max_num_threads;
extern GlobalConstant<uint32_t> fuse_max_background;
extern GlobalConstant<uint32_t> fuse_congestion_threshold_override;
extern GlobalConstant<bool> fuse_async_read;
extern GlobalConstant<bool> fuse_kernel_metadata_timeouts;
extern GlobalConstant<bool> enable_pagecache_writeback;
// "no-interrupt-for": names of processes (comma-separated) whose requests
// are never interrupted.
extern GlobalConstant<std::string> no_interrupt_for;
// "fuse-killpriv": ask the kernel to leave clearing setuid and setgid bits
// on writes to the client (capability "handle killpriv2").
extern FeatureFlag fuse_killpriv;

// ---- Metrics ----
// "/client/fuse_capabilities": every capability name FormatFuseCapabilities
// has emitted.
extern StringSetMetric fuse_capabilities_metric;
// "/client/fuse_protocol_version": "<major>.<minor>" of the session.
extern StringMetric fuse_protocol_version_metric;
// "/fuse/concurrent_read_ops", "/fuse/concurrent_write_ops",
// "/fuse/concurrent_open_ops": operations in flight, with their maximum.
extern GaugeMetricWithStats concurrent_read_ops;
extern GaugeMetricWithStats concurrent_write_ops;
extern GaugeMetricWithStats concurrent_open_ops;

// The latency log "lowlevel_operations" ("operation,inode,offset,size"),
// on while "enable_latency_log_lowlevel_operations" is set.
extern LatencyLog lowlevel_operations_latency_log;

// One operation in flight on one of the three gauges: counted up for the
// life of the scope.
class ConcurrentOperationScope {
 public:
  explicit ConcurrentOperationScope(GaugeMetricWithStats* gauge) : gauge_(gauge) {
    gauge_->Increment();
  }
  ~ConcurrentOperationScope() { gauge_->DecrementBy(1); }
  ConcurrentOperationScope(const ConcurrentOperationScope&) = delete;
  ConcurrentOperationScope& operator=(const ConcurrentOperationScope&) = delete;

 private:
  GaugeMetricWithStats* const gauge_;
};

// ---- Capabilities ----
// libfuse's FUSE_CAP_HANDLE_KILLPRIV_V2, which the installed libfuse may
// not define yet.
inline constexpr uint32_t kFuseCapHandleKillpriv2 = 1u << 21;

// The names of the known capability bits set in `bits`, in the order of the
// capability table, joined by ", " (empty for none; unknown bits are
// ignored).  Each name it emits joins "/client/fuse_capabilities".
std::string FormatFuseCapabilities(uint32_t bits);

// The larger of "fuse_max_background" and "fuse_max_num_threads": the most
// threads the session loop runs.
uint32_t MaxFuseThreads();

// Sets the limits of `conn` (max_write 1 MiB, readahead, background,
// congestion threshold) and its wanted capabilities, which are never more
// than the kernel offers (libfuse ends a session whose wants exceed them).
// Sets `options->kernel_posix_acls_` when POSIX ACLs are granted, and
// `options->no_default_permissions_` when the kernel lacks them (the client
// then checks access itself).  Logs what the kernel offers, what had to be
// dropped and what is enabled.
void NegotiateFuseCapabilities(fuse_conn_info* conn, FuseOptions* options);

// Completes an entry reply whose attributes are in place: the inode number
// from the attributes, generation 1, the attribute timeout, and the entry
// timeout, or 0 when the options' entry-timeout flag (default_permissions_)
// is cleared.  Both pass through KernelTimeout.
void FillEntryParam(fuse_entry_param* entry, double attr_timeout, double entry_timeout,
                    const FuseOptions& options);
// The timeout an entry or attribute reply gives the kernel for `seconds`
// of the client's own: `seconds`, or 0 with
// "fuse_kernel_metadata_timeouts" off.
double KernelTimeout(double seconds);

// ---- "enable-noop-io" ----
// With it, reads answer zeros and writes are acknowledged without storing
// anything: a benchmark of the FUSE path alone, which loses every write.  So
// it counts only when the person starting the mount asked for it on the
// command line: the mount program latches it once its options are parsed,
// with a Warning when it is on, and the handlers ask IsNoopIoEnabled.  A
// value from anywhere else (VELMORA_CLIENT_OPTIONS, a configuration file)
// is ignored with a Warning, and later changes of the tunable (the
// registry's pushed configuration) never reach the handlers.
//
// `command_line`: the program's arguments after its name, as given.
void LatchNoopIoSetting(const std::vector<std::string>& command_line);
// The latched value; false until LatchNoopIoSetting ran.
bool IsNoopIoEnabled();

}  // namespace velmora

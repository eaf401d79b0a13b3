#pragma once

// The tunables of the mount program's entry and its FUSE mount point.
// Each is defined once, here.

#include <cstdint>

#include "base/global_constant.h"

namespace velmora {

// "oom_score_adj": written to /proc/self/oom_score_adj at start.
extern GlobalConstant<int32_t> oom_score_adj;
inline constexpr int32_t kDefaultOomScoreAdj = -700;
// "fuse_clone_fd": one FUSE device descriptor per worker thread even on
// kernels older than 4.2.
extern GlobalConstant<bool> fuse_clone_fd;
// "fuse_max_idle_threads": idle workers the session loop keeps.
extern GlobalConstant<uint32_t> fuse_max_idle_threads;
// "shutdown_cancel_after_ms": after a shutdown signal, the calls still
// waiting this long (on an unreachable cluster, say) are cancelled.
extern GlobalConstant<int64_t> shutdown_cancel_after_ms;
// "shutdown_timeout_ms": a process still running this long after a shutdown
// signal unmounts its session and exits with status 1.
extern GlobalConstant<int64_t> shutdown_timeout_ms;
// "exit_timeout_ms": a program still ending this long after its main
// function returned exits at once with main's status (ArmExitDeadline); 0
// leaves its end unbounded.
extern GlobalConstant<int64_t> exit_timeout_ms;
// "featureManager.feature.MacosClient": read by no part of this client.
extern GlobalConstant<bool> macos_client_feature;

}  // namespace velmora

/*
 * Defines the tunables with their names, defaults and help texts; the mount code reads them
 * through Get() when it needs them, not here.
 */
#include "fuse_driver/fuse_driver_definitions.h"

namespace velmora {

GlobalConstant<int32_t> oom_score_adj("oom_score_adj", kDefaultOomScoreAdj,
                                      "Value to set for /proc/self/oom_score_adj. See man 5 proc for details");
// UseCloneFd checks this first: true skips the kernel version test, while false still gives
// separate descriptors from 4.2 on.
GlobalConstant<bool> fuse_clone_fd(
    "fuse_clone_fd", false,
    "Enable FUSE use separate fds for each thread. Automatically enabled for kernels >= 4.2.");
GlobalConstant<uint32_t> fuse_max_idle_threads("fuse_max_idle_threads", 100,
                                               "FUSE maximum idle threads in the fuse loop.");
GlobalConstant<int64_t> shutdown_cancel_after_ms(
    "shutdown_cancel_after_ms", 10000,
    "After SIGTERM, SIGINT or SIGHUP, file system calls still waiting this many milliseconds (on an "
    "unreachable cluster, for example) are cancelled so that the client can end.");
// Counted from the signal, not from the cancelling: with the defaults, 50000 ms remain after the
// cancel at 10000. A value below shutdown_cancel_after_ms is raised to it.
GlobalConstant<int64_t> shutdown_timeout_ms(
    "shutdown_timeout_ms", 60000,
    "A client still running this many milliseconds after SIGTERM, SIGINT or SIGHUP unmounts its "
    "mount point and exits with status 1.");
// ArmExitDeadline cuts values above one day to a day.
GlobalConstant<int64_t> exit_timeout_ms(
    "exit_timeout_ms", 10000,
    "A mount program still ending this many milliseconds after its main function returned (in exit "
    "handlers, static destructors or the libraries' exit code that hang) exits at once with the "
    "status main returned. 0 leaves the end unbounded.");
GlobalConstant<bool> macos_client_feature("featureManager.feature.MacosClient", false, "Enable macOS client");

}  // namespace velmora

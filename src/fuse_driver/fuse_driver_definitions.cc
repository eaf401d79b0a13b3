#include "fuse_driver/fuse_driver_definitions.h"

namespace velmora {

GlobalConstant<int32_t> oom_score_adj("oom_score_adj", kDefaultOomScoreAdj,
                                      "Value to set for /proc/self/oom_score_adj. See man 5 proc for details");
GlobalConstant<bool> fuse_clone_fd(
    "fuse_clone_fd", false,
    "Enable FUSE use separate fds for each thread. Automatically enabled for kernels >= 4.2.");
GlobalConstant<uint32_t> fuse_max_idle_threads("fuse_max_idle_threads", 100,
                                               "FUSE maximum idle threads in the fuse loop.");
GlobalConstant<bool> macos_client_feature("featureManager.feature.MacosClient", false, "Enable macOS client");

}  // namespace velmora

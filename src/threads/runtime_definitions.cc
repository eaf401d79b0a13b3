#include "threads/runtime_definitions.h"

namespace velmora::internal {

const int64_t timer_listing_lock_budget_ms = 500;

GlobalConstant<int32_t> threads_timer("threads.timer", 10,
                                      "Number of threads for the timer executor");
GlobalConstant<int32_t> threads_nbtimer("threads.nbtimer", 10,
                                        "Number of threads for the nbtimer executor");

GlobalConstant<int32_t> threads_default("threads.default", 24,
                                        "Number of threads for the default executor");

const ThreadPoolExecutor::Task kIdleTask{};

}  // namespace velmora::internal

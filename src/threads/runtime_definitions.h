#pragma once

// The tunables and process-wide values that the thread pools and the timer
// wheel share, defined once in runtime_definitions.cc.  Internal to the
// exec layer.

#include <cstdint>

#include "base/global_constant.h"
#include "threads/thread_pool_executor.h"

namespace velmora::internal {

// Worker counts, read when a pool is created.
extern GlobalConstant<int32_t> threads_timer;
extern GlobalConstant<int32_t> threads_nbtimer;
extern GlobalConstant<int32_t> threads_default;

// How long the timer listing keeps trying one busy lock.
extern const int64_t timer_listing_lock_budget_ms;

// What a worker's running slot holds while it has no task.
extern const ThreadPoolExecutor::Task kIdleTask;

}  // namespace velmora::internal

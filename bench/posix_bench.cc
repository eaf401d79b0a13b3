// Costs the POSIX adapters add to every file-system operation, each beside
// the raw primitive it is measured against.
#include <benchmark/benchmark.h>

#include "posix/operation_watchdog.h"
#include "registry/DIRTYPES.pb.h"
#include "threads/mutex.h"

namespace velmora {
namespace {

// The baseline: one uncontended lock and unlock.
void BM_PosixMutexLockUnlock(benchmark::State& state) {
  static Mutex mutex;
  for (auto _ : state) {
    MutexLock lock(&mutex);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PosixMutexLockUnlock);

// What the watchdog costs one operation: WatchOperation and Stop, with the
// calling thread's entry in place (its first operation registers it).
void BM_WatchOperationAndStop(benchmark::State& state) {
  static FilesystemOperationWatchdog watchdog(kOperationNames, dir::CLIENT);
  for (auto _ : state) {
    WatchOperation(&watchdog, kOpRead)->Stop();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_WatchOperationAndStop);

}  // namespace
}  // namespace velmora

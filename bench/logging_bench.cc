// Costs that every request path pays for logging and configuration: a log
// statement whose level is not produced, tunable and feature-flag reads, and
// an entry through the installed chain.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "base/feature_flag.h"
#include "base/global_constant.h"
#include "util/logging.h"

namespace velmora {
namespace {

GlobalConstant<int32_t> bench_int("bench.int", 24, "benchmark");
GlobalConstant<std::string> bench_text("bench.text", "a text longer than the small buffer",
                                       "benchmark");
FeatureFlag bench_flag("bench_flag", false);

void BM_SuppressedLogStatement(benchmark::State& state) {
  int value = 0;
  for (auto _ : state) {
    LOG(DEBUG) << "not produced " << value++;
  }
  benchmark::DoNotOptimize(value);
}
BENCHMARK(BM_SuppressedLogStatement);

void BM_TunableIntGet(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(bench_int.Get());
  }
}
BENCHMARK(BM_TunableIntGet)->Threads(1)->Threads(8);

void BM_TunableTextGet(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(bench_text.Get());
  }
}
BENCHMARK(BM_TunableTextGet)->Threads(1)->Threads(8);

void BM_FeatureFlagIsEnabled(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(bench_flag.IsEnabled());
  }
}
BENCHMARK(BM_FeatureFlagIsEnabled);

// The chain as the mount client has it: journal and log file (/dev/null),
// the file above Warning.
void InitLoggingOnce() {
  static const bool initialized = [] {
    Logging::Get()->SetLogLevel(kLogLevel_WARNING);
    Logging::Get()->Init(false, "/dev/null");
    return true;
  }();
  benchmark::DoNotOptimize(initialized);
}

// An Info entry through the installed chain: the journal (absent here, so
// its send fails fast) and, above the file filter, nothing else.
void BM_InfoEntryThroughTheChain(benchmark::State& state) {
  InitLoggingOnce();
  for (auto _ : state) {
    LOG(INFO) << "an entry of " << 42 << " bytes";
  }
}
BENCHMARK(BM_InfoEntryThroughTheChain)->Threads(1)->Threads(8);

// A Warning entry also reaches the log file (here /dev/null) through the
// repeat suppressor, and flushes it.
void BM_WarningEntryToTheFile(benchmark::State& state) {
  InitLoggingOnce();
  int64_t i = 0;
  for (auto _ : state) {
    LOG(WARNING) << "a warning " << i++;
  }
}
BENCHMARK(BM_WarningEntryToTheFile)->Threads(1)->Threads(8);

}  // namespace
}  // namespace velmora

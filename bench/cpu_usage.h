#pragma once

// Processor time per call over a benchmark's measured loop, in user space
// and in the kernel: of the whole process (every thread of the program, the
// in-process servers' included, so that a client's figure minus its raw
// baseline's from the same program is the client's share) and of the
// calling thread.  Processor time moves much less with the machine's load
// than a call's elapsed time does.

#include <sys/resource.h>
#include <sys/time.h>

#include <benchmark/benchmark.h>

namespace velmora::bench_support {

class CpuPerCall {
 public:
  CpuPerCall() : process_(Usage(RUSAGE_SELF)), thread_(Usage(RUSAGE_THREAD)) {}

  // Adds user_us_per_call, sys_us_per_call, page_faults_per_call (the
  // process's) and caller_user_us_per_call, caller_sys_us_per_call (this
  // thread's, which must be the one that built this object).
  void Report(benchmark::State& state, double calls) const {
    if (calls <= 0) return;
    const rusage process = Usage(RUSAGE_SELF);
    const rusage thread = Usage(RUSAGE_THREAD);
    state.counters["user_us_per_call"] = Micros(process.ru_utime, process_.ru_utime) / calls;
    state.counters["sys_us_per_call"] = Micros(process.ru_stime, process_.ru_stime) / calls;
    state.counters["caller_user_us_per_call"] = Micros(thread.ru_utime, thread_.ru_utime) / calls;
    state.counters["caller_sys_us_per_call"] = Micros(thread.ru_stime, thread_.ru_stime) / calls;
    state.counters["page_faults_per_call"] =
        static_cast<double>(process.ru_minflt - process_.ru_minflt + process.ru_majflt - process_.ru_majflt) /
        calls;
  }

 private:
  static rusage Usage(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return usage;
  }
  static double Micros(const timeval& end, const timeval& start) {
    return static_cast<double>(end.tv_sec - start.tv_sec) * 1e6 +
           static_cast<double>(end.tv_usec - start.tv_usec);
  }

  const rusage process_;
  const rusage thread_;
};

}  // namespace velmora::bench_support

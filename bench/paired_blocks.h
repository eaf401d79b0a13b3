#pragma once

// Paired blocks: the cases to compare run in turn, a block of calls each,
// in one benchmark loop.  Separate cases of one program run seconds apart
// on a shared machine see loads that move a call's time by 2-4x; blocks a
// few milliseconds apart see the same load, so the median over rounds of
// the per-block ratios compares the cases under equal conditions.
//
//   PairedBlocks blocks(3, kCallsPerBlock);
//   for (auto _ : state) {
//     PairedBlocks::Clock::time_point marks[4];
//     marks[0] = PairedBlocks::Clock::now();
//     ... one block of the first case ...;  marks[1] = PairedBlocks::Clock::now();
//     ...
//     blocks.Record(marks);
//   }
//   state.counters["a_us"] = blocks.MeanMicros(0);
//   state.counters["a_over_b"] = blocks.MedianRatio(0, 1);
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace velmora::bench_support {

class PairedBlocks {
 public:
  using Clock = std::chrono::steady_clock;

  PairedBlocks(size_t cases, int calls_per_block) : calls_(calls_per_block), per_case_(cases) {}

  // One round: marks[i] and marks[i + 1] bracket case i's block.
  void Record(const Clock::time_point* marks) {
    for (size_t i = 0; i < per_case_.size(); ++i) {
      per_case_[i].push_back(std::chrono::duration<double, std::micro>(marks[i + 1] - marks[i]).count() /
                             calls_);
    }
  }

  // Case `c`'s mean time per call over the rounds, in µs.
  double MeanMicros(size_t c) const {
    const std::vector<double>& times = per_case_[c];
    double total = 0;
    for (double time : times) total += time;
    return times.empty() ? 0.0 : total / static_cast<double>(times.size());
  }

  // The median over the rounds of case `numerator`'s time per call over
  // case `denominator`'s (a time ratio; swap them for a throughput ratio).
  double MedianRatio(size_t numerator, size_t denominator) const {
    std::vector<double> ratios;
    ratios.reserve(per_case_[numerator].size());
    for (size_t i = 0; i < per_case_[numerator].size(); ++i) {
      ratios.push_back(per_case_[numerator][i] / per_case_[denominator][i]);
    }
    if (ratios.empty()) return 0.0;
    std::nth_element(ratios.begin(), ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2), ratios.end());
    return ratios[ratios.size() / 2];
  }

 private:
  const int calls_;
  std::vector<std::vector<double>> per_case_;
};

}  // namespace velmora::bench_support

// The stream-based pattern detector's configuration file: any JSON value is
// read or refused with an error; what is read is a configuration the
// detector can work with (ordered rings of bounded size, at most 8 regions,
// every rule within them), and the writer's form of it reads back the same.

#include "base/json.h"

#include <exception>
#include <string>

#include "file/pattern_detector_ng_config.h"
#include "file/stream_progress_tracker.h"
#include "fuzz/fuzz_target.h"

namespace {

bool PatternConfigFuzzStreamIsUsable(const velmora::SequentialStreamConfig& stream) {
  const auto& rings = stream.history_tracker.rings;
  if (rings.size() > 8) return false;
  for (size_t i = 0; i < rings.size(); ++i) {
    if (rings[i].nr_blocks_exponent < 1 || rings[i].nr_blocks_exponent > 16 ||
        rings[i].block_size_exponent < 0 ||
        rings[i].nr_blocks_exponent + rings[i].block_size_exponent > 40) {
      return false;
    }
    if (i > 0 && rings[i - 1].block_size_exponent <= rings[i].block_size_exponent) return false;
  }
  const auto& rules = stream.pattern_detection_rules;
  if (rules.region_sizes.size() > velmora::kMaxRegions) return false;
  for (const auto& rule : rules.rules) {
    if (rule.region >= rules.region_sizes.size()) return false;
  }
  return stream.window_size > 0 && stream.prefetch_to_access_ratio_limit > 0.0;
}

}  // namespace

VELMORA_FUZZ_TARGET(pattern_detector_config) {
  const nlohmann::json value = nlohmann::json::parse(data, data + size, nullptr, false);
  if (value.is_discarded()) return 0;
  velmora::PatternDetectorNgConfig config;
  try {
    config = value.get<velmora::PatternDetectorNgConfig>();
  } catch (const std::exception&) {
    return 0;
  }
  VELMORA_FUZZ_CHECK(pattern_detector_config,
                     PatternConfigFuzzStreamIsUsable(config.read_stream) &&
                         PatternConfigFuzzStreamIsUsable(config.write_stream),
                     "a configuration the streams cannot work with was read");
  // The tracker of a read stream takes the rings as read.
  velmora::StreamProgressTracker tracker(0, config.read_stream.history_tracker.rings);
  const std::string text = velmora::PatternDetectorNgConfigText(config);
  velmora::PatternDetectorNgConfig again;
  try {
    again = nlohmann::json::parse(text).get<velmora::PatternDetectorNgConfig>();
  } catch (const std::exception&) {
    VELMORA_FUZZ_CHECK(pattern_detector_config, false, "the written form does not read back");
  }
  VELMORA_FUZZ_CHECK(pattern_detector_config, again == config,
                     "the written form reads back as another configuration");
  return 0;
}

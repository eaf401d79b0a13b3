#pragma once

// The settings of the stream-based pattern detector (PatternDetectorNg) and
// of its streams: plain value types with built-in defaults, their JSON form
// (read from the file named by "pattern_detector_ng_json_path", written by
// the "/pattern_detector_config" page), and the process-wide configuration,
// loaded once on first use and read-only afterwards.
//
// Thread safety: the process-wide values are built under a once-only
// initialisation; afterwards any thread reads them without a lock.
// Detectors and streams keep references and pointers into the active
// configuration, which lives until exit.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/access_pattern.h"
#include "base/range.h"
#include "util/status_server_page.h"

namespace velmora {

// The comparison of a rule: comparator(measured, configured).
enum class RuleComparator : int32_t {
  kUnknown = 0,  // never loaded; written as "unknown"
  kGreater = 1,  // measured > configured
  kLess = 2,     // measured < configured
};
// The comparison itself; false for kUnknown.
bool CompareByRule(RuleComparator comparator, int64_t measured, int64_t configured);

// One resolution of a stream's access history: 2^nr_blocks_exponent blocks
// of 2^block_size_exponent bytes.
struct RingConfig {
  int32_t nr_blocks_exponent = 10;
  int32_t block_size_exponent = 15;
  friend bool operator==(const RingConfig&, const RingConfig&) = default;
};

struct HistoryTrackerConfig {
  // Biggest blocks first.
  std::vector<RingConfig> rings;
  friend bool operator==(const HistoryTrackerConfig&, const HistoryTrackerConfig&) = default;
};

struct PrefetcherConfig {
  // Samples in a stream's moving averages of read and prefetch latency.
  int64_t moving_average_latency_items = 30;
  friend bool operator==(const PrefetcherConfig&, const PrefetcherConfig&) = default;
};

// The pattern of an access that lies wholly inside `range`, while the
// stream's history matches no rule.
struct InitialPatternRange {
  Range range{0, 0};
  AccessPattern pattern = AccessPattern::Random;
  friend bool operator==(const InitialPatternRange&, const InitialPatternRange&) = default;
};

struct PatternDetectionRule {
  std::string name;
  uint32_t region = 0;  // index into region_sizes
  int32_t percent = 0;  // 0..100
  RuleComparator percent_comparator = RuleComparator::kUnknown;
  int64_t size_tracked = 0;  // bytes, > 0
  RuleComparator size_tracked_comparator = RuleComparator::kUnknown;
  AccessPattern pattern = AccessPattern::Undecided;
  friend bool operator==(const PatternDetectionRule&, const PatternDetectionRule&) = default;
};

// The most regions a rule set may define.
inline constexpr size_t kMaxRegions = 8;

struct PatternDetectionRules {
  // Consecutive regions behind a stream's position, newest first.
  std::vector<int64_t> region_sizes;
  // Tried in order; the first whose two comparisons hold decides.
  std::vector<PatternDetectionRule> rules;
  friend bool operator==(const PatternDetectionRules&, const PatternDetectionRules&) = default;
};

struct SequentialStreamConfig {
  int64_t window_size = 0;
  std::chrono::milliseconds prefetch_interval{0};
  std::chrono::milliseconds prefetch_interval_high_frequency{0};
  PrefetcherConfig prefetcher;
  int64_t rate_calculation_used_history_size = 0;
  std::chrono::milliseconds drop_stream_after{0};
  std::chrono::milliseconds prefetch_target_cache_duration{0};
  double prefetch_to_access_ratio_limit = 0;
  std::chrono::milliseconds max_prefetch_latency{0};
  AccessPattern default_pattern = AccessPattern::Random;
  HistoryTrackerConfig history_tracker;
  std::vector<InitialPatternRange> range_to_initial_pattern;
  PatternDetectionRules pattern_detection_rules;
  friend bool operator==(const SequentialStreamConfig&, const SequentialStreamConfig&) = default;
};

struct PatternDetectorNgConfig {
  int32_t max_streams_per_user = 0;
  int32_t write_sync_interleave_history_items = 0;
  int32_t write_sync_interleave_nr_items_undecided = 0;
  int32_t write_sync_interleave_threshold_percent = 0;
  bool ignore_artificial_user_id = false;
  SequentialStreamConfig read_stream;
  // Settings of the write streams.
  SequentialStreamConfig write_stream;
  friend bool operator==(const PatternDetectorNgConfig&, const PatternDetectorNgConfig&) = default;
};

// The built-in stream settings (built once).
SequentialStreamConfig MakeDefaultSequentialStreamConfig();
// The built-in configuration, built once on first use.
const PatternDetectorNgConfig& GetDefaultPatternDetectorNgConfig();

// The configuration of the file named by "pattern_detector_ng_json_path", or
// the built-in defaults (with a logged reason) when it is empty, cannot be
// opened, read or parsed, or holds a value the detector cannot work with.
// Never throws.
PatternDetectorNgConfig LoadPatternDetectorNgConfiguration();
// The same for the file at `path` (empty: the defaults, nothing logged).
PatternDetectorNgConfig LoadPatternDetectorNgConfiguration(const std::string& path);
// The active configuration: loaded by the first call, kept until exit.
const PatternDetectorNgConfig& GetPatternDetectorNgConfiguration();

// JSON readers (throw on a missing key, a wrong type or a failed check;
// the configuration is then not used) and writers.
void from_json(const nlohmann::json& json, RingConfig& config);
void to_json(nlohmann::json& json, const RingConfig& config);
void from_json(const nlohmann::json& json, HistoryTrackerConfig& config);
void to_json(nlohmann::json& json, const HistoryTrackerConfig& config);
void from_json(const nlohmann::json& json, PrefetcherConfig& config);
void to_json(nlohmann::json& json, const PrefetcherConfig& config);
void from_json(const nlohmann::json& json, InitialPatternRange& config);
void to_json(nlohmann::json& json, const InitialPatternRange& config);
void from_json(const nlohmann::json& json, PatternDetectionRule& config);
void to_json(nlohmann::json& json, const PatternDetectionRule& config);
void from_json(const nlohmann::json& json, PatternDetectionRules& config);
void to_json(nlohmann::json& json, const PatternDetectionRules& config);
void from_json(const nlohmann::json& json, SequentialStreamConfig& config);
void to_json(nlohmann::json& json, const SequentialStreamConfig& config);
void from_json(const nlohmann::json& json, PatternDetectorNgConfig& config);
void to_json(nlohmann::json& json, const PatternDetectorNgConfig& config);
// A pattern name; any other value reads as Undecided.
AccessPattern AccessPatternFromJson(const nlohmann::json& json);
// The pattern's name; a value outside the four writes as "Undecided".
nlohmann::json AccessPatternToJson(AccessPattern pattern);

// The configuration as the page shows it: two-space indentation, keys in
// ascending order.
std::string PatternDetectorNgConfigText(const PatternDetectorNgConfig& config);

// "/pattern_detector_config": the active configuration as JSON.  Hidden from
// the landing page's ordinary menu.
class PatternDetectorConfigStatusPage : public StatusServerPage {
 public:
  // The process-wide page, made by the first call.
  static PatternDetectorConfigStatusPage* Get();

  PatternDetectorConfigStatusPage();
  ~PatternDetectorConfigStatusPage() override;

  ContentType GetContentType(const std::string& sub_path) override;
  // The active configuration (loaded by the first call in the process).
  std::string GetJson(const std::string& sub_path) override;
  bool IsHidden() const override;
};

}  // namespace velmora

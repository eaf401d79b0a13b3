/*
 * Turns the detector's JSON settings into checked value types and back, and holds the built-in
 * defaults and the one active configuration. Control starts in GetPatternDetectorNgConfiguration,
 * whose first call loads the file; the JSON library then calls the from_json functions from the
 * outermost type inwards, and each checks its own values by throwing. The loader catches such an
 * exception and falls back to the built-in defaults as a whole, so file values and defaults are
 * not mixed. The to_json functions write the same keys the readers expect, and the status page
 * uses them to show the active configuration.
 */
#include "file/pattern_detector_ng_config.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <exception>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/json.h"

#include "file/pattern_detector.h"
#include "util/logging.h"

namespace velmora {

namespace {

using nlohmann::json;

// Limits that keep one stream's memory bounded: at most 8 rings, each of at
// most 2^16 blocks spanning at most 2^40 bytes, and moving averages,
// histories and stream lists of sane lengths.  Larger values are refused at
// loading.
constexpr int32_t kMaxRingBlocksExponent = 16;
constexpr int32_t kMaxRingSpanExponent = 40;
constexpr size_t kMaxTrackerRings = 8;
constexpr int64_t kMaxAverageItems = 65536;
constexpr int32_t kMaxHistoryItems = 65536;
constexpr int32_t kMaxStreamsPerUser = 1024;

// A JSON number as T; a real is truncated toward zero and must fit.
template <typename T>
T NgConfigNumberValue(const json& value) {
  // Tested before the library's get, which would turn a boolean into 0 or 1 for some arithmetic
  // types such as uint32_t. The thrown error has the form of the library's own type error, and the
  // loader logs its text.
  if (!value.is_number()) {
    throw json::type_error::create(302, std::string("type must be number, but is ") +
                                            value.type_name(), &value);
  }
  // Casting a real that does not fit an integer type is undefined behaviour in C++, so reals are
  // checked here before get converts them.
  if (value.is_number_float()) {
    const double real = value.get<double>();
    if (!std::isfinite(real)) throw std::out_of_range("number " + value.dump() + " is not finite");
    // A floating-point T takes the finite value as it is; the limits below matter for integer
    // types only.
    if constexpr (std::is_floating_point_v<T>) return static_cast<T>(real);
    // The bounds lie one beyond the limits and are exclusive because the fraction is cut off
    // afterwards: for int32_t, 2147483647.9 passes and becomes 2147483647, while 2147483648.0 is
    // refused. For int64_t the 1.0 is lost in rounding, so the bounds are -2^63 and 2^63, both
    // excluded.
    if (!(real > static_cast<double>(std::numeric_limits<T>::lowest()) - 1.0 &&
          real < static_cast<double>(std::numeric_limits<T>::max()) + 1.0)) {
      throw std::out_of_range("number " + value.dump() + " is out of range");
    }
  }
  return value.get<T>();
}

// Looks the key up with at(), which throws when the key is absent or `object` is no JSON object. A
// setting therefore has to be present; an absent one is not filled from the defaults.
template <typename T>
T NgConfigNumber(const json& object, const char* key) {
  return NgConfigNumberValue<T>(object.at(key));
}

// The int32 fields also take a boolean as 0 or 1.
int32_t NgConfigInt32(const json& object, const char* key) {
  const json& value = object.at(key);
  // Has to come before the call below, which refuses booleans. A value of true for
  // "max_streams_per_user" thus reads as 1.
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  return NgConfigNumberValue<int32_t>(value);
}

// Whole milliseconds: a real loses its fraction, so 99.9 reads as 99 and 0.5 as 0, which the
// positive checks of the stream settings then refuse.
std::chrono::milliseconds NgConfigMs(const json& object, const char* key) {
  return std::chrono::milliseconds(NgConfigNumber<int64_t>(object, key));
}

// The match is exact, including case. The name "unknown", which NgConfigComparatorName writes for
// kUnknown, is refused here, so a loaded rule has one of the two real comparisons.
RuleComparator NgConfigComparator(const json& object, const char* key) {
  const std::string name = object.at(key).get<std::string>();
  if (name == "greater") return RuleComparator::kGreater;
  if (name == "less") return RuleComparator::kLess;
  throw std::runtime_error(std::string(key) + " needs to be either 'greater' or 'less', not '" +
                           name + "'.");
}

const char* NgConfigComparatorName(RuleComparator comparator) {
  switch (comparator) {
    case RuleComparator::kGreater:
      return "greater";
    case RuleComparator::kLess:
      return "less";
    case RuleComparator::kUnknown:
      break;
  }
  return "unknown";
}

// Stream settings given in place, or by the name of a member of
// "stream_config".
SequentialStreamConfig NgConfigStream(const json& object, const char* key) {
  const json& value = object.at(key);
  // The name is looked up in `object`, the outermost configuration, not inside the stream's own
  // value, so both directions can share one entry. "stream_config" is needed only when a name is
  // used. The entry found must hold the settings themselves: a second name in its place is not
  // followed and fails the load.
  if (value.is_string()) {
    return object.at("stream_config").at(value.get<std::string>()).get<SequentialStreamConfig>();
  }
  return value.get<SequentialStreamConfig>();
}

// These values do not pass through from_json, so its checks do not run on them. Whoever changes
// one must keep it within the limits the readers enforce.
PatternDetectorNgConfig MakeDefaultPatternDetectorNgConfig() {
  PatternDetectorNgConfig config;
  config.max_streams_per_user = 3;
  config.write_sync_interleave_history_items = 30;
  config.write_sync_interleave_nr_items_undecided = 5;
  config.write_sync_interleave_threshold_percent = 60;
  config.ignore_artificial_user_id = false;
  config.read_stream = MakeDefaultSequentialStreamConfig();
  // Copies the stream settings assigned just above, so the order of these two lines matters. The
  // copies are independent afterwards.
  config.write_stream = config.read_stream;
  return config;
}

}  // namespace

// Both comparisons are strict, so equal values satisfy neither: with kGreater and a configured 60,
// a measured 60 fails and 61 holds.
bool CompareByRule(RuleComparator comparator, int64_t measured, int64_t configured) {
  switch (comparator) {
    case RuleComparator::kGreater:
      return measured > configured;
    case RuleComparator::kLess:
      return measured < configured;
    case RuleComparator::kUnknown:
      break;
  }
  // Reached for kUnknown and for a value outside the enum, so a rule whose comparators were never
  // set cannot match.
  return false;
}

SequentialStreamConfig MakeDefaultSequentialStreamConfig() {
  // The lambda runs once, on the first call, under the language's guard for static locals. Callers
  // get a copy and may change it without affecting the shared defaults.
  static const SequentialStreamConfig defaults = [] {
    using std::chrono::milliseconds;
    SequentialStreamConfig config;
    config.window_size = 8388608;
    config.prefetch_interval = milliseconds(100);
    config.prefetch_interval_high_frequency = milliseconds(10);
    config.prefetcher.moving_average_latency_items = 30;
    config.rate_calculation_used_history_size = 16777216;
    config.drop_stream_after = milliseconds(10000);
    config.prefetch_target_cache_duration = milliseconds(500);
    config.prefetch_to_access_ratio_limit = 0.5;
    config.max_prefetch_latency = milliseconds(300);
    config.default_pattern = AccessPattern::Random;
    // One ring of 2^10 blocks of 2^15 bytes spans 2^25 = 33554432 bytes. That equals the sum of
    // the region sizes below, 4194304 + 4194304 + 25165824, so consider both when changing either.
    config.history_tracker.rings = {RingConfig{10, 15}};
    // The ranges overlap: 4096 bytes at offset 0 lie inside both, while 4096 bytes at offset 4096
    // end at 8192 and lie only inside the second. Keep the narrow range first, so that a search in
    // list order meets it before the wide one.
    config.range_to_initial_pattern = {
        InitialPatternRange{Range(0, 5120), AccessPattern::Random},
        InitialPatternRange{Range(0, 5242880), AccessPattern::ExpectingSequential},
    };
    // Region 0 covers the latest 4 MiB behind the position, region 1 the 4 MiB before that and
    // region 2 the 24 MiB before those. The rules below refer to these by index, so inserting or
    // reordering sizes changes their meaning.
    config.pattern_detection_rules.region_sizes = {4194304, 4194304, 25165824};
    constexpr RuleComparator kGreater = RuleComparator::kGreater;
    // The first matching rule decides, so the stricter Sequential rules stand before the weaker
    // ones. With 5000000 bytes tracked and 95 percent in region 0, "last_4M_sequential" matches;
    // with 80 percent it fails and "last_4M_probably_sequential" gives ExpectingSequential. Were
    // those two swapped, the weaker would match whenever the stricter does and hide it.
    config.pattern_detection_rules.rules = {
        {"long_running_sequential", 2, 60, kGreater, 20971520, kGreater,
         AccessPattern::Sequential},
        {"last_8M_sequential", 1, 90, kGreater, 8388608, kGreater, AccessPattern::Sequential},
        {"last_4M_sequential", 0, 90, kGreater, 4194304, kGreater, AccessPattern::Sequential},
        {"last_8M_probably_sequential", 1, 60, kGreater, 8388608, kGreater,
         AccessPattern::ExpectingSequential},
        {"last_4M_probably_sequential", 0, 70, kGreater, 4194304, kGreater,
         AccessPattern::ExpectingSequential},
        {"last_1M_probably_sequential", 0, 90, kGreater, 1048576, kGreater,
         AccessPattern::ExpectingSequential},
    };
    return config;
  }();
  return defaults;
}

// Returns a reference to a static that lives until exit, so callers may keep it. The loader copies
// it whenever a file cannot be used.
const PatternDetectorNgConfig& GetDefaultPatternDetectorNgConfig() {
  static const PatternDetectorNgConfig defaults = MakeDefaultPatternDetectorNgConfig();
  return defaults;
}

// Compares with the names AccessPatternToJson writes. A misspelt name or a value of another type
// does not fail the load but silently becomes Undecided, unlike a wrong comparator name, which
// throws.
AccessPattern AccessPatternFromJson(const json& value) {
  if (value.is_string()) {
    const std::string& name = value.get_ref<const std::string&>();
    for (const AccessPattern pattern :
         {AccessPattern::Undecided, AccessPattern::Random, AccessPattern::ExpectingSequential,
          AccessPattern::Sequential}) {
      if (name == AccessPatternName(pattern)) return pattern;
    }
  }
  return AccessPattern::Undecided;
}

// The cases list the known values so that a number cast into the enum from elsewhere is not passed
// to AccessPatternName but written as Undecided.
json AccessPatternToJson(AccessPattern pattern) {
  switch (pattern) {
    case AccessPattern::Undecided:
    case AccessPattern::Random:
    case AccessPattern::ExpectingSequential:
    case AccessPattern::Sequential:
      return AccessPatternName(pattern);
  }
  return AccessPatternName(AccessPattern::Undecided);
}

void from_json(const json& json_value, RingConfig& config) {
  config.nr_blocks_exponent = NgConfigInt32(json_value, "nr_blocks_exponent");
  // An exponent of at least 1 means a ring has two or more blocks. The block size exponent may be
  // 0, which gives blocks of one byte.
  THROW_UNLESS(config.nr_blocks_exponent > 0, "");
  config.block_size_exponent = NgConfigInt32(json_value, "block_size_exponent");
  THROW_UNLESS(config.block_size_exponent >= 0, "");
  // A ring's blocks are allocated for every stream.
  THROW_UNLESS(config.nr_blocks_exponent <= kMaxRingBlocksExponent,
               "a ring has at most 2^" << kMaxRingBlocksExponent << " blocks");
  // Adding the exponents multiplies the sizes: 10 and 15 give 2^25 bytes. A ring with the largest
  // block count, 2^16, can have blocks of at most 2^24 bytes.
  THROW_UNLESS(config.nr_blocks_exponent + config.block_size_exponent <= kMaxRingSpanExponent,
               "a ring spans at most 2^" << kMaxRingSpanExponent << " bytes");
}

void to_json(json& json_value, const RingConfig& config) {
  json_value = json{{"nr_blocks_exponent", config.nr_blocks_exponent},
                    {"block_size_exponent", config.block_size_exponent}};
}

void from_json(const json& json_value, HistoryTrackerConfig& config) {
  // The reader fills an object that may already hold rings, so old ones are dropped before the new
  // ones are appended.
  config.rings.clear();
  for (const json& ring : json_value.at("rings")) {
    config.rings.push_back(ring.get<RingConfig>());
  }
  THROW_UNLESS(config.rings.size() <= kMaxTrackerRings,
               "at most " << kMaxTrackerRings << " rings, not " << config.rings.size());
  // The tracker needs its rings from the biggest blocks to the smallest.
  for (size_t i = 1; i < config.rings.size(); ++i) {
    // Strictly decreasing: exponents 20, 15 pass, while 15, 15 and 15, 20 are refused. Starting at
    // index 1 lets an empty list or a single ring pass without a comparison.
    THROW_UNLESS(
        config.rings[i - 1].block_size_exponent > config.rings[i].block_size_exponent,
        "ring block sizes have to be ordered from biggest to smallest");
  }
}

void to_json(json& json_value, const HistoryTrackerConfig& config) {
  json_value = json{{"rings", config.rings}};
}

void from_json(const json& json_value, PrefetcherConfig& config) {
  config.moving_average_latency_items =
      NgConfigNumber<int64_t>(json_value, "moving_average_latency_items");
  // Together with the next check this accepts 1 to 65536 samples. A fraction such as 0.9 has
  // already been cut to 0 and is refused.
  THROW_UNLESS(config.moving_average_latency_items > 0, "");
  THROW_UNLESS(config.moving_average_latency_items <= kMaxAverageItems,
               "at most " << kMaxAverageItems << " latency samples");
}

void to_json(json& json_value, const PrefetcherConfig& config) {
  json_value = json{{"moving_average_latency_items", config.moving_average_latency_items}};
}

// The JSON form is an array, not an object: first an object with "offset" and "length", then the
// pattern's name. The second number is a length, not an end, so 5120 at offset 1024 ends at 6144.
// An array with fewer than two elements throws.
void from_json(const json& json_value, InitialPatternRange& config) {
  const json& range = json_value.at(0);
  config.range = Range(NgConfigNumber<int64_t>(range, "offset"),
                       NgConfigNumber<int64_t>(range, "length"));
  config.pattern = AccessPatternFromJson(json_value.at(1));
}

void to_json(json& json_value, const InitialPatternRange& config) {
  // Asks for an array explicitly, because the library turns a plain brace list into an object when
  // its elements look like key and value pairs.
  json_value = json::array({json{{"offset", config.range.Begin()}, {"length", config.range.size()}},
                            AccessPatternToJson(config.pattern)});
}

void from_json(const json& json_value, PatternDetectionRule& config) {
  config.name = json_value.at("name").get<std::string>();
  // Only read here; whether the index exists is checked by the reader of PatternDetectionRules,
  // which knows the number of regions.
  config.region = NgConfigNumber<uint32_t>(json_value, "region");
  config.percent = NgConfigInt32(json_value, "percent");
  THROW_UNLESS(config.percent >= 0 && config.percent <= 100, "");
  config.percent_comparator = NgConfigComparator(json_value, "percent_comparator");
  config.size_tracked = NgConfigNumber<int64_t>(json_value, "size_tracked");
  // Requires at least one byte, whichever comparator the rule uses.
  THROW_UNLESS(config.size_tracked > 0, "");
  config.size_tracked_comparator = NgConfigComparator(json_value, "size_tracked_comparator");
  config.pattern = AccessPatternFromJson(json_value.at("pattern"));
}

void to_json(json& json_value, const PatternDetectionRule& config) {
  json_value = json{{"name", config.name},
                    {"region", config.region},
                    {"percent", config.percent},
                    {"percent_comparator", NgConfigComparatorName(config.percent_comparator)},
                    {"size_tracked", config.size_tracked},
                    {"size_tracked_comparator",
                     NgConfigComparatorName(config.size_tracked_comparator)},
                    {"pattern", AccessPatternToJson(config.pattern)}};
}

void from_json(const json& json_value, PatternDetectionRules& config) {
  config.region_sizes.clear();
  for (const json& size : json_value.at("region_sizes")) {
    config.region_sizes.push_back(NgConfigNumberValue<int64_t>(size));
  }
  // The analysis evaluates at most kMaxRegions regions, each of some bytes.
  THROW_UNLESS(config.region_sizes.size() <= kMaxRegions,
               "at most " << kMaxRegions << " regions, not " << config.region_sizes.size());
  // A size of 0 or less is refused even when no rule refers to that region.
  for (const int64_t size : config.region_sizes) {
    THROW_UNLESS(size > 0, "region size " << size);
  }
  config.rules = json_value.at("rules").get<std::vector<PatternDetectionRule>>();
  // Runs after both lists are read, since it compares one with the other. With three region sizes
  // a rule may name region 0, 1 or 2, and 3 is refused. Without region sizes even one rule fails
  // the load, while two empty lists pass.
  for (const PatternDetectionRule& rule : config.rules) {
    THROW_UNLESS(rule.region < config.region_sizes.size(),
                 "rule " << rule.name << " uses region " << rule.region << " of "
                         << config.region_sizes.size());
  }
}

void to_json(json& json_value, const PatternDetectionRules& config) {
  json_value = json{{"region_sizes", config.region_sizes}, {"rules", config.rules}};
}

// Reads the members in turn and throws at the first bad one, which leaves `config` partly filled.
// The loader copes by discarding the whole result. Nested members go through their own from_json,
// so their checks have run by the time they are assigned here.
void from_json(const json& json_value, SequentialStreamConfig& config) {
  config.window_size = NgConfigNumber<int64_t>(json_value, "window_size");
  THROW_UNLESS(config.window_size > 0, "");
  config.prefetch_interval = NgConfigMs(json_value, "prefetch_interval_ms");
  THROW_UNLESS(config.prefetch_interval > std::chrono::milliseconds::zero(), "");
  config.prefetch_interval_high_frequency =
      NgConfigMs(json_value, "prefetch_interval_high_frequency_ms");
  THROW_UNLESS(config.prefetch_interval_high_frequency > std::chrono::milliseconds::zero(), "");
  config.prefetcher = json_value.at("prefetcher").get<PrefetcherConfig>();
  config.rate_calculation_used_history_size =
      NgConfigNumber<int64_t>(json_value, "rate_calculation_used_history_size");
  THROW_UNLESS(config.rate_calculation_used_history_size > 0, "");
  config.drop_stream_after = NgConfigMs(json_value, "drop_stream_after_ms");
  THROW_UNLESS(config.drop_stream_after > std::chrono::milliseconds::zero(), "");
  config.prefetch_target_cache_duration =
      NgConfigMs(json_value, "prefetch_target_cache_duration_ms");
  THROW_UNLESS(config.prefetch_target_cache_duration > std::chrono::milliseconds::zero(), "");
  config.prefetch_to_access_ratio_limit =
      NgConfigNumber<double>(json_value, "prefetch_to_access_ratio_limit");
  // Zero is refused, but a ratio above 1 is accepted; the built-in value is 0.5.
  THROW_UNLESS(config.prefetch_to_access_ratio_limit > 0.0, "");
  config.max_prefetch_latency = NgConfigMs(json_value, "max_prefetch_latency_ms");
  THROW_UNLESS(config.max_prefetch_latency > std::chrono::milliseconds::zero(), "");
  config.default_pattern = AccessPatternFromJson(json_value.at("default_pattern"));
  config.history_tracker = json_value.at("history_tracker").get<HistoryTrackerConfig>();
  config.range_to_initial_pattern =
      json_value.at("range_to_initial_pattern").get<std::vector<InitialPatternRange>>();
  config.pattern_detection_rules =
      json_value.at("pattern_detection_rules").get<PatternDetectionRules>();
}

// Durations are written as plain millisecond counts under the "_ms" keys that NgConfigMs reads. A
// key added or renamed here needs the same change in from_json, or the written text no longer
// loads.
void to_json(json& json_value, const SequentialStreamConfig& config) {
  json_value = json{
      {"window_size", config.window_size},
      {"prefetch_interval_ms", config.prefetch_interval.count()},
      {"prefetch_interval_high_frequency_ms", config.prefetch_interval_high_frequency.count()},
      {"prefetcher", config.prefetcher},
      {"rate_calculation_used_history_size", config.rate_calculation_used_history_size},
      {"drop_stream_after_ms", config.drop_stream_after.count()},
      {"prefetch_target_cache_duration_ms", config.prefetch_target_cache_duration.count()},
      {"prefetch_to_access_ratio_limit", config.prefetch_to_access_ratio_limit},
      {"max_prefetch_latency_ms", config.max_prefetch_latency.count()},
      {"default_pattern", AccessPatternToJson(config.default_pattern)},
      {"history_tracker", config.history_tracker},
      {"range_to_initial_pattern", config.range_to_initial_pattern},
      {"pattern_detection_rules", config.pattern_detection_rules}};
}

void from_json(const json& json_value, PatternDetectorNgConfig& config) {
  config.max_streams_per_user = NgConfigInt32(json_value, "max_streams_per_user");
  THROW_UNLESS(config.max_streams_per_user > 0, "");
  // The limit applies to each id's list of streams, not to the detector as a whole.
  THROW_UNLESS(config.max_streams_per_user <= kMaxStreamsPerUser,
               "at most " << kMaxStreamsPerUser << " streams per id");
  config.write_sync_interleave_history_items =
      NgConfigInt32(json_value, "write_sync_interleave_history_items");
  THROW_UNLESS(config.write_sync_interleave_history_items > 0, "");
  THROW_UNLESS(config.write_sync_interleave_history_items <= kMaxHistoryItems,
               "at most " << kMaxHistoryItems << " history items");
  config.write_sync_interleave_nr_items_undecided =
      NgConfigInt32(json_value, "write_sync_interleave_nr_items_undecided");
  THROW_UNLESS(config.write_sync_interleave_nr_items_undecided > 0, "");
  config.write_sync_interleave_threshold_percent =
      NgConfigInt32(json_value, "write_sync_interleave_threshold_percent");
  THROW_UNLESS(config.write_sync_interleave_threshold_percent >= 0 &&
                   config.write_sync_interleave_threshold_percent <= 100,
               "");
  // Strict in the other direction from the int32 settings: those take true as 1, but here a number
  // 0 or 1 throws and the file is not used.
  config.ignore_artificial_user_id = json_value.at("ignore_artificial_user_id").get<bool>();
  // Passes the whole configuration object rather than the member's value, so that a stream given
  // by name can be found under "stream_config".
  config.read_stream = NgConfigStream(json_value, "read_stream");
  config.write_stream = NgConfigStream(json_value, "write_stream");
}

// Both streams are written out in full, even if the file gave them by name, so the result has no
// "stream_config" member and still loads.
void to_json(json& json_value, const PatternDetectorNgConfig& config) {
  json_value = json{
      {"max_streams_per_user", config.max_streams_per_user},
      {"write_sync_interleave_history_items", config.write_sync_interleave_history_items},
      {"write_sync_interleave_nr_items_undecided",
       config.write_sync_interleave_nr_items_undecided},
      {"write_sync_interleave_threshold_percent", config.write_sync_interleave_threshold_percent},
      {"ignore_artificial_user_id", config.ignore_artificial_user_id},
      {"read_stream", config.read_stream},
      {"write_stream", config.write_stream}};
}

PatternDetectorNgConfig LoadPatternDetectorNgConfiguration() {
  return LoadPatternDetectorNgConfiguration(PatternDetectorNgJsonPath());
}

PatternDetectorNgConfig LoadPatternDetectorNgConfiguration(const std::string& path) {
  // An empty path means that no custom file was chosen, which is a normal case, so unlike the
  // failures below it logs nothing.
  if (path.empty()) return GetDefaultPatternDetectorNgConfig();
  std::ifstream file(path);
  if (!file.is_open()) {
    LOG(ERROR) << "Failed to open pattern detector configuration at '" << path
               << "'. Please check the file path. Using default configuration now.";
    return GetDefaultPatternDetectorNgConfig();
  }
  json parsed;
  // Syntax errors, including an empty file, arrive as parse_error. The general handler takes the
  // rest, such as a number too large for a double, which the library reports as another type. The
  // specific handler must come first because parse_error derives from std::exception.
  try {
    // One value from the start of the file; what follows it is ignored.
    file >> parsed;
  } catch (const json::parse_error& error) {
    LOG(ERROR) << "Failed to parse json pattern detector configuration at '" << path
               << "': " << error.what() << ". Using default configuration now.";
    return GetDefaultPatternDetectorNgConfig();
  } catch (const std::exception& error) {
    LOG(ERROR) << "Failed to read/parse json pattern detector configuration at '" << path
               << "': " << error.what() << ". Using default configuration now.";
    return GetDefaultPatternDetectorNgConfig();
  }
  PatternDetectorNgConfig config;
  // Conversion runs all the checks. One failed check anywhere, even in a single rule, rejects the
  // entire file, and the logged text names the reason.
  try {
    config = parsed.get<PatternDetectorNgConfig>();
  } catch (const std::exception& error) {
    LOG(ERROR) << "Failed to translate parsed json to pattern detector configuration at '"
               << path << "': " << error.what() << ". Using default configuration now.";
    return GetDefaultPatternDetectorNgConfig();
  }
  // Reached only when the file was opened, parsed and passed its checks, so this line in the log
  // tells that the custom settings are in use.
  LOG(INFO) << "Pattern Detector uses custom configuration from json file '" << path << "'.";
  return config;
}

// The static is initialised by the first caller, while concurrent callers wait for it. The file is
// not read again through this function, so later edits take effect only after a restart. The
// object does not change or move, which lets detectors and streams keep pointers into it.
const PatternDetectorNgConfig& GetPatternDetectorNgConfiguration() {
  static const PatternDetectorNgConfig active = LoadPatternDetectorNgConfiguration();
  return active;
}

std::string PatternDetectorNgConfigText(const PatternDetectorNgConfig& config) {
  // The parentheses matter: braces around `config` could produce an array with one element. Keys
  // come out sorted because the library's default object type is an ordered map, not because of
  // the order in to_json.
  return json(config).dump(2);
}

// The page is a function static, so callers must not delete the pointer.
PatternDetectorConfigStatusPage* PatternDetectorConfigStatusPage::Get() {
  static PatternDetectorConfigStatusPage page;
  return &page;
}

PatternDetectorConfigStatusPage::PatternDetectorConfigStatusPage()
    : StatusServerPage("/pattern_detector_config", "Pattern Detector Config") {}

PatternDetectorConfigStatusPage::~PatternDetectorConfigStatusPage() = default;

StatusServerPage::ContentType PatternDetectorConfigStatusPage::GetContentType(
    const std::string& /*sub_path*/) {
  return kJson;
}

// The sub-path is ignored, so each one yields the same text, built anew on each call. If no
// detector has asked for the configuration yet, this call reads the file.
std::string PatternDetectorConfigStatusPage::GetJson(const std::string& /*sub_path*/) {
  return PatternDetectorNgConfigText(GetPatternDetectorNgConfiguration());
}

bool PatternDetectorConfigStatusPage::IsHidden() const { return true; }

}  // namespace velmora

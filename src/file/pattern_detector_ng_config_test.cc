/*
 * Pins down how a pattern detector configuration is rendered as JSON text, loaded from a file and
 * served over HTTP. One expected default text serves three checks: rendering, reading back and the
 * page. The loading tests write small files into a temporary directory made for each test; those
 * about fallbacks, edited values and named settings also capture the log and compare both the
 * returned configuration and the logged lines. The rule behind them is that a file is taken as a
 * whole: one unusable value gives the built-in defaults, with the reason in the log.
 */
#include "file/pattern_detector_ng_config.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "base/json.h"

#include "tests/support/http_client.h"
#include "tests/support/log_capture.h"
#include "util/http_server.h"
#include "util/status_server.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using nlohmann::json;

// The page's text of one built-in stream-settings object, at the depth of
// the top level's members.
const char* const kDefaultStreamText = R"({
    "default_pattern": "Random",
    "drop_stream_after_ms": 10000,
    "history_tracker": {
      "rings": [
        {
          "block_size_exponent": 15,
          "nr_blocks_exponent": 10
        }
      ]
    },
    "max_prefetch_latency_ms": 300,
    "pattern_detection_rules": {
      "region_sizes": [
        4194304,
        4194304,
        25165824
      ],
      "rules": [
        {
          "name": "long_running_sequential",
          "pattern": "Sequential",
          "percent": 60,
          "percent_comparator": "greater",
          "region": 2,
          "size_tracked": 20971520,
          "size_tracked_comparator": "greater"
        },
        {
          "name": "last_8M_sequential",
          "pattern": "Sequential",
          "percent": 90,
          "percent_comparator": "greater",
          "region": 1,
          "size_tracked": 8388608,
          "size_tracked_comparator": "greater"
        },
        {
          "name": "last_4M_sequential",
          "pattern": "Sequential",
          "percent": 90,
          "percent_comparator": "greater",
          "region": 0,
          "size_tracked": 4194304,
          "size_tracked_comparator": "greater"
        },
        {
          "name": "last_8M_probably_sequential",
          "pattern": "ExpectingSequential",
          "percent": 60,
          "percent_comparator": "greater",
          "region": 1,
          "size_tracked": 8388608,
          "size_tracked_comparator": "greater"
        },
        {
          "name": "last_4M_probably_sequential",
          "pattern": "ExpectingSequential",
          "percent": 70,
          "percent_comparator": "greater",
          "region": 0,
          "size_tracked": 4194304,
          "size_tracked_comparator": "greater"
        },
        {
          "name": "last_1M_probably_sequential",
          "pattern": "ExpectingSequential",
          "percent": 90,
          "percent_comparator": "greater",
          "region": 0,
          "size_tracked": 1048576,
          "size_tracked_comparator": "greater"
        }
      ]
    },
    "prefetch_interval_high_frequency_ms": 10,
    "prefetch_interval_ms": 100,
    "prefetch_target_cache_duration_ms": 500,
    "prefetch_to_access_ratio_limit": 0.5,
    "prefetcher": {
      "moving_average_latency_items": 30
    },
    "range_to_initial_pattern": [
      [
        {
          "length": 5120,
          "offset": 0
        },
        "Random"
      ],
      [
        {
          "length": 5242880,
          "offset": 0
        },
        "ExpectingSequential"
      ]
    ],
    "rate_calculation_used_history_size": 16777216,
    "window_size": 8388608
  })";

// The same stream text goes in under both "read_stream" and "write_stream", so the two defaults
// have to be equal. Members stand in alphabetical order, the order in which nlohmann::json keeps
// them, and no newline follows the last brace. The text is compared as a whole, so a new setting
// belongs at its sorted place with the same indentation.
std::string DefaultConfigText() {
  return std::string("{\n") + "  \"ignore_artificial_user_id\": false,\n" +
         "  \"max_streams_per_user\": 3,\n" + "  \"read_stream\": " + kDefaultStreamText + ",\n" +
         "  \"write_stream\": " + kDefaultStreamText + ",\n" +
         "  \"write_sync_interleave_history_items\": 30,\n" +
         "  \"write_sync_interleave_nr_items_undecided\": 5,\n" +
         "  \"write_sync_interleave_threshold_percent\": 60\n" + "}";
}

// Gives each test its own directory for configuration files. The members are public because
// lambdas in the case tables reach them through a pointer to this class, and a test body, being in
// a derived class, may not use protected members through such a pointer.
class PatternDetectorNgConfigTest : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/pattern_detector_ng_config_test.XXXXXX";
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its
    // directory.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Every call writes the same config.json and replaces what it held, so a returned path stands
  // for the latest text only. The stream is a temporary that is closed at the end of its
  // statement, which puts the text in the file before the caller gets the path.
  std::string WriteFile(const std::string& text) {
    const std::string path = (dir_ / "config.json").string();
    std::ofstream(path) << text;
    return path;
  }

  fs::path dir_;
};

// The comparison is exact, so indentation, member order and the form of numbers such as 0.5 are
// part of what must stay stable.
TEST_F(PatternDetectorNgConfigTest, DefaultsAreWrittenAsThePageShowsThem) {
  EXPECT_EQ(PatternDetectorNgConfigText(GetDefaultPatternDetectorNgConfig()), DefaultConfigText());
  // Read back, the text gives the same configuration.
  const std::string path = WriteFile(DefaultConfigText());
  EXPECT_EQ(LoadPatternDetectorNgConfiguration(path), GetDefaultPatternDetectorNgConfig());
}

// Each way of having no usable file ends in the same default configuration; the cases differ in
// what is logged. An empty path is the quiet one, while a missing file, broken JSON and JSON
// without the needed members each log one line. An empty object parses well and fails only in the
// later translation step, which names max_streams_per_user.
TEST_F(PatternDetectorNgConfigTest, LoaderFallsBackToTheDefaultsWithItsReason) {
  const struct {
    const char* name;
    // A function and not a finished string, because the cases share one file name: if the files
    // were written while the table is built, each path would lead to the text written last.
    std::function<std::string(PatternDetectorNgConfigTest*)> path;
    // Pieces that must all occur in the single logged line; an empty list means that nothing may
    // be logged.
    std::vector<std::string> logged;  // with "<path>" for the path
  } cases[] = {
      {"no path", [](PatternDetectorNgConfigTest*) { return std::string(); }, {}},
      {"missing file",
       [](PatternDetectorNgConfigTest* t) { return (t->dir_ / "missing.json").string(); },
       {"Failed to open pattern detector configuration at '<path>'. Please check the file path. "
        "Using default configuration now."}},
      {"not JSON", [](PatternDetectorNgConfigTest* t) { return t->WriteFile("{\"max_"); },
       {"Failed to parse json pattern detector configuration at '<path>': ",
        ". Using default configuration now."}},
      {"comments are not JSON",
       [](PatternDetectorNgConfigTest* t) { return t->WriteFile("// none\n{}"); },
       {"Failed to parse json pattern detector configuration at '<path>': "}},
      {"an empty object",
       [](PatternDetectorNgConfigTest* t) { return t->WriteFile("{}"); },
       {"Failed to translate parsed json to pattern detector configuration at '<path>': ",
        "max_streams_per_user", ". Using default configuration now."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.path(this);
    // Declared inside the loop and before the load, so that the lines belong to this case alone.
    ScopedLogCapture log;
    EXPECT_EQ(LoadPatternDetectorNgConfiguration(path), GetDefaultPatternDetectorNgConfig());
    const std::vector<std::string> lines = log.lines();
    if (c.logged.empty()) {
      EXPECT_THAT(lines, ::testing::IsEmpty());
      continue;
    }
    // Fatal, because lines[0] is read below and would be out of range for an empty list.
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_THAT(lines[0], HasSubstr("[ E |"));
    // Taken by value, since the placeholder is replaced in the copy while the table is const. The
    // 6 below is the length of "<path>"; a piece without it, such as "max_streams_per_user", is
    // compared as it stands.
    for (std::string text : c.logged) {
      const size_t at = text.find("<path>");
      if (at != std::string::npos) text.replace(at, 6, path);
      EXPECT_THAT(lines[0], HasSubstr(text));
    }
  }
}

// Starts from the defaults and changes one setting or list per case, so that a refusal can only
// come from that edit. Conversions follow nlohmann::json: true becomes 1 for an int32_t but is an
// error for an int64_t, the library's own integer type, and 2.9 is cut to 2. A region of -1 shows
// up in the message as 4294967295, which is 2^32 - 1, its value as an unsigned 32-bit number.
TEST_F(PatternDetectorNgConfigTest, AFileIsReadWholeOrNotAtAll) {
  using Edit = std::function<void(json&)>;
  const struct {
    const char* name;
    // Works on the JSON and not on the struct, so that a case can also store values of a type the
    // struct member could not hold.
    Edit edit;
    // Empty: refused, with this text in the log; else the check of the result.
    const char* refusal;
    // Called only when refusal is null, so such a case has to supply it; calling an empty
    // std::function throws. A case with a refusal text leaves it null.
    std::function<void(const PatternDetectorNgConfig&)> check;
  } cases[] = {
      {"text after the value is ignored", [](json& j) { j["max_streams_per_user"] = 5; }, nullptr,
       [](const PatternDetectorNgConfig& c) { EXPECT_EQ(c.max_streams_per_user, 5); }},
      {"no streams", [](json& j) { j["max_streams_per_user"] = 0; },
       "Throwing as config.max_streams_per_user > 0 has failed: ", nullptr},
      {"a boolean for an int32", [](json& j) { j["max_streams_per_user"] = true; }, nullptr,
       [](const PatternDetectorNgConfig& c) { EXPECT_EQ(c.max_streams_per_user, 1); }},
      {"a number for the boolean", [](json& j) { j["ignore_artificial_user_id"] = 1; },
       "type must be boolean", nullptr},
      {"threshold 101", [](json& j) { j["write_sync_interleave_threshold_percent"] = 101; },
       "Throwing as config.write_sync_interleave_threshold_percent >= 0 && "
       "config.write_sync_interleave_threshold_percent <= 100 has failed: ",
       nullptr},
      {"threshold -1", [](json& j) { j["write_sync_interleave_threshold_percent"] = -1; },
       "write_sync_interleave_threshold_percent >= 0", nullptr},
      {"more items needed than the history holds",
       [](json& j) { j["write_sync_interleave_nr_items_undecided"] = 40; }, nullptr,
       [](const PatternDetectorNgConfig& c) {
         // 40 is more than the 30 history items of the defaults, and the file is still accepted:
         // the two settings are not held against each other.
         EXPECT_EQ(c.write_sync_interleave_nr_items_undecided, 40);
       }},
      {"a real is truncated", [](json& j) { j["read_stream"]["window_size"] = 2.9; }, nullptr,
       [](const PatternDetectorNgConfig& c) { EXPECT_EQ(c.read_stream.window_size, 2); }},
      {"a boolean for an int64", [](json& j) { j["read_stream"]["window_size"] = true; },
       "type must be number, but is boolean", nullptr},
      {"a duration of 0", [](json& j) { j["write_stream"]["drop_stream_after_ms"] = 0; },
       "Throwing as config.drop_stream_after > std::chrono::milliseconds::zero() has failed: ",
       nullptr},
      {"a ratio of 0", [](json& j) { j["read_stream"]["prefetch_to_access_ratio_limit"] = 0; },
       "Throwing as config.prefetch_to_access_ratio_limit > 0.0 has failed: ", nullptr},
      {"no latency samples",
       [](json& j) { j["read_stream"]["prefetcher"]["moving_average_latency_items"] = 0; },
       "Throwing as config.moving_average_latency_items > 0 has failed: ", nullptr},
      {"a lower-case pattern name reads as Undecided",
       [](json& j) { j["read_stream"]["default_pattern"] = "sequential"; }, nullptr,
       [](const PatternDetectorNgConfig& c) {
         // A name that is not known is no error. Names have to match in case, or the file loads
         // and the stream settings silently start from Undecided.
         EXPECT_EQ(c.read_stream.default_pattern, AccessPattern::Undecided);
       }},
      {"a number as pattern reads as Undecided",
       [](json& j) { j["read_stream"]["range_to_initial_pattern"][0][1] = 3; }, nullptr,
       [](const PatternDetectorNgConfig& c) {
         // Each entry is a pair of range and pattern, so [0][1] is the pattern of the first entry;
         // its range stays valid.
         EXPECT_EQ(c.read_stream.range_to_initial_pattern[0].pattern, AccessPattern::Undecided);
       }},
      {"percent 101",
       [](json& j) { j["read_stream"]["pattern_detection_rules"]["rules"][0]["percent"] = 101; },
       "Throwing as config.percent >= 0 && config.percent <= 100 has failed: ", nullptr},
      {"percent -1",
       [](json& j) { j["read_stream"]["pattern_detection_rules"]["rules"][1]["percent"] = -1; },
       "config.percent >= 0", nullptr},
      {"comparator equal",
       [](json& j) {
         // Only the two words named in the message are accepted, and the message quotes the word
         // that was found.
         j["read_stream"]["pattern_detection_rules"]["rules"][2]["percent_comparator"] = "equal";
       },
       "percent_comparator needs to be either 'greater' or 'less', not 'equal'.", nullptr},
      {"comparator less",
       [](json& j) {
         j["read_stream"]["pattern_detection_rules"]["rules"][2]["size_tracked_comparator"] =
             "less";
       },
       nullptr,
       [](const PatternDetectorNgConfig& c) {
         // Rules keep the order of the file, so index 2 here is the rule that was edited.
         EXPECT_EQ(c.read_stream.pattern_detection_rules.rules[2].size_tracked_comparator,
                   RuleComparator::kLess);
       }},
      {"tracked size 0",
       [](json& j) {
         j["read_stream"]["pattern_detection_rules"]["rules"][0]["size_tracked"] = 0;
       },
       "Throwing as config.size_tracked > 0 has failed: ", nullptr},
      {"no blocks",
       [](json& j) { j["read_stream"]["history_tracker"]["rings"][0]["nr_blocks_exponent"] = 0; },
       "Throwing as config.nr_blocks_exponent > 0 has failed: ", nullptr},
      {"negative block size",
       [](json& j) { j["read_stream"]["history_tracker"]["rings"][0]["block_size_exponent"] = -1; },
       "Throwing as config.block_size_exponent >= 0 has failed: ", nullptr},
      // Refused because the tracker or the analysis could not work with them.
      {"nine regions",
       [](json& j) {
         // Each size is 1 MiB and valid by itself, and the rules still point at regions 0 to 2, so
         // the count of nine is the only thing to refuse.
         j["read_stream"]["pattern_detection_rules"]["region_sizes"] = json::array(
             {1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20});
       },
       "at most 8 regions, not 9", nullptr},
      {"a rule beyond the regions",
       [](json& j) { j["read_stream"]["pattern_detection_rules"]["rules"][0]["region"] = 3; },
       "rule long_running_sequential uses region 3 of 3", nullptr},
      {"a negative region index",
       [](json& j) { j["write_stream"]["pattern_detection_rules"]["rules"][5]["region"] = -1; },
       "uses region 4294967295 of 3", nullptr},
      {"an empty region",
       [](json& j) { j["read_stream"]["pattern_detection_rules"]["region_sizes"][1] = 0; },
       "region size 0", nullptr},
      {"rings of equal block size",
       [](json& j) {
         // Both rings have blocks of 2^15 bytes. Equal sizes are refused too, so the order has to
         // be strictly falling.
         j["read_stream"]["history_tracker"]["rings"] =
             json::parse(R"([{"nr_blocks_exponent": 4, "block_size_exponent": 15},
                             {"nr_blocks_exponent": 10, "block_size_exponent": 15}])");
       },
       "ring block sizes have to be ordered from biggest to smallest", nullptr},
      {"rings from small to big",
       [](json& j) {
         // Blocks of 4 KiB come before blocks of 1 MiB. The block size alone decides the order,
         // not the number of blocks.
         j["read_stream"]["history_tracker"]["rings"] =
             json::parse(R"([{"nr_blocks_exponent": 10, "block_size_exponent": 12},
                             {"nr_blocks_exponent": 4, "block_size_exponent": 20}])");
       },
       "ordered from biggest to smallest", nullptr},
      {"rings from big to small",
       [](json& j) {
         // The accepted counterpart: 16 blocks of 1 MiB, then 1024 blocks of 32 KiB. The second
         // ring spans 32 MiB against 16 MiB for the first, so falling block sizes do not require
         // falling spans.
         j["read_stream"]["history_tracker"]["rings"] =
             json::parse(R"([{"nr_blocks_exponent": 4, "block_size_exponent": 20},
                             {"nr_blocks_exponent": 10, "block_size_exponent": 15}])");
       },
       nullptr,
       [](const PatternDetectorNgConfig& c) {
         EXPECT_EQ(c.read_stream.history_tracker.rings.size(), 2u);
       }},
      {"a ring of 2^17 blocks",
       [](json& j) { j["read_stream"]["history_tracker"]["rings"][0]["nr_blocks_exponent"] = 17; },
       "a ring has at most 2^16 blocks", nullptr},
      {"a ring spanning 2^41 bytes",
       [](json& j) {
         // 2^16 blocks of 2^25 bytes make 2^41 bytes. The block count is exactly at its own limit,
         // which leaves the span as the reason to refuse.
         j["read_stream"]["history_tracker"]["rings"][0] =
             json{{"nr_blocks_exponent", 16}, {"block_size_exponent", 25}};
       },
       "a ring spans at most 2^40 bytes", nullptr},
  };
  const json defaults = GetDefaultPatternDetectorNgConfig();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that edits do not add up.
    json edited = defaults;
    c.edit(edited);
    // Every file carries text after its JSON value, so each accepted case also shows that reading
    // stops after the first value. Text before the value is different: the comment line in the
    // fallback test makes the parse fail.
    const std::string path = WriteFile(edited.dump() + " trailing text {");
    ScopedLogCapture log;
    const PatternDetectorNgConfig config = LoadPatternDetectorNgConfiguration(path);
    const std::vector<std::string> lines = log.lines();
    if (c.refusal != nullptr) {
      // One bad value discards the whole file, so no setting from it may survive next to the
      // defaults.
      EXPECT_EQ(config, GetDefaultPatternDetectorNgConfig());
      EXPECT_EQ(log.Count("Failed to translate parsed json to pattern detector configuration"), 1);
      // The reason may stand in more than one line, while the failure message above has to appear
      // exactly once.
      EXPECT_GE(log.Count(c.refusal), 1) << ::testing::PrintToString(lines);
    } else {
      // The message for an accepted file names its path, which also tells a real load from a
      // fallback whose values happen to fit the check.
      EXPECT_EQ(log.Count("Pattern Detector uses custom configuration from json file '" + path +
                          "'."),
                1)
          << ::testing::PrintToString(lines);
      c.check(config);
    }
  }
}

// A stream setting may be a string instead of an object; the string is then looked up as a member
// of "stream_config".
TEST_F(PatternDetectorNgConfigTest, StreamSettingsMayBeNamed) {
  json named = GetDefaultPatternDetectorNgConfig();
  json fast = named["read_stream"];
  // The named settings are the read defaults with one member changed from 8388608, so that this
  // value shows that the lookup took place.
  fast["window_size"] = 1234;
  named["stream_config"] = json{{"fast", fast}};
  named["read_stream"] = "fast";
  {
    ScopedLogCapture log;
    const PatternDetectorNgConfig config = LoadPatternDetectorNgConfiguration(WriteFile(named.dump()));
    EXPECT_EQ(config.read_stream.window_size, 1234);
    // "write_stream" is still the object written in place, so naming the read settings must not
    // touch it.
    EXPECT_EQ(config.write_stream, MakeDefaultSequentialStreamConfig());
    // Shown in full, as a file that reads back the same.
    EXPECT_THAT(PatternDetectorNgConfigText(config), HasSubstr("\"window_size\": 1234"));
    // This writes over the file that config came from, which does no harm because config is
    // already in memory.
    EXPECT_EQ(LoadPatternDetectorNgConfiguration(WriteFile(PatternDetectorNgConfigText(config))),
              config);
  }
  // Without the member, or without "stream_config", the file is refused.
  for (const char* member : {"fast", "stream_config"}) {
    // The first round leaves "stream_config" as an empty object, the second removes it;
    // "read_stream" still says "fast" both times, so the name leads nowhere.
    json broken = named;
    if (std::string(member) == "fast") {
      broken["stream_config"].erase("fast");
    } else {
      broken.erase("stream_config");
    }
    ScopedLogCapture log;
    EXPECT_EQ(LoadPatternDetectorNgConfiguration(WriteFile(broken.dump())),
              GetDefaultPatternDetectorNgConfig());
    EXPECT_EQ(log.Count("Failed to translate parsed json to pattern detector configuration"), 1);
  }
}

// Sends a real HTTP request through HttpServer to StatusServer and on to the registered page.
// Get() has to return the same object each time, since the test registers and unregisters it by
// pointer.
TEST_F(PatternDetectorNgConfigTest, PageServesTheActiveConfiguration) {
  PatternDetectorConfigStatusPage* page = PatternDetectorConfigStatusPage::Get();
  EXPECT_EQ(page, PatternDetectorConfigStatusPage::Get());
  // Hidden concerns the menu only: the page answers under its path, is left out of
  // GenerateMenuHtml(false) and is listed by GenerateMenuHtml(true).
  EXPECT_TRUE(page->IsHidden());
  StatusServer server;
  server.Register(page);
  HttpServer http;
  // The handler holds server by reference. As server is declared before http, it is destroyed
  // after it and outlives the handler.
  http.Start("", testing_support::FreeTcpPort(),
             [&server](const std::string& path, std::string* type) {
               return server.HandleRequest(path, type);
             });
  // Fatal, because the request below needs a listening server and its port.
  ASSERT_TRUE(http.IsStarted());
  const testing_support::HttpReply reply =
      testing_support::HttpGet(http.GetPort(), "/pattern_detector_config");
  EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.headers.at("Content-Type"), "application/json");
  // The body has to be the very text that the rendering test expects, without any frame around it.
  EXPECT_EQ(reply.body, DefaultConfigText());
  EXPECT_THAT(server.GenerateMenuHtml(false), ::testing::Not(HasSubstr("/pattern_detector_config")));
  EXPECT_THAT(server.GenerateMenuHtml(true), HasSubstr("/pattern_detector_config"));
  http.Stop();
  // Done after the HTTP server is stopped, in the reverse order of the set-up.
  server.Unregister(page);
}

}  // namespace
}  // namespace velmora

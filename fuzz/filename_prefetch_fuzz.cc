// The filename prefetch engine: the volume configuration's expression
// (Perl syntax) and group index, and the names applications open.  The
// input is the expression, a line with the group index, then one name per
// line; every name is opened, then reported pre-opened.  An expression
// that does not compile is refused with boost::regex_error (anything else
// thrown would end the volume's configuration update); no name fails, and
// every name the engine asks to pre-open is the prefix and suffix of an
// opened name around a number of at most 19 digits, or zero-padded to the
// length of that name's number text.  Expressions longer than the engine
// takes (128 bytes) are refused, and names longer than it searches (255
// bytes) start no sequence: with an expression that backtracks, a search
// costs up to the name's length times the square of the expression's.
// The names of one input are cut to a few kilobytes in all, so that such
// searches stay within the fuzzer's time-out.

#include <boost/regex.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/types.h"
#include "fuzz/fuzz_target.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "volume/filename_prefetch_engine.h"

namespace {

// A little beyond the longest name the engine searches.
constexpr size_t kLongestName = 300;
constexpr size_t kLongestSearchedName = 255;
constexpr size_t kLongestExpression = 128;
constexpr size_t kMostNames = 16;
constexpr size_t kMostNameBytes = 2000;

int32_t GroupIndexOf(const std::string& text) {
  int64_t value = 0;
  bool negative = false;
  for (const char c : text) {
    if (c == '-' && value == 0) {
      negative = true;
    } else if (c >= '0' && c <= '9') {
      value = std::min<int64_t>(value * 10 + (c - '0'), int64_t{1} << 31);
    }
  }
  return static_cast<int32_t>(std::clamp<int64_t>(negative ? -value : value, INT32_MIN, INT32_MAX));
}

}  // namespace

VELMORA_FUZZ_TARGET(filename_prefetch) {
  const std::vector<std::string> lines =
      velmora::fuzz::SplitInput(std::string(reinterpret_cast<const char*>(data), size), '\n', kMostNames + 2);
  if (lines.size() < 2) return 0;
  velmora::pbrpc::VolumePrefetchConfiguration configuration;
  configuration.set_file_name_regex(lines[0]);
  configuration.set_regex_match_index(GroupIndexOf(lines[1]));

  // A sequence starts with the engine, so each input starts with none.
  velmora::pbrpc::VolumePrefetchConfiguration initial;
  initial.set_file_name_regex("^(.*?)([0-9]+)(\\.[a-z]+)?$");
  initial.set_regex_match_index(2);
  velmora::FilenamePrefetchEngine engine(initial);
  bool taken = false;
  try {
    engine.UpdateConfiguration(configuration);
    taken = true;
  } catch (const boost::regex_error&) {
    // Refused: the expression in force stays, and still serves the names.
  }
  VELMORA_FUZZ_CHECK(filename_prefetch, !taken || lines[0].size() <= kLongestExpression,
                     std::to_string(lines[0].size()));
  VELMORA_FUZZ_CHECK(filename_prefetch,
                     engine.configuration().file_name_regex() == (taken ? lines[0] : initial.file_name_regex()),
                     "the expression in force");

  std::vector<std::string> names;
  size_t bytes = 0;
  const auto add = [&names, &bytes](std::string name) {
    if (bytes + name.size() > kMostNameBytes) return;
    bytes += name.size();
    names.push_back(std::move(name));
  };
  for (size_t i = 2; i < lines.size(); ++i) add(lines[i].substr(0, kLongestName));
  // Numbered names in order: what makes the detector ask for pre-opens.
  if (names.size() == 1) {
    const std::string name = names[0];
    for (int i = 1; i <= 8; ++i) add(name + std::to_string(i));
  }
  size_t longest = 0;
  for (const std::string& name : names) longest = std::max(longest, name.size());

  const velmora::FilenamePrefetchEngine::PrefetchCallback callback =
      [longest](const std::vector<std::pair<int32_t, std::string>>& pre_opens, velmora::file_id_t directory) {
        VELMORA_FUZZ_CHECK(filename_prefetch, directory.Get() == 7, std::to_string(directory.Get()));
        VELMORA_FUZZ_CHECK(filename_prefetch, !pre_opens.empty(), "an empty pre-open list");
        for (const auto& [number, name] : pre_opens) {
          // Prefix, number text and suffix come from one name; the number
          // has at most 19 digits, or that text's length when padded.
          VELMORA_FUZZ_CHECK(filename_prefetch, name.size() <= longest + 19, std::to_string(name.size()));
        }
      };
  const velmora::file_id_t directory(7);
  for (const std::string& name : names) {
    const int64_t sequences = engine.sequence_count();
    engine.RecordFileOpen(directory, name, false, callback);
    VELMORA_FUZZ_CHECK(filename_prefetch,
                       name.size() <= kLongestSearchedName || engine.sequence_count() == sequences,
                       std::to_string(name.size()));
  }
  for (const std::string& name : names) engine.RecordFileOpen(directory, name, true, nullptr);
  return 0;
}

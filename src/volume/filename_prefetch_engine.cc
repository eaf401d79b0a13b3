#include "volume/filename_prefetch_engine.h"

#include <boost/regex.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>

#include "base/system.h"
#include "file/pattern_detector.h"
#include "threads/concurrent_hashmap-inl.h"
#include "threads/timer.h"
#include "threads/timer_period.h"
#include "time/clock.h"
#include "util/logging.h"
#include "volume/filename_prefetch_definitions.h"

namespace velmora {

namespace fpdefs = filename_prefetch_definitions;

namespace {

// The detector kind of file-name sequences (the data path uses 3).
constexpr int32_t kFilenameDetectorKind = 2;
constexpr int64_t kMaxPrefetchStripes = 1024;
// Sequence numbers above this are not handed to the detector, whose window
// arithmetic steps past the numbers it sees.
constexpr int64_t kLargestDetectedNumber = std::numeric_limits<int64_t>::max() - (int64_t{1} << 32);

// The expression comes from the volume configuration, and the search runs
// on the open that records the name.  Before it gives up, the regex
// library lets a search that backtracks take about the name's length times
// the square of the expression's length, or the square of the name's
// length, steps: unbounded for either.  So a name no directory entry can
// have (NAME_MAX) is not searched, and a longer expression is refused; an
// expression that backtracks then costs an open at most about 0.1 s (0.3 s
// for a 1024-byte name, minutes for an expression of a few kilobytes).
constexpr size_t kLongestRecognisedName = 255;
constexpr size_t kLongestExpression = 128;

int64_t SteadyNowS() { return GetClock()->GetSteadyCoarseTimeS(); }

int64_t PrefetchStripes() {
  return std::min<int64_t>(int64_t{20} * GetNumberOfCpus(), kMaxPrefetchStripes);
}

// The decimal value of the leading digits of `text`, saturated at the
// largest int64 (strtoll's reading); 0 without leading digits.
int64_t LeadingNumber(std::string_view text) {
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    const int digit = c - '0';
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) {
      return std::numeric_limits<int64_t>::max();
    }
    value = value * 10 + digit;
  }
  return value;
}

void AppendNumber(int64_t number, bool zero_padded, int32_t digits, std::string* out) {
  char text[24];
  const auto [end, error] = std::to_chars(text, text + sizeof(text), number);
  const auto length = static_cast<int32_t>(end - text);
  if (zero_padded && length < digits) out->append(static_cast<size_t>(digits - length), '0');
  out->append(text, end);
}

// The collection period as the timer takes it (the registry may set any).
int64_t GcDelayMs() { return TimerPeriodFromSecondsMs(fpdefs::gc_interval_s); }

}  // namespace

// ---------------------------------------------------------------------------
// One sequence

DirectoryPrefetchEngine::DirectoryPrefetchEngine(file_id_t directory_id, std::string prefix,
                                                 std::string suffix)
    : dir_id_(directory_id),
      prefix_(std::move(prefix)),
      suffix_(std::move(suffix)),
      last_access_s_(SteadyNowS()),
      horizons_(static_cast<size_t>(NumberOfSequentialWindows()), 0) {}

DirectoryPrefetchEngine::~DirectoryPrefetchEngine() {
  // The detector's last reports come before the samples go.
  detector_.reset();
  for (const int32_t horizon : horizons_) {
    if (horizon > 0) fpdefs::file_prefetch_horizons.RemoveSample(horizon, 1);
  }
}

void DirectoryPrefetchEngine::RecordOpen(file_id_t directory_id, int64_t number, bool zero_padded,
                                         int32_t digits, const PrefetchCallback& prefetch_cb) {
  last_access_s_ = SteadyNowS();
  zero_padded_ = zero_padded;
  digits_ = digits;
  if (detector_ == nullptr) {
    detector_ = std::make_shared<PatternDetector>(
        kFilenameDetectorKind, fpdefs::too_early_ms.Get(), fpdefs::too_late_ms.Get(),
        PatternDetector::PrefetchRangeFunction(),
        [this](int32_t window, AccessPattern pattern, int32_t horizon) {
          OnHorizonChange(window, pattern, horizon);
        });
    std::string name = std::to_string(dir_id_.Get());
    name.append(":").append(prefix_).append("*").append(suffix_);
    detector_->SetName(std::move(name));
    detector_->SetFileSize(-1);
    detector_->SetObjectSize(1);
  }
  if (number > kLargestDetectedNumber) return;
  detector_->RecordRead(number, 1, [&](const Range& range) {
    return PrefetchSequenceNumber(directory_id, range, prefetch_cb);
  });
}

void DirectoryPrefetchEngine::RecordPrefetchDone(int64_t number) {
  last_access_s_ = SteadyNowS();
  fpdefs::prefetches_successful.Increment();
  if (detector_ != nullptr && number <= kLargestDetectedNumber) detector_->PrefetchFinished(number);
}

int64_t DirectoryPrefetchEngine::PrefetchSequenceNumber(file_id_t directory_id, const Range& range,
                                                        const PrefetchCallback& prefetch_cb) {
  if (range.size() < 1) return 0;
  const int64_t first = range.Begin();
  // A number near the end of int64 ends the range there.
  const int64_t room = std::numeric_limits<int64_t>::max() - first;
  const int64_t count = room < range.size() - 1 ? room + 1 : range.size();
  // The list lives on with its strings' buffers, so that steady prefetching
  // allocates nothing; the callback only reads it while it runs.
  thread_local std::vector<std::pair<int32_t, std::string>> names;
  if (names.size() > static_cast<size_t>(count)) names.resize(static_cast<size_t>(count));
  while (names.size() < static_cast<size_t>(count)) names.emplace_back();
  for (int64_t i = 0; i < count; ++i) {
    const int64_t number = first + i;
    auto& [list_number, name] = names[static_cast<size_t>(i)];
    list_number = static_cast<int32_t>(number);
    name.assign(prefix_);
    AppendNumber(number, zero_padded_, digits_, &name);
    name.append(suffix_);
  }
  fpdefs::prefetches_triggered.IncrementBy(count);
  CHECK(prefetch_cb) << "prefetch_cb";
  prefetch_cb(names, directory_id);
  // A long range does not keep its memory.
  if (names.size() > 64) {
    names.clear();
    names.shrink_to_fit();
  }
  return count;
}

void DirectoryPrefetchEngine::OnHorizonChange(int32_t window, AccessPattern pattern, int32_t horizon) {
  if (window < 0 || static_cast<size_t>(window) >= horizons_.size()) return;
  int32_t& stored = horizons_[static_cast<size_t>(window)];
  if (stored != 0) fpdefs::file_prefetch_horizons.RemoveSample(stored, 1);
  const bool sequential = pattern == AccessPattern::Sequential;
  if (sequential && horizon > 0) fpdefs::file_prefetch_horizons.AddSample(horizon, 1);
  stored = sequential ? horizon : 0;
}

// ---------------------------------------------------------------------------
// The engine

struct FilenamePrefetchEngine::Expression {
  pbrpc::VolumePrefetchConfiguration configuration;
  boost::regex regex;
  int32_t group = 0;
};

size_t FilenamePrefetchEngine::KeyHash::operator()(const Key& key) const {
  const auto& [directory, prefix, suffix] = key;
  size_t hash = std::hash<int64_t>()(directory.Get());
  hash ^= std::hash<std::string>()(prefix) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
  hash ^= std::hash<std::string>()(suffix) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
  return hash;
}

FilenamePrefetchEngine::FilenamePrefetchEngine(const pbrpc::VolumePrefetchConfiguration& configuration)
    : expression_(std::make_shared<const Expression>()), engines_(PrefetchStripes()) {
  gc_timer_ = std::make_shared<RegisteredTimer>("FilenamePrefetchEngine GC", [this] {
    CollectGarbage();
    gc_timer_->RescheduleWithJitter(GcDelayMs());
  });
  UpdateConfiguration(configuration);
  GetDefaultTimer()->ScheduleWithJitter(gc_timer_, GcDelayMs());
}

FilenamePrefetchEngine::~FilenamePrefetchEngine() {
  gc_timer_->Cancel();
  engines_.Clear();
}

void FilenamePrefetchEngine::UpdateConfiguration(const pbrpc::VolumePrefetchConfiguration& configuration) {
  if (configuration.file_name_regex().size() > kLongestExpression) {
    throw boost::regex_error("expressions longer than " + std::to_string(kLongestExpression) +
                                 " bytes are not searched",
                             boost::regex_constants::error_size);
  }
  auto expression = std::make_shared<Expression>();
  // Throws boost::regex_error; the expression in force stays.
  expression->regex.assign(configuration.file_name_regex(), boost::regex::perl);
  expression->group = configuration.regex_match_index();
  expression->configuration = configuration;
  expression_.store(std::move(expression));
}

pbrpc::VolumePrefetchConfiguration FilenamePrefetchEngine::configuration() const {
  return expression_.load()->configuration;
}

void FilenamePrefetchEngine::RecordFileOpen(file_id_t directory_id, std::string_view name,
                                            bool prefetch_done, const PrefetchCallback& prefetch_cb) {
  if (!prefetch_done && !prefetch_cb) return;
  if (name.size() > kLongestRecognisedName) return;
  const std::shared_ptr<const Expression> expression = expression_.load();
  // Reused: a search then allocates nothing.
  thread_local boost::match_results<std::string_view::const_iterator> match;
  try {
    if (!boost::regex_search(name.begin(), name.end(), match, expression->regex)) return;
  } catch (const std::exception&) {
    // The library's complexity limit: the name is not recognised.
    return;
  }
  const int32_t group = expression->group;
  if (group < 0 || static_cast<size_t>(group) >= match.size() || !match[group].matched) return;
  // The offsets of the number only fit a match that starts at the name.
  if (match.position(static_cast<size_t>(0)) != 0) return;
  const auto& number_match = match[group];
  const size_t start = static_cast<size_t>(number_match.first - name.begin());
  const size_t end = static_cast<size_t>(number_match.second - name.begin());
  const size_t match_end = static_cast<size_t>(match[0].second - name.begin());
  const std::string_view number_text = name.substr(start, end - start);
  const int64_t number = LeadingNumber(number_text);
  const Key key(directory_id, std::string(name.substr(0, start)),
                std::string(name.substr(end, match_end - end)));

  // One pointer is all the update captures: the function object holds it
  // without allocating.
  struct Update {
    const Key* key;
    file_id_t directory_id;
    int64_t number;
    bool prefetch_done;
    bool zero_padded;
    int32_t digits;
    const PrefetchCallback* prefetch_cb;
  };
  const Update update{.key = &key,
                      .directory_id = directory_id,
                      .number = number,
                      .prefetch_done = prefetch_done,
                      .zero_padded = !number_text.empty() && number_text.front() == '0',
                      .digits = static_cast<int32_t>(number_text.size()),
                      .prefetch_cb = &prefetch_cb};
  const Update* const u = &update;
  engines_.CreateAndOrUpdate(key, [u](std::unique_ptr<DirectoryPrefetchEngine>* slot, bool created) {
    if (created || *slot == nullptr) {
      *slot = std::make_unique<DirectoryPrefetchEngine>(u->directory_id, std::get<1>(*u->key),
                                                        std::get<2>(*u->key));
    }
    if (u->prefetch_done) {
      (*slot)->RecordPrefetchDone(u->number);
    } else {
      (*slot)->RecordOpen(u->directory_id, u->number, u->zero_padded, u->digits, *u->prefetch_cb);
    }
  });
}

int64_t FilenamePrefetchEngine::CollectGarbage() {
  const int64_t now_s = SteadyNowS();
  const int64_t threshold_s = fpdefs::gc_threshold_s.Get();
  return engines_.IterateAndMaybeErase([&](std::unique_ptr<DirectoryPrefetchEngine>* engine, const Key&) {
    return *engine == nullptr || (*engine)->last_access_s() + threshold_s < now_s;
  });
}

}  // namespace velmora

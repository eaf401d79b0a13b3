/*
 * Decides from a process's command line whether its opens may trigger a prefetch, and remembers
 * the answer per pid. TriggersPrefetch looks in the table under the shared lock, reads the command
 * line with no lock held, then sweeps and stores under the exclusive lock.
 */
#include "volume/prefetch_ignore_list.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/process.h"
#include "base/text.h"
#include "time/clock.h"

namespace velmora {
namespace {

std::string LowerCaseAscii(std::string text) {
  // tolower is undefined for negative char values, so bytes above 127 pass through unsigned char
  // first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::unique_ptr<PrefetchIgnoreList> PrefetchIgnoreList::FromText(const std::string& names) {
  std::vector<std::string> lowered;
  for (std::string& name : SplitString(names, ",", /*skip_empty=*/true)) {
    lowered.push_back(LowerCaseAscii(std::move(name)));
  }
  if (lowered.empty()) return nullptr;
  return std::make_unique<PrefetchIgnoreList>(std::move(lowered));
}

PrefetchIgnoreList::PrefetchIgnoreList(std::vector<std::string> names) : names_(std::move(names)) {}

bool PrefetchIgnoreList::TriggersPrefetch(int32_t pid) {
  const int64_t now_s = GetClock()->GetSteadyCoarseTimeS();
  {
    ReaderLock lock(&mutex_);
    const auto found = answers_.find(pid);
    // Strictly less: an answer stored at second 1000 serves until 1059 and is computed anew at
    // 1060.
    if (found != answers_.end() && now_s - found->second.stored_s < kAnswerLifetimeS) {
      return found->second.triggers;
    }
  }
  const std::string word = LowerCaseAscii(GetProcessCmdline(pid));
  const bool triggers = std::find(names_.begin(), names_.end(), word) == names_.end();
  WriterLock lock(&mutex_);
  // A sweep at most once per lifetime keeps the cost of a store constant
  // however many processes the table holds.
  if (now_s - last_sweep_s_ >= kAnswerLifetimeS) {
    // An answer stored just after a sweep outlives the next one: swept at 1000, stored at 1001, it
    // is 59 seconds old at 1060 and stays.
    std::erase_if(answers_, [now_s](const auto& entry) {
      return now_s - entry.second.stored_s >= kAnswerLifetimeS;
    });
    last_sweep_s_ = now_s;
  }
  answers_[pid] = Answer{.stored_s = now_s, .triggers = triggers};
  return triggers;
}

size_t PrefetchIgnoreList::answer_count() {
  ReaderLock lock(&mutex_);
  return answers_.size();
}

}  // namespace velmora

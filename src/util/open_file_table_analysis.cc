// The open-file table's timers: starting and stopping the table, the
// analysis pass with its top-consumer election, and the resolution of
// process names.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/process.h"
#include "base/system.h"
#include "metrics/metric_base.h"
#include "threads/concurrent_hashmap-inl.h"
#include "time/clock.h"
#include "util/logging.h"
#include "util/open_file_table_definitions.h"
#include "util/open_file_table_statuspage.h"

namespace velmora {

namespace {

constexpr int64_t kOftAnalyzeIntervalMs = 15000;
constexpr int64_t kOftResolveIntervalMs = 7500;
// An entry without open files whose latest change is older than this is
// dropped by the pass.
constexpr int64_t kOftIdleMs = 3000;
// Every node's rate window restarts about once a minute.
constexpr int64_t kOftWindowRestartMs = 60000;
// Entries of each top-consumer metric.
constexpr size_t kOftTopConsumers = 5;
// A rate above these marks a node busy (per second; bytes per second for
// index 1), the same table as HierarchicalCounter::IsBusy.
constexpr std::array<int64_t, kActivityKinds> kOftBusyThresholds = {10, 1048576, 10, 10,
                                                                     10, 10,      10};

// The batch-job variables of a process, as three (id, name) pairs tried in
// this order, with the prefix of each.
const std::vector<std::string>& OftJobVariables() {
  static const std::vector<std::string> names = {"SLURM_JOB_ID",   "SLURM_JOB_NAME",
                                                 "PBS_JOBID",      "PBS_JOBNAME",
                                                 "VELMORA_JOB_ID", "VELMORA_JOB_NAME"};
  return names;
}
constexpr const char* kOftJobPrefixes[3] = {"/slurm:", "/pbs:", "/velmora:"};

GaugeMapMetric<std::string, 5>* OftTopConsumerMetric(int kind) {
  static GaugeMapMetric<std::string, 5>* const metrics[kActivityKinds] = {
      &internal::oft_top_iops,    &internal::oft_top_throughput, &internal::oft_top_opens,
      &internal::oft_top_creates, &internal::oft_top_deletes,    &internal::oft_top_stats,
      &internal::oft_top_readdir};
  return metrics[kind];
}

// An entry without open files, idle since before the cutoff, and not about
// to be used by a registration (the pin is read first: a pin released after
// an open was counted makes that count visible).
bool OftIsExpired(const HierarchicalCounter& node, int64_t idle_cutoff_ms) {
  if (node.IsPinned()) return false;
  const int64_t last_update = node.GetLastUpdateMs();
  return node.GetOpenFiles() == 0 && last_update > 0 && last_update < idle_cutoff_ms;
}

bool OftHasBusyRate(const HierarchicalCounter& node) {
  for (int k = 0; k < kActivityKinds; ++k) {
    if (node.GetRate(k) > kOftBusyThresholds[k]) return true;
  }
  return false;
}

// One entry of the pass: refreshes the rates, answers true when the entry
// expired (after pushing its last counts up when `propagate`), marks a busy
// entry in its parent, and notes an unnamed entry for naming after the
// sweep (`unnamed` is null for maps without a name resolver).
template <typename K, typename V>
bool AnalyzeEntry(V* entry, const K& key, int64_t now_ms, int64_t idle_cutoff_ms, bool propagate,
                  std::vector<std::pair<std::shared_ptr<HierarchicalCounter>, K>>* unnamed) {
  CHECK(entry != nullptr) << "value != nullptr";
  CHECK(entry->get() != nullptr) << "value->get() != nullptr";
  HierarchicalCounter& node = **entry;
  node.ComputeRates();
  if (OftIsExpired(node, idle_cutoff_ms)) {
    // A closed file gives its last activity to its directory, process,
    // user and volume before it leaves the table.
    if (propagate) node.PropagateToParent(now_ms);
    return true;
  }
  if (node.IsOldEnough(now_ms) && OftHasBusyRate(node)) {
    const std::shared_ptr<HierarchicalCounter> parent = node.GetParent();
    if (parent != nullptr) parent->SetActiveChildren(parent->GetActiveChildren() + 1);
  }
  if (unnamed != nullptr && !node.IsNameResolved()) unnamed->emplace_back(*entry, key);
  return false;
}

}  // namespace

OpenFileTableStatusPage::~OpenFileTableStatusPage() {
  std::shared_ptr<RegisteredTimer> analyze_timer;
  std::shared_ptr<RegisteredTimer> resolve_timer;
  {
    MutexLock lock(&timer_mutex_);
    analyze_timer = analyze_timer_;
    resolve_timer = resolve_timer_;
  }
  // A cancel waits for a run in progress, which uses this page.
  if (analyze_timer != nullptr) analyze_timer->Cancel();
  if (resolve_timer != nullptr) resolve_timer->Cancel();
  OpenFileTableStatusPage* self = this;
  instance_.compare_exchange_strong(self, nullptr);
}

void OpenFileTableStatusPage::Start() {
  MutexLock lock(&timer_mutex_);
  if (analysis_disabled_.load()) return;
  if (instance_.load() != nullptr) {
    LOG(INFO) << "Disabling OFT analysis as multiple adapters are used";
    // The analysis timer keeps running a reduced pass that drops closed and
    // idle entries, so that the maps stay bounded.
    analysis_disabled_.store(true);
    instance_.store(nullptr);
    return;
  }
  instance_.store(this);
  // The callbacks reach their own timer through a cell filled in before the
  // timer is first scheduled (a timer cannot own a reference to itself).
  auto analyze_cell = std::make_shared<RegisteredTimer*>(nullptr);
  analyze_timer_ = std::make_shared<RegisteredTimer>(
      "OpenFileTableStatusPage::AnalyzePeriodically",
      [this, analyze_cell] { AnalyzePeriodically(*analyze_cell); });
  *analyze_cell = analyze_timer_.get();
  auto resolve_cell = std::make_shared<RegisteredTimer*>(nullptr);
  resolve_timer_ = std::make_shared<RegisteredTimer>(
      "OpenFileTableStatusPage::ResolveProcessNames", [this, resolve_cell] {
        ResolveProcessNames();
        (*resolve_cell)->Reschedule(kOftResolveIntervalMs);
      });
  *resolve_cell = resolve_timer_.get();
  GetDefaultTimer()->ScheduleWithJitter(analyze_timer_, kOftAnalyzeIntervalMs);
  GetDefaultTimer()->ScheduleWithJitter(resolve_timer_, kOftResolveIntervalMs);
}

void OpenFileTableStatusPage::StopTimer() {
  MutexLock lock(&timer_mutex_);
  if (analysis_disabled_.load()) return;
  const bool started = instance_.load() == this;
  CHECK(started) << "instance_ != nullptr";
  analyze_timer_->Cancel();
}

void OpenFileTableStatusPage::Stop() {
  MutexLock lock(&timer_mutex_);
  if (analysis_disabled_.load()) return;
  const bool started = instance_.load() == this;
  CHECK(started) << "instance_ != nullptr";
  instance_.store(nullptr);
  analyze_timer_->Cancel();
  resolve_timer_->Cancel();
}

void OpenFileTableStatusPage::AnalyzePeriodically(RegisteredTimer* timer) {
  Analyze();
  timer->RescheduleWithJitter(kOftAnalyzeIntervalMs);
}

template <typename K, typename V>
void OpenFileTableStatusPage::SweepMap(Map<K, V>* map, int64_t now_ms, bool propagate,
                                       const std::function<std::string(const K&)>& resolve) {
  Unnamed<K> unnamed;
  Unnamed<K>* collect = resolve ? &unnamed : nullptr;
  const int64_t idle_cutoff_ms = now_ms - kOftIdleMs;
  map->IterateAndMaybeErase([&](V* entry, const K& key) {
    return AnalyzeEntry(entry, key, now_ms, idle_cutoff_ms, propagate, collect);
  });
  // The resolvers take the volume layer's locks (or the name cache's): they
  // run with no stripe held.  A name is resolved once, even when empty.
  for (const auto& [node, key] : unnamed) node->SetName(resolve(key));
}

std::string OpenFileTableStatusPage::LookupProcessName(const ProcessKey& key) {
  std::string name;
  process_names_.Lookup(std::get<2>(key), &name);
  return name;
}

template <typename K>
void OpenFileTableStatusPage::ExportMap(const Map<K, NodePointer>& map,
                                        std::map<int64_t, NodePointer>* candidates, int kind,
                                        int64_t now_ms, bool unconditional) const {
  map.Iterate([&](const NodePointer* entry, const K& /*key*/) {
    CHECK(entry != nullptr) << "value != nullptr";
    CHECK(entry->get() != nullptr) << "value->get() != nullptr";
    const HierarchicalCounter& node = **entry;
    const int64_t rate = node.GetRate(kind);
    // The most specific busy node is the consumer: a user with a busy
    // process, or a volume with a busy user, is not one itself.
    if (!unconditional && !node.IsEligibleTopConsumer(now_ms)) return;
    if (rate <= kOftBusyThresholds[kind]) return;
    // One node per rate: the first seen (volumes before users before
    // processes) keeps the place.
    candidates->emplace(rate, *entry);
  });
}

template <typename K, typename V>
void OpenFileTableStatusPage::ResetMap(const Map<K, V>& map) const {
  map.Iterate([](const V* entry, const K& /*key*/) {
    CHECK(entry != nullptr) << "value != nullptr";
    CHECK(entry->get() != nullptr) << "value->get() != nullptr";
    (*entry)->SetActiveChildren(0);
  });
}

template <typename K, typename V>
void OpenFileTableStatusPage::SampleMap(const Map<K, V>& map, int64_t now_ms) const {
  map.Iterate([now_ms](const V* entry, const K& /*key*/) {
    CHECK(entry != nullptr) << "value != nullptr";
    CHECK(entry->get() != nullptr) << "value->get() != nullptr";
    (*entry)->TakeSnapshot(now_ms);
  });
}

void OpenFileTableStatusPage::DropIdleEntries() {
  const int64_t idle_cutoff_ms = GetClock()->GetSteadyCoarseTimeMs() - kOftIdleMs;
  auto expired = [idle_cutoff_ms](const auto* entry, const auto& /*key*/) {
    return OftIsExpired(**entry, idle_cutoff_ms);
  };
  // Leaves first, so that a node whose last child goes in this pass can
  // follow it in the next one at the latest.
  open_files_.IterateAndMaybeErase(expired);
  directories_.IterateAndMaybeErase(expired);
  processes_.IterateAndMaybeErase(expired);
  users_.IterateAndMaybeErase(expired);
  volumes_.IterateAndMaybeErase(expired);
}

void OpenFileTableStatusPage::Analyze() {
  MutexLock lock(&analysis_mutex_);
  if (analysis_disabled_.load()) {
    DropIdleEntries();
    return;
  }
  const int64_t now_ms = GetClock()->GetSteadyCoarseTimeMs();

  // 1, 2: counts move up the tree.
  open_files_.Iterate([now_ms](const std::shared_ptr<OpenFileInfo>* entry, const std::string&) {
    (*entry)->PropagateToParent(now_ms);
  });
  processes_.Iterate([now_ms](const NodePointer* entry, const ProcessKey&) {
    (*entry)->PushUnpropagatedCounters(now_ms);
  });

  // 3: rates, expiry, busy marks and names, leaves first.
  SweepMap<std::string, std::shared_ptr<OpenFileInfo>>(
      &open_files_, now_ms, /*propagate=*/true,
      [this](const std::string& key) { return ResolveFileName(key); });
  SweepMap<std::string, NodePointer>(
      &directories_, now_ms, false,
      [this](const std::string& key) { return ResolveDirectoryPath(key); });
  SweepMap<ProcessKey, NodePointer>(&processes_, now_ms, false, [this](const ProcessKey& key) {
    return LookupProcessName(key);
  });
  SweepMap<UserKey, NodePointer>(&users_, now_ms, false, {});
  SweepMap<std::string, NodePointer>(&volumes_, now_ms, false, {});

  // 4: the top consumers of each kind, published in one step per metric.
  for (int kind = 0; kind < kActivityKinds; ++kind) {
    std::map<int64_t, NodePointer> candidates;
    ExportMap(volumes_, &candidates, kind, now_ms, false);
    ExportMap(users_, &candidates, kind, now_ms, false);
    ExportMap(processes_, &candidates, kind, now_ms, true);
    if (!AreMetricsEnabled()) continue;
    std::vector<std::pair<HierarchicalCounter::Labels, int64_t>> top;
    for (auto it = candidates.rbegin(); it != candidates.rend() && top.size() < kOftTopConsumers;
         ++it) {
      top.emplace_back(it->second->GetLabels(), it->first);
    }
    OftTopConsumerMetric(kind)->ReplaceAll(top);
  }

  // 5: busy children are counted afresh by every pass.
  ResetMap(open_files_);
  ResetMap(directories_);
  ResetMap(processes_);
  ResetMap(users_);
  ResetMap(volumes_);

  // 6: about once a minute every window restarts.
  if (window_start_ms_ < now_ms - kOftWindowRestartMs) {
    SampleMap(open_files_, now_ms);
    SampleMap(directories_, now_ms);
    SampleMap(processes_, now_ms);
    SampleMap(users_, now_ms);
    SampleMap(volumes_, now_ms);
    window_start_ms_ = now_ms;
  }
}

void OpenFileTableStatusPage::ResolveProcessNames() {
  const std::vector<std::string>& job_variables = OftJobVariables();
  for (const int32_t pid : process_names_.Keys()) {
    std::string name = GetProcessName(pid);
    if (name.empty()) {
      // The process has ended (or its command line cannot be read).
      process_names_.Erase(pid);
      continue;
    }
    if (name.find("updatedb") != std::string::npos) internal::oft_access_by_updatedb.Increment();
    if (internal::oft_job_id_aggregation.IsEnabled()) {
      const std::vector<std::string> values = GetProcessEnvironment(pid, job_variables);
      if (values.size() == job_variables.size()) {
        for (size_t job = 0; job < 3; ++job) {
          if (values[2 * job].empty()) continue;
          name = kOftJobPrefixes[job] + values[2 * job] + ":" + values[2 * job + 1] + "/" + name;
          break;
        }
      }
    }
    process_names_.Update(pid, std::move(name), nullptr);
  }
}

}  // namespace velmora

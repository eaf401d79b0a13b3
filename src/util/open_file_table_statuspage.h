#pragma once

// OpenFileTableStatusPage: the process-wide open-file table and its status
// page "/oft" ("Open File Table").
//
// The table records every file the mount has open (an OpenFileInfo per file
// key) and counts who does what in a tree of HierarchicalCounter nodes:
// volume, user of a volume, process of a user, directory, open file.  The
// volume layer registers opens (AddOpenFile) and re-keys them
// (RegisterNewFileId); the metadata paths count deletes, stats and
// directory reads (RecordDelete, RecordStat, RecordReaddir).  The caller's
// uid, pid and names come from the thread's current OperationContext; a
// thread without one registers its files outside the tree and counts
// nothing.  "/oft/json" lists the open files.
//
// Two timers do the rest of the work once the client object starts the
// table (Start): every 15 s an analysis pass pushes counts up the tree,
// computes rates, drops closed and idle entries, names unnamed ones and
// publishes the top consumers of each activity kind as metrics; every 7.5 s
// the display names of the processes seen are read from "/proc" (with the
// batch job they belong to).  "/oft" shows the hierarchy tables (while
// started) and one row per open file.
//
// Everyone reaches the table through GetInstance; tests make instances of
// their own.
//
// Thread safety: every operation may run on any thread at any time.  The
// five maps are striped ConcurrentHashmaps; node constructors and update
// steps run under a map's stripe lock.  Lock order: analysis_mutex_ (a whole
// analysis pass, or an HTML rendering), then a stripe lock of one map, then
// a record's mutex, then (inside PatternDetectorStatus::GetStatusJson) the
// detector's lock; the process-name cache's mutex and each node's own mutex
// are leaves.  No map operation runs while a record's mutex is held.  The
// path resolver takes the volume layer's locks, so it is called with no
// stripe held.  timer_mutex_ is never held with another lock of the table
// (but a timer's cancel waits for its running callback, which never takes
// timer_mutex_).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "base/types.h"
#include "threads/concurrent_hashmap.h"
#include "threads/lru_cache.h"
#include "threads/mutex.h"
#include "threads/timer.h"
#include "util/open_file_table_counter.h"
#include "util/open_file_table_info.h"
#include "util/status_server_page.h"

namespace velmora {

class OperationContext;

class OpenFileTableStatusPage : public StatusServerPage {
 public:
  // What the path resolver answers: the path components of a file or
  // directory from the volume root, and whether they reach the root.
  struct PathResolution {
    std::vector<std::string> components;
    bool complete = false;
  };
  // (volume key, a second id the table always passes as 0, file id).
  using PathResolver =
      std::function<PathResolution(const std::string& volume, int64_t, int64_t file_id)>;

  using NodePointer = std::shared_ptr<HierarchicalCounter>;
  using UserKey = std::pair<std::string, int32_t>;                // (volume, uid)
  using ProcessKey = std::tuple<std::string, int32_t, int32_t>;  // (volume, uid, pid)

  OpenFileTableStatusPage();
  // Cancels the timers (waiting for a run in progress) and leaves the
  // started state.
  ~OpenFileTableStatusPage() override;

  // The page whose timers run when one is started, else the page built on
  // first use.
  static OpenFileTableStatusPage* GetInstance();

  // The common style sheet plus the rule of the IO-stream table.
  std::string GetCss() const override;
  // kJson for exactly "/json", else kHtml.
  ContentType GetContentType(const std::string& sub_path) override;
  // {"files": [ then one object per open file, separated by ",", then ]}.
  std::string GetJson(const std::string& sub_path) override;
  // One file object, indented by 4.
  std::string GenerateFileJson(const OpenFileInfo& record) const REQUIRES(record.mutex());
  // The hierarchy tables (while started) and the open files.
  std::string GetHtmlBody(const std::string& sub_path) override EXCLUDES(analysis_mutex_);

  // Starts the two timers on the default timer and makes this the page
  // GetInstance returns.  A second start while started (a second client
  // object in the process) disables the analysis for good: the hierarchy
  // tables and the top-consumer metrics are then gone, and the analysis
  // timer only drops closed and idle entries.
  void Start() EXCLUDES(timer_mutex_);
  // Stops the analysis timer (shutdown, early).  Fatal when not started.
  void StopTimer() EXCLUDES(timer_mutex_);
  // Leaves the started state and stops both timers.  Fatal when not
  // started; nothing once the analysis is disabled.
  void Stop() EXCLUDES(timer_mutex_);
  // One analysis pass (the analysis timer runs it every 15 s).
  void Analyze() EXCLUDES(analysis_mutex_);
  // Reads the program name and batch job of every cached process (the
  // resolution timer runs it every 7.5 s); processes that are gone leave
  // the cache.
  void ResolveProcessNames();
  bool IsAnalysisDisabled() const { return analysis_disabled_.load(); }

  // Installs the client object's path resolution (replacing any earlier).
  void SetPathResolver(PathResolver resolver) EXCLUDES(resolver_mutex_);
  // The name resolvers of the analysis pass: the last path component of a
  // file key ("" without a resolver or components), and the directory path
  // of a directory key ("/a/b/", ".../a/b/" when not complete).  A key is
  // "<volume>:<file id>"; one without ':' or whose id is not exactly a
  // decimal number resolves to "" without asking the resolver.
  std::string ResolveFileName(const std::string& file_key) const EXCLUDES(resolver_mutex_);
  std::string ResolveDirectoryPath(const std::string& directory_key) const
      EXCLUDES(resolver_mutex_);

  // Sets the underlay file id of the open file `file_key`; an unknown key is
  // ignored.
  void RegisterUnderlay(const std::string& file_key, const std::string& underlay_file_id);
  // Ends one open of the file registered under `file_key`: its open count
  // and its ancestors' fall by 1.  An unknown key is logged at Error.
  void DeregisterOpenFile(const std::string& file_key);
  // The same for the record that closes itself: when the key no longer
  // leads to this record (it was re-keyed onto a key that had a record),
  // the record's own open is ended rather than another record's.
  void DeregisterOpenFile(const std::string& file_key, OpenFileInfo* record);

  // Finds or creates the caller's volume, user and process nodes; returns
  // the process node.  `context` must not be null (fatal).
  NodePointer EstablishHierarchy(OperationContext* context, const std::string& volume,
                                 int64_t now_ms);
  // Registers one open of the file `file_key` (its global id: volume key,
  // ":", decimal file id) and counts it as an open or a create.  `path` may
  // be null; `parent_id` is the parent directory's id, 0 when unknown.
  std::shared_ptr<OpenFileInfo> AddOpenFile(const std::string& file_key, file_id_t parent_id,
                                            const std::string* path, bool created,
                                            const std::vector<std::string>& cluster);
  // Moves the record of `old_key` (which must be registered: fatal
  // otherwise) to `new_key`, unless `new_key` has a record already.
  void RegisterNewFileId(const std::string& old_key, const std::string& new_key);
  // Count one delete, stat or directory read of the calling process.
  void RecordDelete(const std::string& volume);
  void RecordStat(const std::string& volume);
  void RecordReaddir(const std::string& volume);

  // Display names of the processes seen, by pid: the decimal pid until the
  // name resolution replaces it.
  LruCache<int32_t, std::string>& process_names() { return process_names_; }

 private:
  template <typename K, typename V>
  using Map = ConcurrentHashmap<K, V>;
  // A node that the pass found unnamed, with its key, named after the sweep.
  template <typename K>
  using Unnamed = std::vector<std::pair<NodePointer, K>>;

  // Runs the pass, and re-arms the analysis timer.
  void AnalyzePeriodically(RegisteredTimer* timer) EXCLUDES(analysis_mutex_);
  // The pass of a disabled table: drops closed and idle entries only.
  void DropIdleEntries() REQUIRES(analysis_mutex_);
  // Sweeps a map with AnalyzeEntry, then names the unnamed survivors with
  // `resolve` (none when empty), outside every stripe.
  template <typename K, typename V>
  void SweepMap(Map<K, V>* map, int64_t now_ms, bool propagate,
                const std::function<std::string(const K&)>& resolve) REQUIRES(analysis_mutex_);
  // Adds the entries of `map` whose rate of `kind` is above its busy
  // threshold to `candidates` (one node per rate); unless `unconditional`,
  // only nodes at least 31 s old without busy children.
  template <typename K>
  void ExportMap(const Map<K, NodePointer>& map, std::map<int64_t, NodePointer>* candidates,
                 int kind, int64_t now_ms, bool unconditional) const REQUIRES(analysis_mutex_);
  template <typename K, typename V>
  void ResetMap(const Map<K, V>& map) const REQUIRES(analysis_mutex_);
  template <typename K, typename V>
  void SampleMap(const Map<K, V>& map, int64_t now_ms) const REQUIRES(analysis_mutex_);
  // One hierarchy table; "" for an empty map.
  template <typename K>
  std::string RenderLevel(const std::string& title, const Map<K, NodePointer>& map) const
      REQUIRES(analysis_mutex_);
  // The process-name resolver of the pass: the cached name, "" when absent.
  std::string LookupProcessName(const ProcessKey& key);

  // The caller's volume, user and process nodes, each pinned until the
  // object goes (see HierarchicalCounter::Pin).
  class PinnedHierarchy {
   public:
    PinnedHierarchy() { held_.reserve(4); }
    ~PinnedHierarchy();
    PinnedHierarchy(const PinnedHierarchy&) = delete;
    PinnedHierarchy& operator=(const PinnedHierarchy&) = delete;
    // Pins `node` (already pinned by the caller) for this object's life.
    void Hold(NodePointer node) { held_.push_back(std::move(node)); }
    const NodePointer& process() const { return held_[2]; }

   private:
    std::vector<NodePointer> held_;
  };
  // EstablishHierarchy, with the three nodes pinned in `pinned`.
  void EstablishPinnedHierarchy(OperationContext* context, const std::string& volume,
                                int64_t now_ms, PinnedHierarchy* pinned);

  PathResolver GetPathResolver() const EXCLUDES(resolver_mutex_);
  // The resolver's answer for the volume and file id of a key; false
  // without a resolver or for a key that names no file id.
  bool ResolveKey(const std::string& key, PathResolution* resolution) const
      EXCLUDES(resolver_mutex_);
  void CountOnProcess(const std::string& volume, int kind);

  // Set by the table's start, cleared by its stop.
  static std::atomic<OpenFileTableStatusPage*> instance_;

  mutable Mutex resolver_mutex_;
  PathResolver path_resolver_ GUARDED_BY(resolver_mutex_);
  // Serialises Start, StopTimer and Stop.
  Mutex timer_mutex_;
  // Set for good by a second Start; read by the timer's pass without a lock.
  std::atomic<bool> analysis_disabled_{false};
  std::shared_ptr<RegisteredTimer> analyze_timer_ GUARDED_BY(timer_mutex_);
  std::shared_ptr<RegisteredTimer> resolve_timer_ GUARDED_BY(timer_mutex_);
  // Held by a whole analysis pass and by the HTML rendering.
  mutable Mutex analysis_mutex_;
  // Latest restart of every node's rate window (steady ms).
  int64_t window_start_ms_ GUARDED_BY(analysis_mutex_) = 0;
  ConcurrentHashmap<std::string, NodePointer> volumes_;
  ConcurrentHashmap<UserKey, NodePointer> users_;
  ConcurrentHashmap<ProcessKey, NodePointer> processes_;
  ConcurrentHashmap<std::string, NodePointer> directories_;
  ConcurrentHashmap<std::string, std::shared_ptr<OpenFileInfo>> open_files_;
  // Display names of the processes seen, by pid.
  LruCache<int32_t, std::string> process_names_;
};

}  // namespace velmora

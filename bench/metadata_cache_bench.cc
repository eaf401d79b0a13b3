// The metadata cache's pure data structures against the plain work they
// wrap, in the same run on the same data:
//
// BM_DirEntriesFind: Find by name in a complete listing of 100,000 names
// (read as answers of 1024), beside BM_DirEntriesFindBaseline, std::lower_bound
// over a sorted std::vector<std::string> of the same names, looking up the
// same sequence of names.
//
// BM_DirEntriesInsertShared: one name added to a chunk of 1,000 entries that
// a reader still holds (so the chunk is copied), beside
// BM_DirEntriesInsertSharedBaseline, a plain copy of that chunk's entries.
// To keep the listing steady the name is removed again afterwards (the
// listing's copy is unshared by then, and the name is the chunk's last, so
// that is cheap) and the reader takes the current chunk (one Find).
//
// BM_EntryGetStat: a fresh GetStatCopy hit on one entry beside
// BM_EntryGetStatBaseline, a plain copy of the same pbrpc::Stat.
//
// BM_CacheHit: GetStat and Lookup hits of the per-volume cache over 100,000
// files (1,000 directories of 100) at 1, 2 and 8 threads, beside
// BM_CacheHitBaseline, the same pbrpc::Stat copied out of a
// std::unordered_map under one std::mutex; the lookups also beside
// BM_LookupHitBaseline, the same stats under (directory, name) in such a map.
// allocs_per_hit counts heap allocations in the timed loop.
//
// BM_GetDirEntries: one batch (a chunk of 1,024) served from a cached listing
// of 100,000 names, each entry built with its cached attributes, beside
// BM_GetDirEntriesBaseline, the same pbrpc::DirectoryEntry messages copied out
// of a std::vector.  Items are entries.
//
// BM_CacheMemory: bytes of resident memory per cached file of 1,000,000
// (1,000 directories of 1,000), found by lookups, and read by listings (with
// the listings themselves); and the table's peak while 100,000 files are
// listed into a cache of max_size() 10,000 (the creation cap is twice that).
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "bench/counted_allocations.h"
#include "volume/iteration_cursor.h"
#include "volume/lowlevel_metadata_cache.h"
#include "volume/lowlevel_metadata_cache_dir_entries.h"
#include "volume/lowlevel_metadata_cache_entry.h"

namespace velmora {
namespace {

constexpr int kBenchListingNames = 100'000;
constexpr int kBenchAnswerSize = 1024;

// Names as a build tree or a photo directory has them; sorted as generated.
std::vector<std::string> BenchNames(int count) {
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    char buffer[40];
    snprintf(buffer, sizeof(buffer), "img_%07d_%s.dat", i * 3, (i % 2) != 0 ? "raw" : "jpg");
    names.push_back(buffer);
  }
  return names;
}

// The listing of `names`, read as answers of `answer_size` names, the first
// starting with ".." and ".".
void FillBenchListing(const std::vector<std::string>& names, int answer_size,
                      LowlevelMetadataCacheDirEntries* listing) {
  std::string requested;
  size_t next = 0;
  while (next < names.size()) {
    pbrpc::ReaddirResponse answer;
    if (next == 0) {
      answer.add_entries()->set_name("..");
      answer.add_entries()->set_name(".");
    }
    const size_t end = std::min(names.size(), next + static_cast<size_t>(answer_size));
    for (size_t i = next; i < end; ++i) {
      pbrpc::DirectoryEntry* entry = answer.add_entries();
      entry->set_name(names[i]);
      entry->mutable_stbuf()->set_file_id(static_cast<int64_t>(i) + 2);
    }
    if (end < names.size()) {
      answer.set_iteration_cursor(
          ToNetworkIterationCursor(IterationCursor(file_id_t(1), names[end])));
    }
    listing->UpdateDirEntries(requested, answer);
    if (end < names.size()) requested = names[end];
    next = end;
  }
}

// A fixed pseudo-random walk over the names, the same in both benchmarks.
std::vector<std::string> BenchTargets(const std::vector<std::string>& names) {
  std::vector<std::string> targets;
  uint64_t x = 88172645463325252ULL;
  for (int i = 0; i < 4096; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    targets.push_back(names[x % names.size()]);
  }
  return targets;
}

void BM_DirEntriesFindBaseline(benchmark::State& state) {
  const std::vector<std::string> names = BenchNames(kBenchListingNames);
  const std::vector<std::string> targets = BenchTargets(names);
  size_t i = 0;
  for (auto _ : state) {
    const auto it = std::lower_bound(names.begin(), names.end(), targets[i++ & 4095]);
    benchmark::DoNotOptimize(it);
  }
}
BENCHMARK(BM_DirEntriesFindBaseline);

void BM_DirEntriesFind(benchmark::State& state) {
  const std::vector<std::string> names = BenchNames(kBenchListingNames);
  const std::vector<std::string> targets = BenchTargets(names);
  LowlevelMetadataCacheDirEntries listing(false);
  FillBenchListing(names, kBenchAnswerSize, &listing);
  if (!listing.IsComplete() || listing.FindExact(targets[0]).empty()) {
    state.SkipWithError("listing not built");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    LowlevelMetadataCacheDirEntries::EntryPointer found = listing.FindExact(targets[i++ & 4095]);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_DirEntriesFind);

constexpr int kBenchChunkEntries = 1000;
constexpr int kBenchInsertChunks = 64;

void BM_DirEntriesInsertSharedBaseline(benchmark::State& state) {
  const std::vector<std::string> names = BenchNames(kBenchChunkEntries * kBenchInsertChunks);
  LowlevelMetadataCacheDirEntries listing(false);
  FillBenchListing(names, kBenchChunkEntries, &listing);
  int chunk = 0;
  for (auto _ : state) {
    const std::string& last = names[static_cast<size_t>(chunk * kBenchChunkEntries + 999)];
    const LowlevelMetadataCacheDirEntries::EntryPointer held = listing.FindExact(last);
    std::vector<CachedDirEntry> copy = held.chunk->entries;
    benchmark::DoNotOptimize(copy.data());
    chunk = (chunk + 7) % kBenchInsertChunks;
  }
}
BENCHMARK(BM_DirEntriesInsertSharedBaseline);

void BM_DirEntriesInsertShared(benchmark::State& state) {
  const std::vector<std::string> names = BenchNames(kBenchChunkEntries * kBenchInsertChunks);
  LowlevelMetadataCacheDirEntries listing(false);
  FillBenchListing(names, kBenchChunkEntries, &listing);
  std::vector<std::string> added;
  for (int c = 0; c < kBenchInsertChunks; ++c) {
    added.push_back(names[static_cast<size_t>(c * kBenchChunkEntries + 999)] + "~");
  }
  int chunk = 0;
  for (auto _ : state) {
    const std::string& last = names[static_cast<size_t>(chunk * kBenchChunkEntries + 999)];
    // The reader holds the chunk the name goes into.
    const LowlevelMetadataCacheDirEntries::EntryPointer held = listing.FindExact(last);
    listing.AddDirEntry({file_id_t(7), 0, added[static_cast<size_t>(chunk)]}, 1024);
    listing.RemoveDirEntry(added[static_cast<size_t>(chunk)]);
    benchmark::DoNotOptimize(held);
    chunk = (chunk + 7) % kBenchInsertChunks;
  }
  if (listing.chunk_count() != kBenchInsertChunks) state.SkipWithError("chunks split");
}
BENCHMARK(BM_DirEntriesInsertShared);

pbrpc::Stat BenchStat() {
  pbrpc::Stat stat;
  stat.set_file_id(4711);
  pbrpc::PosixAttributes* posix = stat.mutable_posix_attrs();
  posix->set_owner("build-user");
  posix->set_group("developers");
  posix->set_mode(0100644);
  posix->set_atime_s(1'700'000'000);
  posix->set_ctime_s(1'700'000'100);
  posix->set_mtime_s(1'700'000'100);
  posix->set_size(123'456);
  posix->set_nlinks(1);
  posix->set_block_size(131072);
  posix->set_allocated_bytes(131072);
  stat.mutable_system_attrs()->set_truncate_epoch(2);
  pbrpc::XAttr* xattr = stat.mutable_xattrs()->add_xattrs();
  xattr->set_name("user.checksum");
  xattr->set_value("0123456789abcdef");
  stat.mutable_acl();
  return stat;
}

void BM_EntryGetStatBaseline(benchmark::State& state) {
  const pbrpc::Stat stat = BenchStat();
  pbrpc::Stat out;
  for (auto _ : state) {
    out = stat;
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EntryGetStatBaseline);

void BM_EntryGetStat(benchmark::State& state) {
  LowlevelStatCacheEntry entry;
  entry.UpdateStat("volume", "build-user", "f", BenchStat(), {}, nullptr, nullptr);
  pbrpc::Stat out;
  int32_t attr_valid_s = 0;
  constexpr int64_t kHourMs = 3'600'000;
  for (auto _ : state) {
    const bool hit = entry.GetStatCopy("build-user", "volume", kHourMs, &out, {}, &attr_valid_s);
    benchmark::DoNotOptimize(hit);
    benchmark::DoNotOptimize(out);
  }
  if (!entry.GetStatCopy("build-user", "volume", kHourMs, &out, {}, &attr_valid_s)) {
    state.SkipWithError("no hit");
  }
}
BENCHMARK(BM_EntryGetStat);

// --- The per-volume cache ---

constexpr int64_t kBenchCacheTtlMs = 3'600'000;
constexpr int kBenchDirectories = 1000;
constexpr int kBenchFilesPerDirectory = 100;
constexpr int kBenchFiles = kBenchDirectories * kBenchFilesPerDirectory;
constexpr int64_t kBenchFirstFile = 1'000'000;
const char kBenchUser[] = "build-user";

int64_t BenchFileId(int i) { return kBenchFirstFile + i; }
file_id_t BenchDirectoryOf(int i) { return file_id_t(10 + i / kBenchFilesPerDirectory); }

const std::vector<std::string>& BenchFileNames() {
  static const std::vector<std::string>* names = [] {
    auto* result = new std::vector<std::string>();
    for (int i = 0; i < kBenchFiles; ++i) result->push_back("file-" + std::to_string(i) + ".o");
    return result;
  }();
  return *names;
}

pbrpc::Stat BenchFileStat(int i) {
  pbrpc::Stat stat = BenchStat();
  stat.set_file_id(BenchFileId(i));
  return stat;
}

// 100,000 files looked up by name in their directories, as `ls -l` leaves
// them; built once, shared by every thread of the benchmark.  The
// directories were looked up in the root first: their own attributes keep
// their entries (and so the names they resolved) through the cleanup pass
// that runs every 10 s.
LowlevelMetadataCache* FilledBenchCache() {
  static LowlevelMetadataCache* cache = [] {
    auto* result = new LowlevelMetadataCache("bench-volume", 1'000'000, kBenchCacheTtlMs);
    for (int d = 0; d < kBenchDirectories; ++d) {
      pbrpc::Stat directory = BenchStat();
      directory.set_file_id(BenchDirectoryOf(d * kBenchFilesPerDirectory).Get());
      directory.mutable_posix_attrs()->set_mode(040755);
      result->StoreStatAndLink(kBenchUser, "", 0, file_id_t(directory.file_id()), file_id_t(1),
                               "dir-" + std::to_string(d), directory, {});
    }
    for (int i = 0; i < kBenchFiles; ++i) {
      result->StoreStatAndLink(kBenchUser, "", 0, file_id_t(BenchFileId(i)), BenchDirectoryOf(i),
                               BenchFileNames()[static_cast<size_t>(i)], BenchFileStat(i), {});
    }
    return result;
  }();
  return cache;
}

struct BenchLockedStats {
  std::mutex mutex;
  std::unordered_map<int64_t, pbrpc::Stat> stats;
};

BenchLockedStats* FilledBenchLockedStats() {
  static BenchLockedStats* map = [] {
    auto* result = new BenchLockedStats();
    for (int i = 0; i < kBenchFiles; ++i) result->stats[BenchFileId(i)] = BenchFileStat(i);
    return result;
  }();
  return map;
}

// A thread's pseudo-random walk over the files.
struct BenchFileWalk {
  explicit BenchFileWalk(const benchmark::State& state)
      : x(0x9E3779B97F4A7C15ULL * static_cast<uint64_t>(state.thread_index() + 1)) {}
  int Next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<int>(x % kBenchFiles);
  }
  uint64_t x;
};

enum class BenchHit { kGetStat, kLookup };

void BM_CacheHit(benchmark::State& state, BenchHit kind) {
  LowlevelMetadataCache* cache = FilledBenchCache();
  const std::vector<std::string>& names = BenchFileNames();
  BenchFileWalk walk(state);
  pbrpc::Stat out;
  int32_t valid_s = 0;
  int64_t misses = 0;
  // Warm the output message so that the loop measures the steady state.
  cache->GetStat(kBenchUser, "", 0, file_id_t(BenchFileId(0)), &out, {}, &valid_s, nullptr);
  const int64_t allocations_before = bench_support::HeapAllocations();
  for (auto _ : state) {
    const int i = walk.Next();
    bool hit;
    if (kind == BenchHit::kGetStat) {
      hit = cache->GetStat(kBenchUser, "", 0, file_id_t(BenchFileId(i)), &out, {}, &valid_s,
                           nullptr);
    } else {
      hit = cache->Lookup(kBenchUser, "", 0, BenchDirectoryOf(i), names[static_cast<size_t>(i)],
                          &out, {}, &valid_s);
    }
    misses += hit ? 0 : 1;
    benchmark::DoNotOptimize(out);
  }
  if (state.thread_index() == 0) {
    state.counters["allocs_per_hit"] = benchmark::Counter(
        static_cast<double>(bench_support::HeapAllocations() - allocations_before) /
        static_cast<double>(std::max<int64_t>(1, state.iterations())));
  }
  if (misses != 0) state.SkipWithError("misses");
  state.SetItemsProcessed(state.iterations());
}

void BM_CacheHitBaseline(benchmark::State& state) {
  BenchLockedStats* map = FilledBenchLockedStats();
  BenchFileWalk walk(state);
  pbrpc::Stat out = BenchStat();
  for (auto _ : state) {
    const int64_t id = BenchFileId(walk.Next());
    {
      std::lock_guard<std::mutex> lock(map->mutex);
      const auto it = map->stats.find(id);
      if (it != map->stats.end()) out = it->second;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

// The like-for-like baseline of a lookup: the same stats under (directory,
// name) in a plain map under one mutex, found without building a key.
struct BenchNameKey {
  int64_t directory;
  std::string name;
};
struct BenchNameKeyView {
  int64_t directory;
  std::string_view name;
};
struct BenchNameKeyHash {
  using is_transparent = void;
  size_t operator()(const BenchNameKeyView& key) const {
    return std::hash<std::string_view>{}(key.name) ^
           (static_cast<size_t>(key.directory) * 0x9E3779B97F4A7C15ULL);
  }
  size_t operator()(const BenchNameKey& key) const {
    return (*this)(BenchNameKeyView{key.directory, key.name});
  }
};
struct BenchNameKeyEqual {
  using is_transparent = void;
  static BenchNameKeyView View(const BenchNameKey& key) { return {key.directory, key.name}; }
  static BenchNameKeyView View(const BenchNameKeyView& key) { return key; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return View(a).directory == View(b).directory && View(a).name == View(b).name;
  }
};

struct BenchLockedNames {
  std::mutex mutex;
  std::unordered_map<BenchNameKey, pbrpc::Stat, BenchNameKeyHash, BenchNameKeyEqual> stats;
};

BenchLockedNames* FilledBenchLockedNames() {
  static BenchLockedNames* map = [] {
    auto* result = new BenchLockedNames();
    for (int i = 0; i < kBenchFiles; ++i) {
      result->stats[{BenchDirectoryOf(i).Get(), BenchFileNames()[static_cast<size_t>(i)]}] =
          BenchFileStat(i);
    }
    return result;
  }();
  return map;
}

void BM_LookupHitBaseline(benchmark::State& state) {
  BenchLockedNames* map = FilledBenchLockedNames();
  const std::vector<std::string>& names = BenchFileNames();
  BenchFileWalk walk(state);
  pbrpc::Stat out = BenchStat();
  for (auto _ : state) {
    const int i = walk.Next();
    {
      std::lock_guard<std::mutex> lock(map->mutex);
      const auto it = map->stats.find(
          BenchNameKeyView{BenchDirectoryOf(i).Get(), names[static_cast<size_t>(i)]});
      if (it != map->stats.end()) out = it->second;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_CacheHitBaseline)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK(BM_LookupHitBaseline)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_CacheHit, GetStat, BenchHit::kGetStat)
    ->Threads(1)
    ->Threads(2)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_CacheHit, Lookup, BenchHit::kLookup)
    ->Threads(1)
    ->Threads(2)
    ->Threads(8)
    ->UseRealTime();

constexpr int kBenchListedFiles = 100'000;
constexpr int kBenchBatch = 1024;
constexpr file_id_t kBenchListedDirectory{7};

// A readdir answer of `count` names from `first`, with attributes as a
// listing without extended attributes and ACLs carries them.
pbrpc::ReaddirResponse BenchListingAnswer(const std::vector<std::string>& names, size_t first,
                                          size_t count, int64_t first_id, file_id_t directory) {
  pbrpc::ReaddirResponse answer;
  const size_t end = std::min(names.size(), first + count);
  for (size_t i = first; i < end; ++i) {
    pbrpc::DirectoryEntry* entry = answer.add_entries();
    entry->set_name(names[i]);
    pbrpc::Stat* stat = entry->mutable_stbuf();
    *stat = BenchStat();
    stat->clear_xattrs();
    stat->clear_acl();
    stat->set_file_id(first_id + static_cast<int64_t>(i));
  }
  if (end < names.size()) {
    answer.set_iteration_cursor(ToNetworkIterationCursor(IterationCursor(directory, names[end])));
  }
  answer.set_entry_order(pbrpc::ORDER_UNSIGNED);
  return answer;
}

// Lists `names` into the cache as a readdir of answers of `batch` would.
void BenchListDirectory(LowlevelMetadataCache* cache, file_id_t directory,
                        const std::vector<std::string>& names, size_t batch, int64_t first_id,
                        const std::function<void()>& after_each = nullptr) {
  std::string requested;
  for (size_t first = 0; first < names.size(); first += batch) {
    const pbrpc::ReaddirResponse answer =
        BenchListingAnswer(names, first, batch, first_id, directory);
    cache->UpdateDirEntriesAndFillResult(kBenchUser, 0, directory, requested, answer,
                                         std::nullopt, {.exclude_xattrs = true, .exclude_acl = true},
                                         {});
    if (first + batch < names.size()) requested = names[first + batch];
    if (after_each) after_each();
  }
}

constexpr LowlevelMetadataCache::StatFilter kBenchAttrsOnly{.exclude_xattrs = true,
                                                            .exclude_acl = true};

const std::vector<std::string>& BenchListedNames() {
  static const auto* names = new std::vector<std::string>(BenchNames(kBenchListedFiles));
  return *names;
}

// The listed directory, built once for every run of the benchmark.
LowlevelMetadataCache* ListedBenchCache() {
  static LowlevelMetadataCache* cache = [] {
    auto* result = new LowlevelMetadataCache("bench-listing", 1'000'000, kBenchCacheTtlMs);
    BenchListDirectory(result, kBenchListedDirectory, BenchListedNames(), kBenchBatch,
                       kBenchFirstFile);
    return result;
  }();
  return cache;
}

void BM_GetDirEntries(benchmark::State& state) {
  const std::vector<std::string>& names = BenchListedNames();
  LowlevelMetadataCache& cache = *ListedBenchCache();
  int64_t entries = 0;
  int64_t name_bytes = 0;
  size_t chunk = 0;
  std::string next;
  const size_t chunks = names.size() / kBenchBatch;
  for (auto _ : state) {
    const std::string& start = names[(chunk * 37 % chunks) * kBenchBatch];
    ++chunk;
    const bool served = cache.GetDirEntries(
        kBenchUser, 0, kBenchListedDirectory, kBenchAttrsOnly, start, &next,
        [&](const pbrpc::DirectoryEntry& entry, int64_t, int64_t, bool, const std::string&) {
          ++entries;
          name_bytes += static_cast<int64_t>(entry.name().size()) + entry.stbuf().file_id();
          return true;
        });
    if (!served) {
      state.SkipWithError("listing not served");
      return;
    }
  }
  benchmark::DoNotOptimize(name_bytes);
  state.counters["entries_per_batch"] =
      static_cast<double>(entries) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.SetItemsProcessed(entries);
}
BENCHMARK(BM_GetDirEntries);

// The same listing's messages in a vector, built once.
const std::vector<pbrpc::DirectoryEntry>& ListedBenchEntries() {
  static const std::vector<pbrpc::DirectoryEntry>* stored = [] {
    const std::vector<std::string>& names = BenchListedNames();
    auto* result = new std::vector<pbrpc::DirectoryEntry>();
    result->reserve(names.size());
    for (size_t first = 0; first < names.size(); first += kBenchBatch) {
      pbrpc::ReaddirResponse answer = BenchListingAnswer(names, first, kBenchBatch,
                                                         kBenchFirstFile, kBenchListedDirectory);
      for (pbrpc::DirectoryEntry& entry : *answer.mutable_entries()) {
        result->push_back(std::move(entry));
      }
    }
    return result;
  }();
  return *stored;
}

void BM_GetDirEntriesBaseline(benchmark::State& state) {
  const std::vector<std::string>& names = BenchListedNames();
  const std::vector<pbrpc::DirectoryEntry>& stored = ListedBenchEntries();
  int64_t entries = 0;
  int64_t name_bytes = 0;
  size_t chunk = 0;
  const size_t chunks = names.size() / kBenchBatch;
  pbrpc::DirectoryEntry out;
  for (auto _ : state) {
    const size_t first = (chunk * 37 % chunks) * kBenchBatch;
    ++chunk;
    for (size_t i = first; i < first + kBenchBatch; ++i) {
      out = stored[i];
      ++entries;
      name_bytes += static_cast<int64_t>(out.name().size()) + out.stbuf().file_id();
    }
  }
  benchmark::DoNotOptimize(name_bytes);
  state.SetItemsProcessed(entries);
}
BENCHMARK(BM_GetDirEntriesBaseline);

int64_t BenchResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size_pages = 0;
  int64_t resident_pages = 0;
  statm >> size_pages >> resident_pages;
  return resident_pages * static_cast<int64_t>(sysconf(_SC_PAGESIZE));
}

// Resident bytes per file of 1,000,000 files cached in a fresh cache by
// `fill` (which gets the cache, the directory number and its names).
double BenchBytesPerFile(
    const std::function<void(LowlevelMetadataCache*, int, const std::vector<std::string>&)>& fill) {
  constexpr int kMemoryDirectories = 1000;
  constexpr int kMemoryFilesPerDirectory = 1000;
  const std::vector<std::string> names = BenchNames(kMemoryFilesPerDirectory);
  malloc_trim(0);
  auto cache = std::make_unique<LowlevelMetadataCache>("bench-memory", 2'000'000,
                                                       kBenchCacheTtlMs);
  const int64_t before = BenchResidentBytes();
  for (int d = 0; d < kMemoryDirectories; ++d) fill(cache.get(), d, names);
  const int64_t files = int64_t{kMemoryDirectories} * kMemoryFilesPerDirectory;
  if (cache->size() < files) return -1;
  return static_cast<double>(BenchResidentBytes() - before) / static_cast<double>(files);
}

void BM_CacheMemory(benchmark::State& state) {
  for (auto _ : state) {
    // Files found by lookups: attributes, name and parent link.
    const double looked_up = BenchBytesPerFile(
        [](LowlevelMetadataCache* cache, int d, const std::vector<std::string>& names) {
          pbrpc::Stat stat = BenchStat();
          stat.clear_xattrs();
          stat.clear_acl();
          for (size_t i = 0; i < names.size(); ++i) {
            const int64_t id = kBenchFirstFile + int64_t{d} * 1000 + static_cast<int64_t>(i);
            stat.set_file_id(id);
            cache->StoreStatAndLink(kBenchUser, "", 0, file_id_t(id), file_id_t(100 + d),
                                    names[i], stat, {.skip_xattrs = true, .skip_acl = true});
          }
        });
    // Files read by listings: the same, and each name in its directory's
    // cached listing.
    const double listed = BenchBytesPerFile(
        [](LowlevelMetadataCache* cache, int d, const std::vector<std::string>& names) {
          BenchListDirectory(cache, file_id_t(100 + d), names, 1000,
                             kBenchFirstFile + int64_t{d} * 1000);
        });
    if (looked_up < 0 || listed < 0) state.SkipWithError("not every file cached");
    // A small cache under a listing of 100,000 names at full speed.
    int64_t peak = 0;
    {
      LowlevelMetadataCache small("bench-small", 10'000, kBenchCacheTtlMs);
      const std::vector<std::string> many = BenchNames(kBenchListedFiles);
      BenchListDirectory(&small, kBenchListedDirectory, many, kBenchBatch, kBenchFirstFile,
                         [&] { peak = std::max(peak, small.size()); });
    }
    state.counters["bytes_per_entry"] = looked_up;
    state.counters["bytes_per_listed_entry"] = listed;
    state.counters["peak_entries"] = static_cast<double>(peak);
    state.counters["creation_cap"] = 20'000;
  }
}
BENCHMARK(BM_CacheMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora

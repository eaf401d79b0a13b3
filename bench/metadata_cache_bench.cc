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
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "volume/iteration_cursor.h"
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

}  // namespace
}  // namespace velmora

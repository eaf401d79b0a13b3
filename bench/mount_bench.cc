// A mounted file system measured from outside with system calls, for
// comparing mount.velmora with a raw FUSE file system (scripts/bench mount
// runs both):
//   - sequential 1 MiB writes and reads of MOUNT_BENCH_BYTES (1 GiB), with
//     O_DIRECT and buffered (a buffered read first drops the file's pages,
//     so that it reaches the file system);
//   - create, stat and unlink of MOUNT_BENCH_FILES (10,000) empty files; the
//     stat twice: a second pass through the same mount with its default
//     timeouts (warm), and a pass through MOUNT_BENCH_UNCACHED_DIR, a
//     second mount of the same files whose kernel entry and attribute
//     timeouts are zero, so that every stat reaches its daemon (its
//     untimed warm-up lists the directory, then stats every file).
// MOUNT_BENCH_DIR names the directory to measure in.  The benchmarks depend
// on each other (reads read what the writes wrote; stats and unlinks use
// the created files): run them in their order, unfiltered.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/system_call_bench.h"

namespace {

using velmora::bench_support::AlignedRequestBuffer;
using velmora::bench_support::Env;
constexpr size_t kRequest = velmora::bench_support::kRequestBytes;

int64_t Bytes() { return std::atoll(Env("MOUNT_BENCH_BYTES", "1073741824").c_str()); }
int Files() { return std::atoi(Env("MOUNT_BENCH_FILES", "10000").c_str()); }

std::string Path(const std::string& name, const std::string& dir = Env("MOUNT_BENCH_DIR")) { return dir + "/" + name; }

void SequentialWrite(benchmark::State& state) {
  const bool direct = state.range(0) != 0;
  const std::string path = Path(direct ? "stream-direct" : "stream-buffered");
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | (direct ? O_DIRECT : 0), 0644);
    if (fd < 0) {
      state.SkipWithError(("open: " + std::string(std::strerror(errno))).c_str());
      return;
    }
    for (int64_t done = 0; done < Bytes(); done += kRequest) {
      if (::pwrite(fd, AlignedRequestBuffer(), kRequest, done) != static_cast<ssize_t>(kRequest)) {
        state.SkipWithError(("write: " + std::string(std::strerror(errno))).c_str());
        break;
      }
    }
    // The data reached the file system, not only the page cache.
    ::fsync(fd);
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * Bytes());
}

void SequentialRead(benchmark::State& state) {
  const bool direct = state.range(0) != 0;
  const std::string path = Path(direct ? "stream-direct" : "stream-buffered");
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | (direct ? O_DIRECT : 0));
    if (fd < 0) {
      state.SkipWithError(("open: " + std::string(std::strerror(errno))).c_str());
      return;
    }
    if (!direct) ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    for (int64_t done = 0; done < Bytes(); done += kRequest) {
      if (::pread(fd, AlignedRequestBuffer(), kRequest, done) != static_cast<ssize_t>(kRequest)) {
        state.SkipWithError(("read: " + std::string(std::strerror(errno))).c_str());
        break;
      }
    }
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * Bytes());
}

std::string FileName(int i) { return "files/f" + std::to_string(i); }

void Create(benchmark::State& state) {
  ::mkdir(Path("files").c_str(), 0755);
  for (auto _ : state) {
    for (int i = 0; i < Files(); ++i) {
      const int fd = ::open(Path(FileName(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0) {
        state.SkipWithError(("create: " + std::string(std::strerror(errno))).c_str());
        return;
      }
      ::close(fd);
    }
  }
  state.SetItemsProcessed(state.iterations() * Files());
}

void StatAll(benchmark::State& state, const std::string& dir) {
  struct stat st {};
  for (int i = 0; i < Files(); ++i) {
    if (::stat(Path(FileName(i), dir).c_str(), &st) != 0) {
      state.SkipWithError(("stat: " + std::string(std::strerror(errno))).c_str());
      return;
    }
  }
}

void ListDirectory(const std::string& path) {
  if (DIR* directory = ::opendir(path.c_str()); directory != nullptr) {
    while (::readdir(directory) != nullptr) {
    }
    ::closedir(directory);
  }
}

// arg 0: the warm pass through the measured mount; 1: the pass through the
// mount with zero kernel timeouts.
void Stat(benchmark::State& state) {
  const std::string dir = state.range(0) == 0 ? Env("MOUNT_BENCH_DIR") : Env("MOUNT_BENCH_UNCACHED_DIR");
  if (dir.empty()) {
    state.SkipWithError("no MOUNT_BENCH_UNCACHED_DIR");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    // The first pass warms what the measured one finds.  Through the second
    // mount it lists the directory first: a client keeps the names it
    // looked up one by one for only about a hundred children of a
    // directory, and answers the others from a cached listing.
    if (state.range(0) != 0) ListDirectory(Path("files", dir));
    StatAll(state, dir);
    state.ResumeTiming();
    StatAll(state, dir);
  }
  state.SetItemsProcessed(state.iterations() * Files());
}

void Unlink(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < Files(); ++i) {
      if (::unlink(Path(FileName(i)).c_str()) != 0) {
        state.SkipWithError(("unlink: " + std::string(std::strerror(errno))).c_str());
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * Files());
  ::rmdir(Path("files").c_str());
  ::unlink(Path("stream-direct").c_str());
  ::unlink(Path("stream-buffered").c_str());
}

BENCHMARK(SequentialWrite)->ArgName("direct")->Arg(1)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SequentialRead)->ArgName("direct")->Arg(1)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Create)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Stat)->ArgName("uncached")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Unlink)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

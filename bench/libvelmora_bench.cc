// The C file-access interface against a mount.velmora mount of the same
// volume, in one run (scripts/libvelmora-bench sets both up on the test
// cluster): the same workloads through the interface's calls and through
// system calls on the mount:
//   - create, one 4 KiB write and close of LIBVELMORA_BENCH_FILES (2,000)
//     new files;
//   - sequential 1 MiB writes (then fsync) and reads of
//     LIBVELMORA_BENCH_BYTES (1 GiB); the mount's read drops the file's
//     pages first, so that it reaches the file system;
//   - small calls from 1 and 16 threads, each on handles of its own: the
//     check every handle call makes (a closed or made-up handle answers
//     EBADF) is shared by all threads.  telldir is that check and one
//     field read; a read of no bytes adds the call's operation context.
//     Items are calls; on n processors 16 threads should make about n
//     times the calls of one.
// LIBVELMORA_BENCH_REGISTRY is the registry, LIBVELMORA_BENCH_VOLUME the
// volume and LIBVELMORA_BENCH_MOUNT where it is mounted.  The interface
// saves the FUSE crossings: it should be at least as fast.  Reads read what
// the writes wrote: run the benchmarks in their order, unfiltered.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/system_call_bench.h"

#include "libvelmora/libvelmora.h"

namespace {

using velmora::bench_support::AlignedRequestBuffer;
using velmora::bench_support::Env;
constexpr size_t kRequest = velmora::bench_support::kRequestBytes;
constexpr size_t kSmallFile = 4096;

int64_t Bytes() { return std::atoll(Env("LIBVELMORA_BENCH_BYTES", "1073741824").c_str()); }
int Files() { return std::atoi(Env("LIBVELMORA_BENCH_FILES", "2000").c_str()); }

// Arg 0: through the interface, 1: through the mount.  Each has its own
// names, in the same volume.
std::string PathOf(bool mount, const std::string& name) {
  if (mount) return Env("LIBVELMORA_BENCH_MOUNT") + "/mount-" + name;
  return "/" + Env("LIBVELMORA_BENCH_VOLUME") + "/interface-" + name;
}

void Fail(benchmark::State& state, const char* what) {
  state.SkipWithError((std::string(what) + ": " + std::strerror(errno)).c_str());
}

void CreateWriteClose(benchmark::State& state) {
  const bool mount = state.range(0) != 0;
  const std::string dir = PathOf(mount, "files");
  if (mount ? ::mkdir(dir.c_str(), 0755) : velmora_mkdir(dir.c_str(), 0755)) {
    if (errno != EEXIST) return Fail(state, "mkdir");
  }
  int round = 0;
  for (auto _ : state) {
    for (int i = 0; i < Files(); ++i) {
      const std::string path = dir + "/r" + std::to_string(round) + "-" + std::to_string(i);
      if (mount) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) return Fail(state, "create");
        if (::write(fd, AlignedRequestBuffer(), kSmallFile) != static_cast<ssize_t>(kSmallFile)) return Fail(state, "write");
        if (::close(fd) != 0) return Fail(state, "close");
      } else {
        velmora_fh* fh = velmora_open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fh == nullptr) return Fail(state, "create");
        if (velmora_write(fh, AlignedRequestBuffer(), 0, kSmallFile, false) != static_cast<ssize_t>(kSmallFile)) {
          return Fail(state, "write");
        }
        if (velmora_close(fh) != 0) return Fail(state, "close");
      }
    }
    ++round;
  }
  state.SetItemsProcessed(state.iterations() * Files());
}

void SequentialWrite(benchmark::State& state) {
  const bool mount = state.range(0) != 0;
  const std::string path = PathOf(mount, "stream");
  for (auto _ : state) {
    if (mount) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) return Fail(state, "open");
      for (int64_t done = 0; done < Bytes(); done += kRequest) {
        if (::pwrite(fd, AlignedRequestBuffer(), kRequest, done) != static_cast<ssize_t>(kRequest)) return Fail(state, "write");
      }
      // The data reached the file system, not only the page cache.
      ::fsync(fd);
      ::close(fd);
    } else {
      velmora_fh* fh = velmora_create(path.c_str(), 0644);
      if (fh == nullptr) return Fail(state, "open");
      for (int64_t done = 0; done < Bytes(); done += kRequest) {
        if (velmora_write(fh, AlignedRequestBuffer(), done, kRequest, false) != static_cast<ssize_t>(kRequest)) {
          return Fail(state, "write");
        }
      }
      velmora_fsync(fh);
      velmora_close(fh);
    }
  }
  state.SetBytesProcessed(state.iterations() * Bytes());
}

void SequentialRead(benchmark::State& state) {
  const bool mount = state.range(0) != 0;
  const std::string path = PathOf(mount, "stream");
  for (auto _ : state) {
    if (mount) {
      const int fd = ::open(path.c_str(), O_RDONLY);
      if (fd < 0) return Fail(state, "open");
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      for (int64_t done = 0; done < Bytes(); done += kRequest) {
        if (::pread(fd, AlignedRequestBuffer(), kRequest, done) != static_cast<ssize_t>(kRequest)) return Fail(state, "read");
      }
      ::close(fd);
    } else {
      velmora_fh* fh = velmora_open(path.c_str(), O_RDONLY, 0);
      if (fh == nullptr) return Fail(state, "open");
      for (int64_t done = 0; done < Bytes(); done += kRequest) {
        if (velmora_read(fh, AlignedRequestBuffer(), done, kRequest) != static_cast<ssize_t>(kRequest)) return Fail(state, "read");
      }
      velmora_close(fh);
    }
  }
  state.SetBytesProcessed(state.iterations() * Bytes());
}

// The calling thread's own file, made on first use, open for reading; and
// the volume's root, open as a directory.
struct OwnHandles {
  velmora_fh* file = nullptr;
  velmora_dh* directory = nullptr;
  ~OwnHandles() {
    if (file != nullptr) velmora_close(file);
    if (directory != nullptr) velmora_closedir(directory);
  }
};

// False (the benchmark skipped with the failure) when one cannot be had.
bool OpenOwnHandles(benchmark::State& state, OwnHandles* handles) {
  const std::string path = PathOf(false, "handles-" + std::to_string(state.thread_index()));
  velmora_fh* made = velmora_open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  const char* failed = made == nullptr || velmora_close(made) != 0 ? "create" : nullptr;
  if (failed == nullptr) {
    handles->file = velmora_open(path.c_str(), O_RDONLY, 0);
    if (handles->file == nullptr) failed = "open";
  }
  if (failed == nullptr) {
    handles->directory = velmora_opendir(("/" + Env("LIBVELMORA_BENCH_VOLUME")).c_str());
    if (handles->directory == nullptr) failed = "opendir";
  }
  if (failed != nullptr) Fail(state, failed);
  return failed == nullptr;
}

void TellDir(benchmark::State& state) {
  OwnHandles handles;
  if (!OpenOwnHandles(state, &handles)) return;
  for (auto _ : state) benchmark::DoNotOptimize(velmora_telldir(handles.directory));
  state.SetItemsProcessed(state.iterations());
}

void EmptyRead(benchmark::State& state) {
  OwnHandles handles;
  if (!OpenOwnHandles(state, &handles)) return;
  char byte = 0;
  for (auto _ : state) {
    if (velmora_read(handles.file, &byte, 0, 0) != 0) return Fail(state, "read");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(CreateWriteClose)->ArgName("mount")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SequentialWrite)->ArgName("mount")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SequentialRead)->ArgName("mount")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(TellDir)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(EmptyRead)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (velmora_create_adapter(Env("LIBVELMORA_BENCH_REGISTRY").c_str()) != 0) {
    std::fprintf(stderr, "libvelmora_bench: the adapter could not be created: %s\n", std::strerror(errno));
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return velmora_destroy_adapter() == 0 ? 0 : 1;
}

// parco against the usual ways of copying a tree, timed by hand: one run per
// tool and round, a fresh destination for every run, the destination's file
// system synced inside the timed region, the tools interleaved within each
// round.  The figures are medians over the rounds; the closing note gives,
// per file system, the min and median of the per-round ratios of parco's
// defaults to cp -a and to parallel -j8.
//
// The tree: PARCO_BENCH_DIRS (1000) directories of PARCO_BENCH_FILES (100)
// files of 4 KiB, and two files of PARCO_BENCH_BIG_BYTES (1 GiB) beside them.
// File systems: tmpfs, and ext4 on a loop device with direct I/O (its image
// in memory as well), unmounted and mounted again before each timed run so
// that the source is read cold (without dropping the machine's caches).  PARCO_BENCH_ROUNDS (5) rounds.
// Needs root (mounts); the parco program is PARCO_BENCH_PROGRAM, else the one
// of this build.
//
//   scripts/bench parco_bench
//
// On a shared machine the rounds can be run one call at a time over trees
// made once (the results are kept in the work directory):
//
//   parco_bench setup WORK            # mounts, loop device, the two trees
//   parco_bench round WORK tmpfs|ext4 # one round on one file system
//   parco_bench report WORK           # medians and per-round ratios
//   parco_bench teardown WORK

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string Env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// Runs a command (no shell unless asked for); its status.
int Run(const std::vector<std::string>& command, bool quiet = true) {
  std::vector<char*> argv;
  for (const std::string& arg : command) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "cannot run %s: %s\n", argv[0], std::strerror(spawned));
    return 127;
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int Shell(const std::string& script) { return Run({"/bin/sh", "-c", script}); }

// What to undo when the program ends early: mounts, the loop device, the
// work directory.
struct Cleanup {
  std::vector<std::string> mounts;
  std::string loop;
  std::string work;
} cleanup;

void CleanUp() {
  for (auto it = cleanup.mounts.rbegin(); it != cleanup.mounts.rend(); ++it) {
    umount2(it->c_str(), MNT_DETACH);
  }
  cleanup.mounts.clear();
  if (!cleanup.loop.empty()) {
    Run({"losetup", "-d", cleanup.loop});
    cleanup.loop.clear();
  }
  if (!cleanup.work.empty()) {
    Run({"rm", "-rf", "--one-file-system", cleanup.work});
    cleanup.work.clear();
  }
}

void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "parco_bench: %s failed\n", what.c_str());
    std::exit(1);
  }
}

void WriteFile(const std::string& path, const std::vector<char>& block, int64_t bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Check(fd >= 0, "create " + path);
  for (int64_t done = 0; done < bytes;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(bytes - done, block.size()));
    Check(write(fd, block.data(), n) == static_cast<ssize_t>(n), "write " + path);
    done += static_cast<int64_t>(n);
  }
  close(fd);
}

void MakeTree(const std::string& root) {
  const int dirs = std::atoi(Env("PARCO_BENCH_DIRS", "1000").c_str());
  const int files = std::atoi(Env("PARCO_BENCH_FILES", "100").c_str());
  const int64_t big = std::atoll(Env("PARCO_BENCH_BIG_BYTES", "1073741824").c_str());
  std::vector<char> block(8 << 20);
  for (size_t i = 0; i < block.size(); ++i) {
    block[i] = static_cast<char>(i * 2654435761u >> 24);
  }
  Check(mkdir(root.c_str(), 0755) == 0, "mkdir " + root);
  const std::vector<char> small(block.begin(), block.begin() + 4096);
  for (int d = 0; d < dirs; ++d) {
    const std::string dir = root + "/d" + std::to_string(d);
    Check(mkdir(dir.c_str(), 0755) == 0, "mkdir " + dir);
    for (int f = 0; f < files; ++f) {
      WriteFile(dir + "/f" + std::to_string(f), small, 4096);
    }
  }
  WriteFile(root + "/big0", block, big);
  WriteFile(root + "/big1", block, big);
}

void SyncFileSystem(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
  Check(fd >= 0 && syncfs(fd) == 0, "syncfs " + path);
  close(fd);
}

struct FileSystem {
  std::string name;
  std::string mount_point;
  std::string device;  // empty for tmpfs
  void Remount() const {
    if (device.empty()) {
      return;
    }
    Check(umount(mount_point.c_str()) == 0, "umount " + mount_point);
    Check(mount(device.c_str(), mount_point.c_str(), "ext4", 0, nullptr) == 0,
          "mount " + device);
  }
};

struct Tool {
  std::string name;
  // The command for (source tree, destination directory).
  std::vector<std::string> (*command)(const std::string& parco, const std::string& source,
                                      const std::string& destination);
};

std::vector<std::string> ParcoDefaults(const std::string& parco, const std::string& s,
                                       const std::string& d) {
  return {parco, "-q", s, d};
}
std::vector<std::string> ParcoEight(const std::string& parco, const std::string& s,
                                    const std::string& d) {
  return {parco, "-q", "-t", "8", s, d};
}
std::vector<std::string> CpA(const std::string&, const std::string& s, const std::string& d) {
  return {"cp", "-a", s, d};
}
std::vector<std::string> ParallelCp(const std::string&, const std::string& s,
                                    const std::string& d) {
  // One cp -a per entry of the source root, eight at a time.
  const std::string target = d + "/" + std::filesystem::path(s).filename().string();
  return {"/bin/sh", "-c",
          "mkdir -p '" + target + "' && cd '" + s + "' && ls -A | parallel --will-cite -j8 cp -a {} '" +
              target + "/'"};
}
std::vector<std::string> RsyncA(const std::string&, const std::string& s, const std::string& d) {
  return {"rsync", "-a", s, d};
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One timed run: the command, then the destination's file system synced.
double TimedRun(const FileSystem& fs, const std::vector<std::string>& command,
                const std::string& destination) {
  fs.Remount();
  const auto start = std::chrono::steady_clock::now();
  const int status = Run(command);
  SyncFileSystem(destination);
  const auto end = std::chrono::steady_clock::now();
  if (status != 0) {
    std::fprintf(stderr, "parco_bench: %s exited with %d\n", command[0].c_str(), status);
  }
  return std::chrono::duration<double>(end - start).count();
}

void Clear(const std::string& destination) {
  Shell("rm -rf '" + destination + "'");
  mkdir(destination.c_str(), 0755);
}


const std::vector<Tool>& Tools() {
  static const std::vector<Tool> tools = {{"parco (defaults)", ParcoDefaults},
                                          {"parco -t 8", ParcoEight},
                                          {"cp -a", CpA},
                                          {"parallel -j8 cp -a", ParallelCp},
                                          {"rsync -a", RsyncA}};
  return tools;
}
constexpr const char* kParcoRerun = "parco (defaults), up-to-date rerun";
constexpr const char* kRsyncRerun = "rsync -a, up-to-date rerun";

int64_t BigBytes() { return std::atoll(Env("PARCO_BENCH_BIG_BYTES", "1073741824").c_str()); }

std::string ReadWord(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  in >> word;
  return word;
}

// The two file systems below `work`: tmpfs at work/tmpfs, ext4 on the
// loop device named in work/loop at work/ext4.
std::vector<FileSystem> FileSystems(const std::string& work) {
  return {{"tmpfs", work + "/tmpfs", ""},
          {"ext4 (loop, direct I/O)", work + "/ext4", ReadWord(work + "/loop")}};
}

void SetUp(const std::string& work, bool remember) {
  const int64_t big = BigBytes();
  const std::string tmpfs = work + "/tmpfs";
  mkdir(tmpfs.c_str(), 0755);
  const std::string tmpfs_size = "size=" + std::to_string((2 * big + (1LL << 30)) * 2 + (1LL << 30));
  Check(mount("tmpfs", tmpfs.c_str(), "tmpfs", 0, tmpfs_size.c_str()) == 0, "mount tmpfs");
  if (remember) {
    cleanup.mounts.push_back(tmpfs);
  }
  // The loop device's image lies in memory too: an image on the machine's
  // disk made every remount and sync of the rounds throttle all other
  // writers of that disk.
  const std::string images = work + "/images";
  mkdir(images.c_str(), 0755);
  const int64_t image_bytes = (2 * big + (1LL << 30)) * 2 + (2LL << 30);
  const std::string images_size = "size=" + std::to_string(image_bytes + (64LL << 20));
  Check(mount("tmpfs", images.c_str(), "tmpfs", 0, images_size.c_str()) == 0, "mount tmpfs");
  if (remember) {
    cleanup.mounts.push_back(images);
  }
  const std::string image = images + "/ext4.img";
  const std::string ext4 = work + "/ext4";
  mkdir(ext4.c_str(), 0755);
  Check(Shell("truncate -s " + std::to_string(image_bytes) + " '" + image +
              "' && mkfs.ext4 -q -F '" + image + "'") == 0,
        "mkfs.ext4");
  Check(Shell("losetup --direct-io=on --find --show '" + image + "' > '" + work + "/loop'") == 0,
        "losetup");
  const std::string loop = ReadWord(work + "/loop");
  Check(!loop.empty(), "read loop device");
  if (remember) {
    cleanup.loop = loop;
  }
  Check(mount(loop.c_str(), ext4.c_str(), "ext4", 0, nullptr) == 0, "mount ext4");
  if (remember) {
    cleanup.mounts.push_back(ext4);
  }
  for (const FileSystem& fs : FileSystems(work)) {
    mkdir((fs.mount_point + "/src").c_str(), 0755);
    MakeTree(fs.mount_point + "/src/tree");
    SyncFileSystem(fs.mount_point + "/src");
  }
}

void TearDown(const std::string& work) {
  const std::string loop = ReadWord(work + "/loop");
  umount2((work + "/ext4").c_str(), MNT_DETACH);
  umount2((work + "/tmpfs").c_str(), MNT_DETACH);
  if (!loop.empty()) {
    Run({"losetup", "-d", loop});
  }
  umount2((work + "/images").c_str(), MNT_DETACH);
  Run({"rm", "-rf", "--one-file-system", work});
}

// One round of every tool on one file system, appended to `results` as
// lines of file system, tool and seconds, tab-separated.
void RunRound(const std::string& parco, const FileSystem& fs, int round,
              const std::string& results) {
  const std::string source = fs.mount_point + "/src/tree";
  const std::string destination = fs.mount_point + "/dst";
  std::ofstream out(results, std::ios::app);
  // One untimed copy first: the first run of a round would otherwise pay
  // for reclaiming the memory its destination needs, which the machine's
  // caches take between rounds.
  Clear(destination);
  Run(ParcoDefaults(parco, source, destination));
  SyncFileSystem(destination);
  std::printf("  %s round %d:", fs.name.c_str(), round);
  // Each round starts with the next tool, so that none is always first
  // (after the previous run's destination was freed, say).
  const std::vector<Tool>& tools = Tools();
  for (size_t i = 0; i < tools.size(); ++i) {
    const Tool& tool = tools[(i + static_cast<size_t>(round - 1)) % tools.size()];
    Clear(destination);
    SyncFileSystem(destination);
    const double s = TimedRun(fs, tool.command(parco, source, destination), destination);
    out << fs.name << '\t' << tool.name << '\t' << s << '\n';
    std::printf(" %s %.2f s;", tool.name.c_str(), s);
    // Up-to-date reruns over the copies just made.
    const char* rerun = tool.name == "parco (defaults)" ? kParcoRerun
                        : tool.name == "rsync -a"       ? kRsyncRerun
                                                        : nullptr;
    if (rerun != nullptr) {
      const double again = TimedRun(
          fs, tool.name == "rsync -a" ? RsyncA(parco, source, destination)
                                      : ParcoDefaults(parco, source, destination),
          destination);
      out << fs.name << '\t' << rerun << '\t' << again << '\n';
      std::printf(" (rerun %.2f s);", again);
    }
    out.flush();
    std::fflush(stdout);
  }
  std::printf("\n");
  Clear(destination);
}

// Medians per tool and the min and median of the per-round ratios, from
// the results file (rounds in the order of their lines).
void Report(const std::string& results) {
  std::ifstream in(results);
  std::map<std::string, std::map<std::string, std::vector<double>>> seconds;
  std::vector<std::string> order;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string fs, tool, value;
    if (!std::getline(fields, fs, '\t') || !std::getline(fields, tool, '\t') ||
        !std::getline(fields, value)) {
      continue;
    }
    if (seconds.find(fs) == seconds.end()) {
      order.push_back(fs);
    }
    seconds[fs][tool].push_back(std::atof(value.c_str()));
  }
  std::string closing;
  for (const std::string& fs : order) {
    auto& by_tool = seconds[fs];
    std::printf("%s, medians of %zu rounds:\n", fs.c_str(), by_tool["cp -a"].size());
    for (const Tool& tool : Tools()) {
      std::printf("  %-36s %8.2f s\n", tool.name.c_str(), Median(by_tool[tool.name]));
    }
    for (const char* rerun : {kParcoRerun, kRsyncRerun}) {
      std::printf("  %-36s %8.2f s\n", rerun, Median(by_tool[rerun]));
    }
    std::vector<double> to_cp;
    std::vector<double> to_parallel;
    const auto& parco = by_tool["parco (defaults)"];
    for (size_t i = 0; i < parco.size() && i < by_tool["cp -a"].size() &&
                       i < by_tool["parallel -j8 cp -a"].size();
         ++i) {
      to_cp.push_back(parco[i] / by_tool["cp -a"][i]);
      to_parallel.push_back(parco[i] / by_tool["parallel -j8 cp -a"][i]);
    }
    if (to_cp.empty()) {
      continue;
    }
    char line[512];
    std::snprintf(line, sizeof(line),
                  "%s: parco/cp -a min %.2f median %.2f (bar 0.50), parco/parallel -j8 min %.2f "
                  "median %.2f (bar 1.00)\n",
                  fs.c_str(), *std::min_element(to_cp.begin(), to_cp.end()), Median(to_cp),
                  *std::min_element(to_parallel.begin(), to_parallel.end()), Median(to_parallel));
    closing += line;
  }
  std::printf("Per-round ratios (%ld cores):\n%s", sysconf(_SC_NPROCESSORS_ONLN), closing.c_str());
}

void PrintTree(int rounds) {
  std::printf("parco_bench: %d rounds, %ld cores, tree of %s dirs x %s files of 4 KiB + 2 x %s bytes\n",
              rounds, sysconf(_SC_NPROCESSORS_ONLN), Env("PARCO_BENCH_DIRS", "1000").c_str(),
              Env("PARCO_BENCH_FILES", "100").c_str(), std::to_string(BigBytes()).c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::printf("parco_bench: skipped (it mounts file systems: run as root)\n");
    return 0;
  }
  const std::string parco = Env("PARCO_BENCH_PROGRAM", VELMORA_PARCO_PROGRAM);
  const std::string phase = argc > 1 ? argv[1] : "";
  if (!phase.empty()) {
    if (argc < 3) {
      std::fprintf(stderr, "usage: parco_bench [setup|round|report|teardown WORK [tmpfs|ext4]]\n");
      return 2;
    }
    const std::string work = argv[2];
    const std::string results = work + "/results";
    if (phase == "setup") {
      mkdir(work.c_str(), 0755);
      SetUp(work, /*remember=*/false);
      PrintTree(0);
    } else if (phase == "round") {
      const std::string which = argc > 3 ? argv[3] : "";
      std::ifstream count(results);
      int round = 1;
      for (std::string line; std::getline(count, line);) {
        round += line.find("\tcp -a\t") != std::string::npos &&
                         line.starts_with(which == "ext4" ? "ext4" : "tmpfs")
                     ? 1
                     : 0;
      }
      for (const FileSystem& fs : FileSystems(work)) {
        if (which.empty() || fs.name.starts_with(which)) {
          RunRound(parco, fs, round, results);
        }
      }
    } else if (phase == "report") {
      Report(results);
    } else if (phase == "teardown") {
      TearDown(work);
    } else {
      std::fprintf(stderr, "parco_bench: unknown phase %s\n", phase.c_str());
      return 2;
    }
    return 0;
  }

  const int rounds = std::max(1, std::atoi(Env("PARCO_BENCH_ROUNDS", "5").c_str()));
  char pattern[] = "/tmp/velmora-parco-bench-XXXXXX";
  const std::string work = mkdtemp(pattern);
  cleanup.work = work;
  std::atexit(CleanUp);
  SetUp(work, /*remember=*/true);
  PrintTree(rounds);
  for (int round = 1; round <= rounds; ++round) {
    for (const FileSystem& fs : FileSystems(work)) {
      RunRound(parco, fs, round, work + "/results");
    }
  }
  Report(work + "/results");
  CleanUp();
  return 0;
}

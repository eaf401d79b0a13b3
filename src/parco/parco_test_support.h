#pragma once

// Helpers of the parco tests: small trees on disk, the program run as a
// child (optionally as another user, or with standard error on a
// pseudo-terminal), and the engine run in this process with its output
// captured.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include <grp.h>
#include <gtest/gtest.h>

namespace velmora::parco_test {

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Standard error without the client library's own log lines ("[ W | ..."),
// which library mode may write before parco's own lines.
inline std::string WithoutLogLines(const std::string& text) {
  std::string kept;
  for (const std::string& line : Lines(text)) {
    if (!line.starts_with("[ ")) {
      kept += line + "\n";
    }
  }
  return kept;
}

inline std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines = Lines(text);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Gives every entry below `root` (and `root`) one old modification time,
// so that a copy made now differs from it in whole seconds.
inline void MakeOld(const std::string& root) {
  const struct timespec times[2] = {{1'500'000'000, 0}, {1'500'000'000, 250}};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(
           root, std::filesystem::directory_options::skip_permission_denied)) {
    utimensat(AT_FDCWD, entry.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  utimensat(AT_FDCWD, root.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// A fresh directory, mode 0755 so that another user can reach what is
// below it, removed at the end.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "parco-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
    chmod(path_.c_str(), 0755);
  }
  ~ScratchDirectory() {
    // Entries made unreadable by a test must be removable again.
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      if (!it->is_symlink()) {
        chmod(it->path().c_str(), 0700);
      }
    }
    std::filesystem::remove_all(path_, error);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct ProgramRun {
  std::string out;
  // Standard error: from its pipe, or from the pseudo-terminal.
  std::string err;
  int status = -1;
};

struct RunSettings {
  // Run as this user and group (with no supplementary groups) when not -1.
  int uid = -1;
  // The most processes and threads that user may have (RLIMIT_NPROC), when
  // not -1; it binds only a user without root rights.
  int max_processes = -1;
  // Standard error on a pseudo-terminal that this process reads.
  bool stderr_on_terminal = false;
  // Variables ("NAME=value") the program gets besides this process's.
  std::vector<std::string> environment;
  // The largest file the program may write (RLIMIT_FSIZE), when not -1;
  // a write beyond it fails with EFBIG (SIGXFSZ is ignored).
  long file_size_limit = -1;
};

// Runs the parco program with `args` and collects all it writes; bounded
// by the test's time limit.
inline ProgramRun RunProgram(const std::vector<std::string>& args, RunSettings settings = {}) {
  int out_pipe[2];
  int err_pipe[2];
  EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
  int terminal_master = -1;
  int terminal_slave = -1;
  if (settings.stderr_on_terminal) {
    EXPECT_EQ(openpty(&terminal_master, &terminal_slave, nullptr, nullptr, nullptr), 0);
  }
  std::vector<std::string> argv_storage{VELMORA_PARCO_PROGRAM};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_storage) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  // Made before the fork: the child of a process with threads makes only
  // system calls.
  // The settings' variables come first, so that they win over the same
  // names in this process's environment.
  std::vector<char*> envp;
  for (std::string& variable : settings.environment) envp.push_back(variable.data());
  for (char** variable = environ; *variable != nullptr; ++variable) envp.push_back(*variable);
  envp.push_back(nullptr);

  const pid_t child = fork();
  if (child == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(settings.stderr_on_terminal ? terminal_slave : err_pipe[1], STDERR_FILENO);
    // The program is opened before the user changes: the build tree may lie
    // below a directory that the other user cannot search (a home, a 0700
    // temporary directory).
    const int program = open(argv[0], O_RDONLY | O_CLOEXEC);
    if (program < 0) {
      _exit(127);
    }
    if (settings.max_processes != -1) {
      const rlimit limit{static_cast<rlim_t>(settings.max_processes),
                         static_cast<rlim_t>(settings.max_processes)};
      if (setrlimit(RLIMIT_NPROC, &limit) != 0) {
        _exit(121);
      }
    }
    if (settings.file_size_limit != -1) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      const rlimit limit{static_cast<rlim_t>(settings.file_size_limit),
                         static_cast<rlim_t>(settings.file_size_limit)};
      if (sigaction(SIGXFSZ, &ignore, nullptr) != 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        _exit(122);
      }
    }
    if (settings.uid != -1) {
      const gid_t gid = static_cast<gid_t>(settings.uid);
      if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
          setresuid(settings.uid, settings.uid, settings.uid) != 0) {
        _exit(120);
      }
    }
    fexecve(program, argv.data(), envp.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (terminal_slave >= 0) {
    close(terminal_slave);
  }
  ProgramRun run;
  std::vector<std::pair<int, std::string*>> sources{{out_pipe[0], &run.out}};
  if (settings.stderr_on_terminal) {
    sources.emplace_back(terminal_master, &run.err);
    close(err_pipe[0]);
  } else {
    sources.emplace_back(err_pipe[0], &run.err);
  }
  while (!sources.empty()) {
    std::vector<pollfd> fds;
    for (const auto& source : sources) {
      fds.push_back({source.first, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), 60'000) <= 0) {
      ADD_FAILURE() << "parco wrote nothing for a minute";
      kill(child, SIGKILL);
      break;
    }
    for (size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents == 0) {
        continue;
      }
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof(buffer));
      if (got > 0) {
        sources[i].second->append(buffer, static_cast<size_t>(got));
      } else {
        // End of a pipe, or EIO once the terminal's last writer is gone.
        close(fds[i].fd);
        sources.erase(sources.begin() + static_cast<long>(i));
      }
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// A tmpfs of its own at `path` (an empty directory) for one test, with
// mount options such as "size=1m" or "nr_inodes=8"; root only (mounted()
// says whether it is there).  Unmounted when destroyed, so it must be
// destroyed before the directory it lies in is removed.
class TmpfsMount {
 public:
  TmpfsMount(std::string path, const std::string& options) : path_(std::move(path)) {
    mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~TmpfsMount() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return mounted_; }
  // Changes its limits; false when the kernel refuses them.
  bool Remount(const std::string& options) {
    return mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV,
                 options.c_str()) == 0;
  }

 private:
  std::string path_;
  bool mounted_ = false;
};

// The names below `directory` (recursively, relative to it) that end in
// `suffix`: the temporary entries a run left behind, and any others.
inline std::vector<std::string> NamesEndingIn(const std::string& directory,
                                              const std::string& suffix) {
  std::vector<std::string> names;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(directory, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(suffix)) {
      names.push_back(it->path().lexically_relative(directory).string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace velmora::parco_test

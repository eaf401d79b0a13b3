// mount.velmora as its users run it: against velmora-testcluster, in the
// foreground and in the background, through mount(8), with its signals and
// after a crash.  Every test has a cluster and a mount directory of its own
// and leaves nothing mounted.

#include <dirent.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fuse_crash_abort.h"
#include "tests/support/object_store_double.h"
#include "tests/support/wait_until.h"

extern char** environ;

namespace velmora {
namespace {

using testing::HasSubstr;

constexpr char kMountProgram[] = VELMORA_MOUNT_PROGRAM;
constexpr char kNoPlacement[] = "--disable_process_placement=1";
constexpr char kClusterProgram[] = VELMORA_TESTCLUSTER_PROGRAM;
constexpr char kDumpInfoProgram[] = VELMORA_DUMPINFO_PROGRAM;
// A stand-in for libnuma whose nodes the environment describes.
constexpr char kTestNumaLibrary[] = VELMORA_TEST_NUMA_LIBRARY;
// Preloaded, it makes the program's end hang after main has returned.
constexpr char kExitHangLibrary[] = VELMORA_TEST_EXIT_HANG_LIBRARY;
// Crash handling in this (development) build, off by default.
constexpr char kCrashHandlingSwitch[] = "VELMORA_CRASH_HANDLING_IN_TRUNK_BUILD=1";
constexpr auto kProgramTimeout = std::chrono::seconds(90);

// Whether thread `tid` of this process sleeps in the kernel waiting for a
// FUSE request's answer (its wait channel names the FUSE request wait).
bool WaitsInFuseRequest(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/wchan");
  std::string wchan;
  std::getline(in, wchan);
  return wchan.find("request_wait_answer") != std::string::npos || wchan.find("fuse") != std::string::npos;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Starts `argv` with its standard output and error in `output` (appended)
// and `environment` added to ours.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& output,
            const std::vector<std::string>& environment = {}) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings(environment);
  for (char** entry = environ; *entry != nullptr; ++entry) env_strings.emplace_back(*entry);
  std::vector<char*> env;
  for (const std::string& entry : env_strings) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0) << argv[0];
  return spawned == 0 ? pid : -1;
}

// The exit status of `pid` (128 + the signal for a signal), or nullopt when
// it still runs after `timeout` (it is killed then).
std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds timeout = kProgramTimeout) {
  int status = 0;
  const bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return std::nullopt;
  }
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

bool IsMounted(const std::string& directory) {
  return ReadFile("/proc/self/mounts").find(" " + directory + " fuse.velmora ") != std::string::npos;
}

// velmora-testcluster with one storage device and the volume "vol", and
// `extra` arguments.
class TestClusterProcess {
 public:
  explicit TestClusterProcess(const std::string& output, const std::vector<std::string>& extra = {})
      : output_(output) {
    std::vector<std::string> argv = {kClusterProgram, "--storage-devices", "1", "--volume", "vol"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_ = Spawn(argv, output_);
    WaitUntil([&] { return ReadFile(output_).find("volume vol uuid") != std::string::npos; });
    std::istringstream lines(ReadFile(output_));
    std::string word;
    while (lines >> word) {
      if (word == "registry") {
        lines >> registry_;
        break;
      }
    }
  }
  ~TestClusterProcess() {
    if (pid_ > 0) {
      // A frozen cluster takes its SIGTERM once it runs again.
      kill(pid_, SIGCONT);
      kill(pid_, SIGTERM);
      WaitExit(pid_);
    }
  }
  // "HOST:PORT", empty when the cluster did not start.
  const std::string& registry() const { return registry_; }
  // Ends the cluster at once, as a lost network or a crash would.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    WaitExit(pid_);
    pid_ = -1;
  }
  // Stops the cluster where it is (SIGSTOP): connections stay open and
  // nothing is answered, as a cluster that hangs leaves them.  Returns once
  // every thread of the cluster has stopped: the signal wakes one thread,
  // which stops the others only once it runs, and until then on a busy
  // machine the others still answer calls, so a call sent at once could
  // succeed and wait for nothing.
  void Freeze() {
    if (pid_ <= 0) return;
    ASSERT_EQ(kill(pid_, SIGSTOP), 0) << strerror(errno);
    int status = 0;
    pid_t waited;
    do {
      waited = waitpid(pid_, &status, WUNTRACED);
    } while (waited < 0 && errno == EINTR);
    ASSERT_EQ(waited, pid_) << strerror(errno);
    if (!WIFSTOPPED(status)) {
      pid_ = -1;  // Ended (and reaped) instead.
      FAIL() << "the cluster ended instead of stopping, status " << status;
    }
  }

 private:
  const std::string output_;
  pid_t pid_ = -1;
  std::string registry_;
};

// A TCP relay in front of the registry that stops relaying, in both
// directions and on every connection, once the client has sent `pattern`:
// the bytes that hold it are never delivered and the connections stay open,
// as a registry that stops answering in the middle of a call leaves them.
class FreezingRelay {
 public:
  FreezingRelay(const std::string& target, std::string pattern) : pattern_(std::move(pattern)) {
    const size_t colon = target.rfind(':');
    target_host_ = target.substr(0, colon);
    target_port_ = target.substr(colon + 1);
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), size), 0) << strerror(errno);
    EXPECT_EQ(listen(listener_, 16), 0);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    EXPECT_EQ(pipe2(stop_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { Run(); });
  }
  ~FreezingRelay() {
    (void)!write(stop_[1], "s", 1);
    thread_.join();
    close(stop_[0]);
    close(stop_[1]);
    close(listener_);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  bool frozen() const { return frozen_.load(); }

 private:
  struct Pair {
    int client;
    int server;
    std::string tail;  // the client's last bytes, for a pattern across reads
  };

  int ConnectToTarget() const {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(target_host_.c_str(), target_port_.c_str(), &hints, &found) != 0) return -1;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = connect(fd, found->ai_addr, found->ai_addrlen) == 0;
    freeaddrinfo(found);
    if (!connected) close(fd);
    return connected ? fd : -1;
  }

  static bool Relay(int from, int to, char* buffer, size_t size) {
    const ssize_t got = read(from, buffer, size);
    if (got <= 0) return false;
    for (ssize_t done = 0; done < got;) {
      const ssize_t sent = send(to, buffer + done, static_cast<size_t>(got - done), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      done += sent;
    }
    return true;
  }

  void Run() {
    std::vector<Pair> pairs;
    std::vector<char> buffer(1 << 16);
    for (;;) {
      std::vector<pollfd> fds{{stop_[0], POLLIN, 0}};
      if (!frozen_) {
        fds.push_back({listener_, POLLIN, 0});
        for (const Pair& pair : pairs) {
          fds.push_back({pair.client, POLLIN, 0});
          fds.push_back({pair.server, POLLIN, 0});
        }
      }
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) break;
      if (frozen_) continue;
      std::vector<bool> ended(pairs.size(), false);
      for (size_t i = 0; i < pairs.size() && !frozen_; ++i) {
        Pair& pair = pairs[i];
        if (fds[2 + 2 * i].revents != 0) {
          const ssize_t got = read(pair.client, buffer.data(), buffer.size());
          if (got <= 0) {
            ended[i] = true;
            continue;
          }
          pair.tail.append(buffer.data(), static_cast<size_t>(got));
          if (pair.tail.find(pattern_) != std::string::npos) {
            frozen_ = true;
            break;
          }
          if (pair.tail.size() > pattern_.size()) pair.tail.erase(0, pair.tail.size() - pattern_.size());
          if (send(pair.server, buffer.data(), static_cast<size_t>(got), MSG_NOSIGNAL) != got) ended[i] = true;
        }
        if (fds[3 + 2 * i].revents != 0 && !Relay(pair.server, pair.client, buffer.data(), buffer.size())) {
          ended[i] = true;
        }
      }
      for (size_t i = pairs.size(); i-- > 0;) {
        if (!ended[i] || frozen_) continue;
        close(pairs[i].client);
        close(pairs[i].server);
        pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
      }
      if (!frozen_ && (fds[1].revents & POLLIN) != 0) {
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const int server = client >= 0 ? ConnectToTarget() : -1;
        if (server >= 0) {
          pairs.push_back({client, server, {}});
        } else if (client >= 0) {
          close(client);
        }
      }
    }
    for (const Pair& pair : pairs) {
      close(pair.client);
      close(pair.server);
    }
  }

  const std::string pattern_;
  std::string target_host_;
  std::string target_port_;
  int listener_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<bool> frozen_{false};
  std::thread thread_;
};

// A FUSE file system of one directory in which one file is created and
// written, its loop on a thread of its own.  Until Release, each request of
// the held kind (the file's create, or its writes) is left unanswered, so
// that its caller waits in the kernel as on a disk that stalls; Release
// answers them and every later one.  It keeps what the file was given.
class StallingFileSystem {
 public:
  enum class Held { kWrites, kCreate };

  StallingFileSystem(const std::string& mount_point, Held held)
      : mount_point_(mount_point), held_kind_(held) {
    fuse_lowlevel_ops operations{};
    operations.lookup = &Lookup;
    operations.getattr = &GetAttr;
    operations.create = &Create;
    operations.write = &Write;
    operations.readdir = &ReadDir;
    operations.flush = &Done;
    operations.release = &Done;
    std::vector<std::string> arguments = {"held-writes", "-o", "fsname=held-writes"};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    session_ = fuse_session_new(&args, &operations, sizeof(operations), this);
    fuse_opt_free_args(&args);
    mounted_ = session_ != nullptr && fuse_session_mount(session_, mount_point_.c_str()) == 0;
    if (mounted_) crash_abort_ = std::make_unique<testing_support::CrashAbortsFuseConnection>(mount_point_);
    if (mounted_) loop_ = std::thread([this] { fuse_session_loop(session_); });
  }
  ~StallingFileSystem() {
    Release();
    if (session_ == nullptr) return;
    fuse_session_exit(session_);
    // Forced: the loop's read ends whatever still holds the mount.
    if (mounted_) umount2(mount_point_.c_str(), MNT_FORCE | MNT_DETACH);
    if (loop_.joinable()) loop_.join();
    if (mounted_) fuse_session_unmount(session_);
    fuse_session_destroy(session_);
  }

  bool mounted() const { return mounted_; }
  // Answers the held requests, and every later one at once.
  void Release() {
    std::vector<HeldWrite> waiting;
    std::optional<HeldCreate> create;
    fuse_entry_param entry{};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = false;
      waiting.swap(waiting_);
      for (const HeldWrite& write : waiting) Store(write.offset, write.bytes);
      create.swap(held_create_);
      if (create) {
        name_ = create->name;
        entry = Entry();
      }
    }
    if (create) fuse_reply_create(create->request, &entry, &create->file);
    for (const HeldWrite& write : waiting) fuse_reply_write(write.request, write.bytes.size());
  }
  // Requests of the held kind received, answered or not.
  int held_kind_requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_kind_ == Held::kWrites ? writes_ : creates_;
  }
  // Waits until a request of the held kind has come, for at most `timeout`:
  // the process that makes it (a crashed daemon's copier) may be scheduled
  // late on a busy machine, after its parent has ended.
  bool WaitForHeldKindRequest(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] {
      return (held_kind_ == Held::kWrites ? writes_ : creates_) >= 1;
    });
  }
  std::string name() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return name_;
  }
  std::string contents() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return contents_;
  }

 private:
  static constexpr fuse_ino_t kFile = 2;
  struct HeldWrite {
    fuse_req_t request;
    std::string bytes;
    off_t offset;
  };
  struct HeldCreate {
    fuse_req_t request;
    std::string name;
    fuse_file_info file;
  };

  static StallingFileSystem* Self(fuse_req_t request) {
    return static_cast<StallingFileSystem*>(fuse_req_userdata(request));
  }
  void Store(off_t offset, const std::string& bytes) {
    const size_t end = static_cast<size_t>(offset) + bytes.size();
    if (contents_.size() < end) contents_.resize(end);
    contents_.replace(static_cast<size_t>(offset), bytes.size(), bytes);
  }
  struct stat Attributes(fuse_ino_t inode) const {
    struct stat attributes {};
    attributes.st_ino = inode;
    attributes.st_mode = inode == kFile ? S_IFREG | 0600 : S_IFDIR | 0700;
    attributes.st_nlink = inode == kFile ? 1 : 2;
    attributes.st_size = inode == kFile ? static_cast<off_t>(contents_.size()) : 0;
    return attributes;
  }
  fuse_entry_param Entry() const {
    fuse_entry_param entry{};
    entry.ino = kFile;
    entry.attr = Attributes(kFile);
    return entry;
  }

  static void Lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
    StallingFileSystem* self = Self(request);
    std::unique_lock<std::mutex> lock(self->mutex_);
    if (parent != FUSE_ROOT_ID || self->name_.empty() || self->name_ != name) {
      lock.unlock();
      fuse_reply_err(request, ENOENT);
      return;
    }
    const fuse_entry_param entry = self->Entry();
    lock.unlock();
    fuse_reply_entry(request, &entry);
  }
  static void GetAttr(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
    StallingFileSystem* self = Self(request);
    std::unique_lock<std::mutex> lock(self->mutex_);
    const struct stat attributes = self->Attributes(inode);
    lock.unlock();
    fuse_reply_attr(request, &attributes, 0);
  }
  static void Create(fuse_req_t request, fuse_ino_t, const char* name, mode_t, fuse_file_info* file) {
    StallingFileSystem* self = Self(request);
    std::unique_lock<std::mutex> lock(self->mutex_);
    ++self->creates_;
    self->arrived_.notify_all();
    if (!self->name_.empty() || self->held_create_) {
      lock.unlock();
      fuse_reply_err(request, ENOSPC);  // one file only
      return;
    }
    if (self->held_ && self->held_kind_ == Held::kCreate) {
      self->held_create_ = HeldCreate{request, name, *file};
      return;
    }
    self->name_ = name;
    const fuse_entry_param entry = self->Entry();
    lock.unlock();
    fuse_reply_create(request, &entry, file);
  }
  static void Write(fuse_req_t request, fuse_ino_t, const char* bytes, size_t size, off_t offset,
                    fuse_file_info*) {
    StallingFileSystem* self = Self(request);
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      ++self->writes_;
      self->arrived_.notify_all();
      if (self->held_ && self->held_kind_ == Held::kWrites) {
        self->waiting_.push_back({request, std::string(bytes, size), offset});
        return;
      }
      self->Store(offset, std::string(bytes, size));
    }
    fuse_reply_write(request, size);
  }
  static void ReadDir(fuse_req_t request, fuse_ino_t, size_t, off_t, fuse_file_info*) {
    fuse_reply_buf(request, nullptr, 0);
  }
  static void Done(fuse_req_t request, fuse_ino_t, fuse_file_info*) { fuse_reply_err(request, 0); }

  const std::string mount_point_;
  const Held held_kind_;
  fuse_session* session_ = nullptr;
  bool mounted_ = false;
  // A crash while mounted aborts the connection rather than hanging.
  std::unique_ptr<testing_support::CrashAbortsFuseConnection> crash_abort_;
  std::thread loop_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  bool held_ = true;
  std::vector<HeldWrite> waiting_;
  std::optional<HeldCreate> held_create_;
  int writes_ = 0;
  int creates_ = 0;
  std::string name_;
  std::string contents_;
};

class MountProgramTest : public testing::Test {
 protected:
  MountProgramTest() {
    // In memory where the host has it: a dump, a log line or the cluster's
    // data written to a disk's file system waits behind other writers' data
    // (a journal commit of a busy disk took longer than a dump's limit).
    const std::filesystem::path memory = "/dev/shm";
    std::error_code no_memory;
    const std::filesystem::path base = std::filesystem::is_directory(memory, no_memory)
                                           ? memory
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / "velmora-mount-XXXXXX").string();
    scratch_ = mkdtemp(pattern.data());
    mount_dir_ = scratch_ + "/mnt";
    std::filesystem::create_directory(mount_dir_);
    log_file_ = scratch_ + "/client.log";
    cluster_.emplace(scratch_ + "/cluster.out");
  }

  void SetUp() override { ASSERT_FALSE(cluster_->registry().empty()) << ReadFile(scratch_ + "/cluster.out"); }

  ~MountProgramTest() override {
    for (int attempt = 0; attempt < 3 && IsMounted(mount_dir_); ++attempt) {
      umount2(mount_dir_.c_str(), attempt == 0 ? 0 : MNT_DETACH);
    }
    for (pid_t pid : daemons_) {
      if (!WaitExit(pid, std::chrono::seconds(20))) {
        ADD_FAILURE() << "daemon " << pid << " did not end after the unmount";
      }
    }
    // Daemons gone to the background (not our children) are ended too, while
    // the cluster still runs: one still starting up would otherwise wait on a
    // cluster that is gone, with nobody left to end it.
    EndBackgroundDaemons();
    EXPECT_FALSE(IsMounted(mount_dir_)) << "a mount is left behind";
    if (IsMounted(mount_dir_)) umount2(mount_dir_.c_str(), MNT_DETACH);
    cluster_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
  }

  std::string VolumeUrl(const std::string& volume = "vol") const { return cluster_->registry() + "/" + volume; }

  // The program's arguments: the volume, the mount point, a log file, then
  // `extra`.  Placement stays off (it would pin the daemon to cores outside
  // the ones the test run was given) unless `extra` sets it up.
  std::vector<std::string> MountArguments(const std::vector<std::string>& extra,
                                          const std::string& volume = "vol") const {
    std::vector<std::string> argv = {kMountProgram, VolumeUrl(volume), mount_dir_,
                                     "--log-level=INFO", "--log-file-path=" + log_file_};
    const bool placed = std::any_of(extra.begin(), extra.end(), [](const std::string& arg) {
      return arg.starts_with("--process_placement") || arg.starts_with("--numa_node");
    });
    if (!placed) argv.push_back(kNoPlacement);
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  struct Run {
    std::optional<int> status;
    std::string output;
  };
  // Runs a command to its end: its status and what it printed.
  Run RunToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {}) {
    const std::string output = scratch_ + "/run-" + std::to_string(runs_++) + ".out";
    const pid_t pid = Spawn(argv, output, environment);
    Run run;
    run.status = pid > 0 ? WaitExit(pid) : std::nullopt;
    run.output = ReadFile(output);
    return run;
  }

  // Starts the program in the foreground and waits until it is mounted.
  pid_t StartForeground(const std::vector<std::string>& environment = {},
                        const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments = {"-f"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const pid_t pid = Spawn(MountArguments(arguments), scratch_ + "/daemon.out", environment);
    daemons_.push_back(pid);
    const bool mounted = WaitUntil([&] { return IsMounted(mount_dir_) || waitpid(pid, nullptr, WNOHANG) == pid; },
                                   kProgramTimeout);
    EXPECT_TRUE(mounted && IsMounted(mount_dir_)) << ReadFile(scratch_ + "/daemon.out") << ReadFile(log_file_);
    return pid;
  }

  std::string Path(const std::string& name) const { return mount_dir_ + "/" + name; }

  // Every mount program running on this test's mount directory (its own, by
  // mkdtemp), also those that went to the background: by their command lines.
  std::vector<pid_t> DaemonsOnTheMountDirectory() const {
    std::vector<pid_t> found;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::vector<std::string> args;
      std::istringstream cmdline(ReadFile(entry.path().string() + "/cmdline"));
      for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
      // Through mount(8) the program runs under the name of its link.
      if (args.size() > 2 && args[0].ends_with("mount.velmora") &&
          std::find(args.begin(), args.end(), mount_dir_) != args.end()) {
        found.push_back(static_cast<pid_t>(std::stol(name)));
      }
    }
    return found;
  }

  // Sends SIGTERM to every daemon still running on the mount directory and
  // waits for each to end: at any point of its start-up or its session, a
  // daemon ends promptly on SIGTERM.  A daemon that does not is a failure
  // (and is killed).
  void EndBackgroundDaemons() {
    for (const pid_t pid : DaemonsOnTheMountDirectory()) {
      // A descriptor of the process itself: no other process that reuses
      // the number is signalled.
      const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
      if (process < 0) continue;  // it has just ended
      syscall(SYS_pidfd_send_signal, process, SIGTERM, nullptr, 0);
      pollfd ended{.fd = process, .events = POLLIN, .revents = 0};
      if (poll(&ended, 1, 20'000) != 1) {
        ADD_FAILURE() << "daemon " << pid << " did not end within 20 s of SIGTERM";
        syscall(SYS_pidfd_send_signal, process, SIGKILL, nullptr, 0);
        poll(&ended, 1, 5'000);
      }
      close(process);
    }
  }

  // Crashes a daemon whose dump directory is on a file system that holds
  // the `held` requests, and checks that it ends on time and that its dump
  // is written whole once they are answered.
  void CrashOnStallingDumpDisk(StallingFileSystem::Held held);

  std::string scratch_;
  std::string mount_dir_;
  std::string log_file_;
  std::optional<TestClusterProcess> cluster_;
  // Foreground daemons: each must have ended when the test is over.
  std::vector<pid_t> daemons_;
  int runs_ = 0;
};

std::vector<std::string> ListDirectory(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST_F(MountProgramTest, AVolumeMountsAndServesFilesUntilUnmounted) {
  const pid_t daemon = StartForeground();
  {
    std::ofstream out(Path("hello.txt"));
    out << "hello, velmora";
  }
  EXPECT_EQ(ReadFile(Path("hello.txt")), "hello, velmora");
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  std::ofstream(Path("dir/inner")) << "x";
  EXPECT_THAT(ListDirectory(mount_dir_), testing::UnorderedElementsAre("hello.txt", "dir"));
  EXPECT_THAT(ListDirectory(Path("dir")), testing::ElementsAre("inner"));
  ASSERT_EQ(unlink(Path("hello.txt").c_str()), 0);
  EXPECT_THAT(ListDirectory(mount_dir_), testing::ElementsAre("dir"));

  const Run unmount = RunToEnd({"fusermount3", "-u", mount_dir_});
  EXPECT_EQ(unmount.status, 0) << unmount.output;
  EXPECT_EQ(WaitExit(daemon), 0);
  daemons_.clear();
  EXPECT_FALSE(IsMounted(mount_dir_));
  EXPECT_THAT(ReadFile(log_file_), HasSubstr("Mountpoint terminating"));
}

// Whatever hangs once main has returned (here the exit code of a preloaded
// library, which never returns) holds the program no longer than
// --exit_timeout_ms: it ends with the status main returned, and says so on
// standard error and, for a daemon, in its log.
TEST_F(MountProgramTest, AnEndThatHangsAfterMainEndsOnTimeWithMainsStatus) {
  // The sanitizers' runtime would otherwise refuse a library loaded before it.
  const char* const sanitizer_options = getenv("ASAN_OPTIONS");
  const std::vector<std::string> hanging = {
      std::string("LD_PRELOAD=") + kExitHangLibrary,
      std::string("ASAN_OPTIONS=") + (sanitizer_options != nullptr ? sanitizer_options : "") +
          ":verify_asan_link_order=0"};
  const std::string stuck =
      "mount.velmora: still ending 2000 ms after main returned, in the libraries' exit code and the "
      "C library's end; exiting with status ";

  const Run version = RunToEnd({kMountProgram, "--version", "--exit_timeout_ms=2000"}, hanging);
  EXPECT_EQ(version.status, 1) << version.output;
  EXPECT_THAT(version.output, HasSubstr("mount.velmora "));
  EXPECT_THAT(version.output, HasSubstr(stuck + "1\n"));

  const pid_t daemon = StartForeground(hanging, {"--exit_timeout_ms=2000"});
  const Run unmount = RunToEnd({"fusermount3", "-u", mount_dir_});
  EXPECT_EQ(unmount.status, 0) << unmount.output;
  EXPECT_EQ(WaitExit(daemon), 0) << ReadFile(scratch_ + "/daemon.out");
  daemons_.clear();
  EXPECT_THAT(ReadFile(scratch_ + "/daemon.out"), HasSubstr(stuck + "0\n"));
  EXPECT_THAT(ReadFile(log_file_), HasSubstr(stuck + "0"));
}

TEST_F(MountProgramTest, ExitStatusesInTheForegroundAndTheBackground) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int foreground_status;
    int background_status;
    // What the invoking process prints in the background ("" for nothing
    // to check).
    std::string background_output;
  };
  const std::vector<Case> cases = {
      {"help", {kMountProgram, "--help"}, 1, 1, "Usage"},
      {"version", {kMountProgram, "--version"}, 1, 1, "mount.velmora "},
      {"bad option", MountArguments({"--no-such-option"}), 1, 1, ""},
      {"-o intr", MountArguments({"-o", "intr"}), 1, 1, ""},
      {"fake", MountArguments({"--fake"}), 0, 0, ""},
      {"interactive and a retry mode", MountArguments({"--interactive", "--rpc-retry-mode=interactive"}), 1, 1, ""},
      {"missing mount point", {kMountProgram, VolumeUrl(), scratch_ + "/missing"}, 1, 1, ""},
      {"unknown volume in high-level mode", MountArguments({"--highlevel"}, "nosuch"), ENOENT, 4,
       "mount.velmora failed: No such volume nosuch"},
      // The child's error text reaches the invoking process.
      {"unknown volume", MountArguments({}, "nosuch"), ENOENT, 4, "mount.velmora failed: No such volume nosuch"},
      // The child ends with 1 before it is mounted: never a success.
      {"failure after daemonising", MountArguments({"--oom_score_adj=5000"}), 1, 1,
       "mount.velmora failed: exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> foreground = c.argv;
    foreground.push_back("-f");
    const Run in_foreground = RunToEnd(foreground);
    EXPECT_EQ(in_foreground.status, c.foreground_status) << in_foreground.output;
    const Run in_background = RunToEnd(c.argv);
    EXPECT_EQ(in_background.status, c.background_status) << in_background.output;
    EXPECT_THAT(in_background.output, HasSubstr(c.background_output));
    EXPECT_FALSE(IsMounted(mount_dir_));
  }
}

TEST_F(MountProgramTest, AVolumeUrlWithAPasswordIsRefusedWithoutShowingIt) {
  const std::string password = "Pa55wordOfTheTest";
  const std::string registry = cluster_->registry();
  const std::string urls[] = {
      "pbrpc://alice:" + password + "@" + registry + "/vol",
      "alice:" + password + "@" + registry + "/vol",
      "alice:" + password + "@127.0.0.1/vol",
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    std::filesystem::remove(log_file_);
    std::vector<std::string> argv = {kMountProgram, url, mount_dir_, "--log-level=INFO",
                                     "--log-file-path=" + log_file_, kNoPlacement, "-f"};
    const Run run = RunToEnd(argv);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_FALSE(IsMounted(mount_dir_));
    const std::string log = ReadFile(log_file_);
    EXPECT_THAT(log, HasSubstr("user information is not supported"));
    EXPECT_EQ(log.find(password), std::string::npos) << log;
    EXPECT_EQ(run.output.find(password), std::string::npos) << run.output;
  }
}

// A loopback port that was free a moment ago.
int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// The whole answer (head and body) of a GET of `path` from the status server
// on loopback `port`; empty when it cannot be reached.  The server closes
// every connection after one reply.
std::string HttpGet(int port, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
      while (poll(&readable, 1, 30'000) == 1) {
        const ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got <= 0) break;
        answer.append(buffer, got);
      }
    }
  }
  close(fd);
  return answer;
}

// Asks the status server on `port` for a dump and returns where the daemon
// says it stored it; "" (with a failure naming the page) when it says not.
std::string RequestDump(int port) {
  const std::string page = HttpGet(port, "/client-minidump.dmp");
  const std::string marker = "Stored minidump to ";
  const size_t at = page.find(marker);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no dump was stored: " << page;
    return "";
  }
  const std::string dump = page.substr(at + marker.size());
  return dump.substr(0, dump.find_first_of("<\r\n"));
}

// The daemon's metrics page from its status server on `port`, once it holds
// `part`; `log_file` is shown when it never does.
std::string WaitForMetrics(int port, const std::string& part, const std::string& log_file) {
  std::string metrics;
  EXPECT_TRUE(WaitUntil([&] {
    metrics = HttpGet(port, "/metrics");
    return !metrics.empty() && metrics.find(part) != std::string::npos;
  })) << metrics << ReadFile(log_file);
  return metrics;
}

// The daemon's "/rpc/blocked_waiting_for_rpc" gauge (threads that wait
// for a call's answer) from its Prometheus export on `port`, whose sample
// lines read "name {labels} value timestamp"; -1 when the page does not
// answer or does not hold it.
double ThreadsBlockedOnRpcs(int port) {
  std::istringstream text(HttpGet(port, "/prometheus"));
  for (std::string line; std::getline(text, line);) {
    if (!line.starts_with("velmora_rpc_blocked_waiting_for_rpc ")) continue;
    const size_t last = line.rfind(' ');
    const size_t value = last == std::string::npos ? std::string::npos : line.rfind(' ', last - 1);
    if (value == std::string::npos) return -1;
    return std::strtod(line.c_str() + value + 1, nullptr);
  }
  return -1;
}

// The running daemon holds the crash-handling context and the system
// metrics: its status server writes a dump on demand into the configured
// dump directory and shows the host's figures.
TEST_F(MountProgramTest, TheDaemonWritesDumpsOnDemandAndPublishesSystemMetrics) {
  const int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  // Development builds catch no signals and leave the directory uncreated:
  // the on-demand dump creates it.
  const std::string dumps = scratch_ + "/dumps";
  StartForeground({}, {"--http-port=" + std::to_string(port), "--minidump-path=" + dumps});
  ASSERT_TRUE(IsMounted(mount_dir_));

  const std::string metrics = WaitForMetrics(port, "/server/num_cpus", log_file_);
  EXPECT_THAT(metrics, HasSubstr("/server/num_cpus"));
  EXPECT_THAT(metrics, HasSubstr("/service/status_"));

  const std::string dump = RequestDump(port);
  ASSERT_FALSE(dump.empty());
  EXPECT_THAT(dump, testing::StartsWith(dumps + "/"));
  std::error_code error;
  EXPECT_GT(std::filesystem::file_size(dump, error), 0u) << dump << ": " << error.message();

  // The daemon goes on serving the mount after the dump.
  std::ofstream(Path("after-dump")) << "still here";
  EXPECT_EQ(ReadFile(Path("after-dump")), "still here");
}

std::vector<std::string> DumpFilesIn(const std::string& directory) {
  std::vector<std::string> dumps;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    if (entry.path().extension() == ".dmp") dumps.push_back(entry.path().string());
  }
  return dumps;
}

// A crashing daemon writes a dump that velmora-dumpinfo reads, and its crash
// callback unmounts the session: the mount point is left usable, not as a
// dead mount that answers ENOTCONN.
TEST_F(MountProgramTest, ACrashedDaemonLeavesADumpAndNoDeadMount) {
  const std::string dumps = scratch_ + "/crash-dumps";
  // Small pools and a long time limit: every thread is stopped and read and
  // the support part written also on a busy machine.
  const pid_t daemon = StartForeground(
      {kCrashHandlingSwitch},
      {"--minidump-path=" + dumps, "--crash_dump_time_limit_ms=60000", "--threads.stripes=4", "--threads.prefetch=4",
       "--threads.coding_rows=4", "--threads.default=4", "--threads.timer=2",
       "--threads.nbtimer=2", "--fuse_max_idle_threads=4"});
  ASSERT_TRUE(IsMounted(mount_dir_));
  std::ofstream(Path("before-crash")) << "written";
  ASSERT_EQ(ReadFile(Path("before-crash")), "written");
  ASSERT_THAT(ReadFile(log_file_), HasSubstr("Breakpad initialized (dumping to " + dumps + ")"));

  ASSERT_EQ(kill(daemon, SIGSEGV), 0);
  EXPECT_EQ(WaitExit(daemon), 128 + SIGSEGV);
  daemons_.clear();
  EXPECT_FALSE(IsMounted(mount_dir_));
  struct stat st {};
  EXPECT_EQ(stat(mount_dir_.c_str(), &st), 0) << strerror(errno);
  const std::string output = ReadFile(scratch_ + "/daemon.out");
  EXPECT_THAT(output, HasSubstr("Fatal signal 11 (SIGSEGV) on thread "));
  // The daemon waits for the copier of the dump to its file only until the
  // dump's limit, and at least a second.  When the dumper used up most of
  // the limit (a support part cut short on a busy machine), the copier may
  // still be writing as the daemon ends, and the daemon says so, naming
  // it: then the dump is there once that process has ended.
  const size_t written = output.find(": crash dump written to " + dumps + "/");
  if (written == std::string::npos) {
    const size_t at = output.find(": crash dump being written to " + dumps + "/");
    ASSERT_NE(at, std::string::npos) << output;
    const size_t copier_at = output.find(" by process ", at);
    ASSERT_NE(copier_at, std::string::npos) << output;
    const pid_t copier = static_cast<pid_t>(std::stol(output.substr(copier_at + 12)));
    const int process = static_cast<int>(syscall(SYS_pidfd_open, copier, 0));
    // ESRCH: it has ended (and been reaped) already.
    ASSERT_TRUE(process >= 0 || errno == ESRCH) << strerror(errno);
    if (process >= 0) {
      pollfd ended{.fd = process, .events = POLLIN, .revents = 0};
      EXPECT_EQ(poll(&ended, 1, 60'000), 1) << "the copier did not end: " << output;
      close(process);
    }
  }

  const std::vector<std::string> files = DumpFilesIn(dumps);
  ASSERT_EQ(files.size(), 1u);
  const Run info = RunToEnd({kDumpInfoProgram, files[0]});
  EXPECT_EQ(info.status, 0) << info.output;
  EXPECT_THAT(info.output, HasSubstr("Signal 11 (SIGSEGV), code 0"));
  EXPECT_THAT(info.output, HasSubstr("sent by pid " + std::to_string(getpid())));
  EXPECT_THAT(info.output, HasSubstr("(dumping thread)"));
  // Every thread of the daemon was stopped and read, not only the one the
  // signal reached: the FUSE loop's and the timer's among them.
  size_t with_registers = 0;
  for (size_t at = info.output.find("  rip "); at != std::string::npos;
       at = info.output.find("  rip ", at + 1)) {
    ++with_registers;
  }
  EXPECT_GT(with_registers, 3u) << info.output;
  // The basic information, the stack and every status page, each rendered
  // or noted as not rendered.
  EXPECT_THAT(info.output, HasSubstr("Support sections: 14\n  basic_information.json"));
  const Run basic = RunToEnd({kDumpInfoProgram, "--section", "basic_information.json", files[0]});
  EXPECT_EQ(basic.status, 0) << basic.output;
  EXPECT_THAT(basic.output, HasSubstr(mount_dir_));

  // A new daemon mounts the same directory at once.
  const Run restart = RunToEnd(MountArguments({}));
  EXPECT_EQ(restart.status, 0) << restart.output << ReadFile(log_file_);
  EXPECT_TRUE(IsMounted(mount_dir_));
}

// A crash whose dump goes to a disk that stalls, in the writes or already
// in the dump file's create: the daemon still ends by the dump's limit and
// leaves no dead mount, and the dump, kept in memory, is written to its file
// whole by the copier once the disk goes on.
void MountProgramTest::CrashOnStallingDumpDisk(StallingFileSystem::Held held) {
  const std::string dumps = scratch_ + "/stalling-disk";
  std::filesystem::create_directory(dumps);
  StallingFileSystem disk(dumps, held);
  ASSERT_TRUE(disk.mounted());
  // The daemon waits out the dump's limit for the stalled copier, so the
  // limit is this test's time.  It must still exceed the dumper's work
  // (stopping and reading every thread, the support part): under the
  // sanitizers on two busy cores that passed within a 1 s limit, so 3 s
  // leaves it three times that.
  const pid_t daemon = StartForeground(
      {kCrashHandlingSwitch},
      {"--minidump-path=" + dumps, "--crash_dump_time_limit_ms=3000",
       "--crash_dump_write_time_limit_ms=600000", "--threads.stripes=4", "--threads.prefetch=4",
       "--threads.coding_rows=4", "--threads.default=4", "--threads.timer=2",
       "--threads.nbtimer=2", "--fuse_max_idle_threads=4"});
  ASSERT_TRUE(IsMounted(mount_dir_));

  const int crashed = static_cast<int>(syscall(SYS_pidfd_open, daemon, 0));
  ASSERT_GE(crashed, 0) << strerror(errno);
  ASSERT_EQ(kill(daemon, SIGSEGV), 0);
  // The limit and the copier's second of grace, on a busy machine; the
  // copy itself waits on the disk.
  pollfd daemon_ended{.fd = crashed, .events = POLLIN, .revents = 0};
  const bool on_time = poll(&daemon_ended, 1, 30'000) == 1;
  close(crashed);
  // A process waiting on a FUSE request that its server has read cannot
  // even be killed until the request is answered.
  if (!on_time) disk.Release();
  EXPECT_TRUE(on_time) << "the crashed daemon waited on its dump's disk";
  EXPECT_EQ(WaitExit(daemon), 128 + SIGSEGV);
  daemons_.clear();
  EXPECT_FALSE(IsMounted(mount_dir_));
  // The daemon waits for the copier only until the dump's limit: the
  // copier may reach the disk after the daemon has ended.
  EXPECT_TRUE(disk.WaitForHeldKindRequest(std::chrono::seconds(60)))
      << "the copier never reached the dump's disk";
  EXPECT_GE(disk.held_kind_requests(), 1);
  EXPECT_TRUE(disk.contents().empty());

  // "... crash dump being written to <file> by process <copier>", the
  // support part perhaps cut short between them on a busy machine.
  const std::string output = ReadFile(scratch_ + "/daemon.out");
  const std::string line_start = ": crash dump being written to " + dumps + "/";
  const size_t at = output.find(line_start);
  ASSERT_NE(at, std::string::npos) << output;
  const size_t name_at = at + line_start.size();
  const std::string name = output.substr(name_at, output.find_first_of(" \n", name_at) - name_at);
  EXPECT_THAT(name, testing::EndsWith(".dmp"));
  const size_t copier_at = output.find(" by process ", at);
  ASSERT_NE(copier_at, std::string::npos) << output;
  const pid_t copier = static_cast<pid_t>(std::stol(output.substr(copier_at + 12)));
  const int process = static_cast<int>(syscall(SYS_pidfd_open, copier, 0));
  ASSERT_GE(process, 0) << "the copier ended before the disk went on: " << strerror(errno);
  disk.Release();
  pollfd ended{.fd = process, .events = POLLIN, .revents = 0};
  EXPECT_EQ(poll(&ended, 1, 60'000), 1) << "the copier did not end once the disk went on";
  close(process);
  EXPECT_EQ(disk.name(), name);

  const std::string copy = scratch_ + "/copied.dmp";
  std::ofstream(copy, std::ios::binary) << disk.contents();
  const Run info = RunToEnd({kDumpInfoProgram, copy});
  EXPECT_EQ(info.status, 0) << info.output;
  EXPECT_THAT(info.output, HasSubstr("Signal 11 (SIGSEGV), code 0"));
  EXPECT_THAT(info.output, HasSubstr("(dumping thread)"));
  EXPECT_THAT(info.output, HasSubstr("basic_information.json"));
}

TEST_F(MountProgramTest, ACrashWhoseDumpDiskStallsEndsOnTimeAndItsDumpIsWrittenLater) {
  CrashOnStallingDumpDisk(StallingFileSystem::Held::kWrites);
}

TEST_F(MountProgramTest, ACrashWhoseDumpFileCreateStallsEndsOnTimeAndItsDumpIsWrittenLater) {
  CrashOnStallingDumpDisk(StallingFileSystem::Held::kCreate);
}

// The upload's secret key, given on the command line, shows nowhere the
// daemon publishes what it runs with: not in its command line (as the
// process table, "/service/cmdline" and a dump show it), not on "/constants"
// or "/metrics", not in its log and not in a dump's support part.
TEST_F(MountProgramTest, TheUploadSecretGivenOnTheCommandLineShowsNowhere) {
  const int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  const std::string secret = "Sec7etUploadKey0fTheTest";
  const std::string dumps = scratch_ + "/dumps";
  const pid_t daemon = StartForeground(
      {}, {"--http-port=" + std::to_string(port), "--minidump-path=" + dumps,
           "--minidump_upload.url=https://127.0.0.1:9/upload", "--minidump_upload.bucket=dumps",
           "--minidump_upload.access_key_id=AKIDTEST", "--minidump_upload.region=test-1",
           "--minidump_upload.secret_access_key=" + secret});
  ASSERT_TRUE(IsMounted(mount_dir_));

  const std::string metrics = WaitForMetrics(port, "/service/cmdline", log_file_);
  // The command line is there, without the key's argument (blanked).
  const size_t row = metrics.find("/service/cmdline");
  const std::string cmdline = metrics.substr(row, metrics.find("</tr>", row) - row);
  EXPECT_THAT(cmdline, HasSubstr("--minidump_upload.access_key_id=AKIDTEST"));
  const std::string dump = RequestDump(port);
  ASSERT_FALSE(dump.empty());

  // The log is written behind the daemon: wait until its lines are there.
  ASSERT_TRUE(WaitUntil([&] { return !ReadFile(log_file_).empty(); }));

  const struct {
    const char* where;
    std::string text;
    bool may_be_empty = false;
  } kPlaces[] = {
      {"/metrics", metrics},
      {"/constants", HttpGet(port, "/constants")},
      {"/service", HttpGet(port, "/service")},
      {"the process's command line", ReadFile("/proc/" + std::to_string(daemon) + "/cmdline")},
      {"the dump", ReadFile(dump)},
      {"the log", ReadFile(log_file_)},
      {"the program's output", ReadFile(scratch_ + "/daemon.out"), true},
  };
  for (const auto& place : kPlaces) {
    SCOPED_TRACE(place.where);
    if (!place.may_be_empty) {
      EXPECT_FALSE(place.text.empty());
    }
    if (place.where[0] == '/') {
      EXPECT_THAT(place.text, testing::StartsWith("HTTP/1.1 200 "));
    }
    EXPECT_EQ(place.text.find(secret), std::string::npos) << place.text.substr(0, 4000);
  }
}

// A dump an earlier run left behind is sent by the daemon to the object
// store its options name (a loopback HTTPS double with a certificate of the
// test's CA), and renamed once the store took it.
TEST_F(MountProgramTest, TheDaemonUploadsADumpOfAnEarlierRun) {
  testing_support::ObjectStoreDouble store(scratch_);
  const std::string dumps = scratch_ + "/upload-dumps";
  ASSERT_EQ(mkdir(dumps.c_str(), 0700), 0);
  const std::string dump = dumps + "/earlier-run.dmp";
  std::ofstream(dump) << "the bytes of an earlier crash";
  // Dumps younger than five minutes may still be written: this one is an
  // hour old.
  const timeval an_hour_ago[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimes(dump.c_str(), an_hour_ago), 0);

  StartForeground({kCrashHandlingSwitch},
                  {"--minidump-path=" + dumps, "--allow-minidump-upload",
                   "--minidump_upload_first_scan_delay_ms=200",
                   "--minidump_upload.url=" + store.url(), "--minidump_upload.bucket=dumps",
                   "--minidump_upload.access_key_id=AKIDTEST", "--minidump_upload.region=test-1",
                   "--minidump_upload.secret_access_key=StoreSecretOfTheTest",
                   "--minidump_upload.ca_file=" + store.ca_file()});
  ASSERT_TRUE(IsMounted(mount_dir_));
  ASSERT_TRUE(store.WaitForForms(1)) << ReadFile(log_file_);
  const std::vector<testing_support::FormPart> form = store.forms()[0];
  std::string key;
  std::string file;
  for (const testing_support::FormPart& part : form) {
    if (part.name == "key") key = part.content;
    if (part.name == "file") file = part.content;
  }
  EXPECT_EQ(key, "earlier-run.dmp");
  EXPECT_EQ(file, "the bytes of an earlier crash");
  EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(dump + ".processed"); }))
      << ReadFile(log_file_);
  EXPECT_FALSE(std::filesystem::exists(dump));
  // The daemon goes on serving.
  std::ofstream(Path("after-upload")) << "served";
  EXPECT_EQ(ReadFile(Path("after-upload")), "served");
}

// The value of `key` in /proc/<pid>/task/<tid>/status ("Cpus_allowed_list").
std::string TaskStatusField(const std::string& task, const std::string& key) {
  std::istringstream status(ReadFile(task + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key + ":")) {
      const size_t value = line.find_first_not_of(" \t", key.size() + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
  }
  return "";
}

// The nice level: the 19th field of a task's stat, counted after the
// command's closing parenthesis.
int TaskNice(const std::string& task) {
  const std::string stat = ReadFile(task + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 19 && fields >> field; ++i) {
  }
  return std::stoi(field);
}

// Before its first thread the daemon places itself: bound to the NUMA node
// the options name (with two nodes of the stand-in library) and niced; every
// thread it starts afterwards inherits both.
TEST_F(MountProgramTest, TheDaemonPlacesItselfBeforeItsThreadsStart) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  if (cpus.size() < 2) GTEST_SKIP() << "one CPU: nothing to choose between";
  const std::string node_cpus = std::to_string(cpus[0]) + ";" + std::to_string(cpus[1]);
  const pid_t daemon = StartForeground(
      {"VELMORA_TEST_NUMA_NODES=2", "VELMORA_TEST_NUMA_CPUS=" + node_cpus},
      {std::string("--process_placement_numa_library=") + kTestNumaLibrary,
       "--process_placement_pinning_min_cpus=1", "--numa_node=1", "--process_placement_nice=7"});
  ASSERT_TRUE(IsMounted(mount_dir_));
  std::ofstream(Path("placed")) << "served";
  ASSERT_EQ(ReadFile(Path("placed")), "served");
  EXPECT_THAT(ReadFile(log_file_), HasSubstr("OptimizeSystemPlacement: Limiting client to NUMA node 1."));

  const std::string tasks = "/proc/" + std::to_string(daemon) + "/task";
  size_t threads = 0;
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    SCOPED_TRACE(task.path().string() + " " + TaskStatusField(task.path(), "Name"));
    EXPECT_EQ(TaskStatusField(task.path(), "Cpus_allowed_list"), std::to_string(cpus[1]));
    EXPECT_EQ(TaskNice(task.path()), 7);
    ++threads;
  }
  EXPECT_GT(threads, 3u);

  // Placement checked: the daemon gets the test's CPUs and priority back for
  // its unmount and exit, which under the sanitizers take seconds of
  // processor time that one busy CPU at nice 7 gives too slowly.
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    sched_setaffinity(tid, sizeof(allowed), &allowed);
    setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 0);
  }
}

TEST_F(MountProgramTest, SigtermEndsTheSessionAndUnmounts) {
  const pid_t daemon = StartForeground();
  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  EXPECT_EQ(WaitExit(daemon), 0) << ReadFile(log_file_);
  daemons_.clear();
  EXPECT_FALSE(IsMounted(mount_dir_));
  const std::string log = ReadFile(log_file_);
  EXPECT_THAT(log, HasSubstr("Received signal 'Terminated' from PID " + std::to_string(getpid()) + " from user root"));
  EXPECT_THAT(log, HasSubstr("Shutting down fuse session"));
  EXPECT_THAT(log, HasSubstr("Shutdown procedure initiated"));
  // The signal comes while start-up still waits on the cluster (for the
  // time, the volume, the registration): it ends as a shutdown all the same.
  EXPECT_THAT(log, testing::Not(HasSubstr("mount.velmora failed")));
}

// A thread of `pid` other than its main thread that takes SIGTERM (does not
// block it); 0 when there is none.
pid_t ThreadTakingSigterm(pid_t pid) {
  std::error_code ignored;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
    const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    if (tid == pid) continue;
    std::istringstream status(ReadFile(entry.path().string() + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("SigBlk:")) continue;
      const uint64_t blocked = std::stoull(line.substr(7), nullptr, 16);
      if ((blocked & (uint64_t{1} << (SIGTERM - 1))) == 0) return tid;
    }
  }
  return 0;
}

// The kernel gives a process's SIGTERM to any thread that does not block
// it, not always the one that runs the session's loop, which waits for its
// workers to report the session's end (they do so only after the next
// request).  Sent to another thread here: the daemon still ends at once,
// closes what the kernel kept open and leaves no mount, rather than when
// its deadline unmounts it (a minute by default; longer here).
class SigtermOnAnotherThreadTest : public MountProgramTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SigtermOnAnotherThreadTest, EndsTheSessionAtOnce) {
  std::vector<std::string> arguments = {"--shutdown_cancel_after_ms=60000", "--shutdown_timeout_ms=120000"};
  if (*GetParam() != '\0') arguments.push_back(GetParam());
  const pid_t daemon = StartForeground({}, arguments);
  const int held = open(Path("held").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(held, 0) << strerror(errno);
  const pid_t thread = ThreadTakingSigterm(daemon);
  ASSERT_NE(thread, 0);

  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(syscall(SYS_tgkill, daemon, thread, SIGTERM), 0) << strerror(errno);
  const std::optional<int> status = WaitExit(daemon);
  const auto took = std::chrono::steady_clock::now() - signalled;
  daemons_.clear();
  close(held);
  const std::string log = ReadFile(log_file_);
  EXPECT_EQ(status, 0) << log;
  EXPECT_LT(took, std::chrono::seconds(30)) << log;
  EXPECT_THAT(log, HasSubstr("Closing 1 files and 0 directories the kernel did not release"));
  EXPECT_THAT(log, testing::Not(HasSubstr("The client has not ended")));
  EXPECT_FALSE(IsMounted(mount_dir_));
}

INSTANTIATE_TEST_SUITE_P(Interfaces, SigtermOnAnotherThreadTest, ::testing::Values("", "--highlevel"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return *info.param == '\0' ? std::string("LowLevel") : std::string("HighLevel");
                         });

// "Never" written as the largest count: the deadline's steps must not wrap
// into the past and cancel, unmount and end a healthy daemon at once with
// status 1 (the client's own shutdown takes well under either step).
TEST_F(MountProgramTest, SigtermWithDeadlinesOfTheLargestCountEndsTheSessionCleanly) {
  const std::string largest = std::to_string(std::numeric_limits<int64_t>::max());
  const pid_t daemon = StartForeground(
      {}, {"--shutdown_cancel_after_ms=" + largest, "--shutdown_timeout_ms=" + largest});
  std::ofstream(Path("before")) << "written";
  ASSERT_EQ(ReadFile(Path("before")), "written");
  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  EXPECT_EQ(WaitExit(daemon), 0) << ReadFile(log_file_);
  daemons_.clear();
  EXPECT_FALSE(IsMounted(mount_dir_));
  const std::string log = ReadFile(log_file_);
  EXPECT_THAT(log, HasSubstr("Shutdown procedure initiated"));
  EXPECT_THAT(log, testing::Not(HasSubstr("The client has not ended")));
}

// A daemon whose cluster is gone still ends on SIGTERM, in bounded time,
// with a call that waits on the cluster in flight, and leaves no mount:
// either the calls are cancelled after the grace and the client ends by
// itself, or the deadline unmounts and ends it.  For the deadline the
// cluster hangs instead of going: a killed cluster refuses connections, so
// the client's own shutdown (the deregistration) fails at once and a daemon
// whose lookup had not yet been taken by a worker ended with status 0 before
// any deadline.  A hung registry holds the deregistration far longer than
// the deadline, and the cancel due at the same moment comes right before the
// exit, so the deadline is what ends the process.
TEST_F(MountProgramTest, SigtermEndsADaemonWhoseClusterIsGone) {
  const struct {
    const char* how;
    int64_t cancel_after_ms;
    int64_t timeout_ms;
    bool hang;
    int status;
    const char* line;
  } kCases[] = {
      {"the waiting calls are cancelled", 1000, 60000, false, 0,
       "The client has not ended 1000 ms after the shutdown signal: cancelling the calls and RPCs "
       "that still wait"},
      {"the deadline ends the process", 2000, 2000, true, 1,
       "The client has not ended 2000 ms after the shutdown signal: unmounting and exiting"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.how);
    // A cluster, a log and a mount point of its own for each case.
    cluster_.reset();
    cluster_.emplace(scratch_ + "/cluster-" + std::to_string(c.status) + ".out");
    ASSERT_FALSE(cluster_->registry().empty());
    log_file_ = scratch_ + "/client-" + std::to_string(c.status) + ".log";
    const int port = FreeLoopbackPort();
    ASSERT_GT(port, 0);
    const pid_t daemon = StartForeground(
        {}, {"--shutdown_cancel_after_ms=" + std::to_string(c.cancel_after_ms),
             "--shutdown_timeout_ms=" + std::to_string(c.timeout_ms), "--http-port=" + std::to_string(port)});
    std::ofstream(Path("before")) << "written";
    ASSERT_EQ(ReadFile(Path("before")), "written");
    if (c.hang) {
      ASSERT_NO_FATAL_FAILURE(cluster_->Freeze());
    } else {
      cluster_->Kill();
    }
    // A create that needs the cluster now waits on it.
    std::atomic<pid_t> caller_tid{0};
    // The open's errno once it returned (0 for a success), -1 before.
    std::atomic<int> open_errno{-1};
    std::thread caller([this, &caller_tid, &open_errno] {
      caller_tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
      const int fd = open(Path("new-file").c_str(), O_CREAT | O_WRONLY, 0644);
      open_errno.store(fd >= 0 ? 0 : errno);
      if (fd >= 0) close(fd);
    });
    // The signal comes once the caller waits in its FUSE request and the
    // daemon waits for the cluster on its behalf (a failed connect in the
    // log, waited for before, may be a background call's, the registry's
    // volume mappings stream, from before the open reached the kernel; and
    // a request still queued in the kernel would not hold the shutdown,
    // which ends the session without reading it).  No ASSERT: the daemon is
    // ended below whatever happened.
    // An open that returned before the signal waits for nothing: that is
    // told at once, with its result, rather than after the time-out.
    EXPECT_TRUE(WaitUntil([&] {
      if (open_errno.load() != -1) return true;
      const pid_t tid = caller_tid.load();
      return tid != 0 && WaitsInFuseRequest(tid) && ThreadsBlockedOnRpcs(port) > 0;
    }, kProgramTimeout)) << ReadFile(log_file_);
    EXPECT_EQ(open_errno.load(), -1) << "the open returned before the shutdown signal: "
                                     << strerror(open_errno.load());

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    const std::optional<int> status = WaitExit(daemon, std::chrono::seconds(90));
    const auto took = std::chrono::steady_clock::now() - signalled;
    daemons_.clear();
    caller.join();
    EXPECT_EQ(status, c.status) << ReadFile(log_file_);
    // Well below the default deadline of a minute: the grace and the
    // cancelled calls' unwinding on a busy machine.
    EXPECT_LT(took, std::chrono::seconds(45));
    EXPECT_FALSE(IsMounted(mount_dir_));
    struct stat st {};
    EXPECT_EQ(stat(mount_dir_.c_str(), &st), 0) << strerror(errno);
    EXPECT_THAT(ReadFile(log_file_), HasSubstr(c.line));
  }
}

// A shutdown signal during start-up ends the daemon at once: the
// registration, which waits on a registry that stopped answering, is
// cancelled without the grace that the session's calls get, and the daemon
// unmounts and ends.
TEST_F(MountProgramTest, SigtermEndsADaemonWaitingOnItsRegistrationAtOnce) {
  // The registration's request (a setup request: the UUID as field 2, then
  // field 3, the service type CLIENT, 20).
  const std::string uuid = "held-registration-" + std::to_string(getpid());
  FreezingRelay relay(cluster_->registry(),
                      "\x12" + std::string(1, static_cast<char>(uuid.size())) + uuid + "\x18\x14");
  std::vector<std::string> argv = MountArguments(
      {"-f", "--uuid=" + uuid, "--shutdown_cancel_after_ms=60000", "--shutdown_timeout_ms=120000"});
  argv[1] = relay.address() + "/vol";
  const pid_t daemon = Spawn(argv, scratch_ + "/daemon.out");
  daemons_.push_back(daemon);
  ASSERT_TRUE(WaitUntil([&] { return relay.frozen() || waitpid(daemon, nullptr, WNOHANG) == daemon; },
                        kProgramTimeout));
  ASSERT_TRUE(relay.frozen()) << ReadFile(scratch_ + "/daemon.out") << ReadFile(log_file_);
  // Mounted, and waiting for the registry's answer.
  EXPECT_TRUE(IsMounted(mount_dir_));

  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  const std::optional<int> status = WaitExit(daemon, std::chrono::seconds(90));
  const auto took = std::chrono::steady_clock::now() - signalled;
  daemons_.clear();
  EXPECT_EQ(status, 0) << ReadFile(log_file_);
  // The grace is a minute: before, the registration waited for all of it.
  // What remains is the shutdown (a few hundred ms on an idle machine).
  // Before, each wait noticed its cancelled operation only at its next
  // check (every 2 s: the registration, then the unsubscribe), a cancelled
  // call lived on until the network client's periodic check (10 s), and the
  // metric push to the silent registry held the shutdown until the
  // connection's silence rule (15 s) failed it.
  EXPECT_LT(took, std::chrono::seconds(5))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms "
      << ReadFile(log_file_);
  EXPECT_THAT(ReadFile(log_file_), HasSubstr("Shutdown signal during start-up"));
  EXPECT_FALSE(IsMounted(mount_dir_));
  EXPECT_THAT(ReadFile(log_file_), HasSubstr("Received signal 'Terminated'"));
  EXPECT_THAT(ReadFile(log_file_), testing::Not(HasSubstr("mount.velmora failed")));
}

// A shutdown signal while start-up waits on a call that fails on the cancel
// (the first time synchronisation, right after the mount, whose answer the
// registry holds for ten minutes): the daemon ends at once as a shutdown,
// with status 0, no mount left and no failed start reported.  Start-up
// cannot get past the held call, so the signal, sent once the mount is
// listed, comes while it waits or just before it (a call begun after the
// cancel fails at once).
TEST_F(MountProgramTest, SigtermWhileTheFirstTimeSyncIsHeldEndsTheDaemonAsAShutdown) {
  cluster_.reset();
  cluster_.emplace(scratch_ + "/held-time.out", std::vector<std::string>{"--time-answer-delay-ms", "600000"});
  ASSERT_FALSE(cluster_->registry().empty()) << ReadFile(scratch_ + "/held-time.out");
  const pid_t daemon =
      StartForeground({}, {"--shutdown_cancel_after_ms=60000", "--shutdown_timeout_ms=120000"});
  ASSERT_TRUE(IsMounted(mount_dir_));

  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  const std::optional<int> status = WaitExit(daemon, std::chrono::seconds(90));
  const auto took = std::chrono::steady_clock::now() - signalled;
  daemons_.clear();
  const std::string log = ReadFile(log_file_);
  EXPECT_EQ(status, 0) << log << ReadFile(scratch_ + "/daemon.out");
  EXPECT_LT(took, std::chrono::seconds(5))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms " << log;
  EXPECT_FALSE(IsMounted(mount_dir_));
  EXPECT_THAT(log, HasSubstr("TimeSync is running"));
  EXPECT_THAT(log, HasSubstr("Start-up ended by the shutdown signal: "));
  EXPECT_THAT(log, testing::Not(HasSubstr("mount.velmora failed")));
  EXPECT_THAT(ReadFile(scratch_ + "/daemon.out"), testing::Not(HasSubstr("mount.velmora failed")));
}

// The kernel never sends the release of a file or directory still open when
// the session ends: the daemon closes them itself, in either interface, so
// the file's data reaches the cluster, the directory's handle no longer
// holds its volume, and the daemon ends with status 0 (before, the handles
// leaked and the leak check ended the process with 1).
class FilesStillOpenTest : public MountProgramTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(FilesStillOpenTest, AtTheEndOfTheSessionAreClosed) {
  std::vector<std::string> mode;
  if (*GetParam() != '\0') mode.push_back(GetParam());
  const pid_t daemon = StartForeground({}, mode);
  const int written = open(Path("held-open").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(written, 0) << strerror(errno);
  ASSERT_EQ(write(written, "kept data", 9), 9);
  // Listed too: the handle then also holds the listing it read.
  DIR* listed = opendir(mount_dir_.c_str());
  ASSERT_NE(listed, nullptr) << strerror(errno);
  ASSERT_NE(readdir(listed), nullptr) << strerror(errno);

  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  EXPECT_EQ(WaitExit(daemon), 0) << ReadFile(log_file_) << ReadFile(scratch_ + "/daemon.out");
  daemons_.clear();
  EXPECT_THAT(ReadFile(log_file_),
              HasSubstr("Closing 1 files and 1 directories the kernel did not release before the "
                        "session ended"));
  close(written);
  closedir(listed);
  EXPECT_FALSE(IsMounted(mount_dir_));

  const Run restart = RunToEnd(MountArguments({}));
  ASSERT_EQ(restart.status, 0) << restart.output << ReadFile(log_file_);
  EXPECT_EQ(ReadFile(Path("held-open")), "kept data");
}

INSTANTIATE_TEST_SUITE_P(Interfaces, FilesStillOpenTest, ::testing::Values("", "--highlevel"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return *info.param == '\0' ? std::string("LowLevel") : std::string("HighLevel");
                         });

TEST_F(MountProgramTest, AMountLeftByAKilledClientIsReplacedByTheNextStart) {
  const pid_t killed = StartForeground();
  ASSERT_EQ(kill(killed, SIGKILL), 0);
  EXPECT_EQ(WaitExit(killed), 128 + SIGKILL);
  daemons_.clear();
  struct stat st;
  ASSERT_NE(stat(mount_dir_.c_str(), &st), 0);
  ASSERT_EQ(errno, ENOTCONN);

  const Run restart = RunToEnd(MountArguments({}));
  EXPECT_EQ(restart.status, 0) << restart.output << ReadFile(log_file_);
  // The daemon's log is written behind it: the line may reach the file
  // after the waiting parent has returned.
  const std::string detected = "Detected a previously failed mount point at '" + mount_dir_ + "'";
  WaitUntil([&] { return ReadFile(log_file_).find(detected) != std::string::npos; });
  EXPECT_THAT(ReadFile(log_file_), HasSubstr(detected));
  ASSERT_TRUE(IsMounted(mount_dir_));
  std::ofstream(Path("after")) << "restarted";
  EXPECT_EQ(ReadFile(Path("after")), "restarted");
}

// Whether this machine lets a process lower its out-of-memory score (a
// container may refuse it even to root): tried in a child.
bool CanLowerOomScore() {
  const pid_t child = fork();
  if (child == 0) {
    const int fd = open("/proc/self/oom_score_adj", O_WRONLY);
    _exit(fd >= 0 && write(fd, "-700", 4) == 4 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(MountProgramTest, ReadinessGoesToTheNotifySocketAndTheOomScoreIsSet) {
  const std::string socket_path = scratch_ + "/notify";
  const int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(notify, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

  const pid_t daemon = StartForeground({"NOTIFY_SOCKET=" + socket_path});
  pollfd ready = {.fd = notify, .events = POLLIN, .revents = 0};
  ASSERT_EQ(poll(&ready, 1, std::chrono::milliseconds(kProgramTimeout).count()), 1);
  char message[256] = {};
  const ssize_t received = recv(notify, message, sizeof(message) - 1, 0);
  close(notify);
  EXPECT_EQ(std::string(message, received > 0 ? received : 0), "READY=1");
  const std::string oom_score = ReadFile("/proc/" + std::to_string(daemon) + "/oom_score_adj");
  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  EXPECT_EQ(WaitExit(daemon), 0);
  daemons_.clear();
  const std::string log = ReadFile(log_file_);
  if (CanLowerOomScore()) {
    EXPECT_EQ(oom_score, "-700\n");
  } else {
    // Without the right to lower it, the default is not worth failing for.
    EXPECT_THAT(log, HasSubstr("Could not set oom_score_adj to default value: "));
  }
  EXPECT_THAT(log, HasSubstr("Velmora Client running as pid " + std::to_string(daemon)));
}

TEST_F(MountProgramTest, MountCommandAndFstabLinesRunTheProgram) {
  const std::string link = "/sbin/mount.fuse.velmora";
  if (access("/sbin", W_OK) != 0) {
    GTEST_SKIP() << "/sbin is not writable";
  }
  std::error_code error;
  if (std::filesystem::is_symlink(link, error) || std::filesystem::exists(link, error)) {
    GTEST_SKIP() << link << " exists already (another installation or test)";
  }
  std::filesystem::create_symlink(kMountProgram, link, error);
  ASSERT_FALSE(error) << error.message();
  struct RemoveLink {
    std::string path;
    ~RemoveLink() { unlink(path.c_str()); }
  } remove_link{link};

  const Run mounted = RunToEnd({"mount", "-t", "fuse.velmora", VolumeUrl(), mount_dir_});
  ASSERT_EQ(mounted.status, 0) << mounted.output;
  ASSERT_TRUE(IsMounted(mount_dir_));
  std::ofstream(Path("through-mount")) << "1";
  EXPECT_EQ(ReadFile(Path("through-mount")), "1");
  EXPECT_EQ(RunToEnd({"umount", mount_dir_}).status, 0);
  // The daemon of the first mount ends with its unmount: the directory is
  // free for the second.
  ASSERT_TRUE(WaitUntil([&] { return !IsMounted(mount_dir_); }));

  const std::string fstab = scratch_ + "/fstab";
  std::ofstream(fstab) << VolumeUrl() << " " << mount_dir_
                       << " fuse.velmora noauto,_netdev,nofail,x-systemd.requires=network-online.target 0 0\n";
  const Run from_fstab = RunToEnd({"mount", "-T", fstab, mount_dir_});
  ASSERT_EQ(from_fstab.status, 0) << from_fstab.output;
  ASSERT_TRUE(IsMounted(mount_dir_));
  EXPECT_THAT(ListDirectory(mount_dir_), testing::ElementsAre("through-mount"));
  EXPECT_EQ(RunToEnd({"umount", mount_dir_}).status, 0);
}

// Starts `argv` like Spawn, in a child that first sets its locked-memory
// limit to `limit` (raising it takes root's right to, which a sandbox may
// withhold: the child then runs `fallback` under the limit it has).
pid_t SpawnWithMemlockLimit(const std::vector<std::string>& argv,
                            const std::vector<std::string>& fallback, const std::string& output,
                            rlimit limit) {
  // Everything the child needs is made before the fork: it only calls what
  // is safe between fork and exec.
  const auto pointers = [](const std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (const std::string& text : strings) result.push_back(const_cast<char*>(text.c_str()));
    result.push_back(nullptr);
    return result;
  };
  std::vector<char*> args = pointers(argv);
  std::vector<char*> fallback_args = pointers(fallback);
  const pid_t pid = fork();
  if (pid == 0) {
    char** chosen = setrlimit(RLIMIT_MEMLOCK, &limit) == 0 ? args.data() : fallback_args.data();
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int in = open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 || dup2(in, 0) < 0) _exit(127);
    execve(chosen[0], chosen, environ);
    _exit(127);
  }
  EXPECT_GT(pid, 0) << "fork: " << errno;
  return pid;
}

bool VerbsLibraryMappedIn(pid_t pid) {
  return ReadFile("/proc/" + std::to_string(pid) + "/maps").find("libibverbs") != std::string::npos;
}

// With "rdma.enabled" the daemon tries RDMA, logs why it cannot have it on
// this machine (a locked-memory limit below the check, or with the limit
// raised no device) and serves the volume over TCP; with RDMA off it never
// even loads the verbs library.
TEST_F(MountProgramTest, RdmaThatCannotBeHadLeavesTheMountOnTcp) {
  std::error_code error;
  if (std::filesystem::directory_iterator("/sys/class/infiniband", error) !=
      std::filesystem::directory_iterator()) {
    GTEST_SKIP() << "this machine has RDMA devices";
  }
  rlimit machine{};
  ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &machine), 0);
  constexpr rlim_t kCheckBytes = rlim_t{8} << 30;
  // The machine's limit, or one below the check where the machine has none.
  rlimit low = machine;
  if (low.rlim_cur == RLIM_INFINITY || low.rlim_cur >= kCheckBytes) low.rlim_cur = 64 << 20;
  const rlimit raised{RLIM_INFINITY, RLIM_INFINITY};
  struct Case {
    const char* name;
    bool rdma;
    rlimit limit;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"off", false, machine, ""},
      {"the machine's limit", true, low,
       "Locked memory limit too low for RDMA, disabling functionality. We assume needing at least "
       "8.00 GiB for lockable memory (memlock). Current settings are " +
           std::to_string(low.rlim_cur) + ", maximum " + std::to_string(low.rlim_max) +
           ". Use ulimit -l 10000000 to increase it."},
      {"a raised limit", true, raised,
       "Did not find a RoCE/Infiniband/Omnipath device. Disabling RDMA support."},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = scratch_ + "/rdma-" + std::to_string(run) + ".log";
    const std::string output = scratch_ + "/rdma-" + std::to_string(run) + ".out";
    const std::string file = "over-tcp-" + std::to_string(run++);
    std::vector<std::string> argv = {kMountProgram, VolumeUrl(), mount_dir_, "-f", "--log-level=INFO",
                                     "--log-file-path=" + log, kNoPlacement};
    if (c.rdma) argv.push_back("--rdma.enabled=true");
    // Where the limit cannot be raised, the check comes down to it instead.
    std::vector<std::string> fallback = argv;
    fallback.push_back("--rdma.memlock_limit_check_bytes=" + std::to_string(machine.rlim_cur));
    const pid_t daemon = SpawnWithMemlockLimit(argv, fallback, output, c.limit);
    ASSERT_GT(daemon, 0);
    daemons_.push_back(daemon);
    ASSERT_TRUE(WaitUntil([&] { return IsMounted(mount_dir_) || waitpid(daemon, nullptr, WNOHANG) == daemon; },
                          kProgramTimeout) &&
                IsMounted(mount_dir_))
        << ReadFile(output) << ReadFile(log);

    std::ofstream(Path(file)) << c.name;
    EXPECT_EQ(ReadFile(Path(file)), c.name);
    if (c.rdma) {
      // The log is written behind the daemon.
      EXPECT_TRUE(WaitUntil([&] { return ReadFile(log).find(c.warning) != std::string::npos; }))
          << ReadFile(log);
      EXPECT_THAT(ReadFile(log), testing::Not(HasSubstr("Configured RPC over RDMA")));
      // Loaded before either check: the maps show it where it is.
      EXPECT_TRUE(VerbsLibraryMappedIn(daemon));
    } else {
      EXPECT_FALSE(VerbsLibraryMappedIn(daemon));
      EXPECT_THAT(ReadFile(log), testing::Not(HasSubstr("RDMA support")));
    }

    const Run unmount = RunToEnd({"fusermount3", "-u", mount_dir_});
    EXPECT_EQ(unmount.status, 0) << unmount.output;
    EXPECT_EQ(WaitExit(daemon), 0) << ReadFile(log);
    daemons_.clear();
  }
}

}  // namespace
}  // namespace velmora

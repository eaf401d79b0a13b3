#include "fuse_driver/fuse_mount_point.h"

#include <fuse_lowlevel.h>
#include <signal.h>
#include <stdlib.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fuse/lowlevel_operations.h"
#include "posix/fuse_options.h"
#include "tests/support/fuse_connection_abort.h"
#include "tests/support/fuse_crash_abort.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/wait_until.h"
#include "util/signal_logger.h"

namespace velmora {
namespace {

using testing::ElementsAreArray;
using testing::HasSubstr;
using testing_support::ScopedTunable;

// A fresh directory under the temporary directory, removed with its files.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-mnt-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const {
    const std::string file = path_ + "/" + name;
    std::ofstream(file) << content;
    return file;
  }

 private:
  std::string path_;
};

TEST(ArgumentVectorTest, ItemsAllowOtherAndTheFixedTail) {
  ScratchDirectory dir;
  const std::string closed = dir.Write("closed.conf", "# user_allow_other\n#user_allow_other\n");
  const std::string open = dir.Write("open.conf", "mount_max = 10\nuser_allow_other\n");
  const std::vector<std::string> tail = {"-onoatime", "-ofsname=velmora@reg1:32638|reg2:32638/vol",
                                         "-osubtype=velmora"};
  struct Case {
    const char* name;
    std::vector<std::string> items;
    bool is_private;
    bool root;
    std::string conf;
    std::vector<std::string> expected_head;
    int32_t expected_umask;
  };
  const std::vector<Case> cases = {
      // Root may always let other users in, whatever the configuration says.
      {"root, closed conf", {}, false, true, closed, {"mount.velmora", "-oallow_other"}, -1},
      {"root, private", {}, true, true, open, {"mount.velmora"}, -1},
      {"user, closed conf", {}, false, false, closed, {"mount.velmora"}, -1},
      {"user, open conf", {}, false, false, open, {"mount.velmora", "-oallow_other"}, -1},
      {"user, no conf", {}, false, false, dir.path() + "/missing", {"mount.velmora"}, -1},
      {"noauto dropped, order kept",
       {"ro", "noauto", "max_read=4096"},
       true,
       true,
       open,
       {"mount.velmora", "-oro", "-omax_read=4096"},
       -1},
      {"octal umask taken, not passed", {"umask=022", "ro"}, true, true, open, {"mount.velmora", "-oro"}, 18},
      {"hex umask", {"umask=0x12"}, true, true, open, {"mount.velmora"}, 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FuseOptions options;
    options.url = "reg1:32638,reg2:32638/vol";
    options.fuse_options_ = c.items;
    options.private_ = c.is_private;
    std::vector<std::string> expected = c.expected_head;
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_THAT(BuildArgumentVector(&options, c.root, c.conf), ElementsAreArray(expected));
    EXPECT_EQ(options.umask_, c.expected_umask);
  }
}

TEST(CloneFdTest, OnFromKernel42OrWhenTheTunableAsks) {
  struct Case {
    std::vector<int32_t> kernel;
    bool expected;
  };
  const std::vector<Case> cases = {
      {{4, 1, 99}, false}, {{4, 2}, true}, {{5, 0}, true}, {{3, 19}, false}, {{6}, false}, {{}, false},
  };
  {
    ScopedLogCapture capture;
    for (const Case& c : cases) {
      EXPECT_EQ(UseCloneFd(c.kernel), c.expected) << testing::PrintToString(c.kernel);
    }
    EXPECT_TRUE(capture.Contains("Disabling FUSE clone_fd because of a too old kernel version, kernel 4.1"));
  }
  ScopedTunable clone("fuse_clone_fd", "true");
  EXPECT_TRUE(UseCloneFd({4, 1}));
  EXPECT_TRUE(UseCloneFd({}));
}

void LogThroughBridge(fuse_log_level level, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  fuse_velmora_log_bridge(level, format, arguments);
  va_end(arguments);
}

TEST(LogBridgeTest, OneTrailingNewlineGoesAndTheLevelIsKept) {
  ScopedLogCapture capture;
  LogThroughBridge(FUSE_LOG_ERR, "fuse: mountpoint %s is %d\n\n", "/x", 7);
  LogThroughBridge(FUSE_LOG_WARNING, "%s", std::string(600, 'w').c_str());
  LogThroughBridge(FUSE_LOG_INFO, "%s", "");
  const std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  // Only one of the two newlines is removed.
  EXPECT_THAT(lines[0], HasSubstr("fuse: mountpoint /x is 7\n"));
  EXPECT_THAT(lines[0], testing::Not(HasSubstr("is 7\n\n")));
  EXPECT_THAT(lines[0], testing::StartsWith("[ E |"));
  EXPECT_THAT(lines[1], testing::StartsWith("[ W |"));
  // At most 511 characters of a long message.
  EXPECT_THAT(lines[1], HasSubstr(std::string(511, 'w')));
  EXPECT_THAT(lines[1], testing::Not(HasSubstr(std::string(512, 'w'))));
}

TEST(ShutdownSignalTextTest, NamesTheSenderByOrigin) {
  EXPECT_EQ(FormatShutdownSignal(SIGTERM, SI_USER, 42, 0), "Received signal 'Terminated' from PID 42 from user root");
  // No user of that uid: the number.
  EXPECT_EQ(FormatShutdownSignal(SIGHUP, SI_USER, 7, 4012345678u), "Received signal 'Hangup' from PID 7 from user 4012345678");
  EXPECT_EQ(FormatShutdownSignal(SIGINT, SI_KERNEL, 0, 0), "Received signal 'Interrupt' from kernel from PID 0 from user 0");
  EXPECT_EQ(FormatShutdownSignal(SIGTERM, SI_QUEUE, 9, 3), "Received signal 'Terminated'. Code -1 from PID 9 from user 3");
}

struct sigaction ActionOf(int signal) {
  struct sigaction action = {};
  sigaction(signal, nullptr, &action);
  return action;
}

// A session that is never mounted: enough for the signal handling.
class UnmountedSession {
 public:
  UnmountedSession() {
    const char* argv[] = {"mount.velmora", nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, const_cast<char**>(argv));
    fuse_lowlevel_ops operations = {};
    session_ = fuse_session_new(&args, &operations, sizeof(operations), nullptr);
    fuse_opt_free_args(&args);
  }
  // The library's unmount also frees the session's copy of its mount point
  // (a mount detached already is passed over).
  ~UnmountedSession() {
    if (session_ == nullptr) return;
    fuse_session_unmount(session_);
    fuse_session_destroy(session_);
  }
  fuse_session* get() const { return session_; }

 private:
  fuse_session* session_;
};

TEST(ShutdownSignalTest, WhileSetTheSignalsEndTheSessionAndSigpipeStaysIgnored) {
  FuseOptions options;
  options.mountpoint = "/nonexistent";
  UnmountedSession session;
  ASSERT_NE(session.get(), nullptr);
  signal(SIGPIPE, SIG_IGN);
  {
    FuseMountPoint mount_point(&options);
    ScopedLogCapture capture;
    mount_point.SetSession(session.get());
    for (int signal : {SIGHUP, SIGTERM, SIGINT}) {
      EXPECT_EQ(ActionOf(signal).sa_sigaction, &OnShutdownSignal) << signal;
      EXPECT_EQ(ActionOf(signal).sa_flags & SA_SIGINFO, SA_SIGINFO) << signal;
    }
    EXPECT_EQ(ActionOf(SIGPIPE).sa_handler, SIG_IGN);

    kill(getpid(), SIGTERM);
    EXPECT_TRUE(WaitUntil([&] { return fuse_session_exited(session.get()) != 0; }));
    ASSERT_TRUE(SignalLogger::Flush());
    EXPECT_TRUE(capture.Contains("Received signal 'Terminated' from PID " + std::to_string(getpid()) +
                                 " from user root"));
    EXPECT_TRUE(capture.Contains("Shutting down fuse session"));

    // An unmount puts the three back; SIGPIPE is never a process's end.
    mount_point.Unmount();
    for (int signal : {SIGHUP, SIGTERM, SIGINT}) {
      EXPECT_EQ(ActionOf(signal).sa_handler, SIG_DFL) << signal;
    }
    EXPECT_EQ(ActionOf(SIGPIPE).sa_handler, SIG_IGN);
  }
  signal(SIGPIPE, SIG_DFL);
}

TEST(StaleMountTest, AFailedUnmountIsLoggedWithItsWaitStatus) {
  ScratchDirectory dir;
  ScopedLogCapture capture;
  // Not a mount point: fusermount3 exits 1.
  EXPECT_FALSE(UnmountStaleMountPoint(dir.path()));
  EXPECT_TRUE(capture.Contains("Detected a previously failed mount point at '" + dir.path() +
                               "'. Unmounting it with 'fusermount3 -u " + dir.path() + "'."));
  EXPECT_TRUE(capture.Contains("Mount point '" + dir.path() +
                               "' is still mounted and not functional. Please use 'umount' or 'fusermount3 -u' "
                               "to unmount first. Tried this automatically but failed with exitcode: 256"));
  // A program that cannot be run fails the same way.
  EXPECT_FALSE(UnmountStaleMountPoint(dir.path(), dir.path() + "/no-such-program"));
}

TEST(StaleMountTest, TheSearchPathCannotChooseTheUnmountProgram) {
  ScratchDirectory dir;
  const std::string marker = dir.path() + "/impostor-ran";
  const std::string impostor = dir.Write("fusermount3", "#!/bin/sh\ntouch " + marker + "\n");
  ASSERT_EQ(chmod(impostor.c_str(), 0755), 0);
  const char* old_path = getenv("PATH");
  const std::string saved = old_path != nullptr ? old_path : "";
  setenv("PATH", dir.path().c_str(), 1);
  const bool unmounted = UnmountStaleMountPoint(dir.path());
  setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(unmounted);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(std::string(kFusermountProgram).front(), '/');
}

TEST(StaleMountTest, ADeadClientsMountIsRemovedWhateverItsPathHolds) {
  ScratchDirectory dir;
  // Blanks and shell characters reach fusermount3 as one argument.
  const std::string mount_point = dir.path() + "/a dir;$(touch x)'";
  ASSERT_EQ(mkdir(mount_point.c_str(), 0755), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A client that mounts and dies without unmounting.
    const char* argv[] = {"stale", nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, const_cast<char**>(argv));
    fuse_lowlevel_ops operations = {};
    fuse_session* session = fuse_session_new(&args, &operations, sizeof(operations), nullptr);
    const char result = session != nullptr && fuse_session_mount(session, mount_point.c_str()) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &result, 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char result = 0;
  ASSERT_EQ(read(ready[0], &result, 1), 1);
  close(ready[0]);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_EQ(result, 'y');
  struct stat st;
  ASSERT_NE(stat(mount_point.c_str(), &st), 0);
  ASSERT_EQ(errno, ENOTCONN);

  EXPECT_TRUE(UnmountStaleMountPoint(mount_point));
  EXPECT_EQ(stat(mount_point.c_str(), &st), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/x"));
}

bool IsFuseMounted(const std::string& directory) {
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    if (line.find(" " + directory + " fuse") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The mounts on `directory` from the mount table, bottom first: mount id
// and device minor (the FUSE connection's number).
struct TableMount {
  int id;
  unsigned minor;
};
std::vector<TableMount> MountsOn(const std::string& directory) {
  std::vector<TableMount> found;
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (point == directory) {
      found.push_back({std::stoi(id), static_cast<unsigned>(std::stoul(device.substr(device.find(':') + 1)))});
    }
  }
  return found;
}

// A FUSE mount served on a thread of its own: its root answers attribute
// requests, so that paths through it resolve.
class ServedMount {
 public:
  explicit ServedMount(const std::string& directory) : directory_(directory) {
    fuse_lowlevel_ops operations = {};
    operations.getattr = [](fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
      struct stat attributes = {};
      attributes.st_ino = inode;
      attributes.st_mode = S_IFDIR | 0755;
      attributes.st_nlink = 2;
      fuse_reply_attr(request, &attributes, 0);
    };
    const char* argv[] = {"served", nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, const_cast<char**>(argv));
    session_ = fuse_session_new(&args, &operations, sizeof(operations), nullptr);
    fuse_opt_free_args(&args);
    mounted_ = session_ != nullptr && fuse_session_mount(session_, directory.c_str()) == 0;
    if (mounted_) crash_abort_ = std::make_unique<testing_support::CrashAbortsFuseConnection>(directory);
    if (mounted_) loop_ = std::thread([this] { fuse_session_loop(session_); });
  }
  ~ServedMount() {
    if (session_ == nullptr) return;
    fuse_session_exit(session_);
    if (mounted_) umount2(directory_.c_str(), MNT_DETACH);
    if (loop_.joinable()) loop_.join();
    if (mounted_) fuse_session_unmount(session_);
    fuse_session_destroy(session_);
  }
  bool mounted() const { return mounted_; }

 private:
  const std::string directory_;
  fuse_session* session_ = nullptr;
  bool mounted_ = false;
  // A crash while mounted aborts the connection rather than hanging.
  std::unique_ptr<testing_support::CrashAbortsFuseConnection> crash_abort_;
  std::thread loop_;
};

// A crash while the mount call still runs: the kernel has mounted, but the
// library's session of the program does not hold the mount yet, so its
// unmount finds nothing.  The mount that appeared on the point is detached;
// the mount that was there before the call (someone else's) never is.
TEST(CrashCallbackTest, AMountWhoseCallHasNotReturnedIsDetachedButNotTheOneBelowIt) {
  ScratchDirectory dir;
  ServedMount below(dir.path());
  ASSERT_TRUE(below.mounted());
  const std::vector<TableMount> before = MountsOn(dir.path());
  ASSERT_EQ(before.size(), 1u);
  UnmountedSession program;
  ASSERT_NE(program.get(), nullptr);
  SetKernelNotificationSession(program.get());

  // The call had not reached the kernel yet: nothing is detached.
  RecordOwnMountStarting(dir.path());
  UnmountFuseSessionOnCrash();
  EXPECT_EQ(MountsOn(dir.path()).size(), 1u);

  RecordOwnMountStarting(dir.path());
  // The kernel mount the call makes, which the program's session does not
  // know of yet.
  UnmountedSession kernel_mount;
  ASSERT_EQ(fuse_session_mount(kernel_mount.get(), dir.path().c_str()), 0);
  EXPECT_EQ(MountsOn(dir.path()).size(), 2u);
  UnmountFuseSessionOnCrash();
  SetKernelNotificationSession(nullptr);
  const std::vector<TableMount> after = MountsOn(dir.path());
  EXPECT_EQ(after.size(), 1u);
  EXPECT_EQ(after.empty() ? -1 : after.back().id, before[0].id);
  // Whatever happened above, the mount below is on top again for its own
  // unmount, which ends its loop.
  fuse_session_unmount(kernel_mount.get());
}

// A mount whose connection was aborted (through the FUSE control file
// system): the library's unmount skips it, the mount is detached instead.
// The record goes with it, so a later mount on the point is left alone.
TEST(CrashCallbackTest, AMountWhoseConnectionWasAbortedIsDetachedAndOnlyIt) {
  ScratchDirectory dir;
  UnmountedSession session;
  ASSERT_NE(session.get(), nullptr);
  RecordOwnMountStarting(dir.path());
  ASSERT_EQ(fuse_session_mount(session.get(), dir.path().c_str()), 0);
  RecordOwnMountMade();
  const std::vector<TableMount> mounts = MountsOn(dir.path());
  ASSERT_EQ(mounts.size(), 1u);
  ASSERT_TRUE(testing_support::AbortFuseConnection(mounts[0].minor)) << "no FUSE control file system";
  SetKernelNotificationSession(session.get());
  UnmountFuseSessionOnCrash();
  SetKernelNotificationSession(nullptr);
  EXPECT_TRUE(MountsOn(dir.path()).empty());
  if (!MountsOn(dir.path()).empty()) umount2(dir.path().c_str(), MNT_DETACH);

  UnmountedSession later;
  ASSERT_EQ(fuse_session_mount(later.get(), dir.path().c_str()), 0);
  EXPECT_FALSE(DetachOwnMountIfLeft());
  EXPECT_EQ(MountsOn(dir.path()).size(), 1u);
  fuse_session_unmount(later.get());
  EXPECT_TRUE(MountsOn(dir.path()).empty());
}

// Allocations and frees on the thread that runs the callback, counted by
// the sanitizer runtime's allocator hooks (none without one).
extern "C" [[gnu::weak]] int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t), void (*free_hook)(const volatile void*));
thread_local bool counting_allocations = false;
std::atomic<int> allocations_counted{0};
void CountAllocation(const volatile void*, size_t) {
  if (counting_allocations) allocations_counted.fetch_add(1);
}
void CountFree(const volatile void*) {
  if (counting_allocations) allocations_counted.fetch_add(1);
}

// A mount of the program's own kind: recorded around the kernel mount, as
// the mount program does, with the kernel-notification pointer set.
class RecordedMount {
 public:
  explicit RecordedMount(const std::string& directory) : directory_(directory) {
    RecordOwnMountStarting(directory);
    mounted_ = session_.get() != nullptr && fuse_session_mount(session_.get(), directory.c_str()) == 0;
    if (mounted_) RecordOwnMountMade();
    SetKernelNotificationSession(session_.get());
  }
  ~RecordedMount() {
    SetKernelNotificationSession(nullptr);
    DetachOwnMountIfLeft();
    if (!MountsOn(directory_).empty()) umount2(directory_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  const std::string directory_;
  UnmountedSession session_;
  bool mounted_ = false;
};

// The callback runs in the crash's signal handler, on a thread that may
// have been inside the allocator (holding its lock) when the signal came:
// it detaches the mount without a single allocation or free on its thread
// (the FUSE library's unmount freed the session's mount point, and its
// unprivileged path forks, and either waited for that lock until the
// backstop alarm ended the process with SIGALRM).  In a child, since the
// allocator hooks stay for the life of the process.  The child itself
// checks that the mount is gone: a death test's child is this process
// forked, or, when other threads run (the test main's rule), the binary run
// again, which makes a mount of its own and detaches that one.
TEST(CrashCallbackDeathTest, DetachesTheMountWithoutTouchingTheAllocator) {
  if (__sanitizer_install_malloc_and_free_hooks == nullptr) GTEST_SKIP() << "no allocator hooks in this build";
  ScratchDirectory dir;
  RecordedMount mount(dir.path());
  ASSERT_TRUE(mount.mounted());
  ASSERT_TRUE(IsFuseMounted(dir.path()));
  EXPECT_EXIT(
      {
        __sanitizer_install_malloc_and_free_hooks(&CountAllocation, &CountFree);
        counting_allocations = true;
        UnmountFuseSessionOnCrash();
        counting_allocations = false;
        const int allocations = allocations_counted.load();
        if (allocations != 0) _exit(10 + std::min(allocations, 100));
        _exit(MountsOn(dir.path()).empty() ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

// Takes CAP_SYS_ADMIN out of this thread's effective set: umount2 fails
// with EPERM then, and a program it executes gets the capability back.
bool DropTheRightToUnmount() {
  __user_cap_header_struct header = {};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective &= ~CAP_TO_MASK(CAP_SYS_ADMIN);
  return syscall(SYS_capset, &header, data) == 0;
}

// Without the right to unmount (as for a user's mount: here root without
// CAP_SYS_ADMIN, so that umount2 fails with EPERM) the callback runs the
// set-user-ID helper's lazy unmount, which detaches the mount (checked in
// the child, as above).
TEST(CrashCallbackDeathTest, WithoutTheRightToUnmountTheHelperDetachesTheMount) {
  ScratchDirectory dir;
  RecordedMount mount(dir.path());
  ASSERT_TRUE(mount.mounted());
  EXPECT_EXIT(
      {
        if (!DropTheRightToUnmount()) _exit(3);
        if (umount2(dir.path().c_str(), MNT_DETACH) == 0 || errno != EPERM) _exit(4);
        UnmountFuseSessionOnCrash();
        _exit(MountsOn(dir.path()).empty() ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CrashCallbackTest, UnmountsTheSessionTheKernelNotificationsUse) {
  ScratchDirectory dir;
  // Nothing to unmount yet: nothing happens.
  SetKernelNotificationSession(nullptr);
  UnmountFuseSessionOnCrash();

  UnmountedSession session;
  ASSERT_NE(session.get(), nullptr);
  ASSERT_EQ(fuse_session_mount(session.get(), dir.path().c_str()), 0);
  ASSERT_TRUE(IsFuseMounted(dir.path()));
  SetKernelNotificationSession(session.get());
  UnmountFuseSessionOnCrash();
  SetKernelNotificationSession(nullptr);
  EXPECT_FALSE(IsFuseMounted(dir.path()));
}

}  // namespace
}  // namespace velmora

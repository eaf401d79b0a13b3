#pragma once

// Tests over a real FUSE mount: a session with the low-level table, mounted
// on a fresh directory of its own under the temporary directory, its loop
// on a thread of its own, serving the test's adapter.
//
//   LowLevelTestMount mount;
//   ASSERT_TRUE(mount.Mount(adapter));
//   int fd = open(mount.Path("file").c_str(), O_RDONLY);
//   ...
//   mount.Unmount();   // also done by the destructor
//
// Unmount aborts the kernel connection (a forced, lazy unmount), so it ends
// the loop also while a file is still open or a request hangs, and leaves
// no mount behind.  Directory names are unique per process and mount, so
// parallel runs do not collide.  A crash of the process while it is mounted
// aborts the connection first (tests/support/fuse_crash_abort.h): the
// test's own thread waiting on the mount would otherwise hang the dying
// process for ever.
//
// LowLevelFuseTestBase adds such a mount to the low-level adapter's fixture
// over the test cluster; ScopedReplyRefusal makes the handlers see chosen
// replies refused by the kernel.

#include <fuse_lowlevel.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fuse/lowlevel_handlers.h"
#include "fuse/lowlevel_operations.h"
#include "posix/lowlevel_adapter.h"
#include "posix/lowlevel_adapter_test_support.h"
#include "tests/support/fuse_crash_abort.h"
#include "volume/client_implementation.h"
#include "volume/volume_handle.h"

namespace velmora {
namespace fuse_testing {

// The name of the session loop's threads (libfuse's workers included).
inline constexpr char kFuseLoopThreadName[] = "fuse-test-loop";

class LowLevelTestMount {
 public:
  LowLevelTestMount() = default;
  ~LowLevelTestMount() { Unmount(); }
  LowLevelTestMount(const LowLevelTestMount&) = delete;
  LowLevelTestMount& operator=(const LowLevelTestMount&) = delete;

  // Makes `adapter` the current adapter, creates the session with the
  // low-level table and `extra_options` (each one "-o" value), mounts it,
  // makes it the kernel-notification session and starts the loop with up to
  // `max_threads` workers.  Returns once the kernel has finished init.
  testing::AssertionResult Mount(LowlevelAdapter* adapter,
                                 const std::vector<std::string>& extra_options = {},
                                 int max_threads = 8) {
    if (session_ != nullptr) return testing::AssertionFailure() << "already mounted";
    std::string base = "/tmp";
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] != '\0') base = tmp;
    std::string pattern = base + "/velmora-fuse-" + std::to_string(getpid()) + "-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
      return testing::AssertionFailure() << "mkdtemp: " << std::strerror(errno);
    }
    mountpoint_ = name.data();

    SetCurrentLowlevelAdapter(adapter);
    std::vector<std::string> arguments = {"velmora-test", "-o", "fsname=velmora-test",
                                          "-o", "subtype=velmora"};
    for (const std::string& option : extra_options) {
      arguments.push_back("-o");
      arguments.push_back(option);
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    fuse_lowlevel_ops ops;
    session_ = fuse_session_new(&args, MakeLowLevelOperations(&ops), sizeof(ops), nullptr);
    fuse_opt_free_args(&args);
    if (session_ == nullptr) {
      Cleanup();
      return testing::AssertionFailure() << "fuse_session_new failed";
    }
    if (fuse_session_mount(session_, mountpoint_.c_str()) != 0) {
      fuse_session_destroy(session_);
      session_ = nullptr;
      Cleanup();
      return testing::AssertionFailure() << "fuse_session_mount failed on " << mountpoint_;
    }
    mounted_ = true;
    crash_abort_ = std::make_unique<testing_support::CrashAbortsFuseConnection>(mountpoint_);
    held_handles_at_mount_ = KernelHeldHandles();
    SetKernelNotificationSession(session_);
    loop_ = std::thread([this, max_threads] {
      // libfuse's workers start from this thread and take its name.
      pthread_setname_np(pthread_self(), kFuseLoopThreadName);
      fuse_loop_config* config = fuse_loop_cfg_create();
      fuse_loop_cfg_set_clone_fd(config, 0);
      fuse_loop_cfg_set_max_threads(config, max_threads);
      fuse_loop_cfg_set_idle_threads(config, max_threads);
      fuse_session_loop_mt(session_, config);
      fuse_loop_cfg_destroy(config);
    });
    // The first request waits for init; once it is answered the mount
    // serves requests.
    struct stat st;
    if (stat(mountpoint_.c_str(), &st) != 0) {
      int error = errno;
      Unmount();
      return testing::AssertionFailure() << "stat of the mount: " << std::strerror(error);
    }
    return testing::AssertionSuccess();
  }

  // Ends the loop, unmounts, joins the loop, destroys the session and
  // removes the directory.  Idempotent.  First waits (10 s at most) for
  // the releases of files and directories the kernel still holds: it sends
  // them after close() has returned, and the unmount would cut them off.
  void Unmount() {
    if (session_ == nullptr) {
      Cleanup();
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (KernelHeldHandles() > held_handles_at_mount_ &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fuse_session_exit(session_);
    if (mounted_) {
      // The forced unmount aborts the connection: the loop's reads end and
      // every waiting request fails, whatever still holds the mount.
      umount2(mountpoint_.c_str(), MNT_FORCE | MNT_DETACH);
    }
    if (loop_.joinable()) loop_.join();
    SetKernelNotificationSession(nullptr);
    if (mounted_) fuse_session_unmount(session_);
    mounted_ = false;
    crash_abort_.reset();
    fuse_session_destroy(session_);
    session_ = nullptr;
    Cleanup();
  }

  const std::string& mountpoint() const { return mountpoint_; }
  std::string Path(const std::string& relative) const { return mountpoint_ + "/" + relative; }
  fuse_session* session() const { return session_; }
  // Whether a crash of the process aborts the mount's connection.
  bool crash_aborts_connection() const { return crash_abort_ != nullptr && crash_abort_->armed(); }

 private:
  void Cleanup() {
    if (!mountpoint_.empty()) {
      rmdir(mountpoint_.c_str());
      mountpoint_.clear();
    }
  }

  std::string mountpoint_;
  fuse_session* session_ = nullptr;
  bool mounted_ = false;
  std::unique_ptr<testing_support::CrashAbortsFuseConnection> crash_abort_;
  int64_t held_handles_at_mount_ = 0;
  std::thread loop_;
};

// Makes the handlers see replies of one kind as refused by the kernel with
// ENOENT while the object lives (one at a time).  `delivered`: the real
// reply is still sent (the kernel has it, as when it gave up waiting only
// after the reply reached it); otherwise the kernel is answered ENOENT
// instead and never sees the reply's content.
class ScopedReplyRefusal {
 public:
  ScopedReplyRefusal(LowLevelReply kind, bool delivered) {
    refused_kind_ = static_cast<int>(kind);
    delivered_ = delivered;
    refusals_ = 0;
    replies_seen_ = 0;
    SetLowLevelReplySeamForTesting(&Seam);
  }
  // Counts every reply without refusing any.
  ScopedReplyRefusal() : ScopedReplyRefusal(static_cast<LowLevelReply>(-1), true) {}
  ~ScopedReplyRefusal() { SetLowLevelReplySeamForTesting(nullptr); }
  ScopedReplyRefusal(const ScopedReplyRefusal&) = delete;
  ScopedReplyRefusal& operator=(const ScopedReplyRefusal&) = delete;

  // Stops refusing; replies are still counted.
  void Stop() { refused_kind_ = -1; }
  void Refuse(LowLevelReply kind, bool delivered) {
    delivered_ = delivered;
    refused_kind_ = static_cast<int>(kind);
  }
  static int refusals() { return refusals_.load(); }
  static int replies_seen() { return replies_seen_.load(); }

 private:
  static int Seam(LowLevelReply kind, fuse_req_t req, FunctionRef<int()> send) {
    replies_seen_.fetch_add(1);
    if (static_cast<int>(kind) != refused_kind_.load()) return send();
    refusals_.fetch_add(1);
    if (delivered_.load()) {
      send();
    } else {
      fuse_reply_err(req, ENOENT);
    }
    return -ENOENT;
  }

  static inline std::atomic<int> refused_kind_{-1};
  static inline std::atomic<bool> delivered_{true};
  static inline std::atomic<int> refusals_{0};
  static inline std::atomic<int> replies_seen_{0};
};

// The low-level adapter over the test cluster, served through a mount.
class LowLevelFuseTestBase : public lowlevel_adapter_testing::LowlevelAdapterTestBase {
 protected:
  ~LowLevelFuseTestBase() override { mount_.Unmount(); }

  // Starts the adapter on `volume` (empty: multi-volume) and mounts it.
  void StartAndMount(const std::string& volume, const std::vector<std::string>& extra_options = {}) {
    StartAdapter(volume);
    ASSERT_TRUE(mount_.Mount(adapter_.get(), extra_options));
  }
  void TearDown() override { mount_.Unmount(); }
  // Waits (10 s at most) until the mounted volume has no open file: the
  // kernel's releases arrive after close() has returned.
  void WaitForOpenFilesReleased() {
    if (adapter_ == nullptr || adapter_->client() == nullptr) return;
    std::string tenant;
    bool opened = false;
    std::shared_ptr<VolumeHandle> volume =
        adapter_->client()->GetVolume(options_.volume, false, false, 0, &tenant, &opened);
    if (volume == nullptr) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (volume->open_files().size() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::string Path(const std::string& relative) const { return mount_.Path(relative); }

  LowLevelTestMount mount_;
};

}  // namespace fuse_testing
}  // namespace velmora

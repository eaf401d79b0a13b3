#pragma once

// A real mount of mount.velmora for the end-to-end tests: a new temporary
// directory holding the mount point, the daemon's log and the sanitizers'
// reports, the program started in the foreground (the test's child, whose
// exit status the test waits for) or in the background (the program's own
// daemonising; the daemon is reaped by this process, which is made a child
// subreaper), and the unmount on every way out.
//
//   RequireMounts();                      // skip (or, under CI, fail) without root or /dev/fuse
//   LoopbackCluster cluster;
//   auto mount = MountedVolume::Start(cluster.VolumeUrl(), {});
//   ASSERT_TRUE(mount.ok()) << mount.error();
//   ... system calls under mount->path() ...
//   EXPECT_EQ(mount->Unmount(), 0);       // the daemon's exit status
//
// A mount that hangs (a daemon that stopped answering) is aborted through
// the kernel's FUSE control file system once its deadline passed or when the
// object goes, so a faulty daemon fails the test instead of blocking it.
// When the test process itself ends without its destructors (a crash, an
// abort, a kill at the time-out), a guardian process it started for the
// mount notices the end and aborts the connection, detaches the mount,
// kills the daemon and removes the directory.
//
// Thread safety: one test thread drives a mount; the paths may be used from
// any thread.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::e2e {

// Empty when this process can mount (root, /dev/fuse, the program built);
// otherwise why not.
std::string WhyMountsAreUnavailable();
// Under CI=true, a missing root or /dev/fuse is a failure; otherwise the test
// is skipped with the reason.  A mount program that is not part of the build
// always skips.  VELMORA_E2E_MOUNT_PROGRAM names another program to test.
#define VELMORA_REQUIRE_MOUNTS()                                                          \
  do {                                                                                    \
    if (const std::string why = ::velmora::e2e::WhyMountsAreUnavailable(); !why.empty()) { \
      if (::velmora::e2e::MountsAreRequired(why)) FAIL() << why << " (CI=true)";          \
      GTEST_SKIP() << why;                                                                \
    }                                                                                     \
  } while (false)
bool MountsAreRequired(const std::string& why);

// Which of libfuse's interfaces the program serves the mount through.
enum class FuseMode {
  kLowLevel,   // the default, inode-based
  kHighLevel,  // --highlevel, path-based
};

struct MountOptions {
  bool foreground = false;
  FuseMode fuse_mode = FuseMode::kLowLevel;
  // More arguments for the program (options, "-o" lists).
  std::vector<std::string> arguments;
  // The environment's VELMORA_CLIENT_OPTIONS for the program (empty: none).
  std::string client_options;
  // After this the mount is aborted (its waiting calls fail with ENOTCONN).
  std::chrono::seconds deadline{150};
};

class MountedVolume {
 public:
  // Mounts `url` (registry/volume) in a new temporary directory and returns
  // once the mount point serves (the background program returned 0, or the
  // foreground one appeared in the mount table); null with `*error` set
  // when it did not.
  static std::unique_ptr<MountedVolume> Start(const std::string& url, const MountOptions& options,
                                              std::string* error);
  ~MountedVolume();
  MountedVolume(const MountedVolume&) = delete;
  MountedVolume& operator=(const MountedVolume&) = delete;

  const std::string& path() const { return mount_point_; }
  // path() + "/" + relative.
  std::string Path(const std::string& relative) const { return mount_point_ + "/" + relative; }
  const std::string& directory() const { return directory_; }
  const std::string& log_path() const { return log_path_; }
  pid_t daemon_pid() const { return daemon_pid_; }
  // The daemon's log as written so far.
  std::string Log() const;
  // The last lines of the log, for failure messages.
  std::string LogTail(size_t lines = 40) const;
  // What the sanitizers reported in the daemon (empty: nothing).
  std::string SanitizerReports() const;
  // Waits until the log holds `text`.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Unmounts (as umount(8) does) and waits for the daemon's end; returns its
  // exit status (128 + the signal when a signal ended it, -1 when it did not
  // end and had to be killed).
  int Unmount();
  // Unmount, expecting a clean end: status 0 (else the log's tail is shown)
  // and nothing the sanitizers reported.
  void UnmountCleanly();
  bool mounted() const;

 private:
  MountedVolume() = default;
  void AbortConnection() const;
  // Starts the guardian (see above), tells it a process to kill, and
  // releases it (StopGuardian).
  void StartGuardian();
  void TellGuardian(pid_t pid);
  void StopGuardian();
  // Waits for the daemon's end; -1 after `timeout`.
  int WaitForDaemon(std::chrono::milliseconds timeout);
  void Cleanup();

  std::string directory_;
  std::string mount_point_;
  std::string log_path_;
  pid_t daemon_pid_ = -1;
  bool daemon_reaped_ = false;
  int exit_status_ = -1;
  dev_t device_ = 0;
  pid_t guardian_pid_ = -1;
  // The write end of the guardian's pipe: its end tells the guardian that
  // this process ended.
  int guardian_fd_ = -1;
  // Aborts the mount once the deadline passed.
  std::thread deadline_thread_;
  struct DeadlineState;
  std::shared_ptr<DeadlineState> deadline_;
};

}  // namespace velmora::e2e

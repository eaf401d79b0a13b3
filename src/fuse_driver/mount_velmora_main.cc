// mount.velmora: mounts one volume (or the multi-volume root) of a Velmora
// cluster through FUSE and serves it until the session ends.
//
//   mount.velmora [options] <registry HOST:PORT>[/<volume>] <mount point> [-o items]
//
// Start-up runs in a fixed order (each step names what it depends on); in
// the background the invoking process waits until the daemon is mounted or
// has failed (fuse_driver/daemonize.h).  The exit statuses:
//   0      mounted (the invoking process), a fake mount, or the loop's result
//          (also when a shutdown signal ended the start-up)
//   1      help or version answered, bad options, an unusable mount point,
//          --interactive with --rpc-retry-mode, an oom_score_adj that cannot
//          be set, a stale mount that cannot be removed
//   2, 3   pipe or fork failed
//   4      the daemon reported a start-up error (printed)
//   5      a start-up error; or the errno of a POSIX error
//   6, 7   setsid or chdir failed in the daemon
//   255    the kernel mount failed
// and in the background the invoking process passes on the daemon's own
// status when it ended before it was mounted.  Once main has returned, the
// process ends within "exit_timeout_ms" with that status, whatever exit
// handler or destructor hangs (fuse_driver/exit_deadline.h).

#include <fuse_lowlevel.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "cache/object_cache_allocator.h"
#include "fuse/fuse_helper.h"
#include "fuse/highlevel_operations.h"
#include "fuse/lowlevel_operations.h"
#include "fuse/lowlevel_tracepoints.h"
#include "fuse/main_operation_context.h"
#include "fuse_driver/daemonize.h"
#include "fuse_driver/exit_deadline.h"
#include "fuse_driver/fuse_driver_definitions.h"
#include "fuse_driver/fuse_mount_point.h"
#include "net/global_buffer_pool.h"
#include "net/hostname.h"
#include "posix/fuse_options.h"
#include "posix/highlevel_adapter.h"
#include "posix/lowlevel_adapter.h"
#include "posix/mount_checks.h"
#include "rdma/rdma_config.h"
#include "rdma/rdma_support.h"
#include "threads/alternate_signal_stack.h"
#include "util/break_pad_context.h"
#include "util/client_identity.h"
#include "util/log_buffer.h"
#include "util/logging.h"
#include "util/minidump_upload.h"
#include "util/system_metrics.h"
#include "util/system_process_placement.h"

namespace velmora {
namespace {

// dir::ServiceOrDeviceType CLIENT.
constexpr int32_t kClientServiceType = 20;

// The mount point check, with one retry after removing a stale mount.
int CheckMountPointOrUnmountStale(FuseOptions* options) {
  int result = CheckMountPoint(options);
  if (result == ENOTCONN) {
    UnmountStaleMountPoint(options->mountpoint);
    result = CheckMountPoint(options);
  }
  return result;
}

// The low-level half of MountAndServe: the inode adapter over the mount
// point, started (which mounts), then the session's loop.
int MountAndServeLowlevel(FuseOptions* options, BreakPad* breakpad, StartupErrorChannel* channel) {
  auto* mount_point = new FuseMountPoint(options);
  LOG(INFO) << "Using FUSE low-level API";
  // The client object takes the mount point over.
  auto adapter = std::make_unique<LowlevelAdapter>(options, kClientServiceType, false, breakpad, mount_point);
  // Published before the mount: no request can see it unset.
  SetCurrentLowlevelAdapter(adapter.get());
  ScopeExit shutdown_adapter([&adapter] {
    adapter->Shutdown();
    adapter.reset();
  });
  // SIGINT ends the process until the mount installs the shutdown
  // handlers; a hang-up of the starting terminal does not.
  signal(SIGINT, SIG_DFL);
  signal(SIGHUP, SIG_IGN);
  adapter->Start();
  if (!options->foreground_) {
    FinishDaemonize(channel);
  }
  adapter->RegisterAsService(nullptr, 0);
  sd_notify(0, "READY=1");
  LOG(INFO) << "Velmora Client running as pid " << GetPid();
  ShutdownDeadline::StartupEnded();
  const int status = mount_point->LoopLowlevel();
  // Releases still on their way when the mount went are never read now.
  ReleaseHandlesTheKernelKept();
  return status;
}

// The high-level half: the path adapter instead (its start checks the
// root and prefetches its listing), then the loop of the path-based
// interface.
int MountAndServeHighlevel(FuseOptions* options, BreakPad* breakpad, StartupErrorChannel* channel) {
  auto* mount_point = new FuseMountPoint(options);
  LOG(INFO) << "Using FUSE high-level API";
  auto adapter = std::make_unique<HighlevelAdapter>(HighlevelAdapter::kMountAdapterName, options,
                                                    kClientServiceType, breakpad, mount_point);
  SetCurrentHighlevelAdapter(adapter.get());
  ScopeExit shutdown_adapter([&adapter] {
    adapter->Shutdown();
    adapter.reset();
  });
  signal(SIGINT, SIG_DFL);
  signal(SIGHUP, SIG_IGN);
  adapter->Start(true);
  if (!options->foreground_) {
    FinishDaemonize(channel);
  }
  adapter->RegisterAsService();
  sd_notify(0, "READY=1");
  LOG(INFO) << "Velmora Client running as pid " << GetPid();
  ShutdownDeadline::StartupEnded();
  const int status = mount_point->LoopHighlevel();
  // As in the low-level mode: releases still on their way when the mount
  // went are never read now.
  ReleasePathHandlesTheKernelKept();
  // Then libfuse's own records go, while the adapter still serves the
  // removals of the files libfuse kept hidden.
  mount_point->EndHighlevelSession();
  return status;
}

// Creates the mount point and the adapter of the chosen mode, starts them
// (which mounts), finishes going to the background, registers and runs the
// loop.  Returns the loop's result, or the status of a start-up error,
// which it reports; 0 for a start-up that a shutdown signal cancelled.
int MountAndServe(FuseOptions* options, BreakPad* breakpad, StartupErrorChannel* channel) {
  int status = 0;
  try {
    status = options->highlevel_ ? MountAndServeHighlevel(options, breakpad, channel)
                                 : MountAndServeLowlevel(options, breakpad, channel);
  } catch (const PosixErrorException& error) {
    if (error.posix_errno() == EINTR && ShutdownSignalReceived()) {
      // A shutdown signal during start-up cancels the calls that wait
      // (ShutdownDeadline): the start-up asked to end is no failure.  It
      // ends as the session's loop would have after that signal; the
      // adapter's shutdown has unmounted.
      LOG(INFO) << "Start-up ended by the shutdown signal: " << error.what();
      status = 0;
    } else {
      ReportStartupError(channel, error.what());
      status = error.posix_errno();
    }
  } catch (const VelmoraException& error) {
    ReportStartupError(channel, error.what());
    status = 5;
  }
  LOG(INFO) << "Mountpoint terminating";
  return status;
}

// Steps from the MainOperationContext on: everything that needs the main
// thread's context, the buffer pool and the cache budget.
int StartWithContext(FuseOptions* options, BreakPad* breakpad, StartupErrorChannel* channel) {
  MainOperationContext main_context;
  ScopeExit clear_context([] { OperationContext::ClearCurrent(); });

  if (!options->hostname.empty()) {
    SetLocalHostnameOverride(options->hostname);
  }

  struct stat mount_point_stat;
  if (stat(options->mountpoint.c_str(), &mount_point_stat) != 0 && errno == ENOTCONN &&
      !UnmountStaleMountPoint(options->mountpoint)) {
    return 1;
  }

  rdma::InstallRdmaSupport();
  ScopedGlobalBufferPool buffer_pool(rdma::RdmaConfig::FromGlobalConstants());

  if (options->interactive) {
    LOG(INFO) << "Running in interactive mode. "
              << "System errors are passed to applications.";
    options->rpc_retry_mode = "interactive";
  }

  ObjectCacheAllocator::Get()->SetTotalCacheSize(ParseSizeWithSuffix(options->cache_size));

  if (options->fake_) {
    LOG(ERROR) << "Stopping initialization here. Fake mount was selected, "
               << "can't continue.";
    return 0;
  }
  return MountAndServe(options, breakpad, channel);
}

int RunMountProgram(int argc, char** argv) {
  // The client writes to sockets before the mount and after the unmount: a
  // peer that went away must give EPIPE, never end the process.
  signal(SIGPIPE, SIG_IGN);
  setenv("LC_ALL", "C", 0);

  FuseOptions options;
  bool parse_failed = false;
  try {
    options.ParseCommandLine(argc, argv, true);
  } catch (const VelmoraException& error) {
    LOG(ERROR) << "Invalid parameters found, error: " << error.what();
    parse_failed = true;
  }
  LatchNoopIoSetting(std::vector<std::string>(argv + 1, argv + argc));

  LOG(INFO) << "Velmora logging to journald, you can use "
            << "'journalctl VELMORA_MOUNTPOINT=" << options.mountpoint << "' to display the log.";
  if (options.uuid.empty()) {
    options.uuid = GenerateClientUuid(options.mountpoint);
  }
  options.global_inode_numbers_ = true;

  if (options.verbose_) {
    Logging::Get()->SetLogLevel(kLogLevel_INFO);
  } else {
    Logging::Get()->SetLogLevelFromString(options.log_level, kLogLevel_WARNING);
  }
  const bool log_to_stdout = !(options.foreground_ && !options.log_file_path.empty());
  Logging::Get()->Init(log_to_stdout, options.log_file_path, options.mountpoint, options.uuid, "client");

  // Nothing at all to go by is answered as a request for help.
  if (options.help || options.no_arguments) {
    std::cout << options.PrintUsage() << std::endl;
    return 1;
  }
  if (options.version) {
    std::cout << "mount.velmora " << options.version_text << std::endl;
    return 1;
  }
  if (parse_failed) {
    LOG(ERROR) << "Failed to parse all commandline parameters, please use "
               << "-h/--help to see available options.";
    return 1;
  }
  if (CheckMountPointOrUnmountStale(&options) != 0) {
    return 1;
  }
  if (options.interactive && options.rpc_retry_mode != "undefined") {
    LOG(ERROR) << "Only one of --interactive or --rpc_retry_mode can be specified.";
    return 1;
  }

  // The daemon runs in "/": the TLS files are named from here.
  options.MakeTlsFilePathsAbsolute();
  StartupErrorChannel channel{.foreground = options.foreground_};
  if (!options.foreground_) {
    std::cout.flush();
    if (std::optional<int> failed = Daemonize(&channel)) {
      return *failed;
    }
    Logging::Get()->CloseStdoutLogger();
  } else if (IsRunningUnderSystemd()) {
    Logging::Get()->CloseStdoutLogger();
  }

  // Before any thread starts: threads inherit the placement.
  OptimizeSystemPlacement();

  options.LogOptions();
  LOG(INFO) << "FUSE version: " << fuse_version();
  util::LogBuffer::SetString(options.uuid);
  Logging::Get()->SetLogHook(util::LogBuffer::GetInstance());
  fuse_set_log_func(&fuse_velmora_log_bridge);
  const std::string trace_provider = FindLowLevelTraceProvider();
  if (!trace_provider.empty()) {
    LoadLowLevelTraceProvider(trace_provider);
  }

  // Crash handling: no crash callback may see a session of before.
  SetKernelNotificationSession(nullptr);
  EnsureAlternateSignalStack();
  // The context outlives the client object, which fills in its facts.  The
  // crash callback runs in the signal handler: it only unmounts the session,
  // so that a crashed client leaves no dead mount behind.
  BreakPad breakpad;
  breakpad.SetMinidumpUploadSettings(MinidumpUploadSettingsFromOptions(options));
  InitBreakpad(&breakpad, options.minidump_path, options.allow_minidump_upload, true,
               UnmountFuseSessionOnCrash);

  StartSystemMetricsUpdater();
  // Stopped here rather than by the updater's own exit hook, which runs after
  // the tunables that its metric updates read are gone.
  ScopeExit stop_system_metrics([] { StopSystemMetricsUpdater(); });

  if (getenv("VELMORA_RESTRICT_NUMBER_OF_CPUS") != nullptr) {
    LOG(ERROR) << "VELMORA_RESTRICT_NUMBER_OF_CPUS is no longer supported";
  }

  const int32_t oom_score = oom_score_adj.Get();
  if (auto set = SetOomScoreAdj(oom_score); !set) {
    if (oom_score != kDefaultOomScoreAdj) {
      LOG(ERROR) << "Could not set oom_score_adj to requested value of " << oom_score << ": " << set.error();
      return 1;
    }
    LOG(INFO) << "Could not set oom_score_adj to default value: " << set.error();
  }

  // Kept until the end: a shutdown signal must end the process in bounded
  // time, the client's own shutdown included.
  ShutdownDeadline shutdown_deadline;
  return StartWithContext(&options, &breakpad, &channel);
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  const int status = velmora::RunMountProgram(argc, argv);
  // An unmount's caller waits for this process to end: nothing that runs
  // after main may hold it for ever.
  velmora::ArmExitDeadline(status, velmora::exit_timeout_ms.Get());
  return status;
}

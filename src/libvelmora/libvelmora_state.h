#pragma once

// The process-wide state behind the C file-access interface
// (libvelmora/libvelmora.h): the option set, the buffer pool, crash
// handling, the one path adapter, the path prefix stripped from callers'
// paths and the io contexts of asynchronous I/O; and the operation context
// each synchronous call runs under.
//
// Life: the state is made on first use (LibVelmoraState::Get) and lives
// until velmora_destroy_adapter (Destroy) or the end of the process.
// Initialize fills it, Start starts the adapter's client and checks it
// against the registry:
//
//   no state -> made (first call) -> initialised (Initialize) -> running (Start)
//
// and Destroy returns from every state to none.  A failed Initialize leaves
// what its earlier steps made (a later Initialize replaces it); a failed
// Start leaves the state initialised, so that a second create fails with
// EISCONN until the destroy.
//
// Thread safety: Get, Initialize, Start, SetProgramName and Destroy run
// while no other call of the interface is in progress (the interface's
// contract).  Between them, the adapter, the strip prefix and the program
// name are only read, from any number of threads; the io-context map and
// its id counter are guarded by mutex_.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/thread_annotations.h"
#include "base/vl_vector.h"
#include "libvelmora/libvelmora_handles.h"
#include "threads/mutex.h"
#include "volume/posix_operation_context.h"

namespace velmora {

class AioContext;
class BreakPad;
class FuseOptions;
class HighlevelAdapter;
class ScopedGlobalBufferPool;

// The caller of one synchronous call: the process's real uid and gid, its
// pid, the state's program name (not copied) and the umask given, made
// current on the calling thread for the call (ScopedLibVelmoraContext).
class LibVelmoraOperationContext : public PosixOperationContext {
 public:
  LibVelmoraOperationContext(const char* process_name, uint32_t umask);

  // The caller's supplementary groups (CredentialsCacheUnix::GetGroups).
  void GetGroups(vl::vector<uint32_t>* groups) override;
  // A copy on the heap (the base copy: no process name, umask 0), owned by
  // the caller and current nowhere.
  OperationContext* Clone() override;

 private:
  LibVelmoraOperationContext(const LibVelmoraOperationContext& other) = default;
};

// The process's umask, read from the "Umask:" line of /proc/self/status
// into a stack buffer, without changing it (umask(2) twice would give
// other threads' new files the wrong mode for a moment).  0022 when the
// line cannot be read.
uint32_t ReadProcessUmask();

// A LibVelmoraOperationContext current on this thread while it lives.
// Only the calls that may create an entry with a mode (the open calls and
// mkdir) ask for the umask; the others carry 0 and never apply it.
class ScopedLibVelmoraContext {
 public:
  ScopedLibVelmoraContext(const char* process_name, bool with_umask);
  ~ScopedLibVelmoraContext();
  ScopedLibVelmoraContext(const ScopedLibVelmoraContext&) = delete;
  ScopedLibVelmoraContext& operator=(const ScopedLibVelmoraContext&) = delete;

 private:
  LibVelmoraOperationContext context_;
};

// The fallocate modes of the interface: 0 when the mode needs no adapter
// call (keep-size alone), 1 when it does (`*punch_hole` set), -EOPNOTSUPP
// for a mode with any bit but keep-size and punch-hole.
int ClassifyFallocateMode(int mode, bool* punch_hole);

// The most workers (and requests in flight) one io context takes: each has
// a slot made at the setup, and a count beyond any use must not exhaust the
// process's memory.
inline constexpr int kMostAioThreads = 4096;

class LibVelmoraState {
 public:
  // The state, made when none exists.
  static LibVelmoraState* Get();
  // The state, or null when none exists.
  static LibVelmoraState* GetIfExists();
  // velmora_destroy_adapter: when a state exists, waits until no
  // asynchronous request of any io context is running, shuts the adapter
  // down and destroys the state.  0 without a state, else 0 or the
  // negative errno of what the shutdown threw.
  static int Destroy();

  // The steps of adapter creation; 0 or a negative errno.  -EISCONN once
  // initialised.  `argv` holds `argc` options, taken as they are.
  int Initialize(const char* registry, int argc, const char* const* argv);
  // Starts the adapter's client and checks its compatibility with the
  // registry: -EPROTO when the registry refuses this client (the state
  // stays as after any failed start).  Fatal before Initialize.
  int Start();

  // The name the process acts under; a copy.  Also becomes the option
  // set's canonical mount point.
  void SetProgramName(const char* name);
  const char* program_name() const { return program_name_; }

  // Takes "VELMORA_STRIP_PATH" (or null: none).  Invalid or unusable
  // prefixes are ignored with a Warning.
  void SetStripPath(const char* text);
  const std::string& strip_prefix() const { return strip_prefix_; }
  // 0 with the path to hand to the adapter in `*effective` (a pointer into
  // `path`, or "/"), -EFAULT for a null path, -ENOENT for an empty one,
  // -ENAMETOOLONG for one of PATH_MAX bytes or more or with a name over
  // NAME_MAX bytes, -EINVAL (logged) for a path outside the prefix.
  int GetEffectivePath(const char* path, const char** effective) const;

  // The adapter once Start succeeded, else null.
  HighlevelAdapter* running_adapter() const { return started_ ? adapter_.get() : nullptr; }
  bool is_initialized() const { return is_initialized_; }
  FuseOptions* options() { return options_.get(); }
  OpenHandles* open_handles() { return &open_handles_; }

  // ---- Asynchronous I/O (aio_context.cc) ----

  // A new io context of `nr_threads` workers: its id, -EINVAL below 1 or
  // above kMostAioThreads, -EAGAIN when its workers cannot be had.
  int AioSetup(int nr_threads);
  // 0, -EINVAL (no such id) or -EAGAIN (requests outstanding); logged.
  int AioDestroy(int id);
  // The io context of `id`, or null (logged with `caller`'s text).  Valid
  // while no destroy of it runs (the interface's contract).
  AioContext* FindAioContext(int id);

 private:
  LibVelmoraState();
  ~LibVelmoraState();
  LibVelmoraState(const LibVelmoraState&) = delete;
  LibVelmoraState& operator=(const LibVelmoraState&) = delete;

  // The adapter's shutdown; what it throws passes to the caller.
  void Shutdown();
  // Blocks until no request of any io context is running.
  void WaitForAioIdle();

  // Members in the order they are made; destroyed the other way round, the
  // buffer pool last.
  bool is_initialized_ = false;
  bool started_ = false;
  std::unique_ptr<ScopedGlobalBufferPool> buffer_pool_;
  std::unique_ptr<HighlevelAdapter> adapter_;
  std::unique_ptr<FuseOptions> options_;
  // Owned (strdup/free); null until set.
  char* program_name_ = nullptr;
  std::unique_ptr<BreakPad> crash_context_;
  std::string strip_prefix_;
  // The files and directories open through the interface.
  OpenHandles open_handles_;
  Mutex mutex_;
  int32_t next_io_context_id_ GUARDED_BY(mutex_) = 0;
  std::unordered_map<int32_t, std::unique_ptr<AioContext>> io_contexts_ GUARDED_BY(mutex_);
};

}  // namespace velmora

// The C interface's state: its life (Initialize, Start, Destroy), the
// program name, the strip prefix and the operation context of every
// synchronous call.

#include "libvelmora/libvelmora_state.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "libvelmora/aio_context.h"
#include "libvelmora/libvelmora_handles.h"
#include "net/global_buffer_pool.h"
#include "net/hostname.h"
#include "posix/errno_translation.h"
#include "posix/fuse_options.h"
#include "posix/highlevel_adapter.h"
#include "rdma/rdma_config.h"
#include "rdma/rdma_support.h"
#include "threads/rpc_mode.h"
#include "util/break_pad_context.h"
#include "util/log_buffer.h"
#include "util/logging.h"
#include "volume/credentials_cache_unix.h"

namespace velmora {
namespace {

// dir::ServiceOrDeviceType CLIENT.
constexpr int32_t kLibVelmoraServiceType = 20;
constexpr char kLibVelmoraAdapterName[] = "libvelmora_highlevel_adapter";
constexpr uint32_t kFallbackUmask = 022;

// The one state.  A function-local static, made at the first Get (after
// every static of the layers below), so that a state still alive at exit
// is destroyed before what it uses.
struct LibVelmoraStateHolder {
  ~LibVelmoraStateHolder() { LibVelmoraState::Destroy(); }
  LibVelmoraState* state = nullptr;
};

LibVelmoraStateHolder& StateHolder() {
  static LibVelmoraStateHolder holder;
  return holder;
}

}  // namespace

// ---------------------------------------------------------------------------
// Operation context

LibVelmoraOperationContext::LibVelmoraOperationContext(const char* process_name, uint32_t umask) {
  Update(getuid(), getgid(), getpid(), process_name, umask);
}

void LibVelmoraOperationContext::GetGroups(vl::vector<uint32_t>* groups) {
  CredentialsCacheUnix::GetGroups(uid_, gid_, GetPidOrMax(), groups);
}

OperationContext* LibVelmoraOperationContext::Clone() { return new LibVelmoraOperationContext(*this); }

uint32_t ReadProcessUmask() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kFallbackUmask;
  // "Umask:" is the second line, after the (escaped) name.
  char buffer[1024];
  size_t filled = 0;
  while (filled < sizeof buffer - 1) {
    const ssize_t n = ::read(fd, buffer + filled, sizeof buffer - 1 - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<size_t>(n);
  }
  ::close(fd);
  buffer[filled] = '\0';
  static constexpr char kLine[] = "\nUmask:";
  const char* line = std::strstr(buffer, kLine);
  if (line == nullptr) return kFallbackUmask;
  const char* digits = line + sizeof kLine - 1;
  while (*digits == ' ' || *digits == '\t') ++digits;
  uint32_t mask = 0;
  int count = 0;
  for (; *digits >= '0' && *digits <= '7' && count < 4; ++digits, ++count) {
    mask = mask * 8 + static_cast<uint32_t>(*digits - '0');
  }
  return count == 0 ? kFallbackUmask : mask;
}

ScopedLibVelmoraContext::ScopedLibVelmoraContext(const char* process_name, bool with_umask)
    : context_(process_name, with_umask ? ReadProcessUmask() : 0) {
  OperationContext::SetCurrent(&context_);
}

ScopedLibVelmoraContext::~ScopedLibVelmoraContext() { OperationContext::ClearCurrent(); }

// ---------------------------------------------------------------------------
// Life

LibVelmoraState* LibVelmoraState::Get() {
  LibVelmoraStateHolder& holder = StateHolder();
  if (holder.state == nullptr) holder.state = new LibVelmoraState();
  return holder.state;
}

LibVelmoraState* LibVelmoraState::GetIfExists() { return StateHolder().state; }

LibVelmoraState::LibVelmoraState() : options_(std::make_unique<FuseOptions>()) {}

LibVelmoraState::~LibVelmoraState() { std::free(program_name_); }

int LibVelmoraState::Destroy() {
  LibVelmoraStateHolder& holder = StateHolder();
  LibVelmoraState* const state = holder.state;
  if (state == nullptr) return 0;
  const int saved_errno = errno;
  // Completions of requests still running would touch the adapter and
  // their io contexts: both stay until every one has ended.
  state->WaitForAioIdle();
  int result = 0;
  try {
    state->Shutdown();
  } catch (...) {
    result = TranslateExceptionToErrno();
  }
  holder.state = nullptr;
  delete state;
  errno = saved_errno;
  return result;
}

void LibVelmoraState::Shutdown() {
  if (adapter_ != nullptr) {
    LOG(INFO) << "Stopping Velmora adapter";
    // Files and directories the program left open are closed first, so
    // that what was written reaches the cluster; their handles stay
    // allocated for the program's own close, which then answers EBADF.
    if (started_) {
      ScopedLibVelmoraContext context(program_name_, false);
      open_handles_.CloseAll(adapter_.get());
    }
    started_ = false;
    adapter_->Shutdown();
    adapter_.reset();
  }
  is_initialized_ = false;
}

void LibVelmoraState::SetProgramName(const char* name) {
  std::free(program_name_);
  program_name_ = name != nullptr ? strdup(name) : nullptr;
  if (options_ != nullptr) options_->canonical_mountpoint = name != nullptr ? name : "";
}

int LibVelmoraState::Initialize(const char* registry, int argc, const char* const* argv) {
  if (is_initialized_) return -EISCONN;
  try {
    if (program_name_ == nullptr || *program_name_ == '\0') {
      std::string name = program_invocation_short_name != nullptr ? program_invocation_short_name : "";
      if (name.empty()) name = std::to_string(getpid());
      SetProgramName(name.c_str());
    }
    std::vector<std::string> arguments;
    for (int i = 0; argv != nullptr && i < argc; ++i) {
      if (argv[i] == nullptr) throw PosixErrorException("A null option was given to the adapter", EFAULT);
      arguments.emplace_back(argv[i]);
    }
    if (registry != nullptr && *registry != '\0') arguments.push_back(std::string("--registry=") + registry);
    arguments.push_back(std::string("--mount_point=") + program_name_);

    // A fresh option set: a failed Initialize may have filled the last one.
    adapter_.reset();
    options_ = std::make_unique<FuseOptions>();
    options_->canonical_mountpoint = program_name_;
    options_->ParseAll(arguments, true);

    Logging* const logging = Logging::Get();
    logging->SetLogLevelFromString(options_->log_level, kLogLevel_WARNING);
    logging->InitIfUninitialized(false, options_->log_file_path, "NA", options_->uuid, "libvelmora");
    util::LogBuffer::SetString(options_->uuid);
    logging->SetLogHook(util::LogBuffer::GetInstance());

    if (!options_->hostname.empty()) SetLocalHostnameOverride(options_->hostname);

    // The pool of before goes first: two at once are fatal.
    buffer_pool_.reset();
    if (ScopedGlobalBufferPool::IsActive()) {
      throw PosixErrorException("Another buffer pool is active in this process", EBUSY);
    }
    rdma::InstallRdmaSupport();
    buffer_pool_ = std::make_unique<ScopedGlobalBufferPool>(rdma::RdmaConfig::FromGlobalConstants());
    options_->mountpoint.clear();

    crash_context_.reset();
    crash_context_ = std::make_unique<BreakPad>();
    InitBreakpad(crash_context_.get(), options_->minidump_path, false, true, nullptr);

    options_->user_xattr_ = true;
    SetStripPath(std::getenv("VELMORA_STRIP_PATH"));
    options_->LogOptions();

    adapter_ = std::make_unique<HighlevelAdapter>(kLibVelmoraAdapterName, options_.get(),
                                                  kLibVelmoraServiceType, crash_context_.get(),
                                                  nullptr);
    is_initialized_ = true;
    return 0;
  } catch (...) {
    return TranslateExceptionToErrno();
  }
}

int LibVelmoraState::Start() {
  CHECK(is_initialized_) << "is_initialized_: Call Initialize first";
  try {
    // A registry that does not answer must fail the create, not hold it
    // for ever: the start's own calls give up after a few attempts.
    const ScopedRpcRetryMode bounded(kInteractive, true);
    adapter_->InitializeClient();
    if (!adapter_->RegisterAsService()) {
      // The client object has said why; a client the services cannot
      // serve must not report success.
      LOG(ERROR) << "The registry did not accept this client: the adapter is not started";
      return -EPROTO;
    }
    started_ = true;
    LOG(INFO) << "Velmora Client running";
    return 0;
  } catch (...) {
    return TranslateExceptionToErrno();
  }
}

// ---------------------------------------------------------------------------
// Paths

void LibVelmoraState::SetStripPath(const char* text) {
  strip_prefix_.clear();
  if (text == nullptr) return;
  const std::filesystem::path given(text);
  if (given.empty() || given == std::filesystem::path("/") || !given.has_root_directory()) {
    LOG(WARNING) << "Ignoring invalid path prefix to strip " << text;
    return;
  }
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(given, error);
  if (error) {
    LOG(WARNING) << "Prefix path " << std::quoted(text) << "cannot be canonicalized: " << error.message();
    return;
  }
  // "/tmp/.." resolves to the root: as a prefix it would put every path
  // outside itself.
  if (canonical == std::filesystem::path("/")) {
    LOG(WARNING) << "Ignoring invalid path prefix to strip " << text;
    return;
  }
  strip_prefix_ = canonical.string();
  LOG(INFO) << "Prefix " << strip_prefix_ << "will be stripped from paths";
}

namespace {

// The kernel's refusals of a path before any file system sees it: empty
// (ENOENT), PATH_MAX bytes or more with the terminator, or a name longer
// than NAME_MAX (ENAMETOOLONG).  Without them "" would name the root.
int CheckPathLimits(const char* path) {
  if (*path == '\0') return -ENOENT;
  const size_t length = strnlen(path, PATH_MAX);
  if (length == PATH_MAX) return -ENAMETOOLONG;
  size_t name_start = 0;
  for (size_t i = 0; i <= length; ++i) {
    if (path[i] != '/' && path[i] != '\0') continue;
    if (i - name_start > NAME_MAX) return -ENAMETOOLONG;
    name_start = i + 1;
  }
  return 0;
}

}  // namespace

int LibVelmoraState::GetEffectivePath(const char* path, const char** effective) const {
  if (path == nullptr) return -EFAULT;
  if (const int refused = CheckPathLimits(path); refused < 0) return refused;
  const size_t n = strip_prefix_.size();
  if (n == 0) {
    *effective = path;
    return 0;
  }
  if (std::strncmp(path, strip_prefix_.data(), n) == 0) {
    if (path[n] == '\0') {
      *effective = "/";
      return 0;
    }
    if (path[n] == '/') {
      *effective = path + n;
      return 0;
    }
  }
  LOG(WARNING) << "Path " << path << " does not begin with prefix to strip (" << strip_prefix_ << ")";
  return -EINVAL;
}

}  // namespace velmora

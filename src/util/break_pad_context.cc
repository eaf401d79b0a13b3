/*
 * Ties crash dumps to a context object whose descriptive facts are replaced by copy, so that a
 * dump can read them without a lock. InitBreakpad records the caller's choices, makes the uploader
 * and, only if IsBreakpadEnabled agrees, prepares the directory and installs a handler whose
 * callbacks point back into the context. Dumps on demand take another path: WriteMinidump chooses
 * a directory or an open file, and CreateDump fills it through WriteDumpNow. Both paths meet in
 * WriteSupportSections, which picks the writer of the support part. Setup that a dump relies on is
 * done ahead of time, in normal context, not in the crash.
 */
#include "util/break_pad_context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/global_constant.h"
#include "base/scope_exit.h"
#include "base/system.h"
#include "base/text.h"
#include "base/uuid.h"
#include "base/version.h"
#include "time/clock.h"
#include "util/logging.h"
#include "util/support_dump.h"

namespace velmora {
namespace {

constexpr char kDisableVariable[] = "VELMORA_DISABLE_BREAKPAD";

// A flag, not a count: ScopedReleaseBuildForTesting sets and clears it, and IsBreakpadEnabled
// reads it.
std::atomic<bool> release_build_for_testing{false};

// Read once, when InitBreakpad fills the handler's options; a later change does not reach a
// handler already installed. The same holds for the write limit below.
GlobalConstant<int64_t> crash_dump_time_limit_ms(
    "crash_dump_time_limit_ms", kDefaultDumpTimeLimitMs,
    "The longest a crash dump (its support part included) may take before the crashed process "
    "ends without the rest of it.");

GlobalConstant<int64_t> crash_dump_write_time_limit_ms(
    "crash_dump_write_time_limit_ms", kDefaultDumpWriteTimeLimitMs,
    "The longest the copy of a crash dump from memory to its file may take; it may go on after "
    "the crashed process has ended.");

std::string SystemErrorText(int error) { return std::system_category().message(error); }

// Creates the directory and its missing parents with mode 0700; 0 or the
// error of the first step that failed.
int MakeDirectories(const std::string& path) {
  if (path.empty()) return ENOENT;
  // Visits each prefix that ends before a slash, then the whole path: "/a/b" gives "/a" and
  // "/a/b". The search starts at 1 so that the root is not a prefix of its own. A doubled or
  // trailing slash gives a prefix that ends in '/', which is skipped: "a//b" makes "a" and then
  // "a//b".
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && prefix.back() != '/') {
      // Only a directory made here gets its mode set; one that exists already keeps the mode it
      // has.
      if (mkdir(prefix.c_str(), 0700) == 0) {
        // The file-creation mask may have taken bits the owner needs.
        chmod(prefix.c_str(), 0700);
      } else if (errno != EEXIST) {
        return errno;
      }
    }
    if (slash == std::string::npos) break;
  }
  // EEXIST above also covers a plain file of that name, so the final path is checked to be a
  // directory before success is reported.
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return errno;
  return S_ISDIR(status.st_mode) ? 0 : ENOTDIR;
}

// Why an open directory may not hold dumps that others must not read or
// plant; empty when it may.
std::string PrivateDirectoryProblem(int directory_fd) {
  // Looks at the open descriptor, not at a path, so the answer is about the very directory the
  // caller holds.
  struct stat status {};
  if (fstat(directory_fd, &status) != 0) return "fstat failed: " + ErrnoToString(errno);
  if (!S_ISDIR(status.st_mode)) return "it is not a directory";
  if (status.st_uid != geteuid()) {
    return "it belongs to uid " + std::to_string(status.st_uid) + ", not to us";
  }
  // The mask keeps the set-id and sticky bits too, so a directory with mode 2700 is refused
  // although its permission bits are 700.
  if ((status.st_mode & 07777) != 0700) {
    std::ostringstream mode;
    mode << std::oct << (status.st_mode & 07777);
    return "its mode is " + mode.str() + ", not 700";
  }
  return "";
}

}  // namespace

namespace internal {
ScopedReleaseBuildForTesting::ScopedReleaseBuildForTesting() { release_build_for_testing = true; }
ScopedReleaseBuildForTesting::~ScopedReleaseBuildForTesting() { release_build_for_testing = false; }
}  // namespace internal

// This first record makes `facts_` non-null for the rest of the context's life, which is what lets
// facts() dereference it unchecked.
BreakPad::BreakPad() {
  Publish([](CrashContextFacts* facts) { facts->os_name = GetLinuxDistribution(); });
}

// The handler's callbacks hold a plain pointer to this context, so it is uninstalled here, while
// the members they use still exist.
BreakPad::~BreakPad() {
  minidump_upload_.reset();
  if (handler_id_) UninstallCrashHandler(*handler_id_);
}

// Copies the current record, changes the copy and swaps it in. The mutex serialises writers:
// without it, two setters could start from the same record and one change would be lost. Readers
// do not take it.
void BreakPad::Publish(const std::function<void(CrashContextFacts*)>& change) {
  MutexLock lock(&facts_mutex_);
  const CrashContextFacts* current = facts_.load(std::memory_order_acquire);
  auto next = current != nullptr ? std::make_unique<CrashContextFacts>(*current)
                                 : std::make_unique<CrashContextFacts>();
  change(next.get());
  // Here, in normal context: a crash's dumper only writes the text.
  RenderBasicInformation(next.get());
  // The release store pairs with the acquire load in facts(), so a reader that sees the new
  // pointer also sees the filled record.
  facts_.store(next.get(), std::memory_order_release);
  // Keeps the old records as well, so memory grows by one record with each setter call until the
  // context is destroyed.
  facts_records_.push_back(std::move(next));
}

const CrashContextFacts& BreakPad::facts() const { return *facts_.load(std::memory_order_acquire); }

void BreakPad::SetStatusServer(StatusServer* status_server) {
  Publish([status_server](CrashContextFacts* facts) { facts->status_server = status_server; });
}

void BreakPad::SetHostname(std::string hostname) {
  // Capturing the parameter by reference works because Publish runs the change before it returns,
  // and runs it once.
  Publish([&hostname](CrashContextFacts* facts) { facts->hostname = std::move(hostname); });
}

void BreakPad::SetClientUuid(std::string client_uuid) {
  Publish(
      [&client_uuid](CrashContextFacts* facts) { facts->client_uuid = std::move(client_uuid); });
}

void BreakPad::SetMountPoint(std::string mount_point) {
  Publish(
      [&mount_point](CrashContextFacts* facts) { facts->mount_point = std::move(mount_point); });
}

void BreakPad::SetClusterUuid(std::string cluster_uuid) {
  Publish(
      [&cluster_uuid](CrashContextFacts* facts) { facts->cluster_uuid = std::move(cluster_uuid); });
}

// InitBreakpad stores its `upload_allowed` over this flag, so a value set before it does not last.
void BreakPad::SetMinidumpUploadEnabled(bool enabled) {
  minidump_upload_enabled_.store(enabled);
  if (minidump_upload_ != nullptr) minidump_upload_->SetUploadEnabled(enabled);
}

void BreakPad::SetSupportSectionWriter(SupportSectionWriter writer) {
  CHECK(!initialized_) << "the support writer is set before InitBreakpad";
  support_writer_ = std::move(writer);
}

void BreakPad::SetMinidumpUploadSettings(MinidumpUploadSettings settings) {
  CHECK(!initialized_) << "the upload settings are set before InitBreakpad";
  upload_settings_ = std::move(settings);
}

// A replacement writer gets only the descriptor; the crash or on-demand distinction reaches just
// the default writer.
void BreakPad::WriteSupportSections(int fd, bool in_crash) const {
  if (support_writer_) {
    support_writer_(fd);
  } else {
    WriteSupportDump(*this, fd, in_crash ? SupportDumpMode::kCrash : SupportDumpMode::kOnDemand);
  }
}

void BreakPad::RunDumpWritten() const {
  if (on_dump_written_) on_dump_written_();
}

void BreakPad::WriteMinidump() {
  // The directory is empty only if the caller gave none and crash handling did not supply the
  // default; the private directory is used then.
  if (!dump_directory_.empty()) {
    // Crash handling that is off left the directory uncreated.
    if (const std::string problem = MakeDumpDirectory(dump_directory_); !problem.empty()) {
      LOG(ERROR) << "Cannot write a minidump: " << problem;
      return;
    }
    CreateDump(this, dump_directory_, -1);
    return;
  }
  const auto directory = PrivateDumpDirectory();
  if (!directory) {
    LOG(ERROR) << "Cannot write a minidump: " << directory.error();
    return;
  }
  // The directory is checked again here, through the descriptor that creates the file, because
  // PrivateDumpDirectory closed its own and returned just a path.
  const auto file = CreateDumpFile(*directory, /*require_private=*/true);
  if (!file) {
    LOG(ERROR) << "Cannot write a minidump: " << file.error();
    return;
  }
  // CreateDump does not close a descriptor it is given, hence the close that follows.
  CreateDump(this, "", file->fd);
  close(file->fd);
  std::ostringstream quoted;
  quoted << std::quoted(file->path);
  LOG(ERROR) << "Dumped minidump to " << quoted.str()
             << " . You have to manually send it to Velmora for analysis.";
}

bool IsBreakpadEnabled() {
  if (std::getenv(kDisableVariable) != nullptr) {
    LOG(INFO) << "Breakpad disabled by environment variable " << kDisableVariable;
    return false;
  }
  // Any one of the three conditions is enough to go on, and a release build stops at the first
  // without asking the others.
  if (!IsReleaseBuild() && !release_build_for_testing.load() &&
      !CrashHandlingSwitchedOnInTrunkBuild()) {
    LOG(INFO) << "Breakpad disabled because this is not an official release " << GetShortVersion();
    return false;
  }
  return true;
}

void InitBreakpad(BreakPad* context, const std::string& dump_directory, bool upload_allowed,
                  bool catch_signals, std::function<void()> on_dump_written) {
  CHECK(!context->initialized_) << "InitBreakpad runs once per context";
  // Set before anything can fail, so an initialisation that ends early still counts and cannot be
  // repeated on this context.
  context->initialized_ = true;
  context->dump_directory_ = dump_directory;
  context->on_dump_written_ = std::move(on_dump_written);
  context->upload_allowed_ = upload_allowed;
  context->minidump_upload_enabled_.store(upload_allowed);
  // Dumps of earlier runs are uploaded also where crash handling is off.
  MinidumpUploadTiming timing;
  timing.first_scan_delay_ms = FirstMinidumpScanDelayMs();
  context->minidump_upload_ = std::make_unique<MinidumpUpload>(
      dump_directory, upload_allowed, std::move(context->upload_settings_), timing);
  if (!IsBreakpadEnabled()) return;

  // Filled in only after the enabled check: while crash handling is off an empty directory stays
  // empty, and WriteMinidump relies on that to choose the private one.
  if (context->dump_directory_.empty()) context->dump_directory_ = DefaultDumpDirectory();
  const std::string& directory = context->dump_directory_;
  // On failure the directory's name stays in the context, so a later WriteMinidump tries to create
  // it again.
  if (const int error = MakeDirectories(directory); error != 0) {
    LOG(ERROR) << "The path " << directory
               << " for storing minidump files could not be created: " << SystemErrorText(error);
    return;
  }
  if (!catch_signals) {
    LOG(INFO) << "Breakpad initialized (dumping to " << directory << ") "
              << "but not catching signals";
    return;
  }
  // Made now if it was not: a crash's dumper reads the clock and must not
  // be the first to.
  GetClock();
  CrashHandlerOptions options;
  options.dump_directory = directory;
  options.write_support_sections = [context](int fd) {
    context->WriteSupportSections(fd, /*in_crash=*/true);
  };
  options.on_crash = [context] { context->RunDumpWritten(); };
  // A setting of 0 or below becomes 1 ms, so the handler always gets a positive limit.
  options.dump_time_limit_ms = std::max<int64_t>(1, crash_dump_time_limit_ms.Get());
  options.dump_write_time_limit_ms = std::max<int64_t>(1, crash_dump_write_time_limit_ms.Get());
  const auto installed = InstallCrashHandler(std::move(options));
  if (!installed) {
    LOG(ERROR) << "Crash handling could not be installed: " << installed.error();
    return;
  }
  // Set only on success; catches_signals() and the destructor take its presence to mean that there
  // is a handler to remove.
  context->handler_id_ = *installed;
  LOG(INFO) << "Breakpad initialized (dumping to " << directory << ")";
}

void CreateDump(BreakPad* context, const std::string& path, int fd) {
  // Descriptor 0 counts as none. With ("/d", -1) a file is created in "/d"; with ("", 7) the dump
  // goes to descriptor 7. If both are given, the descriptor wins and the path is ignored.
  CHECK(!path.empty() || fd > 0) << "a directory or a descriptor above 0 is required";
  DumpFile file;
  if (fd <= 0) {
    auto created = CreateDumpFile(path, /*require_private=*/false);
    if (!created) {
      LOG(WARNING) << "Cannot write a minidump: " << created.error();
      return;
    }
    file = std::move(*created);
    fd = file.fd;
  }
  // `file.fd` stays -1 when the caller supplied the descriptor, so only a file opened here is
  // closed.
  ScopeExit close_file([&file] {
    if (file.fd >= 0) close(file.fd);
  });
  // The support part is written on this thread, in this process: a running
  // process's locks are released in time, unlike a crashed one's.
  const auto written = WriteDumpNow(
      fd, [context](int out) { context->WriteSupportSections(out, /*in_crash=*/false); });
  if (!written) {
    LOG(WARNING) << "Writing a minidump" << (file.path.empty() ? "" : " to " + file.path)
                 << " failed: " << written.error();
  }
}

std::string MakeDumpDirectory(const std::string& directory) {
  if (const int error = MakeDirectories(directory); error != 0) {
    return "cannot create " + directory + ": " + SystemErrorText(error);
  }
  return "";
}

std::expected<std::string, std::string> PrivateDumpDirectory() {
  std::error_code error;
  const std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
  if (error) return std::unexpected("no temporary directory: " + error.message());
  const std::string directory = (temporary / ("velmora-" + std::to_string(geteuid()))).string();
  // With "/tmp" as the temporary directory and effective uid 1000 the name is "/tmp/velmora-1000".
  // An existing entry is not an error yet: the checks on the opened descriptor decide whether it
  // may be used.
  if (mkdir(directory.c_str(), 0700) == 0) {
    chmod(directory.c_str(), 0700);
  } else if (errno != EEXIST) {
    return std::unexpected("cannot create " + directory + ": " + ErrnoToString(errno));
  }
  // O_NOFOLLOW makes the open fail if the last component is a symbolic link, and O_DIRECTORY if it
  // is not a directory.
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected("cannot open " + directory + ": " + ErrnoToString(errno));
  const std::string problem = PrivateDirectoryProblem(fd);
  close(fd);
  if (!problem.empty()) return std::unexpected(directory + " is not private: " + problem);
  return directory;
}

std::expected<DumpFile, std::string> CreateDumpFile(const std::string& directory,
                                                    bool require_private) {
  const int directory_fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory_fd < 0) {
    return std::unexpected("cannot open " + directory + ": " + ErrnoToString(errno));
  }
  ScopeExit close_directory([directory_fd] { close(directory_fd); });
  if (require_private) {
    if (const std::string problem = PrivateDirectoryProblem(directory_fd); !problem.empty()) {
      return std::unexpected(directory + " is not private: " + problem);
    }
  }
  const std::string name = GenerateRandomUuid() + ".dmp";
  // Created relative to the open directory, so the file lands in the one that was checked even if
  // the path has since come to name another. O_EXCL makes an existing name an error, so no file is
  // overwritten.
  const int fd =
      openat(directory_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected("cannot create " + directory + "/" + name + ": " + ErrnoToString(errno));
  }
  return DumpFile{fd, directory + "/" + name};
}

}  // namespace velmora

#include "parco/parco.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <system_error>

#include "base/process.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "libvelmora/libvelmora_state.h"
#include "parco/mounted_source.h"
#include "parco/parco_entry.h"
#include "parco/temp_name.h"
#include "parco/parco_options.h"
#include "threads/timer.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora {
namespace {

constexpr const char* kFuseTaskName = "Parco::ProcessFilesystemEntryWithFuse";
constexpr const char* kLibTaskName = "Parco::ProcessFilesystemEntryWithLib";
constexpr int64_t kProgressIntervalMs = 500;
// Back to the start of the line and clear it.
constexpr const char* kEraseLine = "\r\033[K";

mode_t ReadUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

void WriteAll(FILE* stream, const std::string& text) {
  fwrite(text.data(), 1, text.size(), stream);
}

}  // namespace

const ParcoLocalCalls& ParcoLocalCalls::System() {
  static const ParcoLocalCalls calls{
      ::lgetxattr, ::lchown, ::copy_file_range, ::readlink,
      [](const char* path, int flags) { return ::open(path, flags); }};
  return calls;
}

int Parco::OpenSource(const std::string& src) {
  // The entry was a regular file when examined, but it may have been
  // replaced since: an open of a fifo would wait for a writer for ever, so
  // the open never waits, and what it opened must still be a regular file.
  // No final symbolic link is followed either.
  const int source = calls_.open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (source < 0) {
    ReportError(src, "open", ErrnoToString(errno));
    return -1;
  }
  struct stat opened {};
  if (fstat(source, &opened) != 0) {
    ReportError(src, "fstat", ErrnoToString(errno));
    close(source);
    return -1;
  }
  if (!S_ISREG(opened.st_mode)) {
    ReportError(src, "open", "no longer a regular file");
    close(source);
    return -1;
  }
  return source;
}

int ReadLinkTarget(const ParcoLocalCalls& calls, const char* path, size_t expected_size,
                   std::string* target) {
  // One byte more than expected, so that a target of the expected length
  // does not fill the buffer.
  size_t capacity = std::min(expected_size, kLinkTargetMaxBytes) + 1;
  for (;;) {
    target->resize(capacity);
    const ssize_t got = calls.readlink(path, target->data(), capacity);
    if (got < 0) {
      const int error = errno;
      target->clear();
      return error;
    }
    if (static_cast<size_t>(got) < capacity) {
      target->resize(static_cast<size_t>(got));
      return 0;
    }
    if (capacity > kLinkTargetMaxBytes) {
      target->clear();
      return ENAMETOOLONG;
    }
    capacity = std::min(capacity * 2, kLinkTargetMaxBytes + 1);
  }
}

bool Parco::ReadSourceLinkTarget(const std::string& src, size_t size, std::string* target) {
  const int error = ReadLinkTarget(calls_, src.c_str(), size, target);
  if (error == ENAMETOOLONG) {
    ReportError(src, "readlink", ErrnoToString(error));
    return false;
  }
  if (error != 0 || target->size() < size) {
    ReportError(src, "readlink", "read less than expected");
    return false;
  }
  return true;
}

char* Parco::CopyBuffer(size_t bytes) {
  thread_local std::unique_ptr<char[]> buffer;
  thread_local size_t capacity = 0;
  if (capacity < bytes) {
    buffer.reset();
    buffer.reset(new char[bytes]);
    capacity = bytes;
  }
  return buffer.get();
}

bool Parco::CopyByReading(int source, const std::string& src, const std::string& dst,
                          const struct stat& src_attributes, const WritePiece& write_piece) {
  const size_t buffer_size = std::min(
      static_cast<size_t>(std::max<off_t>(src_attributes.st_size, 0)) + 1, kCopyBufferMaxBytes);
  char* const buffer = CopyBuffer(buffer_size);
  off_t offset = 0;
  for (;;) {
    const ssize_t got = read(source, buffer, buffer_size);
    if (got > 0) {
      // A short count is no failure yet: a write stops where the device
      // filled up or a signal came, and the next one for the rest says why
      // it cannot go on (ENOSPC, EDQUOT, EIO) or goes on.
      size_t done = 0;
      ssize_t written = 0;
      while (done < static_cast<size_t>(got)) {
        written = write_piece(buffer + done, static_cast<size_t>(got) - done,
                              offset + static_cast<off_t>(done));
        if (written > 0) {
          done += static_cast<size_t>(written);
        } else if (written != 0 && errno == EINTR) {
          continue;
        } else {
          break;
        }
      }
      if (done != static_cast<size_t>(got)) {
        // A write that made no progress and set no errno has no reason to give.
        const int error = errno;
        ReportError(dst, "write",
                    "Short write: " + std::to_string(done > 0 ? static_cast<ssize_t>(done) : written) +
                        " instead of " + std::to_string(got) +
                        (written < 0 ? ": " + ErrnoToString(error) : ""));
        return false;
      }
      bytes_copied_.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
      offset += got;
    } else if (got == 0) {
      return true;
    } else if (errno != EINTR) {
      ReportError(src, "read", ErrnoToString(errno));
      return false;
    }
  }
}

Parco::Parco(const std::vector<std::filesystem::path>& sources, const char* registry,
             const std::filesystem::path& destination, const ParcoOptions& options,
             const ParcoLocalCalls& calls)
    : verbose_(options.verbose() || options.itemize_changes()),
      xattrs_(options.xattrs()),
      quiet_(options.quiet()),
      itemize_changes_(options.itemize_changes()),
      dry_run_(options.dry_run() || options.verify()),
      verify_(options.verify()),
      registry_(registry),
      sources_(sources),
      destination_(destination),
      calls_(calls),
      is_root_(IsRoot()),
      euid_(geteuid()),
      egid_(getegid()),
      umask_(ReadUmask()),
      report_error_([this](const std::string& path, const std::string& operation,
                           const std::string& text) { ReportError(path, operation, text); }),
      progress_enabled_(isatty(STDERR_FILENO) == 1 && !options.quiet() && !options.verbose()),
      executor_("pcp", options.nr_threads()) {}

Parco::Parco(const std::vector<std::filesystem::path>& sources,
             const std::filesystem::path& destination, const ParcoOptions& options)
    : Parco(sources, nullptr, destination, options) {}

Parco::~Parco() = default;

int Parco::Run() {
  if (registry_ != nullptr) {
    const int started = StartLibrary();
    if (started != 0) {
      return started;
    }
  }
  ScopedCleanup stop_library([this] {
    if (registry_ != nullptr) {
      StopLibrary();
    }
  });

  start_ms_ = GetClock()->GetSteadyCoarseTimeMs();
  if (!CheckDestinationAccess()) {
    return 1;
  }

  StartProgress();
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> roots;
  for (const std::filesystem::path& root : sources_) {
    const std::filesystem::path dst = DestinationPathFor(root, root);
    if (DestinationInsideSource(root)) {
      // Its walk would meet the directories it makes and copy them again,
      // one level deeper each time, until the names grow too long.
      ReportError(root.string(), "parco",
                  "destination " + dst.string() + " lies inside the source");
      continue;
    }
    bool duplicate = false;
    for (const auto& [earlier, earlier_dst] : roots) {
      if (earlier_dst == dst) {
        // Its tasks would write the same destination entries, and even the
        // same temporary files, as the earlier root's.
        ReportError(root.string(), "parco",
                    "destination " + dst.string() + " is already the destination of " +
                        earlier.string());
        duplicate = true;
        break;
      }
    }
    if (!duplicate) {
      roots.emplace_back(root, dst);
      AddTask(root, root, /*dst_missing=*/false);
    }
  }
  executor_.WaitForIdle();
  StopProgress();

  PrintSummary(GetClock()->GetSteadyCoarseTimeMs() - start_ms_);
  if (verify_) {
    return changes_.load() != 0 ? 1 : 0;
  }
  return errors_.load() != 0 ? 1 : 0;
}

void Parco::AddTask(const std::filesystem::path& root, const std::filesystem::path& entry,
                    bool dst_missing) {
  const size_t lane = std::hash<std::string>{}(entry.parent_path().native()) % kLanes;
  {
    MutexLock lock(&lanes_mutex_);
    lanes_[lane].push_back({root, entry, dst_missing});
  }
  executor_.Add(registry_ == nullptr ? kFuseTaskName : kLibTaskName,
                [this] { ProcessNextWaitingEntry(); });
}

void Parco::ProcessNextWaitingEntry() {
  WaitingEntry next;
  {
    MutexLock lock(&lanes_mutex_);
    for (size_t i = 0; i < kLanes; ++i) {
      std::deque<WaitingEntry>& lane = lanes_[(next_lane_ + i) % kLanes];
      if (!lane.empty()) {
        next = std::move(lane.front());
        lane.pop_front();
        next_lane_ = (next_lane_ + i + 1) % kLanes;
        break;
      }
    }
  }
  CHECK(!next.entry.empty());
  if (registry_ == nullptr) {
    ProcessFilesystemEntryWithFuse(next.root, next.entry, next.dst_missing);
  } else {
    ProcessFilesystemEntryWithLib(next.root, next.entry, next.dst_missing);
  }
}

bool Parco::DestinationInsideSource(const std::filesystem::path& root) const {
  if (registry_ != nullptr) {
    return DestinationInsideMountedSource(root);
  }
  std::error_code error;
  const std::filesystem::path source = std::filesystem::canonical(root, error);
  if (error) {
    // Its task reports what is wrong with it.
    return false;
  }
  const std::filesystem::path destination = std::filesystem::canonical(destination_, error);
  if (error) {
    return false;
  }
  // Where the root's copy goes, as the real directories name it: at the
  // source itself or below it means the copy would be made inside the tree.
  const std::filesystem::path copy = destination / DestinationPathFor(root, root).filename();
  auto s = source.begin();
  auto c = copy.begin();
  for (; s != source.end(); ++s, ++c) {
    if (c == copy.end() || *s != *c) {
      return false;
    }
  }
  return true;
}

// The destination lies in a volume and the sources are local paths, but a
// source may be the volume itself, seen through a mount of it.  Only a
// source the mount table places in the destination's cluster for sure is
// compared; any other is copied as before.
bool Parco::DestinationInsideMountedSource(const std::filesystem::path& root) const {
  std::error_code error;
  const std::filesystem::path source = std::filesystem::canonical(root, error);
  if (error) {
    return false;
  }
  const std::optional<std::filesystem::path> in_volume =
      VolumePathOfMountedSource(source, registry_, ReadMountTable());
  const LibVelmoraState* const state = LibVelmoraState::GetIfExists();
  if (!in_volume || state == nullptr) {
    return false;
  }
  // The copy's name as the C interface takes it: after the strip prefix.
  const std::string copy = DestinationPathFor(root, root).string();
  const char* effective = nullptr;
  if (state->GetEffectivePath(copy.c_str(), &effective) != 0) {
    return false;
  }
  return IsAtOrBelow(effective, *in_volume);
}

bool Parco::CheckDestinationAccess() {
  const int mode = dry_run_ ? X_OK : W_OK | X_OK;
  const int error = registry_ != nullptr ? AccessLib(destination_.string(), mode)
                    : access(destination_.c_str(), mode) == 0 ? 0
                                                               : errno;
  if (error != 0) {
    ReportError(destination_.string(), "access", ErrnoToString(error));
    return false;
  }
  return true;
}

bool Parco::ProcessFurtherLink(const Entry& e, const std::string& link_path,
                               const FurtherLinkCalls& calls, ChangeFlags* flags) {
  CHECK(!link_path.empty());
  if (e.dst_exists) {
    struct stat link_attributes {};
    if (const int error = calls.stat(link_path, &link_attributes); error != 0) {
      if (trial() && error == ENOENT) {
        // The first name was not copied in this trial run either.
        flags->Set(ChangeFlags::kHardLink);
        return true;
      }
      ReportError(link_path, calls.stat_operation, ErrnoToString(error));
      return true;
    }
    // The library fills no device number: both are zero there.
    if (link_attributes.st_ino == e.dst_attributes.st_ino &&
        link_attributes.st_dev == e.dst_attributes.st_dev) {
      return true;
    }
    flags->Set(ChangeFlags::kHardLink);
    if (!trial()) {
      ReplaceWithLink(link_path, e.dst, calls);
    }
    return true;
  }
  flags->Set(ChangeFlags::kHardLink);
  if (!trial()) {
    if (const int error = calls.link(link_path, e.dst); error != 0) {
      ReportError(e.dst, "link", ErrnoToString(error));
    }
  }
  return true;
}

void Parco::ReplaceWithLink(const std::string& link_path, const std::string& dst,
                            const FurtherLinkCalls& calls) {
  // The new name is made beside the old one and renamed over it: until the
  // rename the old entry stays, so a link that fails (a full directory, too
  // many links, a crash) never leaves the name missing.
  std::string temp;
  int error = EEXIST;
  for (int attempt = 0; attempt < kTempNameAttempts && error == EEXIST; ++attempt) {
    temp = UniqueTempPath(dst, calls.temp_suffix);
    error = calls.link(link_path, temp);
  }
  if (error != 0) {
    ReportError(dst, "link", ErrnoToString(error));
    return;
  }
  error = calls.rename(temp, dst);
  if (error != 0) {
    ReportError(dst, "rename", ErrnoToString(error));
  }
  // After a failed rename the temporary name is still there; after one
  // between two names of one file (dst became the link meanwhile) too, as
  // such a rename changes nothing.  The name is this call's alone.
  if (const int removed = calls.unlink(temp); removed != 0 && removed != ENOENT) {
    ReportError(temp, "unlink", ErrnoToString(removed));
  }
}

bool Parco::ReadDestinationAttributes(Entry* e) {
  const int error = registry_ != nullptr ? GetattrLib(e->dst, &e->dst_attributes)
                    : lstat(e->dst.c_str(), &e->dst_attributes) == 0 ? 0
                                                                      : errno;
  if (error == 0) {
    e->dst_exists = true;
    return true;
  }
  if (error == ENOENT || (dry_run_ && error == ENOTDIR)) {
    e->dst_exists = false;
    return true;
  }
  ReportError(e->dst, "lstat", ErrnoToString(error));
  return false;
}

void Parco::ReportError(const std::string& path, const std::string& operation,
                        const std::string& text) {
  WriteErrorLine(path + ": " + operation + " failed: " + text + "\n");
}

void Parco::WriteErrorLine(const std::string& line) {
  MutexLock lock(&mutex_);
  EraseProgress();
  WriteAll(stderr, line);
  fflush(stderr);
  errors_.fetch_add(1);
  DrawProgress();
}

std::filesystem::path Parco::DestinationPathFor(const std::filesystem::path& root,
                                                const std::filesystem::path& entry) const {
  auto r = root.begin();
  auto e = entry.begin();
  while (r != root.end() && e != entry.end() && *r == *e) {
    ++r;
    ++e;
  }
  if (e != entry.begin()) {
    --e;
  }
  std::filesystem::path result = destination_;
  for (; e != entry.end(); ++e) {
    result /= *e;
  }
  return result;
}

int32_t Parco::UpdatePendingCount(const std::string& path, int32_t delta) {
  MutexLock lock(&mutex_);
  auto [it, inserted] = pending_counts_.try_emplace(path, 0);
  it->second += delta;
  const int32_t result = it->second;
  if (result == 0) {
    pending_counts_.erase(it);
  }
  return result;
}

void Parco::ProcessFilesystemEntryWithFuse(const std::filesystem::path& root,
                                           const std::filesystem::path& entry, bool dst_missing) {
  ProcessEntry(root, entry, dst_missing);
}

void Parco::ProcessFilesystemEntryWithLib(const std::filesystem::path& root,
                                          const std::filesystem::path& entry, bool dst_missing) {
  ProcessEntry(root, entry, dst_missing);
}

void Parco::ProcessEntry(const std::filesystem::path& root, const std::filesystem::path& entry,
                         bool dst_missing) {
  ProcessEntryBody(root, entry, dst_missing);
  // A root's parent is not a directory of the copy (it may even be another
  // root, whose count a stray decrement would upset).
  if (entry == root) {
    return;
  }
  // The entry counts as done in its directory however it ended: a failed
  // entry must not keep the directory from its second attribute pass, or
  // its mode (widened for us on the first pass) and its modification time
  // (moved by the entries made in it) would stay wrong.
  const std::filesystem::path parent = entry.parent_path();
  if (UpdatePendingCount(parent.string(), -1) == 0) {
    ApplyDirectoryAttributesAgain(root, parent);
  }
}

void Parco::ProcessEntryBody(const std::filesystem::path& root,
                             const std::filesystem::path& entry, bool dst_missing) {
  Entry e;
  e.root = root;
  e.src = entry.string();
  e.dst = DestinationPathFor(root, entry).string();
  if (lstat(e.src.c_str(), &e.src_attributes) != 0) {
    ReportError(e.src, "lstat", ErrnoToString(errno));
    return;
  }
  entries_seen_.fetch_add(1, std::memory_order_relaxed);
  if (dst_missing) {
    e.dst_exists = false;
  } else if (!ReadDestinationAttributes(&e)) {
    return;
  }

  // Further names of a multiply linked file wait for its first copy.
  std::string link_path;
  bool further_link = false;
  std::unique_ptr<ScopedCleanup> publish_first_link;
  if (e.src_attributes.st_nlink >= 2 && !S_ISDIR(e.src_attributes.st_mode)) {
    const std::pair<dev_t, ino_t> key(e.src_attributes.st_dev, e.src_attributes.st_ino);
    MutexLock lock(&mutex_);
    auto it = first_hardlink_discovered_.find(key);
    if (it != first_hardlink_discovered_.end()) {
      while (it->second.empty()) {
        hardlink_published_.Wait(&lock);
        it = first_hardlink_discovered_.find(key);
        CHECK(it != first_hardlink_discovered_.end());
      }
      link_path = it->second;
      further_link = true;
    } else {
      first_hardlink_discovered_.emplace(key, std::string());
      // Published on every way out, so that further names never wait for
      // ever; a failed first copy makes their link step fail instead.
      publish_first_link = std::make_unique<ScopedCleanup>([this, key, dst = e.dst] {
        MutexLock publish_lock(&mutex_);
        auto published = first_hardlink_discovered_.find(key);
        CHECK(published != first_hardlink_discovered_.end());
        CHECK(published->second.empty());
        published->second = dst;
        hardlink_published_.NotifyAll();
      });
    }
  }

  ChangeFlags flags;
  const mode_t type = e.src_attributes.st_mode & S_IFMT;
  const bool lib = registry_ != nullptr;
  bool go_on = true;
  if (type == S_IFDIR) {
    directories_processed_.fetch_add(1, std::memory_order_relaxed);
    go_on = lib ? ProcessDirectoryLib(e, &flags) : ProcessDirectoryFuse(e, &flags);
    // Local mode goes on only where it made a missing directory (or, in a
    // trial run, would make it): nothing can be in it yet, so its entries
    // need not look.  The look would be a lookup that fails under the
    // directory's lock, which the files being made there take too.
    const bool entries_missing =
        !lib && (!e.dst_exists || !S_ISDIR(e.dst_attributes.st_mode));
    if (go_on) {
      go_on = EnumerateDirectory(root, entry, entries_missing);
    }
  } else if (further_link) {
    go_on = lib ? ProcessFurtherLinkLib(e, link_path, &flags)
                : ProcessFurtherLinkFuse(e, link_path, &flags);
  } else if (type == S_IFLNK) {
    go_on = lib ? ProcessSymlinkLib(e, &flags) : ProcessSymlinkFuse(e, &flags);
  } else if (type == S_IFREG) {
    go_on = lib ? ProcessRegularFileLib(e, &flags) : ProcessRegularFileFuse(e, &flags);
  } else if (lib) {
    ReportError(e.src, "parco", "ignoring special file");
  } else {
    std::string quoted;
    for (const char c : std::filesystem::absolute(entry).string()) {
      if (c == '"' || c == '\\') {
        quoted += '\\';
      }
      quoted += c;
    }
    WriteErrorLine("ignoring special file \"" + quoted + "\"\n");
  }
  if (!go_on) {
    return;
  }
  MutexLock lock(&mutex_);
  PrintChange(e.dst, flags);
}

bool Parco::EnumerateDirectory(const std::filesystem::path& root,
                               const std::filesystem::path& entry, bool entries_missing) {
  int32_t children = 0;
  bool complete = true;
  try {
    for (const std::filesystem::directory_entry& child :
         std::filesystem::directory_iterator(entry)) {
      if (executor_.GetQueueLength() > kInlineProcessingQueueLength) {
        ProcessEntry(root, child.path(), entries_missing);
      } else {
        AddTask(root, child.path(), entries_missing);
      }
      ++children;
    }
  } catch (const std::exception& error) {
    WriteErrorLine(std::string("Error during file walk: ") + error.what() + "\n");
    complete = false;
  }
  // The children handed out so far still finish; once they have, the
  // directory gets its own attributes as the source has them (a directory
  // that could not be read at all gets them now).
  if (UpdatePendingCount(entry.string(), children) == 0) {
    ApplyDirectoryAttributesAgain(root, entry);
  }
  return complete;
}

void Parco::ApplyDirectoryAttributesAgain(const std::filesystem::path& root,
                                          const std::filesystem::path& directory) {
  const std::string dst = DestinationPathFor(root, directory).string();
  if (registry_ != nullptr) {
    ApplyDirectoryAttributesAgainLib(directory.string(), dst);
  } else {
    CopyMetadataFuse(directory.string(), dst, trial(), /*first_directory_pass=*/false);
  }
}

struct stat Parco::AttributesAsCreated(const struct stat& src) const {
  struct stat created = src;
  created.st_uid = euid_;
  created.st_gid = egid_;
  const mode_t type = src.st_mode & S_IFMT;
  mode_t permissions = src.st_mode & 07777 & ~umask_;
  if (type == S_IFREG) {
    permissions &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  } else if (type == S_IFLNK) {
    permissions = 0777;
  }
  created.st_mode = type | permissions;
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  created.st_mtim = now;
  created.st_atim = now;
  return created;
}

void Parco::PrintChange(const std::string& name, ChangeFlags flags) {
  if (flags.Empty()) {
    return;
  }
  changes_.fetch_add(1);
  if (quiet_ || !verbose_) {
    return;
  }
  std::string line;
  if (itemize_changes_) {
    line = flags.Summary() + " ";
  }
  line += name;
  line += '\n';
  WriteAll(stdout, line);
}

void Parco::PrintSummary(int64_t elapsed_ms) {
  if (quiet_) {
    return;
  }
  std::string text;
  if (verbose_ && files_copied_.load() != 0) {
    text += "\n";
  }
  text += "Processed " + std::to_string(directories_processed_.load()) + " directories and " +
          std::to_string(files_processed_.load()) + " files in " + FormatDurationMs(elapsed_ms) +
          ". \n";
  text += "Copied " + std::to_string(files_copied_.load()) + " files (" +
          FormatByteSize(bytes_copied_.load(), 2) + "). \n";
  if (errors_.load() != 0) {
    text += std::to_string(errors_.load()) + " errors occurred\n";
  }
  WriteAll(stdout, text);
  fflush(stdout);
}

void Parco::StartProgress() {
  if (!progress_enabled_) {
    return;
  }
  progress_timer_ = std::make_shared<RegisteredTimer>(
      "parco_progress",
      [this] {
        {
          MutexLock lock(&mutex_);
          if (progress_stopped_) {
            return;
          }
          DrawProgress();
        }
        progress_timer_->Reschedule(kProgressIntervalMs);
      },
      /*non_blocking=*/true);
  GetDefaultTimer()->Schedule(progress_timer_, kProgressIntervalMs);
}

void Parco::StopProgress() {
  if (!progress_timer_) {
    return;
  }
  // Cancel waits for a running callback, which takes mutex_: not held here.
  progress_timer_->Cancel();
  MutexLock lock(&mutex_);
  progress_stopped_ = true;
  EraseProgress();
}

void Parco::DrawProgress() {
  if (!progress_timer_ || progress_stopped_) {
    return;
  }
  const int64_t elapsed_ms = GetClock()->GetSteadyCoarseTimeMs() - start_ms_;
  const uint64_t bytes = bytes_copied_.load();
  const uint64_t rate = elapsed_ms > 0 ? bytes * 1000 / static_cast<uint64_t>(elapsed_ms) : 0;
  const std::string line = std::string(kEraseLine) + std::to_string(entries_seen_.load()) +
                           " entries, " + FormatByteSize(bytes, 2) + ", " +
                           FormatByteSize(rate, 2) + "/s";
  WriteAll(stderr, line);
  fflush(stderr);
  progress_drawn_ = true;
}

void Parco::EraseProgress() {
  if (!progress_drawn_) {
    return;
  }
  WriteAll(stderr, kEraseLine);
  fflush(stderr);
  progress_drawn_ = false;
}

}  // namespace velmora

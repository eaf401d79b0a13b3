#pragma once

// The copy engine of parco.  Run walks every source tree on a pool of
// workers, one task per entry, and brings each destination entry up to date:
// directories, regular files (through a temporary file renamed into place
// only when complete), symbolic links, further names of multiply linked
// files and, with xattrs, extended attributes; then owner (as root), mode and
// modification time.  A directory's attributes are applied once more after
// everything below it is done.
//
// Local mode (no registry) writes with POSIX calls; library mode writes
// through the C file-access interface.  Sources are read with POSIX calls.
//
// Output: change lines and the summary go to standard output, every error
// line to standard error; on a terminal a progress line is kept at the
// bottom of standard error.  Errors are counted and never stop the run.
//
// Thread safety: Run is called once, from one thread.  The task bodies run
// on the pool; they share the counters (atomic) and what mutex_ guards.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "parco/change_flags.h"
#include "parco/xattr_names.h"
#include "threads/mutex.h"
#include "threads/thread_pool_executor.h"

namespace velmora {

class ParcoOptions;
class RegisteredTimer;

// The calls of local mode that tests replace to make one step fail.  Each
// defaults to the system call of the same name.
struct ParcoLocalCalls {
  ssize_t (*lgetxattr)(const char* path, const char* name, void* value, size_t size);
  int (*lchown)(const char* path, uid_t owner, gid_t group);
  ssize_t (*copy_file_range)(int in, off64_t* in_offset, int out, off64_t* out_offset,
                             size_t length, unsigned int flags);
  // Reads the targets of source links in both modes and of destination
  // links in local mode.
  ssize_t (*readlink)(const char* path, char* buffer, size_t size);
  // Opens the sources of file copies in both modes.
  int (*open)(const char* path, int flags);
  static const ParcoLocalCalls& System();
};

// The longest link target ReadLinkTarget accepts, terminator excluded.
inline constexpr size_t kLinkTargetMaxBytes = 4095;

// Reads the whole target of the link at `path` with `calls.readlink` into
// `target`; 0 or an errno.  `expected_size` (the size lstat gave) only sizes
// the first read: readlink does not say whether it cut the target, so a
// result that fills the buffer is read again with a larger one, and a
// target longer than kLinkTargetMaxBytes is ENAMETOOLONG.  A link replaced
// between the lstat and this call thus yields the target read last, whole,
// of whatever length.
int ReadLinkTarget(const ParcoLocalCalls& calls, const char* path, size_t expected_size,
                   std::string* target);

class Parco {
 public:
  // Reported by the temporary-file objects: path, operation, text.
  using ErrorCallback =
      std::function<void(const std::string&, const std::string&, const std::string&)>;

  static constexpr size_t kInlineProcessingQueueLength = 100'000;
  static constexpr size_t kCopyBufferMaxBytes = 8 * 1024 * 1024;
  // The most one in-kernel copy call of local mode is asked to move.
  static constexpr size_t kKernelCopyMaxBytes = 64 * 1024 * 1024;

  // The calling worker's copy buffer of at least `bytes` (at most
  // kCopyBufferMaxBytes), kept for the thread's later copies: a buffer per
  // copy would fault its pages in anew each time, and the workers' faults
  // and returns of memory contend on the process's page tables.
  static char* CopyBuffer(size_t bytes);

  // `registry` is null in local mode; it is not copied and must outlive the
  // engine.  `calls` (not owned) must outlive it too.
  Parco(const std::vector<std::filesystem::path>& sources, const char* registry,
        const std::filesystem::path& destination, const ParcoOptions& options,
        const ParcoLocalCalls& calls = ParcoLocalCalls::System());
  Parco(const std::vector<std::filesystem::path>& sources,
        const std::filesystem::path& destination, const ParcoOptions& options);
  ~Parco();
  Parco(const Parco&) = delete;
  Parco& operator=(const Parco&) = delete;

  // 2 when the C file-access interface cannot start, 1 when the destination
  // fails its access check; else with verify whether a change is needed,
  // without it whether an error was counted.
  int Run();
  bool AnyErrors() const { return errors_.load() != 0; }

  // "<path>: <operation> failed: <text>" on standard error; counts an error.
  void ReportError(const std::string& path, const std::string& operation,
                   const std::string& text) EXCLUDES(mutex_);

  // The destination of `entry` below the source root `root`:
  // destination / last component of root / the entry's path below root.
  std::filesystem::path DestinationPathFor(const std::filesystem::path& root,
                                           const std::filesystem::path& entry) const;

  // Exposed for the tests of the output.
  uint64_t changes() const { return changes_.load(); }

 private:
  struct Entry;

  // The task bodies of the two modes.
  // `dst_missing`: the entry lies in a directory this run made (or, in a
  // trial run, would make), so its destination is not read.
  void ProcessFilesystemEntryWithFuse(const std::filesystem::path& root,
                                      const std::filesystem::path& entry, bool dst_missing);
  void ProcessFilesystemEntryWithLib(const std::filesystem::path& root,
                                     const std::filesystem::path& entry, bool dst_missing);
  // The task body, then the entry's part in its directory's completion.
  void ProcessEntry(const std::filesystem::path& root, const std::filesystem::path& entry,
                    bool dst_missing);
  void ProcessEntryBody(const std::filesystem::path& root, const std::filesystem::path& entry,
                        bool dst_missing);
  // The source of a file copy, opened for reading: its descriptor, or -1
  // once the failure is reported (among them a source that is no longer a
  // regular file).
  int OpenSource(const std::string& src);
  // Returns false where the task ends before its finishing steps.
  bool ProcessDirectory(const Entry& e, ChangeFlags* flags);
  // Hands out every child of the directory; false (reported as an "Error
  // during file walk") when the listing failed part of the way.
  bool EnumerateDirectory(const std::filesystem::path& root, const std::filesystem::path& entry,
                          bool entries_missing);
  void ApplyDirectoryAttributesAgain(const std::filesystem::path& root,
                                     const std::filesystem::path& directory);
  void AddTask(const std::filesystem::path& root, const std::filesystem::path& entry,
               bool dst_missing) EXCLUDES(lanes_mutex_);
  // The body of every queued task: takes the next waiting entry, from the
  // lane after the one the last entry came from, and processes it.
  void ProcessNextWaitingEntry() EXCLUDES(lanes_mutex_);
  // access(2) of the destination (X_OK in a trial run, else W_OK | X_OK);
  // reports "access" and returns false when refused.
  bool CheckDestinationAccess();
  // Whether the copy of the source root `root` would lie at the root itself
  // or below it (through whatever links name the destination); in library
  // mode only for a root on a mount of the destination's volume.
  bool DestinationInsideSource(const std::filesystem::path& root) const;
  bool DestinationInsideMountedSource(const std::filesystem::path& root) const;
  // Fills the destination's attributes; a missing destination (or, in a
  // trial run, one below a non-directory that the run would replace) is not
  // an error.  Reports "lstat" and returns false otherwise.
  bool ReadDestinationAttributes(Entry* e);

  // The step of a further name of a file whose first name was copied: dst
  // becomes a link to `link_path` unless it already is one.  Over the
  // mode's calls; false where the task ends.
  struct FurtherLinkCalls;
  bool ProcessFurtherLink(const Entry& e, const std::string& link_path,
                          const FurtherLinkCalls& calls, ChangeFlags* flags);
  // Makes the existing `dst` a name of `link_path` in one step: a new link
  // under a temporary name, renamed over `dst`.  Reports its failures.
  void ReplaceWithLink(const std::string& link_path, const std::string& dst,
                       const FurtherLinkCalls& calls);

  // Local mode, one entry type each; false where the task ends.
  bool ProcessDirectoryFuse(const Entry& e, ChangeFlags* flags);
  bool ProcessFurtherLinkFuse(const Entry& e, const std::string& link_path, ChangeFlags* flags);
  // The target of the source link `src`, whose lstat size was `size`, read
  // whole (ReadLinkTarget); false, with the error reported, when it is
  // longer than a target can be, shorter than `size` or unreadable.
  bool ReadSourceLinkTarget(const std::string& src, size_t size, std::string* target);
  bool ProcessSymlinkFuse(const Entry& e, ChangeFlags* flags);
  bool ProcessRegularFileFuse(const Entry& e, ChangeFlags* flags);
  // True when the destination now is the complete copy; `copied` is then
  // what it is (its attributes, read on the descriptor before the rename).
  // `destination_missing`: dst was not there when the task looked.
  bool CopyWithFuse(const std::string& src, const std::string& dst,
                    const struct stat& src_attributes, bool destination_missing,
                    struct stat* copied);
  // Moves the data inside the kernel while it can; true at the source's
  // end.  False leaves both file offsets after what was moved, for the
  // buffered copy to carry on from.
  bool CopyInKernel(int source, int destination, const struct stat& src_attributes);
  // Writes one piece read from the source: the byte count written, or -1
  // with errno.  `offset` counts from the start of this buffered copy.
  using WritePiece = std::function<ssize_t(const char* bytes, size_t count, off_t offset)>;
  // Carries the copy on from the source's current offset through the
  // worker's buffer; true at the source's end, false once a read or write
  // failure is reported.
  bool CopyByReading(int source, const std::string& src, const std::string& dst,
                     const struct stat& src_attributes, const WritePiece& write_piece);
  // `dst_as_created`: a trial run has no destination to compare with, so
  // it is compared as the real run would create it.  The first pass over a
  // directory keeps it writable for us (without root rights) until the
  // second pass, after its entries.
  ChangeFlags CopyMetadataFuse(const std::string& src, const std::string& dst,
                               bool dst_as_created, bool first_directory_pass);
  std::unordered_set<std::string> ListXattrsFuse(const std::string& path, bool ignore_missing);
  // The names through either mode's list call; a failure other than
  // EOPNOTSUPP (and ENOENT when `ignore_missing`) is reported.
  std::unordered_set<std::string> ListXattrsWith(const std::string& path, bool ignore_missing,
                                                 const ListXattrCall& list);

  // Library mode.
  bool ProcessDirectoryLib(const Entry& e, ChangeFlags* flags);
  bool ProcessFurtherLinkLib(const Entry& e, const std::string& link_path, ChangeFlags* flags);
  bool ProcessSymlinkLib(const Entry& e, ChangeFlags* flags);
  bool ProcessRegularFileLib(const Entry& e, ChangeFlags* flags);
  void ApplyDirectoryAttributesAgainLib(const std::string& src, const std::string& dst);
  // True when the destination now is the complete copy; `owner_refused`
  // tells whether the new file could not be given the source's owner.
  bool CopyWithLib(const std::string& src, const struct stat& src_attributes,
                   const std::string& dst, bool* owner_refused);
  bool ReadAgainLib(const std::string& dst, struct stat* attributes);
  std::unordered_set<std::string> ListXattrsLib(const std::string& path, bool ignore_missing);
  // The library's access and getattr: 0 or an errno.
  int AccessLib(const std::string& path, int mode);
  int GetattrLib(const std::string& path, struct stat* attributes);
  int StartLibrary();
  void StopLibrary();

  // The metadata step of both modes over the mode's destination calls:
  // owner (as root), mode, extended attributes (with xattrs), time.  `d` is
  // what the destination is, or would be right after its creation.
  class MetadataTarget;
  class LocalMetadataTarget;
  class LibMetadataTarget;
  struct MetadataOptions {
    // False when `d` stands for a destination that a trial run did not make.
    bool dst_present = true;
    // Keeps a directory writable for us until its entries are done.
    bool first_directory_pass = false;
    // The owner was refused when the file was created (and reported).
    bool owner_refused = false;
  };
  ChangeFlags CopyMetadata(const MetadataTarget& target, const std::string& src,
                           const std::string& dst, const struct stat& s, struct stat d,
                           MetadataOptions options);
  // Library mode's step; a null `dst_attributes` stands for a destination
  // that a trial run did not make.
  ChangeFlags CopyMetadataLib(const std::string& src, const std::string& dst,
                              const struct stat& src_attributes, const struct stat* dst_attributes,
                              MetadataOptions options);

  // The attributes a missing destination gets when created by this run:
  // our ids, the source's mode under the umask (set-ID bits never), now.
  struct stat AttributesAsCreated(const struct stat& src) const;

  void PrintChange(const std::string& name, ChangeFlags flags) REQUIRES(mutex_);
  void PrintSummary(int64_t elapsed_ms) EXCLUDES(mutex_);
  int32_t UpdatePendingCount(const std::string& path, int32_t delta) EXCLUDES(mutex_);
  // A line on standard error, under mutex_, with the progress line erased
  // before it and drawn again after it.
  void WriteErrorLine(const std::string& line) EXCLUDES(mutex_);

  // Progress: on when standard error is a terminal and neither quiet nor
  // verbose is set.
  void StartProgress();
  void StopProgress() EXCLUDES(mutex_);
  void DrawProgress() REQUIRES(mutex_);
  void EraseProgress() REQUIRES(mutex_);

  bool trial() const { return dry_run_; }

  const bool verbose_;
  const bool xattrs_;
  const bool quiet_;
  const bool itemize_changes_;
  const bool dry_run_;
  const bool verify_;
  const char* const registry_;
  const std::vector<std::filesystem::path> sources_;
  const std::filesystem::path destination_;
  const ParcoLocalCalls& calls_;
  const bool is_root_;
  const uid_t euid_;
  const gid_t egid_;
  const mode_t umask_;
  const ErrorCallback report_error_;

  std::atomic<uint64_t> errors_{0};
  std::atomic<uint64_t> bytes_copied_{0};
  std::atomic<uint64_t> files_processed_{0};
  std::atomic<uint64_t> directories_processed_{0};
  std::atomic<uint64_t> files_copied_{0};
  std::atomic<uint64_t> changes_{0};
  // Every entry whose source attributes were read: the progress line's count.
  std::atomic<uint64_t> entries_seen_{0};

  Mutex mutex_;
  std::unordered_map<std::string, int32_t> pending_counts_ GUARDED_BY(mutex_);
  // Per multiply linked file, by (device, inode): the destination of its
  // first copy, empty while that copy is in progress.  Directories are not
  // registered: they are never linked, and a directory sharing an inode
  // number with a file of another device would otherwise wait for it.
  std::map<std::pair<dev_t, ino_t>, std::string> first_hardlink_discovered_ GUARDED_BY(mutex_);
  ConditionVariable hardlink_published_;

  // Entries waiting for a worker, in lanes by their parent directory.  The
  // workers take them from the lanes in turn, so that entries taken one
  // after the other lie in different directories: every file made in a
  // directory changes it under the directory's lock, and workers taking a
  // directory's entries in a row would queue up on it.  One task is queued
  // per entry, so a task always finds one.
  struct WaitingEntry {
    std::filesystem::path root;
    std::filesystem::path entry;
    bool dst_missing = false;
  };
  static constexpr size_t kLanes = 64;
  Mutex lanes_mutex_;
  std::array<std::deque<WaitingEntry>, kLanes> lanes_ GUARDED_BY(lanes_mutex_);
  size_t next_lane_ GUARDED_BY(lanes_mutex_) = 0;

  // Progress line state.
  const bool progress_enabled_;
  int64_t start_ms_ = 0;
  bool progress_drawn_ GUARDED_BY(mutex_) = false;
  bool progress_stopped_ GUARDED_BY(mutex_) = false;
  std::shared_ptr<RegisteredTimer> progress_timer_;

  // The pool is last: its destructor drains the tasks, which use the
  // members above.
  ThreadPoolExecutor executor_;
};

}  // namespace velmora

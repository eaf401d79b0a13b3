#pragma once

// Directory handles: the state of one open directory between opendir and
// releasedir, shared by the inode and the path adapters (nothing here knows
// of FUSE).  A fill adds entries to the caller's reply buffer through a
// fill helper, from an ordinal offset on: the first entry of a listing has
// position 0, every entry is handed over with its own position, and the
// caller continues at position + 1.
//
//   - IncrementalDirectoryHandle pages through a directory of a volume one
//     chunk at a time.  It keeps only a position and the cursor where the
//     next chunk starts, never the listing: memory per open directory is
//     bounded however large the directory (the names of one reply).  A
//     reader that continues where it stopped, or at an entry of the last
//     reply, never makes the listing start over; from the third such fill
//     in a row the chunk after the current one is read ahead.
//   - FullDirectoryHandle asks a listing function for the whole list and
//     serves offsets from it while the list is valid (the multi-volume
//     root, a few hundred volumes at most, and inode operations that do not
//     list incrementally).
//
// Thread safety: each handle has its own mutex, held for a whole fill
// (including the listing's RPCs); different handles share nothing.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/types.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "threads/mutex.h"

namespace velmora {

class InodeOperations;

// Turns an entry's attributes into the reply's struct stat (st_ino the
// caller's number of the entry).
using ConvertStatFunction =
    std::function<void(const char* name, const pbrpc::Stat& stat, struct stat* out)>;

// Appends one entry to the reply buffer: true when it was added, false when
// it no longer fits (nothing was added).  `volume_uuid` is null unless the
// entry is a volume of a multi-volume root listing.  The validity periods
// are in milliseconds.
using DirectoryFillHelper = std::function<bool(
    const char* name, const char* volume_uuid, struct stat* st, int64_t snapshot_version,
    int64_t position, int64_t entry_validity_ms, int64_t attribute_validity_ms)>;

// Replaces `entries` with the complete listing of `directory`, sets how long
// it stays valid, and may record entry name -> volume UUID for entries that
// are volumes.
using ListDirectoryFunction = std::function<void(
    file_id_t directory, std::vector<pbrpc::DirectoryEntry>* entries, int64_t* validity_ms,
    std::map<std::string, std::string>* volume_root_uuids)>;

class DirectoryHandle {
 public:
  explicit DirectoryHandle(file_id_t file_id) : file_id_(file_id) {}
  virtual ~DirectoryHandle() = default;
  DirectoryHandle(const DirectoryHandle&) = delete;
  DirectoryHandle& operator=(const DirectoryHandle&) = delete;

  // Adds the entries from `offset` on until the listing ends or
  // `fill_helper` refuses one; `*readdir_completed` tells whether entries
  // are left after those delivered.  `add_dotdot` asks for a synthetic ".."
  // at position 0 (only the incremental kind honours it).  Failures of the
  // listing propagate as exceptions.  Both callbacks must be set (fatal).
  virtual void FillBuffer(const ConvertStatFunction& convert_stat, int64_t offset,
                          const DirectoryFillHelper& fill_helper, bool add_dotdot,
                          bool* readdir_completed) = 0;

  file_id_t file_id() const { return file_id_; }
  // Entry name -> volume UUID; filled only by multi-volume root listings.
  const std::map<std::string, std::string>& volume_root_uuids() const { return volume_root_uuids_; }

 protected:
  const file_id_t file_id_;
  std::map<std::string, std::string> volume_root_uuids_;
  Mutex mutex_;
};

class FullDirectoryHandle : public DirectoryHandle {
 public:
  FullDirectoryHandle(file_id_t file_id, const ListDirectoryFunction& list_directory);

  void FillBuffer(const ConvertStatFunction& convert_stat, int64_t offset,
                  const DirectoryFillHelper& fill_helper, bool add_dotdot,
                  bool* readdir_completed) override;

 private:
  const ListDirectoryFunction list_directory_;
  std::vector<pbrpc::DirectoryEntry> entries_;
  // Wall-clock ms until which entries_ may be served; 0: list first.
  int64_t valid_until_ms_ = 0;
};

class IncrementalDirectoryHandle : public DirectoryHandle {
 public:
  // `inode_operations` must list incrementally (fatal otherwise).  The
  // handle shares their ownership: a volume closed meanwhile makes fills
  // fail with an error.
  IncrementalDirectoryHandle(const std::string& volume_uuid, file_id_t file_id,
                             int64_t snapshot_version,
                             std::shared_ptr<InodeOperations> inode_operations, bool exclude_acl);

  void FillBuffer(const ConvertStatFunction& convert_stat, int64_t offset,
                  const DirectoryFillHelper& fill_helper, bool add_dotdot,
                  bool* readdir_completed) override;

  // For tests: the position of the next entry and the resume cursor.
  int64_t position() const { return position_; }
  const std::string& cursor() const { return cursor_; }

 private:
  // Records the name just delivered at position_.
  void Remember(const std::string& name);

  const std::string volume_uuid_;
  const int64_t snapshot_version_;
  const std::shared_ptr<InodeOperations> inode_operations_;
  const bool exclude_acl_;
  int64_t position_ = 0;
  std::string cursor_;
  // Where the chunk being read started.
  std::string chunk_start_;
  int32_t sequential_fills_ = 0;
  // The names the last fill delivered, the first at position recent_start_
  // (as many as one reply holds).  The kernel fills a page of entries and
  // gives a reader only what its buffer takes: the reader's next call comes
  // back to an entry of that fill, which continues there instead of
  // listing from the start (which made a small-buffer listing quadratic).
  int64_t recent_start_ = 0;
  std::vector<std::string> recent_names_;
  size_t recent_count_ = 0;
};

// Delivers one entry (non-empty name, fatal otherwise): its attributes
// through `convert_stat` when it has them (a volume's entry then gets the
// CRC-32 of its UUID as st_rdev), else a zero stat; returns what
// `fill_helper` answers.
bool EmitDirectoryEntry(DirectoryHandle& handle, const pbrpc::DirectoryEntry& entry,
                        int64_t position, int64_t entry_validity_ms, int64_t attribute_validity_ms,
                        const ConvertStatFunction& convert_stat,
                        const DirectoryFillHelper& fill_helper);

// The handle for a directory of `inode_operations`: the incremental kind
// when they list incrementally, else a full listing through
// ReadDirFullDirectory.  `exclude_acl` goes to every incremental fetch.
std::unique_ptr<DirectoryHandle> MakeDirectoryHandle(std::shared_ptr<InodeOperations> inode_operations,
                                                     int64_t snapshot_version, file_id_t directory,
                                                     bool exclude_acl);

// The synthetic ".." (file id 0, mode 0, nothing else set).
void FillSyntheticDotDot(pbrpc::DirectoryEntry* entry);

}  // namespace velmora

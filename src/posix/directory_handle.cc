#include "posix/directory_handle.h"

#include <cstring>
#include <string>
#include <utility>

#include "base/crc.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "posix/lowlevel_definitions.h"
#include "time/clock.h"
#include "util/logging.h"
#include "util/open_file_table_statuspage.h"
#include "volume/inode_operations.h"

namespace velmora {

namespace {

// How long the kernel may keep the synthetic "..": it never changes.
constexpr int64_t kDotDotValidityMs = 10'000;

void CheckCallbacks(const ConvertStatFunction& convert_stat,
                    const DirectoryFillHelper& fill_helper) {
  CHECK(convert_stat) << "convert_stat";
  CHECK(fill_helper) << "fill_helper";
}

}  // namespace

std::unique_ptr<DirectoryHandle> MakeDirectoryHandle(std::shared_ptr<InodeOperations> inode_operations,
                                                     int64_t snapshot_version, file_id_t directory,
                                                     bool exclude_acl) {
  if (inode_operations->uses_incremental_readdir()) {
    const std::string volume_uuid = inode_operations->GetVolumeUuid();
    return std::make_unique<IncrementalDirectoryHandle>(volume_uuid, directory, snapshot_version,
                                                        std::move(inode_operations), exclude_acl);
  }
  return std::make_unique<FullDirectoryHandle>(
      directory, [operations = std::move(inode_operations)](
                     file_id_t id, std::vector<pbrpc::DirectoryEntry>* entries, int64_t* validity_ms,
                     std::map<std::string, std::string>* uuids) {
        operations->ReadDirFullDirectory(id, entries, validity_ms, uuids);
      });
}

void FillSyntheticDotDot(pbrpc::DirectoryEntry* entry) {
  entry->Clear();
  entry->set_name("..");
  pbrpc::Stat* stat = entry->mutable_stbuf();
  stat->set_file_id(0);
  stat->mutable_posix_attrs()->set_mode(0);
}

bool EmitDirectoryEntry(DirectoryHandle& handle, const pbrpc::DirectoryEntry& entry,
                        int64_t position, int64_t entry_validity_ms, int64_t attribute_validity_ms,
                        const ConvertStatFunction& convert_stat,
                        const DirectoryFillHelper& fill_helper) {
  const std::string& name = entry.name();
  CHECK(!name.empty()) << "!name.empty()";
  struct stat st;
  std::memset(&st, 0, sizeof(st));
  const char* volume_uuid = nullptr;
  const std::map<std::string, std::string>& uuids = handle.volume_root_uuids();
  if (!uuids.empty()) {
    if (const auto it = uuids.find(name); it != uuids.end()) volume_uuid = it->second.c_str();
  }
  if (entry.has_stbuf() && entry.stbuf().has_posix_attrs()) {
    convert_stat(name.c_str(), entry.stbuf(), &st);
    if (volume_uuid != nullptr) {
      st.st_rdev = ComputeCrc32(volume_uuid, static_cast<int32_t>(std::strlen(volume_uuid)));
    }
  }
  return fill_helper(name.c_str(), volume_uuid, &st, entry.snapshot_version(), position,
                     entry_validity_ms, attribute_validity_ms);
}

// ---------------------------------------------------------------------------
// Full listings

FullDirectoryHandle::FullDirectoryHandle(file_id_t file_id,
                                         const ListDirectoryFunction& list_directory)
    : DirectoryHandle(file_id), list_directory_(list_directory) {}

void FullDirectoryHandle::FillBuffer(const ConvertStatFunction& convert_stat, int64_t offset,
                                     const DirectoryFillHelper& fill_helper, bool /*add_dotdot*/,
                                     bool* readdir_completed) {
  CheckCallbacks(convert_stat, fill_helper);
  MutexLock lock(&mutex_);
  const int64_t now = GetClock()->GetSystemCoarseTimeMs();
  int64_t validity = 0;
  if (valid_until_ms_ < now) {
    // An expired list is fetched again; offsets index into the new one.
    // valid_until_ms_ is set only once the listing succeeded, so a failed
    // one is retried by the next fill.
    valid_until_ms_ = 0;
    entries_.clear();
    volume_root_uuids_.clear();
    list_directory_(file_id_, &entries_, &validity, &volume_root_uuids_);
    if (validity < 0) validity = 0;
    valid_until_ms_ = now + validity;
  } else {
    validity = valid_until_ms_ - now;
  }
  *readdir_completed = false;
  const int64_t count = static_cast<int64_t>(entries_.size());
  if (offset < 0) offset = 0;
  if (offset >= count) {
    *readdir_completed = true;
    return;
  }
  for (int64_t p = offset; p < count; ++p) {
    if (!EmitDirectoryEntry(*this, entries_[static_cast<size_t>(p)], p, validity, validity,
                            convert_stat, fill_helper)) {
      return;
    }
  }
  *readdir_completed = true;
}

// ---------------------------------------------------------------------------
// Incremental listings

IncrementalDirectoryHandle::IncrementalDirectoryHandle(
    const std::string& volume_uuid, file_id_t file_id, int64_t snapshot_version,
    std::shared_ptr<InodeOperations> inode_operations, bool exclude_acl)
    : DirectoryHandle(file_id),
      volume_uuid_(volume_uuid),
      snapshot_version_(snapshot_version),
      inode_operations_(std::move(inode_operations)),
      exclude_acl_(exclude_acl) {
  CHECK(inode_operations_ != nullptr && inode_operations_->uses_incremental_readdir())
      << "inode_operations_->uses_incremental_readdir()";
}

void IncrementalDirectoryHandle::Remember(const std::string& name) {
  if (recent_count_ == 0) recent_start_ = position_;
  // The strings are kept between fills: assigning reuses their storage.
  if (recent_count_ == recent_names_.size()) recent_names_.emplace_back();
  recent_names_[recent_count_++] = name;
}

void IncrementalDirectoryHandle::FillBuffer(const ConvertStatFunction& convert_stat, int64_t offset,
                                            const DirectoryFillHelper& fill_helper, bool add_dotdot,
                                            bool* readdir_completed) {
  CheckCallbacks(convert_stat, fill_helper);
  MutexLock lock(&mutex_);
  if (offset < 0) offset = 0;
  if (offset > 0 && offset < position_ && offset >= recent_start_ &&
      offset - recent_start_ < static_cast<int64_t>(recent_count_)) {
    // Back to an entry the last fill delivered but the reader did not
    // take: the listing continues at its name.
    cursor_ = recent_names_[static_cast<size_t>(offset - recent_start_)];
    position_ = offset;
  }
  recent_count_ = 0;
  if (position_ < offset) {
    // Skipped ahead: the listing continues at the cursor and drops the
    // entries up to the offset.
    sequential_fills_ = 0;
    lowlevel::readdir_forward_seek.Increment();
  } else if (position_ > offset) {
    // Went back (rewinddir): the listing starts over and skips.
    position_ = 0;
    cursor_.clear();
    sequential_fills_ = 0;
    lowlevel::readdir_backward_seek.Increment();
  } else if (sequential_fills_ >= 2) {
    // A reader in order: the chunk after the one this fill starts in is
    // read ahead while this fill delivers.
    if (!cursor_.empty()) {
      inode_operations_->PrefetchReadDirChunk(snapshot_version_, file_id_, false, true,
                                              exclude_acl_, cursor_);
    }
  } else {
    ++sequential_fills_;
  }

  if (position_ != 0 && cursor_.empty()) {
    *readdir_completed = true;
    return;
  }
  if (!volume_uuid_.empty()) OpenFileTableStatusPage::GetInstance()->RecordReaddir(volume_uuid_);

  *readdir_completed = false;
  bool filler_is_satisfied = false;
  if (add_dotdot && position_ == 0) {
    if (offset <= 0) {
      pbrpc::DirectoryEntry dotdot;
      FillSyntheticDotDot(&dotdot);
      if (!EmitDirectoryEntry(*this, dotdot, 0, kDotDotValidityMs, kDotDotValidityMs, convert_stat,
                              fill_helper)) {
        return;
      }
    }
    position_ = 1;
  }

  while (!*readdir_completed) {
    int64_t received = 0;
    // The call reads its start while the callback moves the cursor on: it
    // gets a copy (whose storage the handle keeps between fills).
    chunk_start_ = cursor_;
    const std::string& start = chunk_start_;
    auto deliver = [&](const pbrpc::DirectoryEntry& entry, int64_t entry_validity_ms,
                       int64_t attribute_validity_ms, bool last_of_chunk,
                       const std::string& next_cursor) {
      ++received;
      // The synthetic ".." stands for the one a volume's root lists itself.
      const bool duplicate = add_dotdot && entry.name() == "..";
      if (!duplicate) {
        if (position_ < offset) {
          ++position_;
        } else {
          if (!EmitDirectoryEntry(*this, entry, position_, entry_validity_ms, attribute_validity_ms,
                                  convert_stat, fill_helper)) {
            // The next fill resumes at exactly this entry.
            filler_is_satisfied = true;
            cursor_ = entry.name();
            return false;
          }
          Remember(entry.name());
          ++position_;
        }
      }
      if (last_of_chunk) cursor_ = next_cursor;
      return true;
    };
    inode_operations_->ReadDirIncremental(snapshot_version_, file_id_, false, true, exclude_acl_,
                                          false, start, 0, DirEntryFillCallback(deliver));
    if (received == 0 || cursor_.empty()) {
      *readdir_completed = true;
    } else if (!filler_is_satisfied && cursor_ == start) {
      // A chunk that names no further start would be asked for again and
      // again: the listing is over.
      LOG(WARNING) << "Listing of directory " << file_id_ << " of volume " << volume_uuid_
                   << " does not advance at " << start;
      cursor_.clear();
      *readdir_completed = true;
    }
    if (filler_is_satisfied) break;
  }
  CHECK(*readdir_completed || filler_is_satisfied) << "*readdir_completed || filler_is_satisfied";
}

}  // namespace velmora

#pragma once

// Free functions that the volume, inode and adapter code share: arithmetic
// on absolute paths, the families of extended-attribute names, the blank
// attribute record a setattr request starts from, and the merge of the size
// this client knows of an open file into attributes the metadata service
// sent.  Global file ids are read with ExtractGlobalFileId and
// ParseGlobalFileId (base/global_file_id.h); the storage descriptor of an
// open answer is checked with schemas::CheckOpenStorageDescriptor.
//
// Stateless and reentrant; safe from any thread.

#include <cstdint>
#include <string>

#include "base/global_file_id.h"
#include "base/types.h"

namespace velmora::pbrpc {
class OSDWriteResponse;
class Stat;
}  // namespace velmora::pbrpc

namespace velmora {

// The file id of every volume's root directory.
inline constexpr file_id_t kRootDirectoryId{1};

// Whether an answer of the metadata service that names `child` as the entry
// `name` of `directory` would make a directory its own descendant: for any
// name but "." and "..", the directory itself or the volume's root (which
// is no directory's child).  Walks of paths, of trees and of the metadata
// cache would loop on such an entry.  Only answers of the directory's own
// snapshot are asked about: a snapshot's root listed in ".snapshots" is
// the root of another tree.  Id 0 (no id) is never such a child.
bool NamesItsOwnAncestor(file_id_t directory, const std::string& name, file_id_t child);

// Paths are absolute and '/'-separated; "/" is the root.  Repeated slashes
// are not collapsed.

// The parent of `path`: the text before its last '/', or "/" when that '/'
// is the first character (and for "/" itself).
std::string Dirname(const std::string& path);

// The path of `name` inside `dir`: "." gives `dir`; ".." gives the parent of
// `dir` (the root stays the root); any other name is appended with one '/'.
std::string JoinPath(const std::string& dir, const std::string& name);

// The last component of `path`; "/" gives "/".  `path` must not end in '/'
// (fatal): callers pass paths they built themselves.
std::string GetBasename(const std::string& path);

// Names of the operating system's own attributes: "system." and the single
// name "com.apple.system.Security".
bool IsSystemXattr(const std::string& name);

// Names of the client's own namespace: "velmora." and "user.velmora.".
bool IsVelmoraXattr(const std::string& name);

// `name` without a leading "user.", or unchanged.
std::string StripUserXattrPrefix(const std::string& name);

// Makes `stat` the attribute record a setattr request starts from, every
// field present: file_id and OBSOLETE_dev 0; posix_attrs with empty owner
// and group, mode 0, nlinks 1, times, size and block_size 0; system_attrs
// with truncate_epoch 0; an empty acl.  The caller overwrites what changes
// and names it in the request's mask.
void InitializeSetattrStat(pbrpc::Stat* stat);

// Merges what this client knows of an open file into attributes from the
// metadata service:
//   - the size state `size_record` replaces size, truncate_epoch and (when
//     present) allocated_bytes when it carries both size_in_bytes and
//     truncate_epoch and is not older than the attributes (a larger epoch,
//     or the same epoch and a size at least theirs);
//   - a positive `mtime_ns` sets mtime_s to its whole seconds, but only when
//     the record carries both fields (a record without them changes nothing).
// Throws VelmoraException "stat is missing attributes, volume_uuid: <uuid>
// stat: <stat>" when `stat` lacks posix_attrs or system_attrs.
void ValidateAndMergeStat(const pbrpc::OSDWriteResponse& size_record, int64_t mtime_ns,
                          const std::string& volume_uuid, pbrpc::Stat* stat);

}  // namespace velmora

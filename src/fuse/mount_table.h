#pragma once

// The mounts on one mount point, as the kernel's mount table
// (/proc/self/mountinfo) lists them.  Each line reads
//
//   id parent major:minor root point options [optional fields...] - type source super-options
//
// with space, tab, newline and backslash inside a path written as a
// backslash and three octal digits.  The table is outside input: a line
// that does not read as this is passed over, never trusted in part.
//
// Everything here uses system calls only and no heap, so that the crash
// handler and the shutdown deadline's last resort may read the table; each
// read has buffers of its own, so several threads may read at once.

#include <cstddef>

namespace velmora {

// The mounts on one mount point that a read collects: a mount point holds
// few, and a read that finds more decides nothing.
constexpr size_t kMaxMountsAtPoint = 32;

struct MountAtPoint {
  int id = -1;      // 0 to 999999999
  int parent = -1;  // 0 to 999999999
  unsigned major = 0;
  unsigned minor = 0;
  bool fuse = false;  // type "fuse" or "fuse.<subtype>"
};

struct MountsAtPoint {
  MountAtPoint mounts[kMaxMountsAtPoint];  // in the table's order
  size_t count = 0;
  bool overflow = false;  // more than kMaxMountsAtPoint were there
  bool read = false;      // the table was read to its end, and nothing overflowed

  bool Contains(int id) const;
  // No other mount on the same point sits on `mount`.
  bool OnTop(const MountAtPoint& mount) const;
};

// The longest text EscapeMountPoint writes for `length` bytes.
constexpr size_t EscapedMountPointSize(size_t length) { return 4 * length; }

// Writes `path` (`length` bytes) to `out` as the table writes a mount
// point; returns the bytes written, at most EscapedMountPointSize(length).
size_t EscapeMountPoint(const char* path, size_t length, char* out);

// Adds the mount of one table line (`length` bytes, without its newline) to
// `found` when the line's point is `escaped` (as the table writes it).  A
// line that is cut short, lacks the " - " separator or has a field out of
// bounds adds nothing.
void CollectMountLine(const char* line, size_t length, const char* escaped, size_t escaped_length,
                      MountsAtPoint* found);

// Reads a table from `fd` to its end, line by line through `buffer`
// (`buffer_size` bytes, at least 1): the mounts on `escaped`.  A line of
// `buffer_size` bytes or more (no point of ours is that long) is passed
// over.  On a read error `read` stays false.
MountsAtPoint ReadMountsFrom(int fd, char* buffer, size_t buffer_size, const char* escaped,
                             size_t escaped_length);

// The mounts on `escaped` in this process's mount table.
MountsAtPoint ReadMountsAt(const char* escaped, size_t escaped_length);

}  // namespace velmora

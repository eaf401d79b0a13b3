/*
 * Finds the mounts on one mount point and keeps their numbers and whether they are FUSE.
 * ReadMountsAt opens the process's table and passes it with a mapped buffer to ReadMountsFrom,
 * which cuts it into lines for CollectMountLine to match, parse and append. Points are compared
 * byte for byte, so a caller runs its path through EscapeMountPoint first. A missing mount means
 * something only while `read` is true; a failed or overflowing read can still leave entries
 * behind.
 */
#include "fuse/mount_table.h"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace velmora {

namespace {

// At most nine digits: the value fits an int whatever the table says.
bool ParseUnsigned(const char* text, size_t length, unsigned* value) {
  if (length == 0 || length > 9) return false;
  unsigned result = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    result = result * 10 + static_cast<unsigned>(text[i] - '0');
  }
  *value = result;
  return true;
}

}  // namespace

bool MountsAtPoint::Contains(int id) const {
  for (size_t i = 0; i < count; ++i) {
    if (mounts[i].id == id) return true;
  }
  return false;
}

bool MountsAtPoint::OnTop(const MountAtPoint& mount) const {
  for (size_t i = 0; i < count; ++i) {
    // A mount that is its own parent does not count as covering itself. With 40 on 28 and 41 on
    // 40, mount 41 is on top and 40 is not.
    if (mounts[i].parent == mount.id && mounts[i].id != mount.id) return false;
  }
  return true;
}

size_t EscapeMountPoint(const char* path, size_t length, char* out) {
  size_t escaped = 0;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    // The table writes these four as a backslash and three octal digits.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      // A space is 32, octal 040: 32 >> 6 gives 0, (32 >> 3) & 7 gives 4 and 32 & 7 gives 0, so
      // \040 is written.
      out[escaped++] = '\\';
      out[escaped++] = static_cast<char>('0' + ((c >> 6) & 7));
      out[escaped++] = static_cast<char>('0' + ((c >> 3) & 7));
      out[escaped++] = static_cast<char>('0' + (c & 7));
    } else {
      out[escaped++] = static_cast<char>(c);
    }
  }
  return escaped;
}

void CollectMountLine(const char* line, size_t length, const char* escaped, size_t escaped_length,
                      MountsAtPoint* found) {
  const char* fields[7] = {};
  size_t lengths[7] = {};
  size_t field = 0;
  size_t start = 0;
  bool after_separator = false;
  // Runs one step past the last byte, so that the end of the line closes its last field as a space
  // would.
  for (size_t at = 0; at <= length && field < 7; ++at) {
    if (at < length && line[at] != ' ') continue;
    const char* text = line + start;
    const size_t size = at - start;
    start = at + 1;
    if (field < 5) {
      fields[field] = text;
      lengths[field] = size;
      ++field;
      // The point is the fifth field; a line for another point ends here, before its numbers are
      // parsed.
      if (field == 5 && (size != escaped_length || memcmp(text, escaped, size) != 0)) return;
    } else if (!after_separator) {
      // The number of optional fields varies, so the type is found by the lone dash before it and
      // not by position.
      after_separator = size == 1 && text[0] == '-';
    } else {
      fields[5] = text;  // the type
      lengths[5] = size;
      field = 7;
    }
  }
  if (fields[5] == nullptr) return;
  MountAtPoint mount;
  unsigned id = 0;
  unsigned parent = 0;
  const char* colon = static_cast<const char*>(memchr(fields[2], ':', lengths[2]));
  // The null test on colon comes before the two parses that subtract from it. For "0:52" the colon
  // is at 1, so the minor number has 4 - 1 - 1 = 2 digits.
  if (!ParseUnsigned(fields[0], lengths[0], &id) || !ParseUnsigned(fields[1], lengths[1], &parent) ||
      colon == nullptr || !ParseUnsigned(fields[2], static_cast<size_t>(colon - fields[2]), &mount.major) ||
      !ParseUnsigned(colon + 1, lengths[2] - static_cast<size_t>(colon - fields[2]) - 1, &mount.minor)) {
    return;
  }
  mount.id = static_cast<int>(id);
  mount.parent = static_cast<int>(parent);
  mount.fuse = (lengths[5] == 4 && memcmp(fields[5], "fuse", 4) == 0) ||
               (lengths[5] > 5 && memcmp(fields[5], "fuse.", 5) == 0);
  if (found->count == kMaxMountsAtPoint) {
    found->overflow = true;
    return;
  }
  found->mounts[found->count++] = mount;
}

MountsAtPoint ReadMountsFrom(int fd, char* buffer, size_t buffer_size, const char* escaped,
                             size_t escaped_length) {
  MountsAtPoint found;
  size_t filled = 0;
  bool skipping = false;  // the rest of a line longer than the buffer
  for (;;) {
    // There is room for at least one byte here, because a full buffer is emptied or shifted below;
    // a request for zero bytes would return 0 and look like the end of the table.
    const ssize_t got = read(fd, buffer + filled, buffer_size - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    if (got == 0) {
      if (!skipping && filled > 0) CollectMountLine(buffer, filled, escaped, escaped_length, &found);
      found.read = true;
      break;
    }
    filled += static_cast<size_t>(got);
    size_t start = 0;
    for (size_t at = 0; at < filled; ++at) {
      if (buffer[at] != '\n') continue;
      if (!skipping) CollectMountLine(buffer + start, at - start, escaped, escaped_length, &found);
      skipping = false;
      start = at + 1;
    }
    if (start == 0 && filled == buffer_size) {
      skipping = true;  // no point of ours is that long
      filled = 0;
      continue;
    }
    memmove(buffer, buffer + start, filled - start);
    filled -= start;
  }
  if (found.overflow) found.read = false;
  return found;
}

MountsAtPoint ReadMountsAt(const char* escaped, size_t escaped_length) {
  // Mapped for the read rather than on the stack: a crash may come on a
  // thread with little stack left.
  constexpr size_t kBufferSize = 64 * 1024;
  void* const mapped = mmap(nullptr, kBufferSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return MountsAtPoint();
  MountsAtPoint found;
  const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    found = ReadMountsFrom(fd, static_cast<char*>(mapped), kBufferSize, escaped, escaped_length);
    close(fd);
  }
  // The entries hold numbers and no pointers into the buffer, so they outlive it.
  munmap(mapped, kBufferSize);
  return found;
}

}  // namespace velmora

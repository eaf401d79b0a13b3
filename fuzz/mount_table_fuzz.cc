// Mount table lines: the input's first line is a mount point (a path, before
// escaping), the rest a mount table.  The table is read through buffers of
// several sizes, down to a byte, and what the reader collects must match a
// plain field-by-field reading of each line that fits the buffer.  The
// escaped point holds no field or line separator, unescapes back to the
// path, and a well-formed line on it is found with its numbers.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuse/mount_table.h"
#include "fuzz/fuzz_target.h"

namespace {

using velmora::MountAtPoint;
using velmora::MountsAtPoint;

std::vector<std::string> SplitAll(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    if (end == std::string::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

bool ReadNumber(const std::string& text, unsigned* value) {
  if (text.empty() || text.size() > 9) return false;
  unsigned result = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + static_cast<unsigned>(c - '0');
  }
  *value = result;
  return true;
}

// The mount one line describes when its point is `point`.
bool ReadLine(const std::string& line, const std::string& point, MountAtPoint* mount) {
  const std::vector<std::string> fields = SplitAll(line, ' ');
  if (fields.size() < 5 || fields[4] != point) return false;
  size_t separator = 5;
  while (separator < fields.size() && fields[separator] != "-") ++separator;
  if (separator + 1 >= fields.size()) return false;
  const std::string& type = fields[separator + 1];
  const size_t colon = fields[2].find(':');
  unsigned id = 0;
  unsigned parent = 0;
  if (colon == std::string::npos || !ReadNumber(fields[0], &id) || !ReadNumber(fields[1], &parent) ||
      !ReadNumber(fields[2].substr(0, colon), &mount->major) ||
      !ReadNumber(fields[2].substr(colon + 1), &mount->minor)) {
    return false;
  }
  mount->id = static_cast<int>(id);
  mount->parent = static_cast<int>(parent);
  mount->fuse = type == "fuse" || (type.size() > 5 && type.compare(0, 5, "fuse.") == 0);
  return true;
}

std::string Unescape(const std::string& text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      plain.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
      i += 3;
    } else {
      plain.push_back(text[i]);
    }
  }
  return plain;
}

// A file holding `table`, read from its start.
int TableFile(const std::string& table) {
  static const int fd = memfd_create("mount_table_fuzz", MFD_CLOEXEC);
  VELMORA_FUZZ_CHECK(mount_table, fd >= 0, "memfd_create");
  VELMORA_FUZZ_CHECK(mount_table, ftruncate(fd, 0) == 0, "ftruncate");
  VELMORA_FUZZ_CHECK(mount_table,
                     pwrite(fd, table.data(), table.size(), 0) == static_cast<ssize_t>(table.size()), "pwrite");
  VELMORA_FUZZ_CHECK(mount_table, lseek(fd, 0, SEEK_SET) == 0, "lseek");
  return fd;
}

void CheckSame(const MountAtPoint& got, const MountAtPoint& expected, const std::string& what) {
  VELMORA_FUZZ_CHECK(mount_table, got.id == expected.id, what);
  VELMORA_FUZZ_CHECK(mount_table, got.parent == expected.parent, what);
  VELMORA_FUZZ_CHECK(mount_table, got.major == expected.major, what);
  VELMORA_FUZZ_CHECK(mount_table, got.minor == expected.minor, what);
  VELMORA_FUZZ_CHECK(mount_table, got.fuse == expected.fuse, what);
}

}  // namespace

VELMORA_FUZZ_TARGET(mount_table) {
  const std::vector<std::string> parts =
      velmora::fuzz::SplitInput(std::string(reinterpret_cast<const char*>(data), size), '\n', 2);
  const std::string& path = parts[0];
  const std::string table = parts.size() > 1 ? parts[1] : std::string();

  std::string point(velmora::EscapedMountPointSize(path.size()), '\0');
  point.resize(velmora::EscapeMountPoint(path.data(), path.size(), point.data()));
  VELMORA_FUZZ_CHECK(mount_table, point.find_first_of(" \t\n") == std::string::npos, point);
  VELMORA_FUZZ_CHECK(mount_table, Unescape(point) == path, point);

  const std::vector<std::string> lines = SplitAll(table, '\n');
  for (const size_t buffer_size : {size_t{1}, size_t{2}, size_t{7}, size_t{40}, size_t{64 * 1024}}) {
    std::vector<MountAtPoint> expected;
    for (size_t i = 0; i < lines.size(); ++i) {
      // The piece after the last newline is a line only when not empty.
      if (i + 1 == lines.size() && lines[i].empty()) break;
      MountAtPoint mount;
      if (lines[i].size() < buffer_size && ReadLine(lines[i], point, &mount)) expected.push_back(mount);
    }
    std::vector<char> buffer(buffer_size);
    const MountsAtPoint found =
        velmora::ReadMountsFrom(TableFile(table), buffer.data(), buffer.size(), point.data(), point.size());
    const std::string what = "buffer of " + std::to_string(buffer_size);
    const bool overflow = expected.size() > velmora::kMaxMountsAtPoint;
    VELMORA_FUZZ_CHECK(mount_table, found.overflow == overflow, what);
    VELMORA_FUZZ_CHECK(mount_table, found.read == !overflow, what);
    VELMORA_FUZZ_CHECK(mount_table, found.count == std::min(expected.size(), velmora::kMaxMountsAtPoint), what);
    for (size_t i = 0; i < found.count; ++i) CheckSame(found.mounts[i], expected[i], what);
  }

  // The point on a line of its own is found, whatever else it holds.
  const std::string line = "123456789 7 0:999999999 / " + point + " rw shared:1 - fuse.velmora velmora rw";
  MountsAtPoint found;
  velmora::CollectMountLine(line.data(), line.size(), point.data(), point.size(), &found);
  VELMORA_FUZZ_CHECK(mount_table, found.count == 1, line);
  CheckSame(found.mounts[0], MountAtPoint{123456789, 7, 0, 999999999, true}, line);
  return 0;
}

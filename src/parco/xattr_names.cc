/*
 * Turns the NUL-separated list that a size query and a read deliver into a set of names.
 */
#include "parco/xattr_names.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace velmora {

int ListXattrNames(const std::string& path, const ListXattrCall& list,
                   std::unordered_set<std::string>* names) {
  constexpr int kAttempts = 5;
  std::vector<char> buffer;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const ssize_t size = list(path.c_str(), nullptr, 0);
    if (size < 0) return errno;
    if (size == 0) return 0;
    buffer.resize(static_cast<size_t>(size));
    const ssize_t got = list(path.c_str(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == ERANGE) continue;
      return errno;
    }
    // Walks only the bytes stored, as the list may have shrunk since the size query. The 14 bytes
    // "user.a\0user.b\0" give names at 0 and 7; strnlen keeps an unterminated last name inside the
    // buffer.
    for (size_t at = 0; at < static_cast<size_t>(got);) {
      const size_t length = strnlen(buffer.data() + at, static_cast<size_t>(got) - at);
      if (length > 0) names->emplace(buffer.data() + at, length);
      at += length + 1;
    }
    return 0;
  }
  return ERANGE;
}

}  // namespace velmora

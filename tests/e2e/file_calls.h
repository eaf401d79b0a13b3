#pragma once

// System-call helpers of the end-to-end tests: whole-file writes and reads
// and directory listings through a mount, each reporting errno instead of
// throwing, so that a test states what it expected of the call.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::e2e {

// Equal bytes, or where they first differ (the contents themselves are too
// long to print).
inline ::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  auto around = [at](const std::string& text) {
    std::string shown;
    for (size_t i = at; i < text.size() && i < at + 16; ++i) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(text[i]));
      shown += hex;
    }
    return shown.empty() ? std::string("(end)") : shown;
  };
  return ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                       << " were expected; the first difference at offset " << at << ": "
                                       << around(actual) << " instead of " << around(expected);
}

// 0 or the errno of the first failing call.
inline int WriteWholeFile(const std::string& path, const std::string& data, int flags = O_WRONLY | O_CREAT | O_TRUNC,
                          mode_t mode = 0644) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return error;
    }
    done += static_cast<size_t>(n);
  }
  return ::close(fd) == 0 ? 0 : errno;
}

// The content of `path`; `*error` (when given) gets 0 or the errno.
inline std::string ReadWholeFile(const std::string& path, int* error = nullptr) {
  std::string data;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error != nullptr) *error = errno;
    return data;
  }
  char buffer[1 << 16];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(n));
  if (error != nullptr) *error = n < 0 ? errno : 0;
  ::close(fd);
  return data;
}

// The content of an open descriptor from offset 0.
inline std::string ReadDescriptor(int fd) {
  std::string data;
  char buffer[1 << 16];
  off_t offset = 0;
  ssize_t n = 0;
  while ((n = ::pread(fd, buffer, sizeof buffer, offset)) > 0) {
    data.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return data;
}

// The names of a directory without "." and "..", in listing order; empty
// with `*error` set when the listing failed.
inline std::vector<std::string> ListDirectory(const std::string& path, int* error = nullptr) {
  std::vector<std::string> names;
  DIR* directory = ::opendir(path.c_str());
  if (directory == nullptr) {
    if (error != nullptr) *error = errno;
    return names;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  if (error != nullptr) *error = errno;
  ::closedir(directory);
  return names;
}

// `size` bytes of a pattern that differs for every offset and `seed`.
inline std::string PatternBytes(size_t size, unsigned seed = 1) {
  std::string data(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1664525u + 1013904223u;
    data[i] = static_cast<char>(state >> 24);
  }
  return data;
}

// errno of a call that returned -1, 0 for one that succeeded.
inline int ErrnoOf(int result) { return result == 0 ? 0 : (result < 0 ? errno : 0); }

}  // namespace velmora::e2e

#pragma once

// Helpers of the crash-handling tests: a dump directory that a death test's
// child shares with its parent, threads that wait with known words on their
// stacks, a crash at a known address, and the support sections a test
// writer adds.

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/crash_dump_format.h"
#include "util/crash_dump_reader.h"

namespace velmora::crash_testing {

// The address the test crashes write to: unmapped, and not null, so that no
// null check of the sanitizers gets there first.
inline constexpr uintptr_t kFaultAddress = 0x40;

// Words each waiting thread keeps on its stack, and the crashing one.
inline constexpr uint64_t kParkedCanary = 0x5eedc0de00000000ull;
inline constexpr uint64_t kCrashCanary = 0xdeadbeefcafe0001ull;

// A directory for dumps.  A death test's child that re-executes the binary
// runs the test from its start again: it finds the parent's directory in
// the environment instead of making one of its own.
class DumpDirectory {
 public:
  DumpDirectory() {
    if (const char* inherited = getenv(kVariable)) {
      path_ = inherited;
      return;
    }
    char pattern[] = "/tmp/velmora_crash_test.XXXXXX";
    if (mkdtemp(pattern) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
    owner_ = true;
    setenv(kVariable, path_.c_str(), 1);
  }
  ~DumpDirectory() {
    if (!owner_) return;
    unsetenv(kVariable);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  DumpDirectory(const DumpDirectory&) = delete;
  DumpDirectory& operator=(const DumpDirectory&) = delete;

  const std::string& path() const { return path_; }

  std::vector<std::string> DumpFiles() const {
    std::vector<std::string> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(path_, error)) {
      if (entry.path().extension() == ".dmp") files.push_back(entry.path().string());
    }
    return files;
  }

 private:
  static constexpr char kVariable[] = "VELMORA_CRASH_TEST_DUMP_DIR";
  std::string path_;
  bool owner_ = false;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The one dump in the directory, parsed; a test failure when there is not
// exactly one or it does not parse.
inline crash_dump::ParsedDump ReadOnlyDump(const DumpDirectory& directory) {
  const std::vector<std::string> files = directory.DumpFiles();
  EXPECT_EQ(files.size(), 1u);
  if (files.size() != 1) return {};
  auto dump = crash_dump::ParseCrashDump(ReadFile(files[0]));
  EXPECT_TRUE(dump.has_value()) << dump.error();
  return dump ? std::move(*dump) : crash_dump::ParsedDump{};
}

inline const crash_dump::ThreadDump* FindThread(const crash_dump::ParsedDump& dump,
                                                const std::string& name) {
  for (const crash_dump::ThreadDump& thread : dump.threads) {
    if (thread.name == name) return &thread;
  }
  return nullptr;
}

inline bool StackHolds(const crash_dump::ThreadDump& thread, uint64_t word) {
  return thread.stack.find(std::string_view(reinterpret_cast<const char*>(&word), sizeof(word))) !=
         std::string::npos;
}

// Threads named "parked-<i>" that wait, each with kParkedCanary + i on its
// stack, until the object is destroyed.  The constructor returns once all
// of them wait.
class ParkedThreads {
 public:
  explicit ParkedThreads(int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, i] { Park(i); });
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return parked_ == count; });
  }
  ~ParkedThreads() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  ParkedThreads(const ParkedThreads&) = delete;
  ParkedThreads& operator=(const ParkedThreads&) = delete;

 private:
  void Park(int index) {
    const std::string name = "parked-" + std::to_string(index);
    pthread_setname_np(pthread_self(), name.c_str());
    volatile uint64_t canary[2] = {kParkedCanary + static_cast<uint64_t>(index), 0};
    std::unique_lock<std::mutex> lock(mutex_);
    ++parked_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    canary[1] = canary[0];
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int parked_ = 0;
  bool released_ = false;
  std::vector<std::thread> threads_;
};

// Faults at kFaultAddress (plus `offset`, so that threads crashing together
// write to different addresses) with kCrashCanary on the stack.
[[gnu::noinline]] inline void CrashHere(uintptr_t offset = 0) {
  volatile uint64_t canary = kCrashCanary;
  *reinterpret_cast<volatile int*>(kFaultAddress + offset) = static_cast<int>(canary);
}

// Appends one framed support section, as the support part lays them out.
inline void WriteSection(int fd, const std::string& name, const std::string& content) {
  const std::string text = std::string(crash_dump::kSectionBeginPrefix) + name +
                           crash_dump::kSectionBeginSuffix + "\n" + content + "\n" +
                           crash_dump::kSectionEndMarker + "\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

inline void WriteSupportPart(int fd,
                             const std::vector<std::pair<std::string, std::string>>& sections) {
  const std::string marker = std::string("\n") + crash_dump::kSupportPartMarker + "\n";
  ASSERT_EQ(write(fd, marker.data(), marker.size()), static_cast<ssize_t>(marker.size()));
  for (const auto& [name, content] : sections) WriteSection(fd, name, content);
}

inline std::vector<std::string> SectionNames(const crash_dump::ParsedDump& dump) {
  std::vector<std::string> names;
  for (const crash_dump::SupportSection& section : dump.sections) names.push_back(section.name);
  return names;
}

// Sets (or with a null value unsets) an environment variable while it lives.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* previous = getenv(name)) previous_ = std::string(previous);
    had_previous_ = getenv(name) != nullptr;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    if (had_previous_) {
      setenv(name_.c_str(), previous_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::string previous_;
  bool had_previous_ = false;
};

// What a program prints on standard output, and its exit status.
struct ProgramOutput {
  std::string output;
  int status = -1;
};

inline ProgramOutput RunProgram(const std::string& command) {
  ProgramOutput result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.output.append(buffer, got);
  result.status = pclose(pipe);
  return result;
}

}  // namespace velmora::crash_testing

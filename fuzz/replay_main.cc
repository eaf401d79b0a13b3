// Replays fuzz inputs through the registered targets without a fuzzing
// engine, so that the normal sanitizer build checks every past finding:
//
//   fuzz_replay <target> <file or directory>...   every file, in name order
//   fuzz_replay --corpora <dir> <target>...       each target over <dir>/<target>
//   fuzz_replay --list                            the registered targets
//
// The second form is how ctest runs the targets, a dozen to a test: a
// sanitized program's start costs more than most corpora take to replay.
// Each target still runs in a process of its own, a child forked from the
// single-threaded driver, which starts as a freshly started program would
// (targets keep state in statics and set tunables) and ends with its own
// leak check; every target is run, and the run fails if any failed.
// Exits non-zero when a target is unknown, a path cannot be read or a
// directory holds no input; a failing input crashes the run like it crashes
// the fuzzer, after its path has been printed.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"

namespace velmora::fuzz {
namespace {

std::map<std::string, FuzzFunction>& ReplayTargetTable() {
  static auto* table = new std::map<std::string, FuzzFunction>();
  return *table;
}

bool CollectReplayInputs(const std::filesystem::path& path,
                         std::vector<std::filesystem::path>* inputs) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
      if (entry.is_regular_file()) {
        files.push_back(entry.path());
      }
    }
    if (files.empty()) {
      std::cerr << "no inputs in " << path << std::endl;
      return false;
    }
    std::sort(files.begin(), files.end());
    inputs->insert(inputs->end(), files.begin(), files.end());
    return true;
  }
  if (std::filesystem::is_regular_file(path, error)) {
    inputs->push_back(path);
    return true;
  }
  std::cerr << "cannot read " << path << std::endl;
  return false;
}

}  // namespace

bool RegisterFuzzTarget(const char* name, FuzzFunction function) {
  ReplayTargetTable()[name] = function;
  return true;
}

}  // namespace velmora::fuzz

namespace velmora::fuzz {
namespace {

// Replays every input of <paths> through <name>; false (after naming why)
// when the target is unknown or an input cannot be read.
bool Replay(const std::string& name, const std::vector<std::string>& paths) {
  const auto target = ReplayTargetTable().find(name);
  if (target == ReplayTargetTable().end()) {
    std::cerr << "unknown fuzz target " << name << std::endl;
    return false;
  }
  std::vector<std::filesystem::path> inputs;
  for (const std::string& path : paths) {
    if (!CollectReplayInputs(path, &inputs)) {
      return false;
    }
  }
  InitFuzzEnvironment();
  for (const auto& input : inputs) {
    std::ifstream file(input, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    if (!file.good() && !file.eof()) {
      std::cerr << "cannot read " << input << std::endl;
      return false;
    }
    // Printed first, so that the input of a crash is named above its report.
    std::cerr << "replaying " << name << " " << input.filename().string() << std::endl;
    target->second(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  std::cout << "replayed " << inputs.size() << " inputs through " << name << std::endl;
  return true;
}

// Replays <name> over <corpora>/<name> in a forked child; true when the
// child ended with status 0.
bool ReplayInChild(const std::string& corpora, const std::string& name) {
  std::cout.flush();
  const pid_t child = fork();
  if (child < 0) {
    std::cerr << "cannot fork for fuzz target " << name << std::endl;
    return false;
  }
  if (child == 0) {
    // exit(), not _exit(): the target's statics are destroyed and the leak
    // check runs, as at the end of a program of its own.
    std::exit(Replay(name, {(std::filesystem::path(corpora) / name).string()}) ? 0 : 1);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      std::cerr << "cannot wait for fuzz target " << name << std::endl;
      return false;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return true;
  }
  if (WIFSIGNALED(status)) {
    std::cerr << "FAILED fuzz target " << name << ": signal " << WTERMSIG(status) << std::endl;
  } else {
    std::cerr << "FAILED fuzz target " << name << ": exit status " << WEXITSTATUS(status)
              << std::endl;
  }
  return false;
}

}  // namespace
}  // namespace velmora::fuzz

int main(int argc, char** argv) {
  using velmora::fuzz::ReplayTargetTable;
  if (argc == 2 && std::string(argv[1]) == "--list") {
    for (const auto& [name, function] : ReplayTargetTable()) {
      std::cout << name << "\n";
    }
    return 0;
  }
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " <target> <file or directory>... | --corpora <dir> "
              << "<target>... | --list" << std::endl;
    return 2;
  }
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments[0] != "--corpora") {
    if (!ReplayTargetTable().contains(arguments[0])) {
      std::cerr << "unknown fuzz target " << arguments[0] << std::endl;
      return 2;
    }
    return velmora::fuzz::Replay(arguments[0], {arguments.begin() + 1, arguments.end()}) ? 0 : 1;
  }
  if (arguments.size() < 3) {
    std::cerr << "usage: " << argv[0] << " --corpora <dir> <target>..." << std::endl;
    return 2;
  }
  // Every name is known before any target runs: a misspelt one fails at once.
  for (auto name = arguments.begin() + 2; name != arguments.end(); ++name) {
    if (!ReplayTargetTable().contains(*name)) {
      std::cerr << "unknown fuzz target " << *name << std::endl;
      return 2;
    }
  }
  bool passed = true;
  for (auto name = arguments.begin() + 2; name != arguments.end(); ++name) {
    passed = velmora::fuzz::ReplayInChild(arguments[1], *name) && passed;
  }
  return passed ? 0 : 1;
}

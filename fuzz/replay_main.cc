// Replays fuzz inputs through the registered targets without a fuzzing
// engine, so that the normal sanitizer build checks every past finding:
//
//   fuzz_replay <target> <file or directory>...   every file, in name order
//   fuzz_replay --list                            the registered targets
//
// Exits non-zero when a target is unknown, a path cannot be read or a
// directory holds no input; a failing input crashes the run like it crashes
// the fuzzer, after its path has been printed.

#include <algorithm>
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

int main(int argc, char** argv) {
  using velmora::fuzz::ReplayTargetTable;
  if (argc == 2 && std::string(argv[1]) == "--list") {
    for (const auto& [name, function] : ReplayTargetTable()) {
      std::cout << name << "\n";
    }
    return 0;
  }
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " <target> <file or directory>... | --list" << std::endl;
    return 2;
  }
  const auto target = ReplayTargetTable().find(argv[1]);
  if (target == ReplayTargetTable().end()) {
    std::cerr << "unknown fuzz target " << argv[1] << std::endl;
    return 2;
  }
  std::vector<std::filesystem::path> inputs;
  for (int i = 2; i < argc; ++i) {
    if (!velmora::fuzz::CollectReplayInputs(argv[i], &inputs)) {
      return 1;
    }
  }
  velmora::fuzz::InitFuzzEnvironment();
  for (const auto& input : inputs) {
    std::ifstream file(input, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    if (!file.good() && !file.eof()) {
      std::cerr << "cannot read " << input << std::endl;
      return 1;
    }
    // Printed first, so that the input of a crash is named above its report.
    std::cerr << "replaying " << input.filename().string() << std::endl;
    target->second(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  std::cout << "replayed " << inputs.size() << " inputs through " << argv[1] << std::endl;
  return 0;
}

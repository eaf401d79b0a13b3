// parco: copies directory trees in parallel to a local destination or,
// with "<registry>:<path>", straight into the file system.
//
// Exit codes: 0 success (or help and version); 1 no arguments, a command
// line that cannot be parsed, or with --verify a change that is needed;
// 2 too few arguments, or the worker threads or the C file-access
// interface fail to start;
// 3 any error counted during the run.

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/exceptions.h"
#include "parco/parco.h"
#include "parco/parco_options.h"
#include "threads/timer.h"
#include "threads/timer_wheel.h"
#include "util/break_pad_context.h"
#include "util/logging.h"

namespace velmora {
namespace {

// The source as the engine takes it: without one trailing '/', canonical
// when that can be resolved, else as written (its task then reports it).
std::filesystem::path SourcePath(std::string argument) {
  if (!argument.empty() && argument.back() == '/') {
    argument.pop_back();
  }
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(argument, error);
  if (error) {
    return argument;
  }
  return canonical;
}

// An option parco does not know is a source like any other, so that a file
// named "-x" can be copied; one that names nothing is said to be what it
// most likely is, a mistyped option (its copy then fails as a missing
// source does).
void WarnOfUnknownOption(const std::string& argument) {
  struct stat attributes {};
  if (argument.size() > 1 && argument.front() == '-' &&
      lstat(argument.c_str(), &attributes) != 0 && errno == ENOENT) {
    std::cerr << "parco: " << argument
              << " is not an option of parco; taken as a source, which does not exist"
              << std::endl;
  }
}

int RunParco(int argc, char** argv) {
  setenv("LC_ALL", "C", /*overwrite=*/0);
  BreakPad breakpad;
  InitBreakpad(&breakpad, "", false, true, nullptr);
  // Diagnostics never mix with the change lines on standard output.
  Logging::Get()->InitToStderr(kLogLevel_ERROR);

  ParcoOptions options;
  if (argc == 1) {
    std::cerr << options.GetShortUsage() << std::endl;
    return 1;
  }
  std::vector<std::string> arguments;
  try {
    arguments = options.Parse(argc, argv);
  } catch (const InvalidCommandLineParametersException& e) {
    std::cerr << "Invalid parameters found, error: " << e.what() << "\n"
              << options.GetShortUsage() << std::endl;
    return 1;
  }
  if (options.help()) {
    std::cout << options.GetUsage() << std::endl;
    return 0;
  }
  if (options.version()) {
    std::cout << options.GetVersionText() << std::endl;
    return 0;
  }
  if (arguments.size() < 2) {
    std::cerr << "Not enough arguments: at least one source and one destination must be defined."
              << "\n"
              << options.GetUsage() << std::endl;
    return 2;
  }

  std::vector<std::filesystem::path> sources;
  for (size_t i = 0; i + 1 < arguments.size(); ++i) {
    WarnOfUnknownOption(arguments[i]);
    sources.push_back(SourcePath(arguments[i]));
  }

  TimerWheelExecutor timer("parco_timer");
  ScopedDefaultTimer default_timer(&timer);

  const std::string& target = arguments.back();
  const size_t colon = target.rfind(':');
  std::string registry;
  std::filesystem::path destination = target;
  if (colon != std::string::npos) {
    registry = target.substr(0, colon);
    destination = target.substr(colon + 1);
    std::cerr << "reg: " << registry << ", path: " << destination.string() << std::endl;
  }
  int result;
  {
    // The worker threads start with the engine: more than the system lets
    // this process have is a clear error, not an abort.
    std::optional<Parco> parco;
    try {
      parco.emplace(sources, colon == std::string::npos ? nullptr : registry.c_str(), destination,
                    options);
    } catch (const std::system_error& e) {
      std::cerr << "Cannot start " << options.nr_threads() << " worker threads: " << e.what()
                << std::endl;
      return 2;
    }
    result = parco->Run();
    if (parco->AnyErrors()) {
      result = 3;
    }
  }
  std::cout.flush();
  return result;
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) { return velmora::RunParco(argc, argv); }

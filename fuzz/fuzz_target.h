#pragma once

// Fuzz targets: functions that take arbitrary bytes and feed them to one of
// the client's parsers of outside input.  A target returns normally for every
// input; it crashes (a sanitizer report, an abort from a broken invariant)
// only for a fault.
//
//   VELMORA_FUZZ_TARGET(config_file) {
//     ... use `data` (const uint8_t*) and `size` (size_t) ...
//     return 0;
//   }
//
// The same source builds two ways:
//   - in the normal test build the macro registers the function under its
//     name with the replay driver (replay_main.cc), which runs it over the
//     checked-in corpus fuzz/corpus/<name>/ as a ctest test;
//   - with VELMORA_LIBFUZZER defined (scripts/fuzz) it becomes the
//     program's LLVMFuzzerTestOneInput, one fuzzer program per target.
//
// A target keeps process-wide state to what it sets up once (function-local
// statics): the fuzzer calls it millions of times in one process.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace velmora::fuzz {

using FuzzFunction = int (*)(const uint8_t* data, size_t size);

// Adds a target to the replay driver's table; returns true.
bool RegisterFuzzTarget(const char* name, FuzzFunction function);

// Quiet logging for millions of inputs: only Critical and worse reach
// standard output.  Called before the first input by both drivers.
void InitFuzzEnvironment();

// The input split at `separator` (empty pieces kept), at most `max_pieces`
// pieces: the last one holds the rest.
std::vector<std::string> SplitInput(const std::string& input, char separator, size_t max_pieces);

// Ends the run with the target's name and what broke, so that a broken
// invariant is a finding just like a crash.
[[noreturn]] inline void FuzzInvariantFailed(const char* target, const std::string& what) {
  std::cerr << "fuzz target " << target << ": invariant broken: " << what << std::endl;
  std::abort();
}

}  // namespace velmora::fuzz

#define VELMORA_FUZZ_CHECK(target, condition, what)                             \
  do {                                                                          \
    if (!(condition)) {                                                         \
      ::velmora::fuzz::FuzzInvariantFailed(#target, std::string(#condition) +   \
                                                        ": " + (what));         \
    }                                                                           \
  } while (false)

#ifdef VELMORA_LIBFUZZER
#define VELMORA_FUZZ_TARGET(name)                                                       \
  static int VelmoraFuzzTarget_##name(const uint8_t* data, size_t size);                \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {             \
    return VelmoraFuzzTarget_##name(data, size);                                        \
  }                                                                                     \
  static int VelmoraFuzzTarget_##name(const uint8_t* data, size_t size)
#else
#define VELMORA_FUZZ_TARGET(name)                                                       \
  static int VelmoraFuzzTarget_##name(const uint8_t* data, size_t size);                \
  [[maybe_unused]] static const bool velmora_fuzz_registered_##name =                   \
      ::velmora::fuzz::RegisterFuzzTarget(#name, &VelmoraFuzzTarget_##name);            \
  static int VelmoraFuzzTarget_##name(const uint8_t* data, size_t size)
#endif

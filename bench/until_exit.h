#pragma once

// A fixture that a benchmark program makes once and keeps to the end: made
// on first use, destroyed at exit before every static that existed when it
// was made.  A stripe's storage channel runs a client whose I/O thread
// checks its connections periodically; a fixture merely leaked would leave
// that thread running while the process's statics are destroyed.

#include <cstdlib>
#include <utility>

namespace velmora::bench_support {

// `make` returns a T* of new; one instance per T.
template <typename T, typename Make>
T* MakeUntilExit(Make&& make) {
  static T* instance = nullptr;
  instance = std::forward<Make>(make)();
  std::atexit([] { delete instance; });
  return instance;
}

}  // namespace velmora::bench_support

// A library whose exit code never returns, as one that waits for a thread
// gone long ago would: preloaded into mount.velmora, its destructor, run
// among the libraries' exit code after the program's own static objects are
// gone, blocks for ever.  Any other program it is preloaded into (one the
// program starts) ends as usual.

#include <errno.h>
#include <unistd.h>

#include <cstring>

namespace {

__attribute__((destructor)) void NeverEndTheMountProgram() {
  if (std::strcmp(program_invocation_short_name, "mount.velmora") != 0) return;
  for (;;) pause();
}

}  // namespace

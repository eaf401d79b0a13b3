// The one unit that defines the tracepoints of "lowlevel_operations" (kept
// out of unity batches: the definitions must be made exactly once, and the
// header is read differently here).  The probes are linked dynamically: they
// live in the provider object that LoadLowLevelTraceProvider opens.
#define LTTNG_UST_TRACEPOINT_DEFINE
#define LTTNG_UST_TRACEPOINT_PROBE_DYNAMIC_LINKAGE
#include "fuse/lowlevel_tracepoints.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "util/logging.h"

namespace velmora {

std::string FindLowLevelTraceProvider() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return "";
  }
  const std::filesystem::path directory = executable.parent_path();
  for (const std::filesystem::path& candidate :
       {directory / kLowLevelTraceProviderName,
        directory / ".." / "lib" / "velmora" / kLowLevelTraceProviderName}) {
    if (std::filesystem::is_regular_file(candidate, error)) {
      return candidate.lexically_normal().string();
    }
  }
  return "";
}

bool LoadLowLevelTraceProvider(const std::string& path) {
  if (path.empty()) {
    LOG(INFO) << "Tracepoints of lowlevel_operations are off: no provider found";
    return false;
  }
  // Never closed: the tracer keeps the probes for the life of the process.
  if (dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
    const char* error = dlerror();
    LOG(INFO) << "Tracepoints of lowlevel_operations are off: " << (error != nullptr ? error : path);
    return false;
  }
  LOG(INFO) << "Tracepoints of lowlevel_operations are available (" << path << ")";
  return true;
}

}  // namespace velmora

#include "base/process.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace velmora {

int64_t GetThreadId() { return static_cast<int64_t>(syscall(SYS_gettid)); }

}  // namespace velmora

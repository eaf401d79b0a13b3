// Directory listing and device nodes, over the adapter's directory handles.

#include "fuse/lowlevel_handlers.h"

namespace velmora {

void AddDirectoryOperations(fuse_lowlevel_ops* /*ops*/) {}

}  // namespace velmora

#pragma once

// Conversion of an application's Linux open flags into the System V
// numbering that the metadata service's create-or-open request carries.

#include <cstdint>

namespace velmora::schemas {

// Maps O_WRONLY, O_RDWR, O_APPEND, O_CREAT, O_TRUNC, O_EXCL, O_SYNC or
// O_DSYNC, and O_DIRECT onto their SYSTEM_V_FCNTL bits and drops every other
// flag (O_LARGEFILE, O_NOATIME, O_CLOEXEC, ...).  O_RDONLY gives 0; both
// O_WRONLY and O_RDWR give 3.
uint32_t OpenFlagsToSystemV(int linux_flags);

}  // namespace velmora::schemas

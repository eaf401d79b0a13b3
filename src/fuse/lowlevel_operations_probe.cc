// The probes of the provider "lowlevel_operations", built into the provider
// object (libvelmora_lowlevel_operations_tp.so) that links lttng-ust.  The
// mount program opens it at start when it can; nothing else includes this.
#define LTTNG_UST_TRACEPOINT_CREATE_PROBES
#define LTTNG_UST_TRACEPOINT_DEFINE
#include "fuse/lowlevel_operations_tp.h"

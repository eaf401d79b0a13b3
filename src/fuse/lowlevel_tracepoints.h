#pragma once

// Trace events of the low-level FUSE handlers: the back end of the provider
// "lowlevel_operations" of VELMORA_TRACEPOINT (util/trace.h).  A handler
// includes this header and emits
//
//   VELMORA_TRACEPOINT(lowlevel_operations, unlink, parent, name);
//   ...
//   VELMORA_TRACEPOINT(lowlevel_operations, unlink_error_response, result);
//
// The events (fuse/lowlevel_operations_tp.h) are lttng-ust tracepoints.  The
// handlers' binary does not link lttng-ust: at start it looks for lttng-ust's
// tracepoint library, and LoadLowLevelTraceProvider opens the provider
// object, which brings the tracer.  Without either, and while no tracing
// session enables an event, an emission costs one load and test of the
// event's enabled state: no allocation, no lock, no call, and its arguments
// are not evaluated.
//
// Thread safety: emissions run on any thread.  LoadLowLevelTraceProvider
// runs once, at start, before the handlers serve requests.

#include <string>

#include "fuse/lowlevel_operations_tp.h"
#include "util/trace.h"

#define VELMORA_TRACE_BACKEND_lowlevel_operations(event, ...) \
  lttng_ust_tracepoint(lowlevel_operations, event __VA_OPT__(, ) __VA_ARGS__)

namespace velmora {

// The file name of the provider object.
inline constexpr char kLowLevelTraceProviderName[] = "libvelmora_lowlevel_operations_tp.so";

// Where a program finds the provider object: beside its executable, else in
// "../lib/velmora" from there.  Empty when neither holds it.
std::string FindLowLevelTraceProvider();

// Opens the provider object at `path` (and, through it, lttng-ust), which
// registers the events with the tracer; tracing sessions can then enable
// them.  False, logged at Info, when it cannot be loaded: the programs run
// on without tracing.
bool LoadLowLevelTraceProvider(const std::string& path);

// The value a handler hands to the "getxattr_response" event for attribute
// `name`: null for the access-key attribute, whose value is a user's key,
// else `value`.  The event records at most the answer's length of bytes.
inline const char* XattrValueForTrace(const char* name, const char* value) {
  return lowlevel_trace::IsSecretXattrName(name) ? nullptr : value;
}

}  // namespace velmora

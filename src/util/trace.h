#pragma once

// Trace scopes and trace events.  The FUSE and C-interface operations, the
// file layer and the transport mark their operations with the scopes, which
// record nothing and cost next to nothing.  Events (VELMORA_TRACEPOINT,
// below) reach a tracer only for providers that have a back end.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// Opened at the entry of every FUSE and C-interface operation with
// __PRETTY_FUNCTION__.
class FunctionScope {
 public:
  explicit FunctionScope(const char* pretty_function) : function_(pretty_function) {}
  ~FunctionScope() {}
  FunctionScope(const FunctionScope&) = delete;
  FunctionScope& operator=(const FunctionScope&) = delete;

  const char* function() const { return function_; }

 private:
  const char* const function_;
};

// Opened by every FUSE operation handler ("lowlevel_releasedir", ...).
class TraceScope {
 public:
  explicit TraceScope(const char* /*name*/) {}
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;
};

// A span between a begin and an end event ("FileInfo::CloseFileInfo::begin",
// "FileInfo::CloseFileInfo::end").
class TraceSpan {
 public:
  TraceSpan(const char* /*begin_name*/, const char* end_name) : end_name_(end_name) {}
  ~TraceSpan() {}
  TraceSpan(const TraceSpan&) = delete;
  TraceSpan& operator=(const TraceSpan&) = delete;

  void Annotate(const char* /*key*/, const std::string& /*value*/) {}

 private:
  const char* const end_name_;
};

// Events collected for a trace; the capacity hint is ignored.
class TraceEventList {
 public:
  explicit TraceEventList(size_t /*capacity_hint*/ = 0) {}
};

// The trace of the current request.  There never is one: Current() returns
// null, so callers skip Ref and Unref.
class TraceContext {
 public:
  static TraceContext* Current() { return nullptr; }
  void Ref() {}
  void Unref() {}
  // A view: the receive path adds its events as literals, and a string
  // made for each would be an allocation per record.
  static void AddEvent(TraceEventList* /*events*/, std::string_view /*text*/) {}
};

// Called by the mount program when its tracing option is positive.
inline void StartTracing(int /*option_value*/) {}

namespace internal {
template <typename... Fields>
inline void IgnoreTraceFields(const Fields&... /*fields*/) {}
}  // namespace internal

}  // namespace velmora

// VELMORA_TRACEPOINT(provider, event, fields...): one event of a tracing
// provider ("pattern_detector", "window_reset", name_).
//
// A provider with a tracing back end (below) emits through it; a file that
// emits such a provider's events includes the provider's header, which
// defines VELMORA_TRACE_BACKEND_<provider>(event, fields...), and fails to
// compile without it.  Every other provider has no back end: the fields are
// compiled (so they stay valid code and count as used) but never evaluated,
// and the statement costs nothing.
//
// Providers with a back end:
//   lowlevel_operations: the FUSE low-level handlers, over lttng-ust
//                        (fuse/lowlevel_tracepoints.h).
#define VELMORA_TRACE_INTERNAL_HAS_BACKEND_lowlevel_operations VELMORA_TRACE_INTERNAL_YES

#define VELMORA_TRACEPOINT(provider, event, ...)                                    \
  VELMORA_TRACE_INTERNAL_CAT(VELMORA_TRACE_INTERNAL_EMIT_,                          \
                             VELMORA_TRACE_INTERNAL_HAS_BACKEND(provider))          \
  (provider, event __VA_OPT__(, ) __VA_ARGS__)

// HAS_BACKEND(p) is 1 when VELMORA_TRACE_INTERNAL_HAS_BACKEND_<p> is defined
// as YES (which expands to a second argument), 0 for any other provider.
#define VELMORA_TRACE_INTERNAL_YES ~, 1
#define VELMORA_TRACE_INTERNAL_SECOND(first, second, ...) second
#define VELMORA_TRACE_INTERNAL_SECOND_OF(...) VELMORA_TRACE_INTERNAL_SECOND(__VA_ARGS__)
#define VELMORA_TRACE_INTERNAL_HAS_BACKEND(provider) \
  VELMORA_TRACE_INTERNAL_SECOND_OF(VELMORA_TRACE_INTERNAL_HAS_BACKEND_##provider, 0, ~)
#define VELMORA_TRACE_INTERNAL_CAT(a, b) VELMORA_TRACE_INTERNAL_CAT_EXPANDED(a, b)
#define VELMORA_TRACE_INTERNAL_CAT_EXPANDED(a, b) a##b

#define VELMORA_TRACE_INTERNAL_EMIT_0(provider, event, ...)               \
  do {                                                                    \
    if (false) {                                                          \
      ::velmora::internal::IgnoreTraceFields(__VA_ARGS__);                \
    }                                                                     \
  } while (0)
#define VELMORA_TRACE_INTERNAL_EMIT_1(provider, event, ...) \
  VELMORA_TRACE_BACKEND_##provider(event __VA_OPT__(, ) __VA_ARGS__)

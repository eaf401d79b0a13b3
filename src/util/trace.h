#pragma once

// Trace scopes.  The FUSE and C-interface operations, the file layer and the
// transport mark their operations with these; tracing is not built in, so
// they cost next to nothing and produce no output.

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
// provider ("pattern_detector", "window_reset", name_).  Tracing is not built
// in: the fields are compiled (so they stay valid code and count as used) but
// never evaluated, and the statement costs nothing.
#define VELMORA_TRACEPOINT(provider, event, ...)                   \
  do {                                                             \
    if (false) {                                                   \
      ::velmora::internal::IgnoreTraceFields(__VA_ARGS__);         \
    }                                                              \
  } while (0)

#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velmora {

// A captured call stack: raw return addresses, innermost first.  Capturing
// is cheap (addresses only); symbolising happens only when printed.
// A plain value: copying copies the addresses.
struct RawBacktrace {
  static constexpr int kMaxFrames = 50;

  RawBacktrace() = default;

  // Captures the calling thread's stack (its innermost kMaxFrames frames).
  RawBacktrace& CreateBacktrace();

  // One line per frame: the index right-aligned in three columns, a blank,
  // the symbolised frame.  Empty when nothing was captured.
  std::string FrameListString() const;

  // A JSON array of the symbolised frames; "[]" when nothing was captured.
  nlohmann::json ToJson() const;

  // One line for people: our own functions from the outermost caller to the
  // innermost frame, "Class::Method" without namespace or parameters,
  // joined by " ➙ ".  Frames of the stack-dumping machinery show as "…",
  // frames of other code as "⚙".  Empty when nothing was captured.
  std::string FancyCallChainString() const;

  void* frames[kMaxFrames];
  // -1: no stack captured; otherwise the number of valid frames.
  int count = -1;
};

// One frame as text: the demangled function name followed by the bracketed
// address, or the raw symbol line when the name does not demangle, or the
// bare address when no symbol information exists.
std::string SymbolizeAddress(void* address);

// The demangled form of a symbol, or the symbol unchanged.
std::string Demangle(const std::string& symbol);

// The symbolised return address into the caller of the function that calls
// GetCallerSymbol; empty when no stack could be taken.
std::string GetCallerSymbol();

// Captures and renders the current thread's stack (FrameListString form).
std::string DumpStackString();

// Captures the current stack and renders it as FancyCallChainString.
std::string DumpStackFancyString();

// Writes DumpStackString to the stream and flushes it; returns fflush's result.
int PrintStackTrace(FILE* stream);

namespace internal {
// FancyCallChainString of frames given by their symbol texts, innermost first.
std::string RenderCallChain(const std::vector<std::string>& symbols);
}  // namespace internal

}  // namespace velmora

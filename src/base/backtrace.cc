#include "base/backtrace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <string_view>

#include "base/json.h"

namespace velmora {

RawBacktrace& RawBacktrace::CreateBacktrace() {
  count = backtrace(frames, kMaxFrames);
  return *this;
}

std::string RawBacktrace::FrameListString() const {
  std::ostringstream out;
  for (int i = 0; i < count; ++i) {
    out << std::setw(3) << i << ' ' << SymbolizeAddress(frames[i]) << '\n';
  }
  return out.str();
}

nlohmann::json RawBacktrace::ToJson() const {
  nlohmann::json frames_json = nlohmann::json::array();
  for (int i = 0; i < count; ++i) {
    frames_json.push_back(SymbolizeAddress(frames[i]));
  }
  return frames_json;
}

std::string RawBacktrace::FancyCallChainString() const {
  std::vector<std::string> symbols;
  for (int i = 0; i < count; ++i) {
    symbols.push_back(SymbolizeAddress(frames[i]));
  }
  return internal::RenderCallChain(symbols);
}

namespace internal {
namespace {

// The frames of the stack-dumping machinery itself.
constexpr std::string_view kCallChainSkipNames[] = {
    "DumpStackFancyString", "RawBacktrace::FancyCallChainString",
    "RawBacktrace::CreateBacktrace", "TaskGroupWithException"};

bool IsCallChainSkipFrame(std::string_view symbol) {
  for (std::string_view name : kCallChainSkipNames) {
    if (symbol.find(name) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

bool IsQualifiedNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == ':';
}

// The first function of our own namespace in a frame's text: the qualified
// name after "velmora::" up to its parameter list, that is, the first
// "velmora::" followed by letters, digits, '_' and ':' and then '(' (a
// template or operator name does not qualify).  Empty when there is none.
std::string_view OwnFunctionName(std::string_view symbol) {
  constexpr std::string_view kPrefix = "velmora::";
  for (size_t at = symbol.find(kPrefix); at != std::string_view::npos;
       at = symbol.find(kPrefix, at + 1)) {
    const size_t begin = at + kPrefix.size();
    size_t end = begin;
    while (end < symbol.size() && IsQualifiedNameChar(symbol[end])) {
      ++end;
    }
    if (end > begin && end < symbol.size() && symbol[end] == '(') {
      return symbol.substr(begin, end - begin);
    }
  }
  return {};
}

}  // namespace

std::string RenderCallChain(const std::vector<std::string>& symbols) {
  std::string chain;
  for (size_t i = symbols.size(); i-- > 0;) {
    const std::string& symbol = symbols[i];
    if (IsCallChainSkipFrame(symbol)) {
      chain += "…";
    } else if (const std::string_view name = OwnFunctionName(symbol); !name.empty()) {
      chain += name;
    } else {
      chain += "⚙";
    }
    if (i > 0) {
      chain += " ➙ ";
    }
  }
  return chain;
}

}  // namespace internal

std::string Demangle(const std::string& symbol) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) {
    free(demangled);
    return symbol;
  }
  std::string result(demangled);
  free(demangled);
  return result;
}

std::string SymbolizeAddress(void* address) {
  char** symbols = backtrace_symbols(&address, 1);
  if (symbols == nullptr) {
    std::ostringstream out;
    out << "0x" << std::hex << reinterpret_cast<uintptr_t>(address);
    return out.str();
  }
  // The line reads: object path '(' mangled name '+' offset ')' ' [' address ']'.
  std::string line(symbols[0]);
  free(symbols);
  const size_t open = line.find('(');
  const size_t plus = line.find('+');
  const size_t close = line.find(')');
  if (open == std::string::npos || plus == std::string::npos || close == std::string::npos ||
      plus < open) {
    return line;
  }
  const std::string mangled = line.substr(open + 1, plus - open - 1);
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) {
    free(demangled);
    return line;
  }
  std::string result(demangled);
  free(demangled);
  return result + line.substr(close + 1);
}

__attribute__((noinline)) std::string GetCallerSymbol() {
  // Normally frames are [GetCallerSymbol, our caller, its caller]; an
  // intercepted backtrace (sanitizer builds) adds frames on top, so locate
  // our caller's frame by our own return address and take the next one.
  void* frames[6];
  const int n = backtrace(frames, 6);
  void* const return_address = __builtin_return_address(0);
  for (int i = 0; i + 1 < n; ++i) {
    if (frames[i] == return_address) {
      return SymbolizeAddress(frames[i + 1]);
    }
  }
  return n >= 3 ? SymbolizeAddress(frames[2]) : "";
}

std::string DumpStackString() {
  RawBacktrace trace;
  trace.CreateBacktrace();
  return trace.FrameListString();
}

__attribute__((noinline)) std::string DumpStackFancyString() {
  RawBacktrace trace;
  trace.CreateBacktrace();
  return trace.FancyCallChainString();
}

int PrintStackTrace(FILE* stream) {
  fputs(DumpStackString().c_str(), stream);
  return fflush(stream);
}

}  // namespace velmora

#include "base/backtrace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <sstream>

#include <boost/xpressive/xpressive.hpp>
#include "base/json.h"

#include "base/system_statics.h"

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

std::string RenderCallChain(const std::vector<std::string>& symbols) {
  namespace xp = boost::xpressive;
  const xp::sregex& skip = CallChainSkipPattern();
  const xp::sregex& name = CallChainNamePattern();
  std::string chain;
  for (size_t i = symbols.size(); i-- > 0;) {
    const std::string& symbol = symbols[i];
    xp::smatch match;
    if (IsCompiled(skip) && xp::regex_search(symbol, skip)) {
      chain += "…";
    } else if (IsCompiled(name) && xp::regex_search(symbol, match, name)) {
      chain += match[1].str();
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

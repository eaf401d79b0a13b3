#include "base/system_statics.h"

#include <boost/xpressive/xpressive.hpp>

namespace velmora::internal {

namespace xp = boost::xpressive;

const xp::sregex& CallChainNamePattern() {
  static const xp::sregex pattern = xp::sregex::compile(R"(velmora::([\w:]+)\()");
  return pattern;
}

const xp::sregex& CallChainSkipPattern() {
  static const xp::sregex pattern = xp::sregex::compile(
      "DumpStackFancyString|RawBacktrace::FancyCallChainString|RawBacktrace::CreateBacktrace|"
      "TaskGroupWithException");
  return pattern;
}

const xp::sregex& UuidPattern() {
  static const xp::sregex pattern =
      xp::sregex::compile("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  return pattern;
}

bool IsCompiled(const xp::sregex& pattern) { return pattern.regex_id() != nullptr; }

const std::unordered_set<std::string>& JournalRetainedFields() {
  static const std::unordered_set<std::string> fields = {"_SOURCE_REALTIME_TIMESTAMP", "_PID",
                                                         "_BOOT_ID"};
  return fields;
}

namespace {

// Builds every object before main, so that no request pays for compiling a
// pattern and no thread races to build one.
[[maybe_unused]] const bool kStaticsBuilt = [] {
  CallChainNamePattern();
  CallChainSkipPattern();
  UuidPattern();
  JournalRetainedFields();
  return true;
}();

}  // namespace
}  // namespace velmora::internal

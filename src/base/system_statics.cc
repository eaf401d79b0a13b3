#include "base/system_statics.h"

namespace velmora::internal {

const std::unordered_set<std::string>& JournalRetainedFields() {
  static const std::unordered_set<std::string> fields = {"_SOURCE_REALTIME_TIMESTAMP", "_PID",
                                                         "_BOOT_ID"};
  return fields;
}

namespace {

// Builds every object before main, so that no request pays for building
// one and no thread races to build one.
[[maybe_unused]] const bool kStaticsBuilt = [] {
  JournalRetainedFields();
  return true;
}();

}  // namespace
}  // namespace velmora::internal

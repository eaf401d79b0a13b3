#pragma once

// Process-wide objects shared by the journal helpers of src/base: built
// once before main runs and destroyed at exit.  Internal to src/base;
// include only from .cc files.

#include <string>
#include <unordered_set>

namespace velmora::internal {

// The underscore fields of a journal entry kept in its reduced JSON form.
const std::unordered_set<std::string>& JournalRetainedFields();

}  // namespace velmora::internal

#pragma once

// Process-wide objects shared by the stack, UUID and journal helpers of
// src/base: compiled once before main runs and destroyed at exit.  Internal
// to src/base; include only from .cc files.

#include <string>
#include <unordered_set>

#include <boost/xpressive/xpressive_fwd.hpp>

namespace velmora::internal {

// "velmora::([\w:]+)\(": a function of our own namespace, its qualified name
// captured without the namespace and the parameter list.
const boost::xpressive::sregex& CallChainNamePattern();
// The frames of the stack-dumping machinery itself.
const boost::xpressive::sregex& CallChainSkipPattern();
// A whole canonical lowercase UUID text.
const boost::xpressive::sregex& UuidPattern();
// Whether a pattern object holds a compiled expression; one that does not
// matches nothing.
bool IsCompiled(const boost::xpressive::sregex& pattern);

// The underscore fields of a journal entry kept in its reduced JSON form.
const std::unordered_set<std::string>& JournalRetainedFields();

}  // namespace velmora::internal

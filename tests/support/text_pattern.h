#pragma once

// Regular expressions for tests, over the C library's POSIX extended
// expressions (with its \s, \S, \w and \W).  std::regex is a template that
// each unity batch using it instantiates and compiles again under the
// sanitizers, about 5 s of processor time a batch; these are compiled once,
// in the test main library.
//
// An invalid pattern fails the calling test with the C library's message and
// matches nothing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::testing_support {

// The groups of a match: [0] the whole match, then each parenthesised group
// ("" for one that took part in no match).
using PatternGroups = std::vector<std::string>;

// `pattern` matches the whole of `text`.
std::optional<PatternGroups> MatchPattern(std::string_view text, std::string_view pattern);

// `pattern` matches somewhere in `text` (the first, longest match).
std::optional<PatternGroups> SearchPattern(std::string_view text, std::string_view pattern);

// `text` with every match of `pattern` replaced by `replacement` (taken as
// it is: no group references).
std::string ReplacePattern(std::string_view text, std::string_view pattern, std::string_view replacement);

}  // namespace velmora::testing_support

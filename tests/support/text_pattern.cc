#include "tests/support/text_pattern.h"

#include <regex.h>

#include <gtest/gtest.h>

namespace velmora::testing_support {
namespace {

// One compiled pattern, freed at the end of the call.
class CompiledPattern {
 public:
  explicit CompiledPattern(const std::string& pattern) {
    status_ = regcomp(&compiled_, pattern.c_str(), REG_EXTENDED);
    if (status_ != 0) {
      char message[256];
      regerror(status_, &compiled_, message, sizeof message);
      ADD_FAILURE() << "invalid pattern \"" << pattern << "\": " << message;
    }
  }
  ~CompiledPattern() {
    if (status_ == 0) regfree(&compiled_);
  }
  CompiledPattern(const CompiledPattern&) = delete;
  CompiledPattern& operator=(const CompiledPattern&) = delete;

  // The first match at or after `from` in `text` (a string of its own, so that
  // the C library sees its end), with `not_at_line_start` when `from` is not
  // the text's start; nullopt for none or an invalid pattern.
  std::optional<std::vector<regmatch_t>> Find(const std::string& text, size_t from) const {
    if (status_ != 0) return std::nullopt;
    std::vector<regmatch_t> groups(compiled_.re_nsub + 1);
    groups[0].rm_so = static_cast<regoff_t>(from);
    groups[0].rm_eo = static_cast<regoff_t>(text.size());
    // REG_STARTEND: the text may hold NUL bytes, and a later search keeps
    // offsets from the text's start.
    const int flags = REG_STARTEND | (from > 0 ? REG_NOTBOL : 0);
    if (regexec(&compiled_, text.c_str(), groups.size(), groups.data(), flags) != 0) return std::nullopt;
    return groups;
  }

 private:
  regex_t compiled_{};
  int status_ = 0;
};

PatternGroups GroupsOf(const std::string& text, const std::vector<regmatch_t>& groups, size_t skip) {
  PatternGroups result;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i > 0 && i <= skip) continue;
    const regmatch_t& group = groups[i];
    result.push_back(group.rm_so < 0 ? std::string()
                                     : text.substr(static_cast<size_t>(group.rm_so),
                                                   static_cast<size_t>(group.rm_eo - group.rm_so)));
  }
  return result;
}

}  // namespace

std::optional<PatternGroups> MatchPattern(std::string_view text, std::string_view pattern) {
  // Anchored in a group of its own, so that an alternation in the pattern
  // stays inside the anchors; that group is left out of the result.
  const CompiledPattern compiled("^(" + std::string(pattern) + ")$");
  const std::string subject(text);
  const auto groups = compiled.Find(subject, 0);
  if (!groups) return std::nullopt;
  return GroupsOf(subject, *groups, 1);
}

std::optional<PatternGroups> SearchPattern(std::string_view text, std::string_view pattern) {
  const CompiledPattern compiled{std::string(pattern)};
  const std::string subject(text);
  const auto groups = compiled.Find(subject, 0);
  if (!groups) return std::nullopt;
  return GroupsOf(subject, *groups, 0);
}

std::string ReplacePattern(std::string_view text, std::string_view pattern, std::string_view replacement) {
  const CompiledPattern compiled{std::string(pattern)};
  const std::string subject(text);
  std::string result;
  size_t from = 0;
  while (from <= subject.size()) {
    const auto groups = compiled.Find(subject, from);
    if (!groups) break;
    const size_t start = static_cast<size_t>((*groups)[0].rm_so);
    const size_t end = static_cast<size_t>((*groups)[0].rm_eo);
    result.append(subject, from, start - from);
    result.append(replacement);
    if (end == start) {
      // An empty match: keep the next character and go on after it.
      if (start < subject.size()) result.push_back(subject[start]);
      from = start + 1;
    } else {
      from = end;
    }
  }
  if (from < subject.size()) result.append(subject, from, std::string::npos);
  return result;
}

}  // namespace velmora::testing_support

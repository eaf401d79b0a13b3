/*
 * Runs ListXattrNames against a scripted list call, so that a list can change between the size
 * query and the read without a real file. Each case fixes the answer, the names collected and the
 * number of calls made.
 */
#include "parco/xattr_names.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

namespace velmora {
namespace {

// A list call that answers from a script: each step is the list as it is
// at that call (the size query and the read each take one), or an errno.
struct ScriptedList {
  struct Step {
    std::string list;
    int error = 0;
  };
  std::vector<Step> steps;
  size_t calls = 0;

  ssize_t operator()(const char*, char* out, size_t size) {
    // Once the script runs out its last step repeats, so a single step serves both the size query
    // and the read.
    const Step& step = steps.at(std::min(calls++, steps.size() - 1));
    if (step.error != 0) {
      errno = step.error;
      return -1;
    }
    if (out == nullptr) return static_cast<ssize_t>(step.list.size());
    // Refuses a short buffer as the system call does, which is how a grown list shows itself to
    // the reader.
    if (size < step.list.size()) {
      errno = ERANGE;
      return -1;
    }
    std::memcpy(out, step.list.data(), step.list.size());
    return static_cast<ssize_t>(step.list.size());
  }
};

TEST(XattrNamesTest, NamesAreReadAgainWhileTheListGrowsAndFailuresAnswerTheirErrno) {
  // The explicit length keeps the embedded NULs; without it the string would end after "user.a".
  const std::string two("user.a\0user.b\0", 14);
  const std::string three("user.a\0user.b\0user.c\0", 21);
  struct Case {
    const char* what;
    std::vector<ScriptedList::Step> steps;
    int error;
    std::unordered_set<std::string> names;
    size_t calls;
  };
  // In the case that grows once, the query sees 14 bytes, the read needs 21 and gets ERANGE, and a
  // second pair succeeds: 4 calls. Growth at every read uses up five pairs, hence 10.
  const Case cases[] = {
      {"a plain list", {{two}}, 0, {"user.a", "user.b"}, 2},
      {"no attributes", {{""}}, 0, {}, 1},
      {"empty names skipped", {{std::string("\0user.a\0\0", 9)}}, 0, {"user.a"}, 2},
      {"grew once between size and read", {{two}, {three}, {three}, {three}}, 0,
       {"user.a", "user.b", "user.c"}, 4},
      {"grows at every read",
       {{"x"}, {"xx"}, {"xx"}, {"xxx"}, {"xxx"}, {"xxxx"}, {"xxxx"}, {"xxxxx"}, {"xxxxx"},
        {"xxxxxx"}},
       ERANGE, {}, 10},
      {"the size query fails", {{"", EOPNOTSUPP}}, EOPNOTSUPP, {}, 1},
      {"the read fails", {{two}, {"", EACCES}}, EACCES, {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedList script{c.steps};
    std::unordered_set<std::string> names;
    // The lambda holds the script by reference: std::function copies its callable, and a copied
    // script would keep the call count to itself.
    EXPECT_EQ(ListXattrNames("/f", [&](const char* p, char* l, size_t s) { return script(p, l, s); },
                             &names),
              c.error);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(script.calls, c.calls);
  }
}

}  // namespace
}  // namespace velmora

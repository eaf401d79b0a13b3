#include "base/backtrace.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "base/json.h"

namespace velmora {

// These helpers have external linkage: the test binary exports its symbols
// (-rdynamic), so the dynamic symbol table names them in stack traces.
__attribute__((noinline)) RawBacktrace CaptureAtDepth(int depth) {
  if (depth > 0) {
    RawBacktrace inner = CaptureAtDepth(depth - 1);
    asm volatile("" ::: "memory");  // keep the recursion from becoming a loop
    return inner;
  }
  RawBacktrace trace;
  trace.CreateBacktrace();
  return trace;
}

__attribute__((noinline)) std::string CallerOfCallerSymbol() { return GetCallerSymbol(); }

// Returns through a parameter: a function returning std::string carries an
// ABI tag in its symbol ("Name[abi:cxx11]()"), which the chain shows as a
// foreign frame.
__attribute__((noinline)) void FancyChainFromHere(std::string* chain) {
  *chain = DumpStackFancyString();
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) std::string OuterCaller() {
  std::string s = CallerOfCallerSymbol();
  asm volatile("" ::: "memory");
  return s;
}

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Index of the first frame whose text contains `name`, or -1.  (Sanitizer
// builds add an interceptor frame at the top, so indices are not fixed.)
int FindFrame(const RawBacktrace& trace, const std::string& name) {
  for (int i = 0; i < trace.count; ++i) {
    if (SymbolizeAddress(trace.frames[i]).find(name) != std::string::npos) {
      return i;
    }
  }
  return -1;
}

TEST(RawBacktraceTest, UncapturedStackRendersEmpty) {
  RawBacktrace trace;
  EXPECT_EQ(trace.count, -1);
  EXPECT_EQ(trace.FrameListString(), "");
  EXPECT_EQ(trace.ToJson().dump(), "[]");
}

TEST(RawBacktraceTest, DeepStackKeepsInnermostFifty) {
  RawBacktrace trace = CaptureAtDepth(80);
  EXPECT_EQ(trace.count, RawBacktrace::kMaxFrames);
  // The innermost frames are those of the recursion, not of main.
  EXPECT_LE(FindFrame(trace, "CaptureAtDepth"), 2);
  EXPECT_THAT(SymbolizeAddress(trace.frames[RawBacktrace::kMaxFrames - 1]),
              HasSubstr("CaptureAtDepth"));
}

TEST(RawBacktraceTest, FrameListIndexesEveryFrame) {
  RawBacktrace trace = CaptureAtDepth(3);
  ASSERT_GT(trace.count, 4);
  const std::string text = trace.FrameListString();
  EXPECT_THAT(text, StartsWith("  0 "));
  EXPECT_THAT(text, HasSubstr("\n  1 "));
  int lines = 0;
  for (char c : text) {
    lines += c == '\n';
  }
  EXPECT_EQ(lines, trace.count);
  const nlohmann::json frames = trace.ToJson();
  ASSERT_TRUE(frames.is_array());
  EXPECT_EQ(static_cast<int>(frames.size()), trace.count);
  const int at = FindFrame(trace, "CaptureAtDepth(int)");
  ASSERT_GE(at, 0);
  EXPECT_THAT(frames[at].get<std::string>(), HasSubstr("CaptureAtDepth(int)"));
}

TEST(SymbolizeTest, DemangledFrameDropsObjectPathAndOffset) {
  RawBacktrace trace = CaptureAtDepth(0);
  const int at = FindFrame(trace, "CaptureAtDepth");
  ASSERT_GE(at, 0);
  const std::string frame = SymbolizeAddress(trace.frames[at]);
  EXPECT_THAT(frame, StartsWith("velmora::CaptureAtDepth(int) [0x"));
  EXPECT_THAT(frame, Not(HasSubstr("+0x")));
}

TEST(SymbolizeTest, DemangleLeavesPlainNamesAlone) {
  EXPECT_EQ(Demangle("_ZN7velmora3FooEv"), "velmora::Foo()");
  EXPECT_EQ(Demangle("not_a_mangled_name"), "not_a_mangled_name");
  EXPECT_EQ(Demangle(""), "");
}

TEST(SymbolizeTest, CallerSymbolNamesTheCallersCaller) {
  EXPECT_THAT(OuterCaller(), HasSubstr("OuterCaller"));
}

TEST(StackDumpTest, PrintStackTraceWritesTheCurrentStack) {
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(PrintStackTrace(file), 0);
  rewind(file);
  char buffer[4096] = {};
  const size_t n = fread(buffer, 1, sizeof(buffer) - 1, file);
  fclose(file);
  const std::string text(buffer, n);
  EXPECT_THAT(text, StartsWith("  0 "));
  EXPECT_THAT(text, HasSubstr("DumpStackString"));
}

TEST(CallChainTest, RendersOurFramesOutermostFirst) {
  const struct {
    std::vector<std::string> symbols;  // innermost first, as captured
    std::string chain;
  } kCases[] = {
      {{"velmora::DumpStackFancyString() [0x1]", "velmora::Foo::Bar(int) [0x2]",
        "/lib/libc.so.6(__libc_start_main+0x80) [0x3]"},
       "⚙ ➙ Foo::Bar ➙ …"},
      // A template at the namespace prefix is not a plain name.
      {{"velmora::Cache<int>::Get() [0x1]"}, "⚙"},
      // A name inside a foreign frame's text still counts.
      {{"std::_Function_handler<void (), velmora::Pool::Run(int)::{lambda()#1}>::_M_invoke() [0x1]"},
       "Pool::Run"},
      // The first of our names that reaches its parameter list counts.
      {{"velmora::Map<velmora::Key>::Find(velmora::Key) [0x1]"}, "⚙"},
      {{"void velmora::Map<int>::Find<velmora::X>() velmora::Io_2::Run(int) [0x1]"}, "Io_2::Run"},
      {{"velmora::(anonymous) [0x1]", "velmora::", "velmora::Name"}, "⚙ ➙ ⚙ ➙ ⚙"},
      {{"velmora::RawBacktrace::CreateBacktrace() [0x1]", "velmora::TaskGroupWithException::Join() [0x2]",
        "0x7f00"},
       "⚙ ➙ … ➙ …"},
      {{}, ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(internal::RenderCallChain(c.symbols), c.chain);
  }
  EXPECT_EQ(RawBacktrace().FancyCallChainString(), "");
}

TEST(CallChainTest, DumpsTheCurrentStack) {
  std::string chain;
  FancyChainFromHere(&chain);
  // The dumping machinery shows as "…" right inside its caller.
  EXPECT_THAT(chain, HasSubstr("FancyChainFromHere ➙ …"));
  EXPECT_THAT(chain, StartsWith("⚙ ➙ "));
}

}  // namespace
}  // namespace velmora

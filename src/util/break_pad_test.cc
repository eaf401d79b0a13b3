/*
 * Checks what HandleUncaughtExceptionsAndMaybeExit writes to standard error and to the log, and
 * how it ends the process. At non-fatal levels it runs in the test process, with the output
 * captured and compared afterwards. Cases that end the process go through ThrowAndHandle inside
 * death tests, so that only a child process exits.
 */
#include "util/break_pad.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <system_error>

#include "base/exceptions.h"
#include "tests/support/log_capture.h"
#include "util/logger.h"
#include "util/logging.h"

namespace velmora {
namespace {

// Reports the handler's report at a non-fatal level and returns what reached
// standard error.
template <typename Throw>
std::string ReportAtErrorLevel(Throw do_throw, ScopedLogCapture* capture) {
  testing::internal::CaptureStderr();
  try {
    do_throw();
  } catch (...) {
    // The handler takes no exception argument, so it must run while this catch block is active,
    // when the runtime still knows the current exception. The level must also let it return, or
    // the captured text would never be collected.
    HandleUncaughtExceptionsAndMaybeExit(kLogLevel_ERROR);
  }
  return testing::internal::GetCapturedStderr();
}

TEST(UncaughtExceptionTest, DescribesEachKindOfException) {
  const struct {
    std::function<void()> do_throw;
    const char* description;
  } kCases[] = {
      {[] { throw std::runtime_error("disk on fire"); }, "disk on fire (std::runtime_error)"},
      {[] { throw std::logic_error("bad order"); }, "bad order (std::exception)"},
      {[] {
         throw std::system_error(std::make_error_code(std::errc::invalid_argument), "opening");
       },
       "generic:22 opening: Invalid argument"},
      {[] { throw 42; }, "Caught unknown exception"},
      {[] { throw VelmoraException("no quorum", true); }, "VelmoraException: no quorum"},
  };
  for (const auto& c : kCases) {
    ScopedLogCapture capture;
    const std::string err = ReportAtErrorLevel(c.do_throw, &capture);
    // The expected text stops at the STACK heading because the frames below it vary. On standard
    // error it must come first (rfind from position 0 is a prefix test); in the log it may follow
    // the line's header, and its first line has a space before the newline.
    const std::string report = std::string("EXCEPTION:\n") + c.description + "\n\nSTACK:\n";
    EXPECT_EQ(err.rfind("Abnormal Termination\n" + report, 0), 0u) << err;
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_NE(capture.lines()[0].find("[ E |"), std::string::npos);
    EXPECT_NE(capture.lines()[0].find("Abnormal Termination \n" + report), std::string::npos)
        << capture.lines()[0];
  }
}

TEST(UncaughtExceptionTest, NamesTheOriginOfAnExceptionWithAStack) {
  ScopedLogCapture capture;
  const std::string err =
      ReportAtErrorLevel([] { throw VelmoraException("lost lease"); }, &capture);
  // Unlike the VelmoraException built with `true` in the table above, this one gets an ORIGIN
  // section between its message and the stack.
  EXPECT_NE(err.find("VelmoraException: lost lease\nORIGIN: \n"), std::string::npos) << err;
}

TEST(UncaughtExceptionTest, WithoutAnExceptionReportsTheStackOnly) {
  ScopedLogCapture capture;
  testing::internal::CaptureStderr();
  // No exception is being handled here, so the EXCEPTION section is left out and the STACK heading
  // follows directly.
  HandleUncaughtExceptionsAndMaybeExit(kLogLevel_WARNING);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Abnormal Termination\n\nSTACK:\n", 0), 0u) << err;
  EXPECT_TRUE(capture.Contains("Abnormal Termination \n\nSTACK:\n"));
}

void ThrowAndHandle(std::function<void()> do_throw) {
  static StderrLogEcho hook;
  Logging::Get()->SetLogHook(&hook);
  try {
    do_throw();
  } catch (...) {
    HandleUncaughtExceptionsAndMaybeExit(kLogLevel_EMERGENCY);
  }
}

TEST(UncaughtExceptionDeathTest, ExhaustedResourcesExitWithCodeOne) {
  EXPECT_EXIT(ThrowAndHandle([] { throw std::bad_alloc(); }), testing::ExitedWithCode(1),
              "Allocation failed with error std::bad_alloc. System is out of memory, terminating");
  EXPECT_EXIT(ThrowAndHandle([] {
                throw std::system_error(std::make_error_code(std::errc::not_enough_memory), "mmap");
              }),
              testing::ExitedWithCode(1), "Allocation failed with error mmap: ");
  EXPECT_EXIT(ThrowAndHandle([] {
                throw std::system_error(
                    std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
              }),
              testing::ExitedWithCode(1),
              "Some resource was unavailable, please check process limits.");
}

TEST(UncaughtExceptionDeathTest, EmergencyLevelEndsTheProcess) {
  // EXPECT_DEATH accepts a non-zero exit code or a signal, not just the exit code 1 required
  // above. The pattern is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(ThrowAndHandle([] { throw std::runtime_error("unexpected"); }),
               "Abnormal Termination\nEXCEPTION:\nunexpected \\(std::runtime_error\\)");
}

}  // namespace
}  // namespace velmora

/*
 * Checks what callers rely on in the exception classes: when a stack is captured, which codes and
 * default texts the objects hold, how cancellation passes handlers, and the exact printed form.
 * Stack checks need no throw, since the capture happens in the constructor. The cases share no
 * state and can run in any order.
 */
#include "base/exceptions.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "tests/support/streamed_text.h"

namespace velmora {
namespace {

using testing_support::TextOf;

TEST(ExceptionsTest, BacktraceIsCapturedUnlessSuppressed) {
  VelmoraException captured("boom");
  EXPECT_GT(captured.backtrace_.count, 0);
  EXPECT_STREQ(captured.what(), "boom");

  VelmoraException suppressed("quiet", /*suppress_backtrace=*/true);
  EXPECT_EQ(suppressed.backtrace_.count, -1);
  EXPECT_EQ(suppressed.backtrace_.FrameListString(), "");
}

TEST(ExceptionsTest, FieldsAndDefaults) {
  PosixErrorException posix("no such file", ENOENT);
  EXPECT_EQ(posix.posix_errno(), ENOENT);
  EXPECT_EQ(posix.backtrace_.count, -1);  // expected errors skip the capture

  EcErrorException ec("lost", EIO, EcErrorException::TOO_MANY_STRIPES_LOST);
  EXPECT_EQ(ec.posix_errno(), EIO);
  // Literal numbers, not the constants, so that renumbering the codes fails here; they have to
  // match the schema enumeration.
  EXPECT_EQ(ec.ec_error(), 3);
  EXPECT_EQ(EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT, 23);
  EXPECT_EQ(EcErrorException::LEASE_LOCKED, 26);
  const PosixErrorException& as_posix = ec;
  EXPECT_EQ(as_posix.posix_errno(), EIO);

  ErrorResponseException response("server said no", /*error_type=*/3);
  EXPECT_EQ(response.error_type(), 3);
  // No errno was passed, so the marker for a response without one is stored.
  EXPECT_EQ(response.posix_errno(), 9999);
  EXPECT_GT(response.backtrace_.count, 0);

  // A POSIX failure stored as an error response: type ERRNO, its errno and
  // text, and a stack of its own although the original had none.
  const ErrorResponseException from_posix(PosixErrorException("gone", ENOENT));
  EXPECT_EQ(from_posix.error_type(), 6);
  EXPECT_EQ(from_posix.posix_errno(), ENOENT);
  EXPECT_STREQ(from_posix.what(), "gone");
  EXPECT_GT(from_posix.backtrace_.count, 0);

  EXPECT_STREQ(MutexNotAcquiredException().what(), "Could not acquire lock");
  EXPECT_STREQ(ClientStoppedException().what(), "RPC client stopped");
}

TEST(ExceptionsTest, CopiesKeepTheStack) {
  VelmoraException original("x");
  VelmoraException copy = original;
  // Fatal on a mismatch, because the loop below indexes both frame arrays by the copy's count.
  ASSERT_EQ(copy.backtrace_.count, original.backtrace_.count);
  for (int i = 0; i < copy.backtrace_.count; ++i) {
    EXPECT_EQ(copy.backtrace_.frames[i], original.backtrace_.frames[i]);
  }
}

TEST(ExceptionsTest, OperationNotImplementedIsEio) {
  try {
    ThrowOperationNotImplemented();
    // Reached if the call returns; without it the test would pass with nothing thrown.
    FAIL() << "did not throw";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EIO);
    EXPECT_EQ(e.backtrace_.count, -1);
    EXPECT_STREQ(e.what(), "Operation is not implemented");
  }
}

TEST(ExceptionsTest, TaskCanceledPassesStdExceptionHandlers) {
  bool caught_as_std = false;
  bool caught_as_own = false;
  try {
    // The private base is inaccessible to the inner handler, so the exception goes past it to the
    // outer one. With public inheritance the inner handler would catch it and both flags would
    // come out reversed.
    try {
      throw TaskCanceledException();
    } catch (const std::exception&) {
      caught_as_std = true;
    }
  } catch (const TaskCanceledException&) {
    caught_as_own = true;
  }
  EXPECT_FALSE(caught_as_std);
  EXPECT_TRUE(caught_as_own);
}

// Each object is passed as its own type, which selects the overload and with it the class name in
// the text.
TEST(ExceptionsTest, TextForms) {
  EXPECT_EQ(TextOf(MutexNotAcquiredException()),
            "MutexNotAcquiredException{msg=\"Could not acquire lock\"}");
  EXPECT_EQ(TextOf(VelmoraException("a b")), "VelmoraException{msg=\"a b\"}");
  EXPECT_EQ(TextOf(ClientStoppedException()), "ClientStoppedException{msg=\"RPC client stopped\"}");
  EXPECT_EQ(TextOf(InvalidURLException("bad url")), "InvalidURLException{msg=\"bad url\"}");
  EXPECT_EQ(TextOf(InvalidCommandLineParametersException("bad option")),
            "InvalidCommandLineParametersException{msg=\"bad option\"}");
}

}  // namespace
}  // namespace velmora

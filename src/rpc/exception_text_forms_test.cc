/*
 * Streams exceptions through their operator<< and compares whole texts, so a changed name, quote
 * or brace shows up. The tables pair a raw number with its expected text; declared numbers must
 * print a schema name and the others an empty one.
 */
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "tests/support/streamed_text.h"

namespace velmora {
namespace {

using testing_support::TextOf;

TEST(ExceptionTextFormsTest, PosixErrorNamesTheErrnoBySchemaName) {
  struct Case {
    int32_t posix_errno;
    const char* expected;
  };
  // The errno macros go in as the platform defines them, so these rows also need its values to
  // equal the schema's. Zero has no name here: POSIX_ERROR_NONE is 9999.
  const Case cases[] = {
      {ENOENT, "PosixErrorException{errno=POSIX_ERROR_ENOENT, msg=\"gone\"}"},
      {EDQUOT, "PosixErrorException{errno=POSIX_ERROR_EDQUOT, msg=\"gone\"}"},
      {9999, "PosixErrorException{errno=POSIX_ERROR_NONE, msg=\"gone\"}"},
      // Numbers the schema does not name print an empty name.
      {ELOOP, "PosixErrorException{errno=, msg=\"gone\"}"},
      {0, "PosixErrorException{errno=, msg=\"gone\"}"},
      {-5, "PosixErrorException{errno=, msg=\"gone\"}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextOf(PosixErrorException("gone", c.posix_errno)), c.expected);
  }
  // An erasure-coding error prints as the errno error it is.
  EXPECT_EQ(TextOf(EcErrorException("busy \"lease\"", EAGAIN, EcErrorException::LEASE_LOCKED)),
            "PosixErrorException{errno=POSIX_ERROR_EAGAIN, msg=\"busy \"lease\"\"}");
}

TEST(ExceptionTextFormsTest, ErrorResponseNamesTheErrorTypeBySchemaName) {
  struct Case {
    int32_t error_type;
    const char* expected;
  };
  // A digit in a name is not its number: 50 prints UNKNOWN_FUTURE_ERROR_24, while 24 is
  // ENTITY_NOT_FOUND.
  const Case cases[] = {
      {7, "ErrorResponseException{type=REDIRECT, msg=\"no\"}"},
      {5, "ErrorResponseException{type=INTERNAL_SERVER_ERROR, msg=\"no\"}"},
      // The future-error names carry numbers 50 to 56.
      {50, "ErrorResponseException{type=UNKNOWN_FUTURE_ERROR_24, msg=\"no\"}"},
      {24, "ErrorResponseException{type=ENTITY_NOT_FOUND, msg=\"no\"}"},
      {100, "ErrorResponseException{type=IO_ERROR, msg=\"no\"}"},
      {57, "ErrorResponseException{type=, msg=\"no\"}"},
      {0, "ErrorResponseException{type=, msg=\"no\"}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextOf(ErrorResponseException("no", c.error_type)), c.expected);
  }
  // The errno passed beside type 6 does not appear in the text, and an empty message still gets
  // its quotes.
  EXPECT_EQ(TextOf(ErrorResponseException("", 6, ENOENT)),
            "ErrorResponseException{type=ERRNO, msg=\"\"}");
}

}  // namespace
}  // namespace velmora

#pragma once

// The errno a call failed with: the PosixErrorException's, 0 when the call
// returned.  Other exceptions pass through to the test.
//
//   EXPECT_EQ(PosixErrnoOf([&] { operations->Lookup(0, parent, "x"); }), ENOENT);

#include <functional>
#include <string>

#include "base/exceptions.h"

namespace velmora::testing_support {

// `message` (may be null) receives the exception's text.
inline int PosixErrnoOf(const std::function<void()>& call, std::string* message = nullptr) {
  try {
    call();
  } catch (const PosixErrorException& error) {
    if (message != nullptr) *message = error.what();
    return error.posix_errno();
  }
  return 0;
}

}  // namespace velmora::testing_support

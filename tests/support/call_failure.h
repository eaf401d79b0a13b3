#pragma once

// What a call failed with, for tests that assert on failures: the kind of
// the client's exception it threw and that exception's fields.  Anything
// that is not one of the client's exceptions passes on.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/exceptions.h"

namespace velmora::testing_support {

struct CallFailure {
  enum class Kind { kNone, kErrorResponse, kPosix, kOther };
  Kind kind = Kind::kNone;
  // An ErrorResponseException's error type.
  int32_t error_type = 0;
  // A PosixErrorException's errno, or the one an ErrorResponseException carries.
  int32_t posix_errno = 0;
  // An EcErrorException's code.
  std::optional<int32_t> ec_error;
  std::string what;

  bool failed() const { return kind != Kind::kNone; }
};

inline CallFailure FailureOf(const std::function<void()>& call) {
  using Kind = CallFailure::Kind;
  try {
    call();
  } catch (const ErrorResponseException& e) {
    return {Kind::kErrorResponse, e.error_type(), e.posix_errno(), std::nullopt, e.what()};
  } catch (const EcErrorException& e) {
    return {Kind::kPosix, 0, e.posix_errno(), e.ec_error(), e.what()};
  } catch (const PosixErrorException& e) {
    return {Kind::kPosix, 0, e.posix_errno(), std::nullopt, e.what()};
  } catch (const VelmoraException& e) {
    return {Kind::kOther, 0, 0, std::nullopt, e.what()};
  }
  return {};
}

}  // namespace velmora::testing_support

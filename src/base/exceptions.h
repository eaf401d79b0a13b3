#pragma once

// The exception family.  Failures travel as exceptions thrown by value and
// caught by reference; most carry the stack of their construction as raw
// addresses (symbolised only when printed).  Exceptions never change after
// construction and may be rethrown on another thread.

#include <cstdint>
#include <exception>
#include <ostream>
#include <stdexcept>
#include <string>

#include "base/backtrace.h"

namespace velmora {

class VelmoraException : public std::runtime_error {
 public:
  explicit VelmoraException(const std::string& message, bool suppress_backtrace = false);
  ~VelmoraException() override;

  RawBacktrace backtrace_;
};

// An error handed to the application as -errno.  Usually thrown with the
// stack suppressed: it is an expected outcome, not a fault.
class PosixErrorException : public VelmoraException {
 public:
  PosixErrorException(const std::string& message, int32_t posix_errno,
                      bool suppress_backtrace = true);
  ~PosixErrorException() override;

  int32_t posix_errno() const { return posix_errno_; }

 private:
  int32_t posix_errno_;
};

// A failure of the erasure-coding code: an errno for the application and a
// code of the erasure-coding error enumeration.
class EcErrorException : public PosixErrorException {
 public:
  // The error codes, equal to the schema enumeration's values.
  static constexpr int NO_EC_ERROR = 0;
  static constexpr int TOO_MANY_STRIPES_NOT_HEALTHY = 1;
  static constexpr int TOO_MANY_STRIPES_UNAVAILABLE = 2;
  static constexpr int TOO_MANY_STRIPES_LOST = 3;
  static constexpr int POTENTIAL_CONCURRENCY = 4;
  static constexpr int INCOMPLETE_REPAIR = 5;
  static constexpr int CATCHUP_SPECIFIC_STRIPE_NOT_AVAILABLE = 10;
  static constexpr int CATCHUP_DID_NOT_YIELD_HEALTHY = 11;
  static constexpr int REBUILD_FAILED_COULD_NOT_COMMIT = 20;
  static constexpr int REBUILD_SPECIFIC_STRIPE_NOT_AVAILABLE = 21;
  static constexpr int CONSISTENCY_CHECK_SEGMENT_REPAIRED = 22;
  static constexpr int CONSISTENCY_CHECK_SEGMENT_INCONSISTENT = 23;
  static constexpr int CONSISTENCY_CHECK_SEGMENT_UNDECIDED = 24;
  static constexpr int CONSISTENCY_CHECK_SEGMENT_SKIPPED = 25;
  static constexpr int LEASE_LOCKED = 26;

  EcErrorException(const std::string& message, int32_t posix_errno, int32_t ec_error,
                   bool suppress_backtrace = true);
  ~EcErrorException() override;

  int32_t ec_error() const { return ec_error_; }

 private:
  int32_t ec_error_;
};

// A server's error response that the RPC layer does not map to an errno.
class ErrorResponseException : public VelmoraException {
 public:
  // The errno value meaning "the server sent none".
  static constexpr int32_t kPosixErrorNone = 9999;

  // The error type of a response that carries a POSIX errno.
  static constexpr int32_t kErrnoErrorType = 6;

  ErrorResponseException(const std::string& message, int32_t error_type,
                         int32_t posix_errno = kPosixErrorNone,
                         bool suppress_backtrace = false);
  // The same failure as an error response of type ERRNO: its errno and
  // text, with the stack of this construction (so that a caller keeping one
  // kind of stored failure can keep every kind).
  explicit ErrorResponseException(const PosixErrorException& error);
  ~ErrorResponseException() override;

  int32_t error_type() const { return error_type_; }
  int32_t posix_errno() const { return posix_errno_; }

 private:
  int32_t error_type_;
  int32_t posix_errno_;
};

class InvalidCommandLineParametersException : public VelmoraException {
 public:
  explicit InvalidCommandLineParametersException(const std::string& message,
                                                 bool suppress_backtrace = false);
  ~InvalidCommandLineParametersException() override;
};

class InvalidURLException : public VelmoraException {
 public:
  explicit InvalidURLException(const std::string& message, bool suppress_backtrace = false);
  ~InvalidURLException() override;
};

class ClientStoppedException : public VelmoraException {
 public:
  explicit ClientStoppedException(const std::string& message = "RPC client stopped",
                                  bool suppress_backtrace = false);
  ~ClientStoppedException() override;
};

class MutexNotAcquiredException : public VelmoraException {
 public:
  explicit MutexNotAcquiredException(const std::string& message = "Could not acquire lock",
                                     bool suppress_backtrace = false);
  ~MutexNotAcquiredException() override;
};

// A log sink failed for good.  Carries no stack.
class LoggerPermanentFailureException : public std::runtime_error {
 public:
  explicit LoggerPermanentFailureException(const std::string& message);
  ~LoggerPermanentFailureException() override;
};

// Thrown out of a task body to cancel it.  It derives from std::exception
// non-publicly on purpose: handlers for std::exception let it pass, and only
// the task runner (or a catch-all) catches it.
class TaskCanceledException : private std::exception {
 public:
  TaskCanceledException() = default;
  ~TaskCanceledException() override;
  const char* what() const noexcept override;
};

// Throws PosixErrorException("Operation is not implemented", EIO), stack suppressed.
[[noreturn]] void ThrowOperationNotImplemented();

// Text forms: ClassName{msg="<what()>"}.
std::ostream& operator<<(std::ostream& out, const VelmoraException& e);
std::ostream& operator<<(std::ostream& out, const MutexNotAcquiredException& e);
std::ostream& operator<<(std::ostream& out, const ClientStoppedException& e);
std::ostream& operator<<(std::ostream& out, const InvalidURLException& e);
std::ostream& operator<<(std::ostream& out, const InvalidCommandLineParametersException& e);
// These two print schema names of the errno and the error type; they are
// defined next to the RPC base schemas.
std::ostream& operator<<(std::ostream& out, const PosixErrorException& e);
std::ostream& operator<<(std::ostream& out, const ErrorResponseException& e);

}  // namespace velmora

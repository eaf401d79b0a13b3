/*
 * Builds, converts and prints the failures that the code throws. Constructors hand the message and
 * the suppress flag up the chain to VelmoraException, where the stack is captured, and derived
 * classes with codes of their own store them afterwards. Task cancellation and permanent logger
 * failure stay outside that chain and so carry no stack. The stream operators defined here share
 * one helper, which gives them the same text form.
 */
#include "base/exceptions.h"

#include <cerrno>

namespace velmora {

VelmoraException::VelmoraException(const std::string& message, bool suppress_backtrace)
    : std::runtime_error(message) {
  // The capture runs while the base is being built, before any derived field is set. When
  // suppressed, backtrace_ keeps its default state, which reads as a count of -1 and an empty
  // frame list.
  if (!suppress_backtrace) {
    backtrace_.CreateBacktrace();
  }
}
VelmoraException::~VelmoraException() = default;

PosixErrorException::PosixErrorException(const std::string& message, int32_t posix_errno,
                                         bool suppress_backtrace)
    : VelmoraException(message, suppress_backtrace), posix_errno_(posix_errno) {}
PosixErrorException::~PosixErrorException() = default;

EcErrorException::EcErrorException(const std::string& message, int32_t posix_errno,
                                   int32_t ec_error, bool suppress_backtrace)
    : PosixErrorException(message, posix_errno, suppress_backtrace), ec_error_(ec_error) {}
EcErrorException::~EcErrorException() = default;

ErrorResponseException::ErrorResponseException(const std::string& message, int32_t error_type,
                                               int32_t posix_errno, bool suppress_backtrace)
    : VelmoraException(message, suppress_backtrace),
      error_type_(error_type),
      posix_errno_(posix_errno) {}
// Leaving the suppress flag at its default of false makes the new object capture a stack here,
// even when the source has none. An EcErrorException passed in keeps its errno but loses its
// ec_error.
ErrorResponseException::ErrorResponseException(const PosixErrorException& error)
    : ErrorResponseException(error.what(), kErrnoErrorType, error.posix_errno()) {}
ErrorResponseException::~ErrorResponseException() = default;

InvalidCommandLineParametersException::InvalidCommandLineParametersException(
    const std::string& message, bool suppress_backtrace)
    : VelmoraException(message, suppress_backtrace) {}
InvalidCommandLineParametersException::~InvalidCommandLineParametersException() = default;

InvalidURLException::InvalidURLException(const std::string& message, bool suppress_backtrace)
    : VelmoraException(message, suppress_backtrace) {}
InvalidURLException::~InvalidURLException() = default;

ClientStoppedException::ClientStoppedException(const std::string& message,
                                               bool suppress_backtrace)
    : VelmoraException(message, suppress_backtrace) {}
ClientStoppedException::~ClientStoppedException() = default;

MutexNotAcquiredException::MutexNotAcquiredException(const std::string& message,
                                                     bool suppress_backtrace)
    : VelmoraException(message, suppress_backtrace) {}
MutexNotAcquiredException::~MutexNotAcquiredException() = default;

LoggerPermanentFailureException::LoggerPermanentFailureException(const std::string& message)
    : std::runtime_error(message) {}
LoggerPermanentFailureException::~LoggerPermanentFailureException() = default;

TaskCanceledException::~TaskCanceledException() = default;
// A string literal needs no allocation, and the pointer stays valid after the exception is gone.
const char* TaskCanceledException::what() const noexcept { return "Task canceled"; }

void ThrowOperationNotImplemented() {
  throw PosixErrorException("Operation is not implemented", EIO, /*suppress_backtrace=*/true);
}

namespace {

std::ostream& PrintWithMessage(std::ostream& out, const char* class_name, const char* what) {
  // Streaming a null char pointer is undefined, so the stream is marked bad instead, before any
  // text is written.
  if (what == nullptr) {
    out.setstate(std::ios_base::badbit);
    return out;
  }
  return out << class_name << "{msg=\"" << what << "\"}";
}

}  // namespace

// The overload is picked by static type: a ClientStoppedException held as a VelmoraException
// reference prints as VelmoraException{msg="RPC client stopped"}.
std::ostream& operator<<(std::ostream& out, const VelmoraException& e) {
  return PrintWithMessage(out, "VelmoraException", e.what());
}
std::ostream& operator<<(std::ostream& out, const MutexNotAcquiredException& e) {
  return PrintWithMessage(out, "MutexNotAcquiredException", e.what());
}
std::ostream& operator<<(std::ostream& out, const ClientStoppedException& e) {
  return PrintWithMessage(out, "ClientStoppedException", e.what());
}
std::ostream& operator<<(std::ostream& out, const InvalidURLException& e) {
  return PrintWithMessage(out, "InvalidURLException", e.what());
}
std::ostream& operator<<(std::ostream& out, const InvalidCommandLineParametersException& e) {
  return PrintWithMessage(out, "InvalidCommandLineParametersException", e.what());
}

}  // namespace velmora

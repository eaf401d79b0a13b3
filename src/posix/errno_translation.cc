/*
 * Turns the exception now being handled into a negative errno for a file-system operation, leaving
 * a log line and counter increments on the way. Both public overloads end in one function that
 * rethrows the current exception and picks the first matching handler; EC, errno and
 * server-response failures go on to a helper of their own, while the rest are mapped in place. The
 * optional lookup-count query travels down as a pointer, null meaning that the stale-inode rule is
 * off. Log lines go through a wrapper that cannot throw, so a failure to log never changes the
 * errno.
 */
#include "posix/errno_translation.h"

#include <cerrno>
#include <exception>
#include <new>
#include <string>
#include <typeinfo>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>

#include "base/backtrace.h"
#include "base/exceptions.h"
#include "pbrpc/RPC.pb.h"
#include "posix/lowlevel_definitions.h"
#include "util/break_pad.h"
#include "util/logging.h"

namespace velmora {

namespace {

// The largest errno the kernel takes in a FUSE reply.
constexpr int32_t kMaxReplyErrno = 4095;

// Writes one log line and swallows whatever writing it throws (running out
// of memory is one of the failures that reach the boundary): the boundary
// itself never fails.
template <typename Write>
void LogAtBoundary(int level, Write&& write) noexcept {
  // The try covers building the message as well as the callback: an exception that left this
  // noexcept function would call std::terminate and end the mount.
  try {
    if (Logging::Get()->IsLevelEnabled(level)) {
      LogMessage message(__FILE__, "TranslateExceptionToErrno", __LINE__, level);
      write(message.stream());
    }
  } catch (...) {
  }
}

std::string ExceptionTypeName(const std::exception& e) {
  try {
    return Demangle(typeid(e).name());
  } catch (...) {
    return "std::exception";
  }
}

// The errno carried by the exception is ignored and no counter moves: a code outside the three
// named ones gives -EIO even when the exception holds ENOSPC.
int TranslateEcError(const EcErrorException& e) {
  const char* kind = "An unexpected EC error occurred: ";
  int result = -EIO;
  if (e.ec_error() == EcErrorException::CATCHUP_DID_NOT_YIELD_HEALTHY) {
    kind = "A temporary EC error occurred: ";
    result = -EAGAIN;
  } else if (e.ec_error() == EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY ||
             e.ec_error() == EcErrorException::INCOMPLETE_REPAIR) {
    kind = "A permanent EC error occurred: ";
  }
  LogAtBoundary(kLogLevel_ERROR, [&](std::ostream& log) {
    log << kind << e.what() << ". "
        << (result == -EAGAIN
                ? "Passing resource temporarily unavailable error (EAGAIN) to application"
                : "Passing IO error (EIO) to application")
        << e.backtrace_.FancyCallChainString();
  });
  return result;
}

int TranslatePosixError(const PosixErrorException& e, const LookupCountQuery* lookup_count) {
  const int32_t error = e.posix_errno();
  // The query runs only for ENOENT with the rule on. With a count of 0 the code falls through and
  // returns plain -ENOENT.
  if (error == ENOENT && lookup_count != nullptr && (*lookup_count)() > 0) {
    // The kernel still holds the inode: ESTALE makes the caller revalidate
    // it and run the operation again.
    lowlevel::stale_filehandle_ops.Increment();
    return -ESTALE;
  }
  // Must come before the negation: -5 would otherwise be returned as 5, a positive result, and
  // 9999 as an errno the kernel does not take.
  if (error < 1 || error > kMaxReplyErrno) {
    lowlevel::application_errors.Increment();
    LogAtBoundary(kLogLevel_ERROR, [&](std::ostream& log) {
      log << "An exception carried the invalid errno " << error << ": " << e.what()
          << ". Passing IO error (EIO) to application";
    });
    return -EIO;
  }
  return -error;
}

int TranslateErrorResponse(const ErrorResponseException& e) {
  // Counted ahead of the switch so that the branches without a log line are included.
  lowlevel::application_errors.Increment();
  switch (e.error_type()) {
    case pbrpc::RETRY:
      LogAtBoundary(kLogLevel_ERROR, [&](std::ostream& log) {
        log << "A retryable ErrorResponseException occurred: " << e.what() << ". "
            << "Passing resource temporarily unavailable error (EAGAIN) to application";
      });
      return -EAGAIN;
    case pbrpc::ACCESS_DENIED:
      return -EACCES;
    case pbrpc::ENTITY_NOT_FOUND:
      LogAtBoundary(kLogLevel_INFO, [&](std::ostream& log) {
        log << "Returning an ENTITY_NOT_FOUND as ENOENT: " << e.what() << ". ";
      });
      return -ENOENT;
    case pbrpc::MAJORITY_INACCESSIBLE:
      return -EPERM;
    default:
      LogAtBoundary(kLogLevel_ERROR, [&](std::ostream& log) {
        log << "An ErrorResponseException occurred: " << e.what() << ". "
            << "Passing IO error (EIO) to application";
      });
      return -EIO;
  }
}

int Translate(const LookupCountQuery* lookup_count) {
  try {
    // Needs an active exception; without one, a bare throw calls std::terminate. The handlers are
    // tried from top to bottom, so std::bad_alloc has to stand before its base std::exception.
    throw;
  } catch (const EcErrorException& e) {
    return TranslateEcError(e);
  } catch (const PosixErrorException& e) {
    return TranslatePosixError(e, lookup_count);
  } catch (const ErrorResponseException& e) {
    return TranslateErrorResponse(e);
  } catch (const VelmoraException& e) {
    lowlevel::application_errors.Increment();
    LogAtBoundary(kLogLevel_ERROR, [&](std::ostream& log) {
      log << "An exception occurred: " << e.what() << ". Passing IO error (EIO) to application";
    });
    return -EIO;
  } catch (const std::bad_alloc& e) {
    lowlevel::application_errors.Increment();
    LogAtBoundary(kLogLevel_ERROR, [&](std::ostream& log) {
      log << "Out of memory (" << ExceptionTypeName(e) << "): " << e.what()
          << ". Passing out of memory error (ENOMEM) to application";
    });
    return -ENOMEM;
  } catch (const std::exception& e) {
    // A fault of one operation (a malformed answer, a broken invariant of
    // a library) must not end the mount and lose every open file's data.
    lowlevel::application_errors.Increment();
    LogAtBoundary(kLogLevel_ERROR, [&](std::ostream& log) {
      log << "An unexpected exception of type " << ExceptionTypeName(e) << " occurred: " << e.what()
          << ". Passing IO error (EIO) to application";
      // An object thrown by boost::throw_exception derives from both hierarchies and lands here;
      // the cast reaches its boost side for the extra diagnostics.
      if (const auto* boost_exception = dynamic_cast<const boost::exception*>(&e)) {
        log << ". " << boost::diagnostic_information(*boost_exception);
      }
    });
    return -EIO;
  } catch (const boost::exception& e) {
    LOG(EMERGENCY) << "A boost language exception occurred: "
                   << boost::diagnostic_information(e);
  } catch (...) {
    HandleUncaughtExceptionsAndMaybeExit(kLogLevel_EMERGENCY);
  }
  // Reached only if one of the last two handlers returns.
  return -EIO;
}

}  // namespace

int TranslateExceptionToErrno() { return Translate(nullptr); }

int TranslateExceptionToErrno(LookupCountQuery lookup_count) { return Translate(&lookup_count); }

}  // namespace velmora

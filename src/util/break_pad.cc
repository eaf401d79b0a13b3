#include "util/break_pad.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/backtrace.h"
#include "base/exceptions.h"
#include "util/logging.h"

namespace velmora {
namespace {

[[noreturn]] void ExitOutOfMemory(const char* what) {
  LOG(ERROR) << "Allocation failed with error " << what << ". System is out of memory, terminating";
  // No exit handlers: they might allocate, or wait on the threads that
  // cannot make progress any more.
  _Exit(1);
}

// Describes the exception in flight; ends the process for the kinds that
// leave nothing sensible to report.
void DescribeCurrentException(std::ostream& report) {
  try {
    throw;
  } catch (const VelmoraException& e) {
    report << "VelmoraException: " << e.what();
    const std::string origin = e.backtrace_.FancyCallChainString();
    if (!origin.empty()) {
      report << "\nORIGIN: \n" << origin;
    }
  } catch (const std::bad_alloc& e) {
    ExitOutOfMemory(e.what());
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::not_enough_memory) {
      ExitOutOfMemory(e.what());
    }
    if (e.code() == std::errc::resource_unavailable_try_again) {
      LOG(ERROR) << "Some resource was unavailable, please check process limits.";
      _Exit(1);
    }
    report << e.code().category().name() << ":" << e.code().value() << " " << e.what();
  } catch (const std::runtime_error& e) {
    report << e.what() << " (std::runtime_error)";
  } catch (const std::exception& e) {
    report << e.what() << " (std::exception)";
  } catch (...) {
    report << "Caught unknown exception";
  }
}

}  // namespace

void HandleUncaughtExceptionsAndMaybeExit(int32_t level) {
  std::ostringstream report;
  if (std::current_exception()) {
    report << "EXCEPTION:\n";
    DescribeCurrentException(report);
    report << "\n";
  }
  report << "\n";
  report << "STACK:\n" << DumpStackFancyString();

  fputs("Abnormal Termination\n", stderr);
  fflush(stderr);
  fprintf(stderr, "%s\n", report.str().c_str());
  fflush(stderr);

  // Written whatever the level: this is the report of why the process ends.
  LogMessage(__FILE__, "HandleUncaughtExceptionsAndMaybeExit", __LINE__, level).stream()
      << "Abnormal Termination \n"
      << report.str();
}

}  // namespace velmora

/*
 * Checks the exception, its text and the log line that each kind of error response leads to, and
 * the counting by error name. ErrorOf builds the response, ThrownFor passes it to
 * ThrowRpcErrorResponse and flattens whichever exception arrives into a Thrown, so one table of
 * cases can compare both exception types field by field.
 */
#include "rpc/rpc_error_response.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/exceptions.h"
#include "metrics/counter_metrics.h"
#include "rpc/error_names.h"
#include "pbrpc/RPC.pb.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"

namespace velmora {
namespace {

// Ends with a blank, as ThrowRpcErrorResponse adds "to server " directly behind it.
constexpr char kDescription[] = "20001:3 (17) ";
constexpr char kServer[] = "volume:1234@10.0.0.1:32640(P)";

// An empty message or an errno of 0 leaves that field unset, so the cases with "" exercise the
// path of a response that carries no message.
pbrpc::RPCHeader_ErrorResponse ErrorOf(pbrpc::ErrorType type, const std::string& message,
                                       int posix_errno = 0) {
  pbrpc::RPCHeader_ErrorResponse error;
  error.set_error_type(type);
  if (!message.empty()) {
    error.set_error_message(message);
  }
  if (posix_errno != 0) {
    error.set_posix_errno(static_cast<pbrpc::POSIXErrno>(posix_errno));
  }
  return error;
}

struct Thrown {
  bool posix = false;  // PosixErrorException, else ErrorResponseException
  int32_t number = 0;  // errno, or the error type
  std::string text;
};

// Exceptions of other types are not caught here and fail the test that called.
Thrown ThrownFor(const pbrpc::RPCHeader_ErrorResponse& error, const std::string& target) {
  Thrown thrown;
  try {
    ThrowRpcErrorResponse(error, target, kDescription);
  } catch (const PosixErrorException& e) {
    thrown = {true, e.posix_errno(), e.what()};
  } catch (const ErrorResponseException& e) {
    // An ErrorResponseException must not look like a POSIX error to callers that ask for its
    // errno.
    EXPECT_EQ(e.posix_errno(), ErrorResponseException::kPosixErrorNone);
    thrown = {false, e.error_type(), e.what()};
  }
  return thrown;
}

// The table covers the branches of the switch: an expected and an unexpected errno, the types with
// their own case, and two that reach the default text. Empty messages show the difference between
// "none given" and the empty text that CANCELLED keeps.
TEST(RpcErrorResponse, EachErrorTypeBecomesItsException) {
  const std::string server = kServer;
  const struct {
    pbrpc::RPCHeader_ErrorResponse error;
    Thrown expected;
    std::string log_line;  // empty: nothing logged
  } cases[] = {
      {ErrorOf(pbrpc::ERRNO, "no such file", ENOENT),
       {true, ENOENT,
        "The server " + server +
            " returned an error. Error Value: POSIX_ERROR_ENOENT Error message: no such file"},
       ""},
      {ErrorOf(pbrpc::ERRNO, "denied", EACCES),
       {true, EACCES,
        "The server " + server +
            " returned an error. Error Value: POSIX_ERROR_EACCES Error message: denied"},
       "The server " + server +
           " returned an error. Error Value: POSIX_ERROR_EACCES Error message: denied"},
      {ErrorOf(pbrpc::ERRNO, "", EEXIST),
       {true, EEXIST,
        "The server " + server +
            " returned an error. Error Value: POSIX_ERROR_EEXIST Error message: none given"},
       ""},
      {ErrorOf(pbrpc::NETWORK_ERROR, "reset"),
       {false, pbrpc::NETWORK_ERROR, "reset"},
       "The client encountered a communication error sending a request to the server: " + server +
           ". Error: reset"},
      {ErrorOf(pbrpc::IO_ERROR, ""),
       {false, pbrpc::IO_ERROR, "none given"},
       "The client encountered a communication error sending a request to the server: " + server +
           ". Error: none given"},
      {ErrorOf(pbrpc::CANCELLED, "Request cancelled by user before send"),
       {true, EINTR, "Request cancelled by user before send"},
       ""},
      {ErrorOf(pbrpc::CANCELLED, ""), {true, EINTR, ""}, ""},
      {ErrorOf(pbrpc::DEVICE_FULL, "full"),
       {true, ENOSPC, "full"},
       "Device reports not having enough resources at the server: " + server + ". Error: full"},
      {ErrorOf(pbrpc::OUT_OF_QUOTA, "quota"),
       {true, EDQUOT, "quota"},
       "Out of quota: " + server + ". Error: quota"},
      {ErrorOf(pbrpc::INVALID_ARGUMENTS, "Cannot parse message data: id"),
       {false, pbrpc::INVALID_ARGUMENTS,
        "The RPC 20001:3 (17) to server " + server +
            " returned an error: INVALID_ARGUMENTS Error: Cannot parse message data: id"},
       ""},
      {ErrorOf(pbrpc::REDIRECT, ""),
       {false, pbrpc::REDIRECT,
        "The RPC 20001:3 (17) to server " + server + " returned an error: REDIRECT Error: none given"},
       ""},
  };
  for (const auto& c : cases) {
    const std::string name = ErrorTypeName(c.error.error_type());
    // A new capture for each case, so a line logged by an earlier case cannot satisfy or spoil a
    // later one.
    ScopedLogCapture log;
    const Thrown thrown = ThrownFor(c.error, server);
    EXPECT_EQ(thrown.posix, c.expected.posix) << name;
    EXPECT_EQ(thrown.number, c.expected.number) << name;
    EXPECT_EQ(thrown.text, c.expected.text) << name;
    // The texts that ThrowRpcErrorResponse logs all contain the target, so no line with the
    // server's name means that it logged nothing, even if something unrelated was logged
    // meanwhile.
    if (c.log_line.empty()) {
      EXPECT_EQ(log.Count(server), 0) << name << ": " << JoinStrings(log.lines(), "\n");
    } else {
      EXPECT_TRUE(log.Contains(c.log_line)) << name << ": " << JoinStrings(log.lines(), "\n");
    }
  }
}

TEST(RpcErrorResponse, TheDefaultTextNamesTheServerOnlyWhenKnown) {
  const pbrpc::RPCHeader_ErrorResponse error = ErrorOf(pbrpc::ENTITY_NOT_FOUND, "gone");
  EXPECT_EQ(ThrownFor(error, "unknown").text,
            "The RPC 20001:3 (17) to server unknown returned an error: ENTITY_NOT_FOUND Error: gone");
  // Two blanks remain: the one that ends the description and the one that starts " returned".
  EXPECT_EQ(ThrownFor(error, "").text,
            "The RPC 20001:3 (17)  returned an error: ENTITY_NOT_FOUND Error: gone");
}

TEST(RpcErrorResponse, ErrorsReturnedAreCountedByName) {
  const auto* counter = MetricByName<DynamicQualifiedCounterMetric>("/rpc/rpc_error_code");
  ASSERT_NE(counter, nullptr);
  // The counter belongs to the whole process and other tests may have raised it, so the test
  // compares differences: one ENOENT adds 1, two cancellations add 2.
  const int64_t enoent_before = counter->Get("code=POSIX_ERROR_ENOENT");
  const int64_t cancelled_before = counter->Get("code=CANCELLED");
  CountRpcErrorReturned(ErrorOf(pbrpc::ERRNO, "", ENOENT));
  CountRpcErrorReturned(ErrorOf(pbrpc::CANCELLED, ""));
  CountRpcErrorReturned(ErrorOf(pbrpc::CANCELLED, ""));
  EXPECT_EQ(counter->Get("code=POSIX_ERROR_ENOENT"), enoent_before + 1);
  EXPECT_EQ(counter->Get("code=CANCELLED"), cancelled_before + 2);
}

}  // namespace
}  // namespace velmora

/*
 * Turns an RPC error into the exception its caller sees and into a count by error name.
 * ThrowRpcErrorResponse picks the exception from the error type and, for some types, logs first;
 * CountRpcErrorReturned is separate, so throwing an error does not count it. Both take names from
 * the same lookup functions, but only the exception texts fall back to digits when a name is
 * empty.
 */
#include "rpc/rpc_error_response.h"

#include <cerrno>

#include "base/exceptions.h"
#include "metrics/counter_metrics.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/error_names.h"
#include "util/logging.h"

namespace velmora {
namespace {

DynamicQualifiedCounterMetric rpc_error_code_metric("/rpc/rpc_error_code",
                                                    "All RPC errors that are returned to the caller.");

// Errors that callers expect as answers (a lookup that finds nothing, a
// retry later, ...): logging them would flood the log.
bool IsExpectedErrno(int32_t posix_errno) {
  // Membership here affects logging only: the exception is thrown either way.
  switch (posix_errno) {
    case ENOENT:
    case EAGAIN:
    case EEXIST:
    case ENOTEMPTY:
    case ENODATA:
      return true;
    default:
      return false;
  }
}

// Keeps an undeclared number visible in the text: an empty name with number 9999 gives "9999".
std::string NameOrNumber(const std::string& name, int32_t number) {
  return name.empty() ? std::to_string(number) : name;
}

}  // namespace

std::string RpcErrorCodeName(const pbrpc::RPCHeader_ErrorResponse& error) {
  return error.error_type() == pbrpc::ERRNO ? PosixErrnoName(error.posix_errno())
                                            : ErrorTypeName(error.error_type());
}

// Undeclared numbers have an empty name and so share one qualifier.
void CountRpcErrorReturned(const pbrpc::RPCHeader_ErrorResponse& error) {
  rpc_error_code_metric.IncrementBy(MakeQualifier("code", RpcErrorCodeName(error)), 1);
}

void ThrowRpcErrorResponse(const pbrpc::RPCHeader_ErrorResponse& error, const std::string& target,
                           const std::string& request_description) {
  const std::string msg = error.error_message().empty() ? "none given" : error.error_message();
  switch (error.error_type()) {
    case pbrpc::ERRNO: {
      const std::string text =
          "The server " + target + " returned an error. Error Value: " +
          NameOrNumber(PosixErrnoName(error.posix_errno()), error.posix_errno()) +
          " Error message: " + msg;
      if (!IsExpectedErrno(error.posix_errno())) {
        LOG(INFO) << text;
      }
      throw PosixErrorException(text, error.posix_errno());
    }
    case pbrpc::NETWORK_ERROR:
    case pbrpc::IO_ERROR:
      LOG(WARNING) << "The client encountered a communication error sending a request to the "
                      "server: "
                   << target << ". Error: " << msg;
      // The exception carries the message alone; the server is named only in the log line.
      throw ErrorResponseException(msg, error.error_type());
    case pbrpc::CANCELLED:
      // Takes the raw message, not msg, so an empty one stays empty instead of reading "none
      // given".
      throw PosixErrorException(error.error_message(), EINTR);
    case pbrpc::DEVICE_FULL:
      LOG(WARNING) << "Device reports not having enough resources at the server: " << target
                   << ". Error: " << msg;
      throw PosixErrorException(msg, ENOSPC);
    case pbrpc::OUT_OF_QUOTA:
      LOG(WARNING) << "Out of quota: " << target << ". Error: " << msg;
      throw PosixErrorException(msg, EDQUOT);
    default:
      break;
  }
  std::string text = "The RPC " + request_description;
  // An empty target drops the server part.
  if (!target.empty()) {
    text += "to server " + target;
  }
  text += " returned an error: " +
          NameOrNumber(ErrorTypeName(error.error_type()), error.error_type()) + " Error: " + msg;
  throw ErrorResponseException(text, error.error_type());
}

}  // namespace velmora

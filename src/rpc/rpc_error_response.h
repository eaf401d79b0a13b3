#pragma once

// How an error response reaches the caller of an RPC: the exception it
// becomes, and the count of errors returned to callers.  The error may be a
// server's or one the client made itself (cancellation, an unresolvable
// target, an unparsable response); both look the same here.
//
// Thread safety: free functions without state of their own; the counter is
// a process-wide metric.

#include <string>

namespace velmora {

namespace pbrpc {
class RPCHeader_ErrorResponse;
}  // namespace pbrpc

// The qualifier value of an error in "/rpc/rpc_error_code": the error type's
// schema name or, for ERRNO, the errno's; empty for an undeclared number.
std::string RpcErrorCodeName(const pbrpc::RPCHeader_ErrorResponse& error);

// Counts one error returned to a caller in "/rpc/rpc_error_code", qualified
// "code=" + RpcErrorCodeName.
void CountRpcErrorReturned(const pbrpc::RPCHeader_ErrorResponse& error);

// Throws what the caller sees for `error`:
//   ERRNO         PosixErrorException with the server's errno (logged at Info
//                 unless it is an expected one: ENOENT, EAGAIN, EEXIST,
//                 ENOTEMPTY, ENODATA)
//   NETWORK_ERROR, IO_ERROR
//                 ErrorResponseException (Warning)
//   CANCELLED     PosixErrorException EINTR
//   DEVICE_FULL   PosixErrorException ENOSPC (Warning)
//   OUT_OF_QUOTA  PosixErrorException EDQUOT (Warning)
//   other         ErrorResponseException naming the request and the server
// `target` is the text of the last attempt's target ("unknown" when none had
// one); `request_description` ends with a blank.
[[noreturn]] void ThrowRpcErrorResponse(const pbrpc::RPCHeader_ErrorResponse& error,
                                        const std::string& target,
                                        const std::string& request_description);

}  // namespace velmora

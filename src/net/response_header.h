#pragma once

// The checks every client connection makes on a received response before it
// hands the response to a request (TCP and TLS connections of both network
// clients, and the RDMA queue pairs), with the texts the failures carry.
//
// A response record has a header section and a message section; each begins
// with a 6-byte checksum record (field 666, fixed32) holding the CRC-32C of
// the rest of its section.  The header's own field 666 is that checksum, so
// parsing the whole header section as an RPCHeader yields it.
//
// Thread safety: pure functions; the checksum counter is a process-wide
// metric.

#include <string>
#include <string_view>

namespace velmora {
class BufferView;
}  // namespace velmora

namespace velmora::pbrpc {
class RPCHeader;
class RPCHeader_ErrorResponse;
}  // namespace velmora::pbrpc

namespace velmora::rpc {

// Parses `header_section` into `header` and checks both sections' checksums.
// Returns 0 when the response is accepted; otherwise the pbrpc::ErrorType of
// the failure (NETWORK_ERROR for a header that does not parse,
// RPC_CHECKSUM_ERROR for a missing or wrong checksum, which also counts in
// "/rpc_client/rpc_checksum_error") with `error_text` naming `host`.  Every
// failure means the stream can no longer be trusted: the caller closes or
// resets its connection.  An empty message section needs no checksum.
int32_t ParseResponseHeader(const BufferView& header_section, const BufferView& message_section,
                            std::string_view host, pbrpc::RPCHeader* header,
                            std::string* error_text);

// How an accepted response ends its request.
enum class ResponseOutcome {
  // The server accepted the call; the final response follows.
  kInterim,
  kSuccess,
  // The request fails with the error response ResponseError returns.
  kError,
};

// Interim first, then an error response, then success.  A response marked
// RPC_RESPONSE_ERROR that carries no error response is an error, never a
// success.
ResponseOutcome ClassifyResponse(const pbrpc::RPCHeader& header);

// The error a kError response hands its request: the header's own error
// response, or, for an error response without one, a stand-in of type
// INTERNAL_SERVER_ERROR written into `stand_in` (which the result then points
// to) with a text naming `host`.
const pbrpc::RPCHeader_ErrorResponse& ResponseError(const pbrpc::RPCHeader& header,
                                                    std::string_view host,
                                                    pbrpc::RPCHeader_ErrorResponse* stand_in);

}  // namespace velmora::rpc

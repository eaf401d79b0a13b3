// The checks of a received response's header and message sections: any
// bytes give either acceptance or an error type with a text naming the peer;
// an accepted header carries the checksum of its section and reads as the
// generated parser reads it (plain headers are read without it), and an
// accepted message section opens with a checksum record of its payload.

#include <cstdint>
#include <cstring>
#include <string>

#include "base/crc.h"
#include "fuzz/fuzz_target.h"
#include "net/buffer_pool.h"
#include "net/buffer_view.h"
#include "net/response_header.h"
#include "pbrpc/RPC.pb.h"

namespace {

// Views over the input itself, outside any pool: the pool's lock-free free
// stacks hide their pointers in tagged words, which the leak check of the
// fuzzer takes for leaks.  The checks only read the bytes.
velmora::BufferView ResponseFuzzView(const uint8_t* data, size_t size) {
  if (size == 0) {
    return velmora::BufferView();
  }
  return velmora::WrapUnpooled(reinterpret_cast<char*>(const_cast<uint8_t*>(data)),
                               static_cast<int64_t>(size));
}

}  // namespace

VELMORA_FUZZ_TARGET(response_header) {
  if (size < 1) {
    return 0;
  }
  // The first byte splits the rest into the header and the message section.
  const size_t header_size = std::min<size_t>(data[0], size - 1);
  const velmora::BufferView header_section = ResponseFuzzView(data + 1, header_size);
  const velmora::BufferView message_section =
      ResponseFuzzView(data + 1 + header_size, size - 1 - header_size);
  velmora::pbrpc::RPCHeader header;
  std::string text;
  const int32_t result =
      velmora::rpc::ParseResponseHeader(header_section, message_section, "fuzz-peer", &header, &text);
  if (result != 0) {
    VELMORA_FUZZ_CHECK(response_header,
                       (result == velmora::pbrpc::NETWORK_ERROR ||
                        result == velmora::pbrpc::RPC_CHECKSUM_ERROR) &&
                           text.find("'fuzz-peer'") != std::string::npos,
                       text);
    return 0;
  }
  VELMORA_FUZZ_CHECK(response_header, header.has_crc_iscsi() && header_section.size() >= 6,
                     "accepted header without checksum");
  VELMORA_FUZZ_CHECK(response_header,
                     velmora::ComputeCrc32c(header_section.get() + 6,
                                            static_cast<int32_t>(header_section.size() - 6)) ==
                         header.crc_iscsi(),
                     "accepted header with a wrong checksum");
  velmora::pbrpc::RPCHeader generated;
  VELMORA_FUZZ_CHECK(response_header,
                     generated.ParseFromArray(header_section.get(), static_cast<int>(header_section.size())) &&
                         generated.SerializeAsString() == header.SerializeAsString(),
                     "accepted header reads otherwise through the generated parser");
  if (!message_section.empty()) {
    VELMORA_FUZZ_CHECK(response_header, message_section.size() >= 6,
                       "accepted message section without checksum record");
    velmora::pbrpc::RPCHeaderChecksum record;
    VELMORA_FUZZ_CHECK(response_header,
                       record.ParseFromArray(message_section.get(), 6) && record.has_crc_iscsi() &&
                           record.crc_iscsi() ==
                               velmora::ComputeCrc32c(message_section.get() + 6,
                                                      static_cast<int32_t>(message_section.size() - 6)),
                       "accepted message section whose checksum record the generated parser reads otherwise");
  }
  velmora::pbrpc::RPCHeader_ErrorResponse stand_in;
  if (velmora::rpc::ClassifyResponse(header) == velmora::rpc::ResponseOutcome::kError) {
    VELMORA_FUZZ_CHECK(response_header,
                       velmora::rpc::ResponseError(header, "fuzz-peer", &stand_in).has_error_type(),
                       "error outcome without an error type");
  }
  return 0;
}

#include "net/client_request_data.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>

#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "base/crc.h"
#include "base/siphash.h"
#include "base/thread_annotations.h"
#include "net/global_buffer_pool.h"
#include "net/record_marker.h"
#include "rpc/message_printer.h"
#include "threads/memory_bandwidth_monitor.h"
#include "threads/mutex.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora::rpc {

namespace {

// An RPCHeaderChecksum on the wire: field 666 as fixed32.
constexpr int64_t kChecksumSize = 6;
constexpr uint8_t kChecksumTag[2] = {0xD5, 0x29};
constexpr size_t kSignatureSize = 8;
// Headers are far smaller; larger ones are signed from the heap.
constexpr size_t kSigningStackBytes = 2048;
// The header's scratch: larger headers take the encoder's two passes.
constexpr size_t kOnePassHeaderRoom = 512;

void WriteChecksumField(uint32_t crc, char* out) {
  out[0] = static_cast<char>(kChecksumTag[0]);
  out[1] = static_cast<char>(kChecksumTag[1]);
  for (int i = 0; i < 4; ++i) {
    out[2 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  }
}

// Serializes `message` (whose size was just computed) into exactly `size`
// bytes at `out`.  The generated serializer is called over a stream on the
// flat array, as SerializeWithCachedSizesToArray does, without asking the
// message again for the size just computed.
bool SerializeWithKnownSize(const google::protobuf::Message& message, int64_t size, char* out) {
  auto* begin = reinterpret_cast<uint8_t*>(out);
  google::protobuf::io::EpsCopyOutputStream stream(
      begin, static_cast<int>(size),
      google::protobuf::io::CodedOutputStream::IsDefaultSerializationDeterministic());
  return message._InternalSerialize(begin, &stream) == begin + size;
}

// `encode_by_hand`: the header is one RequestHeaderEncoder covers.
bool FrameRpcMessage(const pbrpc::RPCHeader& header, bool encode_by_hand,
                     const google::protobuf::Message& message, uint32_t data_len, BufferView* out);
// The same with the header already encoded: `hs` bytes at `header`.
bool FrameEncodedHeader(const uint8_t* header, int64_t hs, const google::protobuf::Message& message,
                        uint32_t data_len, BufferView* out);

// Encodes a request's RPC header in a single pass into a scratch (most
// headers), or in one pass over sizes and one over bytes straight into the
// frame (headers with texts too long for the scratch), exactly as the
// generated code would (fields in number order, each only
// when present), without the generated code's per-message size caching,
// nested output-stream checks and out-of-line repeated-field accessors,
// which cost more than the bytes themselves for a header this small.
// Headers it does not cover (a response's error, an interim flag, a
// checksum field, unknown fields anywhere) are left to the generated code.
class RequestHeaderEncoder {
 public:
  using CodedOut = google::protobuf::io::CodedOutputStream;

  // False when the header is not one it covers.
  static bool Covers(const pbrpc::RPCHeader& header) {
    if (header.has_error_response() || header.has_interim_response() || header.has_crc_iscsi() ||
        !header.unknown_fields().empty()) {
      return false;
    }
    if (header.has_request_header()) {
      const auto& request = header.request_header();
      if (!request.unknown_fields().empty()) return false;
      if (request.has_delegation_credentials() &&
          !request.delegation_credentials().unknown_fields().empty()) {
        return false;
      }
    }
    return !header.has_request_header_signature() ||
           header.request_header_signature().unknown_fields().empty();
  }

  explicit RequestHeaderEncoder(const pbrpc::RPCHeader& header) : header_(header) {
    if (header.has_call_id()) size_ += 1 + 4;
    if (header.has_message_type()) size_ += 1 + EnumSize(header.message_type());
    if (header.has_request_header()) {
      request_size_ = RequestSize(header.request_header());
      size_ += 1 + CodedOut::VarintSize32(request_size_) + request_size_;
    }
    if (header.has_request_header_signature()) {
      signature_size_ = SignatureSize(header.request_header_signature());
      size_ += 1 + CodedOut::VarintSize32(signature_size_) + signature_size_;
    }
  }

  int64_t size() const { return size_; }

  // The same bytes in a single pass, for headers whose texts fit `room`:
  // each nested message's length is written after its content, which moves
  // up in the rare case that the length takes more than one byte.  Null
  // when the header does not fit; the two passes above then frame it.
  static uint8_t* WriteInOnePass(const pbrpc::RPCHeader& header, uint8_t* out,
                                 const uint8_t* limit) {
    if (limit - out < kAllButTexts) return nullptr;
    if (header.has_call_id()) out = Fixed32(0x0D, header.call_id(), out);
    if (header.has_message_type()) out = Enum(0x10, header.message_type(), out);
    if (header.has_request_header()) {
      const auto& request = header.request_header();
      uint8_t* const request_begin = BeginNested(0x1A, out);
      out = request_begin;
      if (request.has_interface_id()) out = Fixed32(0x0D, request.interface_id(), out);
      if (request.has_proc_id()) out = Fixed32(0x15, request.proc_id(), out);
      if (request.has_delegation_credentials()) {
        const auto& credentials = request.delegation_credentials();
        uint8_t* const credentials_begin = BeginNested(0x1A, out);
        out = credentials_begin;
        if (credentials.has_username()) {
          out = CheckedString(0x0A, credentials.username(), out, limit);
        }
        for (const std::string& group : credentials.groups()) {
          if (out != nullptr) out = CheckedString(0x12, group, out, limit);
        }
        if (out != nullptr && credentials.has_tenant_domain()) {
          out = CheckedString(0x1A, credentials.tenant_domain(), out, limit);
        }
        if (out != nullptr && credentials.has_role()) {
          out = CheckedString(0x22, credentials.role(), out, limit);
        }
        if (out != nullptr && credentials.has_obsolete_volume_uuid()) {
          out = CheckedString(0x2A, credentials.obsolete_volume_uuid(), out, limit);
        }
        if (out != nullptr && credentials.has_ip_address()) {
          out = CheckedString(0x32, credentials.ip_address(), out, limit);
        }
        if (out != nullptr && credentials.has_access_key_id()) {
          out = CheckedString(0x3A, credentials.access_key_id(), out, limit);
        }
        if (out == nullptr) return nullptr;
        out = EndNested(credentials_begin, out);
      }
      if (request.has_rpc_target()) {
        out = CheckedString(0x22, request.rpc_target(), out, limit);
        if (out == nullptr) return nullptr;
      }
      if (request.has_trace_call()) {
        *out++ = 0x28;
        *out++ = request.trace_call() ? 1 : 0;
      }
      if (request.has_shard_id()) out = Int64(0x30, request.shard_id(), out);
      if (request.has_estimated_response_data_size_bytes()) {
        out = Int64(0x38, request.estimated_response_data_size_bytes(), out);
      }
      if (request.has_priority()) out = Enum(0x40, request.priority(), out);
      if (request.has_timestamp_s()) out = Int64(0x50, request.timestamp_s(), out);
      if (request.has_request_id()) out = Int64(0x58, request.request_id(), out);
      out = EndNested(request_begin, out);
    }
    if (header.has_request_header_signature()) {
      const auto& signature = header.request_header_signature();
      uint8_t* const signature_begin = BeginNested(0x32, out);
      out = signature_begin;
      if (signature.has_signature()) {
        out = CheckedString(0x0A, signature.signature(), out, limit);
        if (out == nullptr) return nullptr;
      }
      if (signature.has_signature_type()) out = Enum(0x10, signature.signature_type(), out);
      out = EndNested(signature_begin, out);
    }
    return out;
  }

  // Writes size() bytes at `out`; returns their end.
  uint8_t* Write(uint8_t* out) const {
    if (header_.has_call_id()) out = Fixed32(0x0D, header_.call_id(), out);
    if (header_.has_message_type()) out = Enum(0x10, header_.message_type(), out);
    if (header_.has_request_header()) {
      out = Length(0x1A, request_size_, out);
      out = WriteRequest(header_.request_header(), out);
    }
    if (header_.has_request_header_signature()) {
      const auto& signature = header_.request_header_signature();
      out = Length(0x32, signature_size_, out);
      if (signature.has_signature()) out = String(0x0A, signature.signature(), out);
      if (signature.has_signature_type()) out = Enum(0x10, signature.signature_type(), out);
    }
    return out;
  }

 private:
  static size_t EnumSize(int value) { return CodedOut::VarintSize32SignExtended(value); }
  static size_t StringSize(const std::string& value) {
    return 1 + CodedOut::VarintSize32(static_cast<uint32_t>(value.size())) + value.size();
  }
  static size_t Int64Size(int64_t value) {
    return 1 + CodedOut::VarintSize64(static_cast<uint64_t>(value));
  }

  // Varints written inline: the stream's writers are calls, and most
  // values here take one or two bytes.
  template <typename Unsigned>
  __attribute__((always_inline)) static uint8_t* Varint(Unsigned value, uint8_t* out) {
    while (value >= 0x80) {
      *out++ = static_cast<uint8_t>(value | 0x80);
      value >>= 7;
    }
    *out++ = static_cast<uint8_t>(value);
    return out;
  }
  static uint8_t* Fixed32(uint8_t tag, uint32_t value, uint8_t* out) {
    *out++ = tag;
    return CodedOut::WriteLittleEndian32ToArray(value, out);
  }
  // Negative values go on the wire sign-extended to 64 bits.
  static uint8_t* Enum(uint8_t tag, int value, uint8_t* out) {
    *out++ = tag;
    return Varint(static_cast<uint64_t>(static_cast<int64_t>(value)), out);
  }
  static uint8_t* Int64(uint8_t tag, int64_t value, uint8_t* out) {
    *out++ = tag;
    return Varint(static_cast<uint64_t>(value), out);
  }
  static uint8_t* Length(uint8_t tag, uint32_t length, uint8_t* out) {
    *out++ = tag;
    return Varint(length, out);
  }
  // Header texts are short: copied inline rather than through a call.
  __attribute__((always_inline)) static uint8_t* String(uint8_t tag, const std::string& value,
                                                        uint8_t* out) {
    const size_t size = value.size();
    out = Length(tag, static_cast<uint32_t>(size), out);
    const char* from = value.data();
    if (size >= 8 && size <= 16) {
      // Two overlapping words.
      memcpy(out, from, 8);
      memcpy(out + size - 8, from + size - 8, 8);
    } else if (size >= 4 && size < 8) {
      memcpy(out, from, 4);
      memcpy(out + size - 4, from + size - 4, 4);
    } else {
      memcpy(out, from, size);
    }
    return out + size;
  }

  // Every field but the texts together takes at most this much (about
  // 100 bytes), the moves of nested content included: the single pass
  // checks it once at its start and, before each text, again with the
  // text's size.
  static constexpr ptrdiff_t kAllButTexts = 160;

  // A nested message's tag and one byte for its length; returns where its
  // content starts.
  static uint8_t* BeginNested(uint8_t tag, uint8_t* out) {
    *out = tag;
    return out + 2;
  }
  // Writes the length of the content [begin, end) in front of it, moving
  // the content up when the length takes more than one byte; returns the
  // content's end.
  static uint8_t* EndNested(uint8_t* begin, uint8_t* end) {
    const auto length = static_cast<uint32_t>(end - begin);
    if (length < 0x80) [[likely]] {
      begin[-1] = static_cast<uint8_t>(length);
      return end;
    }
    const size_t more = CodedOut::VarintSize32(length) - 1;
    memmove(begin + more, begin, length);
    Varint(length, begin - 1);
    return end + more;
  }
  // A text with the room for it and for every field but the texts checked:
  // null when it does not fit.
  __attribute__((always_inline)) static uint8_t* CheckedString(uint8_t tag,
                                                               const std::string& value,
                                                               uint8_t* out, const uint8_t* limit) {
    if (limit - out < static_cast<ptrdiff_t>(value.size()) + kAllButTexts) [[unlikely]] {
      return nullptr;
    }
    return String(tag, value, out);
  }

  static uint32_t CredentialsSize(const pbrpc::UserCredentials& credentials) {
    size_t size = 0;
    if (credentials.has_username()) size += StringSize(credentials.username());
    for (const std::string& group : credentials.groups()) size += StringSize(group);
    if (credentials.has_tenant_domain()) size += StringSize(credentials.tenant_domain());
    if (credentials.has_role()) size += StringSize(credentials.role());
    if (credentials.has_obsolete_volume_uuid()) size += StringSize(credentials.obsolete_volume_uuid());
    if (credentials.has_ip_address()) size += StringSize(credentials.ip_address());
    if (credentials.has_access_key_id()) size += StringSize(credentials.access_key_id());
    return static_cast<uint32_t>(size);
  }

  static uint8_t* WriteCredentials(const pbrpc::UserCredentials& credentials, uint8_t* out) {
    if (credentials.has_username()) out = String(0x0A, credentials.username(), out);
    for (const std::string& group : credentials.groups()) out = String(0x12, group, out);
    if (credentials.has_tenant_domain()) out = String(0x1A, credentials.tenant_domain(), out);
    if (credentials.has_role()) out = String(0x22, credentials.role(), out);
    if (credentials.has_obsolete_volume_uuid()) {
      out = String(0x2A, credentials.obsolete_volume_uuid(), out);
    }
    if (credentials.has_ip_address()) out = String(0x32, credentials.ip_address(), out);
    if (credentials.has_access_key_id()) out = String(0x3A, credentials.access_key_id(), out);
    return out;
  }

  uint32_t RequestSize(const pbrpc::RPCHeader_RequestHeader& request) {
    size_t size = 0;
    if (request.has_interface_id()) size += 1 + 4;
    if (request.has_proc_id()) size += 1 + 4;
    if (request.has_delegation_credentials()) {
      credentials_size_ = CredentialsSize(request.delegation_credentials());
      size += 1 + CodedOut::VarintSize32(credentials_size_) + credentials_size_;
    }
    if (request.has_rpc_target()) size += StringSize(request.rpc_target());
    if (request.has_trace_call()) size += 1 + 1;
    if (request.has_shard_id()) size += Int64Size(request.shard_id());
    if (request.has_estimated_response_data_size_bytes()) {
      size += Int64Size(request.estimated_response_data_size_bytes());
    }
    if (request.has_priority()) size += 1 + EnumSize(request.priority());
    if (request.has_timestamp_s()) size += Int64Size(request.timestamp_s());
    if (request.has_request_id()) size += Int64Size(request.request_id());
    return static_cast<uint32_t>(size);
  }

  uint8_t* WriteRequest(const pbrpc::RPCHeader_RequestHeader& request, uint8_t* out) const {
    if (request.has_interface_id()) out = Fixed32(0x0D, request.interface_id(), out);
    if (request.has_proc_id()) out = Fixed32(0x15, request.proc_id(), out);
    if (request.has_delegation_credentials()) {
      out = Length(0x1A, credentials_size_, out);
      out = WriteCredentials(request.delegation_credentials(), out);
    }
    if (request.has_rpc_target()) out = String(0x22, request.rpc_target(), out);
    if (request.has_trace_call()) {
      *out++ = 0x28;
      *out++ = request.trace_call() ? 1 : 0;
    }
    if (request.has_shard_id()) out = Int64(0x30, request.shard_id(), out);
    if (request.has_estimated_response_data_size_bytes()) {
      out = Int64(0x38, request.estimated_response_data_size_bytes(), out);
    }
    // An int32 goes on the wire sign-extended, as an enum does.
    if (request.has_priority()) out = Enum(0x40, request.priority(), out);
    if (request.has_timestamp_s()) out = Int64(0x50, request.timestamp_s(), out);
    if (request.has_request_id()) out = Int64(0x58, request.request_id(), out);
    return out;
  }

  static uint32_t SignatureSize(const pbrpc::MessageSignature& signature) {
    size_t size = 0;
    if (signature.has_signature()) size += StringSize(signature.signature());
    if (signature.has_signature_type()) size += 1 + EnumSize(signature.signature_type());
    return static_cast<uint32_t>(size);
  }

  const pbrpc::RPCHeader& header_;
  int64_t size_ = 0;
  uint32_t request_size_ = 0;
  uint32_t credentials_size_ = 0;
  uint32_t signature_size_ = 0;
};

}  // namespace

namespace {

// Whether `a` and `b` serialize to the same bytes: every field with its
// presence, and no unknown fields.  A field added to UserCredentials must
// be compared here (and encoded by RequestHeaderEncoder); the tests check
// the count.
bool SameCredentials(const pbrpc::UserCredentials& a, const pbrpc::UserCredentials& b) {
  const auto same_text = [](bool has_a, const std::string& text_a, bool has_b,
                            const std::string& text_b) {
    return has_a == has_b && text_a == text_b;
  };
  if (!a.unknown_fields().empty() || !b.unknown_fields().empty()) return false;
  if (!same_text(a.has_username(), a.username(), b.has_username(), b.username()) ||
      !same_text(a.has_tenant_domain(), a.tenant_domain(), b.has_tenant_domain(),
                 b.tenant_domain()) ||
      !same_text(a.has_role(), a.role(), b.has_role(), b.role()) ||
      !same_text(a.has_obsolete_volume_uuid(), a.obsolete_volume_uuid(),
                 b.has_obsolete_volume_uuid(), b.obsolete_volume_uuid()) ||
      !same_text(a.has_ip_address(), a.ip_address(), b.has_ip_address(), b.ip_address()) ||
      !same_text(a.has_access_key_id(), a.access_key_id(), b.has_access_key_id(),
                 b.access_key_id())) {
    return false;
  }
  const int groups = a.groups_size();
  if (groups != b.groups_size()) return false;
  for (int i = 0; i < groups; ++i) {
    if (a.groups(i) != b.groups(i)) return false;
  }
  return true;
}

}  // namespace

namespace {

// A thread's spare objects (ClientRequestData::Recycle), made at its first
// recycle and released when the thread ends; a thread that ends keeps none
// (plain thread-locals, readable while it ends).  Every thread's list is
// also known to a process-wide set, so that what a thread keeps stays
// reachable when the thread is not there to end (a forked child).
constexpr size_t kSpareRequestData = 4;
struct SpareRequestData {
  std::shared_ptr<ClientRequestData> spares[kSpareRequestData];
  size_t count = 0;
};
thread_local SpareRequestData* thread_spare_data = nullptr;
thread_local bool thread_spare_data_gone = false;

struct SpareLists {
  Mutex mutex;
  std::set<SpareRequestData*> lists GUARDED_BY(mutex);
};
// Never destroyed: threads may end after static destruction began.
SpareLists* AllSpareLists() {
  static SpareLists* const lists = new SpareLists();
  return lists;
}

SpareRequestData* ThreadSpareData() {
  if (thread_spare_data == nullptr && !thread_spare_data_gone) {
    struct Owner {
      ~Owner() {
        SpareRequestData* const spares = thread_spare_data;
        thread_spare_data = nullptr;
        thread_spare_data_gone = true;
        {
          SpareLists* const all = AllSpareLists();
          MutexLock lock(&all->mutex);
          all->lists.erase(spares);
        }
        delete spares;
      }
    };
    thread_local Owner owner;
    auto* spares = new SpareRequestData();
    {
      SpareLists* const all = AllSpareLists();
      MutexLock lock(&all->mutex);
      all->lists.insert(spares);
    }
    thread_spare_data = spares;
  }
  return thread_spare_data;
}

}  // namespace

std::shared_ptr<ClientRequestData> ClientRequestData::Make(
    uint32_t interface_id, uint32_t proc_id, uint32_t call_id, uint64_t request_id,
    const pbrpc::UserCredentials* delegation_credentials,
    const google::protobuf::Message* request_message, const std::vector<BufferView>& data,
    int32_t priority, bool trace_call, uint32_t estimated_response_data_size) {
  SpareRequestData* const spares = thread_spare_data;
  if (spares != nullptr && spares->count > 0) {
    std::shared_ptr<ClientRequestData> reused = std::move(spares->spares[--spares->count]);
    reused->Initialize(interface_id, proc_id, call_id, request_id, delegation_credentials,
                       request_message, data, priority, trace_call,
                       estimated_response_data_size);
    return reused;
  }
  return std::make_shared<ClientRequestData>(interface_id, proc_id, call_id, request_id,
                                             delegation_credentials, request_message,
                                             data, priority, trace_call,
                                             estimated_response_data_size);
}

void ClientRequestData::Recycle(std::shared_ptr<ClientRequestData> data) {
  // Another holder (the status page) may still read it; an arena that took
  // more blocks would keep their memory for good.
  if (data == nullptr || data.use_count() != 1 ||
      data->arena_.SpaceAllocated() > sizeof(data->arena_block_)) {
    return;
  }
  SpareRequestData* const spares = ThreadSpareData();
  if (spares == nullptr || spares->count == kSpareRequestData) return;
  data->ReleaseBuffers();
  data->request_message_ = nullptr;
  spares->spares[spares->count++] = std::move(data);
}

ClientRequestData::ClientRequestData(uint32_t interface_id, uint32_t proc_id, uint32_t call_id,
                                     uint64_t request_id,
                                     const pbrpc::UserCredentials* delegation_credentials,
                                     const google::protobuf::Message* request_message,
                                     const std::vector<BufferView>& data, int32_t priority,
                                     bool trace_call, uint32_t estimated_response_data_size)
    : request_message_(request_message),
      arena_(arena_block_, sizeof(arena_block_)),
      send_header_(*google::protobuf::Arena::CreateMessage<pbrpc::RPCHeader>(&arena_)) {
  Initialize(interface_id, proc_id, call_id, request_id, delegation_credentials, request_message,
             data, priority, trace_call, estimated_response_data_size);
}

void ClientRequestData::Initialize(uint32_t interface_id, uint32_t proc_id, uint32_t call_id,
                                   uint64_t request_id,
                                   const pbrpc::UserCredentials* delegation_credentials,
                                   const google::protobuf::Message* request_message,
                                   const std::vector<BufferView>& data, int32_t priority,
                                   bool trace_call, uint32_t estimated_response_data_size) {
  request_message_ = request_message;
  // Into the room a recycled object's last views left (ReleaseBuffers
  // keeps it).
  data_.assign(data.begin(), data.end());
  data_size_ = 0;
  for (const BufferView& view : data_) {
    data_size_ += view.size();
  }
  serialized_header_.Clear();
  encoded_header_size_ = 0;
  // A thread's calls mostly carry the same credentials: a recycled header
  // that has them keeps its copy, which the clearing below leaves alone.
  pbrpc::UserCredentials* kept_credentials = nullptr;
  if (delegation_credentials != nullptr && !credentials_have_unknown_fields_ &&
      send_header_.request_header().has_delegation_credentials() &&
      SameCredentials(*delegation_credentials,
                      send_header_.request_header().delegation_credentials())) {
    kept_credentials =
        send_header_.mutable_request_header()->unsafe_arena_release_delegation_credentials();
  }
  credentials_have_unknown_fields_ = false;
  // A recycled header keeps its parts and texts' storage: cleared, it
  // serializes as a new one.
  send_header_.Clear();
  send_header_.set_call_id(call_id);
  send_header_.set_message_type(pbrpc::RPC_REQUEST);
  auto* request_header = send_header_.mutable_request_header();
  request_header->set_interface_id(interface_id);
  request_header->set_proc_id(proc_id);
  request_header->set_request_id(static_cast<int64_t>(request_id));
  request_header->set_priority(priority);
  if (kept_credentials != nullptr) {
    request_header->unsafe_arena_set_allocated_delegation_credentials(kept_credentials);
  } else if (delegation_credentials != nullptr) {
    *request_header->mutable_delegation_credentials() = *delegation_credentials;
    credentials_have_unknown_fields_ = !delegation_credentials->unknown_fields().empty();
  }
  if (trace_call) {
    request_header->set_trace_call(true);
  }
  if (estimated_response_data_size != 0) {
    request_header->set_estimated_response_data_size_bytes(estimated_response_data_size);
  }
}

void ClientRequestData::SetRpcTarget(const std::string& rpc_target) {
  // Every attempt names its target, most often the last one's: the encoded
  // header stays as long as the target does (an empty one set is still a
  // field on the wire).
  const pbrpc::RPCHeader_RequestHeader& request = send_header_.request_header();
  if (request.has_rpc_target() && request.rpc_target() == rpc_target) return;
  send_header_.mutable_request_header()->set_rpc_target(rpc_target);
  encoded_header_size_ = 0;
}

void ClientRequestData::SetCallId(uint32_t call_id) {
  send_header_.set_call_id(call_id);
  // The call id is the header's first field, a fixed32 behind its tag: a
  // retry's id takes the same four bytes.
  if (encoded_header_size_ != 0) {
    google::protobuf::io::CodedOutputStream::WriteLittleEndian32ToArray(call_id,
                                                                        encoded_header_ + 1);
  }
  ClearSerialized();
}

void ClientRequestData::SignWithAccessKey(const std::string& access_key_id,
                                          const std::string& access_key_secret) {
  CHECK(serialized_header_.get() == nullptr);
  CHECK(send_header_.request_header().has_delegation_credentials());
  CHECK(access_key_secret.size() == 16) << access_key_secret.size() << " bytes";
  encoded_header_size_ = 0;
  auto* request_header = send_header_.mutable_request_header();
  request_header->mutable_delegation_credentials()->set_access_key_id(access_key_id);
  request_header->set_timestamp_s(GetClock()->GetSystemCoarseTimeS());
  // The signature covers the header as it will be sent, without itself.
  send_header_.clear_request_header_signature();
  send_header_.clear_crc_iscsi();

  const size_t size = send_header_.ByteSizeLong();
  char stack_bytes[kSigningStackBytes];
  std::unique_ptr<char[]> heap_bytes;
  char* bytes = stack_bytes;
  if (size > sizeof(stack_bytes)) {
    heap_bytes = std::make_unique<char[]>(size);
    bytes = heap_bytes.get();
  }
  CHECK(SerializeWithKnownSize(send_header_, static_cast<int64_t>(size), bytes));
  uint8_t signature[kSignatureSize];
  siphash(bytes, size, access_key_secret.data(), signature, sizeof(signature));

  auto* header_signature = send_header_.mutable_request_header_signature();
  header_signature->set_signature(signature, sizeof(signature));
  header_signature->set_signature_type(pbrpc::MessageSignature::SIPHASH_16);
}

bool ClientRequestData::SerializeToInternalBuffer() {
  // Only what an attempt after the first needs inline; the rest (and the
  // fatal message's frame) out of line.
  if (!request_message_->IsInitialized()) [[unlikely]] {
    CheckRequestMessage();
  }
  if (serialized_header_.get() != nullptr) {
    return true;
  }
  if (encoded_header_size_ != 0 && data_size_ <= std::numeric_limits<uint32_t>::max()) [[likely]] {
    return FrameEncodedHeader(encoded_header_, encoded_header_size_, *request_message_,
                              static_cast<uint32_t>(data_size_), &serialized_header_);
  }
  return SerializeWithNewHeader();
}

void ClientRequestData::CheckRequestMessage() const { CHECK(request_message_->IsInitialized()); }

bool ClientRequestData::SerializeWithNewHeader() {
  // The marker carries the data length in 32 bits: a wrapped length would
  // make the server read the wrong number of bytes and lose the stream.
  if (data_size_ > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "Cannot send " << GetCallDescription() << ": its " << data_size_
               << " bytes of data do not fit into one request (at most "
               << std::numeric_limits<uint32_t>::max() << " bytes)";
    return false;
  }
  // Built here field by field, the header has unknown fields only where the
  // caller's credentials brought some.  Encoded once for the attempts that
  // follow, unless it is too large to keep.
  if (encoded_header_size_ == 0 && !credentials_have_unknown_fields_) {
    const uint8_t* const end = RequestHeaderEncoder::WriteInOnePass(
        send_header_, encoded_header_, encoded_header_ + sizeof(encoded_header_));
    // A header always starts with its call id (SetCallId rewrites it).
    if (end != nullptr && encoded_header_[0] == 0x0D) {
      encoded_header_size_ = static_cast<int32_t>(end - encoded_header_);
    }
  }
  if (encoded_header_size_ != 0) [[likely]] {
    return FrameEncodedHeader(encoded_header_, encoded_header_size_, *request_message_,
                              static_cast<uint32_t>(data_size_), &serialized_header_);
  }
  return FrameRpcMessage(send_header_, !credentials_have_unknown_fields_, *request_message_,
                         static_cast<uint32_t>(data_size_), &serialized_header_);
}

void ClientRequestData::ClearSerialized() { serialized_header_.Clear(); }

void ClientRequestData::ReleaseBuffers() {
  data_.clear();
  data_size_ = 0;
  ClearSerialized();
}

SendBuffers ClientRequestData::GetSendBuffers() const {
  SendBuffers buffers;
  // Two views fit inside: most calls reserve nothing.
  if (data_.size() > 1) buffers.reserve(1 + data_.size());
  buffers.emplace_back(serialized_header_);
  for (const BufferView& view : data_) buffers.emplace_back(view);
  return buffers;
}

SendBuffers ClientRequestData::TakeSendBuffers() {
  SendBuffers buffers;
  // Most calls carry no data, or one view.
  if (data_.empty()) [[likely]] {
    buffers.emplace_back(std::move(serialized_header_));
    return buffers;
  }
  if (data_.size() > 1) buffers.reserve(1 + data_.size());
  buffers.emplace_back(std::move(serialized_header_));
  for (const BufferView& view : data_) buffers.emplace_back(view);
  return buffers;
}

std::string ClientRequestData::GetCallDescription() const {
  return std::to_string(interface_id()) + "/" + std::to_string(proc_id()) +
         " (call_id=" + std::to_string(call_id()) + ")";
}

bool SerializeRpcMessageToBuffer(const pbrpc::RPCHeader& header,
                                 const google::protobuf::Message* message, uint32_t data_len,
                                 BufferView* out) {
  CHECK(message->IsInitialized());
  return FrameRpcMessage(header, RequestHeaderEncoder::Covers(header), *message, data_len, out);
}

namespace {

// Copies a header of `size` bytes out of the scratch: headers are a few
// dozen bytes, which two overlapping copies of a fixed size move without
// a call.
inline void CopyHeader(const uint8_t* scratch, int64_t size, char* out) {
  const auto n = static_cast<size_t>(size);
  if (n >= 64 && n <= 128) {
    memcpy(out, scratch, 64);
    memcpy(out + n - 64, scratch + n - 64, 64);
  } else if (n >= 32 && n < 64) {
    memcpy(out, scratch, 32);
    memcpy(out + n - 32, scratch + n - 32, 32);
  } else {
    memcpy(out, scratch, n);
  }
}

// Each size is computed once and each part serialized once, straight into
// the frame.  The message must have its required fields.
bool FrameRpcMessage(const pbrpc::RPCHeader& header, bool encode_by_hand,
                     const google::protobuf::Message& message, uint32_t data_len, BufferView* out) {
  // Most headers are written once into this scratch and copied into the
  // frame; the others get a pass over their sizes first.
  uint8_t scratch[kOnePassHeaderRoom];
  const uint8_t* const scratch_end =
      encode_by_hand
          ? RequestHeaderEncoder::WriteInOnePass(header, scratch, scratch + sizeof(scratch))
          : nullptr;
  std::optional<RequestHeaderEncoder> encoder;
  if (encode_by_hand && scratch_end == nullptr) encoder.emplace(header);
  const auto hs = scratch_end != nullptr ? scratch_end - scratch
                  : encoder              ? encoder->size()
                                         : static_cast<int64_t>(header.ByteSizeLong());
  const auto ms = static_cast<int64_t>(message.ByteSizeLong());
  *out = GetBufferPool()->AllocateView(RecordMarker::get_size() + hs + ms + 2 * kChecksumSize);
  char* const frame = out->get();
  char* const header_bytes = frame + RecordMarker::get_size() + kChecksumSize;
  char* const message_bytes = header_bytes + hs + kChecksumSize;

  // Asserts that the header section fits the marker's 24 bits.
  RecordMarker::Serialize(static_cast<uint32_t>(hs + kChecksumSize),
                          static_cast<uint32_t>(ms + kChecksumSize), data_len, frame);
  if (scratch_end != nullptr) {
    CopyHeader(scratch, hs, header_bytes);
  } else if (encoder) {
    auto* const header_begin = reinterpret_cast<uint8_t*>(header_bytes);
    CHECK(encoder->Write(header_begin) == header_begin + hs);
  } else if (!SerializeWithKnownSize(header, hs, header_bytes)) {
    return false;
  }
  if (!SerializeWithKnownSize(message, ms, message_bytes)) {
    return false;
  }
  MemoryBandwidthMonitor::AddReadBytes(hs + ms);
  // Both checksums after both parts are written: a checksum read right
  // behind the stores of its bytes waits for them.
  const uint32_t header_crc = ComputeCrc32c(header_bytes, static_cast<int32_t>(hs));
  const uint32_t message_crc = ComputeCrc32c(message_bytes, static_cast<int32_t>(ms));
  WriteChecksumField(header_crc, header_bytes - kChecksumSize);
  WriteChecksumField(message_crc, message_bytes - kChecksumSize);
  return true;
}

bool FrameEncodedHeader(const uint8_t* header, int64_t hs, const google::protobuf::Message& message,
                        uint32_t data_len, BufferView* out) {
  const auto ms = static_cast<int64_t>(message.ByteSizeLong());
  *out = GetBufferPool()->AllocateView(RecordMarker::get_size() + hs + ms + 2 * kChecksumSize);
  char* const frame = out->get();
  char* const header_bytes = frame + RecordMarker::get_size() + kChecksumSize;
  char* const message_bytes = header_bytes + hs + kChecksumSize;
  // The message first, its checksum last: a checksum's words read just
  // after the serializer's narrower stores of them wait until those reach
  // the cache, and the header's part runs in between.  The header's
  // checksum reads the bytes it was encoded into, which are old.
  if (!SerializeWithKnownSize(message, ms, message_bytes)) {
    return false;
  }
  const uint32_t header_crc = ComputeCrc32c(header, static_cast<int32_t>(hs));
  RecordMarker::Serialize(static_cast<uint32_t>(hs + kChecksumSize),
                          static_cast<uint32_t>(ms + kChecksumSize), data_len, frame);
  CopyHeader(header, hs, header_bytes);
  WriteChecksumField(header_crc, header_bytes - kChecksumSize);
  MemoryBandwidthMonitor::AddReadBytes(hs + ms);
  const uint32_t message_crc = ComputeCrc32c(message_bytes, static_cast<int32_t>(ms));
  WriteChecksumField(message_crc, message_bytes - kChecksumSize);
  return true;
}

}  // namespace

std::string GetRPCHeaderAsString(const SendBuffers& send_buffers) {
  CHECK(!send_buffers.empty()) << "Not serialized yet?";
  const BufferView& first = send_buffers[0];
  CHECK(first.size() >= static_cast<int64_t>(RecordMarker::get_size()))
      << "Too small serialized RPC, size: " << first.size();
  const RecordMarker marker(first.get());
  const int64_t header_end = static_cast<int64_t>(RecordMarker::get_size()) + marker.header_len();
  pbrpc::RPCHeader header;
  if (header_end <= first.size() &&
      header.ParseFromArray(first.get() + RecordMarker::get_size(),
                            static_cast<int>(marker.header_len()))) {
    return MessageTextOneLine(header);
  }
  return "ClientRequest::GetRPCHeaderAsString() can't parse header from " + marker.ToString() +
         " " + HexDump(first);
}

}  // namespace velmora::rpc

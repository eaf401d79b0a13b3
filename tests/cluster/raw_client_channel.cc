/*
 * Turns one stub call into one framed request and one answer, all on the caller's thread.
 * SendRequest picks the target and call id under mutex_, lets the callbacks prepare the request,
 * resolves the target and builds the head of the record; RoundTrip then does the I/O under
 * call_mutex_ and fills an Answer, from which SendRequest completes the control. The two mutexes
 * are not held together, so the target list can be read or changed while a call waits for its
 * answer. The callbacks are plain members read without a lock, so set them before calls start on
 * other threads.
 */
#include "tests/cluster/raw_client_channel.h"

#include <google/protobuf/message.h>

#include <cstring>
#include <utility>

#include "net/buffer_pool.h"
#include "net/global_buffer_pool.h"
#include "net/record_marker.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/rpc_control.h"
#include "tests/cluster/wire.h"

namespace velmora::testcluster {

namespace {

pbrpc::RPCHeader_ErrorResponse RawChannelError(pbrpc::ErrorType type, const std::string& text) {
  pbrpc::RPCHeader_ErrorResponse error;
  error.set_error_type(type);
  error.set_error_message(text);
  return error;
}

// The control is handed a view that owns its bytes, because the Answer holding the string dies
// with SendRequest. Empty input gives a default view, with no allocation of size zero.
BufferView CopyToRawChannelView(const std::string& bytes) {
  if (bytes.empty()) return BufferView();
  BufferView view = AllocateStandalone(static_cast<int64_t>(bytes.size()));
  std::memcpy(view.get(), bytes.data(), bytes.size());
  return view;
}

}  // namespace

// When RoundTrip returns true, header, message and data describe the answer. When it returns false
// only failure counts, although data may already have been allocated.
struct RawClientChannel::Answer {
  pbrpc::RPCHeader header;
  std::string message;
  BufferView data;
  std::string failure;
};

RawClientChannel::RawClientChannel(Resolve resolve, std::chrono::milliseconds timeout)
    : resolve_(std::move(resolve)), timeout_(timeout) {}

RawClientChannel::~RawClientChannel() = default;

void RawClientChannel::SendRequest(const char* method_name, uint32_t interface_id, uint32_t proc_id,
                                   google::protobuf::Message* request, const std::vector<BufferView>& data,
                                   RpcControl* control, uint32_t estimated_response_size) {
  std::string target;
  uint32_t call_id = 0;
  {
    MutexLock lock(&mutex_);
    // current_ only grows until SetTargets resets it, and the modulo brings it back into range:
    // with 3 targets and current_ at 4 the call goes to index 1. An empty list leaves the name
    // empty, which fails below as an unknown target.
    if (!targets_.empty()) target = targets_[current_ % targets_.size()];
    call_id = next_call_id_++;
  }
  const std::string description =
      std::string(method_name) + " (" + std::to_string(call_id) + ") to " + target + " ";
  // Each path out of SendRequest runs this exactly once, and a null error marks success. It
  // captures locals by reference, so it must not be kept beyond this call.
  auto complete = [&](BufferView message, BufferView answer_data,
                      const pbrpc::RPCHeader_ErrorResponse* error) {
    control->RequestCompleted(std::move(message), std::move(answer_data), error, description, nullptr, 0,
                              error == nullptr, call_id, 0, target, /*run_inline=*/false);
  };

  pbrpc::RPCHeader_ErrorResponse error;
  // Has to run before the request is serialized, since the callback may change it. Only an error
  // with its type set stops the call; a message alone does not.
  PrepareRequest(control->request_updater(), request, target, &error);
  if (error.has_error_type()) {
    OnErrorResponse(request, &error);
    complete(BufferView(), BufferView(), &error);
    return;
  }
  // An empty name is never passed to resolve_. This failure and a transport failure go to the
  // control alone, while a prepare error or a server's error also goes through OnErrorResponse.
  const std::optional<Endpoint> endpoint = target.empty() ? std::nullopt : resolve_(target);
  if (!endpoint) {
    error = RawChannelError(pbrpc::UNKNOWN_RPC_TARGET, "no endpoint for target '" + target + "'");
    complete(BufferView(), BufferView(), &error);
    return;
  }

  pbrpc::RPCHeader header;
  header.set_call_id(call_id);
  header.set_message_type(pbrpc::RPC_REQUEST);
  auto* request_header = header.mutable_request_header();
  request_header->set_interface_id(interface_id);
  request_header->set_proc_id(proc_id);
  if (estimated_response_size != 0) {
    request_header->set_estimated_response_data_size_bytes(estimated_response_size);
  }
  if (control->has_priority()) request_header->set_priority(control->priority());
  if (control->user_credentials() != nullptr) {
    *request_header->mutable_delegation_credentials() = *control->user_credentials();
  }
  // The head announces the total data length but holds none of the data: views of 4096 and 100
  // bytes are announced as 4196 and follow as separate pieces. The partial serialization lets a
  // request with unset required fields go out without a local check.
  uint64_t data_size = 0;
  for (const BufferView& view : data) data_size += static_cast<uint64_t>(view.size());
  const std::string head = FrameRecordHead(header.SerializeAsString(), request->SerializePartialAsString(),
                                           static_cast<uint32_t>(data_size));

  Answer answer;
  if (!RoundTrip(*endpoint, head, data, &answer)) {
    error = RawChannelError(pbrpc::NETWORK_ERROR, answer.failure);
    complete(BufferView(), BufferView(), &error);
    return;
  }
  if (answer.header.message_type() == pbrpc::RPC_RESPONSE_ERROR) {
    error = answer.header.error_response();
    // Callers test has_error_type, so an error the server sent without a type gets one here; its
    // message is kept.
    if (!error.has_error_type()) error.set_error_type(pbrpc::INTERNAL_SERVER_ERROR);
    OnErrorResponse(request, &error);
    complete(BufferView(), BufferView(), &error);
    return;
  }
  complete(CopyToRawChannelView(answer.message), std::move(answer.data), nullptr);
}

// Holds call_mutex_ from connect to last byte, because whatever arrives next on a connection is
// taken as the answer to the request just sent.
bool RawClientChannel::RoundTrip(const Endpoint& endpoint, const std::string& head,
                                 const std::vector<BufferView>& data, Answer* answer) {
  MutexLock lock(&call_mutex_);
  // A reference to the map's slot, null on first use and after a failure; null means that a new
  // connection is made.
  std::unique_ptr<RawClient>& connection = connections_[endpoint.ToString()];
  // The connection must go after a failure: unread bytes of this answer would otherwise be read as
  // the marker of the next one.
  auto fail = [&](const std::string& text) {
    connection.reset();
    answer->failure = text + " (" + endpoint.ToString() + ")";
    return false;
  };
  try {
    if (connection == nullptr) connection = std::make_unique<RawClient>(endpoint.address, endpoint.port);
    std::vector<std::string_view> pieces;
    pieces.reserve(data.size() + 1);
    pieces.emplace_back(head);
    for (const BufferView& view : data) pieces.emplace_back(view.get(), static_cast<size_t>(view.size()));
    connection->SendPieces(pieces);
  } catch (const std::exception& exception) {
    return fail(std::string("cannot send: ") + exception.what());
  }
  char marker_bytes[kMarkerSize];
  if (!connection->ReadInto(marker_bytes, sizeof marker_bytes, timeout_)) return fail("no answer");
  const rpc::RecordMarker marker(marker_bytes);
  if (marker.version() != rpc::RecordMarker::kRpcVersionLegacy) return fail("record of an unknown version");
  // The first length is widened so that the sum is done in 64 bits and cannot wrap. A total of
  // exactly 1 GiB passes, one byte more fails, and this is settled before any buffer is sized from
  // the lengths.
  if (uint64_t{marker.header_len()} + marker.message_len() + marker.data_len() > (uint64_t{1} << 30)) {
    return fail("record announces too many bytes");
  }
  // Both sections in one read.
  std::string sections;
  if (!connection->Read(size_t{marker.header_len()} + marker.message_len(), &sections, timeout_)) {
    return fail("answer cut short");
  }
  // Both parts are views into sections, which must stay unchanged while they are used. With
  // lengths 40 and 60, one read of 100 bytes is split at offset 40.
  const std::string_view header_section = std::string_view(sections).substr(0, marker.header_len());
  const std::string_view message_section = std::string_view(sections).substr(marker.header_len());
  if (marker.data_len() > 0) {
    answer->data = ScopedGlobalBufferPool::IsActive() ? GetBufferPool()->AllocateView(marker.data_len())
                                                      : AllocateStandalone(marker.data_len());
    if (!connection->ReadInto(answer->data.get(), marker.data_len(), timeout_)) {
      return fail("answer data cut short");
    }
  }
  std::string_view header_bytes;
  std::string_view message_bytes;
  // CheckSection returns an empty string when the section is good, otherwise the reason. The
  // header section is required, whereas an empty message section is accepted and gives an empty
  // message.
  if (std::string bad = CheckSection(header_section, &header_bytes); !bad.empty()) {
    return fail("answer header: " + bad);
  }
  if (!message_section.empty()) {
    if (std::string bad = CheckSection(message_section, &message_bytes); !bad.empty()) {
      return fail("answer message: " + bad);
    }
  }
  if (!answer->header.ParseFromArray(header_bytes.data(), static_cast<int>(header_bytes.size()))) {
    return fail("answer header does not parse");
  }
  answer->message = std::string(message_bytes);
  return true;
}

// The copy starts at the first target, with call ids from 1 and no connections, so its calls do
// not wait for those of this channel.
std::unique_ptr<RpcChannel> RawClientChannel::Clone() {
  auto copy = std::make_unique<RawClientChannel>(resolve_, timeout_);
  copy->prepare_ = prepare_;
  copy->SetTargets(targets());
  return copy;
}

void RawClientChannel::SetTargets(const std::vector<std::string>& targets) {
  MutexLock lock(&mutex_);
  targets_ = targets;
  current_ = 0;
}

int RawClientChannel::GetNumberOfTargets() {
  MutexLock lock(&mutex_);
  return static_cast<int>(targets_.size());
}

void RawClientChannel::SkipCurrentTarget() {
  MutexLock lock(&mutex_);
  ++current_;
}

std::vector<std::string> RawClientChannel::targets() const {
  MutexLock lock(&mutex_);
  return targets_;
}

std::string RawClientChannel::current_target() const {
  MutexLock lock(&mutex_);
  return targets_.empty() ? std::string() : targets_[current_ % targets_.size()];
}

void RawClientChannel::SetPrepareRequestCallback(PrepareRequestCallback callback) {
  prepare_ = std::move(callback);
}

void RawClientChannel::SetLoggingDetailsCallback(LoggingDetailsCallback callback) {
  logging_details_ = std::move(callback);
}

std::string RawClientChannel::GetLoggingDetails(const google::protobuf::Message* request) {
  return logging_details_ ? logging_details_(request) : std::string();
}

void RawClientChannel::SetErrorResponseCallback(ErrorResponseCallback callback) {
  on_error_ = std::move(callback);
}

bool RawClientChannel::IsEndpointDead(const std::string&, uint16_t) { return false; }

int RawClientChannel::GetNumberOfEndpoints() { return 1; }

bool RawClientChannel::AbsorbRedirect(const std::string&) { return false; }

// Both arguments are ignored; the next call simply goes to the next name in the list.
void RawClientChannel::SelectNextEndpoint(const rpc::TargetDescriptor&, bool) { SkipCurrentTarget(); }

void RawClientChannel::PrepareRequest(const RequestUpdater& per_request_callback,
                                      google::protobuf::Message* request, const std::string& target_name,
                                      pbrpc::RPCHeader_ErrorResponse* error) {
  // The call's own updater replaces the channel's callback rather than adding to it. It is given
  // no error to fill, so only the channel's callback can fail the call here.
  if (per_request_callback) {
    per_request_callback(request);
  } else if (prepare_) {
    prepare_(request, target_name, error);
  }
}

void RawClientChannel::OnErrorResponse(google::protobuf::Message* request,
                                       const pbrpc::RPCHeader_ErrorResponse* error) {
  if (on_error_) on_error_(request, error);
}

}  // namespace velmora::testcluster

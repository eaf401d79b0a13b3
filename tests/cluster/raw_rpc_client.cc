/*
 * Runs queued requests one at a time on a worker thread and reports each outcome through the
 * request's callback. SendRequest queues under mutex_ and wakes Run, which takes one request and
 * calls Process without the lock; Process sends it, reads records and reports the result. Stop
 * clears running_, after which Run fails the rest of the queue with CANCELLED and returns.
 */
#include "tests/cluster/raw_rpc_client.h"

#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "net/buffer_pool.h"
#include "net/buffer_view.h"
#include "net/client_request.h"
#include "net/record_marker.h"
#include "net/target_descriptor.h"
#include "pbrpc/RPC.pb.h"
#include "tests/cluster/raw_client.h"
#include "tests/cluster/wire.h"

namespace velmora::testcluster {
namespace {

pbrpc::RPCHeader_ErrorResponse RawRpcClientError(pbrpc::ErrorType type, const std::string& text) {
  pbrpc::RPCHeader_ErrorResponse error;
  error.set_error_type(type);
  error.set_error_message(text);
  return error;
}

BufferView RawRpcClientView(std::string_view bytes) {
  if (bytes.empty()) return BufferView();
  BufferView view = AllocateStandalone(static_cast<int64_t>(bytes.size()));
  std::memcpy(view.get(), bytes.data(), bytes.size());
  return view;
}

// Bounds how late a cancel or a passed deadline is noticed while no data arrives.
constexpr auto kCancelPollInterval = std::chrono::milliseconds(20);

}  // namespace

// worker_ is the last member declared, so the queue, the flags and the mutex are initialized
// before the thread starts to use them. Keep it last.
RawRpcClient::RawRpcClient() : worker_([this] { Run(); }) {}

RawRpcClient::~RawRpcClient() { Stop(); }

void RawRpcClient::SendRequest(std::shared_ptr<rpc::ClientRequest> request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Tested under the same lock as the push, so a request is either refused or in the queue
    // before Run can see the stop; none is left without a report.
    if (!running_) {
      throw ClientStoppedException();
    }
    ++requests_;
    queue_.push_back(std::move(request));
  }
  cv_.notify_all();
}

std::shared_ptr<rpc::RpcTargetConnectionPool> RawRpcClient::GetTargetConnectionPool(
    const rpc::TargetDescriptor&) {
  return nullptr;
}

void RawRpcClient::SetRpcChannelFactory(RpcChannelFactory*) {}

std::shared_ptr<rpc::EndpointMonitor> RawRpcClient::GetEndpointMonitor() { return nullptr; }

bool RawRpcClient::IsEndpointDead(std::string_view host, uint16_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Filled by SetEndpointDead alone. Process does not look at it, so marking an endpoint dead
  // changes this reply but not where requests are sent.
  return dead_.contains(std::string(host) + ":" + std::to_string(port));
}

void RawRpcClient::SetEndpointDead(const std::string& host, uint16_t port, bool dead) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string key = host + ":" + std::to_string(port);
  if (dead) {
    dead_.insert(key);
  } else {
    dead_.erase(key);
  }
}

void RawRpcClient::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  started_ = true;
}

bool RawRpcClient::started() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_;
}

uint64_t RawRpcClient::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// Waits for the request in progress to end, which can take until its time-out. A later call finds
// the worker joined and returns. Do not call it from a request's callback, which runs on the
// worker: a thread cannot join itself.
void RawRpcClient::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_ && !worker_.joinable()) {
      return;
    }
    running_ = false;
  }
  cv_.notify_all();
  if (worker_.joinable()) {
    worker_.join();
  }
}

void RawRpcClient::Run() {
  for (;;) {
    std::shared_ptr<rpc::ClientRequest> request;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return !queue_.empty() || !running_; });
      // The wait ends with an empty queue only after a stop. Testing the queue before running_ is
      // what drains the remaining requests first.
      if (queue_.empty()) {
        return;
      }
      request = std::move(queue_.front());
      queue_.pop_front();
      if (!running_) {
        // The callback must run unlocked, since it may call back into this client and std::mutex
        // is not recursive.
        lock.unlock();
        request->callback()->OnError(RawRpcClientError(pbrpc::CANCELLED, "RPC client stopped"), false,
                                     false);
        continue;
      }
    }
    Process(request);
  }
}

// Ends each request with exactly one Finish or OnError, after any number of interim responses. The
// last argument of OnError is true where the server's answer carried the error and false where the
// error was made here.
void RawRpcClient::Process(const std::shared_ptr<rpc::ClientRequest>& request) {
  rpc::ClientRequestCallback* callback = request->callback();
  const rpc::TargetDescriptor& target = request->target_descriptor();
  const std::string address = target.GetAddress();
  if (request->IsCancelled()) {
    callback->OnError(RawRpcClientError(pbrpc::CANCELLED, "Request cancelled"), false, false);
    return;
  }
  if (target.traffic_encryption()) {
    callback->OnError(RawRpcClientError(pbrpc::ACCESS_DENIED,
                                        "no TLS set-up for encrypted target " + target.ToString()),
                      false, false);
    return;
  }
  std::unique_ptr<RawClient>& connection = connections_[address];
  // Drops the connection too, since a late answer left on it would meet the next request and fail
  // that one's call id check.
  auto fail = [&](pbrpc::ErrorType type, const std::string& text) {
    connection.reset();
    callback->OnError(RawRpcClientError(type, text + " (" + address + ")"), false, false);
  };
  try {
    if (connection == nullptr) {
      connection = std::make_unique<RawClient>(target.host(), target.port());
    }
    std::vector<std::string_view> pieces;
    for (const BufferView& view : request->send_buffers()) {
      pieces.emplace_back(view.get(), static_cast<size_t>(view.size()));
    }
    request->RequestSent();
    connection->SendPieces(pieces);
  } catch (const std::exception& exception) {
    fail(pbrpc::NETWORK_ERROR, std::string("cannot send: ") + exception.what());
    return;
  }
  // Set once after the send, so interim responses and keep-alives do not extend it. It is compared
  // only after a step without data: with a time-out of 50 ms and a silent server, the third step
  // ends the wait at about 60 ms.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(request->request_timeout_ms());
  for (;;) {
    // Waits in short steps so that a cancel is seen while the server holds
    // the answer.
    while (!connection->HasDataWithin(kCancelPollInterval)) {
      if (request->IsCancelled()) {
        fail(pbrpc::CANCELLED, "Request cancelled");
        return;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        fail(pbrpc::TIMEOUT, "no answer within the request time-out");
        return;
      }
    }
    RawRecord record;
    if (!connection->ReadRecord(&record)) {
      fail(pbrpc::NETWORK_ERROR, "connection closed or record cut short");
      return;
    }
    if (record.header_len == 0) {
      continue;  // a keep-alive
    }
    std::string_view header_bytes;
    std::string_view message_bytes;
    // The header section must always pass, while a record without a message section is accepted.
    if (!CheckSection(record.header_section, &header_bytes).empty() ||
        (!record.message_section.empty() &&
         !CheckSection(record.message_section, &message_bytes).empty())) {
      fail(pbrpc::RPC_CHECKSUM_ERROR, "bad checksum in answer");
      return;
    }
    pbrpc::RPCHeader header;
    if (!header.ParseFromArray(header_bytes.data(), static_cast<int>(header_bytes.size()))) {
      fail(pbrpc::NETWORK_ERROR, "answer header does not parse");
      return;
    }
    // One request is in progress at a time, so no other id can belong here.
    if (header.call_id() != request->call_id()) {
      fail(pbrpc::NETWORK_ERROR, "answer for another call id");
      return;
    }
    BufferView message = RawRpcClientView(message_bytes);
    BufferView data = RawRpcClientView(record.data);
    if (header.interim_response()) {
      callback->OnInterimResponse(BufferView(), std::move(message), std::move(data), false);
      continue;
    }
    // Error details decide first, whatever the message type says; the type alone is the fallback.
    // The connection is kept, because the record was read to its end.
    if (header.has_error_response()) {
      callback->OnError(header.error_response(), false, true);
    } else if (header.message_type() == pbrpc::RPC_RESPONSE_ERROR) {
      callback->OnError(RawRpcClientError(pbrpc::INTERNAL_SERVER_ERROR, "error without details"),
                        false, true);
    } else {
      callback->Finish(BufferView(), std::move(message), std::move(data), false);
    }
    return;
  }
}

}  // namespace velmora::testcluster

#pragma once

// PingServiceClient: checks that services are alive with the UDP service
// ping, outside the RPC connections.  Each ping is one datagram to the
// service's address and port (net/ping_datagram.h); an answer that comes
// back in time, from the address and port pinged and carrying the ping's
// token, reaches the callback given with the ping, with the service's start
// time.  The endpoint monitor owns one, pings from its refresh and expires
// unanswered pings there.
//
// Loops: one receive is armed on the socket from construction until the
// client stops; the send loop has at most one datagram in flight and takes
// the next ping from the send queue when it completes.  Both run their
// completions on the worker threads of the AsioService.
//
// Thread safety: SendPing and ExpireOldPings may be called from any thread.
// Callbacks run on a worker thread of the service, after their ping has left
// the table and with no lock of the client held; they may call SendPing.
//
// Destruction stops both loops and waits for their last completions (the
// service must still run its workers; never destroy the client on one of
// them).  Pending pings are dropped and their callbacks destroyed unrun.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/thread_annotations.h"
#include "net/ip_address.h"
#include "threads/concurrent_hashmap.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"
#include "threads/sharded_queue.h"

namespace velmora::rpc {

class AsioService;

class PingServiceClient {
 public:
  // (time the ping was registered in wall-clock ms, the service's start time
  // in ms from the answer, 0 when it has none).
  using Callback = std::function<void(long, long)>;

  // The value kept for a ping that waits for its answer.
  struct PingRequest {
    int64_t sent_ms_ = 0;
    Callback callback_;
    // Where the ping went (IPv6 form) and the port: answers from elsewhere
    // are not taken as its answer.
    IpAddress address_;
    uint16_t port_ = 0;
  };

  // A ping waiting to be sent.
  struct QueuedPing {
    IpAddress address;
    uint32_t scope_id = 0;
    uint16_t port = 0;
    std::string token;
  };

  // Opens the UDP socket on the service (IPv6, else IPv4 where the host has
  // no IPv6) and starts receiving.  A null service gives a client without a
  // socket: pings are registered and expire but nothing is sent.  Socket
  // errors other than a missing IPv6 throw std::system_error.
  explicit PingServiceClient(std::shared_ptr<AsioService> service);
  ~PingServiceClient();
  PingServiceClient(const PingServiceClient&) = delete;
  PingServiceClient& operator=(const PingServiceClient&) = delete;

  // Pings `host` (a numeric IPv4 or IPv6 address, with a scope after '%'
  // where IPv6 has one) at `port`; `callback` must be set (fatal).  Throws
  // std::system_error when the host is not a numeric address; nothing is
  // registered then.
  void SendPing(const std::string& host, uint16_t port, Callback callback);

  // Forgets every ping registered more than `max_age_ms` ago (wall clock)
  // without calling its callback; a later answer is unknown.
  void ExpireOldPings(int64_t max_age_ms);

  // The socket's local port; 0 without a socket.
  uint16_t local_port() const;
  // Pings waiting for their answer.
  int64_t pending_pings() const { return pending_pings_.Size(); }

 private:
  struct Io;

  void SendNextPing();
  // Frames the ping into send_buffer_; returns its length.  Only the holder
  // of sending_ calls it.
  size_t SerializePing(const std::string& token);
  void StartSend(const QueuedPing& ping);
  // The send completion: `error` 0 or the error's value in `category`.
  void OnPingSent(int error, const char* category, size_t bytes);

  // Arms the next receive; false when the client has stopped (the loop then
  // ends).
  bool StartReceive();
  // A completed receive: `error` 0 or an error's value; `ended` when the
  // socket reported end of file or the receive was aborted.
  void OnReceive(int error, bool ended, size_t bytes);
  // Handles one completed receive; whether to keep receiving.
  bool HandleReceive(int error, bool ended, size_t bytes);
  // The answer in receive_buffer_ (bytes long) from the last sender.
  void HandleAnswer(size_t bytes);

  static void InitPingRequest(PingRequest* request, const Callback& callback);

  const std::shared_ptr<AsioService> service_;
  const std::unique_ptr<char[]> send_buffer_;
  const std::unique_ptr<char[]> receive_buffer_;
  ShardedQueue<QueuedPing> send_queue_;
  // True while one datagram send is in flight: the send loop runs single
  // file, and only the holder writes send_buffer_ and next_call_id_.
  std::atomic<bool> sending_{false};
  uint32_t next_call_id_ = 1;
  ConcurrentHashmap<std::string, PingRequest> pending_pings_;
  // Outstanding socket operations: the receive loop's and an in-flight
  // send's.  The destructor waits for it to drop to 0.
  ReferenceCount operations_;
  // Serialises starting socket operations with closing the socket, so no
  // operation is started on a closed one.
  Mutex socket_mutex_;
  bool stopped_ GUARDED_BY(socket_mutex_) = false;
  std::atomic<bool> stopping_{false};
  // The socket, the last sender and the endpoint text of the send in flight
  // (asio stays inside the .cc).
  std::unique_ptr<Io> io_;
};

}  // namespace velmora::rpc

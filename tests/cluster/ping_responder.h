#pragma once

// A UDP responder to the service ping: answers each ping datagram (a whole
// request record of interface 10001, procedure 1) with a success record that
// echoes the token and carries the service start time the test sets.  It can
// drop pings, delay them, or answer from another port or address.
//
// Thread safety: every public method may be called from any thread; the
// socket work runs on a thread of the responder's own.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmora::testcluster {

struct PingFault {
  enum class Kind {
    kNone,
    kDrop,              // no answer
    kDelay,             // answer after `delay`
    kFromOtherPort,     // answer from another port of the same address
    kFromOtherAddress,  // answer from another loopback address
    kTruncated,         // the answer without its last byte
    kDuplicated,        // the answer twice
    kErrorResponse,     // an error record (RPC_RESPONSE_ERROR) echoing the token
  };
  Kind kind = Kind::kNone;
  std::chrono::milliseconds delay{0};
};

// The answer record the responder sends for `token`: a success header (or
// an error one) with `call_id`, then the response with the token and the
// service start time.
std::string PingAnswerRecord(const std::string& token, int64_t start_ms, uint32_t call_id = 1,
                             bool success = true);

struct ReceivedPing {
  std::string sender_address;
  uint16_t sender_port = 0;
  uint32_t call_id = 0;
  uint32_t interface_id = 0;
  uint32_t proc_id = 0;
  bool checksums_valid = false;
  std::string token;
  bool has_local_timestamp = false;
  int64_t local_timestamp_ms = 0;
  // The whole datagram as received.
  std::string datagram;
};

class PingResponder {
 public:
  // Binds `address` at `port` (0: a free port).
  PingResponder(const std::string& address, uint16_t port);
  ~PingResponder();
  PingResponder(const PingResponder&) = delete;
  PingResponder& operator=(const PingResponder&) = delete;

  const std::string& address() const;
  uint16_t port() const;

  void SetServiceStartTimeMs(int64_t start_ms);
  // Applies to every ping from now on, until replaced.
  void SetFault(PingFault fault);

  // Sends `datagram` as it is from the responder's own address and port to
  // the given address and port: scripted answers of any shape.
  void SendRaw(const std::string& to_address, uint16_t to_port, const std::string& datagram);

  // Every datagram received, also those that did not parse (token empty).
  std::vector<ReceivedPing> pings() const;
  size_t answers_sent() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::testcluster

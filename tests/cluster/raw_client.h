#pragma once

// A blocking client over a bare socket for the test cluster's own tests and
// for tests that must write exactly the bytes they mean: it sends what it is
// given and reads records without interpreting them.  It can run a TLS
// handshake on the socket and then go on through TLS or on the bare socket,
// as the client's security modes do.
//
// Not thread-safe; reads time out after the time given (the test fails
// instead of hanging).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;

namespace velmora::testcluster {

struct ClientTlsConfig {
  // Empty: no client certificate.
  std::string certificate_pem;
  std::string private_key_pem;
  // Empty: the server's certificate is not verified.
  std::string ca_pem;
  std::string cipher_list = "ECDHE-RSA-AES128-GCM-SHA256:@SECLEVEL=0";
  bool allow_tls13 = false;
};

struct RawRecord {
  uint8_t version = 0;
  uint32_t header_len = 0;
  uint32_t message_len = 0;
  uint32_t data_len = 0;
  // The sections as received, checksum records included.
  std::string header_section;
  std::string message_section;
  std::string data;
};

class RawClient {
 public:
  // Connects to address:port; throws when that fails.  With `local_address`
  // the socket is bound to it first.
  RawClient(const std::string& address, uint16_t port, const std::string& local_address = {});
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Runs a TLS client handshake.  Returns an empty text on success, else the
  // error.  Traffic after it goes through TLS only with UseTlsForData(true).
  std::string Handshake(const ClientTlsConfig& config);
  void UseTlsForData(bool through_tls) { through_tls_ = through_tls; }
  // The negotiated suite's name, and whether it encrypts.
  std::string cipher() const;
  bool cipher_encrypts() const;

  void Send(std::string_view bytes);
  // Sends the pieces in order, gathered into as few writes as the socket
  // takes (through TLS: one after the other).
  void SendPieces(const std::vector<std::string_view>& pieces);
  // False on end of stream, error or time-out.
  bool Read(size_t size, std::string* out,
            std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The same into caller-owned memory of at least `size` bytes.
  bool ReadInto(char* out, size_t size,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // False also for a record announcing more than 1 GiB.
  bool ReadRecord(RawRecord* record, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Everything the peer sends until it closes the connection (end of stream
  // or reset) into *out; false when it does not close within the time-out.
  bool ReadToEnd(std::string* out, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // True when the peer closes the connection (end of stream or reset) within
  // the time-out, after skipping whatever it still sends.
  bool WaitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Bytes readable at once without blocking (0 when none arrive in `wait`).
  bool HasDataWithin(std::chrono::milliseconds wait);

  uint16_t local_port() const;
  int fd() const { return fd_; }

 private:
  // Reads until the peer closes, appending to *out unless it is null.
  bool ReadUntilClosed(std::string* out, std::chrono::milliseconds timeout);
  int fd_ = -1;
  ssl_ctx_st* context_ = nullptr;
  ssl_st* ssl_ = nullptr;
  bool through_tls_ = false;
};

}  // namespace velmora::testcluster

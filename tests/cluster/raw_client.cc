/*
 * Connects a TCP socket, can run a TLS handshake on it, and then moves bytes through TLS or
 * straight over the socket, as through_tls_ says. The handshake leaves that flag alone, so the
 * caller switches it on, and only once ssl_ exists. Fixed-size and record reads go through
 * ReadInto, and reads up to the peer's close through ReadUntilClosed; both wait in HasDataWithin
 * against a deadline. Connection and send failures throw, failed reads return false, and a failed
 * handshake returns its error text.
 */
#include "tests/cluster/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "net/record_marker.h"
#include "tests/cluster/openssl_pem.h"
#include "tests/cluster/wire.h"
#include "tests/support/pipe_signal.h"
#include "util/logging.h"

namespace velmora::testcluster {

namespace {

// Accepts dotted IPv4 text only; a host name or an IPv6 address makes inet_pton return 0 and
// throws.
sockaddr_in LoopbackAddress(const std::string& address, uint16_t port) {
  sockaddr_in socket_address{};
  socket_address.sin_family = AF_INET;
  socket_address.sin_port = htons(port);
  THROW_UNLESS(::inet_pton(AF_INET, address.c_str(), &socket_address.sin_addr) == 1,
               "not an IPv4 address: " << address);
  return socket_address;
}

// Larger records are refused by ReadRecord rather than allocated.
constexpr uint64_t kMaxRawRecordBytes = uint64_t{1} << 30;

}  // namespace

RawClient::RawClient(const std::string& address, uint16_t port, const std::string& local_address) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  THROW_UNLESS(fd_ >= 0, "socket: " << std::strerror(errno));
  if (!local_address.empty()) {
    // Port 0 fixes only the source address and leaves the source port to the system.
    const sockaddr_in local = LoopbackAddress(local_address, 0);
    THROW_UNLESS(::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0,
                 "bind " << local_address << ": " << std::strerror(errno));
  }
  const sockaddr_in remote = LoopbackAddress(address, port);
  THROW_UNLESS(::connect(fd_, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0,
               "connect " << address << ":" << port << ": " << std::strerror(errno));
  // Turns off Nagle's algorithm, so a small write goes out at once instead of waiting for earlier
  // data to be acknowledged.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawClient::~RawClient() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (context_ != nullptr) SSL_CTX_free(context_);
  // SSL_set_fd does not hand over the descriptor, so SSL_free leaves it open and it is closed
  // here.
  if (fd_ >= 0) ::close(fd_);
}

std::string RawClient::Handshake(const ClientTlsConfig& config) {
  // OpenSSL's error queue belongs to the thread, so entries left by earlier work could otherwise
  // appear in the text returned here.
  ERR_clear_error();
  context_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
  // The cipher list governs TLS 1.2 and below only. With TLS 1.3 allowed, the handshake may settle
  // on a suite that is not in the list.
  if (!config.allow_tls13) SSL_CTX_set_max_proto_version(context_, TLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(context_, config.cipher_list.c_str()) != 1) return OpenSslErrorText();
  if (!config.certificate_pem.empty()) {
    UniqueX509 certificate = ReadCertificatePem(config.certificate_pem);
    UniqueKey key = ReadPrivateKeyPem(config.private_key_pem);
    // The certificate goes in first, so that loading the key also checks that the two belong
    // together.
    if (!certificate || !key || SSL_CTX_use_certificate(context_, certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context_, key.get()) != 1) {
      return "client certificate: " + OpenSslErrorText();
    }
  }
  if (!config.ca_pem.empty()) {
    UniqueX509 ca = ReadCertificatePem(config.ca_pem);
    if (!ca || X509_STORE_add_cert(SSL_CTX_get_cert_store(context_), ca.get()) != 1) {
      return "CA: " + OpenSslErrorText();
    }
    // An OpenSSL client by default goes on whatever certificate the server presents; this makes
    // the handshake fail unless it verifies against the CA added above.
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  }
  ssl_ = SSL_new(context_);
  SSL_set_fd(ssl_, fd_);
  // OpenSSL writes to the socket without MSG_NOSIGNAL, so a peer that has already closed could
  // raise SIGPIPE and end the test process.
  testing_support::ScopedPipeSignalBlock no_pipe_signal;
  if (SSL_connect(ssl_) != 1) return OpenSslErrorText();
  return {};
}

std::string RawClient::cipher() const {
  return ssl_ == nullptr ? std::string() : SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_));
}

bool RawClient::cipher_encrypts() const {
  if (ssl_ == nullptr) return false;
  char description[256] = {};
  SSL_CIPHER_description(SSL_get_current_cipher(ssl_), description, sizeof description);
  // OpenSSL describes integrity-only suites with "Enc=None", so NULL-SHA256 gives false and an
  // AES-GCM suite gives true.
  return std::string_view(description).find("Enc=None") == std::string_view::npos;
}

void RawClient::Send(std::string_view bytes) {
  testing_support::ScopedPipeSignalBlock no_pipe_signal;
  size_t sent = 0;
  // One write may take only part of the bytes: if 4 of 10 go out, the next round starts at offset
  // 4. There is no time-out here.
  while (sent < bytes.size()) {
    ssize_t result;
    if (through_tls_) {
      result = SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
    } else {
      result = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    }
    THROW_UNLESS(result > 0, "send failed: " << std::strerror(errno));
    sent += static_cast<size_t>(result);
  }
}

void RawClient::SendPieces(const std::vector<std::string_view>& pieces) {
  if (through_tls_) {
    for (const std::string_view piece : pieces) Send(piece);
    return;
  }
  testing_support::ScopedPipeSignalBlock no_pipe_signal;
  std::vector<iovec> vectors;
  vectors.reserve(pieces.size());
  for (const std::string_view piece : pieces) {
    // Empty pieces are left out, because a write made up only of them would return 0 and be taken
    // for a failure. sendmsg only reads the memory, so dropping const is harmless.
    if (!piece.empty()) vectors.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
  }
  size_t next = 0;
  while (next < vectors.size()) {
    msghdr message{};
    message.msg_iov = vectors.data() + next;
    // The system refuses more than IOV_MAX pieces in one call; the rest go in later rounds.
    message.msg_iovlen = std::min<size_t>(vectors.size() - next, IOV_MAX);
    const ssize_t result = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    THROW_UNLESS(result > 0, "send failed: " << std::strerror(errno));
    // Step past what went out: whole pieces, then the start of a partial one.
    size_t sent = static_cast<size_t>(result);
    // With pieces of 4, 6 and 5 bytes and 7 sent, the first is skipped, leaving 3; the second then
    // starts at its offset 3 with 3 bytes to go.
    while (next < vectors.size() && sent >= vectors[next].iov_len) {
      sent -= vectors[next].iov_len;
      ++next;
    }
    if (sent > 0) {
      vectors[next].iov_base = static_cast<char*>(vectors[next].iov_base) + sent;
      vectors[next].iov_len -= sent;
    }
  }
}

bool RawClient::HasDataWithin(std::chrono::milliseconds wait) {
  // Bytes that OpenSSL has already decrypted are no longer in the socket, so poll alone would miss
  // them.
  if (through_tls_ && SSL_pending(ssl_) > 0) return true;
  pollfd poll_fd{.fd = fd_, .events = POLLIN, .revents = 0};
  // A hang-up or socket error also makes poll return a positive count, so true can mean that the
  // next read will find the end of the stream.
  return ::poll(&poll_fd, 1, static_cast<int>(wait.count())) > 0;
}

bool RawClient::Read(size_t size, std::string* out, std::chrono::milliseconds timeout) {
  // On failure *out still has `size` bytes, with zeros where nothing arrived.
  out->assign(size, '\0');
  return ReadInto(out->data(), size, timeout);
}

bool RawClient::ReadInto(char* out, size_t size, std::chrono::milliseconds timeout) {
  // One deadline covers the whole read, so a peer that trickles bytes cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t got = 0;
  while (got < size) {
    if (!through_tls_) {
      // What has arrived is taken at once; the wait is only for more.
      const ssize_t result = ::recv(fd_, out + got, size - got, MSG_DONTWAIT);
      if (result > 0) {
        got += static_cast<size_t>(result);
        continue;
      }
      // Zero means the peer closed. "Nothing there yet" and an interrupted call fall through to
      // the wait below; other errors end the read.
      if (result == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Through TLS this check precedes the first read, so a zero time-out fails at once, while the
    // bare socket still delivers what has already arrived.
    if (left.count() <= 0 || !HasDataWithin(left)) return false;
    if (through_tls_) {
      const int result = SSL_read(ssl_, out + got, static_cast<int>(size - got));
      if (result <= 0) return false;
      got += static_cast<size_t>(result);
    }
  }
  return true;
}

bool RawClient::ReadRecord(RawRecord* record, std::chrono::milliseconds timeout) {
  std::string marker_bytes;
  if (!Read(kMarkerSize, &marker_bytes, timeout)) return false;
  const rpc::RecordMarker marker(marker_bytes.data());
  record->version = marker.version();
  record->header_len = marker.header_len();
  record->message_len = marker.message_len();
  record->data_len = marker.data_len();
  // The sum is taken in 64 bits so that it cannot wrap. The lengths are already stored in *record,
  // so a caller can inspect them after a refusal.
  if (uint64_t{marker.header_len()} + marker.message_len() + marker.data_len() >
      kMaxRawRecordBytes) {
    return false;
  }
  // The time-out starts afresh for the marker and for each section, so a slow record can take up
  // to four times as long. A section of length 0 succeeds at once.
  return Read(marker.header_len(), &record->header_section, timeout) &&
         Read(marker.message_len(), &record->message_section, timeout) &&
         Read(marker.data_len(), &record->data, timeout);
}

bool RawClient::ReadToEnd(std::string* out, std::chrono::milliseconds timeout) {
  // ReadUntilClosed only appends, so old content must go first. After a time-out *out keeps what
  // had arrived.
  out->clear();
  return ReadUntilClosed(out, timeout);
}

bool RawClient::WaitForClose(std::chrono::milliseconds timeout) {
  return ReadUntilClosed(nullptr, timeout);
}

bool RawClient::ReadUntilClosed(std::string* out, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[64 * 1024];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !HasDataWithin(left)) return false;
    const ssize_t result = through_tls_ ? SSL_read(ssl_, buffer, sizeof buffer)
                                        : ::recv(fd_, buffer, sizeof buffer, 0);
    // End of stream and a reset both count as the peer having closed.
    if (result <= 0) return true;
    if (out != nullptr) out->append(buffer, static_cast<size_t>(result));
  }
}

// Without a bind the system picks this port during connect, so it has to be asked for.
uint16_t RawClient::local_port() const {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
  return ntohs(local.sin_port);
}

}  // namespace velmora::testcluster

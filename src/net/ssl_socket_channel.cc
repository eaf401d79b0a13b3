// The TLS channel's connect, handshake, queries and close; its data
// operations are in ssl_socket_channel_io.cc.

#include "net/ssl_socket_channel.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <asio/bind_allocator.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <algorithm>
#include <exception>
#include <utility>

#include "net/rpc_client_metrics.h"
#include "net/ssl_context.h"
#include "net/ssl_helper.h"
#include "net/ssl_options.h"
#include "net/ssl_socket_channel_state.h"
#include "net/tls_kernel_offload.h"
#include "util/logging.h"

namespace velmora::rpc {

namespace support = socket_channel_support;

namespace {

// What one receive of the handshake asks for: a whole record of the
// largest size.
constexpr size_t kHandshakeReceive = 16 * 1024 + 512;

// The channel's own context; on failure a bare one, so that the channel
// still exists and can refuse its connects, and the reason in `error_text`.
std::unique_ptr<asio::ssl::context> MakeTlsChannelContext(const SSLOptions* options,
                                                          bool traffic_encryption,
                                                          std::string* error_text) {
  try {
    std::unique_ptr<asio::ssl::context> context =
        options != nullptr ? options->CreateContext(traffic_encryption) : nullptr;
    if (context != nullptr) return context;
    *error_text = "TLS is not set up";
  } catch (const std::exception& error) {
    *error_text = error.what();
  }
  LOG(ERROR) << "Cannot set up TLS for a connection: " << *error_text;
  return std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
}

// The error every connect of a channel without usable TLS material reports.
std::error_code TlsSetupFailedError() { return TlsReasonError(SSL_R_NO_CERTIFICATE_ASSIGNED); }

GaugeMetric& ConnectionGauge(bool data_encryption) {
  return data_encryption ? client_metrics::connections_encrypted
                         : client_metrics::connections_plaintext;
}

// A failed library call of the handshake, as asio's TLS stream reports it.
std::error_code HandshakeCallError(int code, unsigned long reason) {
  if (reason != 0) {
    return std::error_code(static_cast<int>(reason), asio::error::get_ssl_category());
  }
  if (code == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  return asio::ssl::error::unspecified_system_error;
}

}  // namespace

SSLSocketChannel::Stream::Stream(asio::io_context& io_context,
                                 std::unique_ptr<asio::ssl::context> tls_context)
    : io(io_context),
      socket(io_context),
      context(std::move(tls_context)),
      read_slot(std::make_shared<support::WaitSlot>()),
      write_slot(std::make_shared<support::WaitSlot>()) {
  TlsSecretCapture::Install(context->native_handle());
  ssl = SSL_new(context->native_handle());
  if (ssl == nullptr) return;
  BIO* input = BIO_new(BIO_s_mem());
  BIO* output = BIO_new(BIO_s_mem());
  if (input == nullptr || output == nullptr) {
    BIO_free(input);
    BIO_free(output);
    SSL_free(ssl);
    ssl = nullptr;
    return;
  }
  SSL_set_bio(ssl, input, output);
  SSL_set_connect_state(ssl);
  secrets.Attach(ssl);
}

SSLSocketChannel::Stream::~Stream() {
  if (ssl != nullptr) SSL_free(ssl);
}

void SSLSocketChannel::Stream::ReleaseDescriptor() {
  MutexLock lock(&socket_mutex);
  if (released.exchange(true)) return;
  fd.store(-1);
  support::ShutDownAndClose(socket);
}

TlsDescriptorUse::TlsDescriptorUse(SSLSocketChannel::Stream& stream) : stream_(stream) {
  stream_.fd_users.fetch_add(1);
  if (!stream_.closing.load()) fd_ = stream_.fd.load();
}

TlsDescriptorUse::~TlsDescriptorUse() {
  if (stream_.fd_users.fetch_sub(1) == 1 && stream_.closing.load()) stream_.ReleaseDescriptor();
}

void TlsDescriptorUse::Wait(short events) const {
  if (fd_ < 0) return;
  pollfd ready{fd_, events, 0};
  while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
  }
}

SSLSocketChannel::SSLSocketChannel(asio::io_context& io_context,
                                   std::shared_ptr<SSLOptions> options, bool traffic_encryption)
    : options_(std::move(options)),
      stream_(std::make_unique<Stream>(
          io_context, MakeTlsChannelContext(options_.get(), traffic_encryption, &setup_error_))) {
  if (setup_error_.empty() && stream_->ssl == nullptr) {
    setup_error_ = "no TLS object";
    LOG(ERROR) << "Cannot set up TLS for a connection: " << setup_error_;
  }
}

SSLSocketChannel::~SSLSocketChannel() = default;

void SSLSocketChannel::set_peer_name(const std::string& host) { peer_name_ = host; }

SSLSocketChannel::DataPath SSLSocketChannel::data_path() const { return stream_->path.load(); }

void SSLSocketChannel::ArmWait(bool write, ReadyMethod ready) {
  Stream& stream = *stream_;
  {
    MutexLock lock(&stream.socket_mutex);
    if (!stream.closing.load() && stream.socket.is_open()) {
      stream.socket.async_wait(
          write ? asio::socket_base::wait_write : asio::socket_base::wait_read,
          asio::bind_allocator(
              support::WaitSlotAllocator<void>(write ? stream.write_slot : stream.read_slot),
              [self = shared_from_this(), ready](const std::error_code& error) {
                ((*self).*ready)(error);
              }));
      return;
    }
  }
  PostReady(write, ready, asio::error::operation_aborted);
}

void SSLSocketChannel::PostReady(bool write, ReadyMethod ready, const std::error_code& error) {
  Stream& stream = *stream_;
  asio::post(stream.io,
             asio::bind_allocator(
                 support::WaitSlotAllocator<void>(write ? stream.write_slot : stream.read_slot),
                 [self = shared_from_this(), ready, error] { ((*self).*ready)(error); }));
}

std::error_code SSLSocketChannel::EndedError(const std::error_code& error) const {
  return connection_closed_.load() ? std::error_code(asio::error::operation_aborted) : error;
}

void SSLSocketChannel::async_connect(const Endpoint& endpoint, ConnectHandler handler) {
  CHECK(!connection_closed_.load());
  Stream& stream = *stream_;
  if (!setup_error_.empty()) {
    support::PostConnectResult(stream.socket, std::move(handler), TlsSetupFailedError());
    return;
  }
  MutexLock lock(&stream.socket_mutex);
  if (!stream.socket.is_open()) {
    if (std::error_code error = support::OpenForConnect(stream.socket, endpoint)) {
      support::PostConnectResult(stream.socket, std::move(handler), error);
      return;
    }
    stream.fd.store(stream.socket.native_handle());
  }
  stream.socket.async_connect(endpoint, [self = shared_from_this(), handler = std::move(handler)](
                                            const std::error_code& error) {
    if (self->connection_closed_.load()) {
      handler(asio::error::operation_aborted);
    } else if (error) {
      handler(error);
    } else {
      {
        MutexLock lock(&self->stream_->socket_mutex);
        support::ApplyKeepAlive(self->stream_->socket);
      }
      self->Handshake(std::move(handler));
    }
  });
}

void SSLSocketChannel::Handshake(ConnectHandler handler) {
  Stream& stream = *stream_;
  if (!peer_name_.empty()) {
    MutexLock lock(&stream.ssl_mutex);
    ApplyPeerNameCheck(stream.ssl, peer_name_);
  }
  stream.handshake_handler = std::move(handler);
  stream.handshake_input.resize(kHandshakeReceive);
  HandshakeStep();
}

// One pass of the handshake on an I/O thread: what the library wrote goes
// out first, then the library takes what came in, until it finishes, fails
// or must wait for the socket.  A failure's alert still goes out before the
// failure is reported, as with asio's TLS stream.
void SSLSocketChannel::HandshakeStep() {
  Stream& stream = *stream_;
  while (true) {
    if (connection_closed_.load()) {
      EndHandshake(asio::error::operation_aborted);
      return;
    }
    if (stream.handshake_output_begin < stream.handshake_output.size()) {
      std::error_code error;
      ssize_t sent = 0;
      {
        TlsDescriptorUse use(stream);
        const char* data = stream.handshake_output.data() + stream.handshake_output_begin;
        const size_t size = stream.handshake_output.size() - stream.handshake_output_begin;
        sent = support::CallWithoutWaiting(use.fd(), error, [&](int fd) {
          return ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        });
      }
      if (sent > 0) {
        stream.handshake_output_begin += static_cast<size_t>(sent);
        continue;
      }
      if (error == asio::error::would_block) {
        ArmWait(true, &SSLSocketChannel::OnHandshakeReady);
        return;
      }
      EndHandshake(stream.handshake_failure.value_or(EndedError(error)));
      return;
    }
    stream.handshake_output.clear();
    stream.handshake_output_begin = 0;
    if (stream.handshake_failure.has_value()) {
      EndHandshake(*stream.handshake_failure);
      return;
    }
    if (stream.handshake_finished) {
      FinishHandshake();
      return;
    }
    int result = 0;
    int code = SSL_ERROR_NONE;
    unsigned long reason = 0;
    long verify_result = X509_V_OK;
    {
      MutexLock lock(&stream.ssl_mutex);
      ERR_clear_error();
      result = SSL_do_handshake(stream.ssl);
      code = SSL_get_error(stream.ssl, result);
      verify_result = SSL_get_verify_result(stream.ssl);
      // The oldest error is the connect's; any others stay on this
      // thread's queue for the caller's text.
      reason = ERR_get_error();
      BIO* output = SSL_get_wbio(stream.ssl);
      const size_t pending = BIO_ctrl_pending(output);
      if (pending > 0) {
        stream.handshake_output.resize(pending);
        const int taken =
            BIO_read(output, stream.handshake_output.data(), static_cast<int>(pending));
        stream.handshake_output.resize(taken > 0 ? static_cast<size_t>(taken) : 0);
      }
    }
    if (result == 1) {
      stream.handshake_finished = true;
      continue;
    }
    if (code != SSL_ERROR_WANT_READ) {
      stream.handshake_failure = HandshakeCallError(code, reason);
      // The failure's own text only says that verification failed; why (an
      // expired or untrusted certificate) is the verification's result.
      if (verify_result != X509_V_OK) {
        LOG(WARNING) << "The TLS certificate of " << (peer_name_.empty() ? "the peer" : peer_name_)
                     << " was refused: " << X509_verify_cert_error_string(verify_result);
      }
      continue;
    }
    if (!stream.handshake_output.empty()) continue;
    std::error_code error;
    ssize_t received = 0;
    {
      TlsDescriptorUse use(stream);
      received = support::CallWithoutWaiting(use.fd(), error, [&](int fd) {
        return ::recv(fd, stream.handshake_input.data(), stream.handshake_input.size(),
                      MSG_DONTWAIT);
      });
    }
    if (received > 0) {
      MutexLock lock(&stream.ssl_mutex);
      BIO_write(SSL_get_rbio(stream.ssl), stream.handshake_input.data(),
                static_cast<int>(received));
      continue;
    }
    if (error == asio::error::would_block) {
      ArmWait(false, &SSLSocketChannel::OnHandshakeReady);
      return;
    }
    // The peer went away in the middle of the handshake.
    EndHandshake(
        EndedError(received == 0 ? std::error_code(asio::ssl::error::stream_truncated) : error));
    return;
  }
}

void SSLSocketChannel::OnHandshakeReady(const std::error_code& error) {
  if (error) {
    EndHandshake(stream_->handshake_failure.value_or(EndedError(error)));
    return;
  }
  HandshakeStep();
}

void SSLSocketChannel::EndHandshake(const std::error_code& error) {
  Stream& stream = *stream_;
  std::vector<char>().swap(stream.handshake_input);
  std::string().swap(stream.handshake_output);
  ConnectHandler handler = std::move(stream.handshake_handler);
  handler(error);
}

void SSLSocketChannel::FinishHandshake() {
  Stream& stream = *stream_;
  // A close between two steps of the handshake shows as whatever the next
  // step met on the closed socket; to the caller it is an abort.
  if (connection_closed_.load()) {
    EndHandshake(asio::error::operation_aborted);
    return;
  }
  std::error_code refused;
  bool encrypting = false;
  {
    MutexLock lock(&stream.ssl_mutex);
    refused = CheckNegotiatedEncryption(stream.ssl);
    encrypting =
        options_->negotiate_mode() && IsCipherEncrypting(SSL_get_current_cipher(stream.ssl));
  }
  if (refused) {
    // Nothing may travel in the clear on this connection.
    stream.closing.store(true);
    {
      MutexLock lock(&stream.socket_mutex);
      support::ShutDown(stream.socket);
    }
    if (stream.fd_users.load() == 0) stream.ReleaseDescriptor();
    EndHandshake(refused);
    return;
  }
  SetUpDataPath(encrypting);
  data_encryption_.store(encrypting);
  // Counted first and taken back when a close came in between, so that the
  // gauge is stepped back exactly once whichever side sees the other.
  ConnectionGauge(encrypting).IncrementBy(1);
  connection_counted_.store(true);
  if (connection_closed_.load()) {
    if (connection_counted_.exchange(false)) ConnectionGauge(encrypting).DecrementBy(1);
    EndHandshake(asio::error::operation_aborted);
    return;
  }
  EndHandshake(std::error_code());
}

// Decides where the data goes and takes over what the library received
// beyond the handshake: on a plain connection those are data bytes, on an
// encrypted one records for the channel's record layer (the library's
// keeps them itself).
void SSLSocketChannel::SetUpDataPath(bool encrypting) {
  Stream& stream = *stream_;
  MutexLock lock(&stream.ssl_mutex);
  std::optional<TlsTrafficKeys> keys;
  if (encrypting && SSL_has_pending(stream.ssl) == 0) {
    keys = ExtractTrafficKeys(stream.ssl, stream.secrets);
  }
  DataPath path = DataPath::kPlain;
  if (encrypting && !keys.has_value()) {
    stream.records = MakeLibraryRecordLayer(stream.ssl, &stream.ssl_mutex);
    stream.path.store(DataPath::kLibraryRecords);
    return;
  }
  if (keys.has_value()) {
    stream.records = MakeAeadRecordLayer(*keys);
    path = DataPath::kOwnRecords;
    TlsDescriptorUse use(stream);
    if (use.fd() >= 0 && OffloadTransmit(use.fd(), *keys)) {
      stream.kernel_keys = std::move(keys);
      path = DataPath::kKernelSealedRecords;
    }
  }
  BIO* input = SSL_get_rbio(stream.ssl);
  const size_t leftover = BIO_ctrl_pending(input);
  if (leftover > 0) {
    ReadSide& read = stream.read;
    read.chunk.Allocate(std::max(leftover, kTlsReceiveChunk));
    const int taken = BIO_read(input, read.chunk.get(), static_cast<int>(leftover));
    read.begin = 0;
    read.end = taken > 0 ? static_cast<size_t>(taken) : 0;
  }
  stream.path.store(path);
}

std::size_t SSLSocketChannel::available(std::error_code& error) {
  error.clear();
  MutexLock lock(&stream_->socket_mutex);
  return stream_->socket.available(error);
}

std::expected<uint16_t, std::string> SSLSocketChannel::local_port() {
  MutexLock lock(&stream_->socket_mutex);
  return support::LocalPort(stream_->socket);
}

std::expected<std::string, std::string> SSLSocketChannel::local_address() {
  MutexLock lock(&stream_->socket_mutex);
  return support::LocalAddress(stream_->socket);
}

std::expected<uint16_t, std::string> SSLSocketChannel::remote_port() {
  MutexLock lock(&stream_->socket_mutex);
  return support::RemotePort(stream_->socket);
}

std::expected<std::string, std::string> SSLSocketChannel::remote_address() {
  MutexLock lock(&stream_->socket_mutex);
  return support::RemoteAddress(stream_->socket);
}

std::expected<std::string, std::string> SSLSocketChannel::native_handle_string() {
  MutexLock lock(&stream_->socket_mutex);
  return support::NativeHandleString(stream_->socket);
}

std::expected<ChannelSecurityInformation, std::string> SSLSocketChannel::security_information() {
  ChannelSecurityInformation information;
  const bool negotiate = options_ != nullptr && options_->negotiate_mode();
  information.mode = negotiate ? SecurityMode::kNegotiate : SecurityMode::kAuthenticate;
  information.data_encryption = negotiate && data_encryption_.load();
  if (stream_->ssl != nullptr) {
    MutexLock lock(&stream_->ssl_mutex);
    information.transport_security.cipher = GetCipherDescription(stream_->ssl);
    information.transport_security.peer_cert = DescribePeerCertificate(stream_->ssl);
  }
  return information;
}

void SSLSocketChannel::close() {
  if (connection_closed_.exchange(true)) return;
  if (connection_counted_.exchange(false)) {
    ConnectionGauge(data_encryption_.load()).DecrementBy(1);
  }
  Stream& stream = *stream_;
  // At once, from any thread: nothing new starts on the descriptor, pending
  // waits end with the aborted error, and a thread blocked in a
  // synchronous operation wakes (the shutdown ends its poll).  The
  // descriptor itself is released by the last system call still using it.
  // No TLS shutdown: no close-notify could reach the peer any more.
  stream.closing.store(true);
  {
    MutexLock lock(&stream.socket_mutex);
    support::ShutDown(stream.socket);
  }
  if (stream.fd_users.load() == 0) stream.ReleaseDescriptor();
}

}  // namespace velmora::rpc

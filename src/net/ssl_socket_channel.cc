#include "net/ssl_socket_channel.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/strand.hpp>
#include <exception>
#include <future>
#include <utility>

#include "net/rpc_client_metrics.h"
#include "net/socket_channel_support.h"
#include "net/ssl_context.h"
#include "net/ssl_helper.h"
#include "net/ssl_options.h"
#include "threads/mutex.h"
#include "util/logging.h"

namespace velmora::rpc {

namespace support = socket_channel_support;

namespace {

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
std::error_code TlsSetupFailedError() {
  return std::error_code(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_NO_CERTIFICATE_ASSIGNED)),
                         asio::error::get_ssl_category());
}

GaugeMetric& ConnectionGauge(bool data_encryption) {
  return data_encryption ? client_metrics::connections_encrypted
                         : client_metrics::connections_plaintext;
}

}  // namespace

// Every operation that touches the TLS state runs on the channel's strand:
// the TLS library's connection object must never be used by two threads at
// once, and a read and a write of one connection would otherwise meet there
// (the reading chain on one I/O thread, a send on another or on the
// caller's thread).  The bare socket needs no such care.
//
// The handshake's own reads and writes start on the strand too, so the
// socket's descriptor is released there (see close); `socket_mutex` orders
// that release with the shutdown a closing thread makes at once, so that the
// shutdown never meets a descriptor number the process has already reused.
struct SSLSocketChannel::Stream {
  Stream(asio::io_context& io_context, std::unique_ptr<asio::ssl::context> tls_context)
      : strand(asio::make_strand(io_context)),
        context(std::move(tls_context)),
        stream(strand, *context) {}

  asio::ip::tcp::socket& socket() { return stream.next_layer(); }

  // Starts `operation` on the TLS stream (on the strand) when the data is
  // encrypted, else on the bare socket.
  template <typename Operation>
  void Async(bool data_encryption, Operation operation) {
    if (!data_encryption) {
      operation(socket());
      return;
    }
    asio::dispatch(strand,
                   [this, operation = std::move(operation)]() mutable { operation(stream); });
  }

  // Runs `operation` on the TLS stream (on the strand, waiting for it) when
  // the data is encrypted, else on the bare socket.
  template <typename Operation>
  std::size_t Sync(bool data_encryption, Operation operation) {
    if (!data_encryption) return operation(socket());
    if (strand.running_in_this_thread()) return operation(stream);
    std::promise<std::size_t> done;
    asio::post(strand, [&] { done.set_value(operation(stream)); });
    return done.get_future().get();
  }

  asio::strand<asio::io_context::executor_type> strand;
  const std::unique_ptr<asio::ssl::context> context;
  asio::ssl::stream<asio::ip::tcp::socket> stream;
  // Held where the socket is opened or its descriptor released, and by a
  // closing thread's shutdown.
  Mutex socket_mutex;
};

SSLSocketChannel::SSLSocketChannel(asio::io_context& io_context,
                                   std::shared_ptr<SSLOptions> options, bool traffic_encryption)
    : options_(std::move(options)),
      stream_(std::make_unique<Stream>(
          io_context,
          MakeTlsChannelContext(options_.get(), traffic_encryption, &setup_error_))) {}

SSLSocketChannel::~SSLSocketChannel() = default;

void SSLSocketChannel::set_peer_name(const std::string& host) { peer_name_ = host; }

void SSLSocketChannel::async_connect(const Endpoint& endpoint, ConnectHandler handler) {
  CHECK(!connection_closed_.load());
  asio::ip::tcp::socket& socket = stream_->socket();
  if (!setup_error_.empty()) {
    support::PostConnectResult(socket, std::move(handler), TlsSetupFailedError());
    return;
  }
  {
    MutexLock lock(&stream_->socket_mutex);
    if (!socket.is_open()) {
      if (std::error_code error = support::OpenForConnect(socket, endpoint)) {
        support::PostConnectResult(socket, std::move(handler), error);
        return;
      }
    }
  }
  socket.async_connect(endpoint, [self = shared_from_this(),
                                  handler = std::move(handler)](const std::error_code& error) {
    if (self->connection_closed_.load()) {
      handler(asio::error::operation_aborted);
    } else if (error) {
      handler(error);
    } else {
      support::ApplyKeepAlive(self->stream_->socket());
      self->Handshake(std::move(handler));
    }
  });
}

void SSLSocketChannel::Handshake(ConnectHandler handler) {
  if (!peer_name_.empty()) ApplyPeerNameCheck(stream_->stream.native_handle(), peer_name_);
  stream_->stream.async_handshake(
      asio::ssl::stream_base::client,
      [self = shared_from_this(), handler = std::move(handler)](const std::error_code& error) {
        self->FinishHandshake(error, handler);
      });
}

void SSLSocketChannel::FinishHandshake(const std::error_code& error,
                                       const ConnectHandler& handler) {
  // A close between two steps of the handshake shows as whatever the next
  // step met on the closed socket; to the caller it is an abort.
  if (connection_closed_.load()) {
    handler(asio::error::operation_aborted);
    return;
  }
  if (error) {
    handler(error);
    return;
  }
  SSL* ssl = stream_->stream.native_handle();
  if (std::error_code refused = CheckNegotiatedEncryption(ssl)) {
    // Nothing may travel in the clear on this connection.
    {
      MutexLock lock(&stream_->socket_mutex);
      support::ShutDownAndClose(stream_->socket());
    }
    handler(refused);
    return;
  }
  const bool encrypting =
      options_->negotiate_mode() && IsCipherEncrypting(SSL_get_current_cipher(ssl));
  data_encryption_.store(encrypting);
  // Counted first and taken back when a close came in between, so that the
  // gauge is stepped back exactly once whichever side sees the other.
  ConnectionGauge(encrypting).IncrementBy(1);
  connection_counted_.store(true);
  if (connection_closed_.load()) {
    if (connection_counted_.exchange(false)) ConnectionGauge(encrypting).DecrementBy(1);
    handler(asio::error::operation_aborted);
    return;
  }
  handler(std::error_code());
}

void SSLSocketChannel::async_read(const MutableBuffers& buffers, IoHandler handler) {
  stream_->Async(data_encryption_.load(), [self = shared_from_this(), buffers,
                                           handler = std::move(handler)](auto& stream) mutable {
    support::AsyncReadAll(stream, std::move(self), buffers, std::move(handler));
  });
}

void SSLSocketChannel::async_read(const asio::mutable_buffer& buffer, IoHandler handler) {
  stream_->Async(data_encryption_.load(), [self = shared_from_this(), buffer,
                                           handler = std::move(handler)](auto& stream) mutable {
    support::AsyncReadAll(stream, std::move(self), buffer, std::move(handler));
  });
}

std::size_t SSLSocketChannel::read(const MutableBuffers& buffers, std::error_code& error) {
  return stream_->Sync(data_encryption_.load(),
                       [&](auto& stream) { return support::ReadAll(stream, buffers, error); });
}

std::size_t SSLSocketChannel::read(const asio::mutable_buffer& buffer, std::error_code& error) {
  return stream_->Sync(data_encryption_.load(),
                       [&](auto& stream) { return support::ReadAll(stream, buffer, error); });
}

std::size_t SSLSocketChannel::read_some(const MutableBuffers& buffers, std::error_code& error) {
  return stream_->Sync(data_encryption_.load(),
                       [&](auto& stream) { return support::ReadSome(stream, buffers, error); });
}

std::size_t SSLSocketChannel::read_some(const asio::mutable_buffer& buffer,
                                        std::error_code& error) {
  return stream_->Sync(data_encryption_.load(),
                       [&](auto& stream) { return support::ReadSome(stream, buffer, error); });
}

void SSLSocketChannel::async_read_some(const MutableBuffers& buffers, IoHandler handler) {
  stream_->Async(data_encryption_.load(), [self = shared_from_this(), buffers,
                                           handler = std::move(handler)](auto& stream) mutable {
    support::AsyncReadSome(stream, std::move(self), buffers, std::move(handler));
  });
}

void SSLSocketChannel::async_read_some(const asio::mutable_buffer& buffer, IoHandler handler) {
  stream_->Async(data_encryption_.load(), [self = shared_from_this(), buffer,
                                           handler = std::move(handler)](auto& stream) mutable {
    support::AsyncReadSome(stream, std::move(self), buffer, std::move(handler));
  });
}

void SSLSocketChannel::async_write(const ConstBuffers& buffers, IoHandler handler) {
  stream_->Async(data_encryption_.load(), [self = shared_from_this(), buffers,
                                           handler = std::move(handler)](auto& stream) mutable {
    support::AsyncWriteAll(stream, std::move(self), buffers, std::move(handler));
  });
}

std::size_t SSLSocketChannel::write(const ConstBuffers& buffers, std::error_code& error) {
  return stream_->Sync(data_encryption_.load(),
                       [&](auto& stream) { return support::WriteAll(stream, buffers, error); });
}

std::size_t SSLSocketChannel::available(std::error_code& error) {
  error.clear();
  return stream_->socket().available(error);
}

std::expected<uint16_t, std::string> SSLSocketChannel::local_port() {
  return support::LocalPort(stream_->socket());
}

std::expected<std::string, std::string> SSLSocketChannel::local_address() {
  return support::LocalAddress(stream_->socket());
}

std::expected<uint16_t, std::string> SSLSocketChannel::remote_port() {
  return support::RemotePort(stream_->socket());
}

std::expected<std::string, std::string> SSLSocketChannel::remote_address() {
  return support::RemoteAddress(stream_->socket());
}

std::expected<std::string, std::string> SSLSocketChannel::native_handle_string() {
  return support::NativeHandleString(stream_->socket());
}

std::expected<ChannelSecurityInformation, std::string> SSLSocketChannel::security_information() {
  ChannelSecurityInformation information;
  const bool negotiate = options_ != nullptr && options_->negotiate_mode();
  information.mode = negotiate ? SecurityMode::kNegotiate : SecurityMode::kAuthenticate;
  information.data_encryption = negotiate && data_encryption_.load();
  const SSL* ssl = stream_->stream.native_handle();
  information.transport_security.cipher = GetCipherDescription(ssl);
  information.transport_security.peer_cert = DescribePeerCertificate(ssl);
  return information;
}

void SSLSocketChannel::close() {
  if (connection_closed_.exchange(true)) return;
  if (connection_counted_.exchange(false)) {
    ConnectionGauge(data_encryption_.load()).DecrementBy(1);
  }
  {
    // At once, from any thread: pending operations end with the aborted
    // error, and a blocking read or write on the strand (one waiting for
    // the rest of a TLS record) returns.  Neither touches what the strand's
    // handlers change in the socket object.
    MutexLock lock(&stream_->socket_mutex);
    support::ShutDown(stream_->socket());
  }
  // The descriptor itself is released on the strand: the handshake starts
  // its reads and writes there, and closing the socket object beside one of
  // them would race it.  Never waits, also not when called from the strand.
  // No TLS shutdown: no close-notify could reach the peer any more, and the
  // TLS object may still be in use by a completing handler.
  asio::dispatch(stream_->strand, [self = shared_from_this()] {
    MutexLock lock(&self->stream_->socket_mutex);
    support::ShutDownAndClose(self->stream_->socket());
  });
}

}  // namespace velmora::rpc

#pragma once

// SSLSocketChannel: the TLS socket channel (see abstract_socket_channel.h
// for the contract).  Every connection runs a TLS client handshake, which
// authenticates both sides; whether the data then travels inside TLS records
// follows the security mode of the shared TLS settings:
// - authenticate mode: never; after the handshake the channel reads and
//   writes the bare TCP socket exactly like a TCP channel;
// - negotiate mode: when the negotiated cipher suite encrypts.
// A connection whose context was made for a target that must be encrypted
// fails after the handshake, with a TLS-category error, when the negotiated
// suite does not encrypt.
//
// A TLS channel carries one connection: once closed it is never connected
// again (fatal).  Must be owned by a shared pointer (std::make_shared).
//
// TLS material that cannot be loaded (a missing or broken certificate or
// key file) does not fail the construction: the channel is made, logs the
// problem, and every connect fails with a TLS-category error, so the
// connection's requests fail as an authentication failure instead of the
// process ending.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "net/abstract_socket_channel.h"

namespace asio {
class io_context;
}  // namespace asio

namespace velmora::rpc {

class SSLOptions;

class SSLSocketChannel : public AbstractSocketChannel,
                         public std::enable_shared_from_this<SSLSocketChannel> {
 public:
  // Makes the channel's own TLS context from `options` (see
  // SSLOptions::CreateContext; `traffic_encryption` asks for the encrypting
  // cipher lists).
  SSLSocketChannel(asio::io_context& io_context, std::shared_ptr<SSLOptions> options,
                   bool traffic_encryption);
  ~SSLSocketChannel() override;
  SSLSocketChannel(const SSLSocketChannel&) = delete;
  SSLSocketChannel& operator=(const SSLSocketChannel&) = delete;

  void async_connect(const Endpoint& endpoint, ConnectHandler handler) override;
  void async_read(const MutableBuffers& buffers, IoHandler handler) override;
  void async_read(const asio::mutable_buffer& buffer, IoHandler handler) override;
  std::size_t read(const MutableBuffers& buffers, std::error_code& error) override;
  std::size_t read(const asio::mutable_buffer& buffer, std::error_code& error) override;
  std::size_t read_some(const MutableBuffers& buffers, std::error_code& error) override;
  std::size_t read_some(const asio::mutable_buffer& buffer, std::error_code& error) override;
  void async_read_some(const MutableBuffers& buffers, IoHandler handler) override;
  void async_read_some(const asio::mutable_buffer& buffer, IoHandler handler) override;
  void async_write(const ConstBuffers& buffers, IoHandler handler) override;
  std::size_t write(const ConstBuffers& buffers, std::error_code& error) override;
  // The socket's unread bytes: on an encrypted connection these are record
  // bytes, and data already decrypted inside the TLS stream is not counted.
  std::size_t available(std::error_code& error) override;
  std::expected<uint16_t, std::string> local_port() override;
  std::expected<std::string, std::string> local_address() override;
  std::expected<uint16_t, std::string> remote_port() override;
  std::expected<std::string, std::string> remote_address() override;
  std::expected<std::string, std::string> native_handle_string() override;
  // Mode Negotiate or Authenticate, the cipher and the peer certificate (an
  // empty certificate text before the handshake has finished).
  std::expected<ChannelSecurityInformation, std::string> security_information() override;
  void close() override;
  void set_peer_name(const std::string& host) override;

 private:
  struct Stream;

  // The rest of a connect once the TCP connection stands.
  void Handshake(ConnectHandler handler);
  void FinishHandshake(const std::error_code& error, const ConnectHandler& handler);

  const std::shared_ptr<SSLOptions> options_;
  // Empty unless the TLS material could not be loaded.
  std::string setup_error_;
  std::string peer_name_;
  const std::unique_ptr<Stream> stream_;
  std::atomic<bool> connection_counted_{false};
  // Set at the end of a negotiate-mode handshake whose suite encrypts; fixed
  // for the connection from then on.
  std::atomic<bool> data_encryption_{false};
  std::atomic<bool> connection_closed_{false};
};

}  // namespace velmora::rpc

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
// The TLS library runs the handshake over memory BIOs; the channel moves
// the bytes between them and the socket.  The records after it are the
// channel's own (tls_record_layer.h): plaintext is sealed straight into
// pooled batches of up to 256 KiB of records, each sent with one system
// call, and received records, read in chunks of the same size, are opened
// straight into the caller's buffers, so each byte is copied once in user
// space each way.  A write of more than one batch seals the next batch on
// its own thread while the socket still sends the one before (it seals
// ahead whenever the socket takes no more), so the sealing and the
// sending overlap without a hand-over between threads.  Where the kernel
// offers TLS (tls_kernel_offload.h), it seals what is sent and the channel
// writes plaintext with gathering writes; otherwise the channel seals,
// silently.  Suites other than AES-GCM and ChaCha20-Poly1305 keep the
// library's record layer, which copies more.
//
// Synchronous operations run on the calling thread (waiting in poll for the
// socket), never on an I/O thread on the caller's behalf.  The reading and
// the writing side are independent: one read-type operation (a synchronous
// one or an asynchronous one with its continuations) and one write-type
// operation may run at the same time on different threads — as they do
// under a connection whose reading chain runs on its I/O thread while a
// caller writes — and each side's users serialise their own calls.  `close`
// may come from any thread at any time: what is pending or running ends
// with the operation-aborted error, a thread blocked in a synchronous
// operation returns, and the descriptor is released once no system call
// uses it any more.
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
class TlsChannelBuffer;
class TlsDescriptorUse;

class SSLSocketChannel : public AbstractSocketChannel,
                         public std::enable_shared_from_this<SSLSocketChannel> {
 public:
  // How the data of an established connection travels.
  enum class DataPath {
    // Not (or no longer) connected.
    kNone,
    // On the bare socket.
    kPlain,
    // In records the channel seals and opens itself.
    kOwnRecords,
    // In records the kernel seals; the channel opens what it receives.
    kKernelSealedRecords,
    // In the TLS library's records.
    kLibraryRecords,
  };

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
  // bytes, and data already received into the channel is not counted.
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

  // Set when the connect succeeds; kNone before.
  DataPath data_path() const;

 private:
  friend class TlsDescriptorUse;
  struct Stream;
  struct ReadSide;
  struct WriteSide;
  enum class Progress { kDone, kWouldBlock, kYield };
  using ReadyMethod = void (SSLSocketChannel::*)(const std::error_code&);

  // Calls `ready` on the I/O thread once the socket can be read (or
  // written), or with the operation-aborted error when the channel closes;
  // `PostReady` calls it there with `error` at once.  Each side's memory is
  // reused for these.
  void ArmWait(bool write, ReadyMethod ready);
  void PostReady(bool write, ReadyMethod ready, const std::error_code& error);

  // The rest of a connect once the TCP connection stands.
  void Handshake(ConnectHandler handler);
  void HandshakeStep();
  void OnHandshakeReady(const std::error_code& error);
  void EndHandshake(const std::error_code& error);
  void FinishHandshake();
  void SetUpDataPath(bool encrypting);

  // The read side: the operation as far as it goes without waiting.
  std::size_t SyncRead(const asio::mutable_buffer* buffers, std::size_t count, bool all,
                       std::error_code& error);
  void AsyncRead(const asio::mutable_buffer* buffers, std::size_t count, bool all,
                 IoHandler handler);
  Progress AdvanceRead();
  Progress EndRead();
  void OnReadable(const std::error_code& error);
  void FinishRead(const std::error_code& ignored);

  // The write side.
  void AsyncWrite(const ConstBuffers& buffers, IoHandler handler);
  Progress AdvanceWrite(bool one_batch);
  Progress EndWrite();
  bool SealBatch(TlsChannelBuffer* batch, size_t* end, size_t* plaintext);
  Progress SendDirect();
  std::error_code AnswerKeyUpdateInKernel();
  void ContinueWrite(const std::error_code& error);
  void OnWritable(const std::error_code& error);
  void FinishWrite(const std::error_code& ignored);

  // The error of an operation the socket ended, given what the system
  // call said.
  std::error_code EndedError(const std::error_code& error) const;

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

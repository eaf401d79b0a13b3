// The TLS channel's data operations: reads that open received records
// straight into the caller's buffers, writes that seal into pooled batches
// (or hand plaintext to the kernel's sealing), each side on its own state,
// synchronous ones on the calling thread.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>
#include <algorithm>
#include <cstring>
#include <utility>

#include "net/buffer_pool.h"
#include "net/global_buffer_pool.h"
#include "net/ssl_socket_channel.h"
#include "net/ssl_socket_channel_state.h"
#include "net/tls_kernel_offload.h"
#include "threads/memory_bandwidth_monitor.h"

namespace velmora::rpc {

namespace support = socket_channel_support;

void TlsChannelBuffer::Allocate(size_t size) {
  if (ScopedGlobalBufferPool::IsActive()) {
    view_ = GetBufferPool()->AllocateView(static_cast<int64_t>(size));
    data_ = view_.get();
  } else {
    heap_.reset(new char[size]);
    data_ = heap_.get();
  }
  size_ = size;
}

void TlsChannelBuffer::Release() {
  view_ = BufferView();
  heap_.reset();
  data_ = nullptr;
  size_ = 0;
}

// ---- Reading -------------------------------------------------------------

std::size_t SSLSocketChannel::read(const MutableBuffers& buffers, std::error_code& error) {
  return SyncRead(buffers.data(), buffers.size(), true, error);
}

std::size_t SSLSocketChannel::read(const asio::mutable_buffer& buffer, std::error_code& error) {
  return SyncRead(&buffer, 1, true, error);
}

std::size_t SSLSocketChannel::read_some(const MutableBuffers& buffers, std::error_code& error) {
  return SyncRead(buffers.data(), buffers.size(), false, error);
}

std::size_t SSLSocketChannel::read_some(const asio::mutable_buffer& buffer,
                                        std::error_code& error) {
  return SyncRead(&buffer, 1, false, error);
}

void SSLSocketChannel::async_read(const MutableBuffers& buffers, IoHandler handler) {
  ReadSide& read = stream_->read;
  read.buffers = buffers;
  AsyncRead(read.buffers.data(), read.buffers.size(), true, std::move(handler));
}

void SSLSocketChannel::async_read(const asio::mutable_buffer& buffer, IoHandler handler) {
  ReadSide& read = stream_->read;
  read.single = buffer;
  AsyncRead(&read.single, 1, true, std::move(handler));
}

void SSLSocketChannel::async_read_some(const MutableBuffers& buffers, IoHandler handler) {
  ReadSide& read = stream_->read;
  read.buffers = buffers;
  AsyncRead(read.buffers.data(), read.buffers.size(), false, std::move(handler));
}

void SSLSocketChannel::async_read_some(const asio::mutable_buffer& buffer, IoHandler handler) {
  ReadSide& read = stream_->read;
  read.single = buffer;
  AsyncRead(&read.single, 1, false, std::move(handler));
}

std::size_t SSLSocketChannel::SyncRead(const asio::mutable_buffer* buffers, std::size_t count,
                                       bool all, std::error_code& error) {
  ReadSide& read = stream_->read;
  read.sink = MutableBufferCursor(buffers, count);
  read.done = 0;
  read.all = all;
  while (AdvanceRead() == Progress::kWouldBlock) TlsDescriptorUse(*stream_).Wait(POLLIN);
  error = read.error;
  return read.done;
}

void SSLSocketChannel::AsyncRead(const asio::mutable_buffer* buffers, std::size_t count, bool all,
                                 IoHandler handler) {
  ReadSide& read = stream_->read;
  read.sink = MutableBufferCursor(buffers, count);
  read.done = 0;
  read.all = all;
  read.handler = std::move(handler);
  // As far as it goes here; the handler always runs on the I/O thread.
  if (AdvanceRead() == Progress::kDone) {
    PostReady(false, &SSLSocketChannel::FinishRead, {});
  } else {
    ArmWait(false, &SSLSocketChannel::OnReadable);
  }
}

void SSLSocketChannel::OnReadable(const std::error_code& error) {
  if (error) {
    stream_->read.error = EndedError(error);
    EndRead();
    FinishRead({});
    return;
  }
  if (AdvanceRead() == Progress::kDone) {
    FinishRead({});
  } else {
    ArmWait(false, &SSLSocketChannel::OnReadable);
  }
}

void SSLSocketChannel::FinishRead(const std::error_code& /*ignored*/) {
  ReadSide& read = stream_->read;
  // Copies: the handler may start the next read at once.
  const std::error_code error = read.error;
  const size_t done = read.done;
  IoHandler handler = std::move(read.handler);
  handler(error, done);
}

// The read takes what is already here (opened records, received bytes),
// then receives without waiting: straight into the caller's buffers on a
// plain connection, else one chunk of records, opened straight into them.
// The chunk is empty at every receive (the opener takes all it is given
// unless the read is over), so it fills from its start.
SSLSocketChannel::Progress SSLSocketChannel::AdvanceRead() {
  Stream& stream = *stream_;
  ReadSide& read = stream.read;
  const DataPath path = stream.path.load();
  if (path == DataPath::kNone) {
    read.error = stream.closing.load() ? asio::error::bad_descriptor : asio::error::not_connected;
    return EndRead();
  }
  while (true) {
    if (path == DataPath::kPlain) {
      while (read.begin < read.end && !read.sink.empty()) {
        const size_t piece = std::min(read.end - read.begin, read.sink.contiguous());
        std::memcpy(read.sink.data(), read.chunk.get() + read.begin, piece);
        MemoryBandwidthMonitor::AddCopiedBytes(piece);
        read.sink.Advance(piece);
        read.begin += piece;
        read.done += piece;
      }
    } else if (read.begin < read.end || stream.records.opener->HasBuffered()) {
      const char* input = read.begin < read.end ? read.chunk.get() + read.begin : nullptr;
      const TlsRecordOpener::Result opened =
          stream.records.opener->Open(input, read.end - read.begin, read.sink, !read.all);
      read.begin += opened.consumed;
      read.done += opened.delivered;
      if (opened.error) {
        read.error = EndedError(opened.error);
        return EndRead();
      }
    }
    if (read.begin == read.end) read.begin = read.end = 0;
    if (read.sink.empty() || (!read.all && read.done > 0)) {
      read.error.clear();
      return EndRead();
    }
    std::error_code error;
    ssize_t received = 0;
    {
      TlsDescriptorUse use(stream);
      if (path == DataPath::kPlain) {
        received = support::ReceiveWithoutWaiting(use.fd(), read.sink.pieces(),
                                                  read.sink.pieces_left(), read.sink.offset(),
                                                  error);
      } else {
        if (read.chunk.empty()) read.chunk.Allocate(kTlsReceiveChunk);
        char* room = read.chunk.get() + read.end;
        const size_t size = read.chunk.size() - read.end;
        received = support::CallWithoutWaiting(
            use.fd(), error, [room, size](int fd) { return ::recv(fd, room, size, MSG_DONTWAIT); });
      }
    }
    if (received > 0) {
      MemoryBandwidthMonitor::AddWrittenBytes(static_cast<uint64_t>(received));
      if (path == DataPath::kPlain) {
        read.sink.Advance(static_cast<size_t>(received));
        read.done += static_cast<size_t>(received);
      } else {
        read.end += static_cast<size_t>(received);
      }
      continue;
    }
    if (error == asio::error::would_block) return Progress::kWouldBlock;
    if (received == 0 && !error) {
      // The end of the stream: on an encrypted connection without the
      // peer's close-notify a truncation, as for asio's TLS stream.
      error = path == DataPath::kPlain ? std::error_code(asio::error::eof)
                                       : std::error_code(asio::ssl::error::stream_truncated);
    }
    read.error = EndedError(error);
    return EndRead();
  }
}

SSLSocketChannel::Progress SSLSocketChannel::EndRead() {
  ReadSide& read = stream_->read;
  if (read.begin == read.end) {
    read.chunk.Release();
    read.begin = read.end = 0;
  }
  return Progress::kDone;
}

// ---- Writing -------------------------------------------------------------

void SSLSocketChannel::async_write(const ConstBuffers& buffers, IoHandler handler) {
  AsyncWrite(buffers, std::move(handler));
}

std::size_t SSLSocketChannel::write(const ConstBuffers& buffers, std::error_code& error) {
  Stream& stream = *stream_;
  WriteSide& write = stream.write;
  write.source = ConstBufferCursor(buffers.data(), buffers.size());
  write.done = 0;
  while (AdvanceWrite(false) == Progress::kWouldBlock) TlsDescriptorUse(stream).Wait(POLLOUT);
  error = write.error;
  return write.done;
}

void SSLSocketChannel::AsyncWrite(const ConstBuffers& buffers, IoHandler handler) {
  WriteSide& write = stream_->write;
  write.buffers = buffers;
  write.source = ConstBufferCursor(write.buffers.data(), write.buffers.size());
  write.done = 0;
  write.handler = std::move(handler);
  // One batch on the calling thread; the rest, if any, on the I/O thread.
  switch (AdvanceWrite(true)) {
    case Progress::kDone:
      PostReady(true, &SSLSocketChannel::FinishWrite, {});
      return;
    case Progress::kWouldBlock:
      ArmWait(true, &SSLSocketChannel::OnWritable);
      return;
    case Progress::kYield:
      PostReady(true, &SSLSocketChannel::ContinueWrite, {});
      return;
  }
}

void SSLSocketChannel::OnWritable(const std::error_code& error) {
  if (error) {
    stream_->write.error = EndedError(error);
    EndWrite();
    FinishWrite({});
    return;
  }
  ContinueWrite({});
}

void SSLSocketChannel::ContinueWrite(const std::error_code& /*ignored*/) {
  if (AdvanceWrite(false) == Progress::kWouldBlock) {
    ArmWait(true, &SSLSocketChannel::OnWritable);
  } else {
    FinishWrite({});
  }
}

void SSLSocketChannel::FinishWrite(const std::error_code& /*ignored*/) {
  WriteSide& write = stream_->write;
  const std::error_code error = write.error;
  const size_t done = write.done;
  IoHandler handler = std::move(write.handler);
  handler(error, done);
}

// Seals a batch when the last one is out and sends it without waiting.
// While the socket takes no more, the next batch is sealed ahead (the
// kernel goes on sending meanwhile), unless `one_batch`: then it stops
// (kYield) before sealing a second one.
SSLSocketChannel::Progress SSLSocketChannel::AdvanceWrite(bool one_batch) {
  Stream& stream = *stream_;
  WriteSide& write = stream.write;
  const DataPath path = stream.path.load();
  if (path == DataPath::kNone) {
    write.error = stream.closing.load() ? asio::error::bad_descriptor : asio::error::not_connected;
    return EndWrite();
  }
  if (path == DataPath::kPlain || path == DataPath::kKernelSealedRecords) return SendDirect();
  TlsRecordSealer& sealer = *stream.records.sealer;
  bool sealed_here = false;
  while (true) {
    if (write.batch_begin == write.batch_end) {
      write.done += write.batch_plaintext;
      write.batch_plaintext = 0;
      if (write.ahead_end > 0) {
        std::swap(write.batch, write.ahead);
        write.batch_begin = 0;
        write.batch_end = std::exchange(write.ahead_end, 0);
        write.batch_plaintext = std::exchange(write.ahead_plaintext, 0);
      } else {
        if (write.source.empty() && !sealer.HasPending()) {
          write.error.clear();
          return EndWrite();
        }
        if (one_batch && sealed_here) return Progress::kYield;
        if (!SealBatch(&write.batch, &write.batch_end, &write.batch_plaintext)) return EndWrite();
        write.batch_begin = 0;
        sealed_here = true;
      }
    }
    std::error_code error;
    ssize_t sent = 0;
    {
      TlsDescriptorUse use(stream);
      const char* data = write.batch.get() + write.batch_begin;
      const size_t size = write.batch_end - write.batch_begin;
      sent = support::CallWithoutWaiting(use.fd(), error, [data, size](int fd) {
        return ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      });
    }
    if (sent > 0) {
      write.batch_begin += static_cast<size_t>(sent);
      continue;
    }
    if (error != asio::error::would_block) {
      write.error = EndedError(error);
      return EndWrite();
    }
    if (one_batch || write.ahead_end > 0 || (write.source.empty() && !sealer.HasPending())) {
      return Progress::kWouldBlock;
    }
    if (!SealBatch(&write.ahead, &write.ahead_end, &write.ahead_plaintext)) return EndWrite();
  }
}

SSLSocketChannel::Progress SSLSocketChannel::EndWrite() {
  WriteSide& write = stream_->write;
  write.batch.Release();
  write.ahead.Release();
  write.batch_begin = write.batch_end = write.batch_plaintext = 0;
  write.ahead_end = write.ahead_plaintext = 0;
  return Progress::kDone;
}

// The next batch of records into `batch`, which takes a full batch, or the
// whole write when it is smaller: its size and the plaintext it holds.
bool SSLSocketChannel::SealBatch(TlsChannelBuffer* batch, size_t* end, size_t* plaintext) {
  Stream& stream = *stream_;
  WriteSide& write = stream.write;
  TlsRecordSealer& sealer = *stream.records.sealer;
  if (batch->empty()) {
    batch->Allocate(sealer.SealedSizeBound(std::min(write.source.remaining(), kTlsBatchPlaintext)));
  }
  const size_t before = write.source.remaining();
  std::error_code error;
  *end = sealer.Seal(write.source, batch->get(), batch->size(), error);
  *plaintext = before - write.source.remaining();
  if (!error && *end == 0) error = TlsReasonError(ERR_R_INTERNAL_ERROR);
  if (error) {
    write.error = error;
    *end = *plaintext = 0;
    return false;
  }
  return true;
}

// Plaintext to the socket with gathering writes: a plain connection's, or
// one whose records the kernel seals.
SSLSocketChannel::Progress SSLSocketChannel::SendDirect() {
  Stream& stream = *stream_;
  WriteSide& write = stream.write;
  if (stream.kernel_keys.has_value() && stream.records.key_update_owed->load()) {
    if (const std::error_code error = AnswerKeyUpdateInKernel()) {
      if (error == asio::error::would_block) return Progress::kWouldBlock;
      write.error = EndedError(error);
      return EndWrite();
    }
  }
  while (!write.source.empty()) {
    std::error_code error;
    ssize_t sent = 0;
    {
      TlsDescriptorUse use(stream);
      sent = support::SendWithoutWaiting(use.fd(), write.source.pieces(),
                                         write.source.pieces_left(), write.source.offset(), error);
    }
    if (sent > 0) {
      write.source.Advance(static_cast<size_t>(sent));
      write.done += static_cast<size_t>(sent);
      continue;
    }
    if (error == asio::error::would_block) return Progress::kWouldBlock;
    write.error = EndedError(error);
    return EndWrite();
  }
  write.error.clear();
  return EndWrite();
}

// The peer asked for a key update in return: a KeyUpdate under the old
// keys, then the kernel gets the next ones.  A kernel that cannot take new
// keys ends the connection (its records could not go on).
std::error_code SSLSocketChannel::AnswerKeyUpdateInKernel() {
  Stream& stream = *stream_;
  TlsDescriptorUse use(stream);
  std::error_code error;
  const ssize_t sent = support::CallWithoutWaiting(use.fd(), error, [](int fd) {
    return SendKernelRecord(fd, 22, kTlsKeyUpdateMessage, sizeof kTlsKeyUpdateMessage);
  });
  if (error) return error;
  if (sent != static_cast<ssize_t>(sizeof kTlsKeyUpdateMessage)) {
    return TlsReasonError(ERR_R_INTERNAL_ERROR);
  }
  TlsTrafficKeys& keys = *stream.kernel_keys;
  if (!UpdateTrafficKeys(keys.digest, &keys.write) || !OffloadTransmit(use.fd(), keys)) {
    return asio::error::operation_not_supported;
  }
  stream.records.key_update_owed->store(false);
  return {};
}

}  // namespace velmora::rpc

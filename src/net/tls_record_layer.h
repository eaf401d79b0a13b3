#pragma once

// The TLS channel's record layer: it seals the caller's plaintext into TLS
// records and opens received records into the caller's buffers, so that
// each byte is copied once in user space each way (the encryption or
// decryption is the copy).  Internal to the TLS channel: it includes asio's
// buffer types.
//
// TlsRecordSealer writes whole records into memory the caller chose (a
// pooled batch that then goes to the socket in one system call); records
// take their plaintext from any number of buffers, so their boundaries have
// nothing to do with the caller's.
//
// TlsRecordOpener takes received record bytes as they come (a record may
// arrive one byte at a time, or many records at once) and opens each record
// straight into the caller's buffers, which may split a record anywhere.
// Plaintext is delivered only once its record's tag has been checked; the
// opener may write into the caller's buffers beyond what it delivers
// (records still being checked), never beyond their end.  So a caller hands
// it the same sink on every call of one read until that read ends: bytes of
// a record begun in one call are not written again in the next, and a fresh
// sink there would lose them.  What a record
// holds beyond the caller's buffers waits inside the opener (at most one
// record's plaintext) and goes to the next Open first.  Everything a peer
// sends is checked: a record that is too long, of a wrong type or version,
// or that fails its tag ends the stream with an error of asio's TLS
// category (OpenSSL's reason codes); a close-notify alert ends it with
// end-of-file.  After an error or the end, every Open reports it again.
//
// Two implementations of both: the channel's own for the AEAD suites of
// TLS 1.2 and 1.3 (MakeAeadRecordLayer), and for any other suite the TLS
// library's own record layer over memory BIOs (MakeLibraryRecordLayer),
// which copies more but speaks every suite the library does.
//
// Thread safety: a sealer and an opener may be used at the same time from
// two threads (a writer and a reader); each alone is used by one thread at
// a time.  The library implementations share the TLS object under the
// mutex given to them.

#include <asio/buffer.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>

#include "net/tls_traffic_keys.h"

struct ssl_st;

namespace velmora {
class Mutex;
}  // namespace velmora

namespace velmora::rpc {

// A position in a sequence of buffers that the cursor does not own: the
// bytes from there to the end.  Never rests on an empty buffer.
template <typename Buffer>
class BufferCursor {
 public:
  BufferCursor() = default;
  BufferCursor(const Buffer* pieces, size_t count) : pieces_(pieces), count_(count) {
    for (size_t i = 0; i < count; ++i) remaining_ += pieces[i].size();
    SkipEmpty();
  }

  size_t remaining() const { return remaining_; }
  bool empty() const { return remaining_ == 0; }
  // The bytes of the current buffer from the position on (empty at the end).
  auto data() const {
    return static_cast<char*>(const_cast<void*>(pieces_[index_].data())) + offset_;
  }
  size_t contiguous() const { return index_ < count_ ? pieces_[index_].size() - offset_ : 0; }
  // The next piece itself and how many follow it, for gathering calls.
  const Buffer* pieces() const { return pieces_ + index_; }
  size_t pieces_left() const { return count_ - index_; }
  size_t offset() const { return offset_; }

  void Advance(size_t n) {
    remaining_ -= n;
    while (n > 0) {
      const size_t here = pieces_[index_].size() - offset_;
      if (n < here) {
        offset_ += n;
        return;
      }
      n -= here;
      ++index_;
      offset_ = 0;
    }
    SkipEmpty();
  }

 private:
  void SkipEmpty() {
    while (index_ < count_ && pieces_[index_].size() == offset_) {
      ++index_;
      offset_ = 0;
    }
  }

  const Buffer* pieces_ = nullptr;
  size_t count_ = 0;
  size_t index_ = 0;
  size_t offset_ = 0;
  size_t remaining_ = 0;
};

using ConstBufferCursor = BufferCursor<asio::const_buffer>;
using MutableBufferCursor = BufferCursor<asio::mutable_buffer>;

// The largest plaintext of one record.
inline constexpr size_t kTlsMaxRecordPlaintext = 16384;

class TlsRecordSealer {
 public:
  virtual ~TlsRecordSealer();
  // Seals plaintext from `source` into whole records in [out, out + room)
  // and moves `source` past what it took; returns the bytes written.  Writes
  // something whenever `room` is at least SealedSizeBound(1) and there is
  // plaintext or HasPending.  On an error (a failing cipher) nothing
  // written counts.
  virtual size_t Seal(ConstBufferCursor& source, char* out, size_t room,
                      std::error_code& error) = 0;
  // Whether Seal has records to write even without plaintext (a key update
  // owed to the peer, records the library made while reading).
  virtual bool HasPending() const = 0;
  // At most how many bytes the records of `plaintext` bytes take.
  virtual size_t SealedSizeBound(size_t plaintext) const = 0;
};

class TlsRecordOpener {
 public:
  struct Result {
    // Input bytes taken; the rest is for the next call.
    size_t consumed = 0;
    // Plaintext bytes delivered into the sink (which has moved past them).
    size_t delivered = 0;
    // End-of-file after a close-notify, or the error that ended the stream.
    std::error_code error;
  };

  virtual ~TlsRecordOpener();
  // Opens records from [in, in + size) into `sink`.  Takes all of the input
  // unless `sink` fills up, or `stop_after_data` is set and something was
  // delivered: then it starts no record whose bytes are not all there.
  virtual Result Open(const char* in, size_t size, MutableBufferCursor& sink,
                      bool stop_after_data) = 0;
  // Whether the next Open may deliver something without new input
  // (plaintext or records that wait inside).
  virtual bool HasBuffered() const = 0;
};

struct TlsRecordLayer {
  std::unique_ptr<TlsRecordSealer> sealer;
  std::unique_ptr<TlsRecordOpener> opener;
  // Raised by the opener when the peer asks for a key update in return
  // (TLS 1.3); the sealer answers it before its next record.  A writer that
  // does not use the sealer (the kernel's) takes it itself.
  std::shared_ptr<std::atomic<bool>> key_update_owed;
};

// The channel's own record layer over `keys`.
TlsRecordLayer MakeAeadRecordLayer(const TlsTrafficKeys& keys);

// The TLS library's record layer on `ssl`, whose BIOs are memory BIOs;
// every use of `ssl` takes `ssl_mutex`.  Records the library received
// during the handshake but has not yet read stay in its read BIO.
TlsRecordLayer MakeLibraryRecordLayer(ssl_st* ssl, Mutex* ssl_mutex);

// The error code of an OpenSSL reason (SSL_R_...), in asio's TLS category.
std::error_code TlsReasonError(int reason);

// A TLS 1.3 KeyUpdate handshake message that asks for nothing in return.
inline constexpr uint8_t kTlsKeyUpdateMessage[] = {24, 0, 0, 1, 0};

}  // namespace velmora::rpc

// The TLS library's record layer behind the channel's interface, for the
// suites the channel does not seal itself: the library writes its records
// into its write BIO and reads them from its read BIO (both memory BIOs),
// and every call on the TLS object holds the connection's TLS mutex, since
// the reader and the writer share it.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>
#include <algorithm>
#include <climits>
#include <memory>

#include "net/tls_record_layer.h"
#include "threads/memory_bandwidth_monitor.h"
#include "threads/mutex.h"

namespace velmora::rpc {

namespace {

// More than any suite adds to a record: header, explicit iv, MAC and
// padding.
constexpr size_t kLibraryRecordOverhead = 512;

// The error of a failed library call, as asio's TLS stream reports it.
std::error_code LibraryCallError(SSL* ssl, int result) {
  const int code = SSL_get_error(ssl, result);
  const unsigned long reason = ERR_get_error();
  if (code == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (reason != 0) {
    return std::error_code(static_cast<int>(reason), asio::error::get_ssl_category());
  }
  return asio::ssl::error::stream_truncated;
}

class LibrarySealer final : public TlsRecordSealer {
 public:
  LibrarySealer(SSL* ssl, Mutex* mutex) : ssl_(ssl), mutex_(mutex) {}

  size_t Seal(ConstBufferCursor& source, char* out, size_t room, std::error_code& error) override {
    error.clear();
    MutexLock lock(mutex_);
    size_t written = Drain(out, room);
    while (!source.empty() && written < room) {
      const size_t plaintext = std::min(PlaintextThatFits(room - written), source.contiguous());
      if (plaintext == 0) break;
      ERR_clear_error();
      const int sealed =
          SSL_write(ssl_, source.data(), static_cast<int>(std::min<size_t>(plaintext, INT_MAX)));
      if (sealed <= 0) {
        error = LibraryCallError(ssl_, sealed);
        return 0;
      }
      // Into the library's record buffer, then into its BIO.
      MemoryBandwidthMonitor::AddCopiedBytes(2 * static_cast<uint64_t>(sealed));
      source.Advance(static_cast<size_t>(sealed));
      written += Drain(out + written, room - written);
    }
    return written;
  }

  bool HasPending() const override {
    MutexLock lock(mutex_);
    return BIO_ctrl_pending(SSL_get_wbio(ssl_)) > 0;
  }

  size_t SealedSizeBound(size_t plaintext) const override {
    const size_t records =
        std::max<size_t>(1, (plaintext + kTlsMaxRecordPlaintext - 1) / kTlsMaxRecordPlaintext);
    return plaintext + records * kLibraryRecordOverhead;
  }

 private:
  static size_t PlaintextThatFits(size_t room) {
    const size_t whole = room / (kTlsMaxRecordPlaintext + kLibraryRecordOverhead);
    if (whole > 0) return whole * kTlsMaxRecordPlaintext;
    return room > kLibraryRecordOverhead ? room - kLibraryRecordOverhead : 0;
  }

  // What the write BIO holds, as far as it fits.
  size_t Drain(char* out, size_t room) {
    BIO* bio = SSL_get_wbio(ssl_);
    const size_t pending = std::min<size_t>(BIO_ctrl_pending(bio), room);
    if (pending == 0) return 0;
    const int read = BIO_read(bio, out, static_cast<int>(std::min<size_t>(pending, INT_MAX)));
    if (read <= 0) return 0;
    MemoryBandwidthMonitor::AddCopiedBytes(static_cast<uint64_t>(read));
    return static_cast<size_t>(read);
  }

  SSL* const ssl_;
  Mutex* const mutex_;
};

class LibraryOpener final : public TlsRecordOpener {
 public:
  LibraryOpener(SSL* ssl, Mutex* mutex) : ssl_(ssl), mutex_(mutex) {}

  Result Open(const char* in, size_t size, MutableBufferCursor& sink,
              bool /*stop_after_data*/) override {
    Result result;
    MutexLock lock(mutex_);
    if (ended_) {
      result.error = ended_;
      return result;
    }
    if (size > 0) {
      const int taken =
          BIO_write(SSL_get_rbio(ssl_), in, static_cast<int>(std::min<size_t>(size, INT_MAX)));
      if (taken > 0) {
        result.consumed = static_cast<size_t>(taken);
        MemoryBandwidthMonitor::AddCopiedBytes(static_cast<uint64_t>(taken));
      }
    }
    // The library reads only whole records, so what it delivers is
    // checked; a record's rest waits inside it.
    while (!sink.empty()) {
      ERR_clear_error();
      const int read = SSL_read(ssl_, sink.data(),
                                static_cast<int>(std::min<size_t>(sink.contiguous(), INT_MAX)));
      if (read > 0) {
        // Out of the BIO into the record buffer, then into the sink.
        MemoryBandwidthMonitor::AddCopiedBytes(2 * static_cast<uint64_t>(read));
        sink.Advance(static_cast<size_t>(read));
        result.delivered += static_cast<size_t>(read);
        continue;
      }
      const int code = SSL_get_error(ssl_, read);
      if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
        ended_ = LibraryCallError(ssl_, read);
        result.error = ended_;
      }
      break;
    }
    return result;
  }

  // Records the library has not yet read count too: a read that filled
  // its buffers leaves them in the BIO.
  bool HasBuffered() const override {
    MutexLock lock(mutex_);
    return SSL_pending(ssl_) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl_)) > 0;
  }

 private:
  SSL* const ssl_;
  Mutex* const mutex_;
  std::error_code ended_;
};

}  // namespace

TlsRecordLayer MakeLibraryRecordLayer(ssl_st* ssl, Mutex* ssl_mutex) {
  TlsRecordLayer layer;
  layer.key_update_owed = std::make_shared<std::atomic<bool>>(false);
  layer.sealer = std::make_unique<LibrarySealer>(ssl, ssl_mutex);
  layer.opener = std::make_unique<LibraryOpener>(ssl, ssl_mutex);
  return layer;
}

}  // namespace velmora::rpc

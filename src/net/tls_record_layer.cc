// The AEAD record layer of TLS 1.2 and 1.3: sealing into the caller's batch
// and opening records as their bytes arrive, straight into the caller's
// buffers.

#include "net/tls_record_layer.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <asio/ssl/error.hpp>
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "threads/memory_bandwidth_monitor.h"
#include "util/logging.h"

namespace velmora::rpc {

TlsRecordSealer::~TlsRecordSealer() = default;
TlsRecordOpener::~TlsRecordOpener() = default;

std::error_code TlsReasonError(int reason) {
  return std::error_code(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)),
                         asio::error::get_ssl_category());
}

namespace {

constexpr uint8_t kAlertRecord = 21;
constexpr uint8_t kHandshakeRecord = 22;
constexpr uint8_t kApplicationData = 23;
constexpr size_t kRecordHeaderSize = 5;
constexpr size_t kAeadTagSize = 16;
constexpr size_t kExplicitNonceSize = 8;
// Ciphertext bounds of one record: TLS 1.3 allows 256 bytes of expansion
// (its inner plaintext may hold no more than 2^14 + 1 bytes), TLS 1.2 2048.
constexpr size_t kMaxTls13RecordBody = kTlsMaxRecordPlaintext + 256;
constexpr size_t kMaxTls12RecordBody = kTlsMaxRecordPlaintext + 2048;
// Post-handshake messages are small (tickets, key updates); a peer's
// announcement of more is refused before anything is kept for it.
constexpr size_t kMaxPostHandshakeMessage = 64 * 1024;
// What the plaintext of the largest record may need outside the caller's
// buffers.
constexpr size_t kOverflowSize = kTlsMaxRecordPlaintext + 256;

const EVP_CIPHER* CipherOf(TlsAead aead) {
  switch (aead) {
    case TlsAead::kAes128Gcm:
      return EVP_aes_128_gcm();
    case TlsAead::kAes256Gcm:
      return EVP_aes_256_gcm();
    case TlsAead::kChaCha20Poly1305:
      return EVP_chacha20_poly1305();
  }
  return nullptr;
}

// One direction's cipher: the context keyed for it and the nonce of each
// record.  TLS 1.2 with AES-GCM carries an explicit nonce in each record
// (the sender's sequence number, behind the 4-byte salt); the others XOR
// the sequence number into the iv.
class RecordCipher {
 public:
  RecordCipher(const TlsTrafficKeys& keys, const TlsDirectionKeys& direction, bool encrypt)
      : tls13_(keys.version == TLS1_3_VERSION),
        explicit_nonce_(!tls13_ && keys.aead != TlsAead::kChaCha20Poly1305),
        aead_(keys.aead),
        digest_(keys.digest),
        encrypt_(encrypt ? 1 : 0),
        keys_(direction),
        context_(EVP_CIPHER_CTX_new()) {
    ready_ =
        context_ != nullptr &&
        EVP_CipherInit_ex(context_, CipherOf(aead_), nullptr, nullptr, nullptr, encrypt_) == 1 &&
        Rekey();
  }
  ~RecordCipher() { EVP_CIPHER_CTX_free(context_); }
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;

  bool tls13() const { return tls13_; }
  bool explicit_nonce() const { return explicit_nonce_; }
  uint64_t sequence() const { return keys_.sequence; }
  EVP_CIPHER_CTX* context() const { return context_; }

  // Starts the record with the current sequence number; `explicit_part`
  // is the record's explicit nonce where it has one.
  bool StartRecord(const uint8_t* explicit_part, const uint8_t* aad, size_t aad_size) {
    if (!ready_ || keys_.sequence == UINT64_MAX) return false;
    uint8_t nonce[12];
    if (explicit_nonce_) {
      std::memcpy(nonce, keys_.iv.data(), 4);
      std::memcpy(nonce + 4, explicit_part, kExplicitNonceSize);
    } else {
      std::memcpy(nonce, keys_.iv.data(), sizeof nonce);
      uint8_t sequence[8];
      PutTlsSequence(keys_.sequence, sequence);
      for (size_t i = 0; i < 8; ++i) nonce[4 + i] ^= sequence[i];
    }
    int ignored = 0;
    return EVP_CipherInit_ex(context_, nullptr, nullptr, nullptr, nonce, encrypt_) == 1 &&
           EVP_CipherUpdate(context_, nullptr, &ignored, aad, static_cast<int>(aad_size)) == 1;
  }
  // The bytes through the cipher; false unless all of them came out.
  bool Update(uint8_t* out, const uint8_t* in, size_t size) {
    int produced = 0;
    return EVP_CipherUpdate(context_, out, &produced, in, static_cast<int>(size)) == 1 &&
           static_cast<size_t>(produced) == size;
  }
  void EndRecord() { ++keys_.sequence; }
  // TLS 1.3 key update: the next secret's key, sequence number 0.
  bool NextKeys() { return UpdateTrafficKeys(digest_, &keys_) && Rekey(); }

 private:
  bool Rekey() {
    return EVP_CipherInit_ex(context_, nullptr, nullptr, keys_.key.data(), nullptr, encrypt_) == 1;
  }

  const bool tls13_;
  const bool explicit_nonce_;
  const TlsAead aead_;
  const std::string digest_;
  const int encrypt_;
  TlsDirectionKeys keys_;
  EVP_CIPHER_CTX* const context_;
  bool ready_ = false;
};

// The TLS 1.2 additional data: sequence number, type, version, length.
void Tls12AdditionalData(uint64_t sequence, uint8_t type, size_t length, uint8_t out[13]) {
  PutTlsSequence(sequence, out);
  out[8] = type;
  out[9] = 3;
  out[10] = 3;
  out[11] = static_cast<uint8_t>(length >> 8);
  out[12] = static_cast<uint8_t>(length);
}

class AeadSealer final : public TlsRecordSealer {
 public:
  AeadSealer(const TlsTrafficKeys& keys, std::shared_ptr<std::atomic<bool>> key_update_owed)
      : cipher_(keys, keys.write, true),
        overhead_(kRecordHeaderSize + kAeadTagSize + (cipher_.tls13() ? 1 : 0) +
                  (cipher_.explicit_nonce() ? kExplicitNonceSize : 0)),
        key_update_owed_(std::move(key_update_owed)) {}

  size_t Seal(ConstBufferCursor& source, char* out, size_t room, std::error_code& error) override {
    error.clear();
    auto* const begin = reinterpret_cast<uint8_t*>(out);
    size_t written = 0;
    if (cipher_.tls13() && key_update_owed_->load()) {
      // Before any more data, under the old keys; the records after it use
      // the new ones.
      const asio::const_buffer message(kTlsKeyUpdateMessage, sizeof kTlsKeyUpdateMessage);
      ConstBufferCursor update(&message, 1);
      if (room < overhead_ + update.remaining()) return 0;
      if (!SealRecord(kHandshakeRecord, update, update.remaining(), begin) || !cipher_.NextKeys()) {
        error = TlsReasonError(ERR_R_INTERNAL_ERROR);
        return 0;
      }
      key_update_owed_->store(false);
      written += overhead_ + sizeof kTlsKeyUpdateMessage;
    }
    while (!source.empty() && room - written > overhead_) {
      const size_t whole = std::min(source.remaining(), kTlsMaxRecordPlaintext);
      const size_t size = std::min(whole, room - written - overhead_);
      // Full records, but for the last of the plaintext: a short one at
      // the end of a batch waits for the next.
      if (size < whole && written > 0) break;
      if (!SealRecord(kApplicationData, source, size, begin + written)) {
        error = TlsReasonError(ERR_R_INTERNAL_ERROR);
        return 0;
      }
      MemoryBandwidthMonitor::AddCopiedBytes(size);
      written += size + overhead_;
    }
    return written;
  }

  bool HasPending() const override { return key_update_owed_->load(); }

  size_t SealedSizeBound(size_t plaintext) const override {
    const size_t records =
        std::max<size_t>(1, (plaintext + kTlsMaxRecordPlaintext - 1) / kTlsMaxRecordPlaintext);
    // Room for a key update in front.
    return plaintext + (records + 1) * overhead_ + sizeof kTlsKeyUpdateMessage;
  }

 private:
  // One record of `size` plaintext bytes from `source` at `out`.
  bool SealRecord(uint8_t type, ConstBufferCursor& source, size_t size, uint8_t* out) {
    const bool tls13 = cipher_.tls13();
    const size_t body = size + (overhead_ - kRecordHeaderSize);
    out[0] = tls13 ? kApplicationData : type;
    out[1] = 3;
    out[2] = 3;
    out[3] = static_cast<uint8_t>(body >> 8);
    out[4] = static_cast<uint8_t>(body);
    uint8_t* cursor = out + kRecordHeaderSize;
    bool sealed = false;
    if (tls13) {
      sealed = cipher_.StartRecord(nullptr, out, kRecordHeaderSize);
    } else {
      uint8_t aad[13];
      Tls12AdditionalData(cipher_.sequence(), type, size, aad);
      if (cipher_.explicit_nonce()) {
        PutTlsSequence(cipher_.sequence(), cursor);
        cursor += kExplicitNonceSize;
      }
      sealed = cipher_.StartRecord(out + kRecordHeaderSize, aad, sizeof aad);
    }
    for (size_t left = size; sealed && left > 0;) {
      const size_t piece = std::min(left, source.contiguous());
      sealed = cipher_.Update(cursor, reinterpret_cast<const uint8_t*>(source.data()), piece);
      source.Advance(piece);
      cursor += piece;
      left -= piece;
    }
    if (sealed && tls13) {
      sealed = cipher_.Update(cursor, &type, 1);
      cursor += 1;
    }
    int ignored = 0;
    sealed =
        sealed && EVP_EncryptFinal_ex(cipher_.context(), cursor, &ignored) == 1 &&
        EVP_CIPHER_CTX_ctrl(cipher_.context(), EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, cursor) == 1;
    cipher_.EndRecord();
    return sealed;
  }

  RecordCipher cipher_;
  const size_t overhead_;
  const std::shared_ptr<std::atomic<bool>> key_update_owed_;
};

class AeadOpener final : public TlsRecordOpener {
 public:
  AeadOpener(const TlsTrafficKeys& keys, std::shared_ptr<std::atomic<bool>> key_update_owed)
      : cipher_(keys, keys.read, false),
        key_update_owed_(std::move(key_update_owed)),
        overflow_(new uint8_t[kOverflowSize]) {}

  Result Open(const char* in, size_t size, MutableBufferCursor& sink,
              bool stop_after_data) override {
    Result result;
    if (ended_) {
      result.error = ended_;
      return result;
    }
    result.delivered = DeliverWaiting(sink);
    if (HasBuffered()) return result;
    const auto* input = reinterpret_cast<const uint8_t*>(in);
    size_t left = size;
    while (true) {
      if (phase_ == Phase::kHeader && header_have_ == 0) {
        // Between records: the next one starts only where it can deliver.
        if (sink.empty() || left == 0) break;
        if (stop_after_data && result.delivered > 0 && !WholeRecord(input, left)) break;
      }
      if (left == 0) break;
      size_t taken = 0;
      switch (phase_) {
        case Phase::kHeader:
          taken = Collect(header_, sizeof header_, &header_have_, input, left);
          if (header_have_ == sizeof header_ && !BeginRecord(sink))
            return Fail(result, size - left);
          break;
        case Phase::kNonce:
          taken = Collect(nonce_, sizeof nonce_, &nonce_have_, input, left);
          if (nonce_have_ == sizeof nonce_ && !StartCipher()) return Fail(result, size - left);
          break;
        case Phase::kBody:
          taken = std::min(left, body_left_);
          if (!Decrypt(input, taken)) return Fail(result, size - left);
          if (body_left_ == 0) phase_ = Phase::kTag;
          break;
        case Phase::kTag:
          taken = Collect(tag_, sizeof tag_, &tag_have_, input, left);
          if (tag_have_ == sizeof tag_) {
            input += taken;
            left -= taken;
            taken = 0;
            if (!FinishRecord(sink, &result)) return Fail(result, size - left);
            if (ended_) {
              result.consumed = size - left;
              result.error = ended_;
              return result;
            }
          }
          break;
      }
      input += taken;
      left -= taken;
    }
    result.consumed = size - left;
    return result;
  }

  bool HasBuffered() const override { return waiting_begin_ < waiting_end_; }

 private:
  enum class Phase { kHeader, kNonce, kBody, kTag };

  static size_t Collect(uint8_t* into, size_t capacity, size_t* have, const uint8_t* input,
                        size_t left) {
    const size_t taken = std::min(capacity - *have, left);
    std::memcpy(into + *have, input, taken);
    *have += taken;
    return taken;
  }

  static bool WholeRecord(const uint8_t* input, size_t left) {
    return left >= kRecordHeaderSize &&
           left - kRecordHeaderSize >= (size_t{input[3]} << 8 | input[4]);
  }

  Result& Fail(Result& result, size_t consumed) {
    ended_ = error_;
    result.error = error_;
    result.consumed = consumed;
    return result;
  }
  bool Error(int reason) {
    error_ = TlsReasonError(reason);
    return false;
  }

  size_t DeliverWaiting(MutableBufferCursor& sink) {
    size_t delivered = 0;
    while (HasBuffered() && !sink.empty()) {
      const size_t piece = std::min(waiting_end_ - waiting_begin_, sink.contiguous());
      std::memcpy(sink.data(), overflow_.get() + waiting_begin_, piece);
      MemoryBandwidthMonitor::AddCopiedBytes(piece);
      sink.Advance(piece);
      waiting_begin_ += piece;
      delivered += piece;
    }
    return delivered;
  }

  // The header is whole: checks it and decides where the plaintext goes.
  bool BeginRecord(const MutableBufferCursor& sink) {
    type_ = header_[0];
    const size_t body = size_t{header_[3]} << 8 | header_[4];
    if (header_[1] != 3 || header_[2] != 3) return Error(SSL_R_WRONG_VERSION_NUMBER);
    size_t inner = 0;
    if (cipher_.tls13()) {
      // Every protected record travels as application data; the real type
      // is the last non-zero byte of its plaintext.
      if (type_ != kApplicationData) return Error(SSL_R_UNEXPECTED_RECORD);
      if (body > kMaxTls13RecordBody) return Error(SSL_R_ENCRYPTED_LENGTH_TOO_LONG);
      if (body < kAeadTagSize + 1) return Error(SSL_R_BAD_LENGTH);
      inner = body - kAeadTagSize;
      if (inner > kTlsMaxRecordPlaintext + 1) return Error(SSL_R_DATA_LENGTH_TOO_LONG);
    } else {
      if (type_ != kApplicationData && type_ != kAlertRecord && type_ != kHandshakeRecord) {
        return Error(SSL_R_UNEXPECTED_RECORD);
      }
      const size_t overhead = kAeadTagSize + (cipher_.explicit_nonce() ? kExplicitNonceSize : 0);
      if (body > kMaxTls12RecordBody) return Error(SSL_R_ENCRYPTED_LENGTH_TOO_LONG);
      if (body < overhead) return Error(SSL_R_BAD_LENGTH);
      inner = body - overhead;
      if (inner > kTlsMaxRecordPlaintext) return Error(SSL_R_DATA_LENGTH_TOO_LONG);
    }
    inner_ = inner;
    body_left_ = inner;
    // Data goes straight to the caller (what does not fit waits here);
    // a TLS 1.2 control record, known as such, goes here whole.
    const bool control = !cipher_.tls13() && type_ != kApplicationData;
    to_sink_ = control ? 0 : std::min(inner, sink.remaining());
    record_start_ = sink;
    write_ = sink;
    written_ = 0;
    if (cipher_.explicit_nonce()) {
      nonce_have_ = 0;
      phase_ = Phase::kNonce;
      return true;
    }
    return StartCipher();
  }

  bool StartCipher() {
    bool started = false;
    if (cipher_.tls13()) {
      started = cipher_.StartRecord(nullptr, header_, sizeof header_);
    } else {
      uint8_t aad[13];
      Tls12AdditionalData(cipher_.sequence(), type_, inner_, aad);
      started = cipher_.StartRecord(nonce_, aad, sizeof aad);
    }
    if (!started) return Error(ERR_R_INTERNAL_ERROR);
    tag_have_ = 0;
    phase_ = inner_ == 0 ? Phase::kTag : Phase::kBody;
    return true;
  }

  // Ciphertext of the record's body, through the cipher into its place.
  bool Decrypt(const uint8_t* input, size_t size) {
    while (size > 0) {
      uint8_t* out = nullptr;
      size_t piece = size;
      if (written_ < to_sink_) {
        piece = std::min({piece, write_.contiguous(), to_sink_ - written_});
        out = reinterpret_cast<uint8_t*>(write_.data());
        write_.Advance(piece);
      } else {
        out = overflow_.get() + (written_ - to_sink_);
      }
      if (!cipher_.Update(out, input, piece)) return Error(ERR_R_INTERNAL_ERROR);
      written_ += piece;
      body_left_ -= piece;
      input += piece;
      size -= piece;
    }
    return true;
  }

  // Byte `index` of the record's plaintext, wherever it went.
  uint8_t PlaintextAt(size_t index) const {
    if (index >= to_sink_) return overflow_[index - to_sink_];
    MutableBufferCursor at = record_start_;
    at.Advance(index);
    return static_cast<uint8_t>(*at.data());
  }

  // Appends plaintext bytes [0, size) of the record to `out`.
  void AppendPlaintext(size_t size, std::string* out) const {
    MutableBufferCursor at = record_start_;
    size_t index = 0;
    while (index < size && index < to_sink_) {
      const size_t piece = std::min({size - index, at.contiguous(), to_sink_ - index});
      out->append(at.data(), piece);
      at.Advance(piece);
      index += piece;
    }
    if (index < size) {
      out->append(reinterpret_cast<const char*>(overflow_.get()) + (index - to_sink_),
                  size - index);
    }
  }

  // The tag is whole: checks the record and hands its content on.
  bool FinishRecord(MutableBufferCursor& sink, Result* result) {
    phase_ = Phase::kHeader;
    header_have_ = 0;
    int ignored = 0;
    uint8_t final_block[EVP_MAX_BLOCK_LENGTH];
    if (EVP_CIPHER_CTX_ctrl(cipher_.context(), EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag_) != 1 ||
        EVP_DecryptFinal_ex(cipher_.context(), final_block, &ignored) != 1) {
      return Error(SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC);
    }
    cipher_.EndRecord();
    MemoryBandwidthMonitor::AddCopiedBytes(inner_);
    uint8_t type = type_;
    size_t content = inner_;
    if (cipher_.tls13()) {
      // Padding zeros, then the type.
      while (content > 0 && PlaintextAt(content - 1) == 0) --content;
      if (content == 0) return Error(SSL_R_UNEXPECTED_MESSAGE);
      --content;
      type = PlaintextAt(content);
    }
    switch (type) {
      case kApplicationData: {
        const size_t in_sink = std::min(content, to_sink_);
        sink.Advance(in_sink);
        result->delivered += in_sink;
        waiting_begin_ = 0;
        waiting_end_ = content - in_sink;
        return true;
      }
      case kHandshakeRecord:
        if (content == 0) return Error(SSL_R_BAD_LENGTH);
        AppendPlaintext(content, &handshake_);
        return HandleHandshakeMessages();
      case kAlertRecord: {
        std::string alert;
        AppendPlaintext(content, &alert);
        return HandleAlerts(alert);
      }
      default:
        return Error(SSL_R_UNEXPECTED_MESSAGE);
    }
  }

  // Messages after the handshake: session tickets are not kept, key
  // updates are followed; nothing else may come.
  bool HandleHandshakeMessages() {
    while (handshake_.size() >= 4) {
      const auto* message = reinterpret_cast<const uint8_t*>(handshake_.data());
      const size_t length = size_t{message[1]} << 16 | size_t{message[2]} << 8 | message[3];
      if (length > kMaxPostHandshakeMessage) return Error(SSL_R_EXCESSIVE_MESSAGE_SIZE);
      if (handshake_.size() < 4 + length) return true;
      const uint8_t kind = message[0];
      if (cipher_.tls13() && kind == 4) {
        // A session ticket: the channel never resumes.
      } else if (cipher_.tls13() && kind == 24) {
        if (length != 1 || message[4] > 1) return Error(SSL_R_BAD_KEY_UPDATE);
        // The records after it use the next keys, so it must end its record.
        if (handshake_.size() != 5) return Error(SSL_R_NOT_ON_RECORD_BOUNDARY);
        if (!cipher_.NextKeys()) return Error(ERR_R_INTERNAL_ERROR);
        if (message[4] == 1) key_update_owed_->store(true);
      } else if (!cipher_.tls13() && kind == 0 && length == 0) {
        // A request to renegotiate, which the channel declines by ignoring.
      } else {
        return Error(SSL_R_UNEXPECTED_MESSAGE);
      }
      handshake_.erase(0, 4 + length);
    }
    return true;
  }

  bool HandleAlerts(const std::string& alerts) {
    if (alerts.empty() || alerts.size() % 2 != 0) return Error(SSL_R_BAD_LENGTH);
    for (size_t i = 0; i < alerts.size(); i += 2) {
      const auto level = static_cast<uint8_t>(alerts[i]);
      const auto description = static_cast<uint8_t>(alerts[i + 1]);
      if (description == SSL_AD_CLOSE_NOTIFY) {
        ended_ = asio::error::eof;
        return true;
      }
      const bool ignorable =
          cipher_.tls13() ? description == SSL_AD_USER_CANCELLED : level == SSL3_AL_WARNING;
      if (!ignorable) return Error(SSL_AD_REASON_OFFSET + description);
    }
    return true;
  }

  RecordCipher cipher_;
  const std::shared_ptr<std::atomic<bool>> key_update_owed_;
  // The record being read.
  Phase phase_ = Phase::kHeader;
  uint8_t header_[kRecordHeaderSize] = {};
  size_t header_have_ = 0;
  uint8_t nonce_[kExplicitNonceSize] = {};
  size_t nonce_have_ = 0;
  uint8_t tag_[kAeadTagSize] = {};
  size_t tag_have_ = 0;
  uint8_t type_ = 0;
  // Its plaintext size, and the ciphertext of it still to come.
  size_t inner_ = 0;
  size_t body_left_ = 0;
  // Where its plaintext goes: the first to_sink_ bytes to the caller's
  // buffers from record_start_ (write_ is where the next ones go), the
  // rest to overflow_.
  size_t to_sink_ = 0;
  size_t written_ = 0;
  MutableBufferCursor record_start_;
  MutableBufferCursor write_;
  // Plaintext that did not fit into the caller's buffers, for the next
  // Open.
  std::unique_ptr<uint8_t[]> overflow_;
  size_t waiting_begin_ = 0;
  size_t waiting_end_ = 0;
  // Post-handshake messages not yet whole.
  std::string handshake_;
  std::error_code error_;
  std::error_code ended_;
};

}  // namespace

TlsRecordLayer MakeAeadRecordLayer(const TlsTrafficKeys& keys) {
  TlsRecordLayer layer;
  layer.key_update_owed = std::make_shared<std::atomic<bool>>(false);
  layer.sealer = std::make_unique<AeadSealer>(keys, layer.key_update_owed);
  layer.opener = std::make_unique<AeadOpener>(keys, layer.key_update_owed);
  return layer;
}

}  // namespace velmora::rpc

// The TLS channel's own record opener: the records a peer sends after the
// handshake, sealed with the connection's keys or not, of any type, padding
// and length, arriving in any split, into caller's buffers of any size.
// Whatever arrives, the opener takes no more than it was given, delivers no
// more than the sink holds, reports an ending again on every later call, and
// what it delivers is a prefix of the application data the well-sealed
// records before the first foreign byte carried.
//
// Input: a mode byte (bit 0: TLS 1.3, else TLS 1.2 with AES-GCM; bits 1-2:
// the sink's piece size; bits 3-5: the size of each arriving piece; bit 6
// set: every read is of bit 7's kind (set: all of its sink, clear: some),
// else reads of some and of all take turns), then
// chunks of a kind byte, a two-byte big-endian length and that many bytes:
//   kind % 4 == 0  the bytes as they are (no record, or a broken one)
//   kind % 4 == 1  a record sealed with the keys: byte 0 is the record's
//                  type (TLS 1.3: its inner type), the rest its content;
//                  TLS 1.3 adds kind / 4 bytes of zero padding
//   kind % 4 == 2  the same record with its tag spoilt
//   kind % 4 == 3  the same record with the sequence number skipped
// A well-sealed TLS 1.3 key update moves the peer's later records to the
// next keys, as a peer's would.

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "net/tls_record_layer.h"
#include "net/tls_traffic_keys.h"

namespace {

using velmora::rpc::TlsTrafficKeys;

constexpr uint8_t kApplicationData = 23;
constexpr size_t kTagSize = 16;

TlsTrafficKeys TlsRecordFuzzKeys(bool tls13) {
  TlsTrafficKeys keys;
  keys.version = tls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  keys.aead = velmora::rpc::TlsAead::kAes128Gcm;
  keys.digest = "SHA256";
  for (size_t i = 0; i < keys.read.key.size(); ++i) keys.read.key[i] = static_cast<uint8_t>(0x11 + i);
  keys.read.key_size = 16;
  for (size_t i = 0; i < keys.read.iv.size(); ++i) keys.read.iv[i] = static_cast<uint8_t>(0x51 + i);
  for (size_t i = 0; i < keys.read.secret.size(); ++i) {
    keys.read.secret[i] = static_cast<uint8_t>(0x91 + i);
  }
  keys.read.secret_size = 32;
  keys.write = keys.read;
  return keys;
}

// One record as the peer seals it, with the keys of `keys.read` at
// `sequence`.
std::string SealTlsFuzzRecord(const TlsTrafficKeys& keys, uint64_t sequence, uint8_t type,
                              const uint8_t* content, size_t size, size_t padding) {
  const bool tls13 = keys.version == TLS1_3_VERSION;
  std::string plaintext(reinterpret_cast<const char*>(content), size);
  if (tls13) {
    plaintext.push_back(static_cast<char>(type));
    plaintext.append(padding, '\0');
  }
  uint8_t sequence_bytes[8];
  velmora::rpc::PutTlsSequence(sequence, sequence_bytes);
  uint8_t nonce[12];
  std::memcpy(nonce, keys.read.iv.data(), sizeof nonce);
  if (tls13) {
    for (size_t i = 0; i < 8; ++i) nonce[4 + i] ^= sequence_bytes[i];
  } else {
    std::memcpy(nonce + 4, sequence_bytes, 8);
  }
  const size_t body = (tls13 ? 0 : 8) + plaintext.size() + kTagSize;
  std::string record;
  record.push_back(static_cast<char>(tls13 ? kApplicationData : type));
  record.push_back(3);
  record.push_back(3);
  record.push_back(static_cast<char>((body >> 8) & 0xff));
  record.push_back(static_cast<char>(body & 0xff));
  uint8_t aad[13];
  size_t aad_size = 5;
  if (tls13) {
    std::memcpy(aad, record.data(), 5);
  } else {
    std::memcpy(aad, sequence_bytes, 8);
    aad[8] = type;
    aad[9] = 3;
    aad[10] = 3;
    aad[11] = static_cast<uint8_t>((plaintext.size() >> 8) & 0xff);
    aad[12] = static_cast<uint8_t>(plaintext.size() & 0xff);
    aad_size = 13;
    record.append(reinterpret_cast<const char*>(sequence_bytes), 8);
  }
  std::string sealed(plaintext.size() + kTagSize, '\0');
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int produced = 0;
  int ignored = 0;
  EVP_EncryptInit_ex(context, EVP_aes_128_gcm(), nullptr, keys.read.key.data(), nonce);
  EVP_EncryptUpdate(context, nullptr, &ignored, aad, static_cast<int>(aad_size));
  EVP_EncryptUpdate(context, reinterpret_cast<uint8_t*>(sealed.data()), &produced,
                    reinterpret_cast<const uint8_t*>(plaintext.data()),
                    static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(context, nullptr, &ignored);
  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, kTagSize, sealed.data() + plaintext.size());
  EVP_CIPHER_CTX_free(context);
  return record + sealed;
}

}  // namespace

VELMORA_FUZZ_TARGET(tls_record) {
  if (size < 1) return 0;
  const bool tls13 = (data[0] & 1) != 0;
  static constexpr size_t kSinkPieces[] = {1, 7, 1000, 20000};
  static constexpr size_t kArrivals[] = {1, 2, 5, 13, 64, 1000, 17000, 100000};
  const size_t sink_piece = kSinkPieces[(data[0] >> 1) & 3];
  const size_t arrival = kArrivals[(data[0] >> 3) & 7];
  const TlsTrafficKeys keys = TlsRecordFuzzKeys(tls13);
  // The peer's sealing keys, which follow its own key updates.
  TlsTrafficKeys peer = keys;

  std::string wire;
  std::string expected;
  bool foreign = false;
  uint64_t sequence = 0;
  size_t at = 1;
  while (at + 3 <= size) {
    const uint8_t kind = data[at];
    const size_t length = std::min<size_t>(size_t{data[at + 1]} << 8 | data[at + 2], size - at - 3);
    const uint8_t* content = data + at + 3;
    at += 3 + length;
    if (kind % 4 == 0) {
      wire.append(reinterpret_cast<const char*>(content), length);
      foreign = true;
      continue;
    }
    const uint8_t type = length > 0 ? content[0] : kApplicationData;
    const uint8_t* body = length > 0 ? content + 1 : content;
    const size_t body_size = length > 0 ? length - 1 : 0;
    if (kind % 4 == 3) ++sequence;
    std::string record = SealTlsFuzzRecord(peer, sequence++, type, body, body_size, kind / 4);
    // A well-sealed TLS 1.3 key update that ends its record: later records
    // are sealed with the next keys.
    static constexpr uint8_t kKeyUpdate[] = {24, 0, 0, 1};
    if (tls13 && type == 22 && body_size == 5 && std::memcmp(body, kKeyUpdate, 4) == 0 &&
        body[4] <= 1) {
      if (!velmora::rpc::UpdateTrafficKeys(peer.digest, &peer.read)) std::abort();
      sequence = 0;
    }
    if (kind % 4 == 2) {
      record.back() = static_cast<char>(record.back() ^ 1);
    }
    wire += record;
    // A TLS 1.3 inner type of 0 is padding: the record's type is then its
    // content's last non-zero byte, which only the opener works out.
    if (kind % 4 != 1 || (tls13 && type == 0)) foreign = true;
    if (!foreign && type == kApplicationData) {
      expected.append(reinterpret_cast<const char*>(body), body_size);
    }
  }

  // Reads as the channel makes them: each read has its own sink and lasts
  // until the sink is full (a read of all of it) or something was delivered
  // (a read of some), feeding the opener more input as it arrives; only a
  // record begun in this read may have written past what it delivered.
  velmora::rpc::TlsRecordLayer layer = velmora::rpc::MakeAeadRecordLayer(keys);
  std::vector<char> first(sink_piece);
  std::vector<char> second(sink_piece);
  std::string delivered;
  std::error_code ended;
  size_t offset = 0;
  bool exhausted = false;
  for (int reads = 0; reads < 100000 && !ended && !exhausted; ++reads) {
    const bool all = (data[0] & 0x40) != 0 ? (data[0] & 0x80) != 0 : (reads & 1) != 0;
    const asio::mutable_buffer pieces[2] = {asio::buffer(first), asio::buffer(second)};
    velmora::rpc::MutableBufferCursor sink(pieces, 2);
    size_t done = 0;
    while (true) {
      const size_t given = std::min(arrival, wire.size() - offset);
      const velmora::rpc::TlsRecordOpener::Result result =
          layer.opener->Open(given > 0 ? wire.data() + offset : nullptr, given, sink, !all);
      if (result.consumed > given) std::abort();
      // Input it neither took nor answered would leave the read waiting.
      if (given > 0 && result.consumed == 0 && result.delivered == 0 && !result.error) std::abort();
      offset += result.consumed;
      done += result.delivered;
      if (done > 2 * sink_piece || sink.remaining() != 2 * sink_piece - done) std::abort();
      if (result.error) {
        ended = result.error;
        break;
      }
      if (sink.empty() || (!all && done > 0)) break;
      if (offset == wire.size() && result.delivered == 0 && !layer.opener->HasBuffered()) {
        exhausted = true;
        break;
      }
    }
    // Delivered bytes lie at the front of the two pieces, in order.
    const size_t in_first = std::min(done, sink_piece);
    delivered.append(first.data(), in_first);
    delivered.append(second.data(), done - in_first);
  }
  if (ended) {
    // An ending is reported again, with nothing more delivered.
    const asio::mutable_buffer pieces[2] = {asio::buffer(first), asio::buffer(second)};
    velmora::rpc::MutableBufferCursor sink(pieces, 2);
    const velmora::rpc::TlsRecordOpener::Result again =
        layer.opener->Open(wire.data() + offset, wire.size() - offset, sink, false);
    if (again.error != ended || again.delivered != 0) std::abort();
  }
  if (delivered.size() > expected.size() && !foreign) std::abort();
  if (expected.compare(0, std::min(delivered.size(), expected.size()), delivered, 0,
                       std::min(delivered.size(), expected.size())) != 0) {
    std::abort();
  }
  return 0;
}

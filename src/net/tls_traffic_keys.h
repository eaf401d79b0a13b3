#pragma once

// The keys of an established TLS connection, taken out of the TLS library
// after its handshake, so that the TLS channel can protect its records
// itself (tls_record_layer.h) or hand them to the kernel
// (tls_kernel_offload.h).
//
// Only the AEAD suites of TLS 1.2 and 1.3 are covered: AES-128-GCM,
// AES-256-GCM and ChaCha20-Poly1305.  Their keys come from what the library
// keeps of the handshake: the master secret and both randoms for TLS 1.2
// (the key block of the TLS 1.2 PRF), the two application traffic secrets
// for TLS 1.3, which the library hands out only through its key-log
// callback while the handshake runs (TlsSecretCapture) — never written
// anywhere, and wiped with the objects that hold them.
//
// Thread safety: none of its own; values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct ssl_st;
struct ssl_ctx_st;

namespace velmora::rpc {

enum class TlsAead { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305 };

// One direction of a connection.
struct TlsDirectionKeys {
  TlsDirectionKeys() = default;
  TlsDirectionKeys(const TlsDirectionKeys& other) = default;
  TlsDirectionKeys& operator=(const TlsDirectionKeys& other) = default;
  ~TlsDirectionKeys();

  std::array<uint8_t, 32> key{};
  size_t key_size = 0;
  // The whole 12-byte nonce base (TLS 1.3, and ChaCha20-Poly1305 in TLS
  // 1.2), or for AES-GCM in TLS 1.2 the 4-byte salt that precedes each
  // record's explicit nonce.
  std::array<uint8_t, 12> iv{};
  // The sequence number of the next record.
  uint64_t sequence = 0;
  // TLS 1.3: the traffic secret the key and iv came from, for key updates.
  std::array<uint8_t, 48> secret{};
  size_t secret_size = 0;
};

struct TlsTrafficKeys {
  // TLS1_2_VERSION or TLS1_3_VERSION.
  int version = 0;
  TlsAead aead = TlsAead::kAes128Gcm;
  // TLS 1.3: the suite's hash ("SHA256", "SHA384"), for key updates.
  std::string digest;
  // What this side writes and what it reads.
  TlsDirectionKeys write;
  TlsDirectionKeys read;
};

// Collects the TLS 1.3 application traffic secrets of one connection while
// its handshake runs.  Install once per context (Install), attach to each
// connection before its handshake (Attach); the capture must outlive the
// handshake.
class TlsSecretCapture {
 public:
  TlsSecretCapture() = default;
  ~TlsSecretCapture();
  TlsSecretCapture(const TlsSecretCapture&) = delete;
  TlsSecretCapture& operator=(const TlsSecretCapture&) = delete;

  static void Install(ssl_ctx_st* context);
  void Attach(ssl_st* ssl);

 private:
  friend std::optional<TlsTrafficKeys> ExtractTrafficKeys(ssl_st* ssl,
                                                          const TlsSecretCapture& capture);
  static void OnKeyLogLine(const ssl_st* ssl, const char* line);

  std::array<uint8_t, 48> client_secret_{};
  size_t client_secret_size_ = 0;
  std::array<uint8_t, 48> server_secret_{};
  size_t server_secret_size_ = 0;
};

// The keys of a client connection whose handshake has just finished, with
// the sequence numbers of the first application records; none when the
// negotiated suite is not one of those above or the library does not give
// what the keys are made from.
std::optional<TlsTrafficKeys> ExtractTrafficKeys(ssl_st* ssl, const TlsSecretCapture& capture);

// A sequence number as it goes on the wire (and into the kernel's key
// description): 8 bytes, most significant first.
inline void PutTlsSequence(uint64_t sequence, uint8_t* out) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(sequence);
    sequence >>= 8;
  }
}

// TLS 1.3 key update of one direction: the next traffic secret, its key and
// iv, sequence number 0.  False when the key schedule fails.
bool UpdateTrafficKeys(const std::string& digest, TlsDirectionKeys* keys);

}  // namespace velmora::rpc

/*
 * Turns a client's finished TLS handshake into raw AEAD keys, ivs and sequence numbers. For TLS
 * 1.3 the secrets arrive through the key-log callback, which finds the connection's
 * TlsSecretCapture in an ex-data slot, so Install and Attach must come before the handshake.
 * ExtractTrafficKeys then expands those secrets, or for TLS 1.2 runs the master secret and both
 * randoms through the PRF. UpdateTrafficKeys later moves one TLS 1.3 direction to its next secret.
 */
#include "net/tls_traffic_keys.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/ssl.h>

#include <cstring>
#include <string_view>
#include <vector>

namespace velmora::rpc {

namespace {

// One process-wide slot, reserved on first use. Attach stores under it and OnKeyLogLine reads from
// it, so both must get the same index.
int CaptureIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `hex` into `out`; its size, or 0 when it is not hex or does not fit.
size_t DecodeHex(std::string_view hex, uint8_t* out, size_t capacity) {
  if (hex.size() % 2 != 0 || hex.size() / 2 > capacity) return 0;
  for (size_t i = 0; i < hex.size() / 2; ++i) {
    const int high = HexDigit(hex[2 * i]);
    const int low = HexDigit(hex[2 * i + 1]);
    // A bad digit may leave `out` partly overwritten; the returned 0 tells the caller to disregard
    // it.
    if (high < 0 || low < 0) return 0;
    out[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return hex.size() / 2;
}

// An EVP key derivation by name with its parameters; false on failure.
bool Derive(const char* name, OSSL_PARAM* params, uint8_t* out, size_t size) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, name, nullptr);
  if (kdf == nullptr) return false;
  EVP_KDF_CTX* context = EVP_KDF_CTX_new(kdf);
  // The context keeps its own reference to the algorithm, so this one can go at once.
  EVP_KDF_free(kdf);
  if (context == nullptr) return false;
  const bool derived = EVP_KDF_derive(context, out, size, params) == 1;
  EVP_KDF_CTX_free(context);
  return derived;
}

// TLS 1.3's HKDF-Expand-Label with an empty context.
bool ExpandLabel(const std::string& digest, const uint8_t* secret, size_t secret_size,
                 std::string_view label, uint8_t* out, size_t size) {
  static constexpr std::string_view kPrefix = "tls13 ";
  std::vector<uint8_t> info;
  // The output length takes two bytes, high one first, followed by the length of prefix and label
  // together. For a 16-byte "key" the result is 0, 16, 9, "tls13 key", 0, which is 13 bytes.
  info.push_back(static_cast<uint8_t>(size >> 8));
  info.push_back(static_cast<uint8_t>(size));
  info.push_back(static_cast<uint8_t>(kPrefix.size() + label.size()));
  info.insert(info.end(), kPrefix.begin(), kPrefix.end());
  info.insert(info.end(), label.begin(), label.end());
  info.push_back(0);
  // The traffic secret already serves as the pseudorandom key, so HKDF's extract step is left out.
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  // The parameters point at `mode`, `info` and the caller's buffers without copying them, so all
  // of these must live until Derive returns.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest.c_str()), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret),
                                        secret_size),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  return Derive(OSSL_KDF_NAME_HKDF, params, out, size);
}

size_t KeySize(TlsAead aead) { return aead == TlsAead::kAes128Gcm ? 16 : 32; }

// The key and iv of a TLS 1.3 traffic secret, which `keys` holds.
bool KeysFromSecret(const std::string& digest, size_t key_size, TlsDirectionKeys* keys) {
  keys->key_size = key_size;
  return ExpandLabel(digest, keys->secret.data(), keys->secret_size, "key", keys->key.data(),
                     key_size) &&
         ExpandLabel(digest, keys->secret.data(), keys->secret_size, "iv", keys->iv.data(),
                     keys->iv.size());
}

// TLS 1.2: the key block of the PRF over the master secret, cut into both
// directions' keys and ivs (AEAD suites have no MAC keys).
bool Tls12Keys(SSL* ssl, const std::string& digest, TlsTrafficKeys* keys) {
  SSL_SESSION* session = SSL_get_session(ssl);
  if (session == nullptr) return false;
  uint8_t master[SSL_MAX_MASTER_KEY_LENGTH];
  const size_t master_size = SSL_SESSION_get_master_key(session, master, sizeof master);
  uint8_t seed[13 + 2 * SSL3_RANDOM_SIZE];
  std::memcpy(seed, "key expansion", 13);
  // The server's random comes before the client's here, the reverse of their order when the master
  // secret is made. Swapping them would derive keys the peer does not share.
  if (SSL_get_server_random(ssl, seed + 13, SSL3_RANDOM_SIZE) != SSL3_RANDOM_SIZE ||
      SSL_get_client_random(ssl, seed + 13 + SSL3_RANDOM_SIZE, SSL3_RANDOM_SIZE) !=
          SSL3_RANDOM_SIZE ||
      master_size == 0) {
    OPENSSL_cleanse(master, sizeof master);
    return false;
  }
  const size_t key_size = KeySize(keys->aead);
  const size_t iv_size = keys->aead == TlsAead::kChaCha20Poly1305 ? 12 : 4;
  // Room for the largest case, ChaCha20-Poly1305: 2 * 32 + 2 * 12 = 88 bytes. AES-128-GCM fills 2
  // * 16 + 2 * 4 = 40 of them.
  uint8_t block[2 * 32 + 2 * 12];
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest.c_str()), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master, master_size),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed, sizeof seed),
      OSSL_PARAM_construct_end(),
  };
  const size_t block_size = 2 * key_size + 2 * iv_size;
  const bool derived = Derive(OSSL_KDF_NAME_TLS1_PRF, params, block, block_size);
  OPENSSL_cleanse(master, sizeof master);
  if (derived) {
    // The client's key, the server's key, the client's iv, the server's iv.
    keys->write.key_size = keys->read.key_size = key_size;
    // The client's parts become `write` because this side is the client. With AES-128-GCM, bytes
    // 0-15 are its key, 16-31 the server's key, 32-35 its salt and 36-39 the server's salt.
    std::memcpy(keys->write.key.data(), block, key_size);
    std::memcpy(keys->read.key.data(), block + key_size, key_size);
    std::memcpy(keys->write.iv.data(), block + 2 * key_size, iv_size);
    std::memcpy(keys->read.iv.data(), block + 2 * key_size + iv_size, iv_size);
    // Each side's Finished was its first record under these keys.
    keys->write.sequence = keys->read.sequence = 1;
  }
  OPENSSL_cleanse(block, sizeof block);
  return derived;
}

}  // namespace

// Each copy wipes its own arrays. A plain memset just before the memory dies could be optimised
// away; OPENSSL_cleanse is not.
TlsDirectionKeys::~TlsDirectionKeys() {
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(iv.data(), iv.size());
  OPENSSL_cleanse(secret.data(), secret.size());
}

TlsSecretCapture::~TlsSecretCapture() {
  OPENSSL_cleanse(client_secret_.data(), client_secret_.size());
  OPENSSL_cleanse(server_secret_.data(), server_secret_.size());
}

void TlsSecretCapture::Install(ssl_ctx_st* context) {
  // A context has one key-log callback, so this replaces any set earlier. Connections without an
  // attached capture are ignored by it.
  SSL_CTX_set_keylog_callback(context, &TlsSecretCapture::OnKeyLogLine);
}

void TlsSecretCapture::Attach(ssl_st* ssl) { SSL_set_ex_data(ssl, CaptureIndex(), this); }

void TlsSecretCapture::OnKeyLogLine(const ssl_st* ssl, const char* line) {
  auto* capture = static_cast<TlsSecretCapture*>(SSL_get_ex_data(ssl, CaptureIndex()));
  if (capture == nullptr) return;
  // "<label> <client random in hex> <secret in hex>"
  const std::string_view text(line);
  const size_t label_end = text.find(' ');
  if (label_end == std::string_view::npos) return;
  const size_t random_end = text.find(' ', label_end + 1);
  if (random_end == std::string_view::npos) return;
  const std::string_view label = text.substr(0, label_end);
  // The client random in the middle is skipped, since `ssl` already identifies the connection.
  const std::string_view secret = text.substr(random_end + 1);
  if (label == "CLIENT_TRAFFIC_SECRET_0") {
    // A SHA-256 suite logs 64 hex digits, stored as 32 bytes. Text that is not hex or does not fit
    // stores size 0, which ExtractTrafficKeys rejects.
    capture->client_secret_size_ =
        DecodeHex(secret, capture->client_secret_.data(), capture->client_secret_.size());
  } else if (label == "SERVER_TRAFFIC_SECRET_0") {
    capture->server_secret_size_ =
        DecodeHex(secret, capture->server_secret_.data(), capture->server_secret_.size());
  }
}

std::optional<TlsTrafficKeys> ExtractTrafficKeys(ssl_st* ssl, const TlsSecretCapture& capture) {
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  if (cipher == nullptr) return std::nullopt;
  TlsTrafficKeys keys;
  switch (SSL_CIPHER_get_cipher_nid(cipher)) {
    case NID_aes_128_gcm:
      keys.aead = TlsAead::kAes128Gcm;
      break;
    case NID_aes_256_gcm:
      keys.aead = TlsAead::kAes256Gcm;
      break;
    case NID_chacha20_poly1305:
      keys.aead = TlsAead::kChaCha20Poly1305;
      break;
    default:
      return std::nullopt;
  }
  const EVP_MD* digest = SSL_CIPHER_get_handshake_digest(cipher);
  if (digest == nullptr) return std::nullopt;
  keys.digest = OBJ_nid2sn(EVP_MD_get_type(digest));
  keys.version = SSL_version(ssl);
  if (keys.version == TLS1_2_VERSION) {
    if (!Tls12Keys(ssl, keys.digest, &keys)) return std::nullopt;
    return keys;
  }
  if (keys.version != TLS1_3_VERSION) return std::nullopt;
  const size_t secret_size = static_cast<size_t>(EVP_MD_get_size(digest));
  // Catches a secret that never arrived (size 0) as well as one of the wrong length: SHA-256 needs
  // 32 bytes, SHA-384 needs 48.
  if (capture.client_secret_size_ != secret_size || capture.server_secret_size_ != secret_size) {
    return std::nullopt;
  }
  // The sequences stay at 0, unlike the 1 set for TLS 1.2: in TLS 1.3 the handshake's Finished
  // messages travel under separate handshake keys, so they use up no number here.
  keys.write.secret = capture.client_secret_;
  keys.write.secret_size = secret_size;
  keys.read.secret = capture.server_secret_;
  keys.read.secret_size = secret_size;
  const size_t key_size = KeySize(keys.aead);
  if (!KeysFromSecret(keys.digest, key_size, &keys.write) ||
      !KeysFromSecret(keys.digest, key_size, &keys.read)) {
    return std::nullopt;
  }
  return keys;
}

// Needs a direction that holds a TLS 1.3 secret; Tls12Keys leaves `secret_size` at 0. The two
// directions are updated independently, one call each.
bool UpdateTrafficKeys(const std::string& digest, TlsDirectionKeys* keys) {
  // A separate buffer, because ExpandLabel reads the current secret while producing the next one.
  std::array<uint8_t, 48> next{};
  const bool updated = ExpandLabel(digest, keys->secret.data(), keys->secret_size, "traffic upd",
                                   next.data(), keys->secret_size);
  if (updated) keys->secret = next;
  OPENSSL_cleanse(next.data(), next.size());
  // Counting restarts because a new key and iv follow. This happens even when the derivation
  // failed, so after false the caller must stop using this direction: nonces would repeat under
  // the old key.
  keys->sequence = 0;
  return updated && KeysFromSecret(digest, keys->key_size, keys);
}

}  // namespace velmora::rpc

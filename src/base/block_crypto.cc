/*
 * Encrypts and decrypts file blocks with AES-XTS through OpenSSL, one data unit per call, using
 * the block number as the tweak. Constructing a cipher object turns the method into a fetched
 * cipher and checks the key. After that, both directions run through ProcessBlock, which takes a
 * keyed context from the calling thread's slot, sets the tweak, processes the data and gives the
 * context back. The context slots are the state that concurrent calls share, and atomic exchanges
 * hand them over. Unusable methods and keys throw, while a failing OpenSSL call is fatal.
 */
#include "base/block_crypto.h"

#include <openssl/aes.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "base/exceptions.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "net/ssl_helper.h"
#include "threads/memory_bandwidth_monitor.h"
#include "util/logging.h"

namespace velmora {
namespace {

constexpr int32_t kAesBlockSizeBytes = AES_BLOCK_SIZE;
constexpr int kXtsTweakBytes = 16;

// The OpenSSL set-up the TLS transport also relies on, done once.
void EnsureOpenSslInitialized() {
  // The initialiser of a function-local static runs once even when several threads arrive
  // together; the others wait until it has finished.
  static const bool initialized = [] {
    InitializeOpenSsl();
    return true;
  }();
  (void)initialized;
}

// The method's name for messages; the number when the schema has none.
std::string EncryptionMethodText(pbrpc::FileEncryptionMethod method) {
  const std::string& name = pbrpc::FileEncryptionMethod_Name(method);
  // A value outside the schema has an empty name, so method 9 reads as "9".
  return name.empty() ? std::to_string(static_cast<int>(method)) : name;
}

// A cipher fetched by name once: an implicit fetch on every initialisation
// costs as much as the encryption of a small block.
const EVP_CIPHER* FetchCipherOnce(const char* name) {
  EnsureOpenSslInitialized();
  // The reference returned here belongs to the caller. Both callers keep it in a function-local
  // static, so it stays valid for as long as cipher objects use it.
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  CHECK(cipher != nullptr) << "OpenSSL has no cipher " << name;
  return cipher;
}

// The last line of OpenSSL's error queue, which the queue then forgets.
std::string OpenSslLastErrorLine() {
  // The callback runs once per queued error and assign replaces the text, so the newest line
  // remains. An empty queue leaves the result empty.
  std::string line;
  ERR_print_errors_cb(
      [](const char* text, size_t length, void* user) {
        static_cast<std::string*>(user)->assign(text, length);
        return 1;
      },
      &line);
  return line;
}

// Each thread uses the same context slot of every cipher object, so that
// threads working at once mostly meet different slots.
int BlockCryptoContextSlot(int slots) {
  // Threads number themselves at their first call: with 16 slots, threads 3 and 19 both use slot
  // 3. Relaxed order is enough because the number only has to be unique and publishes no other
  // data.
  static std::atomic<int> next_slot{0};
  thread_local const int slot = next_slot.fetch_add(1, std::memory_order_relaxed);
  return slot % slots;
}

}  // namespace

BlockCrypto::~BlockCrypto() = default;

int32_t GetKeySizeBytes(pbrpc::FileEncryptionMethod method) {
  switch (method) {
    case pbrpc::AES_XTS_128:
      return 32;
    case pbrpc::AES_XTS_256:
      return 64;
  }
  // Reached by values that match no case, such as a number cast to the enum.
  throw VelmoraException("Unsupported encryption_method: " + EncryptionMethodText(method));
}

const evp_cipher_st* FileEncryptionMethodToOpenSslCipher(pbrpc::FileEncryptionMethod method) {
  switch (method) {
    case pbrpc::AES_XTS_128: {
      // One static per case, so a cipher is fetched only when its method is first asked for.
      static const EVP_CIPHER* const cipher = FetchCipherOnce("AES-128-XTS");
      return cipher;
    }
    case pbrpc::AES_XTS_256: {
      static const EVP_CIPHER* const cipher = FetchCipherOnce("AES-256-XTS");
      return cipher;
    }
  }
  throw VelmoraException("Unsupported file encryption method: " + EncryptionMethodText(method));
}

uint32_t GenerateNonce() {
  EnsureOpenSslInitialized();
  uint32_t nonce = 0;
  // RAND_bytes reports success with 1; after any other result the buffer must not be used as
  // random data.
  const int rc = RAND_bytes(reinterpret_cast<unsigned char*>(&nonce), sizeof(nonce));
  CHECK(rc == 1) << rc;
  return nonce;
}

void RegisterCryptoAlgorithms() {
  EnsureOpenSslInitialized();
  // This fills the table behind lookups by name such as EVP_get_cipherbyname. OpenSslAesCrypt
  // fetches its cipher itself and does not depend on it.
  EVP_add_cipher(EVP_aes_128_xts());
  EVP_add_cipher(EVP_aes_256_xts());
  EVP_add_digest(EVP_sha256());
}

// The cipher is looked up before the key is examined, so an unknown method is reported as such
// whatever the key. The key is copied last: a throwing constructor runs no destructor, and a copy
// made earlier would be released without being wiped.
OpenSslAesCrypt::OpenSslAesCrypt(std::string_view key, pbrpc::FileEncryptionMethod method)
    : cipher_(FileEncryptionMethodToOpenSslCipher(method)) {
  const int32_t expected_length = GetKeySizeBytes(method);
  if (static_cast<int64_t>(key.size()) != expected_length) {
    throw VelmoraException("The key of a " + EncryptionMethodText(method) + " file has " +
                           std::to_string(key.size()) + " bytes instead of " +
                           std::to_string(expected_length));
  }
  const size_t half = key.size() / 2;
  // The length check above makes half 16 or 32 here. CRYPTO_memcmp takes the same time wherever
  // the halves first differ.
  if (CRYPTO_memcmp(key.data(), key.data() + half, half) == 0) {
    throw VelmoraException("The key of a " + EncryptionMethodText(method) +
                           " file has two equal halves, which XTS refuses");
  }
  key_.assign(key.data(), key.size());
}

// No Encrypt or Decrypt may still be running: a borrowed context is in no slot, so it would be
// missed here and later returned to a destroyed object.
OpenSslAesCrypt::~OpenSslAesCrypt() {
  FreeContexts(encrypt_contexts_);
  FreeContexts(decrypt_contexts_);
  // Unlike a plain memset before the memory is released, this call is not optimised away.
  OPENSSL_cleanse(key_.data(), key_.size());
}

void OpenSslAesCrypt::Encrypt(int32_t block_no, char* out, const char* in, int64_t length) {
  ProcessBlock(true, block_no, out, in, length);
}

void OpenSslAesCrypt::Decrypt(int32_t block_no, char* out, const char* in, int64_t length) {
  ProcessBlock(false, block_no, out, in, length);
}

int32_t OpenSslAesCrypt::GetBlockSizeBytes() const { return kAesBlockSizeBytes; }

// OpenSSL counts both XTS keys, so AES-128-XTS gives 32.
int32_t OpenSslAesCrypt::GetKeyLengthBytes() const { return EVP_CIPHER_get_key_length(cipher_); }

std::string OpenSslAesCrypt::GetCipherName() const { return EVP_CIPHER_get0_name(cipher_); }

void OpenSslAesCrypt::FreeContexts(ContextSlots& slots) {
  for (auto& slot : slots) {
    // Freeing a context wipes the key schedule it holds.
    EVP_CIPHER_CTX_free(slot.exchange(nullptr));
  }
}

EVP_CIPHER_CTX* OpenSslAesCrypt::TakeContext(bool encrypt, ContextSlots& slots, int slot) {
  // The null left behind marks the slot as taken. Acquire pairs with the release in ReturnContext,
  // so this thread sees all that the previous holder wrote into the context.
  if (EVP_CIPHER_CTX* context = slots[slot].exchange(nullptr, std::memory_order_acquire)) {
    return context;
  }
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  CHECK(context != nullptr) << OpenSslLastErrorLine();
  // Key and direction are fixed here and the tweak is left out, since ProcessBlock sets it per
  // block. Because the direction stays with the context, the two directions need separate slot
  // arrays.
  const int rc =
      EVP_CipherInit_ex2(context, cipher_, reinterpret_cast<const unsigned char*>(key_.data()),
                         nullptr, encrypt ? 1 : 0, nullptr);
  CHECK(rc == 1) << OpenSslLastErrorLine();
  return context;
}

void OpenSslAesCrypt::ReturnContext(ContextSlots& slots, int slot, EVP_CIPHER_CTX* context) {
  EVP_CIPHER_CTX* expected = nullptr;
  // If threads 3 and 19 overlap, the second finds slot 3 empty and makes its own context;
  // whichever returns last frees its one. The strong form matters, as a spurious failure would
  // throw away a good context.
  if (!slots[slot].compare_exchange_strong(expected, context, std::memory_order_release)) {
    // Another caller of this slot gave its context back first.
    EVP_CIPHER_CTX_free(context);
  }
}

void OpenSslAesCrypt::ProcessBlock(bool encrypt, int32_t block_no, char* out, const char* in,
                                   int64_t length) {
  MemoryBandwidthMonitor::AddCopiedBytes(static_cast<uint64_t>(length));
  const int64_t in_len = length;
  CHECK(in_len >= AES_BLOCK_SIZE) << "Input length (" << in_len
                                  << ") must be larger than the aes block size (" << AES_BLOCK_SIZE
                                  << ")";
  CHECK(in != out) << "In and out must not point to overlapping memory";

  // The stored format: the block number as a 32-bit little-endian integer,
  // then zeros.
  unsigned char tweak[kXtsTweakBytes] = {};
  const auto number = static_cast<uint32_t>(block_no);
  // Block 0x01020304 gives the tweak bytes 04 03 02 01 and twelve zeros. Shifting the unsigned
  // copy keeps this independent of the host's byte order.
  tweak[0] = static_cast<unsigned char>(number);
  tweak[1] = static_cast<unsigned char>(number >> 8);
  tweak[2] = static_cast<unsigned char>(number >> 16);
  tweak[3] = static_cast<unsigned char>(number >> 24);

  ContextSlots& slots = encrypt ? encrypt_contexts_ : decrypt_contexts_;
  const int slot = BlockCryptoContextSlot(kContextSlots);
  // The context is already keyed for this direction, and the -1 passed below leaves that direction
  // as it is.
  EVP_CIPHER_CTX* context = TakeContext(encrypt, slots, slot);
  // Only the tweak changes: the key schedule stays in the context.
  int rc = EVP_CipherInit_ex2(context, nullptr, nullptr, tweak, -1, nullptr);
  CHECK(rc == 1) << OpenSslLastErrorLine();
  auto* output = reinterpret_cast<unsigned char*>(out);
  int out_len1 = 0;
  // The whole unit goes in with one call: XTS must see its end to apply ciphertext stealing to a
  // partial last block.
  rc = EVP_CipherUpdate(context, output, &out_len1, reinterpret_cast<const unsigned char*>(in),
                        static_cast<int>(in_len));
  CHECK(rc == 1) << OpenSslLastErrorLine();
  int out_len2 = 0;
  rc = EVP_CipherFinal_ex(context, output + out_len1, &out_len2);
  CHECK(rc == 1) << OpenSslLastErrorLine();
  ReturnContext(slots, slot, context);
  CHECK((out_len1 + out_len2) == in_len) << out_len1 << " + " << out_len2 << " != " << in_len;
}

}  // namespace velmora

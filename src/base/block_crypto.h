#pragma once

// Block encryption of file data: every data block of an encrypted file is one
// AES-XTS data unit whose tweak is the block's number (32 bits, little-endian
// in the first four tweak bytes, the rest zero: the stored format), so that
// each block is read and rewritten on its own.
//
// BlockCrypto is the interface the crypto buffer operations call;
// OpenSslAesCrypt implements it with OpenSSL 3's EVP interface.  One cipher
// object exists per open encrypted file.  It keeps its own copy of the key,
// wiped when the object is destroyed, and never logs or prints it.
//
// Thread safety: Encrypt and Decrypt may run on any number of threads at
// once on one object.  Each caller borrows a cipher context keyed once with
// the file's key (a handful per object, as many as run at the same time) and
// only sets the tweak per block, so that a block pays neither a context
// allocation nor a key schedule.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

struct evp_cipher_st;
struct evp_cipher_ctx_st;

namespace velmora {

namespace pbrpc {
enum FileEncryptionMethod : int;
}  // namespace pbrpc

class BlockCrypto {
 public:
  virtual ~BlockCrypto();

  // One data unit of `length` bytes (at least GetBlockSizeBytes; a partial
  // last cipher block is handled by ciphertext stealing) from `in` to `out`,
  // which must not be the same memory.  The output has the input's length.
  virtual void Encrypt(int32_t block_no, char* out, const char* in, int64_t length) = 0;
  virtual void Decrypt(int32_t block_no, char* out, const char* in, int64_t length) = 0;
  // The cipher's granularity: the least length of one call.
  virtual int32_t GetBlockSizeBytes() const = 0;
  virtual int32_t GetKeyLengthBytes() const = 0;
  virtual std::string GetCipherName() const = 0;
};

// The key length of a method: 32 bytes for AES_XTS_128, 64 for AES_XTS_256
// (XTS takes two AES keys).  The method comes from the metadata service: an
// unknown one throws VelmoraException "Unsupported encryption_method: ".
int32_t GetKeySizeBytes(pbrpc::FileEncryptionMethod method);

// The OpenSSL cipher of a method, fetched once per process.  An unknown
// method throws VelmoraException "Unsupported file encryption method: ".
const evp_cipher_st* FileEncryptionMethodToOpenSslCipher(pbrpc::FileEncryptionMethod method);

// Four random bytes from OpenSSL's generator; a failing generator is fatal.
uint32_t GenerateNonce();

// Makes the XTS ciphers and SHA-256 known to OpenSSL by name; the client
// object calls it once at start.
void RegisterCryptoAlgorithms();

class OpenSslAesCrypt : public BlockCrypto {
 public:
  // Copies `key`.  Throws VelmoraException when the method is unknown, when
  // the key's length is not GetKeySizeBytes(method), or when its two halves
  // are equal (XTS refuses them).  The message never shows key bytes.
  OpenSslAesCrypt(std::string_view key, pbrpc::FileEncryptionMethod method);
  // Frees the contexts and wipes the key copy.
  ~OpenSslAesCrypt() override;
  OpenSslAesCrypt(const OpenSslAesCrypt&) = delete;
  OpenSslAesCrypt& operator=(const OpenSslAesCrypt&) = delete;

  void Encrypt(int32_t block_no, char* out, const char* in, int64_t length) override;
  void Decrypt(int32_t block_no, char* out, const char* in, int64_t length) override;
  // 16, the AES block size.
  int32_t GetBlockSizeBytes() const override;
  int32_t GetKeyLengthBytes() const override;
  std::string GetCipherName() const override;

 private:
  // Idle keyed contexts, one array per direction.  A caller takes the one in
  // its thread's slot (an atomic exchange, so the context is its own until
  // given back) or makes a new one when the slot is empty, and puts it back
  // afterwards; contexts that find their slot taken again are freed.
  static constexpr int kContextSlots = 16;
  using ContextSlots = std::array<std::atomic<evp_cipher_ctx_st*>, kContextSlots>;

  void ProcessBlock(bool encrypt, int32_t block_no, char* out, const char* in, int64_t length);
  evp_cipher_ctx_st* TakeContext(bool encrypt, ContextSlots& slots, int slot);
  static void ReturnContext(ContextSlots& slots, int slot, evp_cipher_ctx_st* context);
  static void FreeContexts(ContextSlots& slots);

  const evp_cipher_st* cipher_;
  std::string key_;
  ContextSlots encrypt_contexts_{};
  ContextSlots decrypt_contexts_{};
};

}  // namespace velmora

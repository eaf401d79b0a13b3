// Block encryption of file data, each beside the raw OpenSSL call it wraps,
// on the same buffers in the same run:
// - OpenSslAesCrypt::Encrypt and Decrypt of one 4 KiB block against the EVP
//   interface driven directly: one context keyed once, re-initialised with
//   each block's tweak (the least any XTS caller can do per block);
// - copies of 1 MiB into and out of a buffer with
//   EncryptDecryptBufferOperations (256 whole blocks) against the same raw
//   figure;
// - a copy of 100 bytes into the middle of a block (the read-modify-write of
//   one block) for scale.
// Threads: 1, and 4 on one shared cipher object (the contexts it lends out).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/block_crypto.h"
#include "cache/crypto_buffer_operations.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "net/global_buffer_pool.h"

namespace velmora {
namespace {

constexpr int64_t kCryptoBlock = 4096;
constexpr int64_t kCryptoCopy = 1 << 20;

std::string BenchKey(pbrpc::FileEncryptionMethod method) {
  std::string key(static_cast<size_t>(GetKeySizeBytes(method)), '\0');
  for (size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<char>(i * 3 + 1);
  }
  return key;
}

pbrpc::FileEncryptionMethod BenchMethod(const benchmark::State& state) {
  return state.range(0) == 128 ? pbrpc::AES_XTS_128 : pbrpc::AES_XTS_256;
}

OpenSslAesCrypt& SharedCrypt(pbrpc::FileEncryptionMethod method) {
  static OpenSslAesCrypt aes128(BenchKey(pbrpc::AES_XTS_128), pbrpc::AES_XTS_128);
  static OpenSslAesCrypt aes256(BenchKey(pbrpc::AES_XTS_256), pbrpc::AES_XTS_256);
  return method == pbrpc::AES_XTS_128 ? aes128 : aes256;
}

void Methods(benchmark::internal::Benchmark* benchmark) {
  benchmark->Arg(128)->Arg(256)->Threads(1)->Threads(4);
}

void RawEvp(benchmark::State& state, int encrypt) {
  const pbrpc::FileEncryptionMethod method = BenchMethod(state);
  const std::string key = BenchKey(method);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(
      nullptr, method == pbrpc::AES_XTS_128 ? "AES-128-XTS" : "AES-256-XTS", nullptr);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex2(context, cipher, reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                     encrypt, nullptr);
  std::vector<unsigned char> in(kCryptoBlock, 7);
  std::vector<unsigned char> out(kCryptoBlock);
  uint32_t block_no = 0;
  for (auto _ : state) {
    unsigned char tweak[16] = {};
    memcpy(tweak, &block_no, sizeof(block_no));
    ++block_no;
    int length = 0;
    int final_length = 0;
    EVP_CipherInit_ex2(context, nullptr, nullptr, tweak, -1, nullptr);
    EVP_CipherUpdate(context, out.data(), &length, in.data(), kCryptoBlock);
    EVP_CipherFinal_ex(context, out.data() + length, &final_length);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCryptoBlock);
  EVP_CIPHER_CTX_free(context);
  EVP_CIPHER_free(cipher);
}

void BM_RawEvpXtsEncrypt(benchmark::State& state) { RawEvp(state, 1); }
BENCHMARK(BM_RawEvpXtsEncrypt)->Apply(Methods);
void BM_RawEvpXtsDecrypt(benchmark::State& state) { RawEvp(state, 0); }
BENCHMARK(BM_RawEvpXtsDecrypt)->Apply(Methods);

void CryptBlock(benchmark::State& state, bool encrypt) {
  OpenSslAesCrypt& crypt = SharedCrypt(BenchMethod(state));
  std::vector<char> in(kCryptoBlock, 7);
  std::vector<char> out(kCryptoBlock);
  int32_t block_no = 0;
  for (auto _ : state) {
    if (encrypt) {
      crypt.Encrypt(block_no++, out.data(), in.data(), kCryptoBlock);
    } else {
      crypt.Decrypt(block_no++, out.data(), in.data(), kCryptoBlock);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCryptoBlock);
}

void BM_OpenSslAesCryptEncrypt(benchmark::State& state) { CryptBlock(state, true); }
BENCHMARK(BM_OpenSslAesCryptEncrypt)->Apply(Methods);
void BM_OpenSslAesCryptDecrypt(benchmark::State& state) { CryptBlock(state, false); }
BENCHMARK(BM_OpenSslAesCryptDecrypt)->Apply(Methods);

BufferPool* CryptoBenchPool() {
  static ScopedGlobalBufferPool pool(ScopedGlobalBufferPool::kHeapAllocator);
  return pool.pool();
}

// Copies of `size` bytes at `offset` into (or out of) an encrypted buffer
// of 1 MiB.
void EncryptedBufferCopy(benchmark::State& state, bool copy_in, int64_t offset, int64_t size) {
  BufferPool* pool = CryptoBenchPool();
  BufferView buffer = pool->AllocateEncryptedView(
      kCryptoCopy, std::make_unique<EncryptDecryptBufferOperations>(
                       0, 0, static_cast<int32_t>(kCryptoBlock), &SharedCrypt(BenchMethod(state))));
  std::vector<char> user(kCryptoCopy, 5);
  buffer.CopyIn(Range(0, kCryptoCopy), user.data());
  for (auto _ : state) {
    if (copy_in) {
      buffer.CopyIn(Range(offset, size), user.data());
    } else {
      buffer.CopyOut(Range(offset, size), user.data());
    }
    benchmark::DoNotOptimize(user.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void BM_EncryptDecryptBufferOperationsCopyIn1MiB(benchmark::State& state) {
  EncryptedBufferCopy(state, true, 0, kCryptoCopy);
}
BENCHMARK(BM_EncryptDecryptBufferOperationsCopyIn1MiB)->Apply(Methods);
void BM_EncryptDecryptBufferOperationsCopyOut1MiB(benchmark::State& state) {
  EncryptedBufferCopy(state, false, 0, kCryptoCopy);
}
BENCHMARK(BM_EncryptDecryptBufferOperationsCopyOut1MiB)->Apply(Methods);
void BM_EncryptDecryptBufferOperationsCopyIn100BytesInABlock(benchmark::State& state) {
  EncryptedBufferCopy(state, true, 1000, 100);
}
BENCHMARK(BM_EncryptDecryptBufferOperationsCopyIn100BytesInABlock)->Arg(256);

}  // namespace
}  // namespace velmora

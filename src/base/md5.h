#pragma once

// MD5 through OpenSSL, for deriving keys (not for security on its own).

#include <cstddef>
#include <cstdint>

namespace velmora {

constexpr size_t kMd5DigestLength = 16;

// One-shot MD5 of the data into out[16]; returns out.
unsigned char* ComputeMd5(const void* data, size_t length, unsigned char* out);

// Incremental MD5: construct, update any number of times, digest once.
// Not thread-safe; failures of OpenSSL are fatal.
class Md5 {
 public:
  Md5();
  ~Md5() = default;
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void update(const void* data, uint32_t length);
  void digest(unsigned char* out);

 private:
  // OpenSSL's MD5_CTX, kept opaque so that this header stays free of
  // OpenSSL's.
  alignas(8) unsigned char context_[96];
};

}  // namespace velmora

// The MD5_* calls are deprecated in OpenSSL 3 in favour of EVP, which would
// allocate a context per digest; the plain context is all we need.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "base/md5.h"

#include <openssl/md5.h>

#include "util/logging.h"

namespace velmora {
namespace {
static_assert(sizeof(MD5_CTX) <= 96 && alignof(MD5_CTX) <= 8);
}  // namespace

unsigned char* ComputeMd5(const void* data, size_t length, unsigned char* out) {
  return MD5(static_cast<const unsigned char*>(data), length, out);
}

Md5::Md5() { MD5_Init(reinterpret_cast<MD5_CTX*>(context_)); }

void Md5::update(const void* data, uint32_t length) {
  const int result = MD5_Update(reinterpret_cast<MD5_CTX*>(context_), data, length);
  CHECK(result == 1) << result;
}

void Md5::digest(unsigned char* out) {
  const int result = MD5_Final(out, reinterpret_cast<MD5_CTX*>(context_));
  CHECK(result == 1) << result;
}

}  // namespace velmora

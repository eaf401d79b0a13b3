// The segment keys of an encrypted file: lookups by exact segment start,
// the first key of a segment kept, the cipher of the file's method, the
// keys the plain file may accept, and the invariants that end the process.
#include "file/key_manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/block_crypto.h"
#include "metadata/FILEDATAMODEL.pb.h"

namespace velmora {
namespace {

constexpr int64_t kKeyGiB = int64_t{1} << 30;
const std::string kKeyedFile = "vol:42";

pbrpc::FileEncryptionContext SystemKeys(pbrpc::FileEncryptionMethod method) {
  pbrpc::FileEncryptionContext context;
  context.set_key_owner(pbrpc::FileEncryptionContext::SYSTEM);
  context.set_file_encryption_method(method);
  context.set_key_derivation_method(pbrpc::FileEncryptionContext::HMAC_SHA256);
  return context;
}

// A key of `size` bytes whose two XTS halves differ.
pbrpc::SegmentEncryptionKey SegmentKeyOf(size_t size, char first) {
  pbrpc::SegmentEncryptionKey key;
  std::string bytes(size, first);
  for (size_t i = size / 2; i < size; ++i) bytes[i] = static_cast<char>(first + 1 + i % 7);
  key.set_segment_key(bytes);
  key.set_key_version(3);
  key.set_key_derivation_salt("salt");
  return key;
}

std::string EncryptedBlock(BlockCrypto& crypt) {
  std::string plain(4096, '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 31);
  std::string out(plain.size(), '\0');
  crypt.Encrypt(7, out.data(), plain.data(), static_cast<int64_t>(plain.size()));
  return out;
}

TEST(FileKeyManagerTest, KeysPerSegmentStartAndTheCipherOfTheFilesMethod) {
  for (const pbrpc::FileEncryptionMethod method : {pbrpc::AES_XTS_128, pbrpc::AES_XTS_256}) {
    const size_t key_bytes = method == pbrpc::AES_XTS_128 ? 32 : 64;
    FileKeyManager keys(SystemKeys(method), kKeyedFile);
    EXPECT_TRUE(keys.uses_system_keys());
    const pbrpc::SegmentEncryptionKey first = SegmentKeyOf(key_bytes, 'a');
    const pbrpc::SegmentEncryptionKey second = SegmentKeyOf(key_bytes, 'k');
    keys.SetSegmentKey(0, first);
    keys.SetSegmentKey(kKeyGiB, second);
    // A later key for a segment already known does not replace it.
    keys.SetSegmentKey(0, SegmentKeyOf(key_bytes, 'x'));
    EXPECT_EQ(keys.GetKey(0), first.segment_key());
    EXPECT_EQ(keys.GetKey(kKeyGiB), second.segment_key());
    EXPECT_EQ(keys.key_count(), 2u);

    // The cipher is the method's, over the segment's own key: it encrypts
    // as a cipher made directly from that key does, and not as the other
    // segment's.
    std::unique_ptr<OpenSslAesCrypt> crypt = keys.CreateCrypt(kKeyGiB);
    EXPECT_EQ(crypt->GetKeyLengthBytes(), static_cast<int32_t>(key_bytes));
    OpenSslAesCrypt direct(second.segment_key(), method);
    OpenSslAesCrypt other(first.segment_key(), method);
    EXPECT_EQ(EncryptedBlock(*crypt), EncryptedBlock(direct));
    EXPECT_NE(EncryptedBlock(*crypt), EncryptedBlock(other));

    keys.ClearKeys();
    EXPECT_EQ(keys.key_count(), 0u);
  }
}

// What the plain file accepts from the metadata service before a key gets
// here: exactly the method's key length; anything shorter would have the
// cipher read past the key, anything else is refused like an empty key.
TEST(FileKeyManagerTest, UsableKeysHaveTheMethodsLength) {
  struct KeyCase {
    int64_t size;  // -1: no key at all
    pbrpc::FileEncryptionMethod method;
    bool usable;
  };
  for (const KeyCase& c : std::vector<KeyCase>{{32, pbrpc::AES_XTS_128, true},
                                               {64, pbrpc::AES_XTS_256, true},
                                               {64, pbrpc::AES_XTS_128, false},
                                               {32, pbrpc::AES_XTS_256, false},
                                               {16, pbrpc::AES_XTS_128, false},
                                               {33, pbrpc::AES_XTS_128, false},
                                               {0, pbrpc::AES_XTS_128, false},
                                               {-1, pbrpc::AES_XTS_256, false}}) {
    pbrpc::SegmentEncryptionKey key;
    if (c.size >= 0) key = SegmentKeyOf(static_cast<size_t>(c.size), 'a');
    EXPECT_EQ(FileKeyManager::IsUsableKey(key, SystemKeys(c.method)), c.usable) << c.size << " " << c.method;
  }
}

TEST(FileKeyManagerDeathTest, InvariantsEndTheProcess) {
  pbrpc::FileEncryptionContext user_keys = SystemKeys(pbrpc::AES_XTS_128);
  user_keys.set_key_owner(pbrpc::FileEncryptionContext::USER);
  EXPECT_DEATH({ FileKeyManager doomed(user_keys, kKeyedFile); },
               "key_owner\\(\\) == pbrpc::FileEncryptionContext_FileKeyOwner_SYSTEM");

  FileKeyManager keys(SystemKeys(pbrpc::AES_XTS_128), kKeyedFile);
  keys.SetSegmentKey(0, SegmentKeyOf(32, 'a'));
  EXPECT_DEATH(keys.SetSegmentKey(kKeyGiB, pbrpc::SegmentEncryptionKey()), "segment_key\\(\\).empty\\(\\)");
  // Only a segment's own start finds its key.
  EXPECT_DEATH(keys.GetKey(4096), "vol:42 Requested key for segment 4096 not loaded");
  EXPECT_DEATH(keys.CreateCrypt(kKeyGiB), "Requested key for segment 1073741824 not loaded");
}

}  // namespace
}  // namespace velmora

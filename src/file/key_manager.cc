/*
 * Copies segment keys into a map ordered by start offset and builds block ciphers from them. Keys
 * have to be set before GetKey or CreateCrypt asks for them, since a failed lookup ends the
 * process. ClearKeys, which the destructor also runs, wipes the stored bytes before it frees them.
 */
#include "file/key_manager.h"

#include <openssl/crypto.h>

#include <utility>

#include "base/block_crypto.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "util/logging.h"

namespace velmora {

namespace {

// Overwrites the bytes in place. OPENSSL_cleanse is used because a plain memset just before the
// memory is freed may be optimized away.
void CleanseSegmentKey(pbrpc::SegmentEncryptionKey* key) {
  std::string* bytes = key->mutable_segment_key();
  if (!bytes->empty()) OPENSSL_cleanse(bytes->data(), bytes->size());
}

}  // namespace

FileKeyManager::FileKeyManager(const pbrpc::FileEncryptionContext& encryption_context,
                               const std::string& global_file_id)
    : encryption_context_(std::make_unique<pbrpc::FileEncryptionContext>(encryption_context)),
      global_file_id_(global_file_id) {
  CHECK(encryption_context_->key_owner() == pbrpc::FileEncryptionContext_FileKeyOwner_SYSTEM)
      << "encryption_context_.key_owner() == pbrpc::FileEncryptionContext_FileKeyOwner_SYSTEM";
}

FileKeyManager::~FileKeyManager() { ClearKeys(); }

bool FileKeyManager::IsUsableKey(const pbrpc::SegmentEncryptionKey& key,
                                 const pbrpc::FileEncryptionContext& encryption_context) {
  if (!key.has_segment_key() || key.segment_key().empty()) return false;
  return static_cast<int64_t>(key.segment_key().size()) ==
         GetKeySizeBytes(encryption_context.file_encryption_method());
}

int32_t FileKeyManager::key_size_bytes() const {
  return GetKeySizeBytes(encryption_context_->file_encryption_method());
}

bool FileKeyManager::uses_system_keys() const {
  return encryption_context_->key_owner() == pbrpc::FileEncryptionContext_FileKeyOwner_SYSTEM;
}

void FileKeyManager::SetSegmentKey(int64_t segment_start_offset, const pbrpc::SegmentEncryptionKey& key) {
  CHECK(uses_system_keys()) << "Only SYSTEM keys supported";
  CHECK(!key.segment_key().empty()) << "!segment_key.segment_key().empty()";
  // Keeping the first key also keeps references returned earlier by GetKey valid.
  if (keys_.contains(segment_start_offset)) return;
  keys_.emplace(segment_start_offset, std::make_unique<pbrpc::SegmentEncryptionKey>(key));
}

// The reference points into the store and dies with ClearKeys.
const std::string& FileKeyManager::GetKey(int64_t segment_start_offset) const {
  CHECK(uses_system_keys()) << "Only SYSTEM keys supported";
  // Matches exact starts only: offset 4096 does not find the key of the segment at 0.
  const auto search = keys_.find(segment_start_offset);
  CHECK(search != keys_.end()) << global_file_id_ << " Requested key for segment " << segment_start_offset
                               << " not loaded";
  return search->second->segment_key();
}

std::unique_ptr<OpenSslAesCrypt> FileKeyManager::CreateCrypt(int64_t segment_start_offset) {
  return std::make_unique<OpenSslAesCrypt>(GetKey(segment_start_offset),
                                           encryption_context_->file_encryption_method());
}

void FileKeyManager::ClearKeys() {
  // Must come before the clear, which frees the strings without overwriting them.
  for (auto& [offset, key] : keys_) CleanseSegmentKey(key.get());
  keys_.clear();
}

}  // namespace velmora

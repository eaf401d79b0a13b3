#pragma once

// FileKeyManager: the data keys of one encrypted file, one per layout
// segment, as the metadata service hands them out with the layout (already
// usable: nothing is derived here).  The plain file fills it while it turns
// the layout into segments; the stripes of each segment ask it for their
// block cipher.  Only keys owned by the system are supported.
//
// The key bytes live only in this store and in the ciphers made from them:
// they are wiped (OPENSSL_cleanse) when cleared and when the store goes.
// Every text form of a key message shows the secret placeholder instead of
// the bytes.
//
// Failures are the caller's slips and fatal: a store for another key owner,
// an empty key, a lookup of an offset without a key.  The plain file checks
// what comes from the metadata service (the owner, IsUsableKey) before it
// gets here.
//
// Thread safety: no lock of its own.  Keys are added while the owning file
// holds its segments lock exclusively; lookups run under that lock held at
// least shared; ClearKeys runs at close, with no I/O in flight.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "io/segment_key_source.h"

namespace velmora {

namespace pbrpc {
class FileEncryptionContext;
class SegmentEncryptionKey;
}  // namespace pbrpc

class FileKeyManager : public SegmentKeySource {
 public:
  // `global_file_id` (the owning file's, which outlives this store) names
  // the file in messages.
  FileKeyManager(const pbrpc::FileEncryptionContext& encryption_context, const std::string& global_file_id);
  ~FileKeyManager() override;
  FileKeyManager(const FileKeyManager&) = delete;
  FileKeyManager& operator=(const FileKeyManager&) = delete;

  // Whether `key` can be used with `encryption_context`'s method: present
  // and exactly as long as the method's key (32 bytes for AES_XTS_128, 64
  // for AES_XTS_256).  A shorter key would have the cipher read past it.
  static bool IsUsableKey(const pbrpc::SegmentEncryptionKey& key,
                          const pbrpc::FileEncryptionContext& encryption_context);

  bool uses_system_keys() const;
  // Whether `key` can be used with this file's method (IsUsableKey).
  bool AcceptsKey(const pbrpc::SegmentEncryptionKey& key) const { return IsUsableKey(key, *encryption_context_); }
  // The key length the file's method needs.
  int32_t key_size_bytes() const;
  // Keeps a copy of the key of the segment that starts at the offset; a key
  // already held for that offset stays.
  void SetSegmentKey(int64_t segment_start_offset, const pbrpc::SegmentEncryptionKey& key);
  // The key bytes of the segment that starts exactly at the offset.
  const std::string& GetKey(int64_t segment_start_offset) const;
  // The segment's AES-XTS cipher, 128- or 256-bit as the file's method says.
  std::unique_ptr<OpenSslAesCrypt> CreateCrypt(int64_t segment_start_offset) override;
  // Wipes and forgets every key.
  void ClearKeys();
  size_t key_count() const { return keys_.size(); }

 private:
  const std::unique_ptr<pbrpc::FileEncryptionContext> encryption_context_;
  const std::string& global_file_id_;
  std::map<int64_t, std::unique_ptr<pbrpc::SegmentEncryptionKey>> keys_;
};

}  // namespace velmora

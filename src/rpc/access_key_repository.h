#pragma once

// Access keys let a request act as the identity a key belongs to instead of
// the local uid and gid.  A key is an id (20 letters or digits) and a secret
// (40 letters, digits, '+' or '/'); the secret itself is never kept: what is
// kept and used is its 16-byte MD5 digest, the SipHash key that signs
// request headers.
//
// The one process-wide repository binds keys to three scopes:
//   user     one local uid; that uid's requests carry the key id;
//   client   one key id for every uid without a key of its own;
//   context  an access-context handle, stored as "@" + handle; requests made
//            through that handle carry it.
// Keys come from "VELMORA_ACCESS_KEY" (id:secret, a user key of the uid the
// client runs as) and from the attribute "velmora.access_key" written through
// the mount (a JSON object, see ParseAccessKeyJson).
//
// Who may change what:
//   - "client" and "context" keys act for every local user, so only root or
//     the mounting user may register them through the attribute;
//   - a registration never changes the key behind another binding: a key id
//     that another binding uses keeps its key (a different secret is
//     refused), so every request is signed with the key its own binding
//     holds;
//   - a key id's entry in the signing table goes only when no binding uses
//     it any more.
//
// Thread safety: every operation may be called from any thread.  Lookups take
// the reader-writer mutex shared, changes take it exclusive; the pages work
// on copies.  The enabled flag lets the common case (no keys at all) answer
// without the lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace velmora {

inline constexpr char kAccessKeyEnvironmentVariable[] = "VELMORA_ACCESS_KEY";
inline constexpr char kAccessKeyAttributeName[] = "velmora.access_key";

// Exactly 20 ASCII letters or digits.
bool IsValidAccessKeyId(const std::string& key_id);
// Exactly 40 ASCII letters, digits, '+' or '/'.
bool IsValidAccessKeySecret(const std::string& secret);
// The stored form of a context handle: the text begins with '@'.
bool IsAccessContext(const std::string& handle);

// The value of the access-key attribute, parsed.  `context` is empty when the
// JSON has none.
struct AccessKey {
  std::string key_id;
  std::string secret;
  std::string scope;
  std::string context;
};

// Parses {"access_key_id", "access_key_secret", "access_key_scope",
// "access_context"}; other members are ignored.  Refusals throw
// PosixErrorException(EINVAL) with an empty message after an Error log line
// (none for a malformed key id).  A member of the wrong JSON type throws the
// JSON library's type error.  Neither the value nor the parser's text is ever
// logged: both can hold the secret.
AccessKey ParseAccessKeyJson(const std::string& value);

// One binding: the key id and its 16-byte key (never the secret).
struct AccessKeyBinding {
  std::string key_id;
  std::string key;
  bool operator==(const AccessKeyBinding&) const = default;
};

class AccessKeyRepository {
 public:
  // The process-wide repository, made on first use from "VELMORA_ACCESS_KEY"
  // and the effective uid.
  static AccessKeyRepository* GetInstance();

  // `environment_value`: the text of "VELMORA_ACCESS_KEY" (none when unset).
  // `mounting_uid`: the uid the client runs as; it gets the environment's
  // key and may register client and context keys.
  AccessKeyRepository(const std::optional<std::string>& environment_value, uint32_t mounting_uid);
  ~AccessKeyRepository();
  AccessKeyRepository(const AccessKeyRepository&) = delete;
  AccessKeyRepository& operator=(const AccessKeyRepository&) = delete;

  // The registrations require a valid id and secret (fatal otherwise:
  // callers validate first).  Each returns false, changing nothing, when the
  // key id is bound elsewhere to another secret.
  bool RegisterAccessKeyForUser(uint64_t uid, const std::string& key_id,
                                const std::string& secret);
  // `handle` without its '@' (fatal otherwise).
  bool RegisterAccessKeyForContext(const std::string& handle, const std::string& key_id,
                                   const std::string& secret);
  // A key for signing only, bound to nothing.
  bool RegisterAccessKey(const std::string& key_id, const std::string& secret);
  void SetClientAccessKeyId(const std::string& key_id);
  // The key and the client binding in one step.
  bool RegisterClientAccessKey(const std::string& key_id, const std::string& secret);

  // Removes the uid's binding when it names `key_id`, and the key of that id
  // when no binding uses it any more.
  void DeregisterAccessKeyForUser(uint64_t uid, const std::string& key_id);

  // The key id a request for `uid` carries: its own, else the client key id,
  // else empty.
  std::string GetAccessKeyForUser(uint64_t uid);
  // {key id, key} of a stored context form ("@" + handle; fatal otherwise),
  // or two empty texts.
  std::pair<std::string, std::string> GetAccessKeyForContext(const std::string& handle);
  // The 16-byte key of a key id, or empty.
  std::string GetAccessKey(const std::string& key_id);
  std::string GetClientAccessKeyId();
  std::map<uint64_t, AccessKeyBinding> GetUserBindings();
  std::map<std::string, AccessKeyBinding> GetContextBindings();

  // Registers the attribute's key by its scope for the calling operation
  // context's uid.  Throws PosixErrorException: EINVAL for a refused value
  // or scope (and for scopes other than "user" when the kernel enforces
  // permissions), EPERM for a client or context key from anyone but root or
  // the mounting user, or for a key id bound elsewhere to another secret.
  //
  // `confirm` (may be empty), for a user key: called with the key id once
  // the key is stored for signing and before it is bound to the uid.  An
  // exception it throws passes up with the uid's binding as it was and the
  // key stored only if it was before.
  void RegisterAccessKeyFromXattr(
      const std::string& name, const std::string& value, bool default_permissions,
      const std::function<void(const std::string& key_id)>& confirm = nullptr);
  // Takes back a user registration of the same attribute value (its scope
  // must be "user": the caller registered it just before).
  void DeregisterAccessKeyForUserFromXattr(uint64_t uid, const std::string& value);

 private:
  // Which binding a registration writes; that binding may change its own
  // key, no other.
  struct Writer {
    enum Kind { kNone, kUser, kContext, kClient } kind;
    uint64_t uid = 0;
    std::string context;
  };

  void RegisterEnvironmentKey(const std::string& value);
  // Stores the key of `secret` under `key_id` and, under the same lock,
  // lets `bind` (may be empty) write the writer's binding; false when the
  // key id is taken.
  bool StoreKey(const std::string& key_id, const std::string& secret, const Writer& writer,
                const std::function<void(const std::string& key)>& bind);
  // True when a binding other than `writer` uses `key_id` with another key.
  bool KeyIdTakenLocked(const std::string& key_id, const std::string& key,
                        const Writer& writer) const REQUIRES(mutex_);
  bool IsKeyIdUsedLocked(const std::string& key_id) const REQUIRES(mutex_);
  // Drops the key of `key_id` when no binding uses it.
  void ForgetUnboundKey(const std::string& key_id);

  const uint32_t mounting_uid_;
  std::atomic<bool> enabled_{false};
  ReaderWriterMutex mutex_;
  std::map<uint64_t, AccessKeyBinding> user_keys_ GUARDED_BY(mutex_);
  std::map<std::string, AccessKeyBinding> context_keys_ GUARDED_BY(mutex_);
  std::map<std::string, std::string> keys_ GUARDED_BY(mutex_);
  std::string client_key_id_ GUARDED_BY(mutex_);
};

}  // namespace velmora

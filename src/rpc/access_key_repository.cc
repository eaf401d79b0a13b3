/*
 * Parses access keys, keeps them under one reader-writer lock and answers which key id and which
 * signing key belong to a uid or a context handle. Keys enter from an environment value at
 * construction, from the direct registration calls, or from a JSON attribute value that is parsed
 * and checked against the calling uid first. The three kinds of registration and the unbound one
 * all pass through StoreKey, which refuses a conflicting key id and writes the signing table and
 * the binding in one locked step. Parsing must come before registration, because StoreKey treats a
 * malformed id or secret as fatal, whereas the parser throws an error to the caller.
 */
#include "rpc/access_key_repository.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include "base/json.h"
#include <vector>

#include "base/exceptions.h"
#include "base/md5.h"
#include "base/process.h"
#include "base/text.h"
#include "threads/operation_context.h"
#include "util/logging.h"

namespace velmora {
namespace {

constexpr size_t kAccessKeyIdLength = 20;
constexpr size_t kAccessKeySecretLength = 40;

// The ranges are spelled out because isalnum depends on the locale and is undefined for negative
// char values, which bytes above 127 can be.
bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The key is the digest of the secret's 40 characters, nothing else.
std::string KeyOfSecret(const std::string& secret) {
  unsigned char digest[kMd5DigestLength];
  ComputeMd5(secret.data(), secret.size(), digest);
  // The length is passed explicitly because a digest may contain zero bytes, and a C-string
  // constructor would stop at the first one.
  return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

// Being noreturn, it lets callers use a pointer or a parsed value right after the check that would
// have refused it.
[[noreturn]] void RefuseAccessKey(int error) { throw PosixErrorException("", error); }

// The member of that name; none when the value is not an object.
const nlohmann::json* FindAccessKeyMember(const nlohmann::json& json, const char* name) {
  // A valid JSON text such as 17 or [1, 2] ends up here and is then reported as a missing member,
  // not as a syntax error.
  if (!json.is_object()) {
    return nullptr;
  }
  const auto member = json.find(name);
  return member != json.end() ? &*member : nullptr;
}

// A member that must be present; refused when missing.  The key id, once
// known, names the key in the log line.
std::string RequiredAccessKeyMember(const nlohmann::json& json, const char* name,
                                    const std::string& key_id) {
  const nlohmann::json* member = FindAccessKeyMember(json, name);
  if (member == nullptr) {
    LOG(ERROR) << "Access key set failed: " << name << " should not be empty"
               << (key_id.empty() ? "" : " (key_id: " + key_id + ")");
    RefuseAccessKey(EINVAL);
  }
  // A member that is present but not a string makes get throw the library's type error, which is
  // not turned into EINVAL.
  return member->get<std::string>();
}

}  // namespace

bool IsValidAccessKeyId(const std::string& key_id) {
  if (key_id.size() != kAccessKeyIdLength) {
    return false;
  }
  for (char c : key_id) {
    if (!IsAsciiAlnum(c)) {
      return false;
    }
  }
  return true;
}

bool IsValidAccessKeySecret(const std::string& secret) {
  if (secret.size() != kAccessKeySecretLength) {
    return false;
  }
  for (char c : secret) {
    // Neither alphabet contains ':', so a well-formed id:secret text splits into exactly two
    // pieces.
    if (!IsAsciiAlnum(c) && c != '+' && c != '/') {
      return false;
    }
  }
  return true;
}

bool IsAccessContext(const std::string& handle) { return !handle.empty() && handle[0] == '@'; }

// The members are checked in a fixed order: id, secret, scope, context. The id is validated before
// it is passed on, so the later log lines can name it knowing that it is 20 letters or digits.
AccessKey ParseAccessKeyJson(const std::string& value) {
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(value);
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's own message quotes the text around the error, which may
    // be the secret: only the kind and the position are logged.
    LOG(INFO) << "Could not parse access key attribute : parse_error." << e.id << " at byte "
              << e.byte;
    RefuseAccessKey(EINVAL);
  }
  AccessKey key;
  key.key_id = RequiredAccessKeyMember(json, "access_key_id", "");
  if (!IsValidAccessKeyId(key.key_id)) {
    RefuseAccessKey(EINVAL);
  }
  key.secret = RequiredAccessKeyMember(json, "access_key_secret", key.key_id);
  if (!IsValidAccessKeySecret(key.secret)) {
    LOG(ERROR) << "Invalid access key secret for id " << key.key_id;
    RefuseAccessKey(EINVAL);
  }
  key.scope = RequiredAccessKeyMember(json, "access_key_scope", key.key_id);
  // The context is required for the scope "context", but one that is present is read for the other
  // scopes too. A user key with "access_context": 17 therefore fails with a type error.
  if (FindAccessKeyMember(json, "access_context") != nullptr || key.scope == "context") {
    key.context = RequiredAccessKeyMember(json, "access_context", key.key_id);
  }
  return key;
}

// The function-local static is built once even when several threads arrive together, so later
// changes to the environment have no effect. The lambda turns a null getenv result into nullopt,
// since a std::string must not be built from a null pointer.
AccessKeyRepository* AccessKeyRepository::GetInstance() {
  static AccessKeyRepository repository(
      [] {
        const char* value = getenv(kAccessKeyEnvironmentVariable);
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
      }(),
      geteuid());
  return &repository;
}

AccessKeyRepository::AccessKeyRepository(const std::optional<std::string>& environment_value,
                                         uint32_t mounting_uid)
    : mounting_uid_(mounting_uid) {
  // An unset variable is passed over silently, while one that is set but empty goes on to the
  // parser and is logged as malformed.
  if (environment_value.has_value()) {
    RegisterEnvironmentKey(*environment_value);
  }
}

AccessKeyRepository::~AccessKeyRepository() = default;

// Bad values are logged and dropped instead of thrown, so construction goes on without a key. The
// messages name the variable and not its value, which may hold a secret.
void AccessKeyRepository::RegisterEnvironmentKey(const std::string& value) {
  // Empty pieces are kept so that a stray colon is noticed: "id:secret:" gives three pieces and is
  // refused, where skipping the empty one would leave two.
  const std::vector<std::string> pieces = SplitString(value, ":", /*skip_empty=*/false);
  if (pieces.size() != 2) {
    LOG(WARNING) << "Ignoring malformed access key in " << kAccessKeyEnvironmentVariable
                 << ", expecting id:secret, ignoring";
    return;
  }
  if (!IsValidAccessKeyId(pieces[0])) {
    LOG(ERROR) << "Wrong access key id format in " << kAccessKeyEnvironmentVariable
               << ", ignoring";
    return;
  }
  if (!IsValidAccessKeySecret(pieces[1])) {
    LOG(ERROR) << "Wrong access key secret format in " << kAccessKeyEnvironmentVariable
               << ", ignoring";
    return;
  }
  LOG(INFO) << "Enabling access key authentication with key from "
            << kAccessKeyEnvironmentVariable << " for local user " << GetEffectiveUserName()
            << " (uid " << mounting_uid_ << ")";
  // The result needs no check: this runs from the constructor while the tables are still empty, so
  // no other binding can hold the id.
  RegisterAccessKeyForUser(mounting_uid_, pieces[0], pieces[1]);
}

bool AccessKeyRepository::KeyIdTakenLocked(const std::string& key_id, const std::string& key,
                                           const Writer& writer) const {
  const auto stored = keys_.find(key_id);
  // An unknown id, or one stored with the very same key, cannot conflict. This is what lets
  // several bindings share an id as long as they present the same secret.
  if (stored == keys_.end() || stored->second == key) {
    return false;
  }
  for (const auto& [uid, binding] : user_keys_) {
    // From here on the keys differ, so one foreign binding is enough to refuse. If uids 1000 and
    // 1001 share an id, neither can re-key it, because each is exempt only for its own entry.
    if (binding.key_id == key_id && !(writer.kind == Writer::kUser && writer.uid == uid)) {
      return true;
    }
  }
  for (const auto& [context, binding] : context_keys_) {
    if (binding.key_id == key_id &&
        !(writer.kind == Writer::kContext && writer.context == context)) {
      return true;
    }
  }
  return client_key_id_ == key_id && writer.kind != Writer::kClient;
}

bool AccessKeyRepository::IsKeyIdUsedLocked(const std::string& key_id) const {
  for (const auto& [uid, binding] : user_keys_) {
    if (binding.key_id == key_id) {
      return true;
    }
  }
  for (const auto& [context, binding] : context_keys_) {
    if (binding.key_id == key_id) {
      return true;
    }
  }
  // With no client key the member is empty and cannot equal a valid 20-character id, so it needs
  // no separate test.
  return client_key_id_ == key_id;
}

bool AccessKeyRepository::StoreKey(const std::string& key_id, const std::string& secret,
                                   const Writer& writer,
                                   const std::function<void(const std::string& key)>& bind) {
  // Both checks end the process when they fail, so text from outside has to be validated before it
  // gets here.
  CHECK(IsValidAccessKeyId(key_id));
  CHECK(IsValidAccessKeySecret(secret));
  // The digest is computed before the lock is taken, so lookups do not wait for it.
  const std::string key = KeyOfSecret(secret);
  // The flag goes up before the tables change, so a lookup cannot skip the lock on a false flag
  // once a binding written here is visible. Nothing in this class lowers it again, even after the
  // last key is removed.
  enabled_ = true;
  WriterLock lock(&mutex_);
  if (KeyIdTakenLocked(key_id, key, writer)) {
    return false;
  }
  // This also overwrites an older key, which the check above permits when the id is unbound or
  // used by the writer's own binding alone.
  keys_[key_id] = key;
  // Binding under the same lock keeps the table and the binding in agreement. If the lock were
  // released in between, a concurrent deregistration could find the id unused and erase the key
  // just stored.
  if (bind) {
    bind(key);
  }
  return true;
}

bool AccessKeyRepository::RegisterAccessKeyForUser(uint64_t uid, const std::string& key_id,
                                                   const std::string& secret) {
  // The binders run inside StoreKey, under its writer lock.
  return StoreKey(key_id, secret, Writer{Writer::kUser, uid, ""},
                  [&](const std::string& key) REQUIRES(mutex_) {
                    // A uid has at most one binding, so a second registration replaces the key id
                    // the uid carried before.
                    user_keys_[uid] = AccessKeyBinding{key_id, key};
                  });
}

bool AccessKeyRepository::RegisterAccessKeyForContext(const std::string& handle,
                                                      const std::string& key_id,
                                                      const std::string& secret) {
  CHECK(!IsAccessContext(handle));
  const std::string stored_form = "@" + handle;
  // The writer carries the stored form because KeyIdTakenLocked compares it with the map's keys.
  // With "h1" instead of "@h1" the handle's own binding would look foreign, and re-keying it would
  // be refused.
  return StoreKey(key_id, secret, Writer{Writer::kContext, 0, stored_form},
                  [&](const std::string& key) REQUIRES(mutex_) {
                    context_keys_[stored_form] = AccessKeyBinding{key_id, key};
                  });
}

bool AccessKeyRepository::RegisterAccessKey(const std::string& key_id, const std::string& secret) {
  // A writer of kind kNone is exempt from nothing, so it can replace the key of an id only while
  // no binding uses that id.
  return StoreKey(key_id, secret, Writer{Writer::kNone, 0, ""}, nullptr);
}

void AccessKeyRepository::SetClientAccessKeyId(const std::string& key_id) {
  WriterLock lock(&mutex_);
  // This changes only the id that requests carry. The key for it is looked up separately in the
  // signing table, so it has to be registered there under the same id.
  client_key_id_ = key_id;
}

bool AccessKeyRepository::RegisterClientAccessKey(const std::string& key_id,
                                                  const std::string& secret) {
  // The key argument is ignored because the client binding holds an id alone; its key is the entry
  // StoreKey has just written.
  return StoreKey(key_id, secret, Writer{Writer::kClient, 0, ""},
                  [&](const std::string&) REQUIRES(mutex_) {
                    client_key_id_ = key_id;
                  });
}

void AccessKeyRepository::DeregisterAccessKeyForUser(uint64_t uid, const std::string& key_id) {
  CHECK(IsValidAccessKeyId(key_id));
  WriterLock lock(&mutex_);
  const auto binding = user_keys_.find(uid);
  // Comparing the id protects a newer binding: if the uid has since moved to another key id,
  // taking back the old one leaves the new one in place.
  if (binding != user_keys_.end() && binding->second.key_id == key_id) {
    user_keys_.erase(binding);
  }
  // A context or the client binding may share the key id: their requests
  // keep being signed.
  if (!IsKeyIdUsedLocked(key_id)) {
    keys_.erase(key_id);
  }
}

std::string AccessKeyRepository::GetAccessKeyForUser(uint64_t uid) {
  if (!enabled_) {
    return "";
  }
  ReaderLock lock(&mutex_);
  const auto binding = user_keys_.find(uid);
  // For example, with uid 1000 bound and a client key set, uid 1000 gets its own id and uid 1001
  // the client's. The returned copy is made while the lock is still held.
  return binding != user_keys_.end() ? binding->second.key_id : client_key_id_;
}

std::pair<std::string, std::string> AccessKeyRepository::GetAccessKeyForContext(
    const std::string& handle) {
  if (!enabled_) {
    return {};
  }
  // The check comes after the early return, so a handle without '@' is fatal only once the flag is
  // up.
  CHECK(IsAccessContext(handle));
  ReaderLock lock(&mutex_);
  const auto binding = context_keys_.find(handle);
  if (binding == context_keys_.end()) {
    return {};
  }
  // The key is taken from the binding rather than from the signing table, so the id and the key
  // come from one lookup under one lock.
  return {binding->second.key_id, binding->second.key};
}

std::string AccessKeyRepository::GetAccessKey(const std::string& key_id) {
  ReaderLock lock(&mutex_);
  const auto key = keys_.find(key_id);
  return key != keys_.end() ? key->second : std::string();
}

std::string AccessKeyRepository::GetClientAccessKeyId() {
  ReaderLock lock(&mutex_);
  return client_key_id_;
}

std::map<uint64_t, AccessKeyBinding> AccessKeyRepository::GetUserBindings() {
  ReaderLock lock(&mutex_);
  return user_keys_;
}

std::map<std::string, AccessKeyBinding> AccessKeyRepository::GetContextBindings() {
  ReaderLock lock(&mutex_);
  return context_keys_;
}

// The value, the scope and the caller are all checked before anything is stored. A user key with a
// confirm callback is then stored unbound, confirmed without the lock, and finally bound; the
// other cases bind directly.
void AccessKeyRepository::RegisterAccessKeyFromXattr(
    const std::string& /*name*/, const std::string& value, bool default_permissions,
    const std::function<void(const std::string& key_id)>& confirm) {
  const AccessKey access_key = ParseAccessKeyJson(value);
  const bool user_scope = access_key.scope == "user";
  // This comes before the test for known scopes, so an unknown scope is also reported as a
  // default_permissions problem when those are enabled. Root gets no exception.
  if (!user_scope && default_permissions) {
    LOG(ERROR) << "Can't register access key since default_permissions "
               << "are enabled. Mount with --no-default-permissions";
    RefuseAccessKey(EINVAL);
  }
  const bool known_scope =
      user_scope || access_key.scope == "client" || access_key.scope == "context";
  if (!known_scope) {
    LOG(ERROR) << "Access key registration with unknown scope " << access_key.scope
               << ". Supported scopes: user, client, context.";
    RefuseAccessKey(EINVAL);
  }
  // The stored form has to be refused here with an error, since RegisterAccessKeyForContext would
  // end the process on it.
  if (access_key.scope == "context" && IsAccessContext(access_key.context)) {
    RefuseAccessKey(EINVAL);
  }
  const OperationContext* caller = OperationContext::GetCurrent();
  if (caller == nullptr) {
    LOG(ERROR) << "Access key registration without a calling user refused";
    RefuseAccessKey(EPERM);
  }
  const uint32_t uid = caller->uid();
  // Client and context keys act for every local user of the mount.
  if (!user_scope && uid != 0 && uid != mounting_uid_) {
    LOG(ERROR) << "Access key registration with scope " << access_key.scope
               << " refused for uid " << uid << ": only root and the mounting user may do that";
    RefuseAccessKey(EPERM);
  }

  if (user_scope && confirm) {
    bool was_stored = false;
    {
      // The shared lock sits in its own block because RegisterAccessKey takes the same mutex
      // exclusively and would block on a lock this thread still held.
      ReaderLock lock(&mutex_);
      was_stored = keys_.contains(access_key.key_id);
    }
    // Stored for signing only: the question is signed with the candidate.
    if (!RegisterAccessKey(access_key.key_id, access_key.secret)) {
      LOG(ERROR) << "Access key id " << access_key.key_id
                 << " is bound elsewhere with another secret, not replaced (uid " << uid << ")";
      RefuseAccessKey(EPERM);
    }
    try {
      // No lock is held during the call, so the callback can itself look up the key it is
      // confirming. Other threads can change the tables meanwhile.
      confirm(access_key.key_id);
    } catch (...) {
      // A key that was there beforehand is left alone, since it may serve others. The bare throw
      // below passes on the callback's own exception with its type intact.
      if (!was_stored) ForgetUnboundKey(access_key.key_id);
      throw;
    }
  }

  bool registered = false;
  if (user_scope) {
    // The conflict check runs again inside this call, which matters after a confirmation: another
    // binding may have taken the id with a different secret while the lock was free.
    registered = RegisterAccessKeyForUser(uid, access_key.key_id, access_key.secret);
  } else if (access_key.scope == "client") {
    registered = RegisterClientAccessKey(access_key.key_id, access_key.secret);
  } else {
    registered =
        RegisterAccessKeyForContext(access_key.context, access_key.key_id, access_key.secret);
  }
  if (!registered) {
    LOG(ERROR) << "Access key id " << access_key.key_id
               << " is bound elsewhere with another secret, not replaced (uid " << uid << ")";
    RefuseAccessKey(EPERM);
  }
  if (user_scope) {
    LOG(INFO) << "Registered access key for user with uid " << uid;
  } else if (access_key.scope == "client") {
    LOG(INFO) << "Registered client access key " << access_key.key_id;
  } else {
    LOG(INFO) << "Registered access key for access context " << access_key.context;
  }
}

void AccessKeyRepository::ForgetUnboundKey(const std::string& key_id) {
  WriterLock lock(&mutex_);
  // The test is repeated under the exclusive lock because another thread may have bound the same
  // id during the confirmation; its key must then survive.
  if (!IsKeyIdUsedLocked(key_id)) {
    keys_.erase(key_id);
  }
}

void AccessKeyRepository::DeregisterAccessKeyForUserFromXattr(uint64_t uid,
                                                              const std::string& value) {
  // The value is parsed again from scratch, so a malformed one throws just as it does on
  // registration. The uid comes from the argument and not from the current operation context.
  const AccessKey access_key = ParseAccessKeyJson(value);
  CHECK(access_key.scope == "user");
  DeregisterAccessKeyForUser(uid, access_key.key_id);
}

}  // namespace velmora

#pragma once

// XAttrHandler: one extended-attribute request of either adapter, for the
// one file or directory of an EffectiveVolumeAccess.  It sorts the name into
// a kind and then
//   - answers the client's own attributes: "velmora.statuspage_port" (read
//     only, the status server's port) and "velmora.access_key" (write only,
//     registers the caller's access key);
//   - serves "system.posix_acl_access", "system.posix_acl_default" and
//     "system.nfs4_acl" from the file's stored ACL;
//   - forwards every other name to the volume's InodeOperations;
//   - refuses and hides the other system names and enforces the mount's
//     user_xattr_ setting.
// A size of 0 is the size query: the answer is the bytes the value needs.
// Results are a count or a negative errno; failures deeper down (the
// metadata service, a user mapping, the access-key refusals) are exceptions
// for the adapter's boundary.
//
// Life: built on the operation's stack, used once.  No lock: concurrent
// operations build their own handlers, and every ACL step reads the stored
// ACL afresh (a change of one half rewrites the whole ACL; the later write
// wins).

#include <cstddef>
#include <memory>
#include <string>

#include "base/vl_vector.h"
#include "volume/lowlevel_metadata_cache_entry.h"

namespace velmora {

class ClientImplementation;
class CredentialsCacheUnix;
class FuseOptions;
struct EffectiveVolumeAccess;

namespace pbrpc {
class AccessControlList;
class Stat;
}  // namespace pbrpc

enum class XAttrKind {
  kStatusPagePort = 0,
  kAccessKey = 1,
  kNfs4Acl = 2,
  kPosixAcl = 3,
  // Every other "velmora." name: computed or fetched by the volume.
  kClientAttribute = 4,
  kOrdinary = 5,
};

// The largest "velmora." value a getxattr returns; also the size query's
// answer for those names, which never asks the volume.
inline constexpr size_t kMaxClientAttributeSize = 65536;

// The kind of a normalised name, or a negative errno: -ENODATA without the
// volume's inode operations (other than the two client attributes),
// -EOPNOTSUPP for other system names and, with `user_xattr` off, for names
// outside the client's, the ACL and the "velmora." names.
int ClassifyXattrName(const std::string& name, bool has_inode_operations, bool user_xattr,
                      XAttrKind* kind);

// The ACL type of a POSIX ACL attribute name (fatal for other names).
int AclType(const std::string& name);

class XAttrHandler {
 public:
  // `access` and `credentials_cache` (may be null; only a set of the access
  // key or of a POSIX ACL needs it) outlive the handler.  Fatal when the
  // client's options are not a mount's.
  XAttrHandler(std::shared_ptr<ClientImplementation> client, const EffectiveVolumeAccess* access,
               CredentialsCacheUnix* credentials_cache);
  XAttrHandler(std::shared_ptr<ClientImplementation> client, const EffectiveVolumeAccess* access);

  int GetXAttr(std::string name, char* value, size_t size);
  // The client's and the ACL items are applied at once, in order, and
  // leave the vector; the others go to the volume in one request at the
  // end.  A refused item stops the request there: what was applied before
  // stays, nothing goes to the volume.
  int SetXAttrs(vl::vector<XAttrSetItem>& items);
  int RemoveXAttr(std::string name);
  // NUL-terminated names, system names never shown.
  int ListXAttr(char* list, size_t size);
  // The stored ACL; when it has no entries and `synthesize`, the one of the
  // file's mode.  The number of entries.
  int GetAcl(pbrpc::AccessControlList* acl, bool synthesize);
  void SetAcl(const pbrpc::AccessControlList& acl);
  // Throws PosixErrorException (EIO) when the answer has no mode.
  bool IsDirectory();
  // The same for attributes already read.
  bool IsDirectory(const pbrpc::Stat& stat) const;

  int GetStatusPagePortSize();
  int GetStatusPagePort(char* buffer, size_t size);
  // Registers the key for the caller's uid.  While the kernel checks
  // permissions the registry is asked first whom the key belongs to, and
  // the key is registered only when it names the caller.  Refusals are
  // PosixErrorException EINVAL; a registry failure passes up; either leaves
  // the uid's previous key in place.
  int SetAccessKey(const char* value, size_t size);

 private:
  int Classify(const std::string& name, XAttrKind* kind) const;
  int GetClientXAttr(const std::string& name, char* buffer, size_t size);
  int GetPosixAclSize(int type);
  int GetPosixAcl(int type, char* buffer, size_t size);
  int SetPosixAccessAcl(const char* value, size_t size);
  int SetPosixDefaultAcl(const char* value, size_t size);
  // Sets the permission bits (0777) of the file's mode, as `stat` gives it,
  // to `bits` when they differ.
  void SetPermissionBits(uint32_t bits, const pbrpc::Stat& stat);
  // The stored ACL alone.
  void GetStoredAcl(pbrpc::AccessControlList* acl);
  void RemovePosixAcl(int type);
  int GetNfs4AclSize();
  int GetNfs4Acl(char* buffer, size_t size);
  int SetNfs4Acl(const char* value, size_t size);
  std::string DisplayName() const;
  // The file's attributes as the metadata layer answers them (cached or
  // fetched).
  pbrpc::Stat Attributes();

  std::shared_ptr<ClientImplementation> client_;
  const FuseOptions* options_ = nullptr;
  const EffectiveVolumeAccess* effective_volume_access_;
  CredentialsCacheUnix* credentials_cache_ = nullptr;
};

}  // namespace velmora

#pragma once

// The metadata service of the test cluster, on an RpcServer of its own.  It
// holds one or more volumes, each known to a resolver as
// MetadataServiceTarget(volume uuid) ("volume:" + uuid), and answers over the
// real wire protocol:
//   - PosixFileService (22001): setAttr 1, getAttr 2, readlink 3, mkdir 4,
//     unlink 5, rmdir 6, symlink 7, rename 8, link 9, createOrOpen 10,
//     readdir 11, setXattr 13, getXattr 14, listXattr 15, removeXattr 16,
//     lookupEntry 17, forgetEntry 18, access 19, setAcl 20, getAcl 23,
//     setXattrs 25, createSpecialFile 27;
//   - MRCService (20001): ftruncate 3, update_file_size 22,
//     get_or_create_segment 23, renew_multiple_credentials 27,
//     getFileSizeAndTruncateEpoch 28, renew_multiple_external_urls 29;
//   - MrcManagement (23001): getEffectiveVolumeConfiguration 24.
//
// A volume is an in-memory namespace: inodes (the root is 1; ids are never
// reused) with POSIX and system attributes, directories sorted in the
// volume's entry order, hard and symbolic links, special files, extended
// attributes and ACLs.  A file whose last name goes stays, reachable by id,
// until a forgetEntry names it.  Regular files carry a capability (signed
// with the volume's key, which a test may change), a layout whose segments
// name devices of a StorageCluster (the client names the storage files after
// the global file id, so data opened here reads and writes through the
// storage double), their size and truncate epoch, an IO policy and, for stub
// files, an external location.
//
// Permissions are checked from the request's delegation credentials (user
// name and groups) against owner, group and mode; a request without
// credentials, or from "root", is privileged.  Set-id bits go as on a POSIX
// file system: set-user-ID, and set-group-ID with group execute, are
// cleared by a change of owner or group of a non-directory and by any
// request with clear_special_capabilities (a setAttr from anyone who may
// write the file, a writing createOrOpen, an ftruncate); open answers tell
// a writer of such a file with has_special_capabilites.
//
// Directory order and the readdir cursor are this double's own: ".." and "."
// first (in that order, as the client orders names), then the names by byte
// comparison (unsigned, or signed when the volume asks for it); a cursor is
// the directory id as 8 big-endian bytes and the name the next page starts
// with.
//
// Conditional removals: an unlink's expected_atime and expected_ctime, and a
// rename's expected_target_atime and expected_target_ctime, when sent, must
// equal the file's (the target's) times in seconds; otherwise the request
// is refused with ERRNO EAGAIN and nothing changes.  A rename with
// prepend_source_as_version needs an existing regular file as its target:
// the source loses its name and becomes the target's newest older version
// (MetadataFile::prepended_versions), the target keeps its id.
//
// Faults per procedure and volume (MetadataFault): an errno, any other error
// type, a delay, an answer held until released, no answer, or an answer
// rewritten by the test, for the n-th matching call on, once or always.
// Every call is counted per procedure and the last requests of each
// procedure are kept.
//
// Thread safety: every public method may be called from any thread; the
// handlers run on the server's threads and take the double's mutex.  This
// header includes generated messages: include it only from tests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "tests/cluster/rpc_server.h"
#include "threads/mutex.h"

namespace velmora::mrc {
class GetEffectiveVolumeConfigurationRequest;
}  // namespace velmora::mrc

namespace velmora::testcluster {

class ResolverService;
class VolumeRegistryService;
struct MetadataNode;
struct MetadataVolumeState;
struct MetadataCaller;
struct MetadataCallRecord;
struct MetadataCapabilityCheck;

struct MetadataProc {
  static constexpr uint32_t kPosixInterfaceId = 22001;
  static constexpr uint32_t kSetAttr = 1;
  static constexpr uint32_t kGetAttr = 2;
  static constexpr uint32_t kReadlink = 3;
  static constexpr uint32_t kMkdir = 4;
  static constexpr uint32_t kUnlink = 5;
  static constexpr uint32_t kRmdir = 6;
  static constexpr uint32_t kSymlink = 7;
  static constexpr uint32_t kRename = 8;
  static constexpr uint32_t kLink = 9;
  static constexpr uint32_t kCreateOrOpen = 10;
  static constexpr uint32_t kReaddir = 11;
  static constexpr uint32_t kSetXattr = 13;
  static constexpr uint32_t kGetXattr = 14;
  static constexpr uint32_t kListXattr = 15;
  static constexpr uint32_t kRemoveXattr = 16;
  static constexpr uint32_t kLookupEntry = 17;
  static constexpr uint32_t kForgetEntry = 18;
  static constexpr uint32_t kAccess = 19;
  static constexpr uint32_t kSetAcl = 20;
  static constexpr uint32_t kGetAcl = 23;
  static constexpr uint32_t kSetXattrs = 25;
  static constexpr uint32_t kCreateSpecialFile = 27;

  static constexpr uint32_t kMrcInterfaceId = 20001;
  static constexpr uint32_t kFtruncate = 3;
  static constexpr uint32_t kUpdateFileSize = 22;
  static constexpr uint32_t kGetOrCreateSegment = 23;
  static constexpr uint32_t kRenewMultipleCredentials = 27;
  static constexpr uint32_t kGetFileSizeAndTruncateEpoch = 28;
  static constexpr uint32_t kRenewMultipleExternalUrls = 29;

  static constexpr uint32_t kManagementInterfaceId = 23001;
  static constexpr uint32_t kGetEffectiveVolumeConfiguration = 24;
};

// "volume:" + the volume's uuid.
std::string MetadataServiceTarget(const std::string& volume_uuid);

// The readdir cursor of this double: `directory_id` as 8 big-endian bytes,
// then `name`.
std::string MetadataReaddirCursor(int64_t directory_id, const std::string& name);

// One inode of a volume: a regular file, a directory, a symbolic link or a
// special file (by the type bits of `mode`).
struct MetadataFile {
  int64_t file_id = 0;
  // The first name of the file (SetFile links a new file there when `name`
  // is not empty); kept up to date by renames and unlinks.
  int64_t parent_id = 1;
  std::string name;
  // Capability.
  pbrpc::FileAccessCapability::Mode access_mode = pbrpc::FileAccessCapability::READ_WRITE;
  // Empty: signed with the volume's key.  Otherwise this text is the
  // signature, and the only one renewals accept.
  std::string signature;
  // Global ms; 0: an hour after each open.
  int64_t capability_expiry_ms = 0;
  // Layout and storage format.  The capability allows every device the
  // layout names.
  pbrpc::FileLayout layout;
  pbrpc::OnDiskFormat on_disk_format;
  pbrpc::DistributionSchema distribution;
  int32_t replication_factor = 1;
  // Stat.
  int32_t mode = 0100644;
  // The stat is answered without its mode, as no sound service answers.
  bool stat_without_mode = false;
  std::string owner = "root";
  std::string group = "root";
  int64_t size = 0;
  int64_t atime_s = 0;
  int64_t ctime_s = 0;
  int64_t mtime_s = 0;
  int64_t crtime_s = 0;
  int64_t rdev = 0;
  std::string symlink_target;
  bool immutable = false;
  int64_t truncate_epoch = 0;
  std::optional<int64_t> read_through_limit;
  std::map<std::string, std::string> xattrs;
  pbrpc::AccessControlList acl;
  pbrpc::IoPolicy io_policy;
  // A stub file: its data lies at this external location.
  std::optional<pbrpc::openResponse_ExternalLocation> external_location;
  // An overlay: the frozen older versions below it, nearest first.  Its
  // open answers list them as underlays.
  std::vector<int64_t> underlays;
  // The files renamed onto this one with prepend_source_as_version, the
  // latest first: they lose their name and live on as its older versions.
  std::vector<int64_t> prepended_versions;
  // What a createOrOpen or an ftruncate with
  // confirm_freeze_and_create_overlay answers for this file: a new overlay
  // (a new file id over this one, which freezes, with this file's size as
  // the read-through limit; an ftruncate then truncates the overlay), or one
  // of the faulty answers a client must refuse (kSameFileId names the file
  // itself, which an ftruncate then leaves unchanged).  A truncate lowers a
  // file's read-through limit to its new size.
  enum class OverlayAnswer { kNewOverlay, kWithoutUnderlays, kSameFileId };
  OverlayAnswer overlay_answer = OverlayAnswer::kNewOverlay;
  // An encrypted file: the context its open answers carry (and, for its
  // overlays, their underlay contexts).  Every segment of the layout then
  // carries its own key (Segment.encryption_key), which open answers leave
  // out when the request says no_encryption_keys.  A regular file made
  // from a template with a context gets fresh keys, and so does every
  // segment get_or_create_segment adds: no two files share a key.
  std::optional<pbrpc::FileEncryptionContext> encryption_context;

  // A layout of one segment at 0 of `length` bytes with `stripes` stripes,
  // each replicated on every one of `devices`, version 1; the format has
  // these object and block sizes.
  static MetadataFile Striped(int64_t file_id, std::vector<int64_t> devices, int32_t stripes = 1,
                              int64_t object_size = 128 * 1024, int32_t block_size = 4096,
                              int64_t segment_length = int64_t{1} << 40);
  // An erasure-coded (Reed-Solomon, block-level) file: one segment without
  // length of `data` + `code` stripes, stripe i alone on devices[i mod
  // devices.size()], version 1.
  static MetadataFile Coded(int64_t file_id, const std::vector<int64_t>& devices, int32_t data, int32_t code,
                            int64_t object_size = 1024 * 1024, int32_t block_size = 4096);
  // `file` encrypted with `method` and keys of the system (key owner
  // SYSTEM): the persistent format that stores block lengths (V3, which an
  // encrypted file needs) and a fresh random key of the method's length
  // for every segment (32 bytes for AES_XTS_128, 64 for AES_XTS_256).
  static MetadataFile Encrypted(MetadataFile file,
                                pbrpc::FileEncryptionMethod method = pbrpc::AES_XTS_256);
};

// One volume of the service.
struct MetadataVolume {
  std::string uuid;
  // Empty: the uuid.
  std::string name;
  std::string tenant = "default-tenant";
  // The order of the names of every directory.
  pbrpc::DirectoryEntryOrder entry_order = pbrpc::ORDER_UNSIGNED;
  // False: mkdir and readdir answers leave entry_order out, as services
  // that predate it do.
  bool report_entry_order = true;
  // What getEffectiveVolumeConfiguration answers.  Empty: each of the four
  // parts with settings of this double.
  pbrpc::VolumeConfiguration configuration;
  // The space statVolume reports.
  int64_t capacity_bytes = int64_t{1} << 40;
  // New regular files take layout, format, distribution, replication and IO
  // policy from here.  Default: Striped(0, {1}).
  std::optional<MetadataFile> file_template;
};

// A name removed with a metadata tombstone: an unlink with
// create_metadata_tombstone, or the target a rename replaced with
// create_metadata_tombstone_for_target.
struct MetadataTombstone {
  int64_t parent_id = 0;
  std::string name;
  int64_t file_id = 0;
  bool operator==(const MetadataTombstone&) const = default;
};

// What statVolume reports of one volume.
struct MetadataVolumeUsage {
  std::string tenant;
  int64_t capacity_bytes = 0;
  int64_t used_bytes = 0;
  int64_t inodes = 0;
};

// A volume as the registry lists it.
struct MetadataVolumeIdentity {
  std::string uuid;
  std::string name;
  std::string tenant;
};

struct MetadataFault {
  enum class Kind {
    // An ERRNO error with `posix_errno`.
    kErrno,
    // An error of `error_type` (with `posix_errno` when not 0).
    kError,
    // The answer after `delay`.
    kDelay,
    // No answer.
    kSilent,
    // The answer waits until the test calls server().ReleaseHeldResponses():
    // an update held in flight.
    kHold,
    // The call does its work; `edit_answer` then rewrites the serialized
    // answer (an error answer goes out unchanged): any field of any answer
    // with a value no sound service sends.
    kEditAnswer,
  };
  Kind kind = Kind::kErrno;
  uint32_t interface_id = MetadataProc::kMrcInterfaceId;
  uint32_t proc_id = MetadataProc::kUpdateFileSize;
  int32_t posix_errno = 0;
  int32_t error_type = 0;
  std::chrono::milliseconds delay{0};
  // kEditAnswer: runs under the double's mutex; must not call the double.
  std::function<void(std::string* message)> edit_answer;
  // Skips the first `skip` matching calls and takes the next `count` (-1:
  // every one until cleared).
  int32_t skip = 0;
  int32_t count = 1;
  // Only calls for this volume (empty: any).
  std::string volume_uuid;
};

class MetadataService {
 public:
  // The service starts with the volume `volume_uuid` (named after its uuid).
  // With `resolver`, which must outlive the service, each volume is entered
  // there under MetadataServiceTarget(uuid), with encrypt_traffic when
  // `options` set up TLS in negotiate mode.
  explicit MetadataService(std::string volume_uuid, ResolverService* resolver = nullptr,
                           ServerOptions options = {});
  ~MetadataService();
  MetadataService(const MetadataService&) = delete;
  MetadataService& operator=(const MetadataService&) = delete;

  RpcServer& server() { return server_; }
  const Endpoint& endpoint() const { return server_.endpoint(); }
  // The first volume's uuid.
  const std::string& volume_uuid() const { return volume_uuid_; }
  std::string target() const { return MetadataServiceTarget(volume_uuid_); }
  // volume uuid + ":" + file id, of the first volume.
  std::string GlobalFileId(int64_t file_id) const;

  // Volumes.  A removed volume is gone: its calls are answered
  // ENTITY_NOT_FOUND.  The registry double, when attached, lists the
  // volumes in statVolume, getVolumeTenant and its volume list, and is told
  // of every volume added, removed or renamed; it must outlive the service.
  void AddVolume(MetadataVolume volume);
  void RemoveVolume(const std::string& uuid);
  void RenameVolume(const std::string& uuid, std::string name);
  std::vector<std::string> volume_uuids() const;
  std::vector<MetadataVolumeIdentity> volume_identities() const;
  std::optional<MetadataVolumeUsage> VolumeUsage(const std::string& uuid) const;
  void SetVolumeConfiguration(const std::string& uuid, pbrpc::VolumeConfiguration configuration);
  void AttachRegistry(VolumeRegistryService* registry);
  // A new capability key: capabilities signed before no longer renew
  // (INVALID_SIGNATURE).
  void RotateCapabilityKey(const std::string& volume_uuid = {});
  // Freezes a copy of the volume's namespace as it is now under a new
  // snapshot version (returned; versions count up from 1 per service) and
  // lists it as `name` in the root's ".snapshots" directory (made with the
  // first snapshot, mode 0555).  A lookup of the name there, and its
  // listing (one page), answer the frozen root with that snapshot_version;
  // requests that carry the version read the frozen copy, and any change
  // of it is refused (EROFS).  A version of no snapshot reads the live
  // namespace.
  int64_t TakeSnapshot(const std::string& name, const std::string& volume_uuid = {});

  // The namespace without RPCs.  `volume_uuid` empty: the first volume.
  // Adds or replaces a file's attributes (a new one is linked under
  // parent_id/name when the name is not empty and the parent a directory).
  void SetFile(MetadataFile file, const std::string& volume_uuid = {});
  std::optional<MetadataFile> file(int64_t file_id, const std::string& volume_uuid = {}) const;
  // A directory, a regular file (attributes from `file`, layout from the
  // volume's template when it has none) or a symbolic link; returns its id.
  int64_t MakeDirectory(int64_t parent_id, const std::string& name, int32_t mode = 0755,
                        const std::string& volume_uuid = {});
  int64_t MakeFile(int64_t parent_id, const std::string& name, MetadataFile file = {},
                   const std::string& volume_uuid = {});
  int64_t MakeSymlink(int64_t parent_id, const std::string& name, const std::string& target,
                      const std::string& volume_uuid = {});
  // Points `name` in `parent_id` at a new file made as MakeFile makes it,
  // while the file it named loses that name and, without other names, is
  // gone at once (its id answers ENOENT): what another client's rename over
  // the name and the forget of the old file leave.  Returns the new id.
  int64_t ReplaceFile(int64_t parent_id, const std::string& name, MetadataFile file = {},
                      const std::string& volume_uuid = {});
  // Links the existing file `file_id` under `name` in `parent_id` with none
  // of a service's checks of the name: the listing then carries a name no
  // sound service answers (empty, or with a slash).
  void LinkWithAnyName(int64_t parent_id, const std::string& name, int64_t file_id,
                       const std::string& volume_uuid = {});
  // `count` empty regular files named prefix + a zero-padded number in
  // `directory_id`, made directly (no RPC, no storage), for large listings.
  // Returns the first new id; the others follow it.
  int64_t SeedDirectory(int64_t directory_id, int64_t count, const std::string& prefix = "f",
                        const std::string& volume_uuid = {});
  // The stat getAttr would answer (every part); none for an unknown id.
  std::optional<pbrpc::Stat> Stat(int64_t file_id, const std::string& volume_uuid = {}) const;
  // The names of a directory in listing order, without "." and "..".
  std::vector<std::string> Names(int64_t directory_id, const std::string& volume_uuid = {}) const;
  // The id a path from the volume's root names ("a/b"; "" is the root),
  // none when a component is missing.
  std::optional<int64_t> IdOfPath(const std::string& path, const std::string& volume_uuid = {}) const;
  // Whether the inode exists (linked, or unlinked and not yet forgotten).
  bool Exists(int64_t file_id, const std::string& volume_uuid = {}) const;
  // The open response createOrOpen gives for the file now.
  pbrpc::openResponse OpenResponse(int64_t file_id, const std::string& volume_uuid = {}) const;

  void AddFault(MetadataFault fault);
  void ClearFaults();

  // Calls of a procedure (faulted ones included) and its last requests
  // (the latest 64, oldest first), parsed.
  size_t call_count(uint32_t interface_id, uint32_t proc_id) const;
  // A sync point: waits until at least `count` calls of the procedure have
  // arrived (faulted, held and silent ones included); false when `timeout`
  // passed first.
  bool WaitForCalls(uint32_t interface_id, uint32_t proc_id, size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  std::vector<std::string> last_requests(uint32_t interface_id, uint32_t proc_id) const;
  template <typename Message>
  std::vector<Message> LastRequests(uint32_t interface_id, uint32_t proc_id) const {
    std::vector<Message> parsed;
    for (const std::string& bytes : last_requests(interface_id, proc_id)) {
      parsed.emplace_back();
      parsed.back().ParseFromString(bytes);
    }
    return parsed;
  }
  void ClearCalls();

  std::vector<pbrpc::CreateOrOpenRequest> open_requests() const;
  // The tombstones of a volume (`volume_uuid` empty: the first), oldest
  // first.
  std::vector<MetadataTombstone> tombstones(const std::string& volume_uuid = {}) const;
  std::vector<pbrpc::UpdateFileSizeRequest> size_updates() const;
  size_t size_update_count() const;

 private:
  struct ArmedMetadataFault {
    MetadataFault fault;
    int32_t seen = 0;
    int32_t taken = 0;
  };

  // Registers a procedure: the handler parses the request, records it,
  // takes a fault and runs `body` under the mutex.
  template <typename RequestMessage>
  void Serve(uint32_t interface_id, uint32_t proc_id,
             Response (MetadataService::*body)(const RequestMessage&, const MetadataCaller&));
  // The same for a request that names its volume.
  template <typename RequestMessage>
  void Serve(uint32_t interface_id, uint32_t proc_id,
             Response (MetadataService::*body)(const RequestMessage&, MetadataVolumeState&, const MetadataCaller&));
  template <typename RequestMessage, typename Body>
  void ServeBody(uint32_t interface_id, uint32_t proc_id, Body body);

  // The fault this call takes, if any (counts the call).
  std::optional<MetadataFault> TakeFault(uint32_t interface_id, uint32_t proc_id, const std::string& volume)
      REQUIRES(mutex_);
  static Response Faulted(const MetadataFault& fault, Response answer);
  void Record(uint32_t interface_id, uint32_t proc_id, std::string_view message) REQUIRES(mutex_);

  MetadataVolumeState* FindVolume(const std::string& uuid) REQUIRES(mutex_);
  const MetadataVolumeState* FindVolume(const std::string& uuid) const REQUIRES(mutex_);
  MetadataVolumeState& VolumeOrFirst(const std::string& uuid) REQUIRES(mutex_);
  const MetadataVolumeState& VolumeOrFirst(const std::string& uuid) const REQUIRES(mutex_);
  void AddVolumeLocked(MetadataVolume volume) REQUIRES(mutex_);
  // Tells the attached registry that the volumes changed.
  void VolumesChanged() EXCLUDES(mutex_);
  // `read_only`: the answer to an open for reading only (its capability
  // allows no more, see CapabilityLocked).
  pbrpc::openResponse OpenResponseLocked(const MetadataVolumeState& volume, const MetadataNode& node,
                                         bool read_only = false) const REQUIRES(mutex_);
  // A createOrOpen that confirms the freeze of `frozen` (see
  // MetadataFile::overlay_answer).
  Response ConfirmFreezeLocked(MetadataVolumeState& volume, MetadataNode& frozen) REQUIRES(mutex_);
  // The new overlay over `frozen`, which freezes; `frozen` itself when its
  // overlay answer is kSameFileId.
  MetadataNode& AddOverlayLocked(MetadataVolumeState& volume, MetadataNode& frozen) REQUIRES(mutex_);
  // The open answer of `overlay` as `frozen`'s overlay answer shapes it.
  pbrpc::openResponse OverlayOpenResponseLocked(const MetadataVolumeState& volume, const MetadataNode& frozen,
                                                const MetadataNode& overlay) const REQUIRES(mutex_);
  // The file's capability; `read_only` (an open for reading, or the renewal
  // of its capability) grants READ_ONLY where the file's mode would allow
  // writing, and leaves the frozen and read-only modes as they are.
  pbrpc::FileAccessCapability CapabilityLocked(const MetadataVolumeState& volume, const MetadataNode& node,
                                               bool read_only = false) const REQUIRES(mutex_);
  // The file a capability names when its signature holds (and, with
  // `check_expiry`, it has not expired); otherwise the error to answer.
  MetadataCapabilityCheck CheckCapability(const pbrpc::FileAccessCapability& capability, bool check_expiry) REQUIRES(mutex_);
  std::optional<std::string> GoneVolumeOf(const std::vector<std::string>& global_file_ids) const REQUIRES(mutex_);

  // Handlers (under the mutex).  Those of requests that name a volume get
  // it (Serve answers ENTITY_NOT_FOUND for a volume it does not hold); the
  // file-level ones find theirs through the capability.
#define VELMORA_MD_HANDLER(Name, RequestType) \
  Response Name(const RequestType& request, MetadataVolumeState& volume, const MetadataCaller& caller) REQUIRES(mutex_);
  VELMORA_MD_HANDLER(SetAttr, pbrpc::SetAttrRequest)
  VELMORA_MD_HANDLER(GetAttr, pbrpc::GetAttrRequest)
  VELMORA_MD_HANDLER(Readlink, pbrpc::ReadlinkRequest)
  VELMORA_MD_HANDLER(Mkdir, pbrpc::MkdirRequest)
  VELMORA_MD_HANDLER(Unlink, pbrpc::UnlinkRequest)
  VELMORA_MD_HANDLER(Rmdir, pbrpc::RmdirRequest)
  VELMORA_MD_HANDLER(Symlink, pbrpc::SymlinkRequest)
  VELMORA_MD_HANDLER(Rename, pbrpc::RenameRequest)
  VELMORA_MD_HANDLER(Link, pbrpc::LinkRequest)
  VELMORA_MD_HANDLER(CreateOrOpen, pbrpc::CreateOrOpenRequest)
  VELMORA_MD_HANDLER(Readdir, pbrpc::ReaddirRequest)
  VELMORA_MD_HANDLER(SetXattr, pbrpc::SetXattrRequest)
  VELMORA_MD_HANDLER(SetXattrs, pbrpc::SetXattrsRequest)
  VELMORA_MD_HANDLER(GetXattr, pbrpc::GetXattrRequest)
  VELMORA_MD_HANDLER(ListXattr, pbrpc::ListXattrRequest)
  VELMORA_MD_HANDLER(RemoveXattr, pbrpc::RemoveXattrRequest)
  VELMORA_MD_HANDLER(LookupEntry, pbrpc::LookupRequest)
  VELMORA_MD_HANDLER(ForgetEntry, pbrpc::ForgetRequest)
  VELMORA_MD_HANDLER(Access, pbrpc::AccessRequest)
  VELMORA_MD_HANDLER(SetAcl, pbrpc::SetAclRequest)
  VELMORA_MD_HANDLER(GetAcl, pbrpc::GetAclRequest)
  VELMORA_MD_HANDLER(CreateSpecialFile, pbrpc::CreateSpecialFileRequest)
  VELMORA_MD_HANDLER(GetEffectiveConfiguration, mrc::GetEffectiveVolumeConfigurationRequest)
#undef VELMORA_MD_HANDLER
#define VELMORA_MD_FILE_HANDLER(Name, RequestType) \
  Response Name(const RequestType& request, const MetadataCaller& caller) REQUIRES(mutex_);
  VELMORA_MD_FILE_HANDLER(Ftruncate, pbrpc::FTruncateRequest)
  VELMORA_MD_FILE_HANDLER(UpdateFileSize, pbrpc::UpdateFileSizeRequest)
  VELMORA_MD_FILE_HANDLER(GetOrCreateSegment, pbrpc::GetOrCreateSegmentRequest)
  VELMORA_MD_FILE_HANDLER(RenewCredentials, pbrpc::RenewMultipleCredentialsRequest)
  VELMORA_MD_FILE_HANDLER(GetFileSizeAndTruncateEpoch, pbrpc::GetFileSizeAndTruncateEpochRequest)
  VELMORA_MD_FILE_HANDLER(RenewExternalUrls, pbrpc::RenewMultipleExternalUrlsRequest)
#undef VELMORA_MD_FILE_HANDLER

  const std::string volume_uuid_;
  ResolverService* const resolver_;
  // A server that negotiates TLS is entered in the resolver as one that
  // wants its traffic encrypted (one that only authenticates never
  // encrypts its data).
  const bool encrypt_traffic_;
  RpcServer server_;
  mutable Mutex mutex_;
  // Notified with every recorded call.
  mutable ConditionVariable call_recorded_;
  std::map<std::string, std::unique_ptr<MetadataVolumeState>> volumes_ GUARDED_BY(mutex_);
  VolumeRegistryService* registry_ GUARDED_BY(mutex_) = nullptr;
  std::vector<ArmedMetadataFault> faults_ GUARDED_BY(mutex_);
  int64_t last_snapshot_version_ GUARDED_BY(mutex_) = 0;
  std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<MetadataCallRecord>> calls_ GUARDED_BY(mutex_);
  std::vector<pbrpc::CreateOrOpenRequest> open_requests_ GUARDED_BY(mutex_);
  std::vector<pbrpc::UpdateFileSizeRequest> size_updates_ GUARDED_BY(mutex_);
  std::vector<std::pair<uint32_t, uint32_t>> registered_;
};

}  // namespace velmora::testcluster

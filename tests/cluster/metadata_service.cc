/*
 * Implements an in-memory metadata server for tests: volumes of inodes that are reached over RPC
 * and also changed directly by test code. A request is parsed, its caller and volume are derived,
 * and then, under mutex_, it is recorded, matched against the armed faults and handed to one
 * procedure body, which works on the volume's node map. A name lives twice, in the directory's
 * entries and in the child's links, and MdLink and MdUnlink change both together. Capabilities are
 * signed with the volume's key, and calls on open files recompute that signature. The registry is
 * called without mutex_ held.
 */
#include "tests/cluster/metadata_service.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <deque>
#include <limits>
#include <random>
#include <set>
#include <tuple>
#include <type_traits>
#include <utility>

#include "metadata/MRCMANAGEMENT.pb.h"
#include "pbrpc/RPC.pb.h"
#include "tests/cluster/registry_services.h"
#include "time/global_time.h"
#include "util/logging.h"

namespace velmora::testcluster {

// Orders the names of one directory: bytes compared unsigned (memcmp's
// order) or signed.  "." and ".." are never stored; the listing puts them
// first.
struct MetadataEntryLess {
  // Chosen once, when a directory's map is made; the comparator is then copied along with the map.
  bool signed_order = false;
  bool operator()(const std::string& a, const std::string& b) const {
    if (!signed_order) return a < b;  // char_traits<char> compares as unsigned char
    // The casts make the order signed whatever the platform's plain char is. Example: the byte
    // 0xC3 against 'a' (0x61) sorts after it as unsigned, 195 > 97, but before it here, because it
    // reads as -61.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<signed char>(x) < static_cast<signed char>(y);
    });
  }
};

using MetadataEntryMap = std::map<std::string, int64_t, MetadataEntryLess>;

// One inode. Removing its last name does not remove the node: it stays in the volume's map,
// reachable by id for clients that still have it open, until ForgetEntry erases it. Linking copies
// the first entry of links into file.parent_id and file.name.
struct MetadataNode {
  MetadataFile file;
  // Every name: (parent id, name).  Empty once unlinked.
  std::vector<std::pair<int64_t, std::string>> links;
  // Directories only.
  std::unique_ptr<MetadataEntryMap> entries;
  // Child directories, counted by MdLink and MdUnlink. MdStat derives a directory's link count
  // from it, so code that links a directory without MdLink must raise it too.
  int32_t subdirectories = 0;
};

// One volume's whole state, guarded by the service's mutex_. Nodes sit in a std::map because its
// elements do not move on insertion: the procedures keep a pointer to the parent directory while
// MdNewNode adds the child.
struct MetadataVolumeState {
  MetadataVolume settings;
  std::string capability_key;
  // Starts at 2 because the root is 1. MdNewNode and SeedDirectory keep it above the ids they hand
  // out, and 0 is no node's id, so 0 can stand for "none".
  int64_t next_id = 2;
  std::map<int64_t, MetadataNode> nodes;
  // Ids freed by forgetEntry: renewals of them answer DELETED_FILE.
  std::set<int64_t> forgotten;
  // Snapshots: the ".snapshots" directory of the root (0 until the first
  // snapshot), its names with their versions, and per version a frozen copy
  // of the namespace as it was.
  int64_t snapshot_directory_id = 0;
  // Snapshot name to version. Each version here also has its frozen state in snapshots, since
  // TakeSnapshot adds both in one call under the lock.
  std::map<std::string, int64_t> snapshot_names;
  // Owned here, so removing the volume drops its snapshots too. A frozen state has no snapshots of
  // its own, so the nesting ends after one level.
  std::map<int64_t, std::unique_ptr<MetadataVolumeState>> snapshots;
  // Appended by an unlink, or by a rename that replaces its target, when the request asks for a
  // tombstone. Tests read them through tombstones().
  std::vector<MetadataTombstone> tombstones;
};

// Who a request acts for. The defaults describe root, which is also the identity that
// MakeDirectory and SeedDirectory use when they create inodes without a request.
struct MetadataCaller {
  std::string user = "root";
  std::vector<std::string> groups;
  bool privileged = true;
};

// The calls of one procedure. count keeps growing while last holds just the newest serialized
// requests, so after 70 calls count is 70 and last has 64 elements.
struct MetadataCallRecord {
  uint64_t count = 0;
  std::deque<std::string> last;
};

// Result of CheckCapability. A failure sets both permanent and error, and each caller uses the one
// that fits its answer. With neither set, volume and node are non-null; they point into the
// service's maps, so they may be used only while mutex_ stays held. After a failure either pointer
// may be null, so test for the failure first.
struct MetadataCapabilityCheck {
  MetadataVolumeState* volume = nullptr;
  MetadataNode* node = nullptr;
  // For a renewal that fails for good.
  std::optional<pbrpc::RenewedCredentialsError> permanent;
  // For the other procedures.
  std::optional<Response> error;
};

namespace {

// One hour. It applies to files whose record does not set capability_expiry_ms itself.
constexpr int64_t kMdCapabilityLifetimeMs = 3'600'000;
constexpr int64_t kMdExternalUrlLifetimeMs = 3'600'000;
constexpr size_t kMdKeptRequests = 64;
// The file type bits of a POSIX mode. Example: 0100644 & 0170000 is 0100000, a regular file, and
// the remaining 0644 are its permissions.
constexpr int32_t kMdTypeMask = 0170000;
constexpr int32_t kMdDirectory = 0040000;
constexpr int32_t kMdRegular = 0100000;
constexpr int32_t kMdSymlink = 0120000;
constexpr int32_t kMdSetGroupId = 02000;
constexpr int32_t kMdSticky = 01000;
constexpr int64_t kMdRootId = 1;
// Bits of CreateOrOpenRequest.flags. They lie above the two lowest bits, which CreateOrOpen reads
// separately as the access mode.
constexpr uint32_t kMdOpenCreate = 256;
constexpr uint32_t kMdOpenTruncate = 512;
constexpr uint32_t kMdOpenExclusive = 1024;
// The same values as one octal digit of a mode, so they compare directly with (mode >> 6) & 7.
// Read and write together are 4 | 2 = 6.
constexpr int kMdRead = 4;
constexpr int kMdWrite = 2;
constexpr int kMdExecute = 1;

// File times have whole seconds: 1999 ms gives 1. Two changes within one second therefore get
// equal times, and a comparison of times cannot tell them apart.
int64_t MdNowS() { return GetGlobalTimeMs() / 1000; }

// The error type on the wire is ERRNO and the POSIX number travels beside it. A missing volume is
// the exception: MdVolumeGone answers with an error type of its own.
Response MdErrno(int posix_errno, std::string message) {
  return Response::Error(pbrpc::ERRNO, std::move(message), posix_errno);
}

Response MdVolumeGone(const std::string& uuid) {
  return Response::Error(pbrpc::ENTITY_NOT_FOUND, "volume " + uuid + " not found");
}

bool MdIsDirectory(const MetadataNode& node) { return (node.file.mode & kMdTypeMask) == kMdDirectory; }
bool MdIsRegular(const MetadataNode& node) { return (node.file.mode & kMdTypeMask) == kMdRegular; }

// 32 bytes, the low byte of one random_device draw for each. They are raw bytes and may contain
// zeros, so the key must be passed with its length.
std::string MdRandomKey() {
  std::random_device device;
  std::string key(32, '\0');
  for (char& c : key) c = static_cast<char>(device());
  return key;
}

// A fresh key for a segment of a file encrypted with `context`'s method.
pbrpc::SegmentEncryptionKey MdSegmentKey(const pbrpc::FileEncryptionContext& context) {
  std::random_device device;
  // XTS takes two cipher keys of equal size. AES-128 needs 2 x 16 = 32 bytes; for the other
  // methods the key has 64 bytes, which is 2 x 32 for AES-256.
  std::string key(context.file_encryption_method() == pbrpc::AES_XTS_128 ? 32 : 64, '\0');
  for (char& c : key) c = static_cast<char>(device());
  pbrpc::SegmentEncryptionKey segment_key;
  segment_key.set_key_version(1);
  segment_key.set_segment_key(std::move(key));
  return segment_key;
}

// Fresh keys for every segment of an encrypted file (none for another).
void MdRekey(MetadataFile& file) {
  // The encryption context alone decides whether a file counts as encrypted, so a caller must set
  // it before rekeying. MetadataFile::Encrypted does so in that order.
  if (!file.encryption_context.has_value()) return;
  // Replaces keys that are already there. A file copied from a volume's template would otherwise
  // share its segment keys with the template and with each other file made from it.
  for (pbrpc::Segment& segment : *file.layout.mutable_segment()) {
    *segment.mutable_encryption_key() = MdSegmentKey(*file.encryption_context);
  }
}

// The answer of an open that asked for no keys: the layouts keep their
// segments, without keys.
void MdDropSegmentKeys(pbrpc::openResponse& open) {
  // Works on the response, which holds copies of the layouts. The keys in the volume's own records
  // stay, and a later open can still ask for them.
  auto drop = [](pbrpc::FileStorageDescriptor& descriptor) {
    for (pbrpc::Segment& segment : *descriptor.mutable_file_layout()->mutable_segment()) {
      segment.clear_encryption_key();
    }
  };
  drop(*open.mutable_file_storage_descriptor());
  for (pbrpc::FileStorageDescriptor& underlay : *open.mutable_underlay_file_storage_descriptor()) drop(underlay);
}

// Signs what a capability grants: the file, the access and until when.  The
// layout version is left out: it changes with the layout while the
// capability stays valid.
std::string MdSign(const std::string& key, const pbrpc::FileAccessCapability& capability) {
  // Example: file 5 of volume "v" with access mode 1 and expiry 1000 is signed as "v:5|1|1000".
  // The three fields must have their final values before signing. CheckCapability builds the same
  // text from the capability a client sends, so a changed mode or expiry yields another signature.
  const std::string text = capability.global_file_id() + "|" + std::to_string(capability.access_mode()) + "|" +
                           std::to_string(capability.global_expiration_timestamp_ms());
  // Large enough for any digest OpenSSL makes; length reports the part in use, 32 bytes for
  // SHA-256. The returned hex text then has 64 characters.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), digest, &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // Two hex digits and the terminating zero that snprintf writes. The %02x keeps a leading zero,
    // so the byte 10 becomes "0a" and the signature's length stays fixed.
    char pair[3];
    std::snprintf(pair, sizeof(pair), "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// "uuid:id" → (uuid, id); none when it is not that form.
std::optional<std::pair<std::string, int64_t>> MdSplitGlobalId(const std::string& global_id) {
  // Splits at the last colon, so a volume uuid may contain colons itself: "a:b:7" gives ("a:b",
  // 7). An empty part on either side is refused.
  const size_t colon = global_id.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == global_id.size()) return std::nullopt;
  int64_t id = 0;
  const char* begin = global_id.data() + colon + 1;
  const char* end = global_id.data() + global_id.size();
  const auto [rest, error] = std::from_chars(begin, end, id);
  // from_chars stops at the first character that is no digit, so the end must be compared as well:
  // "v:7x" parses 7 but leaves "x" and is refused. A number too large for int64_t is reported
  // through error.
  if (error != std::errc() || rest != end) return std::nullopt;
  return std::make_pair(global_id.substr(0, colon), id);
}

// Derives the caller from the request's credentials. A request without credentials acts as the
// default caller, root. Privilege depends on the user name "root" alone; no group grants it.
MetadataCaller MdCallerOf(const ReceivedRequest& info) {
  MetadataCaller caller;
  if (!info.has_credentials) return caller;
  pbrpc::UserCredentials credentials;
  if (!credentials.ParseFromString(info.credentials)) return caller;
  caller.user = credentials.username();
  caller.groups.assign(credentials.groups().begin(), credentials.groups().end());
  caller.privileged = caller.user == "root";
  return caller;
}

// The rwx bits `caller` holds on `node`.
int MdPermitted(const MetadataNode& node, const MetadataCaller& caller) {
  const int32_t mode = node.file.mode;
  if (caller.privileged) {
    // Root may read and write whatever the mode says, but may execute a file only if some execute
    // bit is set: 0644 gives root 6, 0100 gives 7. A directory can always be searched by root.
    const bool executable = MdIsDirectory(node) || (mode & 0111) != 0;
    return kMdRead | kMdWrite | (executable ? kMdExecute : 0);
  }
  // The first class that matches decides alone, as in POSIX: an owner of a file with mode 0077
  // gets 0 even though everyone else gets 7. With 0640 the owner gets 6, a member of the group 4
  // and others 0.
  if (caller.user == node.file.owner) return (mode >> 6) & 7;
  if (std::find(caller.groups.begin(), caller.groups.end(), node.file.group) != caller.groups.end()) {
    return (mode >> 3) & 7;
  }
  return mode & 7;
}

// True when the caller holds each of the wanted bits, not just one of them: 4 held against 6
// wanted gives 4 & 6 = 4, which is not 6. Wanting 0 is granted to anyone.
bool MdAllows(const MetadataNode& node, const MetadataCaller& caller, int wanted) {
  return (MdPermitted(node, caller) & wanted) == wanted;
}

bool MdOwns(const MetadataNode& node, const MetadataCaller& caller) {
  return caller.privileged || caller.user == node.file.owner;
}

// The set-id bits a writer (or a change of owner) takes off a file, as a
// POSIX file system clears them: set-user-ID always, set-group-ID when the
// group may execute (without that bit it marks no privilege).
int32_t MdSpecialCapabilities(const MetadataFile& file) {
  int32_t bits = file.mode & 04000;
  // Both bits must be set, hence the comparison with the whole mask. Example: 06755 yields 06000,
  // while 02644 yields 0 because the group may not execute.
  if ((file.mode & 02010) == 02010) bits |= 02000;
  return bits;
}

// Clears them; whether there were any.
bool MdClearSpecialCapabilities(MetadataFile& file) {
  const int32_t bits = MdSpecialCapabilities(file);
  // bits holds nothing but bits that are set, so type and permissions survive: 0104755 becomes
  // 0100755.
  file.mode &= ~bits;
  return bits != 0;
}

// The group a new inode gets unless its directory passes its own on. The first group of the
// credentials counts as the primary one; a caller without groups uses the user name in its place.
std::string MdGroupOf(const MetadataCaller& caller) {
  return caller.groups.empty() ? caller.user : caller.groups.front();
}

// In a directory with the sticky bit only the owner of an entry, the
// directory's owner or a privileged caller may remove or replace the entry.
bool MdStickyAllows(const MetadataNode& directory, const MetadataNode& entry, const MetadataCaller& caller) {
  // The directory's write permission is not looked at here. Callers test it separately, and both
  // tests must pass.
  if ((directory.file.mode & kMdSticky) == 0 || caller.privileged) return true;
  return caller.user == entry.file.owner || caller.user == directory.file.owner;
}

// The name rules of a new entry; none when the name may be created.
// The longest name a directory holds, in bytes (what statVolume reports as
// namemax).  The wire has no ENAMETOOLONG: a longer name is refused as
// invalid.
constexpr size_t kMdNameMax = 255;

// Judges the name by itself; whether it is already taken is for the caller to check. "." and ".."
// answer EEXIST because they are present in any directory although no map stores them.
std::optional<Response> MdCheckNewName(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return MdErrno(EINVAL, "invalid name");
  // size() counts bytes, not characters: 128 characters of two bytes each make 256 bytes and are
  // refused.
  if (name.size() > kMdNameMax) return MdErrno(EINVAL, "name longer than 255 bytes");
  if (name == "." || name == "..") return MdErrno(EEXIST, "name exists");
  return std::nullopt;
}

// Counts what the node map holds: the root, a ".snapshots" directory, and also inodes without a
// name that have not been forgotten yet. A file with several names counts once.
int64_t MdNodeCount(const MetadataVolumeState& volume) { return static_cast<int64_t>(volume.nodes.size()); }

// Null for an unknown id, including the 0 that MdChild returns for a missing name, so the two can
// be chained. The pointer stays valid across insertions, until that node is erased or the volume
// goes.
MetadataNode* MdFind(MetadataVolumeState& volume, int64_t id) {
  const auto found = volume.nodes.find(id);
  return found == volume.nodes.end() ? nullptr : &found->second;
}

const MetadataNode* MdFind(const MetadataVolumeState& volume, int64_t id) {
  const auto found = volume.nodes.find(id);
  return found == volume.nodes.end() ? nullptr : &found->second;
}

// The directory `id`, or the errno answer why it is none.
std::pair<MetadataNode*, std::optional<Response>> MdDirectory(MetadataVolumeState& volume, int64_t id) {
  MetadataNode* node = MdFind(volume, id);
  if (node == nullptr) return {nullptr, MdErrno(ENOENT, "no such directory " + std::to_string(id))};
  if (!MdIsDirectory(*node)) return {nullptr, MdErrno(ENOTDIR, std::to_string(id) + " is no directory")};
  // A removed directory stays in the node map until it is forgotten, and without this check new
  // entries could still be made in it. The root has no links either, hence the exception for it.
  if (node->links.empty() && id != kMdRootId) return {nullptr, MdErrno(ENOENT, "directory was removed")};
  return {node, std::nullopt};
}

// Returns 0 when there is no such entry. The node must be a directory, since entries is null for
// other inodes. "." and ".." are not found here; callers that accept them handle them first.
int64_t MdChild(const MetadataNode& directory, const std::string& name) {
  const auto found = directory.entries->find(name);
  return found == directory.entries->end() ? 0 : found->second;
}

// A frozen copy of a volume's namespace (without its own snapshots).
std::unique_ptr<MetadataVolumeState> MdFreeze(const MetadataVolumeState& volume) {
  // Built field by field because a node owns its entries through a unique_ptr and cannot simply be
  // copied. Tombstones are left out, and snapshot_directory_id stays 0, so a ".snapshots"
  // directory that gets frozen along reads as a plain directory in the copy.
  auto frozen = std::make_unique<MetadataVolumeState>();
  frozen->settings = volume.settings;
  frozen->capability_key = volume.capability_key;
  frozen->next_id = volume.next_id;
  frozen->forgotten = volume.forgotten;
  for (const auto& [id, node] : volume.nodes) {
    MetadataNode& copy = frozen->nodes[id];
    copy.file = node.file;
    copy.links = node.links;
    copy.subdirectories = node.subdirectories;
    // A deep copy: names added to or removed from the live directory later do not reach the
    // snapshot. The comparator is copied with the map, so the listing order stays the same.
    if (node.entries != nullptr) copy.entries = std::make_unique<MetadataEntryMap>(*node.entries);
  }
  return frozen;
}

// What a snapshot answers: reads only.
template <typename RequestMessage>
constexpr bool MdReadsOnly() {
  // Decided per request type at compile time. A type that carries a snapshot version and is not
  // listed here answers EROFS on a snapshot, even for a call that would change nothing, so a new
  // read procedure must be added.
  return std::is_same_v<RequestMessage, pbrpc::GetAttrRequest> || std::is_same_v<RequestMessage, pbrpc::ReadlinkRequest> ||
         std::is_same_v<RequestMessage, pbrpc::ReaddirRequest> || std::is_same_v<RequestMessage, pbrpc::GetXattrRequest> ||
         std::is_same_v<RequestMessage, pbrpc::ListXattrRequest> ||
         std::is_same_v<RequestMessage, pbrpc::LookupRequest> || std::is_same_v<RequestMessage, pbrpc::AccessRequest> ||
         std::is_same_v<RequestMessage, pbrpc::GetAclRequest>;
}

// The name must be free in parent: emplace leaves an existing entry as it is, yet the child would
// still gain a link. parent_id and name always show the oldest link, so a file linked as "a" and
// then as "b" keeps reporting "a".
void MdLink(MetadataNode& parent, int64_t parent_id, const std::string& name, MetadataNode& child, int64_t child_id) {
  parent.entries->emplace(name, child_id);
  child.links.emplace_back(parent_id, name);
  if (MdIsDirectory(child)) ++parent.subdirectories;
  child.file.parent_id = child.links.front().first;
  child.file.name = child.links.front().second;
}

// Removes one name and leaves the node itself to the caller. When "a" goes and "b" remains, the
// record moves on to "b". When the last name goes, parent_id and name keep their old values, so
// the record still tells where the file was.
void MdUnlink(MetadataNode& parent, int64_t parent_id, const std::string& name, MetadataNode& child) {
  parent.entries->erase(name);
  const auto link = std::find(child.links.begin(), child.links.end(), std::make_pair(parent_id, name));
  if (link != child.links.end()) child.links.erase(link);
  if (MdIsDirectory(child)) --parent.subdirectories;
  if (!child.links.empty()) {
    child.file.parent_id = child.links.front().first;
    child.file.name = child.links.front().second;
  }
}

MetadataNode& MdNewNode(MetadataVolumeState& volume, MetadataFile file) {
  // A file_id of 0 asks for the next free id; another value is taken as it is. Example: with
  // next_id 4, a file with id 10 is stored as 10 and next_id becomes 11, so later ids do not
  // collide with it.
  const int64_t id = file.file_id != 0 ? file.file_id : volume.next_id;
  volume.next_id = std::max(volume.next_id, id + 1);
  file.file_id = id;
  MetadataNode node;
  node.file = std::move(file);
  if (MdIsDirectory(node)) {
    // The order is fixed when the directory is made, from the volume's setting at that time. The
    // map cannot change its comparator afterwards.
    node.entries = std::make_unique<MetadataEntryMap>(
        MetadataEntryLess{volume.settings.entry_order == pbrpc::ORDER_SIGNED});
  }
  // An existing node with this id would be replaced together with its links and entries. SetFile
  // therefore looks for one first and updates it in place.
  return volume.nodes.insert_or_assign(id, std::move(node)).first->second;
}

// A copy of the volume's template without what belongs to one particular file: id, name, size,
// epoch, attributes and segment keys. Without a template it is a plain file on device 1.
MetadataFile MdTemplateFile(const MetadataVolumeState& volume) {
  MetadataFile file = volume.settings.file_template.value_or(MetadataFile::Striped(0, {1}));
  file.file_id = 0;
  file.name.clear();
  file.size = 0;
  file.truncate_epoch = 0;
  file.xattrs.clear();
  MdRekey(file);
  return file;
}

// A new inode of the caller in `parent`, created now.  Only regular files
// have data, so only they keep the template's layout.  A directory with the
// set-group-id bit passes its group on, and the bit to new directories.
MetadataFile MdNewFile(const MetadataVolumeState& volume, const MetadataNode* parent, int32_t mode,
                       const MetadataCaller& caller) {
  // Passes an id of 0 on from the template, so MdNewNode picks the id. The caller still has to
  // store the node and link it.
  MetadataFile file = MdTemplateFile(volume);
  file.mode = mode;
  file.owner = caller.user;
  file.group = MdGroupOf(caller);
  if (parent != nullptr && (parent->file.mode & kMdSetGroupId) != 0) {
    file.group = parent->file.group;
    if ((mode & kMdTypeMask) == kMdDirectory) file.mode |= kMdSetGroupId;
  }
  // One clock reading for all four times, so a new inode never shows times that differ from each
  // other.
  const int64_t now = MdNowS();
  file.atime_s = file.mtime_s = file.ctime_s = file.crtime_s = now;
  if ((mode & kMdTypeMask) == kMdDirectory) file.size = 4096;
  if ((mode & kMdTypeMask) != kMdRegular) {
    file.layout.Clear();
    file.encryption_context.reset();
  }
  return file;
}

// What adding or removing an entry does to a directory: content and inode changed, so mtime and
// ctime move. atime stays, because nothing was read.
void MdTouchDirectory(MetadataNode& directory, int64_t now) {
  directory.file.mtime_s = now;
  directory.file.ctime_s = now;
}

// Builds the attributes a client sees. A null filter means everything. The file id and the system
// attributes are sent under any filter; the POSIX attributes, extended attributes and ACL can be
// left out.
pbrpc::Stat MdStat(const MetadataNode& node, const pbrpc::StatFilter* filter = nullptr) {
  const MetadataFile& file = node.file;
  pbrpc::Stat stat;
  stat.set_file_id(file.file_id);
  if (filter == nullptr || !filter->exclude_posix_attrs()) {
    pbrpc::PosixAttributes* posix = stat.mutable_posix_attrs();
    posix->set_owner(file.owner);
    posix->set_group(file.group);
    if (!file.stat_without_mode) posix->set_mode(file.mode);
    posix->set_atime_s(file.atime_s);
    posix->set_ctime_s(file.ctime_s);
    posix->set_mtime_s(file.mtime_s);
    posix->set_crtime_s(file.crtime_s);
    posix->set_size(file.size);
    // A directory: its name, its "." and the ".." of each subdirectory; a
    // removed one has none.
    const bool removed = node.links.empty() && file.file_id != kMdRootId;
    // Example: a directory with three subdirectories has 2 + 3 = 5 links. A file with two names
    // has 2, and one that lost its last name has 0.
    posix->set_nlinks(MdIsDirectory(node) ? (removed ? 0 : 2 + node.subdirectories)
                                          : static_cast<int32_t>(node.links.size()));
    if ((file.mode & kMdTypeMask) == kMdSymlink) posix->set_symlink_target(file.symlink_target);
    if (file.rdev != 0) posix->set_rdev(file.rdev);
    posix->set_block_size(file.on_disk_format.block_size_bytes() > 0 ? file.on_disk_format.block_size_bytes()
                                                                      : 4096);
  }
  pbrpc::SystemAttributes* system = stat.mutable_system_attrs();
  system->set_truncate_epoch(file.truncate_epoch);
  if (file.read_through_limit.has_value()) system->set_read_through_limit(*file.read_through_limit);
  system->set_immutable(file.immutable);
  if (filter == nullptr || !filter->exclude_xattrs()) {
    pbrpc::XAttrs* xattrs = stat.mutable_xattrs();
    for (const auto& [name, value] : file.xattrs) {
      pbrpc::XAttr* xattr = xattrs->add_xattrs();
      xattr->set_name(name);
      xattr->set_value(value);
    }
  }
  if (filter == nullptr || !filter->exclude_acl()) *stat.mutable_acl() = file.acl;
  return stat;
}

// The root of snapshot `version` of `volume`, as its ".snapshots" entry.
pbrpc::Stat MdSnapshotRootStat(const MetadataVolumeState& volume, int64_t version,
                               const pbrpc::StatFilter* filter) {
  // The version must exist, since at() throws otherwise; callers take it from snapshot_names. A
  // snapshot's root has the same file id as the live root, so the version set below is what tells
  // them apart.
  const MetadataVolumeState& frozen = *volume.snapshots.at(version);
  pbrpc::Stat stat = MdStat(frozen.nodes.at(kMdRootId), filter);
  stat.set_snapshot_version(version);
  return stat;
}

// How and where a file's data is stored. The layout is copied with its segment keys. The access
// capability is missing here: callers add it, because it depends on the volume's key and on the
// access asked for.
pbrpc::FileStorageDescriptor MdDescriptor(const MetadataFile& file) {
  pbrpc::FileStorageDescriptor descriptor;
  *descriptor.mutable_file_layout() = file.layout;
  *descriptor.mutable_on_disk_format() = file.on_disk_format;
  *descriptor.mutable_distribution() = file.distribution;
  descriptor.set_replication_factor(file.replication_factor);
  return descriptor;
}

pbrpc::VolumeConfiguration MdDefaultConfiguration() {
  pbrpc::VolumeConfiguration configuration;
  configuration.mutable_security_configuration()->set_user_and_group_mapping_policy(
      pbrpc::VolumeSecurityConfiguration::USE_NUMERIC_ID_FOR_UNKNOWN);
  pbrpc::FileMetadataCacheConfiguration* cache = configuration.mutable_metadata_cache_configuration();
  // One minute, in milliseconds. The next line turns off the caching of missing names, so a name
  // created by a test is not hidden by an earlier failed lookup that was cached.
  cache->set_cache_ttl_ms(60'000);
  cache->set_negative_cache_ttl_ms(0);
  cache->set_enable_write_back_cache(false);
  pbrpc::VolumePrefetchConfiguration* prefetch = configuration.mutable_prefetch_configuration();
  // The first group captures the number within a sequence: "seq-0042.dat" gives "0042". The index
  // set on the next line refers to that group.
  prefetch->set_file_name_regex("seq-(\\d+)\\.dat");
  prefetch->set_regex_match_index(1);
  // Called for its side effect: mutable_ creates the empty sub-message, so the field is present on
  // the wire although nothing in it is set.
  configuration.mutable_io_policy();
  return configuration;
}

// The directory `parent_id` when `caller` may add the entry `name` to it;
// otherwise the answer why not.
std::pair<MetadataNode*, std::optional<Response>> MdNewEntryParent(MetadataVolumeState& volume, int64_t parent_id,
                                                                   const std::string& name,
                                                                   const MetadataCaller& caller) {
  // Checks in a fixed order, which decides the errno when several apply: directory, form of the
  // name, name taken, permission. A caller without write permission thus gets EEXIST for a name
  // that exists. The pointer returned is non-null exactly when no refusal is returned.
  auto [parent, error] = MdDirectory(volume, parent_id);
  if (error) return {nullptr, std::move(error)};
  if (auto refused = MdCheckNewName(name)) return {nullptr, std::move(refused)};
  if (MdChild(*parent, name) != 0) return {nullptr, MdErrno(EEXIST, "exists")};
  if (!MdAllows(*parent, caller, kMdWrite | kMdExecute)) return {nullptr, MdErrno(EACCES, "no write permission")};
  return {parent, std::nullopt};
}

// Links `node` as `name` and stamps the directory with the node's ctime.
void MdAddEntry(MetadataNode& parent, int64_t parent_id, const std::string& name, MetadataNode& node) {
  // The node's ctime must already be the time of this change, because the directory takes it over.
  // Link sets the ctime just before calling for that reason.
  MdLink(parent, parent_id, name, node, node.file.file_id);
  MdTouchDirectory(parent, node.file.ctime_s);
}

// Either refused is set, or both pointers are. The node stays in the volume's map after the
// removal, so callers may keep reading it to build their answer.
struct MdRemoval {
  MetadataNode* parent = nullptr;
  MetadataNode* node = nullptr;
  std::optional<Response> refused;
};

// The entry `name` of `parent_id` that an unlink (`directory` false) or an
// rmdir may remove, or the answer why not.
MdRemoval MdFindRemoval(MetadataVolumeState& volume, int64_t parent_id, const std::string& name,
                        const MetadataCaller& caller, bool directory) {
  auto [parent, error] = MdDirectory(volume, parent_id);
  if (error) return {.refused = std::move(error)};
  // These names are not stored in the map, so the lookup below would answer ENOENT. For an rmdir
  // they are caught first, to give the errno that rmdir(2) gives.
  if (directory && name == ".") return {.refused = MdErrno(EINVAL, "cannot remove .")};
  if (directory && name == "..") return {.refused = MdErrno(ENOTEMPTY, "cannot remove ..")};
  const int64_t id = MdChild(*parent, name);
  if (id == 0) return {.refused = MdErrno(ENOENT, "no such entry")};
  MetadataNode* node = MdFind(volume, id);
  // The kind of the entry is judged before the permissions: unlinking a directory answers EISDIR
  // even to a caller who may not write to the parent.
  if (!directory && MdIsDirectory(*node)) return {.refused = MdErrno(EISDIR, "is a directory")};
  if (directory && !MdIsDirectory(*node)) return {.refused = MdErrno(ENOTDIR, "not a directory")};
  if (directory && !node->entries->empty()) return {.refused = MdErrno(ENOTEMPTY, "directory not empty")};
  if (!MdAllows(*parent, caller, kMdWrite | kMdExecute)) return {.refused = MdErrno(EACCES, "no write permission")};
  if (!MdStickyAllows(*parent, *node, caller)) return {.refused = MdErrno(EPERM, "sticky directory")};
  if (node->file.immutable) return {.refused = MdErrno(EPERM, "immutable")};
  return {.parent = parent, .node = node};
}

// Unlinks the entry and stamps both; returns the time.
int64_t MdRemoveEntry(MetadataNode& parent, int64_t parent_id, const std::string& name, MetadataNode& node) {
  // Removes the name only. Even without any name left, the node stays in the volume until
  // ForgetEntry erases it.
  MdUnlink(parent, parent_id, name, node);
  const int64_t now = MdNowS();
  node.file.ctime_s = now;
  MdTouchDirectory(parent, now);
  return now;
}

// The refusal of a conditional removal whose expected times (those sent)
// are not the file's; `node` null: no file to compare with.
std::optional<Response> MdCheckExpectedTimes(const MetadataNode* node, bool has_atime, int64_t atime,
                                             bool has_ctime, int64_t ctime) {
  // Each time that was sent must match exactly, to the second. Example: with atime 100 and ctime
  // 200 expected, a file at 100 and 201 is refused with EAGAIN. A request that sent neither passes
  // even without a file.
  if (!has_atime && !has_ctime) return std::nullopt;
  if (node == nullptr) return MdErrno(EAGAIN, "no file to hold the expected times");
  if ((has_atime && node->file.atime_s != atime) || (has_ctime && node->file.ctime_s != ctime)) {
    return MdErrno(EAGAIN, "the file's times are not the expected ones");
  }
  return std::nullopt;
}

// A batch of the one attribute `request` names, without a value.
template <typename SingleRequest>
pbrpc::SetXattrsRequest MdOneItemBatch(const SingleRequest& request, int32_t flags) {
  // The item is left without a value, which SetXattrs takes as a removal. RemoveXattr uses the
  // batch as it is; SetXattr adds the value first.
  pbrpc::SetXattrsRequest batch;
  batch.set_volume_uuid(request.volume_uuid());
  batch.set_file_or_directory_id(request.file_or_directory_id());
  pbrpc::XattrKeyValue* item = batch.add_key_value();
  item->set_name(request.name());
  item->set_flags(flags);
  return batch;
}

// Whether `ancestor` is `id` or lies above it.
bool MdIsAncestor(const MetadataVolumeState& volume, int64_t ancestor, int64_t id) {
  // Walks up through the first link, starting with id itself. Example: for ancestor 3 and id 7,
  // whose parents are 5 and then 3, it compares 7, 5 and 3 and answers true. The bound ends the
  // walk should the links form a circle.
  for (int depth = 0; depth < 4096; ++depth) {
    if (id == ancestor) return true;
    const MetadataNode* node = MdFind(volume, id);
    if (node == nullptr || node->links.empty() || id == kMdRootId) return false;
    id = node->links.front().first;
  }
  return false;
}

// The volume a request is about, found through whichever field its type has, chosen at compile
// time. The result selects the volume for procedures that name one, and is what faults limited to
// a volume are matched against.
template <typename Message>
std::string MdVolumeOf(const Message& message) {
  if constexpr (requires { message.volume_uuid(); }) {
    return message.volume_uuid();
  } else if constexpr (requires { message.access_capability(); }) {
    const auto split = MdSplitGlobalId(message.access_capability().global_file_id());
    return split ? split->first : std::string();
  } else if constexpr (requires { message.file_access_capability(0); }) {
    // A batch counts for the volume of its first element. The batch procedures look up the volume
    // of each element themselves, so this choice affects just the matching of faults.
    if (message.file_access_capability_size() == 0) return {};
    const auto split = MdSplitGlobalId(message.file_access_capability(0).global_file_id());
    return split ? split->first : std::string();
  } else if constexpr (requires { message.current_external_url(0); }) {
    if (message.current_external_url_size() == 0) return {};
    const auto split = MdSplitGlobalId(message.current_external_url(0).global_file_id());
    return split ? split->first : std::string();
  } else {
    return {};
  }
}

}  // namespace

std::string MetadataServiceTarget(const std::string& volume_uuid) { return "volume:" + volume_uuid; }

// Eight bytes of directory id, highest byte first, then the name at which the next page starts.
// Example: id 258 ends in the bytes 1 and 2 after six zeros. Readdir decodes this form and refuses
// a cursor whose id is not the listed directory's.
std::string MetadataReaddirCursor(int64_t directory_id, const std::string& name) {
  std::string cursor(8, '\0');
  const auto id = static_cast<uint64_t>(directory_id);
  for (int i = 0; i < 8; ++i) cursor[i] = static_cast<char>((id >> (56 - 8 * i)) & 0xff);
  return cursor + name;
}

// Builds a replicated file with one segment at offset 0. Each stripe lists all the devices as its
// replicas: devices {1, 2} with three stripes give three replica sets of {1, 2} and a replication
// factor of 2.
MetadataFile MetadataFile::Striped(int64_t file_id, std::vector<int64_t> devices, int32_t stripes,
                                   int64_t object_size, int32_t block_size, int64_t segment_length) {
  MetadataFile file;
  file.file_id = file_id;
  file.name = "file" + std::to_string(file_id);
  file.on_disk_format.set_object_size_bytes(object_size);
  file.on_disk_format.set_block_size_bytes(block_size);
  file.on_disk_format.set_crc_method(pbrpc::OnDiskFormat::CRC_32_ISCSI);
  file.on_disk_format.set_persistent_format(pbrpc::V1_METADATA_FILE);
  file.distribution.set_data_stripe_count(stripes);
  file.distribution.set_code_stripe_count(0);
  file.replication_factor = static_cast<int32_t>(devices.size());
  file.layout.set_version(1);
  pbrpc::Segment* segment = file.layout.add_segment();
  segment->set_start_offset(0);
  segment->set_length(segment_length);
  for (int32_t i = 0; i < stripes; ++i) {
    pbrpc::ReplicaSet* stripe = segment->add_stripe();
    stripe->set_version(1);
    for (const int64_t device : devices) stripe->add_device_id(device);
  }
  return file;
}

// Builds an erasure-coded file from a striped one, with one stripe per data or code unit and one
// device per stripe. The single device handed to Striped just fills the stripes; the loop below
// replaces it.
MetadataFile MetadataFile::Coded(int64_t file_id, const std::vector<int64_t>& devices, int32_t data, int32_t code,
                                 int64_t object_size, int32_t block_size) {
  CHECK(!devices.empty()) << "a coded file needs a device";
  MetadataFile file = Striped(file_id, {devices.front()}, data + code, object_size, block_size, 0);
  file.distribution.set_data_stripe_count(data);
  file.distribution.set_code_stripe_count(code);
  file.distribution.set_coding_method(pbrpc::DistributionSchema::REED_SOLOMON);
  file.distribution.set_striping_method(pbrpc::DistributionSchema::BLOCK_LEVEL);
  file.replication_factor = 1;
  pbrpc::Segment* segment = file.layout.mutable_segment(0);
  // Leaves the length unset, which reads as 0. GetOrCreateSegment refuses to derive further
  // segments from such a segment, so this one stands for the whole file.
  segment->clear_length();
  for (int32_t i = 0; i < data + code; ++i) {
    pbrpc::ReplicaSet* stripe = segment->mutable_stripe(i);
    stripe->clear_device_id();
    // Goes round the devices when there are fewer of them than stripes. Example: 4 data and 2 code
    // stripes over three devices use the indexes 0, 1, 2, 0, 1, 2.
    stripe->add_device_id(devices[static_cast<size_t>(i) % devices.size()]);
  }
  return file;
}

// Takes the file by value and returns the changed copy. The context is set before MdRekey, which
// does nothing for a file without one. The persistent format changes along with it.
MetadataFile MetadataFile::Encrypted(MetadataFile file, pbrpc::FileEncryptionMethod method) {
  pbrpc::FileEncryptionContext context;
  context.set_key_owner(pbrpc::FileEncryptionContext::SYSTEM);
  context.set_file_encryption_method(method);
  file.encryption_context = context;
  file.on_disk_format.set_persistent_format(pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH);
  MdRekey(file);
  return file;
}

// Registers one procedure. Both Serve overloads end here, and body is a pointer to the member
// function that does the work. The handler holds mutex_ from recording the request until the
// answer is complete, so procedures see and change the state one at a time.
template <typename RequestMessage, typename Body>
void MetadataService::ServeBody(uint32_t interface_id, uint32_t proc_id, Body body) {
  // Remembered so that the destructor can unregister exactly what was registered.
  registered_.emplace_back(interface_id, proc_id);
  server_.Register(interface_id, proc_id, [this, interface_id, proc_id, body](const Request& request) {
    RequestMessage message;
    // A request that does not parse is answered before the lock is taken: it is not recorded and
    // does not use up a fault.
    if (!message.ParseFromArray(request.message.data(), static_cast<int>(request.message.size()))) {
      return Response::Error(pbrpc::INVALID_ARGUMENTS, "request message does not parse");
    }
    const MetadataCaller caller = MdCallerOf(request.info);
    const std::string volume = MdVolumeOf(message);
    MutexLock lock(&mutex_);
    // Recorded before the faults are looked at, so a request that then fails by an injected fault
    // still counts in call_count and wakes WaitForCalls.
    Record(interface_id, proc_id, request.message);
    // These two request types are also kept in parsed form, without a limit on their number, until
    // ClearCalls.
    if constexpr (std::is_same_v<RequestMessage, pbrpc::CreateOrOpenRequest>) open_requests_.push_back(message);
    if constexpr (std::is_same_v<RequestMessage, pbrpc::UpdateFileSizeRequest>) size_updates_.push_back(message);
    const std::optional<MetadataFault> fault = TakeFault(interface_id, proc_id, volume);
    // An error answer changes nothing; a late or lost one does its work.
    if (fault.has_value() && (fault->kind == MetadataFault::Kind::kErrno || fault->kind == MetadataFault::Kind::kError)) {
      return Faulted(*fault, Response());
    }
    Response answer;
    // Tells the two kinds of procedures apart by signature at compile time. Those that take a
    // volume get it resolved here; the others find theirs through the capabilities or ids in the
    // request.
    if constexpr (std::is_invocable_v<Body, MetadataService*, const RequestMessage&, MetadataVolumeState&,
                                      const MetadataCaller&>) {
      // Looked up under the lock the body runs under: the volume cannot go
      // in between.
      MetadataVolumeState* named = FindVolume(volume);
      int64_t snapshot = 0;
      // A message type without this field keeps 0, which means the live namespace.
      if constexpr (requires { message.snapshot_version(); }) snapshot = message.snapshot_version();
      // A version of no snapshot reads the live namespace, as the double did
      // before it had snapshots: tests pass versions through untouched.
      MetadataVolumeState* frozen = nullptr;
      if (named != nullptr && snapshot != 0) {
        const auto found = named->snapshots.find(snapshot);
        if (found != named->snapshots.end()) frozen = found->second.get();
      }
      if (frozen != nullptr) {
        // The body runs on the frozen state exactly as it would on the live one, including its
        // permission checks. A procedure that is not a reader never gets to see the frozen state.
        answer = MdReadsOnly<RequestMessage>()
                     ? (this->*body)(message, *frozen, caller)
                     : MdErrno(EROFS, "snapshot " + std::to_string(snapshot) + " is read-only");
      } else {
        answer = named == nullptr ? MdVolumeGone(volume) : (this->*body)(message, *named, caller);
      }
    } else {
      answer = (this->*body)(message, caller);
    }
    // The body has already done its work at this point. A silent or held answer therefore leaves
    // the change in place, as when a real answer is lost on its way.
    return fault.has_value() ? Faulted(*fault, std::move(answer)) : answer;
  });
}

// For procedures whose requests carry a capability or a list of global ids. The body finds the
// volume itself, and may find a different one for each element of a batch.
template <typename RequestMessage>
void MetadataService::Serve(uint32_t interface_id, uint32_t proc_id,
                            Response (MetadataService::*body)(const RequestMessage&, const MetadataCaller&)) {
  ServeBody<RequestMessage>(interface_id, proc_id, body);
}

// For procedures that name their volume. The body runs only when that volume exists; otherwise the
// request is answered with ENTITY_NOT_FOUND.
template <typename RequestMessage>
void MetadataService::Serve(uint32_t interface_id, uint32_t proc_id,
                            Response (MetadataService::*body)(const RequestMessage&, MetadataVolumeState&,
                                                              const MetadataCaller&)) {
  ServeBody<RequestMessage>(interface_id, proc_id, body);
}

// encrypt_traffic_ reads options, which server_ takes over by move. Members are built in the order
// the class declares them, so encrypt_traffic_ has to be declared before server_.
MetadataService::MetadataService(std::string volume_uuid, ResolverService* resolver, ServerOptions options)
    : volume_uuid_(std::move(volume_uuid)),
      resolver_(resolver),
      encrypt_traffic_(options.tls.has_value() && options.tls->mode == SecurityMode::kNegotiate),
      server_(std::move(options)) {
  {
    MutexLock lock(&mutex_);
    AddVolumeLocked(MetadataVolume{.uuid = volume_uuid_});
  }
  // The endpoint comes from server_, so it is known only once that member exists. Without a
  // resolver the clients have to be given the address in some other way.
  if (resolver_ != nullptr) resolver_->SetEndpoints(target(), {MakeNetworkEndpoint(server_.endpoint(), encrypt_traffic_)});
  using P = MetadataProc;
  const uint32_t posix = P::kPosixInterfaceId;
  Serve(posix, P::kSetAttr, &MetadataService::SetAttr);
  Serve(posix, P::kGetAttr, &MetadataService::GetAttr);
  Serve(posix, P::kReadlink, &MetadataService::Readlink);
  Serve(posix, P::kMkdir, &MetadataService::Mkdir);
  Serve(posix, P::kUnlink, &MetadataService::Unlink);
  Serve(posix, P::kRmdir, &MetadataService::Rmdir);
  Serve(posix, P::kSymlink, &MetadataService::Symlink);
  Serve(posix, P::kRename, &MetadataService::Rename);
  Serve(posix, P::kLink, &MetadataService::Link);
  Serve(posix, P::kCreateOrOpen, &MetadataService::CreateOrOpen);
  Serve(posix, P::kReaddir, &MetadataService::Readdir);
  Serve(posix, P::kSetXattr, &MetadataService::SetXattr);
  Serve(posix, P::kGetXattr, &MetadataService::GetXattr);
  Serve(posix, P::kListXattr, &MetadataService::ListXattr);
  Serve(posix, P::kRemoveXattr, &MetadataService::RemoveXattr);
  Serve(posix, P::kLookupEntry, &MetadataService::LookupEntry);
  Serve(posix, P::kForgetEntry, &MetadataService::ForgetEntry);
  Serve(posix, P::kAccess, &MetadataService::Access);
  Serve(posix, P::kSetAcl, &MetadataService::SetAcl);
  Serve(posix, P::kGetAcl, &MetadataService::GetAcl);
  Serve(posix, P::kSetXattrs, &MetadataService::SetXattrs);
  Serve(posix, P::kCreateSpecialFile, &MetadataService::CreateSpecialFile);
  const uint32_t mrc = P::kMrcInterfaceId;
  Serve(mrc, P::kFtruncate, &MetadataService::Ftruncate);
  Serve(mrc, P::kUpdateFileSize, &MetadataService::UpdateFileSize);
  Serve(mrc, P::kGetOrCreateSegment, &MetadataService::GetOrCreateSegment);
  Serve(mrc, P::kRenewMultipleCredentials, &MetadataService::RenewCredentials);
  Serve(mrc, P::kGetFileSizeAndTruncateEpoch, &MetadataService::GetFileSizeAndTruncateEpoch);
  Serve(mrc, P::kRenewMultipleExternalUrls, &MetadataService::RenewExternalUrls);
  Serve(P::kManagementInterfaceId, P::kGetEffectiveVolumeConfiguration, &MetadataService::GetEffectiveConfiguration);
}

MetadataService::~MetadataService() {
  VolumeRegistryService* registry = nullptr;
  {
    MutexLock lock(&mutex_);
    registry = registry_;
  }
  // Called without the lock and while all members still exist, since the registry may read the
  // volumes back.
  if (registry != nullptr) registry->Detach(this);
  // The handlers capture this, so they are unregistered before any member is destroyed.
  for (const auto& [interface_id, proc_id] : registered_) server_.Unregister(interface_id, proc_id);
}

// Covers the first volume, the one named in the constructor. For a file of an added volume, build
// the id from that volume's uuid in the same "uuid:id" form.
std::string MetadataService::GlobalFileId(int64_t file_id) const {
  return volume_uuid_ + ":" + std::to_string(file_id);
}

// ---- Volumes ---------------------------------------------------------------

void MetadataService::AddVolumeLocked(MetadataVolume settings) {
  // The caller holds mutex_. A volume that already has this uuid is replaced as a whole, with its
  // files, snapshots and capability key.
  auto volume = std::make_unique<MetadataVolumeState>();
  if (settings.name.empty()) settings.name = settings.uuid;
  // A configuration that serializes to nothing counts as not given, so a volume cannot be set up
  // with an entirely empty one this way; SetVolumeConfiguration can store it afterwards.
  if (settings.configuration.ByteSizeLong() == 0) settings.configuration = MdDefaultConfiguration();
  volume->settings = std::move(settings);
  volume->capability_key = MdRandomKey();
  MetadataFile root;
  root.file_id = kMdRootId;
  root.mode = kMdDirectory | 0755;
  root.size = 4096;
  root.atime_s = root.mtime_s = root.ctime_s = root.crtime_s = MdNowS();
  // The root brings its own id 1, so next_id stays at 2, and its entry map is made here. It gets
  // no link, which is why several checks treat it separately.
  MdNewNode(*volume, std::move(root));
  const std::string uuid = volume->settings.uuid;
  volumes_[uuid] = std::move(volume);
}

void MetadataService::AddVolume(MetadataVolume volume) {
  // Copied before the settings are moved away, because the resolver entry below still needs it.
  const std::string uuid = volume.uuid;
  CHECK(!uuid.empty()) << "a volume needs a uuid";
  {
    MutexLock lock(&mutex_);
    AddVolumeLocked(std::move(volume));
  }
  if (resolver_ != nullptr) {
    resolver_->SetEndpoints(MetadataServiceTarget(uuid), {MakeNetworkEndpoint(server_.endpoint(), encrypt_traffic_)});
  }
  VolumesChanged();
}

// The resolver is not told, so a client's next call still reaches this service and is answered
// with ENTITY_NOT_FOUND. Removing an unknown uuid changes nothing here but still notifies the
// registry.
void MetadataService::RemoveVolume(const std::string& uuid) {
  {
    MutexLock lock(&mutex_);
    volumes_.erase(uuid);
  }
  VolumesChanged();
}

// Changes the display name. Global file ids and signatures are built from the uuid, so
// capabilities handed out earlier stay valid.
void MetadataService::RenameVolume(const std::string& uuid, std::string name) {
  {
    MutexLock lock(&mutex_);
    MetadataVolumeState* volume = FindVolume(uuid);
    CHECK(volume != nullptr) << "no volume " << uuid;
    volume->settings.name = std::move(name);
  }
  VolumesChanged();
}

// The caller must not hold mutex_: it is taken here to read the pointer and released before the
// registry is called.
void MetadataService::VolumesChanged() {
  VolumeRegistryService* registry = nullptr;
  {
    MutexLock lock(&mutex_);
    registry = registry_;
  }
  // Outside mutex_: the registry reads the volumes back.
  if (registry != nullptr) registry->VolumesChanged();
}

std::vector<MetadataVolumeIdentity> MetadataService::volume_identities() const {
  MutexLock lock(&mutex_);
  std::vector<MetadataVolumeIdentity> identities;
  for (const auto& [uuid, volume] : volumes_) {
    identities.push_back({uuid, volume->settings.name, volume->settings.tenant});
  }
  return identities;
}

std::vector<std::string> MetadataService::volume_uuids() const {
  MutexLock lock(&mutex_);
  std::vector<std::string> uuids;
  for (const auto& [uuid, volume] : volumes_) uuids.push_back(uuid);
  return uuids;
}

std::optional<MetadataVolumeUsage> MetadataService::VolumeUsage(const std::string& uuid) const {
  MutexLock lock(&mutex_);
  const MetadataVolumeState* volume = FindVolume(uuid);
  if (volume == nullptr) return std::nullopt;
  MetadataVolumeUsage usage{.tenant = volume->settings.tenant,
                            .capacity_bytes = volume->settings.capacity_bytes,
                            .inodes = MdNodeCount(*volume)};
  for (const auto& [id, node] : volume->nodes) {
    // Adds up logical sizes of regular files by inode. A file with two names counts once, and one
    // that was unlinked but not forgotten still counts.
    if (MdIsRegular(node)) usage.used_bytes += node.file.size;
  }
  return usage;
}

void MetadataService::SetVolumeConfiguration(const std::string& uuid, pbrpc::VolumeConfiguration configuration) {
  MutexLock lock(&mutex_);
  VolumeOrFirst(uuid).settings.configuration = std::move(configuration);
}

// Stores the pointer first and then introduces itself outside the lock. The CHECK stops a second
// attachment, because the pointer is never reset.
void MetadataService::AttachRegistry(VolumeRegistryService* registry) {
  {
    MutexLock lock(&mutex_);
    CHECK(registry_ == nullptr) << "one registry per metadata service";
    registry_ = registry;
  }
  registry->Attach(this);
}

// Signatures are recomputed on use, so capabilities handed out before this call fail from now on:
// operations answer EACCES and renewals INVALID_SIGNATURE. A file whose record fixes its signature
// is not affected.
void MetadataService::RotateCapabilityKey(const std::string& volume_uuid) {
  MutexLock lock(&mutex_);
  VolumeOrFirst(volume_uuid).capability_key = MdRandomKey();
}

int64_t MetadataService::TakeSnapshot(const std::string& name, const std::string& volume_uuid) {
  MutexLock lock(&mutex_);
  MetadataVolumeState& volume = VolumeOrFirst(volume_uuid);
  CHECK(!name.empty() && !volume.snapshot_names.contains(name)) << "snapshot name " << name;
  const int64_t version = ++last_snapshot_version_;
  // Frozen before the ".snapshots" directory is made below, so the first snapshot does not contain
  // that directory.
  volume.snapshots[version] = MdFreeze(volume);
  if (volume.snapshot_directory_id == 0) {
    // Made on the first snapshot and reused afterwards. Its entry map stays empty: LookupEntry and
    // Readdir take its content from snapshot_names instead.
    MetadataFile directory;
    directory.mode = kMdDirectory | 0555;
    directory.size = 4096;
    directory.atime_s = directory.mtime_s = directory.ctime_s = directory.crtime_s = MdNowS();
    MetadataNode& node = MdNewNode(volume, std::move(directory));
    const int64_t id = node.file.file_id;
    MdLink(*MdFind(volume, kMdRootId), kMdRootId, ".snapshots", node, id);
    volume.snapshot_directory_id = id;
  }
  volume.snapshot_names[name] = version;
  return version;
}

MetadataVolumeState* MetadataService::FindVolume(const std::string& uuid) {
  const auto found = volumes_.find(uuid);
  return found == volumes_.end() ? nullptr : found->second.get();
}

const MetadataVolumeState* MetadataService::FindVolume(const std::string& uuid) const {
  const auto found = volumes_.find(uuid);
  return found == volumes_.end() ? nullptr : found->second.get();
}

// For the methods tests call directly: an empty uuid means the volume given to the constructor,
// and an unknown one fails the CHECK. Requests go through FindVolume instead, where a missing
// volume is an ordinary answer. The caller holds mutex_.
MetadataVolumeState& MetadataService::VolumeOrFirst(const std::string& uuid) {
  MetadataVolumeState* volume = FindVolume(uuid.empty() ? volume_uuid_ : uuid);
  CHECK(volume != nullptr) << "no volume " << (uuid.empty() ? volume_uuid_ : uuid);
  return *volume;
}

const MetadataVolumeState& MetadataService::VolumeOrFirst(const std::string& uuid) const {
  const MetadataVolumeState* volume = FindVolume(uuid.empty() ? volume_uuid_ : uuid);
  CHECK(volume != nullptr) << "no volume " << (uuid.empty() ? volume_uuid_ : uuid);
  return *volume;
}

// ---- The namespace without RPCs --------------------------------------------

void MetadataService::SetFile(MetadataFile file, const std::string& volume_uuid) {
  MutexLock lock(&mutex_);
  MetadataVolumeState& volume = VolumeOrFirst(volume_uuid);
  // Zero would make MdNewNode pick an id, while this method is meant to store the file under the
  // id it is given.
  CHECK(file.file_id > 0) << "a file needs a positive id";
  if (MetadataNode* existing = MdFind(volume, file.file_id); existing != nullptr) {
    // Keep the namespace: the names are the namespace's, not the record's.
    file.parent_id = existing->file.parent_id;
    file.name = existing->file.name;
    // Replaces the record but keeps links and entries. The new record must therefore be of the
    // same kind: a directory that stops being one, or the reverse, would no longer match its
    // entries.
    existing->file = std::move(file);
    return;
  }
  const int64_t parent_id = file.parent_id;
  const std::string name = file.name;
  MetadataNode& node = MdNewNode(volume, std::move(file));
  MetadataNode* parent = MdFind(volume, parent_id);
  // When the parent is unknown or the name is taken, the file still exists but has no name. It can
  // then be reached by id alone and reports a link count of 0.
  if (!name.empty() && parent != nullptr && MdIsDirectory(*parent) && MdChild(*parent, name) == 0) {
    MdLink(*parent, parent_id, name, node, node.file.file_id);
  }
}

std::optional<MetadataFile> MetadataService::file(int64_t file_id, const std::string& volume_uuid) const {
  MutexLock lock(&mutex_);
  const MetadataNode* node = MdFind(VolumeOrFirst(volume_uuid), file_id);
  if (node == nullptr) return std::nullopt;
  // A copy, because a reference would outlive the lock that guards the node.
  return node->file;
}

int64_t MetadataService::MakeDirectory(int64_t parent_id, const std::string& name, int32_t mode,
                                       const std::string& volume_uuid) {
  MutexLock lock(&mutex_);
  MetadataVolumeState& volume = VolumeOrFirst(volume_uuid);
  MetadataNode* parent = MdFind(volume, parent_id);
  // Bad arguments are mistakes in the test itself, so they stop it here instead of producing an
  // errno. Permissions are not checked, and the parent's times stay as they were.
  CHECK(parent != nullptr && MdIsDirectory(*parent) && MdChild(*parent, name) == 0 && !MdCheckNewName(name))
      << "cannot make directory " << name << " in " << parent_id;
  MetadataNode& node = MdNewNode(volume, MdNewFile(volume, parent, kMdDirectory | (mode & 07777), MetadataCaller()));
  MdLink(*parent, parent_id, name, node, node.file.file_id);
  return node.file.file_id;
}

int64_t MetadataService::MakeFile(int64_t parent_id, const std::string& name, MetadataFile file,
                                  const std::string& volume_uuid) {
  MutexLock lock(&mutex_);
  MetadataVolumeState& volume = VolumeOrFirst(volume_uuid);
  MetadataNode* parent = MdFind(volume, parent_id);
  CHECK(parent != nullptr && MdIsDirectory(*parent) && MdChild(*parent, name) == 0 && !MdCheckNewName(name))
      << "cannot make file " << name << " in " << parent_id;
  // Format, distribution and replication factor come along with the layout, because they describe
  // how to read it. Mixing the template's layout with the record's own values would not fit
  // together.
  if (file.layout.segment_size() == 0 && (file.mode & kMdTypeMask) == kMdRegular) {
    const MetadataFile layout_source = MdTemplateFile(volume);
    file.layout = layout_source.layout;
    file.on_disk_format = layout_source.on_disk_format;
    file.distribution = layout_source.distribution;
    file.replication_factor = layout_source.replication_factor;
  }
  // An unset creation time means the times are to be filled in, and those the caller did set are
  // kept. Example: with just mtime_s set to 50, the result has mtime 50 and now for the others.
  // With crtime_s set, zeros elsewhere stay.
  if (file.crtime_s == 0) {
    const int64_t now = MdNowS();
    file.atime_s = file.atime_s != 0 ? file.atime_s : now;
    file.mtime_s = file.mtime_s != 0 ? file.mtime_s : now;
    file.ctime_s = file.ctime_s != 0 ? file.ctime_s : now;
    file.crtime_s = now;
  }
  // An id in the record is ignored; the file always gets the next free one, which is returned. Use
  // SetFile to choose the id.
  file.file_id = 0;
  MetadataNode& node = MdNewNode(volume, std::move(file));
  MdLink(*parent, parent_id, name, node, node.file.file_id);
  return node.file.file_id;
}

int64_t MetadataService::ReplaceFile(int64_t parent_id, const std::string& name, MetadataFile file,
                                     const std::string& volume_uuid) {
  {
    MutexLock lock(&mutex_);
    MetadataVolumeState& volume = VolumeOrFirst(volume_uuid);
    MetadataNode* parent = MdFind(volume, parent_id);
    CHECK(parent != nullptr && MdIsDirectory(*parent)) << "no directory " << parent_id;
    const int64_t old_id = MdChild(*parent, name);
    // A missing name gives the id 0, which no node has, so the CHECK below also catches that case.
    MetadataNode* old_node = MdFind(volume, old_id);
    CHECK(old_node != nullptr) << "no entry " << name << " in " << parent_id;
    MdUnlink(*parent, parent_id, name, *old_node);
    // The old inode goes at once only if this was its last name. It is not entered in forgotten,
    // so a renewal of it answers INVALID_GLOBAL_FILE_ID, not DELETED_FILE.
    if (old_node->links.empty()) volume.nodes.erase(old_id);
  }
  // Outside the block above, because MakeFile takes mutex_ itself.
  return MakeFile(parent_id, name, std::move(file), volume_uuid);
}

int64_t MetadataService::MakeSymlink(int64_t parent_id, const std::string& name, const std::string& target,
                                     const std::string& volume_uuid) {
  MetadataFile link;
  link.mode = kMdSymlink | 0777;
  link.symlink_target = target;
  // The size of a symbolic link is the length of its target in bytes, as lstat reports it: "a/b"
  // gives 3.
  link.size = static_cast<int64_t>(target.size());
  return MakeFile(parent_id, name, std::move(link), volume_uuid);
}

void MetadataService::LinkWithAnyName(int64_t parent_id, const std::string& name, int64_t file_id,
                                      const std::string& volume_uuid) {
  MutexLock lock(&mutex_);
  MetadataVolumeState& volume = VolumeOrFirst(volume_uuid);
  MetadataNode* parent = MdFind(volume, parent_id);
  MetadataNode* node = MdFind(volume, file_id);
  // Leaves out MdCheckNewName on purpose, so a directory can hold names that no request could
  // create, such as one with a slash. The name must still be free, which MdLink relies on.
  CHECK(parent != nullptr && MdIsDirectory(*parent) && node != nullptr) << parent_id << "/" << file_id;
  MdLink(*parent, parent_id, name, *node, file_id);
}

int64_t MetadataService::SeedDirectory(int64_t directory_id, int64_t count, const std::string& prefix,
                                       const std::string& volume_uuid) {
  MutexLock lock(&mutex_);
  MetadataVolumeState& volume = VolumeOrFirst(volume_uuid);
  MetadataNode* directory = MdFind(volume, directory_id);
  CHECK(directory != nullptr && MdIsDirectory(*directory)) << directory_id << " is no directory";
  MetadataFile seed = MdNewFile(volume, directory, kMdRegular | 0644, MetadataCaller());
  // The files get consecutive ids from here on: first to first + count - 1. With a count of 0 the
  // returned id belongs to no file yet.
  const int64_t first = volume.next_id;
  // At least six digits, more when the count needs them. Equal width makes byte order the same as
  // numeric order. Example: a count of 1000 and the prefix "f" give "f000000" to "f000999".
  const int digits = std::max<int>(6, static_cast<int>(std::to_string(count).size()));
  seed.parent_id = directory_id;
  MetadataEntryMap& entries = *directory->entries;
  std::string name;
  // A hundred thousand entries make the copies count: each record is copied
  // from the seed once, straight into its place (no by-value hand-over, no
  // moves of its messages), and each name is looked up once.
  for (int64_t i = 0; i < count; ++i) {
    const std::string number = std::to_string(i);
    name.assign(prefix).append(static_cast<size_t>(std::max<int>(0, digits - static_cast<int>(number.size()))), '0');
    name.append(number);
    const int64_t id = volume.next_id;
    // Names ascend: each usually goes at the end of the directory's map.
    const size_t entries_before = entries.size();
    // The hint only saves time. An existing name is not overwritten but leaves the size unchanged,
    // and that is how the CHECK below notices it.
    entries.emplace_hint(entries.end(), name, id);
    CHECK(entries.size() == entries_before + 1) << name << " exists already";
    // The new id is the largest: its node goes at the end of the map.
    const size_t nodes_before = volume.nodes.size();
    MetadataNode& node = volume.nodes.emplace_hint(volume.nodes.end(), std::piecewise_construct,
                                                   std::forward_as_tuple(id), std::forward_as_tuple(seed))
                             ->second;
    CHECK(volume.nodes.size() == nodes_before + 1) << "id " << id << " is taken";
    // MdNewNode and MdLink are bypassed for speed, so their work is done by hand here: advancing
    // next_id, filling the id and name and adding the link. Subdirectory counts are not concerned,
    // as the files are regular.
    volume.next_id = id + 1;
    node.file.file_id = id;
    node.file.name = name;
    node.links.emplace_back(directory_id, name);
  }
  return first;
}

std::optional<pbrpc::Stat> MetadataService::Stat(int64_t file_id, const std::string& volume_uuid) const {
  MutexLock lock(&mutex_);
  const MetadataNode* node = MdFind(VolumeOrFirst(volume_uuid), file_id);
  if (node == nullptr) return std::nullopt;
  return MdStat(*node);
}

std::vector<std::string> MetadataService::Names(int64_t directory_id, const std::string& volume_uuid) const {
  MutexLock lock(&mutex_);
  const MetadataNode* node = MdFind(VolumeOrFirst(volume_uuid), directory_id);
  std::vector<std::string> names;
  // An unknown id and an inode that is no directory both give an empty list. The names come in the
  // directory's own order, without "." and "..".
  if (node == nullptr || node->entries == nullptr) return names;
  for (const auto& [name, id] : *node->entries) names.push_back(name);
  return names;
}

std::optional<int64_t> MetadataService::IdOfPath(const std::string& path, const std::string& volume_uuid) const {
  MutexLock lock(&mutex_);
  const MetadataVolumeState& volume = VolumeOrFirst(volume_uuid);
  int64_t id = 1;
  size_t start = 0;
  while (start < path.size()) {
    // The last component has no slash after it; min turns npos into the end of the path, and the
    // loop then stops. Empty components are skipped, so "/a//b" resolves like "a/b", and "" or "/"
    // gives the root.
    const size_t slash = std::min(path.find('/', start), path.size());
    const std::string name = path.substr(start, slash - start);
    start = slash + 1;
    if (name.empty()) continue;
    const MetadataNode* node = MdFind(volume, id);
    // Passing through a file ends the search without a result, and so does a symbolic link in the
    // middle, since links are not followed. "." and ".." are not stored, so they are not found.
    if (node == nullptr || node->entries == nullptr) return std::nullopt;
    const auto found = node->entries->find(name);
    if (found == node->entries->end()) return std::nullopt;
    id = found->second;
  }
  return id;
}

bool MetadataService::Exists(int64_t file_id, const std::string& volume_uuid) const {
  MutexLock lock(&mutex_);
  return MdFind(VolumeOrFirst(volume_uuid), file_id) != nullptr;
}

pbrpc::openResponse MetadataService::OpenResponse(int64_t file_id, const std::string& volume_uuid) const {
  MutexLock lock(&mutex_);
  const MetadataVolumeState& volume = VolumeOrFirst(volume_uuid);
  const MetadataNode* node = MdFind(volume, file_id);
  // Without a file there is nothing to describe, so the test stops here. An RPC open of a missing
  // file answers ENOENT instead.
  CHECK(node != nullptr) << "no file " << file_id;
  return OpenResponseLocked(volume, *node);
}

pbrpc::FileAccessCapability MetadataService::CapabilityLocked(const MetadataVolumeState& volume,
                                                              const MetadataNode& node, bool read_only) const {
  const MetadataFile& file = node.file;
  pbrpc::FileAccessCapability capability;
  capability.set_global_file_id(volume.settings.uuid + ":" + std::to_string(file.file_id));
  const bool writable = file.access_mode == pbrpc::FileAccessCapability::READ_WRITE ||
                        file.access_mode == pbrpc::FileAccessCapability::READ_WRITE_NO_EXTEND;
  // Narrows the two writable modes for a read-only open. Other modes, such as that of a frozen
  // file, are passed on as they are.
  capability.set_access_mode(read_only && writable ? pbrpc::FileAccessCapability::READ_ONLY : file.access_mode);
  capability.set_global_expiration_timestamp_ms(
      file.capability_expiry_ms != 0 ? file.capability_expiry_ms : GetGlobalTimeMs() + kMdCapabilityLifetimeMs);
  capability.set_file_layout_version(file.layout.version());
  // A set, because a device usually appears in many stripes: each is listed once, in ascending
  // order.
  std::set<int64_t> devices;
  for (const pbrpc::Segment& segment : file.layout.segment()) {
    for (const pbrpc::ReplicaSet& stripe : segment.stripe()) {
      devices.insert(stripe.device_id().begin(), stripe.device_id().end());
    }
  }
  for (const int64_t device : devices) capability.add_allowed_device_id(device);
  // Comes after the id, mode and expiry are set, since the signature covers those. A signature
  // fixed in the file's record is used verbatim, and CheckCapability compares against it in the
  // same way.
  capability.set_signature(file.signature.empty() ? MdSign(volume.capability_key, capability) : file.signature);
  return capability;
}

pbrpc::openResponse MetadataService::OpenResponseLocked(const MetadataVolumeState& volume,
                                                        const MetadataNode& node, bool read_only) const {
  const MetadataFile& file = node.file;
  pbrpc::openResponse open;
  pbrpc::FileStorageDescriptor* descriptor = open.mutable_file_storage_descriptor();
  // A file with an external location has no layout here to describe; its descriptor carries just
  // the capability added below.
  if (!file.external_location.has_value()) {
    *descriptor = MdDescriptor(file);
  } else {
    *open.mutable_external_location() = *file.external_location;
  }
  *descriptor->mutable_access_capability() = CapabilityLocked(volume, node, read_only);
  *open.mutable_stat() = MdStat(node);
  if (MdSpecialCapabilities(file) != 0) open.set_has_special_capabilites(true);
  if (file.encryption_context.has_value()) *open.mutable_encryption_context() = *file.encryption_context;
  // In force: the volume's policy with what the file sets of its own over it.
  pbrpc::IoPolicy* policy = open.mutable_effective_io_policy();
  *policy = volume.settings.configuration.io_policy();
  // MergeFrom overwrites a single field only where the file's policy sets it, so the order
  // matters: volume first, then file.
  policy->MergeFrom(file.io_policy);
  for (const int64_t underlay_id : file.underlays) {
    const auto found = volume.nodes.find(underlay_id);
    // An underlay that no longer exists is skipped, so there may be fewer entries than the file's
    // record names. The descriptor and stat lists are filled together and keep matching by index.
    if (found == volume.nodes.end()) continue;
    pbrpc::FileStorageDescriptor* underlay = open.add_underlay_file_storage_descriptor();
    *underlay = MdDescriptor(found->second.file);
    *underlay->mutable_access_capability() = CapabilityLocked(volume, found->second);
    *open.add_underlay_stat() = MdStat(found->second);
    // One context per underlay (an unencrypted one has an empty context)
    // when the overlay is encrypted.
    if (file.encryption_context.has_value()) {
      *open.add_underlay_encryption_context() =
          found->second.file.encryption_context.value_or(pbrpc::FileEncryptionContext());
    }
  }
  // The name and parent of the first link, or of the last known one for a file without names. The
  // links added below list the names that exist now, and for such a file there are none.
  open.set_file_name(file.name);
  open.set_parent_id(file.parent_id);
  for (const auto& [parent_id, name] : node.links) {
    pbrpc::HardLink* link = open.add_links();
    link->set_parent_id(parent_id);
    link->set_file_name(name);
  }
  return open;
}

// ---- Faults and records ----------------------------------------------------

void MetadataService::AddFault(MetadataFault fault) {
  MutexLock lock(&mutex_);
  // Faults are tried in the order they were added, and a request takes at most one. A fault
  // without a limit therefore hides later ones for the same calls once its skip is used up.
  faults_.push_back(ArmedMetadataFault{std::move(fault)});
}

void MetadataService::ClearFaults() {
  MutexLock lock(&mutex_);
  faults_.clear();
}

// Picks the first armed fault that applies to this call and counts it. The caller holds mutex_, so
// two calls cannot take the same last use.
std::optional<MetadataFault> MetadataService::TakeFault(uint32_t interface_id, uint32_t proc_id,
                                                        const std::string& volume) {
  for (ArmedMetadataFault& armed : faults_) {
    if (armed.fault.interface_id != interface_id || armed.fault.proc_id != proc_id) continue;
    if (!armed.fault.volume_uuid.empty() && armed.fault.volume_uuid != volume) continue;
    // A negative count never runs out. This test comes before seen is raised, so a fault that is
    // used up is left alone.
    if (armed.fault.count >= 0 && armed.taken >= armed.fault.count) continue;
    // Example: with skip 2 and count 1, the first two matching calls pass, the third takes the
    // fault and the fourth goes by. A skipped call goes on to the next fault in the list.
    if (armed.seen++ < armed.fault.skip) continue;
    ++armed.taken;
    return armed.fault;
  }
  return std::nullopt;
}

// Turns a fault into an answer. The first two kinds throw the given answer away, and ServeBody
// passes an empty one for them; the others keep it and change how or with what content it is sent.
Response MetadataService::Faulted(const MetadataFault& fault, Response answer) {
  switch (fault.kind) {
    case MetadataFault::Kind::kErrno:
      return Response::Error(pbrpc::ERRNO, "injected errno", fault.posix_errno);
    case MetadataFault::Kind::kError:
      return Response::Error(fault.error_type, "injected error", fault.posix_errno);
    case MetadataFault::Kind::kDelay:
      answer.delay = fault.delay;
      return answer;
    case MetadataFault::Kind::kSilent:
      answer.silent = true;
      return answer;
    case MetadataFault::Kind::kHold:
      answer.hold_final = true;
      return answer;
    case MetadataFault::Kind::kEditAnswer:
      // Edits the serialized message in place. An answer that is an error has no message to edit
      // and passes unchanged.
      if (!answer.error.has_value() && fault.edit_answer) fault.edit_answer(&answer.message);
      return answer;
  }
  return answer;
}

// The caller holds mutex_. Each request wakes the waiters, which then look up whether it was for
// their procedure.
void MetadataService::Record(uint32_t interface_id, uint32_t proc_id, std::string_view message) {
  std::unique_ptr<MetadataCallRecord>& record = calls_[{interface_id, proc_id}];
  if (record == nullptr) record = std::make_unique<MetadataCallRecord>();
  ++record->count;
  // Drops the oldest before adding, so the queue never exceeds the limit: the 65th request pushes
  // out the first. count is raised regardless.
  if (record->last.size() == kMdKeptRequests) record->last.pop_front();
  record->last.emplace_back(message);
  call_recorded_.NotifyAll();
}

bool MetadataService::WaitForCalls(uint32_t interface_id, uint32_t proc_id, size_t count,
                                   std::chrono::milliseconds timeout) const {
  // Fixed once, on a clock that does not jump. Wake-ups for other procedures therefore do not
  // extend the wait: each round waits only for what is left.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(&mutex_);
  while (true) {
    const auto found = calls_.find({interface_id, proc_id});
    // Looked at before the time is, so calls that were already made are found even with a timeout
    // of zero. The count starts over after ClearCalls.
    if (found != calls_.end() && found->second->count >= count) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast cuts off fractions of a millisecond, so the wait gives up when less than one is
    // left instead of spinning through waits of zero.
    if (left.count() <= 0) return false;
    call_recorded_.WaitForMilliseconds(&lock, left.count());
  }
}

size_t MetadataService::call_count(uint32_t interface_id, uint32_t proc_id) const {
  MutexLock lock(&mutex_);
  const auto found = calls_.find({interface_id, proc_id});
  return found == calls_.end() ? 0 : found->second->count;
}

std::vector<std::string> MetadataService::last_requests(uint32_t interface_id, uint32_t proc_id) const {
  MutexLock lock(&mutex_);
  const auto found = calls_.find({interface_id, proc_id});
  if (found == calls_.end()) return {};
  // Oldest first and at most the newest 64, as serialized messages that the test has to parse.
  return {found->second->last.begin(), found->second->last.end()};
}

// Forgets the counts and the recorded requests. Armed faults stay; ClearFaults removes those.
void MetadataService::ClearCalls() {
  MutexLock lock(&mutex_);
  calls_.clear();
  open_requests_.clear();
  size_updates_.clear();
}

std::vector<MetadataTombstone> MetadataService::tombstones(const std::string& volume_uuid) const {
  MutexLock lock(&mutex_);
  return VolumeOrFirst(volume_uuid).tombstones;
}

std::vector<pbrpc::CreateOrOpenRequest> MetadataService::open_requests() const {
  MutexLock lock(&mutex_);
  return open_requests_;
}

std::vector<pbrpc::UpdateFileSizeRequest> MetadataService::size_updates() const {
  MutexLock lock(&mutex_);
  return size_updates_;
}

size_t MetadataService::size_update_count() const {
  MutexLock lock(&mutex_);
  return size_updates_.size();
}

// ---- Attributes and lookups ------------------------------------------------

Response MetadataService::GetAttr(const pbrpc::GetAttrRequest& request, MetadataVolumeState& volume,
                                  const MetadataCaller& /*caller*/) {
  // Looked up by id, so it also answers for an open file that lost its last name. Reading
  // attributes needs no permission on the file.
  const MetadataNode* node = MdFind(volume, request.file_or_directory_id());
  if (node == nullptr) return MdErrno(ENOENT, "no such file " + std::to_string(request.file_or_directory_id()));
  pbrpc::GetAttrResponse response;
  *response.mutable_stat() = MdStat(*node, &request.stat_filter());
  return Response::Of(response);
}

Response MetadataService::LookupEntry(const pbrpc::LookupRequest& request, MetadataVolumeState& volume,
                                      const MetadataCaller& caller) {
  auto [parent, error] = MdDirectory(volume, request.parent_id());
  if (error) return *error;
  if (!MdAllows(*parent, caller, kMdExecute)) return MdErrno(EACCES, "no search permission");
  // Inside the ".snapshots" directory a snapshot's name leads to the root of its frozen copy, with
  // the version set. Other names, including "." and "..", fall through to the usual lookup.
  if (request.parent_id() == volume.snapshot_directory_id && volume.snapshot_directory_id != 0) {
    const auto snapshot = volume.snapshot_names.find(request.name());
    if (snapshot != volume.snapshot_names.end()) {
      pbrpc::LookupResponse response;
      *response.mutable_stat() = MdSnapshotRootStat(volume, snapshot->second, &request.stat_filter());
      return Response::Of(response);
    }
  }
  int64_t id = 0;
  if (request.name() == ".") {
    id = request.parent_id();
  } else if (request.name() == "..") {
    // The root has no link to follow, so its ".." is itself. Any other directory that got past
    // MdDirectory has at least one link.
    id = request.parent_id() == kMdRootId ? kMdRootId : parent->links.front().first;
  } else {
    id = MdChild(*parent, request.name());
  }
  // Past this point the node exists: ForgetEntry erases only inodes without links, so an entry
  // does not name a missing one.
  if (id == 0) return MdErrno(ENOENT, "no such entry");
  pbrpc::LookupResponse response;
  *response.mutable_stat() = MdStat(*MdFind(volume, id), &request.stat_filter());
  return Response::Of(response);
}

Response MetadataService::SetAttr(const pbrpc::SetAttrRequest& request, MetadataVolumeState& volume,
                                  const MetadataCaller& caller) {
  // Everything is checked before the first field changes, so a refused request leaves the file as
  // it was. New checks belong above the line that records the permissions held before.
  MetadataNode* node = MdFind(volume, request.file_or_directory_id());
  if (node == nullptr) return MdErrno(ENOENT, "no such file");
  const uint32_t to_set = request.to_set();
  const pbrpc::PosixAttributes& posix = request.stbuf().posix_attrs();
  MetadataFile& file = node->file;
  const bool clear_special = request.clear_special_capabilities();
  // An immutable file accepts one change: that of the immutable flag itself. Any other bit in the
  // same request makes the whole request fail.
  if (file.immutable && ((to_set & ~static_cast<uint32_t>(pbrpc::SETATTR_IMMUTABLE)) != 0 || clear_special)) {
    return MdErrno(EPERM, "immutable file");
  }
  // Anyone who may write the file may have its set-id bits cleared, which
  // a write does; only a chmod is the owner's.
  if (clear_special && !MdOwns(*node, caller) && !MdAllows(*node, caller, kMdWrite)) {
    return MdErrno(EACCES, "no write permission");
  }
  const bool owner_only = (to_set & (pbrpc::SETATTR_MODE | pbrpc::SETATTR_GID | pbrpc::SETATTR_ATIME |
                                     pbrpc::SETATTR_MTIME | pbrpc::SETATTR_CTIME)) != 0;
  if (owner_only && !MdOwns(*node, caller)) return MdErrno(EPERM, "not the owner");
  // Setting the owner to the present one is not a change and is allowed to others as well, since
  // clients may send both ids when only the group changes.
  if ((to_set & pbrpc::SETATTR_UID) != 0 && !caller.privileged && posix.owner() != file.owner) {
    return MdErrno(EPERM, "only root changes the owner");
  }
  if ((to_set & pbrpc::SETATTR_GID) != 0 && !caller.privileged &&
      std::find(caller.groups.begin(), caller.groups.end(), posix.group()) == caller.groups.end()) {
    return MdErrno(EPERM, "not a member of the group");
  }
  if ((to_set & pbrpc::SETATTR_IMMUTABLE) != 0 && !caller.privileged) return MdErrno(EPERM, "only root");
  if ((to_set & pbrpc::SETATTR_SIZE) != 0 && (!MdIsRegular(*node) || posix.size() < 0)) {
    return MdErrno(EINVAL, "size of a non-file or negative");
  }
  // Taken before any change, so that the answer can tell whether this caller lost a permission.
  const int before = MdPermitted(*node, caller);
  const int64_t now = MdNowS();
  // The type stays the file's own; only the permission and special bits come from the request. A
  // request with mode 0100600 for a directory thus leaves it a directory.
  if ((to_set & pbrpc::SETATTR_MODE) != 0) file.mode = (file.mode & kMdTypeMask) | (posix.mode() & 07777);
  if ((to_set & pbrpc::SETATTR_UID) != 0) file.owner = posix.owner();
  if ((to_set & pbrpc::SETATTR_GID) != 0) file.group = posix.group();
  if ((to_set & pbrpc::SETATTR_SIZE) != 0) {
    file.size = posix.size();
    // Raised by any explicit size, even a larger or equal one. UpdateFileSize compares epochs, so
    // size reports from before this change no longer apply.
    ++file.truncate_epoch;
    file.mtime_s = now;
  }
  if ((to_set & pbrpc::SETATTR_ATIME) != 0) file.atime_s = posix.atime_s();
  if ((to_set & pbrpc::SETATTR_MTIME) != 0) file.mtime_s = posix.mtime_s();
  if ((to_set & pbrpc::SETATTR_IMMUTABLE) != 0) file.immutable = request.stbuf().system_attrs().immutable();
  // A change of owner or group takes the set-id bits off anything but a
  // directory, as chown does.
  const bool chown = (to_set & (pbrpc::SETATTR_UID | pbrpc::SETATTR_GID)) != 0;
  // Runs after the mode was set: a request that sets mode 06755 together with an owner ends with
  // 0755 on a regular file.
  if (clear_special || (chown && !MdIsDirectory(*node))) MdClearSpecialCapabilities(file);
  // A time given in the request wins; otherwise the ctime moves to now.
  file.ctime_s = (to_set & pbrpc::SETATTR_CTIME) != 0 ? posix.ctime_s() : now;
  pbrpc::SetAttrResponse response;
  *response.mutable_stbuf() = MdStat(*node);
  // True if a bit held before is missing now. Example: from 7 to 5, 7 & ~5 = 2, so the bit was
  // lost; from 4 to 6, 4 & ~6 = 0, so nothing was. The comparison is for this caller alone.
  response.set_permissions_have_narrowed_for_user((before & ~MdPermitted(*node, caller)) != 0);
  return Response::Of(response);
}

Response MetadataService::Access(const pbrpc::AccessRequest& request, MetadataVolumeState& volume,
                                 const MetadataCaller& caller) {
  const MetadataNode* node = MdFind(volume, request.file_or_directory_id());
  if (node == nullptr) return MdErrno(ENOENT, "no such file");
  // The low three bits are the rwx bits as MdAllows takes them. With none of them set the call
  // only tests that the file exists.
  const int wanted = static_cast<int>(request.flags() & 7);
  if (!MdAllows(*node, caller, wanted)) return MdErrno(EACCES, "access denied");
  return Response::Of(pbrpc::AccessResponse());
}

Response MetadataService::ForgetEntry(const pbrpc::ForgetRequest& request, MetadataVolumeState& volume,
                                      const MetadataCaller& /*caller*/) {
  pbrpc::ForgetResponse response;
  for (const int64_t id : request.file_or_directory_id()) {
    const MetadataNode* node = MdFind(volume, id);
    // A name still linked stays: the client forgot a name it no longer
    // holds, not the file.
    if (node == nullptr || !node->links.empty() || id == kMdRootId) continue;
    // The descriptor tells the client where the data of the forgotten file lies. It is built
    // before the node is erased, because it needs the layout and the signature. A file with an
    // external location has no such data to describe.
    if (MdIsRegular(*node) && !node->file.external_location.has_value()) {
      pbrpc::FileStorageDescriptor* descriptor = response.add_file_storage_descriptor();
      *descriptor = MdDescriptor(node->file);
      *descriptor->mutable_access_capability() = CapabilityLocked(volume, *node);
    }
    volume.nodes.erase(id);
    // Remembered so that a later renewal can answer DELETED_FILE, which sets it apart from an id
    // that never existed.
    volume.forgotten.insert(id);
  }
  return Response::Of(response);
}

// ---- Namespace changes -----------------------------------------------------

Response MetadataService::Mkdir(const pbrpc::MkdirRequest& request, MetadataVolumeState& volume,
                                const MetadataCaller& caller) {
  auto [parent, refused] = MdNewEntryParent(volume, request.parent_id(), request.name(), caller);
  if (refused) return *refused;
  // Example: mode 0777 with umask 022 gives 0755. The type is fixed here and not taken from the
  // request. MdNewFile may still add the set-group-ID bit from the parent.
  const int32_t mode = kMdDirectory | (static_cast<int32_t>(request.mode() & ~request.umask()) & 07777);
  MetadataNode& node = MdNewNode(volume, MdNewFile(volume, parent, mode, caller));
  MdAddEntry(*parent, request.parent_id(), request.name(), node);
  pbrpc::MkdirResponse response;
  *response.mutable_stat() = MdStat(node);
  if (volume.settings.report_entry_order) response.set_entry_order(volume.settings.entry_order);
  return Response::Of(response);
}

Response MetadataService::Symlink(const pbrpc::SymlinkRequest& request, MetadataVolumeState& volume,
                                  const MetadataCaller& caller) {
  auto [parent, refused] = MdNewEntryParent(volume, request.parent_id(), request.name(), caller);
  if (refused) return *refused;
  // The mode is always 0777, without a umask, and the size is the length of the target. MdNewFile
  // leaves out the layout, as a link has no data of its own.
  MetadataFile link = MdNewFile(volume, parent, kMdSymlink | 0777, caller);
  link.symlink_target = request.link();
  link.size = static_cast<int64_t>(request.link().size());
  MetadataNode& node = MdNewNode(volume, std::move(link));
  MdAddEntry(*parent, request.parent_id(), request.name(), node);
  pbrpc::SymlinkResponse response;
  response.set_timestamp_s(node.file.ctime_s);
  *response.mutable_stat() = MdStat(node);
  return Response::Of(response);
}

Response MetadataService::CreateSpecialFile(const pbrpc::CreateSpecialFileRequest& request, MetadataVolumeState& volume,
                                            const MetadataCaller& caller) {
  const int32_t type = static_cast<int32_t>(request.mode()) & kMdTypeMask;
  // The POSIX types for character device, block device, FIFO and socket. Regular files,
  // directories and symbolic links are refused, because they have procedures of their own.
  if (type != 0020000 && type != 0060000 && type != 0010000 && type != 0140000) {
    return MdErrno(EINVAL, "no special file type");
  }
  auto [parent, refused] = MdNewEntryParent(volume, request.parent_id(), request.name(), caller);
  if (refused) return *refused;
  MetadataFile special =
      MdNewFile(volume, parent, type | (static_cast<int32_t>(request.mode() & ~request.umask()) & 07777), caller);
  special.rdev = request.rdev();
  MetadataNode& node = MdNewNode(volume, std::move(special));
  MdAddEntry(*parent, request.parent_id(), request.name(), node);
  pbrpc::CreateSpecialFileResponse response;
  *response.mutable_stat() = MdStat(node);
  return Response::Of(response);
}

Response MetadataService::Link(const pbrpc::LinkRequest& request, MetadataVolumeState& volume,
                               const MetadataCaller& caller) {
  MetadataNode* node = MdFind(volume, request.file_or_directory_id());
  if (node == nullptr) return MdErrno(ENOENT, "no such file");
  if (MdIsDirectory(*node)) return MdErrno(EPERM, "hard link to a directory");
  // A file that lost its last name is on its way out, as link(2) has it.
  if (node->links.empty()) return MdErrno(ENOENT, "the file has no name left");
  auto [parent, refused] = MdNewEntryParent(volume, request.new_parent_id(), request.new_name(), caller);
  if (refused) return *refused;
  // A new name changes the inode's link count and so its ctime. It is set first because MdAddEntry
  // gives the same time to the directory.
  node->file.ctime_s = MdNowS();
  MdAddEntry(*parent, request.new_parent_id(), request.new_name(), *node);
  pbrpc::LinkResponse response;
  *response.mutable_stat() = MdStat(*node);
  return Response::Of(response);
}

Response MetadataService::Unlink(const pbrpc::UnlinkRequest& request, MetadataVolumeState& volume,
                                 const MetadataCaller& caller) {
  const MdRemoval removal = MdFindRemoval(volume, request.parent_id(), request.name(), caller, false);
  if (removal.refused) return *removal.refused;
  // Compared after the entry is found and before it is removed, all under one lock, so a refusal
  // leaves the name in place.
  if (auto refused = MdCheckExpectedTimes(removal.node, request.has_expected_atime(), request.expected_atime(),
                                          request.has_expected_ctime(), request.expected_ctime())) {
    return *refused;
  }
  const int64_t id = removal.node->file.file_id;
  const int64_t now = MdRemoveEntry(*removal.parent, request.parent_id(), request.name(), *removal.node);
  if (request.create_metadata_tombstone()) {
    volume.tombstones.push_back({.parent_id = request.parent_id(), .name = request.name(), .file_id = id});
  }
  // Built after the removal, so the link count in the stat is what is left: 0 tells the client
  // that the last name is gone. The node is still there to be read, since only ForgetEntry erases
  // it.
  pbrpc::UnlinkResponse response;
  *response.mutable_stat() = MdStat(*removal.node);
  response.set_timestamp_unlink_s(now);
  return Response::Of(response);
}

Response MetadataService::Rmdir(const pbrpc::RmdirRequest& request, MetadataVolumeState& volume,
                                const MetadataCaller& caller) {
  const MdRemoval removal = MdFindRemoval(volume, request.parent_id(), request.name(), caller, true);
  if (removal.refused) return *removal.refused;
  const int64_t now = MdRemoveEntry(*removal.parent, request.parent_id(), request.name(), *removal.node);
  pbrpc::RmdirResponse response;
  // The directory's node outlives its name until it is forgotten. Meanwhile MdDirectory refuses to
  // look anything up or create anything in it.
  response.set_directory_id(removal.node->file.file_id);
  response.set_timestamp_s(now);
  return Response::Of(response);
}

// Ends in one of three ways: nothing changes because both names are the same file, the source
// becomes a version of the target, or the source moves and may replace the target. In each, the
// refusals come before the first change, so a failed rename leaves the namespace as it was.
Response MetadataService::Rename(const pbrpc::RenameRequest& request, MetadataVolumeState& volume,
                                 const MetadataCaller& caller) {
  auto [source_parent, source_error] = MdDirectory(volume, request.parent_id());
  if (source_error) return *source_error;
  auto [target_parent, target_error] = MdDirectory(volume, request.new_parent_id());
  if (target_error) return *target_error;
  const int64_t id = MdChild(*source_parent, request.name());
  if (id == 0) return MdErrno(ENOENT, "no such entry");
  // MdCheckNewName answers EEXIST for "." and ".."; as the target of a rename they are invalid, so
  // its answer is replaced.
  if (auto refused = MdCheckNewName(request.new_name())) return MdErrno(EINVAL, "invalid target name");
  if (!MdAllows(*source_parent, caller, kMdWrite | kMdExecute) ||
      !MdAllows(*target_parent, caller, kMdWrite | kMdExecute)) {
    return MdErrno(EACCES, "no write permission");
  }
  MetadataNode& node = *MdFind(volume, id);
  if (!MdStickyAllows(*source_parent, node, caller)) return MdErrno(EPERM, "sticky directory");
  // Otherwise the directory would become its own ancestor and be cut off from the root.
  // MdIsAncestor counts a directory as above itself, so moving it directly into itself is refused
  // too.
  if (MdIsDirectory(node) && MdIsAncestor(volume, id, request.new_parent_id())) {
    return MdErrno(EINVAL, "a directory cannot move below itself");
  }
  pbrpc::RenameResponse response;
  const int64_t now = MdNowS();
  const int64_t target_id = MdChild(*target_parent, request.new_name());
  // The same name, or two hard links of one file: the call succeeds and both names stay, as
  // rename(2) has it. No rename time is set in the answer, because nothing happened.
  if (target_id == id) {
    *response.mutable_stat() = MdStat(node);
    return Response::Of(response);
  }
  if (auto refused = MdCheckExpectedTimes(target_id == 0 ? nullptr : MdFind(volume, target_id),
                                          request.has_expected_target_atime(), request.expected_target_atime(),
                                          request.has_expected_target_ctime(), request.expected_target_ctime())) {
    return *refused;
  }
  // A client may ask to leave the target directory's times alone. Within a single directory that
  // has no effect, because it is also the source directory and gets stamped in any case.
  const bool touch_target_parent =
      !request.no_update_target_parent_directory_timestamps() || request.new_parent_id() == request.parent_id();
  if (request.prepend_source_as_version()) {
    if (target_id == 0) return MdErrno(ENOENT, "no target to prepend to");
    MetadataNode& target = *MdFind(volume, target_id);
    if (MdIsDirectory(node) || MdIsDirectory(target)) return MdErrno(EISDIR, "versions of directories");
    // The source loses its name and lives on as a version, newest first: with versions {5, 3},
    // prepending 7 gives {7, 5, 3}. The answer describes the target, which keeps its name and id.
    MdUnlink(*source_parent, request.parent_id(), request.name(), node);
    std::vector<int64_t>& versions = target.file.prepended_versions;
    versions.insert(versions.begin(), id);
    node.file.ctime_s = now;
    target.file.ctime_s = now;
    MdTouchDirectory(*source_parent, now);
    if (touch_target_parent) MdTouchDirectory(*target_parent, now);
    *response.mutable_stat() = MdStat(target);
    response.set_timestamp_rename_s(now);
    return Response::Of(response);
  }
  if (target_id != 0) {
    MetadataNode& target = *MdFind(volume, target_id);
    if (request.fail_if_target_exists()) return MdErrno(EEXIST, "target exists");
    if (!MdStickyAllows(*target_parent, target, caller)) return MdErrno(EPERM, "sticky directory");
    if (MdIsDirectory(node) && !MdIsDirectory(target)) return MdErrno(ENOTDIR, "target is no directory");
    if (!MdIsDirectory(node) && MdIsDirectory(target)) return MdErrno(EISDIR, "target is a directory");
    if (MdIsDirectory(target) && !target.entries->empty()) return MdErrno(ENOTEMPTY, "target not empty");
    // The target has to go first, because MdLink does not replace an existing entry.
    MdUnlink(*target_parent, request.new_parent_id(), request.new_name(), target);
    target.file.ctime_s = now;
    if (request.create_metadata_tombstone_for_target()) {
      volume.tombstones.push_back(
          {.parent_id = request.new_parent_id(), .name = request.new_name(), .file_id = target_id});
    }
    // Set only when the replaced file has no other name left; the client may then forget it. With
    // another hard link the file lives on and just its stat is returned.
    if (target.links.empty()) response.set_target_file_id_to_forget(target_id);
    *response.mutable_target_stat_after_rename() = MdStat(target);
  }
  // Unlinking and linking also carry the subdirectory counts over: a directory moved from one
  // parent to another lowers the first and raises the second.
  MdUnlink(*source_parent, request.parent_id(), request.name(), node);
  MdLink(*target_parent, request.new_parent_id(), request.new_name(), node, id);
  node.file.ctime_s = now;
  MdTouchDirectory(*source_parent, now);
  if (touch_target_parent) MdTouchDirectory(*target_parent, now);
  *response.mutable_stat() = MdStat(node);
  response.set_timestamp_rename_s(now);
  return Response::Of(response);
}

// ---- Open and listing ------------------------------------------------------

Response MetadataService::CreateOrOpen(const pbrpc::CreateOrOpenRequest& request, MetadataVolumeState& volume,
                                       const MetadataCaller& caller) {
  const uint32_t flags = request.flags();
  // The low two bits: 0 reads, 1 writes, and other values do both.
  const uint32_t access = flags & 3;
  MetadataNode* node = nullptr;
  bool created = false;
  // Opening by id leaves out the parent directory and its search permission, and also works for a
  // file that lost its last name.
  if (request.open_file_id() > 0) {
    node = MdFind(volume, request.open_file_id());
    if (node == nullptr) return MdErrno(ENOENT, "no such file");
  } else {
    auto [parent, error] = MdDirectory(volume, request.parent_id());
    if (error) return *error;
    if (!MdAllows(*parent, caller, kMdExecute)) return MdErrno(EACCES, "no search permission");
    const int64_t id = MdChild(*parent, request.file_name());
    if (id != 0) {
      // Exclusive has a meaning only together with create. On its own the flag is ignored and the
      // existing file is opened.
      if ((flags & kMdOpenCreate) != 0 && (flags & kMdOpenExclusive) != 0) return MdErrno(EEXIST, "exists");
      node = MdFind(volume, id);
    } else {
      if ((flags & kMdOpenCreate) == 0) return MdErrno(ENOENT, "no such file");
      if (auto refused = MdCheckNewName(request.file_name())) return *refused;
      if (!MdAllows(*parent, caller, kMdWrite | kMdExecute)) return MdErrno(EACCES, "no write permission");
      const int32_t mode = kMdRegular | (static_cast<int32_t>(request.mode() & ~request.umask()) & 07777);
      node = &MdNewNode(volume, MdNewFile(volume, parent, mode, caller));
      // These two lines do the same as MdAddEntry: link the file and give its creation time to the
      // directory.
      MdLink(*parent, request.parent_id(), request.file_name(), *node, node->file.file_id);
      MdTouchDirectory(*parent, node->file.ctime_s);
      created = true;
    }
  }
  // Confirming a freeze replaces the rest of the open: the answer describes the overlay, so the
  // truncation and time updates below do not apply.
  if (request.confirm_freeze_and_create_overlay() && request.open_file_id() > 0) {
    return ConfirmFreezeLocked(volume, *node);
  }
  if (MdIsDirectory(*node) && (access != 0 || (flags & kMdOpenCreate) != 0)) {
    return MdErrno(EISDIR, "is a directory");
  }
  // Truncation needs write access; with a read-only open the flag is ignored.
  const bool truncate = (flags & kMdOpenTruncate) != 0 && access != 0;
  // The creator gets the access asked for whatever the new mode allows, as with open(2): creating
  // a file with mode 0400 for writing works once, in this call.
  if (!created) {
    const int wanted = (access == 0 ? kMdRead : access == 1 ? kMdWrite : kMdRead | kMdWrite);
    if (!MdAllows(*node, caller, wanted)) return MdErrno(EACCES, "permission denied");
    if (node->file.immutable && access != 0) return MdErrno(EPERM, "immutable file");
  }
  const int64_t now = MdNowS();
  // The raised epoch marks sizes reported from before the truncation as outdated. A file made by
  // this call is empty already and keeps its first epoch.
  if (truncate && !created && MdIsRegular(*node)) {
    ++node->file.truncate_epoch;
    node->file.size = 0;
    node->file.mtime_s = node->file.ctime_s = now;
  }
  // The kernel's request to clear them comes with a truncating open by
  // another user; the open's write permission suffices.
  if (request.clear_special_capabilities() && access != 0 && MdClearSpecialCapabilities(node->file)) {
    node->file.ctime_s = now;
  }
  if (!request.no_atime_update()) node->file.atime_s = now;
  // Comes after the changes above, so the stat shows them. An open for reading gets a capability
  // narrowed to read-only.
  pbrpc::openResponse response = OpenResponseLocked(volume, *node, access == 0);
  if (request.no_encryption_keys()) MdDropSegmentKeys(response);
  // Present on any open that asked to create, including with the value false, so the client can
  // tell a new file from one that was there.
  if ((flags & kMdOpenCreate) != 0 || created) response.set_file_was_created(created);
  if (truncate) response.set_issued_truncate_epoch(node->file.truncate_epoch);
  return Response::Of(response);
}

// Makes the writable file that takes over from a frozen one; the caller holds mutex_. Under
// kSameFileId no node is made and the frozen file itself comes back, so callers must be ready for
// both references to be the same.
MetadataNode& MetadataService::AddOverlayLocked(MetadataVolumeState& volume, MetadataNode& frozen) {
  if (frozen.file.overlay_answer == MetadataFile::OverlayAnswer::kSameFileId) return frozen;
  // The new overlay starts empty over the frozen file: reads below the
  // frozen size go through to it.
  MetadataFile overlay = frozen.file;
  // Zero makes MdNewNode choose a new id; the copied one would replace the frozen file. The
  // overlay gets no link: it is reached by the id in the answer, although its record still shows
  // the copied name and parent.
  overlay.file_id = 0;
  overlay.access_mode = pbrpc::FileAccessCapability::READ_WRITE;
  overlay.read_through_limit = frozen.file.size;
  // The copy would otherwise inherit the frozen file's setting, and a later freeze of the overlay
  // would answer in that way too.
  overlay.overlay_answer = MetadataFile::OverlayAnswer::kNewOverlay;
  // The newest underlay comes first: freezing file 9, which lies over 4, gives the overlay the
  // underlays {9, 4}.
  overlay.underlays.insert(overlay.underlays.begin(), frozen.file.file_id);
  // Set after the overlay was copied, and for the frozen file alone. Capabilities issued for it
  // from now on carry this mode, which Ftruncate refuses.
  frozen.file.access_mode = pbrpc::FileAccessCapability::READ_ONLY_FROZEN;
  return MdNewNode(volume, std::move(overlay));
}

pbrpc::openResponse MetadataService::OverlayOpenResponseLocked(const MetadataVolumeState& volume,
                                                               const MetadataNode& frozen,
                                                               const MetadataNode& overlay) const {
  pbrpc::openResponse response = OpenResponseLocked(volume, overlay);
  // Read from the frozen file, because the overlay's own setting was reset when it was made.
  if (frozen.file.overlay_answer == MetadataFile::OverlayAnswer::kWithoutUnderlays) {
    response.clear_underlay_file_storage_descriptor();
    response.clear_underlay_stat();
  }
  return response;
}

Response MetadataService::ConfirmFreezeLocked(MetadataVolumeState& volume, MetadataNode& frozen) {
  if (!MdIsRegular(frozen)) return MdErrno(EINVAL, "not a regular file");
  MetadataNode& overlay = AddOverlayLocked(volume, frozen);
  return Response::Of(OverlayOpenResponseLocked(volume, frozen, overlay));
}

Response MetadataService::Readdir(const pbrpc::ReaddirRequest& request, MetadataVolumeState& volume,
                                  const MetadataCaller& caller) {
  const int64_t directory_id = request.directory_id();
  auto [directory, error] = MdDirectory(volume, directory_id);
  if (error) return *error;
  if (!MdAllows(*directory, caller, kMdRead)) return MdErrno(EACCES, "no read permission");
  const uint32_t limit = request.limit_directory_entries_count();
  // A page of nothing would return a cursor for the place where it started, and a client that
  // follows cursors would never get on.
  if (limit == 0) return MdErrno(EINVAL, "a page of no entries");
  // Where the page starts: 0 "..", 1 ".", 2 the names from `next` on.  The
  // listing order is the client's directory-name order, in which ".." comes
  // before "." and both before every other name: a client keeps the pages it
  // is sent as runs of that order and searches them, so a listing that put
  // "." first would hide ".." from it.
  int position = 0;
  auto next = directory->entries->begin();
  const std::string& cursor = request.iteration_cursor();
  if (!cursor.empty()) {
    // Eight bytes are the id alone; a cursor also has to name where to go on.
    if (cursor.size() <= 8) return MdErrno(EINVAL, "cursor too short");
    uint64_t cursor_id = 0;
    // Reads the bytes back with the highest first. The cast to unsigned char keeps bytes from 0x80
    // up from being extended with sign bits, which would spoil the rest of the id.
    for (int i = 0; i < 8; ++i) cursor_id = (cursor_id << 8) | static_cast<unsigned char>(cursor[i]);
    if (static_cast<int64_t>(cursor_id) != directory_id) return MdErrno(EINVAL, "cursor of another directory");
    const std::string name = cursor.substr(8);
    if (name == "..") {
      position = 0;
    } else if (name == ".") {
      position = 1;
    } else {
      position = 2;
      // The named entry may have been removed since the last page. lower_bound then finds the next
      // one in order, so the listing goes on without a gap or a repeat.
      next = directory->entries->lower_bound(name);
    }
  }
  pbrpc::ReaddirResponse response;
  const int64_t parent_id = directory_id == kMdRootId ? kMdRootId : directory->links.front().first;
  auto add = [&](const std::string& name, const MetadataNode& node) {
    pbrpc::DirectoryEntry* entry = response.add_entries();
    entry->set_name(name);
    if (!request.names_only()) *entry->mutable_stbuf() = MdStat(node, &request.stat_filter());
  };
  uint32_t added = 0;
  // Only the start of the listing is handled here. The page holds the whole directory regardless
  // of the limit, so the cursor it returns is empty and no second page is asked for.
  if (directory_id == volume.snapshot_directory_id && cursor.empty()) {
    // The snapshot directory lists its snapshots after ".." and ".", each
    // the root of its frozen copy, in one page.
    add("..", *MdFind(volume, parent_id));
    add(".", *directory);
    for (const auto& [name, version] : volume.snapshot_names) {
      pbrpc::DirectoryEntry* entry = response.add_entries();
      entry->set_name(name);
      entry->set_snapshot_version(version);
      if (!request.names_only()) *entry->mutable_stbuf() = MdSnapshotRootStat(volume, version, &request.stat_filter());
    }
    response.set_iteration_cursor("");
    if (volume.settings.report_entry_order) response.set_entry_order(volume.settings.entry_order);
    return Response::Of(response);
  }
  // Example: a limit of 3 and the names "a" and "b" give "..", "." and "a" with a cursor for "b";
  // the second page holds "b" and an empty cursor. ".." and "." count towards the limit like other
  // entries.
  while (added < limit) {
    if (position == 0) {
      add("..", *MdFind(volume, parent_id));
      position = 1;
    } else if (position == 1) {
      add(".", *directory);
      position = 2;
      next = directory->entries->begin();
    } else {
      if (next == directory->entries->end()) break;
      add(next->first, *MdFind(volume, next->second));
      ++next;
    }
    ++added;
  }
  std::string continue_at;
  if (position == 0) {
    continue_at = MetadataReaddirCursor(directory_id, "..");
  } else if (position == 1) {
    continue_at = MetadataReaddirCursor(directory_id, ".");
  } else if (next != directory->entries->end()) {
    // Names the first entry that was not sent. At the end of the directory the cursor stays empty,
    // which tells the client that the listing is complete, even if the last page was exactly full.
    continue_at = MetadataReaddirCursor(directory_id, next->first);
  }
  response.set_iteration_cursor(continue_at);
  if (volume.settings.report_entry_order) response.set_entry_order(volume.settings.entry_order);
  return Response::Of(response);
}

Response MetadataService::Readlink(const pbrpc::ReadlinkRequest& request, MetadataVolumeState& volume,
                                   const MetadataCaller& /*caller*/) {
  const MetadataNode* node = MdFind(volume, request.file_or_directory_id());
  if (node == nullptr) return MdErrno(ENOENT, "no such file");
  if ((node->file.mode & kMdTypeMask) != kMdSymlink) return MdErrno(EINVAL, "not a symbolic link");
  pbrpc::ReadlinkResponse response;
  // The target is returned as it was stored. Nothing here resolves it or checks that it exists.
  response.set_link_target_path(node->file.symlink_target);
  return Response::Of(response);
}

// ---- Extended attributes and ACLs ------------------------------------------

Response MetadataService::SetXattr(const pbrpc::SetXattrRequest& request, MetadataVolumeState& volume,
                                   const MetadataCaller& caller) {
  // Goes through the batch procedure, so permissions, flags and times follow the same rules for
  // one attribute as for several.
  pbrpc::SetXattrsRequest batch = MdOneItemBatch(request, static_cast<int32_t>(request.flags()));
  // An unset value is the empty value, not a removal.
  batch.mutable_key_value(0)->set_value(request.value());
  return SetXattrs(batch, volume, caller);
}

Response MetadataService::SetXattrs(const pbrpc::SetXattrsRequest& request, MetadataVolumeState& volume,
                                    const MetadataCaller& caller) {
  MetadataNode* node = MdFind(volume, request.file_or_directory_id());
  if (node == nullptr) return MdErrno(ENOENT, "no such file");
  if (!MdOwns(*node, caller) && !MdAllows(*node, caller, kMdWrite)) return MdErrno(EACCES, "no write permission");
  if (node->file.immutable) return MdErrno(EPERM, "immutable file");
  // All items are checked before any is applied: a refused batch changes
  // nothing.
  std::map<std::string, std::string> xattrs = node->file.xattrs;
  // Items apply to the copy in the order they are sent, and later ones see the effect of earlier
  // ones: one batch can create an attribute and then replace it.
  for (const pbrpc::XattrKeyValue& item : request.key_value()) {
    if (item.name().empty()) return MdErrno(EINVAL, "empty attribute name");
    const bool exists = xattrs.contains(item.name());
    // An item without a value removes the attribute, and its flags are not looked at. An empty
    // value is a value and is stored.
    if (!item.has_value()) {
      if (!exists) return MdErrno(ENODATA, "no attribute " + item.name());
      xattrs.erase(item.name());
      continue;
    }
    if ((item.flags() & pbrpc::XATTR_FLAGS_CREATE) != 0 && exists) return MdErrno(EEXIST, "attribute exists");
    if ((item.flags() & pbrpc::XATTR_FLAGS_REPLACE) != 0 && !exists) return MdErrno(ENODATA, "no attribute");
    xattrs[item.name()] = item.value();
  }
  // Reached only when each item passed. Until here the file's own attributes were untouched, so
  // the returns above need no undoing.
  node->file.xattrs = std::move(xattrs);
  node->file.ctime_s = MdNowS();
  pbrpc::SetXattrResponse response;
  response.set_new_ctime_s(node->file.ctime_s);
  return Response::Of(response);
}

Response MetadataService::GetXattr(const pbrpc::GetXattrRequest& request, MetadataVolumeState& volume,
                                   const MetadataCaller& caller) {
  const MetadataNode* node = MdFind(volume, request.file_or_directory_id());
  if (node == nullptr) return MdErrno(ENOENT, "no such file");
  // The owner may read the attributes even when the mode denies reading the file. Others need the
  // read bit.
  if (!MdOwns(*node, caller) && !MdAllows(*node, caller, kMdRead)) return MdErrno(EACCES, "no read permission");
  const auto found = node->file.xattrs.find(request.name());
  if (found == node->file.xattrs.end()) return MdErrno(ENODATA, "no attribute " + request.name());
  pbrpc::GetXattrResponse response;
  response.set_value(found->second);
  return Response::Of(response);
}

Response MetadataService::ListXattr(const pbrpc::ListXattrRequest& request, MetadataVolumeState& volume,
                                    const MetadataCaller& caller) {
  const MetadataNode* node = MdFind(volume, request.file_or_directory_id());
  if (node == nullptr) return MdErrno(ENOENT, "no such file");
  if (!MdOwns(*node, caller) && !MdAllows(*node, caller, kMdRead)) return MdErrno(EACCES, "no read permission");
  pbrpc::ListXattrResponse response;
  for (const auto& [name, value] : node->file.xattrs) {
    pbrpc::XAttr* xattr = response.add_xattrs();
    xattr->set_name(name);
    if (!request.names_only()) xattr->set_value(value);
  }
  return Response::Of(response);
}

Response MetadataService::RemoveXattr(const pbrpc::RemoveXattrRequest& request, MetadataVolumeState& volume,
                                      const MetadataCaller& caller) {
  // An item without a value removes the attribute.
  Response answer = SetXattrs(MdOneItemBatch(request, 0), volume, caller);
  if (answer.error.has_value()) return answer;
  // SetXattrs returns its response already serialized. It is parsed again to carry the new ctime
  // over into the type this procedure answers with.
  pbrpc::SetXattrResponse set;
  set.ParseFromString(answer.message);
  pbrpc::RemoveXattrResponse response;
  response.set_new_ctime_s(set.new_ctime_s());
  return Response::Of(response);
}

Response MetadataService::SetAcl(const pbrpc::SetAclRequest& request, MetadataVolumeState& volume,
                                 const MetadataCaller& caller) {
  MetadataNode* node = MdFind(volume, request.file_or_directory_id());
  if (node == nullptr) return MdErrno(ENOENT, "no such file");
  if (!MdOwns(*node, caller)) return MdErrno(EPERM, "not the owner");
  // Stored and returned, but not consulted: MdPermitted decides by the mode alone, so an ACL set
  // here does not change what a caller may do.
  node->file.acl = request.acl();
  node->file.ctime_s = MdNowS();
  return Response::Of(pbrpc::SetAclResponse());
}

Response MetadataService::GetAcl(const pbrpc::GetAclRequest& request, MetadataVolumeState& volume,
                                 const MetadataCaller& /*caller*/) {
  const MetadataNode* node = MdFind(volume, request.file_or_directory_id());
  if (node == nullptr) return MdErrno(ENOENT, "no such file");
  // The ACL travels inside the stat. No filter is passed, so it cannot have been left out.
  pbrpc::GetAclResponse response;
  *response.mutable_stat() = MdStat(*node);
  return Response::Of(response);
}

// ---- Open files: capabilities, sizes, segments, renewals -------------------

MetadataCapabilityCheck MetadataService::CheckCapability(const pbrpc::FileAccessCapability& capability,
                                                         bool check_expiry) {
  // The caller holds mutex_ and keeps it while it uses the pointers in the result. The steps
  // narrow down: id, volume, file, signature. Each failure returns the errno answer together with
  // the reason a renewal reports.
  MetadataCapabilityCheck check;
  const auto split = MdSplitGlobalId(capability.global_file_id());
  if (!split) {
    check.permanent = pbrpc::INVALID_GLOBAL_FILE_ID;
    check.error = MdErrno(EINVAL, "invalid global file id " + capability.global_file_id());
    return check;
  }
  check.volume = FindVolume(split->first);
  if (check.volume == nullptr) {
    check.permanent = pbrpc::INVALID_GLOBAL_FILE_ID;
    check.error = MdVolumeGone(split->first);
    return check;
  }
  check.node = MdFind(*check.volume, split->second);
  if (check.node == nullptr) {
    // A forgotten file is gone for good and is reported as deleted. An id this volume never forgot
    // counts as invalid.
    check.permanent = check.volume->forgotten.contains(split->second) ? pbrpc::DELETED_FILE
                                                                      : pbrpc::INVALID_GLOBAL_FILE_ID;
    check.error = MdErrno(ENOENT, "no such file " + capability.global_file_id());
    return check;
  }
  // Computed from the fields of the capability the client sent, not from the file's present state.
  // A capability therefore stays valid when the file's layout changes, and fails when its mode or
  // expiry was altered.
  const std::string expected = check.node->file.signature.empty()
                                    ? MdSign(check.volume->capability_key, capability)
                                    : check.node->file.signature;
  // Expiry is tested when the caller asks for it, which renewals do. An expired capability then
  // reports the same permanent error as one with a wrong signature.
  if (capability.signature() != expected ||
      (check_expiry && capability.global_expiration_timestamp_ms() < GetGlobalTimeMs())) {
    check.permanent = pbrpc::INVALID_SIGNATURE;
    check.error = MdErrno(EACCES, "invalid capability of " + capability.global_file_id());
  }
  return check;
}

Response MetadataService::Ftruncate(const pbrpc::FTruncateRequest& request, const MetadataCaller& /*caller*/) {
  MetadataCapabilityCheck check = CheckCapability(request.access_capability(), false);
  if (check.error) return *check.error;
  const auto mode = request.access_capability().access_mode();
  // The mode in the capability decides, not the file's mode or the calling user: permission was
  // checked when the file was opened. The mode can be relied on because the signature covers it.
  if (mode == pbrpc::FileAccessCapability::READ_ONLY || mode == pbrpc::FileAccessCapability::READ_ONLY_FROZEN) {
    return MdErrno(EACCES, "read-only capability");
  }
  if (!MdIsRegular(*check.node)) return MdErrno(EINVAL, "not a regular file");
  if (request.new_file_size() < 0) return MdErrno(EINVAL, "negative size");
  // A confirmed freeze truncates the overlay made over the frozen file.
  const bool confirm = request.confirm_freeze_and_create_overlay();
  // Either the file itself or its new overlay. Both references point into the node map, and adding
  // the overlay does not move the frozen node.
  MetadataNode& target = confirm ? AddOverlayLocked(*check.volume, *check.node) : *check.node;
  MetadataFile& file = target.file;
  // The faulty answer that names the frozen file as its own overlay
  // (kSameFileId) leaves that file as it was: a frozen file never changes,
  // and its data, frozen at the storage services before the confirmation,
  // keeps the size and epoch recorded here.
  const bool frozen_itself = confirm && &target == check.node;
  if (!frozen_itself) {
    if (request.clear_special_capabilities()) MdClearSpecialCapabilities(file);
    // Raised by any truncation, including one that makes the file longer, so size reports that
    // carry the older epoch are ignored afterwards.
    ++file.truncate_epoch;
    file.size = request.new_file_size();
    // A file never presents a size below its read-through limit: what lay
    // past the new end in the underlays is gone for the overlay too.
    if (file.read_through_limit.has_value()) file.read_through_limit = std::min(*file.read_through_limit, file.size);
    file.mtime_s = file.ctime_s = MdNowS();
  }
  pbrpc::FTruncateResponse response;
  response.set_truncate_epoch(file.truncate_epoch);
  // Built last, so the stat in it already has the new size and epoch.
  if (confirm) *response.mutable_open_response() = OverlayOpenResponseLocked(*check.volume, *check.node, target);
  return Response::Of(response);
}

Response MetadataService::UpdateFileSize(const pbrpc::UpdateFileSizeRequest& request,
                                         const MetadataCaller& /*caller*/) {
  MetadataCapabilityCheck check = CheckCapability(request.access_capability(), false);
  if (check.error) return *check.error;
  MetadataFile& file = check.node->file;
  const auto& record = request.file_size_record();
  // A size of a newer epoch supersedes; within one epoch only a larger size.
  if (record.has_logical_size_in_bytes() && record.has_truncate_epoch() &&
      (record.truncate_epoch() > file.truncate_epoch ||
       (record.truncate_epoch() == file.truncate_epoch && record.logical_size_in_bytes() > file.size))) {
    // Example: for a file at epoch 2 with size 100, the report (epoch 2, size 80) is ignored and
    // (2, 150) is taken. (3, 0) is taken although it is smaller, and (1, 500) is ignored as older
    // than the last truncation.
    file.size = record.logical_size_in_bytes();
    file.truncate_epoch = record.truncate_epoch();
  }
  // A write moves mtime and ctime alike (the client's clock gives both).
  if (request.has_new_mtime_s()) {
    file.mtime_s = request.new_mtime_s();
    // max keeps the ctime from going back when a report arrives late. The mtime takes the reported
    // value either way.
    file.ctime_s = std::max(file.ctime_s, file.mtime_s);
  }
  pbrpc::UpdateFileSizeResponse response;
  // The mtime in force, whether or not this request changed it.
  response.set_new_mtime_s(file.mtime_s);
  if (file.read_through_limit.has_value()) response.set_read_through_limit(*file.read_through_limit);
  return Response::Of(response);
}

Response MetadataService::GetOrCreateSegment(const pbrpc::GetOrCreateSegmentRequest& request,
                                             const MetadataCaller& /*caller*/) {
  MetadataCapabilityCheck check = CheckCapability(request.access_capability(), false);
  if (check.error) return *check.error;
  pbrpc::FileLayout& layout = check.node->file.layout;
  // Without an offset nothing is made: the call just returns the present layout with a fresh
  // capability.
  if (request.has_offset()) {
    if (request.offset() < 0) return MdErrno(EINVAL, "negative offset");
    if (layout.segment_size() == 0) return MdErrno(EINVAL, "the file has no layout");
    // Only the segment that covers the offset is made, like the one before
    // it and on its grid: a write far out makes one segment, not all those
    // up to it (the layout may have gaps, which later writes fill).
    const int64_t offset = request.offset();
    // Finds the last segment that starts at or before the offset. The segments are kept in
    // ascending order, which the insertion below preserves.
    int before = -1;
    for (int i = 0; i < layout.segment_size(); ++i) {
      if (layout.segment(i).start_offset() <= offset) before = i;
    }
    if (before < 0) return MdErrno(EINVAL, "no segment before the offset");
    const pbrpc::Segment& previous = layout.segment(before);
    const int64_t length = previous.length();
    if (length <= 0) return MdErrno(EINVAL, "segment without length");
    // Within the length of that segment the offset is covered already, so the layout and its
    // version stay as they are. Repeating a call is therefore harmless.
    if (offset - previous.start_offset() >= length) {
      // Rounds down to the grid of the previous segment. Example: a start of 0, a length of 100
      // and an offset of 250 give 0 + 250 / 100 * 100 = 200. The new segment covers 200 to 299,
      // and 100 to 199 stays a gap.
      const int64_t start = previous.start_offset() + (offset - previous.start_offset()) / length * length;
      // The wire has no EFBIG.
      if (start > std::numeric_limits<int64_t>::max() - length) return MdErrno(EINVAL, "offset beyond the largest file");
      // The next segment may not lie on the same grid, and then there is no room for a full one.
      // The sum cannot overflow, because the check above made sure that start + length fits.
      if (before + 1 < layout.segment_size() && layout.segment(before + 1).start_offset() < start + length) {
        return MdErrno(EINVAL, "the new segment would overlap the next");
      }
      // Copies the stripes as well, so the new segment lies on the same devices as the one before
      // it. An encrypted file gets a key of its own for it below.
      pbrpc::Segment made = previous;
      made.set_start_offset(start);
      if (check.node->file.encryption_context.has_value()) {
        *made.mutable_encryption_key() = MdSegmentKey(*check.node->file.encryption_context);
      }
      *layout.add_segment() = std::move(made);
      // The new segment was added at the end and is swapped down to its place after the previous
      // one: the starts 0, 300, 100 become 0, 100, 300.
      for (int i = layout.segment_size() - 1; i > before + 1; --i) layout.mutable_segment()->SwapElements(i, i - 1);
      // Raised only when a segment was added. The capability below is built afterwards, so the
      // layout version it carries matches the layout in the same answer.
      layout.set_version(layout.version() + 1);
    }
  }
  pbrpc::GetOrCreateSegmentResponse response;
  *response.mutable_file_layout() = layout;
  *response.mutable_access_capability() =
      CapabilityLocked(*check.volume, *check.node,
                       request.access_capability().access_mode() == pbrpc::FileAccessCapability::READ_ONLY);
  return Response::Of(response);
}

Response MetadataService::GetFileSizeAndTruncateEpoch(const pbrpc::GetFileSizeAndTruncateEpochRequest& request,
                                                      const MetadataCaller& /*caller*/) {
  MetadataCapabilityCheck check = CheckCapability(request.access_capability(), false);
  if (check.error) return *check.error;
  pbrpc::GetFileSizeAndTruncateEpochResponse response;
  // Size and epoch belong together: a client can judge a size only by the epoch it was valid in.
  // Both are read under one lock.
  response.set_file_size(check.node->file.size);
  response.set_truncate_epoch(check.node->file.truncate_epoch);
  return Response::Of(response);
}

// The volume of a renewal batch that this service no longer holds, if any:
// the call then fails as a whole with ENTITY_NOT_FOUND, which tells the
// client that the files are gone with their volume.
std::optional<std::string> MetadataService::GoneVolumeOf(const std::vector<std::string>& global_file_ids) const {
  for (const std::string& global_id : global_file_ids) {
    const auto split = MdSplitGlobalId(global_id);
    // Ids that do not split are passed over. They do not fail the whole call; each gets its own
    // error in the renewal.
    if (split && FindVolume(split->first) == nullptr) return split->first;
  }
  return std::nullopt;
}

Response MetadataService::RenewCredentials(const pbrpc::RenewMultipleCredentialsRequest& request,
                                           const MetadataCaller& /*caller*/) {
  std::vector<std::string> ids;
  for (const pbrpc::FileAccessCapability& capability : request.file_access_capability()) {
    ids.push_back(capability.global_file_id());
  }
  // Tested before any renewal is made, so the call either fails as a whole or answers for each
  // capability.
  if (const auto gone = GoneVolumeOf(ids)) return MdVolumeGone(*gone);
  pbrpc::RenewMultipleCredentialsResponse response;
  for (const pbrpc::FileAccessCapability& capability : request.file_access_capability()) {
    // One result per capability, in the order of the request. A capability that cannot be renewed
    // carries its reason in its own entry and does not spoil the others.
    pbrpc::RenewedCredentials* renewed = response.add_renewed_credentials();
    renewed->set_file_id(capability.global_file_id());
    // Unlike the other procedures this one tests the expiry, so a client has to renew before the
    // capability runs out.
    MetadataCapabilityCheck check = CheckCapability(capability, true);
    if (check.permanent) {
      renewed->set_permanent_error(*check.permanent);
      continue;
    }
    // A renewal allows what the renewed capability allowed.
    *renewed->mutable_file_access_capability() = CapabilityLocked(
        *check.volume, *check.node, capability.access_mode() == pbrpc::FileAccessCapability::READ_ONLY);
    *renewed->mutable_file_layout() = check.node->file.layout;
  }
  return Response::Of(response);
}

Response MetadataService::RenewExternalUrls(const pbrpc::RenewMultipleExternalUrlsRequest& request,
                                            const MetadataCaller& /*caller*/) {
  std::vector<std::string> ids;
  for (const pbrpc::CurrentExternalUrl& current : request.current_external_url()) {
    ids.push_back(current.global_file_id());
  }
  if (const auto gone = GoneVolumeOf(ids)) return MdVolumeGone(*gone);
  pbrpc::RenewMultipleExternalUrlsResponse response;
  for (const pbrpc::CurrentExternalUrl& current : request.current_external_url()) {
    pbrpc::RenewedExternalUrl* renewed = response.add_external_url();
    renewed->set_global_file_id(current.global_file_id());
    const auto split = MdSplitGlobalId(current.global_file_id());
    MetadataVolumeState* volume = split ? FindVolume(split->first) : nullptr;
    MetadataNode* node = volume != nullptr ? MdFind(*volume, split->second) : nullptr;
    // Covers an id that does not split and a file that is missing. Only a file known to have been
    // forgotten is reported as deleted.
    if (node == nullptr) {
      renewed->set_permanent_error(volume != nullptr && volume->forgotten.contains(split->second)
                                       ? pbrpc::DELETED_FILE
                                       : pbrpc::INVALID_GLOBAL_FILE_ID);
      continue;
    }
    if (!node->file.external_location.has_value()) {
      // The file exists but its data is not at an external location, so there is no URL to renew.
      renewed->set_permanent_error(pbrpc::INVALID_FILE_STATE);
      continue;
    }
    pbrpc::openResponse_ExternalLocation& location = *node->file.external_location;
    // Written into the file's own record, so later opens show the new expiry too. The URL itself
    // stays the same; a renewal only moves its end to one hour from now.
    location.set_expiration_timestamp_ms(GetGlobalTimeMs() + kMdExternalUrlLifetimeMs);
    renewed->set_url(location.object_url());
    renewed->set_expiration_timestamp_ms(location.expiration_timestamp_ms());
  }
  return Response::Of(response);
}

Response MetadataService::GetEffectiveConfiguration(const mrc::GetEffectiveVolumeConfigurationRequest& request, MetadataVolumeState& volume,
                                                    const MetadataCaller& /*caller*/) {
  // Answers with what is stored for the volume: the defaults filled in when it was added, or what
  // SetVolumeConfiguration put there since. A change shows in the next answer, without any notice
  // to clients.
  mrc::GetEffectiveVolumeConfigurationResponse response;
  *response.mutable_configuration() = volume.settings.configuration;
  return Response::Of(response);
}

}  // namespace velmora::testcluster

// The metadata service double through the client's own channel and the
// generated stubs: the namespace and its rules, open and truncate, readdir
// order and cursor, extended attributes, ACLs and permissions, the file-level
// procedures and renewals, the volume configuration and the volume registry,
// injected faults and call records.
#include "tests/cluster/metadata_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "metadata/MRCHIGHLEVEL.stub.h"
#include "metadata/MRCLOWLEVEL.stub.h"
#include "metadata/MRCMANAGEMENT.pb.h"
#include "metadata/MRCMANAGEMENT.stub.h"
#include "net/global_buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "registry/DIRVOLUMES.stub.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_control.h"
#include "tests/cluster/demo_tree.h"
#include "tests/cluster/registry_services.h"
#include "tests/cluster/storage_service.h"
#include "tests/cluster/test_channel.h"

namespace velmora::testcluster {
namespace {

// Single bits that combine with |, so a create that must not find the name is 256 | 1024 | 2 =
// 1282. The low two bits are the access mode: 0 for reading, 1 for writing, 2 for both, which is
// why flags without one of these three values (a bare kMdTestCreate, say) ask for reading.
constexpr uint32_t kMdTestCreate = 256;
constexpr uint32_t kMdTestTruncate = 512;
constexpr uint32_t kMdTestExclusive = 1024;
constexpr uint32_t kMdTestReadWrite = 2;

// The order of the groups matters. A new file or directory gets the first one, as alice's do with
// "staff" and bob's with "users", while a permission check also matches the later ones: bob with
// {"users", "staff"} may read a 0640 file of group staff.
pbrpc::UserCredentials MdUser(const std::string& name, std::vector<std::string> groups) {
  pbrpc::UserCredentials credentials;
  credentials.set_username(name);
  for (const std::string& group : groups) credentials.add_groups(group);
  return credentials;
}

// What a failed call reported: the errno of an ERRNO answer, else the error
// type.
struct MdOutcome {
  // Set after the call has returned, so a throw leaves it false.
  bool ok = false;
  // Stays 0 for a success. A test that compares it with an errno therefore also fails when the
  // call it expected to be refused went through.
  int posix_errno = 0;
  // Stays 0 when the failure came as a PosixErrorException, which carries an errno and no type.
  // Checks on the type fit the failures that are not file system errors, such as an unknown volume
  // or a lost connection.
  int error_type = 0;
};

// The cursor form written out by hand: 8 big-endian bytes of the id, then
// the name.
std::string MdHandCursor(int64_t id, const std::string& name) {
  // Spelled out here instead of calling MetadataReaddirCursor(), so that the tests compare the
  // service with an independent encoding. For id 7 and name "b" the loop appends seven zero bytes
  // and 0x07, then "b" follows: 9 bytes with no separator or terminator.
  std::string bytes;
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((id >> shift) & 0xff));
  return bytes + name;
}

// Gives every test a service with one volume that holds the root (id 1) and a striped file (id 7),
// and wraps the remote calls in helpers that fill in a request, send it through a stub and return
// the reply. A refused call leaves a helper as an exception; tests that expect one wrap the helper
// in Outcome(). Calls without credentials act as root, so tests about permissions pass a user.
// State is changed either by a remote call or straight on `mds_`, and both see the same files.
class MetadataServiceTest : public testing::Test {
 protected:
  // The values of file 7 are what later tests count from: 5000 bytes are subtracted from the free
  // space, and the first truncate takes epoch 3 to 4. Changing one here means going through those
  // expectations.
  MetadataServiceTest() {
    MetadataFile file = MetadataFile::Striped(7, {11, 12}, 2);
    file.size = 5000;
    file.mtime_s = 1234;
    file.truncate_epoch = 3;
    file.io_policy.set_enable_prefetching(true);
    mds_.SetFile(file);
    // Everyone may create in the root, as in a shared volume.
    MetadataFile root = *mds_.file(1);
    // 040000 marks a directory and 0777 lets all users write. Without it the calls made as alice
    // or bob in the root would end in EACCES before reaching what their tests are about.
    root.mode = 040777;
    mds_.SetFile(root);
    // Members are initialised before this body runs, so `posix_` and `mrc_` already exist with
    // channels to a name that is added just now. That works as long as the names are there before
    // the first call; a volume with a target of its own is added the same way inside a test.
    channels_.Add(mds_.target(), mds_.endpoint());
    channels_.Add("registry", registry_.endpoint());
  }

  // Works for any generated stub, since the method is passed as a member pointer: Call(mrc_,
  // &pbrpc::MRCService::ftruncate, request). The request is taken by value, so a test can change
  // its own copy and send it again. A null `who` leaves the credentials unset.
  template <typename Stub, typename Request, typename Reply>
  Reply Call(Stub& stub, void (Stub::*method)(RpcControl*, Request*, Reply*), Request request,
             const pbrpc::UserCredentials* who = nullptr) {
    Reply reply;
    RpcControl control;
    if (who != nullptr) control.set_user_credentials(*who);
    (stub.*method)(&control, &request, &reply);
    // The request, the reply and the control live on this stack frame and the call works on them
    // until it has finished, so the wait must come before the return.
    control.Wait();
    return reply;
  }

  // Runs `call` and reports how it ended.
  static MdOutcome Outcome(const std::function<void()>& call) {
    // Filled in by whichever branch runs. Exceptions of other types are not caught and end the
    // test as a failure, which keeps a broken setup from looking like a refusal by the service.
    MdOutcome outcome;
    try {
      call();
      outcome.ok = true;
    } catch (const PosixErrorException& e) {
      // Only the errno is known here, so `error_type` keeps its 0.
      outcome.posix_errno = e.posix_errno();
    } catch (const ErrorResponseException& e) {
      // Both values are kept, because an error response may describe itself by type alone, as
      // ENTITY_NOT_FOUND does for a removed volume.
      outcome.error_type = e.error_type();
      outcome.posix_errno = e.posix_errno();
    }
    return outcome;
  }

  // For reading and writing unless `flags` say otherwise.
  pbrpc::openResponse Open(int64_t file_id, uint32_t flags = kMdTestReadWrite) {
    // Addresses the file by id, without a parent or a name. This is why it still works on a file
    // whose last name was unlinked, which the link test uses to get a capability before the file
    // is forgotten.
    pbrpc::CreateOrOpenRequest request;
    request.set_volume_uuid(mds_.volume_uuid());
    request.set_open_file_id(file_id);
    request.set_flags(flags);
    return Call(posix_, &pbrpc::PosixFileService::createOrOpen, request);
  }

  // The permission bits of a new file are `mode` without the bits of `umask`: the defaults 0644
  // and 022 give 0644, while 0666 and 027 give 0640. For a name that exists the mode is not
  // applied; the caller's rights to the file are checked instead.
  pbrpc::openResponse OpenByName(int64_t parent, const std::string& name, uint32_t flags, uint32_t mode = 0644,
                                 const pbrpc::UserCredentials* who = nullptr, uint32_t umask = 022) {
    pbrpc::CreateOrOpenRequest request;
    request.set_volume_uuid(mds_.volume_uuid());
    request.set_parent_id(parent);
    request.set_file_name(name);
    request.set_flags(flags);
    request.set_mode(mode);
    request.set_umask(umask);
    return Call(posix_, &pbrpc::PosixFileService::createOrOpen, request, who);
  }

  // The filter states what to leave out, so `with_xattrs` is negated below. A snapshot version of
  // 0 reads the live volume, and a failed lookup throws, so the returned stat is that of an
  // existing entry.
  pbrpc::Stat Lookup(int64_t parent, const std::string& name, bool with_xattrs = false, int64_t snapshot = 0) {
    pbrpc::LookupRequest request;
    request.set_volume_uuid(mds_.volume_uuid());
    request.set_parent_id(parent);
    request.set_name(name);
    request.set_snapshot_version(snapshot);
    request.mutable_stat_filter()->set_exclude_posix_attrs(false);
    request.mutable_stat_filter()->set_exclude_xattrs(!with_xattrs);
    request.mutable_stat_filter()->set_exclude_acl(true);
    return Call(posix_, &pbrpc::PosixFileService::lookupEntry, request).stat();
  }

  // Asks for 0777 under umask 022, so a directory made here has mode 0755 and users other than its
  // owner cannot create in it. Tests that need a shared directory use mds_.MakeDirectory() with a
  // mode.
  pbrpc::MkdirResponse Mkdir(int64_t parent, const std::string& name, const pbrpc::UserCredentials* who = nullptr,
                             const std::string& volume = {}) {
    pbrpc::MkdirRequest request;
    // Both volumes of a test number their files on their own and have a root with id 1, so the
    // volume is what tells two equal ids apart.
    request.set_volume_uuid(volume.empty() ? mds_.volume_uuid() : volume);
    request.set_parent_id(parent);
    request.set_name(name);
    request.set_mode(0777);
    request.set_umask(022);
    request.set_snapshot_version(0);
    return Call(posix_, &pbrpc::PosixFileService::mkdir, request, who);
  }

  // An empty cursor starts the listing. Otherwise the cursor holds the first entry still to be
  // sent, not the last one received, so passing back the answer's cursor neither repeats nor skips
  // an entry.
  pbrpc::ReaddirResponse Readdir(int64_t directory, const std::string& cursor, uint32_t limit,
                                 const std::string& volume = {}) {
    pbrpc::ReaddirRequest request;
    request.set_volume_uuid(volume.empty() ? mds_.volume_uuid() : volume);
    request.set_directory_id(directory);
    request.set_limit_directory_entries_count(limit);
    request.set_iteration_cursor(cursor);
    request.set_snapshot_version(0);
    request.mutable_stat_filter()->set_exclude_posix_attrs(false);
    request.mutable_stat_filter()->set_exclude_xattrs(true);
    request.mutable_stat_filter()->set_exclude_acl(true);
    return Call(posix_, &pbrpc::PosixFileService::readdir, request);
  }

  // Every name of a listing in pages of `limit`, checking the cursor form.
  std::vector<std::string> ListAll(int64_t directory, uint32_t limit, const std::string& volume = {}) {
    std::vector<std::string> names;
    std::string cursor;
    // The bound turns a cursor that does not advance into a test failure instead of a hang. Even
    // in pages of one entry it leaves room for far longer listings than the tests make.
    for (int pages = 0; pages < 100000; ++pages) {
      const pbrpc::ReaddirResponse page = Readdir(directory, cursor, limit, volume);
      EXPECT_LE(page.entries_size(), static_cast<int>(limit));
      for (const auto& entry : page.entries()) names.push_back(entry.name());
      cursor = page.iteration_cursor();
      // An empty cursor is the one sign of the end; a short page alone is not taken for it. Seven
      // entries in pages of 3 arrive as 3, 3 and 1, and the third page carries the empty cursor.
      if (cursor.empty()) return names;
      // A cursor promises more entries, so a page that has one must be full. A service that
      // stopped early would still list everything but cost the client extra calls.
      EXPECT_EQ(page.entries_size(), static_cast<int>(limit));
      EXPECT_EQ(cursor.substr(0, 8), MdHandCursor(directory, "")) << "cursor names the listed directory";
    }
    ADD_FAILURE() << "the listing never ends";
    return names;
  }

  // With flags 0 the attribute is set whether or not it exists. XATTR_FLAGS_CREATE refuses an
  // existing name with EEXIST and XATTR_FLAGS_REPLACE a missing one with ENODATA.
  pbrpc::SetXattrResponse SetXattr(int64_t id, const std::string& name, const std::string& value, uint32_t flags,
                                   const pbrpc::UserCredentials* who = nullptr) {
    pbrpc::SetXattrRequest request;
    request.set_volume_uuid(mds_.volume_uuid());
    request.set_file_or_directory_id(id);
    request.set_name(name);
    request.set_value(value);
    request.set_flags(flags);
    request.set_snapshot_version(0);
    return Call(posix_, &pbrpc::PosixFileService::setXattr, request, who);
  }

  // Has no result: returning means the access is granted, and a refusal is thrown, so tests ask
  // Outcome() for `ok`. The flags are those of access(2): 4 read, 2 write, 1 execute, added up,
  // and 0 asks whether the file exists. Credentials are a reference here because a check without a
  // user would say nothing.
  void AccessCheck(int64_t id, uint32_t flags, const pbrpc::UserCredentials& who) {
    pbrpc::AccessRequest request;
    request.set_volume_uuid(mds_.volume_uuid());
    request.set_file_or_directory_id(id);
    request.set_flags(flags);
    request.set_snapshot_version(0);
    Call(posix_, &pbrpc::PosixFileService::access, request, &who);
  }

  // Names no volume, as the service takes it from the global file id inside the capability.
  // Answers come in the order of the capabilities, and a capability that cannot be renewed gets a
  // permanent error in its own entry while the others are still renewed. A capability of a removed
  // volume fails the whole call.
  pbrpc::RenewMultipleCredentialsResponse Renew(std::vector<pbrpc::FileAccessCapability> capabilities) {
    pbrpc::RenewMultipleCredentialsRequest request;
    for (auto& capability : capabilities) *request.add_file_access_capability() = std::move(capability);
    return Call(mrc_, &pbrpc::MRCService::renew_multiple_credentials, request);
  }

  // Takes away one name. The file itself stays, even with a link count of 0, until Forget() is
  // called for it, because a client may still have it open.
  pbrpc::UnlinkResponse Unlink(int64_t parent, const std::string& name, const pbrpc::UserCredentials* who = nullptr) {
    pbrpc::UnlinkRequest request;
    request.set_volume_uuid(mds_.volume_uuid());
    request.set_parent_id(parent);
    request.set_name(name);
    request.set_snapshot_version(0);
    request.set_create_metadata_tombstone(false);
    return Call(posix_, &pbrpc::PosixFileService::unlink, request, who);
  }

  // The request holds three parallel lists, where the entries at one index belong together, so an
  // id, a parent and a name are added once each. The answer describes the files that were freed
  // and is empty if there was nothing to free.
  pbrpc::ForgetResponse Forget(int64_t id, int64_t parent, const std::string& name) {
    pbrpc::ForgetRequest request;
    request.set_volume_uuid(mds_.volume_uuid());
    request.add_file_or_directory_id(id);
    request.add_parent_id(parent);
    request.add_name(name);
    return Call(posix_, &pbrpc::PosixFileService::forgetEntry, request);
  }

  // An existing target is replaced unless `fail_if_target_exists` is set. A replaced file is not
  // freed by the rename; its id comes back in the answer for the caller to forget.
  pbrpc::RenameResponse Rename(int64_t parent, const std::string& name, int64_t new_parent,
                               const std::string& new_name, bool fail_if_target_exists = false,
                               const pbrpc::UserCredentials* who = nullptr) {
    pbrpc::RenameRequest request;
    request.set_volume_uuid(mds_.volume_uuid());
    request.set_parent_id(parent);
    request.set_name(name);
    request.set_new_parent_id(new_parent);
    request.set_new_name(new_name);
    request.set_snapshot_version(0);
    request.set_fail_if_target_exists(fail_if_target_exists);
    return Call(posix_, &pbrpc::PosixFileService::rename, request, who);
  }

  // Declaration order is start order, and destruction runs the other way. The pool comes first and
  // so outlives all that may hold buffers; the registry's server exists before the services
  // registered on it; and the stubs at the end are gone before the channels and services they talk
  // to.
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kHeapAllocator};
  RpcServer registry_;
  ResolverService resolver_{&registry_};
  VolumeRegistryService volumes_{&registry_};
  // The UUID is part of every capability: file 7 has the global id "5f0e-volume:7", which is how a
  // call without a volume field finds its volume.
  MetadataService mds_{"5f0e-volume", &resolver_};
  TestChannel channels_;
  // Two stubs, each with a channel of its own, to the same target: the service answers both
  // interfaces, and a capability opened through one is used on the other.
  pbrpc::PosixFileService posix_{channels_.CreateChannel({mds_.target()})};
  pbrpc::MRCService mrc_{channels_.CreateChannel({mds_.target()})};
};

TEST_F(MetadataServiceTest, CreateOrOpenAnswersFromTheFileState) {
  const pbrpc::openResponse open = Open(7);
  const auto& capability = open.file_storage_descriptor().access_capability();
  EXPECT_EQ(capability.global_file_id(), "5f0e-volume:7");
  EXPECT_EQ(capability.access_mode(), pbrpc::FileAccessCapability::READ_WRITE);
  EXPECT_FALSE(capability.signature().empty());
  EXPECT_GT(capability.global_expiration_timestamp_ms(), 0);
  // As many devices as the constructor gave to Striped(), 11 and 12. The capability lists them so
  // that it is of use on these devices alone.
  EXPECT_EQ(capability.allowed_device_id_size(), 2);
  const auto& layout = open.file_storage_descriptor().file_layout();
  ASSERT_EQ(layout.segment_size(), 1);
  ASSERT_EQ(layout.segment(0).stripe_size(), 2);
  EXPECT_EQ(layout.segment(0).stripe(1).device_id(1), 12);
  EXPECT_EQ(open.file_storage_descriptor().distribution().data_stripe_count(), 2);
  EXPECT_EQ(open.stat().file_id(), 7);
  EXPECT_EQ(open.stat().posix_attrs().size(), 5000);
  EXPECT_EQ(open.stat().posix_attrs().mtime_s(), 1234);
  EXPECT_EQ(open.stat().system_attrs().truncate_epoch(), 3);
  // File 7 lies over no other file, so the field must be absent. A limit of 0 would be a different
  // statement, which is why presence is tested and not the value.
  EXPECT_FALSE(open.stat().system_attrs().has_read_through_limit());
  EXPECT_TRUE(open.effective_io_policy().enable_prefetching());
  EXPECT_FALSE(open.has_external_location());
  // Present just when the open itself truncated. The epoch in the stat, checked above, is there
  // either way.
  EXPECT_FALSE(open.has_issued_truncate_epoch());
  EXPECT_EQ(open.parent_id(), 1);
  // The constructor set neither a name nor a parent; stored that way, the file is found in the
  // root under a name made from its id.
  EXPECT_EQ(open.file_name(), "file7");
  ASSERT_EQ(open.links_size(), 1);
  EXPECT_EQ(open.links(0).file_name(), "file7");
  ASSERT_EQ(mds_.open_requests().size(), 1u);
  EXPECT_EQ(mds_.open_requests()[0].volume_uuid(), "5f0e-volume");
}

// An open for reading only gets a capability for reading only, unless the
// file's own mode is a read-only one already (a frozen file stays frozen);
// its renewal and a segment answer keep it read-only, and the service
// refuses a truncate under it.
TEST_F(MetadataServiceTest, AReadOnlyOpenGetsAReadOnlyCapability) {
  using Mode = pbrpc::FileAccessCapability;
  // The access modes as they go over the wire, here without create or truncate bits.
  constexpr uint32_t kReadOnly = 0;
  constexpr uint32_t kWriteOnly = 1;
  struct Case {
    Mode::Mode file_mode;
    uint32_t flags;
    Mode::Mode granted;
  };
  // Opening for writing alone yields a READ_WRITE capability, since there is no mode for writing
  // only. With flags 0 the two writable file modes are reduced to READ_ONLY, while the last two
  // rows keep the file's mode, because turning a frozen file into plain READ_ONLY would hide its
  // state from the client.
  const Case cases[] = {
      {Mode::READ_WRITE, kReadOnly, Mode::READ_ONLY},
      {Mode::READ_WRITE, kWriteOnly, Mode::READ_WRITE},
      {Mode::READ_WRITE, kMdTestReadWrite, Mode::READ_WRITE},
      {Mode::READ_WRITE_NO_EXTEND, kReadOnly, Mode::READ_ONLY},
      {Mode::READ_WRITE_NO_EXTEND, kMdTestReadWrite, Mode::READ_WRITE_NO_EXTEND},
      {Mode::READ_ONLY_FROZEN, kReadOnly, Mode::READ_ONLY_FROZEN},
      {Mode::READ_ONLY_REOPEN_ON_WRITE, kReadOnly, Mode::READ_ONLY_REOPEN_ON_WRITE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.file_mode) + " opened with " + std::to_string(c.flags));
    // The file is copied, changed and stored again with SetFile(), the way tests put a file into a
    // state that no remote call would give it. The other fields of file 7 stay as they are.
    MetadataFile file = *mds_.file(7);
    file.access_mode = c.file_mode;
    mds_.SetFile(file);
    const pbrpc::FileAccessCapability capability = Open(7, c.flags).file_storage_descriptor().access_capability();
    EXPECT_EQ(capability.access_mode(), c.granted);
    // The renewal is built from the capability and the file. If it looked at the file's mode
    // alone, a reader's capability would turn into a READ_WRITE one after its first renewal.
    const auto renewed = Renew({capability});
    ASSERT_EQ(renewed.renewed_credentials_size(), 1);
    EXPECT_EQ(renewed.renewed_credentials(0).file_access_capability().access_mode(), c.granted);
    pbrpc::GetOrCreateSegmentRequest segment;
    *segment.mutable_access_capability() = capability;
    EXPECT_EQ(Call(mrc_, &pbrpc::MRCService::get_or_create_segment, segment).access_capability().access_mode(),
              c.granted);
  }

  // The last case left the file in READ_ONLY_REOPEN_ON_WRITE. Going back to READ_WRITE makes sure
  // that the refusal below comes from the capability and not from the file's own mode.
  MetadataFile file = *mds_.file(7);
  file.access_mode = Mode::READ_WRITE;
  mds_.SetFile(file);
  pbrpc::FTruncateRequest truncate;
  *truncate.mutable_access_capability() = Open(7, kReadOnly).file_storage_descriptor().access_capability();
  truncate.set_new_file_size(100);
  truncate.set_clear_special_capabilities(false);
  EXPECT_EQ(Outcome([&] { Call(mrc_, &pbrpc::MRCService::ftruncate, truncate); }).posix_errno, EACCES);
  // The size from the constructor: the refused truncate must not have touched the file.
  EXPECT_EQ(mds_.file(7)->size, 5000);
}

TEST_F(MetadataServiceTest, LookupAndGetAttrAnswerFullStatsUnderTheFilter) {
  const pbrpc::UserCredentials alice = MdUser("alice", {"staff"});
  // Sent as alice, so the directory is hers with mode 0755 and she may create the file below in
  // it. Owner and group of new entries come from these credentials.
  const int64_t dir = Mkdir(1, "docs", &alice).stat().file_id();
  const pbrpc::openResponse created =
      OpenByName(dir, "a.txt", kMdTestCreate | kMdTestReadWrite, 0666, &alice, 027);
  const int64_t file = created.stat().file_id();
  SetXattr(file, "user.tag", "blue", 0, &alice);

  const pbrpc::Stat stat = Lookup(dir, "a.txt");
  EXPECT_EQ(stat.file_id(), file);
  EXPECT_EQ(stat.posix_attrs().owner(), "alice");
  EXPECT_EQ(stat.posix_attrs().group(), "staff");
  // 0666 loses the bits of 027: group write (020) and all three for others (007), which leaves
  // 0640. 0100000 marks a regular file.
  EXPECT_EQ(stat.posix_attrs().mode(), 0100640) << "the umask applies";
  EXPECT_EQ(stat.posix_attrs().nlinks(), 1);
  EXPECT_TRUE(stat.has_system_attrs());
  EXPECT_FALSE(stat.has_xattrs()) << "excluded";
  EXPECT_FALSE(stat.has_acl()) << "excluded";
  EXPECT_EQ(Lookup(dir, "a.txt", true).xattrs().xattrs(0).value(), "blue");
  EXPECT_EQ(Lookup(dir, ".").file_id(), dir);
  EXPECT_EQ(Lookup(dir, "..").file_id(), 1);
  EXPECT_EQ(Lookup(1, "..").file_id(), 1) << "the root is its own parent";
  const pbrpc::Stat directory = Lookup(1, "docs");
  EXPECT_EQ(directory.posix_attrs().mode(), 040755);
  // An empty directory counts 2, its name in the parent and its own ".". The root below counts 3,
  // because the ".." of "docs" refers to it as well.
  EXPECT_EQ(directory.posix_attrs().nlinks(), 2);
  EXPECT_EQ(Lookup(1, ".").posix_attrs().nlinks(), 3) << "the subdirectory's .. counts";

  pbrpc::GetAttrRequest get;
  get.set_volume_uuid(mds_.volume_uuid());
  get.set_file_or_directory_id(file);
  get.set_snapshot_version(0);
  // This is the one exclusion in the filter, so the extended attributes must come although nothing
  // asks for them.
  get.mutable_stat_filter()->set_exclude_posix_attrs(true);
  const pbrpc::Stat attributes = Call(posix_, &pbrpc::PosixFileService::getAttr, get).stat();
  EXPECT_EQ(attributes.file_id(), file);
  EXPECT_FALSE(attributes.has_posix_attrs());
  EXPECT_TRUE(attributes.has_xattrs());

  EXPECT_EQ(Outcome([&] { Lookup(dir, "missing"); }).posix_errno, ENOENT);
  // The parent id is that of a.txt. The service must notice that it is no directory before it
  // searches for the name, or the answer would be ENOENT.
  EXPECT_EQ(Outcome([&] { Lookup(file, "x"); }).posix_errno, ENOTDIR);
  get.set_file_or_directory_id(999);
  EXPECT_EQ(Outcome([&] { Call(posix_, &pbrpc::PosixFileService::getAttr, get); }).posix_errno, ENOENT);
  // Nine calls of Lookup() stand above, the two that failed among them: a call is counted when it
  // arrives, whatever its answer.
  EXPECT_EQ(mds_.call_count(MetadataProc::kPosixInterfaceId, MetadataProc::kLookupEntry), 9u);
  const auto lookups =
      mds_.LastRequests<pbrpc::LookupRequest>(MetadataProc::kPosixInterfaceId, MetadataProc::kLookupEntry);
  ASSERT_EQ(lookups.size(), 9u);
  EXPECT_EQ(lookups.back().name(), "x");
}

TEST_F(MetadataServiceTest, OpenCreatesTruncatesAndChecksAccess) {
  const pbrpc::UserCredentials alice = MdUser("alice", {"staff"});
  const pbrpc::UserCredentials bob = MdUser("bob", {"other"});
  // With the exclusive bit this succeeds just because "new" does not exist yet; the same flags on
  // the same name are refused in the table below.
  const pbrpc::openResponse created =
      OpenByName(1, "new", kMdTestCreate | kMdTestExclusive | kMdTestReadWrite, 0600, &alice);
  EXPECT_TRUE(created.file_was_created());
  EXPECT_FALSE(created.has_issued_truncate_epoch());
  const int64_t id = created.stat().file_id();
  EXPECT_GT(id, 7) << "ids are never reused";
  EXPECT_EQ(created.stat().posix_attrs().mode(), 0100600);
  EXPECT_TRUE(created.file_storage_descriptor().has_file_layout());
  EXPECT_EQ(created.file_storage_descriptor().access_capability().global_file_id(),
            mds_.GlobalFileId(id));

  // Without the exclusive bit, create on an existing name is a plain open: the id is the old one
  // and the answer says that nothing was created, so a client does not take the file for a new,
  // empty one.
  const pbrpc::openResponse again = OpenByName(1, "new", kMdTestCreate | kMdTestReadWrite, 0600, &alice);
  EXPECT_FALSE(again.file_was_created());
  EXPECT_EQ(again.stat().file_id(), id);

  // 512 | 1 truncates and opens for writing. The epoch goes from 3 to 4 and the size from 5000 to
  // 0; the new epoch is reported so that the client can tell the storage servers to cut the data
  // too.
  const pbrpc::openResponse truncated = OpenByName(1, "file7", kMdTestTruncate | 1);
  EXPECT_EQ(truncated.issued_truncate_epoch(), 4) << "a new epoch after 3";
  EXPECT_EQ(truncated.stat().posix_attrs().size(), 0);
  EXPECT_EQ(mds_.file(7)->truncate_epoch, 4);

  // Each call must fail on its own, independent of the others, so the rows can be reordered or
  // extended freely.
  struct Refusal {
    const char* what;
    std::function<void()> call;
    int posix_errno;
  };
  const int64_t dir = Mkdir(1, "d").stat().file_id();
  // bob meets a file of alice's with mode 0600, where he falls under "others" with no rights, so
  // even opening for reading is refused. "d" is refused both for writing and with the create bit,
  // although the name exists and could be opened.
  const std::vector<Refusal> refusals = {
      {"O_EXCL on an existing name", [&] { OpenByName(1, "new", kMdTestCreate | kMdTestExclusive, 0600, &alice); },
       EEXIST},
      {"no O_CREAT", [&] { OpenByName(1, "absent", kMdTestReadWrite); }, ENOENT},
      {"another user's private file", [&] { OpenByName(1, "new", 0, 0, &bob); }, EACCES},
      {"a directory for writing", [&] { OpenByName(1, "d", kMdTestReadWrite); }, EISDIR},
      {"O_CREAT on a directory", [&] { OpenByName(1, "d", kMdTestCreate); }, EISDIR},
      {"a parent that is no directory", [&] { OpenByName(id, "x", kMdTestCreate); }, ENOTDIR},
      {"an unknown id", [&] { Open(12345); }, ENOENT},
  };
  for (const Refusal& refusal : refusals) {
    EXPECT_EQ(Outcome(refusal.call).posix_errno, refusal.posix_errno) << refusal.what;
  }
  // Neither "absent" nor "x" shows up, so the refused opens left nothing behind.
  EXPECT_EQ(mds_.Names(1), (std::vector<std::string>{"d", "file7", "new"}));
  EXPECT_TRUE(mds_.Names(dir).empty());
}

TEST_F(MetadataServiceTest, ReaddirListsInTheVolumesOrderWithItsOwnCursor) {
  struct OrderCase {
    pbrpc::DirectoryEntryOrder order;
    std::vector<std::string> expected;
  };
  // The byte 0x80 is what separates the two orders: it is 128 unsigned, after 'b' (98), and -128
  // as a signed char, before '-' (45). The names are made in an order that is sorted under
  // neither.
  const std::vector<std::string> names = {"b", "\x80x", "ab", "a", "-"};
  const std::vector<OrderCase> cases = {
      // ".." before "." before "-", although "-" is the smaller byte.
      {pbrpc::ORDER_UNSIGNED, {"..", ".", "-", "a", "ab", "b", "\x80x"}},
      {pbrpc::ORDER_SIGNED, {"..", ".", "\x80x", "-", "a", "ab", "b"}},
  };
  for (const OrderCase& c : cases) {
    // A volume for each order, since the order is a property of the volume. Both have an id 1 and
    // similar contents, so this also shows that the service keeps them apart.
    const std::string uuid = "vol-" + std::to_string(c.order);
    mds_.AddVolume(MetadataVolume{.uuid = uuid, .entry_order = c.order});
    channels_.Add(MetadataServiceTarget(uuid), mds_.endpoint());
    const int64_t dir = Mkdir(1, "dir", nullptr, uuid).stat().file_id();
    EXPECT_EQ(Mkdir(1, "other", nullptr, uuid).entry_order(), c.order);
    for (const std::string& name : names) mds_.MakeFile(dir, name, {}, uuid);
    // There are seven entries. A limit of 1 puts a page break between any two of them, 2 and 3
    // leave a short last page, and 100 fits them on one page. The listing must not depend on where
    // the breaks fall.
    for (const uint32_t limit : {1u, 2u, 3u, 100u}) {
      EXPECT_EQ(ListAll(dir, limit, uuid), c.expected) << "order " << c.order << ", pages of " << limit;
    }
    const pbrpc::ReaddirResponse first = Readdir(dir, "", 3, uuid);
    ASSERT_TRUE(first.has_entry_order());
    EXPECT_EQ(first.entry_order(), c.order);
    // Three entries were sent, indexes 0 to 2, so the cursor names the one at index 3: "a" in the
    // unsigned order, "-" in the signed one.
    EXPECT_EQ(first.iteration_cursor(), MdHandCursor(dir, c.expected[3]));
    EXPECT_EQ(first.entries(0).stbuf().file_id(), 1) << ".. is the parent";
    EXPECT_EQ(first.entries(1).stbuf().file_id(), dir) << ". the directory";
    // A page that ends between the two goes on at ".".
    const pbrpc::ReaddirResponse one = Readdir(dir, "", 1, uuid);
    // The two dot entries take part in the paging like other names. Sorted by plain bytes "."
    // would come before "..", and a cursor at "." would then skip or repeat one of them.
    EXPECT_EQ(one.iteration_cursor(), MdHandCursor(dir, "."));
    EXPECT_EQ(Readdir(dir, one.iteration_cursor(), 1, uuid).entries(0).name(), ".");
  }

  const int64_t dir = mds_.MakeDirectory(1, "pages");
  for (const char* name : {"a", "b", "c", "d"}) mds_.MakeFile(dir, name);
  // A cursor is plain data: written by hand, it is accepted like one the service returned. The
  // page starts with the named entry "b" itself and its own cursor points at "c".
  const pbrpc::ReaddirResponse page = Readdir(dir, MdHandCursor(dir, "b"), 1);
  ASSERT_EQ(page.entries_size(), 1);
  EXPECT_EQ(page.entries(0).name(), "b");
  EXPECT_EQ(page.iteration_cursor(), MdHandCursor(dir, "c"));
  // The name a cursor names was removed: the listing goes on at the next.
  Unlink(dir, "c");
  // The cursor still says "c", which is gone. The service looks for the first name not before it
  // and finds "d", so a listing survives removals between its pages.
  const pbrpc::ReaddirResponse after = Readdir(dir, page.iteration_cursor(), 10);
  ASSERT_EQ(after.entries_size(), 1);
  EXPECT_EQ(after.entries(0).name(), "d");
  EXPECT_TRUE(after.iteration_cursor().empty());

  // A page without entries could not advance the cursor, and a client would ask for it again and
  // again.
  EXPECT_EQ(Outcome([&] { Readdir(dir, "", 0); }).posix_errno, EINVAL) << "a page of no entries";
  // The cursor begins with the id of the root, but `dir` is being listed. Accepting it would
  // continue at a place that belongs to another listing.
  EXPECT_EQ(Outcome([&] { Readdir(dir, MdHandCursor(1, "a"), 5); }).posix_errno, EINVAL) << "another directory";
  // Five bytes cannot hold the eight of the id, so this is refused before a name is looked at.
  EXPECT_EQ(Outcome([&] { Readdir(dir, "short", 5); }).posix_errno, EINVAL);
  EXPECT_EQ(Outcome([&] { Readdir(7, "", 5); }).posix_errno, ENOTDIR);

  // Stands for a service that does not know the field. The order must then be absent in both
  // answers that can carry it, so that a client can tell "not said" from a real order.
  mds_.AddVolume(MetadataVolume{.uuid = "old-service", .report_entry_order = false});
  channels_.Add(MetadataServiceTarget("old-service"), mds_.endpoint());
  EXPECT_FALSE(Readdir(1, "", 10, "old-service").has_entry_order());
  EXPECT_FALSE(Mkdir(1, "x", nullptr, "old-service").has_entry_order());
}

TEST_F(MetadataServiceTest, SeededDirectoriesListCompletely) {
  const int64_t dir = mds_.MakeDirectory(1, "big");
  // Fills the directory without 1000 remote calls and returns the id of the first file.
  const int64_t first = mds_.SeedDirectory(dir, 1000, "n");
  const std::vector<std::string> names = ListAll(dir, 128);
  // The 1000 files and the two dot entries. In pages of 128 this takes 8 calls, seven full ones
  // (896 entries) and one of 106.
  ASSERT_EQ(names.size(), 1002u);
  EXPECT_EQ(names[2], "n000000");
  EXPECT_EQ(names.back(), "n000999");
  // The dot entries are left out, since they come first by rule and not by value. The numbers have
  // leading zeros, so sorting by name equals sorting by number.
  EXPECT_TRUE(std::is_sorted(names.begin() + 2, names.end()));
  // Ids are given out without gaps in the order of the names, so tests can compute the id of a
  // seeded file from the first one.
  EXPECT_EQ(Lookup(dir, "n000999").file_id(), first + 999);
}

TEST_F(MetadataServiceTest, LinksUnlinkAndForgetFollowTheLinkCount) {
  pbrpc::LinkRequest link;
  link.set_volume_uuid(mds_.volume_uuid());
  link.set_file_or_directory_id(7);
  link.set_new_parent_id(1);
  link.set_new_name("alias");
  link.set_snapshot_version(0);
  EXPECT_EQ(Call(posix_, &pbrpc::PosixFileService::link, link).stat().posix_attrs().nlinks(), 2);
  ASSERT_EQ(Open(7).links_size(), 2);
  // The request is sent again unchanged, so the name "alias" that the first call made is now in
  // its way.
  EXPECT_EQ(Outcome([&] { Call(posix_, &pbrpc::PosixFileService::link, link); }).posix_errno, EEXIST);
  link.set_file_or_directory_id(1);
  link.set_new_name("rootlink");
  // Id 1 is a directory. A second name for a directory could form a loop and would leave ".."
  // without one answer, so this is EPERM as with link(2).
  EXPECT_EQ(Outcome([&] { Call(posix_, &pbrpc::PosixFileService::link, link); }).posix_errno, EPERM);

  const pbrpc::UnlinkResponse first = Unlink(1, "file7");
  EXPECT_EQ(first.stat().posix_attrs().nlinks(), 1);
  EXPECT_GT(first.timestamp_unlink_s(), 0);
  // An open by id reports a name that still exists; "file7" was the first one but is gone.
  EXPECT_EQ(Open(7).file_name(), "alias") << "the remaining name";
  const pbrpc::UnlinkResponse last = Unlink(1, "alias");
  EXPECT_EQ(last.stat().posix_attrs().nlinks(), 0);
  EXPECT_TRUE(mds_.Exists(7)) << "kept until forgotten";
  link.set_file_or_directory_id(7);
  link.set_new_name("revived");
  EXPECT_EQ(Outcome([&] { Call(posix_, &pbrpc::PosixFileService::link, link); }).posix_errno, ENOENT)
      << "no new name for a file without names";
  // Taken while the file exists without a name, and kept to be renewed after the file has been
  // freed. The open also shows that losing the last name does not stop work by id.
  const auto capability = Open(7).file_storage_descriptor().access_capability();
  EXPECT_EQ(Outcome([&] { Unlink(1, "alias"); }).posix_errno, ENOENT);

  // The answer carries the layout, because after this call the service no longer knows the file
  // and the caller still has to delete its data on the devices.
  const pbrpc::ForgetResponse forgotten = Forget(7, 1, "alias");
  ASSERT_EQ(forgotten.file_storage_descriptor_size(), 1);
  EXPECT_EQ(forgotten.file_storage_descriptor(0).file_layout().segment(0).stripe_size(), 2);
  EXPECT_FALSE(mds_.Exists(7));
  EXPECT_EQ(Forget(7, 1, "alias").file_storage_descriptor_size(), 0) << "forgetting twice frees nothing";
  const auto renewed = Renew({capability});
  ASSERT_EQ(renewed.renewed_credentials_size(), 1);
  // The service remembers that id 7 existed: a deleted file is reported as such, while an id that
  // was never given out gets INVALID_GLOBAL_FILE_ID.
  EXPECT_EQ(renewed.renewed_credentials(0).permanent_error(), pbrpc::DELETED_FILE);

  // A file that still has a name is not freed by a forget.
  const int64_t kept = mds_.MakeFile(1, "kept");
  EXPECT_EQ(Forget(kept, 1, "kept").file_storage_descriptor_size(), 0);
  EXPECT_TRUE(mds_.Exists(kept));
}

TEST_F(MetadataServiceTest, RenameReplacesMovesAndRefuses) {
  const int64_t a = mds_.MakeDirectory(1, "a");
  const int64_t b = mds_.MakeDirectory(a, "b");
  const int64_t source = mds_.MakeFile(a, "src");
  const int64_t target = mds_.MakeFile(1, "dst");

  // "dst" now leads to the source's id, and the old file behind it is left with no name. Its link
  // count of 0 together with the id to forget tells the caller to free it.
  const pbrpc::RenameResponse replaced = Rename(a, "src", 1, "dst");
  EXPECT_EQ(replaced.stat().file_id(), source);
  EXPECT_EQ(replaced.target_file_id_to_forget(), target);
  EXPECT_EQ(replaced.target_stat_after_rename().file_id(), target);
  EXPECT_EQ(replaced.target_stat_after_rename().posix_attrs().nlinks(), 0);
  EXPECT_GT(replaced.timestamp_rename_s(), 0);
  EXPECT_EQ(Lookup(1, "dst").file_id(), source);
  EXPECT_EQ(mds_.Names(a), (std::vector<std::string>{"b"}));

  const pbrpc::RenameResponse moved = Rename(a, "b", 1, "b2");
  // The new name was free, so there is nothing to forget. The field must be absent rather than 0,
  // or a client would send a pointless forget.
  EXPECT_FALSE(moved.has_target_file_id_to_forget());
  EXPECT_EQ(mds_.IdOfPath("b2"), b) << "paths follow the renames";
  EXPECT_EQ(mds_.IdOfPath("/dst"), source);
  EXPECT_EQ(mds_.IdOfPath(""), 1);
  EXPECT_EQ(mds_.IdOfPath("a/b"), std::nullopt);
  EXPECT_EQ(mds_.IdOfPath("dst/x"), std::nullopt) << "a file has no names below it";
  EXPECT_EQ(Lookup(b, "..").file_id(), 1) << "the moved directory's parent";
  // "a" had 3 links while "b" was below it; the ".." of "b" now refers to the root, which brings
  // it back to 2.
  EXPECT_EQ(Lookup(a, ".").posix_attrs().nlinks(), 2);

  // Makes "b2" non-empty, for the row that tries to replace it. "empty" is the directory that is
  // moved there, so that the two kinds match and the contents are the one reason to refuse.
  mds_.MakeFile(b, "inside");
  mds_.MakeDirectory(1, "empty");
  struct RenameRefusal {
    const char* what;
    int64_t parent;
    std::string name;
    int64_t new_parent;
    std::string new_name;
    bool fail_if_exists;
    int posix_errno;
  };
  // Moving "b2" below itself would cut the subtree off from the root. The row with `true` would
  // fail anyway, a file over a directory, but with EISDIR: EEXIST shows that the flag is checked
  // first.
  const std::vector<RenameRefusal> refusals = {
      {"below itself", 1, "b2", b, "loop", false, EINVAL},
      {"over an existing name when asked not to", 1, "dst", 1, "a", true, EEXIST},
      {"a directory over a file", 1, "a", 1, "dst", false, ENOTDIR},
      {"a file over a directory", 1, "dst", 1, "a", false, EISDIR},
      {"over a directory that is not empty", 1, "empty", 1, "b2", false, ENOTEMPTY},
      {"a missing source", 1, "nothing", 1, "x", false, ENOENT},
  };
  for (const RenameRefusal& r : refusals) {
    EXPECT_EQ(Outcome([&] { Rename(r.parent, r.name, r.new_parent, r.new_name, r.fail_if_exists); }).posix_errno,
              r.posix_errno)
        << r.what;
  }
  // The list is the same as before the table, "x" and "loop" are not in it, so a refused rename
  // changes neither side.
  EXPECT_EQ(mds_.Names(1), (std::vector<std::string>{"a", "b2", "dst", "empty", "file7"}));
}

// A prepend keeps the target's name and id and files the source below it;
// a quiet rename leaves the target directory's times alone.
TEST_F(MetadataServiceTest, PrependsAndQuietRenamesKeepWhatTheyPromise) {
  // The times are set to 5, far from the current time, so that an update by the rename would show.
  // Making "kept" in the directory afterwards does not move them, since MakeFile() leaves them
  // alone.
  const int64_t quiet = mds_.MakeDirectory(1, "quiet");
  MetadataFile directory = *mds_.file(quiet);
  directory.mtime_s = 5;
  directory.ctime_s = 5;
  mds_.SetFile(directory);
  const int64_t source = mds_.MakeFile(1, "new");
  const int64_t target = mds_.MakeFile(quiet, "kept");
  pbrpc::RenameRequest request;
  request.set_volume_uuid(mds_.volume_uuid());
  request.set_parent_id(1);
  request.set_name("new");
  request.set_new_parent_id(quiet);
  request.set_new_name("kept");
  request.set_snapshot_version(0);
  // The two flags are independent: the first one concerns the times of the directory "quiet", the
  // second one turns the replacement into a prepend.
  request.set_no_update_target_parent_directory_timestamps(true);
  request.set_prepend_source_as_version(true);
  const pbrpc::RenameResponse prepended = Call(posix_, &pbrpc::PosixFileService::rename, request);
  // The answer describes the target and not the moved file, the other way round from a normal
  // rename. Nothing is left to forget, as the source lives on as an earlier version of "kept".
  EXPECT_EQ(prepended.stat().file_id(), target);
  EXPECT_FALSE(prepended.has_target_file_id_to_forget());
  EXPECT_EQ(mds_.IdOfPath("quiet/kept"), target);
  EXPECT_EQ(mds_.IdOfPath("new"), std::nullopt);
  // The source has lost its name but not its existence; it can be reached through the target's
  // list of versions.
  EXPECT_TRUE(mds_.Exists(source));
  EXPECT_EQ(mds_.file(target)->prepended_versions, std::vector<int64_t>{source});
  EXPECT_EQ(mds_.Stat(quiet)->posix_attrs().mtime_s(), 5u);

  // Nothing to prepend to, or a directory: refused, nothing changes.
  mds_.MakeFile(1, "other");
  mds_.MakeDirectory(1, "dir");
  for (const auto& [new_name, posix_errno] :
       std::vector<std::pair<std::string, int>>{{"missing", ENOENT}, {"dir", EISDIR}}) {
    // The request is reused with both flags still set, so these are prepends too. "missing" is
    // ENOENT here, though an ordinary rename to a free name would succeed.
    request.set_name("other");
    request.set_new_parent_id(1);
    request.set_new_name(new_name);
    EXPECT_EQ(Outcome([&] { Call(posix_, &pbrpc::PosixFileService::rename, request); }).posix_errno, posix_errno)
        << new_name;
    EXPECT_NE(mds_.IdOfPath("other"), std::nullopt);
  }
}

TEST_F(MetadataServiceTest, MkdirRmdirSymlinksAndSpecialFiles) {
  const int64_t dir = mds_.MakeDirectory(1, "d");
  mds_.MakeFile(dir, "f");
  pbrpc::RmdirRequest rmdir;
  rmdir.set_volume_uuid(mds_.volume_uuid());
  rmdir.set_parent_id(1);
  rmdir.set_name("d");
  rmdir.set_snapshot_version(0);
  // One name inside is enough to refuse, whoever asks. The same request succeeds below once "f" is
  // unlinked, although that file is not forgotten: names count, not files.
  EXPECT_EQ(Outcome([&] { Call(posix_, &pbrpc::PosixFileService::rmdir, rmdir); }).posix_errno, ENOTEMPTY);
  Unlink(dir, "f");
  const pbrpc::RmdirResponse removed = Call(posix_, &pbrpc::PosixFileService::rmdir, rmdir);
  EXPECT_EQ(removed.directory_id(), dir);
  EXPECT_GT(removed.timestamp_s(), 0);
  EXPECT_EQ(Outcome([&] { Lookup(1, "d"); }).posix_errno, ENOENT);
  rmdir.set_name("file7");
  // "file7" exists but is a file; unlink is the call for those.
  EXPECT_EQ(Outcome([&] { Call(posix_, &pbrpc::PosixFileService::rmdir, rmdir); }).posix_errno, ENOTDIR);
  EXPECT_EQ(Outcome([&] { Mkdir(1, "file7"); }).posix_errno, EEXIST);
  // A name is one path component. With a slash in it the entry could not be reached by a path, so
  // it is refused rather than taken as "b" inside "a".
  EXPECT_EQ(Outcome([&] { Mkdir(1, "a/b"); }).posix_errno, EINVAL);

  pbrpc::SymlinkRequest symlink;
  symlink.set_volume_uuid(mds_.volume_uuid());
  symlink.set_parent_id(1);
  symlink.set_name("ln");
  // Leads to nothing in this volume. A link's target is text that is stored and handed back
  // unchanged, without being resolved or checked.
  symlink.set_link("../some/where");
  symlink.set_snapshot_version(0);
  const pbrpc::SymlinkResponse link = Call(posix_, &pbrpc::PosixFileService::symlink, symlink);
  EXPECT_GT(link.stat().file_id(), 0);
  // 0120000 marks a symbolic link. Its permission bits are 0777 and play no part in access to the
  // target.
  EXPECT_EQ(link.stat().posix_attrs().mode(), 0120777);
  EXPECT_EQ(link.stat().posix_attrs().symlink_target(), "../some/where");
  pbrpc::ReadlinkRequest readlink;
  readlink.set_volume_uuid(mds_.volume_uuid());
  readlink.set_file_or_directory_id(link.stat().file_id());
  readlink.set_snapshot_version(0);
  EXPECT_EQ(Call(posix_, &pbrpc::PosixFileService::readlink, readlink).link_target_path(), "../some/where");
  readlink.set_file_or_directory_id(7);
  // A regular file has no target; EINVAL is what readlink(2) reports for it.
  EXPECT_EQ(Outcome([&] { Call(posix_, &pbrpc::PosixFileService::readlink, readlink); }).posix_errno, EINVAL);

  pbrpc::CreateSpecialFileRequest special;
  special.set_volume_uuid(mds_.volume_uuid());
  special.set_parent_id(1);
  special.set_name("tty");
  special.set_snapshot_version(0);
  // 0020000 marks a character device. The umask works as for files: 0666 without 022 is 0644, and
  // the type bits are not affected by it.
  special.set_mode(0020666);
  special.set_umask(022);
  special.set_rdev(0x0501);
  const pbrpc::Stat device = Call(posix_, &pbrpc::PosixFileService::createSpecialFile, special).stat();
  EXPECT_EQ(device.posix_attrs().mode(), 0020644);
  EXPECT_EQ(device.posix_attrs().rdev(), 0x0501);
  special.set_name("plain");
  // The type bits of a regular file: those are made by an open with the create bit, not by this
  // call.
  special.set_mode(0100644);
  EXPECT_EQ(Outcome([&] { Call(posix_, &pbrpc::PosixFileService::createSpecialFile, special); }).posix_errno,
            EINVAL);
}

// A new name is at most 255 bytes (the volume's namemax): every call that
// makes one refuses a longer name (EINVAL: the wire has no ENAMETOOLONG)
// and makes nothing.
TEST_F(MetadataServiceTest, NewNamesLongerThan255BytesAreRefused) {
  const int64_t target = mds_.MakeFile(1, "target");
  // Makes one entry named `name` in the root in the way `how` says. An unknown word falls into the
  // last branch and is tried as a rename, so a new way needs a branch of its own.
  const auto make = [&](const std::string& how, const std::string& name) {
    if (how == "create") {
      OpenByName(1, name, kMdTestCreate | kMdTestReadWrite);
    } else if (how == "mkdir") {
      Mkdir(1, name);
    } else if (how == "symlink") {
      pbrpc::SymlinkRequest request;
      request.set_volume_uuid(mds_.volume_uuid());
      request.set_parent_id(1);
      request.set_name(name);
      request.set_link("target");
      request.set_snapshot_version(0);
      Call(posix_, &pbrpc::PosixFileService::symlink, request);
    } else if (how == "special") {
      pbrpc::CreateSpecialFileRequest request;
      request.set_volume_uuid(mds_.volume_uuid());
      request.set_parent_id(1);
      request.set_name(name);
      request.set_snapshot_version(0);
      // A named pipe, one of the types this call does accept, so that the length of the name is
      // the one thing that can be wrong.
      request.set_mode(0010644);
      request.set_umask(022);
      Call(posix_, &pbrpc::PosixFileService::createSpecialFile, request);
    } else if (how == "link") {
      pbrpc::LinkRequest request;
      request.set_volume_uuid(mds_.volume_uuid());
      request.set_file_or_directory_id(target);
      request.set_new_parent_id(1);
      request.set_new_name(name);
      request.set_snapshot_version(0);
      Call(posix_, &pbrpc::PosixFileService::link, request);
    } else {
      // A rename needs something to move. The size in the name keeps the two sources apart,
      // "moved-255" and "moved-256"; the second one stays behind because its rename is refused.
      const std::string source = "moved-" + std::to_string(name.size());
      mds_.MakeFile(1, source);
      Rename(1, source, 1, name);
    }
  };
  int index = 0;
  for (const std::string how : {"create", "mkdir", "symlink", "special", "link", "rename"}) {
    SCOPED_TRACE(how);
    // Number and word make the names of the six rounds differ, so that no round meets an entry of
    // an earlier one and fails with EEXIST.
    const std::string prefix = std::to_string(index++) + how;
    // For the first round the prefix "0create" has 7 bytes, so 248 or 249 times 'n' follow for
    // names of 255 and 256 bytes: the last allowed length and the first refused one.
    const std::string longest = prefix + std::string(255 - prefix.size(), 'n');
    const std::string too_long = prefix + std::string(256 - prefix.size(), 'n');
    EXPECT_TRUE(Outcome([&] { make(how, longest); }).ok);
    EXPECT_EQ(Lookup(1, longest).file_id() > 0, true);
    // Taken after the 255-byte name was made, so the comparison below sees just the effect of the
    // refused call.
    const std::vector<std::string> before = mds_.Names(1);
    EXPECT_EQ(Outcome([&] { make(how, too_long); }).posix_errno, EINVAL);
    std::vector<std::string> after = mds_.Names(1);
    // The rename's source is made by the test.
    std::erase(after, "moved-256");
    EXPECT_EQ(after, before);
  }
}

TEST_F(MetadataServiceTest, ExtendedAttributesAndAcls) {
  EXPECT_GT(SetXattr(7, "user.a", "1", pbrpc::XATTR_FLAGS_CREATE).new_ctime_s(), 0);
  EXPECT_EQ(Outcome([&] { SetXattr(7, "user.a", "2", pbrpc::XATTR_FLAGS_CREATE); }).posix_errno, EEXIST);
  EXPECT_EQ(Outcome([&] { SetXattr(7, "user.b", "2", pbrpc::XATTR_FLAGS_REPLACE); }).posix_errno, ENODATA);
  // Replaces "1" with an empty value, which is not a removal: the name must still be found below.
  SetXattr(7, "user.a", "", pbrpc::XATTR_FLAGS_REPLACE);

  pbrpc::GetXattrRequest get;
  get.set_volume_uuid(mds_.volume_uuid());
  get.set_file_or_directory_id(7);
  get.set_name("user.a");
  get.set_snapshot_version(0);
  const pbrpc::GetXattrResponse value = Call(posix_, &pbrpc::PosixFileService::getXattr, get);
  EXPECT_TRUE(value.has_value()) << "an empty value is a value";
  EXPECT_EQ(value.value(), "");

  // Two changes in one request: an entry with a value sets the attribute, and one without the
  // value field removes it. An empty value and a missing one therefore mean different things.
  pbrpc::SetXattrsRequest batch;
  batch.set_volume_uuid(mds_.volume_uuid());
  batch.set_file_or_directory_id(7);
  batch.set_snapshot_version(0);
  auto* add = batch.add_key_value();
  add->set_name("user.c");
  // The length is given because the value holds a zero byte; built from the literal alone, the
  // string would be empty. It shows that values pass through as raw bytes.
  add->set_value(std::string("\0\xff", 2));
  add->set_flags(0);
  auto* remove = batch.add_key_value();
  remove->set_name("user.a");
  remove->set_flags(0);
  EXPECT_GT(Call(posix_, &pbrpc::PosixFileService::setXattrs, batch).new_ctime_s(), 0);
  EXPECT_EQ(Outcome([&] { Call(posix_, &pbrpc::PosixFileService::setXattrs, batch); }).posix_errno, ENODATA)
      << "removing a missing one refuses the whole batch";
  // "user.c" alone. The batch sets it and removes "user.a", which the first run had already
  // removed, so the second run fails as a whole.
  EXPECT_EQ(mds_.file(7)->xattrs.size(), 1u) << "and changes nothing";

  pbrpc::ListXattrRequest list;
  list.set_volume_uuid(mds_.volume_uuid());
  list.set_file_or_directory_id(7);
  list.set_snapshot_version(0);
  const pbrpc::ListXattrResponse listed = Call(posix_, &pbrpc::PosixFileService::listXattr, list);
  ASSERT_EQ(listed.xattrs_size(), 1);
  EXPECT_EQ(listed.xattrs(0).name(), "user.c");
  EXPECT_EQ(listed.xattrs(0).value(), std::string("\0\xff", 2));

  pbrpc::RemoveXattrRequest removal;
  removal.set_volume_uuid(mds_.volume_uuid());
  removal.set_file_or_directory_id(7);
  removal.set_name("user.c");
  removal.set_snapshot_version(0);
  EXPECT_GT(Call(posix_, &pbrpc::PosixFileService::removeXattr, removal).new_ctime_s(), 0);
  // The second removal of the same name; unlike Forget(), this call does not accept a repetition.
  EXPECT_EQ(Outcome([&] { Call(posix_, &pbrpc::PosixFileService::removeXattr, removal); }).posix_errno, ENODATA);
  get.set_name("user.c");
  EXPECT_EQ(Outcome([&] { Call(posix_, &pbrpc::PosixFileService::getXattr, get); }).posix_errno, ENODATA);

  pbrpc::SetAclRequest set_acl;
  set_acl.set_volume_uuid(mds_.volume_uuid());
  set_acl.set_file_or_directory_id(7);
  set_acl.set_snapshot_version(0);
  auto* entry = set_acl.mutable_acl()->add_entries();
  entry->set_principal("bob");
  entry->set_permissions(4);
  set_acl.mutable_acl()->set_posix_access_mask(6);
  // Sent without credentials and so as root. bob's attempt at the end is the same request: having
  // an entry in the list does not allow him to change the list.
  Call(posix_, &pbrpc::PosixFileService::setAcl, set_acl);
  pbrpc::GetAclRequest get_acl;
  get_acl.set_volume_uuid(mds_.volume_uuid());
  get_acl.set_file_or_directory_id(7);
  get_acl.set_snapshot_version(0);
  // The list comes back inside a stat, in the part that Lookup() filters out.
  const pbrpc::AccessControlList acl = Call(posix_, &pbrpc::PosixFileService::getAcl, get_acl).stat().acl();
  ASSERT_EQ(acl.entries_size(), 1);
  EXPECT_EQ(acl.entries(0).principal(), "bob");
  EXPECT_EQ(acl.posix_access_mask(), 6);
  const pbrpc::UserCredentials bob = MdUser("bob", {});
  EXPECT_EQ(Outcome([&] { Call(posix_, &pbrpc::PosixFileService::setAcl, set_acl, &bob); }).posix_errno, EPERM);
}

TEST_F(MetadataServiceTest, AccessAndSetAttrFollowTheCallersCredentials) {
  MetadataFile file;
  file.mode = 0100640;
  file.owner = "alice";
  file.group = "staff";
  const int64_t id = mds_.MakeFile(1, "private", file);
  const pbrpc::UserCredentials alice = MdUser("alice", {"staff"});
  const pbrpc::UserCredentials bob = MdUser("bob", {"users", "staff"});
  const pbrpc::UserCredentials carol = MdUser("carol", {"users"});
  struct AccessCase {
    const pbrpc::UserCredentials* who;
    uint32_t flags;
    bool granted;
  };
  // The mode is 0640. alice is the owner and has read and write (6) but no execute; bob is in
  // staff by his second group and may read; carol is neither and may do nothing. Her 0 is granted,
  // since it asks for no right at all.
  const std::vector<AccessCase> cases = {
      {&alice, 6, true}, {&alice, 1, false}, {&bob, 4, true}, {&bob, 2, false},
      {&carol, 4, false}, {&carol, 0, true},
  };
  for (const AccessCase& c : cases) {
    EXPECT_EQ(Outcome([&] { AccessCheck(id, c.flags, *c.who); }).ok, c.granted)
        << c.who->username() << " flags " << c.flags;
  }
  EXPECT_EQ(Outcome([&] { AccessCheck(id, 4, carol); }).posix_errno, EACCES);

  pbrpc::SetAttrRequest chmod;
  chmod.set_volume_uuid(mds_.volume_uuid());
  chmod.set_file_or_directory_id(id);
  chmod.set_snapshot_version(0);
  // Says which fields of the stat to apply; others in it are ignored. Here this is the mode alone.
  chmod.set_to_set(pbrpc::SETATTR_MODE);
  chmod.mutable_stbuf()->mutable_posix_attrs()->set_mode(0400);
  chmod.set_clear_special_capabilities(false);
  const pbrpc::SetAttrResponse narrowed = Call(posix_, &pbrpc::PosixFileService::setAttr, chmod, &alice);
  // From 0640 to 0400 alice loses write, so her rights have narrowed, and a client can drop what
  // it cached about them. The field is set in both directions, and the change to 0600 below
  // answers false.
  ASSERT_TRUE(narrowed.has_permissions_have_narrowed_for_user());
  EXPECT_TRUE(narrowed.permissions_have_narrowed_for_user());
  // The request holds 0400 without type bits; the service keeps the file's own 0100000.
  EXPECT_EQ(narrowed.stbuf().posix_attrs().mode(), 0100400);
  chmod.mutable_stbuf()->mutable_posix_attrs()->set_mode(0600);
  const pbrpc::SetAttrResponse widened = Call(posix_, &pbrpc::PosixFileService::setAttr, chmod, &alice);
  ASSERT_TRUE(widened.has_permissions_have_narrowed_for_user());
  EXPECT_FALSE(widened.permissions_have_narrowed_for_user());
  EXPECT_EQ(Outcome([&] { Call(posix_, &pbrpc::PosixFileService::setAttr, chmod, &bob); }).posix_errno, EPERM);

  pbrpc::SetAttrRequest times;
  times.set_volume_uuid(mds_.volume_uuid());
  times.set_file_or_directory_id(id);
  times.set_snapshot_version(0);
  // Three fields at once, times and owner, combined as bits. The call has no credentials, as
  // giving a file to another owner is a matter for root.
  times.set_to_set(pbrpc::SETATTR_ATIME | pbrpc::SETATTR_MTIME | pbrpc::SETATTR_UID);
  times.mutable_stbuf()->mutable_posix_attrs()->set_atime_s(100);
  times.mutable_stbuf()->mutable_posix_attrs()->set_mtime_s(200);
  times.mutable_stbuf()->mutable_posix_attrs()->set_owner("bob");
  const pbrpc::Stat changed = Call(posix_, &pbrpc::PosixFileService::setAttr, times).stbuf();
  EXPECT_EQ(changed.posix_attrs().atime_s(), 100);
  EXPECT_EQ(changed.posix_attrs().mtime_s(), 200);
  EXPECT_EQ(changed.posix_attrs().owner(), "bob");
  // The mode is 0600 since the last chmod and the owner is bob. alice matches the group now, whose
  // bits are 0, and the rights she had as owner are gone.
  EXPECT_EQ(Outcome([&] { AccessCheck(id, 4, alice); }).posix_errno, EACCES) << "alice is group now";
}

TEST_F(MetadataServiceTest, StickyAndSetGroupIdDirectoriesKeepTheirRules) {
  const pbrpc::UserCredentials alice = MdUser("alice", {"staff"});
  const pbrpc::UserCredentials bob = MdUser("bob", {"users"});
  // A shared scratch directory: everyone creates, only owners remove.
  const int64_t scratch = mds_.MakeDirectory(1, "scratch", 01777);
  OpenByName(scratch, "alices", kMdTestCreate | kMdTestReadWrite, 0644, &alice);
  OpenByName(scratch, "bobs", kMdTestCreate | kMdTestReadWrite, 0644, &bob);
  // The directory's 0777 would allow it, but with 01000 a name can be removed by the owner of the
  // file or of the directory, or by root, and bob is none of these here.
  EXPECT_EQ(Outcome([&] { Unlink(scratch, "alices", &bob); }).posix_errno, EPERM);
  EXPECT_EQ(Outcome([&] { Rename(scratch, "alices", scratch, "mine", false, &bob); }).posix_errno, EPERM);
  EXPECT_EQ(Outcome([&] { Rename(scratch, "bobs", scratch, "alices", false, &bob); }).posix_errno, EPERM)
      << "nor replaced";
  // Both refused renames left the directory as it was, including the one whose source belonged to
  // bob.
  EXPECT_EQ(mds_.Names(scratch), (std::vector<std::string>{"alices", "bobs"}));
  EXPECT_TRUE(Outcome([&] { Rename(scratch, "bobs", scratch, "bobs2", false, &bob); }).ok);
  EXPECT_TRUE(Outcome([&] { Unlink(scratch, "alices", &alice); }).ok);
  // Without credentials the caller is root, who is not bound by the sticky bit.
  EXPECT_TRUE(Outcome([&] { Unlink(scratch, "bobs2"); }).ok) << "root removes anything";

  // A project directory passes its group on, and its set-group-id bit to
  // new directories.
  const int64_t project = mds_.MakeDirectory(1, "project", 02777);
  // The group is set on the stored file, because MakeDirectory() takes a mode but no group.
  MetadataFile owned = *mds_.file(project);
  owned.group = "staff";
  mds_.SetFile(owned);
  const pbrpc::Stat directory = Mkdir(project, "sub", &bob).stat();
  EXPECT_EQ(directory.posix_attrs().group(), "staff");
  // 0777 without 022 is 0755; 02000 is inherited from the project and 040000 marks a directory.
  // Without the inherited bit the group would be passed on for one level only.
  EXPECT_EQ(directory.posix_attrs().mode(), 042755);
  const pbrpc::Stat file = OpenByName(project, "f", kMdTestCreate | kMdTestReadWrite, 0666, &bob).stat();
  EXPECT_EQ(file.posix_attrs().group(), "staff");
  // 0666 without 022 is 0644. A new file takes the group but not the 02000 bit, which on a file
  // would be a privilege.
  EXPECT_EQ(file.posix_attrs().mode(), 0100644);
  EXPECT_EQ(Mkdir(1, "plain", &bob).stat().posix_attrs().group(), "users") << "elsewhere the caller's group";
}

TEST_F(MetadataServiceTest, SetIdBitsGoAsOnAPosixFileSystem) {
  const pbrpc::UserCredentials bob = MdUser("bob", {"users"});
  const auto make = [&](const std::string& name, int32_t mode) {
    MetadataFile file;
    file.mode = mode;
    return mds_.MakeFile(1, name, file);
  };
  // Drops the type bits and keeps the set-ID and sticky bits with the permissions, so the
  // expectations can be written as for chmod.
  const auto mode_of = [&](int64_t id) { return mds_.file(id)->mode & 07777; };
  // A setAttr that sets no field (`to_set` is 0) and asks just for the set-ID bits to be cleared,
  // as a client does before it writes. Returns the outcome, since some callers expect a refusal.
  const auto clear = [&](int64_t id, const pbrpc::UserCredentials* who) {
    pbrpc::SetAttrRequest request;
    request.set_volume_uuid(mds_.volume_uuid());
    request.set_file_or_directory_id(id);
    request.set_snapshot_version(0);
    request.set_to_set(0);
    // Creates an empty stat in the request, so that the field is present although there is nothing
    // in it to apply.
    request.mutable_stbuf();
    request.set_clear_special_capabilities(true);
    return Outcome([&] { Call(posix_, &pbrpc::PosixFileService::setAttr, request, who); });
  };

  // Open answers tell a writer which files carry privileges: set-user-ID,
  // or set-group-ID with group execute (without it the bit grants nothing).
  const int64_t both = make("both", 0106777);
  const int64_t group_only = make("group-only", 0102666);
  const int64_t plain = make("plain", 0100777);
  EXPECT_TRUE(Open(both).has_special_capabilites());
  EXPECT_FALSE(Open(group_only).has_special_capabilites());
  EXPECT_FALSE(Open(plain).has_special_capabilites());

  // Anyone who may write has them cleared; a chmod stays the owner's.
  EXPECT_TRUE(clear(both, &bob).ok);
  // 06777 loses both set-ID bits. The owner of the file was not asked: bob may write through the
  // bits for others, and that is enough.
  EXPECT_EQ(mode_of(both), 0777);
  EXPECT_TRUE(clear(group_only, &bob).ok);
  EXPECT_EQ(mode_of(group_only), 02666) << "nothing to clear";
  const int64_t closed = make("closed", 0104755);
  // 0755 gives bob no write access, and without it he may not clear the bits either. The error is
  // EACCES and not the EPERM of a refused chmod.
  EXPECT_EQ(clear(closed, &bob).posix_errno, EACCES);
  EXPECT_EQ(mode_of(closed), 04755);

  // A change of owner clears them on anything but a directory; so do a
  // truncating open and an ftruncate that ask to.
  const int64_t handed = make("handed", 0106755);
  pbrpc::SetAttrRequest chown;
  chown.set_volume_uuid(mds_.volume_uuid());
  chown.set_file_or_directory_id(handed);
  chown.set_snapshot_version(0);
  chown.set_to_set(pbrpc::SETATTR_UID);
  chown.mutable_stbuf()->mutable_posix_attrs()->set_owner("bob");
  chown.set_clear_special_capabilities(false);
  Call(posix_, &pbrpc::PosixFileService::setAttr, chown);
  // Both bits are gone although the request says not to clear them: a program must not go on
  // running with its owner's rights after the owner has changed.
  EXPECT_EQ(mode_of(handed), 0755);
  const int64_t directory = mds_.MakeDirectory(1, "shared", 02775);
  chown.set_file_or_directory_id(directory);
  Call(posix_, &pbrpc::PosixFileService::setAttr, chown);
  // On a directory 02000 is a rule for inheriting the group and not a privilege, so the same
  // request leaves it in place.
  EXPECT_EQ(mode_of(directory), 02775);

  const int64_t truncated = make("truncated", 0104777);
  pbrpc::CreateOrOpenRequest open;
  open.set_volume_uuid(mds_.volume_uuid());
  open.set_open_file_id(truncated);
  // Carries no truncate bit: opening for writing with the request to clear is enough for the bits
  // to go.
  open.set_flags(kMdTestReadWrite);
  open.set_clear_special_capabilities(true);
  const pbrpc::openResponse answered = Call(posix_, &pbrpc::PosixFileService::createOrOpen, open, &bob);
  EXPECT_EQ(mode_of(truncated), 0777);
  // The answer describes the file after the clearing, so the client does not clear a second time.
  EXPECT_FALSE(answered.has_special_capabilites());

  const int64_t cut = make("cut", 0104777);
  pbrpc::FTruncateRequest ftruncate;
  *ftruncate.mutable_access_capability() = Open(cut).file_storage_descriptor().access_capability();
  // The call names no user and no file; the capability of the open stands for both.
  ftruncate.set_new_file_size(0);
  ftruncate.set_clear_special_capabilities(true);
  Call(mrc_, &pbrpc::MRCService::ftruncate, ftruncate);
  EXPECT_EQ(mode_of(cut), 0777);
}

TEST_F(MetadataServiceTest, FileLevelProceduresWorkOnTheCapability) {
  const pbrpc::FileAccessCapability capability = Open(7).file_storage_descriptor().access_capability();
  pbrpc::FTruncateRequest truncate;
  *truncate.mutable_access_capability() = capability;
  truncate.set_new_file_size(100);
  truncate.set_clear_special_capabilities(false);
  const pbrpc::FTruncateResponse truncated = Call(mrc_, &pbrpc::MRCService::ftruncate, truncate);
  // One more than the 3 from the constructor. An ordinary truncate changes file 7 itself and has
  // no open answer.
  EXPECT_EQ(truncated.truncate_epoch(), 4);
  EXPECT_FALSE(truncated.has_open_response());
  // A confirmed freeze truncates a new overlay over the frozen file, whose
  // read-through limit follows the new size down.
  truncate.set_confirm_freeze_and_create_overlay(true);
  truncate.set_new_file_size(60);
  const pbrpc::FTruncateResponse confirmed = Call(mrc_, &pbrpc::MRCService::ftruncate, truncate);
  const pbrpc::openResponse& overlay = confirmed.open_response();
  EXPECT_NE(overlay.stat().file_id(), 7);
  // File 7 keeps the 100 bytes of the first truncate and appears as the underlay, while the
  // overlay has a new id and 60 bytes. The limit is the smaller value, 60, so a later extension of
  // the overlay does not bring back bytes 60 to 99.
  EXPECT_EQ(overlay.stat().posix_attrs().size(), 60);
  EXPECT_EQ(overlay.stat().system_attrs().read_through_limit(), 60);
  // The epoch belongs to the new overlay, which is the file the client goes on with.
  EXPECT_EQ(confirmed.truncate_epoch(), overlay.stat().system_attrs().truncate_epoch());
  ASSERT_EQ(overlay.underlay_stat_size(), 1);
  EXPECT_EQ(overlay.underlay_stat(0).file_id(), 7);
  EXPECT_EQ(overlay.underlay_stat(0).posix_attrs().size(), 100);

  struct SizeCase {
    int64_t size;
    int64_t epoch;
    int64_t expected_size;
    int64_t expected_epoch;
  };
  const std::vector<SizeCase> sizes = {
      {300, 5, 300, 5},    // the current epoch, larger
      {200, 5, 300, 5},    // the same epoch, smaller: stale
      {50, 6, 50, 6},      // a newer epoch supersedes whatever its size
      {900, 4, 50, 6},     // an older epoch is stale
  };
  // The rows build on each other: each starts from the size and epoch that the one before it left
  // in file 7. A new row must state what holds at its place.
  for (const SizeCase& c : sizes) {
    pbrpc::UpdateFileSizeRequest update;
    *update.mutable_access_capability() = capability;
    update.mutable_file_size_record()->set_logical_size_in_bytes(c.size);
    update.mutable_file_size_record()->set_truncate_epoch(c.epoch);
    update.set_close_file(false);
    Call(mrc_, &pbrpc::MRCService::update_file_size, update);
    pbrpc::GetFileSizeAndTruncateEpochRequest query;
    *query.mutable_access_capability() = capability;
    const auto answer = Call(mrc_, &pbrpc::MRCService::getFileSizeAndTruncateEpoch, query);
    EXPECT_EQ(answer.file_size(), c.expected_size) << c.size << "@" << c.epoch;
    EXPECT_EQ(answer.truncate_epoch(), c.expected_epoch) << c.size << "@" << c.epoch;
  }

  pbrpc::GetOrCreateSegmentRequest segment;
  *segment.mutable_access_capability() = capability;
  // No offset is set, which asks for the start of the file. The segment there exists, so the
  // layout comes back as it was.
  EXPECT_EQ(Call(mrc_, &pbrpc::MRCService::get_or_create_segment, segment).file_layout().segment_size(), 1);
  // Only the segment that covers the offset is made, on the grid of the
  // one before it; an offset in the gap left fills it in order.
  const int64_t segment_length = int64_t{1} << 40;
  segment.set_offset(segment_length * 2 + 5);
  const pbrpc::GetOrCreateSegmentResponse grown = Call(mrc_, &pbrpc::MRCService::get_or_create_segment, segment);
  // Two segments and not three: the offset lies in the third stretch of 2^40 bytes, so the new
  // segment starts at 2^41 and the stretch from 2^40 stays a gap.
  ASSERT_EQ(grown.file_layout().segment_size(), 2);
  EXPECT_EQ(grown.file_layout().segment(1).start_offset(), segment_length * 2);
  EXPECT_EQ(grown.file_layout().segment(1).length(), segment_length);
  // The version goes up by one for an added segment, and the capability in the same answer carries
  // it, so a client's layout and capability match.
  EXPECT_EQ(grown.file_layout().version(), 2);
  EXPECT_EQ(grown.access_capability().file_layout_version(), 2);
  segment.set_offset(segment_length * 2 + 6);
  EXPECT_EQ(Call(mrc_, &pbrpc::MRCService::get_or_create_segment, segment).file_layout().version(), 2)
      << "a covered offset makes nothing";
  segment.set_offset(segment_length + 1);
  const pbrpc::GetOrCreateSegmentResponse filled = Call(mrc_, &pbrpc::MRCService::get_or_create_segment, segment);
  ASSERT_EQ(filled.file_layout().segment_size(), 3);
  // The late segment was put between the other two, so the list stays sorted by start offset and
  // index i starts at i * 2^40 again.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(filled.file_layout().segment(i).start_offset(), segment_length * i) << i;
  EXPECT_EQ(filled.file_layout().version(), 3);
  // A write near the end of the largest file makes the one segment there,
  // and no segment could end past it.
  segment.set_offset(segment_length * ((int64_t{1} << 23) - 2) + 7);
  const pbrpc::GetOrCreateSegmentResponse far = Call(mrc_, &pbrpc::MRCService::get_or_create_segment, segment);
  ASSERT_EQ(far.file_layout().segment_size(), 4);
  // 2^23 segments of 2^40 bytes make 2^63, one more than the largest offset. The last segment
  // whose end still fits has index 2^23 - 2 and ends at 2^63 - 2^40. The segments before it are
  // not made, so the count is 4.
  EXPECT_EQ(far.file_layout().segment(3).start_offset(), segment_length * ((int64_t{1} << 23) - 2));
  // Falls into index 2^23 - 1, whose end would be 2^63 and overflow a signed 64-bit value. The
  // service must refuse it and leave the layout alone.
  segment.set_offset(std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Outcome([&] { Call(mrc_, &pbrpc::MRCService::get_or_create_segment, segment); }).posix_errno, EINVAL);
  EXPECT_EQ(mds_.file(7)->layout.segment_size(), 4);

  pbrpc::FileAccessCapability forged = capability;
  // The file id and all other fields are right, so the signature is the one thing the service can
  // refuse.
  forged.set_signature("forged");
  pbrpc::GetFileSizeAndTruncateEpochRequest query;
  *query.mutable_access_capability() = forged;
  EXPECT_EQ(Outcome([&] { Call(mrc_, &pbrpc::MRCService::getFileSizeAndTruncateEpoch, query); }).posix_errno,
            EACCES);
}

// An encrypted volume's files: their open answers carry the system-key
// context, the format that keeps block lengths and one key of the method's
// length per segment, a fresh one for every file and for every segment added
// later; an open that asks for no keys gets the context without keys.
TEST_F(MetadataServiceTest, EncryptedFilesGetAFreshKeyPerFileAndSegment) {
  for (const pbrpc::FileEncryptionMethod method : {pbrpc::AES_XTS_128, pbrpc::AES_XTS_256}) {
    SCOPED_TRACE(pbrpc::FileEncryptionMethod_Name(method));
    // XTS uses two AES keys of equal size: 2 * 16 bytes for the 128-bit method and 2 * 32 for the
    // 256-bit one.
    const size_t key_bytes = method == pbrpc::AES_XTS_128 ? 32 : 64;
    // Replaces the first volume: segments of 1 MiB, so that a second one is
    // added below.
    mds_.AddVolume(MetadataVolume{
        .uuid = mds_.volume_uuid(),
        .file_template = MetadataFile::Encrypted(MetadataFile::Striped(0, {11}, 1, 128 * 1024, 4096, 1 << 20),
                                                 method)});
    auto key_of = [](const pbrpc::openResponse& open, int segment) {
      return open.file_storage_descriptor().file_layout().segment(segment).encryption_key().segment_key();
    };
    // The volume was replaced above, so the names "a" and "b" are free again in the second round.
    const pbrpc::openResponse a = OpenByName(1, "a", kMdTestCreate | kMdTestReadWrite);
    const pbrpc::openResponse b = OpenByName(1, "b", kMdTestCreate | kMdTestReadWrite);
    EXPECT_EQ(a.encryption_context().key_owner(), pbrpc::FileEncryptionContext::SYSTEM);
    EXPECT_EQ(a.encryption_context().file_encryption_method(), method);
    EXPECT_EQ(a.file_storage_descriptor().on_disk_format().persistent_format(),
              pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH);
    EXPECT_EQ(key_of(a, 0).size(), key_bytes);
    EXPECT_EQ(key_of(b, 0).size(), key_bytes);
    EXPECT_NE(key_of(a, 0), key_of(b, 0)) << "every file has keys of its own";
    const int64_t a_id = a.stat().file_id();
    // Keys are made once and stored with the file. If an open made new ones, data written before
    // could not be read any more.
    EXPECT_EQ(key_of(Open(a_id), 0), key_of(a, 0)) << "a file keeps its keys";

    pbrpc::CreateOrOpenRequest keyless;
    keyless.set_volume_uuid(mds_.volume_uuid());
    keyless.set_open_file_id(a_id);
    keyless.set_flags(kMdTestReadWrite);
    keyless.set_no_encryption_keys(true);
    const pbrpc::openResponse without_keys = Call(posix_, &pbrpc::PosixFileService::createOrOpen, keyless);
    EXPECT_EQ(without_keys.encryption_context().file_encryption_method(), method);
    // The method is still told, so the client knows that the file is encrypted; the key field is
    // absent and not empty.
    EXPECT_FALSE(without_keys.file_storage_descriptor().file_layout().segment(0).has_encryption_key());

    pbrpc::GetOrCreateSegmentRequest segment;
    *segment.mutable_access_capability() = a.file_storage_descriptor().access_capability();
    // Five bytes into the second segment of 1 MiB. The file had one segment from its creation, so
    // this adds the next.
    segment.set_offset((1 << 20) + 5);
    const pbrpc::FileLayout grown = Call(mrc_, &pbrpc::MRCService::get_or_create_segment, segment).file_layout();
    ASSERT_EQ(grown.segment_size(), 2);
    // The answer carries the whole layout, and growing it must leave the keys of the older
    // segments as they were.
    EXPECT_EQ(grown.segment(0).encryption_key().segment_key(), key_of(a, 0));
    EXPECT_EQ(grown.segment(1).encryption_key().segment_key().size(), key_bytes);
    EXPECT_NE(grown.segment(1).encryption_key().segment_key(), key_of(a, 0)) << "a new segment, a new key";

    // An overlay of the file lists the frozen file's context as its
    // underlay's; a directory has none.
    pbrpc::CreateOrOpenRequest freeze;
    freeze.set_volume_uuid(mds_.volume_uuid());
    freeze.set_open_file_id(b.stat().file_id());
    freeze.set_flags(kMdTestReadWrite);
    freeze.set_confirm_freeze_and_create_overlay(true);
    const pbrpc::openResponse overlay = Call(posix_, &pbrpc::PosixFileService::createOrOpen, freeze);
    // One entry in each list: descriptors and encryption contexts of the underlays run in
    // parallel, and an index means the same file in both.
    ASSERT_EQ(overlay.underlay_file_storage_descriptor_size(), 1);
    ASSERT_EQ(overlay.underlay_encryption_context_size(), 1);
    EXPECT_EQ(overlay.underlay_encryption_context(0).file_encryption_method(), method);
    EXPECT_FALSE(mds_.file(Mkdir(1, "d").stat().file_id())->encryption_context.has_value());
  }
}

TEST_F(MetadataServiceTest, RenewalsCheckSignatureExpiryAndState) {
  const pbrpc::FileAccessCapability valid = Open(7).file_storage_descriptor().access_capability();
  // A file whose data lies in an object store, used at the end of the test for the renewal of
  // URLs. It has no part in the capability checks.
  MetadataFile stub;
  stub.file_id = 20;
  stub.name = "stub";
  pbrpc::openResponse_ExternalLocation location;
  location.set_object_url("https://store.example/o?sig=1");
  location.set_location_type(pbrpc::openResponse_ExternalLocation::S3);
  location.set_location_id("loc");
  stub.external_location = location;
  mds_.SetFile(stub);
  pbrpc::FileAccessCapability expired = valid;
  MetadataFile short_lived = *mds_.file(7);
  // One second after the start of 1970, so capabilities issued from now on are properly signed but
  // long expired.
  short_lived.capability_expiry_ms = 1000;
  mds_.SetFile(short_lived);
  expired = Open(7).file_storage_descriptor().access_capability();
  // 0 goes back to the service's usual lifetime; otherwise the renewed capability of file 7 would
  // be expired as well.
  short_lived.capability_expiry_ms = 0;
  mds_.SetFile(short_lived);
  // Changing the id also makes the signature wrong. The expected answer names the id, so the
  // service must look up the file before it checks the signature.
  pbrpc::FileAccessCapability unknown = valid;
  unknown.set_global_file_id(mds_.GlobalFileId(999));
  pbrpc::FileAccessCapability garbage = valid;
  garbage.set_global_file_id("no-id");

  // Good and bad capabilities in one request: the call succeeds, and entry i of the answer belongs
  // to capability i.
  const auto answer = Renew({valid, expired, unknown, garbage});
  ASSERT_EQ(answer.renewed_credentials_size(), 4);
  const auto& renewed = answer.renewed_credentials(0);
  EXPECT_EQ(renewed.file_id(), mds_.GlobalFileId(7));
  EXPECT_FALSE(renewed.has_permanent_error());
  // Not strictly greater, as both may be issued within the same millisecond.
  EXPECT_GE(renewed.file_access_capability().global_expiration_timestamp_ms(),
            valid.global_expiration_timestamp_ms());
  EXPECT_EQ(renewed.file_layout().segment_size(), 1);
  EXPECT_EQ(answer.renewed_credentials(1).permanent_error(), pbrpc::INVALID_SIGNATURE) << "expired";
  EXPECT_EQ(answer.renewed_credentials(2).permanent_error(), pbrpc::INVALID_GLOBAL_FILE_ID);
  EXPECT_EQ(answer.renewed_credentials(3).permanent_error(), pbrpc::INVALID_GLOBAL_FILE_ID);

  // Signatures made with the old key no longer match. A renewal cannot help, since it is based on
  // the old signature, but a new open gets one under the new key.
  mds_.RotateCapabilityKey();
  EXPECT_EQ(Renew({valid}).renewed_credentials(0).permanent_error(), pbrpc::INVALID_SIGNATURE);
  const auto reopened = Open(7).file_storage_descriptor().access_capability();
  EXPECT_FALSE(Renew({reopened}).renewed_credentials(0).has_permanent_error()) << "a re-open cures it";

  pbrpc::RenewMultipleExternalUrlsRequest urls;
  auto* current = urls.add_current_external_url();
  current->set_global_file_id(mds_.GlobalFileId(20));
  // Differs from the stored URL. The answer must be the one the service holds for the file, not an
  // echo of this one.
  current->set_url("https://store.example/o?sig=0");
  urls.add_current_external_url()->set_global_file_id(mds_.GlobalFileId(7));
  const auto renewed_urls = Call(mrc_, &pbrpc::MRCService::renew_multiple_external_urls, urls);
  ASSERT_EQ(renewed_urls.external_url_size(), 2);
  EXPECT_EQ(renewed_urls.external_url(0).url(), "https://store.example/o?sig=1");
  EXPECT_GT(renewed_urls.external_url(0).expiration_timestamp_ms(), 0);
  EXPECT_FALSE(renewed_urls.external_url(0).has_permanent_error());
  // File 7 has no external location. As with capabilities, the error stands in its own entry and
  // does not fail the other renewal.
  EXPECT_EQ(renewed_urls.external_url(1).permanent_error(), pbrpc::INVALID_FILE_STATE);
}

TEST_F(MetadataServiceTest, VolumeConfigurationAndTheVolumeRegistry) {
  // From here on the registry answers for the volumes of `mds_`, also for those added later, such
  // as "second" in the next line.
  mds_.AttachRegistry(&volumes_);
  mds_.AddVolume(MetadataVolume{.uuid = "second", .name = "Second", .tenant = "acme", .capacity_bytes = 1 << 20});
  const int64_t big = mds_.MakeFile(1, "big", MetadataFile{.size = 8192}, "second");
  // Built directly on the service, without a remote call. It is kept until the volume is removed,
  // to see what becomes of a capability that outlives its volume.
  const pbrpc::FileAccessCapability big_capability =
      mds_.OpenResponse(big, "second").file_storage_descriptor().access_capability();

  // The channel leads to the first volume's target while the request asks for "second": the volume
  // in the request decides, not the name that was used to connect.
  mrc::MrcManagement management(channels_.CreateChannel({mds_.target()}));
  mrc::GetEffectiveVolumeConfigurationRequest asked;
  asked.set_volume_uuid("second");
  const auto configuration = Call(management, &mrc::MrcManagement::getEffectiveVolumeConfiguration, asked);
  EXPECT_TRUE(configuration.configuration().has_security_configuration());
  EXPECT_TRUE(configuration.configuration().has_metadata_cache_configuration());
  EXPECT_TRUE(configuration.configuration().has_prefetch_configuration());
  EXPECT_TRUE(configuration.configuration().has_io_policy());
  pbrpc::VolumeConfiguration custom;
  // Differs from the defaults in fields that can be told apart: the time shows up in the
  // configuration, the policy in the next open.
  custom.mutable_metadata_cache_configuration()->set_cache_ttl_ms(5);
  custom.mutable_io_policy()->set_handle_concurrent_appends(true);
  custom.mutable_io_policy()->set_enable_prefetching(false);
  mds_.SetVolumeConfiguration(mds_.volume_uuid(), custom);
  asked.set_volume_uuid(mds_.volume_uuid());
  EXPECT_EQ(Call(management, &mrc::MrcManagement::getEffectiveVolumeConfiguration, asked)
                .configuration()
                .metadata_cache_configuration()
                .cache_ttl_ms(),
            5);
  // Prepared here for the end of the test, where the same request is sent after "second" has been
  // removed.
  asked.set_volume_uuid("second");
  // An open answers the volume's policy with the file's own settings over it.
  const pbrpc::IoPolicy policy = Open(7).effective_io_policy();
  // Set by the volume alone, so it comes through. Prefetching is false in the volume and true in
  // file 7, and settings are merged field by field.
  EXPECT_TRUE(policy.handle_concurrent_appends());
  EXPECT_TRUE(policy.enable_prefetching()) << "the file's setting wins";

  dir::VolumeRegistry registry(channels_.CreateChannel({"registry"}));
  dir::StatVolumeRequest stat;
  stat.add_volume_uuid(mds_.volume_uuid());
  stat.add_volume_uuid("second");
  const dir::StatVolumeResponse stats = Call(registry, &dir::VolumeRegistry::statVolume, stat);
  ASSERT_EQ(stats.stat_record_size(), 2);
  const auto& second = stats.stat_record(1);
  EXPECT_EQ(second.fsid(), "second");
  EXPECT_EQ(second.bsize(), 4096);
  // The capacity of 1 MiB in blocks of 4096 is 256. "big" takes 8192 bytes, two blocks, which
  // leaves 254. The two inodes are the root and "big".
  EXPECT_EQ(second.blocks(), 256);
  EXPECT_EQ(second.bavail(), 254);
  EXPECT_EQ(second.inodes(), 2);
  // Summed over the volumes asked for, in bytes and not in blocks: a capacity of 2^40 less the
  // 5000 bytes of file 7, plus 2^20 less 8192.
  EXPECT_EQ(stats.logical_available_bytes(),
            (int64_t{1} << 40) - 5000 + (1 << 20) - 8192);

  dir::GetVolumeTenantRequest tenant;
  tenant.set_volume_uuid("second");
  EXPECT_EQ(Call(registry, &dir::VolumeRegistry::getVolumeTenant, tenant).tenant_domain(), "acme");

  // A block size of 0 is a value no real volume has. Set records are handed out as they are, so
  // client tests can use them for odd answers.
  dir::StatVolumeResponse::StatRecord odd;
  odd.set_bsize(0);
  volumes_.SetStatRecords(std::vector<dir::StatVolumeResponse::StatRecord>{odd, odd});
  // Set apart from the records; the sum is not computed from them.
  volumes_.SetLogicalAvailableBytes(77);
  const dir::StatVolumeResponse chosen = Call(registry, &dir::VolumeRegistry::statVolume, stat);
  EXPECT_EQ(chosen.stat_record_size(), 2);
  EXPECT_EQ(chosen.stat_record(0).bsize(), 0);
  EXPECT_EQ(chosen.logical_available_bytes(), 77);
  volumes_.SetStatRecords(std::nullopt);

  mds_.RemoveVolume("second");
  // An error type and not an errno: a missing volume is no file system error, so ENOENT would
  // mislead a client into treating a path as gone.
  EXPECT_EQ(Outcome([&] { Call(management, &mrc::MrcManagement::getEffectiveVolumeConfiguration, asked); })
                .error_type,
            pbrpc::ENTITY_NOT_FOUND);
  EXPECT_EQ(Outcome([&] { Call(registry, &dir::VolumeRegistry::statVolume, stat); }).error_type,
            pbrpc::ENTITY_NOT_FOUND);
  EXPECT_EQ(Outcome([&] { Call(registry, &dir::VolumeRegistry::getVolumeTenant, tenant); }).error_type,
            pbrpc::ENTITY_NOT_FOUND);
  EXPECT_EQ(Outcome([&] { Mkdir(1, "x", nullptr, "second"); }).error_type, pbrpc::ENTITY_NOT_FOUND);
  EXPECT_EQ(Outcome([&] { Renew({big_capability}); }).error_type, pbrpc::ENTITY_NOT_FOUND)
      << "files go with their volume";
  // Three calls of statVolume stand above, the refused last one included.
  EXPECT_EQ(volumes_.calls(VolumeRegistryService::kStatVolumeProcId), 3u);
}

TEST_F(MetadataServiceTest, InjectedFaultsPerProcedureAndVolume) {
  mds_.AddVolume(MetadataVolume{.uuid = "other"});
  channels_.Add(MetadataServiceTarget("other"), mds_.endpoint());
  const uint32_t posix = MetadataProc::kPosixInterfaceId;
  // Limited to one procedure and one volume, and used up by a single matching call, as no count is
  // given.
  mds_.AddFault({.kind = MetadataFault::Kind::kErrno, .interface_id = posix, .proc_id = MetadataProc::kMkdir,
                 .posix_errno = EIO, .volume_uuid = "other"});
  // Does not match and so does not use up the fault, which is still there for the next call.
  EXPECT_TRUE(Outcome([&] { Mkdir(1, "here"); }).ok) << "another volume's fault";
  EXPECT_EQ(Outcome([&] { Mkdir(1, "there", nullptr, "other"); }).posix_errno, EIO);
  EXPECT_TRUE(mds_.Names(1, "other").empty()) << "a faulted call changes nothing";
  EXPECT_TRUE(Outcome([&] { Mkdir(1, "there", nullptr, "other"); }).ok) << "once";

  // A count of -1 does not run out. The error is a type and not an errno, which is how a server
  // answers a procedure it does not have.
  mds_.AddFault({.kind = MetadataFault::Kind::kError, .interface_id = posix, .proc_id = MetadataProc::kSetXattrs,
                 .error_type = pbrpc::INVALID_PROC_ID, .count = -1});
  pbrpc::SetXattrsRequest batch;
  batch.set_volume_uuid(mds_.volume_uuid());
  batch.set_file_or_directory_id(7);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Outcome([&] { Call(posix_, &pbrpc::PosixFileService::setXattrs, batch); }).error_type,
              pbrpc::INVALID_PROC_ID)
        << "always, as an old server answers";
  }
  mds_.AddFault({.kind = MetadataFault::Kind::kError, .interface_id = posix, .proc_id = MetadataProc::kGetAttr,
                 .error_type = pbrpc::ENTITY_NOT_FOUND});
  pbrpc::GetAttrRequest get;
  get.set_volume_uuid(mds_.volume_uuid());
  get.set_file_or_directory_id(7);
  EXPECT_EQ(Outcome([&] { Call(posix_, &pbrpc::PosixFileService::getAttr, get); }).error_type,
            pbrpc::ENTITY_NOT_FOUND);

  // The earlier fault for this procedure has been used up by the call above, so the delay is the
  // one that applies.
  mds_.AddFault({.kind = MetadataFault::Kind::kDelay, .interface_id = posix, .proc_id = MetadataProc::kGetAttr,
                 .delay = std::chrono::milliseconds(50)});
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(Call(posix_, &pbrpc::PosixFileService::getAttr, get).stat().file_id(), 7) << "late, but answered";
  // Measured on the steady clock, which a change of the system time cannot move. There is a lower
  // bound only, since a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(50));

  // The request arrives and is counted but gets no answer. It is sent through a stub of its own,
  // so the fixture's channel keeps the settings the other tests use.
  mds_.AddFault({.kind = MetadataFault::Kind::kSilent, .interface_id = posix, .proc_id = MetadataProc::kGetAttr});
  pbrpc::PosixFileService impatient(channels_.CreateChannel({mds_.target()}, 1));
  const MdOutcome lost = Outcome([&] { Call(impatient, &pbrpc::PosixFileService::getAttr, get); });
  EXPECT_FALSE(lost.ok);
  EXPECT_EQ(lost.error_type, pbrpc::NETWORK_ERROR);

  mds_.AddFault({.kind = MetadataFault::Kind::kHold, .interface_id = posix, .proc_id = MetadataProc::kGetAttr});
  pbrpc::GetAttrResponse held;
  // Call() would wait for the reply and block for good, as the release below has to come from this
  // same thread. So the call is started by hand; `get`, `held` and `control` must stay alive until
  // the wait is over.
  RpcControl control;
  posix_.getAttr(&control, &get, &held);
  // The fourth getAttr of this test, after the failed, the delayed and the silent one. Releasing
  // before it has arrived would find nothing to release, and the wait below would not end.
  ASSERT_TRUE(mds_.WaitForCalls(posix, MetadataProc::kGetAttr, 4));
  mds_.server().ReleaseHeldResponses();
  control.Wait();
  EXPECT_EQ(held.stat().file_id(), 7);

  // A file-level call belongs to the volume its capability names; `skip`
  // lets the first matching call through.
  pbrpc::UpdateFileSizeRequest update;
  *update.mutable_access_capability() = Open(7).file_storage_descriptor().access_capability();
  // One byte at epoch 0 is older than the file's epoch 3, so the update succeeds without changing
  // file 7 and can be sent repeatedly.
  update.mutable_file_size_record()->set_logical_size_in_bytes(1);
  update.mutable_file_size_record()->set_truncate_epoch(0);
  mds_.AddFault({.kind = MetadataFault::Kind::kErrno, .interface_id = MetadataProc::kMrcInterfaceId,
                 .proc_id = MetadataProc::kUpdateFileSize, .posix_errno = EIO, .volume_uuid = "other"});
  mds_.AddFault({.kind = MetadataFault::Kind::kErrno, .interface_id = MetadataProc::kMrcInterfaceId,
                 .proc_id = MetadataProc::kUpdateFileSize, .posix_errno = ENOSPC, .skip = 1,
                 .volume_uuid = mds_.volume_uuid()});
  std::vector<int> outcomes;
  for (int i = 0; i < 3; ++i) {
    outcomes.push_back(Outcome([&] { Call(mrc_, &pbrpc::MRCService::update_file_size, update); }).posix_errno);
  }
  // The first call is let through by `skip`, the second one meets the fault and the third finds it
  // used up. EIO is absent, since that fault is bound to the other volume.
  EXPECT_EQ(outcomes, (std::vector<int>{0, ENOSPC, 0}));

  EXPECT_EQ(mds_.call_count(posix, MetadataProc::kSetXattrs), 2u);
  // "here" and two tries of "there". The faulted one counts, so tests can use the counts to see
  // how often a client retried.
  EXPECT_EQ(mds_.call_count(posix, MetadataProc::kMkdir), 3u);
  // Clears the counters and also the kept requests; a test can use it to leave its setup out of
  // later checks.
  mds_.ClearCalls();
  EXPECT_EQ(mds_.call_count(posix, MetadataProc::kMkdir), 0u);
  EXPECT_TRUE(mds_.last_requests(posix, MetadataProc::kMkdir).empty());
}

TEST_F(MetadataServiceTest, SizeUpdatesAreRecordedAppliedAndAnswered) {
  MetadataFile file = *mds_.file(7);
  file.read_through_limit = 4096;
  // Well below the times sent later, so that each step shows whether the change time moved.
  file.ctime_s = 1000;
  mds_.SetFile(file);
  pbrpc::UpdateFileSizeRequest request;
  *request.mutable_access_capability() = Open(7).file_storage_descriptor().access_capability();
  request.mutable_file_size_record()->set_logical_size_in_bytes(9000);
  // Newer than the file's epoch 3, so size and epoch are both taken over: 9000 at 4.
  request.mutable_file_size_record()->set_truncate_epoch(4);
  request.set_new_mtime_s(2000);
  const pbrpc::UpdateFileSizeResponse response = Call(mrc_, &pbrpc::MRCService::update_file_size, request);
  // Sent back with the size update, so a writer learns the current limit of the file without
  // asking for its attributes.
  EXPECT_EQ(response.read_through_limit(), 4096);
  ASSERT_EQ(mds_.size_update_count(), 1u);
  EXPECT_EQ(mds_.size_updates()[0].file_size_record().logical_size_in_bytes(), 9000);
  EXPECT_EQ(mds_.file(7)->size, 9000);
  EXPECT_EQ(mds_.file(7)->truncate_epoch, 4);
  EXPECT_EQ(mds_.file(7)->mtime_s, 2000);
  // The larger of the old change time and the new mtime: 1000 and 2000 give 2000. The second
  // update has 1500, which sets the mtime back but leaves 2000 here.
  EXPECT_EQ(mds_.file(7)->ctime_s, 2000) << "the write that moved mtime changed the file";

  // A client's mtime from before the last change leaves ctime where it is.
  request.set_new_mtime_s(1500);
  Call(mrc_, &pbrpc::MRCService::update_file_size, request);
  EXPECT_EQ(mds_.file(7)->mtime_s, 1500);
  EXPECT_EQ(mds_.file(7)->ctime_s, 2000);
}

TEST_F(MetadataServiceTest, SnapshotsAreFrozenCopiesReachedThroughDotSnapshots) {
  const int64_t docs = Mkdir(1, "docs").stat().file_id();
  const int64_t old_dir = Mkdir(docs, "old").stat().file_id();
  const int64_t monday = mds_.TakeSnapshot("monday");
  // Made between the two snapshots, so it tells them apart: missing in "monday", present in
  // "tuesday" and in the live volume.
  Mkdir(docs, "new");
  // Versions count up by one, which the lookups with `monday + 1` below rely on.
  EXPECT_EQ(mds_.TakeSnapshot("tuesday"), monday + 1);

  // Found by name in the root, with an id of its own that can be used as a parent. Its mode has no
  // write bits, as entries appear there by taking a snapshot.
  const pbrpc::Stat snapshots = Lookup(1, ".snapshots");
  EXPECT_EQ(snapshots.posix_attrs().mode(), 040555);
  const pbrpc::Stat root = Lookup(snapshots.file_id(), "monday");
  // A snapshot keeps the ids of the live volume. The version in the stat is what leads into the
  // copy, so a client must send it along with the id in the calls that follow.
  EXPECT_EQ(root.file_id(), 1);
  EXPECT_EQ(root.snapshot_version(), monday);
  EXPECT_EQ(Outcome([&] { Lookup(snapshots.file_id(), "sunday"); }).posix_errno, ENOENT);
  // The snapshot holds what was there when it was taken.
  EXPECT_EQ(Lookup(1, "docs", false, monday).file_id(), docs);
  EXPECT_EQ(Lookup(docs, "old", false, monday).file_id(), old_dir);
  EXPECT_EQ(Outcome([&] { Lookup(docs, "new", false, monday); }).posix_errno, ENOENT);
  EXPECT_GT(Lookup(docs, "new", false, monday + 1).file_id(), 0);
  EXPECT_GT(Lookup(docs, "new").file_id(), 0);
  EXPECT_GT(Lookup(docs, "new", false, 99).file_id(), 0) << "a version of no snapshot reads the live volume";

  // Read-only.
  pbrpc::MkdirRequest mkdir;
  mkdir.set_volume_uuid(mds_.volume_uuid());
  mkdir.set_parent_id(docs);
  mkdir.set_name("late");
  mkdir.set_mode(0777);
  // The same request with version 0 would succeed, as the parent exists in both; the version alone
  // makes it EROFS.
  mkdir.set_snapshot_version(monday);
  EXPECT_EQ(Outcome([&] { Call(posix_, &pbrpc::PosixFileService::mkdir, mkdir); }).posix_errno, EROFS);

  // The listing of ".snapshots": every snapshot's root with its version.
  const pbrpc::ReaddirResponse listing = Readdir(snapshots.file_id(), "", 100);
  // The two dot entries come first, as in other directories, so the snapshots start at index 2.
  ASSERT_EQ(listing.entries_size(), 4);
  EXPECT_EQ(listing.entries(2).name(), "monday");
  EXPECT_EQ(listing.entries(2).snapshot_version(), monday);
  // The version stands in the entry and in its stat. All these entries have the root's id, so
  // without it they could not be told apart.
  EXPECT_EQ(listing.entries(2).stbuf().snapshot_version(), monday);
  EXPECT_EQ(listing.entries(3).name(), "tuesday");
  EXPECT_TRUE(listing.iteration_cursor().empty());
}

TEST_F(MetadataServiceTest, TheDemoTreeHasItsDataInTheStore) {
  StorageStore store;
  // Writes the metadata to the service and the contents to the store, which no remote call
  // connects; the rest of the test checks that both sides agree.
  const int64_t readme = SeedDemoTree(mds_, store, {1, 2});
  EXPECT_EQ(Lookup(1, "README").file_id(), readme);
  EXPECT_EQ(Lookup(1, "README", true).xattrs().xattrs_size(), 2);
  const int64_t docs = Lookup(1, "docs").file_id();
  const pbrpc::Stat notes = Lookup(docs, "notes.txt");
  const pbrpc::openResponse open = Open(notes.file_id());
  // The store files data under the global file id from the capability plus a suffix, so the key is
  // built from what an open answers, as a client would.
  const std::string storage_file = open.file_storage_descriptor().access_capability().global_file_id() + "#0,0";
  const std::string data = store.ReadBytes(storage_file, 0, notes.posix_attrs().size());
  // The store returned as many bytes as the metadata promises. Were the size larger than the data,
  // readers would see a short file.
  EXPECT_EQ(static_cast<int64_t>(data.size()), notes.posix_attrs().size());
  EXPECT_TRUE(data.starts_with("note 1: all is well\nnote 2:"));
  // The last line lies beyond the first block, so the blocks must be in the right order and
  // without holes between them.
  EXPECT_TRUE(data.ends_with("note 200: all is well\n")) << "across blocks";
  ASSERT_TRUE(store.Describe(storage_file).has_value());
  EXPECT_EQ(store.Describe(storage_file)->size, notes.posix_attrs().size());
  pbrpc::ReadlinkRequest readlink;
  readlink.set_volume_uuid(mds_.volume_uuid());
  readlink.set_file_or_directory_id(Lookup(docs, "latest").file_id());
  EXPECT_EQ(Call(posix_, &pbrpc::PosixFileService::readlink, readlink).link_target_path(), "notes.txt");
}

TEST(MetadataServiceTargetTest, IsTheVolumeNameTheResolverKnows) {
  RpcServer registry;
  ResolverService resolver(&registry);
  MetadataService mds("abc", &resolver);
  EXPECT_EQ(mds.target(), "volume:abc");
  EXPECT_EQ(MetadataServiceTarget("abc"), "volume:abc");
  // The literal is split before "b" because 'b' is a hex digit: "\x05b" would be read as the
  // single byte 0x5b. The length 9, eight bytes of id and one of name, is needed for the zeros at
  // the start.
  EXPECT_EQ(MetadataReaddirCursor(5, "b"), std::string("\0\0\0\0\0\0\0\x05" "b", 9));
}

}  // namespace
}  // namespace velmora::testcluster

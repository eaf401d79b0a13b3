// Extended attributes, ACLs and file flags through the low-level adapter
// over the test cluster, called as the mount program's handlers call it
// (kernel numbers, the empty volume context).

#include "posix/xattr_handler.h"

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acls/acl_test_rows.h"
#include "acls/acl_vocabulary.h"
#include "acls/posix_acl_parser.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "posix/file_flags_ioctl.h"
#include "posix/fuse_options.h"
#include "posix/lowlevel_adapter.h"
#include "posix/lowlevel_adapter_test_support.h"
#include "rpc/access_key_repository.h"
#include "tests/cluster/metadata_service.h"
#include "tests/cluster/registry_services.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_tunable.h"
#include "threads/operation_context.h"
#include "volume/client_implementation.h"
#include "volume/credentials_cache_unix.h"
#include "volume/effective_volume_access.h"
#include "volume/multivolume_address_translator.h"
#include "volume/posix_test_context.h"

namespace velmora {
namespace xattr_handler_test {
namespace {

using acls::test_rows::CountEntries;
using acls::test_rows::kGroupObj;
using acls::test_rows::kOther;
using acls::test_rows::kUserObj;
using acls::test_rows::PosixAttribute;
using lowlevel_adapter_testing::kAlpha;
using testcluster::MetadataProc;
using testing_support::ScopedTunable;

// Appends one ALLOW entry. Callers choose the half through `flags`: 0 makes an access entry and
// acls::kInheritanceFlags a default entry. The principal may be empty, which one test uses on
// purpose. The masks passed here stay below 2^31, so the casts to the signed fields keep their
// values.
void AddEntry(pbrpc::AccessControlList* acl, const std::string& principal, uint32_t flags,
              uint32_t permissions) {
  pbrpc::AccessControlList_AccessControlEntry* entry = acl->add_entries();
  entry->set_principal(principal);
  entry->set_type(pbrpc::AccessControlList::ALLOW);
  entry->set_flags(static_cast<int32_t>(flags));
  entry->set_permissions(static_cast<int32_t>(permissions));
}

// Pastes its arguments into the JSON without escaping, so an id, secret or scope must not contain
// a quote or a backslash. The '+' and '/' of kSecret need no escape.
std::string AccessKeyJson(const std::string& id, const std::string& secret,
                          const std::string& scope = "user") {
  return R"({"access_key_id":")" + id + R"(","access_key_secret":")" + secret +
         R"(","access_key_scope":")" + scope + R"("})";
}

// The 16-byte key the client's repository derives from a secret.
std::string SigningKey(const std::string& id, const std::string& secret) {
  // The key is registered in a local repository, not in GetInstance(), so working out the expected
  // key does not itself give the singleton the key whose presence or absence the tests check.
  AccessKeyRepository scratch(std::nullopt, 0);
  scratch.RegisterAccessKey(id, secret);
  return scratch.GetAccessKey(id);
}

// The shared cluster of the adapter tests with user management at the
// registry, and an adapter of a single-volume mount of "alpha".
class XAttrTest : public lowlevel_adapter_testing::LowlevelAdapterTestBase {
 protected:
  // Options are only filled in here and the adapter is started later by Start(), so a test can
  // still change options_ in its first lines.
  XAttrTest() {
    options_.uuid = "client-uuid-87";
    options_.mountpoint = "/mnt/velmora-87";
  }
  ~XAttrTest() override {
    StopAdapter();
    // The repository is a process-wide singleton and outlives the fixture. A key left registered
    // for uid 0 would be visible to the next test, so all three ids are removed whether or not
    // this test registered them.
    AccessKeyRepository* keys = AccessKeyRepository::GetInstance();
    for (const char* id : {kOwnKey, kOtherKey, kUnknownKey}) {
      keys->DeregisterAccessKeyForUser(0, id);
    }
  }

  // "alpha" gives a single-volume mount. An empty name gives the multi-volume mount, where inode 1
  // is the root above the volumes.
  void Start(const std::string& volume = "alpha") { StartAdapter(volume); }
  // Creates the file directly at the metadata service, under the root directory and with a fresh
  // name (f1, f2, ...), so attributes the adapter would refuse to set can be seeded. `mode` must
  // carry the file type bits, as in 0100644. The result is the service's id; calls to the adapter
  // need Kernel(id).
  int64_t MakeFile(std::map<std::string, std::string> xattrs = {}, int32_t mode = 0100644) {
    testcluster::MetadataFile file;
    file.mode = mode;
    file.xattrs = std::move(xattrs);
    return metadata().MakeFile(1, "f" + std::to_string(++files_made_), file);
  }
  // Reads the service's own record, bypassing the client, so neither a cached answer nor an ACL
  // synthesized from the mode can stand in for what was stored.
  pbrpc::AccessControlList StoredAcl(int64_t id) { return metadata().file(id)->acl; }
  // Copies the whole record, replaces its ACL and writes it back, which keeps the mode and
  // attributes. The tests call it before Start(), so the client cannot already hold older
  // attributes of the file.
  void StoreAcl(int64_t id, const pbrpc::AccessControlList& acl) {
    testcluster::MetadataFile file = *metadata().file(id);
    file.acl = acl;
    metadata().SetFile(file);
  }
  // Calls of the metadata service's POSIX interface, where the attribute,
  // ACL and SetAttr procedures live.
  size_t Calls(uint32_t proc) { return metadata().call_count(MetadataProc::kPosixInterfaceId, proc); }

  // getxattr into a buffer of `size` bytes: the result and what was written.
  std::pair<int, std::string> Get(uint64_t ino, const std::string& name, size_t size) {
    std::string buffer(size, '\0');
    const int r = adapter_->getxattr("", ino, name.c_str(), buffer.data(), size);
    // Only a successful read is cut to its length. After an error the string is still `size` zero
    // bytes, and after a size query it is empty, so in those cases only the first half of the pair
    // means something.
    if (r > 0 && size > 0) buffer.resize(static_cast<size_t>(r));
    return {r, buffer};
  }
  // The value goes with its explicit length and without a terminator, so binary ACL values with
  // embedded NUL bytes arrive whole.
  int Set(uint64_t ino, const std::string& name, const std::string& value, int flags = 0) {
    return adapter_->setxattr("", ino, name.c_str(), value.data(), value.size(), flags);
  }
  std::pair<int, std::string> List(uint64_t ino, size_t size) {
    std::string buffer(size, '\0');
    // The size query passes a null list, so the adapter must look at the size before it touches
    // the pointer.
    const int r = adapter_->listxattr("", ino, size == 0 ? nullptr : buffer.data(), size);
    if (r > 0 && size > 0) buffer.resize(static_cast<size_t>(r));
    return {r, buffer};
  }

  static constexpr char kOwnKey[] = "AKIA0123456789abc087";
  static constexpr char kOtherKey[] = "AKIA0123456789abd087";
  // No test adds this id to users_, so the registry has no user to name for it.
  static constexpr char kUnknownKey[] = "AKIA0123456789abe087";
  static constexpr char kSecret[] = "abcdefghij+/ABCDEFGHIJ0123456789klmnop87";

  // registry_server_ belongs to the base class, so it is constructed before this service and
  // destroyed after it.
  testcluster::UserManagementService users_{&registry_server_};
  int files_made_ = 0;
};

TEST(XAttrClassification, NamesSortInOrder) {
  struct Row {
    const char* name;
    bool has_operations;
    bool user_xattr;
    int expected;  // an XAttrKind, or a negative errno
  };
  // Casting the kind to int lets one column hold both outcomes: the kinds are 0 to 5 and the
  // errors are negative, so they cannot collide.
  const auto kind = [](XAttrKind k) { return static_cast<int>(k); };
  // Some names recur with one switch changed, to show which check decides. "user.foo" is -ENODATA
  // without inode operations, -EOPNOTSUPP with them but without user_xattr, and ordinary with
  // both. The prefix match is case sensitive, which makes "Velmora.x" an ordinary name.
  const Row rows[] = {
      {"velmora.statuspage_port", true, true, kind(XAttrKind::kStatusPagePort)},
      {"velmora.access_key", true, false, kind(XAttrKind::kAccessKey)},
      // The multi-volume root (no inode operations): only the client's two.
      {"velmora.statuspage_port", false, true, kind(XAttrKind::kStatusPagePort)},
      {"velmora.access_key", false, true, kind(XAttrKind::kAccessKey)},
      {"system.posix_acl_access", false, true, -ENODATA},
      {"user.foo", false, true, -ENODATA},
      {"velmora.locations", false, true, -ENODATA},
      {"system.nfs4_acl", true, true, kind(XAttrKind::kNfs4Acl)},
      {"system.posix_acl_access", true, false, kind(XAttrKind::kPosixAcl)},
      {"system.posix_acl_default", true, true, kind(XAttrKind::kPosixAcl)},
      {"velmora.locations", true, false, kind(XAttrKind::kClientAttribute)},
      {"user.velmora.locations", true, true, kind(XAttrKind::kClientAttribute)},
      {"system.foo", true, true, -EOPNOTSUPP},
      {"com.apple.system.Security", true, true, -EOPNOTSUPP},
      {"user.foo", true, false, -EOPNOTSUPP},
      {"security.selinux", true, false, -EOPNOTSUPP},
      {"user.foo", true, true, kind(XAttrKind::kOrdinary)},
      {"security.selinux", true, true, kind(XAttrKind::kOrdinary)},
      {"Velmora.x", true, true, kind(XAttrKind::kOrdinary)},
  };
  for (const Row& row : rows) {
    XAttrKind got = XAttrKind::kOrdinary;
    const int r = ClassifyXattrName(row.name, row.has_operations, row.user_xattr, &got);
    // The kind is looked at only when the call succeeded; a negative result is itself the value
    // compared. "system.nfs4_acl" thus compares 2 with 2, and "system.foo" compares -EOPNOTSUPP
    // with itself.
    EXPECT_EQ(r < 0 ? r : kind(got), row.expected)
        << row.name << " operations " << row.has_operations << " user_xattr " << row.user_xattr;
  }
}

TEST_F(XAttrTest, OrdinaryAttributesRoundTripAndListingsHideSystemNames) {
  // The two system names are planted at the service because the adapter refuses to set them. They
  // are what the listing below has to hide.
  const int64_t id = MakeFile({{"system.foo", "s"},
                               {"com.apple.system.Security", "a"},
                               {"user.velmora.tag", "t"},
                               {"velmora.x", "v"}});
  Start();
  const uint64_t ino = Kernel(id);
  ASSERT_EQ(Set(ino, "user.color", "blue"), 0);
  EXPECT_EQ(Get(ino, "user.color", 0).first, 4) << "size query";
  EXPECT_EQ(Get(ino, "user.color", 4), std::make_pair(4, std::string("blue")));
  EXPECT_EQ(Get(ino, "user.color", 3).first, -ERANGE);
  EXPECT_EQ(Get(ino, "user.none", 0).first, -ENODATA);
  EXPECT_EQ(Get(ino, "user.none", 10).first, -ENODATA);
  // The create flag reaches the service with an ordinary name.
  EXPECT_EQ(Set(ino, "user.color", "red", pbrpc::XATTR_FLAGS_CREATE), -EEXIST);
  EXPECT_EQ(Get(ino, "system.foo", 10).first, -EOPNOTSUPP);
  EXPECT_EQ(Set(ino, "system.foo", "x"), -EOPNOTSUPP);

  // Each '\0' is appended on its own, since a literal with an embedded NUL would be cut there when
  // turned into a std::string. The three names take 11 + 17 + 10 = 38 bytes, terminators included,
  // so a 38-byte buffer succeeds and 37 bytes give -ERANGE.
  const std::string names = std::string("user.color") + '\0' + "user.velmora.tag" + '\0' +
                            "velmora.x" + '\0';
  const int total = static_cast<int>(names.size());
  EXPECT_EQ(List(ino, 0).first, total);
  EXPECT_EQ(List(ino, names.size()), std::make_pair(total, names));
  EXPECT_EQ(List(ino, names.size() - 1).first, -ERANGE);

  ASSERT_EQ(adapter_->removexattr("", ino, "user.color"), 0);
  EXPECT_EQ(Get(ino, "user.color", 0).first, -ENODATA);
  // Checked at the service as well, because -ENODATA through the adapter alone could also come
  // from a client-side cache.
  EXPECT_FALSE(metadata().file(id)->xattrs.contains("user.color"));
}

TEST_F(XAttrTest, TrustedNamesAreTheAdministratorsAlone) {
  // Mode 0666 lets every user read and write the file, so the refusals below come from the
  // attribute's name and not from the permission bits.
  const int64_t id = MakeFile({{"trusted.overlay.opaque", "y"}, {"user.a", "1"}}, 0100666);
  Start();
  const uint64_t ino = Kernel(id);
  // Root lists, reads and writes them as any other name.
  const std::string all = std::string("trusted.overlay.opaque") + '\0' + "user.a" + '\0';
  // The listing takes 23 + 7 = 30 bytes, well within the 64 offered.
  EXPECT_EQ(List(ino, 64), std::make_pair(static_cast<int>(all.size()), all));
  EXPECT_EQ(Get(ino, "trusted.overlay.opaque", 8), std::make_pair(1, std::string("y")));
  ASSERT_EQ(Set(ino, "trusted.root-only", "r"), 0);

  // Another user neither sees nor reaches them, as on Linux: reads find
  // nothing, writes and removals are not permitted, and none of it asks
  // the service.
  {
    testing_support::PosixTestContext nobody(65534, 65534);
    OperationContext::ClearCurrent();  // root's, replaced for the scope
    testing_support::ScopedCurrentContext as_nobody(&nobody);
    const std::string visible = std::string("user.a") + '\0';
    EXPECT_EQ(List(ino, 64), std::make_pair(static_cast<int>(visible.size()), visible));
    // The size query has to hide the names too: it must answer 7, not 30. A larger answer would
    // disagree with the listing and reveal that something was left out.
    EXPECT_EQ(List(ino, 0).first, static_cast<int>(visible.size()));
    // Root's calls above have already raised these counters, so they are compared with a baseline.
    // Sets are counted over both procedures because a set may travel as a single attribute or as a
    // batch.
    const size_t gets = Calls(MetadataProc::kGetXattr);
    const size_t sets = Calls(MetadataProc::kSetXattr) + Calls(MetadataProc::kSetXattrs);
    EXPECT_EQ(Get(ino, "trusted.overlay.opaque", 8).first, -ENODATA);
    EXPECT_EQ(Get(ino, "trusted.overlay.opaque", 0).first, -ENODATA);
    EXPECT_EQ(Set(ino, "trusted.overlay.opaque", "n"), -EPERM);
    EXPECT_EQ(adapter_->removexattr("", ino, "trusted.root-only"), -EPERM);
    EXPECT_EQ(Calls(MetadataProc::kGetXattr), gets);
    EXPECT_EQ(Calls(MetadataProc::kSetXattr) + Calls(MetadataProc::kSetXattrs), sets);
    // This one is an absolute count, so it holds only as long as nothing earlier in the test
    // removes an attribute. Adding a removal as root above would need a baseline here as well.
    EXPECT_EQ(Calls(MetadataProc::kRemoveXattr), 0u);
    EXPECT_EQ(Get(ino, "user.a", 8), std::make_pair(1, std::string("1")));
  }
  // The scope above began by clearing root's context, so root's is installed again for whatever
  // still runs in this test.
  testing_support::ScopedCurrentContext as_root_again(&root_);
  EXPECT_EQ(metadata().file(id)->xattrs.at("trusted.overlay.opaque"), "y");
  EXPECT_EQ(metadata().file(id)->xattrs.at("trusted.root-only"), "r");
}

TEST_F(XAttrTest, WithoutUserXattrOnlyTheClientsNamesRemain) {
  options_.user_xattr_ = false;
  const int64_t id = MakeFile({{"user.foo", "f"}, {"user.velmora.tag", "t"}, {"velmora.x", "v"}});
  Start();
  const uint64_t ino = Kernel(id);
  EXPECT_EQ(Get(ino, "user.foo", 10).first, -EOPNOTSUPP);
  EXPECT_EQ(Get(ino, "security.selinux", 10).first, -EOPNOTSUPP);
  EXPECT_EQ(Set(ino, "user.bar", "b"), -EOPNOTSUPP);
  // "user.velmora.tag" stays visible although it starts with "user.", because it counts as one of
  // the "velmora." names. Only "user.foo" disappears, which leaves 17 + 10 = 27 bytes.
  const std::string names = std::string("user.velmora.tag") + '\0' + "velmora.x" + '\0';
  EXPECT_EQ(List(ino, 64), std::make_pair(static_cast<int>(names.size()), names));
}

TEST_F(XAttrTest, ClientAttributeSizesAndTheTooLargeValue) {
  // The two values straddle the limit: 65536 bytes is the largest that a buffer of the announced
  // size can take, and 65537 is one byte too many.
  const std::string exact(kMaxClientAttributeSize, 'e');
  const std::string large(kMaxClientAttributeSize + 1, 'l');
  const int64_t id = MakeFile({{"velmora.exact", exact}, {"velmora.large", large}});
  Start();
  const uint64_t ino = Kernel(id);
  const size_t calls_before = Calls(MetadataProc::kGetXattr);
  // The size query of these names never asks the volume.
  for (const char* name : {"velmora.exact", "user.velmora.large", "velmora.absent"}) {
    EXPECT_EQ(Get(ino, name, 0).first, 65536) << name;
  }
  EXPECT_EQ(Calls(MetadataProc::kGetXattr), calls_before);
  EXPECT_EQ(Get(ino, "velmora.absent", 65536).first, -ENODATA);
  EXPECT_EQ(Get(ino, "velmora.exact", 65536), std::make_pair(65536, exact));
  // A short buffer gives -ERANGE only while the value is within the limit, because the caller can
  // then retry with 65536 bytes. For the 65537-byte value that retry would fail again, so the same
  // 40-byte buffer gets -E2BIG further down.
  EXPECT_EQ(Get(ino, "velmora.exact", 40).first, -ERANGE);
  {
    // Too large for any buffer a size query suggests: an error, never an
    // explanation text in place of the value.
    ScopedLogCapture log;
    EXPECT_EQ(Get(ino, "velmora.large", 65536).first, -E2BIG);
    // Only the start of the message is compared. It carries the name, the volume and the service's
    // file id, not the kernel's inode number.
    EXPECT_TRUE(log.Contains("Cannot return system attribute velmora.large for file " +
                             std::string(kAlpha) + ":" + std::to_string(id) +
                             " as its value is too big: "));
  }
  EXPECT_EQ(Get(ino, "velmora.large", 40).first, -E2BIG);
  // A buffer it fits in gets it.
  EXPECT_EQ(Get(ino, "velmora.large", 70000), std::make_pair(65537, large));
}

TEST_F(XAttrTest, SpecialAndRefusedNames) {
  const int64_t id = MakeFile();
  Start();
  const uint64_t ino = Kernel(id);
  // The access key is write only, so even its size query is refused and does not announce a
  // length.
  EXPECT_EQ(Get(ino, "velmora.access_key", 0).first, -EOPNOTSUPP);
  EXPECT_EQ(Get(ino, "velmora.access_key", 100).first, -EOPNOTSUPP);
  EXPECT_EQ(Set(ino, "velmora.statuspage_port", "1"), -EOPNOTSUPP);
  EXPECT_EQ(Set(ino, "user.velmora.statuspage_port", "1"), -EOPNOTSUPP);
  for (const char* name : {"velmora.statuspage_port", "velmora.access_key", "system.nfs4_acl"}) {
    EXPECT_EQ(adapter_->removexattr("", ino, name), -EOPNOTSUPP) << name;
  }
  // The status page is off: port 0.
  EXPECT_EQ(Get(ino, "velmora.statuspage_port", 0).first, 1);
  // The port is decimal text without a terminator, so one byte is enough for "0". The "user."
  // prefix is dropped before the name is sorted, which makes both spellings the same attribute.
  EXPECT_EQ(Get(ino, "user.velmora.statuspage_port", 1), std::make_pair(1, std::string("0")));
}

TEST_F(XAttrTest, StatusPagePortIsTheServersPort) {
  options_.no_statuspage_server = false;
  const int64_t id = MakeFile();
  Start();
  const std::string port = std::to_string(adapter_->client()->status_server_port());
  // With port 0 the test would pass without a running server and prove no more than the
  // switched-off case, so it stops here.
  ASSERT_NE(port, "0");
  const uint64_t ino = Kernel(id);
  const int length = static_cast<int>(port.size());
  for (const char* name : {"velmora.statuspage_port", "user.velmora.statuspage_port"}) {
    EXPECT_EQ(Get(ino, name, 0).first, length) << name;
    EXPECT_EQ(Get(ino, name, port.size()), std::make_pair(length, port)) << name;
    EXPECT_EQ(Get(ino, name, port.size() - 1).first, -ERANGE) << name;
  }
}

TEST_F(XAttrTest, DisabledXattrsAnswerEnosys) {
  options_.disable_xattrs_ = true;
  const int64_t id = MakeFile({{"user.a", "1"}});
  Start();
  const uint64_t ino = Kernel(id);
  char buffer[16];
  EXPECT_EQ(adapter_->getxattr("", ino, "user.a", buffer, sizeof(buffer)), -ENOSYS);
  EXPECT_EQ(Set(ino, "user.a", "2"), -ENOSYS);
  EXPECT_EQ(adapter_->listxattr("", ino, buffer, sizeof(buffer)), -ENOSYS);
  EXPECT_EQ(adapter_->removexattr("", ino, "user.a"), -ENOSYS);
  // Neither the refused set nor the refused removal reached the service: the seeded value is
  // unchanged.
  EXPECT_EQ(metadata().file(id)->xattrs.at("user.a"), "1");
  // The ACL calls of the adapter interface are not switched off with them.
  pbrpc::AccessControlList acl;
  // The file has no stored ACL, so the three entries are synthesized from its mode. Writing the
  // same ACL back is what puts three entries into the service's record, which shows that setacl
  // really went through.
  EXPECT_EQ(adapter_->getacl("", ino, &acl, true), 3);
  EXPECT_EQ(adapter_->setacl("", ino, acl), 0);
  EXPECT_EQ(StoredAcl(id).entries_size(), 3);
}

TEST_F(XAttrTest, MultiVolumeRoot) {
  // The multi-volume root has no inode operations. The client's own two names are still sorted as
  // usual, while other names find nothing. The listing is empty but successful.
  Start("");
  EXPECT_EQ(Get(1, "velmora.statuspage_port", 0).first, 1);
  EXPECT_EQ(Get(1, "velmora.access_key", 10).first, -EOPNOTSUPP);
  EXPECT_EQ(Get(1, "user.foo", 10).first, -ENODATA);
  EXPECT_EQ(List(1, 0).first, 0);
  EXPECT_EQ(Set(1, "velmora.statuspage_port", "1"), -EOPNOTSUPP);
  EXPECT_EQ(Set(1, "user.foo", "1"), -ENODATA);
  // The error differs by call: setting an unknown name here is -ENODATA, while removing one,
  // reading the ACL and changing the flags are -EPERM.
  EXPECT_EQ(adapter_->removexattr("", 1, "user.foo"), -EPERM);
  pbrpc::AccessControlList acl;
  EXPECT_EQ(adapter_->getacl("", 1, &acl, true), -EPERM);
  const uint32_t flags = 0x10;
  EXPECT_EQ(adapter_->ioctl("", 1, kSetFlagsIoctl, 0, &flags, nullptr, 4, 0), -EPERM);
}

TEST_F(XAttrTest, WithoutKeepingVolumesOpenAnAclReadOpensNoVolume) {
  // The tunable is changed before Start() and held by a named object, so it stays in force until
  // the test ends.
  const ScopedTunable keep("keep_volumes_open", "false");
  testcluster::MetadataFile data;
  data.xattrs = {{"user.foo", "f"}};
  const int64_t file = metadata().MakeFile(1, "x", data, lowlevel_adapter_testing::kBeta);
  Start("");
  // The root's lookup numbers the volume without opening it.
  ASSERT_EQ(Lookup(1, "beta").result, 0);
  ASSERT_EQ(adapter_->client()->open_volume_count(), 0u);
  const uint64_t ino = Kernel("beta", file);
  // The kernel's ACL reads at permission checks find nothing there.
  EXPECT_EQ(Get(ino, "system.posix_acl_access", 64).first, -ENODATA);
  EXPECT_EQ(Get(ino, "system.posix_acl_default", 0).first, -ENODATA);
  EXPECT_EQ(adapter_->client()->open_volume_count(), 0u);
  // Any other name opens the volume.
  EXPECT_EQ(Get(ino, "user.foo", 64), std::make_pair(1, std::string("f")));
  EXPECT_EQ(adapter_->client()->open_volume_count(), 1u);
}

TEST_F(XAttrTest, PosixAclHalves) {
  const int64_t directory = metadata().MakeDirectory(1, "d", 0750);
  const int64_t plain = metadata().MakeDirectory(1, "plain", 0750);
  // Both halves stored.
  pbrpc::AccessControlList stored;
  AddEntry(&stored, "OWNER@", 0, 0x1e01a7);
  AddEntry(&stored, "GROUP@", 0, 0x1200a1);
  AddEntry(&stored, "EVERYONE@", 0, 0x120080);
  AddEntry(&stored, "OWNER@", acls::kInheritanceFlags, 0x1e01a7);
  AddEntry(&stored, "GROUP@", acls::kInheritanceFlags, 0x1200a1);
  AddEntry(&stored, "EVERYONE@", acls::kInheritanceFlags, 0x120080);
  StoreAcl(directory, stored);
  Start();
  const std::string rwx_rx_none = PosixAttribute({{kUserObj, 7}, {kGroupObj, 5}, {kOther, 0}});
  // Without stored ACL entries a read answers ENODATA.
  EXPECT_EQ(Get(Kernel(plain), "system.posix_acl_access", 64).first, -ENODATA);

  // Setting the default half of a directory without a stored ACL keeps the
  // access entries of its mode.
  ASSERT_EQ(Set(Kernel(plain), "system.posix_acl_default", rwx_rx_none), 0);
  pbrpc::AccessControlList mode_acl;
  // The mode includes the directory type bits (040000), so the expected entries are those of a
  // directory and not of a plain file with 0750.
  acls::AclFromMode(040750, &mode_acl);
  const pbrpc::AccessControlList after_default = StoredAcl(plain);
  EXPECT_EQ(CountEntries(after_default, false), mode_acl.entries_size());
  EXPECT_GT(CountEntries(after_default, true), 0);
  // A POSIX ACL value is a 4-byte version followed by 8 bytes for each entry, so more than 4 bytes
  // means at least one entry. The three-entry values set in this test take 4 + 3 * 8 = 28 bytes.
  EXPECT_GT(Get(Kernel(plain), "system.posix_acl_default", 0).first, 4);

  // Setting the access half keeps the default half.
  const std::string rw_r_r = PosixAttribute({{kUserObj, 6}, {kGroupObj, 4}, {kOther, 4}});
  ASSERT_EQ(Set(Kernel(directory), "system.posix_acl_access", rw_r_r,
                pbrpc::XATTR_FLAGS_REPLACE),
            0)
      << "flags are not for the ACL attributes";
  const pbrpc::AccessControlList after_access = StoredAcl(directory);
  EXPECT_EQ(CountEntries(after_access, true), 3);
  int default_matches = 0;
  // The new ACL may order its entries differently, so each one is compared with all three stored
  // default entries. Their principals differ, so an entry can match only one of them, and three
  // matches mean that none was lost or altered.
  for (const auto& entry : after_access.entries()) {
    for (int i = 3; i < 6; ++i) {
      if (entry.SerializeAsString() == stored.entries(i).SerializeAsString()) ++default_matches;
    }
  }
  EXPECT_EQ(default_matches, 3) << "the default entries as they were";

  // A malformed value stores nothing.
  EXPECT_EQ(Set(Kernel(directory), "system.posix_acl_access", "xyz"), -EINVAL);
  EXPECT_EQ(StoredAcl(directory).SerializeAsString(), after_access.SerializeAsString());

  // Removing one half stores the other alone.
  ASSERT_EQ(adapter_->removexattr("", Kernel(directory), "system.posix_acl_access"), 0);
  // The ACL is now not empty but has no access entries: the default half must survive on its own,
  // without access entries being filled in from the mode.
  const pbrpc::AccessControlList after_remove = StoredAcl(directory);
  EXPECT_EQ(CountEntries(after_remove, false), 0);
  EXPECT_EQ(CountEntries(after_remove, true), 3);
}

// Setting an access ACL gives the mode its permission bits; the attributes
// are read once for the whole call.  Without a metadata cache (no entries
// allowed, which no pushed configuration changes) every read of the
// attributes reaches the service, so the count is exact and does not depend
// on an entry outliving the call.
TEST_F(XAttrTest, AnAccessAclSetsTheModeReadingTheAttributesOnce) {
  options_.metadata_cache_size = 0;
  // The file starts at 0600 so that the ACL's rw-r--r-- really changes the mode. Starting at 0644
  // would leave nothing to set, and the mode check below would pass by itself.
  const int64_t id = MakeFile({}, 0100600);
  Start();
  const uint64_t ino = Kernel(id);
  const std::string rw_r_r = PosixAttribute({{kUserObj, 6}, {kGroupObj, 4}, {kOther, 4}});
  const size_t getattrs = Calls(MetadataProc::kGetAttr);
  ASSERT_EQ(Set(ino, "system.posix_acl_access", rw_r_r), 0);
  // Setting the ACL needs the attributes more than once: for the file type, for the entries to
  // keep and for the mode to compare. One call means they were read once and handed on.
  EXPECT_EQ(Calls(MetadataProc::kGetAttr) - getattrs, 1u);
  // Only the permission bits change, from 0600 to 0644; the regular-file bits 0100000 stay.
  EXPECT_EQ(metadata().file(id)->mode, 0100644);
  EXPECT_EQ(CountEntries(StoredAcl(id), false), 3);
}

TEST_F(XAttrTest, AclsOfAFileWithoutStoredAcl) {
  const int64_t id = MakeFile({}, 0100644);
  Start();
  const uint64_t ino = Kernel(id);
  const size_t set_acls = Calls(MetadataProc::kSetAcl);
  // Removing a half that does not exist succeeds. No ACL may be written, because storing even an
  // unchanged one would turn the implicit mode ACL into a stored one.
  ASSERT_EQ(adapter_->removexattr("", ino, "system.posix_acl_default"), 0);
  EXPECT_EQ(Calls(MetadataProc::kSetAcl), set_acls) << "nothing to store";
  EXPECT_EQ(Get(ino, "system.posix_acl_access", 0).first, -ENODATA);

  pbrpc::AccessControlList synthesized;
  EXPECT_EQ(adapter_->getacl("", ino, &synthesized, true), 3);
  pbrpc::AccessControlList expected;
  acls::AclFromMode(0100644, &expected);
  EXPECT_EQ(synthesized.SerializeAsString(), expected.SerializeAsString());
  // Without `synthesize` the same file reports 0 entries. This is how a caller tells "nothing
  // stored" from an ACL that merely equals the mode.
  pbrpc::AccessControlList none;
  EXPECT_EQ(adapter_->getacl("", ino, &none, false), 0);

  // The NFSv4 attribute always has a value: the mode's ACL.
  const int needed = Get(ino, "system.nfs4_acl", 0).first;
  ASSERT_GT(needed, 0);
  const auto [length, encoded] = Get(ino, "system.nfs4_acl", static_cast<size_t>(needed));
  ASSERT_GT(length, 0);
  EXPECT_EQ(Get(ino, "system.nfs4_acl", static_cast<size_t>(length) - 1).first, -ERANGE);
  // Set back, it stores a canonical ACL that reads the same.
  ASSERT_EQ(Set(ino, "system.nfs4_acl", encoded), 0);
  // Until here the value was derived from the mode on each read. From now on it comes from stored
  // entries, so the comparison on the next line covers the whole way through parsing, storing and
  // encoding.
  EXPECT_GT(StoredAcl(id).entries_size(), 0);
  EXPECT_EQ(Get(ino, "system.nfs4_acl", static_cast<size_t>(needed)).second, encoded);
  EXPECT_EQ(Set(ino, "system.nfs4_acl", "\x01"), -EINVAL);

  // setacl replaces the whole ACL and stores it as given. A single entry stays single; the missing
  // group and everyone entries are not filled in.
  pbrpc::AccessControlList replaced;
  AddEntry(&replaced, "OWNER@", 0, 0x1e01a7);
  ASSERT_EQ(adapter_->setacl("", ino, replaced), 0);
  EXPECT_EQ(StoredAcl(id).SerializeAsString(), replaced.SerializeAsString());
}

// A stored entry without a principal (the service keeps what it was sent)
// cannot be written as an NFSv4 ACE and is left out of the value: the size
// query must announce the length the read returns, not more.
TEST_F(XAttrTest, Nfs4AclSizeQueryMatchesTheValueWithANamelessEntryStored) {
  const int64_t id = MakeFile({}, 0100644);
  pbrpc::AccessControlList stored;
  AddEntry(&stored, "OWNER@", 0, 0x1e01a7);
  AddEntry(&stored, "", 0, 0x1200a1);
  AddEntry(&stored, "EVERYONE@", 0, 0x120080);
  StoreAcl(id, stored);
  Start();
  const uint64_t ino = Kernel(id);
  const int needed = Get(ino, "system.nfs4_acl", 0).first;
  ASSERT_GT(needed, 0);
  // The buffer is far larger than needed, so the returned length is that of the value itself and
  // not limited by the buffer. The last check then shows that exactly the announced size is
  // enough.
  const auto [length, value] = Get(ino, "system.nfs4_acl", 4096);
  EXPECT_EQ(length, needed);
  EXPECT_EQ(value.size(), static_cast<size_t>(needed));
  EXPECT_EQ(Get(ino, "system.nfs4_acl", static_cast<size_t>(needed)).first, needed);
}

// The ACL attributes need to know whether the file is a directory; a
// service's stat that leaves the mode out fails each call with EIO and
// stores nothing, instead of ending the mount.
TEST_F(XAttrTest, AStatWithoutModeFailsTheAclCallsWithEio) {
  const int64_t id = MakeFile({}, 0100644);
  // A file without stored entries answers -ENODATA to a POSIX ACL read, so entries are stored to
  // reach the step that needs the file type. They also serve as the state that must be unchanged
  // at the end.
  pbrpc::AccessControlList stored;
  AddEntry(&stored, "OWNER@", 0, 0x1e01a7);
  AddEntry(&stored, "GROUP@", 0, 0x1200a1);
  AddEntry(&stored, "EVERYONE@", 0, 0x120080);
  StoreAcl(id, stored);
  // The record is copied after StoreAcl so that writing it back keeps the ACL just stored.
  testcluster::MetadataFile file = *metadata().file(id);
  file.stat_without_mode = true;
  metadata().SetFile(file);
  Start();
  const uint64_t ino = Kernel(id);
  const std::string rw_r_r = PosixAttribute({{kUserObj, 6}, {kGroupObj, 4}, {kOther, 4}});
  EXPECT_EQ(Get(ino, "system.posix_acl_access", 64).first, -EIO);
  EXPECT_EQ(Get(ino, "system.nfs4_acl", 256).first, -EIO);
  EXPECT_EQ(Set(ino, "system.posix_acl_access", rw_r_r), -EIO);
  EXPECT_EQ(Set(ino, "system.nfs4_acl", std::string(8, '\0')), -EIO);
  EXPECT_EQ(StoredAcl(id).SerializeAsString(), stored.SerializeAsString());
}

TEST_F(XAttrTest, BatchSetStopsAtTheStatusPagePort) {
  const int64_t directory = metadata().MakeDirectory(1, "d", 0750);
  Start();
  EffectiveVolumeAccess access;
  adapter_->GetVolumeByInode("", adapter_->client()->volume_translator()->TranslateInodeFromFuse(
                                     Kernel(directory)),
                             false, true, &access);
  const std::string acl = PosixAttribute({{kUserObj, 7}, {kGroupObj, 5}, {kOther, 0}});
  const std::string value = "v";
  // The items hold plain pointers into `acl` and `value`, so both strings must outlive every
  // SetXAttrs call.
  vl::vector<XAttrSetItem> items;
  items.push_back({.name = "user.before", .value = value.data(), .size = value.size()});
  items.push_back({.name = "system.nfs4_acl", .value = nullptr, .size = 0});
  items.push_back({.name = "velmora.statuspage_port", .value = value.data(), .size = 1});
  items.push_back({.name = "user.after", .value = value.data(), .size = value.size()});
  // An empty NFSv4 value is malformed: the second item is refused first.
  {
    // The adapter owns the client, so the shared_ptr gets a deleter that does nothing; an ordinary
    // one would delete the client when the handler goes. No credentials cache is passed because
    // this batch fails before it sets a POSIX ACL.
    XAttrHandler handler(std::shared_ptr<ClientImplementation>(adapter_->client(), [](auto*) {}),
                         &access);
    // SetXAttrs takes the items it applies out of the vector, so it works on a copy and `items`
    // stays complete for the second run.
    vl::vector<XAttrSetItem> copy = items;
    EXPECT_EQ(handler.SetXAttrs(copy), -EINVAL);
  }
  items[1] = {.name = "system.posix_acl_default", .value = acl.data(), .size = acl.size()};
  const size_t batches = Calls(MetadataProc::kSetXattrs) + Calls(MetadataProc::kSetXattr);
  {
    // Built with a credentials cache, as setxattr builds it.
    CredentialsCacheUnix cache(false);
    XAttrHandler handler(std::shared_ptr<ClientImplementation>(adapter_->client(), [](auto*) {}),
                         &access, &cache);
    // "user.before" waits for the request at the end, the default ACL is applied at once, and the
    // port is refused. The call returns there, so "user.after" is never looked at and the waiting
    // "user.before" is dropped.
    EXPECT_EQ(handler.SetXAttrs(items), -EOPNOTSUPP);
  }
  EXPECT_GT(CountEntries(StoredAcl(directory), true), 0) << "the special item before applied";
  EXPECT_EQ(Calls(MetadataProc::kSetXattrs) + Calls(MetadataProc::kSetXattr), batches)
      << "nothing sent to the volume";
  // The call counts cover only the second run, as their baseline was taken after the first. The
  // empty attribute map covers both.
  EXPECT_TRUE(metadata().file(directory)->xattrs.empty());
}

TEST_F(XAttrTest, ABatchWhoseSecondItemIsThePortSendsNothingToTheVolume) {
  Start();
  const std::string acl = PosixAttribute({{kUserObj, 7}, {kGroupObj, 5}, {kOther, 0}});
  const std::string value = "v";
  struct Case {
    const char* first;
    std::string first_value;
    bool first_applied;  // a special item is applied at once
  };
  // The refusal comes second in both cases, and only what precedes it differs: an ACL, which is
  // already applied and stays, or an ordinary name, which was still waiting and is lost.
  for (const Case& c : {Case{"system.posix_acl_default", acl, true}, Case{"user.before", value, false}}) {
    SCOPED_TRACE(c.first);
    const int64_t directory = metadata().MakeDirectory(1, std::string("d-") + c.first, 0750);
    EffectiveVolumeAccess access;
    adapter_->GetVolumeByInode(
        "", adapter_->client()->volume_translator()->TranslateInodeFromFuse(Kernel(directory)), false,
        true, &access);
    vl::vector<XAttrSetItem> items;
    items.push_back({.name = c.first, .value = c.first_value.data(), .size = c.first_value.size()});
    items.push_back({.name = "user.velmora.statuspage_port", .value = value.data(), .size = 1});
    items.push_back({.name = "user.after", .value = value.data(), .size = value.size()});
    const size_t sets = Calls(MetadataProc::kSetXattrs) + Calls(MetadataProc::kSetXattr);
    CredentialsCacheUnix cache(false);
    XAttrHandler handler(std::shared_ptr<ClientImplementation>(adapter_->client(), [](auto*) {}),
                         &access, &cache);
    EXPECT_EQ(handler.SetXAttrs(items), -EOPNOTSUPP);
    EXPECT_EQ(Calls(MetadataProc::kSetXattrs) + Calls(MetadataProc::kSetXattr), sets);
    EXPECT_TRUE(metadata().file(directory)->xattrs.empty());
    // Compares two booleans: default entries exist exactly when the first item was the ACL.
    EXPECT_EQ(CountEntries(StoredAcl(directory), true) > 0, c.first_applied);
  }
}

TEST_F(XAttrTest, AServiceWithoutTheBatchGetsTheItemsOneByOne) {
  Start();
  const std::string acl = PosixAttribute({{kUserObj, 7}, {kGroupObj, 5}, {kOther, 0}});
  // The working batch goes first because the test never takes the fault back once it has been
  // added.
  for (const bool batch_known : {true, false}) {
    SCOPED_TRACE(batch_known ? "batch" : "no batch");
    const int64_t directory = metadata().MakeDirectory(1, batch_known ? "with" : "without", 0750);
    EffectiveVolumeAccess access;
    adapter_->GetVolumeByInode(
        "", adapter_->client()->volume_translator()->TranslateInodeFromFuse(Kernel(directory)), false,
        true, &access);
    if (!batch_known) {
      // The service answers the batch procedure as one it does not know, as a service without it
      // would. Other procedures keep working, so the fallback can succeed.
      metadata().AddFault({.kind = testcluster::MetadataFault::Kind::kError,
                           .interface_id = MetadataProc::kPosixInterfaceId,
                           .proc_id = MetadataProc::kSetXattrs,
                           .error_type = pbrpc::INVALID_PROC_ID});
    }
    vl::vector<XAttrSetItem> items;
    items.push_back({.name = "user.a", .value = "1", .size = 1});
    items.push_back({.name = "system.posix_acl_default", .value = acl.data(), .size = acl.size()});
    items.push_back({.name = "user.velmora.b", .value = "2", .size = 1});
    const size_t batches = Calls(MetadataProc::kSetXattrs);
    const size_t singles = Calls(MetadataProc::kSetXattr);
    CredentialsCacheUnix cache(false);
    XAttrHandler handler(std::shared_ptr<ClientImplementation>(adapter_->client(), [](auto*) {}),
                         &access, &cache);
    EXPECT_EQ(handler.SetXAttrs(items), 0);
    // The batch is tried in both rounds, and only its refusal leads to single calls. Of the three
    // items the ACL is applied separately, which leaves two for the volume: one batch of two, or
    // one failed batch and two single sets.
    EXPECT_EQ(Calls(MetadataProc::kSetXattrs) - batches, 1u);
    EXPECT_EQ(Calls(MetadataProc::kSetXattr) - singles, batch_known ? 0u : 2u);
    // The names as normalised, whichever way they went.
    EXPECT_EQ(metadata().file(directory)->xattrs,
              (std::map<std::string, std::string>{{"user.a", "1"}, {"velmora.b", "2"}}));
    EXPECT_GT(CountEntries(StoredAcl(directory), true), 0);
  }
}

TEST_F(XAttrTest, AccessKeyRegistersOnlyTheCallersOwnKey) {
  dir::WhoAmIResponse root;
  root.set_username("root");
  dir::WhoAmIResponse alice;
  alice.set_username("alice");
  // The registry double is given the derived signing key, not the secret. The first key belongs to
  // root, who is the caller here, and the second to alice.
  users_.AddUser(kOwnKey, SigningKey(kOwnKey, kSecret), root);
  users_.AddUser(kOtherKey, SigningKey(kOtherKey, kSecret), alice);
  const int64_t id = MakeFile();
  Start();
  const uint64_t ino = Kernel(id);
  AccessKeyRepository* keys = AccessKeyRepository::GetInstance();

  // The caller's own key stays, with the create flag ignored.
  ASSERT_EQ(Set(ino, "velmora.access_key", AccessKeyJson(kOwnKey, kSecret),
                pbrpc::XATTR_FLAGS_CREATE),
            0);
  EXPECT_EQ(keys->GetAccessKeyForUser(0), kOwnKey);
  // The registry was asked exactly once, with the candidate key itself as the caller.
  EXPECT_EQ(users_.callers(), (std::vector<std::string>{kOwnKey}));

  {
    // Another user's key: refused, and the caller keeps the old one.
    ScopedLogCapture log;
    EXPECT_EQ(Set(ino, "velmora.access_key", AccessKeyJson(kOtherKey, kSecret)), -EINVAL);
    EXPECT_TRUE(log.Contains("Can't register access key since default_permissions are enabled. "
                             "User root cannot impersonate user alice"));
    EXPECT_EQ(keys->GetAccessKeyForUser(0), kOwnKey);
    // A refused key must leave the repository altogether. Checking only the uid's current key
    // would miss a candidate that is still registered under its id.
    EXPECT_TRUE(keys->GetAccessKey(kOtherKey).empty());
  }
  // A registry that cannot answer (no user for the key): nothing new.
  EXPECT_LT(Set(ino, "velmora.access_key", AccessKeyJson(kUnknownKey, kSecret)), 0);
  EXPECT_EQ(keys->GetAccessKeyForUser(0), kOwnKey);
  EXPECT_TRUE(keys->GetAccessKey(kUnknownKey).empty());
  // Client and context keys are not for the kernel-checked mount.
  EXPECT_EQ(Set(ino, "velmora.access_key", AccessKeyJson(kOtherKey, kSecret, "client")), -EINVAL);
  EXPECT_EQ(Set(ino, "velmora.access_key", "not json"), -EINVAL);
  EXPECT_EQ(keys->GetAccessKeyForUser(0), kOwnKey);
}

TEST_F(XAttrTest, AFailedRegistryQuestionLeavesThePreviousKey) {
  dir::WhoAmIResponse root;
  root.set_username("root");
  users_.AddUser(kOwnKey, SigningKey(kOwnKey, kSecret), root);
  // Both keys belong to root this time, so ownership cannot be the reason for a refusal; only the
  // failing registry can.
  users_.AddUser(kOtherKey, SigningKey(kOtherKey, kSecret), root);
  const int64_t id = MakeFile();
  Start();
  const uint64_t ino = Kernel(id);
  AccessKeyRepository* keys = AccessKeyRepository::GetInstance();
  ASSERT_EQ(Set(ino, "velmora.access_key", AccessKeyJson(kOwnKey, kSecret)), 0);

  // Another key of the caller's, but the registry fails the question.
  users_.SetError(testcluster::ErrorReply{.message = "registry down"});
  EXPECT_EQ(Set(ino, "velmora.access_key", AccessKeyJson(kOtherKey, kSecret)), -EIO);
  EXPECT_EQ(users_.callers().back(), kOtherKey) << "asked about the candidate";
  EXPECT_EQ(keys->GetAccessKeyForUser(0), kOwnKey);
  EXPECT_TRUE(keys->GetAccessKey(kOtherKey).empty());

  // Answered, the same key is taken.
  users_.SetError(std::nullopt);
  // The identical request now succeeds, so the earlier failure left nothing behind that blocks the
  // key. It also replaces the previous key of uid 0.
  EXPECT_EQ(Set(ino, "velmora.access_key", AccessKeyJson(kOtherKey, kSecret)), 0);
  EXPECT_EQ(keys->GetAccessKeyForUser(0), kOtherKey);
}

TEST_F(XAttrTest, AccessKeyWithoutDefaultPermissionsAsksNobody) {
  options_.default_permissions_ = false;
  Start("");
  // The key is accepted although users_ knows no user for it: without the kernel's permission
  // checks no ownership question is asked, as the empty caller list confirms.
  ASSERT_EQ(Set(1, "velmora.access_key", AccessKeyJson(kOtherKey, kSecret)), 0)
      << "set at the multi-volume root";
  EXPECT_EQ(AccessKeyRepository::GetInstance()->GetAccessKeyForUser(0), kOtherKey);
  EXPECT_TRUE(users_.callers().empty());
}

TEST_F(XAttrTest, ImmutableThroughTheFlagIoctls) {
  const int64_t id = MakeFile();
  Start();
  const uint64_t ino = Kernel(id);
  const auto get_flags = [&](unsigned int request, size_t size) {
    // The buffer starts as 0xee, so bytes the ioctl leaves unwritten show up. On success the first
    // 4 bytes are the flag word and the rest, up to 28 bytes in all, must have been zeroed.
    std::vector<unsigned char> out(size, 0xee);
    const int r = adapter_->ioctl("", ino, request, 0, nullptr, out.data(), 0, size);
    uint32_t word = 0;
    if (r == 0) std::memcpy(&word, out.data(), 4);
    bool rest_zero = true;
    for (size_t i = 4; r == 0 && i < size; ++i) rest_zero = rest_zero && out[i] == 0;
    EXPECT_TRUE(rest_zero);
    return std::make_pair(r, word);
  };
  const auto set_flags = [&](unsigned int request, uint32_t word, size_t size) {
    std::vector<unsigned char> in(size, 0);
    // The flag word goes into the first 4 bytes and the rest stays zero. The min keeps the copy
    // inside the buffer for a size below 4.
    std::memcpy(in.data(), &word, std::min<size_t>(4, size));
    return adapter_->ioctl("", ino, request, 0, in.data(), nullptr, size, 0);
  };

  EXPECT_EQ(get_flags(kGetFlagsIoctl, 8), std::make_pair(0, 0u));
  // chattr +a is not kept: the append-only bit alone sets nothing.
  ASSERT_EQ(set_flags(kSetFlagsIoctl, 0x20, 4), 0);
  EXPECT_FALSE(metadata().file(id)->immutable);
  // Both bits are sent but only the immutable one is kept: reading the flags back further down
  // gives 0x10, not 0x30.
  ASSERT_EQ(set_flags(kSetFlagsIoctl, 0x10 | 0x20, 4), 0);
  EXPECT_TRUE(metadata().file(id)->immutable);
  {
    // One SetAttr of the immutable attribute alone (mask 256).
    const std::vector<pbrpc::SetAttrRequest> sent = metadata().LastRequests<pbrpc::SetAttrRequest>(
        MetadataProc::kPosixInterfaceId, MetadataProc::kSetAttr);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().to_set(), 256u);
    EXPECT_TRUE(sent.back().stbuf().system_attrs().immutable());
    EXPECT_FALSE(sent.back().stbuf().has_posix_attrs());
  }
  EXPECT_EQ(get_flags(kGetFlagsIoctl, 4), std::make_pair(0, 0x10u));
  // The two interfaces number the same attribute differently: immutable is 0x10 in the flag word
  // and 0x8 in the 28-byte structure. Each set below must therefore use the bit of its own
  // request.
  EXPECT_EQ(get_flags(kFsGetXattrIoctl, 28), std::make_pair(0, 0x8u));
  // The service refuses changes to an immutable file.
  EXPECT_EQ(Set(ino, "user.x", "1"), -EPERM);
  ASSERT_EQ(set_flags(kFsSetXattrIoctl, 0, 28), 0);
  EXPECT_FALSE(metadata().file(id)->immutable);
  ASSERT_EQ(set_flags(kFsSetXattrIoctl, 0x8, 28), 0);
  EXPECT_TRUE(metadata().file(id)->immutable);
  ASSERT_EQ(set_flags(kSetFlagsIoctl, 0, 4), 0);
  EXPECT_FALSE(metadata().file(id)->immutable);

  // Size rules and unknown requests: EINVAL, nothing asked or written.
  const size_t setattrs = Calls(MetadataProc::kSetAttr);
  const size_t getattrs = Calls(MetadataProc::kGetAttr);
  struct Case {
    unsigned int request;
    size_t in_size;
    size_t out_size;
  };
  // The sizes lie just outside the accepted ones: 3 bytes for a 4-byte word, 27 and 29 around the
  // 28-byte structure. The last row has a plausible size but an unknown request number.
  for (const Case& c : {Case{kGetFlagsIoctl, 0, 3}, Case{kSetFlagsIoctl, 3, 0},
                        Case{kFsGetXattrIoctl, 0, 27}, Case{kFsGetXattrIoctl, 0, 29},
                        Case{kFsSetXattrIoctl, 4, 0}, Case{kFsSetXattrIoctl, 29, 0},
                        Case{0x5401, 4, 4}}) {
    // Both buffers are larger than the biggest size tried (29), so a wrong size is never a real
    // overrun. The input is filled with 0x10, so a flag word taken from it would be 0x10101010,
    // which has the immutable bit set.
    std::vector<unsigned char> in(32, 0x10);
    std::vector<unsigned char> out(32, 0xee);
    EXPECT_EQ(adapter_->ioctl("", ino, c.request, 0, in.data(), out.data(), c.in_size, c.out_size),
              -EINVAL)
        << std::hex << c.request << " " << c.in_size << " " << c.out_size;
    EXPECT_EQ(out, std::vector<unsigned char>(32, 0xee));
  }
  // Neither counter moved, so the request and its sizes are checked before the file's attributes
  // are read or changed.
  EXPECT_EQ(Calls(MetadataProc::kSetAttr), setattrs);
  EXPECT_EQ(Calls(MetadataProc::kGetAttr), getattrs);
}

}  // namespace
}  // namespace xattr_handler_test
}  // namespace velmora

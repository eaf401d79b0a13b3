/*
 * Runs the attribute and ACL calls of InodeOperations against a test metadata service and checks
 * both what they return and which calls reached the service. A test makes its files through
 * metadata(), acts through operations_, and then counts procedures with PosixCalls or looks at the
 * last request. The counts add up within a test, so later checks either expect totals or start
 * with ClearCalls. Failures are staged with AddFault for a single procedure.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "metadata/FILEDATAMODEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "volume/inode_operations_fixture.h"

namespace velmora {
namespace {

using testcluster::MetadataFault;
using testcluster::MetadataProc;

class InodeXattrTest : public testing_support::InodeOperationsFixture {
 protected:
  // The attributes exist on the service's side only, so the client's cache knows nothing of them
  // until a read fetches them.
  int64_t FileWithAttributes(const std::string& name, std::map<std::string, std::string> xattrs) {
    testcluster::MetadataFile file;
    file.xattrs = std::move(xattrs);
    return metadata().MakeFile(1, name, file);
  }
  std::vector<std::string> OpenFlags() {
    std::vector<std::string> flags;
    for (const pbrpc::CreateOrOpenRequest& open : metadata().open_requests()) {
      // The low two bits of the flags are the access mode; masking them keeps other open flags
      // from disturbing the comparison. Whatever is not read-write shows as "ro".
      flags.push_back((open.flags() & 3) == pbrpc::SYSTEM_V_FCNTL_H_O_RDWR ? "rw" : "ro");
    }
    return flags;
  }
};

// One listXattr has to serve every read of an ordinary name here, a name the file lacks included.
// A second fetch would show in the call counts.
TEST_F(InodeXattrTest, OrdinaryNamesComeFromOneFetchOfTheWholeList) {
  const file_id_t id(FileWithAttributes("f", {{"user.five", "12345"}, {"user.empty", ""}}));
  std::string value;
  EXPECT_TRUE(operations_->GetXAttr(0, id, "user.five", &value));
  EXPECT_EQ(value, "12345");
  const auto list = LastRequest<pbrpc::ListXattrRequest>(MetadataProc::kListXattr);
  // Names alone would force a separate getXattr for each value, so the request must not ask for
  // names only.
  EXPECT_FALSE(list.has_names_only());
  EXPECT_EQ(list.file_or_directory_id(), id.Get());

  // The fresh list answers every other name, present or not.
  int32_t size = -7;
  EXPECT_TRUE(operations_->GetXAttrSize(0, id, "user.five", &size));
  EXPECT_EQ(size, 5);
  EXPECT_TRUE(operations_->GetXAttrSize(0, id, "user.empty", &size));
  EXPECT_EQ(size, 0);
  // A size no value can have, so the check below proves that a missing name leaves *size
  // untouched.
  size = -7;
  EXPECT_FALSE(operations_->GetXAttrSize(0, id, "user.missing", &size));
  EXPECT_EQ(size, -7);
  pbrpc::XAttrs all;
  operations_->ListXattrs(0, id, &all);
  EXPECT_EQ(all.xattrs_size(), 2);
  // Five reads up to here, one of them for a missing name, took a single list call and no call for
  // a single value.
  EXPECT_EQ(PosixCalls(MetadataProc::kListXattr), 1u);
  EXPECT_EQ(PosixCalls(MetadataProc::kGetXattr), 0u);

  // Changes are written through into the cached list.
  operations_->SetXAttrSingleItem(0, id, "user.new", "v", 0);
  operations_->RemoveXAttr(0, id, "user.five");
  EXPECT_TRUE(operations_->GetXAttr(0, id, "user.new", &value));
  EXPECT_EQ(value, "v");
  EXPECT_FALSE(operations_->GetXAttr(0, id, "user.five", &value));
  // Still the first fetch: the set and the removal changed the cached list in place.
  EXPECT_EQ(PosixCalls(MetadataProc::kListXattr), 1u);
  // The removal reached the service as well and not just the cache.
  EXPECT_EQ(metadata().file(id.Get())->xattrs.count("user.five"), 0u);
}

TEST_F(InodeXattrTest, AListedNameWithoutAValueIsAskedOfTheService) {
  const file_id_t id(FileWithAttributes("f", {{"user.a", "value"}}));
  // Replaces the service's list answer with one that names the attribute but carries no value for
  // it.
  metadata().server().Register(MetadataProc::kPosixInterfaceId, MetadataProc::kListXattr,
                               [](const testcluster::Request&) {
                                 pbrpc::ListXattrResponse response;
                                 response.add_xattrs()->set_name("user.a");
                                 return testcluster::Response::Of(response);
                               });
  ScopedLogCapture log;
  std::string value;
  // The list lacks the value both times, so each round costs a getXattr. The warning is logged in
  // the first round only, since the flag that guards it stays set.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(operations_->GetXAttr(0, id, "user.a", &value));
    EXPECT_EQ(value, "value");
  }
  EXPECT_EQ(PosixCalls(MetadataProc::kGetXattr), 2u);
  EXPECT_EQ(log.Count("names user.a without a value"), 1);
}

TEST_F(InodeXattrTest, SystemNamesGoToTheServiceOrToTheOpenFile) {
  // Two near misses: one extends a client-answered name, the other puts "user." before it. Neither
  // may be taken for a name the client answers.
  const file_id_t id(FileWithAttributes("f", {{"velmora.ec_statex", "s1"}, {"user.velmora.ec_state", "s2"}}));
  struct Case {
    const char* name;
    // "ro" or "rw": answered by the client from a file opened so; empty:
    // asked of the service.
    const char* open;
  };
  const Case cases[] = {
      {"velmora.health", "ro"},
      {"velmora.ec_state", "ro"},
      {"velmora.ec_catchup", "rw"},
      {"velmora.ec_check_consistency", "rw"},
      {"velmora.ec_get_rebuild_state:0", "ro"},
      {"velmora.changed_objects", "ro"},
      {"velmora.ec_statex", ""},
      {"user.velmora.ec_state", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case its own call record, so an open left over from the case before cannot pass
    // for this one's.
    metadata().ClearCalls();
    std::string value;
    EXPECT_TRUE(operations_->GetXAttr(0, id, c.name, &value));
    if (*c.open != '\0') {
      EXPECT_EQ(OpenFlags(), std::vector<std::string>{c.open});
      EXPECT_EQ(PosixCalls(MetadataProc::kGetXattr), 0u);
      // A failure would return true as well, with the error text as the value, so the text itself
      // has to be ruled out.
      EXPECT_EQ(value.rfind("Failed to retrieve xattr from open file: ", 0), std::string::npos) << value;
    } else {
      EXPECT_TRUE(OpenFlags().empty());
      EXPECT_EQ(LastRequest<pbrpc::GetXattrRequest>(MetadataProc::kGetXattr).name(), c.name);
    }
    // Holds for "user.velmora.ec_state" too: in spite of its prefix it is treated as a system name
    // and skips the list.
    EXPECT_EQ(PosixCalls(MetadataProc::kListXattr), 0u);
    // The file is closed again.
    EXPECT_EQ(volume_->open_files().size(), 0);
  }
}

// An open that fails with an errno passes it on to the caller, while another error of the service
// is turned into the attribute's text.
TEST_F(InodeXattrTest, AFailingOpenForAClientNameIsAnErrnoOrTheValue) {
  const file_id_t id(metadata().MakeFile(1, "f"));
  std::string value;
  // A file that is gone, or not to be opened by the caller: its errno.
  EXPECT_EQ(ErrnoOf([&] { operations_->GetXAttr(0, file_id_t(9999), "velmora.health", &value); }), ENOENT);
  // Any other failure is what the attribute reads.
  metadata().AddFault({.kind = MetadataFault::Kind::kError,
                       .interface_id = MetadataProc::kPosixInterfaceId,
                       .proc_id = MetadataProc::kCreateOrOpen,
                       .error_type = pbrpc::INTERNAL_SERVER_ERROR});
  // True, although the open failed: the attribute counts as present and its value tells why it
  // could not be read.
  EXPECT_TRUE(operations_->GetXAttr(0, id, "velmora.locks", &value));
  EXPECT_EQ(value.rfind("Failed to retrieve xattr from open file: ", 0), 0u) << value;
}

TEST_F(InodeXattrTest, BatchesSendValuesAsGivenAndFallBackOneByOne) {
  const file_id_t id(FileWithAttributes("f", {{"user.gone", "x"}}));
  const std::string empty;
  const std::vector<XAttrSetItem> items = {
      {.name = "user.a", .value = "abc", .size = 3, .flags = pbrpc::XATTR_FLAGS_CREATE},
      {.name = "user.b", .value = empty.data(), .size = 0, .flags = 0},
      {.name = "user.gone", .value = nullptr, .size = 0, .flags = 0},
  };
  operations_->SetXAttrs(0, id, items);
  const auto batch = LastRequest<pbrpc::SetXattrsRequest>(MetadataProc::kSetXattrs);
  ASSERT_EQ(batch.key_value_size(), 3);
  EXPECT_EQ(batch.key_value(0).value(), "abc");
  EXPECT_EQ(batch.key_value(0).flags(), pbrpc::XATTR_FLAGS_CREATE);
  // The second item has a pointer but no bytes and arrives as an empty value. The third has a null
  // pointer and arrives without one, and the service drops "user.gone" for it, as the map below
  // shows.
  EXPECT_TRUE(batch.key_value(1).has_value());
  EXPECT_FALSE(batch.key_value(2).has_value());
  EXPECT_EQ(metadata().file(id.Get())->xattrs, (std::map<std::string, std::string>{{"user.a", "abc"}, {"user.b", ""}}));

  // A single item without bytes sends no value.
  operations_->SetXAttrSingleItem(0, id, "user.c", "", 0);
  EXPECT_FALSE(LastRequest<pbrpc::SetXattrRequest>(MetadataProc::kSetXattr).has_value());

  struct Case {
    int32_t error_type;
    size_t singles;
  };
  // An unknown procedure leads to three single calls and success; any other error leads to none
  // and reaches the caller. `singles` being 0 therefore also means that the batch must fail.
  for (const Case& c : {Case{pbrpc::INVALID_PROC_ID, 3}, Case{pbrpc::INTERNAL_SERVER_ERROR, 0}}) {
    SCOPED_TRACE(c.error_type);
    metadata().ClearCalls();
    metadata().AddFault({.kind = MetadataFault::Kind::kError,
                         .interface_id = MetadataProc::kPosixInterfaceId,
                         .proc_id = MetadataProc::kSetXattrs,
                         .error_type = c.error_type});
    const std::vector<XAttrSetItem> again = {
        {.name = "user.x", .value = "1", .size = 1, .flags = 0},
        {.name = "user.y", .value = "2", .size = 1, .flags = 0},
        {.name = "user.z", .value = "3", .size = 1, .flags = 0},
    };
    bool failed = false;
    try {
      operations_->SetXAttrs(0, id, again);
    } catch (const ErrorResponseException& e) {
      failed = true;
      EXPECT_EQ(e.error_type(), c.error_type);
    }
    EXPECT_EQ(failed, c.singles == 0);
    std::vector<std::string> names;
    for (const auto& single : Requests<pbrpc::SetXattrRequest>(MetadataProc::kSetXattr)) names.push_back(single.name());
    EXPECT_EQ(names.size(), c.singles);
    if (c.singles > 0) {
      // The fallback keeps the order of the batch, which decides what is already set when an item
      // fails.
      EXPECT_EQ(names, (std::vector<std::string>{"user.x", "user.y", "user.z"}));
    }
  }
  // A failing item ends the fallback.
  metadata().ClearCalls();
  metadata().AddFault({.kind = MetadataFault::Kind::kError,
                       .interface_id = MetadataProc::kPosixInterfaceId,
                       .proc_id = MetadataProc::kSetXattrs,
                       .error_type = pbrpc::INVALID_PROC_ID});
  const std::vector<XAttrSetItem> refused = {
      {.name = "user.x", .value = "1", .size = 1, .flags = pbrpc::XATTR_FLAGS_CREATE},
      {.name = "user.w", .value = "2", .size = 1, .flags = 0},
  };
  // "user.x" exists since the fallback in the loop above set it, so creating it again is refused
  // with EEXIST.
  EXPECT_EQ(ErrnoOf([&] { operations_->SetXAttrs(0, id, refused); }), EEXIST);
  // Only "user.x" was sent; its failure kept "user.w" from being tried.
  EXPECT_EQ(PosixCalls(MetadataProc::kSetXattr), 1u);
}

TEST_F(InodeXattrTest, AclsAreCachedUntilSetAndAskedOfTheNewestVersion) {
  testcluster::MetadataFile file;
  file.acl.add_entries()->set_principal("nobody");
  const int64_t id = metadata().MakeFile(1, "f", file);
  pbrpc::AccessControlList acl;
  // The counters are shared by the whole process and do not start at zero here, so differences are
  // compared.
  const int64_t hits = CounterValue("/lowlevel/metadata/getacl/cache_hit");
  const int64_t misses = CounterValue("/lowlevel/metadata/getacl/cache_miss");
  operations_->GetAcl(0, file_id_t(id), &acl);
  operations_->GetAcl(0, file_id_t(id), &acl);
  EXPECT_EQ(PosixCalls(MetadataProc::kGetAcl), 1u);
  EXPECT_EQ(CounterValue("/lowlevel/metadata/getacl/cache_hit") - hits, 1);
  EXPECT_EQ(CounterValue("/lowlevel/metadata/getacl/cache_miss") - misses, 1);

  // Setting the ACL invalidates the cached entry, which makes the GetAcl after it the second call
  // to the service.
  operations_->SetAcl(0, file_id_t(id), acl);
  EXPECT_EQ(LastRequest<pbrpc::SetAclRequest>(MetadataProc::kSetAcl).acl().entries_size(), acl.entries_size());
  operations_->GetAcl(0, file_id_t(id), &acl);
  EXPECT_EQ(PosixCalls(MetadataProc::kGetAcl), 2u);

  // An old version whose entry leads to a newer one: the newer is asked.
  const int64_t newer = metadata().MakeFile(1, "newer", file);
  pbrpc::Stat stat;
  int32_t attr_timeout = 0;
  int32_t entry_timeout = 0;
  // Makes sure that the old file has a cache entry, as a new version can be linked only from an
  // entry that is there.
  operations_->GetAttr(0, file_id_t(id), &stat, &attr_timeout, &entry_timeout, nullptr);
  operations_->AbsorbNewSnapshot(file_id_t(id), *metadata().Stat(newer));
  operations_->GetAcl(0, file_id_t(id), &acl);
  // The caller still passes the old id, and the link in the cache turns the request to the newer
  // one.
  EXPECT_EQ(LastRequest<pbrpc::GetAclRequest>(MetadataProc::kGetAcl).file_or_directory_id(), newer);
}

}  // namespace
}  // namespace velmora

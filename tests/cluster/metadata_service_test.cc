// The metadata service double through the client's own channel and the
// generated stubs: createOrOpen answers from the file's state, size
// updates are recorded and answered, faults per procedure.
#include "tests/cluster/metadata_service.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "base/exceptions.h"
#include "metadata/MRCHIGHLEVEL.stub.h"
#include "metadata/MRCLOWLEVEL.stub.h"
#include "net/global_buffer_pool.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_control.h"
#include "tests/cluster/test_channel.h"
#include "tests/cluster/registry_services.h"

namespace velmora::testcluster {
namespace {

class MetadataServiceTest : public testing::Test {
 protected:
  MetadataServiceTest() {
    MetadataFile file = MetadataFile::Striped(7, {11, 12}, 2);
    file.size = 5000;
    file.mtime_s = 1234;
    file.truncate_epoch = 3;
    file.io_policy.set_enable_prefetching(true);
    mds_.SetFile(file);
    channels_.Add(mds_.target(), mds_.endpoint());
  }

  pbrpc::openResponse Open(int64_t file_id) {
    pbrpc::PosixFileService stub(channels_.CreateChannel({mds_.target()}));
    pbrpc::CreateOrOpenRequest request;
    request.set_volume_uuid(mds_.volume_uuid());
    request.set_open_file_id(file_id);
    pbrpc::openResponse response;
    RpcControl control;
    stub.createOrOpen(&control, &request, &response);
    control.Wait();
    return response;
  }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kHeapAllocator};
  RpcServer registry_;
  ResolverService resolver_{&registry_};
  MetadataService mds_{"5f0e-volume", &resolver_};
  TestChannel channels_;
};

TEST_F(MetadataServiceTest, CreateOrOpenAnswersFromTheFileState) {
  const pbrpc::openResponse open = Open(7);
  const auto& capability = open.file_storage_descriptor().access_capability();
  EXPECT_EQ(capability.global_file_id(), "5f0e-volume:7");
  EXPECT_EQ(capability.access_mode(), pbrpc::FileAccessCapability::READ_WRITE);
  EXPECT_EQ(capability.signature(), "signature");
  EXPECT_GT(capability.global_expiration_timestamp_ms(), 0);
  EXPECT_EQ(capability.allowed_device_id_size(), 2);
  const auto& layout = open.file_storage_descriptor().file_layout();
  ASSERT_EQ(layout.segment_size(), 1);
  ASSERT_EQ(layout.segment(0).stripe_size(), 2);
  EXPECT_EQ(layout.segment(0).stripe(1).device_id(1), 12);
  EXPECT_EQ(open.file_storage_descriptor().distribution().data_stripe_count(), 2);
  EXPECT_EQ(open.stat().posix_attrs().size(), 5000);
  EXPECT_EQ(open.stat().posix_attrs().mtime_s(), 1234);
  EXPECT_EQ(open.stat().system_attrs().truncate_epoch(), 3);
  EXPECT_FALSE(open.stat().system_attrs().has_read_through_limit());
  EXPECT_TRUE(open.effective_io_policy().enable_prefetching());
  EXPECT_FALSE(open.has_external_location());
  ASSERT_EQ(mds_.open_requests().size(), 1u);
  EXPECT_EQ(mds_.open_requests()[0].volume_uuid(), "5f0e-volume");
}

TEST_F(MetadataServiceTest, UnknownFilesAndInjectedFaultsFailTheOpen) {
  try {
    Open(99);
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), ENOENT);
  }
  mds_.AddFault({.kind = MetadataFault::Kind::kErrno,
                 .interface_id = MetadataProc::kPosixInterfaceId,
                 .proc_id = MetadataProc::kCreateOrOpen,
                 .posix_errno = EACCES,
                 .skip = 1});
  EXPECT_NO_THROW(Open(7));
  EXPECT_THROW(Open(7), PosixErrorException);
  EXPECT_NO_THROW(Open(7)) << "the fault was taken once";
}

TEST_F(MetadataServiceTest, SizeUpdatesAreRecordedAppliedAndAnswered) {
  MetadataFile file = *mds_.file(7);
  file.read_through_limit = 4096;
  mds_.SetFile(file);
  pbrpc::MRCService stub(channels_.CreateChannel({mds_.target()}));
  pbrpc::UpdateFileSizeRequest request;
  *request.mutable_access_capability() = Open(7).file_storage_descriptor().access_capability();
  request.mutable_file_size_record()->set_logical_size_in_bytes(9000);
  request.mutable_file_size_record()->set_truncate_epoch(4);
  request.set_new_mtime_s(2000);
  pbrpc::UpdateFileSizeResponse response;
  RpcControl control;
  stub.update_file_size(&control, &request, &response);
  control.Wait();
  EXPECT_EQ(response.read_through_limit(), 4096);
  ASSERT_EQ(mds_.size_update_count(), 1u);
  EXPECT_EQ(mds_.size_updates()[0].file_size_record().logical_size_in_bytes(), 9000);
  EXPECT_EQ(mds_.file(7)->size, 9000);
  EXPECT_EQ(mds_.file(7)->truncate_epoch, 4);
  EXPECT_EQ(mds_.file(7)->mtime_s, 2000);
}

TEST(MetadataServiceTargetTest, IsTheVolumeNameTheResolverKnows) {
  RpcServer registry;
  ResolverService resolver(&registry);
  MetadataService mds("abc", &resolver);
  EXPECT_EQ(mds.target(), "volume:abc");
  EXPECT_EQ(MetadataServiceTarget("abc"), "volume:abc");
}

}  // namespace
}  // namespace velmora::testcluster

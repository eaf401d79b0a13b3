// The snapshotted file against the metadata double's overlays: an overlay
// opens its underlay through the volume as a read-only file of its own, the
// open-file table shows the underlay, and the block size rules.
#include "file/snapshotted_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "file/file_handle.h"
#include "file/file_info.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "net/global_buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "tests/support/plain_file_cluster.h"
#include "tests/support/test_volume.h"
#include "util/open_file_table_info.h"

namespace velmora {
namespace {

using testcluster::MetadataFile;
using testing_support::TestVolume;

constexpr int64_t kOverlayFileId = 91;
constexpr int64_t kFrozenSize = 300'000;
constexpr int32_t kOverlayReadWrite = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;

class SnapshottedFileTest : public testing::Test {
 protected:
  SnapshottedFileTest() {
    MetadataFile file = cluster_.ReplicatedFile(kOverlayFileId);
    file.size = kFrozenSize;
    cluster_.metadata().SetFile(file);
    cluster_.store().SetSizeAndTruncateEpoch(cluster_.StripeFileId(kOverlayFileId, 0, 0), kFrozenSize, 0);
  }
  // What the service answers to a confirmed freeze of `file_id`.
  pbrpc::openResponse ConfirmFreeze(int64_t file_id) {
    pbrpc::CreateOrOpenRequest request;
    request.set_volume_uuid(cluster_.metadata().volume_uuid());
    request.set_open_file_id(file_id);
    request.set_confirm_freeze_and_create_overlay(true);
    return volume_.CreateOrOpen(request, TestVolume::Credentials("root"));
  }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kHeapAllocator};
  testing_support::PlainFileCluster cluster_;
  TestVolume volume_{&cluster_};
};

// A new overlay over the frozen file: its open lists the frozen file as the
// underlay with the frozen size as the read-through limit; the wrapper opens
// the underlay read-only through the volume and the overlay's record shows
// it.
TEST_F(SnapshottedFileTest, AnOverlayOpensItsUnderlayThroughTheVolume) {
  const pbrpc::openResponse overlay = ConfirmFreeze(kOverlayFileId);
  ASSERT_EQ(overlay.underlay_file_storage_descriptor_size(), 1);
  ASSERT_EQ(overlay.underlay_stat_size(), 1);
  const int64_t overlay_id = overlay.stat().file_id();
  EXPECT_NE(overlay_id, kOverlayFileId);
  EXPECT_EQ(overlay.stat().system_attrs().read_through_limit(), kFrozenSize);

  std::shared_ptr<FileInfo> info = volume_.Info(overlay_id);
  // The overlay's own stripes are empty below the read-through limit, so
  // its computed size is not checked against the service's.
  std::unique_ptr<FileHandle> handle(info->CreateFileHandle(
      overlay, kOverlayReadWrite, false, FileSizeValidationMode::kRestoredOpenState,
      TestVolume::Credentials("root"), false, false, nullptr, nullptr));
  auto* wrapper = dynamic_cast<SnapshottedFile*>(info->GetFileIO().get());
  ASSERT_NE(wrapper, nullptr);
  EXPECT_TRUE(wrapper->has_underlay());
  EXPECT_EQ(wrapper->read_through_limit(), kFrozenSize);
  std::shared_ptr<FileInfo> underlay = volume_.Info(kOverlayFileId);
  ASSERT_NE(underlay->GetFileIO(), nullptr) << "the underlay is open";
  EXPECT_EQ(underlay->GetFileIO()->GetFileSizeRecord().logical_size_in_bytes(), kFrozenSize);
  {
    std::shared_ptr<OpenFileInfo> record = info->GetOpenFileInfo();
    MutexLock lock(&record->mutex());
    EXPECT_EQ(record->underlay_file_id(), cluster_.GlobalFileId(kOverlayFileId));
  }
  // A punched hole cannot be expressed over an underlay.
  try {
    wrapper->Write(nullptr, Range(0, 4096), false, false, {}, true, false, std::nullopt, 0);
    ADD_FAILURE() << "punch hole accepted";
  } catch (const ErrorResponseException& e) {
    EXPECT_EQ(e.error_type(), pbrpc::NOT_IMPLEMENTED);
    EXPECT_STREQ(e.what(), "Punch hole on snapshotted files is not supported");
  }
  // Closing the overlay's last handle lets go of the underlay.
  handle.reset();
  EXPECT_EQ(underlay->GetFileIO(), nullptr);
}

// Without underlays every segment may have its own block size; with them
// the block size must be the same everywhere.
TEST_F(SnapshottedFileTest, TheEffectiveBlockSize) {
  pbrpc::openResponse open = cluster_.metadata().OpenResponse(kOverlayFileId);
  EXPECT_EQ(GetEffectiveBlockSize(open), 4096);
  pbrpc::Segment* second = open.mutable_file_storage_descriptor()->mutable_file_layout()->add_segment();
  *second = open.file_storage_descriptor().file_layout().segment(0);
  second->mutable_on_disk_format()->set_block_size_bytes(8192);
  EXPECT_EQ(GetEffectiveBlockSize(open), 4096);
  open.mutable_external_location()->set_object_url("https://objects.invalid/o");
  EXPECT_EQ(GetEffectiveBlockSize(open), 8 * 1024 * 1024);
  open.clear_external_location();
  *open.add_underlay_file_storage_descriptor() = open.file_storage_descriptor();
  EXPECT_DEATH(GetEffectiveBlockSize(open), "Cannot create overlay with heterogen block sizes: ");
}

}  // namespace
}  // namespace velmora

// The snapshotted file against the metadata double's overlays and the
// storage double's frozen files: an overlay opens its underlay through the
// volume and reads through it below the read-through limit, partial-block
// writes copy their block, freezes met by flushes, writes and truncates move
// the file to a new overlay with its unwritten data (shared by concurrent
// writers, bounded in retries), a switch that fails keeps the old file, and
// the block size rules.
#include "file/snapshotted_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "file/file_handle.h"
#include "file/file_info.h"
#include "file/snapshot_definitions.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "net/global_buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "tests/cluster/storage_service.h"
#include "tests/support/cache_stripe.h"
#include "tests/support/call_failure.h"
#include "tests/support/caller_context.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/plain_file_cluster.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/test_volume.h"
#include "tests/support/wait_until.h"
#include "util/open_file_table_info.h"

namespace velmora {
namespace {

using testcluster::MetadataFault;
using testcluster::MetadataFile;
using testcluster::MetadataProc;
using testcluster::StorageFault;
using testcluster::StorageProc;
using testing_support::HandleRead;
using testing_support::HandleWrite;
using testing_support::TestVolume;
using testing_support::WritePattern;

constexpr int64_t kOverlayFileId = 91;
constexpr int64_t kFrozenSize = 300'000;
constexpr int32_t kOverlayReadWrite = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
constexpr int64_t kOverlayBlock = 4096;
constexpr int64_t kOverlayObject = 128 * 1024;

// What a call failed with: the error type of an ErrorResponseException,
// the errno of a PosixErrorException (as -errno), 0 for success.
int32_t SnapshotFailureOf(const std::function<void()>& call, std::string* text = nullptr) {
  using Kind = testing_support::CallFailure::Kind;
  const testing_support::CallFailure failure = testing_support::FailureOf(call);
  EXPECT_NE(failure.kind, Kind::kOther) << failure.what;
  if (text != nullptr) *text = failure.what;
  return failure.kind == Kind::kErrorResponse ? failure.error_type : -failure.posix_errno;
}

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
  // The frozen file's content: written, flushed and closed before the
  // freeze.
  std::string WriteFrozenContent() {
    const std::string content = WritePattern(kFrozenSize, 5);
    std::unique_ptr<FileHandle> writer = volume_.Open(kOverlayFileId, kOverlayReadWrite);
    HandleWrite(*writer, 0, content);
    writer->Flush();
    return content;
  }
  // A new overlay over the frozen file, opened read-write as the volume
  // opens it (the size checked with the metadata service).
  std::unique_ptr<FileHandle> OpenNewOverlay(pbrpc::openResponse* overlay = nullptr) {
    const pbrpc::openResponse response = ConfirmFreeze(kOverlayFileId);
    if (overlay != nullptr) *overlay = response;
    return std::unique_ptr<FileHandle>(volume_.Info(response.stat().file_id())
                                           ->CreateFileHandle(response, kOverlayReadWrite, false,
                                                              FileSizeValidationMode::kCheckWithMetadataService,
                                                              TestVolume::Credentials("root"), false, false, nullptr,
                                                              nullptr));
  }
  // Every stripe storage file of `file_id` refuses changes from now on.
  void FreezeStorage(int64_t file_id, const std::vector<int64_t>& segment_starts = {0}) {
    for (const int64_t start : segment_starts) cluster_.store().SetFrozen(cluster_.StripeFileId(file_id, start, 0), true);
  }
  int64_t NewOverlayId() {
    const std::vector<TestVolume::Replacement> replacements = volume_.replacements();
    return replacements.empty() ? 0 : ParseGlobalFileId(replacements.back().new_global_file_id);
  }
  std::string Stored(int64_t file_id, int64_t offset, int64_t size, int64_t segment_start = 0) {
    return cluster_.store().ReadBytes(cluster_.StripeFileId(file_id, segment_start, 0), offset - segment_start, size);
  }
  size_t Opens() { return cluster_.metadata().call_count(MetadataProc::kPosixInterfaceId, MetadataProc::kCreateOrOpen); }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kHeapAllocator};
  testing_support::PlainFileCluster cluster_;
  TestVolume volume_{&cluster_};
};

// A new overlay over the frozen file: its open lists the frozen file as the
// underlay with the frozen size as the read-through limit; the wrapper opens
// the underlay read-only through the volume, reads what the overlay lacks
// from it below the limit, and the overlay's record shows it.  The
// overlay's own stripes are empty: the size check of its open counts the
// underlay's data.
TEST_F(SnapshottedFileTest, AnOverlayOpensItsUnderlayThroughTheVolumeAndReadsThroughIt) {
  const std::string content = WriteFrozenContent();
  pbrpc::openResponse overlay;
  std::unique_ptr<FileHandle> handle = OpenNewOverlay(&overlay);
  ASSERT_EQ(overlay.underlay_file_storage_descriptor_size(), 1);
  ASSERT_EQ(overlay.underlay_stat_size(), 1);
  const int64_t overlay_id = overlay.stat().file_id();
  EXPECT_NE(overlay_id, kOverlayFileId);
  EXPECT_EQ(overlay.stat().system_attrs().read_through_limit(), kFrozenSize);

  std::shared_ptr<FileInfo> info = volume_.Info(overlay_id);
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
  EXPECT_THAT(volume_.page().GetHtmlBody(""),
              testing::HasSubstr("Underlay file ID: " + cluster_.GlobalFileId(kOverlayFileId)));

  const int64_t misses = snapshot_definitions::read_misses.Value();
  EXPECT_TRUE(HandleRead(*handle, 0, 2 * kOverlayBlock) == content.substr(0, 2 * kOverlayBlock));
  EXPECT_TRUE(HandleRead(*handle, kFrozenSize - 100, 1000) == content.substr(kFrozenSize - 100))
      << "the underlay ends the read at the limit";
  EXPECT_EQ(snapshot_definitions::read_misses.Value() - misses, 2);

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

// A write that covers a block only in part, where that block begins below
// the read-through limit, first copies the rest of the block from the
// underlay, so that the overlay holds it whole; aligned writes and writes
// into blocks past the limit copy nothing.  That includes the block that
// holds the limit, whose first part lies below it.
TEST_F(SnapshottedFileTest, APartialBlockWriteBelowTheLimitCopiesTheRestOfItsBlock) {
  const std::string content = WriteFrozenContent();
  pbrpc::openResponse overlay;
  std::unique_ptr<FileHandle> handle = OpenNewOverlay(&overlay);
  const int64_t overlay_id = overlay.stat().file_id();
  std::string expected = content;
  const int64_t copies = snapshot_definitions::write_copy_to_overlay.Value();

  HandleWrite(*handle, 100, "0123456789");
  expected.replace(100, 10, "0123456789");
  EXPECT_EQ(snapshot_definitions::write_copy_to_overlay.Value() - copies, 1);
  const std::string aligned = WritePattern(kOverlayBlock, 9);
  HandleWrite(*handle, 2 * kOverlayBlock, aligned);
  expected.replace(2 * kOverlayBlock, kOverlayBlock, aligned);
  EXPECT_EQ(snapshot_definitions::write_copy_to_overlay.Value() - copies, 1) << "an aligned write copies nothing";
  // The limit lies inside a block: its bytes below the limit are copied.
  HandleWrite(*handle, kFrozenSize + 10, "XYZ");
  expected += std::string(10, '\0') + "XYZ";
  EXPECT_EQ(snapshot_definitions::write_copy_to_overlay.Value() - copies, 2);
  HandleWrite(*handle, kFrozenSize + 2 * kOverlayBlock, "past");
  expected += std::string(2 * kOverlayBlock - 13, '\0') + "past";
  EXPECT_EQ(snapshot_definitions::write_copy_to_overlay.Value() - copies, 2) << "wholly past the limit";
  handle->Flush();

  EXPECT_TRUE(HandleRead(*handle, 0, 4 * kOverlayBlock) == expected.substr(0, 4 * kOverlayBlock));
  EXPECT_TRUE(HandleRead(*handle, kFrozenSize - 20, 40) == expected.substr(kFrozenSize - 20, 40));
  EXPECT_TRUE(HandleRead(*handle, kFrozenSize, 4 * kOverlayBlock) == expected.substr(kFrozenSize));
  // The overlay holds the copied blocks whole, and not the block between.
  EXPECT_TRUE(Stored(overlay_id, 0, kOverlayBlock) == expected.substr(0, kOverlayBlock));
  EXPECT_TRUE(Stored(overlay_id, kOverlayBlock, kOverlayBlock) == std::string(kOverlayBlock, '\0'));
  const int64_t limit_block = kFrozenSize / kOverlayBlock * kOverlayBlock;
  EXPECT_TRUE(Stored(overlay_id, limit_block, kFrozenSize + 13 - limit_block) ==
              expected.substr(limit_block, kFrozenSize + 13 - limit_block));
}

// A lazily closed overlay restored from its open state reads through to its
// underlay as before.
TEST_F(SnapshottedFileTest, ARestoredOverlayStillReadsThroughItsUnderlay) {
  const std::string content = WriteFrozenContent();
  pbrpc::openResponse overlay;
  std::unique_ptr<FileHandle> handle = OpenNewOverlay(&overlay);
  std::shared_ptr<FileInfo> info = volume_.Info(overlay.stat().file_id());
  handle.reset();
  ASSERT_EQ(info->GetFileIO(), nullptr);

  std::unique_ptr<FileHandle> restored(
      info->MaybeCreateFileHandleFromOpenState("root", kOverlayReadWrite, false, nullptr, false));
  ASSERT_NE(restored, nullptr);
  EXPECT_TRUE(HandleRead(*restored, 0, 2 * kOverlayBlock) == content.substr(0, 2 * kOverlayBlock));
  EXPECT_TRUE(HandleRead(*restored, kFrozenSize - 10, 100) == content.substr(kFrozenSize - 10));
}

// A punched hole in an overlay is written as zeros (the underlay's data
// must not show through), up to the end the overlay presents, which is at
// least its read-through limit even where its own stripes are empty.
TEST_F(SnapshottedFileTest, APunchedHoleInAnOverlayIsZerosUpToItsPresentedEnd) {
  const std::string content = WriteFrozenContent();
  std::unique_ptr<FileHandle> handle = OpenNewOverlay();
  handle->Fallocate(true, kOverlayBlock, 2 * kOverlayBlock, {});
  handle->Fallocate(true, kFrozenSize - 100, 1000, {});
  std::string expected = content;
  expected.replace(kOverlayBlock, 2 * kOverlayBlock, std::string(2 * kOverlayBlock, '\0'));
  expected.replace(kFrozenSize - 100, 100, std::string(100, '\0'));
  EXPECT_TRUE(HandleRead(*handle, 0, 4 * kOverlayBlock) == expected.substr(0, 4 * kOverlayBlock));
  EXPECT_TRUE(HandleRead(*handle, kFrozenSize - 200, 1000) == expected.substr(kFrozenSize - 200))
      << "the zeros stop at the end";
}

// A flush that meets a frozen file moves the file to a new overlay with the
// data it had not written yet, and writes it there.  The frozen file's
// layout ends (two finite segments): the move stops at its size.
TEST_F(SnapshottedFileTest, AFlushOfAFrozenFileMovesItsUnwrittenDataToANewOverlay) {
  constexpr int64_t kSegmented = 92;
  constexpr int64_t kSegment = 2 * kOverlayObject;
  cluster_.metadata().SetFile(cluster_.SegmentedFile(kSegmented, {kSegment, kSegment}));
  std::unique_ptr<FileHandle> handle = volume_.Open(kSegmented, kOverlayReadWrite);
  const std::string first = WritePattern(kOverlayBlock, 1);
  const std::string second = WritePattern(1000, 2);
  HandleWrite(*handle, 0, first);
  HandleWrite(*handle, kSegment + 100, second);
  FreezeStorage(kSegmented, {0, kSegment});
  const int64_t transfers = SampleCount(&snapshot_definitions::cache_transfer_latency);

  handle->Flush();
  const int64_t overlay_id = NewOverlayId();
  ASSERT_NE(overlay_id, 0) << "no new overlay";
  EXPECT_NE(overlay_id, kSegmented);
  EXPECT_EQ(handle->GetFileId(), overlay_id);
  EXPECT_EQ(SampleCount(&snapshot_definitions::cache_transfer_latency) - transfers, 1);
  EXPECT_TRUE(Stored(overlay_id, 0, kOverlayBlock) == first);
  EXPECT_TRUE(Stored(overlay_id, kSegment + 100, 1000, kSegment) == second);
  EXPECT_TRUE(Stored(kSegmented, 0, kOverlayBlock).empty()) << "nothing reached the frozen file";
  EXPECT_TRUE(HandleRead(*handle, kSegment + 100, 1000) == second);
}

// A flush of a frozen file for which no overlay can be had fails, with the
// data kept for a later flush; the close that still cannot write it drops
// it with an error and the process goes on.
TEST_F(SnapshottedFileTest, AFrozenFileWithoutNewOverlayFailsItsFlushAndItsCloseDropsTheData) {
  std::unique_ptr<FileHandle> handle = volume_.Open(kOverlayFileId, kOverlayReadWrite);
  const std::string data = WritePattern(kOverlayBlock, 4);
  HandleWrite(*handle, 0, data);
  FreezeStorage(kOverlayFileId);
  MetadataFault refused;
  refused.interface_id = MetadataProc::kPosixInterfaceId;
  refused.proc_id = MetadataProc::kCreateOrOpen;
  refused.posix_errno = ENOSPC;
  refused.count = -1;
  cluster_.metadata().AddFault(refused);

  EXPECT_NE(SnapshotFailureOf([&] { handle->Flush(); }), 0) << "the data was reported as written";
  EXPECT_TRUE(HandleRead(*handle, 0, kOverlayBlock) == data) << "kept for a later flush";
  const int64_t dropped = CounterValue("/client/cache/dropped_data_due_to_close_error");
  handle.reset();
  EXPECT_EQ(CounterValue("/client/cache/dropped_data_due_to_close_error") - dropped, 1);
  EXPECT_TRUE(volume_.replacements().empty());
}

// Writers that meet the same freeze at once make one overlay between them,
// and each write lands in it.  The file has two stripes (object i lies in
// stripe i); both writes are held at the storage, refused as frozen, before
// either writer asks for an overlay.  With `same_head_device` both stripes'
// replica sets start on one device, otherwise on two.  Gives the (device,
// connection) pairs the two writes were held on.
std::set<std::pair<int64_t, uint64_t>> WritersThatMeetOneFreezeShareOneOverlay(
    testing_support::PlainFileCluster& cluster, TestVolume& volume, bool same_head_device) {
  MetadataFile file = cluster.ReplicatedFile(kOverlayFileId, 2);
  if (!same_head_device) {
    pbrpc::ReplicaSet* second = file.layout.mutable_segment(0)->mutable_stripe(1);
    std::rotate(second->mutable_device_id()->begin(), second->mutable_device_id()->begin() + 1,
                second->mutable_device_id()->end());
  }
  cluster.metadata().SetFile(file);
  std::unique_ptr<FileHandle> handle = volume.Open(kOverlayFileId, kOverlayReadWrite);
  for (const int32_t stripe : {0, 1}) cluster.store().SetFrozen(cluster.StripeFileId(kOverlayFileId, 0, stripe), true);
  // Every write is held until both are in; the overlay's are not.
  StorageFault hold;
  hold.kind = StorageFault::Kind::kHold;
  hold.proc_id = StorageProc::kWrite;
  hold.count = -1;
  for (const auto& device : cluster.storage().devices()) {
    device->ClearRequests();
    device->AddFault(hold);
  }
  // A write goes to the head of its replica set alone.
  auto held_on = [&] {
    std::set<std::pair<int64_t, uint64_t>> pairs;
    size_t writes = 0;
    for (const auto& device : cluster.storage().devices()) {
      for (const auto& request : device->requests()) {
        if (request.proc_id != StorageProc::kWrite) continue;
        ++writes;
        pairs.emplace(device->device_id(), request.connection_id);
      }
    }
    return std::make_pair(writes, pairs);
  };
  const size_t opens = cluster.metadata().call_count(MetadataProc::kPosixInterfaceId, MetadataProc::kCreateOrOpen);
  const std::string data[2] = {WritePattern(kOverlayBlock, 1), WritePattern(kOverlayBlock, 2)};
  std::atomic<int32_t> failures[2] = {0, 0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 2; ++i) {
    writers.emplace_back([&, i] {
      failures[i] = SnapshotFailureOf([&] { HandleWrite(*handle, i * kOverlayObject, data[i], /*sync=*/true); });
    });
  }
  const bool both_held = WaitUntil([&] { return held_on().first >= 2; });
  EXPECT_TRUE(both_held);
  const std::set<std::pair<int64_t, uint64_t>> pairs = held_on().second;
  for (const auto& device : cluster.storage().devices()) {
    device->ClearFaults();
    device->server()->ReleaseHeldResponses();
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(failures[0].load(), 0);
  EXPECT_EQ(failures[1].load(), 0);

  EXPECT_EQ(cluster.metadata().call_count(MetadataProc::kPosixInterfaceId, MetadataProc::kCreateOrOpen) - opens,
            1u)
      << "one confirmed freeze";
  const std::vector<TestVolume::Replacement> replacements = volume.replacements();
  EXPECT_EQ(replacements.size(), 1u);
  if (replacements.empty()) return pairs;
  const int64_t overlay_id = ParseGlobalFileId(replacements.back().new_global_file_id);
  EXPECT_EQ(handle->GetFileId(), overlay_id);
  handle.reset();
  // Read back from the storage through a handle of its own.
  std::unique_ptr<FileHandle> reader = volume.Open(overlay_id, pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY);
  EXPECT_TRUE(HandleRead(*reader, 0, kOverlayBlock) == data[0]);
  EXPECT_TRUE(HandleRead(*reader, kOverlayObject, kOverlayBlock) == data[1]);
  return pairs;
}

TEST_F(SnapshottedFileTest, ConcurrentWritesThatMeetOneFreezeShareOneOverlay) {
  EXPECT_EQ(WritersThatMeetOneFreezeShareOneOverlay(cluster_, volume_, false).size(), 2u)
      << "held on two devices";
}

// The network client with one connection per target, made before the
// fixture's cluster and volume.
struct OneConnectionPerTarget {
  testing_support::ScopedTunable clients{"multiclient_nr_clients", "1"};
};
class SnapshottedFileOneConnectionTest : public OneConnectionPerTarget, public SnapshottedFileTest {};

// Both writes held on one connection of one device: the client sends the
// second while the first one's answer is held, and the device reads it.
TEST_F(SnapshottedFileOneConnectionTest, ConcurrentWritesHeldOnOneConnectionShareOneOverlay) {
  EXPECT_EQ(WritersThatMeetOneFreezeShareOneOverlay(cluster_, volume_, true).size(), 1u)
      << "held on one connection";
}

// A freeze that every new overlay meets again gives up after 10 overlays
// with EIO; an operation cancelled meanwhile ends with EINTR.
TEST_F(SnapshottedFileTest, AFreezeWithoutEndGivesUpWithEioAndACancelledOneWithEintr) {
  for (const auto& device : cluster_.storage().devices()) {
    StorageFault frozen = StorageFault::Error(pbrpc::FILE_IS_FROZEN, "frozen");
    frozen.proc_id = StorageProc::kWrite;
    frozen.count = -1;
    device->AddFault(frozen);
  }
  {
    std::unique_ptr<FileHandle> handle = volume_.Open(kOverlayFileId, kOverlayReadWrite);
    std::string text;
    EXPECT_EQ(SnapshotFailureOf([&] { HandleWrite(*handle, 0, "x", /*sync=*/true); }, &text), -EIO);
    EXPECT_THAT(text, testing::HasSubstr("is still frozen after 10 new overlays: "));
    EXPECT_THAT(text, testing::EndsWith("FILE_IS_FROZEN Error: frozen"));
    EXPECT_EQ(volume_.replacements().size(), 10u);
  }
  {
    std::unique_ptr<FileHandle> handle = volume_.Open(kOverlayFileId, kOverlayReadWrite);
    const size_t before = volume_.replacements().size();
    testing_support::ScopedCallerContext context(0, 1, "root");
    // Cancelled once the first new overlay is in place.
    context.SetCancelCallback([&] { return volume_.replacements().size() > before; });
    std::string text;
    EXPECT_EQ(SnapshotFailureOf([&] { HandleWrite(*handle, 0, "x", /*sync=*/true); }, &text), -EINTR);
    EXPECT_THAT(text, testing::HasSubstr("was cancelled"));
    EXPECT_EQ(volume_.replacements().size(), before + 1);
  }
}

// A truncate that meets a freeze at the metadata service confirms it: the
// service truncates a new overlay, the file switches to it, and the block of
// the new last byte is copied from the underlay first.
TEST_F(SnapshottedFileTest, AConfirmedTruncateMovesToATruncatedOverlay) {
  constexpr int64_t kNewSize = 100'000;
  const std::string content = WriteFrozenContent();
  std::unique_ptr<FileHandle> handle = volume_.Open(kOverlayFileId, kOverlayReadWrite);
  MetadataFault frozen;
  frozen.kind = MetadataFault::Kind::kError;
  frozen.proc_id = MetadataProc::kFtruncate;
  frozen.error_type = pbrpc::FILE_IS_FROZEN;
  cluster_.metadata().AddFault(frozen);

  handle->Truncate(kNewSize, false);
  const auto truncates =
      cluster_.metadata().LastRequests<pbrpc::FTruncateRequest>(MetadataProc::kMrcInterfaceId, MetadataProc::kFtruncate);
  ASSERT_EQ(truncates.size(), 2u);
  EXPECT_FALSE(truncates[0].confirm_freeze_and_create_overlay());
  EXPECT_TRUE(truncates[1].confirm_freeze_and_create_overlay());
  const int64_t overlay_id = NewOverlayId();
  ASSERT_NE(overlay_id, 0);
  EXPECT_EQ(handle->GetFileId(), overlay_id);
  pbrpc::OSDWriteResponse size;
  handle->GetFileSize(&size);
  EXPECT_EQ(size.size_in_bytes(), kNewSize);
  EXPECT_TRUE(HandleRead(*handle, 0, 2 * kNewSize) == content.substr(0, kNewSize));
  handle->Flush();
  const int64_t last_block = (kNewSize - 1) / kOverlayBlock * kOverlayBlock;
  const std::string stored = Stored(overlay_id, last_block, kOverlayBlock);
  EXPECT_EQ(stored.size(), static_cast<size_t>(kNewSize - last_block));
  EXPECT_TRUE(stored == content.substr(last_block, kNewSize - last_block));
}

// An overlay answer that names the frozen file itself is refused at once,
// on the truncate path as when a flush asks for an overlay: nothing is
// switched and the handle keeps its file; a flush keeps its unwritten data,
// which a sound answer later moves.
class SnapshottedFileSameIdTest : public SnapshottedFileTest {
 protected:
  static constexpr char kRefusal[] = "Unexpected identical file id after freeze for ";
  void AnswerOverlays(MetadataFile::OverlayAnswer overlay_answer) {
    MetadataFile record = cluster_.metadata().file(kOverlayFileId).value();
    record.overlay_answer = overlay_answer;
    cluster_.metadata().SetFile(record);
  }
  void FreezeAtTheNextTruncate() {
    MetadataFault frozen;
    frozen.kind = MetadataFault::Kind::kError;
    frozen.proc_id = MetadataProc::kFtruncate;
    frozen.error_type = pbrpc::FILE_IS_FROZEN;
    cluster_.metadata().AddFault(frozen);
  }
  size_t Truncates() { return cluster_.metadata().call_count(MetadataProc::kMrcInterfaceId, MetadataProc::kFtruncate); }
};

TEST_F(SnapshottedFileSameIdTest, AConfirmedTruncateIsRefusedAtOnce) {
  const std::string content = WriteFrozenContent();
  std::unique_ptr<FileHandle> handle = volume_.Open(kOverlayFileId, kOverlayReadWrite);
  AnswerOverlays(MetadataFile::OverlayAnswer::kSameFileId);
  FreezeAtTheNextTruncate();
  const size_t before = Truncates();
  const testing_support::CallFailure failure =
      testing_support::FailureOf([&] { handle->Truncate(100'000, false); });
  ASSERT_TRUE(failure.failed()) << "a switch to the frozen file itself was reported as done";
  EXPECT_THAT(failure.what, testing::HasSubstr(kRefusal));
  EXPECT_EQ(Truncates() - before, 2u) << "refused at the first confirmed answer, not retried";
  EXPECT_TRUE(volume_.replacements().empty());
  EXPECT_EQ(handle->GetFileId(), kOverlayFileId);
  EXPECT_TRUE(HandleRead(*handle, 0, kOverlayBlock) == content.substr(0, kOverlayBlock));

  // The refusal left nothing behind: a later truncate that meets the freeze
  // again and gets a sound answer moves to a new overlay, and its size is
  // seen.
  constexpr int64_t kGoodSize = 50'000;
  AnswerOverlays(MetadataFile::OverlayAnswer::kNewOverlay);
  FreezeAtTheNextTruncate();
  const testing_support::CallFailure later =
      testing_support::FailureOf([&] { handle->Truncate(kGoodSize, false); });
  ASSERT_FALSE(later.failed()) << later.what;
  const int64_t overlay_id = NewOverlayId();
  ASSERT_NE(overlay_id, 0);
  EXPECT_EQ(handle->GetFileId(), overlay_id);
  pbrpc::OSDWriteResponse size;
  handle->GetFileSize(&size);
  EXPECT_EQ(size.size_in_bytes(), kGoodSize);
  EXPECT_TRUE(HandleRead(*handle, 0, 2 * kGoodSize) == content.substr(0, kGoodSize));
}

TEST_F(SnapshottedFileSameIdTest, AFlushThatNeedsAnOverlayIsRefusedAtOnce) {
  std::unique_ptr<FileHandle> handle = volume_.Open(kOverlayFileId, kOverlayReadWrite);
  const std::string data = WritePattern(kOverlayBlock, 6);
  HandleWrite(*handle, 0, data);
  FreezeStorage(kOverlayFileId);
  AnswerOverlays(MetadataFile::OverlayAnswer::kSameFileId);
  const size_t opens = Opens();
  const testing_support::CallFailure failure = testing_support::FailureOf([&] { handle->Flush(); });
  ASSERT_TRUE(failure.failed()) << "the data was reported as written";
  EXPECT_THAT(failure.what, testing::HasSubstr(kRefusal));
  EXPECT_EQ(Opens() - opens, 1u) << "refused at the first answer, not retried";
  EXPECT_TRUE(volume_.replacements().empty());
  EXPECT_EQ(handle->GetFileId(), kOverlayFileId);
  EXPECT_TRUE(HandleRead(*handle, 0, kOverlayBlock) == data) << "the unwritten data is still there";

  AnswerOverlays(MetadataFile::OverlayAnswer::kNewOverlay);
  handle->Flush();
  const int64_t overlay_id = NewOverlayId();
  ASSERT_NE(overlay_id, 0);
  EXPECT_EQ(handle->GetFileId(), overlay_id);
  EXPECT_TRUE(Stored(overlay_id, 0, kOverlayBlock) == data);
}

// A truncate whose size answer brings no usable read-through limit (none,
// or one below 0) is done, and the limit goes on cut at the new end: the
// underlay's bytes past it never show through, also when the file grows
// again.
TEST_F(SnapshottedFileTest, ATruncateWhoseAnswerHasNoUsableLimitCutsTheLimitAtTheNewEnd) {
  constexpr int64_t kNewSize = 100'000;
  const std::string content = WriteFrozenContent();
  pbrpc::openResponse overlay;
  std::unique_ptr<FileHandle> handle = OpenNewOverlay(&overlay);
  const int64_t overlay_id = overlay.stat().file_id();
  auto* wrapper = dynamic_cast<SnapshottedFile*>(volume_.Info(overlay_id)->GetFileIO().get());
  ASSERT_NE(wrapper, nullptr);
  const auto answer_limit = [&](std::optional<int64_t> limit) {
    MetadataFile record = cluster_.metadata().file(overlay_id).value();
    record.read_through_limit = limit;
    cluster_.metadata().SetFile(record);
  };

  answer_limit(std::nullopt);
  handle->Truncate(kNewSize, false);
  EXPECT_EQ(wrapper->read_through_limit(), kNewSize);
  EXPECT_TRUE(HandleRead(*handle, 0, 2 * kNewSize) == content.substr(0, kNewSize));

  answer_limit(-kOverlayBlock);
  handle->Truncate(kFrozenSize, false);
  EXPECT_EQ(wrapper->read_through_limit(), kNewSize);
  EXPECT_TRUE(HandleRead(*handle, kNewSize - 100, kFrozenSize) ==
              content.substr(kNewSize - 100, 100) + std::string(kFrozenSize - kNewSize, '\0'))
      << "zeros past the cut";
}

// A switch whose new overlay cannot be opened keeps the old object with the
// data it has not written; a later flush moves it.
TEST_F(SnapshottedFileTest, ASwitchThatFailsKeepsTheOldFileWithItsUnwrittenData) {
  std::unique_ptr<FileHandle> handle = volume_.Open(kOverlayFileId, kOverlayReadWrite);
  const std::string data = WritePattern(kOverlayBlock, 3);
  HandleWrite(*handle, 0, data);
  FreezeStorage(kOverlayFileId);
  for (const auto& device : cluster_.storage().devices()) {
    StorageFault broken = StorageFault::Error(pbrpc::ERRNO, "no sizes today", EIO);
    broken.proc_id = StorageProc::kGetFileSize;
    broken.count = -1;
    device->AddFault(broken);
  }
  EXPECT_NE(SnapshotFailureOf([&] { handle->Flush(); }), 0);
  EXPECT_TRUE(volume_.replacements().empty());
  EXPECT_EQ(handle->GetFileId(), kOverlayFileId);
  EXPECT_TRUE(HandleRead(*handle, 0, kOverlayBlock) == data) << "the unwritten data is still there";

  for (const auto& device : cluster_.storage().devices()) device->ClearFaults();
  handle->Flush();
  const int64_t overlay_id = NewOverlayId();
  ASSERT_NE(overlay_id, 0);
  EXPECT_TRUE(Stored(overlay_id, 0, kOverlayBlock) == data);
}

// A switch whose new underlay (the file's frozen version) cannot be opened
// after the volume moved the file to its new id moves it back and keeps the
// old object with its unwritten data; the next flush moves it.
TEST_F(SnapshottedFileTest, ASwitchWhoseUnderlayCannotOpenMovesBackWithItsUnwrittenData) {
  const std::string content = WriteFrozenContent();
  std::unique_ptr<FileHandle> handle = volume_.Open(kOverlayFileId, kOverlayReadWrite);
  const std::string data = WritePattern(kOverlayBlock, 3);
  HandleWrite(*handle, 0, data);
  FreezeStorage(kOverlayFileId);
  const std::string old_id = cluster_.GlobalFileId(kOverlayFileId);
  volume_.SetBeforeOpen([old_id](const std::string& global_file_id) {
    if (global_file_id == old_id) throw PosixErrorException("underlay unavailable", EIO);
  });

  std::string text;
  EXPECT_NE(SnapshotFailureOf([&] { handle->Flush(); }, &text), 0);
  EXPECT_THAT(text, testing::HasSubstr("underlay unavailable"));
  const std::vector<TestVolume::Replacement> moves = volume_.replacements();
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[0].old_global_file_id, old_id);
  EXPECT_EQ(moves[1].old_global_file_id, moves[0].new_global_file_id);
  EXPECT_EQ(moves[1].new_global_file_id, old_id) << "moved back";
  EXPECT_EQ(handle->GetFileId(), kOverlayFileId);
  EXPECT_TRUE(HandleRead(*handle, 0, kOverlayBlock) == data) << "the unwritten data is still there";
  EXPECT_TRUE(HandleRead(*handle, kOverlayBlock, kOverlayBlock) == content.substr(kOverlayBlock, kOverlayBlock));

  volume_.SetBeforeOpen(nullptr);
  EXPECT_NE(volume_.Info(kOverlayFileId)->GetFileIO(), nullptr) << "the volume has the open file under its old id";
  handle->Flush();
  const int64_t overlay_id = NewOverlayId();
  ASSERT_NE(overlay_id, kOverlayFileId);
  EXPECT_EQ(handle->GetFileId(), overlay_id);
  EXPECT_TRUE(Stored(overlay_id, 0, kOverlayBlock) == data);
  EXPECT_TRUE(HandleRead(*handle, kOverlayBlock, kOverlayBlock) == content.substr(kOverlayBlock, kOverlayBlock))
      << "read through the underlay";
}

// An overlay's open answer that does not add up fails the open, and the
// process goes on; the sound answer opens afterwards.
TEST_F(SnapshottedFileTest, AnOverlayAnswerThatDoesNotAddUpFailsTheOpen) {
  const pbrpc::openResponse overlay = ConfirmFreeze(kOverlayFileId);
  struct SpoiltCase {
    const char* name;
    std::function<void(pbrpc::openResponse*)> spoil;
  };
  const SpoiltCase cases[] = {
      {"an underlay without its stat", [](pbrpc::openResponse* answer) { answer->clear_underlay_stat(); }},
      {"underlays without a read-through limit",
       [](pbrpc::openResponse* answer) { answer->mutable_stat()->mutable_system_attrs()->clear_read_through_limit(); }},
      {"a read-through limit below 0",
       [](pbrpc::openResponse* answer) {
         answer->mutable_stat()->mutable_system_attrs()->set_read_through_limit(-kOverlayBlock);
       }},
      {"an overlay whose segments differ in block size",
       [](pbrpc::openResponse* answer) {
         pbrpc::FileStorageDescriptor* descriptor = answer->mutable_file_storage_descriptor();
         pbrpc::FileLayout* layout = descriptor->mutable_file_layout();
         layout->mutable_segment(0)->set_length(2 * kOverlayObject);
         pbrpc::Segment second = layout->segment(0);
         second.set_start_offset(2 * kOverlayObject);
         *second.mutable_on_disk_format() = descriptor->on_disk_format();
         *second.mutable_distribution() = descriptor->distribution();
         second.mutable_on_disk_format()->set_block_size_bytes(2 * kOverlayBlock);
         *layout->add_segment() = second;
       }},
  };
  std::shared_ptr<FileInfo> info = volume_.Info(overlay.stat().file_id());
  auto open = [&](const pbrpc::openResponse& answer) {
    return std::unique_ptr<FileHandle>(info->CreateFileHandle(answer, kOverlayReadWrite, false,
                                                              FileSizeValidationMode::kRestoredOpenState,
                                                              TestVolume::Credentials("root"), false, false, nullptr,
                                                              nullptr));
  };
  for (const SpoiltCase& c : cases) {
    SCOPED_TRACE(c.name);
    pbrpc::openResponse spoilt = overlay;
    c.spoil(&spoilt);
    std::unique_ptr<FileHandle> opened;
    EXPECT_THROW(opened = open(spoilt), VelmoraException);
    if (opened != nullptr) {
      // What the accepted answer leads to: the first read through the
      // underlay.
      HandleRead(*opened, 0, kOverlayBlock);
      opened.reset();
    }
    EXPECT_EQ(info->GetFileIO(), nullptr);
  }
  std::unique_ptr<FileHandle> handle = open(overlay);
  auto* wrapper = dynamic_cast<SnapshottedFile*>(info->GetFileIO().get());
  ASSERT_NE(wrapper, nullptr);
  EXPECT_TRUE(wrapper->has_underlay());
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
  try {
    GetEffectiveBlockSize(open);
    ADD_FAILURE() << "an overlay with two block sizes";
  } catch (const VelmoraException& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr("Cannot create overlay with heterogen block sizes: "));
  }
}

}  // namespace
}  // namespace velmora

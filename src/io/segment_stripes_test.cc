#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cache/cache_configuration.h"
#include "cache/object_cache_io.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.stub.h"
#include "io/base_file.h"
#include "io/base_segment.h"
#include "io/credentials_holder.h"
#include "io/file_segment.h"
#include "io/file_stripe.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "net/buffer_pool.h"
#include "net/global_buffer_pool.h"
#include "base/json.h"
#include "rpc/rpc_control.h"
#include "tests/cluster/test_channel.h"
#include "tests/cluster/storage_service.h"
#include "tests/cluster/stripe_fixture.h"
#include "tests/support/segment_cluster.h"
#include "time/global_time.h"

namespace velmora {
namespace {

constexpr int64_t kStripesObjectSize = 128 * 1024;
constexpr int32_t kStripesBlockSize = 4096;

// A segment with real stripes (base files and caches over the storage
// double) whose data operations are not needed here.
class StripesOnlySegment : public BaseSegment {
 public:
  StripesOnlySegment(BaseFileFactory& factory, const pbrpc::DistributionSchema& distribution, int32_t replication)
      : BaseSegment(factory, "vol:42", 0, 16 * kStripesObjectSize, kStripesObjectSize, kStripesBlockSize,
                    replication, distribution, true, nullptr,
                    [](int64_t, int32_t, const char*, Range) {}, nullptr) {}

  FileStripe* stripe(int32_t i) { return stripes_[i].get(); }

  void InitializeFileSize(int64_t, int64_t, bool, bool*, bool*) override {}
  void UpdateFileSizeFromStorage() override {}
  int64_t Read(int64_t, const Range&, ReadResultView*, bool, CompletionCallback, AccessPattern,
               BlockMarkerView*) override {
    return 0;
  }
  int64_t ReadDirtyAndDiscard(int64_t, const Range&, ReadResultView*, BlockMarkerView*) override { return 0; }
  int32_t Prefetch(int64_t, CompletionCallback) override { return 1; }
  void Prefetch(PrefetchOperation::Range) override {}
  void Write(int64_t, const Range&, const char*, bool, bool, CompletionCallback, bool, std::optional<int64_t>,
             AccessPattern) override {}
  void Sync() override {}
  void Flush() override {}
  void Freeze() override {
    for (const auto& stripe : stripes_) stripe->object_cache_io()->FreezeFile(0);
  }
  void Truncate(int64_t, int64_t) override {}
  std::string GetEcStateString() override { return "N/A"; }
  nlohmann::json GetStatusJson() override { return nlohmann::json::object(); }
  Range AlignToBlocks(int64_t offset, int64_t size) override { return Range(offset, size); }
  bool IsErasureCoded() override { return false; }
  void ValidateFileSize() override {}
};

// The file object: the records that reach it, in file bytes.
class RecordingSizeFile : public FileSizeSinkWithSource {
 public:
  bool NotifyFileSizeChanged() override { return true; }
  void HandleNewFileSizeRecord(int64_t source, const FileSizeRecord& record) override {
    sizes.push_back(record.logical_size_in_bytes());
    sources.push_back(source);
    last = record;
  }
  void HandleNewCodingStripeFileSizeRecord(int64_t, const FileSizeRecord&) override {}

  std::vector<int64_t> sizes;
  std::vector<int64_t> sources;
  FileSizeRecord last;
};

// Three stripes, each a storage file on the same three devices.
class SegmentStripesTest : public ::testing::Test {
 protected:
  SegmentStripesTest() {
    pbrpc::DistributionSchema distribution;
    distribution.set_data_stripe_count(3);
    distribution.set_code_stripe_count(0);
    auto segment_object = std::make_unique<StripesOnlySegment>(files_.base_file_factory(), distribution, 3);
    segment_ = segment_object.get();
    file_segment_ = std::make_unique<FileSegment>("vol:42", 0, 16 * kStripesObjectSize, kStripesObjectSize,
                                                  kStripesBlockSize, std::move(segment_object), &file_,
                                                  [](const FileSizeRecord&) {});
    segment_->file_size_sink(file_segment_.get());
  }
  ~SegmentStripesTest() override {
    for (int i = 0; i < 3; ++i) segment_->stripe(i)->object_cache_io()->CancelEvictionTimer();
    file_segment_.reset();
  }

  // Writes one zero block at `object` of stripe `i`'s storage file, past the
  // cache, as another client would.
  void WriteBlockOfStripe(int32_t i, int64_t object) {
    osd::StorageServiceRequest write;
    write.mutable_write_request()->set_object_number(object);
    BufferView data = AllocateStandalone(kStripesBlockSize);
    data.FillRange(Range(0, kStripesBlockSize));
    const std::vector<BufferView> views =
        testcluster::BuildWriteEntries(files_.format(), 0, data, false, true, write.mutable_write_request());
    osd::StorageServiceResponse response;
    RpcControl control;
    segment_->stripe(i)->base_file()->storage_service()->write(&control, &write, &response, views);
    control.Wait();
  }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kHeapAllocator};
  testing_support::SegmentCluster files_{{.file_id = "vol:42",
                                                .block_size = kStripesBlockSize,
                                                .object_size = kStripesObjectSize,
                                                .stripes = 3,
                                                .segment_length = 16 * kStripesObjectSize}};
  RecordingSizeFile file_;
  StripesOnlySegment* segment_ = nullptr;
  std::unique_ptr<FileSegment> file_segment_;
};

// Sizes the storage services answer go up through stripe, segment and file
// segment to the file: each stripe's size as the segment size it implies,
// with the space per device class.
TEST_F(SegmentStripesTest, SizeRecordsTravelUpFromTheDoubleToTheFile) {
  // Stripe 0 ends in its second object, stripe 1 in its first, stripe 2 is
  // empty; stripe 1 lies on another device class.
  WriteBlockOfStripe(0, 1);
  WriteBlockOfStripe(1, 0);
  files_.store().SetDeviceClass("vol:42#0,1", 2);

  file_segment_->Freeze();

  const int64_t c = kStripesObjectSize;
  // Stripe 0: its chunk 1 is segment chunk 3; stripe 1: its chunk 0 is
  // segment chunk 1; stripe 2 implies nothing.
  EXPECT_EQ(file_.sizes, (std::vector<int64_t>{3 * c + kStripesBlockSize, c + kStripesBlockSize, 0}));
  EXPECT_EQ(file_.sources, (std::vector<int64_t>{0, 0, 0}));
  EXPECT_EQ(file_segment_->GetFileSizeRecord().logical_size_in_bytes(), 3 * c + kStripesBlockSize);
  // The last record carries the space of all stripes: one block on each
  // written stripe, three replicas each; the empty stripe reports no space
  // and is estimated as the mean of the others, on the lowest class.
  const FileSizeRecord& record = file_.last;
  ASSERT_EQ(record.allocated_size_record_size(), 2);
  EXPECT_EQ(record.allocated_size_record(0).device_class(), 1);
  EXPECT_EQ(record.allocated_size_record(0).allocated_size_in_bytes(), 2 * kStripesBlockSize);
  EXPECT_EQ(record.allocated_size_record(0).physical_size_in_bytes(), 6 * kStripesBlockSize);
  EXPECT_EQ(record.allocated_size_record(1).device_class(), 2);
  EXPECT_EQ(record.allocated_size_record(1).allocated_size_in_bytes(), kStripesBlockSize);
  EXPECT_EQ(record.allocated_size_record(1).physical_size_in_bytes(), 3 * kStripesBlockSize);
}

// A size the file layer learned goes down to every stripe cache as that
// stripe's share, and comes back up as the segment size.
TEST_F(SegmentStripesTest, KnownSizesGoDownAsEachStripesShare) {
  const int64_t c = kStripesObjectSize;
  file_segment_->SetLocalFileSize(2 * c + c / 2, 4);
  EXPECT_EQ(segment_->stripe(0)->object_cache_io()->GetCurrentLocalFileSize().logical_size_in_bytes(), c);
  EXPECT_EQ(segment_->stripe(1)->object_cache_io()->GetCurrentLocalFileSize().logical_size_in_bytes(), c);
  EXPECT_EQ(segment_->stripe(2)->object_cache_io()->GetCurrentLocalFileSize().logical_size_in_bytes(), c / 2);
  EXPECT_EQ(segment_->GetMinimumTruncateEpochForSanityCheck(), 4);
  EXPECT_EQ(file_segment_->GetFileSizeRecord().logical_size_in_bytes(), 2 * c + c / 2);
  EXPECT_EQ(file_segment_->GetNumberOfStripes(), 3);
  // Each stripe is its own storage file, named by segment and stripe.
  EXPECT_EQ(segment_->stripe(2)->base_file()->storage_file_id(), "vol:42#0,2");

  // The smallest epoch any stripe holds, whichever stripe that is.
  const int64_t epochs[] = {7, 5, 9};
  for (int32_t i = 0; i < 3; ++i) {
    pbrpc::OSDWriteResponse update;
    update.set_size_in_bytes(c);
    update.set_truncate_epoch(epochs[i]);
    segment_->stripe(i)->object_cache_io()->UpdateFileSizeFromWriteResponse(update);
  }
  EXPECT_EQ(file_segment_->GetMinimumTruncateEpochForSanityCheck(), 5);
}

}  // namespace
}  // namespace velmora

#include "io/striped_segment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <expected>
#include <limits>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "cache/cache_configuration.h"
#include "cache/object_cache_io.h"
#include "cache/prefetch_operation.h"
#include "data/STORAGESERVICE.pb.h"
#include "io/base_file.h"
#include "io/credentials_holder.h"
#include "io/delete_file_limiter.h"
#include "io/file_stripe.h"
#include "io/file_segment.h"
#include "io/read_result.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "metrics/counter_metrics.h"
#include "net/global_buffer_pool.h"
#include "base/json.h"
#include "schemas/storage_geometry.h"
#include "tests/cluster/test_channel.h"
#include "tests/cluster/storage_service.h"
#include "tests/cluster/stripe_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/recording_file_size_sink.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/segment_cluster.h"
#include "tests/support/wait_until.h"
#include "threads/mutex.h"
#include "threads/thread_pool_executor.h"
#include "time/global_time.h"
#include "util/logging.h"

namespace velmora {
namespace {

constexpr int32_t kStripedBlockSize = 4096;
// Three rows of blocks per object, so that block-level striping deals every
// chunk of the segment to stripe (chunk mod 3), as object-level striping
// does with whole objects.
constexpr int64_t kStripedObjectSize = 12 * kStripedBlockSize;
constexpr int64_t kStripedSegmentLength = 16 * kStripedObjectSize;
constexpr int32_t kStripedStripes = 3;

// The file object: the records its segment hands up, from any thread.
class StripedRecordingFile : public FileSizeSinkWithSource {
 public:
  bool NotifyFileSizeChanged() override { return true; }
  void HandleNewFileSizeRecord(int64_t, const FileSizeRecord& record) override {
    MutexLock lock(&mutex_);
    records_.push_back(record);
  }
  void HandleNewCodingStripeFileSizeRecord(int64_t, const FileSizeRecord&) override {}

 private:
  Mutex mutex_;
  std::vector<FileSizeRecord> records_ GUARDED_BY(mutex_);
};

// The results of one asynchronous call.
class StripedCompletion {
 public:
  FileSegment::CompletionCallback Callback() {
    return [this](int64_t result) {
      result_.store(result);
      calls_.fetch_add(1);
    };
  }
  // The result once the callback ran; fails the test when it never does.
  int64_t Wait() {
    EXPECT_TRUE(WaitUntil([this] { return calls_.load() > 0; }));
    EXPECT_EQ(calls_.load(), 1);
    return result_.load();
  }

 private:
  std::atomic<int64_t> result_{0};
  std::atomic<int32_t> calls_{0};
};

// The byte at segment offset p of the test data.
char StripedPatternByte(int64_t p) { return static_cast<char>('a' + (p * 7 + p / 4096) % 26); }

std::string StripedPattern(int64_t begin, int64_t size) {
  std::string bytes(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) bytes[i] = StripedPatternByte(begin + i);
  return bytes;
}

// Where segment byte p lives: stripe (p ÷ c) mod 3 at stripe-file byte
// (p ÷ c ÷ 3) × c + p mod c, c the chunk size.
struct StripedPlace {
  int32_t stripe;
  int64_t offset;
};
StripedPlace StripedPlaceOf(int64_t p, int64_t chunk) {
  return {static_cast<int32_t>((p / chunk) % kStripedStripes), (p / chunk / kStripedStripes) * chunk + p % chunk};
}

// The segment with its stripes in reach.
class StripedSegmentWithStripes : public StripedSegment {
 public:
  using StripedSegment::StripedSegment;
  FileStripe* stripe(int32_t i) { return stripes_[i].get(); }
};

// Where two sets of stripe files first differ ("" when they agree).  A
// stripe file ends at its last written byte, so it may stop short of zeros
// the segment holds there.
std::string StripedFirstDifference(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  if (got.size() != want.size()) {
    return "stripe counts " + std::to_string(got.size()) + " and " + std::to_string(want.size());
  }
  for (size_t i = 0; i < got.size(); ++i) {
    std::string file = got[i];
    if (file.size() < want[i].size() && want[i].find_first_not_of('\0', file.size()) == std::string::npos) {
      file.resize(want[i].size(), '\0');
    }
    const auto [g, w] = std::mismatch(file.begin(), file.end(), want[i].begin(), want[i].end());
    if (g == file.end() && w == want[i].end()) continue;
    return "stripe " + std::to_string(i) + " of " + std::to_string(got[i].size()) + " bytes (want " +
           std::to_string(want[i].size()) + ") differs at " + std::to_string(g - file.begin());
  }
  return "";
}

// A three-stripe segment over three devices of the storage double, each
// stripe a storage file on all three, wrapped in its FileSegment as the
// file layer holds it.  The segment is made by Open, writeable or not, with
// object-level or block-level striping.
class StripedSegmentTest : public ::testing::Test {
 protected:
  ~StripedSegmentTest() override { Close(); }

  // Drops the open segment, as the file layer does on close.
  void Close() {
    if (segment_ == nullptr) return;
    segment_->DropCaches();
    for (int i = 0; i < kStripedStripes; ++i) stripe_cache(i)->CancelEvictionTimer();
    file_segment_.reset();
    segment_ = nullptr;
  }

  void Open(pbrpc::DistributionSchema::StripingMethod method, bool writeable = true) {
    Close();
    pbrpc::DistributionSchema distribution;
    distribution.set_data_stripe_count(kStripedStripes);
    distribution.set_code_stripe_count(0);
    distribution.set_striping_method(method);
    chunk_ = method == pbrpc::DistributionSchema::OBJECT_LEVEL ? kStripedObjectSize : kStripedBlockSize;
    auto segment = std::make_unique<StripedSegmentWithStripes>(files_.base_file_factory(), "vol:47", 0, kStripedSegmentLength,
                                                    kStripedObjectSize, kStripedBlockSize, 3, distribution,
                                                    writeable, nullptr, [](int64_t, const char*, Range) {});
    segment_ = segment.get();
    file_segment_ = std::make_unique<FileSegment>("vol:47", 0, kStripedSegmentLength, kStripedObjectSize,
                                                  kStripedBlockSize, std::move(segment), &file_,
                                                  [](const FileSizeRecord&) {});
    segment_->file_size_sink(file_segment_.get());
  }

  ObjectCacheIO* stripe_cache(int32_t i) { return segment_->stripe(i)->object_cache_io(); }

  std::string StripeFileId(int32_t i) const { return files_.StripeFileId(i); }
  testcluster::StorageCluster& cluster() { return files_.cluster(); }
  void ClearRequests() {
    for (const auto& device : cluster().devices()) device->ClearRequests();
  }
  // The requests of one procedure the devices received.
  std::vector<testcluster::RecordedStorageRequest> Recorded(uint32_t proc_id) {
    std::vector<testcluster::RecordedStorageRequest> found;
    for (const auto& device : cluster().devices()) {
      for (testcluster::RecordedStorageRequest& recorded : device->requests()) {
        if (recorded.proc_id == proc_id) found.push_back(std::move(recorded));
      }
    }
    return found;
  }

  // Writes [begin, begin + size) of the pattern through the file segment
  // and waits for its completion.
  void WritePattern(int64_t begin, int64_t size) {
    const std::string bytes = StripedPattern(begin, size);
    StripedCompletion done;
    file_segment_->Write(Range(begin, size), bytes.data(), false, false, done.Callback(), false, std::nullopt,
                         AccessPattern::Sequential);
    EXPECT_EQ(done.Wait(), size);
  }

  // A new file with `size` bytes of the pattern on the devices and nothing
  // in the caches.
  void StoreNewFile(pbrpc::DistributionSchema::StripingMethod method, int64_t size) {
    Open(method);
    file_segment_->SetFileHasJustBeenCreated();
    WritePattern(0, size);
    file_segment_->Sync();
    file_segment_->DropCaches();
  }

  // Reads [begin, begin + size) through the file segment; `count` gets the
  // bytes it reported (returned and through its callback, which must agree).
  std::string ReadBack(int64_t begin, int64_t size, int64_t* count) {
    std::string memory(static_cast<size_t>(size), '\x55');
    ReadResultCollector collector(size, memory.data());
    StripedCompletion done;
    const int64_t returned = file_segment_->Read(Range(begin, size), collector.view(), false, done.Callback(),
                                                 AccessPattern::Sequential, nullptr);
    *count = done.Wait();
    EXPECT_EQ(returned, *count);
    return memory;
  }

  // The pattern bytes [0, size) as the three stripe files must hold them.
  std::vector<std::string> ExpectedStripeFiles(int64_t size) const {
    std::vector<std::string> files(kStripedStripes);
    for (int64_t p = 0; p < size; ++p) {
      const StripedPlace place = StripedPlaceOf(p, chunk_);
      std::string& file = files[place.stripe];
      if (static_cast<int64_t>(file.size()) <= place.offset) file.resize(place.offset + 1, '\0');
      file[place.offset] = StripedPatternByte(p);
    }
    return files;
  }
  std::vector<std::string> StoredStripeFiles() {
    std::vector<std::string> files;
    for (int32_t i = 0; i < kStripedStripes; ++i) {
      const std::optional<testcluster::StoredFile> file = cluster().store().Describe(StripeFileId(i));
      const int64_t size = file.has_value() ? file->size : 0;
      files.push_back(cluster().store().ReadBytes(StripeFileId(i), 0, size));
    }
    return files;
  }
  // The truncates the devices received, in order, as (stripe file, size).
  std::vector<std::pair<std::string, int64_t>> RecordedTruncates() {
    std::vector<std::pair<std::string, int64_t>> truncates;
    for (const auto& device : cluster().devices()) {
      for (const testcluster::RecordedStorageRequest& recorded : device->requests()) {
        if (recorded.proc_id != testcluster::StorageProc::kTruncate) continue;
        truncates.emplace_back(recorded.request.storage_file_id(),
                               recorded.request.truncate_request().new_file_size());
      }
    }
    return truncates;
  }

  CounterMetric* const objects_prefetched_ = MetricByName<CounterMetric>("/client/file/objects_prefetched");
  GaugeMetric* const prefetches_in_flight_ = MetricByName<GaugeMetric>("/client/file/prefetches_in_flight");
  testing_support::ScopedTunable stripes_threads_{"threads.stripes", "4"};
  ThreadPoolExecutor prefetch_pool_{"striped_prefetch", 3};
  ScopedPrefetchExecutor prefetch_executor_{&prefetch_pool_};
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kHeapAllocator};
  testing_support::SegmentCluster files_{{.file_id = "vol:47",
                                                .block_size = kStripedBlockSize,
                                                .object_size = kStripedObjectSize,
                                                .stripes = kStripedStripes,
                                                .segment_length = kStripedSegmentLength}};
  StripedRecordingFile file_;
  int64_t chunk_ = 0;
  StripedSegmentWithStripes* segment_ = nullptr;
  std::unique_ptr<FileSegment> file_segment_;
};

class StripedSegmentEndToEndTest : public StripedSegmentTest,
                                   public ::testing::WithParamInterface<pbrpc::DistributionSchema::StripingMethod> {};

// A new file written and read back through the file segment, its bytes
// dealt to the three stripe files chunk by chunk; truncated into its middle
// stripe (the stripe of the new last byte first), grown again, synced and
// flushed, with the stripe files on the devices agreeing at every step.
TEST_P(StripedSegmentEndToEndTest, WrittenReadBackTruncatedSyncedAndFlushed) {
  Open(GetParam());
  file_segment_->SetFileHasJustBeenCreated();
  const int64_t written = 7 * kStripedObjectSize + 1000;
  WritePattern(0, written);
  int64_t count = 0;
  EXPECT_EQ(ReadBack(0, written, &count), StripedPattern(0, written));
  EXPECT_EQ(count, written);
  EXPECT_EQ(file_segment_->GetFileSizeRecord().logical_size_in_bytes(), written);

  file_segment_->Sync();
  EXPECT_EQ(StripedFirstDifference(StoredStripeFiles(), ExpectedStripeFiles(written)), "");

  // The new last byte lies in a chunk of stripe 1: 4 whole objects plus
  // 100 bytes (object level), 61 whole blocks plus 100 bytes (block level).
  const int64_t chunk_no = GetParam() == pbrpc::DistributionSchema::OBJECT_LEVEL ? 4 : 61;
  const int64_t truncated = chunk_no * chunk_ + 100;
  ASSERT_EQ(StripedPlaceOf(truncated - 1, chunk_).stripe, 1);
  ClearRequests();
  file_segment_->Truncate(truncated, 1);
  const std::vector<std::string> expected = ExpectedStripeFiles(truncated);
  const std::vector<std::pair<std::string, int64_t>> truncates = RecordedTruncates();
  ASSERT_EQ(truncates.size(), 3u);
  EXPECT_EQ(truncates[0], std::make_pair(StripeFileId(1), static_cast<int64_t>(expected[1].size())));
  EXPECT_EQ(truncates[1].second, static_cast<int64_t>(expected[truncates[1].first == StripeFileId(0) ? 0 : 2].size()));
  EXPECT_NE(truncates[1].first, truncates[2].first);
  EXPECT_EQ(StripedFirstDifference(StoredStripeFiles(), expected), "");
  EXPECT_EQ(file_segment_->GetFileSizeRecord().logical_size_in_bytes(), truncated);
  EXPECT_EQ(file_segment_->GetFileSizeRecord().truncate_epoch(), 1);
  // Bytes past the new end are gone from the caches as well.
  EXPECT_EQ(ReadBack(0, written, &count).substr(0, truncated), StripedPattern(0, truncated));
  EXPECT_EQ(count, truncated);

  // Growing again past the old end leaves zeros in between.
  const int64_t grown = written + kStripedObjectSize;
  WritePattern(written, kStripedObjectSize);
  file_segment_->Flush();
  std::string now = StripedPattern(0, grown);
  std::fill(now.begin() + truncated, now.begin() + written, '\0');
  EXPECT_EQ(ReadBack(0, grown, &count), now);
  EXPECT_EQ(count, grown);
  std::vector<std::string> stored = StoredStripeFiles();
  std::vector<std::string> expected_grown = ExpectedStripeFiles(grown);
  for (int64_t p = truncated; p < written; ++p) {
    const StripedPlace place = StripedPlaceOf(p, chunk_);
    expected_grown[place.stripe][place.offset] = '\0';
  }
  EXPECT_EQ(StripedFirstDifference(stored, expected_grown), "");
  EXPECT_EQ(file_segment_->GetFileSizeRecord().logical_size_in_bytes(), grown);
}

// Asynchronous prefetch reads whole stripe objects into the stripe caches
// (one per stripe object of the range), counts them, and leaves nothing in
// flight; the reads that follow need no storage request.
TEST_P(StripedSegmentEndToEndTest, PrefetchFillsTheStripeCaches) {
  const int64_t row = kStripedStripes * kStripedObjectSize;
  StoreNewFile(GetParam(), row);
  const int64_t prefetched_before = objects_prefetched_->Value();
  const int64_t in_flight_before = prefetches_in_flight_->Value();

  StripedCompletion done;
  EXPECT_EQ(file_segment_->Prefetch(Range(0, row), done.Callback()), row);
  EXPECT_EQ(done.Wait(), row);
  ASSERT_TRUE(WaitUntil([&] { return prefetches_in_flight_->Value() == in_flight_before; }));
  EXPECT_EQ(objects_prefetched_->Value(), prefetched_before + kStripedStripes);
  for (int32_t i = 0; i < kStripedStripes; ++i) EXPECT_EQ(stripe_cache(i)->GetNumberOfCachedObjects(), 1) << i;

  ClearRequests();
  int64_t count = 0;
  EXPECT_EQ(ReadBack(0, row, &count), StripedPattern(0, row));
  EXPECT_EQ(count, row);
  EXPECT_TRUE(Recorded(testcluster::StorageProc::kRead).empty());
}

INSTANTIATE_TEST_SUITE_P(StripingMethods, StripedSegmentEndToEndTest,
                         ::testing::Values(pbrpc::DistributionSchema::OBJECT_LEVEL,
                                           pbrpc::DistributionSchema::BLOCK_LEVEL),
                         [](const auto& info) {
                           return info.param == pbrpc::DistributionSchema::OBJECT_LEVEL ? "ObjectLevel"
                                                                                        : "BlockLevel";
                         });

// Three-stripe layouts of 4 KiB blocks as the metadata service may hand
// them out, checked as an open checks them: block-level striping whose
// blocks per object do not divide over the stripes is refused, naming the
// layout (its objects would overlap in the stripe objects, and the last of
// a row would run past its stripe object).  Every layout that opens keeps
// what was written, a write across an object's end included, in the caches
// and on the devices.
TEST_F(StripedSegmentTest, OnlyLayoutsThatGiveEveryBlockAPlaceOfItsOwnOpen) {
  struct LayoutCase {
    const char* what;
    int64_t object_size;
    pbrpc::DistributionSchema::StripingMethod method;
    bool opens;
  };
  const LayoutCase cases[] = {
      {"32 blocks per object, block-level", 32 * kStripedBlockSize, pbrpc::DistributionSchema::BLOCK_LEVEL,
       false},
      {"2 blocks per object, block-level", 2 * kStripedBlockSize, pbrpc::DistributionSchema::BLOCK_LEVEL, true},
      {"32 blocks per object, object-level", 32 * kStripedBlockSize, pbrpc::DistributionSchema::OBJECT_LEVEL,
       true},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::SegmentCluster files({.file_id = "vol:49",
                                           .block_size = kStripedBlockSize,
                                           .object_size = c.object_size,
                                           .stripes = kStripedStripes,
                                           .segment_length = 6 * c.object_size});
    pbrpc::openResponse open = files.OpenResponse();
    pbrpc::FileStorageDescriptor& descriptor = *open.mutable_file_storage_descriptor();
    *descriptor.mutable_on_disk_format() = files.format();
    *descriptor.mutable_distribution() = files.distribution();
    descriptor.mutable_distribution()->set_striping_method(c.method);
    if (!c.opens) {
      try {
        schemas::ValidateSegmentGeometry(descriptor, descriptor.file_layout(), 0);
        ADD_FAILURE() << "the layout was accepted";
      } catch (const PosixErrorException& e) {
        EXPECT_EQ(e.posix_errno(), EIO);
        EXPECT_STREQ(e.what(),
                     "Unsupported block-level striping of segment 0 of file vol:49: objects of 32 blocks of "
                     "4096 bytes do not divide over 3 stripes");
      }
      continue;
    }
    const schemas::SegmentGeometry geometry = schemas::ValidateSegmentGeometry(descriptor, descriptor.file_layout(), 0);
    auto made = std::make_unique<StripedSegmentWithStripes>(
        files.base_file_factory(), "vol:49", 0, geometry.length, geometry.object_size, geometry.block_size,
        geometry.replication_factor, descriptor.distribution(), true, nullptr, [](int64_t, const char*, Range) {});
    StripedSegmentWithStripes* segment = made.get();
    FileSegment file_segment("vol:49", 0, geometry.length, geometry.object_size, geometry.block_size,
                             std::move(made), &file_, [](const FileSizeRecord&) {});
    segment->file_size_sink(&file_segment);
    file_segment.SetFileHasJustBeenCreated();

    const auto write = [&](int64_t begin, int64_t size) {
      const std::string bytes = StripedPattern(begin, size);
      StripedCompletion done;
      file_segment.Write(Range(begin, size), bytes.data(), false, false, done.Callback(), false, std::nullopt,
                         AccessPattern::Sequential);
      EXPECT_EQ(done.Wait(), size);
    };
    const auto read = [&](int64_t size) {
      std::string memory(static_cast<size_t>(size), '\x55');
      ReadResultCollector collector(size, memory.data());
      StripedCompletion done;
      file_segment.Read(Range(0, size), collector.view(), false, done.Callback(), AccessPattern::Sequential,
                        nullptr);
      EXPECT_EQ(done.Wait(), size);
      return memory;
    };
    // A row of objects and a few blocks of the next, then a write across the
    // end of the row's last object.
    const int64_t written = 3 * c.object_size + 3 * kStripedBlockSize;
    write(0, written);
    write(3 * c.object_size - 25, 50);
    EXPECT_EQ(read(written), StripedPattern(0, written));
    file_segment.Sync();
    file_segment.DropCaches();
    EXPECT_EQ(read(written), StripedPattern(0, written));

    file_segment.DropCaches();
    for (int32_t i = 0; i < kStripedStripes; ++i) segment->stripe(i)->object_cache_io()->CancelEvictionTimer();
  }
}

// A row prefetched at block level reads one object of every stripe; the
// stripe whose read fails adds -EIO to the sum, is not counted, and the
// in-flight gauge comes back to where it was.
TEST_F(StripedSegmentTest, AFailedStripePrefetchAddsMinusEioToTheSum) {
  const int64_t row = kStripedStripes * kStripedObjectSize;
  StoreNewFile(pbrpc::DistributionSchema::BLOCK_LEVEL, row);
  const int64_t prefetched_before = objects_prefetched_->Value();
  const int64_t in_flight_before = prefetches_in_flight_->Value();
  testcluster::StorageFault fault = testcluster::StorageFault::Error(pbrpc::DEVICE_IO_ERROR, "disk gone");
  fault.proc_id = testcluster::StorageProc::kRead;
  for (const auto& device : cluster().devices()) device->AddFault(fault);

  StripedCompletion done;
  EXPECT_EQ(file_segment_->Prefetch(Range(0, kStripedObjectSize), done.Callback()), row);
  EXPECT_EQ(done.Wait(), 2 * kStripedObjectSize - EIO);
  ASSERT_TRUE(WaitUntil([&] { return prefetches_in_flight_->Value() == in_flight_before; }));
  EXPECT_EQ(objects_prefetched_->Value(), prefetched_before + 2);
  // Prefetches in flight show on the metrics page at debug level.
  ASSERT_EQ(in_flight_before, 0);
  EXPECT_TRUE(prefetches_in_flight_->EvaluateNotes().empty());
  prefetches_in_flight_->IncrementBy(1);
  const std::vector<MetricNote> notes = prefetches_in_flight_->EvaluateNotes();
  prefetches_in_flight_->DecrementBy(1);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].level, kLogLevel_DEBUG);
}

// A request whose piece fails in one stripe's cache throws, and its
// completion still fires once, with what the pieces handed to the other
// stripes before it brought.  Here a renewed layout has lost the last
// stripe, so that every request to it fails.
TEST_F(StripedSegmentTest, APieceFailingInOneStripeStillCompletesTheRequest) {
  const int64_t size = 3 * kStripedBlockSize;
  StoreNewFile(pbrpc::DistributionSchema::BLOCK_LEVEL, size);
  pbrpc::openResponse renewed = files_.OpenResponse();
  pbrpc::FileAccessCapability* capability = renewed.mutable_file_storage_descriptor()->mutable_access_capability();
  pbrpc::FileLayout* layout = renewed.mutable_file_storage_descriptor()->mutable_file_layout();
  capability->set_file_layout_version(2);
  layout->set_version(2);
  layout->mutable_segment(0)->mutable_stripe()->RemoveLast();
  files_.holder().UpdateCapabilityAndLayout(*capability, *layout, false);

  // One block in each stripe: the third fails after two were read.
  std::string memory(static_cast<size_t>(size), '\x55');
  ReadResultCollector collector(size, memory.data());
  StripedCompletion read;
  EXPECT_THROW(file_segment_->Read(Range(0, size), collector.view(), false, read.Callback(),
                                   AccessPattern::Sequential, nullptr),
               VelmoraException);
  EXPECT_EQ(read.Wait(), 2 * kStripedBlockSize);
  EXPECT_EQ(memory.substr(0, 2 * kStripedBlockSize), StripedPattern(0, 2 * kStripedBlockSize));

  // The same for a write sent at once.
  const std::string bytes = StripedPattern(0, size);
  StripedCompletion written;
  EXPECT_THROW(file_segment_->Write(Range(0, size), bytes.data(), true, false, written.Callback(), false,
                                    std::nullopt, AccessPattern::Sequential),
               VelmoraException);
  EXPECT_EQ(written.Wait(), 2 * kStripedBlockSize);
  // The last stripe's block can never be written back.
  file_segment_->DiscardCaches();
}

// A prefetch the file layer tracks is split per data stripe and queued in
// the stripe caches: segment objects 0 to 5 of an object-level layout are
// objects 0 and 1 of every stripe.
TEST_F(StripedSegmentTest, AQueuedPrefetchIsSplitPerStripeAndReadIntoTheCaches) {
  StoreNewFile(pbrpc::DistributionSchema::OBJECT_LEVEL, 6 * kStripedObjectSize);
  auto operation = std::make_shared<PrefetchOperation>(0, 6 * kStripedObjectSize);
  file_segment_->Prefetch(operation->CreateRange());
  ASSERT_TRUE(WaitUntil([&] {
    for (int32_t i = 0; i < kStripedStripes; ++i) {
      if (stripe_cache(i)->GetNumberOfCachedObjects() != 2) return false;
    }
    return true;
  }));
  for (int32_t i = 0; i < kStripedStripes; ++i) {
    MutexLock lock(stripe_cache(i)->cache_mutex());
    EXPECT_TRUE(stripe_cache(i)->IsCachedUnmutexed(0)) << i;
    EXPECT_TRUE(stripe_cache(i)->IsCachedUnmutexed(1)) << i;
  }
}

// A striped segment whose asynchronous prefetches are only recorded (each
// completes at once with one object's bytes), with its stripes in reach.
class StripedQueriesSegment : public StripedSegment {
 public:
  using StripedSegment::StripedSegment;
  ~StripedQueriesSegment() override {
    for (const auto& stripe : stripes_) stripe->object_cache_io()->CancelEvictionTimer();
  }
  FileStripe* stripe(int32_t i) { return stripes_[i].get(); }
  void StartAsyncPrefetch(int32_t stripe_no, int64_t stripe_object_no, CompletionCallback io_callback) override {
    started.emplace_back(stripe_no, stripe_object_no);
    io_callback(object_size_);
  }
  std::vector<std::pair<int32_t, int64_t>> started;
};

// The answers a striped segment gives without its stripes' data: prefetch
// steps and the stripe objects they start, block alignment, status, the
// numbering of changed objects, and an empty write.  Four stripes, 4 KiB
// blocks and objects, a 64 KiB segment.
TEST(StripedSegmentQueriesTest, PrefetchStepsAlignmentStatusAndObjectNumbers) {
  constexpr int64_t kKiB = 1024;
  testing_support::ScopedTunable stripes_threads{"threads.stripes", "2"};
  ThreadPoolExecutor prefetch_pool{"striped_queries", 2};
  ScopedPrefetchExecutor prefetch_executor{&prefetch_pool};
  ScopedGlobalBufferPool pool{ScopedGlobalBufferPool::kHeapAllocator};
  testing_support::SegmentCluster files{{.file_id = "vol:48",
                                         .block_size = 4 * kKiB,
                                         .object_size = 4 * kKiB,
                                         .stripes = 4,
                                         .segment_length = 64 * kKiB}};
  struct Case {
    pbrpc::DistributionSchema::StripingMethod method;
    int32_t step;
    std::vector<std::pair<int32_t, int64_t>> started;
  };
  // Segment object 6 lies in stripe object 1: at block level the whole row
  // is read, and the caller goes on after the row's end; at object level
  // only stripe 2 holds it.
  const std::vector<Case> cases = {
      {pbrpc::DistributionSchema::BLOCK_LEVEL, 2, {{0, 1}, {1, 1}, {2, 1}, {3, 1}}},
      {pbrpc::DistributionSchema::OBJECT_LEVEL, 1, {{2, 1}}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(pbrpc::DistributionSchema::StripingMethod_Name(test.method));
    pbrpc::DistributionSchema distribution = files.distribution();
    distribution.set_striping_method(test.method);
    std::vector<int64_t> changed;
    testing_support::RecordingFileSizeSink sizes;
    StripedQueriesSegment segment(files.base_file_factory(), "vol:48", 0, 64 * kKiB, 4 * kKiB, 4 * kKiB, 3,
                                  distribution, true, [&](int64_t object_no) { changed.push_back(object_no); },
                                  [](int64_t, const char*, Range) {});
    segment.file_size_sink(&sizes);
    int64_t prefetched = -1;
    EXPECT_EQ(segment.Prefetch(6, [&](int64_t result) { prefetched = result; }), test.step);
    EXPECT_EQ(segment.started, test.started);
    EXPECT_EQ(prefetched, static_cast<int64_t>(test.started.size()) * 4 * kKiB);

    EXPECT_EQ(segment.AlignToBlocks(5000, 100), Range(4096, 4096));
    EXPECT_EQ(segment.AlignToBlocks(65000, 8192), Range(61440, 4096));
    EXPECT_EQ(segment.GetStatusJson(), nlohmann::json::parse(R"({"redundancy": "Replicated",
        "segment_start_offset": 0, "segment_length": 65536, "status": "OK", "details": ""})"));
    EXPECT_EQ(segment.GetEcStateString(), "N/A");
    EXPECT_FALSE(segment.IsErasureCoded());

    // An empty write completes at once with 0.
    int64_t written = -1;
    segment.Write(6, Range(0, 0), nullptr, false, false, [&](int64_t result) { written = result; }, false,
                  std::nullopt, AccessPattern::Sequential);
    EXPECT_EQ(written, 0);

    // A stripe's cache telling of an object it evicted names the segment
    // object: stripe object × stripes + stripe.  (With chunks of a whole
    // object, segment object 6 is stripe object 1 of stripe 2 either way.)
    const std::string bytes(100, 'x');
    segment.SetFileHasJustBeenCreated();
    segment.Write(6, Range(0, 100), bytes.data(), false, false, nullptr, false, std::nullopt,
                  AccessPattern::Sequential);
    segment.stripe(2)->object_cache_io()->EvictObject(1);
    EXPECT_EQ(changed, (std::vector<int64_t>{6}));
    // Its write-back reported the stripe's size as the segment's.
    ASSERT_FALSE(sizes.sizes().empty());
    EXPECT_EQ(sizes.sizes().back(), 6 * 4 * kKiB + 100);
    segment.DropCaches();
  }

  // A layout segment without a length has no end to cut the blocks at.
  StripedQueriesSegment endless(files.base_file_factory(), "vol:48", 0, 0, 4 * kKiB, 4 * kKiB, 3,
                                files.distribution(), true, nullptr, [](int64_t, const char*, Range) {});
  EXPECT_EQ(endless.AlignToBlocks(5000, 100), Range(4096, 4096));
  EXPECT_EQ(endless.AlignToBlocks(65000, 8192), Range(61440, 8192));
}

// A stripe that holds nothing below the segment's known size is a hole:
// its bytes count as read, as zeros.  Bytes past the known size count as
// not read, whatever the stripes return.
TEST_F(StripedSegmentTest, HolesBelowTheKnownSizeCountAsRead) {
  const int64_t c = kStripedObjectSize;
  Open(pbrpc::DistributionSchema::OBJECT_LEVEL);
  file_segment_->SetFileHasJustBeenCreated();
  // Stripes 0 and 2 get a chunk each; stripe 1 stays empty.
  WritePattern(0, c);
  WritePattern(2 * c, c);
  ASSERT_EQ(file_segment_->GetFileSizeRecord().logical_size_in_bytes(), 3 * c);
  ASSERT_EQ(stripe_cache(1)->GetCurrentLocalFileSize().logical_size_in_bytes(), 0);
  int64_t count = 0;
  EXPECT_EQ(ReadBack(c, c, &count), std::string(static_cast<size_t>(c), '\0'));
  EXPECT_EQ(count, c);
  // Half of it beyond the end: half counts.
  ReadBack(2 * c + c / 2, c, &count);
  EXPECT_EQ(count, c / 2);
  ReadBack(3 * c, c, &count);
  EXPECT_EQ(count, 0);
}

// A queued prefetch that cannot be widened to whole stripe objects (its
// mapping is not linear) fails with the unit it needed and queues nothing.
TEST_F(StripedSegmentTest, AQueuedPrefetchThatCannotBeAlignedFails) {
  StoreNewFile(pbrpc::DistributionSchema::OBJECT_LEVEL, 2 * kStripedObjectSize);
  auto operation = std::make_shared<PrefetchOperation>(0, 2 * kStripedObjectSize);
  PrefetchOperation::Range root = operation->CreateRange();
  std::expected<PrefetchOperation::Range, std::string> piece =
      root.ForSubRange(Range(0, kStripedObjectSize), Range(0, 2 * kStripedObjectSize));
  ASSERT_TRUE(piece.has_value()) << piece.error();
  const int32_t id = piece->id();
  ClearRequests();
  file_segment_->Prefetch(std::move(*piece));
  EXPECT_EQ(operation->GetSubOperation(id).error(), "Failed to align prefetch range to " +
                                                        std::to_string(kStripedObjectSize));
  EXPECT_FALSE(operation->GetSubOperation(id).IsSuccessful());
  for (int32_t i = 0; i < kStripedStripes; ++i) EXPECT_EQ(stripe_cache(i)->GetNumberOfCachedObjects(), 0) << i;
  EXPECT_TRUE(Recorded(testcluster::StorageProc::kRead).empty());
}

// The objects changed since a version, asked of the data stripes in
// parallel: bit stripe object × stripes + stripe of the caller's bitmap
// (the file-wide object number) marks each, and every stripe reports the
// highest version it saw.
TEST_F(StripedSegmentTest, ChangedObjectsOfEveryStripeFillOneBitmap) {
  const int64_t d = kStripedObjectSize;
  Open(pbrpc::DistributionSchema::OBJECT_LEVEL);
  file_segment_->SetFileHasJustBeenCreated();
  // Segment objects 0 to 2 (stripe object 0 of each stripe), then 3 to 5
  // (stripe object 1), each row stored before the next is written.
  WritePattern(0, 3 * d);
  file_segment_->Sync();
  WritePattern(3 * d, 3 * d);
  file_segment_->Sync();
  std::vector<int64_t> minimal(kStripedStripes);
  std::vector<int64_t> newest(kStripedStripes);
  for (int32_t i = 0; i < kStripedStripes; ++i) {
    const std::optional<testcluster::StoredFile> stored = files_.store().Describe(StripeFileId(i));
    ASSERT_TRUE(stored.has_value());
    minimal[i] = stored->objects.at(0).version;
    newest[i] = stored->objects.at(1).version;
    ASSERT_LT(minimal[i], newest[i]) << i;
  }
  std::vector<int64_t> highest(kStripedStripes, -1);
  uint8_t bitmap[2] = {};
  file_segment_->GetChangedObjects(minimal.data(), highest.data(), bitmap, sizeof bitmap);
  EXPECT_EQ(bitmap[0], 0b00111000);
  EXPECT_EQ(bitmap[1], 0);
  EXPECT_EQ(highest, newest);

  // A bitmap too small for the changed objects fails the call.
  uint8_t none[1] = {};
  EXPECT_THROW(file_segment_->GetChangedObjects(minimal.data(), highest.data(), none, 0), PosixErrorException);
}

// A stripe file's size and truncate epoch as the devices hold them.
struct StripedFileState {
  int64_t size;
  int64_t epoch;
  bool operator==(const StripedFileState&) const = default;
};
std::ostream& operator<<(std::ostream& out, const StripedFileState& state) {
  return out << "{" << state.size << ", epoch " << state.epoch << "}";
}

// Opening a file learns every stripe's size from the devices and repairs
// stripes whose truncate epoch is behind: a writeable segment truncates them
// and counts the fixes, a read-only one only counts them.  The file was
// written to 3 chunks (c = one object) before each case left its stripes.
TEST_F(StripedSegmentTest, InitializeFileSizeRepairsStripesLeftBehind) {
  const int64_t c = kStripedObjectSize;
  struct Case {
    const char* name;
    bool writeable;
    bool fix;
    int64_t expected_size;
    int64_t expected_epoch;
    std::vector<StripedFileState> stripes;
    bool mismatch;
    int64_t size_fixes;
    int64_t epoch_fixes;
    int64_t unfixed;
    std::vector<StripedFileState> after;
  };
  const std::vector<Case> cases = {
      {"consistent", true, true, 3 * c, 3, {{c, 3}, {c, 3}, {c, 3}}, false, 0, 0, 0, {{c, 3}, {c, 3}, {c, 3}}},
      // Truncated to 2.5 chunks at epoch 3, but stripe 2 missed it: the
      // others imply 2 chunks, and stripe 2 keeps the half chunk that the
      // expected size still holds.
      {"the stripe of the end missed a truncate",
       true, true, 2 * c + c / 2, 3, {{c, 3}, {c, 3}, {c, 2}}, true, 1, 0, 0, {{c, 3}, {c, 3}, {c / 2, 3}}},
      {"a missed truncate is only reported without fix",
       true, false, 2 * c + c / 2, 3, {{c, 3}, {c, 3}, {c, 2}}, true, 0, 0, 0, {{c, 3}, {c, 3}, {c, 2}}},
      // Every stripe at epoch 2 while the metadata expects epoch 3 for the
      // size that stripe 0 alone holds: every stripe takes epoch 3 at its
      // size.
      {"the expected epoch is raised",
       true, false, c / 2, 3, {{c / 2, 2}, {0, 2}, {0, 2}}, true, 3, 3, 0, {{c / 2, 3}, {0, 3}, {0, 3}}},
      {"read-only segments only count",
       false, false, c / 2, 3, {{c / 2, 2}, {0, 2}, {0, 2}}, true, 0, 0, 3, {{c / 2, 2}, {0, 2}, {0, 2}}},
  };
  CounterMetric* size_fixes = MetricByName<CounterMetric>("/client/file/stripe_size_fixes");
  CounterMetric* epoch_fixes = MetricByName<CounterMetric>("/client/file/truncate_epoch_fixes");
  CounterMetric* unfixed = MetricByName<CounterMetric>("/client/file/stripe_size_unfixed");
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Open(pbrpc::DistributionSchema::OBJECT_LEVEL);
    file_segment_->SetFileHasJustBeenCreated();
    WritePattern(0, 3 * c);
    file_segment_->Sync();
    for (int32_t i = 0; i < kStripedStripes; ++i) {
      files_.store().SetSizeAndTruncateEpoch(StripeFileId(i), test.stripes[i].size, test.stripes[i].epoch);
    }
    Open(pbrpc::DistributionSchema::OBJECT_LEVEL, test.writeable);
    const int64_t size_fixes_before = size_fixes->Value();
    const int64_t epoch_fixes_before = epoch_fixes->Value();
    const int64_t unfixed_before = unfixed->Value();
    bool mismatch = !test.mismatch;
    bool second_flag = true;
    file_segment_->InitializeFileSize(test.expected_size, test.expected_epoch, test.fix, &mismatch, &second_flag);
    EXPECT_EQ(mismatch, test.mismatch);
    EXPECT_FALSE(second_flag);
    EXPECT_EQ(size_fixes->Value() - size_fixes_before, test.size_fixes);
    EXPECT_EQ(epoch_fixes->Value() - epoch_fixes_before, test.epoch_fixes);
    EXPECT_EQ(unfixed->Value() - unfixed_before, test.unfixed);
    std::vector<StripedFileState> after;
    for (int32_t i = 0; i < kStripedStripes; ++i) {
      const std::optional<testcluster::StoredFile> file = files_.store().Describe(StripeFileId(i));
      ASSERT_TRUE(file.has_value());
      after.push_back({file->size, file->truncate_epoch});
    }
    EXPECT_EQ(after, test.after);
    Close();
    for (int32_t i = 0; i < kStripedStripes; ++i) {
      testcluster::StorageStore& store = files_.store();
      MutexLock lock(store.mutex());
      store.Erase(StripeFileId(i));
    }
  }
}

// The sizes learned at open carry the space of every stripe per device
// class, data stripes counted once and every replica in the physical size.
TEST_F(StripedSegmentTest, InitializeFileSizeReportsTheSpacePerDeviceClass) {
  const int64_t c = kStripedObjectSize;
  Open(pbrpc::DistributionSchema::OBJECT_LEVEL);
  file_segment_->SetFileHasJustBeenCreated();
  WritePattern(0, 3 * c);
  file_segment_->Sync();
  files_.store().SetDeviceClass(StripeFileId(1), 2);
  // Quorum reads learn sizes without the space; a file without them asks
  // every stripe's size with getFileSize.
  files_.config()->DisableQuorumReads();
  Open(pbrpc::DistributionSchema::OBJECT_LEVEL);
  bool mismatch = true;
  bool second_flag = true;
  file_segment_->InitializeFileSize(3 * c, 0, false, &mismatch, &second_flag);
  EXPECT_FALSE(mismatch);
  const FileSizeRecord record = file_segment_->GetFileSizeRecord();
  EXPECT_EQ(record.logical_size_in_bytes(), 3 * c);
  ASSERT_EQ(record.allocated_size_record_size(), 2);
  EXPECT_EQ(record.allocated_size_record(0).device_class(), 1);
  EXPECT_EQ(record.allocated_size_record(0).allocated_size_in_bytes(), 2 * c);
  EXPECT_EQ(record.allocated_size_record(0).physical_size_in_bytes(), 6 * c);
  EXPECT_EQ(record.allocated_size_record(1).device_class(), 2);
  EXPECT_EQ(record.allocated_size_record(1).allocated_size_in_bytes(), c);
  EXPECT_EQ(record.allocated_size_record(1).physical_size_in_bytes(), 3 * c);
}

// A size a device answers that implies a segment beyond the segment's end
// (here beyond what int64 holds) is logged and dropped: it becomes neither
// the segment's size nor a reason to repair.
TEST_F(StripedSegmentTest, ASizeBeyondTheSegmentFromADeviceIsDropped) {
  const int64_t c = kStripedObjectSize;
  Open(pbrpc::DistributionSchema::OBJECT_LEVEL);
  file_segment_->SetFileHasJustBeenCreated();
  WritePattern(0, 3 * c);
  file_segment_->Sync();
  files_.store().SetSizeAndTruncateEpoch(StripeFileId(1), std::numeric_limits<int64_t>::max() / 2, 0);
  Open(pbrpc::DistributionSchema::OBJECT_LEVEL);
  ScopedLogCapture log;
  bool mismatch = true;
  bool second_flag = true;
  file_segment_->InitializeFileSize(3 * c, 0, true, &mismatch, &second_flag);
  EXPECT_FALSE(mismatch);
  EXPECT_EQ(file_segment_->GetFileSizeRecord().logical_size_in_bytes(), 3 * c);
  EXPECT_TRUE(log.Contains("File vol:47 stripe 1 reported a size beyond its segment"));
  EXPECT_TRUE(Recorded(testcluster::StorageProc::kTruncate).empty());
}

// Deleting the file sends one delete per stripe file to every device of
// its replica set, each to that device only.
TEST_F(StripedSegmentTest, DeleteFileDeletesEveryStripeFileOnEveryDevice) {
  Open(pbrpc::DistributionSchema::OBJECT_LEVEL);
  file_segment_->SetFileHasJustBeenCreated();
  WritePattern(0, 3 * kStripedObjectSize);
  file_segment_->Sync();
  ClearRequests();
  {
    DeleteFileLimiter limiter;
    OsdClientFactory clients(files_.channels().factory());
    file_segment_->DeleteFile(&clients, &limiter);
  }
  for (const auto& device : cluster().devices()) {
    std::vector<std::string> deleted;
    for (const testcluster::RecordedStorageRequest& recorded : device->requests()) {
      if (recorded.proc_id != testcluster::StorageProc::kDeleteFile) continue;
      EXPECT_EQ(recorded.request.device_id(), device->device_id());
      EXPECT_TRUE(recorded.request.has_access_capability());
      deleted.push_back(recorded.request.storage_file_id());
    }
    // The limiter sends them concurrently: in any order.
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, (std::vector<std::string>{StripeFileId(0), StripeFileId(1), StripeFileId(2)}))
        << "device " << device->device_id();
  }
  for (int32_t i = 0; i < kStripedStripes; ++i) EXPECT_FALSE(files_.store().Exists(StripeFileId(i))) << i;
}

}  // namespace
}  // namespace velmora

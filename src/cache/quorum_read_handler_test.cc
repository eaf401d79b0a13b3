// Quorum reads against three storage devices of the test cluster over
// loopback: which replicas are asked, agreement, each kind of disagreement
// and broken answer (all falling back to the plain size call), and the data
// of object 0 that a successful read leaves in the cache.
#include "cache/quorum_read_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache/cached_object.h"
#include "cache/object_cache_io.h"
#include "metadata/GlobalTypes.pb.h"
#include "metrics/counter_metrics.h"
#include "pbrpc/RPC.pb.h"
#include "tests/cluster/storage_service.h"
#include "tests/support/cache_stripe.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"

namespace velmora {
namespace {

using testcluster::StorageDeviceSettings;
using testcluster::StorageFault;
using testcluster::StorageProc;
using testing_support::CacheStripe;
using testing_support::WritePattern;

// Block size of the handlers the tests build directly; 32 such blocks, 131072 bytes, make the
// object size passed there.
constexpr int32_t kQuorumBs = 4096;
// Three blocks and a bit: the first object of a small file.
constexpr int64_t kQuorumFileSize = 3 * kQuorumBs + 100;

// Counter values may already include counts from earlier work, so callers take one before the call
// under test and compare the difference.
int64_t QuorumCounter(const char* name) { return MetricByName<CounterMetric>(name)->Value(); }

// CRC checking is switched on here because the corrupted-payload case below relies on it to have
// the data refused.
CacheStripe::Settings ThreeReplicas() {
  CacheStripe::Settings settings;
  settings.devices = 3;
  settings.force_full_objects = true;
  settings.verify_crc = true;
  return settings;
}

std::vector<testcluster::RecordedStorageRequest> RequestsOf(CacheStripe* stripe, int64_t device, uint32_t proc) {
  std::vector<testcluster::RecordedStorageRequest> found;
  for (auto& recorded : stripe->device(device).requests()) {
    if (recorded.proc_id == proc) found.push_back(std::move(recorded));
  }
  return found;
}

// The lookup itself takes no lock, so the cache mutex is held around it.
bool Object0Cached(ObjectCacheIO* cache) {
  MutexLock lock(cache->cache_mutex());
  return cache->IsCachedUnmutexed(0);
}

// With no skips the channel stands on device 1, and each skip moves it on by one, so two skips
// leave device 3 as its current target. That device is the idle one: a quorum read must ask the
// two others.
TEST(QuorumReadTest, TheTwoReplicasTheChannelDoesNotUseAreAsked) {
  struct Case {
    int skips;  // moves of the file channel's current target
    int64_t idle;
  };
  for (const Case& c : {Case{0, 1}, Case{2, 3}, Case{1, 2}}) {
    SCOPED_TRACE(c.skips);
    CacheStripe stripe(ThreeReplicas());
    stripe.StoreBytes(0, 0, WritePattern(kQuorumFileSize));
    for (int i = 0; i < c.skips; ++i) stripe.stripe().channel()->SkipCurrentTarget();
    // Drops what the setup recorded, so that the exact counts below cover the size call alone.
    for (int64_t device = 1; device <= 3; ++device) stripe.device(device).ClearRequests();

    EXPECT_EQ(stripe.cache()->GetFileSizeFromStorage(0).logical_size_in_bytes(), kQuorumFileSize);
    EXPECT_TRUE(RequestsOf(&stripe, c.idle, StorageProc::kInconsistentRead).empty());
    int data_reads = 0;
    int version_reads = 0;
    for (int64_t device = 1; device <= 3; ++device) {
      if (device == c.idle) continue;
      const auto reads = RequestsOf(&stripe, device, StorageProc::kInconsistentRead);
      ASSERT_EQ(reads.size(), 1u);
      const auto& read = reads[0].request.inconsistent_read_request();
      EXPECT_EQ(read.object_number(), 0);
      // Which of the two devices gets the data read is left open; the counters require one read of
      // each kind.
      if (read.read_only_object_version()) {
        ++version_reads;
        EXPECT_EQ(read.bytes_to_read(), 0);
      } else {
        ++data_reads;
        EXPECT_GT(read.bytes_to_read(), 0);
      }
      // An agreed quorum read already carries the size, so neither device that answered it may be
      // asked for the size again.
      EXPECT_TRUE(RequestsOf(&stripe, device, StorageProc::kGetFileSize).empty());
    }
    EXPECT_EQ(data_reads, 1);
    EXPECT_EQ(version_reads, 1);
  }
}

TEST(QuorumReadTest, AnAgreedReadSetsTheSizeAndCachesTheFirstBytes) {
  CacheStripe stripe(ThreeReplicas());
  const std::string file = WritePattern(kQuorumFileSize, 5);
  stripe.StoreBytes(0, 0, file);
  const int64_t attempts = QuorumCounter("/client/cache/quorum_read");
  const int64_t fallbacks = QuorumCounter("/client/cache/quorum_read_fallback");

  const FileSizeRecord size = stripe.cache()->GetFileSizeFromStorage(0);
  EXPECT_EQ(size.logical_size_in_bytes(), kQuorumFileSize);
  EXPECT_EQ(QuorumCounter("/client/cache/quorum_read") - attempts, 1);
  EXPECT_EQ(QuorumCounter("/client/cache/quorum_read_fallback") - fallbacks, 0);
  // Stops the test here if the object is missing, since the check for zero storage reads below
  // depends on it.
  ASSERT_TRUE(Object0Cached(stripe.cache()));

  // The first bytes come from the cache: no read goes to storage.
  CachedObject* object = stripe.Get(0);
  EXPECT_EQ(CacheStripe::ReadObject(object, 0, kQuorumFileSize), file);
  // Gives back the reference obtained with the object, after the last use of its data.
  object->refcount()->Decrease();
  for (int64_t device = 1; device <= 3; ++device) {
    EXPECT_TRUE(RequestsOf(&stripe, device, StorageProc::kRead).empty());
  }
}

// Without skips the channel stays on device 1, so the quorum read goes to devices 2 and 3, and the
// settings and faults are placed on those two. Every case must end with the right size, one
// counted fallback and no cached object.
TEST(QuorumReadTest, DisagreementsAndBrokenAnswersFallBackToThePlainSizeCall) {
  struct Case {
    const char* name;
    StorageDeviceSettings settings_of_2;
    StorageDeviceSettings settings_of_3;
    std::optional<StorageFault::Kind> fault;
    const char* logged;
  };
  // Devices 2 and 3 both report id 7: their versions and sizes match, but two answers from one
  // device are no quorum.
  StorageDeviceSettings same_device;
  same_device.reported_device_id = 7;
  StorageDeviceSettings other_epoch;
  other_epoch.truncate_epoch_offset = 1;
  // Device 2 answers with an object version one below that of device 3, so the versions differ
  // while both calls succeed.
  StorageDeviceSettings lagging;
  lagging.object_version_offset = -1;
  const Case cases[] = {
      {"both answers from one device", same_device, same_device, std::nullopt, "Attempted fast read "},
      {"other truncate epoch", {}, other_epoch, std::nullopt, "Attempted fast read "},
      {"lagging device", lagging, {}, std::nullopt, "Attempted fast read "},
      {"corrupted payload", {}, {}, StorageFault::Kind::kCorruptPayload, "Quorum read on object 0"},
      {"first entry not block 0", {}, {}, StorageFault::Kind::kEntriesOutOfOrder,
       "Error of primary RPC for fast open"},
      {"error answer", {}, {}, StorageFault::Kind::kError, "fast open"},
      // Without CRC checks the entries pass the response processor; the
      // quorum read's own check refuses them.
      {"first entry missing", {}, {}, StorageFault::Kind::kFirstEntryRemoved, "first block entry is not block 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CacheStripe::Settings settings = ThreeReplicas();
    // With CRC checks on, the entry for block 1 would be checked against the bytes at payload
    // offset 0 and fail in the response processor, before the handler's own check is reached.
    // Cases without a fault compare unequal here and keep the checks on.
    settings.verify_crc = c.fault != StorageFault::Kind::kFirstEntryRemoved;
    CacheStripe stripe(settings);
    stripe.StoreBytes(0, 0, WritePattern(kQuorumFileSize));
    stripe.device(2).SetSettings(c.settings_of_2);
    stripe.device(3).SetSettings(c.settings_of_3);
    if (c.fault) {
      // Both devices get the fault because the test does not fix which of them serves the data
      // read.
      for (int64_t device : {2, 3}) {
        StorageFault fault = StorageFault::Error(pbrpc::IO_ERROR, "broken", 5);
        fault.kind = *c.fault;
        // Limits the fault to the quorum read's calls, so the plain size call that follows can
        // still succeed.
        fault.proc_id = StorageProc::kInconsistentRead;
        stripe.device(device).AddFault(fault);
      }
    }
    const int64_t fallbacks = QuorumCounter("/client/cache/quorum_read_fallback");
    ScopedLogCapture log;

    EXPECT_EQ(stripe.cache()->GetFileSizeFromStorage(0).logical_size_in_bytes(), kQuorumFileSize);
    EXPECT_TRUE(log.Contains(c.logged));
    EXPECT_EQ(QuorumCounter("/client/cache/quorum_read_fallback") - fallbacks, 1);
    // Data that arrived with a refused quorum read must not remain in the cache.
    EXPECT_FALSE(Object0Cached(stripe.cache()));
    // The fallback goes once to device 1, the channel's current target, which the quorum read left
    // alone.
    EXPECT_EQ(RequestsOf(&stripe, 1, StorageProc::kGetFileSize).size(), 1u);
  }
}

// Nothing is stored beforehand, so both replicas agree on size 0. The handler must report that as
// success with zero bytes, not as a failed read.
TEST(QuorumReadTest, AnEmptyFileAgreesWithoutData) {
  CacheStripe stripe(ThreeReplicas());
  QuorumReadHandler handler("file-1", &stripe.stripe().stub(), 32 * kQuorumBs, kQuorumBs, stripe.config(),
                            stripe.processor(), stripe.cache());
  ASSERT_TRUE(handler.DoRead(32 * kQuorumBs, 0));
  EXPECT_EQ(handler.data_size(), 0);
  EXPECT_EQ(handler.file_size_update().size_in_bytes(), 0);
  EXPECT_FALSE(handler.file_size_update().has_allocated_size_in_bytes());

  // Through the cache: the size is set and no object is made.
  EXPECT_EQ(stripe.cache()->GetFileSizeFromStorage(0).logical_size_in_bytes(), 0);
  EXPECT_FALSE(Object0Cached(stripe.cache()));
}

// The 1000 payload bytes do not fill the 4096-byte block, so the remaining 3096 bytes must read as
// zeros. They are not padding in the sense of the block marker, which stays empty.
TEST(QuorumReadTest, APayloadShorterThanABlockIsCopiedIntoAZeroFilledBlock) {
  CacheStripe stripe(ThreeReplicas());
  const std::string file = WritePattern(1000, 9);
  stripe.StoreBytes(0, 0, file);
  QuorumReadHandler handler("file-1", &stripe.stripe().stub(), 32 * kQuorumBs, kQuorumBs, stripe.config(),
                            stripe.processor(), stripe.cache());
  ASSERT_TRUE(handler.DoRead(32 * kQuorumBs, 1000));
  ASSERT_EQ(handler.data_size(), 1000);
  EXPECT_EQ(std::string(handler.data(), 1000), file);
  EXPECT_EQ(std::string(handler.data() + 1000, kQuorumBs - 1000), std::string(kQuorumBs - 1000, '\0'));
  EXPECT_EQ(handler.file_size_update().size_in_bytes(), 1000);
  EXPECT_FALSE(handler.padding_blocks().IsAnyBlockMarked());
}

// In both setups the size must still come back correctly, with no inconsistentRead sent to a
// device.
TEST(QuorumReadTest, NotTriedWithoutThreeReplicasOrWhenDisabled) {
  {
    CacheStripe stripe;
    stripe.StoreBytes(0, 0, WritePattern(100));
    EXPECT_EQ(stripe.cache()->GetFileSizeFromStorage(0).logical_size_in_bytes(), 100);
    EXPECT_TRUE(stripe.Requests(StorageProc::kInconsistentRead).empty());
  }
  CacheStripe stripe(ThreeReplicas());
  stripe.StoreBytes(0, 0, WritePattern(100));
  // Switched off after the stripe is built and before the size call, so the setting has to take
  // effect on an existing cache.
  stripe.config()->DisableQuorumReads();
  EXPECT_EQ(stripe.cache()->GetFileSizeFromStorage(0).logical_size_in_bytes(), 100);
  for (int64_t device = 1; device <= 3; ++device) {
    EXPECT_TRUE(RequestsOf(&stripe, device, StorageProc::kInconsistentRead).empty());
  }
}

}  // namespace
}  // namespace velmora

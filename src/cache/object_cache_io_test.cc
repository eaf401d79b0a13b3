// The per-stripe object cache and its cached objects, reading through the
// generated storage stub from the test cluster's storage double over the
// real wire (the client's own channel and the stripe fixture).
#include "cache/object_cache_io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/block_crypto.h"
#include "base/exceptions.h"
#include "cache/block_marker.h"
#include "cache/cache_configuration.h"
#include "cache/cached_blocked_object.h"
#include "cache/cached_full_object.h"
#include "tests/support/cached_object_test_peer.h"
#include "cache/crypto_buffer_operations.h"
#include "cache/object_cache_allocator.h"
#include "cache/object_cache_metrics.h"
#include "cache/read_response_processor.h"
#include "data/STORAGESERVICE.pb.h"
#include "io/read_result.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "net/global_buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/rpc_control.h"
#include "tests/cluster/test_channel.h"
#include "tests/cluster/storage_service.h"
#include "tests/cluster/stripe_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_tunable.h"
#include "threads/memory_bandwidth_monitor.h"

namespace velmora {

namespace {

using testing_support::CachedObjectTestPeer;

using testcluster::TestChannel;
using testcluster::StorageCluster;
using testcluster::StorageDeviceTarget;
using testcluster::StorageFault;
using testcluster::StripeFixture;
using Kind = StorageFault::Kind;
using ::testing::HasSubstr;

// The block is the unit of caching, checksumming and encryption in these tests. Offsets below are
// mostly multiples of it, and offsets such as 100 or 5000 are chosen to fall inside a block.
constexpr int32_t kBs = 4096;
constexpr int64_t kObject = 32 * kBs;  // 128 KiB, the fixture's default
const std::string kFileId = "stripe-file#0,0";

// Bytes follow i * 7, which repeats every 256 bytes, so without the i / 4096 term every block
// would hold the same bytes and a block put in the wrong place would go unnoticed. With seed 1,
// block 0 starts with 13 and block 1 with 14. Another seed shifts every byte by a multiple of 13,
// which lets a test tell old contents from new ones: with seed 2 block 0 starts with 26.
std::string Pattern(size_t size, int seed = 1) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + seed * 13 + i / 4096) & 0xFF);
  return bytes;
}

// What a test varies when it builds its cache. Open and MakeStandaloneCache keep a copy in
// settings_, because MakeCache and WriteEncrypted need the values again later.
struct StripeSettings {
  bool encrypted = false;
  bool v3 = false;
  int64_t object_size = kObject;
  // Unset: the policy leaves enable_prefetching out.
  std::optional<bool> enable_prefetching;
};

// Tests write straight to the storage double through stripe_ and read through cache_, so the cache
// learns of new contents or a new file size only by fetching or by being told. Each pointer
// obtained from the cache carries a use that the test must give back with Decrease before the
// objects are dropped.
class ObjectCacheTest : public ::testing::Test {
 protected:
  // A cache destroyed while it still holds objects ends the process, so the objects go first,
  // dirty ones included. The reset is done here rather than left to member destruction because the
  // callbacks given to the cache refer to members declared after cache_, which would otherwise be
  // destroyed before it. The pointer is null when a test has already reset the cache itself.
  ~ObjectCacheTest() override {
    if (cache_ != nullptr) cache_->DropAllObjectsDiscardingData();
    cache_.reset();
  }

  // The stripe's storage file on one device of a test cluster, and its cache.
  void Open(StripeSettings settings = {}) {
    // Stored before MakeCache runs, which takes the encryption and prefetching choices from
    // settings_ and not from an argument. Tests that call Open in a loop drop the objects and
    // reset cache_ at the end of each round, since a new round replaces the configuration and
    // processor that the old cache was given as raw pointers.
    settings_ = settings;
    cluster_ = std::make_unique<StorageCluster>(StorageCluster::Options{.device_ids = {1}});
    StripeFixture::Options options;
    options.storage_file_id = kFileId;
    options.on_disk_format.set_block_size_bytes(kBs);
    options.on_disk_format.set_object_size_bytes(settings.object_size);
    options.on_disk_format.set_crc_method(pbrpc::OnDiskFormat::CRC_32_ISCSI);
    // The encrypted tests ask for V3. They store blocks whose valid length is shorter than the
    // 4096 bytes of cipher text written for them, so the length of a block has to be kept next to
    // its data.
    options.on_disk_format.set_persistent_format(settings.v3 ? pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH
                                                             : pbrpc::V1_METADATA_FILE);
    options.replica_set.set_version(1);
    options.replica_set.add_device_id(1);
    options.capability.set_global_file_id("file-1");
    options.capability.set_access_mode(pbrpc::FileAccessCapability::READ_WRITE);
    channels_ = std::make_unique<TestChannel>(
        testcluster::TestChannelOptions{.names = testcluster::StorageDeviceNames(*cluster_)});
    // The stripe gets a raw pointer to the channels, so channels_ has to be created first, and it
    // is declared before stripe_ so that it is also destroyed after it.
    stripe_ = std::make_unique<StripeFixture>(channels_.get(), std::move(options));
    MakeCache(&stripe_->stub(), stripe_->on_disk_format());
  }

  // Builds the cache and what it points to, in order of dependency: configuration, processor,
  // cipher, cache. The cache and the processor receive raw pointers, so the fixture has to keep
  // these objects alive as long as the cache. A null stub is accepted for tests that never fetch.
  void MakeCache(osd::StorageService* stub, const pbrpc::OnDiskFormat& format) {
    pbrpc::IoPolicy policy;
    policy.set_enable_client_checksum_verification_after_read(true);
    // Left unset unless the test asks for a value, because an absent setting and an explicit false
    // lead to different layouts: an undecided pattern gives a full object in the first case and a
    // blocked one in the second.
    if (settings_.enable_prefetching.has_value()) policy.set_enable_prefetching(*settings_.enable_prefetching);
    config_ = std::make_unique<CacheConfiguration>(policy, false, 0, settings_.encrypted);
    config_->SetOnDiskFormat(format);
    processor_ = std::make_unique<ReadResponseProcessor>(kBs, config_.get());
    // Clears the cipher of an earlier round, so that crypto_.get() is null for a plain file.
    crypto_.reset();
    if (settings_.encrypted) {
      // AES-128 in XTS mode uses two 16-byte keys, hence 32 bytes here. Counting from 1 to 32
      // makes the two halves differ.
      std::string key(32, '\0');
      for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i + 1);
      crypto_ = std::make_unique<OpenSslAesCrypt>(key, pbrpc::AES_XTS_128);
    }
    // The callbacks record what the cache does around a fetch: prepared_ and finished_ let a test
    // check that one fetch makes exactly one call of each, and injected_ collects the bytes
    // offered to the page cache.
    cache_ = std::make_shared<ObjectCacheIO>(
        stub, kFileId, format.object_size_bytes(), kBs, 0, 0, false, config_.get(), nullptr, processor_.get(),
        nullptr, crypto_.get(), [](const FileSizeRecord&) {},
        [this] {
          ++prepared_;
          return true;
        },
        [this](bool slot) { finished_.push_back(slot); }, nullptr,
        [this](int64_t object_no, const char* data, Range range) {
          // The bytes are copied out of the passed pointer, so a test can compare them after the
          // callback has returned. The mutex is needed because the test waits on injected_cv_
          // while the push is made from elsewhere.
          MutexLock lock(&injected_mutex_);
          injected_.push_back({object_no, std::string(data, static_cast<size_t>(range.size())), range});
          injected_cv_.NotifyAll();
        });
  }

  // A cache without a storage service behind it, for tests of use counts, memory charges, layouts
  // and the object map. The stub is null, so a test on this cache must not cause a fetch; it can
  // still make blocks dirty through the test peer.
  void MakeStandaloneCache(StripeSettings settings = {}) {
    settings_ = settings;
    pbrpc::OnDiskFormat format;
    format.set_block_size_bytes(kBs);
    format.set_object_size_bytes(settings.object_size);
    format.set_crc_method(pbrpc::OnDiskFormat::CRC_32_ISCSI);
    format.set_persistent_format(pbrpc::V1_METADATA_FILE);
    MakeCache(nullptr, format);
  }

  // Object 0 holds `size` bytes of a pattern, which is the whole file.
  std::string WriteFirstObject(int64_t size) {
    // The size must not exceed one object, as everything is written to object 0 and the file size
    // is set to the same value.
    const std::string file = Pattern(static_cast<size_t>(size));
    stripe_->Write(0, 0, file);
    SetFileSize(size);
    return file;
  }

  // Writes made through stripe_ bypass the cache, so its file size has to be set by hand. Reads
  // are cut at this size: with 10000 bytes in the last object, a read of 5000 bytes at offset 9000
  // delivers 1000.
  void SetFileSize(int64_t size) {
    pbrpc::OSDWriteResponse record;
    record.set_size_in_bytes(size);
    record.set_truncate_epoch(0);
    cache_->file_size_holder()->SetFileSize(record);
  }

  testcluster::StorageDevice& device() { return cluster_->device(1); }

  // The device records other requests too, such as the writes that set a test up, so only reads
  // are kept. The result is a copy of the requests seen so far; calling it again after another
  // read gives a longer list unless ClearRequests was called in between.
  std::vector<osd::ReadRequest> Reads() {
    std::vector<osd::ReadRequest> reads;
    for (const auto& recorded : device().requests()) {
      if (recorded.proc_id == testcluster::StorageProc::kRead) reads.push_back(recorded.request.read_request());
    }
    return reads;
  }

  // Returns the object with a use added for the caller, on top of the one the cache holds for
  // itself. With the default settings Sequential gives an object fetched as a whole and Random one
  // cached block by block.
  CachedObject* Get(int64_t object_no, AccessPattern pattern, int64_t offset = 0, int64_t length = kObject) {
    return cache_->GetOrCreateObject(object_no, offset, length, {}, std::nullopt, pattern);
  }

  // Reads into caller memory and returns the bytes delivered.
  static std::string ReadBytes(CachedObject* object, int64_t offset, int64_t length) {
    // Filled with 0x55 and then cut to the number of bytes the read reports, so a read that claims
    // more bytes than it delivered shows up as a mismatch. A read at or past the end of the file
    // returns an empty string.
    std::string memory(static_cast<size_t>(length), '\x55');
    ReadResultCollector collector(length, memory.data());
    const int64_t n = object->Read(offset, length, collector.view(), false, nullptr);
    memory.resize(static_cast<size_t>(n));
    return memory;
  }

  // Sends a write built by hand.
  void SendWrite(osd::StorageServiceRequest* request, const std::vector<BufferView>& data) {
    osd::StorageServiceResponse response;
    RpcControl control;
    stripe_->stub().write(&control, request, &response, data);
    // The call may finish after write returns, and it uses the response and the control on this
    // stack frame, so both have to stay alive until Wait comes back.
    control.Wait();
  }

  // Writes `plain` (whole blocks) encrypted as the cache's buffers store it;
  // the last block has `last_length` valid bytes.
  void WriteEncrypted(int64_t object_no, const std::string& plain, int32_t last_length) {
    // Each block is encrypted on its own under a number derived from the object and the block, the
    // same scheme the cache uses to decrypt. A block encrypted under another object's number would
    // come back as garbage. The input must be at least one whole block, and a partial block at its
    // end would be left out of the loop.
    std::string cipher(plain.size(), '\0');
    const int32_t blocks = static_cast<int32_t>(plain.size() / kBs);
    for (int32_t block = 0; block < blocks; ++block) {
      crypto_->Encrypt(XtsBlockNumber(object_no, settings_.object_size, kBs, block), cipher.data() + block * kBs,
                       plain.data() + block * kBs, kBs);
    }
    osd::StorageServiceRequest request;
    request.mutable_write_request()->set_object_number(object_no);
    BufferView data = AllocateStandalone(static_cast<int64_t>(cipher.size()));
    std::memcpy(data.get(), cipher.data(), cipher.size());
    const auto views =
        testcluster::BuildWriteEntries(stripe_->on_disk_format(), 0, data, false, true, request.mutable_write_request());
    // BuildWriteEntries fills in the metadata from the full-length buffer, so the short length can
    // only be set afterwards. The cipher text of the last block still goes out with all 4096
    // bytes, because it can only be decrypted as the whole unit it was encrypted in; the length
    // tells the reader how many of the plain bytes count.
    request.mutable_write_request()->mutable_block_metadata(blocks - 1)->set_block_length(last_length);
    SendWrite(&request, views);
  }

  // Marks one block as deallocated by a write that carries only metadata, hence the empty list of
  // buffers.
  void Deallocate(int64_t object_no, int32_t block) {
    osd::StorageServiceRequest request;
    request.mutable_write_request()->set_object_number(object_no);
    request.mutable_write_request()->set_deallocate_blocks(true);
    auto* entry = request.mutable_write_request()->add_block_metadata();
    entry->set_block_number(block);
    entry->set_deallocated(true);
    SendWrite(&request, {});
  }

  struct Injection {
    int64_t object_no;
    std::string bytes;
    Range range;
  };

  // No eviction timer: these tests do not evict, and a timer of the
  // process's default wheel would drop their idle objects at any moment.
  testing_support::ScopedTunable no_cleanup_{"cache-cleanup-interval-s", "0"};
  // Declared ahead of the cluster, the stripe and the cache, so that the pool is there before
  // anything takes buffers from it and is destroyed after all of them.
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kHeapAllocator};
  StripeSettings settings_;
  std::unique_ptr<StorageCluster> cluster_;
  std::unique_ptr<TestChannel> channels_;
  std::unique_ptr<StripeFixture> stripe_;
  std::unique_ptr<CacheConfiguration> config_;
  std::unique_ptr<ReadResponseProcessor> processor_;
  std::unique_ptr<OpenSslAesCrypt> crypto_;
  // Has to be a shared pointer: creating an object in a cache that no shared pointer owns throws
  // std::bad_weak_ptr.
  std::shared_ptr<ObjectCacheIO> cache_;
  std::atomic<int32_t> prepared_{0};
  std::vector<bool> finished_;
  Mutex injected_mutex_;
  ConditionVariable injected_cv_;
  std::vector<Injection> injected_ GUARDED_BY(injected_mutex_);
};

// ---------------------------------------------------------------------------
// Reads of full objects

TEST_F(ObjectCacheTest, AFullObjectFetchesTheWholeObjectOnTheFirstMissAndServesLaterReads) {
  Open();
  // The last object of the file is a partial one: object 2 starts at 262144 and holds 10000 bytes.
  // Only this object is written, as the others are never read.
  const std::string file = Pattern(2 * kObject + 10000);
  stripe_->Write(2, 0, file.substr(2 * kObject));
  SetFileSize(2 * kObject + 10000);
  // The metrics belong to the process and not to this cache, so tests take the value first and
  // check the difference.
  const int64_t misses = cache_metrics::storage_read_cache_misses.Value();

  CachedObject* object = Get(2, AccessPattern::Sequential);
  ASSERT_FALSE(object->IsCachedAsBlocks());
  // Asks for 100 bytes, yet the request that follows covers the object from 0 to 131072. That is
  // what lets the later reads be answered without another request.
  EXPECT_EQ(ReadBytes(object, 4096, 100), file.substr(2 * kObject + 4096, 100));
  ASSERT_EQ(Reads().size(), 1u);
  EXPECT_EQ(Reads()[0].offset_in_object(), 0);
  EXPECT_EQ(Reads()[0].bytes_to_read(), kObject);
  // The first attempt does not ask the service to verify the checksum, as the client checks the
  // answer itself. Only a retry after a mismatch sets the flag.
  EXPECT_FALSE(Reads()[0].verify_crc());
  EXPECT_EQ(prepared_.load(), 1);
  EXPECT_EQ(finished_, std::vector<bool>{true});

  // 1000 bytes are left below the end of file; no second request.
  EXPECT_EQ(ReadBytes(object, 9000, 5000), file.substr(2 * kObject + 9000, 1000));
  EXPECT_EQ(ReadBytes(object, 20000, 100), "");
  EXPECT_EQ(Reads().size(), 1u);
  EXPECT_EQ(cache_metrics::storage_read_cache_misses.Value(), misses + 1);
  object->refcount()->Decrease();
}

// Only a payload that fills the object can be taken over as its memory. Object 0 gets all 131072
// bytes and is adopted; object 1 has 65536 bytes, which have to be copied into memory of the full
// object size.
TEST_F(ObjectCacheTest, AWholeObjectPayloadBecomesTheObjectsMemoryWithoutACopy) {
  Open();
  const std::string file = Pattern(3 * kObject);
  stripe_->Write(0, 0, file.substr(0, kObject));
  stripe_->Write(1, 0, file.substr(kObject, kObject / 2));
  SetFileSize(kObject + kObject / 2);
  auto* monitor = MemoryBandwidthMonitor::GetInstance();

  struct Case {
    int64_t object_no;
    int64_t payload;
    bool adopted;
  };
  for (const Case& c : {Case{0, kObject, true}, Case{1, kObject / 2, false}}) {
    SCOPED_TRACE(c.object_no);
    CachedObject* object = Get(c.object_no, AccessPattern::Sequential);
    const uint64_t written_before = monitor->written_bytes();
    ASSERT_EQ(object->Read(0, kObject, nullptr, true, nullptr), c.payload);
    // The network client counts the bytes it receives; a copy into the
    // object's memory counts them once more.
    const uint64_t written = monitor->written_bytes() - written_before;
    // For object 0 the limit is 131072 + 4096 = 135168 bytes, where a copy would bring the count
    // to at least 262144. For object 1 the 65536 bytes are counted on receipt and again on the
    // copy, so at least 131072.
    if (c.adopted) {
      EXPECT_LT(written, static_cast<uint64_t>(c.payload + kBs));
    } else {
      EXPECT_GE(written, static_cast<uint64_t>(2 * c.payload));
    }
    // A hit in list mode hands out the object's own memory.
    ReadResultCollector list(1000);
    ASSERT_EQ(object->Read(5000, 1000, list.view(), false, nullptr), 1000);
    const auto pairs = list.ToIovecs(1000);
    ASSERT_EQ(pairs.size(), 1u);
    // Comparing addresses, not only contents, shows that no copy was made for the reader. The
    // address belongs to the object, so it may be used only while the test holds its use, which is
    // why Decrease comes last.
    EXPECT_EQ(static_cast<const char*>(pairs[0].iov_base), CachedObjectTestPeer::FullData(object) + 5000);
    EXPECT_EQ(std::string(static_cast<const char*>(pairs[0].iov_base), 1000),
              file.substr(static_cast<size_t>(c.object_no * kObject + 5000), 1000));
    object->refcount()->Decrease();
  }
}

TEST_F(ObjectCacheTest, AFullObjectReadThatMeetsADirtyBlockKeepsTheWrittenData) {
  Open();
  const std::string file = WriteFirstObject(4 * kBs);
  const int64_t gaps = cache_metrics::storage_full_object_read_gaps.Value();
  CachedObject* object = Get(0, AccessPattern::Sequential);
  // The block becomes dirty before the first read, so the object has one written block while the
  // others are missing. The fetch still brings in the whole object, and its answer must leave a
  // gap at bytes 8192 to 12287 rather than overwrite data that has not reached storage.
  CachedObjectTestPeer::MakeBlockDirty(object, 2, 'Z');

  std::string expected = file;
  expected.replace(2 * kBs, kBs, std::string(kBs, 'Z'));
  EXPECT_EQ(ReadBytes(object, 0, 4 * kBs), expected);
  EXPECT_EQ(cache_metrics::storage_full_object_read_gaps.Value(), gaps + 1);
  // Reading does not write anything back, so the block has to stay dirty; losing the mark here
  // would lose the written data.
  EXPECT_TRUE(object->is_dirty());
  object->refcount()->Decrease();
}

// ---------------------------------------------------------------------------
// Reads of blocked objects

TEST_F(ObjectCacheTest, ABlockedObjectFetchesTheSpanOfItsMissingBlocksAndKeepsCachedOnes) {
  Open();
  const std::string old_bytes = Pattern(5 * kBs, 1);
  stripe_->Write(0, 0, old_bytes);
  SetFileSize(5 * kBs);
  CachedObject* object = Get(0, AccessPattern::Random, 0, 5 * kBs);
  ASSERT_TRUE(object->IsCachedAsBlocks());
  // Caches block 3 alone. Rewriting the storage behind the cache's back afterwards makes each
  // later byte tell where it came from: seed 1 from the cache, seed 2 from a new request.
  EXPECT_EQ(ReadBytes(object, 3 * kBs, kBs), old_bytes.substr(3 * kBs, kBs));

  const std::string new_bytes = Pattern(5 * kBs, 2);
  stripe_->Write(0, 0, new_bytes);
  // The range runs from 8292 to 20380 and touches blocks 2 to 4. It should return 3996 new bytes
  // of block 2, all 4096 old bytes of block 3 and 3996 new bytes of block 4, together 12088.
  EXPECT_EQ(ReadBytes(object, 2 * kBs + 100, 3 * kBs - 200),
            new_bytes.substr(2 * kBs + 100, kBs - 100) + old_bytes.substr(3 * kBs, kBs) +
                new_bytes.substr(4 * kBs, kBs - 100));
  ASSERT_EQ(Reads().size(), 2u);
  // One request covers the span from the first to the last missing block, widened to block bounds:
  // offset 8192, length 12288. Block 3 lies inside the span and is fetched again, but its answer
  // is ignored because the cached bytes may be newer than those in storage.
  EXPECT_EQ(Reads()[1].offset_in_object(), 2 * kBs);
  EXPECT_EQ(Reads()[1].bytes_to_read(), 3 * kBs);
  // A hit makes no request.
  EXPECT_EQ(ReadBytes(object, 2 * kBs, 3 * kBs), new_bytes.substr(2 * kBs, kBs) +
                                                     old_bytes.substr(3 * kBs, kBs) + new_bytes.substr(4 * kBs));
  EXPECT_EQ(Reads().size(), 2u);
  object->refcount()->Decrease();
}

TEST_F(ObjectCacheTest, RequestedBlocksWithoutAnEntryAreZeroFilledAndMarkedPadding) {
  Open();
  // 8202 bytes: blocks 0 and 1 are full, block 2 has 10 valid bytes, and blocks 3 and 4 do not
  // exist in storage.
  const std::string file = Pattern(2 * kBs + 10);
  stripe_->Write(0, 0, file);
  SetFileSize(2 * kBs + 10);
  CachedObject* object = Get(0, AccessPattern::Random, 0, 5 * kBs);
  // Block 3 lies past the end of file: nothing to deliver, but now cached.
  EXPECT_EQ(ReadBytes(object, 3 * kBs, kBs), "");
  EXPECT_TRUE(object->IsBlockPresent(3));

  // Blocks 2 and 4 are fetched; the answer ends with block 2.
  EXPECT_EQ(ReadBytes(object, 2 * kBs, 3 * kBs), file.substr(2 * kBs));
  EXPECT_EQ(Reads().back().offset_in_object(), 2 * kBs);
  EXPECT_EQ(Reads().back().bytes_to_read(), 3 * kBs);
  // Block 2 is short but has an entry, so it counts as data. Only a block for which the answer
  // carries no entry is padding.
  EXPECT_FALSE(CachedObjectTestPeer::IsPadding(object, 2));
  EXPECT_TRUE(CachedObjectTestPeer::IsPadding(object, 4));
  // Both start with values other than the expected ones, so the check on padding cannot pass
  // unless ReadRaw sets it.
  int64_t read_bytes = -1;
  bool padding = false;
  const BufferView block4 = object->ReadRaw(Range(4 * kBs, kBs), &read_bytes, &padding);
  EXPECT_TRUE(padding);
  EXPECT_EQ(std::string(block4.get(), kBs), std::string(kBs, '\0'));
  object->refcount()->Decrease();
}

// ---------------------------------------------------------------------------
// Checksums and answers that break the protocol

// A cold read of a whole object into the caller's memory places the bytes
// there as the response is checked: every byte it returns is the file's,
// nothing past what it returns is written, and a corrupt answer puts none
// of its bytes there, whether a re-read mends it or the read fails.
TEST_F(ObjectCacheTest, ColdReadsPutOnlyCheckedBytesOfWhatTheyReturnIntoTheCallersMemory) {
  struct Case {
    const char* name;
    int64_t offset;
    int64_t length;
    // Corrupt answers before a good one (3: every attempt).
    int32_t corrupt;
  };
  // The cases with an offset read less than the object, although the fetch still covers all of it,
  // so they check that the right part of the answer lands at the start of the caller's memory. A
  // count of 3 uses up all attempts, and a count of 1 leaves the second attempt good.
  const Case cases[] = {
      {"whole object", 0, kObject, 0},
      {"a range inside the object", 3 * kBs + 100, 5 * kBs, 0},
      {"the object's last bytes", kObject - 100, 100, 0},
      {"a corrupt answer, then a good one", 0, kObject, 1},
      {"a corrupt answer, then a good one, for a range", kBs / 2, 2 * kBs, 1},
      {"every answer corrupt", 0, kObject, 3},
  };
  const std::string file = Pattern(kObject, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    stripe_->Write(0, 0, file);
    SetFileSize(kObject);
    if (c.corrupt > 0) {
      device().AddFault(StorageFault{.kind = Kind::kCorruptPayload, .count = c.corrupt});
    }
    const int64_t crc_errors = cache_metrics::read_crc_errors.Value();
    CachedObject* object = Get(0, AccessPattern::Sequential, c.offset, std::min(c.length, kObject - c.offset));
    ASSERT_FALSE(object->IsCachedAsBlocks());
    // The 0x55 filling marks memory the cache has not touched. After a failed read all of it must
    // still be there, which would not hold if bytes were placed before their checksum was known to
    // match.
    std::string memory(static_cast<size_t>(c.length), '\x55');
    ReadResultCollector collector(c.length, memory.data());
    if (c.corrupt == 3) {
      try {
        object->Read(c.offset, c.length, collector.view(), false, nullptr);
        ADD_FAILURE() << "no error";
      } catch (const ErrorResponseException& error) {
        EXPECT_STREQ(error.what(), "Persistent checksum error while reading object.");
        EXPECT_EQ(error.error_type(), pbrpc::OBJECT_CHECKSUM_MISMATCH);
      }
      EXPECT_EQ(memory, std::string(static_cast<size_t>(c.length), '\x55'));
    } else {
      const int64_t n = object->Read(c.offset, c.length, collector.view(), false, nullptr);
      const int64_t expected = std::min(c.length, kObject - c.offset);
      ASSERT_EQ(n, expected);
      EXPECT_TRUE(memory.compare(0, static_cast<size_t>(n), file, static_cast<size_t>(c.offset),
                                 static_cast<size_t>(n)) == 0);
      EXPECT_EQ(memory.substr(static_cast<size_t>(n)), std::string(static_cast<size_t>(c.length - n), '\x55'));
      // Each corrupt answer adds one error, so a read that was mended by its second attempt still
      // shows up as 1.
      EXPECT_EQ(cache_metrics::read_crc_errors.Value(), crc_errors + c.corrupt);
      // The object keeps the checked bytes for the next reader.
      EXPECT_EQ(ReadBytes(object, 0, kObject), file);
    }
    object->refcount()->Decrease();
    // The next round's Open replaces the configuration and the processor this cache points to, so
    // the cache has to be gone by then, and it may only be destroyed empty.
    cache_->DropAllObjectsDiscardingData();
    cache_.reset();
  }
}


// Runs for both layouts, because each has its own way of storing an answer and of resetting blocks
// after a failure.
TEST_F(ObjectCacheTest, ChecksumFailuresAreRetriedWithVerificationThenFailWithTheBlocksReset) {
  for (const bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "blocked" : "full");
    Open();
    const std::string file = Pattern(4 * kBs);
    stripe_->Write(0, 0, file);
    SetFileSize(4 * kBs);
    const AccessPattern pattern = blocked ? AccessPattern::Random : AccessPattern::Sequential;

    // Corrupt until the service verifies: the second attempt succeeds.
    device().AddFault(StorageFault{.kind = Kind::kCorruptPayload, .count = -1, .until_verify_crc = true});
    const int64_t crc_errors = cache_metrics::read_crc_errors.Value();
    CachedObject* object = Get(0, pattern, 0, 4 * kBs);
    EXPECT_EQ(ReadBytes(object, 0, 4 * kBs), file);
    EXPECT_EQ(cache_metrics::read_crc_errors.Value(), crc_errors + 1);
    ASSERT_EQ(Reads().size(), 2u);
    // The fault ends once a read asks for verification, so success on the second request proves
    // that the retry sets the flag.
    EXPECT_FALSE(Reads()[0].verify_crc());
    EXPECT_TRUE(Reads()[1].verify_crc());
    object->refcount()->Decrease();
    cache_->DropAllObjectsDiscardingData();

    // Three corrupt answers in a row.
    device().ClearFaults();
    // Dropping the objects makes the next read a miss again, and clearing the recorded requests
    // lets the count below start from zero: exactly three attempts.
    device().ClearRequests();
    device().AddFault(StorageFault{.kind = Kind::kCorruptPayload, .count = 3});
    const int64_t fatal = cache_metrics::read_crc_errors_fatal.Value();
    object = Get(0, pattern, 0, 4 * kBs);
    try {
      ReadBytes(object, 0, 4 * kBs);
      ADD_FAILURE() << "no error";
    } catch (const ErrorResponseException& error) {
      EXPECT_STREQ(error.what(), "Persistent checksum error while reading object.");
      EXPECT_EQ(error.error_type(), pbrpc::OBJECT_CHECKSUM_MISMATCH);
      // The failure is reported as a checksum mismatch without an errno, unlike broken answers,
      // which arrive as a PosixErrorException with EIO.
      EXPECT_EQ(error.posix_errno(), ErrorResponseException::kPosixErrorNone);
    }
    EXPECT_EQ(Reads().size(), 3u);
    EXPECT_EQ(cache_metrics::read_crc_errors_fatal.Value(), fatal + 1);
    // Blocks left marked as present would be served to the next reader without a request. They
    // have to go back to missing, which also allows the same object to be read again.
    for (int32_t block = 0; block < 4; ++block) EXPECT_FALSE(object->IsBlockPresent(block)) << block;
    // Nothing stale is left: the next read fetches good data.
    EXPECT_EQ(ReadBytes(object, 0, 4 * kBs), file);
    object->refcount()->Decrease();
    cache_->DropAllObjectsDiscardingData();
    cache_.reset();
  }
}

TEST_F(ObjectCacheTest, AnswersThatBreakTheProtocolFailTheReadWithEioAfterTheBlocksAreReset) {
  // The first two cases break the answer with a fault on the wire. The third has no fault, because
  // what is wrong is the stored state itself: the last block is deallocated but was written with a
  // length of 100 instead of 4096.
  struct Case {
    const char* name;
    bool encrypted;
    std::optional<Kind> fault;
    bool deallocate_last;
    const char* text;
  };
  const Case cases[] = {
      {"longer than asked", false, Kind::kLongPayload, false, "Received too much data: "},
      {"encrypted, not whole blocks", true, Kind::kShortPayload, false,
       "rpc_data_length % block_size_ == 0"},
      {"deallocated with a short length", true, std::nullopt, true, "md.block_length() == block_size_"},
  };
  for (const Case& c : cases) {
    for (const bool blocked : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (blocked ? ", blocked" : ", full"));
      Open(StripeSettings{.encrypted = c.encrypted, .v3 = c.encrypted});
      const std::string plain = Pattern(kObject);
      if (c.encrypted) {
        WriteEncrypted(0, plain, c.deallocate_last ? 100 : kBs);
        // The write comes first and the deallocation second, so the short length is already
        // recorded for block 31. The file then ends inside that block, at 131072 - 4096 + 100 =
        // 127076.
        if (c.deallocate_last) Deallocate(0, static_cast<int32_t>(kObject / kBs) - 1);
        SetFileSize(c.deallocate_last ? kObject - kBs + 100 : kObject);
      } else {
        stripe_->Write(0, 0, plain);
        SetFileSize(kObject);
      }
      if (c.fault) device().AddFault(StorageFault{.kind = *c.fault, .count = -1});
      const AccessPattern pattern = blocked ? AccessPattern::Random : AccessPattern::Sequential;
      CachedObject* object = Get(0, pattern);
      try {
        ReadBytes(object, 0, kObject);
        ADD_FAILURE() << "no error";
      } catch (const PosixErrorException& error) {
        EXPECT_EQ(error.posix_errno(), EIO);
        EXPECT_THAT(error.what(), HasSubstr(c.text));
      }
      for (int32_t block = 0; block < kObject / kBs; ++block) {
        ASSERT_FALSE(object->IsBlockPresent(block)) << block;
      }
      // Only a fault on the wire can be lifted to try the same object again. The stored state of
      // the third case would break the next read in the same way.
      if (c.fault) {
        device().ClearFaults();
        EXPECT_EQ(ReadBytes(object, 0, kObject), plain);
      }
      object->refcount()->Decrease();
      cache_->DropAllObjectsDiscardingData();
      cache_.reset();
    }
  }
}

// ---------------------------------------------------------------------------
// Encrypted files

TEST_F(ObjectCacheTest, AnEncryptedObjectReadsBackAsPlainTextWhileTheServiceHoldsCipherText) {
  for (const bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "blocked" : "full");
    Open(StripeSettings{.encrypted = true, .v3 = true});
    // Four blocks, the last with 100 valid bytes (the rest of the stored
    // cipher block decrypts to whatever: it must read as zeros).
    std::string plain = Pattern(4 * kBs, 3);
    WriteEncrypted(1, plain, 100);
    SetFileSize(kObject + 3 * kBs + 100);
    // Object 1 starts at file offset 131072. Reading the double's store directly skips the cache's
    // decryption, so the bytes must differ from the plain text.
    const std::string stored = cluster_->store().ReadBytes(kFileId, kObject, kBs);
    ASSERT_EQ(stored.size(), static_cast<size_t>(kBs));
    EXPECT_NE(stored, plain.substr(0, kBs));

    CachedObject* object = Get(1, blocked ? AccessPattern::Random : AccessPattern::Sequential);
    // Every block but the last is whole: no zeros in blocks 0 to 2.
    EXPECT_EQ(ReadBytes(object, 0, 4 * kBs), plain.substr(0, 3 * kBs + 100));
    // The valid bytes end at 12288 + 100 = 12388, so a read of 100 bytes at 12338 delivers only
    // 50.
    EXPECT_EQ(ReadBytes(object, 3 * kBs + 50, 100), plain.substr(3 * kBs + 50, 50));
    int64_t read_bytes = 0;
    bool padding = true;
    const BufferView last = object->ReadRaw(Range(3 * kBs, kBs), &read_bytes, &padding);
    EXPECT_FALSE(padding);
    // Prefilled with 0x55 so that the zeros after the first 100 bytes must come from the cached
    // block. The cache has to clear them itself, since the stored cipher block decrypts to the
    // pattern there and not to zeros.
    std::string last_plain(kBs, '\x55');
    last.CopyOut(Range(0, kBs), last_plain.data());
    EXPECT_EQ(last_plain, plain.substr(3 * kBs, 100) + std::string(kBs - 100, '\0'));
    object->refcount()->Decrease();
    cache_->DropAllObjectsDiscardingData();
    cache_.reset();
  }
}

// ---------------------------------------------------------------------------
// Dirty data, snapshots and erasure-coding loads

TEST_F(ObjectCacheTest, ReadDirtyAndDiscardMovesDirtyDataOutAndForgetsIt) {
  Open();
  const std::string file = WriteFirstObject(4 * kBs);
  CachedObject* object = Get(0, AccessPattern::Sequential);
  ASSERT_EQ(ReadBytes(object, 0, 4 * kBs), file);
  // Taken after the read and before the block becomes dirty, so the object is not yet counted and
  // the number must be the same again once its dirty data has been moved out.
  const int64_t dirty_objects = cache_metrics::current_dirty_objects.Value();
  CachedObjectTestPeer::MakeBlockDirty(object, 2, 'D');

  BlockMarker marker(3 * kBs, kBs);
  BlockMarkerView read_blocks(&marker, Range(0, 3 * kBs));
  std::string memory(3 * kBs, '.');
  ReadResultCollector collector(3 * kBs, memory.data());
  // A range without dirty data changes nothing.
  object->ReadDirtyAndDiscard(0, kBs, collector.view(), &read_blocks);
  EXPECT_FALSE(marker.IsAnyBlockMarked());
  // The read starts at block 1, and both the caller's memory and the marker count from there.
  // Dirty block 2 therefore lands at memory offset 4096 and is reported as marker block 1. The
  // clean blocks around it are not marked, although they are cached, so the caller still has to
  // get them elsewhere.
  object->ReadDirtyAndDiscard(kBs, 3 * kBs, collector.view(), &read_blocks);
  EXPECT_EQ(memory.substr(kBs, kBs), std::string(kBs, 'D'));
  EXPECT_TRUE(marker.IsBlockMarked(1));
  EXPECT_FALSE(marker.IsBlockMarked(0));
  EXPECT_FALSE(marker.IsBlockMarked(2));
  EXPECT_FALSE(object->is_dirty());
  EXPECT_EQ(cache_metrics::current_dirty_objects.Value(), dirty_objects);
  object->refcount()->Decrease();
}

TEST_F(ObjectCacheTest, LoadToCacheReportsTheOutcomeAsAStatus) {
  Open();
  stripe_->Write(0, 0, Pattern(2 * kBs));
  SetFileSize(2 * kBs);
  struct Case {
    const char* name;
    std::optional<StorageFault> fault;
    int32_t status;
  };
  // Errors are sorted by what the caller can do with them: missing data and unreadable data get
  // statuses of their own, and the rest share one. ERRNO is split further by its value, as ENOENT
  // means a missing file while EIO counts as another error.
  const Case cases[] = {
      {"read", std::nullopt, kLoadToCacheOk},
      {"entity not found", StorageFault::Error(pbrpc::ENTITY_NOT_FOUND, "gone"), kLoadToCacheEntityNotFound},
      {"no such file", StorageFault::Error(pbrpc::ERRNO, "no file", ENOENT), kLoadToCacheNoSuchFile},
      {"checksum mismatch", StorageFault::Error(pbrpc::OBJECT_CHECKSUM_MISMATCH), kLoadToCacheUnreadable},
      {"device I/O error", StorageFault::Error(pbrpc::DEVICE_IO_ERROR), kLoadToCacheUnreadable},
      {"other error", StorageFault::Error(pbrpc::INVALID_ARGUMENTS), kLoadToCacheOtherError},
      {"other errno", StorageFault::Error(pbrpc::ERRNO, "broken", EIO), kLoadToCacheOtherError},
  };
  const int64_t preloaded = cache_metrics::ec_recovery_preloaded_bytes.Value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device().ClearFaults();
    if (c.fault) {
      StorageFault fault = *c.fault;
      // Set so that the fault outlasts the attempts of a single load; ClearFaults at the top of
      // the loop removes it before the next case.
      fault.count = -1;
      device().AddFault(fault);
    }
    CachedObject* object = Get(0, AccessPattern::Random, 0, 2 * kBs);
    ScopedLogCapture capture;
    int32_t status = 0;
    CachedObject::LoadToCache(object, 0, 2 * kBs, false, &status);
    EXPECT_EQ(status, c.status);
    const std::vector<std::string> lines = capture.lines();
    const bool warned = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("Unexpected posix error on read ") != std::string::npos;
    });
    // Of all the failures only an unexpected errno is worth a warning in the log. ENOENT also
    // arrives as an errno, but it is an expected outcome and stays quiet.
    EXPECT_EQ(warned, std::string(c.name) == "other errno");
    object->refcount()->Decrease();
    // Without this the later cases would find the blocks loaded by the first one, make no request
    // and never meet their faults.
    cache_->DropAllObjectsDiscardingData();
  }
  // Only the first case loads anything, so the total grows by its 8192 bytes and not by what the
  // failed loads asked for.
  EXPECT_EQ(cache_metrics::ec_recovery_preloaded_bytes.Value(), preloaded + 2 * kBs);
}

TEST_F(ObjectCacheTest, SnapshotsKeepABlocksBytesAndTheirMemoryIsGivenBack) {
  Open();
  const std::string file = WriteFirstObject(4 * kBs);
  CachedObject* object = Get(0, AccessPattern::Sequential);
  ASSERT_EQ(ReadBytes(object, 0, 4 * kBs), file);
  auto allocator = ObjectCacheAllocator::Get();
  const int64_t charged = allocator->current_cache_size();
  // The snapshot is a copy with memory of its own, charged as one block of 4096 bytes. It has to
  // be taken before the block is overwritten, as it keeps the bytes of that moment.
  object->CreateSnapshotOfBlock(1);
  EXPECT_EQ(allocator->current_cache_size(), charged + kBs);
  CachedObjectTestPeer::MakeBlockDirty(object, 1, 'S');
  EXPECT_EQ(std::string(object->GetSnapshotOrBlockLocked(1).get(), kBs), file.substr(kBs, kBs));
  EXPECT_EQ(std::string(object->GetBlockLocked(1).get(), kBs), std::string(kBs, 'S'));
  // Block 0 never had a snapshot, so the list may name such blocks. Once the snapshot of block 1
  // is gone, the lookup falls back to the current bytes, and the charge returns to its earlier
  // value.
  object->DropSnapshotsOfBlocks({0, 1});
  EXPECT_EQ(allocator->current_cache_size(), charged);
  EXPECT_EQ(std::string(object->GetSnapshotOrBlockLocked(1).get(), kBs), std::string(kBs, 'S'));
  object->refcount()->Decrease();
}

// ---------------------------------------------------------------------------
// Page-cache injection

TEST_F(ObjectCacheTest, APrefetchedFullObjectIsPushedIntoThePageCacheUnlessTheApplicationReadsIt) {
  testing_support::ScopedTunable injection("enable-experimental-pagecache-injection", "true");
  Open(StripeSettings{.object_size = 2 * kObject});
  const std::string file = Pattern(4 * kObject);
  stripe_->Write(0, 0, file.substr(0, 2 * kObject));
  stripe_->Write(1, 0, file.substr(2 * kObject));
  SetFileSize(4 * kObject);
  // The push goes on after LoadToCache returns and holds a use of the object meanwhile. This waits
  // up to 20000 steps of 1 ms until nothing is in flight and two uses are left, the cache's and
  // the test's. The assertions inside end only the lambda, not the test.
  auto settle = [](CachedObject* object) {
    for (int i = 0; i < 20000 && (object->operations_in_flight() > 0 || object->refcount()->GetReferences() > 2);
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(object->operations_in_flight(), 0);
    ASSERT_EQ(object->refcount()->GetReferences(), 2);
  };

  CachedObject* object = cache_->GetOrCreateObject(0, 0, 2 * kObject, {}, std::nullopt,
                                                   AccessPattern::Sequential);
  int32_t status = 0;
  CachedObject::LoadToCache(object, 0, 2 * kObject, false, &status);
  ASSERT_EQ(status, kLoadToCacheOk);
  {
    MutexLock lock(&injected_mutex_);
    while (injected_.empty()) injected_cv_.Wait(&lock);
    ASSERT_EQ(injected_.size(), 1u);
    EXPECT_EQ(injected_[0].object_no, 0);
    // The last 128 KiB stay out: the application is about to read them.
    EXPECT_EQ(injected_[0].range, Range(0, 2 * kObject - 128 * 1024));
    EXPECT_EQ(injected_[0].bytes, file.substr(0, 2 * kObject - 128 * 1024));
  }
  settle(object);
  object->refcount()->Decrease();

  // Object 1 was read by the application first: nothing is pushed.
  object = cache_->GetOrCreateObject(1, 0, 2 * kObject, {}, std::nullopt,
                                     AccessPattern::Sequential);
  ASSERT_EQ(ReadBytes(object, 0, 100), file.substr(2 * kObject, 100));
  CachedObject::LoadToCache(object, 0, 2 * kObject, false, &status);
  // Nothing can be concluded from an unchanged list while the load is still running, so the test
  // waits before it checks that the only entry is the one from object 0.
  settle(object);
  {
    MutexLock lock(&injected_mutex_);
    EXPECT_EQ(injected_.size(), 1u);
  }
  object->refcount()->Decrease();
}

// ---------------------------------------------------------------------------
// Uses, removal and memory of objects

TEST_F(ObjectCacheTest, TryRemoveLeavesTheUseCountAsItFoundItUnlessItRemoves) {
  MakeStandaloneCache();
  struct Case {
    const char* name;
    bool wait;
    bool holding_reference;
    int32_t uses;
    bool dirty;
    bool busy;
    bool removed;
  };
  // Removal succeeds when the uses are exactly the cache's own plus the caller's if it hands one
  // over, and the block is not dirty: 1 without holding_reference, 2 with it. One use more or a
  // dirty block makes it return false.
  const Case cases[] = {
      {"another user", false, false, 2, false, false, false},
      {"only the cache", false, false, 1, false, false, true},
      {"only the cache, dirty", false, false, 1, true, false, false},
      {"caller hands its use over", false, true, 2, false, false, true},
      {"caller and another user", false, true, 3, false, false, false},
      {"caller hands over, dirty", false, true, 2, true, false, false},
      {"waiting, only the cache", true, false, 1, false, false, true},
      {"busy mutex", false, false, 1, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CachedObject* object = Get(7, AccessPattern::Random, 0, kBs);
    if (c.dirty) CachedObjectTestPeer::MakeBlockDirty(object, 0, 'x');
    // The lookup added a use to the cache's own: set the count the case asks.
    while (object->refcount()->GetReferences() > c.uses) object->refcount()->Decrease();
    while (object->refcount()->GetReferences() < c.uses) object->refcount()->Increase();
    if (c.busy) {
      // The mutex is taken by this same thread, so the case must not wait, or the call would never
      // return. A busy mutex is reported by an exception and not by false, and the count must
      // still be untouched afterwards.
      CachedObjectTestPeer::LockObject(object);
      EXPECT_THROW(object->TryRemove({.wait = c.wait, .holding_reference = c.holding_reference}), MutexNotAcquiredException);
      CachedObjectTestPeer::UnlockObject(object);
      EXPECT_EQ(object->refcount()->GetReferences(), c.uses);
    } else {
      EXPECT_EQ(object->TryRemove({.wait = c.wait, .holding_reference = c.holding_reference}), c.removed);
      // A successful removal takes the count to 0, including the use the caller handed over. After
      // a refusal the caller still owns its use and has to give it back itself.
      EXPECT_EQ(object->refcount()->GetReferences(), c.removed ? 0 : c.uses);
    }
    // Give the cache its one use back (or none when removed) and drop it.
    if (c.removed) object->refcount()->Increase();
    while (object->refcount()->GetReferences() > 1) object->refcount()->Decrease();
    cache_->DropAllObjectsDiscardingData();
  }
}

// Follows three numbers per case: what the call says it charged, the length the object remembers,
// and the allocator's total. Charges are made in whole blocks, while the remembered length keeps
// the exact bytes.
TEST_F(ObjectCacheTest, MemoryIsChargedPerBlockAndGivenBackWhole) {
  MakeStandaloneCache();
  auto allocator = ObjectCacheAllocator::Get();
  const int64_t base = allocator->current_cache_size();
  struct Case {
    const char* name;
    AccessPattern pattern;
    std::function<void(CachedObject*)> before;
    std::function<int64_t(CachedObject*)> charge;
    int64_t charged;
    int64_t allocated_memory;
    int64_t usage;  // the allocator's, above the start
  };
  // 5000 bytes round up to two blocks, 8192, while allocated_memory stays 5000. Likewise 2 * 4096
  // + 1 bytes charge three blocks, 12288. A range that does not start at the object's beginning
  // leaves allocated_memory at 0, as its blocks are tracked one by one.
  const Case cases[] = {
      {"full object: always the whole object", AccessPattern::Sequential, nullptr,
       [](CachedObject* o) { return o->AllocateMemoryForRange(100, 10); }, kObject, kObject, kObject},
      {"full object: once", AccessPattern::Sequential, [](CachedObject* o) { o->AllocateMemoryForRange(0, 1); },
       [](CachedObject* o) { return o->AllocateMemoryForRange(0, kObject); }, 0, kObject, kObject},
      {"5000 bytes charge two blocks", AccessPattern::Random, nullptr,
       [](CachedObject* o) { return o->AllocateMemory(5000, false); }, 2 * kBs, 5000, 2 * kBs},
      {"a second charge charges nothing", AccessPattern::Random,
       [](CachedObject* o) { o->AllocateMemory(5000, false); },
       [](CachedObject* o) { return o->AllocateMemory(5000, false); }, 0, 5000, 2 * kBs},
      {"a reserved second charge is given back", AccessPattern::Random,
       [](CachedObject* o) {
         o->AllocateMemory(5000, false);
         // Stands for a caller that charged the allocator before it knew that the object already
         // had its memory. The second AllocateMemory then has to return this amount, or the total
         // would stay above 8192.
         ObjectCacheAllocator::Get()->Charge(5000);
       },
       [](CachedObject* o) { return o->AllocateMemory(5000, true); }, 0, 5000, 2 * kBs},
      // Blocks 3 and 5 are charged: block 5 is marked allocated and given
      // back with the object, so it must have been charged.
      {"blocks 3..5 with 4 charged", AccessPattern::Random,
       [](CachedObject* o) { o->AllocateMemoryForRange(4 * kBs, kBs); },
       [](CachedObject* o) { return o->AllocateMemoryForRange(3 * kBs, 3 * kBs); }, 2 * kBs, 0, 3 * kBs},
      {"blocks from the start", AccessPattern::Random, nullptr,
       [](CachedObject* o) { return o->AllocateMemoryForRange(0, 2 * kBs + 1); }, 3 * kBs, 2 * kBs + 1, 3 * kBs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CachedObject* object = nullptr;
    {
      // GetOrCreateUnmutexed expects the caller to hold the cache mutex. It creates the object
      // without charging memory, so the first charge of a case is the one the test makes.
      MutexLock lock(cache_->cache_mutex());
      object = cache_->GetOrCreateUnmutexed(3, {}, std::nullopt, c.pattern);
    }
    if (c.before) c.before(object);
    EXPECT_EQ(c.charge(object), c.charged);
    EXPECT_EQ(object->allocated_memory(), c.allocated_memory);
    EXPECT_EQ(allocator->current_cache_size() - base, c.usage);
    // Charged behind the cache's back here, so given back here.
    EXPECT_EQ(object->ReleaseMemory(), c.usage);
    object->refcount()->Decrease();
    cache_->DropAllObjectsDiscardingData();
    // Checked after the drop as well, since memory given back twice would push the total below its
    // start.
    EXPECT_EQ(allocator->current_cache_size(), base);
  }
}

// ---------------------------------------------------------------------------
// The object map

TEST_F(ObjectCacheTest, ALookupReturnsTheCachedObjectWithAUseAndKeepsItsLayout) {
  MakeStandaloneCache();
  auto allocator = ObjectCacheAllocator::Get();
  const int32_t active = allocator->number_of_active_caches();
  const int64_t mismatches = cache_metrics::full_object_instead_of_blocked.Value();
  // Held across all the lookups, as GetOrCreateUnmutexed does not take it. It is released before
  // the objects are dropped.
  MutexLock lock(cache_->cache_mutex());
  CachedObject* object = cache_->GetOrCreateUnmutexed(1, {}, std::nullopt, AccessPattern::Sequential);
  EXPECT_FALSE(object->IsCachedAsBlocks());
  // One use for the cache's map and one for the caller. Each further lookup adds one more, even
  // when it returns the same object, so every lookup needs its own Decrease.
  EXPECT_EQ(object->refcount()->GetReferences(), 2);
  EXPECT_EQ(allocator->number_of_active_caches(), active + 1);
  // An existing object keeps its layout whatever the new caller prefers, since its data is already
  // held in that form. The mismatch is only counted.
  EXPECT_EQ(cache_->GetOrCreateUnmutexed(1, {.prefer_blocks = true}, std::nullopt, AccessPattern::Sequential), object);
  EXPECT_EQ(object->refcount()->GetReferences(), 3);
  EXPECT_EQ(cache_metrics::full_object_instead_of_blocked.Value(), mismatches + 1);
  CachedObject* second = cache_->GetOrCreateUnmutexed(2, {}, std::nullopt, AccessPattern::Sequential);
  // A cache becomes active with its first object and stops being active when the last one is
  // dropped; a second object changes nothing.
  EXPECT_EQ(allocator->number_of_active_caches(), active + 1);
  EXPECT_EQ(cache_->number_of_objects(), 2);
  object->refcount()->Decrease();
  object->refcount()->Decrease();
  second->refcount()->Decrease();
  lock.unlock();
  cache_->DropAllObjectsDiscardingData();
  EXPECT_EQ(allocator->number_of_active_caches(), active);
  EXPECT_EQ(cache_->number_of_objects(), 0);
}

TEST_F(ObjectCacheTest, TheLayoutOfANewObjectFollowsTheSettingsAndThePattern) {
  struct Case {
    const char* name;
    std::optional<bool> enable_prefetching;
    bool force_block_level;
    bool prefer_blocks;
    AccessPattern pattern;
    bool blocks;
  };
  // Forced or preferred blocks win over the pattern. Otherwise Random gives blocks and Sequential
  // a full object, whatever the prefetching setting. Only Undecided depends on it: blocks when
  // prefetching is explicitly off, a full object when it is on or unset.
  const Case cases[] = {
      {"random", std::nullopt, false, false, AccessPattern::Random, true},
      {"undecided", std::nullopt, false, false, AccessPattern::Undecided, false},
      {"sequential", std::nullopt, false, false, AccessPattern::Sequential, false},
      {"prefer blocks", std::nullopt, false, true, AccessPattern::Sequential, true},
      {"forced blocks", std::nullopt, true, false, AccessPattern::Sequential, true},
      {"no prefetching, undecided", false, false, false, AccessPattern::Undecided, true},
      {"no prefetching, random", false, false, false, AccessPattern::Random, true},
      {"no prefetching, sequential", false, false, false, AccessPattern::Sequential, false},
      {"prefetching on, undecided", true, false, false, AccessPattern::Undecided, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeStandaloneCache(StripeSettings{.enable_prefetching = c.enable_prefetching});
    // Set after the cache is built, so the setting has to be read when the object is created. It
    // returns to its earlier value at the end of each round.
    testing_support::ScopedTunable force_blocks("force-block-level-caching", c.force_block_level ? "true" : "false");
    CachedObject* object = nullptr;
    {
      MutexLock lock(cache_->cache_mutex());
      object = cache_->GetOrCreateUnmutexed(0, {.prefer_blocks = c.prefer_blocks}, std::nullopt, c.pattern);
    }
    EXPECT_EQ(object->IsCachedAsBlocks(), c.blocks);
    object->refcount()->Decrease();
    cache_->DropAllObjectsDiscardingData();
  }
}

TEST_F(ObjectCacheTest, ALookupMovesADirtyObjectToTheTimeOfTheLookup) {
  MakeStandaloneCache();
  CachedObject* object = nullptr;
  {
    MutexLock lock(cache_->cache_mutex());
    object = cache_->GetOrCreateUnmutexed(4, {}, std::nullopt, AccessPattern::Random);
  }
  EXPECT_FALSE(cache_->IsInDirtyObjects(4));
  CachedObjectTestPeer::MakeBlockDirty(object, 0, 'd');
  const int64_t before = object->last_access_ns();
  {
    MutexLock lock(cache_->cache_mutex());
    // The lookup adds a use that is given back at once; only its effect on the access time matters
    // here. The object must still be found among the dirty ones afterwards, or its data might not
    // be written back.
    cache_->GetOrCreateUnmutexed(4, {}, std::nullopt, AccessPattern::Random)->refcount()->Decrease();
  }
  EXPECT_TRUE(cache_->IsInDirtyObjects(4));
  // Not a strict comparison, because two readings of the clock can be equal.
  EXPECT_GE(object->last_access_ns(), before);
  object->refcount()->Decrease();
  cache_->DropAllObjectsDiscardingData();
  EXPECT_FALSE(cache_->IsInDirtyObjects(4));
}

TEST_F(ObjectCacheTest, CreatingAnObjectNeedsACacheOwnedByASharedPointer) {
  MakeStandaloneCache();
  // Lives on the stack, so no shared pointer owns it and a request for one from inside the cache
  // throws. The exception must come before the object enters the map: an object left there would
  // end the process when this cache is destroyed.
  ObjectCacheIO unshared(nullptr, kFileId, kObject, kBs, 0, 0, false, config_.get(), nullptr, processor_.get(),
                         nullptr, nullptr, [](const FileSizeRecord&) {}, [] { return true; }, [](bool) {}, nullptr,
                         nullptr);
  MutexLock lock(unshared.cache_mutex());
  EXPECT_THROW(unshared.GetOrCreateUnmutexed(0, {}, std::nullopt, AccessPattern::Random),
               std::bad_weak_ptr);
  EXPECT_EQ(unshared.number_of_objects(), 0);
}

TEST_F(ObjectCacheTest, HealthStatusesConvertToTheirTextsAndBack) {
  // Checks both directions with the same pairs, so the two conversions cannot drift apart for
  // these four statuses.
  for (const auto& [status, text] : {std::pair{HealthStatus::OK, "OK"}, std::pair{HealthStatus::DEGRADED, "DEGRADED"},
                                     std::pair{HealthStatus::UNAVAILABLE, "UNAVAILABLE"},
                                     std::pair{HealthStatus::ERROR, "ERROR"}}) {
    EXPECT_EQ(HealthStatusToString(status), text);
    EXPECT_EQ(HealthStatusFromString(text), status);
  }
}

using ObjectCacheDeathTest = ObjectCacheTest;

TEST_F(ObjectCacheDeathTest, ACacheDestroyedWithObjectsLeftEndsTheProcess) {
  MakeStandaloneCache();
  // The statement runs in a child process, so the cache of the parent stays as it was and the
  // fixture's destructor still works. In the child the lookup's use is given back and the mutex
  // released before the reset, so the object left in the map is the only reason to stop.
  EXPECT_DEATH(
      {
        MutexLock lock(cache_->cache_mutex());
        cache_->GetOrCreateUnmutexed(9, {}, std::nullopt, AccessPattern::Random)->refcount()->Decrease();
        lock.unlock();
        cache_.reset();
      },
      "cache_.empty\\(\\)");
  // An unknown text ends the process instead of being mapped to some default status.
  EXPECT_DEATH(HealthStatusFromString("GOOD"), "No such status GOOD");
}

}  // namespace
}  // namespace velmora

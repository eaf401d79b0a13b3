#pragma once

// What the coded segment's tests share: a coded segment over the storage
// double (k data and m code stripes, stripe i alone on device i + 1), its EC
// state set from short specs, a size sink that counts the modification
// marks, a thread whose end is watched so that a test fails instead of
// hanging, test bytes and their expected stored form (the layout's data
// objects and an ISA-L encode of them), and the fixture of a coded 4+2 file
// over the metadata and storage doubles.

#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cache/file_size_sink.h"
#include "cache/object_cache_io.h"
#include "ec/ec_retry_wait.h"
#include "ec/ec_state_test_support.h"
#include "file/coded_segment.h"
#include "file/coding_row.h"
#include "file/coding_row_manager.h"
#include "file/file_size_updater.h"
#include "io/credentials_holder.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCHIGHLEVEL.stub.h"
#include "net/global_buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/rpc_channel.h"
#include "tests/cluster/metadata_service.h"
#include "tests/cluster/storage_service.h"
#include "tests/cluster/test_channel.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/segment_cluster.h"
#include "tests/support/watched_thread.h"
#include "threads/thread_pool_executor.h"
#include "time/global_time.h"

namespace velmora::testing_support {

// The m parity objects of k data objects of `object_size` bytes, by ISA-L
// directly (the Cauchy generator the coder promises).
inline std::vector<std::string> IsalParity(const std::vector<std::string>& data, int32_t m) {
  const int32_t k = static_cast<int32_t>(data.size());
  const size_t size = data[0].size();
  std::vector<uint8_t> matrix(static_cast<size_t>((k + m) * k));
  gf_gen_cauchy1_matrix(matrix.data(), k + m, k);
  std::vector<uint8_t> tables(static_cast<size_t>(k * m * 32));
  ec_init_tables(k, m, &matrix[static_cast<size_t>(k * k)], tables.data());
  std::vector<std::string> parity(static_cast<size_t>(m), std::string(size, '\0'));
  std::vector<uint8_t*> sources;
  std::vector<uint8_t*> outputs;
  for (const std::string& object : data) sources.push_back(reinterpret_cast<uint8_t*>(const_cast<char*>(object.data())));
  for (std::string& object : parity) outputs.push_back(reinterpret_cast<uint8_t*>(object.data()));
  ec_encode_data(static_cast<int>(size), k, m, tables.data(), sources.data(), outputs.data());
  return parity;
}

// Bytes that differ per position and seed.
inline std::string SegmentPattern(int64_t size, int seed) {
  std::string bytes(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) {
    bytes[static_cast<size_t>(i)] = static_cast<char>((i * 31 + seed * 47 + i / 4091) & 0xff);
  }
  return bytes;
}

// The geometry of a coded file: k data and m code stripes, objects of
// `object` bytes in blocks of `block` bytes.
struct CodedGeometry {
  int32_t k = 4;
  int32_t m = 2;
  int64_t object = 64 * 1024;
  int32_t block = 4096;
  bool block_level = true;
  int64_t row() const { return k * object; }
  int32_t stripes() const { return k + m; }
};

// The k data objects of coding row `row` as the striping places `data`
// (segment bytes from 0): chunks of a block with block-level striping,
// of an object otherwise.
inline std::vector<std::string> LayoutObjects(const std::string& data, int64_t row, const CodedGeometry& g = {}) {
  std::vector<std::string> objects(static_cast<size_t>(g.k), std::string(static_cast<size_t>(g.object), '\0'));
  const int64_t chunk = g.block_level ? g.block : g.object;
  const int64_t row_start = row * g.row();
  const int64_t row_end = std::min<int64_t>(row_start + g.row(), static_cast<int64_t>(data.size()));
  for (int64_t a = row_start; a < row_end; a += chunk) {
    const int64_t q = a / chunk;
    const int64_t length = std::min<int64_t>(chunk, row_end - a);
    objects[static_cast<size_t>(q % g.k)].replace(static_cast<size_t>((q / g.k) * chunk - row * g.object),
                                                  static_cast<size_t>(length), data, static_cast<size_t>(a),
                                                  static_cast<size_t>(length));
  }
  return objects;
}

// The sleeper of the EC waits replaced for a scope: nothing sleeps, and
// the seconds asked for are kept.  Not nested.
class ScopedEcSleeps {
 public:
  ScopedEcSleeps() {
    Current() = this;
    previous_ = SetEcSleepFunction(&Record);
  }
  ~ScopedEcSleeps() {
    SetEcSleepFunction(previous_);
    Current() = nullptr;
  }
  ScopedEcSleeps(const ScopedEcSleeps&) = delete;
  ScopedEcSleeps& operator=(const ScopedEcSleeps&) = delete;

  std::vector<int64_t> seconds() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seconds_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    seconds_.clear();
  }
  // Called before each recorded sleep returns (a test's sync point).
  void set_on_sleep(std::function<void()> on_sleep) { on_sleep_ = std::move(on_sleep); }

 private:
  static ScopedEcSleeps*& Current() {
    static ScopedEcSleeps* current = nullptr;
    return current;
  }
  static void Record(int64_t seconds) {
    ScopedEcSleeps* self = Current();
    if (self == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->seconds_.push_back(seconds);
    }
    if (self->on_sleep_) self->on_sleep_();
  }

  EcSleepFunction previous_ = nullptr;
  std::mutex mutex_;
  std::vector<int64_t> seconds_;
  std::function<void()> on_sleep_;
};

// Counts the modification marks a segment hands up.
class CountingFileSizeSink : public FileSizeSink {
 public:
  bool NotifyFileSizeChanged() override {
    marks_.fetch_add(1);
    return false;
  }
  void HandleNewFileSizeRecord(const FileSizeRecord&) override { records_.fetch_add(1); }
  int marks() const { return marks_.load(); }
  // Size records handed up.
  int records() const { return records_.load(); }

 private:
  std::atomic<int> marks_{0};
  std::atomic<int> records_{0};
};

struct CodedSegmentSettings {
  int32_t data_stripes = 4;
  int32_t code_stripes = 2;
  int32_t block_size = 4096;
  // The segment's size updater (none when null) and its query of the
  // metadata service's size.
  FileSizeUpdater* file_size_updater = nullptr;
  CodedSegment::FileSizeRetriever file_size_retriever;
  // False when the test installs the global buffer pool itself.
  bool own_buffer_pool = true;
  int64_t object_size = 64 * 1024;
  int64_t rows = 8;
  bool block_level = true;
  int64_t max_open_rows = 5;
  bool writeable = true;
  std::string file_id = "vol:ec";
  // Workers of the row encode pool the segment's rows use.
  int32_t encoder_threads = 2;
  // The file is encrypted (the cluster's test key).
  bool encrypted = false;
  // Reads check the blocks' CRCs.
  bool verify_crc = false;
  // Storage calls time out after this many seconds (0: the test channel's).
  int32_t request_timeout_s = 0;
  // The file's IO policy.
  pbrpc::IoPolicy io_policy;
};

// A coded segment over the double, with its write-backs on a pool of two.
// The segment's caches are dropped before it goes.
class CodedSegmentCluster {
 public:
  explicit CodedSegmentCluster(const CodedSegmentSettings& settings = {})
      : settings_(settings), cluster_(WithOwnPool(ClusterSettings(settings), settings.own_buffer_pool)) {
    // The capabilities were made for the client's global time; the devices
    // judge them by the same time, which an earlier test of the process may
    // have moved away from the wall clock.
    for (int32_t i = 0; i < total_stripes(); ++i) cluster_.StripeDevice(i).SetNowMs(GetGlobalTimeMs());
    MakeSegment();
  }
  ~CodedSegmentCluster() {
    segment_->DropCaches();
    segment_.reset();
  }

  // Closes the segment (its caches dropped, its lease released) and opens
  // a new one over the same stripes, which knows nothing of the old one's
  // rows and caches.  No lease reference of the old segment may be left.
  void Reopen() {
    segment_->DropCaches();
    segment_.reset();
    MakeSegment();
  }
  CodedSegmentCluster(const CodedSegmentCluster&) = delete;
  CodedSegmentCluster& operator=(const CodedSegmentCluster&) = delete;

  static SegmentClusterSettings ClusterSettings(const CodedSegmentSettings& settings) {
    SegmentClusterSettings cluster;
    cluster.file_id = settings.file_id;
    cluster.block_size = settings.block_size;
    cluster.object_size = settings.object_size;
    cluster.stripes = settings.data_stripes;
    cluster.code_stripes = settings.code_stripes;
    cluster.devices.clear();
    for (int32_t i = 0; i < settings.data_stripes + settings.code_stripes; ++i) cluster.devices.push_back(i + 1);
    cluster.device_per_stripe = true;
    cluster.block_level = settings.block_level;
    cluster.segment_length = settings.rows * settings.data_stripes * settings.object_size;
    cluster.own_buffer_pool = true;
    cluster.encrypted = settings.encrypted;
    cluster.verify_crc = settings.verify_crc;
    cluster.io_policy = settings.io_policy;
    cluster.request_timeout_s = settings.request_timeout_s;
    return cluster;
  }

  static SegmentClusterSettings WithOwnPool(SegmentClusterSettings cluster, bool own_buffer_pool) {
    cluster.own_buffer_pool = own_buffer_pool;
    return cluster;
  }

  int64_t segment_length() const { return settings_.rows * settings_.data_stripes * settings_.object_size; }
  int32_t total_stripes() const { return settings_.data_stripes + settings_.code_stripes; }
  CodedSegment& segment() { return *segment_; }
  // Another client's segment over the same stripes, with its own lease
  // holder (and lock owner) and caches; its caches go before it does.
  std::unique_ptr<CodedSegment> MakeOtherSegment() { return NewSegment("other-client"); }
  CodingRowManager& rows() { return segment_->coding_row_manager(); }
  SegmentCluster& cluster() { return cluster_; }
  CountingFileSizeSink& sink() { return sink_; }

  // The EC state as if the stripes had answered `specs`.
  void SetState(const std::vector<StripeSpec>& specs) {
    auto states = MakeStripeStates(specs);
    segment_->ec_state_holder().Update(&states);
  }
  // Every stripe HEALTHY at commit 1 with one object commit id per row.
  void SetHealthy() {
    std::vector<StripeSpec> specs;
    for (int32_t i = 0; i < total_stripes(); ++i) {
      specs.push_back(Healthy(1, std::vector<int64_t>(static_cast<size_t>(settings_.rows), 1)));
    }
    SetState(specs);
  }

  // The stripes' caches know their files as empty (what the size retrieval
  // does at open).
  void InitializeStripeSizes() {
    for (int32_t stripe = 0; stripe < total_stripes(); ++stripe) segment_->stripe_cache(stripe)->ResetLocalFileSize();
  }

  CodingRowRequest Request(int64_t row) const {
    return {.object_no = row, .lock_owner_id = segment_->ec_lease_holder().lock_owner_id()};
  }

  // The segment's lease, taken in one round (the stripes' EC states come
  // with it); held until the reference goes.
  // With `adopt_sizes`, the stripes' caches take the sizes the lease's
  // answers carry (what the open of a stored file does).
  EcLeaseReference AcquireLease(bool adopt_sizes = false) {
    EcLeaseHolder::FileSizes sizes(static_cast<size_t>(total_stripes()));
    EcLeaseReference lease = segment_->ec_lease_holder().TryAcquireFastLease(true, &sizes);
    if (adopt_sizes) {
      for (int32_t stripe = 0; stripe < total_stripes(); ++stripe) {
        ObjectCacheIO* cache = segment_->stripe_cache(stripe);
        cache->ResetLocalFileSize();
        if (sizes[static_cast<size_t>(stripe)].has_value()) {
          cache->UpdateFileSizeFromWriteResponse(*sizes[static_cast<size_t>(stripe)]);
        }
      }
    }
    return lease;
  }
  // From now on the double refuses erasure-coding changes without the
  // lease.
  void RequireLease() { cluster_.store().SetEcLeaseRequired(true); }
  // The stored bytes of `stripe`'s object `row`.
  std::string StoredObject(int32_t stripe, int64_t row) {
    return cluster_.store().ReadBytes(cluster_.StripeFileId(stripe), row * settings_.object_size,
                                      settings_.object_size);
  }

 private:
  void MakeSegment() { segment_ = NewSegment("test-client"); }
  std::unique_ptr<CodedSegment> NewSegment(const std::string& client) {
    // Read by the constructor only.
    std::optional<ScopedTunable> object_level;
    if (!settings_.block_level) object_level.emplace("object_level_ec", "true");
    auto segment = std::make_unique<CodedSegment>(
        client, cluster_.base_file_factory(), settings_.file_size_updater, settings_.file_id, 0, segment_length(),
        settings_.object_size, settings_.block_size, 1, settings_.max_open_rows, 1, cluster_.distribution(),
        settings_.writeable, nullptr, 2, CodedSegment::SegmentObjectCallback(), settings_.file_size_retriever);
    segment->file_size_sink(&sink_);
    return segment;
  }

  const CodedSegmentSettings settings_;
  // A lease round gives up once its last stripes answer later than the
  // estimated round trip after the first grant, and the one-attempt test
  // channels fail the call with that round.  Answers from the doubles on
  // loopback are quick, but on a loaded machine a sanitized client and its
  // doubles can take longer than the real default: the window is widened
  // to half the calls' time-out, so that a slow round still completes
  // while a refused or faulted stripe (answered at once) still counts.
  ScopedTunable lease_round_window_{"ec.estimated_ec_state_round_trip_time_ms", "10000"};
  ThreadPoolExecutor writeback_pool_{"ec_test_writeback", 2};
  CodingRowManager::ScopedWritebackExecutor writeback_executor_{&writeback_pool_};
  ThreadPoolExecutor row_stripe_pool_{"ec_test_rowstr", 4};
  ThreadPoolExecutor row_encoder_pool_{"ec_test_encode", settings_.encoder_threads};
  CodingRow::ScopedExecutors row_executors_{&row_stripe_pool_, &row_encoder_pool_};
  ThreadPoolExecutor ec_stripes_pool_{"ec_test_stripes", 4};
  ThreadPoolExecutor ec_async_pool_{"ec_test_async", 2};
  CodedSegment::ScopedExecutors ec_executors_{&ec_stripes_pool_, &ec_async_pool_};
  SegmentCluster cluster_;
  CountingFileSizeSink sink_;
  std::unique_ptr<CodedSegment> segment_;
};

// The stored objects of row `row` are the layout's data of `data` or the
// ISA-L parity of it (stored objects compared up to the object size,
// missing bytes as zeros).
inline void ExpectStoredRowAsEncoded(CodedSegmentCluster& coded, const std::string& data, int64_t row,
                                     const CodedGeometry& g = {}) {
  const std::vector<std::string> objects = LayoutObjects(data, row, g);
  const std::vector<std::string> parity = IsalParity(objects, g.m);
  for (int32_t stripe = 0; stripe < g.stripes(); ++stripe) {
    std::string stored = coded.StoredObject(stripe, row);
    stored.resize(static_cast<size_t>(g.object), '\0');
    const std::string& expected =
        stripe < g.k ? objects[static_cast<size_t>(stripe)] : parity[static_cast<size_t>(stripe - g.k)];
    EXPECT_TRUE(stored == expected) << "row " << row << " stripe " << stripe;
  }
}
// The same for every row `data` reaches.
inline void ExpectStoredAsEncoded(CodedSegmentCluster& coded, const std::string& data, const CodedGeometry& g = {}) {
  const int64_t rows = (static_cast<int64_t>(data.size()) + g.row() - 1) / g.row();
  for (int64_t row = 0; row < rows; ++row) ExpectStoredRowAsEncoded(coded, data, row, g);
}

// A coded file over the doubles, written as a new file: the segment's size
// updater reports to the metadata double, and the segment's query of the
// metadata service's size answers `metadata_size_` at epoch 0.  The EC waits
// do not sleep (`sleeps_` keeps them).
class CodedFileTest : public ::testing::Test {
 protected:
  explicit CodedFileTest(int64_t file_id, int64_t metadata_file_size = 0) : file_id_(file_id) {
    testcluster::MetadataFile file = testcluster::MetadataFile::Striped(file_id, {1, 2});
    file.size = metadata_file_size;
    file.truncate_epoch = 0;
    mds_.SetFile(file);
    channels_.Add(mds_.target(), mds_.endpoint());
    stub_ = std::make_unique<pbrpc::MRCService>(channels_.CreateChannel({mds_.target()}));
    holder_.UpdateFromOpenResponse(mds_.OpenResponse(file_id));
    updater_ = std::make_shared<FileSizeUpdater>(stub_.get(),
                                                 [](file_id_t, const pbrpc::OSDWriteResponse&, int64_t) {});
    updater_->SetCredentialsUpdater(&holder_);
    // The open's size: the baseline later records are compared with.
    FileSizeRecord opened;
    opened.set_logical_size_in_bytes(0);
    opened.set_truncate_epoch(0);
    updater_->RecordFileSize(opened, 0);
  }
  ~CodedFileTest() override {
    coded_.reset();
    updater_.reset();
    holder_.StopRenewals();
  }

  // The settings of a segment that reports to the doubles.
  CodedSegmentSettings Settings(CodedSegmentSettings settings = {}) {
    settings.file_size_updater = updater_.get();
    settings.own_buffer_pool = false;
    settings.file_size_retriever = [this](pbrpc::OSDWriteResponse* size) {
      size->set_size_in_bytes(metadata_size_.load());
      size->set_truncate_epoch(metadata_epoch_.load());
    };
    return settings;
  }
  // A new file's segment (made once more when the test asks).
  void MakeNewFile(const CodedSegmentSettings& settings) {
    coded_.reset();
    coded_.emplace(Settings(settings));
    segment().SetFileHasJustBeenCreated();
  }

  CodedSegment& segment() { return coded_->segment(); }
  EcStateHolder& state() { return segment().ec_state_holder(); }
  testcluster::StorageDevice& device(int32_t stripe) { return coded_->cluster().StripeDevice(stripe); }
  testcluster::StorageStore& store() { return coded_->cluster().store(); }
  std::string StripeFile(int32_t stripe) { return coded_->cluster().StripeFileId(stripe); }

  int Requests(int32_t stripe, uint32_t proc) {
    int count = 0;
    for (const auto& recorded : device(stripe).requests()) count += recorded.proc_id == proc ? 1 : 0;
    return count;
  }
  int AllRequests(uint32_t proc) {
    int count = 0;
    for (int32_t stripe = 0; stripe < coded_->total_stripes(); ++stripe) count += Requests(stripe, proc);
    return count;
  }
  void ClearRequests() {
    for (int32_t stripe = 0; stripe < coded_->total_stripes(); ++stripe) device(stripe).ClearRequests();
  }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kHeapAllocator};
  const int64_t file_id_;
  testcluster::MetadataService mds_{"5be1c0de-volume"};
  testcluster::TestChannel channels_;
  std::unique_ptr<pbrpc::MRCService> stub_;
  CredentialsHolder holder_{[](const pbrpc::FileAccessCapability&) {}};
  std::shared_ptr<FileSizeUpdater> updater_;
  std::atomic<int64_t> metadata_size_{0};
  std::atomic<int64_t> metadata_epoch_{0};
  ScopedEcSleeps sleeps_;
  std::optional<CodedSegmentCluster> coded_;
};

}  // namespace velmora::testing_support

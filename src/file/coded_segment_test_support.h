#pragma once

// What the coded segment's tests share: a coded segment over the storage
// double (k data and m code stripes, stripe i alone on device i + 1), its EC
// state set from short specs, a size sink that counts the modification
// marks, and a thread whose end is watched so that a test fails instead of
// hanging.

#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cache/file_size_sink.h"
#include "cache/object_cache_io.h"
#include "ec/ec_state_test_support.h"
#include "file/coded_segment.h"
#include "file/coding_row.h"
#include "file/coding_row_manager.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/segment_cluster.h"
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

// A thread running `body`; Join waits at most `limit` and ends the process
// with a failure when the body has not returned by then (a hang).
class WatchedThread {
 public:
  explicit WatchedThread(std::function<void()> body) {
    std::packaged_task<void()> task(std::move(body));
    done_ = task.get_future();
    thread_ = std::thread(std::move(task));
  }
  ~WatchedThread() {
    if (thread_.joinable()) Join();
  }
  WatchedThread(const WatchedThread&) = delete;
  WatchedThread& operator=(const WatchedThread&) = delete;

  // Whether the body returned (or threw) already.
  bool finished() const { return done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  // Rethrows what the body threw.
  void Join(std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (done_.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "watched thread still running after " << limit.count() << " s";
      std::fflush(nullptr);
      std::_Exit(1);
    }
    thread_.join();
    done_.get();
  }

 private:
  std::future<void> done_;
  std::thread thread_;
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
  void MakeSegment() {
    // Read by the constructor only.
    std::optional<ScopedTunable> object_level;
    if (!settings_.block_level) object_level.emplace("object_level_ec", "true");
    segment_ = std::make_unique<CodedSegment>(
        "test-client", cluster_.base_file_factory(), settings_.file_size_updater, settings_.file_id, 0, segment_length(),
        settings_.object_size, settings_.block_size, 1, settings_.max_open_rows, 1, cluster_.distribution(),
        settings_.writeable, nullptr, 2, CodedSegment::SegmentObjectCallback(), settings_.file_size_retriever);
    segment_->file_size_sink(&sink_);
  }

  const CodedSegmentSettings settings_;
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

}  // namespace velmora::testing_support

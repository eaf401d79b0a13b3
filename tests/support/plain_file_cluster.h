#pragma once

// Plain files over the test cluster, for the file layer's tests and
// benchmarks, built as the client builds them: the metadata double and the
// storage double's devices on loopback, the client's own channels (one
// attempt per call), one metadata stub and one storage client factory
// (PlainFileCluster); and per open file the companions its open-file state
// keeps, a credentials holder fed the open response, a file-size updater,
// an advisory lock manager and a delete limiter, with the plain file that
// CreatePlainFile builds from them (TestPlainFile).
//
// Files are made in the metadata double (metadata().SetFile, for example
// with MetadataFile::Striped over the cluster's devices); their stripes'
// storage files are named after the global file id, so the storage double
// holds what the plain file writes and answers what a test put there
// (storage().store()).
//
// The devices take the global time at construction as their now: a test
// that moves a fake clock far sets it again (storage().device(id).SetNowMs).
// A ScopedGlobalBufferPool must be active for the cluster's whole life.
// Not thread-safe itself; what it hands out is as thread-safe as the classes
// say.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "file/advisory_lock_manager.h"
#include "file/file_io.h"
#include "file/file_io_factory.h"
#include "file/file_size_updater.h"
#include "file/plain_file.h"
#include "io/base_file.h"
#include "io/credentials_holder.h"
#include "io/delete_file_limiter.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCHIGHLEVEL.stub.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "rpc/rpc_channel.h"
#include "tests/cluster/metadata_service.h"
#include "tests/cluster/storage_service.h"
#include "tests/cluster/stripe_fixture.h"
#include "tests/cluster/test_channel.h"
#include "time/global_time.h"

namespace velmora::testing_support {

// A layout segment [start, start + length) of one stripe replicated on
// `devices`, replica set version 1.
inline pbrpc::Segment ReplicatedLayoutSegment(int64_t start, int64_t length,
                                              const std::vector<int64_t>& devices = {1, 2, 3}) {
  pbrpc::Segment segment;
  segment.set_start_offset(start);
  segment.set_length(length);
  pbrpc::ReplicaSet* stripe = segment.add_stripe();
  stripe->set_version(1);
  for (const int64_t device : devices) stripe->add_device_id(device);
  return segment;
}

struct PlainFileClusterSettings {
  std::vector<int64_t> devices = {1, 2, 3};
  std::string volume_uuid = "0c3d9a52-volume";
};

class PlainFileCluster {
 public:
  using Settings = PlainFileClusterSettings;

  explicit PlainFileCluster(Settings settings = Settings())
      : settings_(std::move(settings)),
        storage_(testcluster::StorageCluster::Options{.device_ids = settings_.devices}),
        metadata_(settings_.volume_uuid),
        channels_(
            testcluster::TestChannelOptions{.names = testcluster::StorageDeviceNames(storage_)}),
        clients_(channels_.factory()) {
    channels_.Add(metadata_.target(), metadata_.endpoint());
    mrc_ = std::make_unique<pbrpc::MRCService>(channels_.CreateChannel({metadata_.target()}));
    // The devices judge capabilities and locks by the global time the
    // metadata double signs them with (a fake clock's, or one an earlier
    // test's time sync set), not by the wall clock.
    for (const int64_t id : settings_.devices) storage_.device(id).SetNowMs(GetGlobalTimeMs());
  }
  PlainFileCluster(const PlainFileCluster&) = delete;
  PlainFileCluster& operator=(const PlainFileCluster&) = delete;

  const Settings& settings() const { return settings_; }
  testcluster::StorageCluster& storage() { return storage_; }
  testcluster::StorageStore& store() { return storage_.store(); }
  testcluster::MetadataService& metadata() { return metadata_; }
  testcluster::TestChannel& channels() { return channels_; }
  pbrpc::MRCService* mrc() const { return mrc_.get(); }
  OsdClientFactory& clients() { return clients_; }

  std::string GlobalFileId(int64_t file_id) const { return metadata_.GlobalFileId(file_id); }
  // The storage file of a stripe, as the segments name it.
  std::string StripeFileId(int64_t file_id, int64_t segment_start, int32_t stripe) const {
    return GlobalFileId(file_id) + "#" + std::to_string(segment_start) + "," +
           std::to_string(stripe);
  }
  // A replicated file on every device of the cluster: one segment of
  // `stripes` stripes, the double's default format.
  testcluster::MetadataFile ReplicatedFile(int64_t file_id, int32_t stripes = 1) const {
    return testcluster::MetadataFile::Striped(file_id, settings_.devices, stripes);
  }
  // A replicated file of segments of the given lengths, one after the
  // other from offset 0, one stripe each.
  testcluster::MetadataFile SegmentedFile(int64_t file_id, const std::vector<int64_t>& lengths) const {
    testcluster::MetadataFile file = ReplicatedFile(file_id);
    file.layout.clear_segment();
    int64_t start = 0;
    for (const int64_t length : lengths) {
      *file.layout.add_segment() = ReplicatedLayoutSegment(start, length, settings_.devices);
      start += length;
    }
    return file;
  }
  // An erasure-coded (REED_SOLOMON) file of segments of the given lengths
  // (multiples of data stripes x the double's 128 KiB objects), each with
  // `data` + `code` stripes on every device.  Opens only while scripted
  // segments stand in for coded ones (tests/support/scripted_segment.h).
  testcluster::MetadataFile CodedFile(int64_t file_id, int32_t data, int32_t code,
                                      const std::vector<int64_t>& lengths) const {
    testcluster::MetadataFile file = SegmentedFile(file_id, lengths);
    file.distribution.set_coding_method(pbrpc::DistributionSchema::REED_SOLOMON);
    file.distribution.set_striping_method(pbrpc::DistributionSchema::OBJECT_LEVEL);
    file.distribution.set_data_stripe_count(data);
    file.distribution.set_code_stripe_count(code);
    for (pbrpc::Segment& segment : *file.layout.mutable_segment()) {
      for (int32_t i = 1; i < data + code; ++i) *segment.add_stripe() = segment.stripe(0);
    }
    return file;
  }

 private:
  const Settings settings_;
  testcluster::StorageCluster storage_;
  testcluster::MetadataService metadata_;
  testcluster::TestChannel channels_;
  OsdClientFactory clients_;
  std::unique_ptr<pbrpc::MRCService> mrc_;
};

struct TestPlainFileOptions {
  bool direct_io_requested = false;
  FileSizeValidationMode size_validation_mode = FileSizeValidationMode::kCheckWithMetadataService;
  bool no_data_access = false;
  // The file has an advisory lock manager (client UUID "c1").
  bool lock_manager = true;
  std::function<void(const char*, Range)> pagecache_store_cb;
  // Makes the file's size updater (a test's own, say, that records what it
  // is asked); empty: a FileSizeUpdater over the metadata stub.
  std::function<std::shared_ptr<FileSizeUpdater>(pbrpc::MRCService*)> make_updater;
};

// One open file's companions and its plain file.  Build() runs
// CreatePlainFile with the response the holder was fed; Open() opens it.
// The file is destroyed before its companions.
class TestPlainFile {
 public:
  TestPlainFile(PlainFileCluster* cluster, pbrpc::openResponse open_response,
                TestPlainFileOptions options = {})
      : open_response_(std::move(open_response)),
        options_(std::move(options)),
        holder_([](const pbrpc::FileAccessCapability&) {}),
        updater_(options_.make_updater
                     ? options_.make_updater(cluster->mrc())
                     : std::make_shared<FileSizeUpdater>(
                           cluster->mrc(), [](file_id_t, const pbrpc::OSDWriteResponse&, int64_t) {})),
        locks_("c1",
               open_response_.file_storage_descriptor().access_capability().global_file_id()) {
    holder_.UpdateFromOpenResponse(open_response_);
    updater_->SetCredentialsUpdater(&holder_);
    context_.mrc_service = cluster->mrc();
    context_.osd_client_factory = &cluster->clients();
    context_.credentials = &holder_;
    context_.file_size_updater = updater_.get();
    context_.lock_manager = options_.lock_manager ? &locks_ : nullptr;
    context_.delete_limiter = &limiter_;
    context_.no_data_access = options_.no_data_access;
  }
  // As the open-file state closes a file: the locks first, while the
  // storage stub that holds them lives.
  ~TestPlainFile() {
    locks_.StopAndReleaseAllLocks();
    if (file_ != nullptr) file_->DropCachesAndKeys();
    file_.reset();
    holder_.StopRenewals();
  }
  TestPlainFile(const TestPlainFile&) = delete;
  TestPlainFile& operator=(const TestPlainFile&) = delete;

  // CreatePlainFile; what it throws passes on.
  PlainFile& Build() {
    file_ = CreatePlainFile(context_, open_response_, options_.direct_io_requested,
                            options_.size_validation_mode, options_.pagecache_store_cb);
    return *file_;
  }
  // Build, then Open with `flags`; what either throws passes on.
  PlainFile& Open(int32_t flags = pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY, bool may_retry_open = false,
                  std::shared_ptr<OpenFileInfo> open_file_info = nullptr) {
    Build();
    file_->Open(flags, open_response_, may_retry_open, open_file_info, false, {});
    return *file_;
  }

  PlainFile& file() { return *file_; }
  bool built() const { return file_ != nullptr; }
  pbrpc::openResponse& open_response() { return open_response_; }
  CredentialsHolder& holder() { return holder_; }
  FileSizeUpdater& updater() { return *updater_; }
  AdvisoryLockManager& locks() { return locks_; }
  const FileIOFactoryContext& context() const { return context_; }

 private:
  pbrpc::openResponse open_response_;
  const TestPlainFileOptions options_;
  CredentialsHolder holder_;
  std::shared_ptr<FileSizeUpdater> updater_;
  AdvisoryLockManager locks_;
  DeleteFileLimiter limiter_;
  FileIOFactoryContext context_;
  std::unique_ptr<PlainFile> file_;
};

// Puts `file` into the cluster's metadata double and prepares the
// companions of its open (its open response as the double answers it now).
inline std::unique_ptr<TestPlainFile> PrepareFile(PlainFileCluster* cluster,
                                                  const testcluster::MetadataFile& file,
                                                  TestPlainFileOptions options = {}) {
  cluster->metadata().SetFile(file);
  return std::make_unique<TestPlainFile>(cluster, cluster->metadata().OpenResponse(file.file_id),
                                         std::move(options));
}

}  // namespace velmora::testing_support

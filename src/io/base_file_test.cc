/*
 * Runs base files against a small cluster of test storage devices and checks three sides: what the
 * devices received, what the caller got back and what the credentials holder was asked for. The
 * fixture puts a capability and a layout into the holder, and the factory takes the stripe's
 * replica set from there when it creates a file. A request sent through the file's stub is
 * completed from the holder's current state before it reaches a device, and an error answer
 * travels back through the channel to the holder. Tests steer this path by changing the holder,
 * the devices' clocks, the stored versions or the injected faults between requests. The later
 * tests put object caches on top and move data through them, plain and encrypted.
 */
#include "io/base_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/block_crypto.h"
#include "base/exceptions.h"
#include "cache/cache_configuration.h"
#include "cache/file_size_sink.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.stub.h"
#include "io/credentials_holder.h"
#include "io/read_result.h"
#include "io/segment_key_source.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "metrics/histogram_metric.h"
#include "net/buffer_pool.h"
#include "net/global_buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_control.h"
#include "tests/cluster/test_channel.h"
#include "tests/cluster/storage_service.h"
#include "tests/cluster/stripe_fixture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/wait_until.h"
#include "time/global_time.h"

namespace velmora {
namespace {

using testcluster::TestChannel;
using testcluster::StorageCluster;
using testcluster::StorageFault;
using testcluster::StorageProc;

// Must be the id that requests carry, because tests also use it to look up the file in the
// cluster's store and to set its replica-set version there.
constexpr char kBaseFileId[] = "vol:42#0,0";

// Lets a cache be built with no real consumer of file sizes. Size records passed to it are
// dropped, so a test that needs a size asks storage for it.
class NullSizeSink : public FileSizeSink {
 public:
  bool NotifyFileSizeChanged() override { return false; }
  void HandleNewFileSizeRecord(const FileSizeRecord&) override {}
};

// The file's keys: one 32-byte XTS key for every segment, counting asks.
class CountingKeyManager : public SegmentKeySource {
 public:
  // Notes the segment offset before making the cipher. The key does not depend on the offset, so a
  // writer and a later reader get matching ciphers. XTS takes a double-length key, which is why 16
  // 'a' and 16 'b' bytes are joined for AES-128.
  std::unique_ptr<OpenSslAesCrypt> CreateCrypt(int64_t segment_start_offset) override {
    asked_for.push_back(segment_start_offset);
    return std::make_unique<OpenSslAesCrypt>(std::string(16, 'a') + std::string(16, 'b'), pbrpc::AES_XTS_128);
  }
  // Offsets in the order they were asked for, duplicates included. There is no lock, so caches
  // that use this source must be created from one thread at a time.
  std::vector<int64_t> asked_for;
};

// Member order matters: `channels_` is built from the names in `cluster_`, `clients_` from the
// factory of `channels_`, and the callback of `holder_` uses `renewals_asked_`. C++ initialises
// members in declaration order and destroys them in reverse. Files are locals of the test bodies,
// so they are gone before the fixture's members are.
class BaseFileTest : public ::testing::Test {
 protected:
  BaseFileTest()
      : cluster_(StorageCluster::Options{.device_ids = {1, 2, 3}}),
        channels_({.names = testcluster::StorageDeviceNames(cluster_)}),
        clients_(channels_.factory()),
        holder_([this](const pbrpc::FileAccessCapability&) { renewals_asked_.fetch_add(1); }) {
    // The format has to be complete before the factory is made, since the factory keeps its own
    // copy. Changing `format_` afterwards does not reach files made by `factory_`.
    format_.set_block_size_bytes(4096);
    format_.set_object_size_bytes(128 * 1024);
    format_.set_crc_method(pbrpc::OnDiskFormat::CRC_32_ISCSI);
    format_.set_persistent_format(pbrpc::V1_METADATA_FILE);
    config_ = std::make_unique<CacheConfiguration>(pbrpc::IoPolicy(), false, 0, false);
    config_->SetOnDiskFormat(format_);
    // The holder needs a layout before the first Create, which reads the stripe's replica set from
    // it. The starting state is layout version 5 and replica set version 3 on devices 1 and 2,
    // with device 3 left as a spare to move to.
    holder_.UpdateFromOpenResponse(OpenResponse(Capability(pbrpc::FileAccessCapability::READ_WRITE), Layout(5, 3, {1, 2})));
    factory_ = std::make_unique<BaseFileFactory>(format_, config_.get(), &clients_, &holder_, &keys_);
  }
  // A destructor's body runs before the members are destroyed, so renewals are stopped while the
  // counter, the channels and the cluster they may touch still exist.
  ~BaseFileTest() override { holder_.StopRenewals(); }

  // Expires one hour (3'600'000 ms) after the call by global time. A test that wants it rejected
  // has to move the devices' clocks further than that. The layout version is fixed at 5, so a test
  // that installs a later layout may have to set it again.
  static pbrpc::FileAccessCapability Capability(pbrpc::FileAccessCapability_Mode mode,
                                                std::vector<int64_t> devices = {1, 2, 3}) {
    pbrpc::FileAccessCapability cap;
    cap.set_global_file_id("vol:42");
    cap.set_access_mode(mode);
    cap.set_global_expiration_timestamp_ms(GetGlobalTimeMs() + 3'600'000);
    cap.set_file_layout_version(5);
    for (const int64_t d : devices) cap.add_allowed_device_id(d);
    return cap;
  }
  // Segments at 0 and at 1 MiB, one stripe each.
  static pbrpc::FileLayout Layout(int64_t version, int64_t replica_set_version, std::vector<int64_t> devices) {
    // Both segments get the same devices and the same replica-set version. `version` counts the
    // layout and `replica_set_version` the stripe, and the tests move them independently.
    pbrpc::FileLayout layout;
    layout.set_version(version);
    for (const int64_t start : {int64_t{0}, int64_t{1} << 20}) {
      auto* segment = layout.add_segment();
      segment->set_start_offset(start);
      segment->set_length(1 << 20);
      auto* stripe = segment->add_stripe();
      stripe->set_version(replica_set_version);
      for (const int64_t d : devices) stripe->add_device_id(d);
    }
    return layout;
  }
  static pbrpc::openResponse OpenResponse(const pbrpc::FileAccessCapability& cap, const pbrpc::FileLayout& layout) {
    pbrpc::openResponse response;
    *response.mutable_file_storage_descriptor()->mutable_access_capability() = cap;
    *response.mutable_file_storage_descriptor()->mutable_file_layout() = layout;
    return response;
  }

  // Segment offset 0 and stripe 0, not erasure coded, so the file resolves to the first stripe of
  // the first segment in Layout.
  std::unique_ptr<BaseFile> Create(BaseFileRequestHook hook = nullptr) {
    return factory_->Create(kBaseFileId, 0, 0, false, std::move(hook));
  }

  // A getFileSize through the file's stub; the error type of a failure, or 0.
  static int GetFileSize(BaseFile* file) {
    // Sets nothing but the kind of request. Device id, capability, replica set and file id found
    // on a device were therefore added by the base file.
    osd::StorageServiceRequest request;
    request.mutable_get_file_size_request();
    osd::StorageServiceResponse response;
    RpcControl control;
    file->storage_service()->getFileSize(&control, &request, &response);
    try {
      control.Wait();
    } catch (const std::exception&) {
      // Wait throws on failure, but the control still holds the error afterwards, so the type can
      // be read from it.
      return control.error().error_type();
    }
    return 0;
  }

  // Writes the first block of `object` (zeros) through the file's stub; the
  // error type of a failure, or 0.
  int WriteBlock(BaseFile* file, int64_t object) {
    // The entries are added to the same write request that is sent, so the data views and the
    // request describe the same block. `data` and `views` live until after Wait, while the call
    // may still be using them.
    osd::StorageServiceRequest write;
    write.mutable_write_request()->set_object_number(object);
    auto data = AllocateStandalone(4096);
    data.FillRange(Range(0, 4096));
    const auto views = testcluster::BuildWriteEntries(format_, 0, data, false, true, write.mutable_write_request());
    osd::StorageServiceResponse response;
    RpcControl control;
    file->storage_service()->write(&control, &write, &response, views);
    try {
      control.Wait();
    } catch (const std::exception&) {
      return control.error().error_type();
    }
    return 0;
  }

  // Returns copies, in the order the device lists them. The list covers the whole test so far
  // unless ClearRequests was called, so expected counts are cumulative.
  std::vector<osd::StorageServiceRequest> Received(int64_t device, uint32_t proc) {
    std::vector<osd::StorageServiceRequest> requests;
    for (const auto& r : cluster_.device(device).requests()) {
      if (r.proc_id == proc) requests.push_back(r.request);
    }
    return requests;
  }

  // Declared first, so it is built before the other members and destroyed after them, when no
  // member can still hold a buffer from it.
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kHeapAllocator};
  StorageCluster cluster_;
  TestChannel channels_;
  OsdClientFactory clients_;
  // Atomic because the holder's callback increments it and the test thread reads it. Declared
  // before `holder_` so that it outlives the callback.
  std::atomic<int> renewals_asked_{0};
  CredentialsHolder holder_;
  pbrpc::OnDiskFormat format_;
  std::unique_ptr<CacheConfiguration> config_;
  CountingKeyManager keys_;
  std::unique_ptr<BaseFileFactory> factory_;
};

// Walks one file through four layouts: the initial one, a newer layout with an unchanged replica
// set, a replica set moved to device 3, and a layout without the stripe. Each step relies on the
// holder state left by the one before.
TEST_F(BaseFileTest, RequestsCarryTheEnvelopeAndFollowNewerReplicaSets) {
  auto file = Create([](osd::StorageServiceRequest* request, int32_t stripe) {
    request->set_lock_owner_id("hook-" + std::to_string(stripe));
  });
  // No request has been sent yet, so the two targets were set by Create from the holder's layout.
  EXPECT_EQ(file->storage_service()->channel()->GetNumberOfTargets(), 2);
  ASSERT_EQ(GetFileSize(file.get()), 0);
  auto received = Received(1, StorageProc::kGetFileSize);
  ASSERT_EQ(received.size(), 1u);
  const auto& request = received[0];
  EXPECT_EQ(request.device_id(), 1);
  EXPECT_EQ(request.storage_file_id(), kBaseFileId);
  EXPECT_EQ(request.access_capability().global_file_id(), "vol:42");
  EXPECT_EQ(request.replica_set().version(), 3);
  EXPECT_THAT(request.replica_set().device_id(), ::testing::ElementsAre(1, 2));
  EXPECT_EQ(request.on_disk_format().block_size_bytes(), 4096);
  EXPECT_EQ(request.on_disk_format().object_size_bytes(), 128 * 1024);
  EXPECT_FALSE(request.initial_rpc_after_creation());
  EXPECT_EQ(request.lock_owner_id(), "hook-0");

  // The device id comes from the chosen target; a target without ':' (a
  // redirect may name one) fails only that request.
  osd::StorageServiceRequest direct;
  pbrpc::RPCHeader_ErrorResponse error;
  // Device 42 is not in the replica set {1, 2}. It is accepted because the id is taken from the
  // target's text and not checked against the set.
  file->PrepareRequest(&direct, "storage_device:42", &error);
  EXPECT_FALSE(error.has_error_type());
  EXPECT_EQ(direct.device_id(), 42);
  file->PrepareRequest(&direct, "storage-device-7", &error);
  EXPECT_EQ(error.error_type(), pbrpc::ERRNO);
  EXPECT_EQ(error.posix_errno(), pbrpc::POSIX_ERROR_EIO);
  EXPECT_EQ(error.error_message(), "Malformed target uuid storage-device-7");

  // Deletes address one device by its id, with no error response.
  osd::StorageServiceRequest delete_request;
  delete_request.mutable_delete_file_request();
  // Device 9 is outside the replica set too, yet the request still carries the stripe's current
  // set, version 3.
  file->PrepareRequestForDevice(&delete_request, 9, nullptr);
  EXPECT_EQ(delete_request.device_id(), 9);
  EXPECT_EQ(delete_request.storage_file_id(), kBaseFileId);
  EXPECT_EQ(delete_request.replica_set().version(), 3);

  // A same-version replica set leaves the targets; a newer one replaces
  // them, and the request goes to the new device at once.
  holder_.UpdateCapabilityAndLayout(Capability(pbrpc::FileAccessCapability::READ_WRITE), Layout(6, 3, {1, 2}),
                                    false);
  ASSERT_EQ(GetFileSize(file.get()), 0);
  EXPECT_EQ(file->storage_service()->channel()->GetNumberOfTargets(), 2);
  // The capability moves along with the layout: it allows just device 3 and names layout version
  // 7. The replica set goes from version 3 to 4, and that step is what makes the channel switch
  // targets.
  pbrpc::FileAccessCapability moved = Capability(pbrpc::FileAccessCapability::READ_WRITE, {3});
  moved.set_file_layout_version(7);
  holder_.UpdateCapabilityAndLayout(moved, Layout(7, 4, {3}), false);
  ASSERT_EQ(GetFileSize(file.get()), 0);
  EXPECT_EQ(file->storage_service()->channel()->GetNumberOfTargets(), 1);
  received = Received(3, StorageProc::kGetFileSize);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].device_id(), 3);
  EXPECT_EQ(received[0].replica_set().version(), 4);

  // A layout that lost the stripe fails the request, not the process.
  pbrpc::FileLayout without = Layout(8, 4, {3});
  // The file looks up its stripe by segment offset 0. After this change the segments start at 4096
  // and 1 MiB, so nothing matches.
  without.mutable_segment(0)->set_start_offset(4096);
  holder_.UpdateCapabilityAndLayout(moved, without, false);
  EXPECT_EQ(GetFileSize(file.get()), pbrpc::ERRNO);
  pbrpc::ReplicaSet replica_set;
  // A direct call reports the missing stripe as an exception, while the request above reported the
  // same condition as an ERRNO error on the call.
  EXPECT_THROW(file->GetReplicaSet(&replica_set), PosixErrorException);
}

// Runs each combination of access mode and request kind through PrepareRequest on one file. A
// frozen file refuses with FILE_IS_FROZEN and a reopen-on-write file with FILE_IS_NOT_FROZEN, so a
// caller can tell the two apart. Repairs, padding rewrites, reads, size queries and the rebuild
// reset must pass on a frozen file.
TEST_F(BaseFileTest, ChangesToImmutableFilesAreRefusedLocally) {
  using Mode = pbrpc::FileAccessCapability;
  auto file = Create();
  struct Case {
    const char* name;
    pbrpc::FileAccessCapability_Mode mode;
    // Creating the sub-message is what selects the kind of request. The flags that exempt a change
    // sit inside it.
    void (*shape)(osd::StorageServiceRequest*);
    // The expected error type, or 0 when the request must be let through.
    int refused_with;
  };
  const std::vector<Case> cases = {
      {"frozen write", Mode::READ_ONLY_FROZEN, [](osd::StorageServiceRequest* r) { r->mutable_write_request(); },
       pbrpc::FILE_IS_FROZEN},
      {"frozen padding rewrite", Mode::READ_ONLY_FROZEN,
       [](osd::StorageServiceRequest* r) { r->mutable_write_request()->set_overwrite_only_padding_blocks(true); }, 0},
      {"frozen read", Mode::READ_ONLY_FROZEN, [](osd::StorageServiceRequest* r) { r->mutable_read_request(); }, 0},
      {"frozen size query", Mode::READ_ONLY_FROZEN,
       [](osd::StorageServiceRequest* r) { r->mutable_get_file_size_request(); }, 0},
      {"frozen truncate", Mode::READ_ONLY_FROZEN, [](osd::StorageServiceRequest* r) { r->mutable_truncate_request(); },
       pbrpc::FILE_IS_FROZEN},
      {"frozen repairing truncate", Mode::READ_ONLY_FROZEN,
       [](osd::StorageServiceRequest* r) {
         r->mutable_truncate_request()->mutable_truncate_ec_options()->set_repair_overwrite(true);
       },
       0},
      {"frozen repairing write", Mode::READ_ONLY_FROZEN,
       [](osd::StorageServiceRequest* r) {
         r->mutable_write_request()->mutable_write_ec_options()->set_repair_overwrite(true);
       },
       0},
      {"frozen commit", Mode::READ_ONLY_FROZEN,
       [](osd::StorageServiceRequest* r) { r->mutable_commit_ec_state_request(); }, pbrpc::FILE_IS_FROZEN},
      {"frozen rebuild reset", Mode::READ_ONLY_FROZEN,
       [](osd::StorageServiceRequest* r) { r->mutable_reset_ec_file_request(); }, 0},
      {"reopen-on-write write", Mode::READ_ONLY_REOPEN_ON_WRITE,
       [](osd::StorageServiceRequest* r) { r->mutable_write_request(); }, pbrpc::FILE_IS_NOT_FROZEN},
      {"writable write", Mode::READ_WRITE, [](osd::StorageServiceRequest* r) { r->mutable_write_request(); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Swaps in the case's access mode. The existing file picks it up because it asks the holder
    // again for each request. The layout stays the same, so the mode is the one thing that differs
    // between cases.
    holder_.ReplaceFromReopenResponse(OpenResponse(Capability(c.mode), Layout(5, 3, {1, 2})));
    osd::StorageServiceRequest request;
    c.shape(&request);
    pbrpc::RPCHeader_ErrorResponse error;
    file->PrepareRequest(&request, "storage_device:1", &error);
    EXPECT_EQ(error.has_error_type() ? static_cast<int>(error.error_type()) : 0, c.refused_with);
    if (c.refused_with != 0) {
      EXPECT_EQ(error.error_message(),
                "File vol:42 is immutable and will be reopend internally to create an overlay.");
      // The refusal has to come before the request is filled in, so the file id is still unset.
      EXPECT_FALSE(request.has_storage_file_id());
    } else {
      EXPECT_EQ(request.storage_file_id(), kBaseFileId);
    }
  }

  // Through the channel: the write never leaves.
  holder_.ReplaceFromReopenResponse(OpenResponse(Capability(Mode::READ_ONLY_FROZEN), Layout(5, 3, {1, 2})));
  // The direct calls above show the decision. This one shows that the channel acts on it: neither
  // replica may see the write, so a refusal must not lead to an attempt at the other device.
  EXPECT_EQ(WriteBlock(file.get(), 0), pbrpc::FILE_IS_FROZEN);
  EXPECT_TRUE(Received(1, StorageProc::kWrite).empty());
  EXPECT_TRUE(Received(2, StorageProc::kWrite).empty());
}

// A target names its device by the whole text after the first ':'; any
// other text there would address another device (or device 0), so it fails
// the request, which keeps its fields as they were.
TEST_F(BaseFileTest, TargetsWhoseDeviceIdIsNotANumberFailTheRequest) {
  auto file = Create();
  const struct {
    const char* target;
    int64_t device_id;  // -1: refused
  } kCases[] = {
      {"storage_device:42", 42},
      {"storage_device:0", 0},
      {"storage_device:9223372036854775807", INT64_MAX},
      {"other:7", 7},
      {"storage_device:", -1},
      {"storage_device:x", -1},
      {"storage_device:-3", -1},
      {"storage_device:+3", -1},
      {"storage_device: 3", -1},
      {"storage_device:3 ", -1},
      {"storage_device:3x", -1},
      {"storage_device:3:4", -1},
      {"storage_device:9223372036854775808", -1},
      {"storage_device:123456789012345678901234567890", -1},
      {"set:in_next_line", -1},
  };
  // The two long numbers sit on either side of the limit: 9223372036854775807 is INT64_MAX and is
  // accepted, one more is refused and not wrapped. For "storage_device:3:4" the text after the
  // first ':' is "3:4", which is not a number as a whole.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    osd::StorageServiceRequest request;
    request.mutable_get_file_size_request();
    pbrpc::RPCHeader_ErrorResponse error;
    file->PrepareRequest(&request, c.target, &error);
    // Zero counts as accepted, because device 0 is a valid result and must stay distinct from a
    // failed parse.
    if (c.device_id >= 0) {
      EXPECT_FALSE(error.has_error_type());
      EXPECT_EQ(request.device_id(), c.device_id);
      EXPECT_EQ(request.storage_file_id(), kBaseFileId);
    } else {
      EXPECT_EQ(error.error_type(), pbrpc::ERRNO);
      EXPECT_EQ(error.posix_errno(), pbrpc::POSIX_ERROR_EIO);
      EXPECT_EQ(error.error_message(), std::string("Malformed target uuid ") + c.target);
      // Asks for presence and not for the value: an unset id reads as 0 in protobuf, which would
      // look the same as a request for device 0.
      EXPECT_FALSE(request.has_device_id());
      EXPECT_FALSE(request.has_storage_file_id());
      EXPECT_FALSE(request.has_access_capability());
    }
  }
}

// A server's redirect names the next target: one whose device id does not
// parse fails the call with the target's text instead of reaching the
// server as device 0 (or as the number's leading digits); a well-formed one
// is followed.
TEST_F(BaseFileTest, RedirectToAMalformedTargetFailsTheCall) {
  for (const char* target : {"storage_device:2x", "storage_device:junk", "storage_device:-2"}) {
    SCOPED_TRACE(target);
    // A file of its own: its channel stays on the target it was redirected to.
    auto file = Create();
    // Drops the redirect of the previous round and the recorded requests, so that the counts at
    // the end of the loop body belong to this target alone.
    cluster_.device(1).ClearFaults();
    cluster_.device(1).ClearRequests();
    cluster_.device(2).ClearRequests();
    // The name resolves to a device, so only the parse can stop the call.
    channels_.Add(target, cluster_.endpoint(2));
    StorageFault redirect = StorageFault::Error(pbrpc::REDIRECT);
    // Limits the fault to the size query, the one call this test sends.
    redirect.proc_id = StorageProc::kGetFileSize;
    redirect.error.redirect_target = target;
    cluster_.device(1).AddFault(redirect);
    // Built by hand because the errno and the message are checked as well, while the GetFileSize
    // helper returns just the error type.
    osd::StorageServiceRequest request;
    request.mutable_get_file_size_request();
    osd::StorageServiceResponse response;
    RpcControl control;
    file->storage_service()->getFileSize(&control, &request, &response);
    EXPECT_THROW(control.Wait(), std::exception);
    EXPECT_EQ(control.error().error_type(), pbrpc::ERRNO);
    EXPECT_EQ(control.error().posix_errno(), pbrpc::POSIX_ERROR_EIO);
    EXPECT_EQ(control.error().error_message(), std::string("Malformed target uuid ") + target);
    // One request at device 1 and none at device 2 places the failure between the redirect and the
    // second attempt, while that attempt was being prepared.
    EXPECT_EQ(Received(1, StorageProc::kGetFileSize).size(), 1u);
    EXPECT_TRUE(Received(2, StorageProc::kGetFileSize).empty());
  }

  // The counterpart with a well-formed target. It needs a fresh file and a cleared device 1, or
  // the last malformed redirect would still apply. Device 2 was cleared in the last round and
  // received nothing since, so the one request found there is this call's.
  auto file = Create();
  cluster_.device(1).ClearFaults();
  StorageFault redirect = StorageFault::Error(pbrpc::REDIRECT);
  redirect.proc_id = StorageProc::kGetFileSize;
  redirect.error.redirect_target = "storage_device:2";
  cluster_.device(1).AddFault(redirect);
  ASSERT_EQ(GetFileSize(file.get()), 0);
  const auto received = Received(2, StorageProc::kGetFileSize);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].device_id(), 2);
}

// Two threads bracket their requests the way a cache does, with RequestStartOrWait before and
// FinishRequest after, passing on the result of the former. Holding the first answer at the device
// keeps the first request in flight for as long as the test needs.
TEST_F(BaseFileTest, RequestsAfterCreationWaitForTheFirst) {
  auto file = Create();
  file->SetFileHasJustBeenCreated();
  StorageFault hold;
  hold.kind = StorageFault::Kind::kHold;
  hold.proc_id = StorageProc::kGetFileSize;
  cluster_.device(1).AddFault(hold);
  auto* delay = MetricByName<LatencyHistogramMetric>("/file/initial_rpc_delay_latency");
  // The test compares the sample count before and after, so samples recorded earlier do not
  // matter.
  const int64_t delays_before = SampleCount(delay);

  // -1 means that RequestStartOrWait has not returned yet, 1 that the request is the initial one,
  // 0 that it is a follower.
  std::atomic<int> first_result{-1};
  std::thread first([&] {
    const bool initial = file->RequestStartOrWait();
    first_result.store(initial ? 1 : 0);
    GetFileSize(file.get());
    file->FinishRequest(initial);
  });
  // The second thread may start only once the first request is at the device. Otherwise the second
  // could become the initial request and the roles would be swapped.
  ASSERT_TRUE(WaitUntil([&] { return Received(1, StorageProc::kGetFileSize).size() == 1; }));
  EXPECT_EQ(first_result.load(), 1);
  EXPECT_TRUE(Received(1, StorageProc::kGetFileSize)[0].initial_rpc_after_creation());

  std::atomic<int> second_result{-1};
  std::thread second([&] {
    const bool initial = file->RequestStartOrWait();
    second_result.store(initial ? 1 : 0);
    GetFileSize(file.get());
    file->FinishRequest(initial);
  });
  // The second one waits for the first to finish.
  EXPECT_FALSE(WaitUntil([&] { return second_result.load() != -1; }, std::chrono::milliseconds(100)));
  // Has to come before the joins: the first thread is blocked on the held answer and the second on
  // the first.
  cluster_.device(1).server()->ReleaseHeldResponses();
  first.join();
  second.join();
  EXPECT_EQ(second_result.load(), 0);
  const auto received = Received(1, StorageProc::kGetFileSize);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_FALSE(received[1].initial_rpc_after_creation());
  // One sample for two requests: the follower's wait is recorded, and the initial request, which
  // did not wait, adds nothing.
  EXPECT_EQ(SampleCount(delay) - delays_before, 1);
  // Nothing is pending any more: later requests go at once.
  EXPECT_FALSE(file->RequestStartOrWait());
}

TEST_F(BaseFileTest, RejectedCredentialsAskForOneRenewalWithTheRequestsReplicaSet) {
  auto file = Create();
  // The capability expired on the devices' clock.
  for (const int64_t device : {1, 2}) cluster_.device(device).SetNowMs(GetGlobalTimeMs() + 7'200'000);
  EXPECT_EQ(GetFileSize(file.get()), pbrpc::CAPABILITY_INVALID);
  EXPECT_EQ(renewals_asked_.load(), 1);
  EXPECT_EQ(holder_.pending_renewals(), 1);
  // Answers while the renewal is pending ask for nothing more.
  EXPECT_EQ(GetFileSize(file.get()), pbrpc::CAPABILITY_INVALID);
  EXPECT_EQ(renewals_asked_.load(), 1);
  // With `true` as the last argument the update also ends the pending renewal, as the next check
  // shows. The other tests pass false for updates that answer no renewal.
  holder_.UpdateCapabilityAndLayout(Capability(pbrpc::FileAccessCapability::READ_WRITE), Layout(5, 3, {1, 2}), true);
  EXPECT_EQ(holder_.pending_renewals(), 0);
  // Puts the clocks back, or the next request would be rejected for its capability before the
  // replica set could be the reason.
  for (const int64_t device : {1, 2}) cluster_.device(device).SetNowMs(std::nullopt);

  // The replicas moved on: the device knows a newer replica set.
  cluster_.store().SetReplicaSetVersion(kBaseFileId, 9);
  EXPECT_EQ(GetFileSize(file.get()), pbrpc::REPLICA_SET_OUTDATED);
  EXPECT_EQ(renewals_asked_.load(), 2);
  for (const auto& request : Received(1, StorageProc::kGetFileSize)) EXPECT_EQ(request.replica_set().version(), 3);
  // Ends the pending renewal without new credentials. While one is pending, further answers ask
  // for nothing, and the last check below would then hold for the wrong reason.
  holder_.RenewalFinished();

  // An answer to a request that carried an older replica set than the one
  // known now asks for nothing: its next attempt carries the current one.
  osd::StorageServiceRequest old_request;
  // Version 2 is below the 3 that the holder has, which marks the request as sent before the
  // current set was known.
  old_request.mutable_replica_set()->set_version(2);
  pbrpc::RPCHeader_ErrorResponse rejected;
  rejected.set_error_type(pbrpc::CAPABILITY_INVALID);
  // Feeds the answer straight to the channel's error handling without sending anything, since a
  // request sent normally would be given version 3.
  file->storage_service()->channel()->OnErrorResponse(&old_request, &rejected);
  EXPECT_EQ(renewals_asked_.load(), 2);
  EXPECT_EQ(holder_.pending_renewals(), 0);
}

TEST_F(BaseFileTest, ChangedObjectsFillTheCallersBitmap) {
  auto file = Create();
  // Objects 0 and 3 of the stripe, written in that order.
  for (const int64_t object : {0, 3}) ASSERT_EQ(WriteBlock(file.get(), object), 0);
  const auto stored = cluster_.store().Describe(kBaseFileId);
  ASSERT_TRUE(stored.has_value());
  const int64_t v0 = stored->objects.at(0).version;
  const int64_t v3 = stored->objects.at(3).version;
  ASSERT_LT(v0, v3);

  Mutex mutex;
  // Stripe base 4 of 2 stripes: object 3 is file object 10.
  uint8_t bitmap[4] = {};
  int64_t highest = 0;
  // `v0` is an exclusive lower bound. Object 3 maps to bit 2 * 3 + 4 = 10, which is bit 2 of byte
  // 1. Object 0 would map to bit 4 of byte 0, so a zero first byte shows that it was left out.
  file->GetChangedObjects(4, 2, v0, &highest, &mutex, bitmap, sizeof bitmap);
  EXPECT_EQ(bitmap[0], 0);
  EXPECT_EQ(bitmap[1], 1 << 2);
  EXPECT_EQ(highest, v3);

  // One byte holds bits 0 to 7, and object 3 needs bit 10.
  uint8_t small[1] = {};
  try {
    file->GetChangedObjects(4, 2, v0, &highest, &mutex, small, sizeof small);
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EINVAL);
    EXPECT_STREQ(e.what(), "Bitmap too small");
  }

  // Answers that break the protocol fail the call and leave the bitmap.
  for (const auto kind : {StorageFault::Kind::kObjectVersionNotAboveMinimum, StorageFault::Kind::kNegativeObjectNumber}) {
    StorageFault fault;
    fault.kind = kind;
    fault.proc_id = StorageProc::kGetObjectVersions;
    cluster_.device(1).AddFault(fault);
    uint8_t untouched[4] = {};
    try {
      file->GetChangedObjects(4, 2, v0, &highest, &mutex, untouched, sizeof untouched);
      ADD_FAILURE() << "no exception";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), EIO);
    }
    // Byte 1 is where object 3 would have been marked, so this is the byte that shows whether a
    // bad answer was applied in part.
    EXPECT_EQ(untouched[1], 0);
  }
  uint8_t huge_base[4] = {};
  // For object 3 the bit number would be INT64_MAX - 3 + 6, which is 3 more than an int64_t can
  // hold. The call has to throw and not write at a wrapped position.
  EXPECT_THROW(file->GetChangedObjects(INT64_MAX - 3, 2, v0, &highest, &mutex, huge_base, sizeof huge_base),
               PosixErrorException);
}

TEST_F(BaseFileTest, CachesAreBuiltThroughTheBaseFile) {
  auto file = Create();
  NullSizeSink sink;
  file->CreateObjectCacheIO(&sink, [](const FileSizeRecord&) {}, [](obj_t) {}, [](int64_t, const char*, Range) {});
  ASSERT_NE(file->object_cache_io(), nullptr);
  // The configuration is not encrypted, so building the cache must not ask for a key.
  EXPECT_TRUE(keys_.asked_for.empty());

  // The cache's requests go through the base file: the first one after
  // creation carries the mark, the next one does not.
  file->SetFileHasJustBeenCreated();
  // The test does not call RequestStartOrWait itself. The mark on the first request shows that the
  // cache brackets its own requests through the base file.
  file->object_cache_io()->GetCurrentFileSizeFromStorage();
  file->object_cache_io()->GetCurrentFileSizeFromStorage();
  const auto received = Received(1, StorageProc::kGetFileSize);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_TRUE(received[0].initial_rpc_after_creation());
  EXPECT_FALSE(received[1].initial_rpc_after_creation());
  EXPECT_EQ(received[0].storage_file_id(), kBaseFileId);

  // A rebuilt cache; the old one, still held elsewhere, keeps working.
  std::shared_ptr<ObjectCacheIO> old_cache = file->object_cache_io_shared();
  file->CreateObjectCacheIO(&sink, [](const FileSizeRecord&) {}, [](obj_t) {}, [](int64_t, const char*, Range) {});
  EXPECT_NE(file->object_cache_io(), old_cache.get());
  old_cache->GetCurrentFileSizeFromStorage();
  old_cache.reset();
  file->DropAllObjects();

  // An encrypted file's cache gets its segment's cipher.
  pbrpc::OnDiskFormat v3 = format_;
  v3.set_persistent_format(pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH);
  // `encrypted` and `factory` are declared before `second_segment`, so they outlive the file that
  // uses the configuration.
  CacheConfiguration encrypted(pbrpc::IoPolicy(), false, 0, true);
  encrypted.SetOnDiskFormat(v3);
  BaseFileFactory factory(v3, &encrypted, &clients_, &holder_, &keys_);
  // The offset 1 << 20 is 1048576, the start of the second segment in Layout. Create needs a
  // matching segment there to find its targets, and the same offset must reach the key source.
  auto second_segment = factory.Create("vol:42#1048576,0", 1 << 20, 0, false, nullptr);
  EXPECT_TRUE(second_segment->IsEncrypted());
  second_segment->CreateObjectCacheIO(&sink, [](const FileSizeRecord&) {}, [](obj_t) {}, [](int64_t, const char*, Range) {});
  EXPECT_EQ(keys_.asked_for, std::vector<int64_t>{1 << 20});
  second_segment->DropAllObjects();
}

TEST_F(BaseFileTest, DataRoundTripsThroughCachesOfBaseFiles) {
  struct Case {
    const char* name;
    bool encrypted;
  };
  for (const Case& c : std::vector<Case>{{"plain", false}, {"encrypted", true}}) {
    SCOPED_TRACE(c.name);
    pbrpc::OnDiskFormat format = format_;
    if (c.encrypted) format.set_persistent_format(pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH);
    CacheConfiguration config(pbrpc::IoPolicy(), false, 0, c.encrypted);
    config.SetOnDiskFormat(format);
    BaseFileFactory factory(format, &config, &clients_, &holder_, &keys_);
    // Each case gets its own storage file, so the encrypted round cannot find the bytes the plain
    // round left behind.
    const std::string id = std::string("vol:42#0,0-") + c.name;
    NullSizeSink sink;
    const std::string text = "the quick brown fox jumps over the lazy dog, block after block";
    std::string bytes;
    while (bytes.size() < 3 * 4096 + 100) bytes += text;
    // 3 * 4096 + 100 = 12388 bytes: three full blocks and a 100-byte tail, so a partly filled last
    // block is written and read as well.
    bytes.resize(3 * 4096 + 100);
    {
      // The inner scope destroys the writer and its cache before the reader is made, so the reader
      // cannot be served from the writer's memory.
      auto writer = factory.Create(id, 0, 0, false, nullptr);
      writer->CreateObjectCacheIO(&sink, [](const FileSizeRecord&) {}, [](obj_t) {},
                                  [](int64_t, const char*, Range) {});
      writer->SetFileHasJustBeenCreated();
      writer->object_cache_io()->Write(0, Range(0, static_cast<int64_t>(bytes.size())), bytes.data(), true, false,
                                       nullptr, false, std::nullopt, AccessPattern::Sequential);
      writer->DropAllObjects();
    }
    const std::string stored = cluster_.store().ReadBytes(id, 0, static_cast<int64_t>(bytes.size()));
    if (c.encrypted) {
      // The phrase comes back every 62 bytes in the input, so plain text left in a stored block
      // would be found.
      EXPECT_EQ(stored.find("quick brown fox"), std::string::npos);
    } else {
      EXPECT_EQ(stored, bytes);
    }
    // A second handle of the file reads the data back from storage.
    auto reader = factory.Create(id, 0, 0, false, nullptr);
    reader->CreateObjectCacheIO(&sink, [](const FileSizeRecord&) {}, [](obj_t) {},
                                [](int64_t, const char*, Range) {});
    EXPECT_EQ(reader->GetFileSizeFromStorage(0).logical_size_in_bytes(), static_cast<int64_t>(bytes.size()));
    // The filler 0x55 is 'U', which does not occur in the text. A byte that the read leaves
    // untouched therefore shows up as a mismatch.
    std::string memory(bytes.size(), '\x55');
    ReadResultCollector collector(static_cast<int64_t>(memory.size()), memory.data());
    const int64_t read = reader->object_cache_io()->Read(0, Range(0, static_cast<int64_t>(memory.size())),
                                                         collector.view(), false, 0, nullptr,
                                                         AccessPattern::Sequential, nullptr);
    EXPECT_EQ(read, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(memory, bytes);
    reader->DropAllObjects();
  }
  // One request each from the encrypted writer's and reader's caches, both for the segment at
  // offset 0. The plain round adds none.
  EXPECT_EQ(keys_.asked_for, (std::vector<int64_t>{0, 0}));
}

}  // namespace
}  // namespace velmora

#pragma once

// A stripe fixture for tests of the object cache and the segments that need
// a storage file before the client's own base file exists: the generated
// storage stub for one storage file, over any RpcChannel, whose
// prepare-request callback fills every request's envelope as a stripe's
// request preparation does:
//   1. `device_id`: the number after the first ':' of the chosen target
//      ("storage_device:17" gives 17); a target whose rest is not exactly a
//      device number (ParseDecimalId) fails the request;
//   2. `access_capability` and `replica_set`: copies of the fixture's;
//   3. writes, truncates and erasure-coding commits of an immutable file
//      (READ_ONLY_FROZEN, READ_ONLY_REOPEN_ON_WRITE) are refused with
//      FILE_IS_FROZEN or FILE_IS_NOT_FROZEN and "File <id> is immutable and
//      will be reopend internally to create an overlay.", unless they
//      repair, only overwrite padding blocks, or reset for a rebuild;
//   4. a replica set of a newer version becomes the channel's targets, one
//      "storage_device:<id>" per device in order;
//   5. `on_disk_format` and `storage_file_id`;
//   6. `initial_rpc_after_creation`: true on the first request prepared
//      after SetFileHasJustBeenCreated, false on every other.
// Plus blocking helpers that build the requests as the object cache does
// (BuildWriteEntries) and wait for the answers.  The channel is the
// client's own (rpc::RpcChannel, from TestChannel) unless a test brings
// another.
//
// Thread safety: the setters and the preparation may run on any thread.

#include <google/protobuf/message.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.stub.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "net/buffer_view.h"
#include "pbrpc/RPC.pb.h"
#include "tests/cluster/rpc_server.h"
#include "threads/mutex.h"

namespace velmora {
class RpcChannel;
}  // namespace velmora

namespace velmora::testcluster {

class TestChannel;
class StorageCluster;

// Every device of `cluster` under its resolver name, StorageDeviceTarget(id).
std::map<std::string, Endpoint> StorageDeviceNames(const StorageCluster& cluster);

// The entries and data of a write of `data` at `offset_in_object` as the
// object cache builds them: block-aligned entries whose last one may be
// short (CRC over the bytes padded with zeros to the block size); with
// `unaligned` (a direct write of a file that stores no block lengths) the
// first and last entries may be partial, carry `block_offset` and have
// CRCs over exactly their bytes; for a file that stores block lengths every
// entry carries `block_length` and a whole block of data.  CRCs by the
// format's method when `with_crc`.  Returns the data views (consecutive
// views of one buffer merged); `write` gets the entries and its object is
// left to the caller.
std::vector<BufferView> BuildWriteEntries(const pbrpc::OnDiskFormat& format, int64_t offset_in_object,
                                          const BufferView& data, bool unaligned, bool with_crc,
                                          osd::WriteRequest* write);

class StripeFixture {
 public:
  struct Options {
    std::string storage_file_id = "stripe-file#0,0";
    // Unset fields: 4096-byte blocks, 128 KiB objects, CRC-32C, V1.
    pbrpc::OnDiskFormat on_disk_format;
    pbrpc::FileAccessCapability capability;
    pbrpc::ReplicaSet replica_set;
  };

  // Installs the preparation on `channel` and gives it the replica set's
  // devices as targets.
  StripeFixture(std::unique_ptr<RpcChannel> channel, Options options);
  // The same over a new channel of `channels` whose calls time out after
  // `request_timeout_s`.
  StripeFixture(TestChannel* channels, Options options, int32_t request_timeout_s = 20);
  ~StripeFixture();
  StripeFixture(const StripeFixture&) = delete;
  StripeFixture& operator=(const StripeFixture&) = delete;

  osd::StorageService& stub() { return *stub_; }
  RpcChannel* channel() const;
  const pbrpc::OnDiskFormat& on_disk_format() const { return options_.on_disk_format; }
  const std::string& storage_file_id() const { return options_.storage_file_id; }

  void SetCapability(const pbrpc::FileAccessCapability& capability);
  void SetReplicaSet(const pbrpc::ReplicaSet& replica_set);
  void SetFileHasJustBeenCreated() { file_has_been_created_.store(true); }

  // The preparation the channel runs before every attempt.
  void PrepareRequest(google::protobuf::Message* message, const std::string& target,
                      pbrpc::RPCHeader_ErrorResponse* error);

  // Blocking calls through the stub; an error answer throws as
  // RpcControl::Wait throws it.
  struct ReadAnswer {
    osd::StorageServiceResponse response;
    std::string data;
  };
  ReadAnswer Read(int64_t object_number, int32_t offset, int32_t length, bool verify_crc = false);
  ReadAnswer InconsistentRead(int32_t length, bool version_only);
  osd::StorageServiceResponse Write(int64_t object_number, int64_t offset_in_object, std::string_view bytes,
                                    bool unaligned = false);
  // Any procedure without request data; `request` carries its sub-request.
  osd::StorageServiceResponse Call(uint32_t proc_id, osd::StorageServiceRequest* request);

 private:
  void UpdateTargets(const pbrpc::ReplicaSet& replica_set);

  Options options_;
  std::unique_ptr<osd::StorageService> stub_;
  mutable Mutex mutex_;
  pbrpc::FileAccessCapability capability_ GUARDED_BY(mutex_);
  pbrpc::ReplicaSet replica_set_ GUARDED_BY(mutex_);
  std::atomic<bool> file_has_been_created_{false};
  std::atomic<int64_t> highest_replica_set_version_{0};
};

}  // namespace velmora::testcluster

/*
 * Issues storage requests for one storage file and blocks until each is answered. Read,
 * InconsistentRead, Write and Call fill only the sub-request; the channel then calls
 * PrepareRequest, which adds the device, capability, replica set, format and file id, or refuses
 * the request. The capability and replica set can be swapped by other threads under the mutex,
 * while the format and file id stay fixed after construction. Write lets BuildWriteEntries cut the
 * data into per-block entries by the same format that PrepareRequest sends along.
 */
#include "tests/cluster/stripe_fixture.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "net/buffer_pool.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_interface.h"
#include "rpc/rpc_control.h"
#include "tests/cluster/test_channel.h"
#include "tests/cluster/storage_service.h"
#include "util/logging.h"

namespace velmora::testcluster {

namespace {

constexpr int32_t kDefaultFixtureBlockSize = 4096;
constexpr int64_t kDefaultFixtureObjectSize = 128 * 1024;

// The exemptions come first, so a repairing write is let through although it is a write.
// Sub-requests that are not set read as protobuf defaults, with these flags false, so no presence
// check is needed before looking at them.
bool RefusedAsImmutable(const osd::StorageServiceRequest& request) {
  if (request.write_request().overwrite_only_padding_blocks() || request.has_reset_ec_file_request() ||
      request.commit_ec_state_request().repair_overwrite() ||
      request.write_request().write_ec_options().repair_overwrite() ||
      request.truncate_request().truncate_ec_options().repair_overwrite()) {
    return false;
  }
  return request.has_write_request() || request.has_truncate_request() ||
         request.has_commit_ec_state_request();
}

}  // namespace

std::vector<BufferView> BuildWriteEntries(const pbrpc::OnDiskFormat& format, int64_t offset_in_object,
                                          const BufferView& data, bool unaligned, bool with_crc,
                                          osd::WriteRequest* write) {
  const int64_t bs = format.block_size_bytes();
  const bool v3 = format.persistent_format() == pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH;
  const int32_t method = format.crc_method();
  with_crc = with_crc && method != pbrpc::OnDiskFormat::NO_CRC;
  const int64_t first_block = offset_in_object / bs;
  const int64_t in_first = offset_in_object % bs;
  const int64_t length = data.size();
  // The flag survives only where it changes something: a V3 file describes short blocks by their
  // length instead, and a write that starts and ends on block boundaries has no partial entries.
  // The check below therefore makes every V3 write start on a boundary.
  unaligned = unaligned && !v3 && (in_first > 0 || length % bs != 0);
  CHECK(in_first == 0 || unaligned) << "an aligned write starts on a block boundary";
  // Rounds up over the span from the start of the first block. With 4096-byte blocks, 5000 bytes
  // at offset 1000 give (5000 + 1000 + 4095) / 4096 = 2 blocks; empty data at a boundary gives
  // none.
  const int64_t blocks = (length + in_first + bs - 1) / bs;
  std::vector<BufferView> views;
  int64_t cursor = 0;
  for (int64_t i = 0; i < blocks; ++i) {
    const int64_t begin = i == 0 ? in_first : 0;
    // Bytes left, counted from the start of block i to the end of the write. For 5000 bytes at
    // offset 1000, block 0 has 6000 left and takes 4096 - 1000 = 3096; block 1 has 1904 left and
    // takes them all, which adds up to 5000.
    const int64_t rest = in_first + length - i * bs;
    const int64_t len = std::min(rest, bs) - begin;
    osd::BlockMetadata* entry = write->add_block_metadata();
    entry->set_block_number(static_cast<int32_t>(first_block + i));
    BufferView piece = data.CreateView(Range(cursor, len));
    // Zeros the CRC must count without their being sent. An aligned write that ends with 904 bytes
    // in a 4096-byte block has 3192 of them.
    int64_t padding = bs - len;
    if (v3) {
      entry->set_block_length(static_cast<int32_t>(len));
      if (len < bs) {
        // A whole block travels: the valid bytes, then zeros.
        BufferView whole = AllocateStandalone(bs);
        whole.CopyIn(Range(0, len), piece.get());
        whole.FillRange(Range(len, bs - len));
        piece = std::move(whole);
      }
      // The zeros are now part of the piece itself, so counting them as padding too would put them
      // into the CRC twice.
      padding = 0;
    } else if (unaligned) {
      entry->set_block_offset(static_cast<int32_t>(begin));
      padding = 0;
    }
    if (with_crc) {
      entry->set_crc(static_cast<int32_t>(StorageBlockCrc(method, piece.get(), piece.size(), padding)));
    }
    // Runs after the CRC because the piece may be moved away here. A zero-filled V3 block lies in
    // a buffer of its own, so it starts a new view instead of extending the one before.
    if (views.empty() || !views.back().TryAppend(piece)) views.push_back(std::move(piece));
    cursor += len;
    if (len + begin < bs) break;
  }
  return views;
}

std::map<std::string, Endpoint> StorageDeviceNames(const StorageCluster& cluster) {
  std::map<std::string, Endpoint> names;
  // The endpoints are copied as they are now. The map has the form of a TestChannel's names, where
  // TestChannel::Add can replace an entry later.
  for (const auto& device : cluster.devices()) {
    names[StorageDeviceTarget(device->device_id())] = device->server()->endpoint();
  }
  return names;
}

StripeFixture::StripeFixture(TestChannel* channels, Options options, int32_t request_timeout_s)
    : StripeFixture(channels->CreateChannel({}, request_timeout_s), std::move(options)) {}

StripeFixture::StripeFixture(std::unique_ptr<RpcChannel> channel, Options options)
    : options_(std::move(options)) {
  auto& format = options_.on_disk_format;
  // Only unset fields get a default. This must be done before the first request, since both the
  // entries of a write and the request envelope are built from this format.
  if (!format.has_block_size_bytes()) format.set_block_size_bytes(kDefaultFixtureBlockSize);
  if (!format.has_object_size_bytes()) format.set_object_size_bytes(kDefaultFixtureObjectSize);
  if (!format.has_crc_method()) format.set_crc_method(pbrpc::OnDiskFormat::CRC_32_ISCSI);
  if (!format.has_persistent_format()) format.set_persistent_format(pbrpc::V1_METADATA_FILE);
  // Set without the lock: the callback that reads them from other threads is not installed yet.
  capability_ = options_.capability;
  replica_set_ = options_.replica_set;
  // The callback holds a bare pointer to the fixture, so the channel must make no more calls once
  // the fixture is gone.
  channel->SetPrepareRequestCallback(
      [this](google::protobuf::Message* message, const std::string& target,
             pbrpc::RPCHeader_ErrorResponse* error) { PrepareRequest(message, target, error); });
  // The stub takes over the channel, and channel() goes through the stub, so UpdateTargets can
  // only run after this.
  stub_ = std::make_unique<osd::StorageService>(std::move(channel));
  UpdateTargets(options_.replica_set);
}

StripeFixture::~StripeFixture() = default;

RpcChannel* StripeFixture::channel() const { return stub_->channel(); }

void StripeFixture::SetCapability(const pbrpc::FileAccessCapability& capability) {
  MutexLock lock(&mutex_);
  capability_ = capability;
}

void StripeFixture::SetReplicaSet(const pbrpc::ReplicaSet& replica_set) {
  // Only stores the set. The channel's targets follow when the next request is prepared, and only
  // if the version is newer; an older set still travels in the requests but leaves the targets
  // alone.
  MutexLock lock(&mutex_);
  replica_set_ = replica_set;
}

void StripeFixture::UpdateTargets(const pbrpc::ReplicaSet& replica_set) {
  // Zero means that no set has been taken yet, so the first one passes whatever its version. After
  // version 3, sets 2 and 3 return early and 4 goes on. A failed exchange reloads the highest
  // version, and the test is made again against what another thread stored.
  int64_t highest = highest_replica_set_version_.load();
  do {
    if (highest != 0 && replica_set.version() <= highest) return;
  } while (!highest_replica_set_version_.compare_exchange_weak(highest, replica_set.version()));
  std::vector<std::string> targets;
  for (const int64_t device : replica_set.device_id()) targets.push_back(StorageDeviceTarget(device));
  channel()->SetTargets(targets);
}

void StripeFixture::PrepareRequest(google::protobuf::Message* message, const std::string& target,
                                   pbrpc::RPCHeader_ErrorResponse* error) {
  auto* request = dynamic_cast<osd::StorageServiceRequest*>(message);
  CHECK(request != nullptr) << "the stripe fixture prepares storage requests only";
  // The device id is read as the client's stripes read it.
  const size_t colon = target.find(':');
  const std::optional<int64_t> device_id =
      colon == std::string::npos ? std::nullopt : ParseDecimalId(std::string_view(target).substr(colon + 1));
  if (!device_id) {
    error->set_error_type(pbrpc::INVALID_ARGUMENTS);
    error->set_error_message("Malformed target uuid " + target);
    return;
  }
  request->set_device_id(*device_id);
  {
    // Straight into the request, whose fields keep their room from call to
    // call: a copy on the side cost an allocation per call.
    MutexLock lock(&mutex_);
    *request->mutable_access_capability() = capability_;
    *request->mutable_replica_set() = replica_set_;
  }
  // Read from the request's own copy: the lock is released, and SetCapability may already have
  // changed the member.
  const auto mode = request->access_capability().access_mode();
  if ((mode == pbrpc::FileAccessCapability::READ_ONLY_FROZEN ||
       mode == pbrpc::FileAccessCapability::READ_ONLY_REOPEN_ON_WRITE) &&
      RefusedAsImmutable(*request)) {
    // Returning here, as for a malformed target, leaves the just-created flag untouched, so it
    // goes to the next request that is prepared in full.
    error->set_error_type(mode == pbrpc::FileAccessCapability::READ_ONLY_FROZEN ? pbrpc::FILE_IS_FROZEN
                                                                                 : pbrpc::FILE_IS_NOT_FROZEN);
    error->set_error_message("File " + request->access_capability().global_file_id() +
                             " is immutable and will be reopend internally to create an overlay.");
    return;
  }
  // Acts on later choices of a target; this attempt keeps the one its device id was taken from.
  UpdateTargets(request->replica_set());
  *request->mutable_on_disk_format() = options_.on_disk_format;
  request->set_storage_file_id(options_.storage_file_id);
  // Reads and clears the flag in one step, so that of two requests prepared at once only one
  // carries true.
  request->set_initial_rpc_after_creation(file_has_been_created_.exchange(false));
}

StripeFixture::ReadAnswer StripeFixture::Read(int64_t object_number, int32_t offset, int32_t length,
                                              bool verify_crc) {
  osd::StorageServiceRequest request;
  auto* read = request.mutable_read_request();
  read->set_object_number(object_number);
  read->set_offset_in_object(offset);
  read->set_bytes_to_read(length);
  read->set_verify_crc(verify_crc);
  ReadAnswer answer;
  RpcControl control;
  stub_->read(&control, &request, &answer.response, static_cast<uint32_t>(length));
  // Request, response and control are locals the call works on, so the wait must come before they
  // go. A failed call throws here and no data is read.
  control.Wait();
  const BufferView data = control.data();
  answer.data.assign(data.get(), static_cast<size_t>(data.size()));
  return answer;
}

StripeFixture::ReadAnswer StripeFixture::InconsistentRead(int32_t length, bool version_only) {
  osd::StorageServiceRequest request;
  auto* read = request.mutable_inconsistent_read_request();
  // Reads from the start of object 0 in every case; with version_only it asks for no bytes and the
  // answer's data is expected to be unused.
  read->set_object_number(0);
  read->set_offset_in_object(0);
  read->set_bytes_to_read(version_only ? 0 : length);
  read->set_read_only_object_version(version_only);
  ReadAnswer answer;
  RpcControl control;
  stub_->inconsistentRead(&control, &request, &answer.response,
                          version_only ? 0 : static_cast<uint32_t>(length));
  control.Wait();
  const BufferView data = control.data();
  answer.data.assign(data.get(), static_cast<size_t>(data.size()));
  return answer;
}

osd::StorageServiceResponse StripeFixture::Write(int64_t object_number, int64_t offset_in_object,
                                                 std::string_view bytes, bool unaligned) {
  osd::StorageServiceRequest request;
  auto* write = request.mutable_write_request();
  // BuildWriteEntries leaves the object number to its caller.
  write->set_object_number(object_number);
  write->set_sync(true);
  // The bytes are copied once into a buffer whose views become the pieces sent. The views are kept
  // in a local until Wait returns.
  BufferView data = AllocateStandalone(static_cast<int64_t>(bytes.size()));
  if (!bytes.empty()) std::memcpy(data.get(), bytes.data(), bytes.size());
  const std::vector<BufferView> views =
      BuildWriteEntries(options_.on_disk_format, offset_in_object, data, unaligned, true, write);
  osd::StorageServiceResponse response;
  RpcControl control;
  stub_->write(&control, &request, &response, views);
  control.Wait();
  return response;
}

// Maps a procedure number to the stub method of that name and waits. The caller must have set the
// matching sub-request. Reads pass a length of 0 and writes pass no data views, and only the
// response message is returned, so calls that carry data belong in Read, InconsistentRead and
// Write.
osd::StorageServiceResponse StripeFixture::Call(uint32_t proc_id, osd::StorageServiceRequest* request) {
  osd::StorageServiceResponse response;
  RpcControl control;
  osd::StorageService& stub = *stub_;
  switch (proc_id) {
    case StorageProc::kRead:
      stub.read(&control, request, &response, 0);
      break;
    case StorageProc::kWrite:
      stub.write(&control, request, &response, {});
      break;
    case StorageProc::kTruncate:
      stub.truncate(&control, request, &response);
      break;
    case StorageProc::kDeleteFile:
      stub.deleteFile(&control, request, &response);
      break;
    case StorageProc::kGetFileSize:
      stub.getFileSize(&control, request, &response);
      break;
    case StorageProc::kSyncFile:
      stub.syncFile(&control, request, &response);
      break;
    case StorageProc::kGetEcState:
      stub.getEcState(&control, request, &response);
      break;
    case StorageProc::kCommitEcState:
      stub.commitEcState(&control, request, &response);
      break;
    case StorageProc::kNotifyClose:
      stub.notifyClose(&control, request, &response);
      break;
    case StorageProc::kInconsistentRead:
      stub.inconsistentRead(&control, request, &response, 0);
      break;
    case StorageProc::kGetObjectVersions:
      stub.getObjectVersions(&control, request, &response);
      break;
    case StorageProc::kResetFileForEcRebuild:
      stub.resetFileForEcRebuild(&control, request, &response);
      break;
    case StorageProc::kUpdateEcObjectCommitId:
      stub.updateEcObjectCommitId(&control, request, &response);
      break;
    case StorageProc::kFreezeFile:
      stub.freezeFile(&control, request, &response);
      break;
    default:
      // An unknown number must stop here, as no call was started that the Wait below could wait
      // for.
      CHECK(false) << "no storage procedure " << proc_id;
  }
  control.Wait();
  return response;
}

}  // namespace velmora::testcluster

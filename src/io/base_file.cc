/*
 * Prepares and steers the requests for one stripe of one file segment. The factory builds the
 * object and then hooks it into its RPC channel, which calls back to have each request filled with
 * device, credentials and replica set, to describe a request in logs, and to react to errors.
 * Replica sets seen on the way also move the channel's targets forward, by version. Around a
 * file's creation, an atomic flag pair with a mutex and condition lets one initial RPC go ahead
 * while the cache's other requests wait for it. The object cache is built separately and calls
 * back into this object.
 */
#include "io/base_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/block_crypto.h"
#include "base/exceptions.h"
#include "base/text.h"
#include "cache/cache_configuration.h"
#include "cache/read_response_processor.h"
#include "cache/stripe_call.h"
#include "cache/write_data_context.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.stub.h"
#include "io/credentials_holder.h"
#include "io/segment_key_source.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metrics/histogram_metric.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/message_printer.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_channel_interface.h"
#include "rpc/rpc_control.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {
namespace {

// Fed only by callers that find an initial RPC in flight under the lock in RequestStartOrWait;
// requests that pass straight through leave no sample.
LatencyHistogramMetric initial_rpc_delay_latency("/file/initial_rpc_delay_latency",
                                                 "Delaying following RPCs until initial RPC is finished");

// PrepareRequest cuts a target at its first colon, so the one colon here must stay the last
// character: "storage_device:17" gives back "17".
constexpr char kStorageDeviceTargetPrefix[] = "storage_device:";

// A message of another type, or a null one, makes the cast yield null and ends the process at the
// CHECK.
osd::StorageServiceRequest* AsStorageRequest(google::protobuf::Message* message) {
  auto* request = dynamic_cast<osd::StorageServiceRequest*>(message);
  CHECK(request != nullptr) << "a storage file's channel carries storage requests only";
  return request;
}

}  // namespace

OsdClientFactory::OsdClientFactory(RpcChannelFactory* rpc_channel_factory)
    : rpc_channel_factory_(rpc_channel_factory) {}

OsdClientFactory::~OsdClientFactory() = default;

// The channel factory is checked at use rather than in the constructor, so a null one goes
// unnoticed until the first client is made.
std::unique_ptr<osd::StorageService> OsdClientFactory::CreateClient() {
  CHECK(rpc_channel_factory_ != nullptr);
  return std::make_unique<osd::StorageService>(rpc_channel_factory_->CreateChannel({}));
}

// The pointers are borrowed and handed on to each file created, so what they point to must outlive
// the factory and those files too.
BaseFileFactory::BaseFileFactory(const pbrpc::OnDiskFormat& on_disk_format, CacheConfiguration* config,
                                 OsdClientFactory* osd_client_factory, CredentialsHolder* credentials,
                                 SegmentKeySource* key_manager)
    : on_disk_format_(on_disk_format),
      config_(config),
      osd_client_factory_(osd_client_factory),
      credentials_(credentials),
      key_manager_(key_manager) {}

// Construction alone does not give a usable file: without the registration its channel has neither
// callbacks nor targets. If the registration throws, the unique_ptr frees the half-ready file.
std::unique_ptr<BaseFile> BaseFileFactory::Create(const std::string& storage_file_id, int64_t segment_offset,
                                                  int32_t stripe_no, bool is_ec_file,
                                                  BaseFileRequestHook request_hook) {
  auto file = std::make_unique<BaseFile>(osd_client_factory_->CreateClient(), storage_file_id, segment_offset,
                                         stripe_no, is_ec_file, on_disk_format_, config_, credentials_,
                                         key_manager_, std::move(request_hook));
  file->RegisterWithChannel();
  return file;
}

BaseFile::BaseFile(std::unique_ptr<osd::StorageService> storage_service, std::string storage_file_id,
                   int64_t segment_offset, int32_t stripe_no, bool is_ec_file,
                   const pbrpc::OnDiskFormat& on_disk_format, CacheConfiguration* config,
                   CredentialsHolder* credentials, SegmentKeySource* key_manager, BaseFileRequestHook request_hook)
    : storage_file_id_(std::move(storage_file_id)),
      segment_offset_(segment_offset),
      stripe_no_(stripe_no),
      on_disk_format_(on_disk_format),
      config_(config),
      credentials_(credentials),
      storage_service_(std::move(storage_service)),
      is_ec_file_(is_ec_file),
      key_manager_(key_manager),
      request_hook_(std::move(request_hook)) {}

BaseFile::~BaseFile() = default;

// The callbacks capture this object, which owns the service whose channel holds them; it must
// therefore stay at its address. Throws when the credentials have no replica set for this stripe.
void BaseFile::RegisterWithChannel() {
  RpcChannel* channel = storage_service_->channel();
  channel->SetPrepareRequestCallback(
      [this](google::protobuf::Message* request, const std::string& target, pbrpc::RPCHeader_ErrorResponse* error) {
        PrepareRequest(request, target, error);
      });
  channel->SetLoggingDetailsCallback(
      [this](const google::protobuf::Message* request) { return LoggingDetails(request); });
  channel->SetErrorResponseCallback(
      [this](google::protobuf::Message* request, const pbrpc::RPCHeader_ErrorResponse* error) {
        OnErrorResponse(request, error);
      });
  // Gives the channel its first targets, before any request has been prepared; later ones come
  // from PrepareRequestForDevice.
  pbrpc::ReplicaSet replica_set;
  GetReplicaSet(&replica_set);
  UpdateTargets(replica_set);
}

// Yields, for example, "File f with current replica set v: 3; [11, 12]". The replica set is the
// one the credentials hold now, which may differ from the one the request was sent with. A null or
// foreign message falls back to this file's own id.
std::string BaseFile::LoggingDetails(const google::protobuf::Message* message) {
  const auto* request = dynamic_cast<const osd::StorageServiceRequest*>(message);
  std::string text = "File " + (request != nullptr ? request->storage_file_id() : storage_file_id_) +
                     " with current replica set ";
  pbrpc::ReplicaSet replica_set;
  // A layout without this stripe must not turn the writing of a log line into a failure, so the
  // exception ends here as text.
  try {
    GetReplicaSet(&replica_set);
  } catch (const PosixErrorException&) {
    return text + "(none in the current layout)";
  }
  text += "v: " + std::to_string(replica_set.version()) + "; [";
  for (int i = 0; i < replica_set.device_id_size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(replica_set.device_id(i));
  }
  return text + "]";
}

// Only a refused capability or an outdated replica set can be cured by new credentials; other
// errors are ignored here. The version passed on is the one the failed request carried, as the
// current one may have moved on since.
void BaseFile::OnErrorResponse(google::protobuf::Message* message, const pbrpc::RPCHeader_ErrorResponse* error) {
  if (error == nullptr) return;
  const int32_t type = error->error_type();
  if (type != pbrpc::CAPABILITY_INVALID && type != pbrpc::REPLICA_SET_OUTDATED) return;
  const auto* request = dynamic_cast<const osd::StorageServiceRequest*>(message);
  if (request == nullptr) return;
  credentials_->TriggerRenewal(type, segment_offset_, stripe_no_, request->replica_set().version());
}

void BaseFile::GetReplicaSet(pbrpc::ReplicaSet* replica_set) {
  credentials_->GetReplicaSet(segment_offset_, stripe_no_, replica_set);
}

// Lets only a thread that raised the version replace the channel's targets. With 4 stored,
// versions 3 and 4 return at once and 5 is stored. A failed exchange reloads "highest", so the
// test is repeated against the newer value. Zero stands for "none seen yet", so the first replica
// set passes whatever its version.
void BaseFile::UpdateTargets(const pbrpc::ReplicaSet& replica_set) {
  const int64_t version = replica_set.version();
  int64_t highest = highest_replica_set_version_.load();
  do {
    // An older or equal replica set, or one another thread already raised
    // past, changes nothing.
    if (highest != 0 && version <= highest) return;
  } while (!highest_replica_set_version_.compare_exchange_weak(highest, version));
  // The targets keep the order of the devices in the replica set.
  std::vector<std::string> targets;
  targets.reserve(replica_set.device_id_size());
  for (const int64_t device : replica_set.device_id()) {
    targets.push_back(kStorageDeviceTargetPrefix + std::to_string(device));
  }
  storage_service_->channel()->SetTargets(targets);
}

// Returns true when the request must not go out, with the reason in "error" if one is given. It
// reads the access mode from the request itself, so the credentials must have been filled in
// before. Submessages that are not set read as false in the exemptions below.
bool BaseFile::RejectWriteToImmutableFile(const osd::StorageServiceRequest& request,
                                          pbrpc::RPCHeader_ErrorResponse* error) {
  const auto mode = request.access_capability().access_mode();
  if (mode != pbrpc::FileAccessCapability::READ_ONLY_FROZEN &&
      mode != pbrpc::FileAccessCapability::READ_ONLY_REOPEN_ON_WRITE) {
    return false;
  }
  // Repairs, padding rewrites and rebuild resets keep the data as it is.
  if (request.write_request().overwrite_only_padding_blocks() || request.has_reset_ec_file_request() ||
      request.commit_ec_state_request().repair_overwrite() ||
      request.write_request().write_ec_options().repair_overwrite() ||
      request.truncate_request().truncate_ec_options().repair_overwrite()) {
    return false;
  }
  // Reads and other requests that change nothing pass even on an immutable file.
  if (!request.has_write_request() && !request.has_truncate_request() && !request.has_commit_ec_state_request()) {
    return false;
  }
  if (error != nullptr) {
    // The error type tells the caller which of the two immutable modes it met.
    error->set_error_type(mode == pbrpc::FileAccessCapability::READ_ONLY_FROZEN ? pbrpc::FILE_IS_FROZEN
                                                                               : pbrpc::FILE_IS_NOT_FROZEN);
    error->set_error_message("File " + request.access_capability().global_file_id() +
                             " is immutable and will be reopend internally to create an overlay.");
  }
  return true;
}

// Channel callback that turns the target's text into a device number: "storage_device:17" becomes
// 17, while "17" without a colon fails with EIO. On failure the request is left unfilled.
void BaseFile::PrepareRequest(google::protobuf::Message* message, const std::string& target,
                              pbrpc::RPCHeader_ErrorResponse* error) {
  // The target comes from the replica set or from a server's redirect: an
  // id that is not exactly a device number would address another device
  // (or device 0), so such a target fails this request.
  const size_t first_colon = target.find(':');
  const std::optional<int64_t> device_id =
      first_colon == std::string::npos ? std::nullopt
                                       : ParseDecimalId(std::string_view(target).substr(first_colon + 1));
  if (!device_id) {
    if (error != nullptr) {
      error->set_error_type(pbrpc::ERRNO);
      error->set_posix_errno(pbrpc::POSIX_ERROR_EIO);
      error->set_error_message("Malformed target uuid " + target);
    }
    return;
  }
  PrepareRequestForDevice(message, *device_id, error);
}

// The order matters: the credentials come first, because the immutability test reads the
// capability and the target update reads the replica set they put into the request. Each early
// return leaves the rest of the request unfilled and relies on "error" to stop it.
void BaseFile::PrepareRequestForDevice(google::protobuf::Message* message, int64_t device_id,
                                       pbrpc::RPCHeader_ErrorResponse* error) {
  TraceSpan span("BaseFile::PrepareRequest::begin", "BaseFile::PrepareRequest::end");
  osd::StorageServiceRequest* request = AsStorageRequest(message);
  request->set_device_id(device_id);
  if (!credentials_->GetCredentialsForRequest(segment_offset_, stripe_no_, request->mutable_access_capability(),
                                              request->mutable_replica_set(), error)) {
    // A refusal without an error type would look like success to the caller, which would then go
    // on with a request that has no valid credentials.
    CHECK(error == nullptr || error->has_error_type());
    return;
  }
  if (RejectWriteToImmutableFile(*request, error)) return;
  // The credentials may have brought a newer replica set than the channel knows; older or equal
  // ones change nothing.
  UpdateTargets(request->replica_set());
  *request->mutable_on_disk_format() = on_disk_format_;
  request->set_storage_file_id(storage_file_id_);
  // The server is told by this field whether the request is the first one since the file was
  // created.
  const bool initial = TakeFileHasBeenCreated();
  request->set_initial_rpc_after_creation(initial);
  // A creation mark that is still set here must have an initial RPC registered by
  // RequestStartOrWait; otherwise other requests would not be held back for it.
  CHECK(!file_has_been_created_.load() || initial_rpc_in_flight_.load())
      << " File has been created but the initial RPC was not registered, file " << storage_file_id_
      << " start_offset " << segment_offset_ << " stripe " << stripe_no_;
  // An initial RPC is marked in flight, but this request does not carry the flag: the mark is
  // dropped and the waiters go on. The store is made under the mutex so that it cannot fall
  // between a waiter's test and its wait, which would lose the wake-up.
  if (!initial && initial_rpc_in_flight_.load()) {
    MutexLock lock(&mutex_);
    initial_rpc_in_flight_.store(false);
    initial_rpc_done_.NotifyAll();
  }
  // The hook comes last, so it sees the completed request and may still change it; refused
  // requests never reach it.
  if (request_hook_) request_hook_(request, stripe_no_);
}

// Returns true to the one caller that is to send the initial RPC, which must then call
// FinishRequest(true). If A and B arrive just after a creation, A gets true, and B sleeps until
// the mark is cleared and gets false. With neither flag set, the usual case, no lock is taken.
bool BaseFile::RequestStartOrWait() {
  TraceSpan span("BaseFile::RequestStartOrWait::begin", "BaseFile::RequestStartOrWait::end");
  if (!file_has_been_created_.load() && !initial_rpc_in_flight_.load()) return false;
  MutexLock lock(&mutex_);
  // Tested again under the mutex: several threads may have passed the unlocked test, and only one
  // may become the initial sender.
  if (file_has_been_created_.load() && !initial_rpc_in_flight_.load()) {
    initial_rpc_in_flight_.store(true);
    return true;
  }
  if (initial_rpc_in_flight_.load()) {
    LatencyHistogramMetric::ScopeTimer timer(&initial_rpc_delay_latency);
    while (initial_rpc_in_flight_.load()) initial_rpc_done_.Wait(&lock);
  }
  return false;
}

// Opens the way for the waiters in RequestStartOrWait. The initial sender has to call it whether
// or not its RPC succeeded, or they may sleep on.
void BaseFile::FinishRequest(bool was_initial) {
  if (!was_initial) return;
  MutexLock lock(&mutex_);
  initial_rpc_in_flight_.store(false);
  initial_rpc_done_.NotifyAll();
}

// Makes a following RequestStartOrWait choose an initial sender. The cache may not exist yet, as
// it is created in a separate step.
void BaseFile::SetFileHasJustBeenCreated() {
  file_has_been_created_.exchange(true);
  if (object_cache_io_ != nullptr) object_cache_io_->ResetLocalFileSize();
}

int64_t BaseFile::file_layout_version() const { return credentials_->GetFileLayoutVersion(); }

bool BaseFile::IsEncrypted() const {
  CHECK(config_);
  return config_->is_file_encrypted();
}

// Builds the cache and replaces any former one. Its request callbacks and service pointer refer to
// this object, so a holder of the shared cache must not send requests through it once this file is
// gone.
void BaseFile::CreateObjectCacheIO(FileSizeSink* size_sink, ObjectCacheIO::UpdateSegmentSizeCallback update_segment_size,
                                   ObjectCacheIO::EvictNotificationCallback evict_notification_cb,
                                   PagecacheStoreCallback pagecache_store_cb) {
  std::shared_ptr<OpenSslAesCrypt> crypto;
  // Without encryption the cipher stays empty and the cache receives a null pointer.
  if (IsEncrypted()) crypto = key_manager_->CreateCrypt(segment_offset_);
  const int32_t block_size = on_disk_format_.block_size_bytes();
  auto processor = std::make_shared<ReadResponseProcessor>(block_size, config_);
  auto factory = std::make_shared<WriteDataContextFactory>(block_size, config_);
  auto* cache = new ObjectCacheIO(
      storage_service_.get(), storage_file_id_, on_disk_format_.object_size_bytes(), block_size, segment_offset_,
      stripe_no_, is_ec_file_, config_, size_sink, processor.get(), factory.get(), crypto.get(),
      std::move(update_segment_size), [this] { return RequestStartOrWait(); },
      [this](bool was_initial) { FinishRequest(was_initial); }, std::move(evict_notification_cb),
      std::move(pagecache_store_cb));
  // The cipher, processor and payload factory live as long as the cache
  // that uses them, also when a rebuild replaces it here while others still
  // hold it.
  object_cache_io_ = std::shared_ptr<ObjectCacheIO>(cache, [crypto, processor, factory](ObjectCacheIO* dying) {
    delete dying;
  });
  // Moved only after the new cache is in place. On a replacement this drops the file's references
  // to the old helpers, while the old cache's deleter keeps its own.
  crypto_ = std::move(crypto);
  read_response_processor_ = std::move(processor);
  write_data_context_factory_ = std::move(factory);
}

// Marks the objects changed after "minimal_version" in a bitmap over the whole striped segment. An
// object's bit is stripe_count * object_number + stripe_base: with 4 stripes and base 2, object 3
// gets bit 14, which is bit 6 of byte 1. The caller's mutex guards the bitmap and
// "highest_version", so calls for several stripes can share both.
void BaseFile::GetChangedObjects(int64_t stripe_base, int32_t stripe_count, int64_t minimal_version,
                                 int64_t* highest_version, Mutex* mutex, uint8_t* bitmap, int64_t bitmap_size) {
  StripeCall call(config_->GetIoPriority());
  call.request()->mutable_get_object_versions_request()->set_minimum_object_version(minimal_version);
  // Not a request of the cache: sent without its bracket.
  call.Run(nullptr, [&](RpcControl* control, osd::StorageServiceRequest* request,
                        osd::StorageServiceResponse* response) {
    storage_service_->getObjectVersions(control, request, response);
  });
  const osd::StorageServiceResponse& response = *call.response();

  // The whole answer is checked before any bit is set: an answer that
  // breaks the protocol leaves the caller's bitmap as it was.
  const auto& versions = response.get_object_versions_response().object_version();
  std::vector<int64_t> bits;
  bits.reserve(versions.size());
  // Starting from the minimum means that an empty answer sets no bits but still raises
  // "highest_version" to at least that minimum.
  int64_t highest = minimal_version;
  for (const auto& version : versions) {
    // The bound is exclusive: with a minimum of 7, an object reported at version 7 fails the call
    // with EIO.
    if (version.object_version() <= minimal_version) {
      const std::string text = "version.object_version() > minimal_object_version has failed: " +
                               std::to_string(version.object_version()) + " " + std::to_string(minimal_version);
      LOG(ERROR) << "Storage file " << storage_file_id_ << ": " << text;
      throw PosixErrorException(text, EIO);
    }
    // The builtins return true on overflow, so a huge object number is refused instead of wrapping
    // round to another object's bit. The last test catches a sum made negative by the base.
    int64_t bit = 0;
    if (version.object_number() < 0 ||
        __builtin_mul_overflow(static_cast<int64_t>(stripe_count), version.object_number(), &bit) ||
        __builtin_add_overflow(bit, stripe_base, &bit) || bit < 0) {
      const std::string text = "Object number " + std::to_string(version.object_number()) +
                               " of storage file " + storage_file_id_ + " has no place in the bitmap";
      LOG(ERROR) << text;
      throw PosixErrorException(text, EIO);
    }
    // The size is in bytes: 2 bytes hold bits 0 to 15, and bit 16 is refused. EINVAL blames the
    // caller's buffer, where EIO above blames the server's answer.
    if (bit / 8 >= bitmap_size) throw PosixErrorException("Bitmap too small", EINVAL);
    bits.push_back(bit);
    highest = std::max(highest, version.object_version());
  }
  // Taken only now, so the mutex is not held during the RPC or the checks. The OR and the maximum
  // keep what other calls have already recorded.
  MutexLock lock(mutex);
  for (const int64_t bit : bits) bitmap[bit / 8] = static_cast<uint8_t>(bitmap[bit / 8] | (1u << (bit % 8)));
  *highest_version = std::max(*highest_version, highest);
}

// This and the methods below go straight to the cache, so CreateObjectCacheIO must have run before
// them.
FileSizeRecord BaseFile::GetCurrentLocalFileSize() { return object_cache_io_->GetCurrentLocalFileSize(); }

FileSizeRecord BaseFile::GetFileSizeFromStorage(int64_t known_size) {
  return object_cache_io_->GetFileSizeFromStorage(known_size);
}

void BaseFile::DropAllObjects() { object_cache_io_->DropAllObjects(); }

}  // namespace velmora

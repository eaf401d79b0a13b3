#pragma once

// BaseFile: the client's handle of one stripe's storage file.  It owns the
// storage-service stub for that file, creates and holds the stripe's object
// cache, and completes every request that leaves for the file with what the
// storage device expects: the device id of the chosen target, the file's
// capability and the stripe's replica set (from the file's
// CredentialsHolder), the on-disk format and the storage file id.  It also
//   - keeps the channel's targets on the newest replica set it has used;
//   - refuses writes to immutable files (frozen, or reopen-on-write) before
//     they leave, unless they repair or only overwrite padding blocks;
//   - serialises the first request after the file was created against the
//     ones that follow it (only the first carries initial_rpc_after_creation);
//   - turns a device's CAPABILITY_INVALID or REPLICA_SET_OUTDATED into a
//     renewal request at the holder, with the replica-set version the
//     request carried;
//   - reports which objects changed above a version (GetChangedObjects).
//
// OsdClientFactory makes the volume's storage stubs; BaseFileFactory makes
// the base files of a layout.
//
// Thread safety: PrepareRequest, RequestStartOrWait and FinishRequest run on
// every thread that sends a request of the file, concurrently.
// CreateObjectCacheIO runs when the stripe is set up or rebuilt, while no
// request of the stripe is being made.  The callbacks on the channel refer
// to this object: the stub (and its channel) dies with it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/thread_annotations.h"
#include "cache/object_cache_io.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "threads/mutex.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace osd {
class StorageService;
class StorageServiceRequest;
}  // namespace osd

namespace velmora {

class CacheConfiguration;
class CredentialsHolder;
class SegmentKeySource;
class FileSizeSink;
class OpenSslAesCrypt;
class ReadResponseProcessor;
class RpcChannelFactory;
class WriteDataContextFactory;

namespace pbrpc {
class RPCHeader_ErrorResponse;
}  // namespace pbrpc

// Makes the storage-service stubs of a volume.
class OsdClientFactory {
 public:
  explicit OsdClientFactory(RpcChannelFactory* rpc_channel_factory);
  virtual ~OsdClientFactory();
  OsdClientFactory(const OsdClientFactory&) = delete;
  OsdClientFactory& operator=(const OsdClientFactory&) = delete;

  // A stub over a new channel without targets, owned by the caller.
  virtual std::unique_ptr<osd::StorageService> CreateClient();

 private:
  RpcChannelFactory* const rpc_channel_factory_;
};

// Adds what a segment kind needs to every prepared request, with the
// stripe number.
using BaseFileRequestHook = std::function<void(osd::StorageServiceRequest*, int32_t)>;

class BaseFile {
 public:
  // `config`, `credentials` and `key_manager` are the file's and outlive
  // the base file.
  BaseFile(std::unique_ptr<osd::StorageService> storage_service, std::string storage_file_id,
           int64_t segment_offset, int32_t stripe_no, bool is_ec_file, const pbrpc::OnDiskFormat& on_disk_format,
           CacheConfiguration* config, CredentialsHolder* credentials, SegmentKeySource* key_manager,
           BaseFileRequestHook request_hook);
  virtual ~BaseFile();
  BaseFile(const BaseFile&) = delete;
  BaseFile& operator=(const BaseFile&) = delete;

  // Not owned by the caller.
  virtual osd::StorageService* storage_service() const { return storage_service_.get(); }
  // Makes the stripe's cache (and, for an encrypted file, its cipher),
  // replacing a previous one.  What the previous cache used stays alive
  // as long as that cache.
  virtual void CreateObjectCacheIO(FileSizeSink* size_sink,
                                   ObjectCacheIO::UpdateSegmentSizeCallback update_segment_size,
                                   ObjectCacheIO::EvictNotificationCallback evict_notification_cb,
                                   PagecacheStoreCallback pagecache_store_cb);
  ObjectCacheIO* object_cache_io() const { return object_cache_io_.get(); }
  std::shared_ptr<ObjectCacheIO> object_cache_io_shared() const { return object_cache_io_; }

  // Completes `request` (an osd::StorageServiceRequest) for `target`
  // ("storage_device:<id>").  A refusal fills `error` (when given) and
  // leaves the rest of the request as it is.  Installed as the channel's
  // prepare callback: it runs before every attempt, on the sending thread
  // for the first (where the cache may hold `io_mutex_`, `cache_mutex_` and
  // an object's mutex) and on the channel's threads for retries, and takes
  // only the credentials holder's locks; it never calls into the cache.
  // A target whose text after the first ':' is not a device number (see
  // ParseDecimalId) fails with ERRNO/EIO "Malformed target uuid <target>".
  virtual void PrepareRequest(google::protobuf::Message* request, const std::string& target,
                              pbrpc::RPCHeader_ErrorResponse* error);
  // The same for a request addressed to `device_id` by its caller (a delete
  // of one replica), with no target to read it from.
  void PrepareRequestForDevice(google::protobuf::Message* request, int64_t device_id,
                               pbrpc::RPCHeader_ErrorResponse* error);

  // Around each storage request of the cache (its StripeRequestBracket):
  // true when this request is the first one after the file was created (it
  // must then be finished with FinishRequest(true)); a request that follows
  // a first one in flight waits for it.  They take only `mutex_`.
  bool RequestStartOrWait() EXCLUDES(mutex_);
  void FinishRequest(bool was_initial) EXCLUDES(mutex_);

  // The storage file was just created: its first request is marked, and
  // the cache's local size starts from nothing.
  void SetFileHasJustBeenCreated();
  bool file_has_been_created() const { return file_has_been_created_.load(); }
  bool TakeFileHasBeenCreated() { return file_has_been_created_.exchange(false); }

  // The stripe's current replica set; throws PosixErrorException EIO when
  // the layout lacks it.
  void GetReplicaSet(pbrpc::ReplicaSet* replica_set);
  // Makes a newer replica set the channel's targets.
  void UpdateTargets(const pbrpc::ReplicaSet& replica_set);

  // Sets bit stripe_count * object_number + stripe_base of `bitmap` for
  // every object of this storage file whose version is above
  // `minimal_version`, and raises `highest_version` (starting from
  // `minimal_version`) to the highest version seen; `mutex` guards both,
  // shared by the stripes of a file.  Throws PosixErrorException EINVAL
  // "Bitmap too small" for an object beyond the bitmap, EIO for an answer
  // that breaks the protocol (bitmap unchanged), and RPC errors as raised.
  void GetChangedObjects(int64_t stripe_base, int32_t stripe_count, int64_t minimal_version,
                         int64_t* highest_version, Mutex* mutex, uint8_t* bitmap, int64_t bitmap_size);

  bool IsEncrypted() const;
  // The file layout version its credentials hold now.
  int64_t file_layout_version() const;

  FileSizeRecord GetCurrentLocalFileSize();
  FileSizeRecord GetFileSizeFromStorage(int64_t known_size);
  void DropAllObjects();

  const std::string& storage_file_id() const { return storage_file_id_; }
  int64_t segment_offset() const { return segment_offset_; }
  int32_t stripe_no() const { return stripe_no_; }

 private:
  friend class BaseFileFactory;

  void RegisterWithChannel();
  std::string LoggingDetails(const google::protobuf::Message* request);
  void OnErrorResponse(google::protobuf::Message* request, const pbrpc::RPCHeader_ErrorResponse* error);
  // True (with `error` filled) for a change of an immutable file.
  static bool RejectWriteToImmutableFile(const osd::StorageServiceRequest& request,
                                         pbrpc::RPCHeader_ErrorResponse* error);

  const std::string storage_file_id_;
  const int64_t segment_offset_;
  const int32_t stripe_no_;
  const pbrpc::OnDiskFormat on_disk_format_;
  CacheConfiguration* const config_;
  CredentialsHolder* const credentials_;
  const std::unique_ptr<osd::StorageService> storage_service_;
  const bool is_ec_file_;
  std::shared_ptr<ObjectCacheIO> object_cache_io_;
  // Shared with the cache that uses them, which may outlive a rebuild.
  std::shared_ptr<ReadResponseProcessor> read_response_processor_;
  std::shared_ptr<WriteDataContextFactory> write_data_context_factory_;
  std::shared_ptr<OpenSslAesCrypt> crypto_;
  Mutex mutex_;
  std::atomic<bool> file_has_been_created_{false};
  std::atomic<bool> initial_rpc_in_flight_{false};
  ConditionVariable initial_rpc_done_;
  std::atomic<int64_t> highest_replica_set_version_{0};
  SegmentKeySource* const key_manager_;
  const BaseFileRequestHook request_hook_;
};

// Makes the base files of one layout.  None of its pointers is owned.
class BaseFileFactory {
 public:
  BaseFileFactory(const pbrpc::OnDiskFormat& on_disk_format, CacheConfiguration* config,
                  OsdClientFactory* osd_client_factory, CredentialsHolder* credentials,
                  SegmentKeySource* key_manager);

  // A base file over a new stub whose channel targets the stripe's current
  // replica set.
  std::unique_ptr<BaseFile> Create(const std::string& storage_file_id, int64_t segment_offset, int32_t stripe_no,
                                   bool is_ec_file, BaseFileRequestHook request_hook);

 private:
  const pbrpc::OnDiskFormat on_disk_format_;
  CacheConfiguration* const config_;
  OsdClientFactory* const osd_client_factory_;
  CredentialsHolder* const credentials_;
  SegmentKeySource* const key_manager_;
};

}  // namespace velmora

#pragma once

// The registry's services that the client's RPC channels use, on an
// RpcServer: the target resolver (interface 12001), the time source (11001),
// the metrics sink (51001), the volume registry (14001), the service
// registry (13001) and user management (41001).  Each answers as the test sets it up and
// keeps what it was asked.  This header includes generated messages: include
// it from tests that speak these services only.
//
// Each service registers its procedures on the server at construction and
// unregisters them when destroyed; the server must outlive it.  Thread safety: settings and
// queries may come from any thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/RESOLVER.pb.h"
#include "monitoring/MetricsDataSink.pb.h"
#include "registry/DIRREGISTRY.pb.h"
#include "registry/DIRVOLUMES.pb.h"
#include "registry/USERMGMT.pb.h"
#include "registry/TIMESOURCE.pb.h"
#include "tests/cluster/rpc_server.h"
#include "threads/mutex.h"

namespace velmora::testcluster {

class MetadataService;

// How often a registry server sends keep-alives to a client that asked for
// them (RpcServer::SetKeepAlivePeriod), as a real registry does.  A client
// drops a connection whose calls in flight heard nothing for 15 s, and the
// volume list's stream is such a call for most of its life: without them a
// mount's registry connections died every 20 s or so and its registry calls
// were retried meanwhile.
inline constexpr std::chrono::milliseconds kRegistryKeepAlivePeriod{5000};

// A resolver endpoint for `endpoint`.
resolver::NetworkEndpoint MakeNetworkEndpoint(
    const Endpoint& endpoint, bool encrypt_traffic = false,
    resolver::ConnectionType connection_type = resolver::TCP,
    std::optional<resolver::QosSettings> qos = std::nullopt);

// resolveTarget (1) and resolveTargetBatch (2).  A target the test has not
// set up is answered NO_ENTITY.
class ResolverService {
 public:
  static constexpr uint32_t kInterfaceId = 12001;
  static constexpr uint32_t kResolveTargetProcId = 1;
  static constexpr uint32_t kResolveTargetBatchProcId = 2;

  explicit ResolverService(RpcServer* server);
  ~ResolverService();
  ResolverService(const ResolverService&) = delete;
  ResolverService& operator=(const ResolverService&) = delete;

  // RESOLVED with these endpoints (none is fine: a target without endpoints).
  void SetEndpoints(const std::string& target, std::vector<resolver::NetworkEndpoint> endpoints);
  // NO_ENTITY.
  void SetNoEntity(const std::string& target);
  // Batch answers say nothing about `target`.
  void LeaveOutOfBatches(const std::string& target);
  // Every call of both procedures is answered with this error (none: answer).
  void SetError(std::optional<ErrorReply> error);

  std::vector<resolver::ResolveTargetRequest> requests() const;
  std::vector<resolver::ResolveTargetBatchRequest> batch_requests() const;

 private:
  Response Resolve(const Request& request);
  Response ResolveBatch(const Request& request);

  RpcServer* const server_;
  mutable Mutex mutex_;
  struct Answer {
    resolver::ResolveTargetResult result = resolver::RESOLVED;
    std::vector<resolver::NetworkEndpoint> endpoints;
  };
  std::map<std::string, Answer> answers_ GUARDED_BY(mutex_);
  std::set<std::string> left_out_ GUARDED_BY(mutex_);
  std::optional<ErrorReply> error_ GUARDED_BY(mutex_);
  std::vector<resolver::ResolveTargetRequest> requests_ GUARDED_BY(mutex_);
  std::vector<resolver::ResolveTargetBatchRequest> batch_requests_ GUARDED_BY(mutex_);
};

// getGlobalTime (1): the time the test set, or the wall clock.
class TimeSourceService {
 public:
  static constexpr uint32_t kInterfaceId = 11001;
  static constexpr uint32_t kGetGlobalTimeProcId = 1;

  explicit TimeSourceService(RpcServer* server);
  ~TimeSourceService();
  TimeSourceService(const TimeSourceService&) = delete;
  TimeSourceService& operator=(const TimeSourceService&) = delete;

  // The time answered, in ms since the epoch; none: the wall clock at the call.
  void SetTimeMs(std::optional<int64_t> time_ms);
  // Answer without `time_in_milliseconds`.
  void SetOmitTime(bool omit);
  void SetAnswerDelay(std::chrono::milliseconds delay);
  void SetError(std::optional<ErrorReply> error);
  uint64_t calls() const;

 private:
  RpcServer* const server_;
  mutable Mutex mutex_;
  std::optional<int64_t> time_ms_ GUARDED_BY(mutex_);
  bool omit_time_ GUARDED_BY(mutex_) = false;
  std::chrono::milliseconds delay_ GUARDED_BY(mutex_){0};
  std::optional<ErrorReply> error_ GUARDED_BY(mutex_);
  uint64_t calls_ GUARDED_BY(mutex_) = 0;
};

// push (1): keeps every request and answers the interval and metric names
// the test set.
class MetricsSinkService {
 public:
  static constexpr uint32_t kInterfaceId = 51001;
  static constexpr uint32_t kPushProcId = 1;

  explicit MetricsSinkService(RpcServer* server);
  ~MetricsSinkService();
  MetricsSinkService(const MetricsSinkService&) = delete;
  MetricsSinkService& operator=(const MetricsSinkService&) = delete;

  // `next_push_in_seconds` of the answers; none leaves the field out.
  void SetNextPushInSeconds(std::optional<int64_t> seconds);
  // `request_metric` of the answers, in this order (duplicates kept).
  void SetRequestedMetrics(std::vector<std::string> names);
  void SetError(std::optional<ErrorReply> error);

  std::vector<metrics::PushRequest> pushes() const;

 private:
  RpcServer* const server_;
  mutable Mutex mutex_;
  std::optional<int64_t> next_push_in_seconds_ GUARDED_BY(mutex_);
  std::vector<std::string> requested_metrics_ GUARDED_BY(mutex_);
  std::optional<ErrorReply> error_ GUARDED_BY(mutex_);
  std::vector<metrics::PushRequest> pushes_ GUARDED_BY(mutex_);
};

// The volume registry: statVolume (14), getVolumeTenant (16), getVolumeList
// (17) and the volume list's stream (streamVolumeMappings 27,
// terminateStreamVolumeMappings 28) over the volumes of the metadata doubles
// attached to it.  statVolume answers one record per volume asked for (block
// size 4096, blocks and bavail from the volume's capacity and the sizes of
// its files, fsid the uuid, namemax 255, inodes in use) and
// logical_available_bytes, their free bytes together; or the records a test
// set.  A volume no attached double holds is answered ENTITY_NOT_FOUND, as
// for a volume deleted meanwhile.
//
// The volume list of a tenant domain holds one mapping per volume of that
// tenant (uuid, name, and the tenant as tenant_id and tenant_name), sorted
// by uuid; an empty domain lists every volume.  A stream is one call held
// open: its first answer is an interim response with the whole list
// (full_update), and whenever the volumes change (a metadata double adds,
// removes or renames one, or one is attached or detached) it sends an
// interim response with the mappings that changed and, marked deleted, the
// ones that went.  The stream's tenant domain is read from its stream id
// ("volumeList#" + domain + "#..."; anything else lists every volume).
// terminateStreamVolumeMappings ends the streams of its id with an empty
// final answer.
class VolumeRegistryService {
 public:
  static constexpr uint32_t kInterfaceId = 14001;
  static constexpr uint32_t kStatVolumeProcId = 14;
  static constexpr uint32_t kGetVolumeTenantProcId = 16;
  static constexpr uint32_t kGetVolumeListProcId = 17;
  static constexpr uint32_t kStreamVolumeMappingsProcId = 27;
  static constexpr uint32_t kTerminateStreamVolumeMappingsProcId = 28;

  enum class StreamMode {
    kStream,
    // The whole list as the call's one and final answer.
    kEndAfterFirstResponse,
    // INVALID_PROC_ID, as a registry without the stream answers.
    kUnsupported,
  };

  explicit VolumeRegistryService(RpcServer* server);
  ~VolumeRegistryService();
  VolumeRegistryService(const VolumeRegistryService&) = delete;
  VolumeRegistryService& operator=(const VolumeRegistryService&) = delete;

  // MetadataService::AttachRegistry calls these; a metadata double detaches
  // itself when destroyed.
  void Attach(const MetadataService* metadata);
  void Detach(const MetadataService* metadata);

  // statVolume answers exactly these records whatever it is asked (none:
  // one per volume).
  void SetStatRecords(std::optional<std::vector<dir::StatVolumeResponse::StatRecord>> records);
  // logical_available_bytes of the answers (none: the volumes' free bytes).
  void SetLogicalAvailableBytes(std::optional<int64_t> bytes);
  // Every call of the procedure is answered with this error (none: answer).
  void SetError(uint32_t proc_id, std::optional<ErrorReply> error);

  // How streamVolumeMappings answers calls from now on.
  void SetStreamMode(StreamMode mode);
  // Sends the open streams what changed since their last answer.  The
  // metadata doubles call it; a test may too.
  void VolumesChanged();
  // Ends every open stream with this error: a stream failing mid-way.
  void FailStreams(const ErrorReply& error);
  // Streams not ended (by a failure, termination or their connection).
  size_t open_streams() const;

  uint64_t calls(uint32_t proc_id) const;
  std::vector<dir::StatVolumeRequest> stat_requests() const;
  std::vector<dir::GetVolumeListRequest> volume_list_requests() const;
  // The stream ids of the streamVolumeMappings calls, and of the
  // terminateStreamVolumeMappings calls, each in order.
  std::vector<std::string> stream_ids() const;
  std::vector<std::string> terminated_stream_ids() const;

 private:
  struct Stream {
    std::string stream_id;
    std::string tenant_domain;
    std::shared_ptr<HeldCall> call;
    // What the stream was last told, by uuid.
    std::map<std::string, dir::VolumeNameMapping> sent;
  };

  Response StatVolume(const Request& request);
  Response GetVolumeTenant(const Request& request);
  Response GetVolumeList(const Request& request);
  Response StreamVolumeMappings(const Request& request);
  Response TerminateStreamVolumeMappings(const Request& request);
  // The list of a tenant domain (empty: every volume), by uuid.
  std::map<std::string, dir::VolumeNameMapping> VolumeListLocked(const std::string& tenant_domain) const
      REQUIRES(mutex_);
  // Counts the call; its error reply when the test set one.
  std::optional<Response> CountCall(uint32_t proc_id) REQUIRES(mutex_);

  RpcServer* const server_;
  // Held while a call reads the attached doubles, so that none goes away
  // under it.
  mutable Mutex mutex_;
  std::vector<const MetadataService*> metadata_ GUARDED_BY(mutex_);
  std::optional<std::vector<dir::StatVolumeResponse::StatRecord>> records_ GUARDED_BY(mutex_);
  std::optional<int64_t> logical_available_bytes_ GUARDED_BY(mutex_);
  std::map<uint32_t, ErrorReply> errors_ GUARDED_BY(mutex_);
  std::map<uint32_t, uint64_t> calls_ GUARDED_BY(mutex_);
  std::vector<dir::StatVolumeRequest> stat_requests_ GUARDED_BY(mutex_);
  std::vector<dir::GetVolumeListRequest> volume_list_requests_ GUARDED_BY(mutex_);
  StreamMode stream_mode_ GUARDED_BY(mutex_) = StreamMode::kStream;
  std::vector<Stream> streams_ GUARDED_BY(mutex_);
  std::vector<std::string> stream_ids_ GUARDED_BY(mutex_);
  std::vector<std::string> terminated_stream_ids_ GUARDED_BY(mutex_);
};

// The service registry: setupService (1), registerService (2) and
// deleteService (19).  setupService answers as the test set it up (by
// default a cluster UUID and a metadata-service revision of 1, nothing
// else); registerService and deleteService record what they were told and
// keep the registered services by UUID.
class DirectoryServiceRegistryService {
 public:
  static constexpr uint32_t kInterfaceId = 13001;
  static constexpr uint32_t kSetupServiceProcId = 1;
  static constexpr uint32_t kRegisterServiceProcId = 2;
  static constexpr uint32_t kDeleteServiceProcId = 19;
  static constexpr char kDefaultClusterUuid[] = "cluster-uuid-of-the-test-cluster";

  explicit DirectoryServiceRegistryService(RpcServer* server);
  ~DirectoryServiceRegistryService();
  DirectoryServiceRegistryService(const DirectoryServiceRegistryService&) = delete;
  DirectoryServiceRegistryService& operator=(const DirectoryServiceRegistryService&) = delete;

  // The answer of every setupService from now on.
  void SetSetupResponse(dir::SetupServiceResponse response);
  // Every call of the procedure is answered with this error (none: answer).
  void SetError(uint32_t proc_id, std::optional<ErrorReply> error);

  std::vector<dir::SetupServiceRequest> setup_requests() const;
  std::vector<dir::RegisterServiceRequest> register_requests() const;
  std::vector<dir::DeleteServiceRequest> delete_requests() const;
  // The services registered and not deleted since, by service UUID.
  std::map<std::string, dir::RegisterServiceRequest> registered() const;

 private:
  RpcServer* const server_;
  mutable Mutex mutex_;
  dir::SetupServiceResponse setup_response_ GUARDED_BY(mutex_);
  std::map<uint32_t, ErrorReply> errors_ GUARDED_BY(mutex_);
  std::vector<dir::SetupServiceRequest> setup_requests_ GUARDED_BY(mutex_);
  std::vector<dir::RegisterServiceRequest> register_requests_ GUARDED_BY(mutex_);
  std::vector<dir::DeleteServiceRequest> delete_requests_ GUARDED_BY(mutex_);
  std::map<std::string, dir::RegisterServiceRequest> registered_ GUARDED_BY(mutex_);
};

// User management: whoAmI (13) answers the identity of the access key that
// signed the request.  Each user's key is registered with the server
// (RpcServer::RegisterAccessKey), whose core checks the signatures; a
// request that is unsigned, badly signed or signed with a key without a
// user is answered AUTH_FAILED.
class UserManagementService {
 public:
  static constexpr uint32_t kInterfaceId = 41001;
  static constexpr uint32_t kWhoAmIProcId = 13;

  explicit UserManagementService(RpcServer* server);
  ~UserManagementService();
  UserManagementService(const UserManagementService&) = delete;
  UserManagementService& operator=(const UserManagementService&) = delete;

  // The identity of requests signed with `key_id`, whose 16-byte signing
  // key is `key` (what the client's access-key repository derives from the
  // key's secret).
  void AddUser(const std::string& key_id, const std::string& key, dir::WhoAmIResponse identity);
  // The access key ids of the whoAmI calls, in order (empty: unsigned).
  std::vector<std::string> callers() const;
  // Every whoAmI call is answered with this error (none: answer).
  void SetError(std::optional<ErrorReply> error);

 private:
  RpcServer* const server_;
  mutable Mutex mutex_;
  std::map<std::string, dir::WhoAmIResponse> users_ GUARDED_BY(mutex_);
  std::optional<ErrorReply> error_ GUARDED_BY(mutex_);
  std::vector<std::string> callers_ GUARDED_BY(mutex_);
};

}  // namespace velmora::testcluster

#pragma once

// The metadata service of one volume in the test cluster, on an RpcServer of
// its own, known to a resolver as MetadataServiceTarget(volume uuid)
// ("volume:" + uuid).  It keeps the volume's files and answers, over the real
// wire protocol:
//   - PosixFileService (22001) createOrOpen (10): the file's open response
//     (by open_file_id, else by parent and name), built from its state;
//   - MRCService (20001) update_file_size (22): records every request and
//     answers the file's read-through limit when one is set.
// A file's state: its capability (access mode, signature, expiry), a layout
// whose segments name devices of a StorageCluster (the client names the
// storage files after the global file id, so data opened through this
// service reads and writes through the storage double), its stat (size,
// mtime, truncate epoch, read-through limit), its IO policy and, for stub
// files, an external location.
//
// Faults per procedure (MetadataFault): an errno, any other error type, a
// delay, an answer held until released, or no answer, for the n-th matching
// call on.
//
// Later tests grow this one double with the procedures they need.
//
// Thread safety: every public method may be called from any thread; the
// handlers run on the server's thread and take the double's mutex.  This
// header includes generated messages: include it only from tests.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "tests/cluster/rpc_server.h"
#include "threads/mutex.h"

namespace velmora::testcluster {

class ResolverService;

struct MetadataProc {
  static constexpr uint32_t kPosixInterfaceId = 22001;
  static constexpr uint32_t kCreateOrOpen = 10;
  static constexpr uint32_t kMrcInterfaceId = 20001;
  static constexpr uint32_t kUpdateFileSize = 22;
};

// "volume:" + the volume's uuid.
std::string MetadataServiceTarget(const std::string& volume_uuid);

// One file of the volume.
struct MetadataFile {
  int64_t file_id = 0;
  int64_t parent_id = 1;
  std::string name;
  // Capability.
  pbrpc::FileAccessCapability::Mode access_mode = pbrpc::FileAccessCapability::READ_WRITE;
  std::string signature = "signature";
  // Global ms; 0: an hour after each open.
  int64_t capability_expiry_ms = 0;
  // Layout and storage format.  The capability allows every device the
  // layout names.
  pbrpc::FileLayout layout;
  pbrpc::OnDiskFormat on_disk_format;
  pbrpc::DistributionSchema distribution;
  int32_t replication_factor = 1;
  // Stat.
  int64_t size = 0;
  int64_t mtime_s = 0;
  int64_t truncate_epoch = 0;
  std::optional<int64_t> read_through_limit;
  pbrpc::IoPolicy io_policy;
  // A stub file: its data lies at this external location.
  std::optional<pbrpc::openResponse_ExternalLocation> external_location;

  // A layout of one segment at 0 of `length` bytes with `stripes` stripes,
  // each replicated on every one of `devices`, version 1; the format has
  // these object and block sizes.
  static MetadataFile Striped(int64_t file_id, std::vector<int64_t> devices, int32_t stripes = 1,
                              int64_t object_size = 128 * 1024, int32_t block_size = 4096,
                              int64_t segment_length = int64_t{1} << 40);
};

struct MetadataFault {
  enum class Kind {
    // An ERRNO error with `posix_errno`.
    kErrno,
    // An error of `error_type` (with `posix_errno` when not 0).
    kError,
    // The answer after `delay`.
    kDelay,
    // No answer.
    kSilent,
    // The answer waits until the test calls server().ReleaseHeldResponses():
    // an update held in flight.
    kHold,
  };
  Kind kind = Kind::kErrno;
  uint32_t interface_id = MetadataProc::kMrcInterfaceId;
  uint32_t proc_id = MetadataProc::kUpdateFileSize;
  int32_t posix_errno = 0;
  int32_t error_type = 0;
  std::chrono::milliseconds delay{0};
  // Skips the first `skip` matching calls and takes the next `count` (-1:
  // every one until cleared).
  int32_t skip = 0;
  int32_t count = 1;
};

class MetadataService {
 public:
  // With `resolver`, which must outlive the service, the service is entered
  // there under MetadataServiceTarget(volume_uuid).
  explicit MetadataService(std::string volume_uuid, ResolverService* resolver = nullptr,
                           ServerOptions options = {});
  ~MetadataService();
  MetadataService(const MetadataService&) = delete;
  MetadataService& operator=(const MetadataService&) = delete;

  RpcServer& server() { return server_; }
  const Endpoint& endpoint() const { return server_.endpoint(); }
  const std::string& volume_uuid() const { return volume_uuid_; }
  std::string target() const { return MetadataServiceTarget(volume_uuid_); }
  // volume uuid + ":" + file id.
  std::string GlobalFileId(int64_t file_id) const;

  // Adds or replaces a file.
  void SetFile(MetadataFile file);
  std::optional<MetadataFile> file(int64_t file_id) const;
  // The open response createOrOpen gives for the file now.
  pbrpc::openResponse OpenResponse(int64_t file_id) const;

  void AddFault(MetadataFault fault);
  void ClearFaults();

  std::vector<pbrpc::CreateOrOpenRequest> open_requests() const;
  std::vector<pbrpc::UpdateFileSizeRequest> size_updates() const;
  size_t size_update_count() const;

 private:
  Response CreateOrOpen(const Request& request);
  Response UpdateFileSize(const Request& request);
  // The fault this call takes, if any (counts the call).
  std::optional<MetadataFault> TakeFault(uint32_t interface_id, uint32_t proc_id) REQUIRES(mutex_);
  static Response Faulted(const MetadataFault& fault, Response answer);
  pbrpc::openResponse OpenResponseLocked(const MetadataFile& file) const REQUIRES(mutex_);

  const std::string volume_uuid_;
  RpcServer server_;
  mutable Mutex mutex_;
  std::map<int64_t, MetadataFile> files_ GUARDED_BY(mutex_);
  struct ArmedMetadataFault {
    MetadataFault fault;
    int32_t seen = 0;
    int32_t taken = 0;
  };
  std::vector<ArmedMetadataFault> faults_ GUARDED_BY(mutex_);
  std::vector<pbrpc::CreateOrOpenRequest> open_requests_ GUARDED_BY(mutex_);
  std::vector<pbrpc::UpdateFileSizeRequest> size_updates_ GUARDED_BY(mutex_);
};

}  // namespace velmora::testcluster

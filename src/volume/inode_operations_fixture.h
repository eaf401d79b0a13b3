#pragma once

// The test fixture of the inode operations' namespace, directory and
// attribute tests: the cluster's volume started as the client starts it, a
// caller that is root unless a test installs another, and what those tests
// look at on the doubles.  Tests only.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "file/file_handle.h"
#include "file/file_info.h"
#include "io/read_result.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.stub.h"
#include "net/global_buffer_pool.h"
#include "tests/cluster/metadata_service.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/volume_cluster.h"
#include "volume/helper.h"
#include "volume/inode_operations.h"
#include "volume/inode_operations_types.h"
#include "volume/posix_test_context.h"
#include "volume/volume_handle.h"

namespace velmora::testing_support {

class InodeOperationsFixture : public testing::Test {
 protected:
  void SetUp() override { StartVolume(); }
  void TearDown() override { StopVolume(); }

  void StartVolume() {
    volume_ = cluster_.StartVolume();
    operations_ = volume_->GetInodeOperations();
  }
  void StopVolume() {
    operations_.reset();
    if (volume_ != nullptr) volume_->Stop();
    volume_.reset();
  }

  testcluster::MetadataService& metadata() { return cluster_.metadata(); }
  size_t PosixCalls(uint32_t proc_id) {
    return metadata().call_count(testcluster::MetadataProc::kPosixInterfaceId, proc_id);
  }
  template <typename Message>
  std::vector<Message> Requests(uint32_t proc_id) {
    return metadata().LastRequests<Message>(testcluster::MetadataProc::kPosixInterfaceId, proc_id);
  }
  template <typename Message>
  Message LastRequest(uint32_t proc_id) {
    std::vector<Message> all = Requests<Message>(proc_id);
    EXPECT_FALSE(all.empty());
    return all.empty() ? Message() : all.back();
  }
  // The errno of a PosixErrorException the operation throws; 0 without one.
  static int ErrnoOf(const std::function<void()>& operation) {
    try {
      operation();
    } catch (const PosixErrorException& e) {
      return e.posix_errno();
    }
    return 0;
  }
  // The file id the lookup finds; the errno as a negative number.
  int64_t LookUpId(file_id_t parent, const std::string& name) {
    try {
      LookupResult result = operations_->Lookup(0, parent, name);
      return result.attributes->stat.file_id();
    } catch (const PosixErrorException& e) {
      return -e.posix_errno();
    }
  }
  // A handle of `id`, opened here as the client opens files.
  std::unique_ptr<FileHandle> Open(int64_t id, const std::string& path,
                                   int32_t flags = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR) {
    pbrpc::CreateOrOpenRequest request;
    request.set_volume_uuid(metadata().volume_uuid());
    request.set_open_file_id(id);
    request.set_flags(static_cast<uint32_t>(flags));
    const pbrpc::UserCredentials credentials = root_.GenerateUserCredentials(operations_->volume_state());
    const pbrpc::openResponse open = volume_->CreateOrOpen(request, credentials);
    std::shared_ptr<FileInfo> file =
        volume_->GetFileInfoOrCreate(cluster_.GlobalFileId(id), kRootDirectoryId, &path, false,
                                     path.substr(1), false, nullptr, false, false, false, nullptr);
    return std::unique_ptr<FileHandle>(
        file->CreateFileHandle(open, flags, false, FileSizeValidationMode::kCheckWithMetadataService,
                               credentials, false, false, nullptr, nullptr));
  }
  // `size` bytes from 0 through the handle.
  static std::string ReadAll(FileHandle* handle, int64_t size) {
    std::string bytes(static_cast<size_t>(size), '\0');
    ReadResultCollector collector(size, bytes.data());
    ReadResultView view(&collector, 0, size);
    bytes.resize(static_cast<size_t>(std::max(0, handle->Read(&view, Range(0, size), {}, nullptr))));
    return bytes;
  }
  // The storage double holds the first stripe of the file's data.
  bool DataStored(int64_t id) { return cluster_.files().store().Exists(cluster_.files().StripeFileId(id, 0, 0)); }

  ScopedTunable callback_threads_{"threads.async_rpc_callback", "2"};
  ScopedGlobalBufferPool buffer_pool_{ScopedGlobalBufferPool::kHeapAllocator};
  VolumeCluster cluster_;
  PosixTestContext root_{0, 0};
  std::optional<ScopedCurrentContext> caller_{&root_};
  std::shared_ptr<VolumeHandle> volume_;
  std::shared_ptr<InodeOperations> operations_;
};

}  // namespace velmora::testing_support

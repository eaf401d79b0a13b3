#pragma once

// A stand-in of the volume for the file layer's tests and benchmarks: the
// VolumeHandleInterface the open-file state and the snapshotted file call,
// over a PlainFileCluster.  It keeps open files by global file id (weakly,
// closing each with CloseFileInfo when its last reference goes), registers
// them with an open-file table page of its own (AddOpenFile), sends
// createOrOpen and setAttr to the metadata double, and runs deferred
// write-backs on a task group.  Tests read what it was told.
//
// A test opens a file as the volume would: Open() asks the metadata double
// for the file (createOrOpen over the wire), finds or creates its FileInfo
// and asks it for a handle.
//
// Thread safety: every call may come from any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "base/global_file_id.h"
#include "file/file_handle.h"
#include "file/file_info.h"
#include "file/volume_handle_interface.h"
#include "io/read_result.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.stub.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/rpc_control.h"
#include "tasks/task_group.h"
#include "tests/support/plain_file_cluster.h"
#include "threads/mutex.h"
#include "threads/thread_pool_executor.h"
#include "util/open_file_table_statuspage.h"

namespace velmora::testing_support {

// A read of `size` bytes at `offset` through `handle`: the bytes it counted.
inline std::string HandleRead(FileHandle& handle, int64_t offset, int64_t size) {
  std::string bytes(static_cast<size_t>(size), 'X');
  ReadResultCollector collector(size, bytes.data());
  const int count = handle.Read(collector.view(), Range(offset, size), {}, nullptr);
  bytes.resize(static_cast<size_t>(count));
  return bytes;
}

// `data` written at `offset` through `handle`.
inline void HandleWrite(FileHandle& handle, int64_t offset, const std::string& data, bool sync = false) {
  handle.Write(data.data(), Range(offset, static_cast<int64_t>(data.size())), sync, false, {});
}

class TestVolume : public VolumeHandleInterface {
 public:
  // What the volume was told.
  struct Replacement {
    std::string old_global_file_id;
    std::string path;
    std::string new_global_file_id;
  };

  explicit TestVolume(PlainFileCluster* cluster)
      : cluster_(cluster),
        posix_(std::make_unique<pbrpc::PosixFileService>(
            cluster->channels().CreateChannel({cluster->metadata().target()}))),
        pool_("test_volume_writeback", 2),
        writebacks_(&pool_, nullptr) {}
  ~TestVolume() override { writebacks_.Join(); }
  TestVolume(const TestVolume&) = delete;
  TestVolume& operator=(const TestVolume&) = delete;

  // The file's open answer from the metadata double, over the wire.
  pbrpc::openResponse OpenAtService(int64_t file_id, int32_t flags, const std::string& user = "root") {
    pbrpc::CreateOrOpenRequest request;
    request.set_volume_uuid(cluster_->metadata().volume_uuid());
    request.set_open_file_id(file_id);
    request.set_flags(static_cast<uint32_t>(flags));
    return CreateOrOpen(request, Credentials(user));
  }
  static pbrpc::UserCredentials Credentials(const std::string& user) {
    pbrpc::UserCredentials credentials;
    credentials.set_username(user);
    credentials.add_groups(user);
    return credentials;
  }

  // The file's open state (made when missing) with path "/file<id>".
  std::shared_ptr<FileInfo> Info(int64_t file_id) {
    const std::string path = "/file" + std::to_string(file_id);
    return GetFileInfoOrCreate(cluster_->GlobalFileId(file_id), file_id_t(1), &path, false,
                               "file" + std::to_string(file_id), false, nullptr, false, false, false, nullptr);
  }
  // Opens the file as the volume would; the caller owns the handle.
  std::unique_ptr<FileHandle> Open(int64_t file_id, int32_t flags, const std::string& user = "root") {
    const pbrpc::openResponse response = OpenAtService(file_id, flags, user);
    std::shared_ptr<FileInfo> info = Info(file_id);
    return std::unique_ptr<FileHandle>(info->CreateFileHandle(
        response, flags, false, FileSizeValidationMode::kCheckWithMetadataService, Credentials(user), false,
        false, nullptr, nullptr));
  }

  // VolumeHandleInterface.
  std::shared_ptr<FileInfo> GetFileInfoOrCreate(const std::string& global_file_id, file_id_t parent_id,
                                                const std::string* path, bool prefetched,
                                                const std::string& file_name, bool file_was_created,
                                                PrefetchCallback prefetch_callback, bool deferred,
                                                bool no_data_access, bool no_atime_update,
                                                HardLinkCallback hard_link_callback) override {
    std::function<void(const std::string&)> before_open;
    {
      MutexLock lock(&mutex_);
      before_open = before_open_;
    }
    if (before_open) before_open(global_file_id);
    MutexLock lock(&mutex_);
    if (std::shared_ptr<FileInfo> open = files_[global_file_id].lock()) return open;
    std::shared_ptr<OpenFileInfo> record =
        page_.AddOpenFile(global_file_id, parent_id, path, file_was_created, {});
    auto* info = new FileInfo(this, cluster_->mrc(), &cluster_->clients(), &limiter_, global_file_id, file_name,
                              parent_id, "c1", path != nullptr ? *path : "(lowlevel-file)",
                              [](const pbrpc::FileAccessCapability&) {}, record,
                              [](file_id_t, const pbrpc::OSDWriteResponse&, int64_t) {}, no_data_access,
                              no_atime_update, std::move(hard_link_callback));
    std::shared_ptr<FileInfo> shared(info, [record](FileInfo* closing) {
      closing->CloseFileInfo();
      if (record != nullptr) record->Close();
      delete closing;
    });
    files_[global_file_id] = shared;
    return shared;
  }
  void MaybeScheduleAsyncFlush(std::shared_ptr<FileInfo> file_info, std::shared_ptr<FileIO> file_io) override {
    if (before_schedule_) before_schedule_();
    if (!file_info->RegisterDeferredWritebackInFlight()) return;
    const int64_t bytes = file_info->GetOpenFileSize();
    int64_t key = 0;
    {
      MutexLock lock(&mutex_);
      key = ++last_key_;
      ++scheduled_;
    }
    writebacks_.Add("FileInfo::AsyncFlush", [this, file_info = std::move(file_info),
                                             file_io = std::move(file_io), bytes, key] {
      if (before_writeback_) before_writeback_();
      file_info->AsyncFlush(file_io, bytes, key);
    });
  }
  void AsyncFlushFinished(int64_t bytes, int64_t key) override {
    MutexLock lock(&mutex_);
    finished_.emplace_back(bytes, key);
  }
  void ForwardFileName(const std::string& global_file_id) override {
    MutexLock lock(&mutex_);
    forwarded_.push_back(global_file_id);
  }
  void ReplaceOpenFileId(const std::string& old_global_file_id, const std::string& path,
                         const pbrpc::openResponse& open_response) override {
    const std::string new_id = open_response.file_storage_descriptor().access_capability().global_file_id();
    MutexLock lock(&mutex_);
    replacements_.push_back({old_global_file_id, path, new_id});
    files_[new_id] = files_[old_global_file_id];
    files_.erase(old_global_file_id);
    page_.RegisterNewFileId(old_global_file_id, new_id);
  }
  void ClearSpecialCapabilitiesOfFile(int64_t file_id) override {
    pbrpc::SetAttrRequest request;
    request.set_volume_uuid(cluster_->metadata().volume_uuid());
    request.set_file_or_directory_id(file_id);
    request.mutable_stbuf();
    request.set_to_set(0);
    request.set_clear_special_capabilities(true);
    pbrpc::SetAttrResponse response;
    RpcControl control;
    posix_->setAttr(&control, &request, &response);
    control.Wait();
  }
  pbrpc::openResponse CreateOrOpen(const pbrpc::CreateOrOpenRequest& request,
                                   const pbrpc::UserCredentials& credentials) override {
    pbrpc::CreateOrOpenRequest sent = request;
    pbrpc::openResponse response;
    RpcControl control;
    if (!credentials.username().empty()) control.set_user_credentials(credentials);
    posix_->createOrOpen(&control, &sent, &response);
    control.Wait();
    return response;
  }

  // Runs first in each GetFileInfoOrCreate with the file's global id; what
  // it throws fails the call (an open state the volume cannot give).
  void SetBeforeOpen(std::function<void(const std::string&)> hook) {
    MutexLock lock(&mutex_);
    before_open_ = std::move(hook);
  }
  // Runs on the write-back task before each AsyncFlush (a sync point).
  void SetBeforeWriteback(std::function<void()> hook) { before_writeback_ = std::move(hook); }
  // Runs on the flushing thread when a flush asks for a deferred write-back,
  // before the file is asked to register it (a sync point).
  void SetBeforeSchedule(std::function<void()> hook) { before_schedule_ = std::move(hook); }
  void JoinWritebacks() { writebacks_.Join(); }
  OpenFileTableStatusPage& page() { return page_; }
  int64_t scheduled() {
    MutexLock lock(&mutex_);
    return scheduled_;
  }
  std::vector<std::pair<int64_t, int64_t>> finished() {
    MutexLock lock(&mutex_);
    return finished_;
  }
  std::vector<std::string> forwarded() {
    MutexLock lock(&mutex_);
    return forwarded_;
  }
  std::vector<Replacement> replacements() {
    MutexLock lock(&mutex_);
    return replacements_;
  }

 private:
  PlainFileCluster* const cluster_;
  std::unique_ptr<pbrpc::PosixFileService> posix_;
  DeleteFileLimiter limiter_;
  OpenFileTableStatusPage page_;
  ThreadPoolExecutor pool_;
  TaskGroup writebacks_;
  std::function<void()> before_writeback_;
  std::function<void()> before_schedule_;
  Mutex mutex_;
  std::map<std::string, std::weak_ptr<FileInfo>> files_ GUARDED_BY(mutex_);
  int64_t last_key_ GUARDED_BY(mutex_) = 0;
  int64_t scheduled_ GUARDED_BY(mutex_) = 0;
  std::vector<std::pair<int64_t, int64_t>> finished_ GUARDED_BY(mutex_);
  std::vector<std::string> forwarded_ GUARDED_BY(mutex_);
  std::vector<Replacement> replacements_ GUARDED_BY(mutex_);
  std::function<void(const std::string&)> before_open_ GUARDED_BY(mutex_);
};

}  // namespace velmora::testing_support

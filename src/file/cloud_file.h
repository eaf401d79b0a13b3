#pragma once

// CloudFile: the data object of a stub file, whose data lies in an object of
// an external object store.  The metadata service names the object with a
// time-limited URL in the open response; the file's CredentialsHolder keeps
// it and the volume layer renews it (SetExternalLocationDetails).  The file
// is read-only: a read fetches exactly the requested range with one HTTP
// range request per attempt through libcurl and repeats failed attempts with
// a growing pause (1 s, then x1.5, at most 60 s) until the store delivers,
// the caller's operation is cancelled (EINTR) or the total time runs out
// (EIO, "external_location.read_timeout_s").  Every other write-side
// operation fails with ENXIO "Operation is not available for file stub".
//
// What a read accepts: 206 with a Content-Range that starts at the offset
// asked for and at most the range's bytes; 200 (the store ignored the range)
// only for a range at offset 0, of which the range's first bytes are kept;
// a short body of a complete answer (the object ends) is padded with zeros.
// 404 ends the read with ENOENT; an answer the reader cannot trust (a 200 at
// a later offset, a 206 for another offset, a body longer than the range,
// an unreadable or missing content-length) with EIO.  Connection errors,
// incomplete bodies and every other status (403 of an expired URL, 5xx) are
// retried.  Only https is spoken ("external_location.allow_http" adds http
// for tests); redirects are not followed.
//
// The object URL is a credential: it reaches no log text, metric or
// exception.  Messages name the global file id; metrics the location id and
// the bucket URL (without its query).
//
// Thread safety: reads may run in parallel, each attempt with its own easy
// handle; connections, TLS sessions and DNS results are shared through the
// process's share handle.  The size record is guarded by mutex_, the URL by
// the holder's lock.  A retry pause blocks only the reading thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/thread_annotations.h"
#include "file/file_io.h"
#include "threads/mutex.h"

namespace velmora {

class CloudFile : public FileIO {
 public:
  // Pauses the reading thread for whole seconds between attempts.
  using Sleeper = std::function<void(int64_t seconds)>;

  // `credentials` (not owned) must outlive the file.  Without a sleeper the
  // thread sleeps, resuming after signals.
  CloudFile(std::string global_file_id, std::string location_id, std::string bucket_url,
            CredentialsHolder* credentials, Sleeper sleeper = nullptr);
  ~CloudFile() override;

  void Open(int32_t flags, const pbrpc::openResponse& open_response, bool may_retry_open,
            const std::shared_ptr<OpenFileInfo>& open_file_info, bool prefetch_on_open,
            std::function<void()> prefetch_done) override;
  void OpenWithFileSizeRecord(int32_t flags, const pbrpc::openResponse& open_response, const FileSizeRecord& record,
                              const std::shared_ptr<OpenFileInfo>& open_file_info) override;
  int Read(ReadResultView* view, const Range& range, bool direct, const IoCallback& io_callback, uint64_t handle_id,
           BlockMarkerView* marker) override;
  int64_t Write(const char* data, const Range& range, bool sync, bool direct, const IoCallback& io_callback,
                bool deallocate, bool drop_special_capabilities, const std::optional<int64_t>& expected_truncate_epoch,
                uint64_t handle_id) override;
  void Merge(const Range& range, int64_t expected_truncate_epoch) override;
  void Truncate(int64_t new_size, bool clear_special_capabilities) override;
  void Truncate(int64_t new_size, int64_t truncate_epoch) override;
  void Sync(bool data_only) override;
  void Flush(bool close) override;
  void DeleteFileData() override;
  osd::StorageService* GetLockingOsdClient() override { return nullptr; }
  FileSizeRecord GetFileSizeRecord() override EXCLUDES(mutex_);
  void PollFileSizeFromStorage() override {}
  void Reconfigure(const pbrpc::openResponse& open_response) override;
  bool TryReconfigure(const pbrpc::FileLayout& layout) override;
  void Reconfigure(const pbrpc::FileLayout& layout) override {}
  void CatchUpAll() override;
  void CatchUp(int64_t segment_start_offset, const std::vector<int32_t>& stripes) override;
  void GetRebuildState(int64_t segment_start_offset, jni::EcRebuildState* state) override;
  void RebuildObject(int64_t segment_start_offset, int64_t object_number, const std::vector<int32_t>& stripes) override;
  void RebuildStripes(int64_t segment_start_offset, const std::vector<int32_t>& stripes) override;
  int ConvertEcEncryption(int64_t segment_start_offset) override;
  void CheckConsistencyAndRepair(int64_t segment_start_offset) override;
  void UpdateEcState() override;
  void DropCachesAndKeys() override {}
  void PostLockHandler() override;
  int64_t SetModificationTime(int64_t mtime_ns) override;
  bool GetClientXattr(const std::string& name, std::string* value) override;
  int GetChangedObjects(int64_t* file_versions, int64_t* base_versions, int32_t count, uint8_t* changed_bitmap,
                        int64_t bitmap_bytes) override;
  int64_t GetObjectSize() override;
  int GetNumberOfStripes() override;
  bool IsErasureCoded() override { return false; }
  void ClearCacheOpenFlag() override;
  const std::string& GetGlobalFileId() override { return global_file_id_; }
  bool HadInconsistentSegmentSize() override { return true; }
  int64_t ValidateFileSize() override;
  void ForgetStreamsOf(uint64_t stream_owner_id) override {}
  void Freeze() override;
  int64_t ReadDirtyAndDiscard(const Range& range, ReadResultView* view, BlockMarker* marker) override;
  bool IsExternalFile() override { return true; }
  std::string GetExternalUrl() override;
  void SetExternalLocationDetails(const std::string& url, int64_t expiration_ms) override;

  // One HTTP attempt: the bytes delivered, or -1 when the attempt is to be
  // repeated; throws on permanent failures.
  int64_t ReadFromExternalLocation(ReadResultView* view, const Range& range, int attempt);

  // The qualifier of the location's counters: "external-location-id=" + id.
  const std::string& location_qualifier() const { return location_qualifier_; }
  // "url=" + the bucket URL without its query, sanitised.
  const std::string& url_qualifier() const { return url_qualifier_; }

 private:
  struct Transfer;

  void CountCurlError(int code);
  void CheckAnswerBeforeBody(Transfer* transfer);

  const std::string global_file_id_;
  const std::string location_id_;
  const std::string bucket_url_;
  const std::string location_qualifier_;
  const std::string url_qualifier_;
  CredentialsHolder* const credentials_;
  const Sleeper sleeper_;
  Mutex mutex_;
  // Held apart so that this header needs no generated code.
  const std::unique_ptr<FileSizeRecord> file_size_record_ PT_GUARDED_BY(mutex_);
};

}  // namespace velmora

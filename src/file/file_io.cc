/*
 * Supplies the fallback behaviour behind the file data interface, together with the two worker
 * pools and the two error helpers that the file layer shares. A call that an implementation does
 * not override lands here and ends in an EIO exception before any argument is used. The
 * read-through limit is the one operation with a real answer. The pools are built lazily, each on
 * the first call of its accessor, and every later call gets the same pointer.
 */
#include "file/file_io.h"

#include <cerrno>
#include <string>

#include "base/exceptions.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "file/file_definitions.h"
#include "threads/thread_pool_executor.h"

namespace velmora {

std::string VolumeUuidOfGlobalFileId(const std::string& global_file_id) {
  // Without a ':' find gives npos, and substr then takes everything: "vol:77" gives "vol", "vol"
  // stays "vol".
  return global_file_id.substr(0, global_file_id.find(':'));
}

// The pools are never destroyed: a task queued by a file that is still being
// closed at exit would otherwise meet a pool that is gone.
Executor* SegmentsExecutor() {
  // Initialisation of a function-local static runs once even when several threads make the first
  // call together, so no lock is needed.
  static auto* const pool = NewProcessWidePool("segments", PoolThreadCount(file_definitions::threads_segments));
  return pool;
}

Executor* SegmentsAsyncExecutor() {
  // A pool of its own keeps this work from occupying the threads whose tasks a "segments" caller
  // is waiting to join.
  static auto* const pool =
      NewProcessWidePool("segments_async", PoolThreadCount(file_definitions::threads_segments_async));
  return pool;
}

// Declared [[noreturn]], which lets the value-returning defaults below end in this call without a
// return statement.
void ThrowNotImplemented() { throw PosixErrorException("Operation is not implemented", EIO); }

void ThrowNotAvailableForStub() { throw PosixErrorException("Operation is not available for file stub", ENXIO); }

// Must not call DropCachesAndKeys: the derived part is already gone here, so the call would reach
// the throwing default, and an exception leaving a destructor terminates the process.
FileIO::~FileIO() = default;

void FileIO::Open(int32_t, const pbrpc::openResponse&, bool, const std::shared_ptr<OpenFileInfo>&, bool,
                  std::function<void()>) {
  ThrowNotImplemented();
}
void FileIO::OpenWithFileSizeRecord(int32_t, const pbrpc::openResponse&, const FileSizeRecord&,
                                    const std::shared_ptr<OpenFileInfo>&) {
  ThrowNotImplemented();
}
// The failure reaches the caller as an exception; the callback is not run.
int FileIO::Read(ReadResultView*, const Range&, bool, const IoCallback&, uint64_t, BlockMarkerView*) {
  ThrowNotImplemented();
}
int64_t FileIO::Write(const char*, const Range&, bool, bool, const IoCallback&, bool, bool,
                      const std::optional<int64_t>&, uint64_t) {
  ThrowNotImplemented();
}
void FileIO::Merge(const Range&, int64_t) { ThrowNotImplemented(); }
// The second argument's type picks the overload: false selects this one, an int64_t epoch the
// next, and a plain 0 is ambiguous and does not compile.
void FileIO::Truncate(int64_t, bool) { ThrowNotImplemented(); }
void FileIO::Truncate(int64_t, int64_t) { ThrowNotImplemented(); }
void FileIO::Sync(bool) { ThrowNotImplemented(); }
void FileIO::Flush(bool) { ThrowNotImplemented(); }
void FileIO::DeleteFileData() { ThrowNotImplemented(); }
osd::StorageService* FileIO::GetLockingOsdClient() { ThrowNotImplemented(); }
FileSizeRecord FileIO::GetFileSizeRecord() { ThrowNotImplemented(); }
void FileIO::PollFileSizeFromStorage() { ThrowNotImplemented(); }
void FileIO::Reconfigure(const pbrpc::openResponse&) { ThrowNotImplemented(); }
// Throws instead of returning false, so a missing override is not mistaken for a declined layout.
bool FileIO::TryReconfigure(const pbrpc::FileLayout&) { ThrowNotImplemented(); }
void FileIO::Reconfigure(const pbrpc::FileLayout&) { ThrowNotImplemented(); }
void FileIO::CatchUpAll() { ThrowNotImplemented(); }
void FileIO::CatchUp(int64_t, const std::vector<int32_t>&) { ThrowNotImplemented(); }
void FileIO::GetRebuildState(int64_t, jni::EcRebuildState*) { ThrowNotImplemented(); }
void FileIO::RebuildObject(int64_t, int64_t, const std::vector<int32_t>&) { ThrowNotImplemented(); }
void FileIO::RebuildStripes(int64_t, const std::vector<int32_t>&) { ThrowNotImplemented(); }
int FileIO::ConvertEcEncryption(int64_t) { ThrowNotImplemented(); }
void FileIO::CheckConsistencyAndRepair(int64_t) { ThrowNotImplemented(); }
void FileIO::UpdateEcState() { ThrowNotImplemented(); }
void FileIO::DropCachesAndKeys() { ThrowNotImplemented(); }
void FileIO::PostLockHandler() { ThrowNotImplemented(); }
int64_t FileIO::SetModificationTime(int64_t) { ThrowNotImplemented(); }
bool FileIO::GetClientXattr(const std::string&, std::string*) { ThrowNotImplemented(); }
int FileIO::GetChangedObjects(int64_t*, int64_t*, int32_t, uint8_t*, int64_t) { ThrowNotImplemented(); }
int64_t FileIO::GetObjectSize() { ThrowNotImplemented(); }
int FileIO::GetNumberOfStripes() { ThrowNotImplemented(); }
bool FileIO::IsErasureCoded() { ThrowNotImplemented(); }
void FileIO::ClearCacheOpenFlag() { ThrowNotImplemented(); }
bool FileIO::HadInconsistentSegmentSize() { ThrowNotImplemented(); }
int64_t FileIO::ValidateFileSize() { ThrowNotImplemented(); }
void FileIO::ForgetStreamsOf(uint64_t) { ThrowNotImplemented(); }
void FileIO::Freeze() { ThrowNotImplemented(); }
int64_t FileIO::ReadDirtyAndDiscard(const Range&, ReadResultView*, BlockMarker*) { ThrowNotImplemented(); }
// Zero is neutral for a minimum size: a file of 100 bytes still presents 100.
int64_t FileIO::GetReadThroughLimit() { return 0; }
bool FileIO::IsExternalFile() { ThrowNotImplemented(); }
std::string FileIO::GetExternalUrl() { ThrowNotImplemented(); }
void FileIO::SetExternalLocationDetails(const std::string&, int64_t) { ThrowNotImplemented(); }

}  // namespace velmora

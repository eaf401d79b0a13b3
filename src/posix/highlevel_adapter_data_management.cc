// The path adapter's data-management calls on an open file: how its
// objects changed, its object size, its number of storage files and
// allocated bytes, and the erasure-coding maintenance of one segment.
//
// Their error handling differs by group.  The first three map every
// failure to an errno in the frame.  The allocated-bytes call answers 0 on
// any failure and logs it.  The erasure-coding calls throw: an
// EcErrorException is replaced by one that says which call failed on which
// file and segment (both codes kept), anything else passes unchanged.

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "JNI/JNI.pb.h"
#include "base/exceptions.h"
#include "base/scope_exit.h"
#include "file/file_handle.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "posix/highlevel_adapter.h"
#include "posix/operation_watchdog.h"
#include "util/logging.h"

namespace velmora {

namespace {

// The path is wanted here only for the text of fatal messages, and streaming a null char pointer
// is undefined, so a null path prints as "(null)".
const char* PathText(const char* path) { return path != nullptr ? path : "(null)"; }

// Runs an erasure-coding call watched under `key`; an EcErrorException
// leaves it as a new one whose text is `context` (made only then), ": "
// and the caught text.
template <typename Body, typename Context>
int RunEcCall(FilesystemOperationWatchdog* watchdog, int key, Body body, Context context) {
  // The watch begins before the try block and ends in a scope guard, because the body may leave by
  // return or by exception. Stop() then runs on both ways out, and also when the replacement
  // exception is thrown from the handler.
  WatchedOperation* watched = WatchOperation(watchdog, key);
  const ScopeExit stop([watched] { watched->Stop(); });
  try {
    // The body's number is the result as it stands. Most bodies end in a fixed 0 because the
    // handle's method returns nothing; the encryption conversion hands back the handle's own
    // value.
    return body();
  } catch (const EcErrorException& e) {
    // The context is built here because it reads the file handle, which the body has checked for
    // null by the time anything can be caught. With the text "3 stripes lost", a rebuild of
    // stripes 1, 4 and 7 leaves as "Failed to rebuild stripes 1,4,7 of volume:42, segment offset
    // 8192: 3 stripes lost".
    throw EcErrorException(context() + ": " + e.what(), e.posix_errno(), e.ec_error(),
                           /*suppress_backtrace=*/true);
  }
}

// The handle must not be null. The callers meet this by using the text only in error contexts,
// which run after the check in their bodies.
std::string SegmentText(FileHandle* fh, int64_t segment_start_offset) {
  return fh->GetGlobalFileId() + ", segment offset " + std::to_string(segment_start_offset);
}

}  // namespace

// The arrays belong to the caller and are filled by the handle. Neither count nor bitmap_bytes is
// checked here, so they must match the real lengths. The casts leave the bits alone: a version the
// handle writes as -1 is read by the caller as UINT64_MAX.
int HighlevelAdapter::GetChangedObjects(const char* path, FileHandle* fh, uint64_t* file_versions,
                                        uint64_t* base_versions, int32_t count,
                                        uint8_t* changed_bitmap, int32_t bitmap_bytes) {
  return Run(kOpGetChangedObjects, [&]() -> int {
    // A null handle is a programming error and ends the process; it is not turned into an errno
    // like the failures the handle throws.
    CHECK(fh != nullptr) << "Crashing since GetChangedObjects()  was called on a file which was "
                            "not opened. Path: "
                         << PathText(path);
    // The file layer counts versions as signed numbers of the same width.
    return fh->GetChangedObjects(reinterpret_cast<int64_t*>(file_versions),
                                 reinterpret_cast<int64_t*>(base_versions), count, changed_bitmap,
                                 bitmap_bytes);
  });
}

// The wide frame is needed because a size such as 5 << 32 does not fit in an int.
int64_t HighlevelAdapter::GetObjectSize(const char* path, FileHandle* fh) {
  return RunWide(kOpGetObjectSize, [&]() -> int64_t {
    CHECK(fh != nullptr) << "Crashing since GetObjectSize()  was called on a file which was not "
                            "opened. Path: "
                         << PathText(path);
    return fh->GetObjectSize();
  });
}

// The count is the handle's number of stripes, so a file striped over three reports 3.
int HighlevelAdapter::GetNumberOfStorageFiles(const char* path, FileHandle* fh) {
  return Run(kOpGetNumberOfStorageFiles, [&]() -> int {
    CHECK(fh != nullptr) << "Crashing since GetNumberOfStorageFiles()  was called on a file which "
                            "was not opened. Path: "
                         << PathText(path);
    return fh->GetNumberOfStripes();
  });
}

// This call keeps its own try block instead of using Run, since a failure has to become 0 and not
// a negative errno. A caller cannot tell that 0 from a file with no allocated bytes except by the
// log line.
int64_t HighlevelAdapter::GetNumberOfAllocatedBytes(FileHandle* fh) {
  WatchedOperation* watched = WatchOperation(&watchdog_, kOpGetNumberOfAllocatedBytes);
  const ScopeExit stop([watched] { watched->Stop(); });
  // The check has to come before the try block, because the handler below also dereferences fh for
  // its log line.
  CHECK(fh != nullptr)
      << "Crashing since GetNumberOfAllocatedBytes()  was called on a file which was not opened.";
  try {
    // The allocated size is one field of the record that the handle fills for the file size, so no
    // separate request method is involved.
    pbrpc::OSDWriteResponse size_record;
    fh->GetFileSize(&size_record);
    return size_record.allocated_size_in_bytes();
  } catch (const std::exception& e) {
    LOG(ERROR) << "Received unexpected exception for GetNumberOfAllocatedBytes on file "
               << fh->GetGlobalFileId() << ": " << e.what();
    return 0;
  }
}

int HighlevelAdapter::CatchUp(FileHandle* fh, int64_t segment_start_offset,
                              const std::vector<int32_t>& stripes) {
  return RunEcCall(
      &watchdog_, kOpCatchup,
      [&] {
        CHECK(fh != nullptr) << "Crashing since CatchUp() was called on a file which was not opened.";
        fh->CatchUp(segment_start_offset, stripes);
        return 0;
      },
      [&] { return "Failed to catch-up " + SegmentText(fh, segment_start_offset); });
}

// The handle fills the caller's state object. The call does not go through RunEcCall, so an
// erasure-coding error keeps its original text; the scope guard still stops the watch when one is
// thrown.
int HighlevelAdapter::GetRebuildState(FileHandle* fh, int64_t segment_start_offset,
                                      jni::EcRebuildState* state) {
  WatchedOperation* watched = WatchOperation(&watchdog_, kOpGetRebuildState);
  const ScopeExit stop([watched] { watched->Stop(); });
  CHECK(fh != nullptr) << "Crashing since GetRebuildState() was called on a file which was not opened.";
  fh->GetRebuildState(segment_start_offset, state);
  return 0;
}

int HighlevelAdapter::RebuildObject(FileHandle* fh, int64_t segment_start_offset,
                                    int64_t object_number, const std::vector<int32_t>& stripes) {
  return RunEcCall(
      &watchdog_, kOpRebuildObject,
      [&] {
        CHECK(fh != nullptr)
            << "Crashing since RebuildObject() was called on a file which was not opened.";
        fh->RebuildObject(segment_start_offset, object_number, stripes);
        return 0;
      },
      [&] {
        return "Failed to rebuild object " + std::to_string(object_number) + " of " +
               SegmentText(fh, segment_start_offset);
      });
}

int HighlevelAdapter::RebuildStripes(FileHandle* fh, int64_t segment_start_offset,
                                     const std::vector<int32_t>& stripes) {
  return RunEcCall(
      &watchdog_, kOpRebuildStripes,
      [&] {
        CHECK(fh != nullptr)
            << "Crashing since RebuildStripes() was called on a file which was not opened.";
        fh->RebuildStripes(segment_start_offset, stripes);
        return 0;
      },
      [&] {
        // The comma goes in only once there is text before it, so {1, 4, 7} gives "1,4,7" and a
        // single stripe gives no comma.
        std::string joined;
        for (const int32_t stripe : stripes) {
          if (!joined.empty()) joined += ',';
          joined += std::to_string(stripe);
        }
        return "Failed to rebuild stripes " + joined + " of " +
               SegmentText(fh, segment_start_offset);
      });
}

// Unlike the other repair calls, success is not a fixed 0: the handle's return value reaches the
// caller, who must not read a nonzero number as a failure by habit.
int HighlevelAdapter::CovertEcEncrpytion(FileHandle* fh, int64_t segment_start_offset) {
  return RunEcCall(
      &watchdog_, kOpConvertEcEncryption,
      [&] {
        CHECK(fh != nullptr)
            << "Crashing since ConvertEcEncryption() was called on a file which was not opened.";
        return fh->ConvertEcEncryption(segment_start_offset);
      },
      [&] { return "Failed to convert EC encryption of " + SegmentText(fh, segment_start_offset); });
}

// Errors pass unwrapped, so a refusal by the segment, such as a skipped check, arrives with its
// own text at the front.
int HighlevelAdapter::CheckConsistencyAndRepair(FileHandle* fh, int64_t segment_start_offset) {
  WatchedOperation* watched = WatchOperation(&watchdog_, kOpCheckSegmentConsistency);
  const ScopeExit stop([watched] { watched->Stop(); });
  CHECK(fh != nullptr) << "Crashing since "
                          "CheckConsistencyAndRepair() was called on a file which was not "
                          "opened.";
  fh->CheckConsistencyAndRepair(segment_start_offset);
  return 0;
}

}  // namespace velmora

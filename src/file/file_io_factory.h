#pragma once

// The factory functions of the file layer's data objects.  CreateFileIO is
// what the open-file state calls: it always returns a SnapshottedFile around
// a CloudFile (the response names an external location) or a PlainFile,
// never a bare one.  Nothing half-built is left when a step throws.

#include <functional>
#include <memory>

#include "base/range.h"
#include "file/file_io.h"

namespace velmora {

class CloudFile;
class PlainFile;

// A plain file over the companions of `context`, already configured with
// `open_response` (its descriptor, policy, keys and segments); open it next.
// What Reconfigure throws passes on, and nothing is left behind.
std::unique_ptr<PlainFile> CreatePlainFile(
    const FileIOFactoryContext& context, const pbrpc::openResponse& open_response,
    bool direct_io_requested, FileSizeValidationMode size_validation_mode,
    const std::function<void(const char*, Range)>& pagecache_store_cb);

// The data object of an open file, inside its snapshotted-file wrapper.
std::unique_ptr<FileIO> CreateFileIO(const FileIOFactoryContext& context,
                                     const pbrpc::openResponse& open_response,
                                     bool direct_io_requested,
                                     FileSizeValidationMode size_validation_mode,
                                     const std::function<void(const char*, Range)>& pagecache_store_cb);

// The stub file of a response with an external location.  A response that
// lacks the location's URL, type or id, or the capability, throws
// VelmoraException naming the missing field.
std::unique_ptr<CloudFile> CreateCloudFile(const FileIOFactoryContext& context,
                                           const pbrpc::openResponse& open_response);

}  // namespace velmora

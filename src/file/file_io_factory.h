#pragma once

// The factory functions of the file layer's data objects.

#include <functional>
#include <memory>

#include "base/range.h"
#include "file/file_io.h"

namespace velmora {

class PlainFile;

// A plain file over the companions of `context`, already configured with
// `open_response` (its descriptor, policy, keys and segments); open it next.
// What Reconfigure throws passes on, and nothing is left behind.
std::unique_ptr<PlainFile> CreatePlainFile(
    const FileIOFactoryContext& context, const pbrpc::openResponse& open_response,
    bool direct_io_requested, FileSizeValidationMode size_validation_mode,
    const std::function<void(const char*, Range)>& pagecache_store_cb);

}  // namespace velmora

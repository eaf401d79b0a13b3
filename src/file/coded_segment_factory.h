#pragma once

// The one place where the plain file builds the inner segment of an
// erasure-coded (REED_SOLOMON) layout segment: a CodedSegment, or what a
// test installed.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velmora {

class BaseFileFactory;
class BaseSegment;
class FileSizeUpdater;
class OpenFileInfo;

namespace pbrpc {
class DistributionSchema;
class OSDWriteResponse;
}  // namespace pbrpc

// What a coded segment is built from.  The pointers are not owned; they
// outlive the call (the factory only for the call, the others for the
// segment's life).
struct CodedSegmentParameters {
  // The text the segment's leases are held under: the file's lock client
  // UUID, or empty without a lock manager.
  std::string lock_owner;
  BaseFileFactory* base_file_factory = nullptr;
  FileSizeUpdater* file_size_updater = nullptr;
  std::string global_file_id;
  // As received (0 when absent).
  int64_t start_offset = 0;
  int64_t length = 0;
  int64_t object_size = 0;
  int32_t block_size = 0;
  int32_t replication_factor = 1;
  int32_t max_open_coding_rows = 0;
  int32_t required_parity_writes = 1;
  const pbrpc::DistributionSchema* distribution = nullptr;
  bool writable = false;
  std::shared_ptr<OpenFileInfo> open_file_info;
  int32_t ec_version = 0;
  // Told the segment object a stripe cache dropped; may be empty.
  std::function<void(int64_t object_no)> eviction_callback;
  // Fills the file size and truncate epoch the metadata service holds.
  std::function<void(pbrpc::OSDWriteResponse*)> size_callback;
};

// A CodedSegment of the parameters (unless a test installed its own
// factory); a segment without length gets the stand-in of a segment without
// end, granule data stripes x object size.  The layout was validated.
std::unique_ptr<BaseSegment> CreateCodedSegment(const CodedSegmentParameters& parameters);

// For tests: while one lives, CreateCodedSegment builds its segments with
// `factory`.  Install before any file is opened and keep it until the files
// are gone; not thread-safe against concurrent opens.
class ScopedCodedSegmentFactoryForTesting {
 public:
  using Factory = std::function<std::unique_ptr<BaseSegment>(const CodedSegmentParameters&)>;
  explicit ScopedCodedSegmentFactoryForTesting(Factory factory);
  ~ScopedCodedSegmentFactoryForTesting();
  ScopedCodedSegmentFactoryForTesting(const ScopedCodedSegmentFactoryForTesting&) = delete;
  ScopedCodedSegmentFactoryForTesting& operator=(const ScopedCodedSegmentFactoryForTesting&) = delete;

 private:
  Factory previous_;
};

}  // namespace velmora

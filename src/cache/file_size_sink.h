#pragma once

// The interfaces through which file sizes travel upward: from a stripe's
// object cache to its stripe, from stripes to their segment, and on to the
// file.  A size record is the metadata service's FileSizeRecord.

#include <cstdint>

namespace velmora::pbrpc {
class UpdateFileSizeRequest_FileSizeRecord;
}  // namespace velmora::pbrpc

namespace velmora {

using FileSizeRecord = pbrpc::UpdateFileSizeRequest_FileSizeRecord;

// A receiver of one storage file's sizes (a stripe, a file segment).
class FileSizeSink {
 public:
  virtual ~FileSizeSink() = default;
  // Data was written and no size update came back with it.
  virtual bool NotifyFileSizeChanged() = 0;
  // A new size record for the sink's storage file.
  virtual void HandleNewFileSizeRecord(const FileSizeRecord& record) = 0;
};

// A receiver of the sizes of several numbered sources (a segment hears from
// its stripes by stripe number, the file from its segments by their start
// offsets, hence 64 bits).
class FileSizeSinkWithSource {
 public:
  virtual ~FileSizeSinkWithSource() = default;
  virtual bool NotifyFileSizeChanged() = 0;
  virtual void HandleNewFileSizeRecord(int64_t source, const FileSizeRecord& record) = 0;
  virtual void HandleNewCodingStripeFileSizeRecord(int64_t source,
                                                   const FileSizeRecord& record) = 0;
};

}  // namespace velmora

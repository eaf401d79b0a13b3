#include "schemas/replication_factor.h"

#include <algorithm>
#include <cerrno>

#include "base/exceptions.h"
#include "base/math.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "rpc/message_printer.h"
#include "schemas/storage_geometry.h"
#include "util/logging.h"

namespace velmora::schemas {

int32_t SegmentReplicationFactor(const pbrpc::FileStorageDescriptor& descriptor,
                                 const pbrpc::FileLayout& layout, int segment_index) {
  CHECK(segment_index >= 0 && segment_index < layout.segment_size())
      << "segment " << segment_index << " of " << layout.segment_size();
  const pbrpc::Segment& segment = layout.segment(segment_index);
  if (segment.replication_factor() > 0) return segment.replication_factor();
  if (descriptor.replication_factor() > 0) return descriptor.replication_factor();
  // The file's own distribution decides, not the segment's: an erasure-coded
  // file keeps one copy of each stripe.
  if (descriptor.distribution().coding_method() ==
      pbrpc::DistributionSchema::REED_SOLOMON) {
    return 1;
  }

  // Without a stated factor, the layout's typical replica count stands in;
  // a layout split evenly between two counts takes the higher one.
  vl::vector<int> counts;
  for (const pbrpc::Segment& s : layout.segment()) {
    for (const pbrpc::ReplicaSet& stripe : s.stripe()) {
      counts.push_back(stripe.device_id_size());
    }
  }
  int32_t factor = 0;
  if (!counts.empty()) {
    std::sort(counts.begin(), counts.end());
    factor = GetMedian(counts);
  }
  if (factor < 1) {
    LOG(ERROR) << "No replication factor for segment " << segment_index << " of layout "
               << rpc::MessageTextOneLine(layout);
    throw PosixErrorException(kIncompleteOpenFileFormat, EIO);
  }
  return factor;
}

}  // namespace velmora::schemas

// The storage descriptor of an open answer, as the metadata service might
// send it: the checks refuse it with an error or hand on a geometry whose
// every number the data path divides by or indexes with is within bounds.

#include <cstdint>
#include <limits>
#include <string>

#include "base/exceptions.h"
#include "fuzz/fuzz_target.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "schemas/replication_factor.h"
#include "schemas/storage_geometry.h"

namespace {

// Parses the input as a storage descriptor and puts it through the open checks in both mirror
// modes. Only a descriptor that passes both has the replication factor, format and geometry of
// each segment derived. A geometry returned without an exception is then held to the bounds here,
// with the segment's own stripe count as the limit.
void CheckGeometry(const velmora::schemas::SegmentGeometry& g, int stripes) {
  VELMORA_FUZZ_CHECK(storage_geometry, g.block_size > 0 && g.object_size > 0, "sizes");
  VELMORA_FUZZ_CHECK(storage_geometry, g.data_stripes > 0 && g.code_stripes >= 0, "stripes");
  // Summed in 64 bits, so two large counts cannot wrap to a negative number and pass.
  VELMORA_FUZZ_CHECK(storage_geometry,
                     int64_t{g.data_stripes} + g.code_stripes <= int64_t{stripes}, "stripe list");
  VELMORA_FUZZ_CHECK(storage_geometry, g.replication_factor >= 1, "replication");
  VELMORA_FUZZ_CHECK(storage_geometry, g.chunk_size > 0, "chunk size");
  VELMORA_FUZZ_CHECK(storage_geometry, g.range.Begin() >= 0 && g.range.size() >= 0, "range");
  // Subtracting avoids the signed overflow that adding begin and size could cause, and relies on
  // the size being non-negative, as checked above. With size max - 5 and begin 10, 10 <= 5 fails.
  VELMORA_FUZZ_CHECK(storage_geometry,
                     g.range.Begin() <= std::numeric_limits<int64_t>::max() - g.range.size(),
                     "range end overflows");
  if (g.erasure_coded) {
    VELMORA_FUZZ_CHECK(storage_geometry,
                       g.code_stripes >= 1 && g.code_stripes <= g.data_stripes &&
                           g.data_stripes <= 64,
                       "erasure-coded stripes");
    // The modulo needs the non-zero block size established by the first check.
    VELMORA_FUZZ_CHECK(storage_geometry, g.object_size % g.block_size == 0, "object size");
  }
}

}  // namespace

VELMORA_FUZZ_TARGET(storage_geometry) {
  velmora::pbrpc::FileStorageDescriptor descriptor;
  if (!descriptor.ParseFromArray(data, static_cast<int>(size))) {
    return 0;
  }
  for (const bool skip_mirror_check : {false, true}) {
    try {
      velmora::schemas::CheckOpenStorageDescriptor(descriptor, skip_mirror_check);
    } catch (const velmora::VelmoraException&) {
      return 0;
    }
  }
  const velmora::pbrpc::FileLayout& layout = descriptor.file_layout();
  for (int i = 0; i < layout.segment_size(); ++i) {
    // Each derivation has its own try block, so a refusal by one still lets the others run on the
    // same segment.
    try {
      velmora::schemas::SegmentReplicationFactor(descriptor, layout, i);
    } catch (const velmora::VelmoraException&) {
    }
    try {
      const velmora::schemas::SegmentFormat format =
          velmora::schemas::EffectiveSegmentFormat(descriptor, layout.segment(i));
      velmora::schemas::StripingChunkSize(format.on_disk_format, format.distribution);
    } catch (const velmora::VelmoraException&) {
    }
    try {
      CheckGeometry(velmora::schemas::ValidateSegmentGeometry(descriptor, layout, i),
                    layout.segment(i).stripe_size());
    } catch (const velmora::VelmoraException&) {
    }
  }
  return 0;
}

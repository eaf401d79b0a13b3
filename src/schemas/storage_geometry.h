#pragma once

// Checks of the storage descriptor that an open answers, and the validated
// geometry of each segment of a file's layout: everything the data path
// divides by or indexes with is checked here first, so that a malformed
// answer from the metadata service fails the open with an error instead of
// dividing by zero or reading past a list later.
//
// Pure functions over received messages; safe from any thread.

#include <cstdint>

#include "base/range.h"

namespace velmora::pbrpc {
class DistributionSchema;
class FileLayout;
class FileStorageDescriptor;
class OnDiskFormat;
class Segment;
}  // namespace velmora::pbrpc

namespace velmora::schemas {

// The message of the EIO failure for an open answer or segment that the
// client cannot use.
inline constexpr char kIncompleteOpenFileFormat[] = "Incomplete open file format";

// Objects are smaller than this (2 GiB): a storage request addresses bytes
// of an object with 32-bit offsets and lengths.
inline constexpr int64_t kObjectSizeLimit = int64_t{1} << 31;

// Checks the storage descriptor of an open answer (not for files whose data
// lies at an external location):
//   1. Unless `skip_mirror_check`: it has a file_layout.  Otherwise logs at
//      Info "Refused to open file <id> that was not completely mirrored
//      yet." and throws PosixErrorException(EIO, "File is not completely
//      mirrored.").
//   2. Its capability has global_file_id, signature,
//      global_expiration_timestamp_ms and access_mode.
//   3. Its layout has a segment, every segment a stripe, every stripe a
//      device.  With the mirror check skipped, a descriptor without layout
//      fails here: the data path cannot open a file without one.
// When 2 or 3 fails, logs the descriptor (secrets removed) at Error and throws
// PosixErrorException(EIO, kIncompleteOpenFileFormat).
void CheckOpenStorageDescriptor(const pbrpc::FileStorageDescriptor& descriptor,
                                bool skip_mirror_check);

// The on-disk format and distribution schema that apply to a segment: its
// own when it carries both, the descriptor's when it carries neither.
// References point into `descriptor` or `segment`.
struct SegmentFormat {
  const pbrpc::OnDiskFormat& on_disk_format;
  const pbrpc::DistributionSchema& distribution;
};

// Throws VelmoraException ("... has failed: segment is missing fields: ..."
// or "... file storage descriptor is missing fields: ...") when the segment
// carries only one of the two, or carries neither and the descriptor lacks
// one.
SegmentFormat EffectiveSegmentFormat(const pbrpc::FileStorageDescriptor& descriptor,
                                     const pbrpc::Segment& segment);

// The size of the chunks in which a segment's bytes are dealt out to its
// data stripes: the block size when striping_method is set and is not
// OBJECT_LEVEL, the object size otherwise.
int64_t StripingChunkSize(const pbrpc::OnDiskFormat& on_disk_format,
                          const pbrpc::DistributionSchema& distribution);

// One segment as the data path uses it, after ValidateSegmentGeometry.
struct SegmentGeometry {
  // As received, 0 when absent: the segment objects take these.
  int64_t start_offset;
  int64_t length;
  // The file range the segment covers (SegmentRange); End() does not overflow.
  Range range;
  int32_t block_size;   // > 0
  int64_t object_size;  // > 0, below kObjectSizeLimit, a multiple of block_size
  int32_t data_stripes;  // > 0
  int32_t code_stripes;  // >= 0; data + code <= the segment's stripe entries
  // coding_method REED_SOLOMON; then 1 <= code <= data <= 64.
  bool erasure_coded;
  int64_t chunk_size;
  int32_t replication_factor;  // >= 1
};

// Validates segment `segment_index` of `layout` (the descriptor supplies the
// file's default format, distribution, replication factor and id) and
// returns its geometry.  Failures end the open or the reconfiguration:
//   - format or distribution missing: as EffectiveSegmentFormat;
//   - a block or object size that is not positive, no data stripes or a
//     negative number of coding stripes, fewer stripe entries than data +
//     code stripes, a negative start_offset, a range whose end overflows, a
//     bounded length that is not a multiple of the object size, and for a
//     replicated segment an object size that is not a multiple of the block
//     size: PosixErrorException(EIO, kIncompleteOpenFileFormat), logged at
//     Error with the segment;
//   - an erasure-coded segment with more than 64 data stripes, no coding
//     stripes or more coding than data stripes, an object size that is not
//     a multiple of the block size, or a bounded length that is not a
//     multiple of data stripes x object size: VelmoraException ("... has
//     failed: Cannot open misconfigured EC file. Check volume config for
//     file ...");
//   - block-level striping whose objects hold at least one block per
//     stripe but whose blocks per object do not divide over the stripes
//     (the data stripes of an erasure-coded segment, all stripes of a
//     replicated one), which would place blocks of neighbouring objects on
//     each other: PosixErrorException(EIO, "Unsupported block-level striping
//     of segment <i> of file <id>: objects of <n> blocks of <size> bytes do
//     not divide over <N> stripes"), logged at Error with the segment.
// An unbounded erasure-coded segment ends at the largest multiple of data
// stripes x object size, so every stripe count is accepted.  The replication
// factor is SegmentReplicationFactor's.  `segment_index` must lie within the
// layout.
SegmentGeometry ValidateSegmentGeometry(const pbrpc::FileStorageDescriptor& descriptor,
                                        const pbrpc::FileLayout& layout, int segment_index);

}  // namespace velmora::schemas

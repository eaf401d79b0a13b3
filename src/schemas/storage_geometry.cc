#include "schemas/storage_geometry.h"

#include <cerrno>
#include <limits>
#include <string>

#include "base/exceptions.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "rpc/message_printer.h"
#include "schemas/replication_factor.h"
#include "schemas/segment_range.h"
#include "util/logging.h"

namespace velmora::schemas {
namespace {

// The coding rows of an erasure-coded segment are built for at most this
// many data stripes.
constexpr int32_t kMaxErasureCodedDataStripes = 64;

// Everything the data path later divides by, or indexes with, is refused
// here; the open fails as one that received an unusable answer.
[[noreturn]] void RefuseSegment(const std::string& file_id, int segment_index,
                                const pbrpc::Segment& segment, const char* reason) {
  LOG(ERROR) << "Unusable storage geometry of segment " << segment_index << " of file "
             << file_id << " (" << reason << "): " << rpc::MessageTextOneLine(segment);
  throw PosixErrorException(kIncompleteOpenFileFormat, EIO);
}

// Block-level striping deals each object's blocks over the stripes in turn
// and gives every object an equal slot of each stripe object, d ÷ N bytes.
// Where an object's blocks do not divide over the stripes, the first
// stripes take a block more than the slot holds: neighbouring objects
// overwrite each other's blocks and the last one runs past its stripe
// object.  A placement of our own that gave every block a place would not
// be the one other clients read and write, so such a file is not opened at
// all.  Objects of fewer blocks than stripes are dealt across object
// boundaries instead, and fit any stripe count.
void RefuseUnevenBlockStriping(const std::string& file_id, int segment_index,
                               const pbrpc::Segment& segment, int64_t object_size,
                               int64_t chunk_size, int64_t stripe_count) {
  int64_t row_size = 0;
  if (chunk_size == object_size ||
      __builtin_mul_overflow(stripe_count, chunk_size, &row_size) || object_size < row_size ||
      object_size % row_size == 0) {
    return;
  }
  const std::string text =
      "Unsupported block-level striping of segment " + std::to_string(segment_index) +
      " of file " + file_id + ": objects of " + std::to_string(object_size / chunk_size) +
      " blocks of " + std::to_string(chunk_size) + " bytes do not divide over " +
      std::to_string(stripe_count) + " stripes";
  LOG(ERROR) << text << ": " << rpc::MessageTextOneLine(segment);
  throw PosixErrorException(text, EIO);
}

std::string MisconfiguredErasureCoding(const std::string& file_id,
                                       const pbrpc::DistributionSchema& distribution,
                                       const pbrpc::FileLayout& layout) {
  return "Cannot open misconfigured EC file. Check volume config for file " + file_id +
         " with distribution_schema " + rpc::MessageTextOneLine(distribution) + " and layout " +
         rpc::MessageTextOneLine(layout);
}

}  // namespace

void CheckOpenStorageDescriptor(const pbrpc::FileStorageDescriptor& descriptor,
                                bool skip_mirror_check) {
  if (!descriptor.has_file_layout() && !skip_mirror_check) {
    LOG(INFO) << "Refused to open file "
              << (descriptor.has_access_capability()
                      ? descriptor.access_capability().global_file_id()
                      : std::string("UNKOWN_FILE"))
              << " that was not completely mirrored yet.";
    throw PosixErrorException("File is not completely mirrored.", EIO);
  }

  const pbrpc::FileAccessCapability& capability = descriptor.access_capability();
  bool complete = descriptor.has_access_capability() && capability.has_global_file_id() &&
                  capability.has_signature() &&
                  capability.has_global_expiration_timestamp_ms() &&
                  capability.has_access_mode();
  // Later layers take the first segment, stripe and device without asking
  // (an absent layout has no segment).
  const pbrpc::FileLayout& layout = descriptor.file_layout();
  complete = complete && layout.segment_size() > 0;
  for (const pbrpc::Segment& segment : layout.segment()) {
    complete = complete && segment.stripe_size() > 0;
    for (const pbrpc::ReplicaSet& stripe : segment.stripe()) {
      complete = complete && stripe.device_id_size() > 0;
    }
  }
  if (!complete) {
    LOG(ERROR) << "FileStorageDescriptor is missing necessary fields: "
               << rpc::MessageTextOneLine(descriptor);
    throw PosixErrorException(kIncompleteOpenFileFormat, EIO);
  }
}

SegmentFormat EffectiveSegmentFormat(const pbrpc::FileStorageDescriptor& descriptor,
                                     const pbrpc::Segment& segment) {
  THROW_UNLESS(segment.has_on_disk_format() == segment.has_distribution(),
               "segment is missing fields: " << rpc::MessageTextOneLine(segment));
  if (segment.has_on_disk_format()) {
    return {segment.on_disk_format(), segment.distribution()};
  }
  THROW_UNLESS(descriptor.has_on_disk_format() && descriptor.has_distribution(),
               "file storage descriptor is missing fields: "
                   << rpc::MessageTextOneLine(descriptor));
  return {descriptor.on_disk_format(), descriptor.distribution()};
}

int64_t StripingChunkSize(const pbrpc::OnDiskFormat& on_disk_format,
                          const pbrpc::DistributionSchema& distribution) {
  // An unset striping method reads as BLOCK_LEVEL, yet it stands for whole
  // objects per stripe: only a method that is set stripes by blocks.
  const bool block_level =
      distribution.has_striping_method() &&
      distribution.striping_method() != pbrpc::DistributionSchema::OBJECT_LEVEL;
  return block_level ? on_disk_format.block_size_bytes() : on_disk_format.object_size_bytes();
}

SegmentGeometry ValidateSegmentGeometry(const pbrpc::FileStorageDescriptor& descriptor,
                                        const pbrpc::FileLayout& layout, int segment_index) {
  CHECK(segment_index >= 0 && segment_index < layout.segment_size())
      << "segment " << segment_index << " of " << layout.segment_size();
  const pbrpc::Segment& segment = layout.segment(segment_index);
  const SegmentFormat format = EffectiveSegmentFormat(descriptor, segment);
  const pbrpc::OnDiskFormat& on_disk_format = format.on_disk_format;
  const pbrpc::DistributionSchema& distribution = format.distribution;
  const std::string& file_id = descriptor.access_capability().global_file_id();
  const auto refuse = [&](const char* reason) {
    RefuseSegment(file_id, segment_index, segment, reason);
  };

  const int32_t block_size = on_disk_format.block_size_bytes();
  const int64_t object_size = on_disk_format.object_size_bytes();
  const int32_t data_stripes = distribution.data_stripe_count();
  const int32_t code_stripes = distribution.code_stripe_count();
  if (block_size <= 0) refuse("block size is not positive");
  if (object_size <= 0) refuse("object size is not positive");
  if (object_size >= kObjectSizeLimit) refuse("object size is 2 GiB or more");
  if (data_stripes <= 0) refuse("no data stripes");
  if (code_stripes < 0) refuse("negative number of coding stripes");

  const bool bounded = segment.has_length() && segment.length() > 0;
  const bool erasure_coded =
      distribution.coding_method() == pbrpc::DistributionSchema::REED_SOLOMON;
  // Segment lengths are whole objects; an erasure-coded segment's are whole
  // coding rows, one object of each data stripe.
  int64_t granule = object_size;
  if (erasure_coded) {
    // An undeclared striping method cannot be stored in the field, so any
    // value read is one of the two the coding supports.
    const bool supported_schema = data_stripes <= kMaxErasureCodedDataStripes &&
                                  code_stripes >= 1 && code_stripes <= data_stripes &&
                                  object_size % block_size == 0;
    THROW_UNLESS(supported_schema, MisconfiguredErasureCoding(file_id, distribution, layout));
    if (__builtin_mul_overflow(object_size, int64_t{data_stripes}, &granule)) {
      refuse("coding row size overflows");
    }
    const bool whole_rows = !bounded || segment.length() % granule == 0;
    THROW_UNLESS(whole_rows, MisconfiguredErasureCoding(file_id, distribution, layout));
  } else {
    if (object_size % block_size != 0) refuse("object size is not a multiple of the block size");
    if (bounded && segment.length() % object_size != 0) {
      refuse("length is not a multiple of the object size");
    }
  }
  // Stripe i of the segment is its i-th replica set, data stripes first.
  if (segment.stripe_size() < int64_t{data_stripes} + code_stripes) {
    refuse("fewer stripes than data and coding stripes");
  }
  if (segment.start_offset() < 0) refuse("negative start offset");
  if (bounded && segment.start_offset() > std::numeric_limits<int64_t>::max() - segment.length()) {
    refuse("segment end overflows");
  }

  // The stripes a segment's data is dealt over: an erasure-coded segment's
  // data stripes, every stripe of a replicated one.  The block size divides
  // the object size by now.
  const int64_t chunk_size = StripingChunkSize(on_disk_format, distribution);
  RefuseUnevenBlockStriping(file_id, segment_index, segment, object_size, chunk_size,
                            erasure_coded ? data_stripes : int64_t{data_stripes} + code_stripes);

  return SegmentGeometry{
      .start_offset = segment.start_offset(),
      .length = segment.length(),
      .range = SegmentRange(segment, UnboundedSegmentLength(granule)),
      .block_size = block_size,
      .object_size = object_size,
      .data_stripes = data_stripes,
      .code_stripes = code_stripes,
      .erasure_coded = erasure_coded,
      .chunk_size = chunk_size,
      .replication_factor = SegmentReplicationFactor(descriptor, layout, segment_index),
  };
}

}  // namespace velmora::schemas

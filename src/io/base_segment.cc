#include "io/base_segment.h"

#include <utility>

#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "schemas/storage_geometry.h"
#include "util/logging.h"

namespace velmora {
namespace {

int32_t CheckedReplicationFactor(const std::string& name, int32_t replication_factor_) {
  CHECK(replication_factor_ >= 1) << name << " " << replication_factor_;
  return replication_factor_;
}

int64_t SegmentChunkSize(int64_t object_size, int32_t block_size, const pbrpc::DistributionSchema& distribution) {
  pbrpc::OnDiskFormat format;
  format.set_object_size_bytes(static_cast<int32_t>(object_size));
  format.set_block_size_bytes(block_size);
  return schemas::StripingChunkSize(format, distribution);
}

}  // namespace

BaseSegment::BaseSegment(std::string name, int64_t start_offset, int64_t length, int64_t object_size,
                         int32_t block_size, int32_t replication_factor,
                         const pbrpc::DistributionSchema& distribution, bool writeable)
    : name_(std::move(name)),
      start_offset_(start_offset),
      length_(length),
      object_size_(object_size),
      block_size_(block_size),
      distribution_(std::make_unique<pbrpc::DistributionSchema>(distribution)),
      data_blocks_(distribution.data_stripe_count()),
      coding_blocks_(distribution.code_stripe_count()),
      chunk_size_(SegmentChunkSize(object_size, block_size, distribution)),
      replication_factor_(CheckedReplicationFactor(name_, replication_factor)),
      striping_(object_size_, chunk_size_, data_blocks_),
      writeable_(writeable),
      file_size_(data_blocks_, data_blocks_ + coding_blocks_, replication_factor_) {}

BaseSegment::~BaseSegment() = default;

FileSizeRecord BaseSegment::GetFileSizeRecord() { return file_size_.GetFileSizeRecord(); }

void BaseSegment::SetFileSizeRecord(const FileSizeRecord& record) { file_size_.SetFileSizeRecord(record); }

bool BaseSegment::SetWriteable() { return writeable_.exchange(true); }

bool BaseSegment::NotifyFileSizeChanged() {
  FileSizeSink* sink = file_size_sink_.load();
  CHECK(sink != nullptr) << name_;
  return sink->NotifyFileSizeChanged();
}

void BaseSegment::HandleNewFileSizeRecord(int64_t stripe_no, const FileSizeRecord& record) {
  const FileSizeRecord upward = file_size_.AbsorbDataStripeRecord(static_cast<int32_t>(stripe_no), record);
  FileSizeSink* sink = file_size_sink_.load();
  CHECK(sink != nullptr) << name_;
  sink->HandleNewFileSizeRecord(upward);
}

void BaseSegment::HandleNewCodingStripeFileSizeRecord(int64_t stripe_no, const FileSizeRecord& record) {
  const FileSizeRecord upward = file_size_.AbsorbCodingStripeRecord(static_cast<int32_t>(stripe_no), record);
  FileSizeSink* sink = file_size_sink_.load();
  CHECK(sink != nullptr) << name_;
  sink->HandleNewFileSizeRecord(upward);
}

void BaseSegment::file_size_sink(FileSizeSink* sink) {
  FileSizeSink* expected = nullptr;
  CHECK(file_size_sink_.compare_exchange_strong(expected, sink)) << name_ << " has a size sink already";
}

void BaseSegment::UpdateSegmentSize(int32_t stripe_no, const FileSizeRecord& record) {
  if (stripe_no >= data_blocks_) return;
  file_size_.UpdateSegmentSize(stripe_no, record, striping_.SegmentSize(stripe_no, record.logical_size_in_bytes()));
}

}  // namespace velmora

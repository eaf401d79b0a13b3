/*
 * Builds the inner segment from one parameter struct, letting a process-wide factory slot take
 * over when it is filled; the scoped class fills that slot and puts the former content back.
 */
#include "file/coded_segment_factory.h"

#include <cerrno>
#include <utility>

#include "base/exceptions.h"
#include "file/coded_segment.h"
#include "io/base_segment.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "schemas/segment_range.h"
#include "util/logging.h"

namespace velmora {

namespace {

ScopedCodedSegmentFactoryForTesting::Factory& TestCodedSegmentFactory() {
  // Allocated on first use and never deleted, so the slot stays usable during static destruction.
  static ScopedCodedSegmentFactoryForTesting::Factory* const factory =
      new ScopedCodedSegmentFactoryForTesting::Factory();
  return *factory;
}

}  // namespace

// The exchange keeps the replaced factory, so scopes nest but must end in reverse order: ending
// the outer first would let the inner reinstall the outer's factory.
ScopedCodedSegmentFactoryForTesting::ScopedCodedSegmentFactoryForTesting(Factory factory)
    : previous_(std::exchange(TestCodedSegmentFactory(), std::move(factory))) {}

ScopedCodedSegmentFactoryForTesting::~ScopedCodedSegmentFactoryForTesting() {
  TestCodedSegmentFactory() = std::move(previous_);
}

std::unique_ptr<BaseSegment> CreateCodedSegment(const CodedSegmentParameters& parameters) {
  // An empty slot tests false; a filled one gets the parameters unchecked, with length still
  // unresolved.
  if (TestCodedSegmentFactory()) return TestCodedSegmentFactory()(parameters);
  // Both are dereferenced below, even when a length is given.
  CHECK(parameters.base_file_factory != nullptr && parameters.distribution != nullptr);
  // A segment without length ends at the last whole coding row.
  const int64_t length =
      parameters.length > 0
          ? parameters.length
          : schemas::UnboundedSegmentLength(int64_t{parameters.distribution->data_stripe_count()} *
                                            parameters.object_size);
  return std::make_unique<CodedSegment>(
      parameters.lock_owner, *parameters.base_file_factory, parameters.file_size_updater, parameters.global_file_id,
      parameters.start_offset, length, parameters.object_size, parameters.block_size, parameters.replication_factor,
      parameters.max_open_coding_rows, parameters.required_parity_writes, *parameters.distribution,
      parameters.writable, parameters.open_file_info, parameters.ec_version, parameters.eviction_callback,
      parameters.size_callback);
}

}  // namespace velmora

#include "file/coded_segment_factory.h"

#include <cerrno>
#include <utility>

#include "base/exceptions.h"
#include "io/base_segment.h"
#include "util/logging.h"

namespace velmora {

namespace {

ScopedCodedSegmentFactoryForTesting::Factory& TestCodedSegmentFactory() {
  static ScopedCodedSegmentFactoryForTesting::Factory* const factory =
      new ScopedCodedSegmentFactoryForTesting::Factory();
  return *factory;
}

}  // namespace

ScopedCodedSegmentFactoryForTesting::ScopedCodedSegmentFactoryForTesting(Factory factory)
    : previous_(std::exchange(TestCodedSegmentFactory(), std::move(factory))) {}

ScopedCodedSegmentFactoryForTesting::~ScopedCodedSegmentFactoryForTesting() {
  TestCodedSegmentFactory() = std::move(previous_);
}

std::unique_ptr<BaseSegment> CreateCodedSegment(const CodedSegmentParameters& parameters) {
  if (TestCodedSegmentFactory()) return TestCodedSegmentFactory()(parameters);
  LOG(ERROR) << "Cannot open erasure-coded segment " << parameters.start_offset << " of file "
             << parameters.global_file_id << ": this client does not read erasure-coded files yet";
  throw PosixErrorException(
      "Erasure-coded files are not supported yet: " + parameters.global_file_id, EIO);
}

}  // namespace velmora

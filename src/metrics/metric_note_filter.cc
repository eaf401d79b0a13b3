/*
 * Turns a metric value or value range into a note when it lies outside a fixed limit. The base
 * class builds the note and asks the derived class, through two virtual predicates, whether there
 * is anything to report; the derived classes compare and supply the start of the text. The fields
 * are set at construction and then just read, so no lock is taken.
 */
#include "metrics/metric_note_filter.h"

#include <utility>

namespace velmora {
namespace {

std::string QualifierPrefix(const std::string& qualifier) {
  return qualifier.empty() ? std::string() : qualifier + "=";
}

}  // namespace

MetricStatusPageNoteFilter::MetricStatusPageNoteFilter(int level, std::string text)
    : level_(level), text_(std::move(text)) {}

MetricStatusPageNoteFilter::~MetricStatusPageNoteFilter() = default;

MetricNote MetricStatusPageNoteFilter::NoteForValue(uint64_t value,
                                                    const std::string& qualifier) const {
  if (!IsValueOutsideLimit(value)) {
    return MetricNote{};
  }
  return MetricNote{
      level_, text_ + " current value: " + QualifierPrefix(qualifier) + std::to_string(value)};
}

MetricNote MetricStatusPageNoteFilter::NoteForRange(uint64_t lower, uint64_t upper,
                                                    const std::string& qualifier) const {
  if (!IsRangeOutsideLimit(lower, upper)) {
    return MetricNote{};
  }
  return MetricNote{level_, text_ + " current value: " + QualifierPrefix(qualifier) + "(" +
                                std::to_string(lower) + ";" + std::to_string(upper) + ")"};
}

MetricUpperLimit::MetricUpperLimit(int level, uint64_t limit)
    : MetricStatusPageNoteFilter(level, "Value above limit of " + std::to_string(limit)),
      limit_(limit) {}

bool MetricUpperLimit::IsValueOutsideLimit(uint64_t value) const { return limit_ < value; }

// The lower end decides: with limit 5000000000, the range (5000000000;10000000000) gives no note
// because it starts at the limit, not above it.
bool MetricUpperLimit::IsRangeOutsideLimit(uint64_t lower, uint64_t upper) const {
  return limit_ < lower;
}

MetricLowerLimit::MetricLowerLimit(int level, uint64_t limit)
    : MetricStatusPageNoteFilter(level, "Value below limit of " + std::to_string(limit)),
      limit_(limit) {}

bool MetricLowerLimit::IsValueOutsideLimit(uint64_t value) const { return value < limit_; }

// Here the upper end decides: with limit 10, (0;9) is outside and (5;11) is not.
bool MetricLowerLimit::IsRangeOutsideLimit(uint64_t lower, uint64_t upper) const {
  return upper < limit_;
}

}  // namespace velmora

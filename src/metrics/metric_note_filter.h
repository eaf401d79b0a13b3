#pragma once

// Note filters: small immutable objects owned by a metric that look at its
// value and, when it lies outside a limit, produce a note for the metrics
// page.  Any thread may evaluate them at the same time.
//
//   CounterMetric errors("/client/errors", "Errors.",
//                        {new MetricUpperLimit(kLogLevel_ERROR, 0)});

#include <cstdint>
#include <string>

#include "metrics/metric_base.h"

namespace velmora {

class MetricStatusPageNoteFilter {
 public:
  // `level`: a log level 0..8; `text` starts every note.
  MetricStatusPageNoteFilter(int level, std::string text);
  virtual ~MetricStatusPageNoteFilter();
  MetricStatusPageNoteFilter(const MetricStatusPageNoteFilter&) = delete;
  MetricStatusPageNoteFilter& operator=(const MetricStatusPageNoteFilter&) = delete;

  // (level, text + " current value: " + [qualifier "="] + value) when the
  // value is outside the limit, else (-1, "").
  virtual MetricNote NoteForValue(uint64_t value, const std::string& qualifier) const;
  // The same for a range of values, shown as "(" lower ";" upper ")".
  virtual MetricNote NoteForRange(uint64_t lower, uint64_t upper,
                                  const std::string& qualifier) const;

  virtual bool IsValueOutsideLimit(uint64_t value) const = 0;
  virtual bool IsRangeOutsideLimit(uint64_t lower, uint64_t upper) const = 0;

  int level() const { return level_; }
  const std::string& text() const { return text_; }

 private:
  const int level_;
  const std::string text_;
};

// Values above `limit` (unsigned comparison; a negative value shows as a
// huge one).  A range is outside when all of it lies above the limit.
class MetricUpperLimit : public MetricStatusPageNoteFilter {
 public:
  MetricUpperLimit(int level, uint64_t limit);
  bool IsValueOutsideLimit(uint64_t value) const override;
  bool IsRangeOutsideLimit(uint64_t lower, uint64_t upper) const override;

 private:
  const uint64_t limit_;
};

// Values below `limit`; a range is outside when all of it lies below.
class MetricLowerLimit : public MetricStatusPageNoteFilter {
 public:
  MetricLowerLimit(int level, uint64_t limit);
  bool IsValueOutsideLimit(uint64_t value) const override;
  bool IsRangeOutsideLimit(uint64_t lower, uint64_t upper) const override;

 private:
  const uint64_t limit_;
};

}  // namespace velmora

#pragma once

// What the EC state holder's tests share: stripe states written as short
// specs, a holder of a chosen geometry, and an open-file record that counts
// every publication of the holder's one-line text.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/vl_vector.h"
#include "ec/ec_state_holder.h"
#include "ec/stripe_state.h"
#include "threads/mutex.h"
#include "util/open_file_table_info.h"

namespace velmora::testing_support {

// One stripe's answer: its health and the fields of its osd::EcState.  An
// empty commit_id leaves the field absent.
struct StripeSpec {
  StripeHealth health = StripeHealth::UNKNOWN;
  std::optional<int64_t> commit_id;
  std::vector<int64_t> object_commit_ids = {};
  bool dirty = false;
  bool ungracefully_closed = false;
};

// Shorthands for the common answers.
inline StripeSpec Healthy(int64_t commit_id, std::vector<int64_t> object_commit_ids = {}) {
  return {StripeHealth::HEALTHY, commit_id, std::move(object_commit_ids)};
}
inline StripeSpec Unknown() { return {StripeHealth::UNKNOWN}; }
inline StripeSpec Lost() { return {StripeHealth::LOST}; }
inline StripeSpec Outdated(int64_t commit_id, std::vector<int64_t> object_commit_ids = {}) {
  return {StripeHealth::OUTDATED, commit_id, std::move(object_commit_ids)};
}

inline StripeState MakeStripeState(const StripeSpec& spec) {
  StripeState state;
  state.health = spec.health;
  if (spec.commit_id.has_value()) state.ec_state.set_commit_id(*spec.commit_id);
  for (int64_t id : spec.object_commit_ids) state.ec_state.add_object_commit_ids(id);
  if (spec.dirty) state.ec_state.set_dirty(true);
  if (spec.ungracefully_closed) state.ec_state.set_ungracefully_closed(true);
  return state;
}

inline std::unique_ptr<vl::vector<StripeState>> MakeStripeStates(const std::vector<StripeSpec>& specs) {
  auto states = std::make_unique<vl::vector<StripeState>>();
  for (const StripeSpec& spec : specs) states->push_back(MakeStripeState(spec));
  return states;
}

// An open-file record outside any table that counts the holder's
// publications.
class RecordingOpenFileInfo : public OpenFileInfo {
 public:
  RecordingOpenFileInfo() : OpenFileInfo(nullptr, "ec-file", "ec-file-key", nullptr, {}, 0) {}

  void SetEcStateInfo(int32_t segment, const std::string& text) override {
    {
      MutexLock lock(&record_mutex_);
      ++publications_;
    }
    OpenFileInfo::SetEcStateInfo(segment, text);
  }

  int publications() {
    MutexLock lock(&record_mutex_);
    return publications_;
  }
  std::string text(int32_t segment) {
    MutexLock lock(&mutex());
    return GetEcStateInfo(segment);
  }

 private:
  Mutex record_mutex_;
  int publications_ GUARDED_BY(record_mutex_) = 0;
};

// The geometry of a holder under test; the defaults are a 4+2 segment of
// 1 MiB objects with one required code stripe write.
struct HolderGeometry {
  int32_t k = 4;
  int32_t m = 2;
  int32_t required_code_stripe_writes = 1;
  int32_t block_size = 4096;
  int64_t object_size = 1 << 20;
  int64_t num_coding_rows = 16;
  bool block_level_striping = false;
  int32_t ec_version = 2;
  int32_t segment_index = 3;
};

inline constexpr const char* kHolderFileName = "vol/ec-file";

inline std::unique_ptr<EcStateHolder> MakeHolder(const HolderGeometry& g = {},
                                                 std::shared_ptr<OpenFileInfo> record = nullptr) {
  return std::make_unique<EcStateHolder>(kHolderFileName, g.segment_index,
                                         g.num_coding_rows * g.object_size * g.k, g.k, g.m, g.block_size,
                                         g.object_size, g.required_code_stripe_writes, g.num_coding_rows,
                                         g.block_level_striping, g.ec_version, record);
}

// A holder whose first Update installed `specs`.
inline std::unique_ptr<EcStateHolder> MakeInitializedHolder(const std::vector<StripeSpec>& specs,
                                                            HolderGeometry g = {},
                                                            std::shared_ptr<OpenFileInfo> record = nullptr) {
  auto holder = MakeHolder(g, std::move(record));
  auto states = MakeStripeStates(specs);
  holder->Update(&states);
  return holder;
}

// The health letter of `stripe` in the holder's one-line text ("H", "_",
// "O", "L", "U").
inline std::string HealthLetterOf(const EcStateHolder& holder, int stripe) {
  const std::string text = holder.ShortStateString();
  size_t begin = text.find("] ") + 2;
  for (int i = 0; i < stripe; ++i) {
    begin = text.find(' ', begin) + 1;
    if (text.compare(begin, 3, "|| ") == 0) begin += 3;
  }
  while (begin < text.size() && (text[begin] >= '0' && text[begin] <= '9')) ++begin;
  return text.substr(begin, 1);
}

}  // namespace velmora::testing_support

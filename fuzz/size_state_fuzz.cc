// Size states from the storage services and file-size records from the
// metadata service: the order is the (epoch, size) order computed here, it
// is antisymmetric, and a state survives the trip through the file-size
// record.  The input is two states, the first one's length in byte 0, or a
// file-size record after a leading 'R'.

#include <compare>
#include <cstdint>
#include <limits>
#include <tuple>

#include "fuzz/fuzz_target.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "schemas/file_size_record.h"
#include "schemas/size_state.h"

namespace {

using velmora::pbrpc::OSDWriteResponse;
using velmora::pbrpc::UpdateFileSizeRequest_FileSizeRecord;

// Converts one parsed record with ToSizeState and compares the result with a sum computed
// independently here. Bytes that do not parse are dropped without counting as a finding.
void CheckRecordToState(const uint8_t* data, size_t size) {
  UpdateFileSizeRequest_FileSizeRecord record;
  if (!record.ParseFromArray(data, static_cast<int>(size))) {
    return;
  }
  OSDWriteResponse state;
  velmora::schemas::ToSizeState(record, &state);
  // Summed in 128 bits because the total of several sizes can exceed int64, which would overflow
  // before the cap below is applied.
  __int128 total = 0;
  for (const auto& allocated : record.allocated_size_record()) {
    total += allocated.allocated_size_in_bytes();
  }
  // The converted state must saturate: sizes of 2^63-1 and 1 add up to 2^63 and are expected as
  // 2^63-1. A sum of zero or less is expected as an absent field, so its value is not compared.
  total = std::min<__int128>(total, std::numeric_limits<int64_t>::max());
  VELMORA_FUZZ_CHECK(size_state, state.has_allocated_size_in_bytes() == (total > 0), "allocated");
  VELMORA_FUZZ_CHECK(size_state, total <= 0 || state.allocated_size_in_bytes() == total,
                     "allocated sum");
  VELMORA_FUZZ_CHECK(size_state,
                     state.has_size_in_bytes() == record.has_logical_size_in_bytes() &&
                         state.size_in_bytes() == record.logical_size_in_bytes(),
                     "size");
}

void CheckStatePair(const OSDWriteResponse& a, const OSDWriteResponse& b) {
  // The epoch decides first and the size only breaks ties: epoch 2 with size 10 ranks above epoch
  // 1 with size 500.
  const auto expected = std::tuple(a.truncate_epoch(), a.size_in_bytes()) <=>
                        std::tuple(b.truncate_epoch(), b.size_in_bytes());
  const std::strong_ordering order = velmora::schemas::CompareSizeStates(a, b);
  VELMORA_FUZZ_CHECK(size_state, order == expected, "order");
  // Putting 0 on the left reverses an ordering, so less becomes greater and equal stays equal.
  VELMORA_FUZZ_CHECK(size_state, velmora::schemas::CompareSizeStates(b, a) == (0 <=> order),
                     "antisymmetry");
  VELMORA_FUZZ_CHECK(size_state, velmora::schemas::IsNewerSizeState(a, b) == (order > 0),
                     "newer");
  // Unlike IsNewerSizeState, a tie applies: with both states at epoch 3 and size 100, a is not
  // newer yet still applies, provided it carries both fields.
  const bool applies = a.has_size_in_bytes() && a.has_truncate_epoch() &&
                       (a.truncate_epoch() > b.truncate_epoch() ||
                        (a.truncate_epoch() == b.truncate_epoch() &&
                         a.size_in_bytes() >= b.size_in_bytes()));
  VELMORA_FUZZ_CHECK(size_state,
                     velmora::schemas::SizeStateAppliesTo(a, b.size_in_bytes(),
                                                          b.truncate_epoch()) == applies,
                     "applies");

  UpdateFileSizeRequest_FileSizeRecord record;
  velmora::schemas::ToFileSizeRecord(a, &record);
  OSDWriteResponse back;
  velmora::schemas::ToSizeState(record, &back);
  VELMORA_FUZZ_CHECK(size_state,
                     back.has_size_in_bytes() == a.has_size_in_bytes() &&
                         back.size_in_bytes() == a.size_in_bytes() &&
                         back.has_truncate_epoch() == a.has_truncate_epoch() &&
                         back.truncate_epoch() == a.truncate_epoch(),
                     "round trip");
  // An allocated size of zero or less is left out, since the conversion back sets that field only
  // for a positive sum.
  if (a.allocated_size_in_bytes() > 0) {
    VELMORA_FUZZ_CHECK(size_state, back.allocated_size_in_bytes() == a.allocated_size_in_bytes(),
                       "allocated round trip");
  }
}

}  // namespace

VELMORA_FUZZ_TARGET(size_state) {
  // Without this return, data[0] would be read from an empty input and size - 1 would wrap around.
  if (size == 0) {
    return 0;
  }
  if (data[0] == 'R') {
    CheckRecordToState(data + 1, size - 1);
    return 0;
  }
  // Capped to the bytes that remain: with 11 bytes of input, a first byte of 4 gives a 4 bytes and
  // b 6, while 200 gives a all 10 and b none.
  const size_t first_length = std::min<size_t>(data[0], size - 1);
  OSDWriteResponse a;
  OSDWriteResponse b;
  if (!a.ParseFromArray(data + 1, static_cast<int>(first_length)) ||
      !b.ParseFromArray(data + 1 + first_length, static_cast<int>(size - 1 - first_length))) {
    return 0;
  }
  CheckStatePair(a, b);
  return 0;
}

// The record marker from received bytes: reading never fails, and writing
// what was read gives the same twelve bytes back (nothing of the version
// leaks into the header length, nothing is lost).

#include <cstring>
#include <string>

#include "fuzz/fuzz_target.h"
#include "net/record_marker.h"

VELMORA_FUZZ_TARGET(record_marker) {
  using velmora::rpc::RecordMarker;
  if (size < RecordMarker::kSize) {
    return 0;
  }
  const char* bytes = reinterpret_cast<const char*>(data);
  const RecordMarker marker(bytes);
  VELMORA_FUZZ_CHECK(record_marker, marker.header_len() < (1u << 24), marker.ToString());
  char written[RecordMarker::kSize];
  marker.Serialize(written);
  VELMORA_FUZZ_CHECK(record_marker, std::memcmp(written, bytes, RecordMarker::kSize) == 0,
                     marker.ToString());
  // A writer's marker with the same lengths differs only in the version.
  const RecordMarker rebuilt(marker.header_len(), marker.message_len(), marker.data_len());
  char rebuilt_bytes[RecordMarker::kSize];
  rebuilt.Serialize(rebuilt_bytes);
  VELMORA_FUZZ_CHECK(record_marker,
                     std::memcmp(rebuilt_bytes + 1, bytes + 1, RecordMarker::kSize - 1) == 0 &&
                         rebuilt_bytes[0] == 0,
                     marker.ToString());
  const std::string text = marker.ToString();
  VELMORA_FUZZ_CHECK(record_marker, text.front() == '(' && text.back() == ')', text);
  return 0;
}

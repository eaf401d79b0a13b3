// Global file ids ("<volume>:<file id>", from the metadata service): the
// reader agrees with a plain reading of the text (one colon; white space, an
// optional '+', decimal digits up to the largest int64, anything after
// them), refuses everything else with EIO, and what it reads prints back as
// a text it reads the same.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "base/exceptions.h"
#include "base/global_file_id.h"
#include "fuzz/fuzz_target.h"

namespace {

std::optional<velmora::GlobalFileId> PlainReading(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) return std::nullopt;
  size_t at = colon + 1;
  while (at < text.size() && std::string(" \t\n\v\f\r").find(text[at]) != std::string::npos) ++at;
  if (at < text.size() && text[at] == '+') ++at;
  const size_t digits = at;
  // Exact: the digits as a number without overflow, compared as text.
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  if (at == digits) return std::nullopt;
  std::string number = text.substr(digits, at - digits);
  number.erase(0, std::min(number.find_first_not_of('0'), number.size() - 1));
  const std::string largest = std::to_string(std::numeric_limits<int64_t>::max());
  if (number.size() > largest.size() || (number.size() == largest.size() && number > largest)) {
    return std::nullopt;
  }
  return velmora::GlobalFileId{text.substr(0, colon), std::stoll(number)};
}

std::optional<velmora::GlobalFileId> Read(const std::string& text) {
  try {
    return velmora::ExtractGlobalFileId(text);
  } catch (const velmora::PosixErrorException& error) {
    VELMORA_FUZZ_CHECK(global_file_id, error.posix_errno() == EIO, text);
    return std::nullopt;
  }
}

}  // namespace

VELMORA_FUZZ_TARGET(global_file_id) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::optional<velmora::GlobalFileId> read = Read(text);
  const std::optional<velmora::GlobalFileId> expected = PlainReading(text);
  VELMORA_FUZZ_CHECK(global_file_id, read.has_value() == expected.has_value(), text);
  if (!read) return 0;
  VELMORA_FUZZ_CHECK(global_file_id, read->volume == expected->volume, text);
  VELMORA_FUZZ_CHECK(global_file_id, read->file_id == expected->file_id, text);
  VELMORA_FUZZ_CHECK(global_file_id, read->file_id >= 0, text);
  const std::string printed = read->volume + ":" + std::to_string(read->file_id);
  const std::optional<velmora::GlobalFileId> again = Read(printed);
  VELMORA_FUZZ_CHECK(global_file_id, again && again->volume == read->volume && again->file_id == read->file_id,
                     printed);
  return 0;
}

/*
 * Turns cursors into the bytes of readdir requests and back, shifting the directory id through an
 * unsigned 64-bit integer so that the byte order does not depend on the machine and negative ids
 * survive both ways.
 */
#include "volume/iteration_cursor.h"

#include <cerrno>
#include <cstdint>

#include "base/exceptions.h"
#include "base/text.h"
#include "util/logging.h"

namespace velmora {

file_id_t IterationCursor::directory_id() const {
  CHECK(!empty());
  return directory_id_;
}

IterationCursor FromNetworkIterationCursor(const std::string& network_form) {
  if (network_form.empty()) {
    return IterationCursor();
  }
  if (network_form.size() <= kIterationCursorFileIdSize) {
    LOG(ERROR) << "Received an iteration cursor of " << network_form.size()
               << " bytes, which holds no name: " << FormatHexBytes(network_form);
    throw PosixErrorException("Invalid iteration cursor", EIO);
  }
  uint64_t id = 0;
  for (size_t i = 0; i < kIterationCursorFileIdSize; ++i) {
    // The cast to unsigned char keeps a byte such as 0xff from being sign-extended, which would
    // set all the higher bits of the id.
    id = (id << 8) | static_cast<unsigned char>(network_form[i]);
  }
  return IterationCursor(file_id_t(static_cast<int64_t>(id)),
                         network_form.substr(kIterationCursorFileIdSize));
}

std::string ToNetworkIterationCursor(const IterationCursor& cursor) {
  if (cursor.empty()) {
    return std::string();
  }
  const uint64_t id = static_cast<uint64_t>(cursor.directory_id().Get());
  std::string network_form(kIterationCursorFileIdSize + cursor.name().size(), '\0');
  for (size_t i = 0; i < kIterationCursorFileIdSize; ++i) {
    // Byte 0 takes the id shifted by 56 bits and byte 7 the id unshifted, so id 1 gives seven zero
    // bytes and then 1.
    network_form[i] = static_cast<char>(id >> (8 * (kIterationCursorFileIdSize - 1 - i)));
  }
  network_form.replace(kIterationCursorFileIdSize, cursor.name().size(), cursor.name());
  return network_form;
}

}  // namespace velmora

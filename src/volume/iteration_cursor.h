#pragma once

// The position of an incremental directory read: the directory and the name
// of the next entry to list, in the metadata service's name order.  An empty
// name means no position: the beginning of the directory in a request, the
// end of the directory in an answer.
//
// Network form (the iteration_cursor bytes of readdir requests and answers):
// the empty byte string for an empty cursor; otherwise the directory id as a
// big-endian 64-bit integer followed by the bytes of the name, with no
// terminator and no length.
//
// Values; safe from any thread.

#include <string>
#include <utility>

#include "base/types.h"

namespace velmora {

class IterationCursor {
 public:
  // The cursor a decoded empty string gives: directory -1, no name.
  IterationCursor() = default;
  IterationCursor(file_id_t directory_id, std::string name)
      : directory_id_(directory_id), name_(std::move(name)) {}

  bool empty() const { return name_.empty(); }
  // Only a cursor with a position names a directory (fatal otherwise).
  file_id_t directory_id() const;
  const std::string& name() const { return name_; }
  std::string TakeName() && { return std::move(name_); }

 private:
  file_id_t directory_id_{-1};
  std::string name_;
};

// The size of the directory id in the network form.
inline constexpr size_t kIterationCursorFileIdSize = 8;

// Decodes a cursor the metadata service sent.  An empty input gives the
// empty cursor; an input of 1 to 8 bytes holds no name and cannot be a
// position: it throws PosixErrorException(EIO, "Invalid iteration cursor")
// and logs the bytes, failing the read that received it.
IterationCursor FromNetworkIterationCursor(const std::string& network_form);

// The empty string for an empty cursor, else the network form.
std::string ToNetworkIterationCursor(const IterationCursor& cursor);

}  // namespace velmora

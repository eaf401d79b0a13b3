#pragma once

// The global file id of a file: the volume part, one colon, and the file id
// in decimal ("<volume>:<file id>").  The metadata service writes it into the
// capability of every open file; the client reads the two parts back.
// Stateless and reentrant.

#include <cstdint>
#include <string>

namespace velmora {

struct GlobalFileId {
  std::string volume;
  int64_t file_id = 0;
};

// Splits a global file id text.  The text must hold exactly one colon; the
// file id is read as a decimal number after optional leading white space and
// an optional '+', and ends at the first character that is not a digit
// ("v:12abc" is file 12 of volume "v").  The text comes from the metadata
// service, so an unusable one is an I/O error of the request that received
// it: no colon or more than one, no digit, a minus sign, or a value beyond
// the range of int64 logs "Not a valid global file id: <text>" at Error and
// throws PosixErrorException(EIO, "Not a valid global file id: <text>").
GlobalFileId ExtractGlobalFileId(const std::string& text);

// ExtractGlobalFileId(text).file_id, with the same failures.
int64_t ParseGlobalFileId(const std::string& text);

}  // namespace velmora

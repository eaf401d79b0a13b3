#pragma once

// The schema names of the protocol's error numbers, for exception texts,
// logs and metric qualifiers.

#include <cstdint>
#include <string>

namespace velmora {

// The pbrpc::ErrorType name of `error_type`; empty for a number the schema
// does not declare (an error type from a newer server).
std::string ErrorTypeName(int32_t error_type);
// The pbrpc::POSIXErrno name of `posix_errno`; empty for a number the schema
// does not declare (a local errno such as ELOOP).
std::string PosixErrnoName(int32_t posix_errno);

}  // namespace velmora

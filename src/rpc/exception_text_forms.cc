// Text forms of the two exceptions that carry protocol numbers.  They live
// beside the schemas rather than with the other exceptions because they name
// the numbers by their schema enum names.

#include <google/protobuf/descriptor.h>

#include "base/exceptions.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/error_names.h"

namespace velmora {

namespace {

// The value's name, or an empty text for a number the enum does not declare
// (a local errno such as ELOOP, or an error type from a newer server).
std::string EnumValueName(const google::protobuf::EnumDescriptor* descriptor, int number) {
  const google::protobuf::EnumValueDescriptor* value = descriptor->FindValueByNumber(number);
  return value != nullptr ? value->name() : std::string();
}

}  // namespace

std::string ErrorTypeName(int32_t error_type) {
  return EnumValueName(pbrpc::ErrorType_descriptor(), error_type);
}

std::string PosixErrnoName(int32_t posix_errno) {
  return EnumValueName(pbrpc::POSIXErrno_descriptor(), posix_errno);
}

std::ostream& operator<<(std::ostream& out, const PosixErrorException& e) {
  return out << "PosixErrorException{errno=" << PosixErrnoName(e.posix_errno()) << ", msg=\""
             << e.what() << "\"}";
}

std::ostream& operator<<(std::ostream& out, const ErrorResponseException& e) {
  return out << "ErrorResponseException{type=" << ErrorTypeName(e.error_type()) << ", msg=\""
             << e.what() << "\"}";
}

}  // namespace velmora

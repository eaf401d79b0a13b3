#include "schemas/open_flags.h"

#include <fcntl.h>

#include "metadata/GlobalTypes.pb.h"

namespace velmora::schemas {

// The wire numbering is fixed; these are the Linux x86-64 values it was
// laid out against.
static_assert(O_WRONLY == 01 && O_RDWR == 02);
static_assert(O_APPEND == 0x400 && O_CREAT == 0x40 && O_TRUNC == 0x200 && O_EXCL == 0x80);
static_assert(O_SYNC == 0x101000 && O_DSYNC == 0x1000);
static_assert(O_DIRECT == 0x4000 && O_NOATIME == 0x40000);

uint32_t OpenFlagsToSystemV(int linux_flags) {
  struct Bit {
    int linux_bits;
    pbrpc::SYSTEM_V_FCNTL system_v;
  };
  // O_SYNC includes O_DSYNC's bit; either one asks for synchronous writes.
  // O_NOATIME is dropped although its number is SYSTEM_V_FCNTL_H_O_DIRECT's:
  // the numbers of the two sides must never be mixed.
  static constexpr Bit kBits[] = {
      {O_WRONLY, pbrpc::SYSTEM_V_FCNTL_H_O_WRONLY},
      {O_RDWR, pbrpc::SYSTEM_V_FCNTL_H_O_RDWR},
      {O_APPEND, pbrpc::SYSTEM_V_FCNTL_H_O_APPEND},
      {O_CREAT, pbrpc::SYSTEM_V_FCNTL_H_O_CREAT},
      {O_TRUNC, pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC},
      {O_EXCL, pbrpc::SYSTEM_V_FCNTL_H_O_EXCL},
      {O_SYNC | O_DSYNC, pbrpc::SYSTEM_V_FCNTL_H_O_SYNC},
      {O_DIRECT, pbrpc::SYSTEM_V_FCNTL_H_O_DIRECT},
  };
  uint32_t result = 0;
  for (const Bit& bit : kBits) {
    if ((linux_flags & bit.linux_bits) != 0) {
      result |= static_cast<uint32_t>(bit.system_v);
    }
  }
  return result;
}

}  // namespace velmora::schemas

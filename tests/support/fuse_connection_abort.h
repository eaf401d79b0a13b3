#pragma once

// Aborting a FUSE connection through the kernel's FUSE control file
// system, as the tests do with a mount whose server is gone or stuck:
// every request of the connection fails at once, and the mount answers
// "not connected" until it is unmounted.  A connection is named by its
// number, the minor of the mount's device.

#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace velmora::testing_support {

inline constexpr char kFuseConnections[] = "/sys/fs/fuse/connections";

// The abort file of connection `connection`.  The control file system is
// mounted first when the file is not there to write (a fresh mount
// namespace has none).
inline std::string FuseAbortFile(unsigned long connection) {
  const std::string abort = std::string(kFuseConnections) + "/" + std::to_string(connection) + "/abort";
  if (access(abort.c_str(), W_OK) != 0) mount("fusectl", kFuseConnections, "fusectl", 0, nullptr);
  return abort;
}

// Aborts connection `connection`; false when its abort file could not be
// written.
inline bool AbortFuseConnection(unsigned long connection) {
  std::ofstream abort(FuseAbortFile(connection));
  abort << "1";
  abort.close();
  return !abort.fail();
}

}  // namespace velmora::testing_support

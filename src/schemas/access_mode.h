#pragma once

// The precedence of a capability's access mode, by which the client chooses
// between a held capability and an update: READ_ONLY 1, READ_WRITE and
// READ_WRITE_NO_EXTEND 2, READ_ONLY_REOPEN_ON_WRITE 3, READ_ONLY_FROZEN 4.
// Pure functions; safe from any thread.

namespace velmora::pbrpc {
class FileAccessCapability;
enum FileAccessCapability_Mode : int;
}  // namespace velmora::pbrpc

namespace velmora::schemas {

// The message of the failure for a capability without access_mode.
inline constexpr char kMissingAccessMode[] = "File access capability is missing access mode.";

// Throws VelmoraException("Unknown file access mode <n>") for a number the
// enum does not declare.
int AccessModePrecedence(pbrpc::FileAccessCapability_Mode mode);

// Throws VelmoraException(kMissingAccessMode) when the capability has no
// access_mode: it has no precedence.
int AccessModePrecedence(const pbrpc::FileAccessCapability& capability);

}  // namespace velmora::schemas

/*
 * Carries messages from the protobuf library into the program log. The installed handler turns the
 * library's level into a plain int and hands the message on; the level is then mapped, and the
 * message is written if that level is enabled.
 */
#include "util/protobuf_log_bridge.h"

#include <google/protobuf/stubs/logging.h>

#include "util/logging.h"

namespace velmora {
namespace {

// The text that every forwarded protobuf message begins with.  A plain array:
// the library may log while static objects are being destroyed.
constexpr char kProtobufPrefix[] = "protobuf:";

// Has the signature the library's handler type demands. The cast to int lets the header declare
// the bridge without including protobuf's logging header.
void HandleProtobufLog(google::protobuf::LogLevel level, const char* filename, int line,
                       const std::string& message) {
  redirect_protobuf_logs(static_cast<int>(level), filename, line, message);
}

}  // namespace

void redirect_protobuf_logs(int protobuf_level, const char* filename, int line,
                            const std::string& message) {
  int level;
  switch (protobuf_level) {
    case google::protobuf::LOGLEVEL_INFO:
      level = kLogLevel_INFO;
      break;
    case google::protobuf::LOGLEVEL_WARNING:
      level = kLogLevel_WARNING;
      break;
    case google::protobuf::LOGLEVEL_ERROR:
      level = kLogLevel_ERROR;
      break;
    case google::protobuf::LOGLEVEL_FATAL:
      level = kLogLevel_EMERGENCY;
      break;
    default:
      return;
  }
  // Checked before the text is put together, so a disabled level costs no formatting.
  if (!Logging::Get()->IsLevelEnabled(level)) {
    return;
  }
  // A null filename is written as nothing, giving for example "protobuf: :12: text".
  LogMessage(__FILE__, "redirect_protobuf_logs", __LINE__, level).stream()
      << kProtobufPrefix << " " << (filename != nullptr ? filename : "") << ":" << line << ": "
      << message;
}

void InstallProtobufLogHandler() { google::protobuf::SetLogHandler(&HandleProtobufLog); }

}  // namespace velmora

#pragma once

#include <string>

namespace velmora {

// Routes one message of the protobuf library into the program log: protobuf
// levels 0 (info), 1 (warning), 2 (error) and 3 (fatal) become Info,
// Warning, Error and Emergency (which ends the process); others are dropped.
// The text is "protobuf: <file>:<line>: <message>".
void redirect_protobuf_logs(int protobuf_level, const char* filename, int line,
                            const std::string& message);

// Makes redirect_protobuf_logs the protobuf library's log handler.  The
// process-wide Logging object does it when it is created.
void InstallProtobufLogHandler();

}  // namespace velmora

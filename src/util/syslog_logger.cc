#include "util/syslog_logger.h"

namespace velmora {

SyslogLogger::SyslogLogger(const std::string& name) : identifier_("velmora-" + name) {}

SyslogLogger::~SyslogLogger() = default;

void SyslogLogger::Log(int /*level*/, const char* /*file*/, const char* /*function*/,
                       int /*line*/, const std::string& /*prefix*/, const std::string& /*text*/,
                       const std::string& /*dumped_objects*/) {}

void SyslogLogger::Flush(int /*kind*/) {}

}  // namespace velmora

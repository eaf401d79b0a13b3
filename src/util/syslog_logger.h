#pragma once

#include <string>

#include "util/logger.h"

namespace velmora {

// A placeholder sink of the fallback chain: it keeps the identifier
// "velmora-" + name and writes nothing (the journal sink already reaches
// the system log).
class SyslogLogger : public Logger {
 public:
  explicit SyslogLogger(const std::string& name);
  ~SyslogLogger() override;

  void Log(int level, const char* file, const char* function, int line,
           const std::string& prefix, const std::string& text,
           const std::string& dumped_objects) override;
  void Flush(int kind) override;

  const std::string& identifier() const { return identifier_; }

 private:
  const std::string identifier_;
};

}  // namespace velmora

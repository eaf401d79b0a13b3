// Options::ReadConfigFile: a configuration file as one parse pass.

#include <fstream>

#include "base/exceptions.h"
#include "options/config_file.h"
#include "options/options.h"
#include "util/logging.h"

namespace velmora {

void Options::ReadConfigFile(const std::string& path, bool required) {
  try {
    AddOptions();
    std::ifstream file(path);
    if (!file) {
      if (required) {
        throw InvalidCommandLineParametersException("Configuration file '" + path +
                                                    "' is not readable.");
      }
      return;
    }
    LOG(INFO) << "Reading configuration file: " << path;
    // Every line is read before anything is parsed, so a malformed file
    // changes no option.
    const std::vector<std::string> tokens = ReadConfigEntries(file);
    for (const std::string& leftover : Parse(tokens)) {
      // Only the name: the value of a misspelt option may well be a key or
      // a passphrase.
      const std::string setting = leftover.size() > 2 ? leftover.substr(2) : leftover;
      LOG(ERROR) << "Unrecognized option " << setting.substr(0, setting.find('='))
                 << " in config file " << path;
    }
  } catch (const std::exception& e) {
    throw InvalidCommandLineParametersException("Failed to parse config file: " + path +
                                                " Error: " + e.what());
  }
}

}  // namespace velmora

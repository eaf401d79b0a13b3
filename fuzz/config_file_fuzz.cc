// Configuration files: the reader turns any bytes into "--name[=value]"
// tokens or a clear error, and the option set takes the tokens as a parse
// pass the way Options::ReadConfigFile does.

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "base/text.h"
#include "fuzz/fuzz_target.h"
#include "options/config_file.h"
#include "options/options.h"

VELMORA_FUZZ_TARGET(config_file) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream file(text);
  std::vector<std::string> tokens;
  try {
    tokens = velmora::ReadConfigEntries(file);
  } catch (const velmora::InvalidCommandLineParametersException&) {
    return 0;
  } catch (const std::invalid_argument&) {
    return 0;
  }
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  VELMORA_FUZZ_CHECK(config_file, tokens.size() <= lines, text);
  for (const std::string& token : tokens) {
    VELMORA_FUZZ_CHECK(config_file, velmora::StartsWith(token, "--") && token.size() > 2, token);
  }

  velmora::Options options(int64_t{8} << 30);
  try {
    for (const std::string& leftover : options.Parse(tokens)) {
      VELMORA_FUZZ_CHECK(config_file,
                         std::find(tokens.begin(), tokens.end(), leftover) != tokens.end(),
                         leftover);
    }
    options.ApplyUrlOptions();
    options.Validate();
  } catch (const velmora::VelmoraException&) {
  }
  return 0;
}

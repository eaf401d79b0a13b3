// The option parse: arguments (the input split at NUL bytes) as a command
// line, or, after a leading 'E', one text read from "VELMORA_CLIENT_OPTIONS"
// (split at blanks), then URL resolution and validation.  Errors are the
// documented exceptions, and no argument still shows a passphrase once the
// arguments have been hidden.

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "fuzz/fuzz_target.h"
#include "options/options.h"

namespace {

constexpr size_t kMaxOptionArguments = 64;

void CheckPassphrasesHidden(const velmora::Options& options, int argc, char** argv) {
  options.HidePassphrasesInArguments(argc, argv);
  for (const std::string* passphrase : {&options.key_passphrase, &options.pkcs12_passphrase}) {
    if (passphrase->empty() || *passphrase == "-") {
      continue;
    }
    for (int i = 1; i < argc; ++i) {
      VELMORA_FUZZ_CHECK(option_parse, std::strstr(argv[i], passphrase->c_str()) == nullptr,
                         "argument " + std::to_string(i) + " still shows a passphrase");
    }
  }
}

}  // namespace

VELMORA_FUZZ_TARGET(option_parse) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  velmora::Options options(int64_t{8} << 30);
  std::vector<std::string> arguments;
  try {
    if (!text.empty() && text[0] == 'E') {
      if (text.find('\0') != std::string::npos) {
        return 0;  // an environment variable cannot hold one
      }
      setenv(velmora::kClientOptionsVariable, text.c_str() + 1, 1);
      options.ParseEnvironment();
    } else {
      arguments = velmora::fuzz::SplitInput(text, '\0', kMaxOptionArguments);
      // The program name goes first, as in main's argv.
      arguments.insert(arguments.begin(), "mount.velmora");
      std::vector<char*> argv;
      for (std::string& argument : arguments) {
        argv.push_back(argument.data());
      }
      argv.push_back(nullptr);
      const int argc = static_cast<int>(arguments.size());
      options.Parse(argc, argv.data());
      CheckPassphrasesHidden(options, argc, argv.data());
    }
    options.ApplyUrlOptions();
    options.Validate();
    options.GetRPCOptions();
  } catch (const velmora::InvalidCommandLineParametersException&) {
  } catch (const velmora::InvalidURLException&) {
  }
  return 0;
}

// The option parse: arguments (the input split at NUL bytes) as a command
// line, or, after a leading 'E', one text read from "VELMORA_CLIENT_OPTIONS"
// (split at blanks), then URL resolution and validation.  After a leading
// 'M' the arguments are the mount program's command line (mount(8) builds
// it from fstab lines), and after a leading 'O' the input is one "-o" list
// of such a line.  Errors are the documented exceptions, no argument still
// shows a passphrase once the arguments have been hidden, and what a valid
// mount line leaves for FUSE is well formed.

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "fuzz/fuzz_target.h"
#include "options/options.h"
#include "posix/fuse_options.h"
#include "posix/mount_checks.h"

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

// Parses `arguments` (the program name first) as a command line.
void ParseArguments(velmora::Options* options, std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  const int argc = static_cast<int>(arguments.size());
  options->Parse(argc, argv.data());
  CheckPassphrasesHidden(*options, argc, argv.data());
}

// What a validated mount line leaves for FUSE: items FUSE can take, none of
// those the option set drops or refuses, a checked umask and a file-system
// name without the commas that would split FUSE's option list.
void CheckMountOptions(const velmora::FuseOptions& options) {
  // Help, the version and an empty command line are answered without
  // validation: nothing is mounted.
  const bool validated = !options.help && !options.version && !options.no_arguments;
  for (const std::string& item : validated ? options.fuse_options_ : std::vector<std::string>{}) {
    VELMORA_FUZZ_CHECK(option_parse, !item.empty(), "an empty item for FUSE");
    VELMORA_FUZZ_CHECK(option_parse, item.find(',') == std::string::npos,
                       "an item for FUSE holds a comma: " + item);
    VELMORA_FUZZ_CHECK(option_parse,
                       item != "intr" && item.rfind("intr_signal=", 0) != 0 &&
                           item != "nouser_xattr" && item != "_netdev" && item != "defaults" &&
                           item.rfind("x-", 0) != 0 && item.rfind("comment=", 0) != 0,
                       "an item that is not FUSE's: " + item);
  }
  VELMORA_FUZZ_CHECK(option_parse, options.umask_ >= -1 && options.umask_ <= 0777,
                     "umask " + std::to_string(options.umask_));
  for (const std::string& argument : velmora::BuildFuseArguments(options)) {
    VELMORA_FUZZ_CHECK(option_parse, argument.find(',') == std::string::npos,
                       "a FUSE argument holds a comma: " + argument);
  }
}

}  // namespace

VELMORA_FUZZ_TARGET(option_parse) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char form = text.empty() ? '\0' : text[0];
  velmora::Options plain(int64_t{8} << 30);
  velmora::FuseOptions mount(int64_t{8} << 30);
  velmora::Options* options = form == 'M' || form == 'O' ? &mount : &plain;
  try {
    if (form == 'E') {
      if (text.find('\0') != std::string::npos) {
        return 0;  // an environment variable cannot hold one
      }
      setenv(velmora::kClientOptionsVariable, text.c_str() + 1, 1);
      options->ParseEnvironment();
    } else if (form == 'O') {
      ParseArguments(options, {"mount.velmora", "reg/vol", "/mnt", "-o", text.substr(1)});
    } else {
      std::vector<std::string> arguments = velmora::fuzz::SplitInput(
          form == 'M' ? text.substr(1) : text, '\0', kMaxOptionArguments);
      // The program name goes first, as in main's argv.
      arguments.insert(arguments.begin(), "mount.velmora");
      ParseArguments(options, std::move(arguments));
    }
    options->ApplyUrlOptions();
    options->Validate();
    options->GetRPCOptions();
    if (options == &mount) {
      CheckMountOptions(mount);
    }
  } catch (const velmora::InvalidCommandLineParametersException&) {
  } catch (const velmora::InvalidURLException&) {
  }
  return 0;
}

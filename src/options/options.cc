/*
 * Turns command line, environment and configuration file settings into the fields of one Options
 * object. Options are registered with pointers to those fields, and each source is then parsed in
 * a pass of its own that shares one variables map, so the order of the passes decides which source
 * wins. ParseCommandLine and ParseAll run the passes and end in FinishParsing, which reads the
 * configuration files, derives the dependent settings and validates the result last. Parse errors
 * leave ParsePass as one exception type, with a text built by OptionErrorText. Callers with
 * options of their own add them before the first pass or usage text.
 */
#include "options/options.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <boost/program_options.hpp>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>

#include "base/exceptions.h"
#include "base/feature_flag.h"
#include "base/internal_options.h"
#include "base/system.h"
#include "base/text.h"
#include "base/version.h"
#include "metrics/string_metrics.h"
#include "options/object_cache_size.h"
#include "threads/rpc_mode.h"
#include "util/logging.h"

namespace velmora {

namespace po = boost::program_options;

namespace {

// Filled by FinishParsing with the names of the enabled features.
StringSetMetric client_features("/client/features",
                                "List of features that are enabled in this client.");

// Half of this width is passed as the minimum for the description column, so long option names
// cannot squeeze the help texts further.
const unsigned kLineLength = po::options_description::m_default_line_length;
constexpr int64_t kMiB = 1048576;

// A flag: present means true, it takes no value, and no default is stored,
// so an absent flag leaves its field as constructed.
po::typed_value<bool>* Flag(bool* field) { return po::value<bool>(field)->zero_tokens(); }

// No default is stored, so an absent option leaves its field untouched and the help text shows no
// default for it.
template <typename T>
po::typed_value<T>* Value(T* field) {
  return po::value<T>(field);
}

// A value whose default (the field's constructor value) is stored when the
// option is absent.
template <typename T>
po::typed_value<T>* ValueWithDefault(T* field) {
  // The default is copied from the field at this moment, so the field must hold its final
  // constructor value before AddOptions runs. The same value appears in the help text.
  return po::value<T>(field)->default_value(*field);
}

// Blanks the passphrases in argv when an entry point returns or throws: on
// an error the process may live on for a while to report it.
class HidePassphrasesOnExit {
 public:
  // Keeps a reference and the caller's argv pointer without copying either, so both must outlive
  // this object.
  HidePassphrasesOnExit(const Options& options, int argc, char** argv)
      : options_(options), argc_(argc), argv_(argv) {}
  ~HidePassphrasesOnExit() { options_.HidePassphrasesInArguments(argc_, argv_); }
  HidePassphrasesOnExit(const HidePassphrasesOnExit&) = delete;
  HidePassphrasesOnExit& operator=(const HidePassphrasesOnExit&) = delete;

 private:
  const Options& options_;
  const int argc_;
  char** const argv_;
};

// The message of an option parse error, built here because the option
// library's own what() substitutes its placeholders until none is left: a
// value that itself holds "%value%" would keep it busy for ever.  Each
// placeholder of the template is filled once, left to right.
class OptionErrorText : public po::error_with_option_name {
 public:
  // The substitution maps are protected in the library. Naming them through this derived class
  // gives pointers to members of the base, which can be applied to any such error, so no
  // OptionErrorText object is ever created.
  static std::string Of(const po::error_with_option_name& error) {
    const std::map<std::string, std::string>& given = error.*(&OptionErrorText::m_substitutions);
    // A copy, because two entries are set below and the error itself is const.
    std::map<std::string, std::string> values(given);
    values["canonical_option"] = error.get_option_name();
    values["prefix"] = (error.*(&OptionErrorText::get_canonical_option_prefix))();
    // A missing value turns its placeholder into a fixed text of the
    // library, such as "option" in place of "option '%canonical_option%'".
    std::string text = error.m_error_template;
    for (const auto& [name, replacement] : error.*(&OptionErrorText::m_substitution_defaults)) {
      const auto value = values.find(name);
      // An empty value counts as missing, so the fixed text is used for it too.
      if (value == values.end() || value->second.empty()) {
        // This changes the template only. Values given by the user are not in the text yet, so
        // nothing in them can be replaced here.
        text = ReplaceAll(text, replacement.first, replacement.second);
      }
    }
    std::string message;
    size_t at = 0;
    while (at < text.size()) {
      const size_t open = text.find('%', at);
      const size_t close = open == std::string::npos ? open : text.find('%', open + 1);
      // Without a second '%' there can be no further placeholder, so the rest is copied as it
      // stands, including a lone '%'.
      if (close == std::string::npos) {
        message.append(text, at, std::string::npos);
        break;
      }
      message.append(text, at, open - at);
      const auto value = values.find(text.substr(open + 1, close - open - 1));
      if (value == values.end()) {
        // Not a placeholder: the first '%' is text, the second may open one.
        message.append(text, open, close - open);
        // Scanning resumes on the second '%'. In "50% of %value%" the first pair encloses " of ",
        // which is no name, so "% of " is copied and the next round starts at "%value%" and fills
        // it.
        at = close;
        continue;
      }
      // The value goes straight to the output and is not scanned again, so the loop ends even if
      // the value holds a placeholder.
      message += value->second;
      at = close + 1;
    }
    return message;
  }
};

}  // namespace

std::string OptionParseErrorText(const std::exception& error) {
  // The cast gives null for errors that carry no option name, and these keep their own what()
  // text.
  if (const auto* named = dynamic_cast<const po::error_with_option_name*>(&error)) {
    return OptionErrorText::Of(*named);
  }
  return error.what();
}

// The parser state behind Options. The named groups are building blocks: `parse` combines them all
// for recognition, while `help` combines only those shown to users. `store` lives across passes,
// which is what lets an earlier source take precedence over a later one.
struct Options::Descriptions {
  po::variables_map store;
  po::options_description parse{kLineLength, kLineLength / 2};
  po::options_description help{kLineLength, kLineLength / 2};
  po::options_description general{"General options", kLineLength, kLineLength / 2};
  po::options_description optimizations{"Optimizations", kLineLength, kLineLength / 2};
  po::options_description error_handling{"Error Handling options", kLineLength, kLineLength / 2};
  po::options_description ssl{"SSL options", kLineLength, kLineLength / 2};
  po::options_description url_cfg{"URL options (cfg)", kLineLength, kLineLength / 2};
  po::options_description ssl_cfg{"SSL options (cfg)", kLineLength, kLineLength / 2};
  po::options_description hidden{"Hidden options", kLineLength, kLineLength / 2};
  po::options_description extra{kLineLength, kLineLength / 2};
  bool options_added = false;
};

// Asks on standard output and reads one line from standard input. Input from a pipe or file is
// read in the same way, without touching terminal settings. At end of input the answer is empty.
std::string PromptOnTerminal(const std::string& question) {
  // Echo goes off before the question is shown, so that nothing typed in
  // answer to it can appear on the screen.
  struct termios saved;
  const bool terminal = isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also drops input typed before the prompt, so stray keys do not become part of the
    // answer.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::cout << question << std::endl;
  std::string answer;
  std::getline(std::cin, answer);
  if (terminal) {
    // The saved settings are put back as a whole, so echo returns only if it was on before.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The line end the user typed was not echoed either.
    std::cout << std::endl;
  }
  return answer;
}

Options::Options() : Options(GetMemoryLimitBytes()) {}

// Taking the memory limit as a parameter makes the default cache size independent of the machine.
Options::Options(int64_t memory_limit_bytes)
    : allow_minidump_upload(IsReleaseBuild()),
      version_text(GetFullVersion()),
      memory_limit_bytes_(memory_limit_bytes),
      descriptions_(std::make_unique<Descriptions>()),
      prompt_(PromptOnTerminal) {
  // The size is kept as text in whole MiB, rounded down. For 8 GiB the default is 1717986918
  // bytes, which gives "1638M", and the floor gives "128M". It must be set here because AddOptions
  // copies it as the option's default.
  cache_size = std::to_string(GetDefaultObjectCacheSize(memory_limit_bytes) / kMiB) + "M";
}

// Defined here because the unique_ptr needs the complete Descriptions type to delete it.
Options::~Options() = default;

// Options must be added to this group before the first parse or PrintUsage: AddOptions copies the
// group into `parse`, and later additions would not be recognized.
po::options_description& Options::extra_options() { return descriptions_->extra; }

po::variables_map& Options::store() { return descriptions_->store; }

void Options::SetPassphrasePrompt(PassphrasePrompt prompt) { prompt_ = std::move(prompt); }

// FinishParsing reads this path, so it must be set before a call that parses with
// `read_default_config`.
void Options::SetDefaultConfigFile(std::string path) { default_config_file_ = std::move(path); }

// Registers the options and binds them to the fields of this object. It runs on first use rather
// than in the constructor, so callers have time to fill the extra group.
void Options::AddOptions() {
  Descriptions& d = *descriptions_;
  // Each pass calls this function. Registering a name twice would make it ambiguous to the
  // library, so only the first call does the work.
  if (d.options_added) {
    return;
  }
  d.options_added = true;

  // The library takes ownership of `value` and copies the help text, so a temporary string is
  // enough for `help`.
  const auto add = [](po::options_description& group, const char* name,
                      const po::value_semantic* value,
                      const std::string& help) { group.add_options()(name, value, help.c_str()); };

  // The part after the comma is the short form: "log-level,d" accepts both --log-level and -d.
  add(d.general, "log-level,d", ValueWithDefault(&log_level), "ERROR|WARN|INFO|DEBUG");
  add(d.general, "log-file-path,l", ValueWithDefault(&log_file_path), "Path to log file.");
  add(d.general, "cfg,c", ValueWithDefault(&cfg), "Path to client configuration file.");
  add(d.general, "help,h", Flag(&help), "Display this text.");
  add(d.general, "version,V", Flag(&version), "Shows the version number.");
  add(d.general, "hostname", Value(&hostname),
      "Set the local hostname used to register with registry.");
  add(d.general, "limit-nofile", ValueWithDefault(&limit_nofile),
      "Modify number of open files limit to this value.");
  add(d.general, "multi-tenant", Flag(&multi_tenant),
      "Start multi-volume client and show accessible tenants at top level directory.");
  add(d.general, "no-atime", Flag(&no_atime), "Disable automatic atime update on open.");

  add(d.optimizations, "cache-size", ValueWithDefault(&cache_size),
      "Maximum size of IO cache. Multiplicative suffixes M and G are supported. Cache size must "
      "be at least 128M.");
  add(d.optimizations, "metadata-cache-size", Value(&metadata_cache_size),
      "Number of entries which will be cached. (Set to 0 to disable the cache.).");
  add(d.optimizations, "metadata-cache-ttl-s", ValueWithDefault(&metadata_cache_ttl_s),
      "Time to live after which cached entries will expire. DEPRECATED: This option will be "
      "removed in a future release. Volume configuration settings for this option are "
      "preferred.");
  add(d.optimizations, "readdir-chunk-size", ValueWithDefault(&readdir_chunk_size),
      "Number of entries requested per readdir.");
  add(d.optimizations, "cache-mappings", ValueWithDefault(&cache_mappings),
      "Temporarily cache mappings of uid/gid to user/group name.");
  add(d.optimizations, "no-volume-list", Flag(&no_volume_list),
      "Disable volume list in multi volume root.");
  add(d.optimizations, "no-statuspage-server", Flag(&no_statuspage_server),
      "Disable status page HTTP server.");
  add(d.optimizations, "no-metric-pushes", Flag(&no_metric_pushes),
      "Do not push metrics to registry.");
  add(d.optimizations, "no-timesync", Flag(&no_timesync), "Do not sync time with registry.");
  add(d.optimizations, "http-bind-address", Value(&http_bind_address),
      "Bind address for the HTTP server. IPv4 address in dotted decimal form or IPv6 address in "
      "hexadecimal notation.");
  add(d.optimizations, "http-port", Value(&http_port), "Port for the HTTP server.");

  // A release build offers turning crash reports off; other builds offer
  // turning them on.  The other switch is accepted but not listed.
  const char* const kAllowUpload = "allow-minidump-upload";
  const char* const kAllowUploadHelp = "Automatically send crash reports to Velmora.";
  const char* const kDisallowUpload = "disallow-minidump-upload";
  const char* const kDisallowUploadHelp = "Disable automatically sending crash reports to Velmora.";
  const bool release = IsReleaseBuild();

  add(d.error_handling, "interactive,i", Flag(&interactive),
      "Interactive mode: pass errors to applications.");
  add(d.error_handling, "rpc-retry-mode", ValueWithDefault(&rpc_retry_mode),
      "forever|forever-unless-full|interactive|never");
  add(d.error_handling, "max-attempts", ValueWithDefault(&max_attempts),
      "Maximum number of attempts when re-trying a failing request (0 means infinite).");
  add(d.error_handling, "retry-delay", ValueWithDefault(&retry_delay),
      "Starting exponential backoff time to wait for a retry after a request failed.(in "
      "seconds).");
  add(d.error_handling, "connect-timeout", ValueWithDefault(&connect_timeout),
      "Timeout after which a connection setup attempt will be retried.(in seconds).");
  add(d.error_handling, "request-timeout", ValueWithDefault(&rpc_request_timeout_s),
      "Time after which a request without an answer is retried or failed (in seconds).");
  add(d.error_handling, "linger-timeout", ValueWithDefault(&linger_timeout),
      "Time after which idle connections will be closed (in seconds).");
  add(d.error_handling, "nofscheck", Flag(&nofscheck),
      "Don't check file size consistency in open (DANGEROUS)");
  add(d.error_handling, "minidump-path", Value(&minidump_path),
      "Path to write minidumps when client crashes.");
  // A flag can only set its field to true, so switching uploads off needs a second option with a
  // field of its own. This line registers the switch that reverses the build's default; its
  // counterpart goes to the hidden group below.
  add(d.error_handling, release ? kDisallowUpload : kAllowUpload,
      Flag(release ? &disallow_minidump_upload : &allow_minidump_upload),
      release ? kDisallowUploadHelp : kAllowUploadHelp);
  add(d.error_handling, "minidump_upload.url", Value(&minidump_upload_url),
      "HTTPS URL of the object store's upload endpoint for crash reports.");
  add(d.error_handling, "minidump_upload.bucket", Value(&minidump_upload_bucket),
      "Bucket of the object store for crash reports.");
  add(d.error_handling, "minidump_upload.access_key_id", Value(&minidump_upload_access_key_id),
      "Access key id for uploading crash reports.");
  // IsSecretOption compares literal names, so renaming this option, the two passphrases, `key` or
  // `pkcs12` requires the same change there. Otherwise their values would no longer count as
  // secret.
  add(d.error_handling, "minidump_upload.secret_access_key",
      Value(&minidump_upload_secret_access_key),
      "Secret access key for uploading crash reports (best given in a configuration file).");
  add(d.error_handling, "minidump_upload.region", Value(&minidump_upload_region),
      "Region of the object store for crash reports.");
  add(d.error_handling, "minidump_upload.ca_file", Value(&minidump_upload_ca_file),
      "CA certificates (PEM) to check the crash-report store's certificate against instead of "
      "the system's.");

  add(d.ssl, "ca-file", ValueWithDefault(&ca_file), "Path to CA certificate file in PEM format.");
  add(d.ssl, "cert-file", ValueWithDefault(&cert_file),
      "Path to Client certificate file in PEM format.");
  add(d.ssl, "key-file", ValueWithDefault(&key_file),
      "Path to Client private key file in PEM format.");
  add(d.ssl, "key-passphrase", ValueWithDefault(&key_passphrase),
      "PEM private key passphrase  (If the argument is set to '-', the user will be prompted for "
      "the passphrase.)");
  add(d.ssl, "pkcs12-file", ValueWithDefault(&pkcs12_file),
      "Path to bundled Client certificate file in PKCS#12 format.");
  add(d.ssl, "pkcs12-passphrase", ValueWithDefault(&pkcs12_passphrase),
      "PKCS#12 passphrase (If the argument is set to '-', the user will be prompted for the "
      "passphrase.)");

  // This group and the next are accepted from every source but left out of the help text.
  add(d.url_cfg, "registry", ValueWithDefault(&registry), "Comma separated list of DIR endpoints.");
  add(d.url_cfg, "volume_name", ValueWithDefault(&volume_name), "Name of volume to be mounted.");
  add(d.url_cfg, "mount_point", ValueWithDefault(&mount_point), "Path where to mount the volume.");

  // These options hold the contents themselves, where the ones above hold paths. A tagged block in
  // a configuration file produces such a token, for example --ca= followed by the joined lines.
  add(d.ssl_cfg, "ca", ValueWithDefault(&ca),
      "CA certificate in PEM/OpenSSL format (e.g. ca.pem).");
  add(d.ssl_cfg, "cert", ValueWithDefault(&cert),
      "Client certificate in PEM/OpenSSL format (e.g. client.pem).");
  add(d.ssl_cfg, "key", ValueWithDefault(&key),
      "Client private key in PEM/OpenSSL format (e.g. client.key).");
  add(d.ssl_cfg, "pkcs12", ValueWithDefault(&pkcs12),
      "Base64 encoded string of PKCS#12 client certificate.");

  add(d.hidden, "uuid,u", ValueWithDefault(&uuid),
      "The UUID to register with registry. You don't need this normally.");
  add(d.hidden, "enable-access-contexts", Flag(&enable_access_contexts),
      "Enables ...mountpoint/<context>@<volume-uuid>/ access.Requires mount.velmora to be started "
      "by root. (EXPERIMENTAL)");
  add(d.hidden, "as-user", ValueWithDefault(&as_user), "Impersonate username:groupname");
  add(d.hidden, "net-backend", ValueWithDefault(&net_backend),
      "Preferred network backend (asio, dummy).");
  add(d.hidden, "prefer-ip-subnets", ValueWithDefault(&prefer_ip_subnets),
      "IPv4 and IPv6 subnets to define which networks are preferred. subnets are separated by ',', "
      "e.g. '192.168.0.0/24,10.10.0.0/16'. Subnets are checked from left to right.");
  // The list of features is built at run time, so the help text follows GetFeatureNames.
  add(d.hidden, "features", ValueWithDefault(&features),
      "Enable new features seperated by ':', or 'all'. To disable a feature use 'noFEATURE'. "
      "Currently available features: " +
          JoinStrings(GetFeatureNames(), ","));
  add(d.hidden, release ? kAllowUpload : kDisallowUpload,
      Flag(release ? &allow_minidump_upload : &disallow_minidump_upload),
      release ? kAllowUploadHelp : kDisallowUploadHelp);

  // The library copies each group as it is added, so this step must come after all groups are
  // filled.
  d.parse.add(d.general)
      .add(d.optimizations)
      .add(d.error_handling)
      .add(d.ssl)
      .add(d.url_cfg)
      .add(d.ssl_cfg)
      .add(d.hidden)
      .add(d.extra)
      .add(GetInternalOptionsDescription());
  // Only these four groups are printed. An option in any other group is parsed but does not appear
  // in the usage text.
  d.help.add(d.general).add(d.optimizations).add(d.ssl).add(d.error_handling);
}

// Works before any parsing, since it registers the options itself. From then on the extra group is
// fixed.
std::string Options::PrintUsage() {
  AddOptions();
  std::ostringstream text;
  text << descriptions_->help;
  return text.str();
}

bool Options::posix_acls_enabled() const { return false; }

// Parses one source and merges it into the shared store, returning unknown options and positional
// arguments for the caller to handle. Any standard exception raised on the way, including one from
// a bad value, becomes InvalidCommandLineParametersException.
std::vector<std::string> Options::ParsePass(const std::vector<std::string>& args) {
  try {
    AddOptions();
    Descriptions& d = *descriptions_;
    // With guessing off, a shortened name such as --log-l is not taken for --log-level. It counts
    // as unknown and ends up in the returned list.
    const po::parsed_options parsed =
        po::command_line_parser(args)
            .options(d.parse)
            .style(po::command_line_style::unix_style & ~po::command_line_style::allow_guessing)
            .allow_unregistered()
            .run();
    // An option stored by an earlier pass keeps its value: the first source
    // that gives an option wins.
    po::store(parsed, d.store);
    // Copies the stored values, defaults included, into the bound fields. A default stored by an
    // earlier pass gives way to a value that a later pass supplies explicitly.
    po::notify(d.store);
    // Must follow notify, which is what puts the registry value into its field.
    ExpandMultiTenantUrl();
    return po::collect_unrecognized(parsed.options, po::include_positional);
  } catch (const std::exception& e) {
    throw InvalidCommandLineParametersException(OptionParseErrorText(e));
  }
}

std::vector<std::string> Options::Parse(int argc, char** argv) {
  if (argc == 1) {
    no_arguments = true;
  }
  // std::min keeps the range valid for argc 0: both ends are then argv and the list is empty.
  // Otherwise the program name is skipped.
  return ParsePass(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
}

std::vector<std::string> Options::Parse(const std::vector<std::string>& args) {
  return ParsePass(args);
}

// Replaces the first slash of a "//" URL with the registry list: with registry "r1,r2", the URL
// "//" becomes "r1,r2/". That result no longer starts with "//", so later passes leave it alone.
void Options::ExpandMultiTenantUrl() {
  if (StartsWith(url, "//")) {
    multi_tenant = true;
    url = registry + url.substr(1);
  }
}

// Unlike ParseAll, this skips the environment and hands back the arguments it did not recognize.
std::vector<std::string> Options::ParseCommandLine(int argc, char** argv,
                                                   bool read_default_config) {
  // Created before parsing so that argv is also blanked when parsing throws. The arguments are
  // copied into strings first, so the parsed values survive the blanking.
  const HidePassphrasesOnExit hide(*this, argc, argv);
  std::vector<std::string> leftovers =
      Parse(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  FinishParsing(read_default_config);
  return leftovers;
}

// The command line goes first and therefore overrides the environment, which in turn is parsed
// before the configuration files. Unrecognized arguments from both passes are dropped.
void Options::ParseAll(const std::vector<std::string>& args, bool read_default_config) {
  Parse(args);
  ParseEnvironment();
  FinishParsing(read_default_config);
}

void Options::ParseAll(int argc, char** argv, bool read_default_config) {
  const HidePassphrasesOnExit hide(*this, argc, argv);
  ParseAll(std::vector<std::string>(argv + std::min(argc, 1), argv + argc), read_default_config);
}

void Options::ParseEnvironment() {
  const char* value = std::getenv(kClientOptionsVariable);
  if (value == nullptr) {
    return;
  }
  // The text is split at blanks with no quoting, so a value in the variable cannot contain one.
  // Skipping empty parts keeps doubled blanks from turning into empty positional arguments.
  Parse(SplitString(value, " ", /*skip_empty=*/true));
}

// Completes the settings once the direct sources are parsed. The order matters: files may still
// supply values, derived settings need those values, and validation has to see the final state.
void Options::FinishParsing(bool read_default_config) {
  // By now `cfg` may come from the command line or the environment. A file named this way is
  // required, whereas the default file is optional.
  if (!cfg.empty()) {
    ReadConfigFile(cfg, /*required=*/true);
  }
  if (read_default_config) {
    ReadConfigFile(default_config_file_, /*required=*/false);
  }
  // Runs after the files because they can supply the registry, volume name and mount point.
  ApplyUrlOptions();
  PromptForPassphrases();
  // Turning uploads off wins when both switches are given, whichever source each came from.
  if (disallow_minidump_upload) {
    allow_minidump_upload = false;
  }
  ApplyFeaturesOption(features);
  // Read back after the option is applied, so the metric lists what is enabled rather than what
  // was typed.
  for (const std::string& name : GetEnabledFeatureNames()) {
    client_features.Insert(name);
  }
  Validate();
}

// Builds a fresh set of RPC settings from the current fields, so it is meant to be called after
// parsing. Later changes to the fields do not reach a result already returned.
rpc::RPCOptions Options::GetRPCOptions() const {
  rpc::RPCOptions options;
  options.retry_mode = ParseRpcRetryMode(rpc_retry_mode);
  options.max_attempts = max_attempts;
  options.retry_delay_s = retry_delay;
  options.request_timeout_s = rpc_request_timeout_s;
  options.flag = false;
  options.tls = false;
  options.net_backend = net_backend;
  options.preferred_subnets = SplitString(prefer_ip_subnets, ",", /*skip_empty=*/true);
  return options;
}

}  // namespace velmora

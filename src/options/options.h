#pragma once

// The option set of the client programs: every setting that the mount client
// and the C file-access interface take from their command line, from
// configuration files and (the C interface only) from the environment
// variable "VELMORA_CLIENT_OPTIONS".
//
// Life of an option set:
//   1. construction sets every default;
//   2. one entry point (ParseCommandLine, ParseAll) runs the parse passes
//      over the sources and the finishing sequence (FinishParsing):
//      configuration files, URL resolution, passphrase prompts, feature
//      flags, validation;
//   3. afterwards consumers read the public fields directly, and build the
//      RPC options, the TLS settings and the registry addresses from them.
//
// For each option the first source that gives it wins: the command line (or
// the given arguments), then "VELMORA_CLIENT_OPTIONS" where it is read, then
// the file named by `cfg`, then "/etc/velmora/client.cfg", then the built-in
// default.  A later source's value for an option is ignored without a
// message.
//
// Every error reaches the caller of the entry point as an exception:
// InvalidCommandLineParametersException for option, configuration-file, TLS
// and validation errors, InvalidURLException for registry addresses and
// volume URLs.
//
// Thread safety: none.  The option set is built and parsed on the thread
// that starts the program, before other components start; afterwards it is
// only read.
//
// A derived option set (the mount client's) may override PrintUsage,
// posix_acls_enabled, both Parse operations and Validate; an override of Parse
// calls the base Parse first and works on the tokens it returns, and an
// override of Validate calls the base Validate.  The configuration-file
// reader and the finishing sequence call Parse(list) and Validate through
// their virtual slots, so the overrides take part in every pass.  Its own
// options go into extra_options() before the first pass.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rpc/rpc_options.h"

namespace boost::program_options {
class options_description;
class variables_map;
}  // namespace boost::program_options

namespace velmora {

namespace rpc {
class SSLOptions;
}  // namespace rpc

// Shows `question` to the user and returns the line answered, without its
// line end (what was read so far at the end of input).
using PassphrasePrompt = std::function<std::string(const std::string& question)>;

// The prompt on the process's standard output and input; while standard
// input is a terminal its echo is off, so the answer is not shown.
std::string PromptOnTerminal(const std::string& question);

// The message of an error of the option parser (or any other exception's
// what()), built without the parser's own substitution of placeholders,
// which never ends for a value that itself holds one.
std::string OptionParseErrorText(const std::exception& error);

// The system-wide configuration file, read when an entry point asks for it.
inline constexpr char kDefaultConfigFile[] = "/etc/velmora/client.cfg";
// More options in command-line syntax, separated by blanks; read only by the
// ParseAll entry points.
inline constexpr char kClientOptionsVariable[] = "VELMORA_CLIENT_OPTIONS";

class Options {
 public:
  // Defaults for this machine (the `cache-size` default and limit follow its
  // memory limit).
  Options();
  // Defaults and limits for a machine with `memory_limit_bytes` of memory.
  explicit Options(int64_t memory_limit_bytes);
  virtual ~Options();
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;

  // The help text: "General options", "Optimizations", "SSL options" and
  // "Error Handling options".  Answering `help` and `version` is the
  // caller's task.
  virtual std::string PrintUsage();
  // Whether the kernel checks POSIX ACLs itself (the mount client learns it
  // when FUSE starts); false here.
  virtual bool posix_acls_enabled() const;
  // One parse pass.  Returns the tokens that are no option of this set, and
  // the positional ones, in command-line order and as they appeared.  The
  // argv form sets `no_arguments` when argc is 1.  Errors become
  // InvalidCommandLineParametersException with the parser's message.
  virtual std::vector<std::string> Parse(int argc, char** argv);
  virtual std::vector<std::string> Parse(const std::vector<std::string>& args);
  // Checks the whole set (TLS rules, cache size, registry) and makes the
  // canonical mount point.
  virtual void Validate();

  // The mount client's entry point: the command line, then the finishing
  // sequence; the environment variable is not read.  Blanks passphrases in
  // argv afterwards.  Returns the leftover tokens.
  std::vector<std::string> ParseCommandLine(int argc, char** argv, bool read_default_config);
  // The C file-access interface's entry points: the arguments, then
  // "VELMORA_CLIENT_OPTIONS", then the finishing sequence.  Leftovers are
  // dropped.
  void ParseAll(const std::vector<std::string>& args, bool read_default_config);
  void ParseAll(int argc, char** argv, bool read_default_config);
  // The configuration files (`cfg`, then the default file when asked for),
  // URL resolution, passphrase prompts, the crash-report switch, feature
  // flags, then Validate.
  void FinishParsing(bool read_default_config);
  // One parse pass over "VELMORA_CLIENT_OPTIONS", split at blanks (no
  // quoting); leftovers are dropped.
  void ParseEnvironment();

  // Registers the options; later calls do nothing.
  void AddOptions();

  // Reads one configuration file as a parse pass.  A required file that
  // cannot be read, and any error in a file, raise
  // InvalidCommandLineParametersException("Failed to parse config file:
  // <path> Error: ..."); a missing optional file is silent.  Options the set
  // does not know are logged and skipped.
  void ReadConfigFile(const std::string& path, bool required);

  // Turns `registry`, `volume_name`, `mount_point` and the volume URL into
  // `registry_addresses`, `volume`, `volume_path` and `mountpoint`.
  void ApplyUrlOptions();
  // The resolved settings at Info: version, client UUID, registries, volume.
  void LogOptions() const;

  rpc::RPCOptions GetRPCOptions() const;

  // ---- TLS ----
  // The certificate sources; exactly one may hold.
  bool UsesPemFromConfig() const;
  bool UsesPemFromFiles() const;
  bool UsesPkcs12FromConfig() const;
  bool UsesPkcs12FromFile() const;
  bool UsesPemCaOnlyFromFile() const;
  bool UsesPemCaOnlyFromConfig() const;
  bool UsesTls() const;
  // Which subsets of CA, certificate and key are accepted, from files and
  // from configuration blocks.
  void CheckCertificateSets() const;
  void ValidateSslOptions() const;
  // Asks for the key and PKCS#12 passphrases given as "-" when their file is
  // given.
  void PromptForPassphrases();
  // Makes the relative paths among ca-file, cert-file, key-file and
  // pkcs12-file absolute, from the current directory: the mount's daemon
  // leaves that directory before it reads them.
  void MakeTlsFilePathsAbsolute();
  // Overwrites with zero bytes every argument after the program name that
  // contains a passphrase or the upload's secret access key, so that the
  // process's visible command line no longer shows it.
  void HidePassphrasesInArguments(int argc, char** argv) const;
  // New TLS settings from the options; disabled settings when no TLS option
  // is given.
  std::shared_ptr<rpc::SSLOptions> GetSSLOptions() const;

  // Replaces the terminal prompt (tests feed answers this way).
  void SetPassphrasePrompt(PassphrasePrompt prompt);
  // Replaces kDefaultConfigFile (tests).
  void SetDefaultConfigFile(std::string path);
  // The machine's memory limit the cache size is checked against.
  int64_t memory_limit_bytes() const { return memory_limit_bytes_; }

  // ---- Fields ----
  // The volume URL as supplied (a derived set fills it from its first
  // positional argument); after resolution the `registry` text when empty.
  std::string url;
  // "host:port" texts, filled by ApplyUrlOptions.
  std::vector<std::string> registry_addresses;
  std::string volume;
  // The mount point as supplied (a derived set fills it from its second
  // positional argument), else `mount_point`.
  std::string mountpoint;
  // Filled by Validate: the canonical path, or `mountpoint` when it does not
  // exist (yet).
  std::string canonical_mountpoint;
  // The path inside the volume, from the URL: empty or starting with "/"
  // ("tenantA/vol1" in multi-tenant mode).
  std::string volume_path;

  // The fields of the options, named after them.
  std::string registry;
  std::string volume_name;
  std::string mount_point;
  std::string log_level = "WARN";
  std::string log_file_path;
  std::string cfg;
  std::string uuid;
  bool help = false;
  // Set by Parse(argc, argv) when given nothing but the program name.
  bool no_arguments = false;
  bool version = false;
  std::string hostname;
  std::string prefer_ip_subnets;
  // Set by no option; kept for the code that needs it.
  int32_t reserved_setting_0 = 0;
  std::string cache_size;
  int32_t metadata_cache_size = -1;
  int32_t metadata_cache_ttl_s = 10;
  int32_t readdir_chunk_size = 1024;
  bool cache_mappings = true;
  bool no_volume_list = false;
  bool no_statuspage_server = false;
  bool no_metric_pushes = false;
  // Set by no option: the client neither keeps nor reports to the open-file
  // table.
  bool disable_open_file_table = false;
  bool no_timesync = false;
  bool no_atime = false;
  std::string features;
  std::string http_bind_address;
  int32_t http_port = 0;
  int32_t max_attempts = 0;
  int32_t retry_delay = 10;
  int32_t connect_timeout = 2;
  // Set by no option: the time limit of one RPC, in seconds.
  int32_t rpc_request_timeout_s = 600;
  int32_t linger_timeout = 1200;
  bool interactive = false;
  std::string rpc_retry_mode = "undefined";
  bool nofscheck = false;
  std::string minidump_path;
  // Crash handling reads this one; `disallow-minidump-upload` clears it.
  bool allow_minidump_upload;
  bool disallow_minidump_upload = false;
  // Where old crash dumps are uploaded ("minidump_upload.*"); none has a
  // built-in value.  The secret access key is hidden like the passphrases.
  std::string minidump_upload_url;
  std::string minidump_upload_bucket;
  std::string minidump_upload_access_key_id;
  std::string minidump_upload_secret_access_key;
  std::string minidump_upload_region;
  std::string minidump_upload_ca_file;
  bool multi_tenant = false;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  std::string key_passphrase;
  std::string pkcs12_file;
  std::string pkcs12_passphrase;
  std::string ca;
  std::string cert;
  std::string key;
  std::string pkcs12;
  // Set by no option; kept for the code that needs it.
  int32_t reserved_setting_60 = 60;
  bool enable_access_contexts = false;
  std::string as_user;
  std::string net_backend = "asio";
  uint64_t limit_nofile = 0;

  // A copy of GetFullVersion().
  const std::string version_text;

 protected:
  // The untitled group parsed after "Hidden options" and not shown in the
  // help: a derived set adds its options here before the first pass.
  boost::program_options::options_description& extra_options();
  // The values stored by all passes so far.
  boost::program_options::variables_map& store();

 private:
  struct Descriptions;

  std::vector<std::string> ParsePass(const std::vector<std::string>& args);
  void ExpandMultiTenantUrl();
  void CheckCacheSize() const;
  // "retry-delay" from 1 to rpc::kMaxRetryDelayS seconds.
  void CheckRetryDelay() const;

  const int64_t memory_limit_bytes_;
  std::unique_ptr<Descriptions> descriptions_;
  PassphrasePrompt prompt_;
  std::string default_config_file_ = kDefaultConfigFile;
};

}  // namespace velmora

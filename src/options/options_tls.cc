// The TLS options of Options: accepted combinations, passphrase prompts and
// the TLS settings built from them.

#include <cstring>
#include <filesystem>

#include "base/exceptions.h"
#include "base/feature_flag.h"
#include "base/text.h"
#include "net/ssl_options.h"
#include "options/options.h"

namespace velmora {

namespace {

// On: a CA certificate alone is an accepted TLS configuration, and
// connections negotiate whether they encrypt.  Off: CA certificate, client
// certificate and key must all be given.
FeatureFlag negotiate_encryption("negotiate_encryption", true);

const char kKeyPrompt[] = "No PEM private key passphrase was given. Please enter it now:";
const char kPkcs12Prompt[] = "No PKCS#12 certificate passphrase was given. Please enter it now:";
// A passphrase option with this value asks for the passphrase.
const char kAskForPassphrase[] = "-";

// One kind of certificate source (files or configuration blocks) of which
// `given` of CA, certificate and key are set: all three, or, while
// encryption is negotiated, the CA certificate alone.
void CheckOneCertificateSet(int given, bool ca_given, const char* ca_or_all_message,
                            const char* all_message) {
  if (given == 3) {
    return;
  }
  if (!negotiate_encryption.IsEnabled()) {
    throw InvalidCommandLineParametersException(all_message);
  }
  if (!(given == 1 && ca_given)) {
    throw InvalidCommandLineParametersException(ca_or_all_message);
  }
}

}  // namespace

bool Options::UsesPemFromConfig() const { return !ca.empty() && !cert.empty() && !key.empty(); }

bool Options::UsesPemFromFiles() const {
  return !ca_file.empty() && !cert_file.empty() && !key_file.empty();
}

bool Options::UsesPkcs12FromConfig() const { return !pkcs12.empty(); }

bool Options::UsesPkcs12FromFile() const { return !pkcs12_file.empty(); }

bool Options::UsesPemCaOnlyFromFile() const {
  return !ca_file.empty() && !UsesPemFromConfig() && !(!cert_file.empty() && !key_file.empty()) &&
         !UsesPkcs12FromConfig() && !UsesPkcs12FromFile();
}

bool Options::UsesPemCaOnlyFromConfig() const {
  return !ca.empty() && !(!cert.empty() && !key.empty()) && !UsesPemFromFiles() &&
         !UsesPkcs12FromConfig() && !UsesPkcs12FromFile();
}

bool Options::UsesTls() const {
  return UsesPemFromConfig() || UsesPemFromFiles() || UsesPkcs12FromConfig() ||
         UsesPkcs12FromFile() || UsesPemCaOnlyFromFile() || UsesPemCaOnlyFromConfig();
}

void Options::CheckCertificateSets() const {
  const int files = !ca_file.empty() + !cert_file.empty() + !key_file.empty();
  const int inline_texts = !ca.empty() + !cert.empty() + !key.empty();
  // Mixing files and configuration blocks is left to the one-source rule.
  if (files > 0 && inline_texts == 0) {
    CheckOneCertificateSet(files, !ca_file.empty(),
                           "If you use certificate files, you have to specify either --ca-file, "
                           "or all three options --ca-file, --cert-file and --key-file.",
                           "If you use certificate files, you have to specify all three options "
                           "--ca-file, --cert-file and --key-file.");
  } else if (inline_texts > 0 && files == 0) {
    CheckOneCertificateSet(
        inline_texts, !ca.empty(),
        "If you use certificates from configuration files, you have to specify either "
        "<ca>...</ca>, or all three options <ca>...</ca>, <cert>...</cert> and <key>...</key>.",
        "If you use certificates from configuration files, you have to specify all three "
        "options <ca>...</ca>, <cert>...</cert> and <key>...</key>.");
  }
}

void Options::MakeTlsFilePathsAbsolute() {
  for (std::string* path : {&ca_file, &cert_file, &key_file, &pkcs12_file}) {
    if (path->empty() || path->front() == '/') continue;
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(*path, error);
    // Without a current directory the path stays as given, and its load
    // fails with the path named.
    if (!error) *path = absolute.lexically_normal().string();
  }
}

void Options::ValidateSslOptions() const {
  CheckCertificateSets();
  const std::pair<bool, const char*> sources[] = {
      {UsesPemFromConfig(), "PEM certificate from configuration file"},
      {UsesPemFromFiles(), "PEM certificate from file"},
      {UsesPkcs12FromConfig(), "PKCS#12 certificate from configuration file"},
      {UsesPkcs12FromFile(), "PKCS#12 certificate from file"},
      {UsesPemCaOnlyFromFile(), "PEM CA certificate from file"},
      {UsesPemCaOnlyFromConfig(), "PEM CA certificate from configuration file"}};
  std::vector<std::string> found;
  for (const auto& [holds, label] : sources) {
    if (holds) {
      found.push_back(label);
    }
  }
  if (found.size() > 1) {
    throw InvalidCommandLineParametersException(
        "You must not specify certificates through multiple ways. Certificates are found "
        "through: " +
        JoinStrings(found, ", "));
  }
  if (!key_passphrase.empty() && !pkcs12_passphrase.empty()) {
    throw InvalidCommandLineParametersException(
        "You can only use PEM files OR a PKCS#12 certificate. However, you specified the "
        "password option for both.");
  }
}

void Options::PromptForPassphrases() {
  if (!key_file.empty() && key_passphrase == kAskForPassphrase) {
    key_passphrase = prompt_(kKeyPrompt);
  }
  if (!pkcs12_file.empty() && pkcs12_passphrase == kAskForPassphrase) {
    pkcs12_passphrase = prompt_(kPkcs12Prompt);
  }
}

void Options::HidePassphrasesInArguments(int argc, char** argv) const {
  // The options are found by name as well: a parse that failed (a value
  // elsewhere that does not convert) never stored the passphrase.
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) {
      continue;
    }
    for (const char* name :
         {"--key-passphrase", "--pkcs12-passphrase", "--minidump_upload.secret_access_key"}) {
      const size_t length = strlen(name);
      if (strncmp(argv[i], name, length) != 0) {
        continue;
      }
      char* value = nullptr;
      if (argv[i][length] == '=') {
        value = argv[i];
        if (strcmp(argv[i] + length + 1, kAskForPassphrase) == 0) {
          value = nullptr;
        }
      } else if (argv[i][length] == '\0' && i + 1 < argc && argv[i + 1] != nullptr &&
                 strcmp(argv[i + 1], kAskForPassphrase) != 0) {
        value = argv[i + 1];
      }
      if (value != nullptr) {
        memset(value, 0, strlen(value));
      }
    }
  }
  // Both passphrases are looked for: when both were given (which validation
  // refuses) the process still shows its command line until it exits.  So is
  // the upload's secret access key.
  for (const std::string* passphrase :
       {&key_passphrase, &pkcs12_passphrase, &minidump_upload_secret_access_key}) {
    const std::string& needle = *passphrase;
    if (needle.empty() || needle == kAskForPassphrase) {
      continue;
    }
    for (int i = 1; i < argc; ++i) {
      if (argv[i] != nullptr && strstr(argv[i], needle.c_str()) != nullptr) {
        memset(argv[i], 0, strlen(argv[i]));
      }
    }
  }
}

std::shared_ptr<rpc::SSLOptions> Options::GetSSLOptions() const {
  if (!UsesTls()) {
    return std::make_shared<rpc::SSLOptions>();
  }
  const bool negotiate = negotiate_encryption.IsEnabled();
  const std::string none;
  if (!pkcs12_file.empty()) {
    return std::make_shared<rpc::SSLOptions>(true, none, none, none, key_passphrase, pkcs12_file,
                                             pkcs12_passphrase, none, none, none, none, negotiate);
  }
  if (!pkcs12.empty()) {
    return std::make_shared<rpc::SSLOptions>(true, none, none, none, key_passphrase, none,
                                             pkcs12_passphrase, none, none, none, pkcs12,
                                             negotiate);
  }
  if (UsesPemFromFiles()) {
    return std::make_shared<rpc::SSLOptions>(true, ca_file, cert_file, key_file, key_passphrase,
                                             none, pkcs12_passphrase, none, none, none, none,
                                             negotiate);
  }
  if (UsesPemFromConfig()) {
    return std::make_shared<rpc::SSLOptions>(true, none, none, none, key_passphrase, none,
                                             pkcs12_passphrase, ca, cert, key, none, negotiate);
  }
  if (UsesPemCaOnlyFromConfig()) {
    return std::make_shared<rpc::SSLOptions>(true, none, none, none, key_passphrase, none,
                                             pkcs12_passphrase, ca, none, none, none, negotiate);
  }
  if (UsesPemCaOnlyFromFile()) {
    return std::make_shared<rpc::SSLOptions>(true, ca_file, none, none, key_passphrase, none,
                                             pkcs12_passphrase, none, none, none, none, negotiate);
  }
  throw InvalidCommandLineParametersException("Unexpected combination of SSL options");
}

}  // namespace velmora

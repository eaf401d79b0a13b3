#include "net/ssl_options.h"

#include <utility>

namespace velmora::rpc {

SSLOptions::SSLOptions() : enabled_(false), negotiate_mode_(false) {}

SSLOptions::SSLOptions(bool enabled, std::string ca_file, std::string cert_file,
                       std::string key_file, std::string key_passphrase, std::string pkcs12_file,
                       std::string pkcs12_passphrase, const std::string& ca_pem,
                       const std::string& cert_pem, const std::string& key_pem,
                       std::string pkcs12_base64, bool negotiate_mode) {
  MutexLock lock(&mutex_);
  enabled_ = enabled;
  ca_file_ = std::move(ca_file);
  cert_file_ = std::move(cert_file);
  key_file_ = std::move(key_file);
  key_passphrase_ = std::move(key_passphrase);
  pkcs12_file_ = std::move(pkcs12_file);
  pkcs12_passphrase_ = std::move(pkcs12_passphrase);
  if (!ca_pem.empty()) {
    ca_.push_back(NormalizePem(ca_pem));
  }
  cert_ = NormalizePem(cert_pem);
  key_ = NormalizePem(key_pem);
  pkcs12_ = std::move(pkcs12_base64);
  negotiate_mode_ = negotiate_mode;
}

SSLOptions::~SSLOptions() = default;

bool SSLOptions::enabled() const {
  MutexLock lock(&mutex_);
  return enabled_;
}

bool SSLOptions::negotiate_mode() const {
  MutexLock lock(&mutex_);
  return negotiate_mode_;
}

std::string SSLOptions::ca_file() const {
  MutexLock lock(&mutex_);
  return ca_file_;
}

std::string SSLOptions::cert_file() const {
  MutexLock lock(&mutex_);
  return cert_file_;
}

std::string SSLOptions::key_file() const {
  MutexLock lock(&mutex_);
  return key_file_;
}

std::string SSLOptions::key_passphrase() const {
  MutexLock lock(&mutex_);
  return key_passphrase_;
}

std::string SSLOptions::pkcs12_file() const {
  MutexLock lock(&mutex_);
  return pkcs12_file_;
}

std::string SSLOptions::pkcs12_passphrase() const {
  MutexLock lock(&mutex_);
  return pkcs12_passphrase_;
}

std::vector<std::string> SSLOptions::ca() const {
  MutexLock lock(&mutex_);
  return ca_;
}

std::string SSLOptions::cert() const {
  MutexLock lock(&mutex_);
  return cert_;
}

std::string SSLOptions::key() const {
  MutexLock lock(&mutex_);
  return key_;
}

std::string SSLOptions::pkcs12() const {
  MutexLock lock(&mutex_);
  return pkcs12_;
}

void SSLOptions::SetCertificates(std::vector<std::string> ca, std::string cert, std::string key,
                                 std::string pkcs12) {
  MutexLock lock(&mutex_);
  ca_ = std::move(ca);
  cert_ = std::move(cert);
  key_ = std::move(key);
  pkcs12_ = std::move(pkcs12);
}

std::ostream& operator<<(std::ostream& out, const SSLOptions& options) {
  return out << "SSLOptions{enabled=" << (options.enabled() ? 1 : 0)
             << ", negotiate_mode=" << (options.negotiate_mode() ? 1 : 0) << "}";
}

namespace {

const std::string kBeginPrefix = "-----BEGIN ";
const std::string kEndPrefix = "-----END ";
const std::string kDashes = "-----";
constexpr size_t kPemLineLength = 64;

// Marker labels ("CERTIFICATE", "RSA PRIVATE KEY") are letters, digits and
// blanks.
bool IsLabelChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ';
}

// The length of the marker `prefix` + label + "-----" that starts at `pos`,
// or 0 when there is none.
size_t MarkerLength(const std::string& text, size_t pos, const std::string& prefix) {
  if (text.compare(pos, prefix.size(), prefix) != 0) {
    return 0;
  }
  size_t i = pos + prefix.size();
  while (i < text.size() && IsLabelChar(text[i])) {
    ++i;
  }
  if (text.compare(i, kDashes.size(), kDashes) != 0) {
    return 0;
  }
  return i + kDashes.size() - pos;
}

// `text` as BEGIN marker, body and END marker, when the whole text is one
// such block (the body being everything between the BEGIN marker at the
// start and the END marker at the end).
bool SplitSingleBlock(const std::string& text, std::string* begin, std::string* body,
                      std::string* end) {
  const size_t begin_length = MarkerLength(text, 0, kBeginPrefix);
  if (begin_length == 0 || text.size() < kDashes.size() ||
      text.compare(text.size() - kDashes.size(), kDashes.size(), kDashes) != 0) {
    return false;
  }
  // Labels hold no '-', so the END marker starts five dashes before the run
  // of label characters that precedes the closing dashes.
  size_t run_start = text.size() - kDashes.size();
  while (run_start > 0 && IsLabelChar(text[run_start - 1])) {
    --run_start;
  }
  if (run_start < kDashes.size()) {
    return false;
  }
  const size_t end_start = run_start - kDashes.size();
  if (end_start < begin_length || text.compare(end_start, kEndPrefix.size(), kEndPrefix) != 0) {
    return false;
  }
  *begin = text.substr(0, begin_length);
  *body = text.substr(begin_length, end_start - begin_length);
  *end = text.substr(end_start);
  return true;
}

std::string FormatBlock(const std::string& begin, const std::string& body, const std::string& end) {
  std::string result = begin + "\n";
  for (size_t pos = 0; pos < body.size(); pos += kPemLineLength) {
    result += body.substr(pos, kPemLineLength) + "\n";
  }
  return result + end;
}

// Cuts a line of blocks written one after the other into the blocks, each
// ending at the first END marker after its BEGIN marker.  Empty when the
// text is not exactly such a sequence.
std::vector<std::string> SplitBlockSequence(const std::string& text) {
  std::vector<std::string> blocks;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t begin_length = MarkerLength(text, pos, kBeginPrefix);
    if (begin_length == 0) {
      return {};
    }
    size_t end_length = 0;
    size_t end_start = text.find(kEndPrefix, pos + begin_length);
    while (end_start != std::string::npos &&
           (end_length = MarkerLength(text, end_start, kEndPrefix)) == 0) {
      end_start = text.find(kEndPrefix, end_start + 1);
    }
    if (end_start == std::string::npos) {
      return {};
    }
    blocks.push_back(text.substr(pos, end_start + end_length - pos));
    pos = end_start + end_length;
  }
  return blocks;
}

}  // namespace

std::string NormalizePem(const std::string& text) {
  if (text.find('\n') != std::string::npos) {
    return text;
  }
  std::string begin;
  std::string body;
  std::string end;
  // A CA chain pasted into one configuration block arrives as several blocks
  // on one line.  Taken as one block, its inner markers would end up inside
  // the body and no certificate of it could be read, so each block is
  // re-formed on its own.
  const std::vector<std::string> blocks = SplitBlockSequence(text);
  if (blocks.size() > 1) {
    std::string result;
    for (const std::string& block : blocks) {
      SplitSingleBlock(block, &begin, &body, &end);
      result += (result.empty() ? "" : "\n") + FormatBlock(begin, body, end);
    }
    return result;
  }
  if (!SplitSingleBlock(text, &begin, &body, &end)) {
    return text;
  }
  return FormatBlock(begin, body, end);
}

}  // namespace velmora::rpc

/*
 * Finds this machine's name, its domain, and the addresses or SRV targets of other names through
 * the C library's resolver. One process-wide override string, when not empty, replaces the lookup
 * of the local name; the domain is cut from that same answer and so follows the override too.
 * Address and SRV lookups record into one latency histogram, while the local name lookup is not
 * timed. Lookup failures come back as empty results, so callers have to test for them.
 */
#include "net/hostname.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "metrics/metric.h"
#include "net/srv_answer.h"
#include "util/logging.h"

namespace velmora {
namespace {

LatencyHistogramMetric resolve_latency("/resolver/resolve_latency/dns",
                                       "Latency histogram of attempts to resolve names with DNS",
                                       {new MetricUpperLimit(kLogLevel_INFO, 500000000),
                                        new MetricUpperLimit(kLogLevel_WARNING, 1000000000),
                                        new MetricUpperLimit(kLogLevel_ERROR, 10000000000)});

// The string is created on first use and never deleted, so code that still runs during process
// exit finds it valid.
std::string& HostnameOverride() {
  static std::string* const override_name = new std::string();
  return *override_name;
}

// Frees a getaddrinfo result list when the scope ends.
class AddrInfoList {
 public:
  AddrInfoList() = default;
  ~AddrInfoList() {
    if (list_ != nullptr) freeaddrinfo(list_);
  }
  // A copy would hold the same pointer, and both destructors would free one list.
  AddrInfoList(const AddrInfoList&) = delete;
  AddrInfoList& operator=(const AddrInfoList&) = delete;

  // Gives getaddrinfo the slot to fill. Use it once per object: a second call would overwrite the
  // pointer and leak the first list.
  struct addrinfo** out() {
    return &list_;
  }
  const struct addrinfo* get() const { return list_; }

 private:
  struct addrinfo* list_ = nullptr;
};

}  // namespace

void SetLocalHostnameOverride(const std::string& name) {
  CHECK(Logging::Get()->IsInitialized());
  LOG(INFO) << "Setting local hostname to " << name;
  HostnameOverride() = name;
}

std::string GetLocalHostnameOverride() { return HostnameOverride(); }

std::string GetLocalHostname() {
  // Empty stands for "no override", so setting "" brings the lookup back.
  if (!HostnameOverride().empty()) return HostnameOverride();

  // The zero fill and the size passed as one less keep the last byte zero, so a name cut to fit is
  // still terminated.
  char name[1024] = {};
  gethostname(name, sizeof(name) - 1);

  struct addrinfo hints = {};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  AddrInfoList result;
  const int error = getaddrinfo(name, nullptr, &hints, result.out());
  if (error != 0) {
    LOG(ERROR) << "Could not get local hostname: " << gai_strerror(error);
    return "";
  }
  // getaddrinfo puts the canonical name in the first entry, so the rest of the list need not be
  // walked.
  if (result.get() == nullptr || result.get()->ai_canonname == nullptr) return "";
  return result.get()->ai_canonname;
}

std::set<std::string> ResolveHostname(const std::string& hostname) {
  // Every attempt is timed, failures included.
  LatencyHistogramMetric::ScopeTimer timer(&resolve_latency);
  CHECK(!hostname.empty());
  std::set<std::string> addresses;

  struct in_addr ipv4;
  if (inet_pton(AF_INET, hostname.c_str(), &ipv4) == 1) {
    addresses.insert(hostname);
    return addresses;
  }

  AddrInfoList result;
  // Null hints allow every socket type, so one address may appear several times in the list; the
  // set folds these together.
  const int error = getaddrinfo(hostname.c_str(), nullptr, nullptr, result.out());
  if (error != 0) {
    LOG(ERROR) << "Could not resolve " << hostname << ": " << gai_strerror(error);
    return addresses;
  }
  for (const struct addrinfo* entry = result.get(); entry != nullptr; entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* address = nullptr;
    if (entry->ai_family == AF_INET) {
      address = &reinterpret_cast<const struct sockaddr_in*>(entry->ai_addr)->sin_addr;
    } else if (entry->ai_family == AF_INET6) {
      address = &reinterpret_cast<const struct sockaddr_in6*>(entry->ai_addr)->sin6_addr;
    }
    if (address == nullptr || inet_ntop(entry->ai_family, address, text, sizeof(text)) == nullptr) {
      // errno means something only when inet_ntop failed, so another family gets its own code. It
      // is saved before logging, which may change errno.
      const int conversion_errno = address == nullptr ? EAFNOSUPPORT : errno;
      LOG(ERROR) << "Could not resolve " << hostname << ": " << ErrnoToString(conversion_errno);
      continue;
    }
    addresses.insert(text);
  }
  return addresses;
}

std::string GetLocalDomainName() {
  const std::string hostname = GetLocalHostname();
  // "node7.example.test" gives "example.test"; "node7" and a failed lookup both give "".
  const size_t dot = hostname.find('.');
  return dot == std::string::npos ? "" : hostname.substr(dot + 1);
}

std::vector<std::string> ResolveSrvRecord(const std::string& name) {
  LatencyHistogramMetric::ScopeTimer timer(&resolve_latency);
  // Answers longer than the buffer are cut by the resolver; only what fits
  // is read.
  unsigned char answer[1024];
  const int length = res_query(name.c_str(), C_IN, T_SRV, answer, sizeof(answer));
  if (length < 0) return {};
  // The reported length can exceed the buffer: 1500 is passed on as 1024. Negative lengths must be
  // gone before the cast, which would turn -1 into a huge size.
  return ParseSrvAnswer(answer, std::min(static_cast<size_t>(length), sizeof(answer)));
}

}  // namespace velmora

/*
 * Builds an address from a socket structure, raw bytes or text, then compares, hashes, maps and
 * prints it. An IPv4 address uses the first 4 of the 16 bytes and leaves the others zero; equality
 * and hashing depend on that, because they read all 16 whatever the version.
 */
#include "net/ip_address.h"

#include <arpa/inet.h>

#include <cstring>

#include "util/logging.h"

namespace velmora {

IpAddress::IpAddress() = default;

IpAddress::IpAddress(const struct in_addr& address) : version_(4) {
  memcpy(bytes_, &address, IPV4_NUM_BYTES);
}

IpAddress::IpAddress(const struct in6_addr& address) : version_(6) {
  memcpy(bytes_, &address, IPV6_NUM_BYTES);
}

IpAddress::IpAddress(const uint8_t* data, size_t size) {
  CHECK(size == IPV4_NUM_BYTES || size == IPV6_NUM_BYTES);
  version_ = size == IPV4_NUM_BYTES ? 4 : 6;
  memcpy(bytes_, data, size);
}

IpAddress::IpAddress(const std::string& text) {
  if (inet_pton(AF_INET6, text.c_str(), bytes_) == 1) {
    version_ = 6;
  } else if (inet_pton(AF_INET, text.c_str(), bytes_) == 1) {
    version_ = 4;
  } else {
    // Leaves the same state as the default constructor, so addresses from unparsable texts compare
    // equal to an unset one.
    memset(bytes_, 0, sizeof(bytes_));
    LOG(WARNING) << "Unable to parse IP address: " << text;
  }
}

bool IpAddress::operator==(const IpAddress& other) const {
  return version_ == other.version_ && memcmp(bytes_, other.bytes_, sizeof(bytes_)) == 0;
}

size_t IpAddress::Hash() const {
  uint64_t low = 0;
  uint64_t high = 0;
  for (int i = 7; i >= 0; --i) {
    low = (low << 8) | bytes_[i];
    high = (high << 8) | bytes_[8 + i];
  }
  return static_cast<size_t>(version_ ^ low ^ high);
}

IpAddress IpAddress::ToIpv6Address() const {
  CHECK(version_ == 4 || version_ == 6) << static_cast<int>(version_);
  if (version_ == 6) return *this;
  uint8_t mapped[IPV6_NUM_BYTES] = {};
  mapped[10] = 0xFF;
  mapped[11] = 0xFF;
  memcpy(mapped + 12, bytes_, IPV4_NUM_BYTES);
  return IpAddress(mapped, IPV6_NUM_BYTES);
}

std::string IpAddress::ToString() const {
  if (!valid()) return "<unknown>";
  char text[INET6_ADDRSTRLEN] = {};
  const char* ntop_result = inet_ntop(version_ == 4 ? AF_INET : AF_INET6, bytes_, text, sizeof(text));
  // Cannot fail for a valid address: the family is one of the two known ones and the buffer fits
  // the longest IPv6 text.
  CHECK(ntop_result != nullptr);
  return text;
}

std::ostream& operator<<(std::ostream& out, const IpAddress& address) {
  return out << address.ToString();
}

}  // namespace velmora

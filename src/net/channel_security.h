#pragma once

// How one connection is secured, as every socket channel reports it: its
// security mode, the negotiated cipher and the peer's certificate, and
// whether its data is encrypted.  Plain values, copied freely.

#include <ostream>
#include <string>

namespace velmora {

// One byte per mode, so that the value itself is readable in dumps.
enum class SecurityMode : char {
  // Not known (no connection yet).
  kUnknown = '?',
  // TLS authenticates the peers; the data then travels unencrypted.
  kAuthenticate = 'A',
  // TLS; the negotiated cipher suite decides whether the data is encrypted.
  kNegotiate = 'N',
  // A plain TCP socket.
  kPlaintext = 'P',
};

// "Unknown", "Authenticate", "Negotiate", "Plaintext"; nothing for a value
// outside the enumeration.
std::ostream& operator<<(std::ostream& out, SecurityMode mode);

struct TransportSecurity {
  // Cipher suite and protocol version, e.g. "ECDHE-ECDSA-AES128-GCM-SHA256
  // (TLSv1.2)"; empty for a plain socket.
  std::string cipher;
  // The peer certificate's description (it begins with a double quote);
  // empty for a plain socket.
  std::string peer_cert;
};

// "TransportSecurity{}" for a plain socket, else
// "TransportSecurity{cipher=<cipher>, peer_cert=\"<peer_cert>}": the
// description carries its own quotes, so only the opening one is added.
std::ostream& operator<<(std::ostream& out, const TransportSecurity& security);

struct ChannelSecurityInformation {
  SecurityMode mode = SecurityMode::kUnknown;
  TransportSecurity transport_security;
  bool data_encryption = false;
};

// "ChannelSecurityInformation{mode=<mode>, transport_security=<...>,
// data_encryption=<0|1>}".
std::ostream& operator<<(std::ostream& out, const ChannelSecurityInformation& information);

}  // namespace velmora

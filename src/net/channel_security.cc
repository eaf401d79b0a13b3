/*
 * Renders the security description of a connection as one line of text, the outermost operator
 * streaming its nested values through the two before it.
 */
#include "net/channel_security.h"

namespace velmora {

std::ostream& operator<<(std::ostream& out, SecurityMode mode) {
  switch (mode) {
    case SecurityMode::kUnknown:
      return out << "Unknown";
    case SecurityMode::kAuthenticate:
      return out << "Authenticate";
    case SecurityMode::kNegotiate:
      return out << "Negotiate";
    case SecurityMode::kPlaintext:
      return out << "Plaintext";
  }
  // Reached only by a value outside the enumeration, since the named cases return above.
  return out;
}

std::ostream& operator<<(std::ostream& out, const TransportSecurity& security) {
  out << "TransportSecurity{";
  // One filled field is enough to print both.
  if (!security.cipher.empty() || !security.peer_cert.empty()) {
    out << "cipher=" << security.cipher << ", peer_cert=\"" << security.peer_cert;
  }
  return out << "}";
}

std::ostream& operator<<(std::ostream& out, const ChannelSecurityInformation& information) {
  // Written as a number, so the stream's boolalpha setting cannot change it.
  return out << "ChannelSecurityInformation{mode=" << information.mode
             << ", transport_security=" << information.transport_security
             << ", data_encryption=" << (information.data_encryption ? 1 : 0) << "}";
}

}  // namespace velmora

/*
 * Decides from a target's encryption flag and the client's TLS options whether a request may go
 * out, answering with a refusal text or an empty string.
 */
#include "net/rpc_client.h"

#include "net/ssl_options.h"
#include "net/target_descriptor.h"

namespace velmora::rpc {

std::string RefuseUnencryptableTarget(const SSLOptions* ssl_options,
                                      const TargetDescriptor& target) {
  if (!target.traffic_encryption()) return "";
  if (ssl_options == nullptr || !ssl_options->enabled()) {
    // Two blanks after "but": the text as callers and logs have always had it.
    return "Target " + target.ToString() + " requires encryption-in-transit, but " +
           " this client does not have a TLS setup. " +
           "Provide at least a CA when starting this client.";
  }
  // The null check above must stay first, since this line dereferences ssl_options; a target
  // without traffic encryption passes even with null options.
  if (!ssl_options->negotiate_mode()) {
    return "Target " + target.ToString() +
           " requires encryption-in-transit, but this client's TLS setup only authenticates "
           "connections and never encrypts their data.";
  }
  return "";
}

}  // namespace velmora::rpc

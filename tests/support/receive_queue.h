#pragma once

// Bytes waiting in the receive queue of our end of a loopback TCP
// connection, from the kernel's table of sockets: a sync point for tests
// that must know an answer has arrived before anything reads it.  Shared,
// since a layer's test files compile together in unity batches.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace velmora::testing_support {

// The queue of the established connection to `server_port`; -1 while
// there is no such connection.
inline int64_t ReceiveQueueBytes(uint16_t server_port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
      // "sl local_address rem_address st tx_queue:rx_queue ...", hexadecimal.
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
      const size_t port_at = remote.rfind(':');
      const size_t rx_at = queues.find(':');
      if (port_at == std::string::npos || rx_at == std::string::npos) continue;
      if (state != "01" || std::stoul(remote.substr(port_at + 1), nullptr, 16) != server_port) {
        continue;
      }
      return static_cast<int64_t>(std::stoull(queues.substr(rx_at + 1), nullptr, 16));
    }
  }
  return -1;
}

}  // namespace velmora::testing_support

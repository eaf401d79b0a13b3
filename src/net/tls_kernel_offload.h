#pragma once

// Kernel TLS for the sending side of a TLS channel: where the kernel offers
// it ("tls" among /proc/sys/net/ipv4/tcp_available_ulp), the write keys of
// an established connection are handed to the socket, which from then on
// seals what is sent on it into records itself, so the channel sends
// plaintext with gathering writes and copies nothing.  Anything that does
// not work (no such module, a kernel that refuses the suite) leaves the
// socket as it was and the channel seals in user space: the fallback is
// silent.
//
// Thread safety: the functions keep no state but the availability, read
// once per process.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "net/tls_traffic_keys.h"

namespace velmora::rpc {

// Whether the kernel lists the TLS upper-layer protocol.
bool KernelOffersTlsOffload();

// Hands `keys.write` (sequence number included) to the kernel for the
// connected socket `fd`; true when the kernel now seals what is sent.  May
// be called again with the next keys after a key update.
bool OffloadTransmit(int fd, const TlsTrafficKeys& keys);

// Sends one record of content type `type` through the kernel's sealing (a
// key update); the bytes sent or -1 with errno set.  Never waits.
ssize_t SendKernelRecord(int fd, uint8_t type, const void* data, size_t size);

// Tests: what KernelOffersTlsOffload answers (none: the kernel's list).
void SetKernelTlsOffloadForTesting(std::optional<bool> offered);

}  // namespace velmora::rpc

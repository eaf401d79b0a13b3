/*
 * Moves the sealing of outgoing TLS records from user space into a Linux socket. OffloadTransmit
 * checks that the kernel lists the protocol, attaches it to the socket, and then installs the
 * write keys in the layout of the negotiated cipher; the keys can only be set once the protocol is
 * attached. SendKernelRecord relies on that setup, since it passes the record type as control data
 * at the TLS socket level.
 */
#include "net/tls_kernel_offload.h"

#include <linux/tls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace velmora::rpc {

namespace {

// -1: ask the kernel; 0, 1: the test's answer.
std::atomic<int> offload_for_testing{-1};

bool ReadKernelOffer() {
  std::ifstream list("/proc/sys/net/ipv4/tcp_available_ulp");
  std::string name;
  while (list >> name) {
    // Compares whole words; if the list cannot be opened, the loop never runs and the answer is
    // false.
    if (name == "tls") return true;
  }
  return false;
}

// The kernel's description of one direction's keys.
template <typename Info>
bool SetTransmitKeys(int fd, uint16_t version, uint16_t cipher, const TlsTrafficKeys& keys,
                     bool explicit_nonce) {
  Info info{};
  info.info.version = version;
  info.info.cipher_type = cipher;
  const TlsDirectionKeys& write = keys.write;
  std::memcpy(info.key, write.key.data(), sizeof info.key);
  // The kernel numbers its records from here, so this must be the next unused sequence number or
  // the peer's tag check fails.
  PutTlsSequence(write.sequence, info.rec_seq);
  if (explicit_nonce) {
    // TLS 1.2 AES-GCM: the salt, and the first explicit nonce (the
    // sequence number, as the channel's own records use).
    std::memcpy(info.salt, write.iv.data(), sizeof info.salt);
    PutTlsSequence(write.sequence, info.iv);
  } else {
    // The 12-byte nonce base, split as the kernel keeps it.
    std::memcpy(info.salt, write.iv.data(), sizeof info.salt);
    // AES-GCM splits the 12 bytes 4 + 8; ChaCha20-Poly1305 has an empty salt, so all 12 land in
    // iv.
    std::memcpy(info.iv, write.iv.data() + sizeof info.salt, sizeof info.iv);
  }
  const bool set = ::setsockopt(fd, SOL_TLS, TLS_TX, &info, sizeof info) == 0;
  // Wipes the key copy from the stack on success and failure alike; a plain memset could be
  // optimized away.
  OPENSSL_cleanse(&info, sizeof info);
  return set;
}

}  // namespace

bool KernelOffersTlsOffload() {
  const int forced = offload_for_testing.load();
  if (forced >= 0) return forced == 1;
  static const bool offered = ReadKernelOffer();
  return offered;
}

void SetKernelTlsOffloadForTesting(std::optional<bool> offered) {
  offload_for_testing.store(offered.has_value() ? (*offered ? 1 : 0) : -1);
}

bool OffloadTransmit(int fd, const TlsTrafficKeys& keys) {
  if (!KernelOffersTlsOffload()) return false;
  const uint16_t version = keys.version == TLS1_3_VERSION ? TLS_1_3_VERSION : TLS_1_2_VERSION;
  // The mapping above turns every version but 1.3 into 1.2, so others must be refused here, before
  // the socket is touched.
  if (keys.version != TLS1_3_VERSION && keys.version != TLS1_2_VERSION) return false;
  // Attached once; a second call (new keys) finds it there.
  static constexpr char kUlp[] = "tls";
  if (::setsockopt(fd, SOL_TCP, TCP_ULP, kUlp, sizeof kUlp) != 0 && errno != EEXIST) return false;
  const bool tls12 = keys.version == TLS1_2_VERSION;
  switch (keys.aead) {
    case TlsAead::kAes128Gcm:
      return SetTransmitKeys<tls12_crypto_info_aes_gcm_128>(fd, version, TLS_CIPHER_AES_GCM_128,
                                                            keys, tls12);
    case TlsAead::kAes256Gcm:
      return SetTransmitKeys<tls12_crypto_info_aes_gcm_256>(fd, version, TLS_CIPHER_AES_GCM_256,
                                                            keys, tls12);
    case TlsAead::kChaCha20Poly1305:
      // No explicit nonce even under TLS 1.2: this suite XORs the sequence number into its full
      // 12-byte iv.
      return SetTransmitKeys<tls12_crypto_info_chacha20_poly1305>(
          fd, version, TLS_CIPHER_CHACHA20_POLY1305, keys, false);
  }
  return false;
}

ssize_t SendKernelRecord(int fd, uint8_t type, const void* data, size_t size) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint8_t))] = {};
  iovec piece{const_cast<void*>(data), size};
  msghdr message{};
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_TLS;
  header->cmsg_type = TLS_SET_RECORD_TYPE;
  // The length excludes the trailing padding that CMSG_SPACE reserves: 17 against 24 bytes on
  // 64-bit Linux.
  header->cmsg_len = CMSG_LEN(sizeof(uint8_t));
  std::memcpy(CMSG_DATA(header), &type, sizeof type);
  // A full send buffer gives -1 with EAGAIN, and a closed connection EPIPE instead of a SIGPIPE
  // signal.
  return ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace velmora::rpc

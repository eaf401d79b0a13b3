#pragma once

// The test-only echo service (interface 99001, testing/EchoTest.proto) on an
// RpcServer: `echo` answers with the request's payload and data, or with as
// many data bytes as the request or the test asks for; `echoMessage` answers
// with the payload alone.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "threads/mutex.h"

namespace velmora::testcluster {

class RpcServer;
struct Request;
struct Response;

class EchoService {
 public:
  static constexpr uint32_t kInterfaceId = 99001;
  static constexpr uint32_t kEchoProcId = 1;
  static constexpr uint32_t kEchoMessageProcId = 2;

  // Registers both procedures on `server`, which must outlive this object.
  explicit EchoService(RpcServer* server);
  // Unregisters them; no call runs into a destroyed service.
  ~EchoService();
  EchoService(const EchoService&) = delete;
  EchoService& operator=(const EchoService&) = delete;

  // Data bytes every `echo` response carries (byte i is i mod 256), over
  // the request's own choice; nothing restores echoing the request's data.
  void SetResponseDataSize(std::optional<uint64_t> size);
  uint64_t calls() const { return calls_.load(); }

 private:
  RpcServer* const server_;
  mutable Mutex mutex_;
  std::optional<uint64_t> response_data_size_ GUARDED_BY(mutex_);
  std::atomic<uint64_t> calls_{0};
};

// `size` bytes whose byte i is i mod 256.
std::string PatternData(uint64_t size);

// A handler for an `echo` request that answers with its payload and a copy
// of its data, holding the final answer until the server releases held
// answers: for tests that choose when a large answer starts to arrive.
std::function<Response(const Request&)> HeldEchoHandler();

}  // namespace velmora::testcluster

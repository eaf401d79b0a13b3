// Socket channels and the TCP/TLS transport against the raw work they wrap:
//
// - 1 MiB writes over a loopback TLS socket channel, for an AES-GCM suite
//   (TLS 1.3, TLS_AES_256_GCM_SHA384) and a ChaCha20-Poly1305 suite (TLS 1.2,
//   ECDHE-RSA-CHACHA20-POLY1305), both what the default cipher lists
//   negotiate with the test certificates, against a raw OpenSSL SSL_write
//   loop on a blocking socket to the same kind of sink with the same suite
//   and key size, and against OpenSSL's EVP encryption of the same 1 MiB in
//   16 KiB records with the same cipher and key size, in one thread.  The
//   channel's writes count the bytes its user-space copies write per byte
//   sent (copies_per_byte, from the memory-bandwidth counters);
// - the same writes over the TCP socket channel against a raw asio socket;
// - one 100-byte framed echo call and its answer through the transport
//   against the test cluster's echo service, against a raw asio client
//   writing the same bytes and reading the answer, at queue depth 1, with
//   the process's context switches per call (the echo service's included);
// - one 100-byte echo call through the multi-core client over an encrypted
//   TLS connection against the same call over plain TCP, at queue depth 1.

#include <linux/futex.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/echo_client_setup.h"
#include "bench/paired_blocks.h"
#include "net/abstract_socket_channel.h"
#include "net/asio_service.h"
#include "net/client_request.h"
#include "net/client_request_data.h"
#include "net/global_buffer_pool.h"
#include "net/record_marker.h"
#include "net/ssl_options.h"
#include "net/transport_asio_implementation.h"
#include "testing/EchoTest.pb.h"
#include "tests/cluster/echo_service.h"
#include "tests/cluster/rpc_server.h"
#include "tests/cluster/tls_material.h"
#include "threads/memory_bandwidth_monitor.h"

namespace velmora {
namespace {

constexpr size_t kWriteSize = 1 << 20;
constexpr size_t kRecordSize = 16 * 1024;

const std::string& WriteData() {
  static const std::string data(kWriteSize, 'w');
  return data;
}

// A loopback server that takes one connection, optionally runs a TLS
// handshake on it, and reads and discards everything until the peer goes.
class SinkServer {
 public:
  enum class Tls { kNone, kAesGcm13, kChaCha12 };

  explicit SinkServer(Tls tls)
      : tls_(tls),
        context_(asio::ssl::context::tls_server),
        acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    if (tls_ != Tls::kNone) {
      const testcluster::TlsMaterial& material = testcluster::SharedTlsMaterial();
      context_.use_certificate_chain(asio::buffer(material.server_certificate_pem));
      context_.use_private_key(asio::buffer(material.server_key_pem), asio::ssl::context::pem);
      context_.add_certificate_authority(asio::buffer(material.ca_certificate_pem));
      context_.set_verify_mode(asio::ssl::verify_peer);
      if (tls_ == Tls::kChaCha12) {
        SSL_CTX_set_max_proto_version(context_.native_handle(), TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(context_.native_handle(), "ECDHE-RSA-CHACHA20-POLY1305");
      } else {
        SSL_CTX_set_ciphersuites(context_.native_handle(), "TLS_AES_256_GCM_SHA384");
      }
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~SinkServer() { thread_.join(); }
  asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  void Serve() {
    asio::ip::tcp::socket socket(io_);
    acceptor_.accept(socket);
    std::vector<char> buffer(256 * 1024);
    std::error_code error;
    if (tls_ == Tls::kNone) {
      while (!error) socket.read_some(asio::buffer(buffer), error);
      return;
    }
    // The handshake through the TLS library, then the records are read and
    // discarded unopened: the sink costs the senders the same and little,
    // so that what is measured is the sending.
    SSL* ssl = SSL_new(context_.native_handle());
    SSL_set_fd(ssl, socket.native_handle());
    if (SSL_accept(ssl) == 1) {
      while (!error) socket.read_some(asio::buffer(buffer), error);
    }
    SSL_free(ssl);
  }

  const Tls tls_;
  asio::io_context io_;
  asio::ssl::context context_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

std::shared_ptr<rpc::SSLOptions> ClientTlsOptions() {
  const testcluster::TlsMaterial& material = testcluster::SharedTlsMaterial();
  return std::make_shared<rpc::SSLOptions>(true, "", "", "", "", "", "", material.ca_certificate_pem,
                                           material.client_certificate_pem,
                                           material.client_key_pem, "", true);
}

std::shared_ptr<rpc::AbstractSocketChannel> ConnectedChannel(rpc::AsioService& service,
                                                             const asio::ip::tcp::endpoint& to,
                                                             bool encrypted) {
  auto channel = service.CreateChannel(encrypted);
  std::promise<std::error_code> done;
  channel->async_connect(to, [&](const std::error_code& error) { done.set_value(error); });
  const std::error_code error = done.get_future().get();
  if (error) return nullptr;
  return channel;
}

void WritesThroughChannel(benchmark::State& state, SinkServer::Tls tls) {
  // The channel's batches come from the process's buffer pool.
  ScopedGlobalBufferPool pool(ScopedGlobalBufferPool::kHeapAllocator);
  SinkServer server(tls);
  rpc::AsioService service(tls == SinkServer::Tls::kNone ? nullptr : ClientTlsOptions(), 1);
  auto channel = ConnectedChannel(service, server.endpoint(), tls != SinkServer::Tls::kNone);
  if (channel == nullptr) {
    state.SkipWithError("connect failed");
    return;
  }
  if (tls != SinkServer::Tls::kNone) {
    state.SetLabel(channel->security_information().value().transport_security.cipher);
  }
  const rpc::AbstractSocketChannel::ConstBuffers buffers = {asio::buffer(WriteData())};
  MemoryBandwidthMonitor* monitor = MemoryBandwidthMonitor::GetInstance();
  const uint64_t written_before = monitor->written_bytes();
  for (auto _ : state) {
    std::error_code error;
    channel->write(buffers, error);
    if (error) {
      state.SkipWithError(error.message().c_str());
      break;
    }
  }
  const double bytes = static_cast<double>(state.iterations()) * kWriteSize;
  state.counters["copies_per_byte"] =
      static_cast<double>(monitor->written_bytes() - written_before) / bytes;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWriteSize));
  channel->close();
}

// The raw baseline: the TLS library's own loop on a blocking socket, with
// the suite the channel negotiates with the same sink and the same client
// certificate.  Each SSL_write seals 16 KiB records into the library's
// buffer and writes each to the socket.
void RawSslWrites(benchmark::State& state, SinkServer::Tls tls) {
  SinkServer server(tls);
  const testcluster::TlsMaterial& material = testcluster::SharedTlsMaterial();
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (tls == SinkServer::Tls::kChaCha12) {
    SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(context, "ECDHE-RSA-CHACHA20-POLY1305");
  } else {
    SSL_CTX_set_ciphersuites(context, "TLS_AES_256_GCM_SHA384");
  }
  BIO* pem = BIO_new_mem_buf(material.client_certificate_pem.data(),
                             static_cast<int>(material.client_certificate_pem.size()));
  X509* certificate = PEM_read_bio_X509(pem, nullptr, nullptr, nullptr);
  BIO_free(pem);
  pem = BIO_new_mem_buf(material.client_key_pem.data(),
                        static_cast<int>(material.client_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(pem, nullptr, nullptr, nullptr);
  BIO_free(pem);
  SSL_CTX_use_certificate(context, certificate);
  SSL_CTX_use_PrivateKey(context, key);
  X509_free(certificate);
  EVP_PKEY_free(key);
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(server.endpoint());
  socket.set_option(asio::ip::tcp::no_delay(true));
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, socket.native_handle());
  if (SSL_connect(ssl) != 1) {
    state.SkipWithError("handshake failed");
  } else {
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
    state.SetLabel(std::string(SSL_CIPHER_get_name(cipher)) + " (" + SSL_get_version(ssl) + ")");
    const char* data = WriteData().data();
    for (auto _ : state) {
      for (size_t offset = 0; offset < kWriteSize;) {
        const int written = SSL_write(ssl, data + offset, static_cast<int>(kWriteSize - offset));
        if (written <= 0) {
          state.SkipWithError("SSL_write failed");
          break;
        }
        offset += static_cast<size_t>(written);
      }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWriteSize));
  }
  SSL_free(ssl);
  SSL_CTX_free(context);
  socket.close();
}

void BM_RawSslWrite_AesGcm(benchmark::State& state) {
  RawSslWrites(state, SinkServer::Tls::kAesGcm13);
}
void BM_RawSslWrite_ChaCha20Poly1305(benchmark::State& state) {
  RawSslWrites(state, SinkServer::Tls::kChaCha12);
}

void BM_TlsChannelWrite_AesGcm(benchmark::State& state) {
  WritesThroughChannel(state, SinkServer::Tls::kAesGcm13);
}
void BM_TlsChannelWrite_ChaCha20Poly1305(benchmark::State& state) {
  WritesThroughChannel(state, SinkServer::Tls::kChaCha12);
}
void BM_TcpChannelWrite(benchmark::State& state) {
  WritesThroughChannel(state, SinkServer::Tls::kNone);
}

void BM_RawAsioSocketWrite(benchmark::State& state) {
  SinkServer server(SinkServer::Tls::kNone);
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(server.endpoint());
  socket.set_option(asio::ip::tcp::no_delay(true));
  for (auto _ : state) {
    asio::write(socket, asio::buffer(WriteData()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWriteSize));
  socket.close();
}

// The record encryption alone: 1 MiB as 16 KiB AEAD records, a fresh nonce
// and a tag per record, as TLS does.
void EvpSeal(benchmark::State& state, const EVP_CIPHER* cipher, const char* label) {
  unsigned char key[32], iv[12], tag[16];
  std::memset(key, 7, sizeof(key));
  std::memset(iv, 9, sizeof(iv));
  std::vector<unsigned char> out(kRecordSize + 16);
  const auto* in = reinterpret_cast<const unsigned char*>(WriteData().data());
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(context, cipher, nullptr, key, nullptr);
  for (auto _ : state) {
    for (size_t offset = 0; offset < kWriteSize; offset += kRecordSize) {
      ++iv[11];
      int length = 0;
      EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, iv);
      EVP_EncryptUpdate(context, out.data(), &length, in + offset, static_cast<int>(kRecordSize));
      EVP_EncryptFinal_ex(context, out.data() + length, &length);
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, sizeof(tag), tag);
      benchmark::DoNotOptimize(tag);
    }
  }
  EVP_CIPHER_CTX_free(context);
  state.SetLabel(label);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWriteSize));
}

void BM_EvpSeal_Aes256Gcm(benchmark::State& state) {
  EvpSeal(state, EVP_aes_256_gcm(), "AES-256-GCM");
}
void BM_EvpSeal_ChaCha20Poly1305(benchmark::State& state) {
  EvpSeal(state, EVP_chacha20_poly1305(), "ChaCha20-Poly1305");
}

BENCHMARK(BM_TlsChannelWrite_AesGcm)->UseRealTime();
BENCHMARK(BM_RawSslWrite_AesGcm)->UseRealTime();
BENCHMARK(BM_EvpSeal_Aes256Gcm);
BENCHMARK(BM_TlsChannelWrite_ChaCha20Poly1305)->UseRealTime();
BENCHMARK(BM_RawSslWrite_ChaCha20Poly1305)->UseRealTime();
BENCHMARK(BM_EvpSeal_ChaCha20Poly1305);
BENCHMARK(BM_TcpChannelWrite)->UseRealTime();
BENCHMARK(BM_RawAsioSocketWrite)->UseRealTime();

// The echo service and one echo call framed to exactly 100 bytes.
struct EchoSetup {
  EchoSetup() : echo(&server) {
    target = rpc::TargetDescriptor(server.endpoint().address, server.endpoint().port, "echo",
                                   false, false);
    request = MakeRequest();
    for (const BufferView& view : request->send_buffers()) {
      framed.append(view.get(), static_cast<size_t>(view.size()));
    }
  }

  std::shared_ptr<rpc::ClientRequest> MakeRequest() {
    for (size_t payload = 0;; ++payload) {
      echotest::EchoRequest message;
      message.set_payload(std::string(payload, 'p'));
      rpc::ClientRequestData data(testcluster::EchoService::kInterfaceId,
                                  testcluster::EchoService::kEchoMessageProcId, 1, 1, nullptr,
                                  &message, {}, 0, false, 0);
      data.SerializeToInternalBuffer();
      rpc::SendBuffers buffers = data.GetSendBuffers();
      if (buffers[0].size() >= 100 || payload > 100) {
        return std::make_shared<rpc::ClientRequest>(target, 1, 0, false, std::move(buffers),
                                                    10000, nullptr, nullptr);
      }
    }
  }

  ScopedGlobalBufferPool pool{ScopedGlobalBufferPool::kHeapAllocator};
  testcluster::RpcServer server;
  testcluster::EchoService echo;
  rpc::TargetDescriptor target;
  std::shared_ptr<rpc::ClientRequest> request;
  std::string framed;
};

// Answers counted by the transport's receiving thread, which the benchmark
// thread waits for as a caller sleeps on its call's wake word: straight to
// the kernel, and woken only when it sleeps.  std::atomic's own wait first
// yields the processor four times (a sched_yield each) and its notify wakes
// every sleeper of a shared table slot, system calls that no client's wait
// makes and that the raw twin, reading on its own thread, has no counterpart
// of.
class AnswerCount {
 public:
  // On the receiving thread.
  void Add() {
    const uint32_t before = word_.fetch_add(kOneAnswer, std::memory_order_acq_rel);
    if ((before & kSleeps) == 0) return;
    word_.fetch_and(~kSleeps, std::memory_order_acq_rel);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

  // The answers counted so far.
  uint32_t Count() const { return word_.load(std::memory_order_acquire) >> 1; }

  // Returns once `answers` answers have been counted (fewer than 2^31).
  void WaitFor(uint32_t answers) {
    uint32_t word = word_.load(std::memory_order_acquire);
    while ((word >> 1) < answers) {
      if ((word & kSleeps) == 0) {
        if (!word_.compare_exchange_weak(word, word | kSleeps, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
          continue;
        }
        word |= kSleeps;
      }
      // Returns at once when the word moved since it was read.
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, word, nullptr, nullptr, 0);
      word = word_.load(std::memory_order_acquire);
    }
  }

 private:
  static constexpr uint32_t kSleeps = 1;
  static constexpr uint32_t kOneAnswer = 2;
  std::atomic<uint32_t> word_{0};
};

// One transport to the echo service and the round trips through it, at
// queue depth 1.  A caller-reads call goes as a network client sends one
// for a caller that waits: SyncSendSoleRequests with the request's waiting
// thread, so that the answer's readiness is kept for that thread, which then
// takes the reader role (ReadForWaiter) and receives the answer itself, as
// the raw client does.  A hand-off call leaves the answer to the
// transport's I/O thread, and the calling thread waits for it: one hand-off
// per call.  Made, used and destroyed on one thread.
class EchoTransport {
 public:
  explicit EchoTransport(EchoSetup& setup)
      : setup_(setup),
        caller_(std::this_thread::get_id()),
        service_(std::make_shared<rpc::AsioService>(nullptr, 2)),
        transport_(service_, setup.target, 10) {
    transport_.SetReceiveHandler([this](rpc::TransportInterface::TransportError, const std::string&,
                                        BufferView header, BufferView, BufferView, int64_t, int32_t,
                                        TraceEventList*) {
      if (header.empty()) return;
      if (std::this_thread::get_id() == caller_) read_by_caller_.fetch_add(1, std::memory_order_relaxed);
      answers_.Add();
    });
    setup_.request->set_waiting_thread(caller_);
  }
  ~EchoTransport() { transport_.AsyncClose(nullptr); }

  // An empty text once connected (and, when `caller_reads`, lending the
  // reader role), else what failed.
  std::string Connect(bool caller_reads) {
    std::promise<rpc::TransportInterface::TransportError> connected;
    transport_.AsyncConnect(
        [&](rpc::TransportInterface::TransportError error, const std::string&) { connected.set_value(error); },
        nullptr, 0);
    if (connected.get_future().get() != rpc::TransportInterface::NO_ERROR) return "connect failed";
    if (caller_reads && !transport_.LendsReaderRole()) return "the transport does not lend its reader role";
    return "";
  }

  void RoundTrip(bool caller_reads) {
    ++expected_;
    const rpc::TransportInterface::Requests requests = {setup_.request};
    const auto sent = [](const std::vector<uint32_t>&, rpc::TransportInterface::TransportError,
                         const std::string&, int64_t) {};
    if (!caller_reads) {
      transport_.SyncSendRequest({1}, requests, sent);
    } else {
      transport_.SyncSendSoleRequests({1}, requests, sent);
      // The role is refused while the I/O thread reads: that answer then
      // comes from it.
      transport_.ReadForWaiter([this] { return answers_.Count() >= expected_; }, 1000);
    }
    answers_.WaitFor(expected_);
  }

  // The share of answers that reached the receive handler on the calling
  // thread.
  double ReadByCaller() const {
    return static_cast<double>(read_by_caller_.load()) / static_cast<double>(std::max<uint32_t>(1, expected_));
  }

 private:
  EchoSetup& setup_;
  // What the receive handler touches, before the transport: destroyed after
  // it, so that no handler the transport still runs meets them gone.
  const std::thread::id caller_;
  AnswerCount answers_;
  std::atomic<int64_t> read_by_caller_{0};
  uint32_t expected_ = 0;
  std::shared_ptr<rpc::AsioService> service_;
  rpc::TransportAsioImplementation transport_;
};

// The raw twin: a blocking asio socket that writes the framed call and reads
// the answer's marker and then the rest, on the calling thread.
class RawEchoClient {
 public:
  explicit RawEchoClient(EchoSetup& setup) : setup_(setup), socket_(io_), answer_(64 * 1024) {
    socket_.connect({asio::ip::make_address(setup.server.endpoint().address), setup.server.endpoint().port});
    socket_.set_option(asio::ip::tcp::no_delay(true));
  }

  void RoundTrip() {
    asio::write(socket_, asio::buffer(setup_.framed));
    asio::read(socket_, asio::buffer(answer_.data(), rpc::RecordMarker::kSize));
    const rpc::RecordMarker marker(answer_.data());
    const size_t rest = static_cast<size_t>(marker.header_len()) + marker.message_len() + marker.data_len();
    asio::read(socket_, asio::buffer(answer_.data(), rest));
  }

 private:
  EchoSetup& setup_;
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::vector<char> answer_;
};

// answers_read_by_caller: the share of answers that reached the receive
// handler on the benchmark thread (1 when the caller takes the reader role
// every time).
void TransportEchoRoundTrips(benchmark::State& state, bool caller_reads) {
  EchoSetup setup;
  setup.server.SetRecording(false);
  EchoTransport transport(setup);
  if (const std::string failed = transport.Connect(caller_reads); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  const int64_t switches = bench_support::VoluntarySwitches();
  for (auto _ : state) transport.RoundTrip(caller_reads);
  bench_support::ReportSwitchesPerCall(state, switches, state.iterations());
  state.counters["answers_read_by_caller"] = transport.ReadByCaller();
  state.SetLabel(std::to_string(setup.framed.size()) + "-byte request");
}

void BM_TransportEchoRoundTrip(benchmark::State& state) { TransportEchoRoundTrips(state, false); }
void BM_TransportEchoRoundTripCallerReads(benchmark::State& state) { TransportEchoRoundTrips(state, true); }

void BM_RawAsioEchoRoundTrip(benchmark::State& state) {
  EchoSetup setup;
  setup.server.SetRecording(false);
  RawEchoClient raw(setup);
  const int64_t switches = bench_support::VoluntarySwitches();
  for (auto _ : state) raw.RoundTrip();
  bench_support::ReportSwitchesPerCall(state, switches, state.iterations());
  state.SetLabel(std::to_string(setup.framed.size()) + "-byte request");
}

// The three in turn, in blocks of kPairedBlock calls each in one loop, on
// one echo service, reported as the medians of the per-block time ratios
// (ours over raw): a comparison that the machine's load moves far less than
// ratios of the separate cases.
void BM_TransportEchoPaired(benchmark::State& state) {
  constexpr int kPairedBlock = 64;
  EchoSetup setup;
  setup.server.SetRecording(false);
  EchoTransport transport(setup);
  if (const std::string failed = transport.Connect(true); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  RawEchoClient raw(setup);
  using Clock = bench_support::PairedBlocks::Clock;
  // Raw, caller reads, hand-off.
  bench_support::PairedBlocks blocks(3, kPairedBlock);
  for (auto _ : state) {
    Clock::time_point marks[4];
    marks[0] = Clock::now();
    for (int i = 0; i < kPairedBlock; ++i) raw.RoundTrip();
    marks[1] = Clock::now();
    for (int i = 0; i < kPairedBlock; ++i) transport.RoundTrip(true);
    marks[2] = Clock::now();
    for (int i = 0; i < kPairedBlock; ++i) transport.RoundTrip(false);
    marks[3] = Clock::now();
    blocks.Record(marks);
  }
  state.counters["raw_us"] = blocks.MeanMicros(0);
  state.counters["caller_reads_us"] = blocks.MeanMicros(1);
  state.counters["hand_off_us"] = blocks.MeanMicros(2);
  state.counters["caller_reads_over_raw"] = blocks.MedianRatio(1, 0);
  state.counters["hand_off_over_raw"] = blocks.MedianRatio(2, 0);
  state.SetLabel(std::to_string(setup.framed.size()) + "-byte request");
}

BENCHMARK(BM_TransportEchoRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TransportEchoRoundTripCallerReads)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawAsioEchoRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TransportEchoPaired)->UseRealTime()->Unit(benchmark::kMillisecond);

// A 100-byte call at queue depth 1 through the multi-core client: over an
// encrypted TLS connection, and over plain TCP.
void BM_MultiCoreClientTlsCall_100B(benchmark::State& state) {
  bench_support::RunClientRoundTrips(state, {.multi_core = true, .tls = true}, 1);
}
void BM_MultiCoreClientTcpCall_100B(benchmark::State& state) {
  bench_support::RunClientRoundTrips(state, {.multi_core = true}, 1);
}

BENCHMARK(BM_MultiCoreClientTlsCall_100B)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MultiCoreClientTcpCall_100B)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmora

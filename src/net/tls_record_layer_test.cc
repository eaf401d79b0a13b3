// The channel's record layer against the TLS library itself: a client and a
// server connection over memory BIOs in one thread, the record layer keyed
// from the client's handshake.  What the layer seals the library's server
// must read, and what that server writes the layer must open, however the
// caller's buffers and the arriving bytes split the records.

#include "net/tls_record_layer.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "net/tls_test_support.h"
#include "net/tls_traffic_keys.h"
#include "threads/mutex.h"

namespace velmora::rpc {
namespace {

struct TlsSuiteCase {
  const char* name;
  int version;
  const char* suites;
};

constexpr TlsSuiteCase kAeadSuites[] = {
    {"TLS 1.3 AES-256-GCM", TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384"},
    {"TLS 1.3 AES-128-GCM", TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256"},
    {"TLS 1.3 ChaCha20-Poly1305", TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256"},
    {"TLS 1.2 AES-128-GCM", TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS 1.2 AES-256-GCM", TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS 1.2 ChaCha20-Poly1305", TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305"},
};

std::string PatternText(size_t size, unsigned seed) {
  std::string text(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (char& c : text) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return text;
}

// A client and a server connection over memory BIOs, their handshake done.
class MemoryTlsPair {
 public:
  explicit MemoryTlsPair(const TlsSuiteCase& suite)
      : server_context_(tls_testing::MakeTestServerContext(suite.version, suite.suites)),
        client_context_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_min_proto_version(client_context_, suite.version);
    SSL_CTX_set_max_proto_version(client_context_, suite.version);
    SSL_CTX_set_verify(client_context_, SSL_VERIFY_NONE, nullptr);
    TlsSecretCapture::Install(client_context_);
    client_ = SSL_new(client_context_);
    SSL_set_bio(client_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_connect_state(client_);
    capture_.Attach(client_);
    server_ = SSL_new(server_context_.get());
    SSL_set_bio(server_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_accept_state(server_);
    bool client_done = false;
    bool server_done = false;
    for (int step = 0; step < 20 && !(client_done && server_done); ++step) {
      if (!client_done) client_done = SSL_do_handshake(client_) == 1;
      Move(SSL_get_wbio(client_), SSL_get_rbio(server_));
      if (!server_done) server_done = SSL_do_handshake(server_) == 1;
      Move(SSL_get_wbio(server_), SSL_get_rbio(client_));
    }
    EXPECT_TRUE(client_done && server_done) << suite.name;
  }
  ~MemoryTlsPair() {
    SSL_free(client_);
    SSL_free(server_);
    SSL_CTX_free(client_context_);
  }
  MemoryTlsPair(const MemoryTlsPair&) = delete;
  MemoryTlsPair& operator=(const MemoryTlsPair&) = delete;

  SSL* client() const { return client_; }
  SSL* server() const { return server_; }
  std::optional<TlsTrafficKeys> Keys() const { return ExtractTrafficKeys(client_, capture_); }

  // The server's records the client has not seen: first what its library
  // received beyond the handshake, then what the server wrote since.
  std::string FromServer() {
    std::string records = Drain(SSL_get_rbio(client_));
    records += Drain(SSL_get_wbio(server_));
    return records;
  }
  void ToServer(std::string_view records) {
    BIO_write(SSL_get_rbio(server_), records.data(), static_cast<int>(records.size()));
  }
  void ServerWrites(std::string_view text) {
    ASSERT_EQ(SSL_write(server_, text.data(), static_cast<int>(text.size())),
              static_cast<int>(text.size()));
  }
  // Everything the server can read now; `error` is the library's code of
  // the read that stopped.
  std::string ServerReads(int* error = nullptr) {
    std::string text;
    char buffer[64 * 1024];
    while (true) {
      const int n = SSL_read(server_, buffer, sizeof buffer);
      if (n > 0) {
        text.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (error != nullptr) *error = SSL_get_error(server_, n);
      ERR_clear_error();
      return text;
    }
  }

 private:
  static std::string Drain(BIO* bio) {
    std::string bytes(BIO_ctrl_pending(bio), '\0');
    if (!bytes.empty()) BIO_read(bio, bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
  }
  static void Move(BIO* from, BIO* to) {
    const std::string bytes = Drain(from);
    if (!bytes.empty()) BIO_write(to, bytes.data(), static_cast<int>(bytes.size()));
  }

  tls_testing::TestSslContext server_context_;
  SSL_CTX* const client_context_;
  SSL* client_ = nullptr;
  SSL* server_ = nullptr;
  TlsSecretCapture capture_;
};

// Seals `pieces` (the caller's buffers) into batches of at most `room`
// bytes; the records of all batches, in order.
std::string SealAll(TlsRecordSealer& sealer, const std::vector<std::string>& pieces, size_t room) {
  std::vector<asio::const_buffer> buffers;
  for (const std::string& piece : pieces) buffers.emplace_back(piece.data(), piece.size());
  ConstBufferCursor source(buffers.data(), buffers.size());
  std::string records;
  std::string batch(room, '\0');
  while (!source.empty() || sealer.HasPending()) {
    std::error_code error;
    const size_t written = sealer.Seal(source, batch.data(), batch.size(), error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_GT(written, 0u);
    if (error || written == 0) break;
    records.append(batch.data(), written);
  }
  return records;
}

struct Opened {
  std::string text;
  std::error_code error;
};

// Feeds `records` to the opener `step` bytes at a time, as reads of
// everything (or of some) into buffers split as `sink_sizes` would: each
// read goes on with its buffers until they are full (or hold something),
// the next starts at their beginning again.  Until all is taken and nothing
// is left to deliver.
Opened OpenAll(TlsRecordOpener& opener, const std::string& records, size_t step,
               const std::vector<size_t>& sink_sizes, bool read_some) {
  size_t total = 0;
  for (const size_t size : sink_sizes) total += size;
  std::string scratch(total, '\0');
  std::vector<asio::mutable_buffer> sink_buffers;
  size_t offset = 0;
  for (const size_t size : sink_sizes) {
    sink_buffers.emplace_back(scratch.data() + offset, size);
    offset += size;
  }
  Opened opened;
  size_t taken = 0;
  for (int reads = 0; reads < 10'000'000; ++reads) {
    MutableBufferCursor sink(sink_buffers.data(), sink_buffers.size());
    size_t delivered = 0;
    while (true) {
      const size_t size = std::min(step, records.size() - taken);
      const TlsRecordOpener::Result result =
          opener.Open(records.data() + taken, size, sink, read_some);
      EXPECT_LE(result.consumed, size);
      taken += result.consumed;
      delivered += result.delivered;
      EXPECT_EQ(sink.remaining(), total - delivered);
      if (result.error) {
        opened.text.append(scratch.data(), delivered);
        opened.error = result.error;
        return opened;
      }
      if (sink.empty() || (read_some && delivered > 0) || taken == records.size()) break;
    }
    opened.text.append(scratch.data(), delivered);
    if (taken == records.size() && delivered == 0 && !opener.HasBuffered()) break;
  }
  return opened;
}

TEST(TlsRecordLayerTest, SealedRecordsTakeTheirPlaintextFromAnySplitOfTheCallersBuffers) {
  for (const TlsSuiteCase& suite : kAeadSuites) {
    SCOPED_TRACE(suite.name);
    const std::vector<std::string> pieces = {
        PatternText(1, 1),      PatternText(7, 2),  PatternText(16383, 3),
        PatternText(16385, 4),  PatternText(3, 5),  std::string(),
        PatternText(100000, 6), PatternText(12, 7), PatternText(65536, 8),
    };
    std::string expected;
    for (const std::string& piece : pieces) expected += piece;
    MemoryTlsPair pair(suite);
    const std::optional<TlsTrafficKeys> keys = pair.Keys();
    ASSERT_TRUE(keys.has_value());
    TlsRecordLayer layer = MakeAeadRecordLayer(*keys);
    // A batch that holds one small record, one that cuts records, one that
    // takes everything.
    for (const size_t room : {layer.sealer->SealedSizeBound(1), size_t{70001},
                              layer.sealer->SealedSizeBound(expected.size())}) {
      SCOPED_TRACE(room);
      pair.ToServer(SealAll(*layer.sealer, pieces, room));
      EXPECT_TRUE(pair.ServerReads() == expected);
    }
  }
}

TEST(TlsRecordLayerTest, OpenedRecordsLandInAnySplitOfTheCallersBuffers) {
  struct Split {
    const char* what;
    std::vector<size_t> writes;
    size_t step;
    std::vector<size_t> sinks;
    bool read_some;
  };
  const Split splits[] = {
      {"a byte at a time into buffers that cut records",
       {1, 16384, 5, 20000},
       1,
       {3, 16385, 50000},
       false},
      {"1 MiB writes into one large buffer", {1 << 20, 1, 70000}, 7919, {3 << 20}, false},
      {"reads of some into buffers smaller than a record", {1 << 20, 3, 16384}, 65536, {100}, true},
      {"whole records, reads of some", {16384, 16384, 1}, 1 << 20, {16385}, true},
  };
  for (const TlsSuiteCase& suite : kAeadSuites) {
    for (const Split& split : splits) {
      SCOPED_TRACE(std::string(suite.name) + ": " + split.what);
      MemoryTlsPair pair(suite);
      TlsRecordLayer layer = MakeAeadRecordLayer(pair.Keys().value());
      std::string expected;
      unsigned seed = 0;
      for (const size_t size : split.writes) {
        const std::string text = PatternText(size, ++seed);
        pair.ServerWrites(text);
        expected += text;
      }
      const Opened opened =
          OpenAll(*layer.opener, pair.FromServer(), split.step, split.sinks, split.read_some);
      EXPECT_FALSE(opened.error) << opened.error.message();
      EXPECT_EQ(opened.text.size(), expected.size());
      EXPECT_TRUE(opened.text == expected);
    }
  }
}

TEST(TlsRecordLayerTest, TicketsPaddingAndKeyUpdatesOfTls13) {
  for (const TlsSuiteCase& suite : kAeadSuites) {
    if (suite.version != TLS1_3_VERSION) continue;
    SCOPED_TRACE(suite.name);
    MemoryTlsPair pair(suite);
    TlsRecordLayer layer = MakeAeadRecordLayer(pair.Keys().value());
    // The server's session tickets came right behind its handshake; its
    // records are padded to blocks, so the type is found behind zeros.
    SSL_set_block_padding(pair.server(), 4096);
    pair.ServerWrites("before");
    // A key update that asks for one in return, then data under its keys.
    ASSERT_EQ(SSL_key_update(pair.server(), SSL_KEY_UPDATE_REQUESTED), 1);
    pair.ServerWrites("after");
    Opened opened = OpenAll(*layer.opener, pair.FromServer(), 100, {1000}, false);
    EXPECT_FALSE(opened.error) << opened.error.message();
    EXPECT_EQ(opened.text, "beforeafter");
    // The answer goes before the next data; the server reads on with it.
    EXPECT_TRUE(layer.sealer->HasPending());
    pair.ToServer(SealAll(*layer.sealer, {"ours"}, 4096));
    int error = 0;
    EXPECT_EQ(pair.ServerReads(&error), "ours");
    EXPECT_EQ(error, SSL_ERROR_WANT_READ);
    EXPECT_FALSE(layer.sealer->HasPending());
    // One that asks nothing: followed, not answered.
    ASSERT_EQ(SSL_key_update(pair.server(), SSL_KEY_UPDATE_NOT_REQUESTED), 1);
    pair.ServerWrites("again");
    opened = OpenAll(*layer.opener, pair.FromServer(), 1 << 20, {1000}, true);
    EXPECT_FALSE(opened.error) << opened.error.message();
    EXPECT_EQ(opened.text, "again");
    EXPECT_FALSE(layer.sealer->HasPending());
    pair.ToServer(SealAll(*layer.sealer, {"more"}, 4096));
    EXPECT_EQ(pair.ServerReads(), "more");
  }
}

TEST(TlsRecordLayerTest, WhatEndsTheStream) {
  struct Ending {
    const char* what;
    // Turns one data record of the server's into what the opener gets.
    void (*make)(MemoryTlsPair& pair, std::string* records);
    std::error_code error;
    // Whether the data record itself still arrives.
    bool data_arrives;
  };
  const auto reason = [](int code) { return TlsReasonError(code); };
  const Ending endings[] = {
      {"the peer's close-notify",
       [](MemoryTlsPair& pair, std::string* records) {
         SSL_shutdown(pair.server());
         *records += pair.FromServer();
       },
       asio::error::eof, true},
      {"a changed ciphertext byte",
       [](MemoryTlsPair&, std::string* records) { (*records)[records->size() - 20] ^= 1; },
       reason(SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC), false},
      {"a changed tag byte", [](MemoryTlsPair&, std::string* records) { records->back() ^= 0x80; },
       reason(SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC), false},
      {"another version", [](MemoryTlsPair&, std::string* records) { (*records)[2] = 1; },
       reason(SSL_R_WRONG_VERSION_NUMBER), false},
      {"a record longer than any",
       [](MemoryTlsPair&, std::string* records) {
         (*records)[3] = static_cast<char>(0x50);
         (*records)[4] = 0;
       },
       reason(SSL_R_ENCRYPTED_LENGTH_TOO_LONG), false},
      {"an unknown record type", [](MemoryTlsPair&, std::string* records) { (*records)[0] = 24; },
       reason(SSL_R_UNEXPECTED_RECORD), false},
      {"a record too short for its tag",
       [](MemoryTlsPair&, std::string* records) {
         (*records)[3] = 0;
         (*records)[4] = 3;
       },
       reason(SSL_R_BAD_LENGTH), false},
      {"the peer's fatal alert",
       [](MemoryTlsPair& pair, std::string* records) {
         // The server refuses a record of ours that fails its tag.
         std::string ours = SealAll(*MakeAeadRecordLayer(pair.Keys().value()).sealer, {"x"}, 256);
         ours.back() ^= 1;
         pair.ToServer(ours);
         pair.ServerReads();
         *records += pair.FromServer();
       },
       reason(SSL_AD_REASON_OFFSET + SSL_AD_BAD_RECORD_MAC), true},
  };
  for (const TlsSuiteCase& suite : {kAeadSuites[0], kAeadSuites[3], kAeadSuites[5]}) {
    for (const Ending& ending : endings) {
      SCOPED_TRACE(std::string(suite.name) + ": " + ending.what);
      MemoryTlsPair pair(suite);
      TlsRecordLayer layer = MakeAeadRecordLayer(pair.Keys().value());
      // Tickets first, which are fine, then the data record to spoil.
      Opened opened = OpenAll(*layer.opener, pair.FromServer(), 1 << 20, {100}, false);
      ASSERT_FALSE(opened.error);
      pair.ServerWrites("data that never arrives whole");
      std::string records = pair.FromServer();
      ending.make(pair, &records);
      opened = OpenAll(*layer.opener, records, 1 << 20, {100}, false);
      EXPECT_EQ(opened.error, ending.error) << opened.error.message();
      EXPECT_EQ(opened.text, ending.data_arrives ? "data that never arrives whole" : "");
      // And again, whatever comes.
      MutableBufferCursor none;
      EXPECT_EQ(layer.opener->Open("more", 4, none, false).error, ending.error);
    }
  }
}

// Records of the channel's own layer, opened by an opener with the same
// keys, after random damage: cut anywhere, a byte changed anywhere, bytes
// put in between, or nothing but random bytes, fed in random steps into
// random splits of the caller's buffers.  The opener delivers exactly the
// plaintext of the records before the first damaged one (never a byte of a
// record whose tag it has not checked), ends the stream with an error where
// the damage shows, reports it again, and writes nothing outside the
// caller's buffers (the sanitizers watch that).
TEST(TlsRecordLayerTest, DamagedRecordsDeliverOnlyTheRecordsBeforeTheDamage) {
  enum class Damage { kNone, kCut, kChangedByte, kInserted, kRandomBytes };
  constexpr Damage kDamages[] = {Damage::kNone, Damage::kCut, Damage::kChangedByte, Damage::kInserted,
                                 Damage::kRandomBytes};
  const uint32_t seed = 20261219u + static_cast<uint32_t>(testing::UnitTest::GetInstance()->random_seed());
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  auto below = [&](size_t bound) { return std::uniform_int_distribution<size_t>(0, bound - 1)(random); };
  for (const TlsSuiteCase& suite : kAeadSuites) {
    SCOPED_TRACE(suite.name);
    MemoryTlsPair pair(suite);
    // Both directions alike: what the sealer seals, an opener of the same
    // keys opens.
    TlsTrafficKeys keys = pair.Keys().value();
    keys.read = keys.write;
    for (int round = 0; round < 200; ++round) {
      SCOPED_TRACE(round);
      TlsRecordLayer layer = MakeAeadRecordLayer(keys);
      // One record per piece; where each record ends in the stream.
      std::vector<std::string> plaintexts;
      std::vector<size_t> record_ends;
      std::string records;
      const size_t count = 1 + below(5);
      for (size_t i = 0; i < count; ++i) {
        const size_t size = below(4) == 0 ? 1 + below(kTlsMaxRecordPlaintext) : 1 + below(300);
        plaintexts.push_back(PatternText(size, static_cast<unsigned>(random())));
        records += SealAll(*layer.sealer, {plaintexts.back()}, layer.sealer->SealedSizeBound(size));
        record_ends.push_back(records.size());
      }
      const Damage damage = kDamages[below(std::size(kDamages))];
      // Records before the damage arrive whole; whether the damage must show
      // as an error.
      size_t intact = count;
      bool must_fail = false;
      switch (damage) {
        case Damage::kNone:
          break;
        case Damage::kCut: {
          const size_t cut = below(records.size());
          records.resize(cut);
          intact = static_cast<size_t>(std::upper_bound(record_ends.begin(), record_ends.end(), cut) -
                                       record_ends.begin());
          break;
        }
        case Damage::kChangedByte: {
          const size_t at = below(records.size());
          records[at] = static_cast<char>(records[at] ^ (1 + below(255)));
          intact = static_cast<size_t>(std::upper_bound(record_ends.begin(), record_ends.end(), at) -
                                       record_ends.begin());
          // A longer length may wait for bytes that never come.
          const size_t start = intact == 0 ? 0 : record_ends[intact - 1];
          must_fail = at - start != 3 && at - start != 4;
          break;
        }
        case Damage::kInserted: {
          const size_t at = below(records.size() + 1);
          std::string inserted(1 + below(40), '\0');
          for (char& c : inserted) c = static_cast<char>(random());
          const std::string original = records;
          records.insert(at, inserted);
          // Inserted bytes equal to the ones they push along leave the stream
          // as it was up to the first byte that differs: a record that ends
          // before that byte is still whole.
          size_t differs = at;
          while (differs < original.size() && records[differs] == original[differs]) ++differs;
          intact = static_cast<size_t>(std::upper_bound(record_ends.begin(), record_ends.end(), differs) -
                                       record_ends.begin());
          break;
        }
        case Damage::kRandomBytes:
          for (char& c : records) c = static_cast<char>(random());
          intact = 0;
          break;
      }
      std::string expected;
      for (size_t i = 0; i < intact; ++i) expected += plaintexts[i];
      std::vector<size_t> sinks;
      for (size_t i = 0, pieces = 1 + below(3); i < pieces; ++i) sinks.push_back(1 + below(20000));
      const size_t step = below(3) == 0 ? 1 + below(16) : 1 + below(records.size() + 1);
      const bool read_some = below(2) == 0;
      SCOPED_TRACE(testing::Message() << "damage " << static_cast<int>(damage) << ", " << count
                                      << " records, step " << step << (read_some ? ", reads of some" : ""));
      const Opened opened = OpenAll(*layer.opener, records, step, sinks, read_some);
      EXPECT_TRUE(opened.text == expected)
          << opened.text.size() << " bytes delivered, " << expected.size() << " expected";
      if (damage == Damage::kNone || damage == Damage::kCut) {
        EXPECT_FALSE(opened.error) << opened.error.message();
      }
      if (must_fail) {
        EXPECT_TRUE(opened.error);
      }
      if (opened.error) {
        MutableBufferCursor none;
        EXPECT_EQ(layer.opener->Open("more", 4, none, false).error, opened.error);
      }
    }
  }
}

TEST(TlsRecordLayerTest, OtherSuitesUseTheLibrarysRecordLayer) {
  const TlsSuiteCase cbc = {"TLS 1.2 AES-128-CBC-SHA256", TLS1_2_VERSION,
                            "ECDHE-RSA-AES128-SHA256"};
  MemoryTlsPair pair(cbc);
  EXPECT_FALSE(pair.Keys().has_value());
  Mutex mutex;
  TlsRecordLayer layer = MakeLibraryRecordLayer(pair.client(), &mutex);
  const std::vector<std::string> pieces = {PatternText(5, 1), PatternText(40000, 2),
                                           PatternText(3, 3)};
  pair.ToServer(SealAll(*layer.sealer, pieces, 20000));
  EXPECT_TRUE(pair.ServerReads() == pieces[0] + pieces[1] + pieces[2]);
  const std::string text = PatternText(100000, 4);
  pair.ServerWrites(text);
  const Opened opened = OpenAll(*layer.opener, pair.FromServer(), 3000, {777, 1000}, true);
  EXPECT_FALSE(opened.error) << opened.error.message();
  EXPECT_TRUE(opened.text == text);
  SSL_shutdown(pair.server());
  const std::string end = pair.FromServer();
  EXPECT_EQ(OpenAll(*layer.opener, end, 1 << 20, {10}, false).error, asio::error::eof);
}

}  // namespace
}  // namespace velmora::rpc

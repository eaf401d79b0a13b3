/*
 * Tests the derivation of the client UUID from the bottom up: the hash, the drawing of characters,
 * the reading of files, and the choice and order of facts. Hash and draw are compared with the
 * standard library's own results and with a fixed UUID. The fixture replaces the machine's facts
 * with temporary files and callbacks, so that expected seeds can be rebuilt by hand with
 * MixIntoSeed and HashIdentityFact. The last test uses the real machine and checks only relations
 * between the published values.
 */
#include "util/client_identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>

#include "metrics/string_metrics.h"
#include "tests/support/metric_lookup.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::EndsWith;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::StartsWith;

constexpr char kUuidPattern[] =
    "[a-zA-Z0-9]{8}-[a-zA-Z0-9]{4}-[a-zA-Z0-9]{4}-[a-zA-Z0-9]{4}-[a-zA-Z0-9]{12}";

TEST(ClientIdentityHashTest, MatchesTheStandardLibrarysStringHash) {
  // libstdc++ hashes strings on 64-bit hosts with MurmurHash64A and the same
  // seed, which makes it an independent reference for every tail length.
  std::string text;
  // Lengths 0 to 40 cover zero to five whole words and each tail length from 0 to 7 at least five
  // times.
  for (int length = 0; length <= 40; ++length) {
    SCOPED_TRACE(length);
    EXPECT_EQ(HashIdentityFact(text), std::hash<std::string>()(text));
    // At length 9 the added value is 65 + 63 = 128, so longer texts also contain bytes outside
    // ASCII, which the hash must read as unsigned.
    text += static_cast<char>('A' + length * 7 % 200);
  }
  const std::string machine_id = "4c4c4544003a4d10804bb3c04f4d3432";
  EXPECT_EQ(HashIdentityFact(machine_id), std::hash<std::string>()(machine_id));
  // Length 0 and seed 0 make the starting state 0, and the final shifts and multiplication keep it
  // there.
  EXPECT_EQ(MurmurHash64A("", 0, 0), 0u);
}

TEST(ClientIdentityFormatTest, DrawsLikeAnUnbiasedUniformChoiceOfTheAlphabet) {
  // Written out again rather than shared, so that reordering the alphabet in the implementation
  // fails this test.
  constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (uint64_t seed : {uint64_t{0}, uint64_t{1}, uint64_t{5489}, uint64_t{0xffffffff},
                        uint64_t{0x123456789abcdef0}}) {
    SCOPED_TRACE(seed);
    const std::string uuid = FormatClientUuid(seed);
    EXPECT_THAT(uuid, MatchesRegex(kUuidPattern));
    // This library's uniform distribution draws with the same rejection rule;
    // it is a cross-check here only, never a part of the derivation.
    std::mt19937 generator(static_cast<uint32_t>(seed));
    std::uniform_int_distribution<int> pick(0, 61);
    std::string expected;
    // The hyphens follow groups of 8, 4, 4 and 4 characters, at positions 8, 13, 18 and 23. No
    // number is drawn for them, which keeps both generators in step.
    for (int i = 0; i < 36; ++i) {
      expected += (i == 8 || i == 13 || i == 18 || i == 23) ? '-' : kAlphabet[pick(generator)];
    }
    EXPECT_EQ(uuid, expected);
  }
  // Only the low 32 bits seed the generator.
  EXPECT_EQ(FormatClientUuid(0x1234567800000042), FormatClientUuid(0x42));
  EXPECT_EQ(FormatClientUuid(0xffffffff00000042), FormatClientUuid(0x42));
  EXPECT_NE(FormatClientUuid(0x43), FormatClientUuid(0x42));
}

TEST(ClientIdentityFormatTest, StaysTheSameAcrossReleases) {
  // Clients are known to the registry by this text: it must never change for
  // a given seed.
  EXPECT_EQ(FormatClientUuid(0), "IKS0L1H0-AMOx-Bs3d-7qxD-XYGDJy5ZeufO");
  uint64_t seed = 0;
  MixIntoSeed(HashIdentityFact("host.example.com"), &seed);
  EXPECT_EQ(FormatClientUuid(seed), FormatClientUuid(seed & 0xffffffff));
}

// Supplies a complete set of facts, so that by default no address or time is needed. The callbacks
// read the members through `this`, so a test can change a member after SetUp and the next
// derivation sees it.
class ClientIdentityTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/client_identity_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    sources_.machine_id_files = {Write("machine-id", "0123456789abcdef0123456789abcdef\n"),
                                 Write("dbus-machine-id", "fedcba9876543210\n")};
    sources_.cpuset_files = {Write("cpuset", "/\n")};
    sources_.local_hostname = [this] { return hostname_; };
    sources_.resolve_hostname = [this](const std::string& name) {
      ++resolves_;
      EXPECT_EQ(name, hostname_);
      return addresses_;
    };
    sources_.in_kubernetes = [this] { return in_kubernetes_; };
    sources_.now_s = [] { return int64_t{1700000000}; };
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // a test reads it.
    std::ofstream(path) << text;
    return path.string();
  }

  fs::path dir_;
  ClientIdentitySources sources_;
  std::string hostname_ = "node7.example.com";
  std::set<std::string> addresses_ = {"192.168.1.7", "10.0.0.7", "fd00::7"};
  bool in_kubernetes_ = false;
  int resolves_ = 0;
};

TEST_F(ClientIdentityTest, SameMachineAndMountPointGiveTheSameIdentity) {
  const ClientIdentity first = DeriveClientIdentity("/mnt/velmora", sources_);
  const ClientIdentity second = DeriveClientIdentity("/mnt/velmora", sources_);
  EXPECT_EQ(first.uuid, second.uuid);
  EXPECT_EQ(first.seed, second.seed);
  EXPECT_EQ(first.seed_text, second.seed_text);
  EXPECT_THAT(first.uuid, MatchesRegex(kUuidPattern));
  EXPECT_EQ(first.seed_text, sources_.machine_id_files[0] + ": 0123456789abcdef0123456789abcdef; " +
                                 sources_.cpuset_files[0] +
                                 ": /; Hostname: node7.example.com; Mountpoint: /mnt/velmora; ");
  // The facts are mixed in that order.
  uint64_t seed = 0;
  // The hashed facts are the trimmed texts without their file names, although the names do appear
  // in seed_text. The second machine id file contributes nothing, because the first one opened.
  for (const char* fact :
       {"0123456789abcdef0123456789abcdef", "/", "node7.example.com", "/mnt/velmora"}) {
    MixIntoSeed(HashIdentityFact(fact), &seed);
  }
  EXPECT_EQ(first.seed, seed);
  EXPECT_EQ(first.uuid, FormatClientUuid(seed));
  // With each fact present and Kubernetes off, neither derivation may look up addresses: they
  // could change between restarts and would change the UUID with them.
  EXPECT_EQ(resolves_, 0);

  EXPECT_NE(DeriveClientIdentity("/mnt/other", sources_).uuid, first.uuid);
}

TEST_F(ClientIdentityTest, AnEmptyMountPointAddsNothing) {
  const ClientIdentity identity = DeriveClientIdentity("", sources_);
  EXPECT_THAT(identity.seed_text, EndsWith("Hostname: node7.example.com; "));
  EXPECT_THAT(identity.seed_text, testing::Not(HasSubstr("Mountpoint")));
}

TEST_F(ClientIdentityTest, MissingOrUntrustedFactsMixInTheAddressesOrTheTime) {
  const ClientIdentity plain = DeriveClientIdentity("/mnt/v", sources_);
  struct Case {
    std::string name;
    std::function<void()> change;
    bool addresses_resolve;
    std::string ending;
  };
  // The addresses appear in string order, not in the order the fixture lists them: "10." sorts
  // before "192." because '0' is less than '9'.
  const std::string ip_entry = "ip: 10.0.0.7, 192.168.1.7, fd00::7; ";
  // Either condition alone must trigger the extra facts: a missing fact or Kubernetes. The time is
  // expected when the lookup returns nothing, and also without a host name, where the addresses
  // would resolve but there is no name to look up.
  for (const Case& c : {
           Case{"kubernetes", [this] { in_kubernetes_ = true; }, true, ip_entry},
           Case{"no machine id",
                [this] { sources_.machine_id_files = {(dir_ / "missing").string()}; }, true,
                ip_entry},
           Case{"no cpuset", [this] { sources_.cpuset_files = {}; }, true, ip_entry},
           Case{"kubernetes, unresolvable", [this] { in_kubernetes_ = true; }, false, "time: "},
           Case{"no host name", [this] { hostname_.clear(); }, true, "time: "},
       }) {
    SCOPED_TRACE(c.name);
    // Restores the sources that the previous case replaced, so it must run before the change. The
    // changes are lambdas for the same reason: they use the value `dir_` has after this call.
    SetUp();
    c.change();
    if (!c.addresses_resolve) {
      addresses_.clear();
    }
    const ClientIdentity identity = DeriveClientIdentity("/mnt/v", sources_);
    // The new directory alone could not cause a difference, since file names are not hashed; it
    // comes from the changed facts.
    EXPECT_NE(identity.uuid, plain.uuid);
    const size_t at = identity.seed_text.rfind(c.ending);
    // Stops here on a miss, because substr with npos would throw.
    ASSERT_NE(at, std::string::npos) << identity.seed_text;
    if (c.ending == "time: ") {
      // The entry shows the final seed, which has the time mixed in.
      EXPECT_EQ(identity.seed_text.substr(at), "time: " + std::to_string(identity.seed) + "; ");
      EXPECT_EQ(identity.seed_text.find("ip: "), std::string::npos);
    } else {
      EXPECT_EQ(identity.seed_text.substr(at), ip_entry);
    }
    TearDown();
    // SetUp does not reset these members, so each case has to put them back for the next one.
    in_kubernetes_ = false;
    hostname_ = "node7.example.com";
    addresses_ = {"192.168.1.7", "10.0.0.7", "fd00::7"};
  }
}

TEST_F(ClientIdentityTest, TheFirstFileThatOpensIsTheOnlyOneRead) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    bool mixed;
    std::string seed_text;
  };
  const std::string empty = Write("empty", " \n\t\n");
  // Only the ends are trimmed; the blank inside "abc def" must survive.
  const std::string padded = Write("padded", "\t  abc def \n\n");
  const std::string missing = (dir_ / "missing").string();
  const std::string other = Write("other", "xyz");
  for (const Case& c : {
           Case{"missing then padded", {missing, padded}, true, padded + ": abc def; "},
           // An empty file ends the search: the next name is not tried.
           Case{"empty then other", {empty, other}, false, ""},
           Case{"none opens", {missing}, false, ""},
           Case{"no names", {}, false, ""},
       }) {
    SCOPED_TRACE(c.name);
    std::ostringstream seed_text;
    // Starting from a non-zero seed shows that a failed call leaves the seed as it was, rather
    // than clearing it.
    uint64_t seed = 77;
    EXPECT_EQ(MixFirstFileIntoSeed(c.files, &seed_text, &seed), c.mixed);
    EXPECT_EQ(seed_text.str(), c.seed_text);
    uint64_t expected = 77;
    if (c.mixed) {
      MixIntoSeed(HashIdentityFact("abc def"), &expected);
    }
    EXPECT_EQ(seed, expected);
  }
}

TEST(GenerateClientUuidTest, PublishesTheSeedAndItsFacts) {
  // The machine's facts are unknown here, so no fixed UUID can be expected. The call must come
  // before the metrics are read, as it is what sets them.
  const std::string uuid = GenerateClientUuid("/mnt/generated");
  EXPECT_THAT(uuid, MatchesRegex(kUuidPattern));
  StringMetric* seed_metric = MetricByName<StringMetric>("/client/service/uuid_seed");
  StringMetric* base_metric = MetricByName<StringMetric>("/client/service/uuid_generation_base");
  ASSERT_NE(seed_metric, nullptr);
  ASSERT_NE(base_metric, nullptr);
  const std::string seed_value = seed_metric->Value();
  const std::string base_value = base_metric->Value();
  // std::stoull throws on empty text, so the test ends here if no seed was published. The decimal
  // value holds the full 64-bit seed, from which the returned UUID can be computed again.
  ASSERT_FALSE(seed_value.empty());
  EXPECT_EQ(FormatClientUuid(std::stoull(seed_value)), uuid);
  EXPECT_THAT(base_value, HasSubstr("Mountpoint: /mnt/generated; "));
}

}  // namespace
}  // namespace velmora

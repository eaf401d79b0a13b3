/*
 * Turns facts about the machine and the mount point into a 64-bit seed, and the seed into the
 * client UUID. DeriveClientIdentity hashes each fact and folds it into the running seed, noting it
 * in a readable text alongside; FormatClientUuid then draws the characters from the finished seed.
 * GenerateClientUuid runs this on the real machine and publishes seed and text as metrics. A
 * change to the constants, the order of facts or the order of draws gives existing clients new
 * UUIDs.
 */
#include "util/client_identity.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "base/text.h"
#include "metrics/string_metrics.h"
#include "net/hostname.h"
#include "time/clock.h"

namespace velmora {
namespace {

StringMetric uuid_seed_metric("/client/service/uuid_seed",
                              "The seed used to generate the client UUID");
StringMetric uuid_generation_base_metric(
    "/client/service/uuid_generation_base",
    "Data that was used to generate the deterministic client UUID");

constexpr uint64_t kMurmurMultiplier = 0xc6a4a7935bd1e995ULL;
constexpr int kMurmurShift = 47;
constexpr uint64_t kIdentityHashSeed = 0xc70f6907ULL;

constexpr char kUuidAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr uint32_t kUuidAlphabetSize = 62;
static_assert(sizeof(kUuidAlphabet) == kUuidAlphabetSize + 1);

// One character drawn uniformly from the alphabet: the high half of x * 62
// picks the character; products whose low half falls below 2^32 mod 62 (= 4)
// are drawn again, which removes the bias of the multiplication.
char DrawUuidCharacter(std::mt19937* generator) {
  // For example, x = 1 gives the product 62: high half 0, low half 62, so 'a' is picked. x = 0 and
  // x = 2^31 both leave a low half of 0, which is below 4, and are drawn again.
  constexpr uint32_t kRejectBelow = static_cast<uint32_t>((uint64_t{1} << 32) % kUuidAlphabetSize);
  uint64_t product = static_cast<uint64_t>((*generator)()) * kUuidAlphabetSize;
  while (static_cast<uint32_t>(product) < kRejectBelow) {
    product = static_cast<uint64_t>((*generator)()) * kUuidAlphabetSize;
  }
  return kUuidAlphabet[product >> 32];
}

void MixTextIntoSeed(const std::string& text, uint64_t* seed) {
  MixIntoSeed(HashIdentityFact(text), seed);
}

}  // namespace

uint64_t MurmurHash64A(const void* data, size_t length, uint64_t seed) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  // The length is part of the starting state, so texts that differ only in trailing zero bytes
  // start apart. With length 0 no byte is read.
  uint64_t h = seed ^ (static_cast<uint64_t>(length) * kMurmurMultiplier);
  const size_t whole_words = length / 8;
  for (size_t i = 0; i < whole_words; ++i) {
    // Words are read little-endian whatever the host, so every machine
    // computes the same value.
    uint64_t k = 0;
    for (int b = 7; b >= 0; --b) {
      k = (k << 8) | bytes[i * 8 + b];
    }
    k *= kMurmurMultiplier;
    k ^= k >> kMurmurShift;
    k *= kMurmurMultiplier;
    h ^= k;
    h *= kMurmurMultiplier;
  }
  // For 11 bytes, one whole word is followed by a tail of 3. The tail is also read lowest byte
  // first, but goes into h without the multiply-shift-multiply step of whole words.
  const size_t tail_length = length & 7;
  if (tail_length != 0) {
    const unsigned char* tail = bytes + whole_words * 8;
    uint64_t k = 0;
    for (size_t b = tail_length; b > 0; --b) {
      k = (k << 8) | tail[b - 1];
    }
    h ^= k;
    h *= kMurmurMultiplier;
  }
  // Multiplication carries bits only upwards; these shifts bring the top 17 bits back down into
  // the low ones.
  h ^= h >> kMurmurShift;
  h *= kMurmurMultiplier;
  h ^= h >> kMurmurShift;
  return h;
}

uint64_t HashIdentityFact(const std::string& text) {
  return MurmurHash64A(text.data(), text.size(), kIdentityHashSeed);
}

// The result depends on the order of calls, since each one multiplies what earlier calls left in
// *seed. Arithmetic wraps modulo 2^64. Even k = 0 on a zero seed leaves a mark: the result is
// 0xe6546b64.
void MixIntoSeed(uint64_t k, uint64_t* seed) {
  k *= kMurmurMultiplier;
  k ^= k >> kMurmurShift;
  k *= kMurmurMultiplier;
  *seed ^= k;
  *seed *= kMurmurMultiplier;
  *seed += 0xe6546b64;
}

bool MixFirstFileIntoSeed(const std::vector<std::string>& file_names, std::ostream* seed_text,
                          uint64_t* seed) {
  for (const std::string& name : file_names) {
    std::ifstream file(name, std::ios::binary);
    if (!file.is_open()) {
      continue;
    }
    std::ostringstream content;
    // For an empty file this inserts nothing and sets the failbit of `content`; str() still
    // returns an empty string, which the check below handles.
    content << file.rdbuf();
    const std::string text = TrimWhitespace(content.str());
    if (text.empty()) {
      return false;
    }
    *seed_text << name << ": " << text << "; ";
    // Only the text is hashed, not the file name, so the same machine id gives the same seed
    // whichever file it was read from.
    MixTextIntoSeed(text, seed);
    return true;
  }
  return false;
}

std::string FormatClientUuid(uint64_t seed) {
  std::mt19937 generator(static_cast<uint32_t>(seed));
  static constexpr int kGroupLengths[] = {8, 4, 4, 4, 12};
  std::string uuid;
  uuid.reserve(36);
  for (size_t group = 0; group < std::size(kGroupLengths); ++group) {
    // Each group continues the same generator, and a rejected draw uses up an extra output, so
    // every character depends on all draws before it.
    for (int i = 0; i < kGroupLengths[group]; ++i) {
      uuid += DrawUuidCharacter(&generator);
    }
    if (group + 1 < std::size(kGroupLengths)) {
      uuid += '-';
    }
  }
  return uuid;
}

ClientIdentitySources::ClientIdentitySources()
    : machine_id_files{"/etc/machine-id", "/var/lib/dbus/machine-id"},
      cpuset_files{"/proc/1/cpuset"},
      local_hostname([] { return GetLocalHostname(); }),
      resolve_hostname([](const std::string& name) { return ResolveHostname(name); }),
      in_kubernetes([] { return std::getenv("KUBERNETES_SERVICE_HOST") != nullptr; }),
      now_s([] { return GetClock()->GetSystemCoarseTimeS(); }) {}

ClientIdentity DeriveClientIdentity(const std::string& mount_point,
                                    const ClientIdentitySources& sources) {
  uint64_t seed = 0;
  std::ostringstream seed_text;

  // Both results are stored before they are tested: calling the functions inside the || condition
  // below would skip the cpuset whenever the machine id is missing.
  const bool have_machine_id = MixFirstFileIntoSeed(sources.machine_id_files, &seed_text, &seed);
  const bool have_cpuset = MixFirstFileIntoSeed(sources.cpuset_files, &seed_text, &seed);

  const std::string hostname = sources.local_hostname();
  if (!hostname.empty()) {
    seed_text << "Hostname: " << hostname << "; ";
    MixTextIntoSeed(hostname, &seed);
  }
  if (!mount_point.empty()) {
    seed_text << "Mountpoint: " << mount_point << "; ";
    MixTextIntoSeed(mount_point, &seed);
  }

  // Containers and cloned machines can share every fact above; the host's
  // addresses, or failing those the start time, keep their UUIDs apart.
  if (!have_machine_id || !have_cpuset || hostname.empty() || sources.in_kubernetes()) {
    std::set<std::string> addresses;
    const std::string name_now = sources.local_hostname();
    if (!name_now.empty()) {
      addresses = sources.resolve_hostname(name_now);
    }
    if (!addresses.empty()) {
      seed_text << "ip: "
                << JoinStrings(std::vector<std::string>(addresses.begin(), addresses.end()), ", ")
                << "; ";
      // The set iterates in sorted order, so the order in which the resolver returned the
      // addresses does not affect the seed.
      for (const std::string& address : addresses) {
        MixTextIntoSeed(address, &seed);
      }
    } else {
      // With the time mixed in, the UUID changes from one start to the next. The entry below
      // records the seed after this mix, not the time itself.
      MixIntoSeed(static_cast<uint64_t>(sources.now_s()), &seed);
      seed_text << "time: " << seed << "; ";
    }
  }

  ClientIdentity identity;
  identity.seed = seed;
  identity.seed_text = seed_text.str();
  identity.uuid = FormatClientUuid(seed);
  return identity;
}

std::string GenerateClientUuid(const std::string& mount_point) {
  const ClientIdentity identity = DeriveClientIdentity(mount_point, ClientIdentitySources());
  uuid_seed_metric.Set(std::to_string(identity.seed));
  uuid_generation_base_metric.Set(identity.seed_text);
  return identity.uuid;
}

}  // namespace velmora

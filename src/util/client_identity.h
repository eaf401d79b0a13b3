#pragma once

// The client's deterministic identity: a 36-character client UUID derived
// from facts of the machine (machine id, the init process's cpuset, the host
// name) and the mount point, so that the same client on the same machine and
// mount point keeps its UUID across restarts.  Where those facts may not tell
// machines apart (a fact is missing, or the client runs inside Kubernetes,
// where containers share them) the host's IP addresses, or failing those the
// start time, are mixed in as well.
//
// The UUID's groups (8-4-4-4-12) are drawn from the alphabet a-z, A-Z, 0-9, so
// the text is not hexadecimal.  Every step is computed by hand (hash, seed
// combination, draw) so that the same facts give the same UUID with every
// compiler and standard library.
//
// Thread safety: all functions are reentrant; GenerateClientUuid also sets two
// string metrics, which take their own lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <set>
#include <string>
#include <vector>

namespace velmora {

// MurmurHash64A (the 64-bit variant of MurmurHash2) of `length` bytes.
uint64_t MurmurHash64A(const void* data, size_t length, uint64_t seed);

// The hash of one identity fact: MurmurHash64A of its bytes with the seed
// 0xc70f6907.
uint64_t HashIdentityFact(const std::string& text);

// Mixes the 64-bit value k into *seed (the multiply-shift-multiply step of
// MurmurHash64A followed by its combination step).
void MixIntoSeed(uint64_t k, uint64_t* seed);

// Reads the first of `file_names` that opens; later names are not tried, even
// when that file is empty.  Its text, trimmed of blanks, tabs and newlines,
// is written to `seed_text` as "<file name>: <text>; " and its hash mixed into
// *seed.  False when no file opens or the trimmed text is empty (nothing is
// written or mixed then).
bool MixFirstFileIntoSeed(const std::vector<std::string>& file_names, std::ostream* seed_text,
                          uint64_t* seed);

// The UUID text of a seed: a Mersenne Twister (32-bit MT19937) seeded with the
// seed's low 32 bits draws the 32 characters, so seeds that differ only above
// bit 31 give the same text.
std::string FormatClientUuid(uint64_t seed);

// Where the derivation reads its facts.  The defaults are the real machine;
// tests replace them.
struct ClientIdentitySources {
  ClientIdentitySources();

  std::vector<std::string> machine_id_files;  // "/etc/machine-id", then the D-Bus copy
  std::vector<std::string> cpuset_files;      // "/proc/1/cpuset"
  std::function<std::string()> local_hostname;
  std::function<std::set<std::string>(const std::string&)> resolve_hostname;
  // Whether "KUBERNETES_SERVICE_HOST" is set.
  std::function<bool()> in_kubernetes;
  // Wall-clock seconds since the epoch.
  std::function<int64_t()> now_s;
};

struct ClientIdentity {
  std::string uuid;
  uint64_t seed = 0;
  // One "<label>: <value>; " entry per fact, in the order they were mixed in.
  std::string seed_text;
};

// The derivation itself, without publishing anything.
ClientIdentity DeriveClientIdentity(const std::string& mount_point,
                                    const ClientIdentitySources& sources);

// Derives the identity from the real machine and `mount_point` (may be
// empty), sets "/client/service/uuid_seed" (the seed in decimal) and
// "/client/service/uuid_generation_base" (the seed text), and returns the
// UUID.  Facts that cannot be read are left out; it never fails.
std::string GenerateClientUuid(const std::string& mount_point);

}  // namespace velmora

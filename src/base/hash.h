#pragma once

// velmora::hash<T>: the key hash of the program's hash maps.  For most types
// it is the standard hash (strong types hash as their wrapped value, so an
// integer id hashes to itself); pairs and tuples combine the hashes of their
// elements, so that composite keys need no hash of their own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <tuple>
#include <utility>

namespace velmora {

template <typename T>
struct hash {
  uint64_t operator()(const T& value) const { return static_cast<uint64_t>(std::hash<T>()(value)); }
};

namespace internal {

// Mixes one element hash into the seed (the multiply-shift-multiply step of
// a 64-bit Murmur-style hash).  Element order matters: (1, 2) and (2, 1)
// differ.
constexpr uint64_t HashCombine(uint64_t seed, uint64_t k) {
  constexpr uint64_t kMul = 0xc6a4a7935bd1e995ULL;
  k *= kMul;
  k ^= k >> 47;
  k *= kMul;
  seed ^= k;
  seed *= kMul;
  seed += 0xe6546b64;
  return seed;
}

}  // namespace internal

template <typename A, typename B>
struct hash<std::pair<A, B>> {
  uint64_t operator()(const std::pair<A, B>& value) const {
    uint64_t seed = 0;
    seed = internal::HashCombine(seed, hash<A>()(value.first));
    seed = internal::HashCombine(seed, hash<B>()(value.second));
    return seed;
  }
};

template <typename... Ts>
struct hash<std::tuple<Ts...>> {
  uint64_t operator()(const std::tuple<Ts...>& value) const {
    return std::apply(
        [](const Ts&... elements) {
          uint64_t seed = 0;
          ((seed = internal::HashCombine(seed, hash<Ts>()(elements))), ...);
          return seed;
        },
        value);
  }
};

}  // namespace velmora

#pragma once

// Vocabulary types of the library's interfaces: strong types that keep ids
// and time stamps from mixing with plain integers, and the signed size type.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <type_traits>

namespace velmora {

// A compile-time text usable as a template argument: the name of a strong type.
template <size_t N>
struct TypeName {
  constexpr TypeName(const char (&text)[N]) {  // NOLINT: implicit on purpose
    for (size_t i = 0; i < N; ++i) {
      value[i] = text[i];
    }
  }
  char value[N];
};

// A value of T tagged with a name.  No implicit conversion to or from T, nor
// between strong types of different names.  Prints as Name{value}.
template <typename T, TypeName Name>
class strong_type {
 public:
  using value_type = T;

  constexpr strong_type() : value_() {}
  constexpr explicit strong_type(T value) : value_(value) {}

  constexpr T Get() const { return value_; }

  friend constexpr auto operator<=>(const strong_type&, const strong_type&) = default;

  friend std::ostream& operator<<(std::ostream& out, const strong_type& v) {
    return out << Name.value << '{' << v.value_ << '}';
  }

 private:
  T value_;
};

template <typename>
struct is_strong_type : std::false_type {};
template <typename T, TypeName Name>
struct is_strong_type<strong_type<T, Name>> : std::true_type {};

// Id of a file or directory within a volume; 0 is never a valid id.
using file_id_t = strong_type<int64_t, "file_id_t">;
// Inode number as the FUSE kernel interface sees it, across all volumes.
using global_ino_t = strong_type<uint64_t, "global_ino_t">;
// Points of the monotonic clock.
using steady_ms_t = strong_type<int64_t, "steady_ms_t">;
using steady_ns_t = strong_type<int64_t, "steady_ns_t">;

// Sizes and offsets in program interfaces are signed 64-bit.
using sz_t = int64_t;

// Plain conversions without a range check; callers assert where a value
// could be out of range.
template <typename U>
constexpr sz_t sz_cast(U value) {
  static_assert(std::is_integral_v<U>);
  return static_cast<sz_t>(value);
}

template <typename U>
constexpr size_t size_cast(U value) {
  static_assert(std::is_integral_v<U>);
  return static_cast<size_t>(value);
}

// Between numeric types, and from a number into a strong type.
template <typename To, typename From>
constexpr To numeric_cast(From value) {
  if constexpr (is_strong_type<To>::value) {
    return To(static_cast<typename To::value_type>(value));
  } else {
    return static_cast<To>(value);
  }
}

}  // namespace velmora

template <typename T, velmora::TypeName Name>
struct std::hash<velmora::strong_type<T, Name>> {
  size_t operator()(const velmora::strong_type<T, Name>& v) const noexcept {
    return std::hash<T>()(v.Get());
  }
};

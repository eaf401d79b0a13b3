#include "parco/temp_name.h"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace velmora {
namespace {

std::string MakeRunTag() {
  uint64_t random = 0;
  if (getrandom(&random, sizeof(random), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(random))) {
    // Without the kernel's pool (early boot): the clock still tells two
    // runs of one pid apart.
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    random = static_cast<uint64_t>(now.tv_sec) * 1'000'000'007u + static_cast<uint64_t>(now.tv_nsec);
  }
  char tag[64];
  snprintf(tag, sizeof(tag), ".%ld-%016" PRIx64 "-", static_cast<long>(getpid()), random);
  return tag;
}

}  // namespace

std::string UniqueTempPath(const std::string& destination, std::string_view suffix) {
  static const std::string run_tag = MakeRunTag();
  static std::atomic<uint64_t> next{0};
  const std::string tail =
      run_tag + std::to_string(next.fetch_add(1, std::memory_order_relaxed)) + std::string(suffix);
  const size_t slash = destination.rfind('/');
  const size_t name_begin = slash == std::string::npos ? 0 : slash + 1;
  const size_t name_length = destination.size() - name_begin;
  const size_t room = NAME_MAX > tail.size() ? NAME_MAX - tail.size() : 0;
  if (name_length <= room) {
    return destination + tail;
  }
  // Cut between characters, never inside one: the file system's names are
  // UTF-8 text on the wire, and half a character would not be.
  size_t cut = name_begin + room;
  while (cut > name_begin && (static_cast<unsigned char>(destination[cut]) & 0xc0) == 0x80) {
    --cut;
  }
  return destination.substr(0, cut) + tail;
}

}  // namespace velmora

// Crash dumps read by velmora-dumpinfo: any bytes either are refused as no
// dump or parse to a dump whose completeness and problem agree, whose
// sections come only from a whole dump part, and whose report prints; a cut
// of the same bytes never reads more threads than the whole.

#include <string_view>

#include "fuzz/fuzz_target.h"
#include "util/crash_dump_reader.h"

VELMORA_FUZZ_TARGET(crash_dump) {
  namespace cd = velmora::crash_dump;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto dump = cd::ParseCrashDump(bytes);
  if (!dump) return 0;
  VELMORA_FUZZ_CHECK(crash_dump, dump->complete == dump->problem.empty(), dump->problem);
  VELMORA_FUZZ_CHECK(crash_dump, dump->complete || dump->sections.empty(),
                     "sections of a cut dump");
  VELMORA_FUZZ_CHECK(crash_dump, dump->support.size() <= size, "support beyond the bytes");
  cd::FormatCrashDump(*dump);
  const auto cut = cd::ParseCrashDump(bytes.substr(0, size / 2 + 16));
  if (cut) {
    VELMORA_FUZZ_CHECK(crash_dump, cut->threads.size() <= dump->threads.size(), "a cut read more");
  }
  return 0;
}

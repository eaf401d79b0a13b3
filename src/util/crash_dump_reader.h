#pragma once

// Reads our crash dumps (util/crash_dump_format.h): what velmora-dumpinfo
// prints and the tests check.  The bytes may come from anywhere (a dump cut
// short, a file from another machine): every length is checked against what
// is there, and a dump cut short gives what precedes the cut.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/crash_dump_format.h"

namespace velmora::crash_dump {

struct ThreadDump {
  ThreadInfo info{};
  std::string name;   // info.name up to its first NUL
  std::string stack;  // the bytes from info.stack_start up
};

struct SupportSection {
  std::string name;
  std::string content;    // without the newline before the end marker
  bool complete = false;  // its end marker was found
};

struct MemoryMapping {
  uint64_t start = 0;
  uint64_t end = 0;
  std::string permissions;
  uint64_t offset = 0;
  std::string path;
};

struct ParsedDump {
  uint32_t version = 0;
  bool has_process = false;
  ProcessInfo process{};
  std::string executable;
  std::vector<ThreadDump> threads;
  std::string maps;
  // The end record was found: the dump part is whole.
  bool complete = false;
  // Why reading stopped early; empty for a whole dump.
  std::string problem;
  // What follows the end record, and the sections found in it.
  std::string support;
  std::vector<SupportSection> sections;
};

// Fails only when the bytes are not a dump of a version we read (magic,
// version or header size); a dump cut short or malformed after the header
// gives what was read before, with `problem` saying why it stopped.
std::expected<ParsedDump, std::string> ParseCrashDump(std::string_view bytes);

// The sections of a support part, in file order.
std::vector<SupportSection> ParseSupportSections(std::string_view support);

// The lines of a maps text that parse; others are skipped.
std::vector<MemoryMapping> ParseMaps(std::string_view maps);
// The mapping holding the address, or null.
const MemoryMapping* FindMapping(const std::vector<MemoryMapping>& mappings, uint64_t address);

// The report velmora-dumpinfo prints: the process, the signal, every thread
// with its registers and stack range, the maps' size and the sections.
std::string FormatCrashDump(const ParsedDump& dump);

}  // namespace velmora::crash_dump

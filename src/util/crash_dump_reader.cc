/*
 * Turns the bytes of a crash dump into a ParsedDump, and that into a text report. ParseCrashDump
 * checks the file header, then walks the records in order, copying what it keeps so that the
 * result outlives the input. What follows the end record goes to ParseSupportSections, a
 * line-by-line scanner. FormatCrashDump parses the maps text itself and uses FindMapping to place
 * each thread's rip. The small helpers cut what they consumed off the caller's view, so calls must
 * follow the order of the fields.
 */
#include "util/crash_dump_reader.h"

#include <string.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

namespace velmora::crash_dump {
namespace {

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%" PRIx64, value);
  return text;
}

std::string SignalText(int32_t signal) {
  if (signal == 0) return "none (on-demand dump)";
  const char* abbreviation = sigabbrev_np(signal);
  std::string text = std::to_string(signal);
  if (abbreviation != nullptr) text += std::string(" (SIG") + abbreviation + ")";
  return text;
}

std::string TimeText(int64_t seconds, int64_t nanoseconds) {
  const time_t when = static_cast<time_t>(seconds);
  tm parts{};
  if (gmtime_r(&when, &parts) == nullptr) return std::to_string(seconds) + " s";
  char text[64];
  const size_t size = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &parts);
  char fraction[16];
  // The remainder keeps the fraction short enough for the buffer, whatever the file says; 5
  // becomes .000000005.
  std::snprintf(fraction, sizeof(fraction), ".%09" PRId64, nanoseconds % 1'000'000'000);
  return std::string(text, size) + fraction + " UTC";
}

std::string_view NextLine(std::string_view* text) {
  const size_t newline = text->find('\n');
  std::string_view line = text->substr(0, newline);
  // A last line without a newline takes all that is left, so a loop until the text is empty ends.
  text->remove_prefix(newline == std::string_view::npos ? text->size() : newline + 1);
  return line;
}

bool ParseHexField(std::string_view* text, uint64_t* value) {
  size_t used = 0;
  uint64_t result = 0;
  // Sixteen digits fill the 64 bits, so the shift never drops one. After a start address, a
  // seventeenth is what ParseMaps finds instead of the '-', and it skips the line.
  for (int digit;
       used < text->size() && used < 16 && (digit = LowercaseHexDigit((*text)[used])) >= 0;
       ++used) {
    result = result << 4 | static_cast<uint64_t>(digit);
  }
  if (used == 0) return false;
  text->remove_prefix(used);
  *value = result;
  return true;
}

std::string_view NextField(std::string_view* text) {
  while (!text->empty() && text->front() == ' ') text->remove_prefix(1);
  // The blank after the field stays in the text for the next call to skip; at the end of the text
  // the field is empty.
  const size_t blank = text->find(' ');
  std::string_view field = text->substr(0, blank);
  text->remove_prefix(field.size());
  return field;
}

}  // namespace

std::expected<ParsedDump, std::string> ParseCrashDump(std::string_view bytes) {
  FileHeader header{};
  if (bytes.size() < sizeof(header)) return std::unexpected("too short for a crash dump");
  std::memcpy(&header, bytes.data(), sizeof(header));
  if (std::memcmp(header.magic, kMagic, sizeof(kMagic)) != 0) {
    return std::unexpected("not a crash dump (no magic)");
  }
  // A changed header size is refused with the same message, so the version named there can be the
  // known one.
  if (header.version != kFormatVersion || header.header_size != sizeof(header)) {
    return std::unexpected("crash dump version " + std::to_string(header.version) +
                           " is not known (this reader knows " + std::to_string(kFormatVersion) +
                           ")");
  }
  ParsedDump dump;
  dump.version = header.version;
  std::string_view rest = bytes.substr(sizeof(header));
  while (!dump.complete) {
    if (rest.empty()) {
      dump.problem = "the dump ends without its end record";
      break;
    }
    RecordHeader record{};
    if (rest.size() < sizeof(record)) {
      dump.problem = "the dump ends inside a record header";
      break;
    }
    std::memcpy(&record, rest.data(), sizeof(record));
    rest.remove_prefix(sizeof(record));
    // Compared with what is left rather than added to a position, so that a length near 2^64
    // cannot wrap around.
    if (record.length > rest.size()) {
      dump.problem = "the dump ends inside a record of type " + std::to_string(record.type);
      break;
    }
    const std::string_view payload = rest.substr(0, record.length);
    rest.remove_prefix(record.length);
    switch (record.type) {
      case kProcessRecord:
        // A second process record counts as malformed too, and the first one's data stays. Payload
        // bytes past the struct are the executable's path.
        if (payload.size() < sizeof(ProcessInfo) || dump.has_process) {
          dump.problem = "a malformed process record";
          break;
        }
        std::memcpy(&dump.process, payload.data(), sizeof(ProcessInfo));
        // FormatCrashDump loops over build_id up to this size, so a larger count from the file
        // would take it past the array.
        dump.process.build_id_size =
            std::min<uint32_t>(dump.process.build_id_size, kMaxBuildIdBytes);
        dump.executable = std::string(payload.substr(sizeof(ProcessInfo)));
        dump.has_process = true;
        break;
      case kThreadRecord: {
        // Checked before the entry is added, so a short record leaves no half-filled thread
        // behind.
        if (payload.size() < sizeof(ThreadInfo)) {
          dump.problem = "a malformed thread record";
          break;
        }
        ThreadDump& thread = dump.threads.emplace_back();
        std::memcpy(&thread.info, payload.data(), sizeof(ThreadInfo));
        thread.name =
            std::string(thread.info.name, strnlen(thread.info.name, sizeof(thread.info.name)));
        thread.stack = std::string(payload.substr(sizeof(ThreadInfo)));
        break;
      }
      case kMapsRecord:
        // A piece may end in the middle of a line, so the text is parsed only once joined.
        dump.maps.append(payload);
        break;
      case kEndRecord:
        dump.complete = true;
        break;
      default:
        break;  // a later version's record
    }
    // The breaks above leave just the switch; this one ends the loop after a malformed record.
    if (!dump.problem.empty()) break;
  }
  // Without the end record nothing can be told to be support text, so support and sections stay
  // empty.
  if (dump.complete) {
    dump.support = std::string(rest);
    dump.sections = ParseSupportSections(dump.support);
  }
  return dump;
}

std::vector<SupportSection> ParseSupportSections(std::string_view support) {
  std::vector<SupportSection> sections;
  const std::string_view prefix = kSectionBeginPrefix;
  const std::string_view suffix = kSectionBeginSuffix;
  // Points into the vector, which may move its elements when it grows; it stays valid because a
  // section is added only while this is null.
  SupportSection* open = nullptr;
  std::string_view rest = support;
  while (!rest.empty()) {
    const std::string_view line = NextLine(&rest);
    if (open != nullptr) {
      if (line == kSectionEndMarker) {
        // Takes off one newline, the framing's: content that ends with a newline of its own keeps
        // that one.
        if (!open->content.empty() && open->content.back() == '\n') open->content.pop_back();
        open->complete = true;
        open = nullptr;
      } else {
        open->content.append(line);
        open->content.push_back('\n');
      }
      continue;
    }
    // The length check keeps prefix and suffix from overlapping, which would make the subtraction
    // below wrap around.
    if (line.size() >= prefix.size() + suffix.size() && line.starts_with(prefix) &&
        line.ends_with(suffix)) {
      open = &sections.emplace_back();
      open->name =
          std::string(line.substr(prefix.size(), line.size() - prefix.size() - suffix.size()));
    }
  }
  if (open != nullptr && !open->content.empty() && open->content.back() == '\n') {
    open->content.pop_back();
  }
  return sections;
}

std::vector<MemoryMapping> ParseMaps(std::string_view maps) {
  std::vector<MemoryMapping> mappings;
  while (!maps.empty()) {
    std::string_view line = NextLine(&maps);
    MemoryMapping mapping;
    if (!ParseHexField(&line, &mapping.start) || line.empty() || line.front() != '-') continue;
    line.remove_prefix(1);
    if (!ParseHexField(&line, &mapping.end)) continue;
    mapping.permissions = std::string(NextField(&line));
    std::string_view offset = NextField(&line);
    if (!ParseHexField(&offset, &mapping.offset)) continue;
    NextField(&line);  // device
    NextField(&line);  // inode
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    // A path may hold blanks, so it is the whole rest of the line rather than a field; it is empty
    // when the line names none.
    mapping.path = std::string(line);
    mappings.push_back(std::move(mapping));
  }
  return mappings;
}

const MemoryMapping* FindMapping(const std::vector<MemoryMapping>& mappings, uint64_t address) {
  for (const MemoryMapping& mapping : mappings) {
    // The end is the first address past the mapping, so where two adjoin, the boundary belongs to
    // the upper one.
    if (address >= mapping.start && address < mapping.end) return &mapping;
  }
  return nullptr;
}

std::string FormatCrashDump(const ParsedDump& dump) {
  std::ostringstream out;
  out << "Crash dump version " << dump.version << (dump.complete ? "" : " (incomplete)") << "\n";
  if (!dump.problem.empty()) out << "Problem: " << dump.problem << "\n";
  // Also done for an incomplete dump: if no maps were read, the list is empty and rip is printed
  // without a place.
  const std::vector<MemoryMapping> mappings = ParseMaps(dump.maps);
  if (dump.has_process) {
    const ProcessInfo& process = dump.process;
    out << "Process " << process.pid << ", executable " << dump.executable << "\n";
    out << "Build id ";
    if (process.build_id_size == 0) out << "none";
    for (uint32_t i = 0; i < process.build_id_size; ++i) {
      char digits[3];
      std::snprintf(digits, sizeof(digits), "%02x", process.build_id[i]);
      out << digits;
    }
    out << "\n";
    out << "Signal " << SignalText(process.signal) << ", code " << process.signal_code
        << ", fault address " << Hex(process.fault_address);
    if (process.sender_pid != 0) {
      out << ", sent by pid " << process.sender_pid << " uid " << process.sender_uid;
    }
    out << "\n";
    out << "Time " << TimeText(process.time_s, process.time_ns) << "\n";
    out << "Dumping thread " << process.dumping_tid << "\n";
  }
  out << "Threads: " << dump.threads.size() << "\n";
  for (const ThreadDump& thread : dump.threads) {
    out << "Thread " << thread.info.tid << " \"" << thread.name << "\"";
    if ((thread.info.flags & kDumpingThread) != 0) out << " (dumping thread)";
    out << "\n";
    if ((thread.info.flags & kHasRegisters) == 0) {
      out << "  no registers (not stopped)\n";
      continue;
    }
    const uint64_t rip = thread.info.registers[kRipIndex];
    out << "  rip " << Hex(rip);
    if (const MemoryMapping* mapping = FindMapping(mappings, rip)) {
      // Gives the offset in the mapped file, not in the mapping: 0x401010 in a mapping at 0x400000
      // with offset 0x1000 gives 0x2010.
      out << " in " << (mapping->path.empty() ? "[anonymous]" : mapping->path) << "+"
          << Hex(rip - mapping->start + mapping->offset);
    }
    out << "\n";
    for (size_t i = 0; i < kRegisterCount; ++i) {
      out << (i % 4 == 0 ? "  " : " ") << kRegisterNames[i] << "=" << Hex(thread.info.registers[i])
          << (i % 4 == 3 || i + 1 == kRegisterCount ? "\n" : "");
    }
    if ((thread.info.flags & kHasFpRegisters) != 0) {
      uint32_t mxcsr = 0;
      // The FXSAVE layout keeps MXCSR at byte 24.
      std::memcpy(&mxcsr, thread.info.fp_registers + 24, sizeof(mxcsr));
      out << "  mxcsr=" << Hex(mxcsr) << "\n";
    }
    out << "  stack " << Hex(thread.info.stack_start) << "-"
        << Hex(thread.info.stack_start + thread.stack.size()) << " (" << thread.stack.size()
        << " bytes)\n";
  }
  out << "Memory maps: " << mappings.size() << " mappings\n";
  out << "Support sections: " << dump.sections.size() << "\n";
  for (const SupportSection& section : dump.sections) {
    out << "  " << section.name << " (" << section.content.size() << " bytes"
        << (section.complete ? "" : ", cut short") << ")\n";
  }
  return out.str();
}

}  // namespace velmora::crash_dump

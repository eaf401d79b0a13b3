// velmora-dumpinfo: prints what a crash dump holds.
//
//   velmora-dumpinfo DUMP              the process, signal, threads with their
//                                      registers and stacks, and the sections
//   velmora-dumpinfo --maps DUMP       the memory maps at the time of the dump
//   velmora-dumpinfo --section NAME DUMP   one support section's content

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "util/crash_dump_reader.h"

namespace {

constexpr char kUsage[] =
    "usage: velmora-dumpinfo [--maps | --section NAME] DUMP\n"
    "Prints what a crash dump of mount.velmora holds: the process, the signal,\n"
    "every thread with its registers and stack, and the support sections.\n"
    "  --maps          print the memory maps at the time of the dump\n"
    "  --section NAME  print the content of one support section\n";

// Callers return this value from main, so a wrong command line exits with 2, apart from the 1 of a
// dump that cannot be opened, parsed or fully read.
int Usage() {
  std::cerr << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  namespace cd = velmora::crash_dump;
  std::string section;
  bool maps = false;
  int next = 1;
  // Help counts only as the first argument. It goes to stdout with exit code 0, while a usage
  // error prints the same text to stderr.
  if (next < argc && (std::string(argv[next]) == "--help" || std::string(argv[next]) == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  if (next < argc && std::string(argv[next]) == "--maps") {
    maps = true;
    ++next;
  } else if (next < argc && std::string(argv[next]) == "--section") {
    // NAME must follow. With `--section regs DUMP`, argc is 4 and next moves from 1 to 3, the
    // index of DUMP.
    if (next + 1 >= argc) return Usage();
    section = argv[next + 1];
    next += 2;
  }
  // Exactly one argument must be left. `--section DUMP` alone takes DUMP as the name, leaves next
  // at 3 with argc 3, and ends here.
  if (next + 1 != argc) return Usage();
  const std::string path = argv[next];
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::cerr << "velmora-dumpinfo: cannot open " << path << "\n";
    return 1;
  }
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto dump = cd::ParseCrashDump(bytes);
  if (!dump) {
    std::cerr << "velmora-dumpinfo: " << path << ": " << dump.error() << "\n";
    return 1;
  }
  if (maps) {
    std::cout << dump->maps;
    return 0;
  }
  if (!section.empty()) {
    for (const cd::SupportSection& found : dump->sections) {
      if (found.name == section) {
        std::cout << found.content << "\n";
        return 0;
      }
    }
    std::cerr << "velmora-dumpinfo: " << path << " has no section " << section << "\n";
    return 1;
  }
  std::cout << cd::FormatCrashDump(*dump);
  // An incomplete dump is still printed as far as it was read; scripts learn of it from exit code
  // 1.
  return dump->complete ? 0 : 1;
}

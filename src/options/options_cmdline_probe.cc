// A test program: parses its command line as the mount program does and
// writes what the kernel then shows as its command line (/proc/self/cmdline,
// the arguments separated by zero bytes) to standard output.

#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "options/options.h"

int main(int argc, char** argv) {
  velmora::Options options(8LL << 30);
  try {
    options.ParseCommandLine(argc, argv, /*read_default_config=*/false);
  } catch (const std::exception&) {
    // Hidden all the same; the test looks at the command line only.
  }
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  const std::string shown{std::istreambuf_iterator<char>(cmdline), std::istreambuf_iterator<char>()};
  std::cout << shown;
  return 0;
}

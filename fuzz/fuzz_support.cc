#include "fuzz/fuzz_target.h"

#include "util/logging.h"

namespace velmora::fuzz {

void InitFuzzEnvironment() {
  // Error entries of refused inputs would otherwise fill the output and the
  // journal at every input.
  Logging::Get()->InitIfUninitialized(kLogLevel_CRITICAL);
}

std::vector<std::string> SplitInput(const std::string& input, char separator,
                                    size_t max_pieces) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (pieces.size() + 1 < max_pieces) {
    const size_t end = input.find(separator, start);
    if (end == std::string::npos) {
      break;
    }
    pieces.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  pieces.push_back(input.substr(start));
  return pieces;
}

}  // namespace velmora::fuzz

#ifdef VELMORA_LIBFUZZER
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  velmora::fuzz::InitFuzzEnvironment();
  return 0;
}
#endif

/*
 * Builds a thread name that fits the kernel's limit and gives it to the calling thread.
 */
#include "threads/system.h"

#include <pthread.h>

#include "util/logging.h"

namespace velmora {

int32_t MaybeSetThreadName(const std::string& prefix, const std::string& name,
                           const std::string& suffix) {
  const size_t prefix_suffix_len = prefix.size() + suffix.size();
  // Checked first: the unsigned subtraction below would wrap around for longer affixes.
  CHECK(prefix_suffix_len < kMaxThreadNameLen);
  std::string thread_name = prefix;
  // With "V-tp-" and "12" the name keeps 15 - 7 = 8 bytes.
  thread_name += name.substr(0, kMaxThreadNameLen - prefix_suffix_len);
  thread_name += suffix;
  return pthread_setname_np(pthread_self(), thread_name.c_str());
}

int32_t MaybeSetThreadName(const std::string& name) { return MaybeSetThreadName("", name, ""); }

}  // namespace velmora

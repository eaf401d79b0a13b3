#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora {

// The longest thread name the kernel keeps, in bytes.
constexpr size_t kMaxThreadNameLen = 15;

// Names the calling thread prefix + name + suffix, shortening only the name
// to fit kMaxThreadNameLen.  Returns pthread_setname_np's result.  A prefix
// and suffix that leave no room for the name are fatal.
int32_t MaybeSetThreadName(const std::string& prefix, const std::string& name,
                           const std::string& suffix);
int32_t MaybeSetThreadName(const std::string& name);

}  // namespace velmora

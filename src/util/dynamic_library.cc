#include "util/dynamic_library.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace velmora {

DynamicLibrary::DynamicLibrary(const char* name) : handle_(dlopen(name, RTLD_LAZY)) {
  if (handle_ == nullptr) {
    // The loader's text would repeat the name with the search details; the
    // callers' messages give the name alone.
    throw std::runtime_error(std::string("Failed to load library ") +
                             (name != nullptr ? name : "of the program"));
  }
}

DynamicLibrary::~DynamicLibrary() { dlclose(handle_); }

void* DynamicLibrary::Resolve(const char* symbol) {
  // A pending text from an earlier failure would otherwise be reported for
  // this lookup.
  dlerror();
  void* address = dlsym(handle_, symbol);
  if (address == nullptr) {
    const char* error = dlerror();
    throw std::runtime_error(std::string("Failed to resolve function ") + symbol + ": " +
                             (error != nullptr ? error : ""));
  }
  return address;
}

}  // namespace velmora

#include "util/dynamic_library.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace velmora {
namespace {

// Whether a file whose name contains `name` is mapped into this process.
bool LibraryIsMapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(name) != std::string::npos) return true;
  }
  return false;
}

// libnuma is the library process placement opens; the test binary does not
// link it, so its mapping shows whether the handle is open.
constexpr const char* kNumaLibrary = "libnuma.so.1";

TEST(DynamicLibraryTest, ResolvesEntryPointsAndUnloadsWhenDestroyed) {
  ASSERT_FALSE(LibraryIsMapped("libnuma.so"));
  {
    DynamicLibrary library(kNumaLibrary);
    EXPECT_TRUE(LibraryIsMapped("libnuma.so"));
    auto configured_nodes =
        reinterpret_cast<int (*)()>(library.Resolve("numa_num_configured_nodes"));
    EXPECT_GE(configured_nodes(), 1);
  }
  EXPECT_FALSE(LibraryIsMapped("libnuma.so"));
}

TEST(DynamicLibraryTest, FailuresNameTheLibraryOrSymbol) {
  try {
    DynamicLibrary missing("libvelmora-no-such-library.so.7");
    ADD_FAILURE() << "opened a library that does not exist";
  } catch (const std::runtime_error& error) {
    // The loader's own explanation is left out of the load failure.
    EXPECT_STREQ(error.what(), "Failed to load library libvelmora-no-such-library.so.7");
  }

  DynamicLibrary library(kNumaLibrary);
  // A failed lookup leaves the loader's text pending; the next one must not
  // report it.
  EXPECT_THROW(library.Resolve("no_such_symbol_a"), std::runtime_error);
  EXPECT_NE(library.Resolve("numa_available"), nullptr);
  try {
    library.Resolve("no_such_symbol_b");
    ADD_FAILURE() << "resolved a symbol that does not exist";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), ::testing::StartsWith("Failed to resolve function no_such_symbol_b: "));
    EXPECT_THAT(error.what(), ::testing::HasSubstr("undefined symbol: no_such_symbol_b"));
    EXPECT_THAT(error.what(), ::testing::Not(::testing::HasSubstr("no_such_symbol_a")));
  }
}

TEST(DynamicLibraryTest, TheProgramItselfResolvesWhatItWasStartedWith) {
  DynamicLibrary program(nullptr);
  auto get_pid = reinterpret_cast<pid_t (*)()>(program.Resolve("getpid"));
  EXPECT_EQ(get_pid(), getpid());
  EXPECT_THROW(program.Resolve("no_such_symbol_c"), std::runtime_error);
}

}  // namespace
}  // namespace velmora

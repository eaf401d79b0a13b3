// Library mode in a build without the C file-access interface: Run refuses
// it at the start, so no task of library mode ever runs.

#include <cstdio>
#include <cstdlib>

#include "parco/parco.h"
#include "parco/parco_entry.h"
#include "util/logging.h"

namespace velmora {
namespace {

[[noreturn]] void NoLibraryMode() {
  CHECK(false) << "library mode is not available in this build";
  abort();
}

}  // namespace

int Parco::StartLibrary() {
  fputs("Cannot create Velmora adapter: library mode is not available in this build\n", stderr);
  return 2;
}

void Parco::StopLibrary() {}

int Parco::AccessLib(const std::string&, int) { NoLibraryMode(); }
int Parco::GetattrLib(const std::string&, struct stat*) { NoLibraryMode(); }
bool Parco::ProcessDirectoryLib(const Entry&, ChangeFlags*) { NoLibraryMode(); }
bool Parco::ProcessFurtherLinkLib(const Entry&, const std::string&, ChangeFlags*) {
  NoLibraryMode();
}
bool Parco::ProcessSymlinkLib(const Entry&, ChangeFlags*) { NoLibraryMode(); }
bool Parco::ProcessRegularFileLib(const Entry&, ChangeFlags*) { NoLibraryMode(); }
void Parco::ApplyDirectoryAttributesAgainLib(const std::string&, const std::string&) {
  NoLibraryMode();
}

}  // namespace velmora

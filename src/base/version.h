#pragma once

#include <string>

namespace velmora {

// Version texts, fixed by the build.  A development build's full version is
// "trunk version <commit>"; a release build's is "<release> (<commit>)".
const std::string& GetFullVersion();
// The short version every log line carries ("0.1").
const std::string& GetShortVersion();
const std::string& GetReleaseVersion();
// False for development builds (full version starting "trunk version ").
bool IsReleaseBuild();

}  // namespace velmora

#pragma once

// Names of the temporary entries a run makes beside a destination (the
// copies written before their rename, the further links made before
// theirs): "<destination>.<pid>-<run tag>-<n><suffix>", where the run tag is
// random and drawn once per process and n counts the names handed out.  So
// two runs onto one destination, and two tasks of one run onto one
// destination path, never share a name, and a name left behind by a run
// that crashed is never met again.  The last component is cut where the
// name would exceed NAME_MAX, so a long destination name still has a
// temporary one.  Callers create at the name exclusively and ask for the
// next one on EEXIST: a name that exists belongs to someone else.
//
// Safe from any thread.

#include <string>
#include <string_view>

namespace velmora {

// How often a caller asks for another name after EEXIST before it gives up
// and reports the failure.
inline constexpr int kTempNameAttempts = 8;

std::string UniqueTempPath(const std::string& destination, std::string_view suffix);

}  // namespace velmora

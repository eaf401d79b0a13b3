#pragma once

// The names of a file's extended attributes, through either mode's list
// call (llistxattr, velmora_listxattr): both copy modes read them the same
// way.

#include <sys/types.h>

#include <functional>
#include <string>
#include <unordered_set>

namespace velmora {

// llistxattr's form: the size needed with a null list, else the bytes
// stored; -1 and errno on failure.
using ListXattrCall = std::function<ssize_t(const char* path, char* list, size_t size)>;

// Asks `list` for the size, then for the list; a list that grew in between
// (ERANGE) is asked for again, up to five times.  Fills `names` (empty
// names are skipped) and answers 0, or the errno of the failure.
int ListXattrNames(const std::string& path, const ListXattrCall& list,
                   std::unordered_set<std::string>* names);

}  // namespace velmora

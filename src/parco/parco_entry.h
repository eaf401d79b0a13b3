#pragma once

// One entry as a task sees it: its paths and both attribute sets.  Private
// to the engine's files.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "parco/parco.h"

namespace velmora {

struct Parco::Entry {
  std::filesystem::path root;
  std::string src;
  std::string dst;
  struct stat src_attributes {};
  struct stat dst_attributes {};
  bool dst_exists = false;
};

}  // namespace velmora

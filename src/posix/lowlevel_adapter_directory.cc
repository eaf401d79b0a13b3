#include <cerrno>

#include "posix/lowlevel_adapter.h"

namespace velmora {

int LowlevelAdapter::mknod(const std::string&, uint64_t, const char*, mode_t, uint64_t, struct stat*,
                           int*, int*) {
  return -ENOSYS;
}

int LowlevelAdapter::opendir(const std::string&, uint64_t, DirectoryHandle**) { return -ENOSYS; }

int LowlevelAdapter::readdir(const std::string&, uint64_t, int64_t, DirectoryHandle*,
                             const DirectoryFillHelper&, bool* readdir_completed) {
  *readdir_completed = true;
  return -ENOSYS;
}

int LowlevelAdapter::releasedir(DirectoryHandle** dir_handle) {
  delete *dir_handle;
  *dir_handle = nullptr;
  return 0;
}

void LowlevelAdapter::ListMultiVolumeRoot(const std::string&, std::vector<pbrpc::DirectoryEntry>* entries,
                                          int64_t* validity_ms, std::map<std::string, std::string>*) {
  entries->clear();
  *validity_ms = 0;
}

void LowlevelAdapter::PopulateMultiVolumeList(const std::string&, const dir::VolumeNameMapping&,
                                              std::vector<pbrpc::DirectoryEntry>*,
                                              std::map<std::string, std::string>*) {}

}  // namespace velmora

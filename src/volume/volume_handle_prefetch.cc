// The volume's filename prefetch engine: built, reconfigured and removed by
// the volume configuration, fed by the open paths.

#include <boost/regex.hpp>

#include <memory>
#include <string>

#include "registry/VOLUMECONFIGURATION.pb.h"
#include "util/logging.h"
#include "volume/filename_prefetch_engine.h"
#include "volume/volume_handle.h"
#include "volume/volume_handle_definitions.h"

namespace velmora {

namespace {

// Clients and the proxies that serve users (dir::ServiceOrDeviceType
// CLIENT, NFS_PROXY, S3_PROXY).
bool ServiceTypeUsesPrefetch(int32_t type) { return type == 20 || type == 22 || type == 24; }

}  // namespace

void VolumeHandle::ApplyPrefetchConfiguration(const pbrpc::VolumeConfiguration& configuration) {
  const bool wanted = configuration.has_prefetch_configuration() &&
                      configuration.prefetch_configuration().has_file_name_regex() &&
                      configuration.prefetch_configuration().has_regex_match_index() &&
                      !configuration.prefetch_configuration().file_name_regex().empty();
  if (!wanted) {
    filename_prefetch_.store(nullptr);
    return;
  }
  if (!ServiceTypeUsesPrefetch(service_type_.load())) return;
  const pbrpc::VolumePrefetchConfiguration& prefetch = configuration.prefetch_configuration();
  try {
    if (const std::shared_ptr<FilenamePrefetchEngine> engine = filename_prefetch_.load()) {
      engine->UpdateConfiguration(prefetch);
    } else if (!volume_handle_definitions::disable_file_pre_open.Get()) {
      filename_prefetch_.store(std::make_shared<FilenamePrefetchEngine>(prefetch));
    }
  } catch (const boost::regex_error&) {
    LOG(WARNING) << "File prefetching disabled because of an invalid "
                 << "regular expression in the volume configuration ('" << prefetch.file_name_regex()
                 << "')";
    filename_prefetch_.store(nullptr);
  }
}

void VolumeHandle::RecordOpenForPrefetch(file_id_t parent_id, const std::string& file_name,
                                         const PrefetchCallback& prefetch_callback) {
  const std::shared_ptr<FilenamePrefetchEngine> engine = filename_prefetch_.load();
  // The open paths give a parent whenever an engine exists; an open
  // without one is not part of a sequence.
  if (engine == nullptr || parent_id.Get() == 0) return;
  engine->RecordFileOpen(parent_id, file_name, false, prefetch_callback);
}

void VolumeHandle::ReportPrefetchDone(file_id_t parent_id, const std::string& file_name) {
  if (const std::shared_ptr<FilenamePrefetchEngine> engine = filename_prefetch_.load()) {
    engine->RecordFileOpen(parent_id, file_name, true, nullptr);
  }
}

}  // namespace velmora

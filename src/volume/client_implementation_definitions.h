#pragma once

// The tunables, feature flag and metrics of the client object, defined once
// in client_implementation_definitions.cc in the order the program creates
// them.  The client object fills the text metrics; they stay empty until it
// does.  "volume_rpc_priority" (the volume list's) and
// "/client/volume_list/stat_volume_calls" (the inode operations') are shared
// with their first users and defined there.

#include <array>
#include <cstdint>
#include <string>

#include "base/feature_flag.h"
#include "base/global_constant.h"
#include "metrics/counter_metrics.h"
#include "metrics/string_metrics.h"

namespace velmora::client_definitions {

extern StringMetric mount_user;
extern StringMetric registry;
extern StringMetric mount_point;
extern StringMetric mounted_volume_uuid;
extern StringMetric hostname;
extern StringMetric version;
extern GaugeMetric global_starttime_millis;
extern StringMetric kernel_version;
extern StringMetric os_name;
extern StringMetric package_os_name;
extern StringMetric service_type;
extern StringMetric service_uuid;
extern StringMetric cluster_uuid;
extern CounterMetric name_conflict;
extern GlobalConstant<std::string> ignore_for_file_prefetch;
extern FeatureFlag hierarchical_volumes;
extern GlobalConstant<bool> close_unused_volumes;
extern GlobalConstant<int32_t> mount_statfs_ttl_s;

// The service types whose client object pushes metrics with its own UUID,
// and those that register with the registry as a service (dir::
// ServiceOrDeviceType: CLIENT, NFS_PROXY).
inline constexpr std::array<int32_t, 2> kMetricPushServiceTypes = {20, 22};
inline constexpr std::array<int32_t, 2> kRegisteringServiceTypes = {20, 22};

}  // namespace velmora::client_definitions

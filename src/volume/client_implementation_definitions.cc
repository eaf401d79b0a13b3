/*
 * Defines the metrics, the feature flag and the tunables behind the header's extern declarations,
 * so that a process has one instance of each. Client objects of the same process therefore work on
 * the same values. Objects of one source file are constructed in the order written, so moving a
 * line changes the order of creation.
 */
#include "volume/client_implementation_definitions.h"

namespace velmora::client_definitions {

StringMetric mount_user("/client/mount_user", "User who mounted the client");
StringMetric registry("/client/registry", "Registry configured at mount time. Acts as fallback.");
StringMetric mount_point("/client/mount_point", "Client mountpoint");
StringMetric mounted_volume_uuid("/client/mounted_volume_uuid", "Client mounted volume");
StringMetric hostname("/client/hostname", "Host on which the client is running on");
StringMetric version("/client/version", "Version of the client");
GaugeMetric global_starttime_millis("/metrics/global_starttime_millis",
                                    "The global start time timestamp in milliseconds");
StringMetric kernel_version("/client/kernel_version", "Kernel version");
StringMetric os_name("/client/os_name", "Client's operating system descriptive name");
StringMetric package_os_name("/client/package/os_name",
                             "Operating system name for which the package was built");
StringMetric service_type("/client/service/type", "Type of service");
StringMetric service_uuid("/client/service/uuid", "UUID of service");
StringMetric cluster_uuid("/client/service/cluster_uuid", "Cluster UUID");
CounterMetric name_conflict("/client/volume_list/name_conflict",
                            "Number of name conflicts in volume list");
GlobalConstant<std::string> ignore_for_file_prefetch(
    "ignore_for_file_prefetch", "",
    "Comma separated list of applications that do not trigger file prefetch");
// Off by default: a slash in a volume name is then shown as a dot, and the volume "a/b" is opened
// as "a.b".
FeatureFlag hierarchical_volumes("hierarchical_volumes", false);
GlobalConstant<bool> close_unused_volumes("close_unused_volumes", true, "Close unused volumes");
// Counted in seconds. A value of 0 makes statfs ask the registry again on each call.
GlobalConstant<int32_t> mount_statfs_ttl_s(
    "mount_statfs_ttl_s", 30, "TTL of the list of volumes presented in the multi-volume root");

}  // namespace velmora::client_definitions

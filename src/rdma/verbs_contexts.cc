/*
 * Decides at start-up whether RDMA can run, opens the device contexts and later picks one for each
 * connection. Initialize checks the library, the locked memory limit and the settings before it
 * touches a device, then hands the device list to InitializeFromDevices. That either opens
 * contexts through AddInterface, which also fills the map from local address to context id, or
 * opens a single one by automatic or configured choice. GetContextIdForAddress later only reads
 * that map, which is why it needs no lock. A context's id is its index in verbs_contexts_, so
 * contexts are appended and not removed.
 */
#include "rdma/verbs_contexts.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <utility>

#include "base/global_constant.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "metrics/counter_metrics.h"
#include "net/global_buffer_pool.h"
#include "net/link_layer_address.h"
#include "rdma/hardware_metrics.h"
#include "rdma/mock_ibverbs.h"
#include "util/logging.h"

namespace velmora::rdma {

namespace {

// 8589934592 bytes are 8 GiB (8 * 2^30).
GlobalConstant<uint64_t> memlock_limit_check_bytes("rdma.memlock_limit_check_bytes",
                                                   8589934592ULL,
                                                   "Minimum ulimit memlock amount in bytes");

CounterMetric no_ip_context_map(
    "/rdma/no_ip_context_map",
    "Number of times a local IP address to use for a connection could not be mapped to an ibverbs "
    "context");
CounterMetric successful_ip_context_map(
    "/rdma/successful_ip_context_map",
    "Number of times a local IP address to use for a connection was successfully mapped to an "
    "ibverbs context");

// The first unmapped address of the process is worth a Warning; the rest
// only count.
std::atomic_flag unmapped_address_warned = ATOMIC_FLAG_INIT;

// Turns getrlimit's -1 and errno into one return value, read at once before another call can
// change errno.
int GetProcessMemlockLimit(rlimit* limit) {
  return getrlimit(RLIMIT_MEMLOCK, limit) == 0 ? 0 : errno;
}

}  // namespace

VerbsMachine VerbsMachine::Real() {
  VerbsMachine machine;
  machine.load_verbs = [] { return IbVerbs::Load(); };
  machine.get_memlock_limit = GetProcessMemlockLimit;
  machine.list_interfaces = [] { return GetNetworkInterfaces(); };
  machine.route_to_host = [](const IpAddress& remote, IpAddress* local) {
    GetRouteToHost(remote, local);
  };
  return machine;
}

VerbsContexts::VerbsContexts() : VerbsContexts(VerbsMachine::Real()) {}

VerbsContexts::VerbsContexts(VerbsMachine machine) : machine_(std::move(machine)) {}

// Defined here and not in the header because destroying the HardwareMetrics pointer needs the
// complete type, which the header only declares.
VerbsContexts::~VerbsContexts() = default;

bool VerbsContexts::Initialize(const RdmaConfig& config) {
  CHECK(verbs_contexts_.empty());
  if (!config.enabled()) return false;

  std::unique_ptr<IbVerbs> table = machine_.load_verbs();
  if (table == nullptr) {
    LOG(WARNING) << "Could not load libibverbs.so. Disabling RDMA support.";
    return false;
  }
  // From here on IbVerbs::Get returns this table; the device list and the contexts below depend on
  // it. It stays installed when a later check fails.
  IbVerbs::Set(std::move(table));

  rlimit limit{};
  const int limit_error = machine_.get_memlock_limit(&limit);
  if (limit_error != 0) {
    LOG(WARNING) << "Could not get memlock limit: " << ErrnoToString(limit_error)
                 << ". Disabling RDMA support.";
    return false;
  }
  // Unsigned: an unlimited soft limit passes.
  const uint64_t required = memlock_limit_check_bytes.Get();
  // The comparison is strict: a soft limit of exactly 8589934592 passes, 8589934591 does not.
  if (static_cast<uint64_t>(limit.rlim_cur) < required) {
    LOG(WARNING) << "Locked memory limit too low for RDMA, disabling functionality. "
                 << "We assume needing at least " << FormatByteSize(required, 2)
                 << " for lockable memory (memlock). Current settings are "
                 << static_cast<uint64_t>(limit.rlim_cur) << ", maximum "
                 << static_cast<uint64_t>(limit.rlim_max)
                 << ". Use ulimit -l 10000000 to increase it.";
    return false;
  }

  // Queue pairs draw their flow labels and packet sequence numbers from it.
  LockedSrand48(static_cast<long>(static_cast<int64_t>(time(nullptr)) * getpid()));

  // Verbs ports count from 1, so 0 is refused like the other values below 1, except the one that
  // stands for unspecified.
  if (!(config.port() > 0 || config.port() == RdmaConfig::PORT_UNSPECIFIED)) {
    LOG(WARNING) << "Invalid InfiniBand port " << config.port()
                 << ". Must be 1 or greater, or -1 for default. "
                 << "Disabling RDMA support.";
    return false;
  }
  // GID indexes count from 0, so here 0 is a real choice and only -1 means default.
  if (config.gid_index() < -1) {
    LOG(WARNING) << "Invalid InfiniBand GID index " << config.gid_index()
                 << ". Must be 0 or greater, or -1 for default."
                 << "Disabling RDMA support.";
    return false;
  }
  // Has to be set before a context is opened: the contexts keep a pointer to this member, not a
  // copy of their own.
  flow_label_config_ = config.flow_label();

  ibv_device** device_list = IbVerbs::Get()->ibv_get_device_list(nullptr);
  // An empty list means the same as none: a machine whose kernel knows
  // RDMA but has no device.
  if (device_list == nullptr || device_list[0] == nullptr) {
    // An empty list is still an allocation and has to be freed; the guard below is not yet in
    // place.
    if (device_list != nullptr) IbVerbs::Get()->ibv_free_device_list(device_list);
    LOG(WARNING) << "Did not find a RoCE/Infiniband/Omnipath device. Disabling "
                 << "RDMA support.";
    return false;
  }
  // The list must outlive InitializeFromDevices, whose selection and chosen configurations point
  // to its devices. Devices that have been opened stay usable after the list is freed.
  ScopeExit free_device_list([device_list] { IbVerbs::Get()->ibv_free_device_list(device_list); });
  if (InitializeFromDevices(device_list, config)) return true;
  // Contexts opened for interfaces before the choice failed are released
  // here: the owner discards a failed object without shutting it down.
  for (const std::unique_ptr<VerbsContext>& context : verbs_contexts_) context->Shutdown();
  return false;
}

// Returns true once at least one context is ready for use. On false, contexts may remain in
// verbs_contexts_, and the caller shuts them down.
bool VerbsContexts::InitializeFromDevices(ibv_device** device_list, const RdmaConfig& config) {
  // One of the three settings is enough to turn off the mapping by interface. With only a GID
  // index of 0 configured, for example, manual is true because 0 differs from -1.
  const bool manual = config.port() != RdmaConfig::PORT_UNSPECIFIED || config.gid_index() != -1 ||
                      !config.device_name().empty();
  const std::optional<std::vector<NetworkInterface>> interfaces = machine_.list_interfaces();
  GlobalIdSelection selection(device_list, config, machine_.sysfs_root);

  if (manual) {
    LOG(INFO) << "rdma.device, rdma.port or rdma.gid_index configured "
              << "manually. Choosing a single RDMA context based on these "
              << "values.";
  } else {
    if (interfaces.has_value()) {
      for (const NetworkInterface& interface : *interfaces) AddInterface(&selection, interface);
    }
    // Asks for mapped addresses, not for contexts: an IPoIB interface without IP addresses opens a
    // context but maps nothing. The fallback below is then opened besides it, as context 1 after
    // context 0.
    if (!ip_to_context_.empty()) {
      CHECK(!verbs_contexts_.empty());
      LOG(INFO) << "Using the following contexts for RDMA communication:";
      for (const std::unique_ptr<VerbsContext>& context : verbs_contexts_) {
        LOG(INFO) << context->id().Get() << ": " << context->ToString();
      }
      // Addresses without a mapping go to the first context opened.
      default_context_id_ = 0;
      CreateHardwareMetrics();
      return true;
    }
    LOG(WARNING) << "Unable to automatically map IP addresses to RDMA devices. "
                 << "falling back to IP-independent selection. This should only "
                 << "happen if IPoIB is disabled. In this case a separate "
                 << "interface is required for IP and RDMA communication.";
  }

  // Reuses the selection that may have served the interfaces above; success() now tells the
  // outcome of this choice.
  selection.AutoSelectConfiguration();
  if (!selection.success()) {
    LOG(WARNING) << "Did not find a usable GID. Disabling RDMA support";
    LOG(WARNING) << selection.ToString();
    return false;
  }
  LOG(INFO) << selection.ToString();
  const int32_t id = AddContext(selection.chosen_confiuration(),
                                manual ? "Configured from config file or command line"
                                       : "Fallback Context not mapped to Netlink interface");
  if (id < 0) {
    LOG(WARNING) << "Unable to create context. Disabling RDMA support. If the "
                 << "chosen device, port or GID was wrong, you can override them "
                 << "using the rdma.device, rdma.port and rdma.gid_index "
                 << "configuration parameters.";
    return false;
  }
  CreateHardwareMetrics();
  return true;
}

// Matches one network interface to RDMA ports and maps its addresses. An interface that matches
// nothing is passed over without failing the set-up.
void VerbsContexts::AddInterface(GlobalIdSelection* selection, const NetworkInterface& interface) {
  switch (interface.link_layer_address.type()) {
    case LinkLayerAddress::kInfiniband: {
      // The port's GID is the last 16 bytes of the IPoIB hardware address.
      const Gid gid(interface.link_layer_address.GetGid().data());
      selection->SelectGid(gid, IBV_LINK_LAYER_INFINIBAND);
      // Hardware address and GID belong to the interface as a whole, so one selection and one
      // context serve all its IP addresses.
      if (!selection->success()) return;
      const int32_t id = AddContext(selection->chosen_confiuration(),
                                    "InfiniBand/OmniPath interface " + interface.name);
      if (id < 0) return;
      for (const IpAddress& address : interface.ip_addresses) {
        // emplace keeps an existing entry, so an address listed twice stays with the context that
        // was mapped first.
        ip_to_context_.emplace(address, ContextId(id));
      }
      return;
    }
    case LinkLayerAddress::kMac:
      // RoCE: one GID per IP address, the address in its IPv6 form.
      for (const IpAddress& address : interface.ip_addresses) {
        const Gid gid(address.ToIpv6Address().data());
        selection->SelectGid(gid, IBV_LINK_LAYER_ETHERNET);
        // An address without a GID is skipped and the next one tried, but a context that cannot be
        // opened ends the whole interface. Addresses mapped before that stay mapped.
        if (!selection->success()) continue;
        const int32_t id = AddContext(selection->chosen_confiuration(),
                                      "RoCE interface " + interface.name + ", IP Address " +
                                          address.ToString());
        if (id < 0) return;
        ip_to_context_.emplace(address, ContextId(id));
      }
      return;
    case LinkLayerAddress::kLoopback:
      return;
    default:
      LOG(WARNING) << "Unable to detect link layer type of network interface " << interface.name;
      return;
  }
}

// Takes the current count as the id, so that id and index agree. The context is appended only
// after it has opened; a failure therefore uses up no id, and the next context gets the same one.
int32_t VerbsContexts::AddContext(const ChosenConfiguration& chosen, const std::string& name) {
  const ContextId id(count());
  auto context = std::make_unique<VerbsContext>(id, name, &flow_label_config_);
  // The failed context can simply be destroyed, since its Initialize has closed the device again.
  if (!context->Initialize(chosen)) return -1;
  verbs_contexts_.push_back(std::move(context));
  return id.Get();
}

void VerbsContexts::CreateHardwareMetrics() {
  // The old metrics go first: their names are the new ones'.
  hardware_metrics_.reset();
  hardware_metrics_ = std::make_unique<HardwareMetrics>(machine_.sysfs_root);
}

void VerbsContexts::InitializeForTest() {
  CHECK(verbs_contexts_.empty());
  auto table = std::make_unique<IbVerbs>();
  MockIbVerbs fill(table.get());
  // Installed before the contexts are made, so that each of them finds a table and installs none
  // of its own.
  IbVerbs::Set(std::move(table));
  for_test_ = true;
  // The bound is inclusive: ids 0 to 5, six contexts.
  for (int32_t i = 0; i <= kTestContextId; ++i) {
    auto context = std::make_unique<VerbsContext>(ContextId(i), "Test context" + std::to_string(i),
                                                  &flow_label_config_);
    context->InitializeForTest();
    verbs_contexts_.push_back(std::move(context));
  }
  default_context_id_ = 0;
}

VerbsContext* VerbsContexts::GetContext(ContextId id) const {
  CHECK(id.Get() >= 0 && id.Get() < count()) << id.Get();
  return verbs_contexts_[static_cast<size_t>(id.Get())].get();
}

// Test mode answers before the route lookup and leaves both counters alone.
ContextId VerbsContexts::GetContextIdForAddress(const IpAddress& remote) const {
  if (for_test_) return ContextId(kTestContextId);
  // If the route lookup does not fill it in, the default address is looked up and normally ends as
  // a miss.
  IpAddress local;
  machine_.route_to_host(remote, &local);
  const auto mapped = ip_to_context_.find(local);
  if (mapped != ip_to_context_.end()) {
    successful_ip_context_map.Increment();
    return mapped->second;
  }
  // test_and_set returns the previous value, so exactly one caller logs even when several threads
  // miss at once.
  if (!unmapped_address_warned.test_and_set()) {
    LOG(WARNING) << "Address " << local.ToString() << " could not be mapped to an "
                 << " ibverbs context";
  }
  no_ip_context_map.Increment();
  return ContextId(default_context_id_);
}

std::vector<ibv_pd*> VerbsContexts::GetProtectionDomains() const {
  std::vector<ibv_pd*> domains;
  domains.reserve(verbs_contexts_.size());
  for (const std::unique_ptr<VerbsContext>& context : verbs_contexts_) {
    domains.push_back(context->pd());
  }
  return domains;
}

void VerbsContexts::Shutdown() {
  CHECK(!ScopedGlobalBufferPool::IsActive())
      << "Buffer pool should not be active on VerbsContexts shutdown";
  // The context objects stay in the vector, so count() is unchanged, but their pd() and context()
  // are null afterwards.
  for (const std::unique_ptr<VerbsContext>& context : verbs_contexts_) context->Shutdown();
  hardware_metrics_.reset();
}

VerbsContexts* VerbsContexts::Get() { return ScopedGlobalBufferPool::GetVerbsContexts(); }

}  // namespace velmora::rdma

#pragma once

// VerbsContexts: the RDMA device contexts of the process.  It opens them at
// start-up, maps local IP addresses to them, and tells connection set-up
// which context serves a connection to a remote address.
//
// When the machine's network interfaces can be matched to RDMA ports, there
// is one context per InfiniBand (or OmniPath) interface and one per IP
// address of a RoCE interface, so that each connection leaves through the
// port that owns the local address the kernel routes it from.  Otherwise
// (IPoIB off, say) one context is chosen automatically, or from the
// settings "rdma.device", "rdma.port" and "rdma.gid_index", which always
// choose a single context.
//
// The process's buffer pool (net/global_buffer_pool.h) owns the one
// instance: it initialises it at start, registers its buffers with the
// contexts' protection domains, and shuts it down when the pool has ended.
// Everything else reaches it through VerbsContexts::Get.
//
//   VerbsContexts contexts;
//   if (contexts.Initialize(RdmaConfig::FromGlobalConstants())) {
//     ... contexts.GetContext(contexts.GetContextIdForAddress(remote))->pd() ...
//     contexts.Shutdown();   // once no buffer pool is active
//   }
//
// A failed Initialize logs one Warning that says why and leaves RDMA off;
// it never ends the process.
//
// Thread safety: Initialize, InitializeForTest and Shutdown run on one
// thread during start-up and teardown.  In between nothing changes, and
// GetContext, count, GetProtectionDomains and GetContextIdForAddress may be
// called from any thread without a lock.

#include <sys/resource.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/ip_address.h"
#include "rdma/global_id_selection.h"
#include "rdma/ibverbs_wrapper.h"
#include "rdma/netlink_device_mapping.h"
#include "rdma/rdma_config.h"
#include "rdma/verbs_context.h"

namespace velmora::rdma {

class HardwareMetrics;

// What the device set-up reads of the machine.  Real() is the machine the
// process runs on; tests script their own.
struct VerbsMachine {
  // The verbs library's table (IbVerbs::Load), or null when it cannot be
  // loaded.
  std::function<std::unique_ptr<IbVerbs>()> load_verbs;
  // getrlimit of RLIMIT_MEMLOCK: 0, or the error number of the failure.
  std::function<int(rlimit* limit)> get_memlock_limit;
  // The network interfaces with their addresses (GetNetworkInterfaces);
  // none when they cannot be listed.
  std::function<std::optional<std::vector<NetworkInterface>>()> list_interfaces;
  // The local source address of the route to `remote` (GetRouteToHost).
  std::function<void(const IpAddress& remote, IpAddress* local)> route_to_host;
  // Where the InfiniBand sysfs tree lies ("<root>/class/infiniband"): the
  // RoCE types of GIDs and the adapters' counters.
  std::string sysfs_root = "/sys";

  static VerbsMachine Real();
};

class VerbsContexts {
 public:
  // The id every address maps to in test mode, and the highest id the test
  // set-up creates.
  static constexpr int32_t kTestContextId = 5;

  // Empty, for the real machine.
  VerbsContexts();
  explicit VerbsContexts(VerbsMachine machine);
  // Frees the memory only: the verbs objects go with Shutdown.
  ~VerbsContexts();
  VerbsContexts(const VerbsContexts&) = delete;
  VerbsContexts& operator=(const VerbsContexts&) = delete;

  // Opens the contexts `config` asks for; true when at least one usable
  // context was opened.  Nothing happens (and nothing is logged) when RDMA
  // is off.  Called once.
  bool Initialize(const RdmaConfig& config);
  // Contexts 0 to kTestContextId over the fake verbs, whose table it
  // installs (replacing any installed table); every address maps to
  // kTestContextId.  Called once, instead of Initialize.
  void InitializeForTest();

  // Fatal for an id outside [0, count()).
  VerbsContext* GetContext(ContextId id) const;
  int32_t count() const { return static_cast<int32_t>(verbs_contexts_.size()); }
  // The context of a new connection to `remote`: the one mapped to the
  // local address the kernel routes from, else the default context.
  ContextId GetContextIdForAddress(const IpAddress& remote) const;
  // The protection domains of all contexts, in id order.
  std::vector<ibv_pd*> GetProtectionDomains() const;
  // Shuts every context down, in id order, and ends the hardware metrics.
  // Fatal while a buffer pool is active: its buffers are registered with
  // the contexts' protection domains.
  void Shutdown();

  // The contexts of the active buffer pool; null without an active pool or
  // without RDMA.
  static VerbsContexts* Get();

  bool for_test() const { return for_test_; }
  ContextId default_context_id() const { return ContextId(default_context_id_); }
  // Null in test mode and after Shutdown.
  const HardwareMetrics* hardware_metrics() const { return hardware_metrics_.get(); }

 private:
  // Steps of Initialize once the device list is at hand.
  bool InitializeFromDevices(ibv_device** device_list, const RdmaConfig& config);
  void AddInterface(GlobalIdSelection* selection, const NetworkInterface& interface);
  // The new context's id, or -1 when it could not be opened.
  int32_t AddContext(const ChosenConfiguration& chosen, const std::string& name);
  void CreateHardwareMetrics();

  const VerbsMachine machine_;
  bool for_test_ = false;
  FlowLabelConfig flow_label_config_;
  std::vector<std::unique_ptr<VerbsContext>> verbs_contexts_;
  std::unordered_map<IpAddress, ContextId> ip_to_context_;
  int32_t default_context_id_ = 0;
  std::unique_ptr<HardwareMetrics> hardware_metrics_;
};

}  // namespace velmora::rdma

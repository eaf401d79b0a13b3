#pragma once

// VerbsContext: one opened RDMA device on one port with one GID index and
// one protection domain.  Every queue pair, completion queue and memory
// registration of the RDMA transport belongs to exactly one context, named
// by its ContextId (its position among the process's contexts,
// rdma/verbs_contexts.h).
//
//   VerbsContext context(ContextId(0), "RoCE interface eth0, IP Address 10.0.0.5", &flow_labels);
//   if (!context.Initialize(selection.chosen_confiuration())) ...  // logged at Error
//   ... context.pd(), context.ib_port() ...
//   context.Shutdown();   // releases the PD and closes the device, once
//
// Destroying a context frees only its own memory: the verbs objects are
// released by Shutdown alone, which the owner calls once, after every
// object of the context is gone.
//
// Thread safety: Initialize and Shutdown run on one thread during start-up
// and teardown; in between, the accessors may be called from any thread.

#include <infiniband/verbs.h>

#include <cstdint>
#include <string>

#include "rdma/global_id_selection.h"
#include "rdma/mock_ibverbs.h"
#include "rdma/rdma_config.h"

namespace velmora::rdma {

// A context's position among the process's contexts; read with Get.
class ContextId {
 public:
  constexpr ContextId() = default;
  constexpr explicit ContextId(int32_t id) : id_(id) {}
  constexpr int32_t Get() const { return id_; }
  bool operator==(const ContextId& other) const = default;

 private:
  int32_t id_ = 0;
};

class VerbsContext {
 public:
  // The port and GID index of test contexts, the only ones the fake
  // answers queries for.
  static constexpr int TEST_PORT = kFakeTestPort;
  static constexpr int TEST_GID_INDEX = kFakeTestGidIndex;

  // Nothing opened.  `flow_label_config` belongs to the owner and outlives
  // the context.
  VerbsContext(ContextId id, std::string name, const FlowLabelConfig* flow_label_config);
  VerbsContext(const VerbsContext&) = delete;
  VerbsContext& operator=(const VerbsContext&) = delete;

  // Opens the chosen device, reads its port, allocates a protection domain.
  // False (logged at Error, the device closed again) when the device cannot
  // be opened, its port cannot be queried or no PD can be had.
  bool Initialize(const ChosenConfiguration& chosen);
  // A context of the fake verbs, on TEST_PORT and TEST_GID_INDEX with a PD;
  // installs the fake's table when none is installed (an installed table
  // must be a fake one).  Returns the device context.
  ibv_context* InitializeForTest();
  // Releases the PD and closes the device (failures are fatal).
  void Shutdown();

  ContextId id() const { return id_; }
  ibv_context* context() const { return context_; }
  ibv_pd* pd() const { return pd_; }
  // Fatal before Initialize.
  int ib_port() const;
  // IBV_LINK_LAYER_INFINIBAND or IBV_LINK_LAYER_ETHERNET; 0 for test contexts.
  uint8_t link_layer() const { return link_layer_; }
  int gid_index() const { return gid_index_; }
  // The verbs MTU enumeration: 1 (256 bytes) to 5 (4096 bytes).
  int active_mtu() const { return active_mtu_; }
  const std::string& name() const { return name_; }
  const FlowLabelConfig* flow_label_config() const { return flow_label_config_; }

  // name + " / device " + device name + ", port " + port + " GID index " +
  // GID index; test contexts have no device and show "none".
  std::string ToString() const;

 private:
  // Closes the device after a failed step of Initialize.
  void CloseAfterFailure();

  const ContextId id_;
  ibv_context* context_ = nullptr;
  ibv_pd* pd_ = nullptr;
  int ib_port_ = RdmaConfig::PORT_UNSPECIFIED;
  uint8_t link_layer_ = 0;
  int gid_index_ = -1;
  int active_mtu_ = IBV_MTU_256;
  const std::string name_;
  const FlowLabelConfig* const flow_label_config_;
};

}  // namespace velmora::rdma

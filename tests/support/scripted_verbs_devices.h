#pragma once

// Scripted RDMA devices: a verbs table whose device entries answer from a
// script the test writes (device names, port counts, port states, link
// layers, LIDs, GID tables and their RoCE types), and whose other entries
// are the fake verbs' (rdma/mock_ibverbs.h).  An opened scripted device is a
// fake context, so protection domains, CQs and queue pairs work on it.
//
//   ScopedScriptedDevices devices({{.name = "mlx5_0", .ports = {{.gids = {gid}}}}});
//   ibv_device** list = Verbs()->ibv_get_device_list(nullptr);
//   GlobalIdSelection selection(list, config, devices.sysfs_root());
//
// The GID types are files of a temporary sysfs tree ("<root>/class/
// infiniband/<device>/ports/<port>/gid_attrs/types/<index>"), removed with
// the scope.  One scope at a time; it installs its table for its lifetime
// and no table afterwards.
//
// Thread safety: the script is written before the scope is made and only
// read afterwards; the entries may then run on any thread.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <infiniband/verbs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rdma/global_id_selection.h"
#include "rdma/ibverbs_wrapper.h"
#include "rdma/mock_ibverbs.h"
#include "rdma/netlink_device_mapping.h"
#include "rdma/verbs_contexts.h"

namespace velmora::testing_support {

struct ScriptedPort {
  bool active = true;
  uint8_t link_layer = IBV_LINK_LAYER_INFINIBAND;
  uint16_t lid = 1;
  ibv_mtu active_mtu = IBV_MTU_4096;
  // The GID table, index by index.
  std::vector<rdma::Gid> gids;
  // The sysfs type text of each index ("RoCE v2", "IB/RoCE v1"); an index
  // without one has no file.
  std::vector<std::string> gid_types;
  // ibv_query_port of this port fails with this error number (0: it works).
  int query_error = 0;
};

struct ScriptedDevice {
  std::string name;
  std::vector<ScriptedPort> ports;
  // ibv_open_device of this device fails.
  bool open_fails = false;
  // Opens after this many successful ones fail (-1: none does).  The GID
  // selection opens each device once to read it, so 1 lets the selection
  // see the device and fails the context opened on it.
  int opens_before_failure = -1;
};

// The GID of an IPv6 text ("::ffff:10.0.0.5" for an IPv4-mapped one).
inline rdma::Gid GidOf(const char* text) {
  in6_addr address{};
  EXPECT_EQ(inet_pton(AF_INET6, text, &address), 1) << text;
  return rdma::Gid(address.s6_addr);
}

inline ScriptedPort InfinibandPort(std::vector<rdma::Gid> gids, bool active = true,
                                   uint16_t lid = 7) {
  return {.active = active, .link_layer = IBV_LINK_LAYER_INFINIBAND, .lid = lid, .gids = gids};
}

inline ScriptedPort EthernetPort(std::vector<rdma::Gid> gids, std::vector<std::string> types,
                                 bool active = true) {
  return {.active = active, .link_layer = IBV_LINK_LAYER_ETHERNET, .lid = 0, .gids = gids,
          .gid_types = types};
}

class ScopedScriptedDevices {
 public:
  explicit ScopedScriptedDevices(std::vector<ScriptedDevice> script) : script_(std::move(script)) {
    EXPECT_EQ(active(), nullptr) << "one scripted machine at a time";
    for (const ScriptedDevice& device : script_) {
      auto handle = std::make_unique<ibv_device>();
      std::strncpy(handle->name, device.name.c_str(), sizeof(handle->name) - 1);
      handles_.push_back(std::move(handle));
    }
    WriteSysfs();
    active() = this;
    rdma::IbVerbs::Set(MakeTable());
  }
  ~ScopedScriptedDevices() {
    rdma::IbVerbs::Set(nullptr);
    active() = nullptr;
    std::error_code ignored;
    std::filesystem::remove_all(sysfs_root_, ignored);
  }
  ScopedScriptedDevices(const ScopedScriptedDevices&) = delete;
  ScopedScriptedDevices& operator=(const ScopedScriptedDevices&) = delete;

  // Another table over the same script, for code that loads and installs
  // its own (the installed one is replaced, the script stays).
  static std::unique_ptr<rdma::IbVerbs> MakeTable() {
    auto table = std::make_unique<rdma::IbVerbs>();
    rdma::MockIbVerbs fill(table.get());
    table->ibv_get_device_list = GetDeviceList;
    table->ibv_free_device_list = FreeDeviceList;
    table->ibv_get_device_name = GetDeviceName;
    table->ibv_open_device = OpenDevice;
    table->ibv_close_device = CloseDevice;
    table->ibv_query_device = QueryDevice;
    table->ibv_query_port = QueryPort;
    table->ibv_query_gid = QueryGid;
    return table;
  }

  const std::string& sysfs_root() const { return sysfs_root_; }
  // Contexts opened and not closed yet.
  int open_contexts() const { return open_contexts_; }

 private:
  static ScopedScriptedDevices*& active() {
    static ScopedScriptedDevices* script = nullptr;
    return script;
  }

  void WriteSysfs() {
    char directory[] = "/tmp/velmora-sysfs-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr) << std::strerror(errno);
    sysfs_root_ = directory;
    for (const ScriptedDevice& device : script_) {
      for (size_t port = 0; port < device.ports.size(); ++port) {
        const std::filesystem::path types = std::filesystem::path(sysfs_root_) / "class" /
                                            "infiniband" / device.name / "ports" /
                                            std::to_string(port + 1) / "gid_attrs" / "types";
        std::filesystem::create_directories(types);
        const std::vector<std::string>& texts = device.ports[port].gid_types;
        for (size_t index = 0; index < texts.size(); ++index) {
          if (!texts[index].empty()) std::ofstream(types / std::to_string(index)) << texts[index] << "\n";
        }
      }
    }
  }

  // The device of a handle or of an opened context.
  static const ScriptedDevice* DeviceOf(const ibv_device* handle) {
    ScopedScriptedDevices* script = active();
    for (size_t i = 0; i < script->handles_.size(); ++i) {
      if (script->handles_[i].get() == handle) return &script->script_[i];
    }
    ADD_FAILURE() << "not a scripted device";
    return nullptr;
  }

  static ibv_device** GetDeviceList(int* count) {
    ScopedScriptedDevices* script = active();
    auto* list = new ibv_device*[script->handles_.size() + 1];
    for (size_t i = 0; i < script->handles_.size(); ++i) list[i] = script->handles_[i].get();
    list[script->handles_.size()] = nullptr;
    if (count != nullptr) *count = static_cast<int>(script->handles_.size());
    return list;
  }
  static void FreeDeviceList(ibv_device** list) { delete[] list; }
  static const char* GetDeviceName(ibv_device* device) { return device->name; }

  static ibv_context* OpenDevice(ibv_device* handle) {
    const ScriptedDevice* device = DeviceOf(handle);
    if (device == nullptr || device->open_fails) {
      errno = ENODEV;
      return nullptr;
    }
    ScopedScriptedDevices* script = active();
    int& opens = script->opens_[static_cast<size_t>(device - script->script_.data())];
    if (device->opens_before_failure >= 0 && opens >= device->opens_before_failure) {
      errno = ENODEV;
      return nullptr;
    }
    ++opens;
    ++script->open_contexts_;
    return rdma::CreateFakeContext(handle);
  }
  static int CloseDevice(ibv_context* context) {
    --active()->open_contexts_;
    rdma::IbVerbs fake;
    rdma::MockIbVerbs fill(&fake);
    return fake.ibv_close_device(context);
  }
  static int QueryDevice(ibv_context* context, ibv_device_attr* attr) {
    const ScriptedDevice* device = DeviceOf(context->device);
    *attr = ibv_device_attr{};
    attr->phys_port_cnt = static_cast<uint8_t>(device->ports.size());
    attr->max_qp = 1024;
    attr->max_qp_wr = 4096;
    attr->max_cqe = 65536;
    attr->max_mr_size = UINT64_MAX;
    return 0;
  }
  static int QueryPort(ibv_context* context, uint8_t port_num, ibv_port_attr* attr) {
    const ScriptedDevice* device = DeviceOf(context->device);
    if (port_num < 1 || port_num > device->ports.size()) return EINVAL;
    const ScriptedPort& port = device->ports[port_num - 1];
    if (port.query_error != 0) return port.query_error;
    *attr = ibv_port_attr{};
    attr->state = port.active ? IBV_PORT_ACTIVE : IBV_PORT_DOWN;
    attr->link_layer = port.link_layer;
    attr->lid = port.lid;
    attr->gid_tbl_len = static_cast<int>(port.gids.size());
    attr->active_mtu = port.active_mtu;
    attr->max_mtu = IBV_MTU_4096;
    return 0;
  }
  static int QueryGid(ibv_context* context, uint8_t port_num, int index, ibv_gid* gid) {
    const ScriptedDevice* device = DeviceOf(context->device);
    if (port_num < 1 || port_num > device->ports.size()) return EINVAL;
    const ScriptedPort& port = device->ports[port_num - 1];
    if (index < 0 || static_cast<size_t>(index) >= port.gids.size()) return EINVAL;
    std::memcpy(gid->raw, port.gids[index].raw(), sizeof(gid->raw));
    return 0;
  }

  std::vector<ScriptedDevice> script_;
  std::vector<std::unique_ptr<ibv_device>> handles_;
  // Successful opens per device.
  std::vector<int> opens_ = std::vector<int>(script_.size());
  std::string sysfs_root_;
  int open_contexts_ = 0;
};

// The device set-up's view of a machine with the scripted devices: each
// set-up loads a table of them, the locked-memory limit is unlimited, the
// network interfaces are `interfaces`, and every address is the source of
// its own route (so a lookup asks for the address it names).
inline rdma::VerbsMachine ScriptedMachine(
    const ScopedScriptedDevices& devices,
    std::optional<std::vector<rdma::NetworkInterface>> interfaces =
        std::vector<rdma::NetworkInterface>{}) {
  rdma::VerbsMachine machine;
  machine.load_verbs = [] { return ScopedScriptedDevices::MakeTable(); };
  machine.get_memlock_limit = [](rlimit* limit) {
    limit->rlim_cur = RLIM_INFINITY;
    limit->rlim_max = RLIM_INFINITY;
    return 0;
  };
  machine.list_interfaces = [interfaces] { return interfaces; };
  machine.route_to_host = [](const IpAddress& remote, IpAddress* local) { *local = remote; };
  machine.sysfs_root = devices.sysfs_root();
  return machine;
}

}  // namespace velmora::testing_support

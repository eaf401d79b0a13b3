#pragma once

// The choice of verbs device, port and GID table entry for an RDMA context.
// GlobalIdSelection collects every device of a device list with its ports
// and GID tables once, then chooses:
//
// - AutoSelectConfiguration: the best GID of the machine, narrowed to the
//   device, port and GID index the RDMA settings name, if they name any.
// - SelectGid: the entry that holds one given GID on an active port of one
//   link layer (the GID of an IPoIB interface, or of an IP address on an
//   Ethernet interface).
//
// After a choice, chosen_confiuration hands out the result and ToString
// describes it with every candidate, the defaults, and the settings that
// would choose each other GID.
//
//   GlobalIdSelection selection(device_list, config);
//   selection.AutoSelectConfiguration();
//   LOG(INFO) << selection.ToString();
//   if (selection.success()) Use(selection.chosen_confiuration());
//
// Collecting opens each device through the verbs table (IbVerbs::Get) and
// reads the RoCE type of Ethernet GIDs from the InfiniBand sysfs tree.
//
// Thread safety: none; one thread builds, uses and destroys an object.

#include <infiniband/verbs.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "rdma/rdma_config.h"

namespace velmora::rdma {

// A 16-byte GID in the order the verbs library gives it (network order).
class Gid {
 public:
  // All zero.
  Gid() = default;
  explicit Gid(const uint8_t* raw);
  explicit Gid(const ibv_gid& gid) : Gid(gid.raw) {}

  const uint8_t* raw() const { return bytes_.data(); }
  bool IsNull() const;
  // ::ffff:a.b.c.d
  bool IsIpv4Mapped() const;
  // fe80::/32
  bool IsLinkLocal() const;

  bool operator==(const Gid& other) const = default;
  // Bytewise, as unsigned bytes from the first.
  bool operator<(const Gid& other) const { return bytes_ < other.bytes_; }

  // Eight groups of four lowercase hex digits separated by ':', followed by
  // "(a.b.c.d)" for an IPv4-mapped GID.
  std::string ToString() const;

 private:
  std::array<uint8_t, 16> bytes_ = {};
};

// The stream's number base and fill stay as they were.
std::ostream& operator<<(std::ostream& out, const Gid& gid);

// The chosen device (its position in the device list, and its handle),
// port number and GID index.
struct ChosenConfiguration {
  int32_t device_index = -1;
  ibv_device* device = nullptr;
  uint32_t port = 0;
  int32_t gid_index = -1;
};

class GlobalIdSelection {
 public:
  struct Port;
  struct Device {
    std::string name;
    // Position in the device list.
    int32_t index = 0;
    // Physical ports the device reports; 0 when it could not be opened.
    int32_t port_count = 0;
    // The ports that could be queried, in port order.
    std::vector<Port> ports;
  };
  struct GidEntry {
    Gid gid;
    const Port* port = nullptr;
    int32_t gid_index = 0;
    // The kernel lists the entry as RoCE version 2 (Ethernet ports only).
    bool is_roce_v2 = false;
  };
  struct Port {
    const Device* device = nullptr;
    uint32_t port_id = 0;
    bool active = false;
    // 0 unspecified, IBV_LINK_LAYER_INFINIBAND (1), IBV_LINK_LAYER_ETHERNET (2).
    int32_t link_layer = IBV_LINK_LAYER_UNSPECIFIED;
    int32_t gid_table_length = 0;
    uint16_t lid = 0;
    // One per GID index, null GIDs included.
    std::vector<GidEntry> gids;
  };

  // Collects the devices of `device_list` (null-terminated; the caller keeps
  // it alive while the object lives) with their ports and GIDs.  The RoCE
  // type of an Ethernet GID is read below `sysfs_root` ("/sys" on a real
  // machine).  `input_config` must have RDMA enabled.
  GlobalIdSelection(ibv_device** device_list, const RdmaConfig& input_config,
                    const std::string& sysfs_root = "/sys");
  GlobalIdSelection(const GlobalIdSelection&) = delete;
  GlobalIdSelection& operator=(const GlobalIdSelection&) = delete;

  // Forgets the last choice.
  void Reset();
  // The best usable GID, within the device, port and GID index the
  // configuration names; error_message() tells why when there is none.
  void AutoSelectConfiguration();
  // The entry that holds `wanted` on an active port of `link_layer`
  // (IBV_LINK_LAYER_INFINIBAND or IBV_LINK_LAYER_ETHERNET); conflicts are
  // Warnings, finding nothing is silent.
  void SelectGid(const Gid& wanted, int32_t link_layer);

  // Whether the last selection chose an entry.
  bool success() const { return success_; }
  const std::string& error_message() const { return error_message_; }
  // The last choice; fatal without success().
  ChosenConfiguration chosen_confiuration() const;
  // The choice (or why there is none) and every candidate.
  std::string ToString() const;

  // The best usable entry (active port, non-null GID), on `device` and
  // `port` when they are given; null when there is none.
  const GidEntry* BestGid(const Device* device = nullptr, const Port* port = nullptr) const;

  const std::vector<Device>& devices() const { return devices_; }

 private:
  void CollectDevices();
  void CollectPorts(Device* device);
  void CollectGIDs(ibv_context* context, Device* device, Port* port);
  // Sets error_message_; the selection failed.
  void Fail(const std::string& message);

  ibv_device** const device_list_;
  const RdmaConfig input_config_;
  const std::string sysfs_root_;
  std::vector<Device> devices_;
  bool success_ = false;
  std::string error_message_;
  const GidEntry* default_gid_ = nullptr;
  const GidEntry* best_gid_given_device_ = nullptr;
  const GidEntry* best_gid_given_port_ = nullptr;
  const GidEntry* chosen_gid_ = nullptr;
  const Device* chosen_device_ = nullptr;
  const Port* chosen_port_ = nullptr;
};

// "Infiniband", "Ethernet", "unspecified", or "unknown".
const char* LinkLayerName(int32_t link_layer);

}  // namespace velmora::rdma

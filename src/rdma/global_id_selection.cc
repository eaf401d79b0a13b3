/*
 * Takes a snapshot of the RDMA devices, their ports and GID tables at construction, then picks one
 * GID from it to communicate with. AutoSelectConfiguration narrows the choice from device to port
 * to GID index, letting the config override the ranking at each stage, while SelectGid looks for
 * one given GID value. Both clear the previous result first and record the new one as pointers
 * into devices_, so the device, port and GID lists must not change once the constructor is done.
 * chosen_confiuration may be called only after a successful selection, whereas ToString also
 * reports a failed one.
 */
#include "rdma/global_id_selection.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "rdma/ibverbs_wrapper.h"
#include "util/logging.h"

namespace velmora::rdma {

namespace {

// An entry needs both an active port and a non-null GID to take part in the ranking. A GID index
// set in the config bypasses this test.
bool IsUsable(const GlobalIdSelection::GidEntry& entry) {
  return entry.port->active && !entry.gid.IsNull();
}

// Whether `candidate` ranks above `best`.
bool IsBetterGid(const GlobalIdSelection::GidEntry& candidate,
                 const GlobalIdSelection::GidEntry& best) {
  // Criteria are tried in order, and the first one that differs decides. A full tie returns false,
  // so the entry met first stays in place.
  const int32_t candidate_layer = candidate.port->link_layer;
  const int32_t best_layer = best.port->link_layer;
  if (candidate_layer != best_layer) {
    // InfiniBand above everything, Ethernet above an unspecified link layer.
    if (candidate_layer == IBV_LINK_LAYER_INFINIBAND) return true;
    // Reached with InfiniBand as `best` too, where it yields false and keeps InfiniBand.
    return candidate_layer == IBV_LINK_LAYER_ETHERNET && best_layer == IBV_LINK_LAYER_UNSPECIFIED;
  }
  // On InfiniBand the first usable GID stays.
  if (candidate_layer != IBV_LINK_LAYER_ETHERNET) return false;
  // The two flags differ here, so the candidate's own flag tells whether it is the better one. The
  // next two tests use the same form: a GID that is not link-local wins, then an IPv4-mapped one.
  if (candidate.is_roce_v2 != best.is_roce_v2) return candidate.is_roce_v2;
  if (candidate.gid.IsLinkLocal() != best.gid.IsLinkLocal()) return !candidate.gid.IsLinkLocal();
  if (candidate.gid.IsIpv4Mapped() != best.gid.IsIpv4Mapped()) return candidate.gid.IsIpv4Mapped();
  // Makes the choice among otherwise equal GIDs depend on their value and not on the order of the
  // table.
  if (candidate.gid != best.gid) return candidate.gid < best.gid;
  // A run of one GID at consecutive indexes ends at its last entry.
  return candidate.port == best.port && candidate.gid_index == best.gid_index + 1;
}

// Whether the GID type file of an entry says "RoCE v2".
bool ReadIsRoceV2(const std::string& sysfs_root, const std::string& device, uint32_t port,
                  int32_t gid_index) {
  std::ifstream types(sysfs_root + "/class/infiniband/" + device + "/ports/" +
                      std::to_string(port) + "/gid_attrs/types/" + std::to_string(gid_index));
  std::string line;
  // The whole line must match, and getline has already removed the newline. A file that is missing
  // or can't be read gives false, so the entry ranks as not RoCE v2.
  return types.is_open() && std::getline(types, line) && line == "RoCE v2";
}

}  // namespace

// `raw` must point to at least as many bytes as bytes_ holds; no length is passed along.
Gid::Gid(const uint8_t* raw) { std::memcpy(bytes_.data(), raw, bytes_.size()); }

bool Gid::IsNull() const { return *this == Gid(); }

bool Gid::IsIpv4Mapped() const {
  // An IPv4-mapped GID has ten zero bytes, then ff ff, then the four bytes of the IPv4 address.
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

bool Gid::IsLinkLocal() const {
  return bytes_[0] == 0xfe && bytes_[1] == 0x80 && bytes_[2] == 0 && bytes_[3] == 0;
}

std::string Gid::ToString() const {
  // Built with snprintf, so that no stream's base or fill changes.
  char text[8 * 5 + 17];
  char* next = text;
  for (size_t i = 0; i < bytes_.size(); i += 2) {
    // Size 6 covers four hex digits, the colon and the terminator. The returned length moves
    // `next` onto that terminator, so the next group or the IPv4 suffix overwrites it.
    next += std::snprintf(next, 6, i + 2 < bytes_.size() ? "%02x%02x:" : "%02x%02x", bytes_[i],
                          bytes_[i + 1]);
  }
  if (IsIpv4Mapped()) {
    std::snprintf(next, 18, "(%u.%u.%u.%u)", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  }
  return text;
}

std::ostream& operator<<(std::ostream& out, const Gid& gid) { return out << gid.ToString(); }

const char* LinkLayerName(int32_t link_layer) {
  switch (link_layer) {
    case IBV_LINK_LAYER_INFINIBAND:
      return "Infiniband";
    case IBV_LINK_LAYER_ETHERNET:
      return "Ethernet";
    case IBV_LINK_LAYER_UNSPECIFIED:
      return "unspecified";
    default:
      return "unknown";
  }
}

GlobalIdSelection::GlobalIdSelection(ibv_device** device_list, const RdmaConfig& input_config,
                                     const std::string& sysfs_root)
    : device_list_(device_list), input_config_(input_config), sysfs_root_(sysfs_root) {
  CHECK(input_config.enabled()) << "input_config.enabled_";
  // All devices are added before any port is read, because each Port keeps a pointer to its Device
  // and a later push_back could move the devices.
  CollectDevices();
  for (Device& device : devices_) CollectPorts(&device);
}

void GlobalIdSelection::CollectDevices() {
  // The list ends at a null pointer. A null list gives no devices, which AutoSelectConfiguration
  // reports as a failure instead of crashing here.
  for (int32_t index = 0; device_list_ != nullptr && device_list_[index] != nullptr; ++index) {
    Device device;
    device.name = device_list_[index]->name;
    // The position in device_list_ is kept so that CollectPorts and chosen_confiuration can get
    // back to the ibv_device.
    device.index = index;
    devices_.push_back(std::move(device));
  }
}

void GlobalIdSelection::CollectPorts(Device* device) {
  IbVerbs* verbs = IbVerbs::Get();
  ibv_context* context = verbs->ibv_open_device(device_list_[device->index]);
  // The device stays in devices_ without ports, so ToString still lists it but no GID of it can be
  // chosen.
  if (context == nullptr) {
    LOG(ERROR) << "Couldn't get context for " << device->name;
    return;
  }
  ibv_device_attr device_attr{};
  CHECK(IbVerbs::Get()->ibv_query_device(context, &device_attr) == 0);
  device->port_count = device_attr.phys_port_cnt;
  // Verbs port numbers start at 1. A port whose query fails is left out of the list, so a port
  // must be found by its port_id and not by its position.
  for (int32_t port_id = 1; port_id <= device->port_count; ++port_id) {
    ibv_port_attr port_attr{};
    const int result =
        (verbs->ibv_query_port)(context, static_cast<uint8_t>(port_id), &port_attr);
    if (result != 0) {
      LOG(ERROR) << "Could not query port " << port_id << ": " << ErrnoToString(result)
                 << ", trying next";
      continue;
    }
    Port port;
    port.device = device;
    port.port_id = static_cast<uint32_t>(port_id);
    port.active = port_attr.state == IBV_PORT_ACTIVE;
    port.link_layer = port_attr.link_layer;
    port.gid_table_length = port_attr.gid_tbl_len;
    port.lid = port_attr.lid;
    device->ports.push_back(std::move(port));
  }
  // The port list is complete: its entries may now be pointed at.
  for (Port& port : device->ports) CollectGIDs(context, device, &port);
  // The context is needed until the GID tables have been read; selection afterwards works on the
  // stored copies alone.
  CHECK(IbVerbs::Get()->ibv_close_device(context) == 0);
}

void GlobalIdSelection::CollectGIDs(ibv_context* context, Device* device, Port* port) {
  // Null GIDs are stored as well, which keeps the position in port->gids equal to gid_index.
  // AutoSelectConfiguration relies on this when it looks up a configured index.
  for (int32_t gid_index = 0; gid_index < port->gid_table_length; ++gid_index) {
    ibv_gid queried_gid{};
    CHECK(IbVerbs::Get()->ibv_query_gid(context, static_cast<uint8_t>(port->port_id), gid_index,
                                        &queried_gid) == 0)
        << "port " << port->port_id << " gid_index " << gid_index;
    GidEntry entry;
    entry.gid = Gid(queried_gid);
    entry.port = port;
    entry.gid_index = gid_index;
    // The type file is read for Ethernet ports only; entries on other link layers keep false.
    entry.is_roce_v2 = port->link_layer == IBV_LINK_LAYER_ETHERNET &&
                       ReadIsRoceV2(sysfs_root_, device->name, port->port_id, gid_index);
    port->gids.push_back(entry);
  }
}

// Drops the result of an earlier selection but keeps the collected devices, so one object can
// select repeatedly.
void GlobalIdSelection::Reset() {
  success_ = false;
  error_message_.clear();
  default_gid_ = nullptr;
  best_gid_given_device_ = nullptr;
  best_gid_given_port_ = nullptr;
  chosen_gid_ = nullptr;
  chosen_device_ = nullptr;
  chosen_port_ = nullptr;
}

// Leaves the chosen_ pointers set so far, so ToString can still mark a device or port that was
// settled before the failure.
void GlobalIdSelection::Fail(const std::string& message) {
  error_message_ = message;
  success_ = false;
}

// A null `device` or `port` means no restriction. Both are compared by address, so they must point
// into devices_, as does the result. Returns null if no usable entry is in range.
const GlobalIdSelection::GidEntry* GlobalIdSelection::BestGid(const Device* device,
                                                              const Port* port) const {
  const GidEntry* best = nullptr;
  for (const Device& candidate_device : devices_) {
    if (device != nullptr && &candidate_device != device) continue;
    for (const Port& candidate_port : candidate_device.ports) {
      if (port != nullptr && &candidate_port != port) continue;
      for (const GidEntry& entry : candidate_port.gids) {
        if (!IsUsable(entry)) continue;
        if (best == nullptr || IsBetterGid(entry, *best)) best = &entry;
      }
    }
  }
  return best;
}

void GlobalIdSelection::AutoSelectConfiguration() {
  Reset();
  if (devices_.empty()) return Fail("No ibverbs device found.");
  auto has_active_port = [](const Device& device) {
    for (const Port& port : device.ports) {
      if (port.active) return true;
    }
    return false;
  };
  bool any_active = false;
  for (const Device& device : devices_) any_active = any_active || has_active_port(device);
  if (!any_active) return Fail("There is no active port on any ibverbs device.");
  // Computed without regard to the config, as the baseline that ToString marks as default.
  default_gid_ = BestGid();
  if (default_gid_ == nullptr) return Fail("There is no non-null GID on an active port.");

  const std::string& device_name = input_config_.device_name();
  if (!device_name.empty()) {
    for (const Device& device : devices_) {
      if (device.name == device_name) chosen_device_ = &device;
    }
    if (chosen_device_ == nullptr) {
      return Fail("Device " + device_name + " specified in config was not found.");
    }
    if (!has_active_port(*chosen_device_)) {
      return Fail("There is no active port on the device " + device_name + " specified in config.");
    }
    best_gid_given_device_ = BestGid(chosen_device_);
    if (best_gid_given_device_ == nullptr) {
      return Fail("There is no non-null GID on an active port of the device " + device_name +
                  " specified in config.");
    }
  } else {
    best_gid_given_device_ = default_gid_;
    chosen_device_ = default_gid_->port->device;
  }

  const std::string& chosen_name = chosen_device_->name;
  const int32_t configured_port = input_config_.port();
  if (configured_port == RdmaConfig::PORT_UNSPECIFIED) {
    best_gid_given_port_ = best_gid_given_device_;
    // The port follows from the best GID, so a config that sets only a GID index has that index
    // applied to this port.
    chosen_port_ = best_gid_given_port_->port;
  } else {
    CHECK(configured_port >= RdmaConfig::MIN_PORT) << "input_config_.port_ >= RdmaConfig::MIN_PORT";
    const std::string port_text = std::to_string(configured_port);
    // port_count is what the device reports, including ports that could not be queried. With 2
    // ports, a configured 3 fails here, while a 2 whose query failed gets the "was not queried"
    // message below.
    if (configured_port > chosen_device_->port_count) {
      return Fail("Port " + port_text + " was specified in config, but device " + chosen_name +
                  " has only " + std::to_string(chosen_device_->port_count) + " ports.");
    }
    for (const Port& port : chosen_device_->ports) {
      if (port.port_id == static_cast<uint32_t>(configured_port)) chosen_port_ = &port;
    }
    if (chosen_port_ == nullptr) {
      return Fail("Device + " + chosen_name + " port " + port_text +
                  " specified in config was not queried.");
    }
    if (!chosen_port_->active) {
      return Fail("Device + " + chosen_name + " port " + port_text +
                  " specified in config is not active.");
    }
    // Needed even if a GID index is configured: a port without any non-null GID fails before the
    // index is looked at.
    best_gid_given_port_ = BestGid(chosen_device_, chosen_port_);
    if (best_gid_given_port_ == nullptr) {
      return Fail("There is no non-null GID on device + " + chosen_name + " port " + port_text +
                  " specified in config.");
    }
  }

  const int32_t configured_index = input_config_.gid_index();
  // -1 stands for an unset index.
  if (configured_index == -1) {
    chosen_gid_ = best_gid_given_port_;
  } else {
    CHECK(configured_index >= RdmaConfig::MIN_GID_INDEX)
        << "input_config_.gid_index_ >= RdmaConfig::MIN_GID_INDEX";
    // Indexes start at 0, so a table of 4 accepts 3 and refuses 4.
    if (configured_index >= chosen_port_->gid_table_length ||
        static_cast<size_t>(configured_index) >= chosen_port_->gids.size()) {
      return Fail("GID index " + std::to_string(configured_index) +
                  " was specified in config, but device " + chosen_name + " port " +
                  std::to_string(chosen_port_->port_id) + " has only " +
                  std::to_string(chosen_port_->gid_table_length) + " GIDs.");
    }
    // Whatever it holds, a null GID included: the setting says so.
    chosen_gid_ = &chosen_port_->gids.at(static_cast<size_t>(configured_index));
  }
  success_ = true;
}

// Ignores the config and matches by value, on active ports of the given link layer only. Entries
// that match but are ruled out are logged, to show why a GID that exists was not taken.
void GlobalIdSelection::SelectGid(const Gid& wanted, int32_t link_layer) {
  Reset();
  const GidEntry* best = nullptr;
  for (const Device& device : devices_) {
    for (const Port& port : device.ports) {
      for (const GidEntry& entry : port.gids) {
        if (entry.gid != wanted) continue;
        if (!port.active) {
          LOG(WARNING) << "GID " << wanted << " exists on inactive port " << port.port_id
                       << " on device " << device.name;
          continue;
        }
        if (port.link_layer != link_layer) {
          LOG(WARNING) << "GID " << wanted << " exists on port " << port.port_id << " on device "
                       << device.name << " with link layer " << LinkLayerName(port.link_layer)
                       << ", not " << LinkLayerName(link_layer);
          continue;
        }
        if (best == nullptr) {
          best = &entry;
          continue;
        }
        // On Ethernet one GID commonly fills several indexes, so those repeats are settled without
        // a warning. With a non-v2 entry at index 2 and RoCE v2 ones at 3 and 4, `best` moves from
        // 2 to 3 to 4.
        if (link_layer == IBV_LINK_LAYER_ETHERNET) {
          if (entry.is_roce_v2 != best->is_roce_v2) {
            if (entry.is_roce_v2) best = &entry;
            continue;
          }
          if (entry.port == best->port && entry.gid_index == best->gid_index + 1) {
            best = &entry;
            continue;
          }
        }
        // A true duplicate, such as the same GID on another port: the one found first is kept.
        LOG(WARNING) << "Identical GID " << wanted << " found both at " << best->port->device->name
                     << " port " << best->port->port_id << " gid_index " << best->gid_index
                     << " and " << device.name << " port " << port.port_id << " gid_index "
                     << entry.gid_index;
      }
    }
  }
  // No match leaves success_ false from Reset, and chosen_confiuration would then stop at its
  // CHECK.
  if (best == nullptr) return;
  chosen_gid_ = best;
  chosen_port_ = best->port;
  chosen_device_ = best->port->device;
  success_ = true;
}

ChosenConfiguration GlobalIdSelection::chosen_confiuration() const {
  CHECK(success_) << "success_";
  ChosenConfiguration chosen;
  chosen.device_index = chosen_gid_->port->device->index;
  // Reads the list passed to the constructor again, so it must not have been freed by now.
  chosen.device = device_list_[chosen.device_index];
  chosen.port = chosen_gid_->port->port_id;
  chosen.gid_index = chosen_gid_->gid_index;
  return chosen;
}

std::string GlobalIdSelection::ToString() const {
  std::ostringstream out;
  if (success_) {
    out << "Selected device " << chosen_device_->name << " port " << chosen_port_->port_id
        << " GID index " << chosen_gid_->gid_index << " value " << chosen_gid_->gid;
  } else {
    out << "Failed to select a usable GID: " << error_message_;
  }
  out << "\n\nConsidered devices, ports and GIDs:\n\n";
  const bool device_configured = !input_config_.device_name().empty();
  const bool port_configured = input_config_.port() != RdmaConfig::PORT_UNSPECIFIED;
  const bool index_configured = input_config_.gid_index() != -1;
  for (const Device& device : devices_) {
    out << " * ";
    if (&device == chosen_device_) out << "[Chosen]" << (device_configured ? "[From Config]" : "");
    // default_gid_ is null after SelectGid or an early failure, hence the test before each use.
    if (default_gid_ != nullptr && default_gid_->port->device == &device) out << "[Default]";
    out << "Device " << device.name << "\n\n";
    // The best GIDs per device and per port are worked out anew here, as the selection keeps them
    // only for the device and port it settled on.
    const GidEntry* device_best = BestGid(&device);
    const Port* device_port = device_best != nullptr ? device_best->port : nullptr;
    for (const Port& port : device.ports) {
      out << "    * ";
      if (&port == chosen_port_) out << "[Chosen]" << (port_configured ? "[From Config]" : "");
      if (default_gid_ != nullptr && default_gid_->port == &port) {
        out << "[Default]";
      } else if (&port == device_port) {
        out << "[Default for device " << device.name << "]";
      }
      out << "Port " << port.port_id << "\n";
      out << "      " << (port.active ? "" : "not ") << "active, " << "LID: " << port.lid << ", "
          << "link layer: " << LinkLayerName(port.link_layer) << "\n\n";
      // GIDs of an inactive port are not listed, since neither kind of selection ranks them.
      if (!port.active) continue;
      const GidEntry* port_best = BestGid(&device, &port);
      for (const GidEntry& entry : port.gids) {
        if (entry.gid.IsNull()) continue;
        out << "       - ";
        // Entries are compared by address, so of several entries with the same GID value just one
        // is marked.
        if (&entry == chosen_gid_) out << "[Chosen]" << (index_configured ? "[From Config]" : "");
        if (&entry == default_gid_) {
          out << "[Default]";
        } else if (&entry == port_best) {
          out << "[Default for port " << port.port_id << "]";
        }
        out << "GID index " << entry.gid_index << "\n";
        out << "         " << entry.gid << "\n";
        if (port.link_layer == IBV_LINK_LAYER_INFINIBAND) {
          out << "         InfiniBand\n";
        } else if (port.link_layer == IBV_LINK_LAYER_ETHERNET) {
          out << "         " << (entry.is_roce_v2 ? "RoCEv2, " : "")
              << (entry.gid.IsLinkLocal() ? "Link-Local"
                                          : entry.gid.IsIpv4Mapped() ? "IPv4" : "IPv6")
              << "\n";
        }
        // Lists only the settings that differ from the automatic choice. For index 3 on port 2 of
        // the default device, where port 1 is the device's best and index 1 the best on port 2, it
        // prints rdma.port=2 and rdma.gid_index=3 but no device.
        if (&entry != chosen_gid_) {
          out << "         use the following settings in config file to choose this GID:\n";
          if (default_gid_ != nullptr && default_gid_->port->device != &device) {
            out << "           rdma.device=" << device.name << "\n";
          }
          if (&port != device_port) out << "           rdma.port=" << port.port_id << "\n";
          if (&entry != port_best) out << "           rdma.gid_index=" << entry.gid_index << "\n";
        }
        out << "\n";
      }
    }
  }
  return out.str();
}

}  // namespace velmora::rdma

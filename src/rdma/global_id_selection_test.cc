/*
 * Checks how a device, port and GID index are chosen, on scripted devices instead of real
 * hardware. SelectionMachine sets up a scripted machine, lists its devices and collects them into
 * a GlobalIdSelection. The table tests build one such machine per case, run
 * AutoSelectConfiguration or SelectGid, and compare the chosen indexes, the error text or the
 * logged warnings. The report tests compare the text of ToString, once in full, so a change to its
 * wording or spacing must be made here too. The death test covers preconditions, which end the
 * process instead of setting an error.
 */
#include "rdma/global_id_selection.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/scripted_verbs_devices.h"

namespace velmora::rdma {
namespace {

using testing_support::EthernetPort;
using testing_support::GidOf;
using testing_support::InfinibandPort;
using testing_support::ScopedScriptedDevices;
using testing_support::ScriptedDevice;
using testing_support::ScriptedPort;

// With the defaults nothing is named: an empty device name, an unspecified port and GID index -1
// leave the choice to the ranking. RDMA is always enabled here, because the constructor of
// GlobalIdSelection refuses a configuration without it.
RdmaConfig SelectionConfig(std::string device = "", int32_t port = RdmaConfig::PORT_UNSPECIFIED,
                           int32_t gid_index = -1) {
  return RdmaConfig(true, std::move(device), port, gid_index, FlowLabelConfig());
}

// The RoCE port of the examples: one link-local GID and the GID of
// 10.0.0.5, each as version 1 and version 2.
ScriptedPort RocePort() {
  // The two lists run in parallel, one type text per GID index. Index 3 is the best of the four:
  // the version 2 entries at 1 and 3 go ahead of 0 and 2, and of those two the link-local one at 1
  // loses.
  return EthernetPort({GidOf("fe80::10"), GidOf("fe80::10"), GidOf("::ffff:10.0.0.5"),
                       GidOf("::ffff:10.0.0.5")},
                      {"IB/RoCE v1", "RoCE v2", "IB/RoCE v1", "RoCE v2"});
}

// A selection over a scripted machine, for one test.
class SelectionMachine {
 public:
  // The configuration may be a temporary, as the default argument is, because GlobalIdSelection
  // keeps its own copy. Collecting happens in here, so a test that checks the log of collecting
  // must start its capture before it builds the machine.
  SelectionMachine(std::vector<ScriptedDevice> devices, const RdmaConfig& config = SelectionConfig())
      : devices_(std::move(devices)),
        list_(IbVerbs::Get()->ibv_get_device_list(nullptr)),
        selection_(list_, config, devices_.sysfs_root()) {}
  // This body runs before the members are destroyed, so the list is given back while the scripted
  // devices are still in place.
  ~SelectionMachine() { IbVerbs::Get()->ibv_free_device_list(list_); }

  GlobalIdSelection& selection() { return selection_; }
  ScopedScriptedDevices& devices() { return devices_; }
  // Lets a test compare the chosen handle with the list entry at the chosen index.
  ibv_device** list() const { return list_; }

 private:
  // The order of these three members matters, since they are initialized in the order of
  // declaration: the scripted devices must exist before the list is taken, and the list before the
  // selection collects from it.
  ScopedScriptedDevices devices_;
  ibv_device** list_;
  GlobalIdSelection selection_;
};

TEST(GidTest, TextFormsAndPredicates) {
  struct Case {
    const char* address;
    std::string text;
    bool null, ipv4_mapped, link_local;
  };
  const Case cases[] = {
      {"::", "0000:0000:0000:0000:0000:0000:0000:0000", true, false, false},
      {"fe80::1", "fe80:0000:0000:0000:0000:0000:0000:0001", false, false, true},
      {"fe80:1::1", "fe80:0001:0000:0000:0000:0000:0000:0001", false, false, false},
      {"::ffff:10.0.0.5", "0000:0000:0000:0000:0000:ffff:0a00:0005(10.0.0.5)", false, true, false},
      {"::ffff:255.255.255.255", "0000:0000:0000:0000:0000:ffff:ffff:ffff(255.255.255.255)", false,
       true, false},
      {"::1:ffff:10.0.0.5", "0000:0000:0000:0000:0001:ffff:0a00:0005", false, false, false},
      {"2001:db8:abcd:12::f00d", "2001:0db8:abcd:0012:0000:0000:0000:f00d", false, false, false},
  };
  for (const Case& test_case : cases) {
    const Gid gid = GidOf(test_case.address);
    EXPECT_EQ(gid.ToString(), test_case.text) << test_case.address;
    EXPECT_EQ(gid.IsNull(), test_case.null) << test_case.address;
    EXPECT_EQ(gid.IsIpv4Mapped(), test_case.ipv4_mapped) << test_case.address;
    EXPECT_EQ(gid.IsLinkLocal(), test_case.link_local) << test_case.address;
  }
  EXPECT_TRUE(Gid().IsNull());
  EXPECT_LT(GidOf("2001:db8::1"), GidOf("2001:db8::2"));
  EXPECT_LT(GidOf("7f00::"), GidOf("8000::"));  // bytes compare unsigned
  EXPECT_NE(GidOf("fe80::1"), GidOf("fe80::2"));

  // Numbers after a GID keep the stream's base.
  std::ostringstream decimal;
  // The groups are written in hexadecimal, so a base left behind by the operator would turn the 10
  // into "a".
  decimal << GidOf("fe80::a") << " " << 10;
  EXPECT_EQ(decimal.str(), "fe80:0000:0000:0000:0000:0000:0000:000a 10");
  std::ostringstream hex;
  // The opposite direction: the stream is already hexadecimal, and 255 must print as ff both
  // before and after the GID.
  hex << std::hex << 255 << " " << GidOf("::1") << " " << 255;
  EXPECT_EQ(hex.str(), "ff 0000:0000:0000:0000:0000:0000:0000:0001 ff");
}

// One scripted machine and the place where the best GID is expected. Ports count from 1, while
// device and GID indexes count from 0.
struct RankingCase {
  const char* name;
  std::vector<ScriptedDevice> machine;
  int32_t device_index;
  uint32_t port;
  int32_t gid_index;
};

TEST(GlobalIdSelectionTest, TheAutomaticChoiceFollowsTheRanking) {
  const Gid ib_a = GidOf("fe80::1"), ib_b = GidOf("fe80::2");
  // Each case isolates one rule by letting the others tie or point the other way. In the first,
  // fe80::2 at index 1 beats the smaller fe80::1 at index 2, so on InfiniBand position counts and
  // not value, and the null entry at 0 is passed over. On Ethernet the smaller GID wins, and among
  // equal neighbours the last, index 2 of 0 to 2. That last rule stops at the port: the same GID
  // on port 2 does not replace the one on port 1.
  const RankingCase cases[] = {
      {"on InfiniBand the first usable GID",
       {{.name = "ib0", .ports = {InfinibandPort({Gid(), ib_b, ib_a})}}}, 0, 1, 1},
      {"RoCE v2 first, then not link-local", {{.name = "eth0", .ports = {RocePort()}}}, 0, 1, 3},
      {"InfiniBand above Ethernet",
       {{.name = "eth0", .ports = {RocePort()}},
        {.name = "ib0", .ports = {InfinibandPort({ib_a})}}},
       1, 1, 0},
      {"Ethernet above an unspecified link layer",
       {{.name = "odd0",
         .ports = {{.link_layer = IBV_LINK_LAYER_UNSPECIFIED, .gids = {ib_a}},
                   EthernetPort({GidOf("fe80::3")}, {})}}},
       0, 2, 0},
      {"IPv4-mapped above IPv6",
       {{.name = "eth0",
         .ports = {EthernetPort({GidOf("2001:db8::1"), GidOf("::ffff:10.0.0.5")},
                                {"RoCE v2", "RoCE v2"})}}},
       0, 1, 1},
      {"the smaller GID",
       {{.name = "eth0", .ports = {EthernetPort({GidOf("2001:db8::2"), GidOf("2001:db8::1")}, {})}}},
       0, 1, 1},
      {"the last of a run of one GID",
       {{.name = "eth0",
         .ports = {EthernetPort({GidOf("2001:db8::1"), GidOf("2001:db8::1"), GidOf("2001:db8::1")},
                                {})}}},
       0, 1, 2},
      {"the same GID on another port stays behind",
       {{.name = "eth0",
         .ports = {EthernetPort({GidOf("2001:db8::1")}, {}), EthernetPort({GidOf("2001:db8::1")}, {})}}},
       0, 1, 0},
      {"inactive ports and null GIDs do not count",
       {{.name = "ib0", .ports = {InfinibandPort({ib_a}, false), InfinibandPort({Gid(), ib_b})}}}, 0, 2,
       1},
  };
  for (const RankingCase& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    SelectionMachine machine(test_case.machine);
    machine.selection().AutoSelectConfiguration();
    // An assertion and not an expectation, because chosen_confiuration ends the process when
    // nothing was chosen.
    ASSERT_TRUE(machine.selection().success()) << machine.selection().error_message();
    const ChosenConfiguration chosen = machine.selection().chosen_confiuration();
    EXPECT_EQ(chosen.device_index, test_case.device_index);
    // The handle has to be the very pointer from the device list, not just a device of the same
    // name.
    EXPECT_EQ(chosen.device, machine.list()[test_case.device_index]);
    EXPECT_EQ(chosen.port, test_case.port);
    EXPECT_EQ(chosen.gid_index, test_case.gid_index);
  }
}

TEST(GlobalIdSelectionTest, SettingsNarrowTheChoice) {
  // Without settings the choice would be mlx5_0 port 1 index 0, as InfiniBand ranks above
  // Ethernet. The expected results below differ from that, so a setting that was ignored would
  // show.
  const std::vector<ScriptedDevice> machine = {
      {.name = "mlx5_0", .ports = {InfinibandPort({GidOf("fe80::1"), Gid(), GidOf("fe80::3")})}},
      {.name = "mlx5_1", .ports = {RocePort(), EthernetPort({GidOf("fe80::20")}, {})}},
  };
  struct Case {
    RdmaConfig config;
    int32_t device_index;
    uint32_t port;
    int32_t gid_index;
  };
  // What a setting leaves open is filled in by the ranking. Naming only mlx5_1 gives its best
  // entry, port 1 index 3, and adding port 2 moves the choice to index 0 there. With no device
  // named, port 1 and index 2 apply to the device of the best GID, mlx5_0.
  const Case cases[] = {
      {SelectionConfig("mlx5_1"), 1, 1, 3},
      {SelectionConfig("mlx5_1", 2), 1, 2, 0},
      {SelectionConfig("", 1, 2), 0, 1, 2},
      // A null entry is chosen when the setting names it.
      {SelectionConfig("mlx5_0", 1, 1), 0, 1, 1},
  };
  for (const Case& test_case : cases) {
    SelectionMachine selection_machine(machine, test_case.config);
    GlobalIdSelection& selection = selection_machine.selection();
    selection.AutoSelectConfiguration();
    ASSERT_TRUE(selection.success()) << selection.error_message();
    EXPECT_EQ(selection.chosen_confiuration().device_index, test_case.device_index);
    EXPECT_EQ(selection.chosen_confiuration().port, test_case.port);
    EXPECT_EQ(selection.chosen_confiuration().gid_index, test_case.gid_index);
  }
}

TEST(GlobalIdSelectionTest, AutomaticChoiceFailures) {
  // A table of 128 entries, so that index 200 lies beyond its end. The values may repeat, since
  // the case that uses them is about the length.
  std::vector<Gid> many(128, GidOf("fe80::1"));
  // The ports of mlx5_0 stand for one state each: 1 is usable, 2 is inactive, 3 holds only a null
  // GID and 4 cannot be queried. Port 1 also makes mlx5_0 the default device, so the cases that
  // leave the device name empty end up on it.
  const std::vector<ScriptedDevice> machine = {
      {.name = "mlx5_0",
       .ports = {InfinibandPort(many), InfinibandPort({GidOf("fe80::2")}, false),
                 InfinibandPort({Gid()}), {.query_error = EIO}}},
      {.name = "mlx5_1", .ports = {InfinibandPort({GidOf("fe80::4")}, false)}},
      {.name = "mlx5_2", .ports = {InfinibandPort({Gid(), Gid()})}},
  };
  struct Case {
    std::vector<ScriptedDevice> machine;
    RdmaConfig config;
    std::string error;
  };
  // The first three cases fail without any setting, the next three on the named device, and the
  // others on the named port or GID index. A port that could not be queried still counts towards
  // the ports of the device: port 4 of mlx5_0 is reported as not queried, while port 5 is out of
  // range because the device has 4.
  const Case cases[] = {
      {{}, SelectionConfig(), "No ibverbs device found."},
      {{{.name = "mlx5_1", .ports = {InfinibandPort({GidOf("fe80::4")}, false)}}},
       SelectionConfig(),
       "There is no active port on any ibverbs device."},
      {{{.name = "mlx5_2", .ports = {InfinibandPort({Gid()})}}}, SelectionConfig(),
       "There is no non-null GID on an active port."},
      {machine, SelectionConfig("mlx5_9"), "Device mlx5_9 specified in config was not found."},
      {machine, SelectionConfig("mlx5_1"),
       "There is no active port on the device mlx5_1 specified in config."},
      {machine, SelectionConfig("mlx5_2"),
       "There is no non-null GID on an active port of the device mlx5_2 specified in config."},
      {machine, SelectionConfig("mlx5_0", 5),
       "Port 5 was specified in config, but device mlx5_0 has only 4 ports."},
      {machine, SelectionConfig("", 4), "Device + mlx5_0 port 4 specified in config was not queried."},
      {machine, SelectionConfig("", 2), "Device + mlx5_0 port 2 specified in config is not active."},
      {machine, SelectionConfig("mlx5_0", 3),
       "There is no non-null GID on device + mlx5_0 port 3 specified in config."},
      {machine, SelectionConfig("", 1, 200),
       "GID index 200 was specified in config, but device mlx5_0 port 1 has only 128 GIDs."},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.error);
    SelectionMachine selection_machine(test_case.machine, test_case.config);
    GlobalIdSelection& selection = selection_machine.selection();
    selection.AutoSelectConfiguration();
    EXPECT_FALSE(selection.success());
    EXPECT_EQ(selection.error_message(), test_case.error);
    // The report must be usable after a failure too: it opens with the reason and goes on to the
    // candidates.
    EXPECT_THAT(selection.ToString(),
                ::testing::StartsWith("Failed to select a usable GID: " + test_case.error +
                                      "\n\nConsidered devices, ports and GIDs:\n\n"));
    // Every device is still listed.
    for (const ScriptedDevice& device : test_case.machine) {
      // Marks such as [Default] stand before the word Device, so this text matches with or without
      // them.
      EXPECT_THAT(selection.ToString(), ::testing::HasSubstr("Device " + device.name + "\n\n"));
    }
  }
}

TEST(GlobalIdSelectionTest, DevicesAndPortsThatCannotBeReadAreLeftOut) {
  // Declared ahead of the machine because the warnings are logged while its constructor collects
  // the devices.
  ScopedLogCapture capture;
  SelectionMachine machine({
      {.name = "mlx5_0", .open_fails = true},
      {.name = "mlx5_1",
       .ports = {InfinibandPort({GidOf("fe80::1")}), {.query_error = EIO},
                 InfinibandPort({GidOf("fe80::3")})}},
  });
  const std::vector<GlobalIdSelection::Device>& devices = machine.selection().devices();
  // The device that could not be opened keeps its place, so positions in this vector still match
  // the device list. The assertion guards the indexing below.
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].port_count, 0);
  EXPECT_TRUE(devices[0].ports.empty());
  // The count is what the device reports, while the vector holds only the ports that could be
  // queried. With port 2 left out, position 1 holds port 3, so a port number must not be derived
  // from a position.
  EXPECT_EQ(devices[1].port_count, 3);
  ASSERT_EQ(devices[1].ports.size(), 2u);
  EXPECT_EQ(devices[1].ports[1].port_id, 3u);
  EXPECT_EQ(capture.Count("Couldn't get context for mlx5_0"), 1);
  EXPECT_EQ(capture.Count("Could not query port 2: 5: Input/output error, trying next"), 1);
  // Every device that was opened is closed again.
  EXPECT_EQ(machine.devices().open_contexts(), 0);
}

TEST(GlobalIdSelectionTest, SelectingAGidWarnsOfEveryConflict) {
  const Gid wanted = GidOf("::ffff:10.0.0.5");
  const std::string text = wanted.ToString();
  // The two indexes are compared only when success is true; the failing cases fill them with 0. An
  // empty warning means that no warning about this GID may be logged.
  struct Case {
    const char* name;
    std::vector<ScriptedDevice> machine;
    int32_t link_layer;
    bool success;
    int32_t device_index, gid_index;
    std::string warning;
  };
  // Two entries with the wanted GID are not always a conflict. On Ethernet, neighbours of one type
  // are silent and the later wins, index 5 of 4 and 5, and a version 2 entry silently beats a
  // version 1 entry, index 0 over 2. Otherwise the first one found stays chosen and a warning
  // names both places, as on two devices. InfiniBand has no exception for neighbours: indexes 0
  // and 1 give a warning and index 0 stays.
  const Case cases[] = {
      {"only on an inactive port",
       {{.name = "mlx5_0", .ports = {EthernetPort({wanted}, {}, false)}}}, IBV_LINK_LAYER_ETHERNET,
       false, 0, 0, "GID " + text + " exists on inactive port 1 on device mlx5_0"},
      {"on another link layer", {{.name = "mlx5_0", .ports = {InfinibandPort({wanted})}}},
       IBV_LINK_LAYER_ETHERNET, false, 0, 0,
       "GID " + text + " exists on port 1 on device mlx5_0 with link layer Infiniband, not Ethernet"},
      {"consecutive indexes of one type",
       {{.name = "mlx5_0", .ports = {EthernetPort({Gid(), Gid(), Gid(), Gid(), wanted, wanted}, {})}}},
       IBV_LINK_LAYER_ETHERNET, true, 0, 5, ""},
      {"RoCE v2 over version 1",
       {{.name = "mlx5_0",
         .ports = {EthernetPort({wanted, GidOf("fe80::1"), wanted}, {"RoCE v2", "", "IB/RoCE v1"})}}},
       IBV_LINK_LAYER_ETHERNET, true, 0, 0, ""},
      {"on two devices",
       {{.name = "mlx5_0", .ports = {EthernetPort({wanted}, {})}},
        {.name = "mlx5_1", .ports = {EthernetPort({wanted}, {})}}},
       IBV_LINK_LAYER_ETHERNET, true, 0, 0,
       "Identical GID " + text + " found both at mlx5_0 port 1 gid_index 0 and mlx5_1 port 1 "
                                 "gid_index 0"},
      {"twice on InfiniBand",
       {{.name = "mlx5_0", .ports = {InfinibandPort({wanted, wanted})}}}, IBV_LINK_LAYER_INFINIBAND,
       true, 0, 0,
       "Identical GID " + text + " found both at mlx5_0 port 1 gid_index 0 and mlx5_0 port 1 "
                                 "gid_index 1"},
      {"nowhere", {{.name = "mlx5_0", .ports = {EthernetPort({GidOf("fe80::1")}, {})}}},
       IBV_LINK_LAYER_ETHERNET, false, 0, 0, ""},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    SelectionMachine machine(test_case.machine);
    // Started after the machine is built, so that messages from collecting the devices are not
    // counted.
    ScopedLogCapture capture;
    machine.selection().SelectGid(wanted, test_case.link_layer);
    EXPECT_EQ(machine.selection().success(), test_case.success);
    // SelectGid sets no error text even when it finds nothing, so callers have to look at
    // success().
    EXPECT_EQ(machine.selection().error_message(), "");
    if (test_case.success) {
      EXPECT_EQ(machine.selection().chosen_confiuration().device_index, test_case.device_index);
      EXPECT_EQ(machine.selection().chosen_confiuration().gid_index, test_case.gid_index);
    }
    if (test_case.warning.empty()) {
      // Both kinds of warning contain this piece of text, "GID ... exists" as well as "Identical
      // GID ... found", so one count covers them.
      EXPECT_EQ(capture.Count("GID " + text), 0);
    } else {
      EXPECT_EQ(capture.Count(test_case.warning), 1);
    }
  }
}

// The report of a machine with an InfiniBand device and a RoCE device, the
// automatic choice on the InfiniBand one.
TEST(GlobalIdSelectionTest, TheReportListsEveryCandidateWithItsSettings) {
  SelectionMachine machine({
      {.name = "mlx5_0", .ports = {InfinibandPort({GidOf("fe80::1"), GidOf("fe80::2"), Gid()})}},
      {.name = "mlx5_1", .ports = {RocePort(), EthernetPort({GidOf("fe80::20")}, {}, false)}},
  });
  machine.selection().AutoSelectConfiguration();
  ASSERT_TRUE(machine.selection().success());
  // The settings under a GID are only those that differ from the defaults. Index 1 of mlx5_0 needs
  // just its GID index, and index 3 of mlx5_1 just the device, since it is the best entry there.
  // The chosen GID gets no settings. Entries that cannot be chosen automatically are absent: the
  // null GID at index 2 of mlx5_0, and the GID of the inactive port 2, which is listed by its
  // heading alone.
  EXPECT_EQ(machine.selection().ToString(),
            "Selected device mlx5_0 port 1 GID index 0 value "
            "fe80:0000:0000:0000:0000:0000:0000:0001\n"
            "\n"
            "Considered devices, ports and GIDs:\n"
            "\n"
            " * [Chosen][Default]Device mlx5_0\n"
            "\n"
            "    * [Chosen][Default]Port 1\n"
            "      active, LID: 7, link layer: Infiniband\n"
            "\n"
            "       - [Chosen][Default]GID index 0\n"
            "         fe80:0000:0000:0000:0000:0000:0000:0001\n"
            "         InfiniBand\n"
            "\n"
            "       - GID index 1\n"
            "         fe80:0000:0000:0000:0000:0000:0000:0002\n"
            "         InfiniBand\n"
            "         use the following settings in config file to choose this GID:\n"
            "           rdma.gid_index=1\n"
            "\n"
            " * Device mlx5_1\n"
            "\n"
            "    * [Default for device mlx5_1]Port 1\n"
            "      active, LID: 0, link layer: Ethernet\n"
            "\n"
            "       - GID index 0\n"
            "         fe80:0000:0000:0000:0000:0000:0000:0010\n"
            "         Link-Local\n"
            "         use the following settings in config file to choose this GID:\n"
            "           rdma.device=mlx5_1\n"
            "           rdma.gid_index=0\n"
            "\n"
            "       - GID index 1\n"
            "         fe80:0000:0000:0000:0000:0000:0000:0010\n"
            "         RoCEv2, Link-Local\n"
            "         use the following settings in config file to choose this GID:\n"
            "           rdma.device=mlx5_1\n"
            "           rdma.gid_index=1\n"
            "\n"
            "       - GID index 2\n"
            "         0000:0000:0000:0000:0000:ffff:0a00:0005(10.0.0.5)\n"
            "         IPv4\n"
            "         use the following settings in config file to choose this GID:\n"
            "           rdma.device=mlx5_1\n"
            "           rdma.gid_index=2\n"
            "\n"
            "       - [Default for port 1]GID index 3\n"
            "         0000:0000:0000:0000:0000:ffff:0a00:0005(10.0.0.5)\n"
            "         RoCEv2, IPv4\n"
            "         use the following settings in config file to choose this GID:\n"
            "           rdma.device=mlx5_1\n"
            "\n"
            "    * Port 2\n"
            "      not active, LID: 0, link layer: Ethernet\n"
            "\n");
}

TEST(GlobalIdSelectionTest, TheReportMarksWhatTheSettingsChose) {
  std::vector<Gid> gids;
  // 2001:db8::1 to 2001:db8::c.
  for (int i = 1; i <= 12; ++i) {
    // The number is written in hexadecimal to match the text form of the address: for i = 10 the
    // address is 2001:db8::a, stored at index 9.
    std::ostringstream text;
    text << "2001:db8::" << std::hex << i;
    gids.push_back(GidOf(text.str().c_str()));
  }
  // The settings name a device, a port and an index that the ranking would each choose
  // differently: mlx5_0 is the default device, port 1 the best of mlx5_1, and index 0 with the
  // smallest GID the best of port 2.
  SelectionMachine machine(
      {{.name = "mlx5_0", .ports = {InfinibandPort({GidOf("fe80::1")})}},
       // RoCE v2 makes port 1 the device's best, so port 2 needs its setting.
       {.name = "mlx5_1",
        .ports = {EthernetPort({GidOf("fe80::9")}, {"RoCE v2"}), EthernetPort(gids, {})}}},
      SelectionConfig("mlx5_1", 2, 11));
  machine.selection().AutoSelectConfiguration();
  ASSERT_TRUE(machine.selection().success());
  const std::string report = machine.selection().ToString();
  EXPECT_THAT(report, ::testing::StartsWith("Selected device mlx5_1 port 2 GID index 11 value "
                                            "2001:0db8:0000:0000:0000:0000:0000:000c\n"));
  // The default mark shows what the ranking prefers without settings, so it stays on mlx5_0
  // although the configuration moves the choice to mlx5_1.
  EXPECT_THAT(report, ::testing::HasSubstr(" * [Default]Device mlx5_0\n"));
  EXPECT_THAT(report, ::testing::HasSubstr(" * [Chosen][From Config]Device mlx5_1\n"));
  EXPECT_THAT(report, ::testing::HasSubstr("    * [Default for device mlx5_1]Port 1\n"));
  EXPECT_THAT(report, ::testing::HasSubstr("    * [Chosen][From Config]Port 2\n"));
  // The blank line directly after the type shows that the chosen entry carries no settings to
  // copy.
  EXPECT_THAT(report, ::testing::HasSubstr("       - [Chosen][From Config]GID index 11\n"
                                           "         2001:0db8:0000:0000:0000:0000:0000:000c\n"
                                           "         IPv6\n"
                                           "\n"));
  // Indexes of ten and more in decimal, after a GID in hexadecimal.
  EXPECT_THAT(report, ::testing::HasSubstr("       - GID index 10\n"
                                           "         2001:0db8:0000:0000:0000:0000:0000:000b\n"
                                           "         IPv6\n"
                                           "         use the following settings in config file to "
                                           "choose this GID:\n"
                                           "           rdma.device=mlx5_1\n"
                                           "           rdma.port=2\n"
                                           "           rdma.gid_index=10\n"));
}

// EXPECT_DEATH runs each statement in a child process, so the list stays valid in this one and is
// freed once at the end. The expected texts are parts of the failed conditions, so renaming those
// members or constants means changing them here.
TEST(GlobalIdSelectionDeathTest, PreconditionsAreInvariants) {
  ScopedScriptedDevices devices({{.name = "mlx5_0", .ports = {InfinibandPort({GidOf("fe80::1")})}}});
  ibv_device** list = IbVerbs::Get()->ibv_get_device_list(nullptr);
  // A default-constructed configuration does not have RDMA enabled, and the constructor already
  // stops on that.
  EXPECT_DEATH(GlobalIdSelection(list, RdmaConfig(), devices.sysfs_root()),
               "input_config.enabled_");
  // Port 0 is not a way to leave the port open; that is PORT_UNSPECIFIED. The selection is built
  // and run in one statement, so the whole sequence happens in the child process.
  EXPECT_DEATH(
      {
        GlobalIdSelection selection(list, SelectionConfig("", 0), devices.sysfs_root());
        selection.AutoSelectConfiguration();
      },
      "input_config_.port_ >= RdmaConfig::MIN_PORT");
  // Nothing has been selected yet, so success_ still has its initial value of false.
  EXPECT_DEATH(
      {
        GlobalIdSelection selection(list, SelectionConfig(), devices.sysfs_root());
        selection.chosen_confiuration();
      },
      "success_");
  IbVerbs::Get()->ibv_free_device_list(list);
}

}  // namespace
}  // namespace velmora::rdma

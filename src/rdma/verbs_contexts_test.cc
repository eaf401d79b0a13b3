/*
 * Runs the context set-up and the address mapping against scripted adapters, network interfaces,
 * limits and routes instead of the real machine. Most tests build ScopedScriptedDevices, wrap them
 * in a ScriptedMachine, call Initialize and compare the contexts' ToString texts, the captured log
 * lines and the counters. The number of device contexts still open is the check for leaks, after
 * Shutdown as well as after a failed start. The verbs table, the counters and the flag for the one
 * Warning belong to the process, so the tests clear the table, compare counter differences and use
 * a fresh process for the flag.
 */
#include "rdma/verbs_contexts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "net/link_layer_address.h"
#include "rdma/hardware_metrics.h"
#include "tests/support/fake_verbs.h"
#include "tests/support/fresh_death_test_child.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/scripted_verbs_devices.h"

namespace velmora::rdma {
namespace {

using testing_support::EthernetPort;
using testing_support::GidOf;
using testing_support::InfinibandPort;
using testing_support::ScopedScriptedDevices;
using testing_support::ScriptedDevice;
using testing_support::ScriptedMachine;
using testing_support::ScriptedPort;

// An enabled configuration. With the defaults nothing is set by hand, so contexts are chosen from
// the interfaces; one argument that differs from its default switches to the single configured
// context.
RdmaConfig ContextsConfig(std::string device = "", int32_t port = RdmaConfig::PORT_UNSPECIFIED,
                          int32_t gid_index = -1) {
  return RdmaConfig(true, std::move(device), port, gid_index, FlowLabelConfig());
}

NetworkInterface RoceInterface(const std::string& name, std::vector<std::string> addresses) {
  // The MAC only makes the link layer type kMac. The mapping of such an interface reads its name
  // and IP addresses, so all interfaces may share the same bytes.
  static const uint8_t kMac[LinkLayerAddress::MAC_ADDRESS_SIZE] = {2, 0, 0, 0, 0, 1};
  NetworkInterface interface{.name = name, .index = 4, .link_layer_address = LinkLayerAddress::Mac(kMac)};
  for (const std::string& address : addresses) interface.ip_addresses.emplace_back(address);
  return interface;
}

// An IPoIB interface whose hardware address carries `gid`.
NetworkInterface IpoibInterface(const std::string& name, const Gid& gid,
                                std::vector<std::string> addresses) {
  uint8_t hardware[LinkLayerAddress::INFINIBAND_COMBINED_ADDRESS_SIZE] = {0, 0, 0x48, 0x1};
  // The GID fills the 16 bytes after the first four, the place from which the mapping reads it
  // back.
  std::copy(gid.raw(), gid.raw() + 16, hardware + 4);
  NetworkInterface interface{.name = name, .index = 5,
                             .link_layer_address = LinkLayerAddress::Infiniband(hardware)};
  for (const std::string& address : addresses) interface.ip_addresses.emplace_back(address);
  return interface;
}

NetworkInterface LoopbackInterface() {
  return {.name = "lo", .index = 1, .ip_addresses = {IpAddress("127.0.0.1")},
          .link_layer_address = LinkLayerAddress::Loopback()};
}

// The ToString of every context, in id order.
std::vector<std::string> ContextTexts(const VerbsContexts& contexts) {
  std::vector<std::string> texts;
  for (int32_t id = 0; id < contexts.count(); ++id) {
    texts.push_back(contexts.GetContext(ContextId(id))->ToString());
  }
  return texts;
}

// Leaves no verbs table installed, whatever the test did.
class VerbsContextsTest : public ::testing::Test {
 protected:
  // Runs after an ASSERT has left the test body early too, so a later test does not find a table
  // from this one.
  ~VerbsContextsTest() override { IbVerbs::Set(nullptr); }
};

// A suite name of its own for the tests of a single context, with the same clean-up.
class VerbsContextTest : public VerbsContextsTest {};

// The Infiniband port of the scripted adapters: two GIDs, MTU 4096.
ScriptedPort TwoGidInfinibandPort() { return InfinibandPort({GidOf("fe80::a"), GidOf("fe80::b")}); }

// Takes the place of ibv_alloc_pd to reach the last failure of Initialize, when the device is open
// and its port has been queried.
ibv_pd* RefusedProtectionDomain(ibv_context* /*context*/) {
  errno = ENOMEM;
  return nullptr;
}

// Covers one successful life of a context and then each step at which Initialize may fail. After a
// failure the device must be closed and both pointers null, so that Shutdown has nothing to do.
TEST_F(VerbsContextTest, OpensThePortAndAProtectionDomainOrClosesTheDeviceAgain) {
  ScriptedPort failing_port = TwoGidInfinibandPort();
  // Port 2 of mlx5_0 refuses its query although the device itself opens, which separates the port
  // failure from the device failure.
  failing_port.query_error = EIO;
  ScopedScriptedDevices devices({{.name = "mlx5_0", .ports = {TwoGidInfinibandPort(), failing_port}},
                                 {.name = "mlx5_1", .ports = {TwoGidInfinibandPort()}, .open_fails = true}});
  // list[0] is mlx5_0 and list[1] is mlx5_1. The list is freed only at the end because each
  // configuration below points to its devices.
  ibv_device** list = testing_support::Verbs()->ibv_get_device_list(nullptr);
  const FlowLabelConfig flow_labels;

  {
    ScopedLogCapture capture;
    VerbsContext context(ContextId(2), "Chosen by the test", &flow_labels);
    // GID index 1 is the second of the port's two GIDs; a nonzero index shows that the chosen
    // value is taken over rather than a default.
    ASSERT_TRUE(context.Initialize({.device_index = 0, .device = list[0], .port = 1, .gid_index = 1}));
    // The 5 is the verbs enumeration value IBV_MTU_4096, not a size in bytes.
    EXPECT_EQ(capture.Count("Using device mlx5_0 port 1 gid index 1 mtu type 5"), 1);
    // The two ports are the ones scripted above. 18446744073709551615 is 2^64 - 1, so max_mr_size
    // has to be printed as an unsigned 64-bit number.
    EXPECT_EQ(capture.Count("Device has 2 ports with limits max_qp 1024, max_qp_wr 4096, max_cq 0, "
                            "max_cqe 65536, max_srq 0, max_srq_wr 0, max_sge 0, max_qp_rd_atom 0, "
                            "max_res_rd_atom 0, max_qp_init_rd_atom 0, max_mr 0, max_mr_size "
                            "18446744073709551615"),
              1);
    EXPECT_EQ(context.ToString(), "Chosen by the test / device mlx5_0, port 1 GID index 1");
    EXPECT_EQ(context.id(), ContextId(2));
    EXPECT_EQ(context.ib_port(), 1);
    EXPECT_EQ(context.link_layer(), IBV_LINK_LAYER_INFINIBAND);
    EXPECT_EQ(context.active_mtu(), IBV_MTU_4096);
    // Compares addresses: the context passes on the owner's object and makes no copy.
    EXPECT_EQ(context.flow_label_config(), &flow_labels);
    ASSERT_NE(context.pd(), nullptr);
    // The domain must come from the device context that this object opened, not from another one.
    EXPECT_EQ(context.pd()->context, context.context());
    EXPECT_EQ(devices.open_contexts(), 1);
    context.Shutdown();
    // Reaches 0 while the object still exists, so it is Shutdown and not the destructor that
    // closes the device.
    EXPECT_EQ(devices.open_contexts(), 0);
    EXPECT_EQ(context.context(), nullptr);
  }

  // One way for Initialize to fail: the device and port to ask for, whether the protection domain
  // is refused, and the line expected in the log.
  struct Failure {
    const char* name;
    int device;
    uint32_t port;
    bool refuse_pd;
    std::string error;
  };
  // The rows fail at successively later steps: opening mlx5_1, querying port 2 of mlx5_0, and
  // allocating a domain on port 1, which is otherwise usable.
  const Failure failures[] = {
      {"device", 1, 1, false, "Couldn't get context for device mlx5_1"},
      {"port", 0, 2, false, "Could not query port 2: " + ErrnoToString(EIO)},
      {"protection domain", 0, 1, true, "Could not allocate PD"},
  };
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.name);
    // Kept so that the entry can be put back after the call; the table is shared by all rows and
    // must not go on refusing domains.
    auto* allocate_pd = testing_support::Verbs()->ibv_alloc_pd;
    if (failure.refuse_pd) testing_support::Verbs()->ibv_alloc_pd = RefusedProtectionDomain;
    ScopedLogCapture capture;
    VerbsContext context(ContextId(0), "failing", &flow_labels);
    EXPECT_FALSE(context.Initialize(
        {.device_index = failure.device, .device = list[failure.device], .port = failure.port, .gid_index = 0}));
    testing_support::Verbs()->ibv_alloc_pd = allocate_pd;
    EXPECT_EQ(capture.Count(failure.error), 1);
    EXPECT_EQ(context.context(), nullptr);
    // In the first row nothing was opened. In the other two the device was open when the step
    // failed and had to be closed again.
    EXPECT_EQ(devices.open_contexts(), 0);
    // Must be harmless after a failure. With both pointers null it makes no verbs call, so a
    // second close cannot happen.
    context.Shutdown();
  }
  testing_support::Verbs()->ibv_free_device_list(list);
}

// Needs no scripted devices: the constructor leaves the port unspecified, and the check fires
// before a verbs table would be used.
TEST(VerbsContextDeathTest, ThePortIsReadOnlyOnceInitialized) {
  const FlowLabelConfig flow_labels;
  const VerbsContext context(ContextId(0), "unopened", &flow_labels);
  EXPECT_DEATH(context.ib_port(), "Assertion has failed ib_port_ != RdmaConfig::PORT_UNSPECIFIED");
}

// Gives no list at all, which Initialize has to treat like the list without entries in another
// case, but without freeing it.
ibv_device** NoDeviceList(int* /*count*/) {
  errno = ENOSYS;
  return nullptr;
}

// Goes through the conditions Initialize checks before and while choosing a device. Each row
// changes one thing about a machine that could run RDMA, and a refusal must log its reason exactly
// once.
TEST_F(VerbsContextsTest, SettingsAndLimitsDecideWhetherRdmaStarts) {
  // Written out instead of read from the tunable, so a change of the default limit shows up here.
  constexpr uint64_t kRequired = 8589934592ULL;
  // The text for a limit one byte short: 8589934592 - 1 = 8589934591. Soft and hard limit read the
  // same because the script sets both to one value.
  const std::string memlock_warning =
      "Locked memory limit too low for RDMA, disabling functionality. We assume needing at least "
      "8.00 GiB for lockable memory (memlock). Current settings are 8589934591, maximum "
      "8589934591. Use ulimit -l 10000000 to increase it.";
  const std::vector<ScriptedDevice> one_adapter = {{.name = "mlx5_0", .ports = {TwoGidInfinibandPort()}}};
  // The defaults describe a machine with unlimited locked memory and a working library. Since
  // starts defaults to false, a row that expects success has to say so.
  struct Case {
    const char* name;
    RdmaConfig config;
    std::vector<ScriptedDevice> devices;
    // getrlimit's soft and hard limit, or its error.
    uint64_t soft_limit = RLIM_INFINITY;
    // When nonzero, Initialize gives up before it looks at the limits.
    int limit_error = 0;
    bool library_missing = false;
    bool no_device_list = false;
    bool starts = false;
    // Left empty where RDMA starts; the log is then not checked.
    std::string warning;
  };
  // The limit, port and GID index rows sit on both sides of a boundary: 8589934592 and one less,
  // port 0 and 1, GID index -2 and 0. A port of -1 is the unspecified value and starts like the
  // default.
  const Case cases[] = {
      {.name = "limit equal to the check", .config = ContextsConfig(), .devices = one_adapter,
       .soft_limit = kRequired, .starts = true},
      {.name = "limit one byte below", .config = ContextsConfig(), .devices = one_adapter,
       .soft_limit = kRequired - 1, .warning = memlock_warning},
      {.name = "unlimited", .config = ContextsConfig(), .devices = one_adapter, .starts = true},
      {.name = "no limit to read", .config = ContextsConfig(), .devices = one_adapter,
       .limit_error = EPERM,
       .warning = "Could not get memlock limit: " + ErrnoToString(EPERM) + ". Disabling RDMA support."},
      {.name = "no library", .config = ContextsConfig(), .devices = one_adapter, .library_missing = true,
       .warning = "Could not load libibverbs.so. Disabling RDMA support."},
      {.name = "port 0", .config = ContextsConfig("", 0), .devices = one_adapter,
       .warning = "Invalid InfiniBand port 0. Must be 1 or greater, or -1 for default. Disabling "
                  "RDMA support."},
      {.name = "port -2", .config = ContextsConfig("", -2), .devices = one_adapter,
       .warning = "Invalid InfiniBand port -2. Must be 1 or greater, or -1 for default. Disabling "
                  "RDMA support."},
      {.name = "port 1", .config = ContextsConfig("", 1), .devices = one_adapter, .starts = true},
      {.name = "port -1", .config = ContextsConfig("", -1), .devices = one_adapter, .starts = true},
      {.name = "GID index -2", .config = ContextsConfig("", -1, -2), .devices = one_adapter,
       .warning = "Invalid InfiniBand GID index -2. Must be 0 or greater, or -1 for "
                  "default.Disabling RDMA support."},
      {.name = "GID index 0", .config = ContextsConfig("", -1, 0), .devices = one_adapter, .starts = true},
      {.name = "no device list", .config = ContextsConfig(), .devices = one_adapter, .no_device_list = true,
       .warning = "Did not find a RoCE/Infiniband/Omnipath device. Disabling RDMA support."},
      {.name = "an empty device list", .config = ContextsConfig(), .devices = {},
       .warning = "Did not find a RoCE/Infiniband/Omnipath device. Disabling RDMA support."},
      {.name = "only null GIDs", .config = ContextsConfig(),
       .devices = {{.name = "mlx5_0", .ports = {InfinibandPort({rdma::Gid()})}}},
       .warning = "Did not find a usable GID. Disabling RDMA support"},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    ScopedScriptedDevices devices(test_case.devices);
    VerbsMachine machine = ScriptedMachine(devices);
    // The capture by reference is fine here because machine and contexts end with the iteration,
    // before test_case does.
    machine.get_memlock_limit = [&test_case](rlimit* limit) {
      limit->rlim_cur = test_case.soft_limit;
      limit->rlim_max = test_case.soft_limit;
      return test_case.limit_error;
    };
    if (test_case.library_missing) {
      // Goes through the real loader with a library name that does not exist, so the null table
      // comes from an actual failed load.
      machine.load_verbs = [] { return IbVerbs::Load("libvelmora-no-such-verbs.so.1"); };
    } else if (test_case.no_device_list) {
      // A complete scripted table with one entry replaced, so the start gets past the library,
      // limit and settings checks and fails at the device list.
      machine.load_verbs = [] {
        std::unique_ptr<IbVerbs> table = ScopedScriptedDevices::MakeTable();
        table->ibv_get_device_list = NoDeviceList;
        return table;
      };
    }
    ScopedLogCapture capture;
    VerbsContexts contexts(machine);
    EXPECT_EQ(contexts.Initialize(test_case.config), test_case.starts);
    if (!test_case.warning.empty()) {
      EXPECT_EQ(capture.Count(test_case.warning), 1);
    }
    // Only a start that succeeded is shut down here; after a failure the owner just discards the
    // object.
    if (test_case.starts) {
      EXPECT_EQ(contexts.count(), 1);
      contexts.Shutdown();
    }
    // For the refused rows this shows that Initialize left no device open by itself, without help
    // from Shutdown.
    EXPECT_EQ(devices.open_contexts(), 0);
  }
}

// A disabled configuration must return before the library is loaded, and must be silent, since
// having RDMA off is not a problem worth a Warning.
TEST_F(VerbsContextsTest, WithRdmaOffNothingIsLoadedOrLogged) {
  ScopedScriptedDevices devices({{.name = "mlx5_0", .ports = {TwoGidInfinibandPort()}}});
  VerbsMachine machine = ScriptedMachine(devices);
  int loads = 0;
  // Counts the calls but still returns a working table, so a wrong call would show up in the count
  // and not as a load failure.
  machine.load_verbs = [&loads] {
    ++loads;
    return ScopedScriptedDevices::MakeTable();
  };
  ScopedLogCapture capture;
  VerbsContexts contexts(machine);
  // A default RdmaConfig has RDMA off, unlike those made by ContextsConfig.
  EXPECT_FALSE(contexts.Initialize(RdmaConfig()));
  EXPECT_EQ(loads, 0);
  EXPECT_THAT(capture.lines(), ::testing::IsEmpty());
}

// A machine and its settings, with what Initialize should make of them: the ToString of the
// contexts in id order, the ids that addresses map to, and log lines that must appear exactly
// once.
struct MappingCase {
  const char* name;
  std::vector<ScriptedDevice> devices;
  // No value means that the interfaces could not be listed, which is different from an empty list
  // but leads to the same fallback.
  std::optional<std::vector<NetworkInterface>> interfaces;
  RdmaConfig config;
  std::vector<std::string> contexts;
  // Local addresses and the id each maps to; others get the default 0.
  std::vector<std::pair<std::string, int32_t>> mapped;
  // These get id 0 as well, so only the miss counter tells them from addresses mapped to context
  // 0.
  std::vector<std::string> unmapped;
  std::vector<std::string> log_lines;
};

// Runs the whole choice of contexts for several machines: mapping by interface, the fallback, and
// the manual settings. Besides the ids it checks that the contexts share no protection domain and
// that each lookup counts as a hit or a miss.
TEST_F(VerbsContextsTest, LocalAddressesMapToTheContextsOfTheirPorts) {
  const std::string roce_v2 = "RoCE v2";
  const ScriptedDevice roce_adapter = {
      .name = "mlx5_0",
      .ports = {EthernetPort({GidOf("fe80::10"), GidOf("::ffff:192.0.2.5"), GidOf("::ffff:192.0.2.6"),
                              GidOf("::ffff:192.0.2.7")},
                             {"IB/RoCE v1", roce_v2, roce_v2, roce_v2})}};
  // fe80::a has GID index 0 and fe80::b index 1. An interface carrying fe80::b thus selects index
  // 1, while the automatic fallback takes index 0.
  const ScriptedDevice ib_adapter = {.name = "mlx5_0", .ports = {TwoGidInfinibandPort()}};
  // Has the same GIDs as the first InfiniBand adapter, so it is told apart by its name. The manual
  // case asks for mlx5_1 to show that the device setting decides.
  const ScriptedDevice second_ib_adapter = {.name = "mlx5_1", .ports = {TwoGidInfinibandPort()}};
  const std::string fallback_warning =
      "Unable to automatically map IP addresses to RDMA devices. falling back to IP-independent "
      "selection. This should only happen if IPoIB is disabled. In this case a separate interface "
      "is required for IP and RDMA communication.";
  // In the InfiniBand row both addresses of ib0 share context 0, while ib1 carries fe80::c, which
  // no port has, so its address stays unmapped. In the row after it ib0 has no address: its
  // context is opened, but the map stays empty and a fallback context follows as id 1.
  const MappingCase cases[] = {
      {.name = "RoCE: a context per address",
       .devices = {roce_adapter},
       .interfaces = std::vector<NetworkInterface>{LoopbackInterface(),
                                                   RoceInterface("eth2", {"192.0.2.5", "192.0.2.6", "192.0.2.7"})},
       .config = ContextsConfig(),
       .contexts = {"RoCE interface eth2, IP Address 192.0.2.5 / device mlx5_0, port 1 GID index 1",
                    "RoCE interface eth2, IP Address 192.0.2.6 / device mlx5_0, port 1 GID index 2",
                    "RoCE interface eth2, IP Address 192.0.2.7 / device mlx5_0, port 1 GID index 3"},
       .mapped = {{"192.0.2.5", 0}, {"192.0.2.6", 1}, {"192.0.2.7", 2}},
       .unmapped = {"127.0.0.1"},
       .log_lines = {"Using the following contexts for RDMA communication:",
                     "1: RoCE interface eth2, IP Address 192.0.2.6 / device mlx5_0, port 1 GID index 2"}},
      {.name = "InfiniBand: one context for the interface",
       .devices = {ib_adapter},
       .interfaces = std::vector<NetworkInterface>{
           IpoibInterface("ib0", GidOf("fe80::b"), {"192.0.2.20", "2001:db8::20"}),
           IpoibInterface("ib1", GidOf("fe80::c"), {"192.0.2.21"})},
       .config = ContextsConfig(),
       .contexts = {"InfiniBand/OmniPath interface ib0 / device mlx5_0, port 1 GID index 1"},
       .mapped = {{"192.0.2.20", 0}, {"2001:db8::20", 0}},
       .unmapped = {"192.0.2.21"}},
      {.name = "InfiniBand without addresses: a fallback context besides",
       .devices = {ib_adapter},
       .interfaces = std::vector<NetworkInterface>{
           IpoibInterface("ib0", GidOf("fe80::b"), {}),
           {.name = "tun0", .index = 9, .ip_addresses = {IpAddress("192.0.2.30")}}},
       .config = ContextsConfig(),
       .contexts = {"InfiniBand/OmniPath interface ib0 / device mlx5_0, port 1 GID index 1",
                    "Fallback Context not mapped to Netlink interface / device mlx5_0, port 1 GID index 0"},
       .unmapped = {"192.0.2.30"},
       .log_lines = {"Unable to detect link layer type of network interface tun0", fallback_warning,
                     "Selected device mlx5_0 port 1 GID index 0"}},
      {.name = "nothing matches: the fallback context",
       .devices = {ib_adapter},
       .interfaces = std::vector<NetworkInterface>{RoceInterface("eth0", {"192.0.2.40"})},
       .config = ContextsConfig(),
       .contexts = {"Fallback Context not mapped to Netlink interface / device mlx5_0, port 1 GID index 0"},
       .unmapped = {"192.0.2.40"},
       .log_lines = {fallback_warning}},
      {.name = "no interface list: the fallback context",
       .devices = {ib_adapter},
       .interfaces = std::nullopt,
       .config = ContextsConfig(),
       .contexts = {"Fallback Context not mapped to Netlink interface / device mlx5_0, port 1 GID index 0"},
       .log_lines = {fallback_warning}},
      {.name = "manual: one context from the settings, whatever the interfaces",
       .devices = {roce_adapter, second_ib_adapter},
       .interfaces = std::vector<NetworkInterface>{RoceInterface("eth2", {"192.0.2.5"})},
       .config = ContextsConfig("mlx5_1", -1, 1),
       .contexts = {"Configured from config file or command line / device mlx5_1, port 1 GID index 1"},
       .unmapped = {"192.0.2.5"},
       .log_lines = {"rdma.device, rdma.port or rdma.gid_index configured manually. Choosing a single "
                     "RDMA context based on these values.",
                     "Selected device mlx5_1 port 1 GID index 1"}},
  };
  for (const MappingCase& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    ScopedScriptedDevices devices(test_case.devices);
    ScopedLogCapture capture;
    // The script is rebuilt for each row, so adapters and open device contexts do not carry over
    // from the previous one.
    VerbsContexts contexts(ScriptedMachine(devices, test_case.interfaces));
    // Stops the test on failure, because the lookups below need at least one context.
    ASSERT_TRUE(contexts.Initialize(test_case.config));
    EXPECT_EQ(ContextTexts(contexts), test_case.contexts);
    for (const std::string& line : test_case.log_lines) EXPECT_EQ(capture.Count(line), 1) << line;

    // Every context opened its own device context and protection domain.
    const std::vector<ibv_pd*> domains = contexts.GetProtectionDomains();
    ASSERT_EQ(domains.size(), test_case.contexts.size());
    // A set drops duplicates, so equal sizes mean that no two contexts share a domain, even on the
    // same adapter.
    EXPECT_EQ(std::set<ibv_pd*>(domains.begin(), domains.end()).size(), domains.size());
    for (int32_t id = 0; id < contexts.count(); ++id) {
      EXPECT_EQ(domains[id], contexts.GetContext(ContextId(id))->pd());
    }
    // One open device context per context object: three in the first row although there is one
    // adapter. It also shows that the selection left none of its own open.
    EXPECT_EQ(devices.open_contexts(), contexts.count());
    EXPECT_NE(contexts.hardware_metrics(), nullptr);

    // The counters belong to the process and keep growing from row to row, so only the difference
    // over this row's lookups is compared.
    const int64_t successes = CounterValue("/rdma/successful_ip_context_map");
    const int64_t misses = CounterValue("/rdma/no_ip_context_map");
    for (const auto& [address, id] : test_case.mapped) {
      // The local address is passed as the remote one, which works because the scripted route
      // hands it back unchanged.
      EXPECT_EQ(contexts.GetContextIdForAddress(IpAddress(address)), ContextId(id)) << address;
    }
    for (const std::string& address : test_case.unmapped) {
      // Id 0 is the default. The miss counter checked below proves that these addresses were not
      // found in the map.
      EXPECT_EQ(contexts.GetContextIdForAddress(IpAddress(address)), ContextId(0)) << address;
    }
    EXPECT_EQ(CounterValue("/rdma/successful_ip_context_map") - successes,
              static_cast<int64_t>(test_case.mapped.size()));
    EXPECT_EQ(CounterValue("/rdma/no_ip_context_map") - misses,
              static_cast<int64_t>(test_case.unmapped.size()));

    contexts.Shutdown();
    EXPECT_EQ(contexts.hardware_metrics(), nullptr);
    // Contexts opened for interfaces and fallback contexts must both be closed, whether or not an
    // address maps to them.
    EXPECT_EQ(devices.open_contexts(), 0);
  }
}

// A context that fails to open ends only its own interface. Interfaces before and after it keep
// their contexts, and Initialize still succeeds because the map is not empty.
TEST_F(VerbsContextsTest, AContextThatCannotBeOpenedLeavesTheOthers) {
  const std::string roce_v2 = "RoCE v2";
  // The second adapter opens for the selection, then no more.
  ScopedScriptedDevices devices(
      {{.name = "mlx5_0",
        .ports = {EthernetPort({GidOf("::ffff:192.0.2.5"), GidOf("::ffff:192.0.2.7"), GidOf("::ffff:192.0.2.9")},
                               {roce_v2, roce_v2, roce_v2})}},
       {.name = "mlx5_1", .ports = {EthernetPort({GidOf("::ffff:192.0.2.6")}, {roce_v2})},
        .opens_before_failure = 1}});
  ScopedLogCapture capture;
  VerbsContexts contexts(ScriptedMachine(
      devices, std::vector<NetworkInterface>{RoceInterface("eth0", {"192.0.2.5"}),
                                             // The failure ends this interface: .7 is not tried.
                                             RoceInterface("eth1", {"192.0.2.6", "192.0.2.7"}),
                                             RoceInterface("eth2", {"192.0.2.9"})}));
  ASSERT_TRUE(contexts.Initialize(ContextsConfig()));
  // A count of one shows that mlx5_1 was tried once for a context and not again.
  EXPECT_EQ(capture.Count("Couldn't get context for device mlx5_1"), 1);
  EXPECT_THAT(ContextTexts(contexts),
              ::testing::ElementsAre("RoCE interface eth0, IP Address 192.0.2.5 / device mlx5_0, port 1 GID index 0",
                                     "RoCE interface eth2, IP Address 192.0.2.9 / device mlx5_0, port 1 GID index 2"));
  // Looks up the address after the gap, to show that the map holds the id under which the context
  // was really stored.
  EXPECT_EQ(contexts.GetContextIdForAddress(IpAddress("192.0.2.9")), ContextId(1));
  EXPECT_EQ(devices.open_contexts(), 2);
  contexts.Shutdown();
  EXPECT_EQ(devices.open_contexts(), 0);
}

// The interface has a matching GID but no IP address, so its context opens without filling the map
// and Initialize goes on to the fallback. That needs a third open, which the adapter refuses.
TEST_F(VerbsContextsTest, AFailedSetUpReleasesTheContextsItOpened) {
  // Opens for the selection and for the interface's context; the fallback
  // context cannot be opened.
  ScopedScriptedDevices devices(
      {{.name = "mlx5_0", .ports = {TwoGidInfinibandPort()}, .opens_before_failure = 2}});
  ScopedLogCapture capture;
  VerbsContexts contexts(
      ScriptedMachine(devices, std::vector<NetworkInterface>{IpoibInterface("ib0", GidOf("fe80::b"), {})}));
  EXPECT_FALSE(contexts.Initialize(ContextsConfig()));
  EXPECT_EQ(capture.Count("Unable to create context. Disabling RDMA support. If the chosen device, port "
                          "or GID was wrong, you can override them using the rdma.device, rdma.port "
                          "and rdma.gid_index configuration parameters."),
            1);
  // The interface's context was open when the fallback failed. The test calls no Shutdown, so
  // Initialize itself must have released it.
  EXPECT_EQ(devices.open_contexts(), 0);
}

// In a fresh process: maps four remote addresses, one of them to a
// context; 0 when the lookups, the one Warning and the counters are right.
int LookUpUnmappedAddresses() {
  ScopedScriptedDevices devices(
      {{.name = "mlx5_0", .ports = {EthernetPort({GidOf("::ffff:192.0.2.5")}, {"RoCE v2"})}}});
  VerbsMachine machine =
      ScriptedMachine(devices, std::vector<NetworkInterface>{RoceInterface("eth0", {"192.0.2.5"})});
  // Remote 203.0.113.n leaves from 192.0.2.n; 203.0.113.99 has no route.
  machine.route_to_host = [](const IpAddress& remote, IpAddress* local) {
    // Leaves the local address as it was constructed. The lookup then finds nothing and counts as
    // a miss.
    if (remote == IpAddress("203.0.113.99")) return;
    *local = IpAddress("192.0.2." + std::to_string(remote.data()[3]));
  };
  VerbsContexts contexts(machine);
  // A separate exit code, so that a failed start is not taken for a wrong lookup result.
  if (!contexts.Initialize(ContextsConfig())) return 2;
  // Begins after Initialize, so only lines logged by the lookups are counted.
  ScopedLogCapture capture;
  const int64_t successes = CounterValue("/rdma/successful_ip_context_map");
  const int64_t misses = CounterValue("/rdma/no_ip_context_map");
  std::vector<int32_t> ids;
  for (const char* remote : {"203.0.113.5", "203.0.113.50", "203.0.113.51", "203.0.113.99"}) {
    ids.push_back(contexts.GetContextIdForAddress(IpAddress(remote)).Get());
  }
  // Matches the Warning whatever address it names, so a second one for another address would raise
  // the count to 2.
  const int warnings = capture.Count("could not be mapped to an");
  // The single Warning must name the first address that missed, not a later one.
  const bool first =
      capture.Count("Address 192.0.2.50 could not be mapped to an  ibverbs context") == 1;
  const int64_t counted_successes = CounterValue("/rdma/successful_ip_context_map") - successes;
  const int64_t counted_misses = CounterValue("/rdma/no_ip_context_map") - misses;
  contexts.Shutdown();
  // All four ids are 0, since the mapped address has context 0 and the misses get the default 0.
  // The ids alone prove little; one hit and three misses in the counters do.
  const bool right = ids == std::vector<int32_t>{0, 0, 0, 0} && warnings == 1 && first &&
                     counted_successes == 1 && counted_misses == 3;
  // Only the exit code reaches the test, so the numbers behind a failure are printed here.
  if (!right) {
    fprintf(stderr, "warnings %d, first %d, successes %lld, misses %lld\n", warnings, first,
            static_cast<long long>(counted_successes), static_cast<long long>(counted_misses));
  }
  return right ? 0 : 1;
}

// The flag behind the Warning is set once per process, and other tests here look up unmapped
// addresses too. In the same process the Warning might already be used up, so the lookups run in a
// fresh one.
TEST_F(VerbsContextsTest, AnUnmappedAddressIsWarnedAboutOncePerProcess) {
  testing_support::ScopedFreshDeathTestChild fresh;
  // The child's exit code carries the result: 0 for right, 1 for wrong lookups, 2 for a failed
  // start.
  EXPECT_EXIT(std::exit(LookUpUnmappedAddresses()), ::testing::ExitedWithCode(0), "");
}

// Test mode needs neither devices nor a scripted machine: InitializeForTest installs the fake
// table itself and does not use the machine's functions.
TEST_F(VerbsContextsTest, TestModeHasSixFakeContextsAndMapsEveryAddressToTheLast) {
  VerbsContexts contexts;
  contexts.InitializeForTest();
  EXPECT_TRUE(contexts.for_test());
  // Ids run from 0 to kTestContextId inclusive, so the count is 5 + 1 = 6. The assertion protects
  // the GetContext calls in the loop, which are fatal for an id that does not exist.
  ASSERT_EQ(contexts.count(), VerbsContexts::kTestContextId + 1);
  std::vector<std::string> expected;
  for (int i = 0; i <= VerbsContexts::kTestContextId; ++i) {
    // The name shows "none" because a fake device context points to no device. Port and GID index
    // are the fixed test values, the same for all six.
    expected.push_back("Test context" + std::to_string(i) + " / device none, port 1 GID index 3");
    const VerbsContext* context = contexts.GetContext(ContextId(i));
    EXPECT_EQ(context->ib_port(), VerbsContext::TEST_PORT);
    EXPECT_EQ(context->gid_index(), VerbsContext::TEST_GID_INDEX);
    EXPECT_EQ(context->active_mtu(), IBV_MTU_4096);
    EXPECT_EQ(context->link_layer(), 0);
  }
  EXPECT_EQ(ContextTexts(contexts), expected);
  const std::vector<ibv_pd*> domains = contexts.GetProtectionDomains();
  // Fake contexts need domains of their own too, so that code registering a buffer per domain can
  // tell them apart.
  EXPECT_EQ(std::set<ibv_pd*>(domains.begin(), domains.end()).size(), 6u);
  EXPECT_THAT(domains, ::testing::Not(::testing::Contains(nullptr)));

  // Read before the lookups to show that test mode answers without counting a miss, although no
  // address is in the map.
  const int64_t misses = CounterValue("/rdma/no_ip_context_map");
  EXPECT_EQ(contexts.GetContextIdForAddress(IpAddress("203.0.113.1")), ContextId(5));
  EXPECT_EQ(contexts.GetContextIdForAddress(IpAddress("2001:db8::1")), ContextId(5));
  EXPECT_EQ(CounterValue("/rdma/no_ip_context_map"), misses);
  // The default id stays 0 while lookups return 5, so the answers above cannot have come from the
  // default.
  EXPECT_EQ(contexts.default_context_id(), ContextId(0));
  EXPECT_EQ(contexts.hardware_metrics(), nullptr);
  contexts.Shutdown();
}

// Six contexts have ids 0 to 5, so 6 is the first id outside. The block runs in the child process
// of the death test, and the fake table it installs does not reach the other tests, which is why
// no fixture is needed.
TEST(VerbsContextsDeathTest, AnIdOutsideTheContextsIsFatal) {
  EXPECT_DEATH(
      {
        VerbsContexts contexts;
        contexts.InitializeForTest();
        contexts.GetContext(ContextId(6));
      },
      "Assertion has failed id.Get\\(\\) >= 0 && id.Get\\(\\) < count\\(\\): 6");
}

}  // namespace
}  // namespace velmora::rdma

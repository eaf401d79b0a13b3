/*
 * Checks how a ScopedGlobalBufferPool gets its memory through a device maker. The first test puts
 * scripted devices and a recording verbs table under the maker, then looks at the pool inside the
 * scope and at the teardown order after it. The other tests run their scopes in child processes,
 * because one ends in a failed assertion and the rest depend on process-wide state: the installed
 * maker, the mapped library and the locked-memory limit.
 */
#include "rdma/rdma_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "net/global_buffer_pool.h"
#include "rdma/registered_buffer_allocator.h"
#include "tests/support/fresh_death_test_child.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/scripted_verbs_devices.h"

namespace velmora::rdma {
namespace {

using testing_support::GidOf;
using testing_support::InfinibandPort;
using testing_support::ScopedScriptedDevices;
using testing_support::ScriptedMachine;

// Installs `maker` for the scope and puts the one before it back.
class ScopedDeviceMaker {
 public:
  // SetRdmaDeviceMaker returns the maker it replaces, which the destructor puts back. The new
  // maker is held by pointer, so it has to outlive this object.
  explicit ScopedDeviceMaker(RdmaDeviceMaker* maker)
      : previous_(ScopedGlobalBufferPool::SetRdmaDeviceMaker(maker)) {}
  ~ScopedDeviceMaker() {
    ScopedGlobalBufferPool::SetRdmaDeviceMaker(previous_);
    IbVerbs::Set(nullptr);
  }
  ScopedDeviceMaker(const ScopedDeviceMaker&) = delete;
  ScopedDeviceMaker& operator=(const ScopedDeviceMaker&) = delete;

 private:
  RdmaDeviceMaker* const previous_;
};

// What the verbs table saw of deregistrations and PD releases, in order.
std::vector<std::string> teardown_events;
// The fake's own functions, to which the recorders pass their calls on. They are globals because
// the verbs table holds plain function pointers, which cannot carry captured state.
decltype(IbVerbs::ibv_dereg_mr) dereg_of_the_fake = nullptr;
decltype(IbVerbs::ibv_dealloc_pd) dealloc_of_the_fake = nullptr;

int RecordingDeregistration(ibv_mr* region) {
  teardown_events.push_back("deregister");
  return dereg_of_the_fake(region);
}
int RecordingDeallocation(ibv_pd* pd) {
  teardown_events.push_back("release PD");
  return dealloc_of_the_fake(pd);
}

TEST(RdmaSupportTest, ThePoolScopeUsesRegisteredMemoryWhereDevicesOpen) {
  ScopedScriptedDevices devices({{.name = "mlx5_0", .ports = {InfinibandPort({GidOf("fe80::a")})}}});
  VerbsMachine machine = ScriptedMachine(devices);
  machine.load_verbs = [] {
    std::unique_ptr<IbVerbs> table = ScopedScriptedDevices::MakeTable();
    // The originals have to be read before the two entries are overwritten; saved afterwards, they
    // would be the recorders, which would then call themselves without end.
    dereg_of_the_fake = table->ibv_dereg_mr;
    dealloc_of_the_fake = table->ibv_dealloc_pd;
    table->ibv_dereg_mr = RecordingDeregistration;
    table->ibv_dealloc_pd = RecordingDeallocation;
    return table;
  };
  VerbsDeviceMaker maker(machine);
  ScopedDeviceMaker installed(&maker);

  const RdmaConfig on(true, "", RdmaConfig::PORT_UNSPECIFIED, -1, FlowLabelConfig());
  struct Case {
    const char* name;
    std::optional<RdmaConfig> config;
    int kind;
    // Contexts the scope keeps: 0 for heap memory.
    int32_t contexts;
  };
  // The one scripted device gives one context with RDMA on. The simulated kind expects 6 although
  // one device is scripted, and kind is ignored where a config is given.
  const Case cases[] = {
      {"RDMA on", on, 0, 1},
      {"RDMA off", RdmaConfig(), 0, 0},
      {"simulated devices", std::nullopt, ScopedGlobalBufferPool::kSimulatedRdmaAllocator, 6},
      {"heap", std::nullopt, ScopedGlobalBufferPool::kHeapAllocator, 0},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    teardown_events.clear();
    {
      // The scope is the first object of the inner block and so the last destroyed: both views
      // give up their buffers while the pool still exists.
      std::unique_ptr<ScopedGlobalBufferPool> scope =
          test_case.config.has_value() ? std::make_unique<ScopedGlobalBufferPool>(*test_case.config)
                                       : std::make_unique<ScopedGlobalBufferPool>(test_case.kind);
      VerbsContexts* contexts = ScopedGlobalBufferPool::GetVerbsContexts();
      EXPECT_EQ(VerbsContexts::Get(), contexts);
      BufferView view = GetBufferPool()->AllocateView(4096);
      const char caller[] = "caller bytes";
      BufferView wrapped = GetBufferPool()->Wrap(caller, sizeof(caller));
      if (test_case.contexts == 0) {
        EXPECT_EQ(contexts, nullptr);
        EXPECT_TRUE(GetBufferPool()->allocator()->CanWrapExternalMemory());
        EXPECT_EQ(GetMemoryRegions(*view.buffer()), nullptr);
        EXPECT_EQ(wrapped.get(), caller);
        continue;
      }
      ASSERT_NE(contexts, nullptr);
      ASSERT_EQ(contexts->count(), test_case.contexts);
      EXPECT_FALSE(GetBufferPool()->allocator()->CanWrapExternalMemory());
      ibv_mr* const* regions = GetMemoryRegions(*view.buffer());
      ASSERT_NE(regions, nullptr);
      // The regions array is indexed by context id: one buffer is registered once per context,
      // under that context's own protection domain.
      for (int32_t id = 0; id < contexts->count(); ++id) {
        EXPECT_EQ(regions[id]->pd, contexts->GetContext(ContextId(id))->pd());
      }
      // Registered memory cannot take over the caller's array, so Wrap has to supply a buffer of
      // its own, the second of the two deregistered below.
      EXPECT_NE(wrapped.get(), caller);
      EXPECT_EQ(GetBufferHandleForBuffer(view.get(), contexts), view.buffer());
    }
    EXPECT_EQ(devices.open_contexts(), 0);
    // Two buffers times one context give two deregistrations, then one PD release. The list for 6
    // contexts would be longer and is not compared.
    if (test_case.contexts == 1) {
      // Both buffers deregistered while the PD still existed.
      EXPECT_THAT(teardown_events, ::testing::ElementsAre("deregister", "deregister", "release PD"));
    }
  }
}

// The statement runs in a child process, so the maker pointer it installs, to a local of the
// block, never reaches the test process.
TEST(RdmaSupportDeathTest, ShuttingTheContextsDownUnderAnActivePoolIsFatal) {
  EXPECT_DEATH(
      {
        VerbsDeviceMaker maker;
        ScopedGlobalBufferPool::SetRdmaDeviceMaker(&maker);
        ScopedGlobalBufferPool scope(ScopedGlobalBufferPool::kSimulatedRdmaAllocator);
        VerbsContexts::Get()->Shutdown();
      },
      "Assertion has failed !ScopedGlobalBufferPool::IsActive\\(\\): Buffer pool should not be active "
      "on VerbsContexts shutdown");
}

bool VerbsLibraryMapped() {
  // Linux lists the files mapped into the process here, shared libraries among them. If the list
  // cannot be opened, the loop ends at once and the answer is false.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libibverbs") != std::string::npos) return true;
  }
  return false;
}

// With an error code the iterator does not throw: a missing directory gives the end iterator, just
// as an empty one does, and both count as no devices.
bool MachineHasRdmaDevices() {
  std::error_code error;
  return std::filesystem::directory_iterator("/sys/class/infiniband", error) !=
         std::filesystem::directory_iterator();
}

// The program's own start-up on this machine, in a fresh process: the
// installed maker, the real library, the machine's limits.
TEST(RdmaSupportTest, OnTheRealMachineRdmaStaysOffWithItsReason) {
  if (MachineHasRdmaDevices()) GTEST_SKIP() << "this machine has RDMA devices";
  static StderrLogEcho echo;
  testing_support::ScopedFreshDeathTestChild fresh;
  const RdmaConfig on(true, "", RdmaConfig::PORT_UNSPECIFIED, -1, FlowLabelConfig());

  // RDMA off: the library is not even loaded.
  EXPECT_EXIT(
      {
        InstallRdmaSupport();
        ScopedGlobalBufferPool scope{RdmaConfig()};
        std::exit(ScopedGlobalBufferPool::GetVerbsContexts() == nullptr && !VerbsLibraryMapped() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");

  // The machine's locked-memory limit (lowered below the check where the
  // machine has none).
  EXPECT_EXIT(
      {
        Logging::Get()->SetLogHook(&echo);
        rlimit limit{};
        getrlimit(RLIMIT_MEMLOCK, &limit);
        if (limit.rlim_cur >= 8589934592ULL) {
          // 64 MiB, or 67108864 bytes, is well under the 8589934592 bytes (8 GiB) tested above.
          // Lowering the soft limit needs no privilege.
          limit.rlim_cur = 64 << 20;
          setrlimit(RLIMIT_MEMLOCK, &limit);
        }
        InstallRdmaSupport();
        ScopedGlobalBufferPool scope(on);
        std::exit(ScopedGlobalBufferPool::GetVerbsContexts() == nullptr &&
                          GetBufferPool()->allocator()->CanWrapExternalMemory()
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0),
      "Locked memory limit too low for RDMA, disabling functionality\\. We assume needing at least "
      "8\\.00 GiB for lockable memory \\(memlock\\)\\. Current settings are [0-9]+, maximum [0-9]+\\. Use "
      "ulimit -l 10000000 to increase it\\.");

  // A limit high enough: the library finds no device.  Raising the hard
  // limit takes the right to exceed it (root's, unless a sandbox withholds
  // it); without it, the check is lowered to the machine's limit instead.
  EXPECT_EXIT(
      {
        Logging::Get()->SetLogHook(&echo);
        rlimit limit;
        limit.rlim_cur = RLIM_INFINITY;
        limit.rlim_max = RLIM_INFINITY;
        std::optional<testing_support::ScopedTunable> check;
        if (setrlimit(RLIMIT_MEMLOCK, &limit) != 0) {
          // The failed call left limit holding RLIM_INFINITY, so the real values have to be read
          // back first.
          getrlimit(RLIMIT_MEMLOCK, &limit);
          // Makes the required amount equal to the current soft limit. The optional is declared
          // outside this branch, so the lowered value still holds when the pool scope is made.
          check.emplace("rdma.memlock_limit_check_bytes", std::to_string(limit.rlim_cur));
        }
        InstallRdmaSupport();
        ScopedGlobalBufferPool scope(on);
        std::exit(ScopedGlobalBufferPool::GetVerbsContexts() == nullptr && VerbsLibraryMapped() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "Did not find a RoCE/Infiniband/Omnipath device\\. Disabling RDMA support\\.");
}

}  // namespace
}  // namespace velmora::rdma

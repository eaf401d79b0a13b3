// The path adapter's object: the frame (thrown objects against the result,
// the counter, the log line and the watched operation), the watchdog's
// thresholds by service type, the path normalisation with the configured
// base, start-up with its root check, shutdown, registration, tenants and
// the volume-name services.

#include "posix/highlevel_adapter.h"

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "metrics/metric-inl.h"
#include "metrics/metric_registry.h"
#include "net/global_buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "posix/fuse_options.h"
#include "posix/highlevel_adapter_test_support.h"
#include "posix/lowlevel_definitions.h"
#include "rdma/rdma_support.h"
#include "registry/DIRTYPES.pb.h"
#include "tests/cluster/metadata_service.h"
#include "tests/e2e/loopback_cluster.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/scoped_tunable.h"
#include "volume/client_implementation.h"

namespace velmora {
namespace highlevel_adapter_test {
namespace {

using highlevel_adapter_testing::kAlpha;
using testcluster::MetadataFault;
using testcluster::MetadataProc;
using testing_support::ScopedTunable;

CounterArrayMetric<kNumberOfOperations>* OperationTotals() {
  return MetricByName<CounterArrayMetric<kNumberOfOperations>>("/client/filesystem_operations/total");
}
CounterArrayMetric<kNumberOfOperations>* OperationsRunning() {
  return MetricByName<CounterArrayMetric<kNumberOfOperations>>(
      "/client/filesystem_operations/in_flight");
}

// An adapter that is only constructed: the frame and the path helpers need
// no client object.
struct BareAdapter {
  explicit BareAdapter(int32_t service_type = 20, const std::string& volume_path = "") {
    lowlevel_adapter_testing::UseLocalhostAsHostname();
    options.volume = "alpha";
    options.volume_path = volume_path;
    adapter.emplace("bare", &options, service_type, nullptr, nullptr);
  }
  FuseOptions options;
  std::optional<HighlevelAdapter> adapter;
};

TEST(HighlevelAdapterFrameTest, ThrownObjectsGiveTheirErrnoCountAndLogLineAndEndTheOperation) {
  BareAdapter bare;
  const std::string kEio = "Passing IO error (EIO) to application";
  const struct {
    const char* name;
    std::function<int()> body;
    int result;
    int64_t application_errors;
    std::string log;
  } kCases[] = {
      {"a count", [] { return 42; }, 42, 0, ""},
      // The stale-inode rule is off: a missing path is ENOENT, never ESTALE.
      {"ENOENT", []() -> int { throw PosixErrorException("gone", ENOENT); }, -ENOENT, 0, ""},
      {"EACCES", []() -> int { throw PosixErrorException("no", EACCES); }, -EACCES, 0, ""},
      {"ACCESS_DENIED", []() -> int { throw ErrorResponseException("no", pbrpc::ACCESS_DENIED); },
       -EACCES, 1, ""},
      {"EC catch-up", []() -> int { throw EcErrorException("stripe", EIO, 11); }, -EAGAIN, 0,
       "A temporary EC error occurred: stripe. "},
      {"EC permanent", []() -> int { throw EcErrorException("stripe", EIO, 5); }, -EIO, 0,
       "A permanent EC error occurred: stripe. " + kEio},
      {"EC other", []() -> int { throw EcErrorException("stripe", EIO, 2); }, -EIO, 0,
       "An unexpected EC error occurred: stripe. " + kEio},
      {"multi-volume root",
       []() -> int { throw VelmoraException("Operation on multi-volume root not allowed"); }, -EIO,
       1, "An exception occurred: Operation on multi-volume root not allowed. " + kEio},
      {"a library's fault", []() -> int { throw std::out_of_range("at"); }, -EIO, 1,
       "occurred: at. " + kEio},
  };
  // The operation metrics exist from the first operation of the process on.
  ASSERT_EQ(bare.adapter->Run(kOpRename, [] { return 0; }), 0);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const int64_t errors_before = lowlevel::application_errors.Value();
    const int64_t total_before = OperationTotals()->Value(kOpRename);
    ScopedLogCapture capture;
    EXPECT_EQ(bare.adapter->Run(kOpRename, [&] { return c.body(); }), c.result);
    EXPECT_EQ(lowlevel::application_errors.Value() - errors_before, c.application_errors);
    EXPECT_EQ(OperationTotals()->Value(kOpRename) - total_before, 1);
    EXPECT_EQ(OperationsRunning()->Value(kOpRename), 0);
    if (c.log.empty()) {
      EXPECT_TRUE(capture.lines().empty()) << capture.lines().front();
    } else {
      EXPECT_TRUE(capture.Contains(c.log)) << ::testing::PrintToString(capture.lines());
    }
  }
}

TEST(HighlevelAdapterFrameTest, ThresholdsFollowTheServiceTypeAtConstruction) {
  ScopedTunable slow("long-running-operation-threshold-ms", "1500");
  ScopedTunable hanging("hanging-operation-threshold-s", "33");
  const struct {
    dir::ServiceOrDeviceType type;
    int32_t slow_ms;
    int32_t hanging_s;
  } kCases[] = {
      {dir::CLIENT, 1500, 33},     {dir::NFS_PROXY, 1500, 33}, {dir::S3_PROXY, 1500, 33},
      {dir::API_PROXY, 0, 7200},   {dir::WEBCONSOLE, 0, 7200},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(dir::ServiceOrDeviceType_Name(c.type));
    BareAdapter bare(c.type);
    EXPECT_EQ(bare.adapter->watchdog()->GetLongRunningOperationThresholdMs(), c.slow_ms);
    EXPECT_EQ(bare.adapter->watchdog()->GetHangingOperationThresholdS(), c.hanging_s);
  }
}

TEST(HighlevelAdapterPathTest, MakeVolumePathNormalisesTheCallersPathAloneAndJoinsItToTheBase) {
  const struct {
    std::string base;
    std::string path;
    std::string expected;  // empty: EINVAL
  } kCases[] = {
      {"", "", "/"},
      {"", "/", "/"},
      {"", "/a/./b//c/", "/a/b/c"},
      {"", "a/b", "/a/b"},
      {"", "/a/../b", "/b"},
      {"", "/..", ""},
      {"", "/a/../..", ""},
      {"", "/a/..", "/"},
      {"vol", "/a/./b//c/", "/vol/a/b/c"},
      {"vol", "/", "/vol"},
      // Without a leading "/" the path still starts a component of its own.
      {"vol", "x", "/vol/x"},
      // A ".." of the caller's never reaches into or above the base.
      {"vol", "/a/../../x", ""},
      {"/base/sub/", "/../secret", ""},
      {"/base/sub/", "/d/../e", "/base/sub/e"},
      {"tenant/vol1", "/f", "/tenant/vol1/f"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.base + " + " + c.path);
    BareAdapter bare(20, c.base);
    if (!c.expected.empty()) {
      EXPECT_EQ(bare.adapter->MakeVolumePath(c.path), c.expected);
      continue;
    }
    try {
      bare.adapter->MakeVolumePath(c.path);
      ADD_FAILURE() << "no exception";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), EINVAL);
      // The message names the caller's path, not the joined one.
      EXPECT_EQ(std::string(e.what()), "Invalid path " + c.path);
    }
  }
  EXPECT_EQ(NormalizePath("vol/a/../../x"), "/x");
  EXPECT_THROW(NormalizePath("vol/a/../../../x"), PosixErrorException);
}

TEST(HighlevelAdapterPathTest, TheTenantIsUnknownBeforeTheClientExists) {
  BareAdapter bare;
  try {
    bare.adapter->GetEffectiveTenant();
    ADD_FAILURE() << "no exception";
  } catch (const VelmoraException& e) {
    EXPECT_EQ(std::string(e.what()),
              "client_ has failed: Client not yet initialized, effective tenant is unknown.");
  }
}

class HighlevelAdapterStartTest : public highlevel_adapter_testing::HighlevelAdapterTestBase {};

TEST_F(HighlevelAdapterStartTest, ANamedVolumeStartsWithItsRootListedAndServesPaths) {
  const int64_t file = metadata().MakeFile(1, "file");
  StartHighlevel("alpha");
  // The root's first chunk went into the cache at start.
  EXPECT_GE(Calls(MetadataProc::kReaddir), 1u);
  EXPECT_GT(highlevel_->start_time_ms(), 0);
  EXPECT_EQ(highlevel_->GetEffectiveTenant(), "");
  pbrpc::Stat stat;
  ASSERT_EQ(highlevel_->getattr("/file", false, false, true, true, &stat), 0);
  EXPECT_EQ(stat.file_id(), file);
  StopHighlevel();
}

TEST_F(HighlevelAdapterStartTest, AnEnoentOfTheRootCheckOpensTheVolumeByName) {
  // The volume named by its UUID, whose root's attributes are "missing".
  metadata().AddFault(MetadataFault{.kind = MetadataFault::Kind::kErrno,
                                    .interface_id = MetadataProc::kPosixInterfaceId,
                                    .proc_id = MetadataProc::kGetAttr,
                                    .posix_errno = ENOENT});
  StartHighlevel(kAlpha, /*prefetch_root_listing=*/false);
  EXPECT_EQ(highlevel_->client()->open_volume_count(), 1u);
  pbrpc::Stat stat;
  EXPECT_EQ(highlevel_->getattr("/", false, false, true, true, &stat), 0);
  EXPECT_EQ(stat.file_id(), 1);
}

TEST_F(HighlevelAdapterStartTest, AVolumeThatCannotBeFoundFailsTheStart) {
  MakeHighlevel("gamma");
  EXPECT_THROW(highlevel_->Start(true), PosixErrorException);
  // Shutdown copes with the partial start.
  StopHighlevel();
}

TEST_F(HighlevelAdapterStartTest, TheRootCheckOfAMultiVolumeMountSkipsItsSyntheticLevels) {
  // "/" is the synthetic root: nothing is opened.
  StartHighlevel("");
  EXPECT_EQ(highlevel_->client()->open_volume_count(), 0u);
  // A base path inside a volume is resolved and opens it.
  options_.volume_path = "alpha";
  StartHighlevel("");
  EXPECT_EQ(highlevel_->client()->open_volume_count(), 1u);
  pbrpc::Stat stat;
  ASSERT_EQ(highlevel_->getattr("/", false, false, true, true, &stat), 0);
  EXPECT_EQ(stat.file_id(), 1);
  // A base that names no volume fails the start.
  options_.volume_path = "gamma";
  MakeHighlevel("");
  EXPECT_ANY_THROW(highlevel_->Start(true));
  StopHighlevel();
  options_.volume_path.clear();
}

TEST_F(HighlevelAdapterStartTest, VolumeNamesTenantsAndRegistration) {
  StartHighlevel("alpha");
  std::string answer;
  EXPECT_EQ(highlevel_->resolve_volume_uuid("", "alpha", &answer), 0);
  EXPECT_EQ(answer, kAlpha);
  EXPECT_EQ(highlevel_->resolve_volume_name("", kAlpha, &answer), 0);
  EXPECT_EQ(answer, "alpha");
  EXPECT_EQ(highlevel_->resolve_volume_uuid("", "gamma", &answer), -ENOENT);

  // The by-id calls' volumes: opened on first use; an unknown one throws.
  StartHighlevel("");
  ASSERT_EQ(highlevel_->client()->open_volume_count(), 0u);
  EXPECT_NE(highlevel_->GetVolumeInodeOperations("beta"), nullptr);
  EXPECT_EQ(highlevel_->client()->open_volume_count(), 1u);
  EXPECT_THROW(highlevel_->GetVolumeInodeOperations("gamma"), PosixErrorException);

  // Another service type than a client or an NFS proxy does not register,
  // and says nothing.
  StartHighlevel("alpha", true, dir::API_PROXY);
  ScopedLogCapture capture;
  EXPECT_FALSE(highlevel_->RegisterAsService());
  EXPECT_TRUE(capture.lines().empty()) << capture.lines().front();
}

// An adapter over a channel factory of its own, with RDMA on (the fake
// verbs), against the loopback test cluster: a start that threw, then one
// that works.  The second replaces the first one's client object and
// factory; two live factories of one name would register the same metrics
// (with RDMA, their completion threads'), which ends the process.
TEST(HighlevelAdapterOwnFactoryTest, AStartAfterAFailedStartReplacesTheFactoryAndServes) {
  lowlevel_adapter_testing::UseLocalhostAsHostname();
  rdma::InstallRdmaSupport();
  ScopedGlobalBufferPool pool(ScopedGlobalBufferPool::kSimulatedRdmaAllocator);
  ScopedTunable callback_threads("threads.async_rpc_callback", "2");
  ScopedTunable completion_threads("rdma.client_handler_threads", "1");
  e2e::LoopbackCluster cluster(e2e::LoopbackClusterOptions{.volumes = {"restart"}, .devices = {1}});
  FuseOptions options;
  options.registry_addresses = {cluster.registry_address()};
  options.volume = "restart";
  options.uuid = "client-uuid-restart";
  options.no_timesync = true;
  options.no_metric_pushes = true;
  options.no_statuspage_server = true;
  HighlevelAdapter adapter("restart_highlevel_adapter", &options, highlevel_adapter_testing::kClient, nullptr,
                           nullptr);
  // The root's attributes fail once: the start throws after its set-up.
  cluster.metadata().AddFault(MetadataFault{.kind = MetadataFault::Kind::kErrno,
                                            .interface_id = MetadataProc::kPosixInterfaceId,
                                            .proc_id = MetadataProc::kGetAttr,
                                            .posix_errno = EIO});
  EXPECT_THROW(adapter.Start(/*prefetch_root_listing=*/false), PosixErrorException);
  // RDMA is on: the factory's completion threads are there.
  const std::string queue_time = "/threadpool/restart_highlevel_adapter_rdma_completion_handler/task_queue_time";
  ASSERT_EQ(MetricRegistry::Get().GetMetrics().count(queue_time), 1u);
  adapter.Start(/*prefetch_root_listing=*/false);
  EXPECT_EQ(MetricRegistry::Get().GetMetrics().count(queue_time), 1u);
  pbrpc::Stat stat;
  EXPECT_EQ(adapter.getattr("/", false, false, true, true, &stat), 0);
  EXPECT_EQ(stat.file_id(), 1);
  adapter.Shutdown();
}

}  // namespace
}  // namespace highlevel_adapter_test
}  // namespace velmora

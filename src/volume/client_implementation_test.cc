/*
 * Drives client objects through construction, start, volume lookup, statfs, registration and
 * shutdown against in-process doubles of the registry and the metadata service. The fixture maps
 * the registry's target names and the volumes' metadata targets to those servers, and its clients
 * are built on one shared options object, which tests change before they make a client. Results
 * are read from captured log lines, process-wide metrics, the requests the doubles recorded and
 * the status server's pages. Clients have to be shut down while the doubles still exist. Checks
 * that alter the process for good run in a fresh child process.
 */
#include "volume/client_implementation.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "base/feature_flag.h"
#include "base/global_file_id.h"
#include "base/json.h"
#include "base/scope_exit.h"
#include "base/version.h"
#include "file/file_info.h"
#include "net/global_buffer_pool.h"
#include "rdma/rdma_support.h"
#include "net/hostname.h"
#include "options/options.h"
#include "registry/DIRREGISTRY.pb.h"
#include "rpc/access_key_repository.h"
#include "rpc/rpc_channel_factory.h"
#include "tests/cluster/metadata_service.h"
#include "tests/cluster/registry_services.h"
#include "tests/cluster/rpc_server.h"
#include "tests/cluster/test_channel.h"
#include "tests/cluster/tls_material.h"
#include "tests/support/fresh_death_test_child.h"
#include "tests/support/http_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/plain_file_cluster.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/stepped_timers.h"
#include "tests/support/wait_until.h"
#include "threads/operation_context.h"
#include "threads/timer.h"
#include "time/clock.h"
#include "util/break_pad_context.h"
#include "util/logging.h"
#include "util/status_server.h"
#include "volume/client_implementation_definitions.h"
#include "volume/inode_operations.h"
#include "volume/inode_operations_types.h"
#include "volume/mount_point.h"
#include "volume/posix_test_context.h"
#include "volume/tenant_volumes.h"
#include "volume/volume_handle.h"

namespace velmora {
namespace client_object_test {
namespace {

namespace cdefs = client_definitions;
using testcluster::ErrorReply;
using testcluster::MetadataServiceTarget;
using testcluster::MetadataVolume;
using testing_support::PlainFileClusterSettings;
using testing_support::PosixTestContext;
using testing_support::ScopedCurrentContext;
using testing_support::ScopedTunable;

// Also the mark by which a test tells this client's status page from that of another process that
// took over the port.
constexpr char kClientUuid[] = "client-uuid-79";
// The fixture's volumes "alpha", "beta" and "a/b", in this order. The three UUIDs have the same
// length, which the size check on the joined metric of mounted volumes relies on.
constexpr char kAlpha[] = "0c3d9a52-0000-4000-8000-00000000000a";
constexpr char kBeta[] = "0c3d9a52-0000-4000-8000-00000000000b";
constexpr char kNested[] = "0c3d9a52-0000-4000-8000-00000000000c";
// Service types as the client's constructor takes them. 20 and 22 are in the lists of types that
// push metrics and register with the registry; 24 is in neither list, so it covers the path where
// both are refused.
constexpr int32_t kClient = 20;
constexpr int32_t kNfsProxy = 22;
constexpr int32_t kS3Proxy = 24;

// Registration resolves the host name, which build machines may not: every
// client of this binary runs as "localhost".  Logging must run for the
// override; it is set once per process.
void UseLocalhostAsHostname() {
  static std::once_flag once;
  // Later fixtures of the same process fall through here, so the override stays as the first call
  // left it.
  std::call_once(once, [] {
    Logging::Get()->InitIfUninitialized(kLogLevel_ERROR);
    SetLocalHostnameOverride("localhost");
  });
}

// Turns a PosixErrorException into its errno, and a normal return into 0. Exceptions of unrelated
// types are not caught: they leave the function and fail the test, so a wrong kind of failure does
// not pass for an errno.
int ErrnoOf(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const PosixErrorException& e) {
    return e.posix_errno();
  }
  return 0;
}

// Whether `server` has a page at `path`.
bool Serves(StatusServer& server, const std::string& path) {
  std::string type;
  const std::string reply = server.HandleRequest(path, &type);
  // Judged by the text of the reply. A server without pages answers with a text that does not name
  // the path, so that answer needs its own comparison.
  return reply.find(path + " not found") == std::string::npos && reply != "No pages registered";
}

// Counts mounts and unmounts and notes its own destruction in a record that belongs to the test.
// The record lies outside the object because the client owns the mount point and deletes it, while
// the test reads the results afterwards. The record must therefore outlive the client.
class RecordingMountPoint : public MountPoint {
 public:
  struct Record {
    int mounts = 0;
    int unmounts = 0;
    bool deleted = false;
  };
  explicit RecordingMountPoint(Record* record) : record_(record) {}
  ~RecordingMountPoint() override { record_->deleted = true; }
  void Mount() override { ++record_->mounts; }
  void Unmount() override { ++record_->unmounts; }

 private:
  Record* const record_;
};

// A client whose volumes can be made to fail their start.
class FailingStartClient : public ClientImplementation {
 public:
  using ClientImplementation::ClientImplementation;
  // Number of coming volume starts to refuse. Each refusal takes one off, so 1 fails the first
  // open and lets the second through.
  int failures_left = 0;

 protected:
  // Throws before the base class has started anything, at a point where the volume object already
  // exists. The client then has to undo the half-made volume itself and pass the exception on to
  // whoever asked for the volume.
  void StartVolume(VolumeHandle* volume, const std::string& name) override {
    if (failures_left > 0) {
      --failures_left;
      throw VelmoraException("volume start refused");
    }
    ClientImplementation::StartVolume(volume, name);
  }
};

// The registry's services (volumes, service registry, user management,
// metrics sink) on one server that the client's registry targets name, and
// the metadata double with the volumes "alpha", "beta" and "a/b".
class ClientObjectTest : public testing::Test {
 protected:
  // The pool's kind is a parameter because the pool is built together with the fixture; the RDMA
  // fixture has no later chance to choose its simulated allocator.
  explicit ClientObjectTest(int pool_kind = ScopedGlobalBufferPool::kHeapAllocator)
      : buffer_pool_(pool_kind), files_(PlainFileClusterSettings{.volume_uuid = kAlpha}) {
    UseLocalhostAsHostname();
    // The file cluster was created with this UUID, so alpha just needs its name. The other two
    // volumes are added whole, with a channel target of their own.
    metadata().RenameVolume(kAlpha, "alpha");
    AddVolume(kBeta, "beta");
    AddVolume(kNested, "a/b");
    metadata().AttachRegistry(&volumes_);
    // Both prefixes lead to the same server, because the service type decides which one a client
    // uses: types 20 and 22 ask "registry-client:", type 24 asks "registry:".
    channels().Add("registry-client:", registry_server_.endpoint());
    channels().Add("registry:", registry_server_.endpoint());
    options_.uuid = kClientUuid;
    options_.mountpoint = "/mnt/velmora-79";
    options_.registry_addresses = {"registry.test:32638", "registry2.test:32638"};
    // Time synchronisation stays off throughout. Metric pushes and the status page server are
    // switched on by those tests that look at them, so the others run without these background
    // calls and without an open port.
    options_.no_timesync = true;
    options_.no_metric_pushes = true;
    options_.no_statuspage_server = true;
    options_.http_bind_address = "127.0.0.1";
  }
  // Runs before the members are destroyed, so a registered client can still reach the registry
  // double to deregister. Tests that shut their client down themselves are no problem, since a
  // second Shutdown does nothing.
  ~ClientObjectTest() override {
    for (const std::shared_ptr<ClientImplementation>& client : clients_) client->Shutdown();
  }

  // A volume needs both steps: the metadata double must know it, and the channel must map the
  // target made from its UUID to that double. Because the target comes from the UUID, two volumes
  // may share a name, which the duplicate-name test uses.
  void AddVolume(const std::string& uuid, const std::string& name) {
    metadata().AddVolume(MetadataVolume{.uuid = uuid, .name = name});
    channels().Add(MetadataServiceTarget(uuid), metadata().endpoint());
  }
  // Constructs a client without starting it, for tests that look at construction alone. A second
  // reference stays in clients_ for the destructor, so a test that needs the client destroyed has
  // to clear clients_ as well as drop its own pointer. A mount point passed in becomes the
  // client's property.
  template <typename Client = ClientImplementation>
  std::shared_ptr<Client> MakeClient(int32_t service_type = kClient, BreakPad* crash = nullptr,
                                     MountPoint* mount_point = nullptr) {
    auto client = std::make_shared<Client>(channels().factory(), &options_, service_type, crash,
                                           mount_point);
    clients_.push_back(client);
    return client;
  }
  // Tests set options_ before this call, since construction and start both act on the settings.
  std::shared_ptr<ClientImplementation> StartClient(int32_t service_type = kClient) {
    std::shared_ptr<ClientImplementation> client = MakeClient(service_type);
    client->Start();
    return client;
  }
  // Shortens the lookup to what the tests vary and drops the tenant it reports. `opened` tells
  // whether this very call opened the volume. With `open` false, a known volume that is closed
  // gives null and stays closed.
  std::shared_ptr<InodeOperations> Operations(ClientImplementation& client, const std::string& name,
                                              bool* opened = nullptr, bool open = true) {
    std::string tenant;
    bool ignored = false;
    return client.GetInodeOperations(name, false, open, 0, &tenant,
                                     opened != nullptr ? opened : &ignored);
  }

  testcluster::MetadataService& metadata() { return files_.metadata(); }
  testcluster::TestChannel& channels() { return files_.channels(); }

  // Declared first, so it is set before the servers below exist and put back after they are gone.
  ScopedTunable callback_threads_{"threads.async_rpc_callback", "2"};
  ScopedGlobalBufferPool buffer_pool_;
  // The four services below take this server's address in their initializers, so it has to be
  // declared ahead of them; it also outlives them that way.
  testcluster::RpcServer registry_server_;
  testcluster::VolumeRegistryService volumes_{&registry_server_};
  testcluster::DirectoryServiceRegistryService services_{&registry_server_};
  testcluster::UserManagementService users_{&registry_server_};
  testcluster::MetricsSinkService sink_{&registry_server_};
  testing_support::PlainFileCluster files_;
  Options options_;
  // Shut down at the end of each test, before the doubles go.
  std::vector<std::shared_ptr<ClientImplementation>> clients_;
};

// ---------------------------------------------------------------------------
// Construction, start and shutdown

TEST_F(ClientObjectTest, StartServesThePagesAndASecondShutdownIsSilent) {
  // Undoes the fixture's default: this test needs a listening port for its HTTP requests.
  options_.no_statuspage_server = false;
  RecordingMountPoint::Record mount;
  {
    std::shared_ptr<ClientImplementation> client =
        MakeClient(kClient, nullptr, new RecordingMountPoint(&mount));
    // Opened after construction, so the lines counted below come from the start, the run and the
    // shutdown.
    ScopedLogCapture log;
    client->Start();
    EXPECT_TRUE(log.Contains("Mount point /mnt/velmora-79 established"));
    EXPECT_EQ(mount.mounts, 1);
    const int port = static_cast<int>(client->status_server_port());
    ASSERT_GT(port, 0);
    for (const char* page : {"/", "/internal", "/constants", "/jemalloc", "/users", "/timer", "/rpc",
                             "/resolver", "/pattern_detector_config", "/verbs"}) {
      SCOPED_TRACE(page);
      EXPECT_NE(testing_support::HttpGet(port, page).status_line.find("200"), std::string::npos);
    }
    // The NFS page belongs to the NFS proxy's type, so a plain client must answer with the
    // not-found text.
    EXPECT_NE(testing_support::HttpGet(port, "/nfs").body.find("/nfs not found"), std::string::npos);
    // These metrics are shared by the whole process and may hold values of an earlier test's
    // client; the checks show that this client has filled them anew.
    EXPECT_EQ(cdefs::service_uuid.Value(), kClientUuid);
    EXPECT_EQ(cdefs::service_type.Value(), "CLIENT (20)");
    EXPECT_EQ(cdefs::hostname.Value(), "localhost");
    // The configured addresses appear in their given order, joined by a comma without a space.
    EXPECT_EQ(cdefs::registry.Value(), "registry.test:32638,registry2.test:32638");
    EXPECT_EQ(cdefs::mount_point.Value(), "/mnt/velmora-79");
    EXPECT_EQ(cdefs::version.Value(), GetFullVersion());
    EXPECT_GT(cdefs::global_starttime_millis.Value(), 0);

    client->Shutdown();
    EXPECT_EQ(log.Count("Shutdown procedure initiated"), 1);
    EXPECT_EQ(mount.unmounts, 1);
    // The port is one of the fixed candidates, which another process's
    // status server may take as soon as it is free: what must be gone is
    // this client's server.
    if (const int after = testing_support::ConnectToLoopback(port); after >= 0) {
      // This connection was just a probe for a listener; HttpGet opens its own. If another process
      // answers, its page must not carry this client's UUID.
      close(after);
      EXPECT_EQ(testing_support::HttpGet(port, "/").body.find(kClientUuid), std::string::npos);
    }
    // The second one does nothing (other threads may still log).
    client->Shutdown();
    EXPECT_EQ(log.Count("Shutdown procedure initiated"), 1);
    EXPECT_EQ(mount.unmounts, 1);
    EXPECT_FALSE(mount.deleted);
    // Drops the fixture's reference. The local pointer goes at the closing brace, and with it the
    // last hold on the client, so the mount point is deleted between here and the check below.
    clients_.clear();
  }
  // The client owns the mount point.
  EXPECT_TRUE(mount.deleted);
}

// Runs one start per service type. Types 20 and 22 share the registry target and differ in the NFS
// page; type 24 uses the other target and is refused pushes because of its type, although the
// options allow them here.
TEST_F(ClientObjectTest, ServiceTypesChooseTargetsPushesAndPages) {
  struct Case {
    int32_t type;
    const char* target;
    const char* push_line;
    bool nfs_page;
  };
  options_.no_metric_pushes = false;
  for (const Case& c : {Case{kClient, "registry-client:", nullptr, false},
                        Case{kNfsProxy, "registry-client:", nullptr, true},
                        Case{kS3Proxy, "registry:", "Metric pushes disabled for service type S3_PROXY",
                             false}}) {
    SCOPED_TRACE(c.type);
    ScopedLogCapture log;
    std::shared_ptr<ClientImplementation> client = StartClient(c.type);
    EXPECT_EQ(client->registry_target(), c.target);
    if (c.push_line != nullptr) {
      EXPECT_TRUE(log.Contains(c.push_line));
    }
    EXPECT_EQ(Serves(*client->status_server(), "/nfs"), c.nfs_page);
    // Calls reach the registry on the type's target.
    EXPECT_EQ(client->ListTenantVolumes("").size(), 3u);
    // Checked for the first case alone: the sink is not emptied between rounds, so a later wait
    // would already be satisfied by the first client's pushes.
    if (c.type == kClient) {
      // Clients push their metrics under their UUID, about 3 s after start.
      ASSERT_TRUE(WaitUntil([&] { return !sink_.pushes().empty(); }));
    }
    client->Shutdown();
    // Shutdown takes the pages away, but the status server object can still be asked as long as
    // the client exists.
    EXPECT_FALSE(Serves(*client->status_server(), "/constants"));
    EXPECT_FALSE(Serves(*client->status_server(), "/nfs"));
  }
}

TEST_F(ClientObjectTest, MetricPushesCanBeSwitchedOffAndTheStatusServerDisabled) {
  options_.no_metric_pushes = true;
  ScopedLogCapture log;
  std::shared_ptr<ClientImplementation> client = StartClient();
  EXPECT_TRUE(log.Contains("Metric pushes disabled by options"));
  EXPECT_TRUE(log.Contains("HTTP Statuspage server disabled"));
  EXPECT_EQ(client->status_server_port(), 0u);
  // The pages are there all the same.
  EXPECT_TRUE(Serves(*client->status_server(), "/constants"));
}

// The timer needs two things: a mount that names no single volume, and the tunable switched on.
// The cases have both, lack the tunable, and lack the multi-volume mount.
TEST_F(ClientObjectTest, OnlyAMultiVolumeMountClosesIdleVolumesOnATimer) {
  // The fake clock goes in before a timer or a client reads the time, and comes out after the last
  // client is gone, so no client sees a mix of fake and real time.
  InstallFakeClock();
  testing_support::SteppedTimers timers;
  {
    ScopedDefaultTimer scoped(&timers);
    struct Case {
      std::string volume;
      const char* close_unused;
      bool timer;
    };
    for (const Case& c : {Case{"", "1", true}, Case{"", "0", false}, Case{"alpha", "1", false}}) {
      SCOPED_TRACE(c.volume + c.close_unused);
      ScopedTunable close("close_unused_volumes", c.close_unused);
      options_.volume = c.volume;
      std::shared_ptr<ClientImplementation> client = StartClient();
      std::shared_ptr<RegisteredTimer> timer = timers.Find("ClientImplementation::CloseUnusedVolumes");
      EXPECT_EQ(timer != nullptr, c.timer);
      if (timer != nullptr) {
        // Due time and current time are both steady-clock milliseconds, so their difference is the
        // wait until the first run. Up to 25 ms of deviation is accepted.
        EXPECT_NEAR(timer->GetNextExecutionMs() - GetClock()->GetSteadyCoarseTimeMs(),
                    ClientImplementation::kCloseUnusedVolumesIntervalMs, 25);
      }
      // Expected in all three cases. It proves that the client's timers do reach `timers`, so a
      // null result above means the close timer was not created.
      EXPECT_NE(timers.Find("PeriodicLogFlush"), nullptr);
      client->Shutdown();
      // The fixture's list and the timer pointer are emptied so that nothing of this client lasts
      // into the next round, which looks for a timer of the same name.
      clients_.clear();
      timer.reset();
    }
  }
  FakeClock::Shutdown();
}

// A volume unused for more than an hour is closed, unless a file of it is
// open; the timer runs the check and schedules itself again.
TEST_F(ClientObjectTest, IdleVolumesCloseButOneWithAnOpenFileStays) {
  InstallFakeClock();
  auto* clock = static_cast<FakeClock*>(GetClock());
  // A fixed start makes the idle time exact: the volumes are opened at 1'000'000 ms, and the limit
  // is reached one interval later.
  clock->SetNowMs(1'000'000);
  testing_support::SteppedTimers timers;
  {
    ScopedDefaultTimer scoped(&timers);
    std::shared_ptr<ClientImplementation> client = StartClient();
    ASSERT_NE(Operations(*client, "alpha"), nullptr);
    ASSERT_NE(Operations(*client, "beta"), nullptr);
    // Resolved by inode once, so that the resolution is remembered.
    const global_ino_t alpha_number =
        client->volume_translator()->GetGlobalAddress("alpha", 0, file_id_t(1));
    EffectiveVolumeAccess open;
    client->ResolveGlobalInode(alpha_number, false, false, &open);
    ASSERT_NE(open.inode_operations, nullptr);
    // Given back before the idle checks, so that the test holds nothing of alpha when alpha is due
    // to close.
    open.inode_operations.reset();
    std::string tenant;
    bool opened = false;
    // The handle is needed to open a file without going through a mount. It is released after
    // that, which leaves `held` as the one thing tying the test to beta.
    std::shared_ptr<VolumeHandle> beta = client->GetVolume("beta", false, false, 0, &tenant, &opened);
    const int64_t id = metadata().MakeFile(1, "held", {}, kBeta);
    // The file is named by its global id, which is the volume's UUID, a colon and the file's
    // number in that volume.
    std::shared_ptr<FileInfo> held = beta->GetFileInfoOrCreate(
        std::string(kBeta) + ":" + std::to_string(id), file_id_t(1), nullptr, false, "held", false,
        nullptr, false, false, false, nullptr);
    beta.reset();
    EXPECT_EQ(client->open_volume_count(), 2u);

    // Exactly an hour of idleness is not more than an hour.
    clock->SetNowMs(1'000'000 + ClientImplementation::kCloseUnusedVolumesIntervalMs);
    client->CloseUnusedVolumes();
    EXPECT_EQ(client->open_volume_count(), 2u);

    // The timer's own run (the volumes' timers stay still).
    clock->SetNowMs(1'000'000 + ClientImplementation::kCloseUnusedVolumesIntervalMs + 25 + 1);
    std::shared_ptr<RegisteredTimer> timer = timers.Find("ClientImplementation::CloseUnusedVolumes");
    ASSERT_NE(timer, nullptr);
    timer->Run(GetClock()->SteadyNowNs());
    // Both volumes have been idle for the same time, now past the limit. Alpha closes, and beta
    // stays because of the open file.
    EXPECT_EQ(client->open_volume_count(), 1u);
    // With one volume left, the metric is the bare UUID without a separator.
    EXPECT_EQ(cdefs::mounted_volume_uuid.Value(), kBeta);
    EXPECT_EQ(Operations(*client, "alpha", nullptr, /*open=*/false), nullptr);
    EffectiveVolumeAccess closed;
    // This number was resolved while alpha was open. What was remembered then must not lead to the
    // closed volume: the call returns without operations, since it did not ask for the volume to
    // be opened.
    client->ResolveGlobalInode(alpha_number, false, false, &closed);
    EXPECT_EQ(closed.inode_operations, nullptr);
    // The run has scheduled its successor one full interval from the present time; without that,
    // idle volumes would be checked once and then stay open.
    EXPECT_NEAR(timer->GetNextExecutionMs() - GetClock()->GetSteadyCoarseTimeMs(),
                ClientImplementation::kCloseUnusedVolumesIntervalMs, 25);

    // Closing the file removes what kept beta open. The clock then moves by two intervals, so beta
    // is past the limit even if its idle time starts at this moment.
    held.reset();
    clock->SetNowMs(clock->NowMs() + 2 * ClientImplementation::kCloseUnusedVolumesIntervalMs);
    client->CloseUnusedVolumes();
    EXPECT_EQ(client->open_volume_count(), 0u);
    EXPECT_EQ(cdefs::mounted_volume_uuid.Value(), "");
    client->Shutdown();
    clients_.clear();
  }
  FakeClock::Shutdown();
}

// The checks of the limits test, in the child whose limits it lowers;
// the number of failed checks.
int CheckLimitsInChild() {
  UseLocalhostAsHostname();
  // The hard limit stays: raising it needs a privilege a container may lack.
  struct rlimit files {};
  getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t hard = files.rlim_max;
  // A later step raises the soft limit to 16384 without touching the hard one, which needs this
  // much room. Exit codes 10 and 11 mark a setup that could not be made; the function's own result
  // is at most 7, one for each check, so the two are not confused.
  if (hard < 16384) std::_Exit(11);
  files.rlim_cur = 1024;
  struct rlimit processes = {.rlim_cur = 1000, .rlim_max = 1000};
  if (setrlimit(RLIMIT_NOFILE, &files) != 0 || setrlimit(RLIMIT_NPROC, &processes) != 0) {
    std::_Exit(10);
  }
  ScopedGlobalBufferPool pool(ScopedGlobalBufferPool::kHeapAllocator);
  testcluster::TestChannel channels;
  Options options;
  options.uuid = kClientUuid;
  // No server is added to this channel, so the client is told to do without the volume list. It is
  // constructed and shut down but not started.
  options.no_volume_list = true;
  int failures = 0;
  // Counts a failed check and names it on standard error, which the death
  // test shows.
  auto check = [&failures](bool ok, const char* what) {
    if (!ok) {
      ++failures;
      fprintf(stderr, "failed: %s\n", what);
    }
  };
  {
    ScopedLogCapture log;
    // The limits are examined during construction, which is why the log capture is opened just
    // before it and Start is not needed. A null crash handler and a null mount point are accepted.
    ClientImplementation client(channels.factory(), &options, kClient, nullptr, nullptr);
    check(log.Count(
                    "The limit for number of open files (\"ulimit -n\"), which includes things "
                    "like the number of TCP connections the client can maintain, is set to "
                    "1024. If this limit is hit, opening TCP connections will fail. Set to at "
                    "least 16384using systemd overrides") == 1,
          "the open-files line");
    check(log.Count("Your limit for number of processes per user is low (\"ulimit -u\") "
                    "is set to 1000. Depending on") == 1,
          "the processes line");
    client.Shutdown();
  }
  // Below the current soft limit: nothing changes.
  options.limit_nofile = 512;
  {
    ScopedLogCapture log;
    ClientImplementation client(channels.factory(), &options, kClient, nullptr, nullptr);
    struct rlimit now {};
    getrlimit(RLIMIT_NOFILE, &now);
    // The hard limit is checked too, because setrlimit writes both values at once: a client that
    // passed a smaller hard limit along could not raise it again without privilege.
    check(now.rlim_cur == 1024 && now.rlim_max == hard, "limits kept");
    check(log.Count("is set to 1024. ") == 1, "the open-files line again");
    client.Shutdown();
  }
  // Above it: the soft limit raised, and no complaint.
  options.limit_nofile = 16384;
  {
    ScopedLogCapture log;
    ClientImplementation client(channels.factory(), &options, kClient, nullptr, nullptr);
    struct rlimit now {};
    getrlimit(RLIMIT_NOFILE, &now);
    // From 1024 to 16384 lies within the hard limit, so an ordinary process may do it and the hard
    // value must come back unchanged.
    check(now.rlim_cur == 16384 && now.rlim_max == hard, "soft limit raised");
    check(!log.Contains("The limit for number of open files"), "no open-files line");
    client.Shutdown();
  }
  // Above the hard limit: raised with it where the process may, else the
  // failure is logged and the client goes on.
  options.limit_nofile = hard + 1000;
  {
    ScopedLogCapture log;
    ClientImplementation client(channels.factory(), &options, kClient, nullptr, nullptr);
    struct rlimit now {};
    getrlimit(RLIMIT_NOFILE, &now);
    check((now.rlim_cur == hard + 1000 && now.rlim_max == hard + 1000) ||
              log.Contains("Failed to set limit specified via option limit-nofile=" +
                           std::to_string(hard + 1000) + ": "),
          "hard limit raised or the failure logged");
    client.Shutdown();
  }
  return failures;
}

// Limits belong to the process, and the lowered hard limit on processes cannot be raised again
// without privilege. The checks therefore run in a child of their own, and what comes back is the
// exit code: 0 when no check failed.
TEST(ClientObjectLimitsTest, LowLimitsAreReportedAndTheOpenFilesLimitRaised) {
  testing_support::ScopedFreshDeathTestChild fresh;
  // The pattern accepts empty output as well as output with a character other than "f", so in
  // practice the exit code decides. The text on standard error serves to show which check failed.
  EXPECT_EXIT(std::_Exit(CheckLimitsInChild()), ::testing::ExitedWithCode(0), "^$|[^f]");
}

// The value has to split at the colon into two parts. "alice:" does, with an empty group, while
// "alice" gives one part and "a:b:c" three. A malformed value is logged and the client works on
// without impersonation, as the lookup in each round shows.
TEST_F(ClientObjectTest, AsUserAndAccessContextSettingsAreCheckedAtConstruction) {
  ASSERT_EQ(geteuid(), 0u) << "the settings take effect for root only";
  struct Case {
    const char* as_user;
    const char* line;
    const char* user;
  };
  for (const Case& c : {Case{"alice:staff", "Impersonating user alice, group staff", "alice"},
                        Case{"alice:", "Impersonating user alice, group ", "alice"},
                        Case{"alice", "Invalid --as-user value, must be username:groupname.", nullptr},
                        Case{"a:b:c", "Invalid --as-user value, must be username:groupname.", nullptr}}) {
    SCOPED_TRACE(c.as_user);
    options_.as_user = c.as_user;
    ScopedLogCapture log;
    std::shared_ptr<ClientImplementation> client = MakeClient();
    EXPECT_TRUE(log.Contains(c.line));
    // Impersonation applies to the caller of a volume lookup.
    PosixTestContext context(1000, 100);
    ScopedCurrentContext current(&context);
    ASSERT_NE(Operations(*client, "alpha"), nullptr);
    // Fixed user and group are set on the current operation's context during the lookup, so a
    // refused setting must leave that context untouched.
    EXPECT_EQ(context.HasFixedUserAndGroup(), c.user != nullptr);
    if (c.user != nullptr) {
      EXPECT_EQ(context.GetFixedUser(), c.user);
    }
  }
  // Switched off again, so that the second half sees the effect of access contexts alone.
  options_.as_user.clear();
  options_.enable_access_contexts = true;
  ScopedLogCapture log;
  std::shared_ptr<ClientImplementation> client = MakeClient();
  EXPECT_TRUE(log.Contains("Enabling access contexts"));
  EXPECT_TRUE(client->access_contexts_enabled());
  // The access context goes to the caller, where an access key id goes.
  PosixTestContext context(1000, 100);
  ScopedCurrentContext current(&context);
  ASSERT_NE(Operations(*client, "handle@beta"), nullptr);
  // The part before the "@" arrives with the sign in front: "handle@beta" opens beta and leaves
  // "@handle" on the caller's context.
  EXPECT_EQ(context.GetAccessKeyId(), "@handle");
  // The access context does not make a volume of its own: with and without it, the same operations
  // object comes back.
  EXPECT_EQ(Operations(*client, "beta"), Operations(*client, "handle@beta"));
}

// One "@" splits the text: what follows is the volume, what precedes becomes the context with "@"
// put in front. So "@vol" has the context "@", which differs from the empty context of "vol", and
// "ctx@" is accepted with an empty volume name. A "#" is refused just in texts that also have an
// "@"; "a#b" is an ordinary volume name.
TEST(ClientObjectNameTest, VolumeNamesWithAccessContexts) {
  struct Case {
    const char* text;
    const char* volume;
    const char* context;
    const char* error;
  };
  const Case cases[] = {
      {"vol", "vol", "", nullptr},
      {"ctx@vol", "vol", "@ctx", nullptr},
      {"@vol", "vol", "@", nullptr},
      {"ctx@", "", "@ctx", nullptr},
      {"a#b", "a#b", "", nullptr},
      {"a@b@c", nullptr, nullptr,
       "components.size() == 2 has failed: Illegal argument: Found more than one '@' symbol in "
       "volume name a@b@c"},
      {"a#b@c", nullptr, nullptr,
       "volume_name_with_access_context.find('#') == std::string::npos has failed: 2.x user "
       "mappings no longer supported. Use CSI and access keys."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.error == nullptr) {
      const VolumeNameWithAccessContext parsed =
          ClientImplementation::ParseVolumeNameWithAccessContext(c.text);
      EXPECT_EQ(parsed.volume_name, c.volume);
      EXPECT_EQ(parsed.access_context, c.context);
      continue;
    }
    try {
      ClientImplementation::ParseVolumeNameWithAccessContext(c.text);
      // Reached when the parser accepts a text it should refuse; without it such a case would pass
      // unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const VelmoraException& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

// The crash handler gets its facts in two steps: the status server, client UUID, host name and
// mount point at construction, then the cluster UUID and the upload setting with the registry's
// answer. It outlives the client, so its pointer to the status server must be null once the client
// is gone.
TEST_F(ClientObjectTest, CrashHandlerLearnsTheClientAndItsPage) {
  // The minidump page is one per process, made for the first context.
  static BreakPad* const crash = new BreakPad;
  options_.no_statuspage_server = false;
  {
    std::shared_ptr<ClientImplementation> client = MakeClient(kClient, crash);
    EXPECT_EQ(crash->facts().status_server, client->status_server());
    EXPECT_EQ(crash->facts().client_uuid, kClientUuid);
    EXPECT_EQ(crash->facts().hostname, "localhost");
    EXPECT_EQ(crash->facts().mount_point, "/mnt/velmora-79");
    client->Start();
    const std::string menu = client->status_server()->GenerateMenuJson(true, false).dump();
    EXPECT_NE(menu.find("/client-minidump.dmp"), std::string::npos) << menu;

    dir::SetupServiceResponse setup;
    setup.set_cluster_uuid("cluster-7");
    setup.mutable_client_config()->set_upload_minidumps(true);
    // Without a revision for the metadata service the client would refuse this registry, and the
    // check below would return false whatever the minidump setting says.
    setup.add_minimal_revision()->set_service_type(dir::METADATA_SERVICE);
    setup.mutable_minimal_revision(0)->set_revision(3);
    services_.SetSetupResponse(setup);
    ScopedLogCapture log;
    EXPECT_TRUE(client->CheckClientCompatibility(nullptr, 0));
    EXPECT_TRUE(log.Contains("Automatic minidump upload enabled by global system configuration"));
    EXPECT_TRUE(crash->minidump_upload_enabled());
    EXPECT_EQ(crash->facts().cluster_uuid, "cluster-7");
    EXPECT_EQ(cdefs::cluster_uuid.Value(), "cluster-7");
    client->Shutdown();
    clients_.clear();
  }
  EXPECT_EQ(crash->facts().status_server, nullptr);
}

// A client certificate that names a tenant domain puts the client in that
// tenant: its volume list is the tenant's, and requests resolve there.
TEST_F(ClientObjectTest, TheCertificatesTenantDomainIsTheClientsTenant) {
  // A volume outside the client's tenant, to tell the tenant's own list from a list of everything
  // the registry has.
  metadata().AddVolume(MetadataVolume{.uuid = "0c3d9a52-0000-4000-8000-0000000000e1",
                                      .name = "elsewhere", .tenant = "other-tenant"});
  static const testcluster::TlsMaterial* const material = new testcluster::TlsMaterial(
      testcluster::GenerateTlsMaterial("Client 79 CA", {}, "default-tenant"));
  options_.ca = material->ca_certificate_pem;
  options_.cert = material->client_certificate_pem;
  options_.key = material->client_key_pem;
  ScopedLogCapture log;
  std::shared_ptr<ClientImplementation> client = StartClient();
  EXPECT_TRUE(log.Contains("Using tenant domain: 'default-tenant'"));
  EXPECT_TRUE(client->uses_tenant_domain());
  EXPECT_EQ(client->tenant_domain(), "default-tenant");
  // Four volumes exist at this point; the one of the other tenant is left out.
  EXPECT_EQ(client->ListTenantVolumes("default-tenant").size(), 3u);
  std::string tenant;
  bool opened = false;
  std::shared_ptr<InodeOperations> alpha =
      client->GetInodeOperations("alpha", false, true, 0, &tenant, &opened);
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(tenant, "default-tenant");
  // Emptied, so that the next lookup starts as the first one did and does not pass the tenant
  // found there back in.
  tenant.clear();
  // The other tenant's volume looks just like a name that does not exist.
  EXPECT_EQ(ErrnoOf([&] { client->GetInodeOperations("elsewhere", false, true, 0, &tenant, &opened); }),
            ENOENT);
  // By inode, the first time through the list, then from the names resolved.
  const global_ino_t number = client->volume_translator()->GetGlobalAddress("alpha", 0, file_id_t(4));
  for (int round = 0; round < 2; ++round) {
    EffectiveVolumeAccess access;
    client->ResolveGlobalInode(number, false, false, &access);
    EXPECT_EQ(access.inode_operations, alpha);
    EXPECT_EQ(access.tenant, "default-tenant");
  }
}

// The client object makes an exception that nobody catches a fatal report.
TEST(ClientObjectTerminateTest, AnUncaughtExceptionIsReportedAsFatal) {
  // Afresh: earlier clients of this process installed the handler already.
  testing_support::ScopedFreshDeathTestChild fresh;
  // The whole setup is inside the statement, because it is the child process that has to build the
  // client and die. The exception is thrown on a thread of its own: one that leaves a thread's
  // function ends in std::terminate, while one thrown directly in the statement would leave it
  // instead. The expected text holds the message and the exception's type.
  EXPECT_DEATH(
      {
        UseLocalhostAsHostname();
        ScopedGlobalBufferPool pool(ScopedGlobalBufferPool::kHeapAllocator);
        testcluster::TestChannel channels;
        Options options;
        options.uuid = kClientUuid;
        ClientImplementation client(channels.factory(), &options, kClient, nullptr, nullptr);
        std::thread([] { throw std::runtime_error("nobody catches this"); }).join();
      },
      "nobody catches this \\(std::runtime_error\\)");
}

// Each client's landing pages list its own status server's pages, also when
// an earlier client of the process is gone.
TEST_F(ClientObjectTest, TheLandingPagesBelongToTheirClient) {
  {
    std::shared_ptr<ClientImplementation> first = StartClient();
    first->Shutdown();
    clients_.clear();
  }
  // An NFS proxy this time: its "/nfs" page, which the first client did not have, shows whose
  // pages the landing page lists.
  std::shared_ptr<ClientImplementation> second = StartClient(kNfsProxy);
  std::string type;
  const std::string landing = second->status_server()->HandleRequest("/internal", &type);
  EXPECT_NE(landing.find("/constants"), std::string::npos);
  EXPECT_NE(landing.find("/nfs"), std::string::npos);
}

TEST_F(ClientObjectTest, AChildStatusServerShowsTheClientsPages) {
  StatusServer parent;
  std::shared_ptr<ClientImplementation> client = StartClient();
  // The client is entered in another status server under a path of its own. The shutdown below
  // happens while that server still exists; left to the fixture's destructor, it would come after
  // this local object is gone.
  client->RegisterStatusServerAsChild(&parent, "/client79", "Client 79");
  EXPECT_TRUE(Serves(parent, "/client79"));
  client->Shutdown();
  EXPECT_FALSE(Serves(parent, "/client79"));
}

// ---------------------------------------------------------------------------
// Tenants and volumes

TEST_F(ClientObjectTest, VolumesOpenByNameOnceAndResolveFromInodes) {
  std::shared_ptr<ClientImplementation> client = StartClient();
  bool opened = false;
  std::shared_ptr<InodeOperations> alpha = Operations(*client, "alpha", &opened);
  ASSERT_NE(alpha, nullptr);
  EXPECT_TRUE(opened);
  // Reset, because a lookup that opens nothing may leave the flag as it was.
  opened = false;
  EXPECT_EQ(Operations(*client, "alpha", &opened), alpha);
  EXPECT_FALSE(opened);
  // By UUID, and not opened when not asked to.
  EXPECT_EQ(Operations(*client, kAlpha), alpha);
  // Beta is in the list, so this is no error: the volume is known, but the call neither finds it
  // open nor may open it.
  EXPECT_EQ(Operations(*client, "beta", nullptr, /*open=*/false), nullptr);
  EXPECT_EQ(client->open_volume_count(), 1u);
  // Without hierarchical volume names '/' is shown as '.', and the volume
  // is numbered under the name shown: its inode numbers resolve to it.
  std::shared_ptr<InodeOperations> nested = Operations(*client, "a.b");
  ASSERT_NE(nested, nullptr);
  // Lookups go by the name as shown, so the registry's own spelling with a slash is not found.
  EXPECT_EQ(ErrnoOf([&] { Operations(*client, "a/b"); }), ENOENT);
  EffectiveVolumeAccess in_nested;
  client->ResolveGlobalInode(client->volume_translator()->GetGlobalAddress("a.b", 0, file_id_t(5)),
                             false, false, &in_nested);
  EXPECT_EQ(in_nested.inode_operations, nested);
  EXPECT_EQ(client->ResolveVolumeName("", kNested), "a.b");
  try {
    Operations(*client, "nope");
    ADD_FAILURE() << "found";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), ENOENT);
    EXPECT_EQ(std::string(e.what()), "No such volume nope");
  }
  const std::string mounted = cdefs::mounted_volume_uuid.Value();
  EXPECT_NE(mounted.find(kAlpha), std::string::npos);
  EXPECT_NE(mounted.find(kNested), std::string::npos);
  // Two UUIDs of 36 characters and one separator, 73 in all. Beta was asked for without opening,
  // so it adds nothing.
  EXPECT_EQ(mounted.size(), 2 * std::string(kAlpha).size() + 1);

  std::vector<std::string> names;
  for (const dir::VolumeNameMapping& mapping : client->ListTenantVolumes("")) {
    names.push_back(mapping.name());
  }
  // Sorted, because the comparison should not depend on the order in which the client lists the
  // volumes.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.b", "alpha", "beta"}));
  EXPECT_EQ(client->ResolveVolumeName("", kBeta), "beta");
  EXPECT_EQ(client->GetVolumeUuid("", "beta"), kBeta);

  // An inode of an open volume resolves to its operations and file id.
  const global_ino_t inode = client->volume_translator()->GetGlobalAddress("alpha", 0, file_id_t(7));
  EffectiveVolumeAccess access;
  // The result tells whether this call opened a volume. It is false here since alpha is open
  // already, false for beta while opening is not requested, and true when the last call opens
  // beta.
  EXPECT_FALSE(client->ResolveGlobalInode(inode, false, false, &access));
  EXPECT_EQ(access.inode_operations, alpha);
  EXPECT_EQ(access.file_or_directory_id, file_id_t(7));
  EXPECT_EQ(access.snapshot_version, 0u);
  EXPECT_EQ(access.tenant, "");
  // Not open and not to be opened: no operations.
  const global_ino_t closed = client->volume_translator()->GetGlobalAddress("beta", 0, file_id_t(3));
  EXPECT_FALSE(client->ResolveGlobalInode(closed, false, false, &access));
  EXPECT_EQ(access.inode_operations, nullptr);
  // The file id is filled in even when there are no operations to go with it.
  EXPECT_EQ(access.file_or_directory_id, file_id_t(3));
  EXPECT_TRUE(client->ResolveGlobalInode(closed, false, true, &access));
  EXPECT_NE(access.inode_operations, nullptr);
}

TEST_F(ClientObjectTest, HierarchicalNamesKeepTheirSlashes) {
  ASSERT_TRUE(EnableFeature("hierarchical_volumes"));
  std::shared_ptr<ClientImplementation> client = StartClient();
  EXPECT_NE(Operations(*client, "a/b"), nullptr);
  EXPECT_EQ(ErrnoOf([&] { Operations(*client, "a.b"); }), ENOENT);
  // Shut down first, so that the client does not see the flag change while it runs. The flag
  // belongs to the process and must be off again for the tests that expect dots.
  client->Shutdown();
  DisableFeature("hierarchical_volumes");
}

TEST_F(ClientObjectTest, ARenamedVolumeStaysReachableByItsUuidOnly) {
  std::shared_ptr<ClientImplementation> client = StartClient();
  ASSERT_NE(Operations(*client, "beta"), nullptr);
  const global_ino_t old_number = client->volume_translator()->GetGlobalAddress("beta", 0, file_id_t(2));
  EffectiveVolumeAccess before;
  // Resolving once before the rename makes the later check stricter: a remembered answer for the
  // old number has to be given up as well.
  client->ResolveGlobalInode(old_number, false, false, &before);
  ASSERT_NE(before.inode_operations, nullptr);
  metadata().RenameVolume(kBeta, "gamma");
  // The rename reaches the client's list some time after the metadata double has it, so the test
  // polls until the new name appears. Lookups made earlier could still see the old one.
  ASSERT_TRUE(WaitUntil([&] {
    for (const dir::VolumeNameMapping& mapping : client->ListTenantVolumes("")) {
      if (mapping.name() == "gamma") return true;
    }
    return false;
  }));
  EXPECT_EQ(ErrnoOf([&] { Operations(*client, "beta"); }), ENOENT);
  EXPECT_NE(Operations(*client, "gamma"), nullptr);
  // Inode numbers under the old name no longer resolve, also after they
  // did before the rename.
  EffectiveVolumeAccess access;
  const global_ino_t renamed = client->volume_translator()->GetGlobalAddress("gamma", 0, file_id_t(2));
  // Resolved without permission to open. Operations can come back because the volume has been open
  // since the lookups by name, so the new number leads to that open volume.
  client->ResolveGlobalInode(renamed, false, false, &access);
  EXPECT_NE(access.inode_operations, nullptr);
  EffectiveVolumeAccess after;
  EXPECT_EQ(ErrnoOf([&] { client->ResolveGlobalInode(old_number, false, false, &after); }), ENOENT);
  // Removed from the list, the UUID still finds it.
  metadata().RemoveVolume(kBeta);
  ASSERT_TRUE(WaitUntil([&] { return client->ListTenantVolumes("").size() == 2; }));
  EXPECT_NE(Operations(*client, kBeta), nullptr);
}

TEST_F(ClientObjectTest, AUuidTheListLacksOpensByUuidWhenTheRegistryKnowsIt) {
  // With no list to consult, a lookup by UUID has to be settled by the registry.
  options_.no_volume_list = true;
  std::shared_ptr<ClientImplementation> client = StartClient();
  EXPECT_TRUE(client->ListTenantVolumes("").empty());
  bool opened = false;
  std::shared_ptr<InodeOperations> beta = Operations(*client, kBeta, &opened);
  ASSERT_NE(beta, nullptr);
  EXPECT_TRUE(opened);
  opened = false;
  EXPECT_EQ(Operations(*client, kBeta, &opened), beta);
  EXPECT_FALSE(opened);
  // There is no list to take a name from, so the UUID itself serves as the volume's name.
  EXPECT_EQ(client->ResolveVolumeName("", kBeta), kBeta);
  try {
    Operations(*client, "0c3d9a52-0000-4000-8000-0000000000ff");
    ADD_FAILURE() << "opened";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), ENOENT);
    // The text differs from the "No such volume" line with the name in it that a failed lookup by
    // name gives; both carry ENOENT.
    EXPECT_EQ(std::string(e.what()), "no such volume");
  }
  // A name is never taken for a UUID.
  EXPECT_EQ(ErrnoOf([&] { Operations(*client, "beta"); }), ENOENT);
}

TEST_F(ClientObjectTest, DuplicateNamesAreDroppedUnlessTheMountedVolumeIsConcerned) {
  AddVolume("0c3d9a52-0000-4000-8000-0000000000d1", "dup");
  AddVolume("0c3d9a52-0000-4000-8000-0000000000d2", "dup");
  {
    // The counter keeps running for the whole process, so the test compares it with its value
    // before this client.
    const int64_t conflicts = cdefs::name_conflict.Value();
    ScopedLogCapture log;
    std::shared_ptr<ClientImplementation> client = StartClient();
    std::vector<dir::VolumeNameMapping> list = client->ListTenantVolumes("");
    // One of the two volumes stays in the list. Which one is not checked, so nothing should be
    // built on it.
    EXPECT_EQ(std::count_if(list.begin(), list.end(),
                            [](const dir::VolumeNameMapping& m) { return m.name() == "dup"; }),
              1);
    EXPECT_EQ(cdefs::name_conflict.Value(), conflicts + 1);
    EXPECT_TRUE(log.Contains("Duplicate volume name dup. Dropping from volume list"));
    client->Shutdown();
  }
  // Mounting that name is refused; other names stay usable.
  options_.volume = "dup";
  std::shared_ptr<ClientImplementation> client = StartClient();
  try {
    Operations(*client, "dup");
    ADD_FAILURE() << "mounted";
  } catch (const PosixErrorException&) {
    // This handler comes first so that an exception with an errno is reported here and cannot be
    // taken for the refusal below. The refusal tells the user what to do, which a bare errno could
    // not.
    ADD_FAILURE() << "an errno instead of the refusal";
  } catch (const VelmoraException& e) {
    EXPECT_EQ(std::string(e.what()),
              "Several volumes are accessible with name dup. Resolve duplicate volume names or "
              "mount by UUID");
  }
  EXPECT_EQ(client->open_volume_count(), 0u);
}

TEST_F(ClientObjectTest, ASingleVolumeMountAnswersEveryNameWithItsVolume) {
  options_.volume = "beta";
  std::shared_ptr<ClientImplementation> client = StartClient();
  std::shared_ptr<InodeOperations> beta = Operations(*client, "beta");
  ASSERT_NE(beta, nullptr);
  // Alpha exists, yet the answer is beta: once a volume is mounted by name, the name in the
  // request no longer chooses.
  EXPECT_EQ(Operations(*client, "alpha"), beta);
  // The kernel's root inode is the mounted volume's root directory.
  EffectiveVolumeAccess root;
  // Inode 1 carries no volume of its own, so it is the mount option that leads to beta. The call
  // may open volumes but returns false, because beta was opened above.
  EXPECT_FALSE(client->ResolveGlobalInode(global_ino_t(1), false, true, &root));
  EXPECT_EQ(root.inode_operations, beta);
  EXPECT_EQ(root.file_or_directory_id, file_id_t(1));
}

// When a volume fails to start, nothing of it stays: the next request opens
// it again instead of finding a volume without operations.
TEST_F(ClientObjectTest, AVolumeThatFailsToStartIsNotKept) {
  std::shared_ptr<FailingStartClient> client = MakeClient<FailingStartClient>();
  client->Start();
  client->failures_left = 1;
  try {
    Operations(*client, "alpha");
    ADD_FAILURE() << "started";
  } catch (const VelmoraException& e) {
    EXPECT_EQ(std::string(e.what()), "volume start refused");
  }
  EXPECT_EQ(client->open_volume_count(), 0u);
  // The volume's UUID must be gone from the metric too, or the client would report a mount that
  // never came about.
  EXPECT_EQ(cdefs::mounted_volume_uuid.Value().find(kAlpha), std::string::npos);
  bool opened = false;
  std::shared_ptr<InodeOperations> alpha = Operations(*client, "alpha", &opened);
  EXPECT_NE(alpha, nullptr);
  // Reporting an open shows that the second request built the volume anew and did not come upon
  // remains of the first.
  EXPECT_TRUE(opened);
}

// The two lookups go first, "dir" under the root and "file" under "dir"; the path asked for by the
// file's id then holds both names and is marked complete. Beta was not opened, so the same id
// there gives an empty path that is marked incomplete, and no exception.
TEST_F(ClientObjectTest, TheOpenFileTableResolvesPathsOfOpenVolumesOnly) {
  std::shared_ptr<ClientImplementation> client = StartClient();
  const int64_t dir = metadata().MakeDirectory(1, "dir", 0755, kAlpha);
  const int64_t file = metadata().MakeFile(dir, "file", {}, kAlpha);
  std::shared_ptr<InodeOperations> alpha = Operations(*client, "alpha");
  alpha->Lookup(0, file_id_t(1), "dir");
  alpha->Lookup(0, file_id_t(dir), "file");
  const CachedPath path = client->ResolvePathname(kAlpha, 0, file_id_t(file));
  EXPECT_EQ(path.components, (std::vector<std::string>{"dir", "file"}));
  EXPECT_TRUE(path.complete);
  const CachedPath closed = client->ResolvePathname(kBeta, 0, file_id_t(file));
  EXPECT_TRUE(closed.components.empty());
  EXPECT_FALSE(closed.complete);
}

// ---------------------------------------------------------------------------
// A tenant's statfs

dir::StatVolumeResponse::StatRecord Record(int32_t bsize, int64_t blocks, int64_t bavail,
                                           std::optional<int64_t> inodes = std::nullopt) {
  dir::StatVolumeResponse::StatRecord record;
  record.set_bsize(bsize);
  record.set_blocks(blocks);
  record.set_bavail(bavail);
  record.set_fsid("fs");
  record.set_namemax(255);
  // Left unset when no count is given, so that the sum also meets a record without one: with 7,
  // none and 3 the total is 10.
  if (inodes) record.set_inodes(*inodes);
  return record;
}

TEST_F(ClientObjectTest, StatfsAggregatesTheTenantsVolumesAndKeepsTheAnswer) {
  std::shared_ptr<ClientImplementation> client = StartClient();
  // Used space is blocks less available blocks, times the record's own block size: 60 * 4096 + 5 *
  // 8192 + 0 = 286720 bytes, or 70 blocks of 4096. The available space is the registry's separate
  // figure of 1000 blocks, not the 40, 5 and 1 of the records, so the total comes to 1070.
  volumes_.SetStatRecords(std::vector{Record(4096, 100, 40, 7), Record(8192, 10, 5), Record(4096, 1, 1, 3)});
  volumes_.SetLogicalAvailableBytes(4096 * 1000);
  const uint64_t calls = volumes_.calls(testcluster::VolumeRegistryService::kStatVolumeProcId);
  const dir::StatVolumeResponse::StatRecord record = client->StatVolume("");
  // Used: 4096 * 60 + 8192 * 5 bytes; available 1000 blocks of the first
  // record's size.
  EXPECT_EQ(record.bsize(), 4096);
  EXPECT_EQ(record.bavail(), 1000);
  EXPECT_EQ(record.blocks(), 1000 + 60 + 10);
  EXPECT_EQ(record.inodes(), 10);
  EXPECT_EQ(record.fsid(), "fs");
  EXPECT_EQ(volumes_.calls(testcluster::VolumeRegistryService::kStatVolumeProcId), calls + 1);
  // Every listed volume is asked about.
  const dir::StatVolumeRequest asked = volumes_.stat_requests().back();
  EXPECT_EQ(asked.volume_uuid_size(), 3);
  // Within "mount_statfs_ttl_s" the answer is kept.
  volumes_.SetStatRecords(std::vector{Record(4096, 1, 1)});
  // Fresh records would give 1000, with nothing used and 1000 blocks available. Getting 1070
  // again, with no further call counted, shows that the kept answer was used.
  EXPECT_EQ(client->StatVolume("").blocks(), 1070);
  EXPECT_EQ(volumes_.calls(testcluster::VolumeRegistryService::kStatVolumeProcId), calls + 1);
}

TEST_F(ClientObjectTest, StatfsWithoutRecordsOrBlockSize) {
  // With a lifetime of 0 no answer is kept, so each call below sees the records set just before
  // it.
  ScopedTunable ttl("mount_statfs_ttl_s", "0");
  std::shared_ptr<ClientImplementation> client = StartClient();
  volumes_.SetStatRecords(std::vector<dir::StatVolumeResponse::StatRecord>{});
  const dir::StatVolumeResponse::StatRecord empty = client->StatVolume("");
  // Without a record there is no block size to count in, so the fields stay unset and do not read
  // as an empty file system.
  EXPECT_FALSE(empty.has_bsize());
  EXPECT_FALSE(empty.has_blocks());
  // A block size of 0 or less would be divided by: EIO instead.
  for (int32_t bsize : {0, -4096}) {
    volumes_.SetStatRecords(std::vector{Record(bsize, 10, 5)});
    ScopedLogCapture log;
    EXPECT_EQ(ErrnoOf([&] { client->StatVolume(""); }), EIO);
    EXPECT_TRUE(log.Contains("statVolume answered a block size of " + std::to_string(bsize)));
  }
  // Sums that would overflow saturate.
  volumes_.SetStatRecords(std::vector{Record(1 << 30, INT64_MAX, 0), Record(1 << 30, INT64_MAX, 0)});
  volumes_.SetLogicalAvailableBytes(INT64_MAX);
  // A single record is enough to overflow: INT64_MAX used blocks times 2^30 bytes. The result has
  // to stop at the largest value, as a wrapped one could turn negative.
  EXPECT_EQ(client->StatVolume("").blocks(), INT64_MAX);
}

// A listed volume the registry cannot stat (deleted, and a stream that has
// not said so yet) makes statfs give up instead of trying for ever.
TEST_F(ClientObjectTest, StatfsGivesUpWhenVolumesKeepVanishing) {
  // The later attempts wait a second each by default.
  ScopedTunable retry_delay{"stat_volume_retry_delay_ms", "10"};
  std::shared_ptr<ClientImplementation> client = StartClient();
  // Error type 24 is the answer that the client tries again; type 5, further down, goes to the
  // caller after one attempt.
  volumes_.SetError(testcluster::VolumeRegistryService::kStatVolumeProcId,
                    ErrorReply{.error_type = 24, .message = "no such volume"});
  const uint64_t calls = volumes_.calls(testcluster::VolumeRegistryService::kStatVolumeProcId);
  ScopedLogCapture log;
  // When the attempts run out, the caller gets an errno and not the registry's own error, unlike
  // the case of type 5 below.
  EXPECT_EQ(ErrnoOf([&] { client->StatVolume(""); }), EIO);
  EXPECT_EQ(volumes_.calls(testcluster::VolumeRegistryService::kStatVolumeProcId),
            calls + TenantVolumes::kMaxStatVolumeAttempts);
  EXPECT_TRUE(log.Contains("attempts to run statVolume did not succeed"));
  // Other errors are not retried.
  volumes_.SetError(testcluster::VolumeRegistryService::kStatVolumeProcId,
                    ErrorReply{.error_type = 5, .message = "broken"});
  EXPECT_THROW(client->StatVolume(""), ErrorResponseException);
  EXPECT_EQ(volumes_.calls(testcluster::VolumeRegistryService::kStatVolumeProcId),
            calls + TenantVolumes::kMaxStatVolumeAttempts + 1);
}

// The registry may push any pause between statVolume attempts: a huge one
// waits the longest pause instead of days on each attempt, one below 0 none.
std::vector<int64_t>* stat_volume_pauses = nullptr;
// Takes the place of the sleep between attempts, so the test runs without waiting. The hook is a
// plain function and cannot capture anything, so it finds the running test's vector through the
// pointer above, which must be set while the hook is installed.
void RecordStatVolumePause(int64_t ms) { stat_volume_pauses->push_back(ms); }

TEST_F(ClientObjectTest, StatfsRetryPausesStayWithinTheLongestPause) {
  std::shared_ptr<ClientImplementation> client = StartClient();
  std::vector<int64_t> pauses;
  stat_volume_pauses = &pauses;
  TenantVolumes::SetStatVolumeRetrySleepForTesting(&RecordStatVolumePause);
  // The hook goes first and the pointer second; the other way round, a pause in between would
  // write through null. Being declared after `pauses`, this runs before the vector is destroyed,
  // also when a check ends the test early.
  ScopeExit restore([] {
    TenantVolumes::SetStatVolumeRetrySleepForTesting(nullptr);
    stat_volume_pauses = nullptr;
  });
  volumes_.SetError(testcluster::VolumeRegistryService::kStatVolumeProcId,
                    ErrorReply{.error_type = 24, .message = "no such volume"});
  // The first value would be almost 25 days of waiting per attempt and comes down to the longest
  // pause, as 60001 does. The smallest 32-bit value and 0 both give 0, and 250 passes through
  // unchanged.
  struct Case {
    const char* delay_ms;
    int64_t pause_ms;
  } cases[] = {
      {"2147483647", TenantVolumes::kLongestStatVolumeRetryDelayMs},
      {"60001", TenantVolumes::kLongestStatVolumeRetryDelayMs},
      {"-2147483648", 0},
      {"0", 0},
      {"250", 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay_ms);
    ScopedTunable retry_delay{"stat_volume_retry_delay_ms", c.delay_ms};
    pauses.clear();
    ScopedLogCapture log;
    EXPECT_EQ(ErrnoOf([&] { client->StatVolume(""); }), EIO);
    // The first four failures are retried at once; every later one but the
    // last pauses.
    EXPECT_EQ(pauses, std::vector<int64_t>(TenantVolumes::kMaxStatVolumeAttempts - 5, c.pause_ms));
  }
}

// ---------------------------------------------------------------------------
// Registration

TEST_F(ClientObjectTest, RegistrationAnnouncesTheClientAndShutdownDeregistersIt) {
  options_.no_statuspage_server = false;
  options_.http_bind_address = "127.0.0.2";
  std::shared_ptr<ClientImplementation> client = StartClient();
  ScopedLogCapture log;
  // Two requests follow from this call: the setup request, whose answer brings the cluster's
  // settings, and then the registration with the addresses to announce. The host and port given
  // here become the additional address, announced as NFS next to the status server's HTTP one.
  EXPECT_TRUE(client->CheckClientCompatibility("10.1.2.3", 2049));
  EXPECT_TRUE(client->registered());
  ASSERT_EQ(services_.setup_requests().size(), 1u);
  const dir::SetupServiceRequest setup = services_.setup_requests()[0];
  EXPECT_EQ(setup.hostname(), "localhost");
  EXPECT_EQ(setup.service_uuid(), kClientUuid);
  EXPECT_EQ(setup.service_type(), dir::CLIENT);
  EXPECT_EQ(setup.release_version(), GetShortVersion());
  EXPECT_EQ(setup.service_revision(), 1);
  ASSERT_EQ(services_.register_requests().size(), 1u);
  const dir::RegisterServiceRequest registered = services_.register_requests()[0];
  EXPECT_EQ(registered.service_uuid(), kClientUuid);
  EXPECT_EQ(registered.status_server().ip_address(), "127.0.0.2");
  EXPECT_EQ(registered.status_server().port(), static_cast<int32_t>(client->status_server_port()));
  EXPECT_EQ(registered.status_server().protocol(), dir::db::NetworkEndpoint::HTTP);
  EXPECT_EQ(registered.additional_service_address().ip_address(), "10.1.2.3");
  EXPECT_EQ(registered.additional_service_address().port(), 2049);
  EXPECT_EQ(registered.additional_service_address().protocol(), dir::db::NetworkEndpoint::NFS);
  // Presence and value are checked apart: without RDMA devices the field is still sent, as false.
  EXPECT_TRUE(registered.has_rdma_enabled());
  EXPECT_FALSE(registered.rdma_enabled());
  EXPECT_FALSE(registered.has_status_server_token());
  EXPECT_TRUE(log.Contains("Announcing HTTP status server address 127.0.0.2"));
  EXPECT_FALSE(log.Contains("not reachable"));
  EXPECT_TRUE(log.Contains(std::string("Registered as service (uuid ") + kClientUuid + ")"));
  EXPECT_EQ(cdefs::cluster_uuid.Value(),
            testcluster::DirectoryServiceRegistryService::kDefaultClusterUuid);
  // A second check asks the registry nothing.
  EXPECT_TRUE(client->CheckClientCompatibility(nullptr, 0));
  EXPECT_EQ(services_.setup_requests().size(), 1u);

  client->Shutdown();
  ASSERT_EQ(services_.delete_requests().size(), 1u);
  EXPECT_EQ(services_.delete_requests()[0].service_uuid(), kClientUuid);
  EXPECT_TRUE(services_.delete_requests()[0].deregister_available_service());
  EXPECT_TRUE(services_.registered().empty());
  EXPECT_TRUE(log.Contains(std::string("Unregistered from Registry (uuid ") + kClientUuid + ")"));
}

// With RDMA devices (the fake verbs' test contexts) the client announces
// RDMA; the "/verbs" page, among its process-wide pages either way, then
// sits on the internal landing page only.
class ClientObjectRdmaTest : public ClientObjectTest {
 protected:
  // Evaluated as the argument of the base constructor, so it runs before the base class and its
  // members exist. RDMA support is thereby installed before the pool with the simulated allocator
  // is created.
  static int RdmaTestPool() {
    rdma::InstallRdmaSupport();
    return ScopedGlobalBufferPool::kSimulatedRdmaAllocator;
  }
  ClientObjectRdmaTest() : ClientObjectTest(RdmaTestPool()) {}
};

TEST_F(ClientObjectRdmaTest, RegistrationAnnouncesRdma) {
  std::shared_ptr<ClientImplementation> client = StartClient();
  EXPECT_TRUE(client->CheckClientCompatibility("10.1.2.3", 2049));
  ASSERT_EQ(services_.register_requests().size(), 1u);
  EXPECT_TRUE(services_.register_requests()[0].rdma_enabled());
  EXPECT_TRUE(Serves(*client->status_server(), "/verbs"));
  EXPECT_EQ(client->status_server()->GenerateMenuHtml(false).find("/verbs"), std::string::npos);
  EXPECT_NE(client->status_server()->GenerateMenuHtml(true).find("/verbs"), std::string::npos);
}

TEST_F(ClientObjectTest, TheAnnouncedStatusAddressFollowsTheBindAddress) {
  struct Case {
    const char* bind;
    const char* announced;
    const char* warning;
  };
  for (const Case& c :
       {Case{"0.0.0.0", "127.0.0.1",
             "Hostname resolves to a localhost address. Status Pages will not be accessible from "
             "the Web Console. Please ensure that \"localhost\" resolves to the public ip address "
             "of the machine. This is likely an issue with /etc/hosts or DNS."},
        Case{"127.0.0.1", "127.0.0.1",
             "HTTP status page server is bound to 127.0.0.1 which is not reachable from the "
             "WebConsole"}}) {
    SCOPED_TRACE(c.bind);
    options_.no_statuspage_server = false;
    options_.http_bind_address = c.bind;
    std::shared_ptr<ClientImplementation> client = StartClient();
    ScopedLogCapture log;
    EXPECT_TRUE(client->CheckClientCompatibility(nullptr, 0));
    EXPECT_TRUE(log.Contains(c.warning));
    // The double keeps the requests of earlier rounds, so the last one belongs to this client.
    EXPECT_EQ(services_.register_requests().back().status_server().ip_address(), c.announced);
    // A null host and port 0 mean that there is no further service, and the field is left out.
    EXPECT_FALSE(services_.register_requests().back().has_additional_service_address());
    // A status server's pool lives as long as its client: one at a time.
    client->Shutdown();
    clients_.clear();
  }
}

TEST_F(ClientObjectTest, ARegistryWithoutAMetadataRevisionRefusesTheClient) {
  dir::SetupServiceResponse setup;
  setup.set_cluster_uuid("cluster-x");
  services_.SetSetupResponse(setup);
  std::shared_ptr<ClientImplementation> client = StartClient();
  ScopedLogCapture log;
  EXPECT_FALSE(client->CheckClientCompatibility(nullptr, 0));
  EXPECT_FALSE(client->registered());
  // The refusal comes between the two requests: the setup answer was fetched, it names no metadata
  // service revision, and the registration is not sent.
  EXPECT_EQ(services_.setup_requests().size(), 1u);
  EXPECT_TRUE(services_.register_requests().empty());
  const std::string too_new =
      "This client is too new and not compatible with the metadata service version. Update your "
      "Velmora services!";
  // Counted twice because the text appears once by itself and once more inside the "Failed to
  // register as service" line.
  EXPECT_EQ(log.Count(too_new), 2);
  EXPECT_TRUE(log.Contains("Failed to register as service: " + too_new));
  // Never registered: nothing to deregister.
  client->Shutdown();
  EXPECT_TRUE(services_.delete_requests().empty());
}

TEST_F(ClientObjectTest, TheRegistrysSettingsAreTaken) {
  // What the registry sends overrides tunables for the whole process; these two scopes put them
  // back for later tests.
  ScopedTunable ttl("mount_statfs_ttl_s", "30");
  ScopedTunable priority("volume_rpc_priority", "-1");
  dir::SetupServiceResponse setup;
  setup.set_failure_domain_path("/dc1/rack2");
  auto add_constant = [&setup](const char* name, const char* value) {
    auto* constant = setup.add_global_constant();
    constant->set_name(name);
    constant->set_value(value);
  };
  add_constant("mount_statfs_ttl_s", "45");
  // Three entries that cannot be applied: an unknown tunable, an unknown feature flag and a value
  // that is no number. They must not keep the sound entry before them or the registration from
  // taking effect. The two tunables are logged by name, the flag is passed over without a line.
  add_constant("no_such_tunable", "1");
  add_constant("featureManager.no_such_flag", "1");
  add_constant("volume_rpc_priority", "not a number");
  auto* revision = setup.add_minimal_revision();
  // The storage service's entry comes first, so the client has to pick the metadata service's
  // revision by its type and not by its place in the list.
  revision->set_service_type(dir::STORAGE_SERVICE);
  revision->set_revision(0);
  revision = setup.add_minimal_revision();
  revision->set_service_type(dir::METADATA_SERVICE);
  revision->set_revision(2);
  services_.SetSetupResponse(setup);
  std::shared_ptr<ClientImplementation> client = StartClient();
  ScopedLogCapture log;
  EXPECT_TRUE(client->CheckClientCompatibility(nullptr, 0));
  EXPECT_EQ(cdefs::mount_statfs_ttl_s.Get(), 45);
  EXPECT_TRUE(log.Contains("Could not override constant no_such_tunable"));
  EXPECT_TRUE(log.Contains("Could not override constant volume_rpc_priority"));
  EXPECT_FALSE(log.Contains("featureManager"));
  EXPECT_TRUE(log.Contains("Located in failure domain /dc1/rack2"));
  EXPECT_EQ(channels().factory()->failure_domain(), "/dc1/rack2");
  // Without a status server nothing is announced for it.
  EXPECT_FALSE(services_.register_requests().back().has_status_server());
}

// A timer period of 0 or below that the registry pushes is not applied: the
// volume's timers keep their default periods, with a warning that names the
// tunable, instead of running at every tick of the timer wheel, overdue
// each time.  A sound period it pushes is taken.
TEST_F(ClientObjectTest, PushedTimerPeriodsNotAboveZeroLeaveTheTimersTheirDefaults) {
  // The two tunables use different units: the first is in seconds, the second in milliseconds. In
  // the last case 30 therefore becomes a delay of 30'000 ms, while 4000 stays 4'000. The first two
  // cases expect the defaults of 60 s and 10'000 ms.
  struct Case {
    const char* renewals_s;
    const char* collection_ms;
    int64_t renewal_delay_ms;
    int64_t collection_delay_ms;
  };
  for (const Case& c : {Case{"-5", "0", 60'000, 10'000}, Case{"0", "-2147483648", 60'000, 10'000},
                        Case{"30", "4000", 30'000, 4'000}}) {
    SCOPED_TRACE(std::string(c.renewals_s) + " " + c.collection_ms);
    // Undo what the registry sets.
    ScopedTunable renewals("periodic_volume_tasks_interval_s", "60");
    ScopedTunable collection("lazy_close_gc_interval_ms", "10000");
    dir::SetupServiceResponse setup;
    auto add_constant = [&setup](const char* name, const char* value) {
      auto* constant = setup.add_global_constant();
      constant->set_name(name);
      constant->set_value(value);
    };
    add_constant("periodic_volume_tasks_interval_s", c.renewals_s);
    add_constant("lazy_close_gc_interval_ms", c.collection_ms);
    auto* revision = setup.add_minimal_revision();
    revision->set_service_type(dir::METADATA_SERVICE);
    revision->set_revision(2);
    services_.SetSetupResponse(setup);
    InstallFakeClock();
    testing_support::SteppedTimers timers;
    {
      ScopedDefaultTimer scoped(&timers);
      ScopedLogCapture log;
      std::shared_ptr<ClientImplementation> client = StartClient();
      // The registry's values arrive with this call, so it has to come before the volume is opened
      // and its timers are scheduled.
      ASSERT_TRUE(client->CheckClientCompatibility(nullptr, 0));
      ASSERT_NE(Operations(*client, "alpha"), nullptr);
      // The fake clock is not moved in this test, so a timer's due time less this value is the
      // period it was scheduled with.
      const int64_t now_ms = GetClock()->GetSteadyCoarseTimeMs();
      std::shared_ptr<RegisteredTimer> renewal = timers.Find("VolumeHandle::ExecutePeriodicRenews");
      std::shared_ptr<RegisteredTimer> collector = timers.Find("VolumeHandle::GarbageCollectLazilyClosedFiles");
      ASSERT_NE(renewal, nullptr);
      ASSERT_NE(collector, nullptr);
      EXPECT_NEAR(renewal->GetNextExecutionMs() - now_ms, c.renewal_delay_ms, 25);
      EXPECT_NEAR(collector->GetNextExecutionMs() - now_ms, c.collection_delay_ms, 25);
      // Derived from the expected delay: 60'000 is the default, so those cases must log both
      // warnings. In the remaining case the same comparison checks that neither appears.
      const bool refused = c.renewal_delay_ms == 60'000;
      EXPECT_EQ(log.Contains(std::string("periodic_volume_tasks_interval_s is ") + c.renewals_s +
                             ", not above 0: the timer keeps its default period of 60 s"),
                refused);
      EXPECT_EQ(log.Contains(std::string("lazy_close_gc_interval_ms is ") + c.collection_ms +
                             ", not above 0: the timer keeps its default period of 10000 ms"),
                refused);
      client->Shutdown();
      clients_.clear();
    }
    FakeClock::Shutdown();
  }
}

// A failed registration is no final state: the client keeps running, and the same check registers
// it once the registry answers properly again. This differs from a second check after success,
// which sends nothing.
TEST_F(ClientObjectTest, RegistryFailuresLeaveTheClientRunningUnregistered) {
  std::shared_ptr<ClientImplementation> client = StartClient();
  services_.SetError(testcluster::DirectoryServiceRegistryService::kRegisterServiceProcId,
                     ErrorReply{.error_type = 5, .message = "registry broken"});
  ScopedLogCapture log;
  EXPECT_FALSE(client->CheckClientCompatibility(nullptr, 0));
  EXPECT_FALSE(client->registered());
  EXPECT_TRUE(log.Contains("Failed to register as service: "));
  services_.SetError(testcluster::DirectoryServiceRegistryService::kRegisterServiceProcId,
                     std::nullopt);
  EXPECT_TRUE(client->CheckClientCompatibility(nullptr, 0));
  // A failed deregistration is logged and the shutdown goes on.
  services_.SetError(testcluster::DirectoryServiceRegistryService::kDeleteServiceProcId,
                     ErrorReply{.error_type = 5, .message = "gone away"});
  // Left open on purpose, so that the count at the end shows the shutdown closing volumes after
  // the failed deregistration.
  ASSERT_NE(Operations(*client, "alpha"), nullptr);
  client->Shutdown();
  EXPECT_TRUE(log.Contains("Failed to deregister service: "));
  // Deregistration is attempted once; a registry that is down does not hold up the shutdown with
  // repeated tries.
  EXPECT_EQ(services_.delete_requests().size(), 1u);
  EXPECT_EQ(client->open_volume_count(), 0u);
}

TEST_F(ClientObjectTest, OnlyClientsAndProxiesRegister) {
  std::shared_ptr<ClientImplementation> client = StartClient(kS3Proxy);
  // False does not mean a failure here: type 24 is not among the registering types, so the client
  // sends no request at all. Callers cannot tell this from a refused registration by the result
  // alone.
  EXPECT_FALSE(client->CheckClientCompatibility(nullptr, 0));
  EXPECT_TRUE(services_.setup_requests().empty());
  std::shared_ptr<ClientImplementation> nfs = StartClient(kNfsProxy);
  EXPECT_TRUE(nfs->CheckClientCompatibility(nullptr, 0));
  EXPECT_EQ(services_.setup_requests().back().service_type(), dir::NFS_PROXY);
}

// The access key is found through the user id of the current operation, so the context and the
// registered key have to name the same user. Without a key the call fails with EINVAL.
TEST_F(ClientObjectTest, WhoAmIAsksAsTheCallersAccessKey) {
  constexpr uint32_t kUid = 4242;
  const std::string key_id = "AKIA0123456789abc079";
  const std::string secret = "abcdefghij+/ABCDEFGHIJ0123456789klmnop79";
  std::shared_ptr<ClientImplementation> client = StartClient();
  PosixTestContext context(kUid, 100);
  ScopedCurrentContext current(&context);
  try {
    client->whoAmI();
    ADD_FAILURE() << "asked without a key";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EINVAL);
    EXPECT_EQ(std::string(e.what()), "No access key registered");
  }
  dir::WhoAmIResponse identity;
  identity.set_username("carol");
  identity.add_group("staff");
  identity.set_tenant_id("tenant-9");
  AccessKeyRepository* keys = AccessKeyRepository::GetInstance();
  ASSERT_TRUE(keys->RegisterAccessKeyForUser(kUid, key_id, secret));
  // The double gets the key pair the repository holds, so that both ends of the request work with
  // the same key.
  users_.AddUser(key_id, keys->GetAccessKey(key_id), identity);
  const dir::WhoAmIResponse answer = client->whoAmI();
  // The repository is shared by the process, so the key is removed right after the call and before
  // the checks, and does not reach other tests.
  AccessKeyRepository::GetInstance()->DeregisterAccessKeyForUser(kUid, key_id);
  EXPECT_EQ(answer.username(), "carol");
  EXPECT_EQ(answer.group_size(), 1);
  EXPECT_EQ(answer.tenant_id(), "tenant-9");
  // One entry: the first attempt, made without a key, did not get as far as the service.
  EXPECT_EQ(users_.callers(), (std::vector<std::string>{key_id}));
}

}  // namespace
}  // namespace client_object_test
}  // namespace velmora

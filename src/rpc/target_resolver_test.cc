#include "rpc/target_resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include "base/exceptions.h"
#include "metrics/counter_metrics.h"
#include "metrics/histogram_metric.h"
#include "net/global_buffer_pool.h"
#include "net/name_resolver.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/direct_only_target_resolver.h"
#include "rpc/future.h"
#include "rpc/resolver_status_page.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_error_response.h"
#include "tests/cluster/registry_services.h"
#include "tests/cluster/test_channel.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/threads.h"
#include "tests/support/wait_until.h"
#include "threads/timer_wheel.h"
#include "time/clock.h"

namespace velmora {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testcluster::MakeNetworkEndpoint;

// DNS as the test scripts it: host addresses, SRV answers, the local domain
// and the machine's addresses; SRV and host queries are recorded.
class ScriptedNameService : public NameResolver {
 public:
  std::set<std::string> ResolveHostname(const std::string& hostname) override {
    MutexLock lock(&mutex_);
    host_queries.push_back(hostname);
    auto found = hosts.find(hostname);
    return found == hosts.end() ? std::set<std::string>() : found->second;
  }
  std::vector<std::string> ResolveSrvRecord(const std::string& name) override {
    MutexLock lock(&mutex_);
    srv_queries.push_back(name);
    auto found = srv.find(name);
    return found == srv.end() ? std::vector<std::string>() : found->second;
  }
  std::string GetLocalDomainName() override { return domain; }
  std::set<std::string> GetLocalIpAddresses() override { return local; }

  // Set before the code under test runs.
  std::map<std::string, std::set<std::string>> hosts;
  std::map<std::string, std::vector<std::string>> srv;
  std::string domain;
  std::set<std::string> local = {"127.0.0.1"};

  Mutex mutex_;
  std::vector<std::string> host_queries GUARDED_BY(mutex_);
  std::vector<std::string> srv_queries GUARDED_BY(mutex_);
};

struct Resolution {
  std::string target;
  ResolveTargetResult result = ResolveTargetResult::RESOLVED;
  std::vector<ServiceEndpoint> endpoints;
};

Resolution Resolve(TargetResolverInterface* resolver, const std::string& target) {
  Future<Resolution> future;
  resolver->ResolveTarget(target, [&future](const std::string& name, ResolveTargetResult result,
                                            const std::vector<ServiceEndpoint>& endpoints) {
    future.Set(Resolution{name, result, endpoints});
  });
  return future.Wait();
}

std::vector<std::string> Texts(const std::vector<ServiceEndpoint>& endpoints) {
  std::vector<std::string> texts;
  for (const ServiceEndpoint& endpoint : endpoints) {
    texts.push_back(endpoint.ToString());
  }
  return texts;
}


class TargetResolverTest : public ::testing::Test {
 protected:
  // A started resolver with one configured registry address.
  std::unique_ptr<TargetResolver> StartResolver(std::vector<std::string> subnets = {},
                                                std::vector<std::string> registry = {"reg:7861"}) {
    auto resolver = std::make_unique<TargetResolver>(registry, true, subnets);
    resolver->Start(channels_.factory());
    return resolver;
  }

  // The channel frames requests in pooled buffers; outlives everything below.
  ScopedGlobalBufferPool buffer_pool_{ScopedGlobalBufferPool::kHeapAllocator};
  testcluster::RpcServer server_;
  testcluster::ResolverService registry_{&server_};
  ScriptedNameService dns_;
  ScopedNameResolver dns_scope_{&dns_};
  // The resolver's channel to "registry-client:" goes over the raw network
  // (which holds calls and marks endpoints dead) to the registry double.
  testcluster::TestChannel channels_{
      {.names = {{"registry-client:", server_.endpoint()}},
       .network = testcluster::TestChannelOptions::Network::kRaw}};
};

TEST_F(TargetResolverTest, OneRequestPerNewTargetThenCacheHits) {
  resolver::QosSettings qos;
  qos.set_roce_dscp(26);
  registry_.SetEndpoints("volume:a", {MakeNetworkEndpoint({"10.0.0.2", 4000}, true),
                                      MakeNetworkEndpoint({"10.0.0.3", 4001}, false,
                                                          resolver::RDMA, qos)});
  auto resolver = StartResolver();
  const int64_t hits = CounterValue("/resolver/cache_hit");
  const int64_t misses = CounterValue("/resolver/cache_miss");
  auto* latency = MetricByName<LatencyHistogramMetric>("/resolver/resolve_latency/registry");
  const int64_t samples = SampleCount(latency);

  for (int i = 0; i < 3; ++i) {
    const Resolution resolution = Resolve(resolver.get(), "volume:a");
    EXPECT_EQ(resolution.target, "volume:a");
    EXPECT_EQ(resolution.result, ResolveTargetResult::RESOLVED);
    ASSERT_THAT(Texts(resolution.endpoints), ElementsAre("10.0.0.2:4000", "10.0.0.3:4001"));
    EXPECT_EQ(resolution.endpoints[0].traffic_encryption(), 'E');
    EXPECT_EQ(resolution.endpoints[1].traffic_encryption(), 'P');
    EXPECT_TRUE(resolution.endpoints[1].use_rdma());
    EXPECT_EQ(resolution.endpoints[1].qos_settings(), (rpc::QosSettings{0, 0, 26}));
  }
  ASSERT_EQ(registry_.requests().size(), 1u);
  EXPECT_EQ(registry_.requests()[0].target(), "volume:a");
  EXPECT_TRUE(registry_.requests()[0].resolve_for_client());
  EXPECT_FALSE(registry_.requests()[0].has_client_ip());
  EXPECT_EQ(server_.requests()[0].rpc_target, "registry-client:");
  EXPECT_EQ(CounterValue("/resolver/cache_miss"), misses + 1);
  EXPECT_EQ(CounterValue("/resolver/cache_hit"), hits + 2);
  EXPECT_EQ(SampleCount(latency), samples + 1);

  // Invalidated, the target is asked for again.
  resolver->InvalidateTarget("volume:a");
  Resolve(resolver.get(), "volume:a");
  EXPECT_EQ(registry_.requests().size(), 2u);
  resolver->Shutdown();
}

TEST_F(TargetResolverTest, NoEntityAndEmptyAnswersAreNegativeEntries) {
  registry_.SetNoEntity("volume:gone");
  registry_.SetEndpoints("volume:idle", {});
  auto resolver = StartResolver();
  ScopedLogCapture log;

  for (int i = 0; i < 2; ++i) {
    const Resolution gone = Resolve(resolver.get(), "volume:gone");
    EXPECT_EQ(gone.result, ResolveTargetResult::NO_ENTITY);
    EXPECT_THAT(gone.endpoints, IsEmpty());
    const Resolution idle = Resolve(resolver.get(), "volume:idle");
    EXPECT_EQ(idle.result, ResolveTargetResult::RESOLVED);
    EXPECT_THAT(idle.endpoints, IsEmpty());
  }
  EXPECT_EQ(registry_.requests().size(), 2u);
  EXPECT_TRUE(log.Contains("Resolver: target volume:gone does no longer exist"));
  EXPECT_TRUE(log.Contains("Resolver: target volume:idle has currently no registered network endpoints"));
  resolver->Shutdown();
}

TEST_F(TargetResolverTest, FailedResolutionLeavesTheCacheAlone) {
  registry_.SetEndpoints("volume:a", {MakeNetworkEndpoint({"10.0.0.2", 4000})});
  registry_.SetError(testcluster::ErrorReply{.error_type = pbrpc::INTERNAL_SERVER_ERROR,
                                             .message = "registry is busy"});
  auto resolver = StartResolver();
  ScopedLogCapture log;
  const Resolution failed = Resolve(resolver.get(), "volume:a");
  EXPECT_EQ(failed.result, ResolveTargetResult::RESOLVED);
  EXPECT_THAT(failed.endpoints, IsEmpty());
  EXPECT_TRUE(log.Contains("Resolver: RPC for resolving target volume:a failed: "));
  EXPECT_TRUE(log.Contains("registry is busy"));

  registry_.SetError(std::nullopt);
  EXPECT_THAT(Texts(Resolve(resolver.get(), "volume:a").endpoints), ElementsAre("10.0.0.2:4000"));
  EXPECT_EQ(registry_.requests().size(), 2u);
  resolver->Shutdown();
}

TEST_F(TargetResolverTest, NamesNeedingTheRegistryResolveToNothingWithoutAStub) {
  registry_.SetEndpoints("volume:a", {MakeNetworkEndpoint({"10.0.0.2", 4000})});
  TargetResolver resolver({"reg:7861"}, false, {});
  const Resolution before = Resolve(&resolver, "volume:a");
  EXPECT_EQ(before.result, ResolveTargetResult::RESOLVED);
  EXPECT_THAT(before.endpoints, IsEmpty());
  // Reordering before the resolver has a channel keeps the given order.
  EXPECT_THAT(resolver.MaybeReorderTargets({"volume:b", "volume:a"}),
              ElementsAre("volume:b", "volume:a"));

  resolver.Start(channels_.factory());
  EXPECT_THAT(Texts(Resolve(&resolver, "volume:a").endpoints), ElementsAre("10.0.0.2:4000"));
  resolver.Shutdown();
  resolver.InvalidateTarget("volume:a");
  EXPECT_THAT(Resolve(&resolver, "volume:a").endpoints, IsEmpty());
  EXPECT_EQ(registry_.requests().size(), 1u);
  EXPECT_FALSE(registry_.requests()[0].resolve_for_client());
}

TEST_F(TargetResolverTest, DirectTargetsNeedNoLookup) {
  auto resolver = StartResolver();
  const int64_t hits = CounterValue("/resolver/cache_hit");
  const int64_t misses = CounterValue("/resolver/cache_miss");
  ScopedLogCapture log;

  const Resolution direct = Resolve(resolver.get(), "direct:10.0.0.1:7861");
  EXPECT_EQ(direct.target, "direct:10.0.0.1:7861");
  ASSERT_THAT(Texts(direct.endpoints), ElementsAre("10.0.0.1:7861"));
  EXPECT_EQ(direct.endpoints[0].traffic_encryption(), '?');
  EXPECT_THAT(Texts(Resolve(resolver.get(), "direct:[::1]:80").endpoints), ElementsAre("::1:80"));
  // A malformed address is answered without endpoints, not fatally.
  EXPECT_THAT(Resolve(resolver.get(), "direct:10.0.0.1:port").endpoints, IsEmpty());
  EXPECT_TRUE(log.Contains("Can only resolve host:port, but not 10.0.0.1:port"));
  EXPECT_EQ(CounterValue("/resolver/cache_hit"), hits);
  EXPECT_EQ(CounterValue("/resolver/cache_miss"), misses);
  EXPECT_THAT(registry_.requests(), IsEmpty());
  EXPECT_THAT(dns_.host_queries, IsEmpty());

  // With a single ':' the scheme alone does not make a direct target.
  Resolve(resolver.get(), "direct:10.0.0.1");
  EXPECT_EQ(CounterValue("/resolver/cache_miss"), misses + 1);
  ASSERT_EQ(registry_.requests().size(), 1u);
  EXPECT_EQ(registry_.requests()[0].target(), "direct:10.0.0.1");
  resolver->Shutdown();
}

TEST_F(TargetResolverTest, SeveralRegistryAddressesResolveEachHostWithoutSrv) {
  dns_.hosts["reg1"] = {"10.0.0.9", "10.0.0.5"};
  dns_.hosts["reg2"] = {"10.0.0.7"};
  ScopedLogCapture log;
  TargetResolver resolver({"reg1:7861", "reg3:7861", "reg2:7862"}, true, {});
  // Before Start, and with several endpoints, there is no channel to ask
  // about dead endpoints: the registry still resolves.
  const Resolution registry = Resolve(&resolver, "registry:");
  EXPECT_THAT(Texts(registry.endpoints), ElementsAre("10.0.0.5:7861", "10.0.0.7:7862"));
  EXPECT_EQ(registry.endpoints[0].traffic_encryption(), '?');
  EXPECT_TRUE(log.Contains("Could not resolve registry address reg3, ignoring"));
  EXPECT_TRUE(log.Contains("Resolved Registry handle as: 10.0.0.5:7861,10.0.0.7:7862"));
  EXPECT_THAT(dns_.srv_queries, IsEmpty());

  resolver.Start(channels_.factory());
  EXPECT_THAT(resolver.GetRegistryAddresses(), ElementsAre("10.0.0.5:7861", "10.0.0.7:7862"));
  channels_.SetEndpointDead("10.0.0.5", 7861, true);
  EXPECT_THAT(resolver.GetRegistryAddresses(), ElementsAre("10.0.0.7:7862", "10.0.0.5:7861"));

  dns_.hosts.clear();
  EXPECT_THAT(Resolve(&resolver, "registry-client:").endpoints, IsEmpty());
  EXPECT_TRUE(log.Contains("Unresolvable Registry handle"));
  resolver.Shutdown();
}

TEST_F(TargetResolverTest, OneRegistryAddressTriesSrvNamesThenDns) {
  dns_.domain = "corp.test";
  dns_.hosts["reg.example"] = {"10.0.0.1"};
  auto resolver = StartResolver({}, {"reg.example:7000"});
  EXPECT_THAT(Texts(Resolve(resolver.get(), "registry:").endpoints), ElementsAre("10.0.0.1:7000"));
  EXPECT_THAT(dns_.srv_queries,
              ElementsAre("_velmora._tcp.reg.example", "reg.example",
                          "_velmora._tcp.reg.example.corp.test", "_velmora._tcp.corp.test"));

  // "registry:" is cached now; "registry-client:" is resolved anew each time.
  const int64_t hits = CounterValue("/resolver/cache_hit");
  Resolve(resolver.get(), "registry:");
  EXPECT_EQ(CounterValue("/resolver/cache_hit"), hits + 1);
  EXPECT_EQ(dns_.srv_queries.size(), 4u);
  EXPECT_THAT(Texts(Resolve(resolver.get(), "registry-client:").endpoints),
              ElementsAre("10.0.0.1:7000"));
  EXPECT_EQ(dns_.srv_queries.size(), 8u);
  EXPECT_EQ(resolver->target_cache()->GetRegistryResolutionResult(), "resolved to 10.0.0.1:7000");

  // DNS stops answering: the last answer stands.
  dns_.hosts.clear();
  resolver->InvalidateTarget("registry:");
  EXPECT_THAT(Texts(Resolve(resolver.get(), "registry:").endpoints), ElementsAre("10.0.0.1:7000"));
  resolver->Shutdown();
}

// An address names no SRV records: no query goes out for it, with or
// without a port, and it resolves to itself.
TEST_F(TargetResolverTest, AnAddressIsUsedWithoutAnySrvQuery) {
  dns_.domain = "corp.test";
  // An address resolves to itself, as the system's resolver answers.
  for (const char* address : {"127.0.0.1", "10.0.0.9", "::1"}) dns_.hosts[address] = {address};
  struct Case {
    const char* registry;
    const char* expected;
  };
  const Case cases[] = {
      {"127.0.0.1:7000", "127.0.0.1:7000"},
      {"10.0.0.9", "10.0.0.9:7861"},
      {"[::1]:7000", "::1:7000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.registry);
    auto resolver = StartResolver({}, {c.registry});
    EXPECT_THAT(Texts(Resolve(resolver.get(), "registry-client:").endpoints), ElementsAre(c.expected));
    resolver->Shutdown();
  }
  MutexLock lock(&dns_.mutex_);
  EXPECT_THAT(dns_.srv_queries, IsEmpty());
}

TEST_F(TargetResolverTest, SrvAnswersWinOverDnsOnceFound) {
  dns_.srv["_velmora._tcp.reg"] = {"srv1:9000", "srv2:9001"};
  dns_.hosts["srv1"] = {"10.0.1.1"};
  dns_.hosts["srv2"] = {"10.0.1.2"};
  dns_.hosts["reg"] = {"10.0.0.1"};
  ScopedLogCapture log;
  // No port: the whole text is the host, and SRV records are looked up (and
  // logged) once at start.
  auto resolver = StartResolver({}, {"reg"});
  EXPECT_TRUE(log.Contains("Found SRV record for _velmora._tcp.reg with srv1:9000,srv2:9001"));
  EXPECT_THAT(Texts(Resolve(resolver.get(), "registry:").endpoints),
              ElementsAre("10.0.1.1:9000", "10.0.1.2:9001"));

  dns_.srv.clear();
  resolver->InvalidateTarget("registry:");
  EXPECT_THAT(resolver->GetRegistryAddresses(), ElementsAre("10.0.1.1:9000", "10.0.1.2:9001"));
  EXPECT_THAT(dns_.host_queries, ::testing::Not(::testing::Contains("reg")));
  resolver->Shutdown();
}

TEST_F(TargetResolverTest, RegistryTakesTheDefaultPortAndSurvivesANoEntityAnswer) {
  dns_.hosts["reg"] = {"10.0.0.1"};
  auto resolver = StartResolver({}, {"reg"});
  EXPECT_THAT(resolver->GetRegistryAddresses(), ElementsAre("10.0.0.1:7861"));

  // A refresh round asks the resolver service about "registry:" as well; a
  // NO_ENTITY answer there is not fatal, the configured address still counts.
  registry_.SetNoEntity("registry:");
  resolver->RefreshCache(false);
  ASSERT_TRUE(WaitUntil([&] { return resolver->target_cache()->last_positive_refresh_ns() != 0; }));
  EXPECT_THAT(registry_.batch_requests()[0].target(), ElementsAre("registry:"));
  EXPECT_THAT(resolver->GetRegistryAddresses(), ElementsAre("10.0.0.1:7861"));
  // The same for a resolution of "registry:" that meets such an entry.
  resolver->target_cache()->Update("registry:", resolver::NO_ENTITY, {});
  const Resolution registry = Resolve(resolver.get(), "registry:");
  EXPECT_EQ(registry.result, ResolveTargetResult::RESOLVED);
  EXPECT_THAT(Texts(registry.endpoints), ElementsAre("10.0.0.1:7861"));
  resolver->Shutdown();
}

TEST_F(TargetResolverTest, BatchRefreshesAndLeftOutTargets) {
  registry_.SetEndpoints("volume:a", {MakeNetworkEndpoint({"10.0.0.2", 4000})});
  registry_.SetEndpoints("volume:b", {MakeNetworkEndpoint({"10.0.0.3", 4000})});
  registry_.SetNoEntity("volume:gone");
  auto resolver = StartResolver();
  Resolve(resolver.get(), "volume:a");
  Resolve(resolver.get(), "volume:b");
  Resolve(resolver.get(), "volume:gone");
  TargetCache* cache = resolver->target_cache();

  // The positive round asks for both read entries in one batch; the answer
  // leaves volume:b out, which makes it an entry without endpoints.
  registry_.LeaveOutOfBatches("volume:b");
  registry_.SetEndpoints("volume:a", {MakeNetworkEndpoint({"10.0.0.4", 4000})});
  resolver->RefreshCache(false);
  ASSERT_TRUE(WaitUntil([&] { return cache->last_positive_refresh_ns() != 0; }));
  ASSERT_EQ(registry_.batch_requests().size(), 1u);
  EXPECT_THAT(registry_.batch_requests()[0].target(), ElementsAre("volume:a", "volume:b"));
  EXPECT_TRUE(registry_.batch_requests()[0].resolve_for_client());
  auto entries = cache->CopyEntries();
  EXPECT_THAT(Texts(entries["volume:a"].endpoints), ElementsAre("10.0.0.4:4000"));
  EXPECT_THAT(entries["volume:b"].endpoints, IsEmpty());
  EXPECT_EQ(entries["volume:b"].result, 0);

  // Nothing was read since: the next positive round sends nothing.
  resolver->RefreshCache(false);
  // The negative round asks for the negative entry read since it was made;
  // volume:b turned negative unread and is dropped, and so is volume:gone
  // by the round after, since nobody read it meanwhile.
  resolver->RefreshCache(true);
  ASSERT_TRUE(WaitUntil([&] { return cache->last_negative_refresh_ns() != 0; }));
  ASSERT_EQ(registry_.batch_requests().size(), 2u);
  EXPECT_THAT(registry_.batch_requests()[1].target(), ElementsAre("volume:gone"));
  resolver->RefreshCache(true);
  EXPECT_THAT(Texts(Resolve(resolver.get(), "volume:a").endpoints), ElementsAre("10.0.0.4:4000"));
  EXPECT_EQ(cache->CopyEntries().size(), 1u);
  EXPECT_EQ(registry_.batch_requests().size(), 2u);

  // A failed batch keeps the cache and still counts as a round.
  registry_.SetError(testcluster::ErrorReply{.message = "down"});
  ScopedLogCapture log;
  const int64_t last = cache->last_positive_refresh_ns();
  resolver->RefreshCache(false);
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("Resolver: Batch resolve failed with "); }));
  resolver->Shutdown();
  EXPECT_GE(cache->last_positive_refresh_ns(), last);
  EXPECT_THAT(Texts(cache->CopyEntries()["volume:a"].endpoints), ElementsAre("10.0.0.4:4000"));
}

TEST_F(TargetResolverTest, AnEndpointWithAPortNoSocketHasIsLeftOutOfItsAnswer) {
  // Cut to 16 bits, 65536 + 4000 would be port 4000 of a service nobody
  // named; the answer's other endpoints still serve the target, in single
  // answers and in batch refreshes alike.
  auto bad = [](const std::string& ip, int32_t port) {
    resolver::NetworkEndpoint endpoint = MakeNetworkEndpoint({ip, 1});
    endpoint.set_port(port);
    return endpoint;
  };
  registry_.SetEndpoints("volume:a", {bad("10.0.0.9", 65536 + 4000),
                                      MakeNetworkEndpoint({"10.0.0.2", 4000}), bad("10.0.0.8", -1)});
  registry_.SetEndpoints("volume:only-bad", {bad("10.0.0.7", 70000)});
  auto resolver = StartResolver();
  ScopedLogCapture log;
  EXPECT_THAT(Texts(Resolve(resolver.get(), "volume:a").endpoints), ElementsAre("10.0.0.2:4000"));
  EXPECT_EQ(log.Count("The registry's answer for volume:a holds an unusable endpoint, left out: "
                      "endpoint 10.0.0.9 names port 69536, which is outside 0 to 65535"),
            1);
  EXPECT_EQ(log.Count("endpoint 10.0.0.8 names port -1, which is outside 0 to 65535"), 1);
  const Resolution only_bad = Resolve(resolver.get(), "volume:only-bad");
  EXPECT_EQ(only_bad.result, ResolveTargetResult::RESOLVED);
  EXPECT_THAT(only_bad.endpoints, IsEmpty());

  registry_.SetEndpoints("volume:a", {MakeNetworkEndpoint({"10.0.0.3", 4001}), bad("10.0.0.9", 65536)});
  resolver->RefreshCache(false);
  ASSERT_TRUE(WaitUntil([&] { return resolver->target_cache()->last_positive_refresh_ns() != 0; }));
  EXPECT_THAT(Texts(resolver->target_cache()->CopyEntries()["volume:a"].endpoints),
              ElementsAre("10.0.0.3:4001"));
  EXPECT_EQ(log.Count("The registry's answer for volume:a holds an unusable endpoint, left out: "
                      "endpoint 10.0.0.9 names port 65536"),
            1);
  resolver->Shutdown();
}

TEST_F(TargetResolverTest, RefreshTimersRunEveryHalfTimeToLive) {
  LowerTimerPools();
  InstallFakeClock();
  constexpr int64_t kStartMs = 1'000'000'000;
  SetFakeTimeMs(kStartMs);
  {
    TimerWheelExecutor wheel("rs");
    ScopedDefaultTimer scope(&wheel);
    registry_.SetNoEntity("volume:gone");
    auto resolver = StartResolver();
    Resolve(resolver.get(), "volume:gone");
    TargetCache* cache = resolver->target_cache();

    // The first negative round comes 10 to 69 s after the start.
    SetFakeTimeMs(kStartMs + 9'000);
    wheel.WakeRunner();
    ASSERT_TRUE(WaitUntil([&] { return wheel.GetCurrentSecond() >= (kStartMs + 9'000) / 1000; }));
    EXPECT_EQ(cache->last_negative_refresh_ns(), 0);
    SetFakeTimeMs(kStartMs + 70'000);
    wheel.WakeRunner();
    ASSERT_TRUE(WaitUntil([&] { return cache->last_negative_refresh_ns() != 0; }));
    ASSERT_EQ(registry_.batch_requests().size(), 1u);
    EXPECT_THAT(registry_.batch_requests()[0].target(), ElementsAre("volume:gone"));
    // The answer may be handled before the round that sent the call has
    // scheduled the next one: a clock moved in between would put the next
    // round 10 s after the move.
    ASSERT_TRUE(WaitUntil([&] { return resolver->next_refresh_due_ms(true) > kStartMs + 70'000; }));

    // Then every 10 s: the unread entry is dropped by the next round.
    SetFakeTimeMs(kStartMs + 81'000);
    wheel.WakeRunner();
    ASSERT_TRUE(WaitUntil([&] { return cache->CopyEntries().empty(); }));
    EXPECT_EQ(registry_.batch_requests().size(), 1u);
    EXPECT_EQ(cache->last_positive_refresh_ns(), 0);
    resolver->Shutdown();
  }
  FakeClock::Shutdown();
}

// A registry gone silent holds no shutdown: Shutdown cancels the resolver's
// calls in flight, which would otherwise end only at the connection's
// silence rule (15 s).  Each ends once and quietly: the resolution answers
// without endpoints, the prefetch throws, and the cache learns nothing.
TEST_F(TargetResolverTest, ShutdownEndsAtOnceWhileASilentRegistryHoldsItsCalls) {
  registry_.SetEndpoints("volume:a", {MakeNetworkEndpoint({"10.0.0.2", 4000})});
  registry_.SetEndpoints("volume:b", {MakeNetworkEndpoint({"10.0.0.3", 4000})});
  // The client's own network, whose connection serves both calls at once.
  testcluster::TestChannel channels{{.names = {{"registry-client:", server_.endpoint()}}}};
  auto resolver = std::make_unique<TargetResolver>(std::vector<std::string>{"reg:7861"}, true,
                                                   std::vector<std::string>{});
  resolver->Start(channels.factory());
  server_.AddCallFault(testcluster::Fault{testcluster::FaultKind::kSilent});
  server_.AddCallFault(testcluster::Fault{testcluster::FaultKind::kSilent});
  ScopedLogCapture log;
  std::atomic<int> answers{0};
  Future<Resolution> answered;
  resolver->ResolveTarget("volume:a", [&](const std::string& target, ResolveTargetResult result,
                                          const std::vector<ServiceEndpoint>& endpoints) {
    ++answers;
    answered.Set(Resolution{target, result, endpoints});
  });
  std::thread prefetcher([&] {
    EXPECT_THROW(resolver->PrefetchTargets({"volume:b"}), PosixErrorException);
  });
  // Both calls reached the registry, which answers neither.
  ASSERT_TRUE(WaitUntil([&] {
    return registry_.requests().size() == 1 && registry_.batch_requests().size() == 1;
  }));

  std::atomic<bool> shut_down{false};
  std::thread stopper([&] {
    resolver->Shutdown();
    shut_down = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return shut_down.load(); }, std::chrono::seconds(5)));
  stopper.join();
  prefetcher.join();
  const Resolution resolution = answered.Wait();
  EXPECT_EQ(resolution.result, ResolveTargetResult::RESOLVED);
  EXPECT_THAT(resolution.endpoints, IsEmpty());
  EXPECT_EQ(answers.load(), 1);
  EXPECT_THAT(resolver->target_cache()->CopyEntries(), IsEmpty());
  EXPECT_FALSE(log.Contains("Resolver: RPC for resolving target volume:a failed"));
  EXPECT_TRUE(log.Contains("Resolver: RPC for resolving target volume:a cancelled at shutdown"));
}

TEST_F(TargetResolverTest, EndpointsInPreferenceOrder) {
  dns_.local = {"127.0.0.1", "10.9.9.9", "fe80::1%1"};
  registry_.SetEndpoints("volume:a", {MakeNetworkEndpoint({"192.168.1.1", 1}),
                                      MakeNetworkEndpoint({"192.168.1.2", 2}),
                                      MakeNetworkEndpoint({"10.0.0.3", 3}),
                                      MakeNetworkEndpoint({"10.9.9.9", 4}),
                                      MakeNetworkEndpoint({"172.16.0.1", 5})});
  registry_.SetEndpoints("volume:plain", {MakeNetworkEndpoint({"10.0.0.3", 3}),
                                          MakeNetworkEndpoint({"10.0.0.1", 1})});
  registry_.SetEndpoints("volume:named", {MakeNetworkEndpoint({"10.0.0.3", 3}),
                                          MakeNetworkEndpoint({"storage.example", 1}),
                                          MakeNetworkEndpoint({"10.9.9.9", 4})});
  ScopedLogCapture log;
  auto resolver = StartResolver({"172.16.0.0/12", "10.0.0.0/33", "192.168.0.0/16"});
  EXPECT_TRUE(log.Contains("Failed parsing subnet 10.0.0.0/33: "));
  ASSERT_EQ(resolver->preferred_networks().size(), 5u);
  channels_.SetEndpointDead("192.168.1.1", 1, true);
  const int64_t reordered = CounterValue("/resolver/reordering/endpoints");

  // The local address, then the subnets in option order, then the rest, the
  // dead endpoint last.
  EXPECT_THAT(Texts(Resolve(resolver.get(), "volume:a").endpoints),
              ElementsAre("10.9.9.9:4", "172.16.0.1:5", "192.168.1.2:2", "10.0.0.3:3",
                          "192.168.1.1:1"));
  EXPECT_EQ(CounterValue("/resolver/reordering/endpoints"), reordered + 1);
  // Nothing preferred: the answer's order, not counted.
  EXPECT_THAT(Texts(Resolve(resolver.get(), "volume:plain").endpoints),
              ElementsAre("10.0.0.3:3", "10.0.0.1:1"));
  // A host name among the addresses leaves the list as it came.
  EXPECT_THAT(Texts(Resolve(resolver.get(), "volume:named").endpoints),
              ElementsAre("10.0.0.3:3", "storage.example:1", "10.9.9.9:4"));
  EXPECT_EQ(CounterValue("/resolver/reordering/endpoints"), reordered + 1);
  resolver->Shutdown();
}

TEST_F(TargetResolverTest, TargetsInPreferenceOrder) {
  registry_.SetEndpoints("volume:t0", {MakeNetworkEndpoint({"10.0.0.1", 1})});
  registry_.SetEndpoints("volume:t1", {MakeNetworkEndpoint({"10.0.0.2", 1})});
  registry_.SetEndpoints("volume:t2", {MakeNetworkEndpoint({"192.168.0.7", 1})});
  registry_.SetEndpoints("volume:dead", {MakeNetworkEndpoint({"10.0.0.8", 1})});
  registry_.SetNoEntity("volume:gone");
  dns_.local = {};
  auto resolver = StartResolver({"192.168.0.0/16", "172.16.0.0/12"});
  const int64_t reordered = CounterValue("/resolver/reordering/targets");

  EXPECT_THAT(resolver->MaybeReorderTargets({"volume:t0", "volume:t1"}),
              ElementsAre("volume:t0", "volume:t1"));
  EXPECT_EQ(CounterValue("/resolver/reordering/targets"), reordered);
  // One batch call resolved both, nothing was asked singly.
  ASSERT_EQ(registry_.batch_requests().size(), 1u);
  EXPECT_THAT(registry_.batch_requests()[0].target(), ElementsAre("volume:t0", "volume:t1"));
  EXPECT_THAT(registry_.requests(), IsEmpty());

  // t2 lies in the first preferred network: key 3 x 2 = 6, ahead of all.
  EXPECT_THAT(resolver->MaybeReorderTargets({"volume:t0", "volume:t1", "volume:t2"}),
              ElementsAre("volume:t2", "volume:t0", "volume:t1"));
  EXPECT_EQ(CounterValue("/resolver/reordering/targets"), reordered + 1);

  // Targets without endpoints or only dead ones go behind the direct ones
  // (keys 3 - 4 and 2 - 4); equal keys go by the greater text.
  channels_.SetEndpointDead("10.0.0.8", 1, true);
  EXPECT_THAT(resolver->MaybeReorderTargets(
                  {"volume:gone", "volume:dead", "direct:10.0.0.5:1", "volume:t0"}),
              ElementsAre("volume:t0", "direct:10.0.0.5:1", "volume:gone", "volume:dead"));
  // A list with a duplicate keeps every element.
  EXPECT_THAT(resolver->MaybeReorderTargets({"direct:10.0.0.5:1", "direct:10.0.0.5:1"}),
              ElementsAre("direct:10.0.0.5:1", "direct:10.0.0.5:1"));
  EXPECT_THAT(resolver->MaybeReorderTargets({"volume:t1"}), ElementsAre("volume:t1"));

  // The prefetch batch's failure reaches the caller.
  registry_.SetError(testcluster::ErrorReply{.message = "down"});
  EXPECT_THROW(resolver->MaybeReorderTargets({"volume:new1", "volume:new2"}), VelmoraException);
  resolver->Shutdown();
}

TEST(DirectOnlyTargetResolverTest, ResolvesDirectAndRdmaTargetsOnly) {
  ScriptedNameService dns;
  dns.hosts["storage"] = {"10.0.0.2", "10.0.0.1"};
  ScopedNameResolver scope(&dns);
  DirectOnlyTargetResolver resolver;
  ScopedLogCapture log;

  const Resolution direct = Resolve(&resolver, "direct:storage:4000");
  ASSERT_THAT(Texts(direct.endpoints), ElementsAre("10.0.0.1:4000", "10.0.0.2:4000"));
  EXPECT_FALSE(direct.endpoints[0].use_rdma());
  EXPECT_EQ(direct.endpoints[0].traffic_encryption(), '?');
  const Resolution rdma = Resolve(&resolver, "rdma:storage:4000");
  ASSERT_EQ(rdma.endpoints.size(), 2u);
  EXPECT_TRUE(rdma.endpoints[1].use_rdma());
  EXPECT_THAT(Resolve(&resolver, "direct:unknown:4000").endpoints, IsEmpty());

  EXPECT_THAT(Resolve(&resolver, "volume:a").endpoints, IsEmpty());
  EXPECT_TRUE(log.Contains("Can only resolve direct: and rdma: targets, but not volume:a"));
  for (const std::string target : {"direct:storage", "direct::4000"}) {
    EXPECT_THAT(Resolve(&resolver, target).endpoints, IsEmpty());
  }
  EXPECT_TRUE(log.Contains("Can only resolve host:port, but not storage: "));
  EXPECT_THAT(resolver.MaybeReorderTargets({"b", "a"}), ElementsAre("b", "a"));
}

TEST(TargetResolverDeathTest, ProgrammingErrorsAreFatal) {
  EXPECT_DEATH(TargetResolver({}, true, {}), "Empty registry address configuration");
  EXPECT_DEATH(
      {
        TargetResolver resolver({"reg:7861"}, true, {});
        resolver.ResolveTarget("", [](const std::string&, ResolveTargetResult,
                                      const std::vector<ServiceEndpoint>&) {});
      },
      "target.empty");
  EXPECT_DEATH(
      {
        TargetResolver resolver({"reg:7861"}, true, {});
        resolver.Shutdown();
      },
      "positive_cache_refresh_timer_ != nullptr");
  EXPECT_DEATH(DirectOnlyTargetResolver().GetRegistryAddresses(),
               "Can only resolve direct targets, but not registry:");
}

}  // namespace
}  // namespace velmora

// Two queue pairs on the loopback fake verbs: set-up and states, sending
// and acknowledgements, receiving and routing, failures through the fake's
// seams, and what a queue pair does with a peer that breaks the protocol.
#include "rdma/queue_pair.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/crc.h"
#include "net/global_buffer_pool.h"
#include "net/record_marker.h"
#include "pbrpc/RPC.pb.h"
#include "rdma/ibverbs_wrapper.h"
#include "rdma/memory_keys.h"
#include "rdma/mock_ibverbs.h"
#include "rdma/rdma_support.h"
#include "rdma/verbs_contexts.h"
#include "tests/support/fake_verbs.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/queue_pair_doubles.h"
#include "tests/support/queue_pair_loopback.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/scripted_verbs_devices.h"
#include "threads/mutex.h"
#include "time/clock.h"

namespace velmora::rdma {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::Delivery;
using testing_support::Record;
using testing_support::RecordingServer;
using testing_support::RecordingTransport;
using testing_support::RoutedRequest;
using testing_support::SameBytes;
using testing_support::Text;

// Called from the initializer of pool_, so the RDMA support is installed before the global buffer
// pool is built and before the fixture's constructor asks that pool for its verbs contexts.
int QueuePairTestPool() {
  InstallRdmaSupport();
  return ScopedGlobalBufferPool::kSimulatedRdmaAllocator;
}

// What a send callback reported. The count lets a test tell a callback that ran twice from one
// that ran once, and the generation starts at -1 because real generations start at 0, so an
// unreported one stands out.
struct SendOutcome {
  int calls = 0;
  rpc::TransportInterface::TransportError error = rpc::TransportInterface::NO_ERROR;
  std::string text;
  int64_t generation = -1;
};

// Both ends share one completion queue, and the tests poll it on their own thread through Pump. A
// test can therefore look at the state between a send and the handling of its completions, and
// nothing is received or acknowledged until it pumps.
class QueuePairTest : public ::testing::Test {
 protected:
  QueuePairTest() {
    context_ = ScopedGlobalBufferPool::GetVerbsContexts()->GetContext(
        ContextId(VerbsContexts::kTestContextId));
    cq_ = IbVerbs::Get()->ibv_create_cq(context_->context(), 16384, nullptr, nullptr, 0);
    limiter_ = std::make_unique<testing_support::TestRequestLimiter>(context_, 64);
  }

  // Tears down in dependency order. Held completions are released first, since a drain waits for
  // them, and a reset still draining is pumped to its end. Close(true) is used because a test may
  // have closed the queue pair already, which Close(false) treats as fatal. The second Pump lets
  // the closes finish their drains. Only then go the queue pairs, the limiter whose shared receive
  // queue the server uses, and the CQ, which verbs refuses to destroy while a queue pair still
  // refers to it.
  ~QueuePairTest() override {
    for (const std::shared_ptr<QueuePair>& qp : {client_, server_}) {
      if (qp == nullptr) continue;
      fake_verbs::ReleaseCompletions(qp->GetQpNum());
      if (qp->state() == QueuePair::State::DRAIN_FOR_RESET) Pump();
      qp->Close(true);
    }
    Pump();
    for (const std::shared_ptr<QueuePair>& qp : {client_, server_}) {
      if (qp != nullptr) {
        EXPECT_TRUE(qp->IsFullyClosed()) << qp->ToString();
      }
    }
    client_.reset();
    server_.reset();
    limiter_.reset();
    EXPECT_EQ(IbVerbs::Get()->ibv_destroy_cq(cq_), 0);
  }

  // Creates both ends without connecting them. The fifo choice reaches the client alone, the end
  // that receives responses. The client gets the fixed PSN 0x123 (291 in texts) so tests can
  // compare it, while the server keeps the one it chose itself. A failed ASSERT here returns from
  // this helper and not from the test that called it.
  void CreatePair(bool fifo = false, rpc::QosSettings qos = {}) {
    client_ = QueuePair::CreateForClient(context_, cq_, "server-host:7", fifo, qos);
    ASSERT_NE(client_, nullptr);
    client_->SetTransport(&transport_);
    client_->SetPsn(0x123);
    server_ = QueuePair::CreateForServer(&server_handler_, context_, cq_, limiter_->srq(),
                                         "local-name", false, qos, limiter_.get());
    ASSERT_NE(server_, nullptr);
  }

  // Both ends must exist before either connects, because each needs the other's queue pair number
  // and PSN. The 0 is the generation the attempt belongs to, which is right for new queue pairs; a
  // later one would be superseded after a reset.
  void ConnectPair(bool fifo = false) {
    CreatePair(fifo);
    ASSERT_EQ(client_->Connect(server_->GetAddress(), 0), QueuePair::ConnectResult::SUCCESS);
    ASSERT_EQ(server_->Connect(client_->GetAddress(), 0), QueuePair::ConnectResult::SUCCESS);
  }

  // Returns null for a number that belongs to neither end, such as that of a RawPeer on the same
  // CQ. Those completions are then collected in unclaimed_, where a test can look up their status.
  QueuePair* ByNumber(uint32_t qp_num) {
    for (const std::shared_ptr<QueuePair>& qp : {client_, server_}) {
      if (qp != nullptr && qp->GetQpNum() == qp_num) return qp.get();
    }
    return nullptr;
  }

  // The completion handler's part: every completion to its queue pair,
  // until the CQ stays empty.
  void Pump() {
    testing_support::PumpCompletions(
        cq_, [this](uint32_t qp_num) { return ByNumber(qp_num); }, &unclaimed_);
  }

  // A callback that records one send's outcome.
  rpc::TransportInterface::SendCallback Recorder(SendOutcome* outcome) {
    // The callback keeps the pointer, so the outcome must stay at its address until the send has
    // finished. Tests with many sends therefore size their vector up front and do not let it grow.
    return [outcome](const std::vector<uint32_t>&, rpc::TransportInterface::TransportError error,
                     const std::string& text, int64_t generation) {
      ++outcome->calls;
      outcome->error = error;
      outcome->text = text;
      outcome->generation = generation;
    };
  }

  // Declared first, so it is built before the other members and destroyed after them: the context,
  // the CQ and the queue pairs depend on the verbs contexts that come with this pool.
  ScopedGlobalBufferPool pool_{QueuePairTestPool()};
  VerbsContext* context_ = nullptr;
  ibv_cq* cq_ = nullptr;
  std::unique_ptr<testing_support::TestRequestLimiter> limiter_;
  RecordingTransport transport_;
  RecordingServer server_handler_;
  std::shared_ptr<QueuePair> client_;
  std::shared_ptr<QueuePair> server_;
  // Completions of queue pairs other than client_ and server_. They pile up over successive pumps,
  // so a test that reuses work request ids has to clear the list in between.
  std::vector<ibv_wc> unclaimed_;
};

// ---------------------------------------------------------------------------
// The verb queue on its own: admissions and releases from several threads
// never lose an entry, run one twice, or pass the limit, also when posts
// fail and their slots are released again in the loop.

TEST(VerbQueueTest, ConcurrentPostsAndReleasesKeepTheLimitAndLoseNothing) {
  // Four threads post 3000 entries each, 12000 in all, through a queue of only 3 slots, so that
  // admission and release race constantly. Each entry has its own number, which makes a lost or
  // repeated one visible in runs.
  constexpr int kThreads = 4;
  constexpr int kEntriesPerThread = 3000;
  constexpr int32_t kLimit = 3;
  VerbQueue<int> queue(kLimit);
  Mutex mutex;
  std::vector<int> holding;  // entries that hold a slot
  std::vector<int> runs(kThreads * kEntriesPerThread, 0);
  std::atomic<int32_t> most_held{0};
  // Stands in for posting a verb. True means the entry keeps its slot until a later Release, false
  // gives the slot back at once. Every tenth entry fails, 1200 of the 12000, so the queue has to
  // go on to waiting entries without a completion to prompt it.
  const auto run = [&](int& entry, bool) {
    MutexLock lock(&mutex);
    ++runs[entry];
    if (entry % 10 == 0) return false;  // a failed post: its slot goes back
    holding.push_back(entry);
    const auto held = static_cast<int32_t>(holding.size());
    if (held > most_held.load()) most_held.store(held);
    return true;
  };
  // Plays the completion of one held entry and returns false when none is held. The entry leaves
  // holding before its slot is released: in the other order another thread could fill the freed
  // slot first, and holding would show 4 entries although the queue had kept its limit of 3. The
  // lock ends before Release because Release can call run, which takes the same mutex.
  const auto complete_one = [&] {
    {
      MutexLock lock(&mutex);
      if (holding.empty()) return false;
      holding.pop_back();
    }
    queue.Release(run);
    return true;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEntriesPerThread; ++i) {
        queue.Post(t * kEntriesPerThread + i, run);
        // Completing after every second post makes at most 6000 completions for the 10800 entries
        // that keep a slot, so a backlog builds up and is still there when the threads end.
        if (i % 2 == 1) complete_one();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Each release may admit waiting entries, which run on this thread and add to holding again. The
  // loop therefore ends when nothing is held and nothing more was admitted, not after a fixed
  // number of rounds.
  while (complete_one()) {
  }
  EXPECT_EQ(queue.in_flight(), 0);
  EXPECT_LE(queue.backlogged(), 0);
  EXPECT_LE(most_held.load(), kLimit);
  // An entry that was dropped shows 0 runs here and one admitted twice shows 2. ASSERT stops at
  // the first, so a broken queue does not print thousands of failures.
  for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i], 1) << "entry " << i;
}

// ---------------------------------------------------------------------------
// Set-up and states

TEST_F(QueuePairTest, ConnectGivesTheFakeTheRouteAndTimingAttributes) {
  // Connects only the client, to a server address that the test has edited, and then reads back
  // what reached the fake. The server itself never connects here; it supplies a valid queue pair
  // number.
  struct Case {
    const char* name;
    std::string gid;
    bool global;
  };
  // A GID is 16 bytes, 8 of subnet prefix and 8 of interface id. The first case fills both halves
  // and expects a global route; the second has zeros in the interface id and expects a route by
  // LID alone.
  const std::string with_interface_id = "ABCDEFGHIJKLMNOP";
  const Case cases[] = {
      {"interface id", with_interface_id, true},
      {"zero interface id", std::string("ABCDEFGH") + std::string(8, '\0'), false},
  };
  testing_support::ScopedTunable hop("rdma.hop_limit", "511");  // low 8 bits
  testing_support::ScopedTunable retries("rdma.no_answer_retries", "5");
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    CreatePair(false, {.ib_traffic_class = 33, .ib_service_level = 4, .roce_dscp = 9});
    pbrpc::QueuePairAddress peer = server_->GetAddress();
    peer.set_gid(test.gid);
    peer.set_lid(77);
    peer.set_psn(0x456);
    ASSERT_EQ(client_->Connect(peer, 0), QueuePair::ConnectResult::SUCCESS);
    ibv_qp_attr attr{};
    ibv_qp_init_attr init{};
    // The mask names only the state, yet the checks below read many other fields, so they rely on
    // the fake's query filling in both structures completely.
    ASSERT_EQ(IbVerbs::Get()->ibv_query_qp(client_->qp_for_test(), &attr, IBV_QP_STATE, &init), 0);
    EXPECT_EQ(attr.qp_state, IBV_QPS_RTS);
    EXPECT_EQ(attr.path_mtu, IBV_MTU_4096);
    EXPECT_EQ(attr.dest_qp_num, server_->GetQpNum());
    // The two directions have separate sequence numbers: receiving starts at the PSN from the
    // peer's address, 0x456, and sending (sq_psn below) at the client's own, 0x123.
    EXPECT_EQ(attr.rq_psn, 0x456u);
    EXPECT_EQ(attr.max_dest_rd_atomic, 16);
    EXPECT_EQ(attr.min_rnr_timer, 15);
    EXPECT_EQ(attr.ah_attr.dlid, 77);
    EXPECT_EQ(attr.ah_attr.port_num, VerbsContext::TEST_PORT);
    EXPECT_EQ(attr.ah_attr.sl, 4);  // not Ethernet: the service level
    EXPECT_EQ(attr.ah_attr.is_global, test.global ? 1 : 0);
    if (test.global) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(attr.ah_attr.grh.dgid.raw), 16), test.gid);
      EXPECT_EQ(attr.ah_attr.grh.sgid_index, VerbsContext::TEST_GID_INDEX);
      // The tunable is 511, or 0x1FF, and the field has 8 bits, so 0xFF remains.
      EXPECT_EQ(attr.ah_attr.grh.hop_limit, 0xFF);
      EXPECT_EQ(attr.ah_attr.grh.flow_label, static_cast<uint32_t>(client_->flow_label()));
      EXPECT_EQ(attr.ah_attr.grh.traffic_class, 33);  // InfiniBand: the class as given
    } else {
      EXPECT_EQ(attr.ah_attr.grh.hop_limit, 0);
    }
    EXPECT_EQ(attr.timeout, 12);
    EXPECT_EQ(attr.retry_cnt, 5);
    EXPECT_EQ(attr.rnr_retry, 7);
    EXPECT_EQ(attr.sq_psn, 0x123u);
    EXPECT_EQ(attr.max_rd_atomic, 16);
    // The send queue carries both kinds of work request: 500 sends and 16 RDMA reads, the two
    // limits that ToString shows, make 516.
    EXPECT_EQ(init.cap.max_send_wr, 516u);  // sends and reads both fit
    EXPECT_EQ(init.cap.max_send_sge, 30u);
    EXPECT_EQ(init.cap.max_inline_data, 128u);
    EXPECT_EQ(init.qp_type, IBV_QPT_RC);
    client_->Close(false);
    server_->Close(false);
    Pump();
    // transport_ serves both rounds and its count is not reset. The pointer difference is the
    // index of the case, so 1 close is expected after the first round and 2 after the second.
    EXPECT_EQ(transport_.closes(), 1 + (&test - cases));
    client_.reset();
    server_.reset();
  }
}

// LIDs have 16 bits in verbs, queue pair numbers and PSNs 24. Each case puts one field just past
// its range, 0x10000 or 0x1000000, and leaves the others valid, so the failure can only come from
// that field.
TEST_F(QueuePairTest, APeerAddressTheVerbsFieldsCannotHoldFailsTheConnect) {
  struct Case {
    const char* name;
    uint32_t lid;
    uint32_t qpn_offset;  // 0: the server's own
    uint32_t psn;
  };
  for (const Case& c : {Case{"lid", 0x10000, 0, 1}, Case{"qpn", 1, 0x1000000, 1},
                        Case{"psn", 1, 0, 0x1000000}}) {
    SCOPED_TRACE(c.name);
    CreatePair(false);
    pbrpc::QueuePairAddress peer = server_->GetAddress();
    peer.set_lid(c.lid);
    // The offset is added to the server's real number. With 0 the number stays valid; with
    // 0x1000000 it needs a 25th bit, whatever number the server was given.
    peer.set_qpn(peer.qpn() + c.qpn_offset);
    peer.set_psn(c.psn);
    ScopedLogCapture log;
    EXPECT_EQ(client_->Connect(peer, 0), QueuePair::ConnectResult::FAILED);
    EXPECT_TRUE(log.Contains("Could not connect queue pair: the peer's address does not fit"));
    // A failed Connect does not close the queue pair, so it still has to be closed here before it
    // is dropped.
    client_->Close(false);
    server_->Close(false);
    Pump();
    client_.reset();
    server_.reset();
  }
}

// The link layer decides the service level and the traffic class: on
// Ethernet (RoCE) the service level is 0 and the traffic class carries the
// DSCP in its upper six bits; on InfiniBand both are the target's.  The
// contexts are opened on scripted devices, so the link layer is the one the
// port query reports, and a request then travels over the connected pair.
TEST(QueuePairLinkLayerTest, ServiceLevelAndTrafficClassFollowTheLinkLayer) {
  // Does without the fixture because it needs a buffer pool built on its own scripted devices. The
  // expected traffic class on RoCE is the DSCP shifted past the two low bits, 9 << 2 = 36, and on
  // InfiniBand the configured 33. Both cases use the same QoS settings, so only the link layer can
  // make the difference.
  struct Case {
    const char* name;
    testing_support::ScriptedPort port;
    uint8_t link_layer;
    uint8_t service_level;
    uint8_t traffic_class;
  };
  const Case cases[] = {
      {"RoCE", testing_support::EthernetPort({testing_support::GidOf("::ffff:10.0.0.5")}, {"RoCE v2"}),
       IBV_LINK_LAYER_ETHERNET, 0, 9 << 2},
      {"InfiniBand", testing_support::InfinibandPort({testing_support::GidOf("fe80::a")}),
       IBV_LINK_LAYER_INFINIBAND, 4, 33},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    testing_support::ScopedScriptedDevices devices({{.name = "mlx5_0", .ports = {test.port}}});
    VerbsDeviceMaker maker(testing_support::ScriptedMachine(devices));
    // The maker has to be in place before the pool below is built, since the pool opens its
    // devices through it. The earlier maker comes back after the pool's scope has ended and before
    // this local maker is destroyed.
    RdmaDeviceMaker* const previous = ScopedGlobalBufferPool::SetRdmaDeviceMaker(&maker);
    {
      ScopedGlobalBufferPool pool(RdmaConfig(true, "", RdmaConfig::PORT_UNSPECIFIED, -1, FlowLabelConfig()));
      ASSERT_NE(VerbsContexts::Get(), nullptr);
      VerbsContext* context = VerbsContexts::Get()->GetContext(ContextId(0));
      EXPECT_EQ(context->link_layer(), test.link_layer);
      ibv_cq* cq = IbVerbs::Get()->ibv_create_cq(context->context(), 1024, nullptr, nullptr, 0);
      auto limiter = std::make_unique<testing_support::TestRequestLimiter>(context, 8);
      const rpc::QosSettings qos{.ib_traffic_class = 33,
                                 .ib_service_level = 4,
                                 .roce_dscp = 9};
      RecordingTransport transport;
      RecordingServer handler;
      std::shared_ptr<QueuePair> client = QueuePair::CreateForClient(context, cq, "server-host:7", false, qos);
      std::shared_ptr<QueuePair> server = QueuePair::CreateForServer(&handler, context, cq, limiter->srq(),
                                                                     "local-name", false, qos, limiter.get());
      ASSERT_NE(client, nullptr);
      ASSERT_NE(server, nullptr);
      client->SetTransport(&transport);
      ASSERT_EQ(client->Connect(server->GetAddress(), 0), QueuePair::ConnectResult::SUCCESS);
      ASSERT_EQ(server->Connect(client->GetAddress(), 0), QueuePair::ConnectResult::SUCCESS);
      for (const std::shared_ptr<QueuePair>& qp : {client, server}) {
        ibv_qp_attr attr{};
        ibv_qp_init_attr init{};
        ASSERT_EQ(IbVerbs::Get()->ibv_query_qp(qp->qp_for_test(), &attr, IBV_QP_STATE, &init), 0);
        EXPECT_EQ(attr.ah_attr.sl, test.service_level);
        EXPECT_EQ(attr.ah_attr.is_global, 1);  // both GIDs carry an interface id
        EXPECT_EQ(attr.ah_attr.grh.traffic_class, test.traffic_class);
      }
      // Routes completions by number, as the fixture's ByNumber does, and yields null for a number
      // of neither end.
      const auto find = [&](uint32_t qp_num) {
        return qp_num == client->GetQpNum() ? client.get() : qp_num == server->GetQpNum() ? server.get() : nullptr;
      };
      const Record request = Record::Make(pbrpc::RPC_REQUEST, 5, 100, {300});
      SendOutcome outcome;
      // Sends only after the attributes were checked, and the server's handler must get the same
      // bytes. This shows that the route set up for either link layer also carries traffic.
      client->SendMessage(request.Buffers(), 5, QueuePair::kNoResponseNumber,
                          [&outcome](const std::vector<uint32_t>&, rpc::TransportInterface::TransportError error,
                                     const std::string&, int64_t) {
                            ++outcome.calls;
                            outcome.error = error;
                          });
      testing_support::PumpCompletions(cq, find);
      ASSERT_EQ(handler.requests().size(), 1u);
      EXPECT_TRUE(SameBytes(handler.requests()[0].data, request.AllData()));
      EXPECT_EQ(outcome.calls, 1);
      EXPECT_EQ(outcome.error, rpc::TransportInterface::NO_ERROR);
      client->Close(false);
      server->Close(false);
      // Closing only starts the drain. The completions must be polled before the queue pairs count
      // as fully closed, and the queue pairs must be gone before the CQ can be destroyed.
      testing_support::PumpCompletions(cq, find);
      EXPECT_TRUE(client->IsFullyClosed());
      EXPECT_TRUE(server->IsFullyClosed());
      client.reset();
      server.reset();
      limiter.reset();
      EXPECT_EQ(IbVerbs::Get()->ibv_destroy_cq(cq), 0);
    }
    ScopedGlobalBufferPool::SetRdmaDeviceMaker(previous);
  }
}

// The tunable is set before the pair is created, because the capacity is fixed when the queue pair
// is made. A client still gets 32 receives, not 8, and all 32 are posted once it is connected.
TEST_F(QueuePairTest, ClientReceiveQueueHoldsItsSlotsWhateverTheTunableSays) {
  testing_support::ScopedTunable depth("rdma.rx_depth", "8");
  ConnectPair();
  ibv_qp_attr attr{};
  ibv_qp_init_attr init{};
  ASSERT_EQ(IbVerbs::Get()->ibv_query_qp(client_->qp_for_test(), &attr, IBV_QP_STATE, &init), 0);
  EXPECT_EQ(init.cap.max_recv_wr, 32u);
  EXPECT_EQ(fake_verbs::Counts(client_->GetQpNum()).posted_receives, 32u);
}

// Clearing the whole structure leaves the LID at 0. InfiniBand needs a LID to reach a port, so an
// address made from this port is unusable. The Ethernet variant below differs only in the link
// layer, where a LID of 0 is normal.
int QueryPortWithoutLid(ibv_context*, uint8_t, ibv_port_attr* port) {
  *port = ibv_port_attr{};
  port->state = IBV_PORT_ACTIVE;
  port->link_layer = IBV_LINK_LAYER_INFINIBAND;
  return 0;
}

int QueryEthernetPortWithoutLid(ibv_context*, uint8_t, ibv_port_attr* port) {
  *port = ibv_port_attr{};
  port->state = IBV_PORT_ACTIVE;
  port->link_layer = IBV_LINK_LAYER_ETHERNET;
  return 0;
}

// Like other verbs calls that return an int, it reports failure by a nonzero errno value and
// leaves the GID unwritten.
int QueryGidFails(ibv_context*, uint8_t, int, ibv_gid*) { return EINVAL; }

// Replaces one entry of the installed verbs table for the scope.
template <typename Entry>
class ScopedVerbsEntry {
 public:
  // The old entry is saved in the initializer list, before the body overwrites it. The table is
  // shared by the whole process, so other calls through that entry see the replacement as well
  // until the scope ends. Both arguments must give the same Entry type, so a function with another
  // signature does not compile.
  ScopedVerbsEntry(Entry* entry, Entry replacement) : entry_(entry), saved_(*entry) { *entry = replacement; }
  ~ScopedVerbsEntry() { *entry_ = saved_; }

 private:
  Entry* entry_;
  Entry saved_;
};

// An address that cannot be determined comes back as an empty message, which is why the failing
// cases check for a size of 0 bytes.
TEST_F(QueuePairTest, AddressesForEachKindOfPort) {
  CreatePair();
  const pbrpc::QueuePairAddress address = client_->GetAddress();
  EXPECT_EQ(address.gid(), "ABCDEFGHIJLMNOPQ");  // the fake's GID
  EXPECT_EQ(address.lid(), 1234u);
  EXPECT_EQ(address.qpn(), client_->GetQpNum());
  EXPECT_EQ(address.psn(), 0x123u);
  // The server's PSN was not set by the test, so only its range can be checked: a PSN has 24 bits.
  EXPECT_LT(server_->local_psn(), 1u << 24);
  {
    ScopedVerbsEntry port(&IbVerbs::Get()->ibv_query_port, &QueryPortWithoutLid);
    EXPECT_EQ(client_->GetAddress().ByteSizeLong(), 0u) << "InfiniBand without LID";
  }
  {
    ScopedVerbsEntry port(&IbVerbs::Get()->ibv_query_port, &QueryEthernetPortWithoutLid);
    const pbrpc::QueuePairAddress ethernet = client_->GetAddress();
    EXPECT_EQ(ethernet.gid(), "ABCDEFGHIJLMNOPQ");
    EXPECT_EQ(ethernet.lid(), 0u);
  }
  {
    ScopedVerbsEntry gid(&IbVerbs::Get()->ibv_query_gid, &QueryGidFails);
    EXPECT_EQ(client_->GetAddress().ByteSizeLong(), 0u) << "GID unreadable";
  }
  // The text prints the GID as hexadecimal byte pairs, so "AB" becomes 4142. The fake's GID has no
  // K, hence 494a is followed by 4c4d. The PSN 0x123 appears in decimal.
  EXPECT_EQ(QueuePairAddressToString(address),
            "QueuePairAddress(qp_num=" + std::to_string(client_->GetQpNum()) +
                " gid=4142:4344:4546:4748:494a:4c4d:4e4f:5051 lid=1234 psn= 291)");
  pbrpc::QueuePairAddress short_gid;
  // Three bytes are not a GID, so the text says invalid. The fields that were not set do not
  // appear at all.
  short_gid.set_gid("abc");
  EXPECT_EQ(QueuePairAddressToString(short_gid), "QueuePairAddress( gid=invalid)");
}

// ibv_create_qp reports failure by a null result and leaves the reason in errno, unlike
// ibv_modify_qp, which returns the error code itself.
ibv_qp* CreateQpFails(ibv_pd*, ibv_qp_init_attr*) {
  errno = ENOMEM;
  return nullptr;
}

int ModifyQpFails(ibv_qp*, ibv_qp_attr*, int) { return EINVAL; }

// Fails creation at both steps: when the queue pair is made, and when it exists but cannot be
// moved to its first state. The last part uses a CQ of its own, because a queue pair left behind
// would make destroying that CQ fail.
TEST_F(QueuePairTest, CreationFailuresLeaveNothingBehind) {
  {
    ScopedVerbsEntry create(&IbVerbs::Get()->ibv_create_qp, &CreateQpFails);
    EXPECT_EQ(QueuePair::CreateForClient(context_, cq_, "x", false, {}), nullptr);
  }
  {
    ScopedVerbsEntry modify(&IbVerbs::Get()->ibv_modify_qp, &ModifyQpFails);
    EXPECT_EQ(QueuePair::CreateForServer(&server_handler_, context_, cq_, limiter_->srq(), "l",
                                         false, {}, limiter_.get()),
              nullptr);
  }
  // The half-made queue pair was destroyed: its CQ can go.
  ibv_cq* cq = IbVerbs::Get()->ibv_create_cq(context_->context(), 16, nullptr, nullptr, 0);
  {
    ScopedVerbsEntry modify(&IbVerbs::Get()->ibv_modify_qp, &ModifyQpFails);
    EXPECT_EQ(QueuePair::CreateForClient(context_, cq, "x", false, {}), nullptr);
  }
  EXPECT_EQ(IbVerbs::Get()->ibv_destroy_cq(cq), 0);
}

// Walks one client through its states. Connect names the generation it was started for, and a
// reset advances it, so an attempt that began before the reset cannot connect the queue pair after
// it.
TEST_F(QueuePairTest, StateTransitions) {
  ConnectPair();
  EXPECT_EQ(client_->state(), QueuePair::State::CONNECTED);
  // A reset drains: the client's posted receives flush first.
  int64_t next = -1;
  // Reset reports the generation that will follow, 1 after 0, at once, although the queue pair
  // reaches it only when the drain has ended.
  client_->Reset(&next);
  EXPECT_EQ(next, 1);
  EXPECT_EQ(client_->state(), QueuePair::State::DRAIN_FOR_RESET);
  // The verbs queue pair is moved to the error state, which makes the posted receives complete as
  // flushed. Those completions are what the drain counts, so without the Pump below the reset
  // would not end.
  EXPECT_EQ(client_->GetQueuePairState(), IBV_QPS_ERR);
  EXPECT_EQ(client_->Connect(server_->GetAddress(), 0), QueuePair::ConnectResult::SUPERSEDED);
  EXPECT_EQ(client_->state(), QueuePair::State::DRAIN_FOR_RESET);
  Pump();
  EXPECT_EQ(client_->state(), QueuePair::State::INIT);
  EXPECT_EQ(client_->GetQueuePairState(), IBV_QPS_INIT);
  EXPECT_EQ(client_->generation().generation_id(), 1);
  EXPECT_EQ(transport_.resets(), 1);
  EXPECT_THAT(client_->ToString(), HasSubstr("generation number: 1,"));
  // An attempt of the previous generation is superseded.
  EXPECT_EQ(client_->Connect(server_->GetAddress(), 0), QueuePair::ConnectResult::SUPERSEDED);
  EXPECT_EQ(client_->state(), QueuePair::State::INIT);
  // A failed move to RTR leaves NOT_CONNECTED, which a reset leaves again
  // (at once: nothing is in flight).
  {
    ScopedVerbsEntry modify(&IbVerbs::Get()->ibv_modify_qp, &ModifyQpFails);
    // Names the current generation, 1, so the attempt is really made and fails in verbs instead of
    // being superseded.
    EXPECT_EQ(client_->Connect(server_->GetAddress(), 1), QueuePair::ConnectResult::FAILED);
  }
  EXPECT_EQ(client_->state(), QueuePair::State::NOT_CONNECTED);
  // No Pump follows: the failed attempt left no work requests outstanding, so the queue pair is
  // back in INIT when Reset returns.
  client_->Reset(&next);
  EXPECT_EQ(next, 2);
  EXPECT_EQ(client_->state(), QueuePair::State::INIT);
  EXPECT_EQ(transport_.resets(), 2);
  // Close during a reset's drain: no second drain, it ends closed.
  ASSERT_EQ(client_->Connect(server_->GetAddress(), 2), QueuePair::ConnectResult::SUCCESS);
  client_->Reset(&next);
  // The close takes over the drain the reset began. The transport hears of one close and of no
  // third reset, which is why the reset count stays at 2 below.
  client_->Close(false);
  EXPECT_EQ(client_->state(), QueuePair::State::DRAIN_FOR_CLOSE);
  Pump();
  EXPECT_EQ(client_->state(), QueuePair::State::CLOSED);
  EXPECT_EQ(transport_.resets(), 2);
  EXPECT_EQ(transport_.closes(), 1);
  // After the close: Connect fails, Reset is discarded, Close(true) is quiet.
  EXPECT_EQ(client_->Connect(server_->GetAddress(), 3), QueuePair::ConnectResult::FAILED);
  // 99 is a value no reset here would give. Finding it unchanged shows that a reset of a closed
  // queue pair does not write its result.
  next = 99;
  client_->Reset(&next);
  EXPECT_EQ(next, 99);
  client_->Close(true);
  EXPECT_TRUE(client_->IsFullyClosed());
}

// The starting label is not fixed, so the test takes the first one as given and checks the cycle
// from there. If the first is 6, the next are 5 + (1 + 1) % 3 = 7, then 5, then 6 again.
TEST_F(QueuePairTest, FlowLabelListIsHandedOutInTurn) {
  const FlowLabelConfig labels{.mode = FlowLabelMode::List, .labels = {5, 6, 7}};
  // The context gets a pointer to the labels, which are declared before it and so outlive it. It
  // is separate from the fixture's context, which has no label list, and is shut down only after
  // its own CQ is gone.
  VerbsContext context(ContextId(9), "flow labels", &labels);
  context.InitializeForTest();
  ibv_cq* cq = IbVerbs::Get()->ibv_create_cq(context.context(), 64, nullptr, nullptr, 0);
  std::vector<std::shared_ptr<QueuePair>> queue_pairs;
  for (int i = 0; i < 4; ++i) {
    queue_pairs.push_back(QueuePair::CreateForClient(&context, cq, "x", false, {}));
    ASSERT_NE(queue_pairs.back(), nullptr);
  }
  const int32_t first = queue_pairs[0]->flow_label();
  ASSERT_TRUE(first >= 5 && first <= 7) << first;
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(queue_pairs[i]->flow_label(), 5 + (first - 5 + i) % 3) << i;
  }
  for (const std::shared_ptr<QueuePair>& queue_pair : queue_pairs) queue_pair->Close(false);
  queue_pairs.clear();
  EXPECT_EQ(IbVerbs::Get()->ibv_destroy_cq(cq), 0);
  context.Shutdown();
}

// Pins the numeric values of the states together with their names, so reordering the enum shows up
// here. A value past the last state, 6, must give "unknown".
TEST_F(QueuePairTest, StateNames) {
  const std::map<int, std::string> names = {{0, "INIT"},   {1, "DRAIN_FOR_RESET"}, {2, "DRAIN_FOR_CLOSE"},
                                            {3, "CLOSED"}, {4, "CONNECTED"},       {5, "NOT_CONNECTED"},
                                            {6, "unknown"}};
  for (const auto& [value, name] : names) {
    EXPECT_EQ(QueuePair::StateToString(static_cast<QueuePair::State>(value)), name);
  }
}

using QueuePairDeathTest = QueuePairTest;

// The second Close comes before any Pump, so the queue pair is still draining: it counts as
// already closed from the first call on. EXPECT_DEATH runs the call in a child process, so in this
// one the queue pair is intact and the Pump can finish its drain.
TEST_F(QueuePairDeathTest, CallerErrorsAreFatal) {
  ConnectPair();
  client_->Close(false);
  EXPECT_DEATH(client_->Close(false), "Close\\(\\) called on already closed queue pair");
  Pump();
}

// Compares the client's text as a whole; a change of wording or order has to be made here too. The
// server's PSN is its own choice and is read back from it, while the client's is the fixed 291.
TEST_F(QueuePairTest, TextOfAConnectedClient) {
  ConnectPair();
  const std::string qp = std::to_string(client_->GetQpNum());
  const std::string peer = std::to_string(server_->GetQpNum());
  EXPECT_EQ(client_->ToString(),
            "qp=" + qp + " type=client state=RTS server-host:7 (QueuePairAddress(qp_num=" + peer +
                " gid=4142:4344:4546:4748:494a:4c4d:4e4f:5051 lid=1234 psn= " +
                std::to_string(server_->local_psn()) + ") qp=" + peer +
                " psn=" + std::to_string(server_->local_psn()) +
                ") <- (QueuePairAddress(qp_num=" + qp +
                " gid=4142:4344:4546:4748:494a:4c4d:4e4f:5051 lid=1234 psn= 291) psn=291), "
                "qos_settings=QosSettings(ib_traffic_class: 0, ib_service_level: 0, roce_dscp: 0), "
                "flow_label=0, current generation: " +
                client_->generation().ToString() +
                ", latest packet id: 1, send verb queue (in flight: 0/500, queued: 0), "
                "rdma read queue (in flight: 0/16, queued: 0), last message sent: 0 secs ago");
  // The two spaces before the parenthesis enclose an empty name: at this place the client's text
  // has its target, and the server's has nothing.
  EXPECT_THAT(server_->ToString(), HasSubstr(" type=server state=RTS  ("));
  EXPECT_THAT(server_->ToString(), HasSubstr(" (test limiter), last message sent: "));
}

// ---------------------------------------------------------------------------
// Sending, acknowledgements and receiving

TEST_F(QueuePairTest, DirectOnlyRequestArrivesByteEqual) {
  // Both data buffers, 300 and 200 bytes, are small enough to travel in the packet itself, so no
  // RDMA read and no acknowledgement message is involved.
  ConnectPair();
  // The counters belong to the process and other tests add to them, so the test compares
  // differences and not totals.
  const int64_t bytes_tx = CounterValue("/rpc_client/rdma/bytes_tx");
  const int64_t bytes_rx = CounterValue("/rpc_server/rdma/bytes_rx");
  const Record request = Record::Make(pbrpc::RPC_REQUEST, 5, 100, {300, 200});
  SendOutcome outcome;
  client_->SendMessage(request.Buffers(), 5, QueuePair::kNoResponseNumber, Recorder(&outcome));
  Pump();
  ASSERT_EQ(server_handler_.requests().size(), 1u);
  const RoutedRequest got = server_handler_.requests()[0];
  EXPECT_TRUE(SameBytes(got.header, request.header));
  EXPECT_TRUE(SameBytes(got.message, request.message));
  EXPECT_TRUE(SameBytes(got.data, request.AllData()));
  EXPECT_EQ(got.request_size, 500 + 1000);
  EXPECT_TRUE(got.has_shard_id);
  EXPECT_EQ(got.shard_id, 9);
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.error, rpc::TransportInterface::NO_ERROR);
  // The packet: its 19-byte header, then marker, sections and data.
  const int64_t size = 19 + 12 + static_cast<int64_t>(request.header.size() + request.message.size()) + 500;
  EXPECT_EQ(CounterValue("/rpc_client/rdma/bytes_tx") - bytes_tx, size);
  EXPECT_EQ(CounterValue("/rpc_server/rdma/bytes_rx") - bytes_rx, size);
  // The counter holds the next packet id to hand out. It starts at 1, so one message leaves it at
  // 2.
  EXPECT_EQ(client_->latest_packet_id(), 2u);
}

// The response number given to SendMessage travels in the packet and comes out at the transport.
// One response has neither message nor data and the other has 64 KiB, which goes by RDMA, so both
// paths have to carry the number.
TEST_F(QueuePairTest, ResponsesReachTheTransportWithTheirNumbers) {
  ConnectPair();
  const Record empty = Record::Make(pbrpc::RPC_RESPONSE_SUCCESS, 8, 0, {});
  const Record full = Record::Make(pbrpc::RPC_RESPONSE_SUCCESS, 9, 50, {64 * 1024});
  SendOutcome first;
  SendOutcome second;
  server_->SendMessage(empty.Buffers(), 8, 3, Recorder(&first));
  server_->SendMessage(full.Buffers(), 9, 4, Recorder(&second));
  Pump();
  const std::vector<Delivery> got = transport_.deliveries();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].text, "");
  EXPECT_TRUE(SameBytes(got[0].header, empty.header));
  EXPECT_TRUE(SameBytes(got[0].message, ""));
  EXPECT_TRUE(SameBytes(got[0].data, ""));
  EXPECT_EQ(got[0].response_number, 3);
  EXPECT_TRUE(SameBytes(got[1].header, full.header));
  EXPECT_TRUE(SameBytes(got[1].message, full.message));
  EXPECT_TRUE(SameBytes(got[1].data, full.AllData()));
  EXPECT_EQ(got[1].response_number, 4);
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(server_->messages_waiting_for_ack(), 0);
}

TEST_F(QueuePairTest, MessageWithRdmaPartsCompletesOnlyAfterItsAck) {
  ConnectPair();
  const int64_t remote_read = CounterValue("/rpc_server/rdma/bytes_remote_read");
  const Record request = Record::Make(pbrpc::RPC_REQUEST, 6, 100, {64 * 1024, 5000});
  SendOutcome outcome;
  // Set when the server routes the request. The -1 tells "not routed" from the expected 0, which
  // means routed while the sender's callback had not yet run.
  int calls_when_routed = -1;
  server_handler_.OnRequest([&] { calls_when_routed = outcome.calls; });
  client_->SendMessage(request.Buffers(), 6, QueuePair::kNoResponseNumber, Recorder(&outcome));
  // The message counts as waiting for its ACK as soon as it has been sent, before any completion
  // is polled.
  EXPECT_EQ(client_->messages_waiting_for_ack(), 1);
  Pump();
  ASSERT_EQ(server_handler_.requests().size(), 1u);
  EXPECT_TRUE(SameBytes(server_handler_.requests()[0].data, request.AllData()));
  EXPECT_EQ(calls_when_routed, 0) << "the send completed before the peer had read the parts";
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.error, rpc::TransportInterface::NO_ERROR);
  EXPECT_EQ(client_->messages_waiting_for_ack(), 0);
  // The two buffers, 65536 + 5000 = 70536 bytes, must have been read over RDMA; the comparison
  // allows for more.
  EXPECT_GE(CounterValue("/rpc_server/rdma/bytes_remote_read") - remote_read, 64 * 1024 + 5000);
  EXPECT_EQ(server_->reads_in_flight(), 0);
}

// There are 16 ACK ids. Holding the server's completions keeps it from reading the parts and so
// from acknowledging, which leaves 16 messages with an id and the 17th without one. Once ACKs
// arrive, a freed id goes to the 17th, and all must complete once.
TEST_F(QueuePairTest, SeventeenthMessageWithRdmaPartsWaitsForAnAckId) {
  ConnectPair();
  fake_verbs::HoldCompletions(server_->GetQpNum());
  std::vector<SendOutcome> outcomes(17);
  const Record request = Record::Make(pbrpc::RPC_REQUEST, 1, 10, {20000});
  for (SendOutcome& outcome : outcomes) {
    client_->SendMessage(request.Buffers(), 1, QueuePair::kNoResponseNumber, Recorder(&outcome));
  }
  Pump();
  EXPECT_EQ(client_->messages_waiting_for_ack(), 16);
  EXPECT_EQ(client_->messages_waiting_for_ack_id(), 1);
  EXPECT_EQ(fake_verbs::Counts(client_->GetQpNum()).pending_sends, 0u) << "its SEND was posted";
  fake_verbs::ReleaseCompletions(server_->GetQpNum());
  Pump();
  fake_verbs::ReleaseCompletions(server_->GetQpNum());
  Pump();
  EXPECT_EQ(server_handler_.requests().size(), 17u);
  for (const SendOutcome& outcome : outcomes) {
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.error, rpc::TransportInterface::NO_ERROR);
  }
  EXPECT_EQ(client_->messages_waiting_for_ack(), 0);
}

// 500 sends fit in flight, so of 503 messages 3 are queued. The three must follow once slots come
// free, and nobody may be dropped.
TEST_F(QueuePairTest, FullSendQueueBacklogsMessagesAndDropsKeepAlives) {
  ConnectPair();
  // The client has 32 receives: the server's SENDs beyond them wait, and
  // their slots stay taken until the completions are polled.
  const Record response = Record::Make(pbrpc::RPC_RESPONSE_SUCCESS, 1, 0, {});
  std::vector<SendOutcome> outcomes(503);
  for (SendOutcome& outcome : outcomes) server_->SendMessage(response.Buffers(), 1, 0, Recorder(&outcome));
  EXPECT_EQ(server_->sends_in_flight(), 500);
  EXPECT_EQ(server_->sends_backlogged(), 3);
  // Three seconds ahead is past the one second of idleness after which a keep-alive is due, so the
  // full send queue alone can be the reason that none is sent.
  const int64_t far_future = GetClock()->SteadyCoarseNowNs() + 3'000'000'000;
  server_->SendKeepAliveIfIdle(far_future);
  EXPECT_EQ(server_->sends_in_flight(), 500);
  EXPECT_EQ(server_->sends_backlogged(), 3) << "a keep-alive never waits";
  Pump();
  EXPECT_EQ(transport_.deliveries().size(), 503u);
  EXPECT_EQ(server_->sends_in_flight(), 0);
  for (const SendOutcome& outcome : outcomes) EXPECT_EQ(outcome.calls, 1);
}

// The fake clock is installed before the pair connects, so the time of the last message is taken
// from it: 1000 ms, or 1'000'000'000 ns. At 2'000'000'000 exactly one second has passed, which is
// not enough, and one nanosecond later it is.
TEST_F(QueuePairTest, KeepAlivesGoFromIdleServersOnly) {
  InstallFakeClock();
  auto* clock = static_cast<FakeClock*>(GetClock());
  clock->SetNowMs(1000);
  ConnectPair();
  const int64_t received = CounterValue("/rpc_client/rdma/keep_alive_received");
  server_->SendKeepAliveIfIdle(2'000'000'000);  // exactly one second: not yet
  client_->SendKeepAliveIfIdle(60'000'000'000);  // clients never send them
  Pump();
  EXPECT_EQ(transport_.deliveries().size(), 0u);
  server_->SendKeepAliveIfIdle(2'000'000'001);
  Pump();
  ASSERT_EQ(transport_.deliveries().size(), 1u);
  const Delivery keep_alive = transport_.deliveries()[0];
  EXPECT_EQ(keep_alive.error, rpc::TransportInterface::NO_ERROR);
  EXPECT_TRUE(SameBytes(keep_alive.header, ""));
  // A keep-alive belongs to no call: it reaches the transport with an empty header and the
  // response number -1, and is told from an error by NO_ERROR.
  EXPECT_EQ(keep_alive.response_number, -1);
  EXPECT_EQ(CounterValue("/rpc_client/rdma/keep_alive_received") - received, 1);
  EXPECT_TRUE(server_handler_.requests().empty());
  // Not connected: nothing goes out and the slot is given back.
  auto idle = QueuePair::CreateForServer(&server_handler_, context_, cq_, limiter_->srq(), "l",
                                         false, {}, limiter_.get());
  idle->SendKeepAliveIfIdle(60'000'000'000);
  EXPECT_EQ(idle->sends_in_flight(), 0);
  idle->Close(false);
  FakeClock::Shutdown();
}

// The limit is inclusive: a response of exactly that many bytes goes inline, one byte more does
// not, and 0 turns inlining off. The pair is connected once before the loop, so the tunable must
// take effect on each send and not only at creation.
TEST_F(QueuePairTest, InlineSendsFollowTheTunable) {
  // The direct bytes of a response without message: 19 + 12 + header.
  const Record response = Record::Make(pbrpc::RPC_RESPONSE_SUCCESS, 1, 0, {});
  const auto size = static_cast<uint32_t>(19 + 12 + response.header.size());
  struct Case {
    uint32_t limit;
    bool inline_send;
  };
  const Case cases[] = {{size, true}, {size - 1, false}, {0, false}, {size + 1, true}};
  ConnectPair();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.limit);
    testing_support::ScopedTunable limit("rdma.max_inline_data", std::to_string(test.limit));
    const int64_t before = CounterValue("/rpc_server/rdma/inline_messages");
    SendOutcome outcome;
    server_->SendMessage(response.Buffers(), 1, 0, Recorder(&outcome));
    Pump();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(CounterValue("/rpc_server/rdma/inline_messages") - before, test.inline_send ? 1 : 0);
  }
  EXPECT_EQ(transport_.deliveries().size(), 4u);
}

TEST_F(QueuePairTest, PacketIdsWrapPastZero) {
  ConnectPair();
  // Sets the next id to the largest 32-bit value. The first message takes it, the second takes 1,
  // and 2 is next.
  client_->SetLatestPacketIdForTest(0xFFFFFFFF);
  const Record request = Record::Make(pbrpc::RPC_REQUEST, 1, 10, {});
  SendOutcome a;
  SendOutcome b;
  client_->SendMessage(request.Buffers(), 1, QueuePair::kNoResponseNumber, Recorder(&a));
  client_->SendMessage(request.Buffers(), 2, QueuePair::kNoResponseNumber, Recorder(&b));
  EXPECT_EQ(client_->latest_packet_id(), 2u) << "0xFFFFFFFF, then 1: 0 is skipped";
  Pump();
  EXPECT_EQ(server_handler_.requests().size(), 2u);
}

// The same two messages are sent in both rounds. Without fifo the second overtakes the first,
// whose data must still be read, so the numbers arrive as 1, 0. With fifo the client holds the
// finished second message back until the first is complete, giving 0, 1.
TEST_F(QueuePairTest, FifoQueuePairsDeliverInPacketOrder) {
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo);
    RecordingTransport transport;
    ConnectPair(fifo);
    // Replaces the fixture's transport, so that each round counts only its own deliveries. This
    // one lives in the loop body, so the client is closed and dropped before the round ends.
    client_->SetTransport(&transport);
    // Packet 1 has RDMA parts, which are read before it is delivered;
    // packet 2 is direct and arrives complete.
    const Record first = Record::Make(pbrpc::RPC_RESPONSE_SUCCESS, 1, 10, {30000});
    const Record second = Record::Make(pbrpc::RPC_RESPONSE_SUCCESS, 2, 10, {});
    SendOutcome a;
    SendOutcome b;
    server_->SendMessage(first.Buffers(), 1, 0, Recorder(&a));
    server_->SendMessage(second.Buffers(), 2, 1, Recorder(&b));
    Pump();
    const std::vector<Delivery> got = transport.deliveries();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].response_number, fifo ? 0 : 1);
    EXPECT_EQ(got[1].response_number, fifo ? 1 : 0);
    client_->Close(false);
    server_->Close(false);
    Pump();
    client_.reset();
    server_.reset();
  }
}

// With the server's completions held, 16 messages wait for ACKs that cannot come and the 17th
// waits for an id. A reset has to fail both groups, each message once, with the generation it was
// sent in and not the new one.
TEST_F(QueuePairTest, ResetFailsEveryMessageOfTheGenerationOnce) {
  ConnectPair();
  fake_verbs::HoldCompletions(server_->GetQpNum());
  const Record request = Record::Make(pbrpc::RPC_REQUEST, 1, 10, {20000});
  std::vector<SendOutcome> outcomes(17);
  for (SendOutcome& outcome : outcomes) {
    client_->SendMessage(request.Buffers(), 1, QueuePair::kNoResponseNumber, Recorder(&outcome));
  }
  Pump();
  int64_t next = 0;
  client_->Reset(&next);
  Pump();
  ASSERT_EQ(client_->state(), QueuePair::State::INIT);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(outcomes[i].calls, 1);
    EXPECT_EQ(outcomes[i].error, rpc::TransportInterface::CONNECTION_FAILED);
    EXPECT_EQ(outcomes[i].text, "Request was waiting for ACK when QueuePair Generation ended");
    EXPECT_EQ(outcomes[i].generation, 0);
  }
  // The last message never got an ACK id, so it is canceled from another queue and has its own
  // text.
  EXPECT_EQ(outcomes[16].calls, 1);
  EXPECT_EQ(outcomes[16].text, "Canceled while in queue for ACK ID limit");
  EXPECT_EQ(client_->messages_waiting_for_ack(), 0);
  // Packet ids are counted per generation and start again at 1.
  EXPECT_EQ(client_->latest_packet_id(), 1u);
  // Not connected: a message fails at once, in the new generation.
  SendOutcome late;
  client_->SendMessage(Record::Make(pbrpc::RPC_REQUEST, 1, 10, {}).Buffers(), 1,
                       QueuePair::kNoResponseNumber, Recorder(&late));
  // No Pump before this check: the post is refused at once, so the callback runs inside
  // SendMessage, and the slot it had taken is returned.
  EXPECT_EQ(late.calls, 1);
  EXPECT_EQ(late.text, "Could not post send");
  EXPECT_EQ(late.generation, 1);
  EXPECT_EQ(client_->sends_in_flight(), 0);
}

// ---------------------------------------------------------------------------
// Failures through the fake's seams

TEST_F(QueuePairTest, ErrorStateMidTrafficFlushesDrainsAndRecovers) {
  ConnectPair();
  const int64_t flushed = CounterValue("/rpc_client/rdma/flushed_errors");
  fake_verbs::LoseCompletionEvents(cq_, 4);  // the loop polls anyway
  fake_verbs::MoveToError(client_->GetQpNum());
  SendOutcome outcome;
  client_->SendMessage(Record::Make(pbrpc::RPC_REQUEST, 1, 10, {}).Buffers(), 1,
                       QueuePair::kNoResponseNumber, Recorder(&outcome));
  Pump();
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_THAT(outcome.text, StartsWith("Received IBV_WC_WR_FLUSH_ERR for wr "));
  // The 32 posted receives and the one send all flush, which makes at least 33.
  EXPECT_GE(CounterValue("/rpc_client/rdma/flushed_errors") - flushed, 33);
  EXPECT_TRUE(transport_.errors().empty()) << "flushes are only counted";
  int64_t next = 0;
  client_->Reset(&next);
  Pump();
  ASSERT_EQ(client_->state(), QueuePair::State::INIT);
  // Only the client is reset. It keeps its queue pair number, so the server, which stayed
  // connected to that number, receives the new request. That it holds one request afterwards shows
  // that the flushed one was not delivered.
  ASSERT_EQ(client_->Connect(server_->GetAddress(), next), QueuePair::ConnectResult::SUCCESS);
  const Record request = Record::Make(pbrpc::RPC_REQUEST, 2, 10, {70000});
  SendOutcome again;
  client_->SendMessage(request.Buffers(), 2, QueuePair::kNoResponseNumber, Recorder(&again));
  Pump();
  ASSERT_EQ(server_handler_.requests().size(), 1u);
  EXPECT_TRUE(SameBytes(server_handler_.requests()[0].data, request.AllData()));
  EXPECT_EQ(again.error, rpc::TransportInterface::NO_ERROR);
  EXPECT_EQ(again.generation, 1);
}

// One failed send has two effects: its own callback gets the error, and the transport gets the
// same text as a connection error. The receives that flush afterwards add no second one.
TEST_F(QueuePairTest, FailedCompletionsBecomeConnectionErrors) {
  ConnectPair();
  const int64_t unknown = CounterValue("/rpc_client/rdma/closed_connection_unknown_error");
  // A protection error is not among the statuses with a counter of their own here, so it is
  // counted as an unknown error.
  fake_verbs::FailNextWorkRequest(client_->GetQpNum(), fake_verbs::WorkQueue::kSend,
                                  IBV_WC_LOC_PROT_ERR);
  SendOutcome outcome;
  client_->SendMessage(Record::Make(pbrpc::RPC_REQUEST, 1, 10, {}).Buffers(), 1,
                       QueuePair::kNoResponseNumber, Recorder(&outcome));
  Pump();
  EXPECT_THAT(outcome.text, StartsWith("Received IBV_WC_LOC_PROT_ERR for wr WorkRequestID(type: "
                                       "Send Message without RDMA"));
  EXPECT_THAT(outcome.text, HasSubstr(" qp=" + std::to_string(client_->GetQpNum())));
  const std::vector<Delivery> errors = transport_.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].error, rpc::TransportInterface::CONNECTION_FAILED);
  EXPECT_EQ(errors[0].text, outcome.text);
  EXPECT_EQ(CounterValue("/rpc_client/rdma/closed_connection_unknown_error") - unknown, 1);
}

// The fake lets the send to a killed queue pair run out of retries. That status has its own
// counter, apart from the unknown errors, and again the transport hears of it once.
TEST_F(QueuePairTest, DeadPeerExceedsTheRetries) {
  ConnectPair();
  const int64_t retries = CounterValue("/rpc_client/rdma/closed_connection_transport_retry_counter_errors");
  fake_verbs::KillQueuePairs({server_->GetQpNum()});
  SendOutcome outcome;
  client_->SendMessage(Record::Make(pbrpc::RPC_REQUEST, 1, 10, {}).Buffers(), 1,
                       QueuePair::kNoResponseNumber, Recorder(&outcome));
  Pump();
  const std::vector<Delivery> errors = transport_.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0].text, StartsWith("Received IBV_WC_RETRY_EXC_ERR"));
  EXPECT_EQ(CounterValue("/rpc_client/rdma/closed_connection_transport_retry_counter_errors") - retries, 1);
}

// ---------------------------------------------------------------------------
// Peers that break the protocol

// A raw queue pair of the fake as the peer: it sends whatever a test wants.
class RawPeer {
 public:
  // Shares the test's CQ for both directions, so its completions come out of the same Pump. As its
  // number belongs to neither client_ nor server_, they end up in unclaimed_.
  RawPeer(VerbsContext* context, ibv_cq* cq) {
    ibv_qp_init_attr attr{};
    attr.send_cq = cq;
    attr.recv_cq = cq;
    attr.cap = testing_support::FakeQueuePairCap();
    attr.qp_type = IBV_QPT_RC;
    qp_ = IbVerbs::Get()->ibv_create_qp(context->pd(), &attr);
    CHECK(qp_ != nullptr);
  }
  ~RawPeer() {
    // Moving to RESET drops work requests that are still outstanding before the queue pair is
    // destroyed. The buffers are members, so they are freed after this body, when the queue pair
    // no longer refers to them.
    testing_support::MoveFakeQueuePair(qp_, IBV_QPS_RESET);
    CHECK(IbVerbs::Get()->ibv_destroy_qp(qp_) == 0);
  }

  // Brings the raw side up to sending first, then connects the tested queue pair to it. The GID
  // and LID are those the fake reports for its port. The current generation is passed because
  // another one would be superseded.
  void ConnectTo(QueuePair* queue_pair) {
    ASSERT_EQ(testing_support::MoveFakeQueuePairToInit(qp_), 0);
    ASSERT_EQ(testing_support::MoveFakeQueuePairToRtr(qp_, queue_pair->GetQpNum()), 0);
    ASSERT_EQ(testing_support::MoveFakeQueuePairToRts(qp_), 0);
    pbrpc::QueuePairAddress address;
    address.set_gid("ABCDEFGHIJLMNOPQ");
    address.set_lid(1234);
    address.set_qpn(qp_->qp_num);
    address.set_psn(11);
    ASSERT_EQ(queue_pair->Connect(address, queue_pair->generation().generation_id()),
              QueuePair::ConnectResult::SUCCESS);
  }

  // One SEND of `bytes`, with immediate data when `immediate` is set.
  void Send(const std::string& bytes, std::optional<uint32_t> immediate) {
    // For an empty message a one-byte buffer is made all the same, since a view of nothing may not
    // be allocated, but it is not listed below, so the SEND carries zero bytes.
    BufferView view = Record::Pooled(bytes.empty() ? std::string(1, '\0') : bytes);
    // Posting does not wait for the transfer, so the bytes must stay in place after this call
    // returns; they are kept until the peer goes.
    held_.push_back(view);
    testing_support::FakeSend send;
    send.wr_id = 1;
    send.opcode = immediate ? IBV_WR_SEND_WITH_IMM : IBV_WR_SEND;
    send.imm_data = immediate.value_or(0);
    if (!bytes.empty()) {
      send.entries = {{.addr = reinterpret_cast<uint64_t>(view.get()),
                       .length = static_cast<uint32_t>(bytes.size()),
                       .lkey = LocalKey(view.buffer(), ContextId(VerbsContexts::kTestContextId))}};
    }
    ASSERT_EQ(testing_support::FakeVerbsSide::PostSend(qp_, send), 0);
  }

  // One receive of a whole packet; its bytes stay readable through
  // received().
  void PostReceive() {
    // Meant for one receive at a time: a second call would replace the view that received() shows.
    receive_ = GetBufferPool()->AllocateView(kVerbsPacketSize);
    ASSERT_EQ(testing_support::FakeVerbsSide::PostReceive(qp_, 7, receive_.get(), receive_.size()), 0);
  }
  const BufferView& received() const { return receive_; }

  // An RDMA READ of the peer's memory into `target`.
  void Read(uint64_t wr_id, uint64_t remote_address, BufferView& target, uint32_t length) {
    // Only posts the read. The target is filled, or the failure reported under wr_id, when the
    // completions are pumped, so the target must live until then.
    testing_support::FakeSend read;
    read.wr_id = wr_id;
    read.opcode = IBV_WR_RDMA_READ;
    read.remote_addr = remote_address;
    read.entries = {{.addr = reinterpret_cast<uint64_t>(target.get()), .length = length,
                     .lkey = kFakeLocalKey}};
    ASSERT_EQ(testing_support::FakeVerbsSide::PostSend(qp_, read), 0);
  }

  uint32_t qp_num() const { return qp_->qp_num; }

 private:
  BufferView receive_;
  ibv_qp* qp_ = nullptr;
  std::vector<BufferView> held_;
};

// The lowest byte comes first: 4096, or 0x1000, in 4 bytes gives 00 10 00 00. Values wider than
// the given size lose their upper bytes.
std::string LittleEndian(uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

// A packet: header fields, descriptors, then the direct bytes.
std::string Packet(uint16_t parts, uint32_t packet_id, uint32_t response_number, uint64_t total,
                   const std::vector<MessageFormatRdmaEntry>& entries, const std::string& direct) {
  // The fixed part is 1 + 2 + 4 + 4 + 8 = 19 bytes and each descriptor adds 8 + 4 + 4 = 16, so
  // with one part the direct bytes begin at offset 35. Nothing is checked for consistency, which
  // lets a test build contradictory packets.
  std::string bytes = std::string(1, '\x10') + LittleEndian(parts, 2) + LittleEndian(packet_id, 4) +
                      LittleEndian(response_number, 4) + LittleEndian(total, 8);
  for (const MessageFormatRdmaEntry& entry : entries) {
    bytes += LittleEndian(entry.address, 8) + LittleEndian(entry.length, 4) + LittleEndian(entry.rkey, 4);
  }
  return bytes + direct;
}

// Marker, header section and message section of a record.
std::string Direct(const Record& record, int64_t data_len_claimed = -1) {
  // The marker can claim another data length than the record has; a negative value means the true
  // one. A claim is right for data that goes by RDMA, as with 4096, and wrong on purpose with 7.
  // The record's data is not appended, so only records without direct data give a complete packet.
  std::string marker(12, '\0');
  const int64_t data = data_len_claimed >= 0 ? data_len_claimed : static_cast<int64_t>(record.AllData().size());
  rpc::RecordMarker(static_cast<uint32_t>(record.header.size()),
                    static_cast<uint32_t>(record.message.size()), static_cast<uint32_t>(data))
      .Serialize(marker.data());
  return marker + record.header + record.message;
}

uint32_t Immediate(AckID id) { return id.ToImmediateData(); }

// Sends one faulty message per case to a new queue pair. At a client an expected text means one
// connection error, and an empty text means the message is ignored. A server has no transport to
// tell, so for it the sign is the verbs error state.
TEST_F(QueuePairTest, PeerFaultsEndTheConnectionAndNothingElse) {
  const Record response = Record::Make(pbrpc::RPC_RESPONSE_SUCCESS, 1, 10, {});
  const Record request = Record::Make(pbrpc::RPC_REQUEST, 1, 10, {});
  // The last argument leaves out the request header, so the record parses as an RPC header but
  // does not say what is requested.
  const Record bare_request = Record::Make(pbrpc::RPC_REQUEST, 1, 10, {}, false);
  // The descriptor below holds the raw address of these bytes, and the string is static so that
  // the address stays valid for the RDMA read.
  static const std::string kPeerData(4096, 'p');
  const MessageFormatRdmaEntry part{.address = reinterpret_cast<uint64_t>(kPeerData.data()),
                                    .length = 4096, .rkey = kFakeRemoteKey};
  struct Case {
    const char* name;
    bool at_server;
    std::string bytes;
    std::optional<uint32_t> immediate;
    const char* text;  // in the client's connection error; empty: no error
  };
  const Case cases[] = {
      {"ACK that carries bytes", false, "xyz", Immediate(AckID::FromValue(3)), "ACK packet with 3 bytes"},
      {"ACK id outside the range", false, "", Immediate(AckID::FromValue(17)), "outside the range"},
      {"ACK of a free id", false, "", Immediate(AckID::FromValue(4)), ""},
      {"packet too short", false, "abcde", std::nullopt, "Packet too short qp="},
      {"direct-only with immediate data", false, Packet(0, 1, 0, 0, {}, Direct(response)),
       Immediate(AckID::CreateForMessage(2)), "not acknowledged by ACK"},
      {"RDMA parts without immediate data", false, Packet(1, 1, 0, 4096, {part}, Direct(response, 4096)),
       std::nullopt, "need to be acknowledged"},
      {"RDMA parts under an ACK id out of range", false,
       Packet(1, 1, 0, 4096, {part}, Direct(response, 4096)),
       Immediate(AckID::CreateForMessage(99)), "outside the range of ACK ids"},
      {"RDMA part of length 0", false,
       Packet(1, 1, 0, 0, {{.address = part.address, .length = 0, .rkey = part.rkey}}, Direct(response)),
       Immediate(AckID::CreateForMessage(2)), "length 0"},
      {"byte count not matching the marker", false, Packet(0, 1, 0, 0, {}, Direct(response, 7)),
       std::nullopt, "Received bytes "},
      {"request at a client", false, Packet(0, 1, 0xFFFFFFFF, 0, {}, Direct(request)), std::nullopt,
       "Received request as client"},
      {"unparsable header", false, Packet(0, 1, 0, 0, {}, Direct(Record{"\x01\x02", "", {}})),
       std::nullopt, "Could not parse RPC header"},
      {"keep-alive at a server", true, "", 0u, ""},
      {"response at a server", true, Packet(0, 1, 0, 0, {}, Direct(response)), std::nullopt, ""},
      {"request without request header", true, Packet(0, 1, 0xFFFFFFFF, 0, {}, Direct(bare_request)),
       std::nullopt, ""},
      {"request with a response number", true, Packet(0, 1, 5, 0, {}, Direct(request)), std::nullopt, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    RecordingTransport transport;
    RecordingServer server;
    // Besides this pointer, the queue pair is also stored in client_ or server_, because Pump
    // finds the owner of a completion there.
    std::shared_ptr<QueuePair> qp;
    if (test.at_server) {
      qp = QueuePair::CreateForServer(&server, context_, cq_, limiter_->srq(), "l", false, {},
                                      limiter_.get());
    } else {
      qp = QueuePair::CreateForClient(context_, cq_, "r", false, {});
      qp->SetTransport(&transport);
    }
    (test.at_server ? server_ : client_) = qp;
    {
      RawPeer peer(context_, cq_);
      peer.ConnectTo(qp.get());
      peer.Send(test.bytes, test.immediate);
      Pump();
      if (test.at_server) {
        EXPECT_TRUE(server.requests().empty());
        EXPECT_EQ(qp->GetQueuePairState(), IBV_QPS_ERR) << "the server ends the connection";
      } else {
        const std::vector<Delivery> errors = transport.errors();
        if (*test.text == '\0') {
          EXPECT_TRUE(transport.deliveries().empty());
        } else {
          ASSERT_EQ(errors.size(), 1u);
          EXPECT_THAT(errors[0].text, HasSubstr(test.text));
          // The recorded deliveries include the connection error itself, so a count of 1 means
          // that no message came with it.
          EXPECT_EQ(transport.deliveries().size(), 1u) << "nothing delivered";
        }
      }
      // A refused packet must not leave an RDMA read slot taken, or the drain of the close below
      // could not end.
      EXPECT_EQ(qp->reads_in_flight(), 0);
      qp->Close(false);
      Pump();
      EXPECT_TRUE(qp->IsFullyClosed());
    }
    client_.reset();
    server_.reset();
  }
}

// Both messages are sent before the first Pump, so the second arrives while the data of the first
// is still being read. Accepting it would leave two messages under one ACK id, and a single ACK
// could not tell them apart.
TEST_F(QueuePairTest, SecondMessageUnderAnAckIdBeingReadIsRefused) {
  client_ = QueuePair::CreateForClient(context_, cq_, "r", false, {});
  client_->SetTransport(&transport_);
  RawPeer peer(context_, cq_);
  peer.ConnectTo(client_.get());
  const Record response = Record::Make(pbrpc::RPC_RESPONSE_SUCCESS, 1, 10, {});
  static const std::string kPeerData(4096, 'p');
  const MessageFormatRdmaEntry part{.address = reinterpret_cast<uint64_t>(kPeerData.data()),
                                    .length = 4096, .rkey = kFakeRemoteKey};
  const std::string packet = Packet(1, 1, 0, 4096, {part}, Direct(response, 4096));
  peer.Send(packet, Immediate(AckID::CreateForMessage(5)));
  peer.Send(packet, Immediate(AckID::CreateForMessage(5)));
  Pump();
  const std::vector<Delivery> errors = transport_.errors();
  ASSERT_GE(errors.size(), 1u);
  EXPECT_THAT(errors[0].text, HasSubstr("which a message being read already uses"));
  client_->Close(false);
  Pump();
  EXPECT_TRUE(client_->IsFullyClosed());
  client_.reset();
}

// The peer may read a message's RDMA parts while the message waits for its
// ACK, and nothing else: not a byte beyond a part, and not the part once
// the ACK has arrived.
TEST_F(QueuePairTest, RemoteReadIsGrantedPerMessageUntilItsAck) {
  // Each half gets a connection of its own, because a refused access ends a reliable connection:
  // after it nothing more could be read. In the second round the refused read therefore comes
  // last.
  for (const bool past_the_end : {true, false}) {
    SCOPED_TRACE(past_the_end ? "past the end" : "after the ACK");
    unclaimed_.clear();
    client_ = QueuePair::CreateForClient(context_, cq_, "r", false, {});
    client_->SetTransport(&transport_);
    {
      RawPeer peer(context_, cq_);
      peer.ConnectTo(client_.get());
      // Posted before the client sends, so that the packet has a buffer to land in and its
      // descriptor can be read there.
      peer.PostReceive();
      const Record request = Record::Make(pbrpc::RPC_REQUEST, 1, 10, {20000});
      SendOutcome outcome;
      client_->SendMessage(request.Buffers(), 1, QueuePair::kNoResponseNumber, Recorder(&outcome));
      Pump();
      // The descriptor of the one RDMA part, as the peer received it.
      const MessageFormat& header = *PacketHeader(peer.received().get());
      ASSERT_EQ(header.num_rdma_parts, 1);
      const MessageFormatRdmaEntry part = header.HeaderEntry(0);
      // One byte larger than the part, so the read past the end fits on the local side and can
      // fail only at the remote one.
      BufferView target = GetBufferPool()->AllocateView(part.length + 1);
      // Looks for the completion among those that belong to neither fixture queue pair. If there
      // is none it returns a status that no check here expects, so a lost completion fails the
      // test.
      const auto status_of = [&](uint64_t wr_id) {
        for (const ibv_wc& completion : unclaimed_) {
          if (completion.wr_id == wr_id) return completion.status;
        }
        return IBV_WC_GENERAL_ERR;
      };
      if (past_the_end) {
        // The part is the 20000-byte data buffer, so this asks for 20001 bytes. One byte too many
        // must refuse the read as a whole.
        peer.Read(21, part.address, target, part.length + 1);
        Pump();
        EXPECT_EQ(status_of(21), IBV_WC_REM_ACCESS_ERR);
      } else {
        peer.Read(22, part.address, target, part.length);
        Pump();
        ASSERT_EQ(status_of(22), IBV_WC_SUCCESS);
        // The data buffer went by RDMA, the rest in the SEND.
        EXPECT_TRUE(SameBytes(std::string(target.get(), part.length), request.AllData()));
        const AckID ack = AckID::FromValue(1);  // the first id the registry hands out
        // An ACK is a SEND without bytes whose immediate data holds the id. It completes the
        // client's message and ends the grant, so the same read that has just succeeded is refused
        // below.
        peer.Send("", ack.ToImmediateData());
        Pump();
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.error, rpc::TransportInterface::NO_ERROR);
        peer.Read(23, part.address, target, part.length);
        Pump();
        EXPECT_EQ(status_of(23), IBV_WC_REM_ACCESS_ERR);
      }
      client_->Close(false);
      Pump();
    }
    client_.reset();
  }
}

}  // namespace
}  // namespace velmora::rdma

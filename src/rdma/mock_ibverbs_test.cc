/*
 * Tests the fake by the calls the transport would make: through the installed table, and through
 * the inline verbs that go by the context's ops. Most tests build a FakeVerbsSide, which has a
 * context, PD, channel and CQ ready, and then inject completions, so event and routing rules can
 * be checked without connecting queue pairs or posting work. The scripted-device test is the one
 * that sends real data between two contexts. The death tests at the end cover misuse that ends the
 * process. Events taken from a channel are acknowledged in each test, because a CQ that still has
 * one owing cannot be destroyed.
 */
#include "rdma/mock_ibverbs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/fake_verbs.h"
#include "tests/support/scripted_verbs_devices.h"

namespace velmora::rdma {
namespace {

using testing_support::FakeVerbsSide;
using testing_support::ScopedFakeVerbs;
using testing_support::Verbs;

// Adds one send completion of `qp` through the injection seam.
void InjectSendCompletion(ibv_context* context, ibv_qp* qp, uint64_t wr_id) {
  // The SEND opcode routes the completion to the CQ of the send side. The queue pair may still be
  // in RESET with nothing posted, as it is in the tests below.
  AddCompletionEvent(context, qp->qp_num, false, wr_id, IBV_WC_SUCCESS, IBV_WC_SEND, 0, false, 0);
}

class MockIbVerbsTest : public ::testing::Test {
 protected:
  // A member of the fixture, so it is built before the test body runs and outlives the sides
  // declared there.
  ScopedFakeVerbs fake_;
};

TEST_F(MockIbVerbsTest, TheTableLeavesDeviceEnumerationToTheCaller) {
  IbVerbs* table = Verbs();
  EXPECT_EQ(table->ibv_get_device_list, nullptr);
  EXPECT_EQ(table->ibv_free_device_list, nullptr);
  EXPECT_EQ(table->ibv_get_device_name, nullptr);
  EXPECT_EQ(table->ibv_open_device, nullptr);
  EXPECT_EQ(table->ibv_query_device, nullptr);
  // One entry the fake does fill, to show that the nulls above do not come from an empty table.
  EXPECT_NE(table->ibv_modify_qp, nullptr);
  EXPECT_STREQ(table->ibv_wc_status_str(IBV_WC_RETRY_EXC_ERR), "IBV_WC_RETRY_EXC_ERR");
}

// The notification rules of one CQ, in one sequence: an event needs an
// outstanding request and a completion after it; one event covers all the
// completions up to it; an event whose completions were all polled is gone.
TEST_F(MockIbVerbsTest, EventsFollowNotificationRequests) {
  FakeVerbsSide side;
  ibv_qp* qp = side.CreateQueuePair();
  ibv_cq* event_cq = nullptr;
  void* event_context = nullptr;

  // No request outstanding: nothing is signalled.
  InjectSendCompletion(side.context, qp, 1);
  EXPECT_FALSE(side.ChannelSignalled());
  EXPECT_EQ(Verbs()->ibv_get_cq_event(side.channel, &event_cq, &event_context), -1);
  // A request does not signal what was there before it.
  ASSERT_EQ(ibv_req_notify_cq(side.cq, 0), 0);
  // Completion 1 already lies in the CQ and nothing will announce it. This is why a user has to
  // poll once more after each request, before it waits on the channel.
  EXPECT_FALSE(side.ChannelSignalled());
  EXPECT_EQ(Verbs()->ibv_get_cq_event(side.channel, &event_cq, &event_context), -1);

  // Two completions after one request: one event, and one poll takes both
  // (with the one from before).
  InjectSendCompletion(side.context, qp, 2);
  InjectSendCompletion(side.context, qp, 3);
  EXPECT_TRUE(side.ChannelSignalled());
  ASSERT_EQ(Verbs()->ibv_get_cq_event(side.channel, &event_cq, &event_context), 0);
  EXPECT_EQ(event_cq, side.cq);
  // The CQ's context pointer comes back unchanged; the side gave its own address when it created
  // the CQ.
  EXPECT_EQ(event_context, &side);
  EXPECT_FALSE(side.ChannelSignalled());
  EXPECT_EQ(Verbs()->ibv_get_cq_event(side.channel, &event_cq, &event_context), -1);
  ibv_wc completions[8];
  ASSERT_EQ(ibv_poll_cq(side.cq, 8, completions), 3);
  EXPECT_EQ(completions[0].wr_id, 1u);
  EXPECT_EQ(completions[2].wr_id, 3u);
  EXPECT_EQ(completions[2].qp_num, qp->qp_num);
  EXPECT_EQ(ibv_poll_cq(side.cq, 8, completions), 0);
  // Acknowledgements count events, not completions: three completions were polled, but one event
  // was handed out.
  Verbs()->ibv_ack_cq_events(side.cq, 1);

  // Signalled, then polled empty before the event is taken: -1, the channel
  // quiet, and the request still outstanding for the next completion.
  ASSERT_EQ(ibv_req_notify_cq(side.cq, 0), 0);
  InjectSendCompletion(side.context, qp, 4);
  ASSERT_EQ(ibv_poll_cq(side.cq, 8, completions), 1);
  EXPECT_EQ(Verbs()->ibv_get_cq_event(side.channel, &event_cq, &event_context), -1);
  EXPECT_FALSE(side.ChannelSignalled());
  // There is no new ibv_req_notify_cq before this completion. If the stale event had used up the
  // request, the channel would stay quiet here.
  InjectSendCompletion(side.context, qp, 5);
  EXPECT_TRUE(side.ChannelSignalled());
  ASSERT_EQ(Verbs()->ibv_get_cq_event(side.channel, &event_cq, &event_context), 0);
  // One acknowledgement again: the event that ended in -1 was never handed out, so it needs none.
  Verbs()->ibv_ack_cq_events(side.cq, 1);
  EXPECT_EQ(Verbs()->ibv_destroy_cq(side.cq), EBUSY);  // its queue pair still uses it
}

// Any number of channels, CQs and SRQs per context: events name their CQ,
// completions go to the CQ of their queue pair's side.
TEST_F(MockIbVerbsTest, SeveralChannelsQueuesAndSharedQueuesPerContext) {
  FakeVerbsSide side;
  ibv_comp_channel* second_channel = Verbs()->ibv_create_comp_channel(side.context);
  ibv_cq* send_cq = Verbs()->ibv_create_cq(side.context, 16, nullptr, side.channel, 0);
  ibv_cq* recv_cq = Verbs()->ibv_create_cq(side.context, 16, nullptr, second_channel, 0);
  // The channel counts the CQs attached to it: side.cq and send_cq here, and recv_cq alone on the
  // second channel.
  EXPECT_EQ(side.channel->refcnt, 2);
  EXPECT_EQ(second_channel->refcnt, 1);
  ibv_srq* first_srq = side.CreateSharedReceiveQueue();
  ibv_srq* second_srq = side.CreateSharedReceiveQueue();
  ASSERT_NE(first_srq, second_srq);
  // The two sides of the queue pair get CQs on different channels, so a completion sent to the
  // wrong side would show up on the wrong channel.
  ibv_qp* qp = side.CreateQueuePair(testing_support::FakeQueuePairCap(), second_srq, send_cq,
                                    recv_cq);
  EXPECT_EQ(qp->srq, second_srq);

  // side.cq gets a request too, although the queue pair does not use it. Any completion that
  // strayed there would raise a second event on side.channel.
  for (ibv_cq* cq : {side.cq, send_cq, recv_cq}) ASSERT_EQ(ibv_req_notify_cq(cq, 0), 0);
  InjectSendCompletion(side.context, qp, 1);
  // The RECV opcode sends this one to recv_cq, with 10 bytes and the immediate value 77.
  AddCompletionEvent(side.context, qp->qp_num, false, 2, IBV_WC_SUCCESS, IBV_WC_RECV, 10, true,
                     77);
  ibv_cq* event_cq = nullptr;
  void* event_context = nullptr;
  ASSERT_EQ(Verbs()->ibv_get_cq_event(side.channel, &event_cq, &event_context), 0);
  EXPECT_EQ(event_cq, send_cq);
  // send_cq's single event is gone and side.cq had no completion, so the shared channel has
  // nothing more to give.
  EXPECT_EQ(Verbs()->ibv_get_cq_event(side.channel, &event_cq, &event_context), -1);
  ASSERT_EQ(Verbs()->ibv_get_cq_event(second_channel, &event_cq, &event_context), 0);
  EXPECT_EQ(event_cq, recv_cq);
  std::vector<ibv_wc> received = side.Poll(recv_cq);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].wr_id, 2u);
  // imm_data means something only with this flag set, so both are checked.
  EXPECT_EQ(received[0].wc_flags, static_cast<unsigned>(IBV_WC_WITH_IMM));
  EXPECT_EQ(received[0].imm_data, 77u);
  EXPECT_EQ(received[0].byte_len, 10u);
  EXPECT_EQ(side.Poll(send_cq).size(), 1u);
  EXPECT_TRUE(side.Poll().empty());
  // Both events must be acknowledged before the CQs are destroyed below, else the destruction ends
  // the process.
  Verbs()->ibv_ack_cq_events(send_cq, 1);
  Verbs()->ibv_ack_cq_events(recv_cq, 1);

  // Busy objects refuse to go; once free they do, and new ones can be made.
  EXPECT_EQ(Verbs()->ibv_destroy_srq(second_srq), EBUSY);
  // Teardown runs from user to used: the queue pair frees the SRQ and both CQs, and recv_cq must
  // go before the channel it is attached to.
  EXPECT_EQ(Verbs()->ibv_destroy_qp(qp), 0);
  EXPECT_EQ(Verbs()->ibv_destroy_srq(second_srq), 0);
  EXPECT_EQ(Verbs()->ibv_destroy_srq(first_srq), 0);
  EXPECT_EQ(Verbs()->ibv_destroy_cq(recv_cq), 0);
  EXPECT_EQ(Verbs()->ibv_destroy_comp_channel(second_channel), 0);
  EXPECT_EQ(Verbs()->ibv_destroy_cq(send_cq), 0);
  EXPECT_EQ(side.channel->refcnt, 1);
  EXPECT_NE(side.CreateSharedReceiveQueue(), nullptr);
}

TEST_F(MockIbVerbsTest, QueuePairNumbersCountUpAndAreNotReused) {
  FakeVerbsSide side;
  ibv_qp* first = side.CreateQueuePair();
  ibv_qp* second = side.CreateQueuePair();
  EXPECT_EQ(second->qp_num, first->qp_num + 1);
  EXPECT_EQ(first->state, IBV_QPS_RESET);
  // Read before the destruction, after which `second` must not be touched.
  const uint32_t last = second->qp_num;
  ASSERT_EQ(Verbs()->ibv_destroy_qp(second), 0);
  // The freed number is skipped, so a late completion cannot be taken for one of a newer queue
  // pair.
  EXPECT_EQ(side.CreateQueuePair()->qp_num, last + 1);
}

TEST_F(MockIbVerbsTest, RegistrationsPortsAndGids) {
  FakeVerbsSide side;
  std::vector<uint8_t> memory(4096, 1);
  ibv_mr* mr = side.Register(memory.data(), memory.size());
  EXPECT_EQ(mr->context, side.context);
  EXPECT_EQ(mr->addr, memory.data());
  EXPECT_EQ(mr->length, memory.size());
  EXPECT_EQ(mr->handle, 123u);
  EXPECT_EQ(mr->lkey, 789u);
  EXPECT_EQ(mr->rkey, 456u);
  // The live registration keeps the PD busy; once it is deregistered the same call succeeds.
  EXPECT_EQ(Verbs()->ibv_dealloc_pd(side.pd), EBUSY);
  EXPECT_EQ(Verbs()->ibv_dereg_mr(mr), 0);
  EXPECT_EQ(Verbs()->ibv_dealloc_pd(side.pd), 0);

  // Any port answers as an active InfiniBand port.
  for (uint8_t port : {1, 2, 200}) {
    ibv_port_attr attr;
    // Filling the structure with ones shows whether the query clears it. max_mtu, which the fake
    // never sets by name, must read 0 afterwards.
    std::memset(&attr, 0xff, sizeof(attr));
    // The parentheses around the entry keep the ibv_query_port macro of verbs.h from expanding in
    // its place.
    ASSERT_EQ((Verbs()->ibv_query_port)(side.context, port, &attr), 0);
    EXPECT_EQ(attr.state, IBV_PORT_ACTIVE);
    EXPECT_EQ(attr.gid_tbl_len, 3);
    EXPECT_EQ(attr.lid, 1234);
    EXPECT_EQ(attr.link_layer, IBV_LINK_LAYER_INFINIBAND);
    EXPECT_EQ(attr.max_mtu, 0);
  }
  ibv_gid gid;
  ASSERT_EQ(Verbs()->ibv_query_gid(side.context, kFakeTestPort, kFakeTestGidIndex, &gid), 0);
  // raw is 16 bytes without a terminator, so the length is given explicitly.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(gid.raw), sizeof(gid.raw)),
            "ABCDEFGHIJLMNOPQ");
}

TEST_F(MockIbVerbsTest, InjectedCompletionsOfUnknownQueuePairs) {
  FakeVerbsSide side;
  // With the check on, a number that no queue pair has throws instead of ending the process, and
  // the next injection works as usual.
  EXPECT_THROW(AddCompletionEvent(side.context, 999999, false, 1, IBV_WC_SUCCESS, IBV_WC_SEND, 0,
                                  false, 0),
               std::out_of_range);
  // Without the check they reach the context's only CQ.
  AddCompletionEvent(side.context, 999999, true, 7, IBV_WC_GENERAL_ERR, IBV_WC_RECV, 0, false, 0);
  std::vector<ibv_wc> completions = side.Poll();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].qp_num, 999999u);
  EXPECT_EQ(completions[0].status, IBV_WC_GENERAL_ERR);
  // Injected without an immediate value, so no flag is set.
  EXPECT_EQ(completions[0].wc_flags, 0u);
}

// Scripted devices enumerate and answer queries from their script, and an
// opened one is a fake context that carries traffic.
TEST(ScriptedVerbsDevicesTest, OpenedDevicesAreFakeContexts) {
  // The first device has an active port with lid 9 and two GIDs, and a second port that is down
  // with link layer 2, which is Ethernet. The other device has one port with default values.
  testing_support::ScopedScriptedDevices devices(
      {{.name = "mlx5_0",
        .ports = {{.lid = 9, .gids = {Gid(), Gid()}}, {.active = false, .link_layer = 2}}},
       {.name = "mlx5_1", .ports = {{}}}});
  int count = 0;
  ibv_device** list = Verbs()->ibv_get_device_list(&count);
  ASSERT_EQ(count, 2);
  // The list ends with a null pointer, as that of the real library does.
  EXPECT_EQ(list[2], nullptr);
  EXPECT_STREQ(Verbs()->ibv_get_device_name(list[1]), "mlx5_1");
  ibv_context* first = Verbs()->ibv_open_device(list[0]);
  ibv_context* second = Verbs()->ibv_open_device(list[1]);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->device, list[0]);
  ibv_device_attr device_attr{};
  ASSERT_EQ(Verbs()->ibv_query_device(first, &device_attr), 0);
  EXPECT_EQ(device_attr.phys_port_cnt, 2);
  ibv_port_attr port_attr{};
  // Ports are numbered from 1, so port 2 is the second entry of the script, and port 3 below does
  // not exist.
  ASSERT_EQ((Verbs()->ibv_query_port)(first, 2, &port_attr), 0);
  EXPECT_EQ(port_attr.state, IBV_PORT_DOWN);
  EXPECT_EQ(port_attr.link_layer, IBV_LINK_LAYER_ETHERNET);
  ASSERT_EQ((Verbs()->ibv_query_port)(first, 1, &port_attr), 0);
  EXPECT_EQ(port_attr.lid, 9);
  EXPECT_EQ(port_attr.gid_tbl_len, 2);
  EXPECT_NE((Verbs()->ibv_query_port)(first, 3, &port_attr), 0);
  ibv_gid queried;
  EXPECT_EQ(Verbs()->ibv_query_gid(first, 1, 1, &queried), 0);
  // The port has two GIDs, at indexes 0 and 1, so 2 is the first index that fails.
  EXPECT_NE(Verbs()->ibv_query_gid(first, 1, 2, &queried), 0);

  // Two devices, a queue pair on each, one SEND between them.
  struct Side {
    ibv_pd* pd;
    ibv_cq* cq;
    ibv_qp* qp;
  };
  // One CQ serves both directions and has no completion channel, since this test looks at the data
  // and waits for no event.
  auto make_side = [](ibv_context* context) {
    Side side{Verbs()->ibv_alloc_pd(context), Verbs()->ibv_create_cq(context, 16, nullptr, nullptr, 0),
              nullptr};
    ibv_qp_init_attr attr{};
    attr.send_cq = attr.recv_cq = side.cq;
    attr.cap = testing_support::FakeQueuePairCap();
    attr.qp_type = IBV_QPT_RC;
    side.qp = Verbs()->ibv_create_qp(side.pd, &attr);
    return side;
  };
  Side a = make_side(first);
  Side b = make_side(second);
  testing_support::ConnectFakeQueuePairs(a.qp, b.qp);
  // sizeof counts the terminator, so 22 bytes travel and `received` ends up as a proper string
  // within its 32 bytes. The receive buffer is registered for local writes, because the SEND is
  // written into it; the send buffer is only read and needs no access flag.
  char message[] = "over scripted devices";
  char received[32] = {};
  (Verbs()->ibv_reg_mr)(a.pd, message, sizeof(message), 0);
  (Verbs()->ibv_reg_mr)(b.pd, received, sizeof(received), IBV_ACCESS_LOCAL_WRITE);
  // Posted before the SEND, which would otherwise wait for a receive.
  ASSERT_EQ(FakeVerbsSide::PostReceive(b.qp, 1, received, sizeof(received)), 0);
  ASSERT_EQ(FakeVerbsSide::PostSend(a.qp, {.wr_id = 2,
                                           .entries = {testing_support::Entry(message, sizeof(message))}}),
            0);
  // Compared straight after the post, with no poll between: the fake has moved the data by the
  // time posting returns.
  EXPECT_STREQ(received, message);
  EXPECT_EQ(devices.open_contexts(), 2);
  // The PDs, CQs, queue pairs and registrations were not destroyed one by one; closing a fake
  // context frees whatever it still owns.
  EXPECT_EQ(Verbs()->ibv_close_device(first), 0);
  EXPECT_EQ(Verbs()->ibv_close_device(second), 0);
  EXPECT_EQ(devices.open_contexts(), 0);
  Verbs()->ibv_free_device_list(list);
}

using MockIbVerbsDeathTest = MockIbVerbsTest;

// GoogleTest runs suites whose names end in DeathTest before the others. Each EXPECT_DEATH
// statement runs in a child process, so the fake in this process stays as it was and one side can
// serve all the cases.
TEST_F(MockIbVerbsDeathTest, MisuseIsFatal) {
  FakeVerbsSide side;
  ibv_qp* qp = side.CreateQueuePair();
  ibv_gid gid;
  EXPECT_DEATH(Verbs()->ibv_query_gid(side.context, 2, kFakeTestGidIndex, &gid),
               "Assertion has failed port_num == kFakeTestPort");
  EXPECT_DEATH(Verbs()->ibv_query_gid(side.context, kFakeTestPort, 0, &gid),
               "Assertion has failed index == kFakeTestGidIndex");
  EXPECT_DEATH(ibv_req_notify_cq(side.cq, 1), "solicited_only is not implemented");
  // No event was taken yet, so acknowledging two brings the count to 0 - 2 = -2, the number in the
  // message.
  EXPECT_DEATH(Verbs()->ibv_ack_cq_events(side.cq, 2),
               "More events acknowledged that the user got: -2");
  EXPECT_DEATH(Verbs()->ibv_destroy_comp_channel(side.channel),
               "Fake completion channel destroyed while reference count is non-zero");
  ibv_cq foreign{};
  // ibv_poll_cq finds its implementation through the CQ's context, so without this the call would
  // not reach the fake's own check.
  foreign.context = side.context;
  EXPECT_DEATH(ibv_poll_cq(&foreign, 1, nullptr), "not a completion queue of this fake context");

  ASSERT_EQ(ibv_req_notify_cq(side.cq, 0), 0);
  InjectSendCompletion(side.context, qp, 1);
  ibv_cq* event_cq = nullptr;
  void* event_context = nullptr;
  ASSERT_EQ(Verbs()->ibv_get_cq_event(side.channel, &event_cq, &event_context), 0);
  // With the queue pair gone, the unacknowledged event is what stands in the way of destroying the
  // CQ.
  ASSERT_EQ(Verbs()->ibv_destroy_qp(qp), 0);
  EXPECT_DEATH(Verbs()->ibv_destroy_cq(side.cq),
               "Not all events were acknowledged at ibv_destroy_cq. Real ibverbs may hang");
  // The failed destruction took place in the child process. Here the event is still owed, and this
  // lets the CQ be destroyed afterwards.
  Verbs()->ibv_ack_cq_events(side.cq, 1);
}

TEST_F(MockIbVerbsDeathTest, AnOverrunCompletionQueueIsFatal) {
  // The CQ has room for 2 completions. Nothing polls it, so the two injections fill it and the
  // third finds no room.
  FakeVerbsSide side(2);
  ibv_qp* qp = side.CreateQueuePair();
  InjectSendCompletion(side.context, qp, 1);
  InjectSendCompletion(side.context, qp, 2);
  EXPECT_DEATH(InjectSendCompletion(side.context, qp, 3),
               "Fake completion queue overrun: 2 completions not polled");
}

}  // namespace
}  // namespace velmora::rdma

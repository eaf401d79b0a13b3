// The fake verbs as a fabric: queue-pair states, SENDs, RDMA READs and
// WRITEs between two loopback queue pairs, their errors, and the fault
// seams the transport's tests use.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "rdma/mock_ibverbs.h"
#include "tests/support/fake_verbs.h"

namespace velmora::rdma {
namespace {

using testing_support::ConnectFakeQueuePairs;
using testing_support::Entry;
using testing_support::FakeQueuePairState;
using testing_support::FakeSend;
using testing_support::FakeVerbsSide;
using testing_support::MoveFakeQueuePair;
using testing_support::MoveFakeQueuePairToInit;
using testing_support::MoveFakeQueuePairToRtr;
using testing_support::MoveFakeQueuePairToRts;
using testing_support::ScopedFakeVerbs;
using testing_support::Verbs;

// Size of the fixture's two buffers and the default for TrafficBytes. The furthest a test posts
// into one is byte 164 (offset 100 plus 64 bytes), so a smaller size would put that entry outside
// the buffer and its registration.
constexpr size_t kTrafficBufferSize = 256;

// Keeps zero bytes, so a caller can compare untouched memory or a terminator as well as text. The
// length must not exceed the vector's size, since the end iterator is formed without a check.
std::string TrafficText(const std::vector<uint8_t>& bytes, size_t length) {
  return std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

// The text goes to the front and the rest stays zero, which lets tests tell written bytes from
// unwritten ones. The text must not be longer than the size, because the copy has no bound of its
// own.
std::vector<uint8_t> TrafficBytes(const std::string& text, size_t size = kTrafficBufferSize) {
  std::vector<uint8_t> bytes(size, 0);
  std::memcpy(bytes.data(), text.data(), text.size());
  return bytes;
}

// A client and a server side, one connected queue pair each, and a
// registered buffer on each side.
class FakeVerbsTrafficTest : public ::testing::Test {
 protected:
  // Both queue pairs are left in RESET. A test that wants traffic connects them itself, and one
  // that needs other access rights than the default registers its own memory. The whole of both
  // buffers is registered, so any offset inside them is valid in an entry.
  void SetUp() override {
    a_ = client_.CreateQueuePair();
    b_ = server_.CreateQueuePair();
    client_.Register(client_buffer_.data(), client_buffer_.size());
    server_.Register(server_buffer_.data(), server_buffer_.size());
  }

  // Declared before the two sides, so it is constructed ahead of them and destroyed after them.
  // Keep that order when adding members.
  ScopedFakeVerbs fake_;
  FakeVerbsSide client_;
  FakeVerbsSide server_;
  ibv_qp* a_ = nullptr;
  ibv_qp* b_ = nullptr;
  std::vector<uint8_t> client_buffer_ = TrafficBytes("client bytes");
  std::vector<uint8_t> server_buffer_ = std::vector<uint8_t>(kTrafficBufferSize, 0);
};

// Walks a new queue pair to the starting state of a case, makes one ibv_modify_qp call with the
// mask of the case, and checks both the return value and the state that results.
TEST_F(FakeVerbsTrafficTest, TransitionsTakeExactlyTheirMasks) {
  // The full mask for each step up. The cases derive their variants from these by clearing one
  // required bit or adding one, so a refused case differs from an accepted one in a single
  // attribute.
  constexpr int kInit = IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS;
  constexpr int kRtr = IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN |
                       IBV_QP_RQ_PSN | IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER;
  constexpr int kRts = IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY |
                       IBV_QP_MAX_QP_RD_ATOMIC | IBV_QP_SQ_PSN;
  struct Case {
    const char* name;
    ibv_qp_state from;
    ibv_qp_state to;
    int mask;
    int result;
  };
  // A missing bit and a surplus bit are both refused with EINVAL. A few bits are optional: access
  // flags may accompany INIT to RTR. Moves to ERR or RESET take the state bit alone. The entries
  // called "attributes only" leave out IBV_QP_STATE, so their target equals their start and the
  // state check holds either way.
  const Case cases[] = {
      {"RESET to INIT", IBV_QPS_RESET, IBV_QPS_INIT, kInit, 0},
      {"RESET to INIT without port", IBV_QPS_RESET, IBV_QPS_INIT, kInit & ~IBV_QP_PORT, EINVAL},
      {"RESET to INIT with a peer", IBV_QPS_RESET, IBV_QPS_INIT, kInit | IBV_QP_DEST_QPN, EINVAL},
      {"RESET to RTR", IBV_QPS_RESET, IBV_QPS_RTR, kRtr, EINVAL},
      {"INIT to INIT", IBV_QPS_INIT, IBV_QPS_INIT, IBV_QP_STATE | IBV_QP_PORT, 0},
      {"INIT, attributes only", IBV_QPS_INIT, IBV_QPS_INIT, IBV_QP_ACCESS_FLAGS, 0},
      {"INIT to RTR", IBV_QPS_INIT, IBV_QPS_RTR, kRtr, 0},
      {"INIT to RTR with an access change", IBV_QPS_INIT, IBV_QPS_RTR, kRtr | IBV_QP_ACCESS_FLAGS,
       0},
      {"INIT to RTR without receive PSN", IBV_QPS_INIT, IBV_QPS_RTR, kRtr & ~IBV_QP_RQ_PSN, EINVAL},
      {"INIT to RTS", IBV_QPS_INIT, IBV_QPS_RTS, kRts, EINVAL},
      {"RTR to RTS", IBV_QPS_RTR, IBV_QPS_RTS, kRts, 0},
      {"RTR to RTS without send PSN", IBV_QPS_RTR, IBV_QPS_RTS, kRts & ~IBV_QP_SQ_PSN, EINVAL},
      {"RTR to INIT", IBV_QPS_RTR, IBV_QPS_INIT, kInit, EINVAL},
      {"RTR, attributes only", IBV_QPS_RTR, IBV_QPS_RTR, IBV_QP_ACCESS_FLAGS, EINVAL},
      {"RTS to RTS", IBV_QPS_RTS, IBV_QPS_RTS, IBV_QP_STATE | IBV_QP_ACCESS_FLAGS, 0},
      {"RTS to RTS with an MTU", IBV_QPS_RTS, IBV_QPS_RTS, IBV_QP_STATE | IBV_QP_PATH_MTU, EINVAL},
      {"RTS to ERR", IBV_QPS_RTS, IBV_QPS_ERR, IBV_QP_STATE, 0},
      {"RTS to ERR with attributes", IBV_QPS_RTS, IBV_QPS_ERR, IBV_QP_STATE | IBV_QP_PORT, EINVAL},
      {"INIT to RESET", IBV_QPS_INIT, IBV_QPS_RESET, IBV_QP_STATE, 0},
      {"ERR to RESET", IBV_QPS_ERR, IBV_QPS_RESET, IBV_QP_STATE, 0},
      {"ERR to INIT", IBV_QPS_ERR, IBV_QPS_INIT, kInit, EINVAL},
      {"RESET to ERR", IBV_QPS_RESET, IBV_QPS_ERR, IBV_QP_STATE, 0},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    ibv_qp* qp = client_.CreateQueuePair();
    // Up to the starting state, as the transport moves its queue pairs.
    if (test_case.from != IBV_QPS_RESET) {
      // The helpers build on one another, so a case from RTS runs this step and the next two,
      // while a case from ERR passes through INIT only and then takes the error move.
      ASSERT_EQ(MoveFakeQueuePairToInit(qp), 0);
    }
    if (test_case.from == IBV_QPS_RTR || test_case.from == IBV_QPS_RTS) {
      // The number of b_ serves only as a destination here. b_ itself is still in RESET, which
      // shows that reaching RTR and RTS does not depend on the peer's state.
      ASSERT_EQ(MoveFakeQueuePairToRtr(qp, b_->qp_num), 0);
    }
    if (test_case.from == IBV_QPS_RTS) {
      ASSERT_EQ(MoveFakeQueuePairToRts(qp), 0);
    }
    if (test_case.from == IBV_QPS_ERR) {
      ASSERT_EQ(MoveFakeQueuePair(qp, IBV_QPS_ERR), 0);
    }
    // Apart from the state and the port the attributes stay zero, and a full mask such as kRtr is
    // still accepted with them. The mask and the two states therefore decide the outcome of these
    // cases, not the values.
    ibv_qp_attr attr{};
    attr.qp_state = test_case.to;
    attr.port_num = kFakeTestPort;
    EXPECT_EQ(Verbs()->ibv_modify_qp(qp, &attr, test_case.mask), test_case.result);
    // A refused call must leave the queue pair where it was, so the expected state falls back to
    // the starting one.
    EXPECT_EQ(FakeQueuePairState(qp), test_case.result == 0 ? test_case.to : test_case.from);
    ASSERT_EQ(Verbs()->ibv_destroy_qp(qp), 0);
  }
}

// The literals below are the values the connection helper gives the queue pair. Changing them in
// the helper means changing them here as well.
TEST_F(FakeVerbsTrafficTest, KeepsTheAttributesOfTheConnection) {
  ConnectFakeQueuePairs(a_, b_);
  ibv_qp_attr attr{};
  ibv_qp_init_attr init_attr{};
  // Only IBV_QP_STATE is asked for, yet the checks below read many other attributes. They rely on
  // the fake filling in the whole structure whatever the mask says.
  ASSERT_EQ(Verbs()->ibv_query_qp(a_, &attr, IBV_QP_STATE, &init_attr), 0);
  EXPECT_EQ(attr.qp_state, IBV_QPS_RTS);
  EXPECT_EQ(attr.qp_access_flags, static_cast<unsigned>(IBV_ACCESS_REMOTE_READ));
  EXPECT_EQ(attr.port_num, kFakeTestPort);
  EXPECT_EQ(attr.path_mtu, IBV_MTU_4096);
  EXPECT_EQ(attr.ah_attr.dlid, 1234);
  EXPECT_EQ(attr.dest_qp_num, b_->qp_num);
  EXPECT_EQ(attr.rq_psn, 11u);
  EXPECT_EQ(attr.sq_psn, 22u);
  EXPECT_EQ(attr.timeout, 12);
  EXPECT_EQ(attr.retry_cnt, 7);
  EXPECT_EQ(attr.rnr_retry, 7);
  EXPECT_EQ(attr.min_rnr_timer, 15);
  EXPECT_EQ(attr.cap.max_send_wr, testing_support::FakeQueuePairCap().max_send_wr);
  EXPECT_EQ(init_attr.recv_cq, client_.cq);
  // RESET forgets them.
  ASSERT_EQ(MoveFakeQueuePair(a_, IBV_QPS_RESET), 0);
  // The same structure is reused and still holds the connection's values from the first query, so
  // the zeros below can only come from this call.
  ASSERT_EQ(Verbs()->ibv_query_qp(a_, &attr, IBV_QP_STATE, &init_attr), 0);
  EXPECT_EQ(attr.dest_qp_num, 0u);
  EXPECT_EQ(attr.sq_psn, 0u);
}

TEST_F(FakeVerbsTrafficTest, PostsTheStateOrQueueRefuses) {
  uint8_t byte = 0;
  client_.Register(&byte, 1);
  // A receive in RESET, a send before RTS.
  EXPECT_EQ(client_.PostReceive(a_, 1, &byte, 1), EINVAL);
  ASSERT_EQ(MoveFakeQueuePairToInit(a_), 0);
  EXPECT_EQ(client_.PostReceive(a_, 1, &byte, 1), 0);
  EXPECT_EQ(FakeVerbsSide::PostSend(a_, {.wr_id = 2, .entries = {Entry(&byte, 1)}}), EINVAL);
  ASSERT_EQ(MoveFakeQueuePairToRtr(a_, b_->qp_num), 0);
  EXPECT_EQ(FakeVerbsSide::PostSend(a_, {.wr_id = 2, .entries = {Entry(&byte, 1)}}), EINVAL);

  // A list stops at the first refused request, which bad_wr names.
  ibv_qp_cap small = testing_support::FakeQueuePairCap();
  // Room for two receives against a chain of three: requests 10 and 11 are queued and 12 is
  // refused with ENOMEM.
  small.max_recv_wr = 2;
  ibv_qp* qp = client_.CreateQueuePair(small);
  ASSERT_EQ(MoveFakeQueuePairToInit(qp), 0);
  // The three requests can share this entry because no message is ever delivered to them; they
  // only occupy slots.
  ibv_sge entry = Entry(&byte, 1);
  ibv_recv_wr wrs[3]{};
  for (int i = 0; i < 3; ++i) {
    wrs[i].wr_id = 10 + i;
    wrs[i].sg_list = &entry;
    wrs[i].num_sge = 1;
    // The last request needs a null next pointer, which is what ends the list.
    wrs[i].next = i < 2 ? &wrs[i + 1] : nullptr;
  }
  ibv_recv_wr* bad = nullptr;
  EXPECT_EQ(ibv_post_recv(qp, &wrs[0], &bad), ENOMEM);
  EXPECT_EQ(bad, &wrs[2]);
  // The refusal does not undo the requests ahead of it. A caller that retries must start from
  // bad_wr, or it would post the first two again.
  EXPECT_EQ(fake_verbs::Counts(qp->qp_num).posted_receives, 2u);

  // A slot is free again once its completion is polled, not before.
  ASSERT_EQ(MoveFakeQueuePair(qp, IBV_QPS_ERR), 0);
  EXPECT_EQ(client_.PostReceive(qp, 13, &byte, 1), ENOMEM);
  ASSERT_EQ(client_.Poll().size(), 2u);
  EXPECT_EQ(client_.PostReceive(qp, 13, &byte, 1), 0);
  std::vector<ibv_wc> flushed = client_.Poll();
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(flushed[0].status, IBV_WC_WR_FLUSH_ERR);
}

// One SEND of each kind: bytes and both completions.
TEST_F(FakeVerbsTrafficTest, SendsGatherIntoThePeersNextReceive) {
  struct Case {
    const char* name;
    bool with_immediate;
    bool inline_data;
    bool shared_queue;
  };
  const Case cases[] = {
      {"plain", false, false, false},
      {"with immediate data", true, false, false},
      {"inline", false, true, false},
      {"inline with immediate data", true, true, false},
      {"to a shared receive queue", true, false, true},
  };
  // Created once, outside the loop, together with the queue pair attached to it. The other cases
  // make their own receiver, so no receive left over from one case can take the SEND of another.
  ibv_srq* srq = server_.CreateSharedReceiveQueue();
  ibv_qp* server_qp = server_.CreateQueuePair(testing_support::FakeQueuePairCap(), srq);
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    ibv_qp* client_qp = client_.CreateQueuePair();
    ibv_qp* receiver = test_case.shared_queue ? server_qp : server_.CreateQueuePair();
    if (test_case.shared_queue) {
      // This receiver outlives the loop body, so a further shared case would find it still
      // connected, and a queue pair in RTS cannot go through INIT again. In the first shared case
      // it is already in RESET and the move changes nothing.
      ASSERT_EQ(MoveFakeQueuePair(receiver, IBV_QPS_RESET), 0);
    }
    ConnectFakeQueuePairs(client_qp, receiver);
    // Otherwise the text delivered by the previous case would satisfy the check of this one.
    std::fill(server_buffer_.begin(), server_buffer_.end(), 0);
    if (test_case.shared_queue) {
      // The receive goes onto the shared queue rather than the queue pair. Either way it is posted
      // before the SEND, so the message has somewhere to go and both completions are ready right
      // after the post.
      ASSERT_EQ(server_.PostSharedReceive(srq, 50, server_buffer_.data(), 64), 0);
    } else {
      ASSERT_EQ(server_.PostReceive(receiver, 50, server_buffer_.data(), 64), 0);
    }
    // Two gather entries: "client" and " bytes".  An inline request's
    // memory need not be registered and may change once posted.
    std::vector<uint8_t> unregistered = TrafficBytes("client bytes", 16);
    // The other cases must send from the registered buffer, because a request that is not inline
    // has its entries checked against the client's registrations.
    uint8_t* source = test_case.inline_data ? unregistered.data() : client_buffer_.data();
    // The immediate value is filled in for every case, including those whose opcode does not carry
    // it. The plain cases then prove that the opcode decides whether the receiver sees it. The
    // value is in network byte order, as verbs expects.
    FakeSend send{.wr_id = 60, .opcode = test_case.with_immediate ? IBV_WR_SEND_WITH_IMM
                                                                  : IBV_WR_SEND,
                  .entries = {Entry(source, 6), Entry(source + 6, 6)},
                  .flags = IBV_SEND_SIGNALED | (test_case.inline_data ? static_cast<unsigned>(IBV_SEND_INLINE) : 0u),
                  .imm_data = htonl(0x01020304)};
    ASSERT_EQ(FakeVerbsSide::PostSend(client_qp, send), 0);
    unregistered.assign(unregistered.size(), 'x');

    // Twelve bytes are sent and thirteen compared: the zero at the end shows that nothing was
    // written past the message, although the receive had room for 64.
    EXPECT_EQ(TrafficText(server_buffer_, 13), std::string("client bytes") + '\0');
    std::vector<ibv_wc> received = server_.Poll();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].wr_id, 50u);
    EXPECT_EQ(received[0].status, IBV_WC_SUCCESS);
    EXPECT_EQ(received[0].opcode, IBV_WC_RECV);
    EXPECT_EQ(received[0].byte_len, 12u);
    // With a shared receive queue the completion still has to name the queue pair that the message
    // came in on, since the receive itself was not posted to one.
    EXPECT_EQ(received[0].qp_num, receiver->qp_num);
    EXPECT_EQ(received[0].src_qp, client_qp->qp_num);
    EXPECT_EQ(received[0].wc_flags, test_case.with_immediate ? static_cast<unsigned>(IBV_WC_WITH_IMM) : 0u);
    if (test_case.with_immediate) {
      EXPECT_EQ(received[0].imm_data, htonl(0x01020304));
    }
    std::vector<ibv_wc> sent = client_.Poll();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].wr_id, 60u);
    EXPECT_EQ(sent[0].status, IBV_WC_SUCCESS);
    EXPECT_EQ(sent[0].opcode, IBV_WC_SEND);
    EXPECT_EQ(sent[0].qp_num, client_qp->qp_num);
    // Polling the signaled completion is what gave the slot back.
    EXPECT_EQ(fake_verbs::Counts(client_qp->qp_num).send_slots_used, 0u);
    ASSERT_EQ(Verbs()->ibv_destroy_qp(client_qp), 0);
  }
}

TEST_F(FakeVerbsTrafficTest, InlineSendsLongerThanTheQueuePairTakesAreRefused) {
  ConnectFakeQueuePairs(a_, b_);
  // One byte over the limit. The queue pair is connected first, so its state cannot be the reason
  // for EINVAL, and the count below shows that the refused request was not queued.
  std::vector<uint8_t> large(testing_support::FakeQueuePairCap().max_inline_data + 1, 1);
  EXPECT_EQ(FakeVerbsSide::PostSend(a_, {.wr_id = 1, .entries = {Entry(large.data(), large.size())},
                                         .flags = IBV_SEND_SIGNALED | IBV_SEND_INLINE}),
            EINVAL);
  EXPECT_EQ(fake_verbs::Counts(a_->qp_num).pending_sends, 0u);
}

// A SEND without a receive waits, and holds up the work behind it; the
// receive, when it comes, releases both in order.
TEST_F(FakeVerbsTrafficTest, ASendWaitsForAReceiveAndHoldsUpLaterWork) {
  // The READ needs the remote-read flag on b_, the side that answers it. Without the flag it would
  // end in an access error once the SEND had been released.
  ConnectFakeQueuePairs(a_, b_, IBV_ACCESS_REMOTE_READ, IBV_ACCESS_REMOTE_READ);
  std::vector<uint8_t> target(16, 0);
  client_.Register(target.data(), target.size());
  ASSERT_EQ(FakeVerbsSide::PostSend(a_, {.wr_id = 1, .entries = {Entry(client_buffer_.data(), 6)}}),
            0);
  // The READ takes its bytes from the very address that the waiting SEND will be delivered to. The
  // result thus reveals the order: zeros if the READ overtook the SEND, "clie" if it ran second.
  ASSERT_EQ(FakeVerbsSide::PostSend(a_, {.wr_id = 2,
                                         .opcode = IBV_WR_RDMA_READ,
                                         .entries = {Entry(target.data(), 4)},
                                         .remote_addr = reinterpret_cast<uint64_t>(
                                             server_buffer_.data())}),
            0);
  EXPECT_EQ(fake_verbs::Counts(a_->qp_num).pending_sends, 2u);
  EXPECT_TRUE(client_.Poll().empty());
  EXPECT_EQ(TrafficText(target, 4), std::string(4, '\0'));

  // This single post completes the SEND and then the READ behind it, with no further call on the
  // client's side.
  ASSERT_EQ(server_.PostReceive(b_, 3, server_buffer_.data(), 16), 0);
  std::vector<ibv_wc> sent = client_.Poll();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].wr_id, 1u);
  EXPECT_EQ(sent[1].wr_id, 2u);
  EXPECT_EQ(sent[1].opcode, IBV_WC_RDMA_READ);
  EXPECT_EQ(sent[1].byte_len, 4u);
  // The READ ran after the SEND had delivered its bytes.
  EXPECT_EQ(TrafficText(target, 4), "clie");
  // Only the SEND uses up a receive. The READ leaves no completion on the side that answers it.
  EXPECT_EQ(server_.Poll().size(), 1u);
}

TEST_F(FakeVerbsTrafficTest, ASendLongerThanTheReceiveFailsBothSides) {
  ConnectFakeQueuePairs(a_, b_);
  // The first receive is one byte too short for the five-byte SEND. The second would be long
  // enough, but receives are used in order, so it is not tried and flushes when the queue pair
  // goes to ERR.
  ASSERT_EQ(server_.PostReceive(b_, 1, server_buffer_.data(), 4), 0);
  ASSERT_EQ(server_.PostReceive(b_, 2, server_buffer_.data(), 64), 0);
  ASSERT_EQ(FakeVerbsSide::PostSend(a_, {.wr_id = 3, .entries = {Entry(client_buffer_.data(), 5)}}),
            0);
  std::vector<ibv_wc> received = server_.Poll();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].status, IBV_WC_LOC_LEN_ERR);
  EXPECT_EQ(received[1].status, IBV_WC_WR_FLUSH_ERR);
  std::vector<ibv_wc> sent = client_.Poll();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status, IBV_WC_REM_INV_REQ_ERR);
  EXPECT_EQ(FakeQueuePairState(a_), IBV_QPS_ERR);
  EXPECT_EQ(FakeQueuePairState(b_), IBV_QPS_ERR);
  // Not even the four bytes that would have fitted are written.
  EXPECT_EQ(server_buffer_[0], 0);
}

// READ and WRITE against the peer's registrations and access flags, and
// local entries against the requester's.
TEST_F(FakeVerbsTrafficTest, RemoteAccessNeedsRegistrationAndAccessFlags) {
  std::vector<uint8_t> remote_read_only = TrafficBytes("read only");
  std::vector<uint8_t> remote_writable = TrafficBytes("writable");
  std::vector<uint8_t> remote_unregistered = TrafficBytes("unregistered");
  std::vector<uint8_t> local_read_only = TrafficBytes("local");
  std::vector<uint8_t> local_unregistered = TrafficBytes("nowhere");
  // Only the first 64 of the 256 bytes are registered. At offset 60 a READ of 4 bytes ends exactly
  // at 64 and succeeds, while 5 bytes reach 65 and fail, although the memory behind is valid and
  // the test can still compare it.
  server_.Register(remote_read_only.data(), 64, IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ);
  server_.Register(remote_writable.data(), 64,
                   IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ);
  // No access flags at all: the memory can be the source of a WRITE but not the target of a READ,
  // which needs local write.
  client_.Register(local_read_only.data(), 64, 0);
  // A deregistered range counts as never registered.
  ibv_mr* gone = server_.Register(remote_unregistered.data(), 64,
                                  IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ);
  ASSERT_EQ(Verbs()->ibv_dereg_mr(gone), 0);

  auto address = [](const std::vector<uint8_t>& bytes, size_t offset = 0) {
    return reinterpret_cast<uint64_t>(bytes.data() + offset);
  };
  struct Case {
    const char* name;
    ibv_wr_opcode opcode;
    // Access given to the responder's queue pair. Both this and the flags of the registration have
    // to allow the operation. The cases where the peer refuses use remote_writable, registered for
    // reads and writes, so that only the queue pair can be the cause.
    int peer_access;
    uint8_t* local;
    uint64_t remote;
    uint32_t length;
    ibv_wc_status status;
  };
  // The status tells which side's rule was broken: IBV_WC_REM_ACCESS_ERR for the peer's
  // registration or access flags, IBV_WC_LOC_PROT_ERR for the requester's own entry.
  const Case cases[] = {
      {"read", IBV_WR_RDMA_READ, IBV_ACCESS_REMOTE_READ, client_buffer_.data(),
       address(remote_read_only), 9, IBV_WC_SUCCESS},
      {"read at the end of a registration", IBV_WR_RDMA_READ, IBV_ACCESS_REMOTE_READ,
       client_buffer_.data(), address(remote_read_only, 60), 4, IBV_WC_SUCCESS},
      {"read past the end of a registration", IBV_WR_RDMA_READ, IBV_ACCESS_REMOTE_READ,
       client_buffer_.data(), address(remote_read_only, 60), 5, IBV_WC_REM_ACCESS_ERR},
      {"read of unregistered memory", IBV_WR_RDMA_READ, IBV_ACCESS_REMOTE_READ,
       client_buffer_.data(), address(remote_unregistered), 4, IBV_WC_REM_ACCESS_ERR},
      {"read from a peer that refuses reads", IBV_WR_RDMA_READ, IBV_ACCESS_REMOTE_WRITE,
       client_buffer_.data(), address(remote_writable), 4, IBV_WC_REM_ACCESS_ERR},
      {"read into memory without local write", IBV_WR_RDMA_READ, IBV_ACCESS_REMOTE_READ,
       local_read_only.data(), address(remote_read_only), 4, IBV_WC_LOC_PROT_ERR},
      {"read into unregistered memory", IBV_WR_RDMA_READ, IBV_ACCESS_REMOTE_READ,
       local_unregistered.data(), address(remote_read_only), 4, IBV_WC_LOC_PROT_ERR},
      {"write", IBV_WR_RDMA_WRITE, IBV_ACCESS_REMOTE_WRITE, client_buffer_.data(),
       address(remote_writable), 6, IBV_WC_SUCCESS},
      {"write from read-only local memory", IBV_WR_RDMA_WRITE, IBV_ACCESS_REMOTE_WRITE,
       local_read_only.data(), address(remote_writable), 5, IBV_WC_SUCCESS},
      {"write to a registration without remote write", IBV_WR_RDMA_WRITE, IBV_ACCESS_REMOTE_WRITE,
       client_buffer_.data(), address(remote_read_only), 4, IBV_WC_REM_ACCESS_ERR},
      {"write to a peer that refuses writes", IBV_WR_RDMA_WRITE, IBV_ACCESS_REMOTE_READ,
       client_buffer_.data(), address(remote_writable), 4, IBV_WC_REM_ACCESS_ERR},
      {"write from unregistered memory", IBV_WR_RDMA_WRITE, IBV_ACCESS_REMOTE_WRITE,
       local_unregistered.data(), address(remote_writable), 4, IBV_WC_LOC_PROT_ERR},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    // A new pair for each case, because a failed operation leaves the requester in ERR.
    ibv_qp* requester = client_.CreateQueuePair();
    ibv_qp* responder = server_.CreateQueuePair();
    ConnectFakeQueuePairs(requester, responder, IBV_ACCESS_REMOTE_READ, test_case.peer_access);
    // The cases share their buffers and change them: the first READ replaces nine bytes of
    // client_buffer_ and the second zeroes its first four. Expected contents are therefore copied
    // just before the post instead of being written out as text.
    const std::vector<uint8_t> remote_before(
        reinterpret_cast<const uint8_t*>(test_case.remote),
        reinterpret_cast<const uint8_t*>(test_case.remote) + test_case.length);
    const std::vector<uint8_t> local_before(test_case.local, test_case.local + test_case.length);
    ASSERT_EQ(FakeVerbsSide::PostSend(requester, {.wr_id = 9,
                                                  .opcode = test_case.opcode,
                                                  .entries = {Entry(test_case.local,
                                                                    test_case.length)},
                                                  .remote_addr = test_case.remote}),
              0);
    std::vector<ibv_wc> completions = client_.Poll();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].status, test_case.status);
    EXPECT_EQ(FakeQueuePairState(requester),
              test_case.status == IBV_WC_SUCCESS ? IBV_QPS_RTS : IBV_QPS_ERR);
    // The responder is not affected either way.
    EXPECT_EQ(FakeQueuePairState(responder), IBV_QPS_RTS);
    const bool read = test_case.opcode == IBV_WR_RDMA_READ;
    // A READ writes into local memory and a WRITE into remote memory, so source and destination
    // swap with the opcode.
    const uint8_t* written = read ? test_case.local : reinterpret_cast<const uint8_t*>(test_case.remote);
    const std::vector<uint8_t>& source = read ? remote_before : local_before;
    const std::vector<uint8_t>& before = read ? local_before : remote_before;
    // On success the destination equals the source. On failure it must be unchanged over the whole
    // length, which rules out a partial copy, for example of the four valid bytes in the five-byte
    // READ.
    EXPECT_EQ(std::vector<uint8_t>(written, written + test_case.length),
              test_case.status == IBV_WC_SUCCESS ? source : before);
    // The opcode is compared only on success, since verbs does not define that field for a failed
    // completion.
    if (test_case.status == IBV_WC_SUCCESS) {
      EXPECT_EQ(completions[0].opcode, read ? IBV_WC_RDMA_READ : IBV_WC_RDMA_WRITE);
    }
    ASSERT_EQ(Verbs()->ibv_destroy_qp(requester), 0);
    ASSERT_EQ(Verbs()->ibv_destroy_qp(responder), 0);
  }
}

TEST_F(FakeVerbsTrafficTest, AReceiveOutsideEveryRegistrationFailsBothSides) {
  ConnectFakeQueuePairs(a_, b_);
  std::vector<uint8_t> unregistered(16, 0);
  // Posting succeeds although the memory is not registered; the entry is checked when a message
  // arrives. The sender then sees IBV_WC_REM_OP_ERR, not the IBV_WC_REM_INV_REQ_ERR that a receive
  // of insufficient length gives.
  ASSERT_EQ(server_.PostReceive(b_, 1, unregistered.data(), unregistered.size()), 0);
  ASSERT_EQ(FakeVerbsSide::PostSend(a_, {.wr_id = 2, .entries = {Entry(client_buffer_.data(), 4)}}),
            0);
  std::vector<ibv_wc> received = server_.Poll();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].status, IBV_WC_LOC_PROT_ERR);
  std::vector<ibv_wc> sent = client_.Poll();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status, IBV_WC_REM_OP_ERR);
  EXPECT_EQ(unregistered[0], 0);
}

// In ERR everything posted flushes, in order, and later posts do as well;
// the peer then cannot reach it.
TEST_F(FakeVerbsTrafficTest, ErrorFlushesPostedAndLaterWork) {
  ConnectFakeQueuePairs(a_, b_);
  ASSERT_EQ(client_.PostReceive(a_, 1, client_buffer_.data() + 100, 8), 0);
  ASSERT_EQ(client_.PostReceive(a_, 2, client_buffer_.data() + 108, 8), 0);
  // Waits: the peer has no receive.
  ASSERT_EQ(FakeVerbsSide::PostSend(a_, {.wr_id = 3, .entries = {Entry(client_buffer_.data(), 4)}}),
            0);
  ASSERT_EQ(MoveFakeQueuePair(a_, IBV_QPS_ERR), 0);
  // Unlike before RTS, a post in ERR returns 0 and reports the failure through a flush completion.
  ASSERT_EQ(FakeVerbsSide::PostSend(a_, {.wr_id = 4, .entries = {Entry(client_buffer_.data(), 4)}}),
            0);
  ASSERT_EQ(client_.PostReceive(a_, 5, client_buffer_.data() + 116, 8), 0);
  std::vector<ibv_wc> flushed = client_.Poll();
  ASSERT_EQ(flushed.size(), 5u);
  std::vector<uint64_t> ids;
  for (const ibv_wc& wc : flushed) {
    EXPECT_EQ(wc.status, IBV_WC_WR_FLUSH_ERR);
    ids.push_back(wc.wr_id);
  }
  // The move to ERR flushes the send queue first (3), then the receives (1, 2). Requests 4 and 5
  // come after, in the order in which they were posted to the queue pair already in ERR.
  EXPECT_THAT(ids, ::testing::ElementsAre(3, 1, 2, 4, 5));
  EXPECT_EQ(flushed[0].opcode, IBV_WC_SEND);
  EXPECT_EQ(flushed[1].opcode, IBV_WC_RECV);

  // b_ was not told of its peer's error and is still in RTS, so the post is accepted. It learns of
  // the failure from the completion and goes to ERR itself.
  ASSERT_EQ(FakeVerbsSide::PostSend(b_, {.wr_id = 6, .entries = {Entry(server_buffer_.data(), 4)}}),
            0);
  std::vector<ibv_wc> sent = server_.Poll();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status, IBV_WC_RETRY_EXC_ERR);
  EXPECT_EQ(FakeQueuePairState(b_), IBV_QPS_ERR);
}

// Peers that cannot answer: gone, not ready, or connected elsewhere.
TEST_F(FakeVerbsTrafficTest, UnreachablePeersExhaustTheRetries) {
  enum class Peer { kDestroyed, kInInit, kConnectedElsewhere, kResetWhileWaiting };
  const std::pair<const char*, Peer> cases[] = {
      {"destroyed", Peer::kDestroyed},
      {"back in INIT", Peer::kInInit},
      {"connected to another queue pair", Peer::kConnectedElsewhere},
      {"reset while a SEND waits for it", Peer::kResetWhileWaiting},
  };
  for (const auto& [name, peer] : cases) {
    SCOPED_TRACE(name);
    ibv_qp* sender = client_.CreateQueuePair();
    ibv_qp* receiver = server_.CreateQueuePair();
    ConnectFakeQueuePairs(sender, receiver);
    const FakeSend send{.wr_id = 1, .entries = {Entry(client_buffer_.data(), 4)}};
    switch (peer) {
      case Peer::kDestroyed:
        ASSERT_EQ(Verbs()->ibv_destroy_qp(receiver), 0);
        break;
      case Peer::kInInit:
        ASSERT_EQ(MoveFakeQueuePair(receiver, IBV_QPS_RESET), 0);
        // The reset cleared the connection, so back in INIT the receiver no longer knows the
        // sender.
        ASSERT_EQ(MoveFakeQueuePairToInit(receiver), 0);
        break;
      case Peer::kConnectedElsewhere: {
        ibv_qp* other = client_.CreateQueuePair();
        ASSERT_EQ(MoveFakeQueuePair(receiver, IBV_QPS_RESET), 0);
        ConnectFakeQueuePairs(other, receiver);
        // With a receive ready, a SEND accepted from the wrong peer would succeed and leave a
        // completion on the server. The checks after the switch would catch both.
        ASSERT_EQ(server_.PostReceive(receiver, 2, server_buffer_.data(), 16), 0);
        break;
      }
      case Peer::kResetWhileWaiting:
        // Here the SEND is posted while the peer is still reachable and merely waits for a
        // receive. The reset afterwards must end it instead of leaving it pending, which is why
        // the common post below is skipped.
        ASSERT_EQ(FakeVerbsSide::PostSend(sender, send), 0);
        EXPECT_TRUE(client_.Poll().empty());
        ASSERT_EQ(MoveFakeQueuePair(receiver, IBV_QPS_RESET), 0);
        break;
    }
    if (peer != Peer::kResetWhileWaiting) {
      ASSERT_EQ(FakeVerbsSide::PostSend(sender, send), 0);
    }
    std::vector<ibv_wc> sent = client_.Poll();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].status, IBV_WC_RETRY_EXC_ERR);
    EXPECT_EQ(FakeQueuePairState(sender), IBV_QPS_ERR);
    EXPECT_TRUE(server_.Poll().empty());
  }
}

TEST_F(FakeVerbsTrafficTest, TwoThreadsPostingOnOneQueuePairKeepEachThreadsOrder) {
  constexpr int kPerThread = 200;
  ibv_qp_cap cap = testing_support::FakeQueuePairCap();
  // Nothing is polled until both threads are done, so the queues are sized for the whole run of
  // 400 messages.
  cap.max_send_wr = 2 * kPerThread;
  cap.max_recv_wr = 2 * kPerThread;
  ibv_qp* sender = client_.CreateQueuePair(cap);
  ibv_qp* receiver = server_.CreateQueuePair(cap);
  ConnectFakeQueuePairs(sender, receiver);
  std::vector<uint32_t> slots(2 * kPerThread, 0);
  server_.Register(slots.data(), slots.size() * sizeof(uint32_t));
  for (int i = 0; i < 2 * kPerThread; ++i) {
    // Receive i points at slot i, which turns the order of arrival into the order of the array.
    // They are posted before the threads start, so no SEND has to wait.
    ASSERT_EQ(server_.PostReceive(receiver, i, &slots[i], sizeof(uint32_t)), 0);
  }
  // Each message is its thread's number and its place in that thread's order.
  std::vector<uint32_t> messages(2 * kPerThread);
  client_.Register(messages.data(), messages.size() * sizeof(uint32_t));
  // The threads write to separate halves of the array. Thread 1 puts its message 5 at index 205
  // with the value 0x10005, so the upper 16 bits hold the thread and the lower 16 the place.
  auto post = [&](uint32_t thread) {
    for (uint32_t i = 0; i < kPerThread; ++i) {
      uint32_t& message = messages[thread * kPerThread + i];
      message = thread << 16 | i;
      EXPECT_EQ(FakeVerbsSide::PostSend(sender, {.wr_id = message,
                                                 .entries = {Entry(&message, sizeof(message))},
                                                 .flags = 0}),
                0);
    }
  };
  std::thread first(post, 0);
  std::thread second(post, 1);
  first.join();
  second.join();
  // Receives were consumed in posting order, so the slots show the order in
  // which the SENDs were carried out.
  uint32_t next[2] = {0, 0};
  for (uint32_t message : slots) {
    const uint32_t thread = message >> 16;
    // Guards the index into next, which has two elements.
    ASSERT_LT(thread, 2u);
    // The threads may interleave freely; only the order within a thread is checked. For 0x10005
    // this expects next[1] to be 5 and then moves it to 6. A lost, repeated or overtaken message
    // breaks the count.
    EXPECT_EQ(message & 0xffff, next[thread]++);
  }
  EXPECT_EQ(next[0], static_cast<uint32_t>(kPerThread));
  EXPECT_EQ(next[1], static_cast<uint32_t>(kPerThread));
  // Unsignaled sends leave no completion and no slot behind.
  EXPECT_TRUE(client_.Poll().empty());
  EXPECT_EQ(fake_verbs::Counts(sender->qp_num).send_slots_used, 0u);
  EXPECT_EQ(server_.Poll().size(), slots.size());
}

// The fault seams, each on a connected pair, each with traffic before and
// after.
class FakeVerbsFaultTest : public FakeVerbsTrafficTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, since it creates the queue pairs connected on the next
    // line.
    FakeVerbsTrafficTest::SetUp();
    ConnectFakeQueuePairs(a_, b_);
    // Traffic flows before the fault.
    ASSERT_EQ(server_.PostReceive(b_, 100, server_buffer_.data(), 64), 0);
    ASSERT_EQ(FakeVerbsSide::PostSend(a_, {.wr_id = 101, .entries = {Entry(client_buffer_.data(), 6)}}),
              0);
    // Polling both sides empties the completion queues, so the counts in the tests start from
    // zero. server_buffer_ keeps the text "client", however, and tests that look for untouched
    // memory clear it first.
    ASSERT_EQ(server_.Poll().size(), 1u);
    ASSERT_EQ(client_.Poll().size(), 1u);
  }

  // A SEND from a_ to b_ with a receive posted; the completions of both.
  void SendOnce(uint64_t wr_id, std::vector<ibv_wc>* sent, std::vector<ibv_wc>* received) {
    // The receive takes the id after the SEND's, so callers space their ids by two. A fatal
    // failure in here returns from this helper only and leaves both vectors as the caller passed
    // them.
    ASSERT_EQ(server_.PostReceive(b_, wr_id + 1, server_buffer_.data(), 64), 0);
    ASSERT_EQ(FakeVerbsSide::PostSend(a_, {.wr_id = wr_id, .entries = {Entry(client_buffer_.data(), 6)}}),
              0);
    *sent = client_.Poll();
    *received = server_.Poll();
  }
};

TEST_F(FakeVerbsFaultTest, LostEventsLeaveTheCompletionsForAPoll) {
  // Without this request no event would be due, and the missing signal below would prove nothing.
  ASSERT_EQ(ibv_req_notify_cq(server_.cq, 0), 0);
  fake_verbs::LoseCompletionEvents(server_.cq, 1);
  ASSERT_EQ(server_.PostReceive(b_, 1, server_buffer_.data(), 64), 0);
  ASSERT_EQ(FakeVerbsSide::PostSend(a_, {.wr_id = 2, .entries = {Entry(client_buffer_.data(), 6)}}),
            0);
  EXPECT_FALSE(server_.ChannelSignalled());
  ibv_cq* event_cq = nullptr;
  void* event_context = nullptr;
  // An empty channel makes the call return -1 here instead of blocking the test.
  EXPECT_EQ(Verbs()->ibv_get_cq_event(server_.channel, &event_cq, &event_context), -1);
  EXPECT_EQ(server_.Poll().size(), 1u);
  // The next event, after a new request, is signalled again.
  ASSERT_EQ(ibv_req_notify_cq(server_.cq, 0), 0);
  ASSERT_EQ(server_.PostReceive(b_, 3, server_buffer_.data(), 64), 0);
  ASSERT_EQ(FakeVerbsSide::PostSend(a_, {.wr_id = 4, .entries = {Entry(client_buffer_.data(), 6)}}),
            0);
  EXPECT_TRUE(server_.ChannelSignalled());
  ASSERT_EQ(Verbs()->ibv_get_cq_event(server_.channel, &event_cq, &event_context), 0);
  EXPECT_EQ(server_.Poll().size(), 1u);
  // Each event fetched has to be acknowledged, because destroying a completion queue waits for
  // outstanding ones. The failed call above fetched none, so the count is one.
  Verbs()->ibv_ack_cq_events(server_.cq, 1);
}

TEST_F(FakeVerbsFaultTest, MoveToErrorFlushesNow) {
  ASSERT_EQ(server_.PostReceive(b_, 1, server_buffer_.data(), 64), 0);
  fake_verbs::MoveToError(b_->qp_num);
  EXPECT_EQ(FakeQueuePairState(b_), IBV_QPS_ERR);
  std::vector<ibv_wc> flushed = server_.Poll();
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(flushed[0].status, IBV_WC_WR_FLUSH_ERR);
  std::vector<ibv_wc> sent, received;
  // The receive that this posts on b_ is accepted in ERR and flushes, so a_ finds no peer able to
  // answer and runs out of retries.
  SendOnce(2, &sent, &received);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status, IBV_WC_RETRY_EXC_ERR);
}

TEST_F(FakeVerbsFaultTest, AFailedPostMovesToErrorFirst) {
  ASSERT_EQ(client_.PostReceive(a_, 1, client_buffer_.data() + 100, 8), 0);
  // The error comes back from the post itself, so request 2 leaves no completion. The one
  // completion below belongs to the receive posted earlier, flushed by the move to ERR.
  fake_verbs::FailNextPost(a_->qp_num, ENOMEM);
  EXPECT_EQ(FakeVerbsSide::PostSend(a_, {.wr_id = 2, .entries = {Entry(client_buffer_.data(), 6)}}),
            ENOMEM);
  EXPECT_EQ(FakeQueuePairState(a_), IBV_QPS_ERR);
  std::vector<ibv_wc> flushed = client_.Poll();
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(flushed[0].wr_id, 1u);
  EXPECT_EQ(flushed[0].status, IBV_WC_WR_FLUSH_ERR);
  // Only the next post fails; later ones flush as in any ERR queue pair.
  EXPECT_EQ(FakeVerbsSide::PostSend(a_, {.wr_id = 3, .entries = {Entry(client_buffer_.data(), 6)}}),
            0);
  flushed = client_.Poll();
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(flushed[0].wr_id, 3u);
}

TEST_F(FakeVerbsFaultTest, AFailedWorkRequestEndsWithTheChosenStatus) {
  // On the send queue: no data moves, the receive stays posted.
  fake_verbs::FailNextWorkRequest(a_->qp_num, fake_verbs::WorkQueue::kSend, IBV_WC_GENERAL_ERR);
  // The traffic of SetUp left "client" in this buffer, which would hide whether the failed SEND
  // wrote anything.
  std::fill(server_buffer_.begin(), server_buffer_.end(), 0);
  std::vector<ibv_wc> sent, received;
  SendOnce(1, &sent, &received);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status, IBV_WC_GENERAL_ERR);
  EXPECT_EQ(FakeQueuePairState(a_), IBV_QPS_ERR);
  EXPECT_TRUE(received.empty());
  EXPECT_EQ(fake_verbs::Counts(b_->qp_num).posted_receives, 1u);
  EXPECT_EQ(server_buffer_[0], 0);

  // On the receive queue: the receiver fails, its sender hears of it.
  ibv_qp* sender = client_.CreateQueuePair();
  ibv_qp* receiver = server_.CreateQueuePair();
  ConnectFakeQueuePairs(sender, receiver);
  // Set before the receive is posted. The post still succeeds, and the chosen status appears once
  // the SEND arrives to use that receive.
  fake_verbs::FailNextWorkRequest(receiver->qp_num, fake_verbs::WorkQueue::kReceive,
                                  IBV_WC_LOC_QP_OP_ERR);
  ASSERT_EQ(server_.PostReceive(receiver, 2, server_buffer_.data(), 64), 0);
  ASSERT_EQ(FakeVerbsSide::PostSend(sender, {.wr_id = 3, .entries = {Entry(client_buffer_.data(), 6)}}),
            0);
  received = server_.Poll();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].wr_id, 2u);
  EXPECT_EQ(received[0].status, IBV_WC_LOC_QP_OP_ERR);
  sent = client_.Poll();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status, IBV_WC_REM_OP_ERR);
  EXPECT_EQ(server_buffer_[0], 0);
}

TEST_F(FakeVerbsFaultTest, ADeadPeerStopsAtOnce) {
  // b_ has a SEND waiting for a receive of a_, and a posted receive; both
  // go with it, flushed to its own side.
  ASSERT_EQ(FakeVerbsSide::PostSend(b_, {.wr_id = 1, .entries = {Entry(server_buffer_.data(), 6)}}),
            0);
  ASSERT_EQ(server_.PostReceive(b_, 2, server_buffer_.data() + 64, 64), 0);
  fake_verbs::KillQueuePairs({b_->qp_num});
  std::vector<ibv_wc> flushed = server_.Poll();
  // The waiting SEND and the posted receive. Both flush on the server without a call that moves b_
  // to ERR.
  ASSERT_EQ(flushed.size(), 2u);
  EXPECT_EQ(flushed[0].status, IBV_WC_WR_FLUSH_ERR);
  EXPECT_EQ(flushed[1].status, IBV_WC_WR_FLUSH_ERR);
  // Nothing it was sending arrives.
  ASSERT_EQ(client_.PostReceive(a_, 3, client_buffer_.data() + 100, 64), 0);
  // Had the SEND survived its queue pair, this receive would have completed with its bytes.
  // Instead it stays posted and is flushed below, when a_ fails.
  EXPECT_TRUE(client_.Poll().empty());
  // Traffic to it fails, even once its side brings it back up.
  ASSERT_EQ(FakeVerbsSide::PostSend(a_, {.wr_id = 4, .entries = {Entry(client_buffer_.data(), 6)}}),
            0);
  std::vector<ibv_wc> sent = client_.Poll();
  // The SEND fails for want of a peer, which moves a_ to ERR and flushes receive 3 behind it.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].status, IBV_WC_RETRY_EXC_ERR);
  EXPECT_EQ(sent[1].status, IBV_WC_WR_FLUSH_ERR);
  // b_ can be reset, connected to a new peer and given a receive, so its own side sees nothing
  // unusual. The SEND still fails and receive 5 stays unused: the kill outlasts RESET, unlike an
  // ordinary move to ERR.
  ASSERT_EQ(MoveFakeQueuePair(b_, IBV_QPS_RESET), 0);
  ibv_qp* fresh = client_.CreateQueuePair();
  ConnectFakeQueuePairs(fresh, b_);
  ASSERT_EQ(server_.PostReceive(b_, 5, server_buffer_.data(), 64), 0);
  ASSERT_EQ(FakeVerbsSide::PostSend(fresh, {.wr_id = 6, .entries = {Entry(client_buffer_.data(), 6)}}),
            0);
  sent = client_.Poll();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status, IBV_WC_RETRY_EXC_ERR);
  EXPECT_TRUE(server_.Poll().empty());
}

TEST_F(FakeVerbsFaultTest, HeldCompletionsWaitForTheirRelease) {
  fake_verbs::HoldCompletions(b_->qp_num);
  // Cleared because SetUp already delivered the same text, and the check for "client" would
  // otherwise pass without this SEND.
  std::fill(server_buffer_.begin(), server_buffer_.end(), 0);
  std::vector<ibv_wc> sent, received;
  SendOnce(1, &sent, &received);
  // The data is there and the sender has its completion; the receiver's
  // waits.
  EXPECT_EQ(TrafficText(server_buffer_, 6), "client");
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_TRUE(received.empty());
  EXPECT_EQ(fake_verbs::Counts(b_->qp_num).held_completions, 1u);
  SendOnce(3, &sent, &received);
  EXPECT_TRUE(received.empty());
  // Returns how many completions it let go. They arrive in their original order with the receive
  // ids of the two calls, 1 + 1 and 3 + 1.
  EXPECT_EQ(fake_verbs::ReleaseCompletions(b_->qp_num), 2u);
  received = server_.Poll();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].wr_id, 2u);
  EXPECT_EQ(received[1].wr_id, 4u);
  // Released means no longer held.
  SendOnce(5, &sent, &received);
  EXPECT_EQ(received.size(), 1u);
}

}  // namespace
}  // namespace velmora::rdma

#pragma once

// The fake verbs (rdma/mock_ibverbs.h) for tests: a scope that installs
// them, one side of a loopback fabric (a fake device context with its PD,
// completion channel and CQ), and the steps that connect two queue pairs as
// the transport connects them:
//
//   ScopedFakeVerbs fake;
//   FakeVerbsSide client, server;
//   ibv_qp* a = client.CreateQueuePair();
//   ibv_qp* b = server.CreateQueuePair();
//   ConnectFakeQueuePairs(a, b);
//   server.PostReceive(b, 7, buffer, size);
//   client.PostSend(a, {.wr_id = 8, .entries = {...}});
//   std::vector<ibv_wc> completions = server.Poll();
//
// Thread safety: a side is used by one thread at a time, except for what the
// fake itself allows (posting from several threads).

#include <gtest/gtest.h>
#include <infiniband/verbs.h>
#include <poll.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "rdma/ibverbs_wrapper.h"
#include "rdma/mock_ibverbs.h"

namespace velmora::testing_support {

// Installs a fresh fake verbs table for the scope; no table afterwards.
class ScopedFakeVerbs {
 public:
  ScopedFakeVerbs() {
    auto table = std::make_unique<rdma::IbVerbs>();
    rdma::MockIbVerbs fill(table.get());
    rdma::IbVerbs::Set(std::move(table));
  }
  ~ScopedFakeVerbs() { rdma::IbVerbs::Set(nullptr); }
  ScopedFakeVerbs(const ScopedFakeVerbs&) = delete;
  ScopedFakeVerbs& operator=(const ScopedFakeVerbs&) = delete;
};

inline rdma::IbVerbs* Verbs() { return rdma::IbVerbs::Get(); }

// The capabilities of the transport's queue pairs, sized for tests.
inline ibv_qp_cap FakeQueuePairCap() {
  return {.max_send_wr = 64, .max_recv_wr = 64, .max_send_sge = 4, .max_recv_sge = 4,
          .max_inline_data = 128};
}

struct FakeSend {
  uint64_t wr_id = 0;
  ibv_wr_opcode opcode = IBV_WR_SEND;
  std::vector<ibv_sge> entries;
  unsigned int flags = IBV_SEND_SIGNALED;
  uint32_t imm_data = 0;
  uint64_t remote_addr = 0;
};

inline ibv_sge Entry(const void* data, size_t length) {
  return {.addr = reinterpret_cast<uint64_t>(data), .length = static_cast<uint32_t>(length),
          .lkey = rdma::kFakeLocalKey};
}

// A fake device context with one PD, one completion channel and one CQ on
// it, armed for notifications.  Its destruction closes the context, which
// frees whatever is left on it.
class FakeVerbsSide {
 public:
  explicit FakeVerbsSide(int cqe = 1024) {
    context = rdma::CreateFakeContext();
    pd = Verbs()->ibv_alloc_pd(context);
    channel = Verbs()->ibv_create_comp_channel(context);
    cq = Verbs()->ibv_create_cq(context, cqe, this, channel, 0);
  }
  ~FakeVerbsSide() { Verbs()->ibv_close_device(context); }
  FakeVerbsSide(const FakeVerbsSide&) = delete;
  FakeVerbsSide& operator=(const FakeVerbsSide&) = delete;

  ibv_qp* CreateQueuePair(ibv_qp_cap cap = FakeQueuePairCap(), ibv_srq* srq = nullptr,
                          ibv_cq* send_cq = nullptr, ibv_cq* recv_cq = nullptr) {
    ibv_qp_init_attr attr{};
    attr.send_cq = send_cq != nullptr ? send_cq : cq;
    attr.recv_cq = recv_cq != nullptr ? recv_cq : cq;
    attr.srq = srq;
    attr.cap = cap;
    attr.qp_type = IBV_QPT_RC;
    return Verbs()->ibv_create_qp(pd, &attr);
  }

  ibv_srq* CreateSharedReceiveQueue(uint32_t max_wr = 64) {
    ibv_srq_init_attr attr{};
    attr.attr.max_wr = max_wr;
    attr.attr.max_sge = 1;
    return Verbs()->ibv_create_srq(pd, &attr);
  }

  ibv_mr* Register(void* data, size_t length,
                   int access = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ) {
    return (Verbs()->ibv_reg_mr)(pd, data, length, access);
  }

  // One receive of one entry, on the queue pair's own queue or on an SRQ.
  static int PostReceive(ibv_qp* qp, uint64_t wr_id, void* data, size_t length) {
    return PostOneReceive(wr_id, data, length, [qp](ibv_recv_wr* wr, ibv_recv_wr** bad) {
      return ibv_post_recv(qp, wr, bad);
    });
  }
  static int PostSharedReceive(ibv_srq* srq, uint64_t wr_id, void* data, size_t length) {
    return PostOneReceive(wr_id, data, length, [srq](ibv_recv_wr* wr, ibv_recv_wr** bad) {
      return ibv_post_srq_recv(srq, wr, bad);
    });
  }

  static int PostSend(ibv_qp* qp, FakeSend send) {
    ibv_send_wr wr{};
    wr.wr_id = send.wr_id;
    wr.opcode = send.opcode;
    wr.sg_list = send.entries.empty() ? nullptr : send.entries.data();
    wr.num_sge = static_cast<int>(send.entries.size());
    wr.send_flags = send.flags;
    wr.imm_data = send.imm_data;
    wr.wr.rdma.remote_addr = send.remote_addr;
    wr.wr.rdma.rkey = rdma::kFakeRemoteKey;
    ibv_send_wr* bad = nullptr;
    return ibv_post_send(qp, &wr, &bad);
  }

  // Every completion the CQ holds now.
  std::vector<ibv_wc> Poll(ibv_cq* queue = nullptr) {
    std::vector<ibv_wc> all;
    ibv_wc batch[16];
    int count;
    while ((count = ibv_poll_cq(queue != nullptr ? queue : cq, 16, batch)) > 0) {
      all.insert(all.end(), batch, batch + count);
    }
    return all;
  }

  template <typename Post>
  static int PostOneReceive(uint64_t wr_id, void* data, size_t length, Post post) {
    ibv_sge entry = Entry(data, length);
    ibv_recv_wr wr{};
    wr.wr_id = wr_id;
    wr.sg_list = &entry;
    wr.num_sge = 1;
    ibv_recv_wr* bad = nullptr;
    return post(&wr, &bad);
  }

  // Whether the channel's file descriptor is readable now.
  bool ChannelSignalled() const {
    pollfd fd{.fd = channel->fd, .events = POLLIN, .revents = 0};
    return poll(&fd, 1, 0) == 1;
  }

  ibv_context* context = nullptr;
  ibv_pd* pd = nullptr;
  ibv_comp_channel* channel = nullptr;
  ibv_cq* cq = nullptr;
};

// The moves of the transport's queue pairs, each with its mask.
inline int MoveFakeQueuePairToInit(ibv_qp* qp, int access = IBV_ACCESS_REMOTE_READ) {
  ibv_qp_attr attr{};
  attr.qp_state = IBV_QPS_INIT;
  attr.pkey_index = 0;
  attr.port_num = rdma::kFakeTestPort;
  attr.qp_access_flags = access;
  return Verbs()->ibv_modify_qp(
      qp, &attr, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS);
}

inline int MoveFakeQueuePairToRtr(ibv_qp* qp, uint32_t dest_qp_num, uint32_t rq_psn = 11) {
  ibv_qp_attr attr{};
  attr.qp_state = IBV_QPS_RTR;
  attr.path_mtu = IBV_MTU_4096;
  attr.dest_qp_num = dest_qp_num;
  attr.rq_psn = rq_psn;
  attr.max_dest_rd_atomic = 16;
  attr.min_rnr_timer = 15;
  attr.ah_attr.dlid = 1234;
  attr.ah_attr.port_num = rdma::kFakeTestPort;
  return Verbs()->ibv_modify_qp(qp, &attr,
                                IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN |
                                    IBV_QP_RQ_PSN | IBV_QP_MAX_DEST_RD_ATOMIC |
                                    IBV_QP_MIN_RNR_TIMER);
}

inline int MoveFakeQueuePairToRts(ibv_qp* qp, uint32_t sq_psn = 22) {
  ibv_qp_attr attr{};
  attr.qp_state = IBV_QPS_RTS;
  attr.timeout = 12;
  attr.retry_cnt = 7;
  attr.rnr_retry = 7;
  attr.sq_psn = sq_psn;
  attr.max_rd_atomic = 16;
  return Verbs()->ibv_modify_qp(qp, &attr,
                                IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT |
                                    IBV_QP_RNR_RETRY | IBV_QP_MAX_QP_RD_ATOMIC | IBV_QP_SQ_PSN);
}

inline int MoveFakeQueuePair(ibv_qp* qp, ibv_qp_state state) {
  ibv_qp_attr attr{};
  attr.qp_state = state;
  return Verbs()->ibv_modify_qp(qp, &attr, IBV_QP_STATE);
}

// Both to RTS, each with the other as its peer.
inline void ConnectFakeQueuePairs(ibv_qp* a, ibv_qp* b, int access_a = IBV_ACCESS_REMOTE_READ,
                                  int access_b = IBV_ACCESS_REMOTE_READ) {
  ASSERT_EQ(MoveFakeQueuePairToInit(a, access_a), 0);
  ASSERT_EQ(MoveFakeQueuePairToInit(b, access_b), 0);
  ASSERT_EQ(MoveFakeQueuePairToRtr(a, b->qp_num), 0);
  ASSERT_EQ(MoveFakeQueuePairToRtr(b, a->qp_num), 0);
  ASSERT_EQ(MoveFakeQueuePairToRts(a), 0);
  ASSERT_EQ(MoveFakeQueuePairToRts(b), 0);
}

inline ibv_qp_state FakeQueuePairState(ibv_qp* qp) {
  ibv_qp_attr attr{};
  ibv_qp_init_attr init_attr{};
  EXPECT_EQ(Verbs()->ibv_query_qp(qp, &attr, IBV_QP_STATE, &init_attr), 0);
  return attr.qp_state;
}

}  // namespace velmora::testing_support

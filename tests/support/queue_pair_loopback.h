#pragma once

// Queue pairs over the loopback fake verbs for tests and benchmarks: the
// shared receive queue a server queue pair needs (TestRequestLimiter), and
// the completion handler's part (PumpCompletions), which polls one CQ and
// hands every completion to the queue pair of its number.
//
//   TestRequestLimiter limiter(context, 64);
//   auto server = QueuePair::CreateForServer(&server, context, cq, limiter.srq(), "l",
//                                            false, {}, &limiter);
//   ... connect, send ...
//   PumpCompletions(cq, [&](uint32_t qp_num) { return ...; });
//
// Thread safety: one thread at a time.

#include <infiniband/verbs.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/function_ref.h"
#include "net/global_buffer_pool.h"
#include "rdma/ibverbs_wrapper.h"
#include "rdma/memory_keys.h"
#include "rdma/message_format.h"
#include "rdma/queue_pair.h"
#include "rdma/verbs_context.h"
#include "rdma/work_request_id.h"
#include "util/logging.h"

namespace velmora::testing_support {

// The shared receive queue of server queue pairs, kept full: every
// consumed buffer is posted again at once.
class TestRequestLimiter : public rdma::RequestLimiterInterface {
 public:
  TestRequestLimiter(rdma::VerbsContext* context, int receives) : context_(context) {
    ibv_srq_init_attr attr{};
    attr.attr.max_wr = static_cast<uint32_t>(receives);
    attr.attr.max_sge = 1;
    srq_ = rdma::IbVerbs::Get()->ibv_create_srq(context->pd(), &attr);
    CHECK(srq_ != nullptr);
    slots_.resize(static_cast<size_t>(receives));
    for (BufferView& slot : slots_) Post(&slot);
  }
  // After every queue pair on the queue.
  ~TestRequestLimiter() override { CHECK(rdma::IbVerbs::Get()->ibv_destroy_srq(srq_) == 0); }
  TestRequestLimiter(const TestRequestLimiter&) = delete;
  TestRequestLimiter& operator=(const TestRequestLimiter&) = delete;

  void ConsumeReceivedBuffer(BufferView* buffer) override { Post(buffer); }
  std::string ToString() const override { return "test limiter"; }
  ibv_srq* srq() const { return srq_; }

 private:
  void Post(BufferView* slot) {
    *slot = GetBufferPool()->AllocateView(rdma::kVerbsPacketSize);
    ibv_sge entry{.addr = reinterpret_cast<uint64_t>(slot->get()),
                  .length = static_cast<uint32_t>(slot->size()),
                  .lkey = rdma::LocalKey(slot->buffer(), context_->id())};
    ibv_recv_wr wr{};
    wr.wr_id = rdma::WorkRequestId::ForServerReceive(slot).GetValue();
    wr.sg_list = &entry;
    wr.num_sge = 1;
    ibv_recv_wr* bad = nullptr;
    CHECK(ibv_post_srq_recv(srq_, &wr, &bad) == 0);
  }

  rdma::VerbsContext* const context_;
  ibv_srq* srq_ = nullptr;
  std::deque<BufferView> slots_;
};

// Polls `cq` until it stays empty, handing each completion to the queue
// pair `find` names for its number; completions of other queue pairs (null)
// go to `unclaimed` when given.
inline void PumpCompletions(ibv_cq* cq, FunctionRef<rdma::QueuePair*(uint32_t qp_num)> find,
                            std::vector<ibv_wc>* unclaimed = nullptr) {
  ibv_wc completions[32];
  for (;;) {
    const int count = ibv_poll_cq(cq, 32, completions);
    CHECK(count >= 0);
    if (count == 0) return;
    for (int i = 0; i < count; ++i) {
      rdma::QueuePair* queue_pair = find(completions[i].qp_num);
      if (queue_pair != nullptr) {
        queue_pair->HandleWorkCompletion(completions[i]);
      } else if (unclaimed != nullptr) {
        unclaimed->push_back(completions[i]);
      }
    }
  }
}

}  // namespace velmora::testing_support

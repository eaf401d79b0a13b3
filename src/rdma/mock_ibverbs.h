#pragma once

// The in-memory fake verbs: device contexts, protection domains, memory
// registrations, completion channels and queues, shared receive queues and
// reliable-connected queue pairs as plain objects of this process, behind
// the same IbVerbs table (rdma/ibverbs_wrapper.h) as the real library, so
// that the RDMA transport runs unchanged on machines without RDMA devices.
//
//   auto table = std::make_unique<IbVerbs>();
//   MockIbVerbs fake(table.get());
//   IbVerbs::Set(std::move(table));
//   ibv_context* context = CreateFakeContext();    // instead of ibv_open_device
//
// What the fake does, as a provider and fabric would:
// - Any number of completion channels, CQs, SRQs, PDs and registrations per
//   context.  A completion goes to the CQ of its queue pair's side; a CQ
//   signals its channel once per req_notify_cq, when a completion arrives
//   while a notification is outstanding (one eventfd count per event).
//   get_cq_event returns -1 when no event waits, and also when every
//   completion of the CQ whose event it was has been polled (that stale
//   event is consumed; the notification stays outstanding).
// - Queue pairs start in RESET and move as the verbs interface allows
//   (RESET to INIT, INIT to INIT or RTR, RTR to RTS, RTS to RTS, any state
//   to ERR or RESET), each with exactly the attribute mask it requires and
//   may take; anything else fails with EINVAL.  query_qp reports what
//   modify_qp was given.
// - A SEND posted before RTS, or a receive in RESET, fails with EINVAL; a
//   full queue (max_send_wr or max_recv_wr slots in use until their
//   completions are polled, max_wr receives waiting on an SRQ) with ENOMEM.
// - A SEND gathers into the next receive of the peer (its receive queue or
//   SRQ) and completes on both sides.  Without a receive it waits, and the
//   work behind it on the same send queue waits too; posting never blocks.
//   A longer payload than the receive takes fails with IBV_WC_LOC_LEN_ERR
//   at the receiver and IBV_WC_REM_INV_REQ_ERR at the sender.
// - RDMA READ and WRITE copy within a live registration of the peer's PD
//   that grants remote read or write, when the peer QP's access flags allow
//   it, else IBV_WC_REM_ACCESS_ERR.  A local entry outside every live
//   registration of the QP's PD (with local write where data is written)
//   gives IBV_WC_LOC_PROT_ERR; a receive entry outside them gives the
//   receiver IBV_WC_LOC_PROT_ERR and the sender IBV_WC_REM_OP_ERR.  Inline
//   sends copy their bytes at posting and need no registration.
// - The peer of a queue pair is the QP its dest_qp_num names; one that is
//   gone, dead, not in RTR or RTS, or connected to another QP gives the
//   sender IBV_WC_RETRY_EXC_ERR.
// - Every error completion moves its QP to ERR.  In ERR, posted and later
//   work completes with IBV_WC_WR_FLUSH_ERR (receives waiting on an SRQ
//   stay there); RESET discards the queues without completions.
// - Keys are fixed (lkey 789, rkey 456); access is judged by address range,
//   PD and access flags.
// Misuse of the fake (foreign objects, unacknowledged events at CQ
// destruction, solicited-only notifications, a CQ overrun, queries of other
// ports or GID indexes) ends the process with an assertion.
//
// Thread safety: every entry point may run on any thread; each runs under
// the fake's one process-wide lock, so the work one thread posts on a queue
// pair is carried out in its posting order.  Nothing of the fake calls back
// into its users.

#include <infiniband/verbs.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rdma/ibverbs_wrapper.h"

namespace velmora::rdma {

// The only port and GID index the fake answers GID queries for: the test
// constants of the device set-up.
inline constexpr uint8_t kFakeTestPort = 1;
inline constexpr int kFakeTestGidIndex = 3;
// The fixed keys of every registration.
inline constexpr uint32_t kFakeLocalKey = 789;
inline constexpr uint32_t kFakeRemoteKey = 456;

// Fills a table with the fake's entries.  Device enumeration and opening
// (ibv_get_device_name, ibv_get_device_list, ibv_free_device_list,
// ibv_open_device, ibv_query_device) and the library stay null; the caller
// installs the table with IbVerbs::Set.
class MockIbVerbs {
 public:
  explicit MockIbVerbs(IbVerbs* table);
};

// A new fake device context, in place of ibv_open_device; ibv_close_device
// of the fake frees it with everything it still owns.  `device` is what the
// context's device field holds (null: the context has no device, and
// nothing may read its name).
ibv_context* CreateFakeContext(ibv_device* device = nullptr);

// Appends one completion, as if the fabric had produced it: to the CQ of
// the queue pair's receive side for receive opcodes, of its send side
// otherwise.  The queue pair must exist (std::out_of_range otherwise) and
// belong to `context`, unless `skip_qp_check` is set; then a number the
// fake does not know goes to the context's only CQ.
void AddCompletionEvent(ibv_context* context, uint32_t qp_num, bool skip_qp_check, uint64_t wr_id,
                        ibv_wc_status status, ibv_wc_opcode opcode, uint32_t byte_len,
                        bool with_imm, uint32_t imm_data);

// Faults for the tests of the transport.  Queue pairs are named by number;
// a number the fake does not know fails a check.
namespace fake_verbs {

// The next `count` events of the CQ are lost: the notification each would
// have answered is consumed and nothing is signalled.  The completions stay
// in the CQ for a later poll.
void LoseCompletionEvents(ibv_cq* cq, int count);

// Moves the queue pair to ERR now; its work flushes.
void MoveToError(uint32_t qp_num);

// The next post_send or post_recv on the queue pair fails with
// `error_number`, after the queue pair has moved to ERR, as a provider that
// refuses posts in ERR; nothing of that call is posted.
void FailNextPost(uint32_t qp_num, int error_number = EINVAL);

enum class WorkQueue { kSend, kReceive };

// The next work request the queue pair carries out on that queue (the next
// send-queue request it executes; the next receive a SEND consumes)
// completes with `status`, moving no data, and the queue pair goes to ERR.
// A failed receive gives its sender IBV_WC_REM_OP_ERR.
void FailNextWorkRequest(uint32_t qp_num, WorkQueue queue, ibv_wc_status status);

// The queue pairs stop at once, as a crashed process's would: completions
// they hold are dropped, their work flushes to their own CQs (so that their
// side can still be shut down), nothing they were sending arrives, and all
// later traffic to or from them ends in IBV_WC_RETRY_EXC_ERR.
void KillQueuePairs(const std::vector<uint32_t>& qp_nums);

// Completions of the queue pair (both sides) wait, in order, until they are
// released; data still moves.  Release returns how many it handed to the
// CQs.
void HoldCompletions(uint32_t qp_num);
size_t ReleaseCompletions(uint32_t qp_num);

// What a queue pair has in flight, for tests.
struct QueuePairCounts {
  size_t pending_sends = 0;     // posted, not carried out
  size_t posted_receives = 0;   // posted on its own receive queue, not consumed
  size_t held_completions = 0;
  uint32_t send_slots_used = 0;
  uint32_t receive_slots_used = 0;
};
QueuePairCounts Counts(uint32_t qp_num);

}  // namespace fake_verbs

}  // namespace velmora::rdma

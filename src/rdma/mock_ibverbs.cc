/*
 * Connects the verbs table to the fake: small free functions with the verbs signatures pass their
 * arguments to the one FakeVerbs engine of the process and hand its result back. The GID and port
 * queries are the exception, since they answer with constants and never reach the engine. The
 * injection and fault functions further down call the same engine, so they act on the objects that
 * were made through the table.
 */
#include "rdma/mock_ibverbs.h"

#include <cstring>

#include "rdma/fake_verbs_engine.h"
#include "util/logging.h"

namespace velmora::rdma {

namespace {

using fake_verbs_internal::FakeVerbs;

int DoGetCqEvent(ibv_comp_channel* channel, ibv_cq** cq, void** cq_context) {
  return FakeVerbs::Get().GetCqEvent(channel, cq, cq_context);
}

void DoAckCqEvents(ibv_cq* cq, unsigned int count) { FakeVerbs::Get().AckCqEvents(cq, count); }

int DoModifyQp(ibv_qp* qp, ibv_qp_attr* attr, int mask) {
  return FakeVerbs::Get().ModifyQp(qp, attr, mask);
}

// Any other port or index ends the process instead of returning an error, so a caller that asks
// for the wrong one is noticed at once.
int DoQueryGid(ibv_context* /*context*/, uint8_t port_num, int index, ibv_gid* gid) {
  CHECK(port_num == kFakeTestPort);
  CHECK(index == kFakeTestGidIndex);
  // The letters leave out K, which makes 16 of them from A to Q. The array has 17 bytes with its
  // terminator, hence the minus 1 in the assertion; the terminator is not copied.
  static constexpr char kFakeGid[] = "ABCDEFGHIJLMNOPQ";
  static_assert(sizeof(kFakeGid) - 1 == sizeof(gid->raw));
  std::memcpy(gid->raw, kFakeGid, sizeof(gid->raw));
  return 0;
}

ibv_comp_channel* DoCreateCompChannel(ibv_context* context) {
  return FakeVerbs::Get().CreateCompChannel(context);
}

int DoDestroyCompChannel(ibv_comp_channel* channel) {
  return FakeVerbs::Get().DestroyCompChannel(channel);
}

int DoCloseDevice(ibv_context* context) { return FakeVerbs::Get().CloseDevice(context); }

ibv_pd* DoAllocPd(ibv_context* context) { return FakeVerbs::Get().AllocPd(context); }

int DoDeallocPd(ibv_pd* pd) { return FakeVerbs::Get().DeallocPd(pd); }

// The completion vector is dropped, so a caller's choice of vector has no effect here.
ibv_cq* DoCreateCq(ibv_context* context, int cqe, void* cq_context, ibv_comp_channel* channel,
                   int /*comp_vector*/) {
  return FakeVerbs::Get().CreateCq(context, cqe, cq_context, channel);
}

// Gives EBUSY while a queue pair still uses the CQ, so the queue pairs have to be destroyed first.
int DoDestroyCq(ibv_cq* cq) { return FakeVerbs::Get().DestroyCq(cq); }

ibv_qp* DoCreateQp(ibv_pd* pd, ibv_qp_init_attr* init_attr) {
  return FakeVerbs::Get().CreateQp(pd, init_attr);
}

int DoQueryQp(ibv_qp* qp, ibv_qp_attr* attr, int mask, ibv_qp_init_attr* init_attr) {
  return FakeVerbs::Get().QueryQp(qp, attr, mask, init_attr);
}

int DoDestroyQp(ibv_qp* qp) { return FakeVerbs::Get().DestroyQp(qp); }

// Every port of a fake device is an active InfiniBand port.
int DoQueryPort(ibv_context* /*context*/, uint8_t /*port_num*/, ibv_port_attr* port_attr) {
  *port_attr = ibv_port_attr{};
  // The assignment above cleared the whole structure, so fields not set here, such as max_mtu,
  // read 0 whatever the caller had in them.
  port_attr->state = IBV_PORT_ACTIVE;
  port_attr->gid_tbl_len = 3;
  port_attr->lid = 1234;
  port_attr->link_layer = IBV_LINK_LAYER_INFINIBAND;
  return 0;
}

ibv_mr* DoRegMr(ibv_pd* pd, void* addr, size_t length, int access) {
  return FakeVerbs::Get().RegMr(pd, addr, length, access);
}

int DoDeregMr(ibv_mr* mr) { return FakeVerbs::Get().DeregMr(mr); }

ibv_srq* DoCreateSrq(ibv_pd* pd, ibv_srq_init_attr* init_attr) {
  return FakeVerbs::Get().CreateSrq(pd, init_attr);
}

int DoDestroySrq(ibv_srq* srq) { return FakeVerbs::Get().DestroySrq(srq); }

}  // namespace

// Writes just the entries named below and leaves the others as they are, so device entries set by
// the caller survive. The object keeps no pointer to the table. ibv_post_send, ibv_post_recv,
// ibv_poll_cq and ibv_req_notify_cq have no entry, because verbs.h defines them inline over the
// context's ops.
MockIbVerbs::MockIbVerbs(IbVerbs* table) {
  table->ibv_get_cq_event = DoGetCqEvent;
  table->ibv_ack_cq_events = DoAckCqEvents;
  table->ibv_modify_qp = DoModifyQp;
  table->ibv_query_gid = DoQueryGid;
  table->ibv_create_comp_channel = DoCreateCompChannel;
  table->ibv_destroy_comp_channel = DoDestroyCompChannel;
  table->ibv_close_device = DoCloseDevice;
  table->ibv_alloc_pd = DoAllocPd;
  table->ibv_dealloc_pd = DoDeallocPd;
  table->ibv_create_cq = DoCreateCq;
  table->ibv_destroy_cq = DoDestroyCq;
  table->ibv_create_qp = DoCreateQp;
  table->ibv_query_qp = DoQueryQp;
  table->ibv_destroy_qp = DoDestroyQp;
  // ibv_query_port and ibv_reg_mr are also function-like macros in verbs.h. They expand only
  // before an opening parenthesis, so these assignments reach the fields.
  table->ibv_query_port = DoQueryPort;
  table->ibv_reg_mr = DoRegMr;
  table->ibv_dereg_mr = DoDeregMr;
  table->ibv_create_srq = DoCreateSrq;
  table->ibv_destroy_srq = DoDestroySrq;
  table->ibv_wc_status_str = DoWcStatusStr;
}

ibv_context* CreateFakeContext(ibv_device* device) {
  return FakeVerbs::Get().CreateContext(device);
}

void AddCompletionEvent(ibv_context* context, uint32_t qp_num, bool skip_qp_check, uint64_t wr_id,
                        ibv_wc_status status, ibv_wc_opcode opcode, uint32_t byte_len,
                        bool with_imm, uint32_t imm_data) {
  FakeVerbs::Get().AddCompletionEvent(context, qp_num, skip_qp_check, wr_id, status, opcode,
                                      byte_len, with_imm, imm_data);
}

namespace fake_verbs {

// Just the signal is lost, so a user that sleeps on the channel makes no progress until it polls
// the CQ for some other reason.
void LoseCompletionEvents(ibv_cq* cq, int count) {
  FakeVerbs::Get().LoseCompletionEvents(cq, count);
}

void MoveToError(uint32_t qp_num) { FakeVerbs::Get().MoveToError(qp_num); }

void FailNextPost(uint32_t qp_num, int error_number) {
  FakeVerbs::Get().FailNextPost(qp_num, error_number);
}

void FailNextWorkRequest(uint32_t qp_num, WorkQueue queue, ibv_wc_status status) {
  FakeVerbs::Get().FailNextWorkRequest(qp_num, queue, status);
}

// The whole set goes down in one call, under one hold of the engine's lock, so no traffic between
// two of them slips in as it could with a call for each.
void KillQueuePairs(const std::vector<uint32_t>& qp_nums) {
  FakeVerbs::Get().KillQueuePairs(qp_nums);
}

// Slots are freed when completions are polled, so a long hold can fill a queue and make later
// posts fail with ENOMEM.
void HoldCompletions(uint32_t qp_num) { FakeVerbs::Get().HoldCompletions(qp_num); }

size_t ReleaseCompletions(uint32_t qp_num) { return FakeVerbs::Get().ReleaseCompletions(qp_num); }

QueuePairCounts Counts(uint32_t qp_num) { return FakeVerbs::Get().Counts(qp_num); }

}  // namespace fake_verbs

}  // namespace velmora::rdma

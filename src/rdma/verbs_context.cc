/*
 * Opens one verbs device on a chosen port and GID index, and keeps its device context and
 * protection domain until they are released. Initialize works in steps, each needing the one
 * before: open the device, query it and its port, allocate the domain. Shutdown goes the other
 * way. The two pointers double as state: null means there is nothing to release, which lets
 * Shutdown follow a failed Initialize or a second Shutdown.
 */
#include "rdma/verbs_context.h"

#include <cerrno>
#include <memory>
#include <sstream>
#include <utility>

#include "base/text.h"
#include "rdma/ibverbs_wrapper.h"
#include "util/logging.h"

namespace velmora::rdma {

VerbsContext::VerbsContext(ContextId id, std::string name, const FlowLabelConfig* flow_label_config)
    : id_(id), name_(std::move(name)), flow_label_config_(flow_label_config) {}

bool VerbsContext::Initialize(const ChosenConfiguration& chosen) {
  CHECK(context_ == nullptr);
  IbVerbs* verbs = IbVerbs::Get();
  context_ = verbs->ibv_open_device(chosen.device);
  if (context_ == nullptr) {
    LOG(ERROR) << "Couldn't get context for device " << verbs->ibv_get_device_name(chosen.device);
    return false;
  }
  ib_port_ = static_cast<int>(chosen.port);
  gid_index_ = chosen.gid_index;

  ibv_device_attr device_attr{};
  // A device that opens but cannot be queried ends the process, whereas a failing port query only
  // makes Initialize return false.
  CHECK(IbVerbs::Get()->ibv_query_device(context_, &device_attr) == 0);
  // The library's entry fills only the attributes it knows.
  ibv_port_attr port_attr{};
  // The parentheses keep the function-like macro ibv_query_port of verbs.h from expanding, so that
  // the call goes through the table's entry.
  const int query_result =
      (verbs->ibv_query_port)(context_, static_cast<uint8_t>(ib_port_), &port_attr);
  // The verbs call returns the error number itself, so the result is formatted rather than errno.
  if (query_result != 0) {
    LOG(ERROR) << "Could not query port " << ib_port_ << ": " << ErrnoToString(query_result);
    CloseAfterFailure();
    return false;
  }
  active_mtu_ = port_attr.active_mtu;
  link_layer_ = port_attr.link_layer;

  const char* device_name = verbs->ibv_get_device_name(chosen.device);
  LOG(INFO) << "Using device " << device_name << " port " << ib_port_ << " gid index "
            << gid_index_ << " mtu type " << active_mtu_;
  LOG(INFO) << "Device has " << static_cast<int>(device_attr.phys_port_cnt)
            << " ports with limits max_qp " << device_attr.max_qp << ", max_qp_wr "
            << device_attr.max_qp_wr << ", max_cq " << device_attr.max_cq << ", max_cqe "
            << device_attr.max_cqe << ", max_srq " << device_attr.max_srq << ", max_srq_wr "
            << device_attr.max_srq_wr << ", max_sge " << device_attr.max_sge
            << ", max_qp_rd_atom " << device_attr.max_qp_rd_atom << ", max_res_rd_atom "
            << device_attr.max_res_rd_atom << ", max_qp_init_rd_atom "
            << device_attr.max_qp_init_rd_atom << ", max_mr " << device_attr.max_mr
            << ", max_mr_size " << device_attr.max_mr_size;

  pd_ = verbs->ibv_alloc_pd(context_);
  if (pd_ != nullptr) return true;
  LOG(ERROR) << "Could not allocate PD";
  CloseAfterFailure();
  return false;
}

// Runs only while pd_ is still null, so the device has no domain left to release. Clearing
// context_ makes a later Shutdown skip the device.
void VerbsContext::CloseAfterFailure() {
  CHECK(IbVerbs::Get()->ibv_close_device(context_) == 0);
  context_ = nullptr;
}

// Installs a table only when there is none, so that several test contexts can share one.
// link_layer_ keeps its initial 0.
ibv_context* VerbsContext::InitializeForTest() {
  CHECK(context_ == nullptr);
  if (IbVerbs::Get() == nullptr) {
    auto table = std::make_unique<IbVerbs>();
    MockIbVerbs fill(table.get());
    IbVerbs::Set(std::move(table));
  }
  context_ = CreateFakeContext();
  ib_port_ = TEST_PORT;
  gid_index_ = TEST_GID_INDEX;
  active_mtu_ = IBV_MTU_4096;
  pd_ = IbVerbs::Get()->ibv_alloc_pd(context_);
  CHECK(pd_ != nullptr);
  return context_;
}

void VerbsContext::Shutdown() {
  // The domain goes before the device it was allocated on.
  if (pd_ != nullptr) {
    const int result = IbVerbs::Get()->ibv_dealloc_pd(pd_);
    if (result != 0) {
      // A check of the call, with the verbs' error number as its detail.
      FatalLogMessage(__FILE__, __func__, __LINE__).stream()
          << "Assertion has failed IbVerbs::Get()->ibv_dealloc_pd(pd_) == 0: "
          << ErrnoToString(result);
    }
    pd_ = nullptr;
  }
  if (context_ != nullptr) {
    CHECK(IbVerbs::Get()->ibv_close_device(context_) == 0);
    context_ = nullptr;
  }
}

int VerbsContext::ib_port() const {
  CHECK(ib_port_ != RdmaConfig::PORT_UNSPECIFIED);
  return ib_port_;
}

std::string VerbsContext::ToString() const {
  // Also shown before Initialize and after Shutdown, when context_ is null.
  const char* device_name = "none";
  if (context_ != nullptr && context_->device != nullptr) {
    device_name = IbVerbs::Get()->ibv_get_device_name(context_->device);
  }
  std::ostringstream out;
  out << name_ << " / device " << device_name << ", port " << ib_port_ << " GID index "
      << gid_index_;
  return out.str();
}

}  // namespace velmora::rdma

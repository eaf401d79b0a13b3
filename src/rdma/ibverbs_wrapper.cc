#include "rdma/ibverbs_wrapper.h"

#include <atomic>
#include <stdexcept>
#include <utility>

#include "util/dynamic_library.h"
#include "util/logging.h"

namespace velmora::rdma {

namespace {

// The installed table: owned here, read through the atomic pointer.  Both
// are written only by Set.  The owner is never destroyed: a program that
// exits with a channel factory still running has completion threads that
// call through the table while the exit handlers run, so the last table
// (and the library it opened) stays until the process is gone.
std::unique_ptr<IbVerbs>& InstalledVerbsTable() {
  static auto* const table = new std::unique_ptr<IbVerbs>();
  return *table;
}
std::atomic<IbVerbs*> current_verbs_table{nullptr};

template <typename Function>
void ResolveVerb(DynamicLibrary* library, const char* name, Function* entry) {
  *entry = reinterpret_cast<Function>(library->Resolve(name));
}

}  // namespace

std::unique_ptr<IbVerbs> IbVerbs::Load() { return Load(kLibraryName); }

std::unique_ptr<IbVerbs> IbVerbs::Load(const char* library_name) {
  try {
    return std::make_unique<IbVerbs>(std::make_unique<DynamicLibrary>(library_name));
  } catch (const std::runtime_error& error) {
    LOG(ERROR) << error.what();
    return nullptr;
  }
}

IbVerbs* IbVerbs::Get() { return current_verbs_table.load(std::memory_order_acquire); }

void IbVerbs::Set(std::unique_ptr<IbVerbs> table) {
  current_verbs_table.store(table.get(), std::memory_order_release);
  // The previous table, and with it its library, goes here.
  std::swap(InstalledVerbsTable(), table);
}

IbVerbs::IbVerbs() = default;

IbVerbs::IbVerbs(std::unique_ptr<DynamicLibrary> library) : library_(std::move(library)) {
  // Strictly in table order: the first missing entry is the one reported.
  // A throw destroys library_, which closes the library.
  DynamicLibrary* lib = library_.get();
  ResolveVerb(lib, "ibv_get_cq_event", &ibv_get_cq_event);
  ResolveVerb(lib, "ibv_ack_cq_events", &ibv_ack_cq_events);
  ResolveVerb(lib, "ibv_modify_qp", &ibv_modify_qp);
  ResolveVerb(lib, "ibv_query_gid", &ibv_query_gid);
  ResolveVerb(lib, "ibv_get_device_name", &ibv_get_device_name);
  ResolveVerb(lib, "ibv_create_comp_channel", &ibv_create_comp_channel);
  ResolveVerb(lib, "ibv_destroy_comp_channel", &ibv_destroy_comp_channel);
  ResolveVerb(lib, "ibv_get_device_list", &ibv_get_device_list);
  ResolveVerb(lib, "ibv_free_device_list", &ibv_free_device_list);
  ResolveVerb(lib, "ibv_open_device", &ibv_open_device);
  ResolveVerb(lib, "ibv_close_device", &ibv_close_device);
  ResolveVerb(lib, "ibv_query_device", &ibv_query_device);
  ResolveVerb(lib, "ibv_alloc_pd", &ibv_alloc_pd);
  ResolveVerb(lib, "ibv_dealloc_pd", &ibv_dealloc_pd);
  ResolveVerb(lib, "ibv_create_cq", &ibv_create_cq);
  ResolveVerb(lib, "ibv_destroy_cq", &ibv_destroy_cq);
  ResolveVerb(lib, "ibv_create_qp", &ibv_create_qp);
  ResolveVerb(lib, "ibv_query_qp", &ibv_query_qp);
  ResolveVerb(lib, "ibv_destroy_qp", &ibv_destroy_qp);
  ResolveVerb(lib, "ibv_query_port", &ibv_query_port);
  ResolveVerb(lib, "ibv_reg_mr", &ibv_reg_mr);
  ResolveVerb(lib, "ibv_dereg_mr", &ibv_dereg_mr);
  ResolveVerb(lib, "ibv_create_srq", &ibv_create_srq);
  ResolveVerb(lib, "ibv_destroy_srq", &ibv_destroy_srq);
  ResolveVerb(lib, "ibv_wc_status_str", &ibv_wc_status_str);
}

IbVerbs::~IbVerbs() = default;

std::string WcOpcodeName(int opcode) {
  switch (opcode) {
    case IBV_WC_SEND:
      return "IBV_WC_SEND";
    case IBV_WC_RDMA_WRITE:
      return "IBV_WC_RDMA_WRITE";
    case IBV_WC_RDMA_READ:
      return "IBV_WC_RDMA_READ";
    case IBV_WC_COMP_SWAP:
      return "IBV_WC_COMP_SWAP";
    case IBV_WC_FETCH_ADD:
      return "IBV_WC_FETCH_ADD";
    case IBV_WC_BIND_MW:
      return "IBV_WC_BIND_MW";
    case IBV_WC_LOCAL_INV:
      return "IBV_WC_LOCAL_INV";
    case IBV_WC_TSO:
      return "IBV_WC_TSO";
    case IBV_WC_RECV:
      return "IBV_WC_RECV";
    case IBV_WC_RECV_RDMA_WITH_IMM:
      return "IBV_WC_RECV_RDMA_WITH_IMM";
    default:
      return "unknown (" + std::to_string(opcode) + ")";
  }
}

const char* DoWcStatusStr(ibv_wc_status status) {
  // Indexed by the status value, in the library's order.
  static constexpr const char* kNames[] = {
      "IBV_WC_SUCCESS",           "IBV_WC_LOC_LEN_ERR",       "IBV_WC_LOC_QP_OP_ERR",
      "IBV_WC_LOC_EEC_OP_ERR",    "IBV_WC_LOC_PROT_ERR",      "IBV_WC_WR_FLUSH_ERR",
      "IBV_WC_MW_BIND_ERR",       "IBV_WC_BAD_RESP_ERR",      "IBV_WC_LOC_ACCESS_ERR",
      "IBV_WC_REM_INV_REQ_ERR",   "IBV_WC_REM_ACCESS_ERR",    "IBV_WC_REM_OP_ERR",
      "IBV_WC_RETRY_EXC_ERR",     "IBV_WC_RNR_RETRY_EXC_ERR", "IBV_WC_LOC_RDD_VIOL_ERR",
      "IBV_WC_REM_INV_RD_REQ_ERR", "IBV_WC_REM_ABORT_ERR",    "IBV_WC_INV_EECN_ERR",
      "IBV_WC_INV_EEC_STATE_ERR", "IBV_WC_FATAL_ERR",         "IBV_WC_RESP_TIMEOUT_ERR",
      "IBV_WC_GENERAL_ERR",
  };
  const int index = static_cast<int>(status);
  if (index < 0 || index >= static_cast<int>(std::size(kNames))) {
    return "<unknown ibv_wc_status value>";
  }
  return kNames[index];
}

}  // namespace velmora::rdma

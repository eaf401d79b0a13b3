#pragma once

// IbVerbs: the table of the libibverbs entry points the RDMA transport
// calls, and the one process-wide instance of it.  The transport is never
// linked against libibverbs: set-up opens "libibverbs.so.1" at run time and
// looks the 25 entries up by name (Load), or a test installs the in-memory
// fake verbs into the same kind of table (rdma/mock_ibverbs.h).  Every call
// of one of these verbs goes through IbVerbs::Get(), so the transport cannot
// tell the library from the fake; a machine without the library runs with
// RDMA off.
//
//   std::unique_ptr<IbVerbs> table = IbVerbs::Load();   // null: no RDMA
//   if (table != nullptr) IbVerbs::Set(std::move(table));
//   ... IbVerbs::Get()->ibv_alloc_pd(context) ...
//   ... (IbVerbs::Get()->ibv_query_port)(context, port, &attributes) ...
//
// <infiniband/verbs.h> defines ibv_query_port and ibv_reg_mr as macros (over
// inline code that reads the extended context of a real provider): call
// those two members in parentheses, as above, so that the table's entry is
// what runs.  Clear the port attributes before the query, as the macro
// does: the library's entry fills only the attributes it knows.
//
// The verbs the header defines inline (ibv_post_send, ibv_post_recv,
// ibv_post_srq_recv, ibv_poll_cq, ibv_req_notify_cq) are not in the table:
// they go through the operation table of the device context that owns the
// QP, SRQ or CQ, the provider's or the fake context's, and are called as the
// header's inline functions.
//
// Thread safety: Get may run on any thread without a lock.  Set runs during
// set-up and teardown only, while no verbs object exists (replacing a loaded
// table unloads its library) and no completion thread runs.

#include <infiniband/verbs.h>

#include <memory>
#include <string>

namespace velmora {
class DynamicLibrary;
}

namespace velmora::rdma {

class IbVerbs {
 public:
  static constexpr const char* kLibraryName = "libibverbs.so.1";

  // Opens kLibraryName and resolves every entry; null (after one Error
  // line, the load or lookup failure's text) when the library or one of its
  // entries is missing.  Installs nothing.
  static std::unique_ptr<IbVerbs> Load();
  // The same from another library name or path: tests load libraries of
  // their own with it.
  static std::unique_ptr<IbVerbs> Load(const char* library_name);

  // The installed table, or null when none is.  The table installed last
  // is never destroyed, not even at exit: threads a program left running
  // may still call through it while static objects go.
  static IbVerbs* Get();
  // Installs `table` (null: none) and destroys the table installed before,
  // closing its library.
  static void Set(std::unique_ptr<IbVerbs> table);

  // Every entry null and no library: the fake fills it.
  IbVerbs();
  // Takes the opened library and resolves the 25 entries in table order.
  // Throws std::runtime_error "Failed to resolve function <name>: <loader's
  // text>" for the first one missing, after closing the library.
  explicit IbVerbs(std::unique_ptr<DynamicLibrary> library);
  ~IbVerbs();
  IbVerbs(const IbVerbs&) = delete;
  IbVerbs& operator=(const IbVerbs&) = delete;

  // The entries, in table order, each named as the libibverbs function it
  // holds.
  decltype(&::ibv_get_cq_event) ibv_get_cq_event = nullptr;
  decltype(&::ibv_ack_cq_events) ibv_ack_cq_events = nullptr;
  decltype(&::ibv_modify_qp) ibv_modify_qp = nullptr;
  decltype(&::ibv_query_gid) ibv_query_gid = nullptr;
  decltype(&::ibv_get_device_name) ibv_get_device_name = nullptr;
  decltype(&::ibv_create_comp_channel) ibv_create_comp_channel = nullptr;
  decltype(&::ibv_destroy_comp_channel) ibv_destroy_comp_channel = nullptr;
  decltype(&::ibv_get_device_list) ibv_get_device_list = nullptr;
  decltype(&::ibv_free_device_list) ibv_free_device_list = nullptr;
  decltype(&::ibv_open_device) ibv_open_device = nullptr;
  decltype(&::ibv_close_device) ibv_close_device = nullptr;
  decltype(&::ibv_query_device) ibv_query_device = nullptr;
  decltype(&::ibv_alloc_pd) ibv_alloc_pd = nullptr;
  decltype(&::ibv_dealloc_pd) ibv_dealloc_pd = nullptr;
  decltype(&::ibv_create_cq) ibv_create_cq = nullptr;
  decltype(&::ibv_destroy_cq) ibv_destroy_cq = nullptr;
  decltype(&::ibv_create_qp) ibv_create_qp = nullptr;
  decltype(&::ibv_query_qp) ibv_query_qp = nullptr;
  decltype(&::ibv_destroy_qp) ibv_destroy_qp = nullptr;
  // The library's entry fills the attribute layout it was built with, a
  // prefix of the header's.
  int (*ibv_query_port)(ibv_context* context, uint8_t port_num, ibv_port_attr* port_attr) = nullptr;
  ibv_mr* (*ibv_reg_mr)(ibv_pd* pd, void* addr, size_t length, int access) = nullptr;
  decltype(&::ibv_dereg_mr) ibv_dereg_mr = nullptr;
  decltype(&::ibv_create_srq) ibv_create_srq = nullptr;
  decltype(&::ibv_destroy_srq) ibv_destroy_srq = nullptr;
  decltype(&::ibv_wc_status_str) ibv_wc_status_str = nullptr;

 private:
  // Null for the fake's table.
  std::unique_ptr<DynamicLibrary> library_;
};

// "IBV_WC_SEND" ... "IBV_WC_RECV_RDMA_WITH_IMM" for the completion opcodes,
// "unknown (<n>)" for any other value.
std::string WcOpcodeName(int opcode);

// The enumerator name of a work-completion status ("IBV_WC_SUCCESS" ...
// "IBV_WC_GENERAL_ERR"), "<unknown ibv_wc_status value>" for any other
// value: the fake's ibv_wc_status_str.
const char* DoWcStatusStr(ibv_wc_status status);

}  // namespace velmora::rdma

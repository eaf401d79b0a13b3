// A stand-in for libibverbs that defines the entry points of the verbs
// table by name, without any behaviour: the loader tests open it instead of
// the real library.  Built with VELMORA_TEST_IBVERBS_WITHOUT_LAST_ENTRY, it
// lacks the table's last entry.
extern "C" {
int ibv_get_cq_event() { return 0; }
int ibv_ack_cq_events() { return 0; }
int ibv_modify_qp() { return 0; }
int ibv_query_gid() { return 0; }
int ibv_get_device_name() { return 0; }
int ibv_create_comp_channel() { return 0; }
int ibv_destroy_comp_channel() { return 0; }
int ibv_get_device_list() { return 0; }
int ibv_free_device_list() { return 0; }
int ibv_open_device() { return 0; }
int ibv_close_device() { return 0; }
int ibv_query_device() { return 0; }
int ibv_alloc_pd() { return 0; }
int ibv_dealloc_pd() { return 0; }
int ibv_create_cq() { return 0; }
int ibv_destroy_cq() { return 0; }
int ibv_create_qp() { return 0; }
int ibv_query_qp() { return 0; }
int ibv_destroy_qp() { return 0; }
int ibv_query_port() { return 0; }
int ibv_reg_mr() { return 0; }
int ibv_dereg_mr() { return 0; }
int ibv_create_srq() { return 0; }
int ibv_destroy_srq() { return 0; }
#ifndef VELMORA_TEST_IBVERBS_WITHOUT_LAST_ENTRY
int ibv_wc_status_str() { return 0; }
#endif
}

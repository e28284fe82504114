/*
 * clt_net.cpp - the module's entry and life cycle.  (Placeholder: filled by
 * the foundation work.)
 */
#include "src/clt_net.h"

#include "src/common.h"

std::atomic<int32_t> g_module_state{0};
std::atomic<uint8_t> g_netinfo_flag{1};
std::atomic<uint8_t> g_dns_flag{1};
int32_t g_etw_state = 0;
clt_net_stats g_stats;

int16_t read_switch(switch_id) { return 1; }
DWORD cltnet_handle_thread(void *) { return 0; }
int clt_net_main_loop(void) { return -1; }
int register_ipc_handlers(void) { return 0; }
int clt_status_handler(void *, void *, uint32_t) { return 0; }
int clt_stats_handler(void *, void *, uint32_t) { return 0; }
CLT_EXPORT uint32_t strcpy_s(char *, uint64_t, const char *) { return 0xFFFFFFFFu; }
CLT_EXPORT uint32_t strcat_s(char *, uint64_t, const char *) { return 0xFFFFFFFFu; }
CLT_EXPORT int32_t zel_clt_net_init(void) { return 0; }

BOOL WINAPI DllMain(HMODULE module, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        DisableThreadLibraryCalls(module);
    return TRUE;
}

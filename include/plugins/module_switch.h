/*
 * module_switch.h - binding to the switch block g_ms_conf of the
 * module-switch module.  The address is looked up at the first read and
 * kept for the life of the process once found; the module is never closed
 * then.  A failed binding leaves the cache empty, so the next read tries
 * (and logs) again.
 */
#ifndef CLT_PLUGINS_MODULE_SWITCH_H
#define CLT_PLUGINS_MODULE_SWITCH_H

#include <atomic>

#include "agent/tavbase/tavbase.h"
#include "clt_net/switch_block.h"
#include "platform/win32.h"

#define MODULE_SWITCH_MODULE "zel_module_switch.1.dll"

namespace {

/* Read by the host's thread (the initialiser) and the worker thread. */
[[maybe_unused]] std::atomic<unsigned char *> g_ms_conf_addr;

/* The block's address, or null when it cannot be bound. */
[[maybe_unused]] unsigned char *module_switch_block(void)
{
    unsigned char *block = g_ms_conf_addr.load(std::memory_order_acquire);
    if (block)
        return block;
    void *module = dll_open(MODULE_SWITCH_MODULE);
    if (!module) {
        error_output(LOG_WARNING, __FILE_NAME__, __LINE__,
                     "load switch module failed, errno: %d\n", (int)GetLastError());
        return nullptr;
    }
    block = (unsigned char *)dll_get_addr(module, "g_ms_conf");
    if (!block) {
        error_output(LOG_WARNING, __FILE_NAME__, __LINE__,
                     "module_switch load g_ms_conf symbol failed, errno: %d\n",
                     (int)GetLastError());
        dll_close(module);
        return nullptr;
    }
    g_ms_conf_addr.store(block, std::memory_order_release);
    return block;
}

/* A 16-bit field of the block, read whole: the module-switch module may be
 * refilling the block at the same moment. */
[[maybe_unused]] int16_t module_switch_field(unsigned char *block, size_t offset)
{
    return std::atomic_ref<int16_t>(*reinterpret_cast<int16_t *>(block + offset))
        .load(std::memory_order_relaxed);
}

[[maybe_unused]] int32_t module_switch_layout(unsigned char *block)
{
    return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t *>(block + SWITCH_OFF_LAYOUT))
        .load(std::memory_order_relaxed);
}

} // namespace

#endif

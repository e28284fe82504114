/*
 * ipc_module_set.h - an IPC handler set registered for as long as the
 * stand-in module that holds it is loaded: a file-level object of that
 * module registers it when the module is loaded and unregisters it when
 * it is unloaded (a test's dlclose).  A process that ends may have ended
 * the IPC thread inside one of the handlers, so nothing is waited for then
 * (platform/dll.h).  A failed registration is logged with WHO, the
 * module's name in its log lines.
 */
#ifndef TAV_IPC_MODULE_SET_H
#define TAV_IPC_MODULE_SET_H

#include "agent/ipc/tav_ipc.h"
#include "agent/tavbase/tavbase.h"
#include "platform/dll.h"

struct ipc_module_set {
    bool registered = false;
    ipc_module_set(const char *who, const char *name, const ipc_handler_set *set)
    {
        int rc = reg_ipc_handler(name, set);
        if (rc != 0)
            error_output(LOG_WARNING, __FILE_NAME__, __LINE__, "%s: IPC handler set %s not registered: %d", who,
                         name, rc);
        registered = rc == 0;
    }
    ~ipc_module_set()
    {
        if (registered && !clt_process_exiting())
            unreg_ipc_handler();
    }
    ipc_module_set(const ipc_module_set &) = delete;
    ipc_module_set &operator=(const ipc_module_set &) = delete;
};

#endif

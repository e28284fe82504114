/*
 * ipc_registry.h - what libtavipc needs of libipc_handler beyond the public
 * reg/unreg pair: a way to run a registered handler set while the registry
 * knows it is running, so that unreg_ipc_handler can wait for it.
 */
#ifndef TAV_IPC_REGISTRY_H
#define TAV_IPC_REGISTRY_H

#include "agent/ipc/tav_ipc.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ipc_registry_entry ipc_registry_entry;

/* The set registered under NAME (copied into *set), marked running until
 * ipc_registry_release; null when no such set is registered (or it is
 * being removed). */
ipc_registry_entry *ipc_registry_acquire(const char *name, ipc_handler_set *set);
void ipc_registry_release(ipc_registry_entry *entry);

#ifdef __cplusplus
}
#endif

#endif

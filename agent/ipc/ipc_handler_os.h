/*
 * ipc_handler_os.h - what libipc_handler asks of the system: which shared
 * object a code address belongs to.  ipc_handler_posix.cpp and
 * ipc_handler_win32.cpp.
 */
#ifndef TAV_IPC_HANDLER_OS_H
#define TAV_IPC_HANDLER_OS_H

/* An identity of the shared object (or program) holding CODE, the same for
 * every address in it; null when it cannot be told. */
const void *ipc_owner_of(const void *code);

#endif

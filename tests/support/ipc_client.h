/*
 * ipc_client.h - one request to the agent's IPC server, as an operator's
 * client sends it, for tests that ask the module's handlers through a real
 * socket (a named pipe on Windows).
 */
#ifndef CLT_TEST_IPC_CLIENT_H
#define CLT_TEST_IPC_CLIENT_H

#include <string>

/* Sends REQUEST as one line and returns the reply up to and including its
 * "result: CODE TEXT" line, or what came before the 10-second bound; "" when
 * the server cannot be reached.  SOCKET_PATH is the path the server was
 * started with (on Windows the named pipe derived from it is asked).
 * ipc_client_posix.cpp, ipc_client_win32.cpp. */
std::string ipc_ask(const std::string &socket_path, const std::string &request);

#endif

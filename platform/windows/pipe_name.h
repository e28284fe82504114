/*
 * pipe_name.h - the named pipe that stands for an installation's IPC
 * socket on Windows, shared by the server (libtavipc) and its client
 * (clt-netctl).  Windows build only.
 *
 * Named pipes live in one namespace for the whole machine, so the name is
 * derived from the installation: "\\.\pipe\clt-net-agent-" and sixteen hex
 * digits of a 64-bit FNV-1a hash of the socket's full path (made absolute,
 * ".." resolved, '/' as '\', ASCII letters in lower case, as Windows
 * compares paths).  Two installations get two names; the server and a
 * client that name the same socket get the same one, whichever way they
 * spell it.  Links are not resolved: an installation reached through a
 * junction is another name.
 */
#ifndef CLT_PLATFORM_WINDOWS_PIPE_NAME_H
#define CLT_PLATFORM_WINDOWS_PIPE_NAME_H

#include <string>

/* The pipe for the socket path SOCKET_PATH (UTF-8); false when the path
 * cannot be made absolute. */
bool clt_ipc_pipe_name(const char *socket_path, std::wstring &out);

#endif

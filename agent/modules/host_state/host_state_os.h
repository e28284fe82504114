/*
 * host_state_os.h - the facts the host-state stand-in asks of the system:
 * the machine id, the host's IPv4 addresses and the wall clock.
 * host_state_linux.cpp reads /etc and the interfaces, host_state_win32.cpp
 * the registry and the IP Helper API.  No state; called under the
 * stand-in's lock.
 */
#ifndef CLT_AGENT_HOST_STATE_OS_H
#define CLT_AGENT_HOST_STATE_OS_H

#include <stddef.h>
#include <stdint.h>

#include <string>

/* The machine id as the system keeps it, or "" when it has none. */
std::string host_os_machine_id(void);

/* *ip: the IPv4 address of the interface of the default route, else the
 * first non-loopback IPv4 address, else "".  *list: every non-loopback IPv4
 * address, comma-separated, in the system's order, at most LIST_MAX bytes
 * (an address that does not fit is left out whole). */
void host_os_addresses(std::string *ip, std::string *list, size_t list_max);

/* Milliseconds since the epoch, and the same moment as local time
 * "YYYY-MM-DD HH:MM:SS" in TEXT. */
void host_os_now(uint64_t *epoch_ms, char *text, size_t size);

#endif

/*
 * etw_tcp_event.h - the record the eBPF program writes into its ring buffer
 * and the capture thread reads back.  Shared by the BPF program (compiled
 * with clang for the BPF target) and the loader, so it uses plain C types
 * only.  Addresses and ports are in network byte order.
 */
#ifndef CLT_AGENT_ETW_TCP_EVENT_H
#define CLT_AGENT_ETW_TCP_EVENT_H

enum { ETW_TCP_CONNECT = 1, ETW_TCP_ACCEPT = 2, ETW_TCP_LISTEN = 3 };

struct etw_tcp_event {
    unsigned int what;   /* ETW_TCP_* */
    unsigned int pid;    /* the process (thread group) that called connect, accept or listen */
    unsigned int saddr;  /* this host's side */
    unsigned int daddr;  /* the peer; 0 for a listen */
    unsigned short sport;
    unsigned short dport;
    unsigned int status; /* connect: 0 established, otherwise the error number */
};

#endif

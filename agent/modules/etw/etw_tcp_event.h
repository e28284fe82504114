/*
 * etw_tcp_event.h - the record the eBPF program writes into its ring buffer
 * and the capture thread reads back.  Shared by the BPF program (compiled
 * with clang for the BPF target) and the loader, so it uses plain C types
 * only.  Addresses and ports are in network byte order.
 */
#ifndef CLT_AGENT_ETW_TCP_EVENT_H
#define CLT_AGENT_ETW_TCP_EVENT_H

enum { ETW_TCP_CONNECT = 1, ETW_TCP_ACCEPT = 2, ETW_TCP_LISTEN = 3 };

/* What the addresses are: IPv4 in saddr/daddr, IPv6 in saddr6/daddr6;
 * other protocols are counted, not delivered. */
enum {
    ETW_TCP_IPV4 = 0,       /* an IPv4 socket, or IPv4 on an IPv6 socket (::ffff:a.b.c.d, or a
                               dual-stack listener on ::, reported as 0.0.0.0) */
    ETW_TCP_IPV6 = 1,       /* IPv6 addresses in saddr6, daddr6; saddr, daddr are 0 */
    ETW_TCP_NOT_TCP = 2,    /* a protocol other than TCP changed state (e.g. SCTP, MPTCP) */
};

struct etw_tcp_event {
    unsigned int what;   /* ETW_TCP_CONNECT, _ACCEPT or _LISTEN */
    unsigned int pid;    /* the process (thread group) that called connect, accept or listen */
    unsigned int saddr;  /* this host's side */
    unsigned int daddr;  /* the peer; 0 for a listen */
    unsigned short sport;
    unsigned short dport;
    unsigned int status; /* connect: 0 established, otherwise the error number;
                            accept: 0, or the error of a connection reset before accept() returned it */
    unsigned int form;   /* ETW_TCP_IPV4, _IPV6 or _NOT_TCP */
    unsigned int pad;
    unsigned long long start_ns; /* the process's start time (its leader's start_boottime) */
    unsigned char saddr6[16]; /* ETW_TCP_IPV6: this host's side, otherwise 0 */
    unsigned char daddr6[16]; /* ETW_TCP_IPV6: the peer (0 for a listen), otherwise 0 */
};

/* An IPv4 (or not-TCP) record ends before the IPv6 addresses: the ring
 * buffer holds as many of those as before they came. */
#define ETW_TCP_EVENT_SHORT_SIZE __builtin_offsetof(struct etw_tcp_event, saddr6)
/* The listener way's tables (etw_tcp.bpf.c), which the loader also fills
 * with the listening sockets that were there before the program. */

/* Listening socket (by socket inode number) -> the process that listened
 * on it and its descriptor; tgid 0 where that is not known. */
struct etw_listener {
    unsigned long long start;  /* the process's start time in clock ticks (/proc/PID/stat field 22) */
    unsigned int tgid;
    int fd;
    unsigned long long forked_past_ns; /* a fork found more queued connections than it looks at: every
                                          connection queued before this time (bpf_ktime_get_ns) lost its verdict */
};

/* A process that listened on a followed socket: its start in clock ticks
 * (a later process of the same pid is another) and its listen() calls,
 * whose sockets the first slots name (etw_proc_slot -> socket inode). */
struct etw_listening_proc {
    unsigned long long start;
    long long listens;
};

#define ETW_PROC_SLOTS 16

struct etw_proc_slot {
    unsigned int tgid;
    unsigned int n;
};

/* (network namespace inode, port in host order) -> the one listening socket
 * on the port, or ino 0 when there are several (count of them). */
struct etw_port_key {
    unsigned int netns;
    unsigned int port;
};

struct etw_port_owner {
    unsigned long long ino;
    long long count;
};

#endif

/*
 * etw_dns.h - the DNS listener's counters in "etw_hdl stats"
 * (etw_dns.cpp).  One "key: value" line each:
 *   dns_listener       running, stopped, or none (no listener in this process)
 *   dns_queries        DNS queries this host sent
 *   dns_answers        answers to them that were read
 *   dns_learnt         records learnt from them
 *   dns_unsolicited    answers dropped: no query waited on their addresses and ports
 *   dns_mismatched     answers dropped: no waiting query had their id and question
 *   dns_malformed      answers dropped: broken
 *   dns_truncated      answers dropped: the TC bit set
 *   dns_refused        records the cache refused
 *   dns_lost           packets the kernel dropped before the listener read them
 * The lines after dns_listener are left out when it is none.
 */
#ifndef CLT_AGENT_ETW_DNS_H
#define CLT_AGENT_ETW_DNS_H

void output_dns_listener_stats();

#endif

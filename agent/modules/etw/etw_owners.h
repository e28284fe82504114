/*
 * etw_owners.h - which process holds a socket, for the netlink capture
 * source (etw_owners.cpp says how it is found cheaply).  Used on the
 * capture thread only.
 */
#ifndef CLT_AGENT_ETW_OWNERS_H
#define CLT_AGENT_ETW_OWNERS_H

#include <stdint.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

/* Recent owners of sockets looked at before anything else. */
constexpr size_t kOwnerHotProcesses = 64;

struct owner_cache;

/* How far a search had to go. */
enum class owner_stage { cache, recent, started, every };

struct owner_search {
    owner_stage stage = owner_stage::cache;
    unsigned walked = 0; /* processes whose descriptors were read */
    bool listed = false; /* /proc was listed */
};

/* A cache; `note` says how new processes are learnt (process events, or
 * listing /proc where they are not available). */
owner_cache *owners_open(std::string &note);
void owners_close(owner_cache *c);
/* A socket of the table went away: its owner is likely to open the next. */
void owners_closed(owner_cache *c, uint32_t inode);
/* Brings the cache up to date for the wanted inodes; `live` holds every
 * socket inode of the current table, sorted. */
owner_search owners_find(owner_cache *c, const std::vector<uint32_t> &wanted, const std::vector<uint32_t> &live);
/* The process holding the inode, or 0 when none was found. */
uint32_t owners_of(const owner_cache *c, uint32_t inode);
/* The start time (clock ticks since boot, /proc/PID/stat field 22) of the
 * process owners_of names for pid when it was walked, or 0. */
uint64_t owners_start(const owner_cache *c, uint32_t pid);
const char *owner_stage_name(owner_stage stage);
/* Field 22 of /proc/PID/stat (clock ticks since boot), 0 when unreadable. */
uint64_t start_ticks(uint32_t pid);

#endif

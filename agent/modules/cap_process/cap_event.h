/*
 * cap_event.h - the records the process feed's eBPF program writes into its
 * ring buffer and the feed reads back.  Shared by the BPF program (compiled
 * with clang for the BPF target) and the module, so it uses plain C types.
 *
 * Every record starts with a cap_task_event; an exec record continues with
 * what the new image shows at that moment, so a process that exits a moment
 * later is still described.  Start times are the kernel's start_boottime of
 * the thread group leader, in nanoseconds: /proc/PID/stat field 22 is the
 * same value in clock ticks.
 */
#ifndef CLT_AGENT_CAP_EVENT_H
#define CLT_AGENT_CAP_EVENT_H

enum { CAP_EVENT_FORK = 1, CAP_EVENT_EXEC = 2, CAP_EVENT_EXIT = 3 };

enum {
    CAP_ARGS_MAX = 1040,  /* argument bytes copied: a full cmd_line and the byte after it */
    CAP_PATH_BUF = 2048,  /* path components, leaf first, each terminated */
    CAP_NAME_MAX = 256,   /* longest component copied (NAME_MAX and its terminator) */
    CAP_PATH_DEPTH = 48,  /* components and mount crossings walked */
};

/* path_complete: the walk reached the root, so path holds the whole path. */
enum { CAP_PATH_PARTIAL = 0, CAP_PATH_COMPLETE = 1 };

struct cap_task_event {
    unsigned int what;                 /* CAP_EVENT_* */
    unsigned int pid;                  /* the process (thread group id) */
    unsigned long long start_ns;       /* its start time */
    unsigned long long parent_start_ns;
    unsigned int ppid;                 /* its parent (real_parent's thread group) */
    unsigned int uid;                  /* real uid */
};

struct cap_exec_event {
    struct cap_task_event task;
    /* The file the new image runs (what /proc/PID/exe names). */
    unsigned long long exe_ino;
    long long exe_size;
    long long exe_mtime_sec;
    unsigned int exe_mtime_nsec;
    unsigned int exe_dev;              /* the kernel's encoding: major << 20 | minor */
    unsigned int args_len;             /* bytes in args */
    unsigned int path_len;             /* bytes in path */
    unsigned int path_parts;           /* components in path */
    unsigned int path_complete;        /* CAP_PATH_* */
    char comm[16];                     /* the kernel's command name after the exec */
    char args[CAP_ARGS_MAX];           /* the argument area: arguments, each terminated */
    char path[CAP_PATH_BUF];           /* components, leaf first, each terminated */
};

#endif

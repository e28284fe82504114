/*
 * cap_exec.bpf.c - the kernel side of the process feed: reports every new
 * process, every exec and every process end through a BPF ring buffer
 * (CO-RE, compiled at build time, attached to BTF tracepoints only, so it
 * needs neither tracefs, kprobes nor BPF trampolines).
 *
 *   - fork: the new process (threads are skipped) with its parent; it
 *     runs the parent's image until it execs;
 *   - exec: the new image as /proc would show it, read while it still
 *     exists: the file behind /proc/PID/exe (its path, walked up through
 *     the dentries and mounts, and its identity), the argument area of the
 *     new mm, the real uid and the parent;
 *   - exit: the last thread of a process ends.
 *
 * Each record is written before the process it describes can run on, so a
 * consumer that reads the ring before it looks a pid up never misses the
 * process that now owns the pid.  When the ring buffer is full the record
 * is dropped and counted in lost_events, which the feed reads.
 */
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "cap_event.h"

char LICENSE[] SEC("license") = "Dual BSD/GPL";

/* Sized by the loader before the program is loaded. */
struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 1 << 22);
} events SEC(".maps");

/* Records dropped because the ring buffer was full. */
__u64 lost_events = 0;

/* Unread bytes past which a record wakes the feed thread; set by the
 * loader.  A wake-up is an interrupt on this CPU that wakes the reader
 * inside the program's own run (several microseconds on a virtual
 * machine), so records do not wake it one by one: the feed thread reads
 * the ring on its own short period, and whoever looks a pid up drains the
 * ring first. */
const volatile __u64 wakeup_bytes = 1 << 18;

/* The inode's modification time moved between kernel versions. */
struct inode___sec {
    time64_t i_mtime_sec;
    u32 i_mtime_nsec;
} __attribute__((preserve_access_index));

struct inode___ts {
    struct timespec64 i_mtime;
} __attribute__((preserve_access_index));

struct inode___hidden_ts {
    struct timespec64 __i_mtime;
} __attribute__((preserve_access_index));

/* Room for one record, or null (and one more lost) when the ring is full. */
static __always_inline void *reserve(__u64 size)
{
    void *e = bpf_ringbuf_reserve(&events, size, 0);
    if (!e)
        __sync_fetch_and_add(&lost_events, 1);
    return e;
}

static __always_inline void submit(void *e)
{
    __u64 unread = bpf_ringbuf_query(&events, BPF_RB_AVAIL_DATA);
    bpf_ringbuf_submit(e, unread >= wakeup_bytes ? BPF_RB_FORCE_WAKEUP : BPF_RB_NO_WAKEUP);
}

/* The programs read through BTF-typed pointers where they can (the
 * tracepoint's task and what hangs off it): the verifier makes each such
 * read one load that may fault safely, where BPF_CORE_READ is a helper
 * call per step.  A pointer read as a plain value (a mount's, which is
 * reached by container_of) is typed again with bpf_rdonly_cast. */
extern void *bpf_rdonly_cast(const void *obj, __u32 btf_id) __ksym;

static __always_inline void fill_task(struct cap_task_event *e, unsigned int what, struct task_struct *task)
{
    struct task_struct *parent = task->real_parent;
    e->what = what;
    e->pid = task->tgid;
    e->start_ns = task->group_leader->start_boottime;
    e->ppid = parent->tgid;
    e->parent_start_ns = parent->group_leader->start_boottime;
    e->uid = task->cred->uid.val;
}

static __always_inline void fill_identity(struct cap_exec_event *e, struct inode *inode)
{
    e->exe_ino = inode->i_ino;
    e->exe_size = inode->i_size;
    e->exe_dev = inode->i_sb->s_dev;
    if (bpf_core_field_exists(((struct inode___sec *)0)->i_mtime_sec)) {
        struct inode___sec *i = (void *)inode;
        e->exe_mtime_sec = i->i_mtime_sec;
        e->exe_mtime_nsec = i->i_mtime_nsec;
    } else if (bpf_core_field_exists(((struct inode___hidden_ts *)0)->__i_mtime)) {
        struct inode___hidden_ts *i = (void *)inode;
        e->exe_mtime_sec = i->__i_mtime.tv_sec;
        e->exe_mtime_nsec = i->__i_mtime.tv_nsec;
    } else {
        struct inode___ts *i = (void *)inode;
        e->exe_mtime_sec = i->i_mtime.tv_sec;
        e->exe_mtime_nsec = i->i_mtime.tv_nsec;
    }
}

/* The argument area of the new image, as /proc/PID/cmdline reads it. */
static __always_inline void fill_args(struct cap_exec_event *e, struct mm_struct *mm)
{
    unsigned long start = mm->arg_start;
    unsigned long end = mm->arg_end;
    unsigned long len = end > start ? end - start : 0;
    if (len > CAP_ARGS_MAX)
        len = CAP_ARGS_MAX;
    e->args_len = 0;
    if (len && bpf_probe_read_user(e->args, len, (const void *)start) == 0)
        e->args_len = len;
}

/* The path of the file, leaf first, walked the way d_path walks it: up the
 * dentries to the root of each mount, then on from where that mount sits,
 * until the root mount.  A path deeper than CAP_PATH_DEPTH steps, longer
 * than the buffer or outside any mount tree (a memfd) stays partial. */
static __always_inline void fill_path(struct cap_exec_event *e, struct file *file)
{
    const __u32 dentry_type = bpf_core_type_id_kernel(struct dentry);
    const __u32 mount_type = bpf_core_type_id_kernel(struct mount);
    struct dentry *d = file->f_path.dentry;
    struct mount *m = bpf_rdonly_cast(container_of(BPF_CORE_READ(file, f_path.mnt), struct mount, mnt), mount_type);
    struct dentry *root = m->mnt.mnt_root;
    unsigned int off = 0, parts = 0;
    e->path_complete = CAP_PATH_PARTIAL;
    for (int i = 0; i < CAP_PATH_DEPTH; i++) {
        if (d == root) {
            struct mount *up = m->mnt_parent;
            if (up == m) {
                e->path_complete = CAP_PATH_COMPLETE;
                break;
            }
            d = bpf_rdonly_cast(m->mnt_mountpoint, dentry_type);
            m = bpf_rdonly_cast(up, mount_type);
            root = m->mnt.mnt_root;
            continue;
        }
        struct dentry *parent = d->d_parent;
        if (d == parent || off > CAP_PATH_BUF - CAP_NAME_MAX)
            break;
        const unsigned char *name = d->d_name.name;
        long n = bpf_probe_read_kernel_str(e->path + off, CAP_NAME_MAX, name);
        if (n <= 0)
            break;
        off += n;
        parts++;
        d = parent;
    }
    e->path_len = off;
    e->path_parts = parts;
}

SEC("tp_btf/sched_process_fork")
int BPF_PROG(on_fork, struct task_struct *parent, struct task_struct *child)
{
    if (child->pid != child->tgid)
        return 0; /* a new thread of a known process */
    struct cap_task_event *e = reserve(sizeof *e);
    if (!e)
        return 0;
    fill_task(e, CAP_EVENT_FORK, child);
    submit(e);
    return 0;
}

SEC("tp_btf/sched_process_exec")
int BPF_PROG(on_exec, struct task_struct *task, pid_t old_pid, struct linux_binprm *bprm)
{
    struct cap_exec_event *e = reserve(sizeof *e);
    if (!e)
        return 0;
    fill_task(&e->task, CAP_EVENT_EXEC, task);
    struct mm_struct *mm = task->mm;
    struct file *exe = mm->exe_file;
    fill_identity(e, exe->f_inode);
    bpf_get_current_comm(e->comm, sizeof e->comm);
    fill_args(e, mm);
    fill_path(e, exe);
    submit(e);
    return 0;
}

/* Called for every thread that ends; the process ends with its last one,
 * after which signal->live is 0. */
SEC("tp_btf/sched_process_exit")
int BPF_PROG(on_exit, struct task_struct *task)
{
    if (task->signal->live.counter != 0)
        return 0;
    struct cap_task_event *e = reserve(sizeof *e);
    if (!e)
        return 0;
    fill_task(e, CAP_EVENT_EXIT, task);
    submit(e);
    return 0;
}

/*
 * etw.cpp - the ETW capture stand-in (zel_etw.2.so).
 *
 * One caller registers one callback with etw_set_cb; the module then calls it
 * from a capture thread of its own for every event whose type bit is in the
 * registered mask.  Where the events come from is a "source", a small table
 * entry {name, start} chosen by config/etw.ini:
 *
 *   [capture]
 *   source      = auto | ebpf | netlink | replay    (default auto)
 *   poll_ms     = 200             (netlink: period of the socket-table poll)
 *   replay_file = var/cache/replay.txt   (relative to "@/..")
 *   follow      = 0 | 1           (1: keep playing appended lines)
 *
 * The live sources watch this host (etw_sources.h): "ebpf" loads a kernel
 * program that reports every connect, accept and listen as it happens;
 * "netlink" polls the kernel's socket table; "auto" tries ebpf and falls
 * back to netlink, logging which one runs and why.  A live source that
 * cannot start fails the registration.
 *
 * The replay source (etw_replay.cpp) plays a text file of events, from
 * its start at every registration.
 *
 * Registration rules a caller may rely on:
 *   - etw_set_cb(mask, cb) stops any running capture (joining its thread),
 *     then starts a fresh one that plays the file from its start.  When the
 *     new registration fails (-1), nothing stays registered: the caller
 *     asked to replace its callback, so the old one is not kept either.
 *   - A missing replay file fails the registration when follow = 0 (there is
 *     nothing to play and the caller's retry will find the file later); with
 *     follow = 1 the registration succeeds and the thread waits for the file.
 *   - etw_set_cb(mask, null) returns only when the callback is not running
 *     and will never run again.  Called from inside the callback it cannot
 *     wait for itself: it marks the capture stopped and returns, and the
 *     callback is not called again after the running call returns.
 *     Registering from inside the callback restarts the play from the start
 *     with the new callback once the running call returns; a live source
 *     keeps running and hands its next event to the new callback.
 *   - The capture thread holds no lock while it calls the callback.
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/modules/etw/etw_sources.h"
#include "agent/tavbase/tavbase.h"
#include "clt_net/etw_record.h"

namespace {

/* ---- limits ------------------------------------------------------------ */

constexpr const char *ETW_INI = "@/../config/etw.ini";
constexpr const char *DEFAULT_REPLAY_FILE = "var/cache/replay.txt";
constexpr const char *DEFAULT_SOURCE = "auto";
constexpr uint32_t DEFAULT_POLL_MS = 200;

/* ---- sessions ---------------------------------------------------------- */

struct capture_settings {
    std::string source;
    std::string replay_path; /* resolved */
    bool follow = false;
    uint32_t poll_ms = DEFAULT_POLL_MS;
};

/*
 * One registration and the thread that serves it.  cb, mask, settings,
 * restart and self_stop are set by the registering thread before the capture
 * thread starts, and afterwards touched only by the capture thread itself
 * (re-registration from inside the callback), so they need no lock.  Other
 * threads touch only `stop`, and `lock`/`wake`, which exist so that a
 * sleeping or polling capture thread wakes at once when stopped.
 */
struct capture_session {
    etw_callback cb = nullptr;
    uint32_t mask = 0;
    capture_settings settings;
    bool restart = false;   /* re-registered from inside the callback */
    bool self_stop = false; /* unregistered from inside the callback */
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::condition_variable wake;
    std::thread thread;
    /* The live source that serves the session, opened by the registering
     * thread and from then on owned by the capture thread. */
    netlink_source *netlink = nullptr;
    ebpf_source *ebpf = nullptr;
};

/* A source starts the capture thread of a session; every session, whatever
 * its source, ends through session_stop. */
struct capture_source {
    const char *name;
    int (*start)(capture_session &session);
};

int replay_start(capture_session &session);
int ebpf_start(capture_session &session);
int netlink_start(capture_session &session);
int auto_start(capture_session &session);

const capture_source k_sources[] = {
    {"auto", auto_start},
    {"ebpf", ebpf_start},
    {"netlink", netlink_start},
    {"replay", replay_start},
};

/* Registrations from outside the capture thread are serialised by g_control,
 * which guards g_session.  The capture thread never takes it, so a join
 * under it cannot deadlock with a callback. */
std::mutex g_control;
std::unique_ptr<capture_session> g_session;

/* The capture thread that is running and the session it serves, set and
 * cleared by that thread itself, so that etw_set_cb recognises a call from
 * inside the callback without taking g_control.  At most one capture thread
 * runs at a time (the old one is joined before a new one starts), and only
 * that thread ever finds its own id here, so the session it reads is its
 * own and alive.  (Not a thread_local: dynamic TLS of a dlopen'ed module
 * trips LeakSanitizer's thread scan.) */
std::atomic<std::thread::id> g_capture_thread{};
std::atomic<capture_session *> g_capture_session{nullptr};

/* The session whose capture thread is the calling thread, or null. */
capture_session *own_session()
{
    if (g_capture_thread.load(std::memory_order_acquire) != std::this_thread::get_id())
        return nullptr;
    return g_capture_session.load(std::memory_order_relaxed);
}

bool stopping(const capture_session &s) { return s.self_stop || s.stop.load(std::memory_order_acquire); }

/* Waits up to ms; true when the wait was cut short by a stop. */
bool wait_interrupted(capture_session &s, uint32_t ms)
{
    std::unique_lock<std::mutex> lk(s.lock);
    return s.wake.wait_for(lk, std::chrono::milliseconds(ms), [&] { return stopping(s); });
}

void request_stop(capture_session &s)
{
    {
        std::lock_guard<std::mutex> lk(s.lock);
        s.stop.store(true, std::memory_order_release);
    }
    s.wake.notify_all();
}

/* ---- settings ---------------------------------------------------------- */

int resolve_replay_path(const char *value, std::string &out)
{
    char buf[4096];
    if (value[0] == '/') {
        out = value;
        return 0;
    }
    std::string rel = std::string("@/../") + value;
    if (dirutils_path_transform(rel.c_str(), buf, sizeof buf) != 0) {
        error_output(LOG_ERROR, __FILE_NAME__, __LINE__, "etw: replay_file %s: path too long", value);
        return -1;
    }
    out = buf;
    return 0;
}

/* Reads config/etw.ini; a missing file or key takes its default. */
int load_settings(capture_settings &out)
{
    char path[4096];
    if (dirutils_path_transform(ETW_INI, path, sizeof path) != 0) {
        error_output(LOG_ERROR, __FILE_NAME__, __LINE__, "etw: cannot resolve %s", ETW_INI);
        return -1;
    }
    ini_file *ini = ini_file_load(path);
    const char *source = ini ? ini_file_get(ini, "capture", "source") : nullptr;
    const char *replay = ini ? ini_file_get(ini, "capture", "replay_file") : nullptr;
    const char *follow = ini ? ini_file_get(ini, "capture", "follow") : nullptr;
    const char *poll = ini ? ini_file_get(ini, "capture", "poll_ms") : nullptr;
    out.source = source && *source ? source : DEFAULT_SOURCE;
    int rc = 0;
    out.poll_ms = DEFAULT_POLL_MS;
    if (poll && *poll && (!parse_decimal(poll, kNetlinkMaxPollMs, out.poll_ms) || out.poll_ms < kNetlinkMinPollMs)) {
        error_output(LOG_WARNING, __FILE_NAME__, __LINE__, "etw: poll_ms = %s in %s is not %u to %u", poll, path,
                     (unsigned)kNetlinkMinPollMs, (unsigned)kNetlinkMaxPollMs);
        rc = -1;
    }
    if (follow && strcmp(follow, "0") != 0 && strcmp(follow, "1") != 0) {
        error_output(LOG_WARNING, __FILE_NAME__, __LINE__,
                     "etw: follow = %s in %s is neither 0 nor 1", follow, path);
        rc = -1;
    }
    out.follow = follow && strcmp(follow, "1") == 0;
    if (rc == 0)
        rc = resolve_replay_path(replay && *replay ? replay : DEFAULT_REPLAY_FILE, out.replay_path);
    if (ini)
        ini_file_free(ini);
    return rc;
}

const capture_source *find_source(const std::string &name)
{
    for (const capture_source &s : k_sources)
        if (name == s.name)
            return &s;
    error_output(LOG_WARNING, __FILE_NAME__, __LINE__,
                 "etw: capture source \"%s\" is not available (auto, ebpf, netlink or replay)", name.c_str());
    return nullptr;
}

/* ---- the capture thread ------------------------------------------------ */

bool in_mask(uint32_t mask, int32_t type) { return type >= 0 && type < 32 && (mask >> type & 1u); }

/* True when the source's run must end: stopped, or a replay to start over
 * (only the capture thread sets restart, from inside the callback). */
bool sink_wait(void *ctx, uint32_t ms)
{
    auto *s = static_cast<capture_session *>(ctx);
    if (s->restart)
        return true;
    return ms ? wait_interrupted(*s, ms) : stopping(*s);
}

void sink_deliver(void *ctx, int32_t type, const void *record, size_t size)
{
    auto *s = static_cast<capture_session *>(ctx);
    if (stopping(*s) || s->restart || !in_mask(s->mask, type))
        return;
    /* The callback reads the record in place and may read up to the size
     * every record of this module has. */
    alignas(8) unsigned char bytes[kCaptureRecordSize] = {};
    memcpy(bytes, record, size < sizeof bytes ? size : sizeof bytes);
    s->cb(type, bytes);
}

/* Runs the session's source until it is stopped; a replay starts over
 * when the callback registered again from inside. */
void capture_thread(capture_session *s)
{
    g_capture_session.store(s, std::memory_order_relaxed);
    g_capture_thread.store(std::this_thread::get_id(), std::memory_order_release);
    capture_sink sink{s, sink_wait, sink_deliver};
    if (s->ebpf) {
        ebpf_run(s->ebpf, sink);
    } else if (s->netlink) {
        netlink_run(s->netlink, sink);
    } else {
        do {
            s->restart = false;
            replay_run(s->settings.replay_path, s->settings.follow, sink);
        } while (s->restart && !stopping(*s));
    }
    g_capture_thread.store(std::thread::id(), std::memory_order_release);
    g_capture_session.store(nullptr, std::memory_order_relaxed);
}

/* The one way a session ends: stop and join its thread, then close its
 * source.  Also what a failed start leaves behind. */
void session_stop(capture_session &s)
{
    request_stop(s);
    if (s.thread.joinable())
        s.thread.join();
    netlink_close(s.netlink);
    ebpf_close(s.ebpf);
    s.netlink = nullptr;
    s.ebpf = nullptr;
}

int start_thread(capture_session &s)
{
    try {
        s.thread = std::thread(capture_thread, &s);
    } catch (const std::system_error &e) {
        error_output(LOG_ERROR, __FILE_NAME__, __LINE__, "etw: cannot start capture thread: %s", e.what());
        session_stop(s);
        return -1;
    }
    return 0;
}

int replay_start(capture_session &s)
{
    if (!replay_can_start(s.settings.replay_path, s.settings.follow))
        return -1;
    return start_thread(s);
}

/* Which source runs is the first thing a person starting the agent wants to
 * know: the choice goes to standard error as well as to the log. */
void announce(int level, const char *format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    tav_vformat(text, sizeof text, format, ap);
    va_end(ap);
    error_output(level, __FILE_NAME__, __LINE__, "%s", text);
    fprintf(stderr, "%s\n", text);
}

int ebpf_start(capture_session &s)
{
    std::string why;
    s.ebpf = ebpf_open(why);
    if (!s.ebpf) {
        announce(LOG_ERROR, "etw: capture source ebpf cannot run: %s", why.c_str());
        return -1;
    }
    announce(LOG_INFO, "etw: capture source ebpf runs");
    return start_thread(s);
}

int netlink_start(capture_session &s)
{
    std::string why;
    s.netlink = netlink_open(s.settings.poll_ms, why);
    if (!s.netlink) {
        announce(LOG_ERROR, "etw: capture source netlink cannot run: %s", why.c_str());
        return -1;
    }
    announce(LOG_INFO, "etw: capture source netlink runs, polling every %u ms",
                 (unsigned)s.settings.poll_ms);
    return start_thread(s);
}

int auto_start(capture_session &s)
{
    std::string why_not_ebpf, why_not_netlink;
    s.ebpf = ebpf_open(why_not_ebpf);
    if (s.ebpf) {
        announce(LOG_INFO, "etw: capture source auto: ebpf runs");
        return start_thread(s);
    }
    s.netlink = netlink_open(s.settings.poll_ms, why_not_netlink);
    if (!s.netlink) {
        announce(LOG_ERROR, "etw: capture source auto: neither ebpf (%s) nor netlink (%s) can run", why_not_ebpf.c_str(),
                     why_not_netlink.c_str());
        return -1;
    }
    announce(LOG_INFO, "etw: capture source auto: netlink runs, polling every %u ms, because ebpf cannot: %s",
                 (unsigned)s.settings.poll_ms, why_not_ebpf.c_str());
    return start_thread(s);
}

/* ---- registration ------------------------------------------------------ */

/* Ends the current registration; g_control is held. */
void stop_current()
{
    if (!g_session)
        return;
    session_stop(*g_session);
    g_session.reset();
}

/* etw_set_cb called by the callback itself, on the capture thread. */
int32_t set_from_capture_thread(capture_session &s, uint32_t mask, etw_callback cb)
{
    if (!cb) {
        s.self_stop = true;
        return 0;
    }
    if (s.ebpf || s.netlink) {
        /* A live source has no start to go back to: it goes on watching
         * and hands the next event to the new callback. */
        s.cb = cb;
        s.mask = mask;
        return 0;
    }
    capture_settings settings;
    if (load_settings(settings) != 0 || !find_source(settings.source) ||
        settings.source != "replay" || !replay_can_start(settings.replay_path, settings.follow)) {
        s.self_stop = true;
        return -1;
    }
    s.cb = cb;
    s.mask = mask;
    s.settings = settings;
    s.self_stop = false;
    s.restart = true;
    return 0;
}

/* Stops the capture when the module is unloaded with a callback still set. */
struct unload_guard {
    ~unload_guard()
    {
        std::lock_guard<std::mutex> g(g_control);
        if (g_session && g_session->thread.joinable() &&
            g_session->thread.get_id() == std::this_thread::get_id()) {
            g_session->stop.store(true);
            g_session->thread.detach();
            g_session.release(); /* still in use by this very thread */
            return;
        }
        stop_current();
    }
} g_unload_guard;

} // namespace

extern "C" __attribute__((visibility("default"))) int32_t etw_set_cb(uint32_t mask, etw_callback cb)
{
    if (capture_session *own = own_session())
        return set_from_capture_thread(*own, mask, cb);

    std::lock_guard<std::mutex> g(g_control);
    stop_current();
    if (!cb)
        return 0;
    capture_settings settings;
    if (load_settings(settings) != 0)
        return -1;
    const capture_source *source = find_source(settings.source);
    if (!source)
        return -1;
    auto session = std::make_unique<capture_session>();
    session->cb = cb;
    session->mask = mask;
    session->settings = settings;
    if (source->start(*session) != 0)
        return -1;
    g_session = std::move(session);
    return 0;
}

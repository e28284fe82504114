/*
 * etw.cpp - the ETW capture stand-in (zel_etw.2.so).
 *
 * One caller registers one callback with etw_set_cb; the module then calls it
 * from a capture thread of its own for every event whose type bit is in the
 * registered mask.  Where the events come from is a "source", a small table
 * entry {name, start} chosen by config/etw.ini:
 *
 *   [capture]
 *   source       = auto | ebpf | netlink | replay    (default auto)
 *   poll_ms      = 200            (netlink: period of the socket-table poll)
 *   replay_file  = var/cache/replay.txt   (relative to "@/..")
 *   follow       = 0 | 1          (1: keep playing appended lines)
 *   backpressure = 1 | 0          (default 1: delay a burst rather than
 *                                  lose it to the module's full ring)
 *   netns        = all | own      (ebpf: every network namespace of the
 *                                  host, default, or only the agent's)
 *   accept_owner = auto | syscall | listener   (ebpf: how an accept finds
 *                                  its process; etw_sources.h)
 *
 * The live sources watch this host (etw_sources.h, opened through
 * etw_os.h): "ebpf" loads a kernel program that reports every connect,
 * accept and listen as it happens; "netlink" polls the kernel's socket
 * table; "auto" tries ebpf and falls back to netlink, logging which one
 * runs and why.  A live source that cannot start fails the registration.
 * Windows has no live source here: its sources are the replay source
 * alone, which "auto" then means.
 *
 * The replay source (etw_replay.cpp) plays a text file of events, from
 * its start at every registration.
 *
 * Every event goes through sink_deliver, which counts it (etw_stats.h) and
 * offers it to the callback under the pacing of etw_pace.h: while the
 * registered module's event ring is full by our count, the capture thread
 * waits and the source keeps what follows.  The count comes from a pacing
 * handler that this module puts into the handler list of the module whose
 * callback it serves, found from the callback's address and bound without
 * loading anything (etw_os.h: dladdr and RTLD_NOLOAD on Linux, the module
 * handle on Windows), through that module's own
 * register_network_event_handler and free_network_event_handler.  The same
 * handler tells the process capture which process made each record
 * (cap_expect.h).  It goes into a list at the first registration and stays
 * there with its counts for as long as that list lives, so the pacing stays
 * exact across registrations ("pacing and the process hand-over" below).
 *
 * IPv6 events go to a second callback, registered with etw_set_cb6
 * (clt_net/etw_record6.h) beside the first and kept across its
 * registrations: a module registers it before etw_set_cb, so that a replay
 * finds it from its first line.  The pacing handler counts the records of
 * the module's IPv4 ring only, so an IPv6 offer waits instead, in the same
 * steps and up to the same stall, while the room function registered with
 * the callback says the module's IPv6 ring is full; the ERROR_BUSY re-offer
 * follows as for IPv4.  Without a callback, IPv6 events are counted as
 * skipped.  No handler sees IPv6 records either, so the module's IPv6 drain
 * calls etw_dispatched6 right before it routes each one, which makes the
 * handler's process hand-over for it.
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
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/host/config_keys.h"
#include "agent/modules/cap_process/cap_expect.h"
#include "agent/modules/etw/etw_os.h"
#include "agent/modules/etw/etw_pace.h"
#include "agent/modules/etw/etw_sources.h"
#include "agent/modules/etw/etw_stats.h"
#include "agent/tavbase/tavbase.h"
#include "clt_net/etw_record.h"
#include "clt_net/handler_node.h"
#include "platform/dll.h"
#include "platform/win32.h"

namespace {

/* ---- limits ------------------------------------------------------------ */

constexpr const char *ETW_INI = "@/../config/etw.ini";

/* ---- sessions ---------------------------------------------------------- */

struct capture_settings {
    std::string source;
    std::string replay_path; /* resolved */
    bool follow = false;
    uint32_t poll_ms = 0;
    bool backpressure = true;
    bool own_netns = false;
    accept_owner owner = accept_owner::auto_way;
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
    /* The live source that serves the session, if any: opened by the
     * registering thread and from then on owned by the capture thread. */
    live_source live;
    /* This DLL kept loaded while the capture thread runs (platform/dll.h). */
    void *pin = nullptr;
};

/* What a source name of etw.ini stands for on this system: the replay
 * source, or one of the system's live sources (etw_sources.h).  Where the
 * system has no live source called "auto", auto is the replay source.
 * Every session, whatever its source, ends through session_stop. */
struct source_choice {
    bool found = false;
    bool live = false;
    std::string name;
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

/* A key of etw.ini [capture] as the table of keys reads VALUE. */
key_reading capture_key(const char *key, const char *value)
{
    return key_read(config_key_of("etw.ini", "capture", key), value);
}

/* The value of a 0 | 1 key, or a warning and false when it is neither. */
bool read_switch(const char *key, const char *value, const char *path, bool &out)
{
    key_reading r = capture_key(key, value);
    if (r.refused)
        error_output(LOG_WARNING, __FILE_NAME__, __LINE__, "etw: %s = %s in %s is neither 0 nor 1", key, value,
                     path);
    out = r.number == 1;
    return !r.refused;
}

/* Reads config/etw.ini by the table of keys; a missing file or key takes
 * its default, and a value the table refuses fails the start. */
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
    const char *backpressure = ini ? ini_file_get(ini, "capture", "backpressure") : nullptr;
    const char *netns = ini ? ini_file_get(ini, "capture", "netns") : nullptr;
    const char *owner = ini ? ini_file_get(ini, "capture", "accept_owner") : nullptr;
    /* A source the table does not know is named by the source's choice,
     * with the sources this build has. */
    key_reading src = capture_key("source", source);
    out.source = src.refused ? source : src.text;
    int rc = 0;
    const config_key &poll_key = config_key_of("etw.ini", "capture", "poll_ms");
    key_reading ms = key_read(poll_key, poll);
    out.poll_ms = (uint32_t)ms.number;
    if (ms.refused) {
        error_output(LOG_WARNING, __FILE_NAME__, __LINE__, "etw: poll_ms = %s in %s is not %lld to %lld", poll, path,
                     poll_key.min, poll_key.max);
        rc = -1;
    }
    if (!read_switch("follow", follow, path, out.follow))
        rc = -1;
    if (!read_switch("backpressure", backpressure, path, out.backpressure))
        rc = -1;
    key_reading ns = capture_key("netns", netns);
    if (ns.refused) {
        error_output(LOG_WARNING, __FILE_NAME__, __LINE__, "etw: netns = %s in %s is neither all nor own", netns,
                     path);
        rc = -1;
    }
    out.own_netns = ns.text == "own";
    key_reading way = capture_key("accept_owner", owner);
    out.owner = way.text == "syscall" ? accept_owner::syscall
                : way.text == "listener" ? accept_owner::listener
                                         : accept_owner::auto_way;
    if (way.refused) {
        error_output(LOG_WARNING, __FILE_NAME__, __LINE__,
                     "etw: accept_owner = %s in %s is not auto, syscall or listener", owner, path);
        rc = -1;
    }
    if (rc == 0)
        rc = resolve_replay_path(capture_key("replay_file", replay).text.c_str(), out.replay_path);
    if (ini)
        ini_file_free(ini);
    return rc;
}

bool is_live_source(const std::string &name)
{
    for (size_t i = 0; i < k_live_source_count; i++)
        if (name == k_live_source_names[i])
            return true;
    return false;
}

/* "auto, ebpf, netlink or replay": what a person may write. */
std::string available_sources()
{
    std::string text;
    for (size_t i = 0; i < k_live_source_count; i++)
        text += std::string(k_live_source_names[i]) + ", ";
    if (!is_live_source("auto"))
        text += "auto, ";
    text.resize(text.size() - 2);
    return text + " or replay";
}

source_choice find_source(const std::string &name)
{
    source_choice c;
    c.name = name;
    c.live = is_live_source(name);
    c.found = c.live || name == "replay" || name == "auto";
    if (!c.found)
        error_output(LOG_WARNING, __FILE_NAME__, __LINE__, "etw: capture source \"%s\" is not available (%s)",
                     name.c_str(), available_sources().c_str());
    return c;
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

/* ---- pacing and the process hand-over ----------------------------------- */

constexpr const char *kPacerName = "zel_etw_pacer";
constexpr const char *kCapProcessModule = "zel_cap_process.4.dll";

/* The pacing of the registrations, and the binding of the handler
 * ("zel_etw_pacer") that this module puts into the handler list of the
 * module whose callback it serves.  For every record the module hands on,
 * the handler counts it for the pacing and tells the process capture which
 * process made it (cap_expect.h).  The module registers its callback, and
 * with it this handler, before its own router, so the word arrives before
 * the router asks for the process.
 *
 * The handler goes into a list once and stays there, counts and place
 * with it, for as long as that list lives: a registration that ends (the
 * ETW switch changed, or went off and on) while records are still in the
 * ring leaves them to be counted as they are dispatched, so the next
 * registration's estimate is exact, and the handler stays ahead of the
 * router.  A list lives as long as the process capture's life that began
 * before it (cap_expect.h).  Where that life cannot be told (no process
 * capture module, or one not started), the handler goes with each
 * registration and comes back with fresh counts, and no process is named
 * through it (it may then come after the router).
 *
 * Changed only by a registering thread while no capture thread runs, or by
 * the capture thread itself (a registration from inside the callback);
 * `dispatched` is raised, and g_cap_expect read (here and by
 * etw_dispatched6), on the module's worker thread.  A handler left in a list points into this DLL: the module never
 * unloads it while its worker runs. */
pace_state g_pace;
struct pacer_binding {
    void *module = nullptr; /* referenced while a registration runs */
    std::string module_name;
    free_network_event_handler_fn free_handler = nullptr; /* set while the handler is in a list */
    uint64_t life = 0;      /* the process capture's life it went in with; 0: not known */
} g_pacer;

/* The process capture module, bound once found and kept. */
struct cap_binding {
    void *module = nullptr;
    cap_expect_process_fn expect = nullptr;
    cap_process_life_fn life = nullptr;
} g_cap;
std::atomic<cap_expect_process_fn> g_cap_expect{nullptr};

void pace_handler(net_event_record *record, handler_node *)
{
    g_pace.dispatched.fetch_add(1, std::memory_order_release);
    if (cap_expect_process_fn expect = g_cap_expect.load(std::memory_order_acquire))
        expect(record->pid, record->kind == NET_EVENT_KIND_NETWORK ? carry_start(record->carry) : 0);
}

/* The process capture's current life, 0 when it cannot be told. */
uint64_t cap_life()
{
    if (!g_cap.module) {
        void *module = dll_open(kCapProcessModule);
        if (!module)
            return 0;
        g_cap.expect = reinterpret_cast<cap_expect_process_fn>(dll_get_addr(module, CAP_EXPECT_PROCESS_SYMBOL));
        g_cap.life = reinterpret_cast<cap_process_life_fn>(dll_get_addr(module, CAP_PROCESS_LIFE_SYMBOL));
        if (!g_cap.expect || !g_cap.life) {
            dll_close(module);
            g_cap = {};
            return 0;
        }
        g_cap.module = module;
    }
    return g_cap.life();
}

/* Takes the handler out of the list it is in, if that list still exists. */
void pacer_remove()
{
    g_cap_expect.store(nullptr, std::memory_order_release);
    g_pace.counting = false;
    if (g_pacer.free_handler && (g_pacer.life == 0 ? g_pacer.module != nullptr : g_pacer.life == cap_life()))
        g_pacer.free_handler(kPacerName);
    etw_module_release(g_pacer.module);
    g_pacer = {};
}

/* A registration ends: the handler stays where its list's life is known. */
void pacer_release()
{
    g_pace.counting = false;
    if (g_pacer.life == 0) {
        pacer_remove();
        return;
    }
    etw_module_release(g_pacer.module);
    g_pacer.module = nullptr;
}

/* The handler is still in the list of MODULE (a reference, kept on true). */
bool pacer_resume(void *module, const std::string &name)
{
    if (!module || !g_pacer.free_handler || g_pacer.life == 0 || name != g_pacer.module_name ||
        g_pacer.life != cap_life())
        return false;
    if (g_pacer.module)
        etw_module_release(module);
    else
        g_pacer.module = module;
    g_pace.counting = true;
    return true;
}

/* Puts the handler into the list of MODULE (a reference, kept on
 * success); the answer says what came of it, for the statistics. */
std::string pacer_insert(void *module, const std::string &name)
{
    if (!module)
        return "on, without a pacing handler: the callback's module is unknown";
    auto add = reinterpret_cast<register_network_event_handler_fn>(
        etw_module_symbol(module, "register_network_event_handler"));
    auto remove = reinterpret_cast<free_network_event_handler_fn>(
        etw_module_symbol(module, "free_network_event_handler"));
    if (!add || !remove) {
        etw_module_release(module);
        return "on, without a pacing handler: " + name + " has no handler list";
    }
    uint64_t life = cap_life();
    if (add(pace_handler, kPacerName) != 0) {
        etw_module_release(module);
        return "on, without a pacing handler: " + name + " refused it";
    }
    g_pacer = {module, name, remove, life};
    g_pace.counting = true;
    if (life != 0)
        g_cap_expect.store(g_cap.expect, std::memory_order_release);
    return "on, paced by a handler in " + name;
}

/* The pacing and the hand-over for a registration of cb: the handler
 * already in cb's module's list with its counts, or a fresh one. */
void pacer_attach(etw_callback cb, bool enabled)
{
    g_pace.enabled = enabled;
    g_pace.stalled = false;
    std::string name;
    void *module = etw_module_of(reinterpret_cast<const void *>(cb), &name);
    std::string state;
    if (pacer_resume(module, name)) {
        state = "on, paced by a handler in " + name;
    } else {
        pacer_remove();
        g_pace.accepted = 0;
        g_pace.dispatched.store(0, std::memory_order_relaxed);
        state = pacer_insert(module, name);
    }
    if (enabled && !g_pace.counting)
        error_output(LOG_INFO, __FILE_NAME__, __LINE__, "etw: backpressure %s", state.c_str());
    stats_set_backpressure(enabled ? state : "off");
}

/* One offer of one record: the callback's answer and the last error it
 * left. */
struct offer_ctx {
    capture_session *s;
    int32_t type;
    unsigned char *bytes;
};

int32_t offer_once(void *ctx, uint32_t *last_error)
{
    auto *o = static_cast<offer_ctx *>(ctx);
    SetLastError(0);
    int32_t rc = o->s->cb(o->type, o->bytes);
    *last_error = GetLastError();
    return rc;
}

bool offer_wait(void *ctx, uint32_t ms)
{
    auto *o = static_cast<offer_ctx *>(ctx);
    return sink_wait(o->s, ms);
}

uint64_t monotonic_ms(void *)
{
    using namespace std::chrono;
    return (uint64_t)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

/* ---- the sink ---------------------------------------------------------- */

/* Counts what a source found, by kind. */
void count_seen(int32_t type, const void *record, size_t size)
{
    if (type == ETW_EVENT_LISTEN) {
        stat_add(stat_of(g_capture_stats.seen, capture_kind::listen));
    } else if (type == ETW_EVENT_NETWORK && size >= sizeof(uint32_t)) {
        uint32_t direction;
        memcpy(&direction, record, sizeof direction);
        if (direction <= 1)
            stat_add(stat_of(g_capture_stats.seen, direction ? capture_kind::accepted : capture_kind::outbound));
    }
}

void count_outcome(const pace_outcome &o)
{
    capture_stats &st = g_capture_stats;
    if (o.held_back)
        stat_add(st.held_back);
    if (o.offered_again)
        stat_add(st.offered_again);
    if (o.stalled)
        error_output(LOG_WARNING, __FILE_NAME__, __LINE__,
                     "etw: the module dispatched nothing for %u ms while its ring looked full; offering "
                     "without waiting until it does again (was the pacing handler removed?)",
                     (unsigned)kPaceStallMs);
    switch (o.result) {
    case offer_result::accepted:
        stat_add(st.delivered);
        break;
    case offer_result::refused:
        stat_add(st.refused);
        break;
    case offer_result::lost:
        stat_add(st.lost_ring_full);
        break;
    case offer_result::ended:
        break;
    }
}

bool sink_deliver(void *ctx, int32_t type, const void *record, size_t size)
{
    auto *s = static_cast<capture_session *>(ctx);
    count_seen(type, record, size);
    if (stopping(*s) || s->restart)
        return false;
    if (!in_mask(s->mask, type))
        return true;
    /* The callback reads the record in place and may read up to the size
     * every record of this module has. */
    alignas(8) unsigned char bytes[kCaptureRecordSize] = {};
    memcpy(bytes, record, size < sizeof bytes ? size : sizeof bytes);
    offer_ctx o{s, type, bytes};
    pace_env env{&o, offer_once, offer_wait, monotonic_ms};
    pace_outcome outcome = pace_offer(g_pace, env);
    count_outcome(outcome);
    return outcome.result != offer_result::ended && !stopping(*s) && !s->restart;
}

void sink_cannot_carry(void *, capture_kind kind, uncarried why)
{
    if (why == uncarried::ipv6) {
        stat_add(stat_of(g_capture_stats.ipv6, kind));
        stat_add(g_capture_stats.ipv6_skipped);
    } else
        stat_add(g_capture_stats.not_tcp);
}

void sink_lost(void *, uint64_t count) { stat_add(g_capture_stats.lost_own_buffer, count); }

void sink_skipped(void *, uint64_t count) { stat_add(g_capture_stats.lost_kernel_skipped, count); }

/* ---- the IPv6 callback ------------------------------------------------- */

/* Set by etw_set_cb6 from any thread, read by the capture thread.  The
 * capture thread announces itself in g_cb6_calls before it reads g_cb6 and
 * leaves after the call; unregistering clears g_cb6 and then waits for
 * g_cb6_calls to drain.  Both sides are sequentially consistent, so a
 * thread that read the old callback is seen calling it. */
std::atomic<etw_callback> g_cb6{nullptr};
std::atomic<etw_room_fn> g_room6{nullptr};
std::atomic<uint32_t> g_mask6{0};
std::atomic<int> g_cb6_calls{0};
/* The re-offer of the IPv6 offers: never counting (see above). */
pace_state g_pace6;

struct offer6_ctx {
    capture_session *s;
    etw_callback cb;
    int32_t type;
    unsigned char *bytes;
};

int32_t offer6_once(void *ctx, uint32_t *last_error)
{
    auto *o = static_cast<offer6_ctx *>(ctx);
    SetLastError(0);
    int32_t rc = o->cb(o->type, o->bytes);
    *last_error = GetLastError();
    return rc;
}

bool offer6_wait(void *ctx, uint32_t ms) { return sink_wait(static_cast<offer6_ctx *>(ctx)->s, ms); }

capture_kind kind6_of(int32_t type, const etw_record6 &r)
{
    if (type == ETW_EVENT_LISTEN)
        return capture_kind::listen;
    return r.direction ? capture_kind::accepted : capture_kind::outbound;
}

/* Set once the module's IPv6 ring stayed full for kPaceStallMs: offers
 * then go without waiting until it has room again (capture thread only). */
bool g_stalled6 = false;

/* Waits while the module's IPv6 ring has no room, in pacing steps, until a
 * stall of kPaceStallMs; false when the run ended meanwhile. */
bool wait_for_room6(capture_session *s, etw_room_fn room, pace_outcome &out)
{
    if (!room || !s->settings.backpressure)
        return true;
    if (room() != 0) {
        g_stalled6 = false;
        return true;
    }
    if (g_stalled6)
        return true;
    out.held_back = true;
    const uint64_t since = monotonic_ms(nullptr);
    while (room() == 0) {
        if (sink_wait(s, kPaceStepMs))
            return false;
        if (monotonic_ms(nullptr) - since >= kPaceStallMs) {
            g_stalled6 = true;
            error_output(LOG_WARNING, __FILE_NAME__, __LINE__,
                         "etw: the module's IPv6 ring stayed full for %u ms; offering without waiting "
                         "until it has room again",
                         (unsigned)kPaceStallMs);
            break;
        }
    }
    return true;
}

bool sink_deliver6(void *ctx, int32_t type, const etw_record6 &record)
{
    auto *s = static_cast<capture_session *>(ctx);
    if (type == ETW_EVENT_LISTEN || (type == ETW_EVENT_NETWORK && record.direction <= 1))
        stat_add(stat_of(g_capture_stats.ipv6, kind6_of(type, record)));
    if (stopping(*s) || s->restart)
        return false;
    g_cb6_calls.fetch_add(1);
    etw_callback cb = g_cb6.load();
    pace_outcome outcome;
    if (!cb) {
        stat_add(g_capture_stats.ipv6_skipped);
    } else if (in_mask(g_mask6.load(std::memory_order_relaxed), type)) {
        alignas(8) unsigned char bytes[kCaptureRecordSize] = {};
        memcpy(bytes, &record, sizeof record);
        offer6_ctx o{s, cb, type, bytes};
        g_pace6.enabled = s->settings.backpressure;
        pace_env env{&o, offer6_once, offer6_wait, monotonic_ms};
        pace_outcome waited;
        if (!wait_for_room6(s, g_room6.load(), waited)) {
            outcome.result = offer_result::ended;
        } else {
            outcome = pace_offer(g_pace6, env);
            outcome.held_back = waited.held_back;
        }
        count_outcome(outcome);
    }
    g_cb6_calls.fetch_sub(1);
    return outcome.result != offer_result::ended && !stopping(*s) && !s->restart;
}

/* Runs the session's source until it is stopped; a replay starts over
 * when the callback registered again from inside. */
void capture_thread(capture_session *s)
{
    /* Named, so that what it costs can be told from the rest of the agent. */
    etw_name_thread("etw_capture");
    g_capture_session.store(s, std::memory_order_relaxed);
    g_capture_thread.store(std::this_thread::get_id(), std::memory_order_release);
    capture_sink sink{s, sink_wait, sink_deliver, sink_deliver6, sink_cannot_carry, sink_lost, sink_skipped};
    if (s->live.state) {
        s->live.run(s->live.state, sink);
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
 * source and end the registration's pacing (its handler stays in the
 * module's list where it can).  Also what a failed start leaves behind. */
void session_stop(capture_session &s)
{
    request_stop(s);
    if (s.thread.joinable())
        s.thread.join();
    clt_module_unpin(s.pin);
    s.pin = nullptr;
    if (s.live.close)
        s.live.close(s.live.state);
    s.live = live_source{};
    pacer_release();
    stats_set_source("none", "");
    stats_set_backpressure("off");
}

int start_thread(capture_session &s)
{
    s.pin = clt_module_pin((const void *)&capture_thread);
    try {
        s.thread = std::thread(capture_thread, &s);
    } catch (const std::system_error &e) {
        error_output(LOG_ERROR, __FILE_NAME__, __LINE__, "etw: cannot start capture thread: %s", e.what());
        return -1;
    }
    return 0;
}

int replay_start(capture_session &s, bool as_auto)
{
    if (!replay_can_start(s.settings.replay_path, s.settings.follow))
        return -1;
    if (as_auto) {
        TAV_ANNOUNCE(LOG_INFO, "etw: capture source auto: replay runs, playing %s (this system has no live source)",
                     s.settings.replay_path.c_str());
        stats_set_source("replay", "auto: this system has no live source; playing " + s.settings.replay_path);
    } else {
        stats_set_source("replay", "configured; playing " + s.settings.replay_path);
    }
    return start_thread(s);
}

int start_source(capture_session &s, const source_choice &c)
{
    if (!c.live)
        return replay_start(s, c.name == "auto");
    live_settings settings{s.settings.poll_ms, s.settings.own_netns, s.settings.owner};
    std::string stat_source, stat_detail;
    if (!live_open(c.name, settings, &s.live, &stat_source, &stat_detail))
        return -1;
    stats_set_source(stat_source, stat_detail);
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

/* What the last registration said, for etw_capture_runs: none yet, a
 * callback refused (the statistics say why, so that the agent's status can
 * tell it), or a null callback (the caller wants no capture: its worker
 * ended or its switch turned capture off). */
enum last_registration : int32_t { REGISTRATION_NONE = 0, REGISTRATION_REFUSED = -1, REGISTRATION_WITHDRAWN = -2 };
std::atomic<int32_t> g_last_registration{REGISTRATION_NONE};

/* etw_set_cb called by the callback itself, on the capture thread. */
int32_t set_from_capture_thread(capture_session &s, uint32_t mask, etw_callback cb)
{
    if (!cb) {
        s.self_stop = true;
        g_last_registration.store(REGISTRATION_WITHDRAWN, std::memory_order_relaxed);
        return 0;
    }
    if (s.live.state) {
        /* A live source has no start to go back to: it goes on watching
         * and hands the next event to the new callback. */
        if (cb != s.cb)
            pacer_attach(cb, s.settings.backpressure);
        s.cb = cb;
        s.mask = mask;
        return 0;
    }
    capture_settings settings;
    source_choice choice;
    if (load_settings(settings) != 0 || !(choice = find_source(settings.source)).found || choice.live ||
        !replay_can_start(settings.replay_path, settings.follow)) {
        s.self_stop = true;
        return -1;
    }
    pacer_attach(cb, settings.backpressure);
    s.cb = cb;
    s.mask = mask;
    s.settings = settings;
    s.self_stop = false;
    s.restart = true;
    return 0;
}

int32_t refused(const std::string &why)
{
    stats_set_source("none", why);
    g_last_registration.store(REGISTRATION_REFUSED, std::memory_order_relaxed);
    return -1;
}

/* Stops the capture when the module is unloaded with a callback still set.
 * The pacing handler is forgotten, not removed: the module it sits in may
 * be on its way out too. */
struct unload_guard {
    ~unload_guard()
    {
        if (clt_process_exiting()) {
            /* Its threads are gone, their locks with them (platform/dll.h);
             * the session is left as it is, its thread object unjoined. */
            g_session.release();
            return;
        }
        std::lock_guard<std::mutex> g(g_control);
        g_pacer = {};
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

/* For the host's readiness: 1 while a capture thread runs its source (the
 * source is open, a live one attached, before its thread starts); else -1
 * when the last registration was refused, -2 when it was a null callback
 * (no capture wanted), 0 when there was none yet. */
extern "C" CLT_DLL_EXPORT int32_t etw_capture_runs(void)
{
    if (g_capture_session.load(std::memory_order_relaxed) != nullptr)
        return 1;
    return g_last_registration.load(std::memory_order_relaxed);
}

extern "C" CLT_DLL_EXPORT int32_t etw_set_cb(uint32_t mask, etw_callback cb)
{
    if (capture_session *own = own_session())
        return set_from_capture_thread(*own, mask, cb);

    std::lock_guard<std::mutex> g(g_control);
    stop_current();
    if (!cb) {
        g_last_registration.store(REGISTRATION_WITHDRAWN, std::memory_order_relaxed);
        return 0;
    }
    capture_settings settings;
    if (load_settings(settings) != 0)
        return refused("config/etw.ini holds a value it does not take (the log names it)");
    source_choice choice = find_source(settings.source);
    if (!choice.found)
        return refused("capture source \"" + settings.source + "\" is not available (" + available_sources() +
                       ")");
    auto session = std::make_unique<capture_session>();
    session->cb = cb;
    session->mask = mask;
    session->settings = settings;
    pacer_attach(cb, settings.backpressure);
    if (start_source(*session, choice) != 0) {
        session_stop(*session);
        return refused("capture source " + settings.source + " cannot run (the log says why)");
    }
    g_session = std::move(session);
    g_last_registration.store(REGISTRATION_NONE, std::memory_order_relaxed);
    return 0;
}

/* The module's IPv6 drain, right before it routes a record: the hand-over
 * pace_handler makes for each IPv4 record, for the records no handler
 * sees.  On the module's worker thread, as pace_handler; a listen record's
 * carried bytes are zeros, so its query looks up by pid, as an IPv4 one's. */
extern "C" CLT_DLL_EXPORT void etw_dispatched6(uint32_t pid, const uint8_t *carry)
{
    cap_expect_process_fn expect = g_cap_expect.load(std::memory_order_acquire);
    if (!expect)
        return;
    uint8_t bytes[8];
    memcpy(bytes, carry, sizeof bytes);
    expect(pid, carry_start(bytes));
}

/* Called from inside either callback, unregistering cannot wait for the
 * call it is made from: the callback is then not called again once that
 * call has returned. */
extern "C" CLT_DLL_EXPORT int32_t etw_set_cb6(uint32_t mask, etw_callback cb, etw_room_fn room)
{
    g_mask6.store(mask, std::memory_order_relaxed);
    if (cb)
        g_room6.store(room);
    g_cb6.store(cb);
    if (cb || own_session())
        return 0;
    /* A call in flight ends without waiting (the callback never waits), so
     * this takes at most the time of one offer and its re-offer. */
    while (g_cb6_calls.load() != 0)
        std::this_thread::yield();
    g_room6.store(nullptr);
    return 0;
}

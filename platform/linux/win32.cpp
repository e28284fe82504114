/*
 * win32.cpp - the Linux implementation of the Win32 subset in
 * platform/win32.h: events, threads, last-error codes, dynamic modules
 * and the C runtime's few extras.  The text conversions are in text.cpp.
 *
 * A HANDLE is a pointer to a small heap object whose first word is a tag
 * (event or thread).  The tag is checked on every call, so a null handle,
 * INVALID_HANDLE_VALUE or a pointer to something else of at least four
 * readable bytes fails with ERROR_INVALID_HANDLE.  A handle used after
 * CloseHandle is the caller's fault, as on Windows, and is not detected
 * reliably.
 *
 * Objects are reference-counted: the handle holds one reference and every
 * call in progress that may change the object holds another, so a thread
 * may close an event the moment its wait returned although the SetEvent
 * that released it has not quite returned yet (as the platform allows), and
 * a thread object lives until both its handle is closed and the thread has
 * ended.  A SetEvent that finds its event signalled already and nobody
 * waiting changes nothing and releases nobody: it only reads the object.
 */
#include "platform/win32.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>

#include "platform/home.h"
#include "platform/text_internal.h"
#include "platform/win32_test.h"

namespace {

/* ---- last error ---------------------------------------------------------- */

thread_local DWORD t_last_error = ERROR_SUCCESS;

/* ---- kernel objects ------------------------------------------------------ */

constexpr uint32_t kEventTag = 0x544e5645;  /* "EVNT" */
constexpr uint32_t kThreadTag = 0x44524854; /* "THRD" */
constexpr uint32_t kDeadTag = 0x44414544;   /* "DEAD": set just before the free */

struct KernelObject {
    std::atomic<uint32_t> tag;
    const uint32_t kind; /* kEventTag or kThreadTag, for the free */
    std::atomic<int> refs;
    std::atomic<bool> handle_open{true};
    KernelObject(uint32_t t, int initial_refs) : tag(t), kind(t), refs(initial_refs) {}
};

/*
 * The state of one event.  `signalled` and `sleepers` are the fast path:
 * SetEvent stores the signal (or, finding it stored, stores nothing) and,
 * when no thread is in the slow path of a wait, returns without touching
 * the lock (no system call).  A waiter
 * announces itself in `sleepers` before it checks the signal under the lock;
 * both sides use sequentially consistent order, so either SetEvent sees the
 * sleeper and takes the lock, or the sleeper sees the signal.
 *
 * Under `lock`:
 *  - `waiting`: threads blocked in a wait that no SetEvent has released yet;
 *  - `grants`: releases an auto-reset SetEvent handed to blocked waiters and
 *    that no waiter has collected yet.  A SetEvent that finds a blocked
 *    waiter turns the signal into a grant, so each SetEvent releases exactly
 *    one waiter, never zero (a signal swallowed by a later SetEvent) and
 *    never two.  Every thread in the slow path is counted exactly once in
 *    waiting + grants;
 *  - `generation`: counts manual-reset SetEvents that found sleepers, so
 *    that a ResetEvent right after SetEvent cannot strand a waiter that was
 *    already blocked (the platform releases all of them).
 */
struct Event {
    const bool manual;
    std::atomic<uint32_t> signalled;
    std::atomic<uint32_t> sleepers{0};
    std::mutex lock;
    std::condition_variable wake;
    uint32_t waiting = 0;
    uint32_t grants = 0;
    uint64_t generation = 0;

    Event(bool manual_reset, bool initial) : manual(manual_reset), signalled(initial ? 1u : 0u) {}
};

struct EventObject : KernelObject {
    Event ev;
    EventObject(bool manual, bool initial) : KernelObject(kEventTag, 1), ev(manual, initial) {}
};

/*
 * A thread.  The object is shared by the handle and by the running thread
 * (`refs` starts at 2); whichever lets go last frees it, so closing the
 * handle of a running thread detaches it and the thread may end later
 * without touching freed memory.  The pthread itself is always detached.
 */
struct ThreadObject : KernelObject {
    Event ended{true, false}; /* manual reset: signalled once the thread ended */
    std::atomic<DWORD> exit_code{STILL_ACTIVE};
    LPTHREAD_START_ROUTINE start = nullptr;
    void *arg = nullptr;
    pthread_t pthread{};

    /* Under lock: the start-up handshake and the end, which TerminateThread
     * must not race (a pthread_t may be cancelled only while it exists). */
    std::mutex lock;
    std::condition_variable started_cv;
    bool started = false;
    bool finished = false;
    DWORD tid = 0;
    DWORD terminate_code = 0;

    ThreadObject() : KernelObject(kThreadTag, 2) {}
};

KernelObject *as_object(HANDLE h)
{
    if (!h || h == reinterpret_cast<HANDLE>(intptr_t(-1)))
        return nullptr;
    return static_cast<KernelObject *>(h);
}

void release(KernelObject *o)
{
    if (o->refs.fetch_sub(1) != 1)
        return;
    o->tag.store(kDeadTag);
    if (o->kind == kEventTag)
        delete static_cast<EventObject *>(o);
    else
        delete static_cast<ThreadObject *>(o);
}

/* A reference held for the length of one call on a handle: null when the
 * handle is not an open object of the wanted kind. */
template <class T> struct Ref {
    T *obj = nullptr;

    Ref(HANDLE h, uint32_t tag)
    {
        KernelObject *o = as_object(h);
        if (!o || o->tag.load() != tag || !o->handle_open.load())
            return;
        o->refs.fetch_add(1);
        obj = static_cast<T *>(o);
    }
    ~Ref()
    {
        if (obj)
            release(obj);
    }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    T *operator->() const { return obj; }
    explicit operator bool() const { return obj != nullptr; }
};

struct EventRef : Ref<EventObject> {
    explicit EventRef(HANDLE h) : Ref(h, kEventTag) {}
};
struct ThreadRef : Ref<ThreadObject> {
    explicit ThreadRef(HANDLE h) : Ref(h, kThreadTag) {}
};

BOOL fail(DWORD code)
{
    t_last_error = code;
    return FALSE;
}

/* Consumes (auto-reset) or observes (manual-reset) the signal. */
bool event_try_take(Event &e)
{
    if (e.manual)
        return e.signalled.load() != 0;
    uint32_t expected = 1;
    return e.signalled.compare_exchange_strong(expected, 0);
}

/* True when a SetEvent would change nothing: the event is signalled
 * already and no thread is in the slow path of a wait, so there is nobody
 * to release and nothing to store.  Both loads are sequentially consistent,
 * like the rest of the handshake: a waiter that announces itself after the
 * first load finds the signal still set (only waits consume it), and a
 * signal consumed after the second load was consumed after this SetEvent
 * took effect, which is an order the platform allows too. */
bool event_set_is_redundant(const Event &e)
{
    return e.sleepers.load() == 0 && e.signalled.load() != 0;
}

void event_set(Event &e)
{
    e.signalled.store(1);
    if (e.sleepers.load() == 0)
        return; /* nobody in the slow path: no lock, no system call */
    std::lock_guard<std::mutex> g(e.lock);
    if (e.manual) {
        if (e.waiting > 0) {
            e.generation++;
            e.waiting = 0;
            e.wake.notify_all();
        }
        return;
    }
    /* The exchange fails when a waiter's fast path took the signal in the
     * meantime: that waiter was this SetEvent's one release. */
    if (e.waiting > 0 && e.signalled.exchange(0) == 1) {
        e.waiting--;
        e.grants++;
        e.wake.notify_one();
    }
}

/* One pass of the blocked wait's loop; true when the wait is satisfied. */
bool event_released(Event &e, uint64_t generation)
{
    if (e.manual) {
        if (e.generation != generation)
            return true; /* released by SetEvent, which cleared `waiting` */
        if (e.signalled.load()) {
            e.waiting--;
            return true;
        }
        return false;
    }
    if (e.grants > 0) {
        e.grants--;
        return true;
    }
    return false;
}

DWORD event_wait(Event &e, DWORD ms)
{
    if (event_try_take(e))
        return WAIT_OBJECT_0;
    if (ms == 0)
        return WAIT_TIMEOUT;
    using clock = std::chrono::steady_clock; /* CLOCK_MONOTONIC */
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(ms);

    DWORD result = WAIT_TIMEOUT;
    e.sleepers.fetch_add(1);
    {
        std::unique_lock<std::mutex> lk(e.lock);
        if (event_try_take(e)) {
            result = WAIT_OBJECT_0;
        } else {
            e.waiting++;
            const uint64_t generation = e.generation;
            for (;;) {
                if (event_released(e, generation)) {
                    result = WAIT_OBJECT_0;
                    break;
                }
                if (ms == INFINITE) {
                    e.wake.wait(lk);
                } else if (e.wake.wait_until(lk, deadline) == std::cv_status::timeout) {
                    /* A release granted, or a signal stored, at the last
                     * moment still counts. */
                    if (event_released(e, generation)) {
                        result = WAIT_OBJECT_0;
                    } else {
                        e.waiting--;
                        result = event_try_take(e) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
                    }
                    break;
                }
            }
        }
    }
    e.sleepers.fetch_sub(1);
    return result;
}

/* Runs when the thread's start routine returns and also while a
 * cancellation (TerminateThread) unwinds the thread: publishes the exit
 * code, signals the handle and lets go of the thread's share. */
struct ThreadEnd {
    ThreadObject *t;
    bool returned = false;
    DWORD code = 0;

    ~ThreadEnd()
    {
        int old_state;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
        {
            std::lock_guard<std::mutex> g(t->lock);
            t->exit_code.store(returned ? code : t->terminate_code);
            t->finished = true;
        }
        event_set(t->ended);
        release(t);
    }
};

/* Not noexcept: a cancellation unwinds through here. */
void *thread_main(void *p)
{
    auto *t = static_cast<ThreadObject *>(p);
    {
        std::lock_guard<std::mutex> g(t->lock);
        t->tid = GetCurrentThreadId();
        t->started = true;
    }
    t->started_cv.notify_all();
    ThreadEnd end{t};
    end.code = t->start(t->arg);
    end.returned = true;
    return nullptr;
}

/* ---- _time32 ------------------------------------------------------------- */

/* Set by tests through win32_test.h; kNoOverride means the real clock. */
constexpr int64_t kNoOverride = INT64_MIN;
std::atomic<int64_t> g_time32_override{kNoOverride};

} // namespace

/* ---- last error ---------------------------------------------------------- */

extern "C" DWORD GetLastError(void) { return t_last_error; }

extern "C" void SetLastError(DWORD code) { t_last_error = code; }

/* ---- events -------------------------------------------------------------- */

/* Only unnamed events are used; a name is ignored. */
extern "C" HANDLE CreateEventW(void *, BOOL manual_reset, BOOL initial_state, LPCWSTR)
{
    auto *e = new (std::nothrow) EventObject(manual_reset != FALSE, initial_state != FALSE);
    if (!e)
        t_last_error = ERROR_NOT_ENOUGH_MEMORY;
    return static_cast<KernelObject *>(e);
}

extern "C" BOOL SetEvent(HANDLE event)
{
    /* The common case of a producer that signals once per item while its
     * consumer is busy: a few loads, no reference taken, no store.  The
     * object is only read, and this call releases nobody, so no waiter can
     * be closing the handle because of it. */
    KernelObject *o = as_object(event);
    /* The platform's SetEvent is a full barrier.  Without one here the
     * loads below could pass the caller's last stores (x86 lets a load
     * overtake an earlier store): a waiter that consumes the signal at that
     * moment would look for the data, not yet see it and sleep, while this
     * call, seeing the signal still set, returned without a wake-up. */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan" /* ThreadSanitizer models no fences; the loads are atomics */
#endif
    std::atomic_thread_fence(std::memory_order_seq_cst);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    if (o && o->tag.load() == kEventTag && o->handle_open.load() &&
        event_set_is_redundant(static_cast<EventObject *>(o)->ev))
        return TRUE;
    EventRef e(event);
    if (!e)
        return fail(ERROR_INVALID_HANDLE);
    event_set(e->ev);
    return TRUE;
}

extern "C" BOOL ResetEvent(HANDLE event)
{
    EventRef e(event);
    if (!e)
        return fail(ERROR_INVALID_HANDLE);
    e->ev.signalled.store(0);
    return TRUE;
}

extern "C" DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    if (EventRef e(handle); e)
        return event_wait(e->ev, milliseconds);
    if (ThreadRef t(handle); t)
        return event_wait(t->ended, milliseconds);
    t_last_error = ERROR_INVALID_HANDLE;
    return WAIT_FAILED;
}

/* Closing a handle that another thread still waits on leaves that wait
 * running on the object until it ends, as on the platform. */
extern "C" BOOL CloseHandle(HANDLE handle)
{
    KernelObject *o = as_object(handle);
    if (!o || (o->tag.load() != kEventTag && o->tag.load() != kThreadTag) || !o->handle_open.exchange(false))
        return fail(ERROR_INVALID_HANDLE);
    release(o);
    return TRUE;
}

/* ---- threads ------------------------------------------------------------- */

extern "C" HANDLE CreateThread(void *, size_t stack_size, LPTHREAD_START_ROUTINE start, LPVOID arg,
                               DWORD flags, DWORD *thread_id)
{
    if (!start || (flags & CREATE_SUSPENDED)) {
        t_last_error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    auto *t = new (std::nothrow) ThreadObject;
    if (!t) {
        t_last_error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    t->start = start;
    t->arg = arg;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack_size > 0) {
        long min = sysconf(_SC_THREAD_STACK_MIN);
        size_t floor = min > 0 ? size_t(min) : 16384;
        pthread_attr_setstacksize(&attr, stack_size < floor ? floor : stack_size);
    }
    int rc = pthread_create(&t->pthread, &attr, thread_main, t);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete t;
        t_last_error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    /* Wait for the thread to publish its id, so the id is known here as on
     * the platform, where creation hands it back. */
    {
        std::unique_lock<std::mutex> lk(t->lock);
        t->started_cv.wait(lk, [t] { return t->started; });
        if (thread_id)
            *thread_id = t->tid;
    }
    return static_cast<KernelObject *>(t);
}

/*
 * Linux cannot stop one thread of a process safely.  This asks the thread
 * to cancel (pthread_cancel): it ends at its next cancellation point (a
 * sleep, a wait, a read), unwinding its stack, and its exit code becomes
 * `exit_code`.  A thread that never reaches a cancellation point does not
 * end.  The module calls this only on a failure path that then ends the
 * process.
 */
extern "C" BOOL TerminateThread(HANDLE thread, DWORD exit_code)
{
    ThreadRef t(thread);
    if (!t)
        return fail(ERROR_INVALID_HANDLE);
    std::lock_guard<std::mutex> g(t->lock);
    if (!t->finished) {
        t->terminate_code = exit_code;
        pthread_cancel(t->pthread);
    }
    return TRUE;
}

extern "C" BOOL GetExitCodeThread(HANDLE thread, DWORD *exit_code)
{
    ThreadRef t(thread);
    if (!t)
        return fail(ERROR_INVALID_HANDLE);
    if (!exit_code)
        return fail(ERROR_INVALID_PARAMETER);
    *exit_code = t->exit_code.load();
    return TRUE;
}

extern "C" void Sleep(DWORD milliseconds)
{
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    if (milliseconds == INFINITE) {
        for (;;) {
            struct timespec day = {86400, 0};
            nanosleep(&day, nullptr);
        }
    }
    struct timespec left = {time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0) {
        /* interrupted by a signal: sleep the rest */
    }
}

extern "C" DWORD GetCurrentProcessId(void) { return DWORD(getpid()); }

extern "C" DWORD GetCurrentThreadId(void)
{
    thread_local DWORD tid = DWORD(gettid());
    return tid;
}

/* There are no per-thread library notifications on Linux to turn off. */
extern "C" BOOL DisableThreadLibraryCalls(HMODULE) { return TRUE; }

/* ---- modules ------------------------------------------------------------- */

extern "C" HMODULE LoadLibraryW(LPCWSTR file_name)
{
    if (!file_name) {
        t_last_error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    std::string name;
    clt_utf16_to_utf8(file_name, clt_utf16_len(file_name), name);
    char path[4096];
    if (name.empty() || clt_module_path(name.c_str(), path, sizeof path) != 0) {
        t_last_error = ERROR_MOD_NOT_FOUND;
        return nullptr;
    }
    void *module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        t_last_error = ERROR_MOD_NOT_FOUND;
        return nullptr;
    }
    return module;
}

extern "C" FARPROC GetProcAddress(HMODULE module, const char *proc_name)
{
    if (!module) {
        t_last_error = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    if (!proc_name) {
        t_last_error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    void *sym = dlsym(module, proc_name);
    if (!sym) {
        t_last_error = ERROR_PROC_NOT_FOUND;
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(sym);
}

extern "C" BOOL FreeLibrary(HMODULE module)
{
    if (!module || dlclose(module) != 0)
        return fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

/* ---- C runtime extras ---------------------------------------------------- */

extern "C" char *_strdup(const char *text) { return text ? strdup(text) : nullptr; }

/* Seconds since the epoch as a signed 32-bit number (it wraps in 2038, as
 * the platform's 32-bit time does). */
extern "C" __time32_t _time32(__time32_t *out)
{
    int64_t forced = g_time32_override.load();
    __time32_t now = forced != kNoOverride ? __time32_t(forced) : __time32_t(uint32_t(time(nullptr)));
    if (out)
        *out = now;
    return now;
}

/* ---- test controls ------------------------------------------------------- */

extern "C" void win32_test_set_time32(int32_t now) { g_time32_override.store(now); }

extern "C" void win32_test_clear_time32(void) { g_time32_override.store(kNoOverride); }

extern "C" int win32_test_event_waiters(HANDLE event)
{
    EventRef e(event);
    if (!e)
        return -1;
    std::lock_guard<std::mutex> g(e->ev.lock);
    return int(e->ev.waiting);
}

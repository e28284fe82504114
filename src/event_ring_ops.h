/*
 * event_ring_ops.h - the steps of an event ring (event_ring, in
 * etw_event_impl_test.h) for a record size fixed at compile time: the
 * producer's push and the consumer's take.  The IPv4 ring of
 * etw_event_impl.cpp (40-byte records) and the IPv6 ring of etw_event6.cpp
 * (64-byte records) are the same ring with the same discipline: one
 * producer, one consumer, no lock, a full ring drops and counts.
 *
 * Included by those two files only.  Each names, before the include, the
 * file whose log lines the ring's are (EVENT_RING_LOG_FILE): the drop line
 * is an interface text and has always named etw_event_impl.cpp, not this
 * header.
 */
#ifndef CLT_EVENT_RING_OPS_H
#define CLT_EVENT_RING_OPS_H

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "src/common.h"
#include "src/etw_event_impl_test.h"
#include "src/stats.h"

#ifndef EVENT_RING_LOG_FILE
#error "define EVENT_RING_LOG_FILE, the log site of the ring's lines, before including event_ring_ops.h"
#endif

/* Processor pauses (YieldProcessor) before the consumer looks once more at
 * a ring it found empty and waits: a microsecond or two on current
 * processors. */
#define RING_EMPTY_PAUSES 64
/* How far ahead of its next slot the producer fetches slots for writing:
 * far enough that a line comes over from the consumer's cache while the
 * producer fills the slots before it. */
#define RING_PREFETCH_SLOTS 8

/* A full barrier between the slot copy and the counter update.  The counter
 * accesses are release/acquire as well, which costs nothing on the targets
 * and lets ThreadSanitizer, which does not model fences, see the ordering. */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
static inline void full_barrier(void)
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

/* The ring's shape is fixed (ring_make stores these very values in
 * capacity and record_size), so the slot of a count and the copy of a
 * record are worked out at compile time: a mask, a multiply and an inlined
 * move. */
template <size_t RecordSize> static inline unsigned char *ring_slot(event_ring *ring, uint32_t count)
{
    return ring->slots + (size_t)(count & (EVENT_RING_CAPACITY - 1u)) * RecordSize;
}

/* One block from malloc, the ring placed at its first line boundary (the C
 * library's aligned allocation is not on every target); counters at 0.
 * The event is the caller's to set.  Null when out of memory. */
template <size_t RecordSize> static event_ring *ring_make(void)
{
    const size_t size = sizeof(event_ring) + (size_t)EVENT_RING_CAPACITY * RecordSize;
    void *block = malloc(size + EVENT_RING_LINE - 1);
    if (!block)
        return nullptr;
    uintptr_t at = ((uintptr_t)block + EVENT_RING_LINE - 1) & ~(uintptr_t)(EVENT_RING_LINE - 1);
    event_ring *ring = reinterpret_cast<event_ring *>(at);
    ring->block = block;
    new (&ring->write_count) std::atomic<uint32_t>(0);
    ring->producer_read_copy = 0;
    new (&ring->dropped) std::atomic<uint32_t>(0);
    new (&ring->read_count) std::atomic<uint32_t>(0);
    ring->consumer_write_copy = 0;
    ring->drops_logged = 0;
    ring->capacity = EVENT_RING_CAPACITY;
    ring->record_size = (int32_t)RecordSize;
    ring->ready_event = nullptr;
    return ring;
}

/* Producer side.  A full ring drops the record and counts it in ring_full
 * and in the ring; the worker writes its "proc ring buffer full" line
 * (ring_log_drops), so that the capture thread does no I/O for a dropped
 * record. */
static inline int ring_refuse_full(event_ring *ring)
{
    stat_inc(g_stats.ring_full);
    ring->dropped.store(ring->dropped.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    /* The callback answers -1 for a filtered event as well; the last error
     * tells the capture module that this one was refused for room only, so
     * it may offer it again later. */
    SetLastError(ERROR_BUSY);
    return -1;
}

/* Producer side: the capture thread only.  0 stored, -1 full. */
template <size_t RecordSize> static inline int ring_push(event_ring *ring, const void *record)
{
    /* A consumer that caught up has just read write_count; the second full
     * barrier would wait for its line to come back.  Asked for now, it
     * travels while the record is copied. */
    PrefetchForWrite(&ring->write_count);
    uint32_t written = ring->write_count.load(std::memory_order_relaxed);
    if (written - ring->producer_read_copy >= EVENT_RING_CAPACITY) {
        ring->producer_read_copy = ring->read_count.load(std::memory_order_acquire);
        if (written - ring->producer_read_copy >= EVENT_RING_CAPACITY)
            return ring_refuse_full(ring);
    }
    /* Every slot line was last read by the consumer; the full barrier
     * below would wait for it to come back.  Asked for early, it is here
     * when its slot's turn comes. */
    PrefetchForWrite(ring_slot<RecordSize>(ring, written + RING_PREFETCH_SLOTS));
    memcpy(ring_slot<RecordSize>(ring, written), record, RecordSize);
    full_barrier();
    ring->write_count.store(written + 1, std::memory_order_release);
    full_barrier();
    SetEvent(ring->ready_event);
    return 0;
}

/* Consumer side: one "proc ring buffer full" line for every record the
 * producer dropped since the last look, handed to the log as one count
 * that it collapses as so many lines (five a second, the rest in "last
 * message repeated").  A flood costs a counter increment per drop on the
 * capture thread and one log call per look here, whatever the number of
 * drops. */
static inline void ring_log_drops(event_ring *ring)
{
    const uint32_t dropped = ring->dropped.load(std::memory_order_relaxed);
    const uint32_t fresh = dropped - ring->drops_logged;
    ring->drops_logged = dropped;
    if (tavbase_log_enabled(LOG_ERROR))
        error_output_times(LOG_ERROR, EVENT_RING_LOG_FILE, __LINE__, fresh, "proc ring buffer full\n");
}

/* Consumer side: reads write_count again into the consumer's copy; true
 * when a record is waiting.  Sequentially consistent, so that after a wait
 * it sees the count of the push whose signal the wait consumed even when
 * that push's SetEvent found the signal set already and stored nothing.
 * The drops on the same line are looked at here too: at least once per
 * ring's worth of records. */
static inline bool ring_has_record(event_ring *ring, uint32_t taken)
{
    ring->consumer_write_copy = ring->write_count.load(std::memory_order_seq_cst);
    ring_log_drops(ring);
    return ring->consumer_write_copy != taken;
}

/* Consumer side: a ring found empty is looked at once more after a short
 * pause that reads nothing of the producer's.  A producer in full flow
 * meanwhile writes its next records into lines that no reader pulls away
 * under it, so its full barriers do not wait for the consumer's cache, and
 * the consumer takes them in a run instead of chasing (and sleeping
 * between) single records. */
static inline bool ring_has_record_after_pause(event_ring *ring, uint32_t taken)
{
    for (int i = 0; i < RING_EMPTY_PAUSES; i++)
        YieldProcessor();
    return ring_has_record(ring, taken);
}

/* Consumer side: copies the record at read_count out, then frees its slot
 * for the producer.  The caller made sure one is waiting. */
template <size_t RecordSize> static inline void ring_take(event_ring *ring, uint32_t taken, void *out)
{
    memcpy(out, ring_slot<RecordSize>(ring, taken), RecordSize);
    full_barrier();
    ring->read_count.store(taken + 1, std::memory_order_release);
}

/* Sets both counters (and the copies each side keeps of the other's) to
 * COUNT, an empty ring there; no thread may be using the ring. */
static inline void ring_set_counts(event_ring *ring, uint32_t count)
{
    ring->write_count.store(count);
    ring->read_count.store(count);
    ring->producer_read_copy = count;
    ring->consumer_write_copy = count;
}

#endif

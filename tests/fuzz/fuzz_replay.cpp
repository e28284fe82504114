/*
 * fuzz_replay.cpp - the replay lines of the ETW capture stand-in
 * (agent/modules/etw/etw_replay.cpp), through replay_run on a file
 * holding the input, as the capture thread plays it.
 *
 * The sink never waits: a "sleep" line costs nothing.  An input of odd
 * length is played with follow, which ends at the first poll for more
 * lines (so its last line, without a newline, is not played; a "sleep 20"
 * line ends it too); an even one plainly.  Beside the sanitizers' checks: every record handed over is
 * kCaptureRecordSize bytes, and no line yields more than one event.
 */
#include <string>

#include "agent/modules/etw/etw_sources.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

/* How often the play polls a followed file for more, etw_replay.cpp's
 * REPLAY_POLL_MS; any other wait is a "sleep" line. */
constexpr uint32_t kFollowPollMs = 20;

std::string g_path;

struct play_seen {
    bool follow = false;
    bool ended = false; /* a followed play reached the end of the file */
    size_t events = 0;
    size_t uncarried = 0;
};

bool sink_wait(void *ctx, uint32_t ms)
{
    play_seen *s = static_cast<play_seen *>(ctx);
    if (s->follow && ms == kFollowPollMs)
        s->ended = true;
    return s->ended;
}

bool sink_deliver(void *ctx, int32_t, const void *record, size_t size)
{
    FUZZ_CHECK(size == kCaptureRecordSize);
    unsigned char copy[kCaptureRecordSize];
    memcpy(copy, record, size); /* the whole record is there to read */
    static_cast<play_seen *>(ctx)->events++;
    return true;
}

/* An IPv6 event: a whole etw_record6, its addresses neither IPv4-mapped
 * nor of two families. */
bool sink_deliver6(void *ctx, int32_t, const etw_record6 &record)
{
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    FUZZ_CHECK(memcmp(record.saddr, mapped, sizeof mapped) != 0);
    static_cast<play_seen *>(ctx)->events++;
    return true;
}

void sink_cannot_carry(void *ctx, capture_kind, uncarried)
{
    static_cast<play_seen *>(ctx)->uncarried++;
}

void sink_lost(void *, uint64_t) {}

/* Lines that may yield an event: those whose first word is net, listen or
 * raw (blanks are spaces and tabs; the line ends at '\n'). */
size_t event_lines(const uint8_t *data, size_t size)
{
    size_t lines = 0;
    size_t at = 0;
    while (at < size) {
        while (at < size && (data[at] == ' ' || data[at] == '\t'))
            at++;
        size_t word = at;
        while (at < size && data[at] != ' ' && data[at] != '\t' && data[at] != '\n')
            at++;
        std::string first(reinterpret_cast<const char *>(data + word), at - word);
        if (first == "net" || first == "listen" || first == "raw")
            lines++;
        while (at < size && data[at] != '\n')
            at++;
        at++;
    }
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_path = fuzz_scratch_dir() + "/replay.txt";
    fuzz_log_to_scratch();
    /* A malformed line's warning holds its number and a fixed reason,
     * nothing of the input: writing one a line would only cost time. */
    tavbase_test_set_log_level(LOG_ERROR);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_write_file(g_path, data, size);
    play_seen seen;
    seen.follow = size % 2 == 1;
    capture_sink sink{&seen, sink_wait, sink_deliver, sink_deliver6, sink_cannot_carry, sink_lost, sink_lost};
    FUZZ_CHECK(replay_can_start(g_path, seen.follow));
    replay_run(g_path, seen.follow, sink);
    FUZZ_CHECK(seen.events + seen.uncarried <= event_lines(data, size));
    return 0;
}

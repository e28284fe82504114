/*
 * ctl_tail.cpp - reading and following the spool for clt-netctl tail; see
 * ctl_tail.h.
 *
 * start() reads every segment of both kinds at once (ctl_spool.h), merged
 * by seq_id with the DNS report of an event before its connection, so the
 * name of a connection is known when the connection is read and only the
 * last few names need be kept.  A line is decoded only once it holds the
 * texts the filters need (query_needles); seq_id, the event and the DNS
 * name are taken from the raw text before that.
 *
 * Each followed file is read with pread from the offset reached so far; a
 * line counts once its newline is there.  Every poll first drains the file
 * that is open, then looks whether the name now leads to another file
 * (rotation: drained and left for the new one, read from its start) or the
 * file became shorter (truncated: read again from its start).
 */
#include "agent/host/ctl_tail.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string_view>

#include "agent/host/ctl_format.h"
#include "agent/host/ctl_os.h"
#include "agent/host/ctl_spool.h"
namespace {

/* Period of the polls. */
constexpr int TAIL_POLL_MS = 200;
/* Reads are made in pieces of this size. */
constexpr size_t TAIL_CHUNK = 64 * 1024;
/* Names of DNS-query reports remembered for the connections of the same
 * event, newest kept. */
constexpr size_t TAIL_NAMES_MAX = 4096;

/* The text after KEY in LINE up to END (a quote, or the backslash of an
 * escaped quote inside message); empty when KEY is not there. */
bool contains(std::string_view line, std::string_view what)
{
    return ctl_find(line.data(), line.size(), what.data(), what.size()) != nullptr;
}

std::string_view text_after(std::string_view line, std::string_view key, char end)
{
    const char *at = ctl_find(line.data(), line.size(), key.data(), key.size());
    if (!at)
        return {};
    size_t from = (size_t)(at - line.data()) + key.size();
    size_t stop = line.find(end, from);
    return stop == std::string_view::npos ? std::string_view() : line.substr(from, stop - from);
}

uint64_t line_seq(std::string_view line)
{
    std::string_view digits = text_after(line, "\"seq_id\":\"", '"');
    if (digits.empty() || digits.size() > 19)
        return UINT64_MAX; /* seq_number's "none"; 19 digits cannot overflow */
    uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return UINT64_MAX;
        v = v * 10 + (uint64_t)(c - '0');
    }
    return v;
}

bool is_listening(std::string_view line)
{
    /* The agent writes send_time first and send_timestamp right after it
     * in every envelope but a listening report's: a line that starts so is
     * none, without a search through its body. */
    static const char head[] = "{\"send_time\":\"YYYY-MM-DD HH:MM:SS\",\"send_timestamp\":";
    const size_t stamp = 35; /* where "send_timestamp" stands */
    if (line.size() > sizeof head && line.compare(0, 14, std::string_view(head, 14)) == 0 &&
        line.compare(stamp, sizeof head - 1 - stamp, std::string_view(head + stamp)) == 0)
        return false;
    return text_after(line, "event_id\\\":\\\"", '\\') == "LISTENING";
}

/* One kind's segments with the line read last. */
struct merged_input {
    segment_reader reader;
    bool shown;
    bool names; /* 5.jsonl */
    size_t file = 0; /* in files_ */
    bool has = false;
    const char *line = nullptr;
    size_t len = 0;
    uint64_t seq = 0;
    merged_input(const std::string &dir, const char *kind, bool shown_)
        : reader(dir, kind), shown(shown_), names(kind[0] == '5')
    {
    }
    void advance()
    {
        has = reader.next(&line, &len);
        seq = has ? line_seq(std::string_view(line, len)) : 0;
    }
};

} // namespace

spool_tail::spool_tail(const tail_options &options) : opt_(options), names_(TAIL_NAMES_MAX)
{
    /* Readable connections are named from 5.jsonl even when it is not
     * shown, and a filter on names needs them too. */
    bool need5 = opt_.show5 || (opt_.show3 && (!opt_.json || !opt_.filter.name.empty()));
    auto follow = [this](const char *name, bool shown) {
        followed f;
        f.name = name;
        f.path = opt_.spool + "/" + name;
        f.shown = shown;
        files_.push_back(std::move(f));
    };
    if (opt_.show3)
        follow("3.jsonl", true);
    if (need5)
        follow("5.jsonl", opt_.show5);
    const query_filter &q = opt_.filter;
    direction_first_ = q.has_direction && q.direction != report_direction::listen;
    needles_ = query_needles(q);
}

spool_tail::~spool_tail()
{
    for (followed &f : files_)
        if (f.fd >= 0)
            close(f.fd);
}

const std::string *spool_tail::name_of(uint64_t seq) const
{
    const name_slot &slot = names_[seq % TAIL_NAMES_MAX];
    return slot.seq == seq ? &slot.name : nullptr;
}

void spool_tail::remember_dns_name(std::string_view line, uint64_t seq)
{
    std::string_view name = text_after(line, "query_name\\\":\\\"", '\\');
    if (name.empty())
        return;
    name_slot &slot = names_[seq % TAIL_NAMES_MAX];
    slot.seq = seq;
    slot.name.assign(name.data(), name.size());
}

bool spool_tail::take(const followed &f, const char *line, size_t len, uint64_t seq, bool named,
                      entry *out)
{
    std::string_view text(line, len);
    bool names = f.name == "5.jsonl", shown = f.shown;
    if (names && !named)
        remember_dns_name(text, seq);
    bool listening = !names && is_listening(text);
    if (!shown && !listening)
        return false;
    bool candidate = shown;
    for (const std::string &n : needles_)
        candidate = candidate && contains(text, n);
    if (!candidate && !listening)
        return false;
    std::string copy(text);
    report_fields r;
    if (!decode_report(copy, &r)) {
        if (shown)
            scan_notices_.push_back(std::to_string(len) + " bytes");
        return false;
    }
    note_listening(r, &listening_);
    if (!candidate)
        return false;
    out->seq = seq_number(r.seq_id);
    out->waits_for_name = r.event_id == "NETWORK_CONNECTION";
    if (opt_.json)
        report_json(copy, &out->json);
    out->r = std::move(r);
    return true;
}

/* Whether E passes the filters with what is known now, and its line. */
static bool passes(const tail_options &opt, const report_fields &r, const listening_set &listening,
                   const std::string &name)
{
    return query_matches(opt.filter, r, direction_of(r, listening, opt.ephemeral), name);
}

std::string spool_tail::finish(const entry &e)
{
    if (opt_.json)
        return e.json;
    report_direction d = direction_of(e.r, listening_, opt_.ephemeral);
    int drawn = d == report_direction::out ? 0 : d == report_direction::in ? 1 : -1;
    return report_line(e.r, e.name, drawn, opt_.arrows);
}

void spool_tail::listening_prepass()
{
    segment_reader reader(opt_.spool, "3");
    const char *line;
    size_t len;
    while (reader.next(&line, &len)) {
        if (!is_listening(std::string_view(line, len)))
            continue;
        report_fields r;
        if (decode_report(std::string(line, len), &r))
            note_listening(r, &listening_);
    }
}

std::vector<spool_tail::entry> spool_tail::scan(bool print)
{
    if (direction_first_ || print)
        listening_prepass();
    std::vector<merged_input *> inputs;
    std::deque<merged_input> storage;
    for (size_t i = 0; i < files_.size(); i++) {
        storage.emplace_back(opt_.spool, files_[i].name == "3.jsonl" ? "3" : "5", files_[i].shown);
        storage.back().file = i;
        inputs.push_back(&storage.back());
        storage.back().advance();
    }
    std::deque<entry> kept;
    size_t limit = opt_.initial < 0 ? SIZE_MAX : (size_t)opt_.initial;
    for (;;) {
        /* The lowest seq_id next; of equal ones the connection first, as
         * the agent writes them, its name peeked from the DNS report. */
        merged_input *in = nullptr;
        for (merged_input *m : inputs)
            if (m->has && (!in || m->seq < in->seq))
                in = m;
        if (!in)
            break;
        for (merged_input *m : inputs)
            if (m != in && m->names && m->has && m->seq == in->seq)
                remember_dns_name(std::string_view(m->line, m->len), m->seq);
        entry e;
        /* A DNS line's name was peeked when its connection came. */
        bool taken = take(files_[in->file], in->line, in->len, in->seq, true, &e);
        in->advance();
        if (!taken || limit == 0)
            continue;
        if (const std::string *name = name_of(e.seq))
            e.name = *name;
        if (!passes(opt_, e.r, listening_, e.name))
            continue;
        if (print) {
            printf("%s\n", finish(e).c_str());
            continue;
        }
        kept.push_back(std::move(e));
        if (kept.size() > limit)
            kept.pop_front();
    }
    /* Follow each active file from where its complete lines ended. */
    for (size_t i = 0; i < files_.size(); i++) {
        followed &f = files_[i];
        const segment_reader::position &p = storage[i].reader.active();
        off_t size = open_file(f);
        if (size < 0)
            continue;
        if (p.found && f.id.dev == p.dev && f.id.ino == p.ino)
            f.offset = p.offset; /* else replaced since: the new file from its start */
    }
    return std::vector<entry>(std::make_move_iterator(kept.begin()),
                              std::make_move_iterator(kept.end()));
}

off_t spool_tail::open_file(followed &f)
{
    int fd = open(f.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !ctl_fd_identity(fd, &f.id)) {
        close(fd);
        return -1;
    }
    f.fd = fd;
    f.offset = 0;
    f.partial.clear();
    f.skipping = false;
    return st.st_size;
}

void spool_tail::read_new(followed &f, std::vector<std::string> *lines,
                          std::vector<std::string> *notices)
{
    if (f.fd < 0 && open_file(f) < 0)
        return; /* not there yet */
    char buf[TAIL_CHUNK];
    for (;;) {
        ssize_t got = pread(f.fd, buf, sizeof buf, f.offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
        f.offset += got;
        for (ssize_t i = 0; i < got; i++) {
            if (buf[i] != '\n') {
                if (!f.skipping)
                    f.partial += buf[i];
                if (f.partial.size() > SPOOL_LINE_MAX) {
                    notices->push_back(f.name + ": a line over 4 MiB, skipped");
                    f.partial.clear();
                    f.skipping = true;
                }
                continue;
            }
            if (!f.skipping && !f.partial.empty())
                lines->push_back(std::move(f.partial));
            f.partial.clear();
            f.skipping = false;
        }
    }
}

void spool_tail::reopen_if_replaced(followed &f, std::vector<std::string> *notices)
{
    if (f.fd < 0)
        return;
    struct stat st;
    file_identity now;
    if (stat(f.path.c_str(), &st) != 0 || !ctl_path_identity(f.path, &now))
        return; /* moved away and not made again yet: keep the old one */
    if (now != f.id) {
        notices->push_back(f.name + " was replaced; following the new file");
        close(f.fd);
        f.fd = -1;
        return; /* read_new opens it from its start */
    }
    if (st.st_size < f.offset) {
        notices->push_back(f.name + " was truncated; reading it from its start");
        f.offset = 0;
        f.partial.clear();
        f.skipping = false;
    }
}

std::vector<std::string> spool_tail::start()
{
    std::vector<std::string> out;
    for (const entry &e : scan(false))
        out.push_back(finish(e));
    return out;
}

std::vector<std::string> spool_tail::poll(std::vector<std::string> *notices)
{
    std::vector<entry> fresh;
    for (followed &f : files_) {
        std::vector<std::string> lines;
        read_new(f, &lines, notices);
        reopen_if_replaced(f, notices);
        read_new(f, &lines, notices);
        for (const std::string &line : lines) {
            entry e;
            if (take(f, line.data(), line.size(), line_seq(line), false, &e))
                fresh.push_back(std::move(e));
            for (const std::string &bad : scan_notices_)
                notices->push_back(f.name + ": a line that is no report (" + bad + ")");
            scan_notices_.clear();
        }
    }
    /* Held entries go out now, named or not; fresh ones wait a poll for
     * their name when 5.jsonl is followed. */
    bool names_follow = std::any_of(files_.begin(), files_.end(),
                                    [](const followed &f) { return f.name == "5.jsonl"; });
    std::vector<entry> ready = std::move(held_);
    held_.clear();
    for (entry &e : fresh) {
        if (e.waits_for_name && names_follow && !name_of(e.seq))
            held_.push_back(std::move(e));
        else
            ready.push_back(std::move(e));
    }
    std::stable_sort(ready.begin(), ready.end(),
                     [](const entry &a, const entry &b) { return a.seq < b.seq; });
    std::vector<std::string> out;
    for (entry &e : ready) {
        if (const std::string *name = e.waits_for_name ? name_of(e.seq) : nullptr)
            e.name = *name;
        if (passes(opt_, e.r, listening_, e.name))
            out.push_back(finish(e));
    }
    return out;
}

int run_tail(const tail_options &options)
{
    spool_tail tail(options);
    if (options.initial < 0) {
        tail.scan(true);
    } else {
        for (const std::string &line : tail.start())
            printf("%s\n", line.c_str());
    }
    if (fflush(stdout) != 0 || ferror(stdout))
        return 1;
    /* Bounded by the reader: a closed output ends the loop at once, as
     * does the process's end. */
    while (options.follow) {
        timespec ts{0, TAIL_POLL_MS * 1000000L};
        nanosleep(&ts, nullptr);
        std::vector<std::string> notices;
        std::vector<std::string> lines = tail.poll(&notices);
        for (const std::string &n : notices)
            fprintf(stderr, "clt-netctl: %s\n", n.c_str());
        for (const std::string &line : lines)
            printf("%s\n", line.c_str());
        if (fflush(stdout) != 0 || ferror(stdout) || ctl_output_closed())
            return 1;
    }
    return 0;
}

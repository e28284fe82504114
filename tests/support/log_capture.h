/*
 * log_capture.h - every log line while a LogCapture lives, at the debug
 * threshold.  Lines may arrive from any thread (the capture thread, the IPC
 * server's), hence the lock.
 */
#ifndef CLT_TEST_LOG_CAPTURE_H
#define CLT_TEST_LOG_CAPTURE_H

#include <mutex>
#include <string>
#include <vector>

#include "agent/tavbase/tavbase_test.h"

struct LogLine {
    int level;
    std::string file;
    std::string text;
};

class LogCapture {
public:
    LogCapture()
    {
        tavbase_test_set_log_level(3);
        tavbase_test_set_log_sink(&LogCapture::sink, this);
    }
    ~LogCapture()
    {
        tavbase_test_set_log_sink(nullptr, nullptr);
        tavbase_test_set_log_level(-1);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<LogLine> lines() const
    {
        std::lock_guard<std::mutex> hold(lock_);
        return lines_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> hold(lock_);
        lines_.clear();
    }

    /* Lines whose text is exactly TEXT (at LEVEL, unless it is -1). */
    int count(const std::string &text, int level = -1) const
    {
        int n = 0;
        for (const LogLine &l : lines())
            n += l.text == text && (level < 0 || l.level == level);
        return n;
    }
    bool has(int level, const std::string &text) const { return count(text, level) > 0; }
    bool has_text(const std::string &text) const { return count(text) > 0; }

    /* Lines whose text contains PART. */
    int count_containing(const std::string &part) const
    {
        int n = 0;
        for (const LogLine &l : lines())
            n += l.text.find(part) != std::string::npos;
        return n;
    }
    bool has_containing(const std::string &part) const { return count_containing(part) > 0; }
    /* The level of the first line containing PART, or -1. */
    int level_of(const std::string &part) const
    {
        for (const LogLine &l : lines())
            if (l.text.find(part) != std::string::npos)
                return l.level;
        return -1;
    }

    /* The texts of the lines written by one source file, in order. */
    std::vector<std::string> texts(const std::string &file) const
    {
        std::vector<std::string> out;
        for (const LogLine &l : lines())
            if (l.file == file)
                out.push_back(l.text);
        return out;
    }

private:
    static void sink(int level, const char *file, int, const char *text, void *context)
    {
        auto *self = static_cast<LogCapture *>(context);
        std::lock_guard<std::mutex> hold(self->lock_);
        self->lines_.push_back({level, file ? file : "", text ? text : ""});
    }
    mutable std::mutex lock_;
    std::vector<LogLine> lines_;
};

#endif

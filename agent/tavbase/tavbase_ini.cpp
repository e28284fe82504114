/*
 * tavbase_ini.cpp - INI files: "[section]" lines and "key = value" lines.
 *
 * The whole file is parsed at load into maps, so lookups are cheap and the
 * returned texts stay valid (std::string storage is never touched after
 * load) until ini_file_free.  Loading runs on the caller's thread and keeps
 * no state between calls.
 *
 * Only a regular file is read.  The file is opened without blocking and
 * checked with fstat before a byte is read, so a FIFO, a device or a folder
 * put in place of a configuration file costs one open and one error line,
 * and the caller falls back to its defaults at once: a FIFO without a
 * writer would otherwise block the reader for good, a device such as
 * /dev/zero would never end.
 */
#include "agent/tavbase/tavbase.h"
#include "agent/tavbase/tavbase_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <new>
#include <string>

/* A line longer than this is skipped whole: no setting is that long, and a
 * cut line could yield a wrong value. */
static constexpr size_t kMaxLine = 4096;
/* A larger file is refused: configuration files are small, and this bounds
 * what a damaged file can cost. */
static constexpr long kMaxFile = 1024 * 1024;

struct ini_file {
    std::map<std::string, std::map<std::string, std::string>> sections;
};

static std::string trim(const std::string &s)
{
    const char *blanks = " \t\r\n\f\v";
    size_t b = s.find_first_not_of(blanks);
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

/* Applies one line; *section is the current section ("" before any, when
 * keys are ignored). */
static void parse_line(ini_file *ini, const std::string &raw, std::string *section, bool *in_section)
{
    std::string line = trim(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#')
        return;
    if (line[0] == '[') {
        size_t close = line.find(']');
        if (close == std::string::npos)
            return; /* not a header; ignored rather than guessed at */
        *section = trim(line.substr(1, close - 1));
        *in_section = true;
        ini->sections[*section]; /* an empty section still exists */
        return;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos || !*in_section)
        return;
    std::string key = trim(line.substr(0, eq));
    if (key.empty())
        return;
    ini->sections[*section][key] = trim(line.substr(eq + 1));
}

/* Parses the whole text; a line ends at '\n' or at the end of the text. */
static ini_file *parse_text(const std::string &text)
{
    std::unique_ptr<ini_file> ini(new ini_file);
    std::string section;
    bool in_section = false;
    size_t at = 0;
    /* A UTF-8 byte-order mark at the start is not part of the text. */
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        at = 3;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        size_t end = nl == std::string::npos ? text.size() : nl;
        if (end - at <= kMaxLine)
            parse_line(ini.get(), text.substr(at, end - at), &section, &in_section);
        at = end + 1;
    }
    return ini.release();
}

/* What a file that is not a regular file is, for the error line. */
static const char *file_kind(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

/* Reads the regular file open on FD, at most kMaxFile bytes.  False with
 * errno set when it cannot be read or is larger (it may have grown since
 * fstat). */
static bool read_bounded(int fd, std::string *text)
{
    char chunk[16384];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (text->size() + (size_t)n > (size_t)kMaxFile) {
            errno = EFBIG;
            return false;
        }
        text->append(chunk, (size_t)n);
    }
}

/* Opens PATH for reading only when it is a regular file of at most
 * kMaxFile bytes; -1 with errno set otherwise (an error line says why,
 * except for a file that is simply missing).
 *
 * Symbolic links are followed: an administrator may keep a configuration
 * file elsewhere (under /etc, in a managed checkout) and link it here.
 * Following one gives nothing to whoever planted it: reading is all that
 * is done, anyone who can put a link into the configuration folder can put
 * the file itself there, and the target is checked like any other file, so
 * a link to a FIFO or a device is refused the same way.  O_NONBLOCK makes
 * the open of a FIFO return at once instead of waiting for a writer. */
static int open_regular(const char *path)
{
    int fd = tavbase_open_for_reading(path);
    if (fd < 0) {
        int e = errno;
        struct stat st;
        if (e == ENXIO && stat(path, &st) == 0) /* a socket cannot be opened */
            error_output(LOG_ERROR, __FILE__, __LINE__, "ini file %s is %s, ignored", path,
                         file_kind(st.st_mode));
        else if (e != ENOENT && e != ENOTDIR)
            error_output(LOG_ERROR, __FILE__, __LINE__, "ini file %s cannot be opened: %s", path,
                         strerror(e));
        errno = e;
        return -1;
    }
    struct stat st;
    int e = 0;
    if (fstat(fd, &st) != 0) {
        e = errno;
        error_output(LOG_ERROR, __FILE__, __LINE__, "ini file %s cannot be examined: %s", path,
                     strerror(e));
    } else if (!S_ISREG(st.st_mode)) {
        e = EINVAL;
        error_output(LOG_ERROR, __FILE__, __LINE__, "ini file %s is %s, ignored", path,
                     file_kind(st.st_mode));
    } else if (st.st_size > kMaxFile) {
        e = EFBIG;
        error_output(LOG_ERROR, __FILE__, __LINE__,
                     "ini file %s is larger than %d bytes (%I64d), ignored", path, (int)kMaxFile,
                     (int64_t)st.st_size);
    }
    if (e) {
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

extern "C" ini_file *ini_file_load(const char *path)
{
    if (!path)
        return nullptr;
    int fd = open_regular(path);
    if (fd < 0)
        return nullptr;
    ini_file *ini = nullptr;
    int e = 0;
    try {
        std::string text;
        if (read_bounded(fd, &text))
            ini = parse_text(text);
        else
            e = errno;
    } catch (const std::bad_alloc &) {
        e = ENOMEM;
    }
    close(fd);
    if (e) {
        error_output(LOG_ERROR, __FILE__, __LINE__, "ini file %s cannot be read: %s", path,
                     strerror(e));
        errno = e;
    }
    return ini;
}

extern "C" const char *ini_file_get(ini_file *ini, const char *section, const char *key)
{
    if (!ini || !section || !key)
        return nullptr;
    auto s = ini->sections.find(section);
    if (s == ini->sections.end())
        return nullptr;
    auto k = s->second.find(key);
    return k == s->second.end() ? nullptr : k->second.c_str();
}

extern "C" void ini_file_free(ini_file *ini)
{
    delete ini;
}

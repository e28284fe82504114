/*
 * tavbase_ini.cpp - INI files: "[section]" lines and "key = value" lines.
 *
 * The whole file is parsed at load into maps, so lookups are cheap and the
 * returned texts stay valid (std::string storage is never touched after
 * load) until ini_file_free.
 */
#include "agent/tavbase/tavbase.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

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

static ini_file *parse_stream(FILE *f)
{
    std::unique_ptr<ini_file> ini(new ini_file);
    std::string section, line;
    bool in_section = false, too_long = false, first = true;
    int c;
    while (true) {
        c = fgetc(f);
        if (c == EOF || c == '\n') {
            if (!too_long) {
                /* A UTF-8 byte-order mark at the start is not part of the text. */
                if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0)
                    line.erase(0, 3);
                parse_line(ini.get(), line, &section, &in_section);
            }
            first = false;
            line.clear();
            too_long = false;
            if (c == EOF)
                break;
            continue;
        }
        if (line.size() >= kMaxLine)
            too_long = true;
        else
            line += (char)c;
    }
    return ini.release();
}

extern "C" ini_file *ini_file_load(const char *path)
{
    if (!path)
        return nullptr;
    FILE *f = fopen(path, "re");
    if (!f)
        return nullptr;
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFile) {
        int e = fstat(fileno(f), &st) != 0 ? errno : (S_ISREG(st.st_mode) ? EFBIG : EINVAL);
        fclose(f);
        errno = e;
        return nullptr;
    }
    ini_file *ini = nullptr;
    try {
        ini = parse_stream(f);
    } catch (const std::bad_alloc &) {
        ini = nullptr;
    }
    fclose(f);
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

/*
 * fuzz_ini.cpp - the INI parser (agent/tavbase/tavbase_ini.cpp) through
 * ini_file_load on a file holding the input.
 *
 * Beside the sanitizers' checks, every value is compared with what the
 * rules of tavbase.h make of the text: "[section]" lines, "key = value"
 * lines, ';' and '#' comments, blanks around names and values dropped,
 * the last of a repeated key kept, keys before any section ignored, a
 * UTF-8 byte-order mark at the start skipped, and a line longer than the
 * parser's 4096-byte bound skipped whole.
 */
#include <map>
#include <string>
#include <utility>

#include "agent/tavbase/tavbase.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr size_t kMaxLine = 4096; /* the parser's bound on a line */

std::string g_path;

std::string trim(const std::string &s)
{
    const char *blanks = " \t\r\n\f\v";
    size_t b = s.find_first_not_of(blanks);
    if (b == std::string::npos)
        return "";
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

using ini_model = std::map<std::pair<std::string, std::string>, std::string>;

/* What the file says, by the rules above. */
ini_model expected_values(const std::string &text)
{
    ini_model values;
    std::string section;
    bool in_section = false;
    size_t at = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        size_t end = nl == std::string::npos ? text.size() : nl;
        std::string line = trim(text.substr(at, end - at));
        bool fits = end - at <= kMaxLine;
        at = end + 1;
        if (!fits || line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line[0] == '[') {
            size_t close = line.find(']');
            if (close != std::string::npos) {
                section = trim(line.substr(1, close - 1));
                in_section = true;
            }
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos || !in_section)
            continue;
        std::string key = trim(line.substr(0, eq));
        if (!key.empty())
            values[{section, key}] = trim(line.substr(eq + 1));
    }
    return values;
}

bool has_nul(const std::string &s) { return s.find('\0') != std::string::npos; }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_path = fuzz_scratch_dir() + "/fuzz.ini";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_write_file(g_path, data, size);
    ini_file *ini = ini_file_load(g_path.c_str());
    FUZZ_CHECK(ini != nullptr); /* a small regular file always loads */

    std::string text(reinterpret_cast<const char *>(data), size);
    for (const auto &[where, value] : expected_values(text)) {
        /* A name with a NUL byte cannot be asked for through a C string. */
        if (has_nul(where.first) || has_nul(where.second))
            continue;
        const char *got = ini_file_get(ini, where.first.c_str(), where.second.c_str());
        FUZZ_CHECK(got != nullptr);
        FUZZ_CHECK(std::string(got) == value.substr(0, value.find('\0')));
    }
    FUZZ_CHECK(ini_file_get(ini, nullptr, "key") == nullptr);
    ini_file_free(ini);
    return 0;
}

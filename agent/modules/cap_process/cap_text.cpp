/*
 * cap_text.cpp - the rules by which the process-capture stand-in cuts a
 * text to fit a record's field (cap_proc.h), the same on every system.
 * Stateless.
 */
#include "agent/modules/cap_process/cap_proc.h"

#include <string.h>

namespace {

constexpr size_t UTF8_SEQUENCE_MAX = 4;

} // namespace

size_t utf8_fit(const char *text, size_t len, size_t size)
{
    if (len < size)
        return len;
    size_t cut = size - 1;
    /* text[cut] is the first byte left out; a continuation byte there means
     * the cut splits a character, which then goes whole. */
    for (size_t back = 0; back < UTF8_SEQUENCE_MAX - 1 && cut > 0; back++) {
        if (((unsigned char)text[cut] & 0xC0) != 0x80)
            return cut;
        cut--;
    }
    return ((unsigned char)text[cut] & 0xC0) != 0x80 ? cut : size - 1;
}

void copy_cut(char *field, size_t size, const char *text, size_t len)
{
    len = utf8_fit(text, len, size);
    memcpy(field, text, len);
    field[len] = '\0';
}

std::string cmd_line_of_args(const char *args, size_t len)
{
    while (len > 0 && args[len - 1] == '\0')
        len--;
    std::string joined(args, len);
    for (char &c : joined)
        if (c == '\0')
            c = ' ';
    joined.resize(utf8_fit(joined.data(), joined.size(), PROC_CMD_LINE_SIZE));
    return joined;
}

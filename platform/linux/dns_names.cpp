/*
 * dns_names.cpp - DNS names as text (dns_names.h).
 */
#include "platform/linux/dns_names.h"

#include <vector>

namespace {

constexpr size_t kHeaderBytes = 12;
constexpr size_t kMaxNameBytes = 255; /* on the wire, length bytes included */

/* The length of the valid UTF-8 character at P (at most N bytes), not a C1
 * control, or 0. */
size_t utf8_char(const uint8_t *p, size_t n)
{
    uint8_t c = p[0];
    size_t need = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (need == 0 || need > n)
        return 0;
    uint32_t cp = c & (0xFF >> (need + 1));
    for (size_t i = 1; i < need; i++) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (p[i] & 0x3F);
    }
    bool overlong = (need == 3 && cp < 0x800) || (need == 4 && cp < 0x10000);
    if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF || cp <= 0x9F)
        return 0;
    return need;
}

void append_label(std::string &out, const uint8_t *p, size_t n)
{
    if (!out.empty())
        out += '.';
    for (size_t i = 0; i < n;) {
        uint8_t c = p[i];
        if (c >= 0x80) {
            size_t k = utf8_char(p + i, n - i);
            if (k) {
                out.append(reinterpret_cast<const char *>(p + i), k);
                i += k;
                continue;
            }
        }
        if (c == '.' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c > ' ' && c < 0x7F) {
            out += char(c);
        } else {
            char esc[5] = {'\\', char('0' + c / 100), char('0' + c / 10 % 10), char('0' + c % 10), 0};
            out += esc;
        }
        i++;
    }
}

} // namespace

size_t dns_question_length(const uint8_t *dns, size_t len)
{
    if (len < kHeaderBytes || dns[4] != 0 || dns[5] != 1)
        return 0;
    size_t at = kHeaderBytes;
    for (;;) {
        if (at >= len)
            return 0;
        uint8_t n = dns[at];
        if (n & 0xC0) /* a pointer or an unknown label type: not how a question is sent */
            return 0;
        at += 1 + size_t(n);
        if (at - kHeaderBytes > kMaxNameBytes)
            return 0;
        if (n == 0)
            break;
    }
    at += 4;
    return at <= len ? at - kHeaderBytes : 0;
}

std::string dns_question_text(const uint8_t *question, size_t qlen)
{
    std::string out;
    for (size_t at = 0; at + 4 < qlen && question[at] != 0; at += 1 + question[at])
        append_label(out, question + at + 1, question[at]);
    return out;
}

uint16_t dns_question_type(const uint8_t *question, size_t qlen)
{
    return qlen >= 5 ? uint16_t(question[qlen - 4] << 8 | question[qlen - 3]) : 0;
}

std::string dns_text_of_cares_name(const char *name)
{
    std::string out;
    std::vector<uint8_t> label;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    for (const char *p = name; p && *p;) {
        if (*p == '.') {
            append_label(out, label.data(), label.size());
            label.clear();
            p++;
        } else if (p[0] == '\\' && digit(p[1]) && digit(p[2]) && digit(p[3])) {
            label.push_back(uint8_t((p[1] - '0') * 100 + (p[2] - '0') * 10 + (p[3] - '0')));
            p += 4;
        } else if (p[0] == '\\' && p[1]) {
            label.push_back(uint8_t(p[1]));
            p += 2;
        } else {
            label.push_back(uint8_t(*p++));
        }
    }
    if (!label.empty())
        append_label(out, label.data(), label.size());
    return out;
}

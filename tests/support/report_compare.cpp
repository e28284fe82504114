/*
 * report_compare.cpp - see report_compare.h.  No state.
 */
#include "tests/support/report_compare.h"

#include <string.h>

#include <memory>
#include <sstream>
#include <utility>

#include <cjson/cJSON.h>

namespace {

using json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// The result owns the whole tree and is empty when TEXT does not parse, so callers test it before
// use. Pointers to members taken from it die with it.
json parse(const std::string &text)
{
    return json(cJSON_Parse(text.c_str()), cJSON_Delete);
}

std::string print(const cJSON *item)
{
    // cJSON allocates the text, so it is copied and given back through cJSON_free; a failed print
    // yields "".
    char *text = cJSON_PrintUnformatted(item);
    std::string s = text ? text : "";
    cJSON_free(text);
    return s;
}

bool is_time(const char *key)
{
    return strcmp(key, "send_time") == 0 || strcmp(key, "send_timestamp") == 0 || strcmp(key, "record_time") == 0 ||
           strcmp(key, "record_timestamp") == 0;
}

bool ends_with(const std::string &s, const std::string &tail)
{
    // The size test comes first because the subtraction would wrap around for a TAIL longer than
    // S.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool md5_text(const std::string &s)
{
    // Upper-case digits are refused too, so a digest in another spelling shows up as a difference.
    if (s.size() != 32)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

/* The mark a process fact becomes. */
std::string fact_mark(const char *key, const std::string &value, const e2e_process *p)
{
    // With no matching process the name stays empty. The path and command line checks test for
    // that first, since an empty name would be found in every value.
    std::string name = p ? p->file_name : "";
    // The value must be longer than the name: for "sleep", "/bin/sleep" gives "path ok" but a bare
    // "sleep" gives "path: sleep". A failed check keeps the value, so the comparison shows what
    // was reported.
    if (strcmp(key, "process_path") == 0)
        return !name.empty() && ends_with(value, name) && value.size() > name.size() ? "path ok" : "path: " + value;
    if (strcmp(key, "process_md5") == 0)
        return md5_text(value) ? "md5 ok" : "md5: " + value;
    if (strcmp(key, "process_cmd_line") == 0)
        return !name.empty() && value.find(name) != std::string::npos ? "cmd ok" : "cmd: " + value;
    if (strcmp(key, "process_user") == 0 || strcmp(key, "process_user_name") == 0)
        return !value.empty() ? "user ok" : "user missing";
    if (strcmp(key, "process_guid") == 0)
        return !value.empty() && value.find_first_not_of("0123456789") == std::string::npos ? "guid ok"
                                                                                            : "guid: " + value;
    return value;
}

bool is_fact(const char *key)
{
    return strcmp(key, "process_path") == 0 || strcmp(key, "process_md5") == 0 || strcmp(key, "process_cmd_line") == 0 ||
           strcmp(key, "process_user") == 0 || strcmp(key, "process_user_name") == 0 ||
           strcmp(key, "process_guid") == 0;
}

/* Rewrites OBJ's members in place (see the header). */
void normalise_object(cJSON *obj, const std::vector<e2e_process> &processes)
{
    const e2e_process *p = nullptr;
    // The pid is compared as a double, which holds every 32-bit value exactly, while cJSON's
    // valueint stops at INT_MAX. P stays null when the object has no numeric process_id or the pid
    // is not listed; of equal pids the last one counts.
    if (cJSON *id = cJSON_GetObjectItemCaseSensitive(obj, "process_id"); cJSON_IsNumber(id))
        for (const e2e_process &candidate : processes)
            if ((double)candidate.pid == id->valuedouble)
                p = &candidate;
    // Replacements are gathered first and put in after the walk, because replacing a member frees
    // the node whose next pointer the loop still needs.
    std::vector<std::pair<std::string, cJSON *>> replaced;
    for (cJSON *m = obj->child; m; m = m->next) {
        const char *key = m->string;
        if (!key)
            continue;
        cJSON *replacement = nullptr;
        if (is_time(key)) {
            // The replacement keeps the kind of the member, so a time that turns from number to
            // text is still seen as a difference.
            replacement = cJSON_IsNumber(m) ? cJSON_CreateNumber(0) : cJSON_CreateString("T");
        } else if (strcmp(key, "process_id") == 0) {
            // P points into the vector, so its distance from the start is the index: the second
            // process gives 'A' + 1, which is "B".
            std::string letter = p ? std::string(1, (char)('A' + (p - processes.data()))) : "?";
            replacement = cJSON_CreateString(letter.c_str());
        } else if (is_fact(key) && cJSON_IsString(m)) {
            replacement = cJSON_CreateString(fact_mark(key, m->valuestring, p).c_str());
        } else if (strcmp(key, "proc_trees") == 0 && cJSON_IsArray(m)) {
            // Only the keys of the first node survive, in order: [{"a":1,"b":2}] becomes
            // ["a","b"], and an empty array stays empty.
            replacement = cJSON_CreateArray();
            if (cJSON *node = cJSON_GetArrayItem(m, 0))
                for (cJSON *n = node->child; n; n = n->next)
                    cJSON_AddItemToArray(replacement, cJSON_CreateString(n->string ? n->string : ""));
        }
        if (replacement)
            replaced.emplace_back(key, replacement);
    }
    /* Replaced by name, which keeps each member's place and key. */
    for (auto &r : replaced)
        cJSON_ReplaceItemInObjectCaseSensitive(obj, r.first.c_str(), r.second);
}

} // namespace

// A report is JSON twice over: the envelope's "message" is a string that holds the body as JSON
// text. Both are normalised separately, each looking up the process by its own process_id. A line
// that fails either parse comes back with a prefix, so it appears in the comparison instead of
// vanishing.
std::string e2e_normalise(const std::string &line, const std::vector<e2e_process> &processes)
{
    json envelope = parse(line);
    cJSON *message = envelope ? cJSON_GetObjectItemCaseSensitive(envelope.get(), "message") : nullptr;
    if (!cJSON_IsString(message))
        return "not a report: " + line;
    json body = parse(message->valuestring);
    if (!body)
        return "message is no JSON: " + line;
    // Must follow the parse of the body, since the message text belongs to the envelope and is
    // freed here. The body is printed separately.
    cJSON_DeleteItemFromObjectCaseSensitive(envelope.get(), "message");
    normalise_object(envelope.get(), processes);
    normalise_object(body.get(), processes);
    return "{\"envelope\":" + print(envelope.get()) + ",\"body\":" + print(body.get()) + "}";
}

std::vector<std::string> e2e_lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Dropping the carriage return before the blank test makes a CRLF blank line count as
        // blank.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && line[0] != '#')
            out.push_back(line);
    }
    return out;
}

std::vector<std::string> e2e_compared(const std::string &spool3, const std::string &spool5,
                                      const std::vector<e2e_process> &processes)
{
    std::vector<std::string> out;
    for (const std::string &l : e2e_lines(spool3))
        out.push_back(e2e_normalise(l, processes));
    for (const std::string &l : e2e_lines(spool5))
        out.push_back(e2e_normalise(l, processes));
    return out;
}

std::string e2e_replay(const std::string &text, const std::vector<e2e_process> &processes)
{
    std::string out = text;
    for (size_t i = 0; i < processes.size(); i++) {
        std::string mark = std::string("{") + (char)('A' + i) + "}";
        // The search goes on from the place just replaced; a pid is only digits, so it cannot form
        // a new mark. With pid 4711 first in the list, each "{A}" becomes "4711".
        for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at))
            out.replace(at, mark.size(), std::to_string(processes[i].pid));
    }
    return out;
}

/*
 * report_test_util.h - what the reporting tests share: fake process records,
 * a header of known values, the test clock in seconds, a log capture, the
 * member names of a parsed JSON object, and recorders for the formatters'
 * tree fetch and the pipelines' pauses.
 */
#ifndef CLT_TEST_REPORT_UTIL_H
#define CLT_TEST_REPORT_UTIL_H

#include <string.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "agent/tavbase/tavbase_test.h"
#include "clt_net/log_ctm_header.h"
#include "clt_net/proc_info.h"
#include "src/listening_upload_test.h"
#include "src/network_upload_test.h"

namespace report_test {

/* A process record as the capture module would hand it out. */
inline std::unique_ptr<proc_info> make_proc(int32_t pid, uint64_t guid, int8_t kind,
                                            const std::string &path,
                                            const std::string &cmd_line = "cmd",
                                            const std::string &md5 = "0123456789abcdef0123456789abcdef",
                                            const std::string &user = "alice",
                                            const std::string &app_type = "")
{
    auto p = std::make_unique<proc_info>();
    memset(p.get(), 0, sizeof *p);
    p->pid = pid;
    p->guid = guid;
    p->guid_kind = kind;
    snprintf(p->path, sizeof p->path, "%s", path.c_str());
    snprintf(p->cmd_line, sizeof p->cmd_line, "%s", cmd_line.c_str());
    snprintf(p->md5, sizeof p->md5, "%s", md5.c_str());
    snprintf(p->user_name, sizeof p->user_name, "%s", user.c_str());
    snprintf(p->app_type, sizeof p->app_type, "%s", app_type.c_str());
    return p;
}

inline log_ctm_header make_header(uint64_t seq_id, uint64_t timestamp)
{
    log_ctm_header h;
    memset(&h, 0, sizeof h);
    h.seq_id = seq_id;
    snprintf(h.time_text, sizeof h.time_text, "2024-05-06 07:08:09");
    h.host_uuid = "4c4c4544-0042-3510-8052-b4c04f4d3232";
    h.host_ip = "192.168.1.10";
    h.ip_list = "192.168.1.10,10.0.0.5";
    h.timestamp = timestamp;
    return h;
}

/* The clock of the limiter and the repeat suppression reads `seconds`. */
inline void set_now(uint64_t seconds) { tavbase_test_set_clock_ms(seconds * 1000); }

#include "tests/support/log_capture.h"

/* Member names of a JSON object, in order. */
inline std::vector<std::string> member_names(const cJSON *object)
{
    std::vector<std::string> names;
    for (const cJSON *c = object ? object->child : nullptr; c; c = c->next)
        names.push_back(c->string ? c->string : "");
    return names;
}

inline std::string str_member(const cJSON *object, const char *key)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    EXPECT_TRUE(cJSON_IsString(item)) << key;
    return cJSON_IsString(item) ? item->valuestring : "";
}

inline double num_member(const cJSON *object, const char *key)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    EXPECT_TRUE(cJSON_IsNumber(item)) << key;
    return cJSON_IsNumber(item) ? item->valuedouble : -1;
}

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
inline json_ptr parse(const char *text) { return json_ptr(cJSON_Parse(text), cJSON_Delete); }

/* Tree records handed to a formatter in place of the capture module's. */
struct FakeTree {
    std::vector<std::unique_ptr<proc_info>> records;
    int fetches = 0;
};
inline FakeTree g_fake_tree;
inline proc_info *fake_pick(int index)
{
    g_fake_tree.fetches++;
    return index < (int)g_fake_tree.records.size() ? g_fake_tree.records[index].get() : nullptr;
}
/* Pop ignores the index: it hands out the next record in turn. */
inline int g_fake_pop_next = 0;
inline proc_info *fake_pop(int)
{
    g_fake_tree.fetches++;
    return g_fake_pop_next < (int)g_fake_tree.records.size()
               ? g_fake_tree.records[g_fake_pop_next++].get()
               : nullptr;
}

/* Pauses asked for by a pipeline. */
inline std::vector<unsigned> g_pauses;
inline void record_pause(DWORD ms) { g_pauses.push_back(ms); }

/* A formatter test: the fake tree stands in for the capture module's
 * records, the header has known values, and make_events() fills one event
 * of each kind by the test's `proc` (an outbound connection from
 * 192.168.1.10:50000 to 203.0.113.7:443, a listener on 0.0.0.0:445). */
class ReportEventsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_fake_tree = FakeTree{};
        g_fake_pop_next = 0;
        g_net_tree_fetch = fake_pick;
        g_listen_tree_fetch = fake_pop;
        header = make_header(17, 1714979289123ull);
    }
    void TearDown() override
    {
        g_net_tree_fetch = net_tree_pick;
        g_listen_tree_fetch = listen_tree_pop;
        g_fake_tree = FakeTree{};
    }
    void make_events()
    {
        memset(&conn, 0, sizeof conn);
        conn.pid = proc->pid;
        conn.proc = proc.get();
        strcpy(conn.protocol, "tcp");
        conn.src_port = 50000;
        conn.dst_port = 443;
        strcpy(conn.src_ip, "192.168.1.10");
        strcpy(conn.dst_ip, "203.0.113.7");
        memset(&listen, 0, sizeof listen);
        listen.src_port = 445;
        strcpy(listen.src_ip, "0.0.0.0");
        listen.proc = proc.get();
    }

    log_ctm_header header;
    std::unique_ptr<proc_info> proc;
    conn_info conn;
    listen_info listen;
};

} // namespace report_test

#endif

/*
 * test_handler_plugin.cpp - a plug-in that receives the module's event
 * stream as another plug-in of the agent would: from its own shared
 * object, through the export register_network_event_handler.
 *
 * Preloaded into clt-net-agent.  Its constructor starts a thread that waits
 * (at most 60 s) until the module is loaded and its handler registry takes
 * the registration, then writes "registered" to the output file.  The
 * handler writes one line per record it receives:
 *   net TYPE PID STATUS CARRYHEX SADDR SPORT DADDR DPORT ZEROS
 *   listen TYPE PID LADDR LPORT ZEROS
 * with dotted addresses, host-order ports, and ZEROS "ok" when every byte
 * the layout leaves unnamed is 0.
 *
 * Environment: CLT_TEST_PLUGIN_MODULE, the module file the agent loads;
 * CLT_TEST_PLUGIN_OUT, the output file.  In any other program (or without
 * both variables) it does nothing.
 */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "clt_net/handler_node.h"
#include "clt_net/net_event_record.h"

namespace {

/* Opened before the registration, written only by the handler (on the
 * module's worker thread) after it. */
int g_out = -1;

/* CLT_TEST_PLUGIN_HOLD_PID: an event of this process holds the module's
 * worker in the handler this long, as a handler that hangs would. */
constexpr int kHoldMs = 20000;
uint32_t g_hold_pid = 0;
constexpr int kAttempts = 1200;
constexpr int kAttemptPauseMs = 50;

void write_line(const std::string &line)
{
    std::string text = line + "\n";
    ssize_t n = write(g_out, text.data(), text.size());
    (void)n;
}

std::string dotted(uint32_t addr)
{
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &addr, text, sizeof text);
    return text;
}

bool zero_between(const net_event_record *r, size_t from, size_t to)
{
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(r);
    for (size_t i = from; i < to; i++)
        if (bytes[i] != 0)
            return false;
    return true;
}

void on_event(net_event_record *r, handler_node *node)
{
    if (strcmp(node->name, "test_plugin") != 0)
        return write_line("wrong node");
    if (g_hold_pid != 0 && r->pid == g_hold_pid) {
        write_line("holding");
        std::this_thread::sleep_for(std::chrono::milliseconds(kHoldMs));
    }
    char carry[17] = {0};
    for (int i = 0; i < 8; i++)
        snprintf(carry + 2 * i, 3, "%02x", r->carry[i]);
    std::string line;
    if (r->kind == NET_EVENT_KIND_NETWORK) {
        bool zeros = zero_between(r, 30, 32) && zero_between(r, 38, 40);
        line = "net " + std::to_string(r->type) + " " + std::to_string(r->pid) + " " +
               std::to_string(r->connect_status) + " " + carry + " " + dotted(r->saddr) + " " +
               std::to_string(ntohs(r->sport)) + " " + dotted(r->daddr) + " " +
               std::to_string(ntohs(r->dport)) + (zeros ? " ok" : " bad");
    } else {
        bool zeros = zero_between(r, 12, 16) && zero_between(r, 22, 40);
        line = "listen " + std::to_string(r->type) + " " + std::to_string(r->pid) + " " +
               dotted(r->laddr) + " " + std::to_string(ntohs(r->lport)) +
               (zeros ? " ok" : " bad");
    }
    write_line(line);
}

void register_when_ready(std::string module_file)
{
    for (int i = 0; i < kAttempts; i++) {
        /* RTLD_NOLOAD: only the module the agent loaded itself. */
        void *module = dlopen(module_file.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (module) {
            auto reg = reinterpret_cast<register_network_event_handler_fn>(
                dlsym(module, "register_network_event_handler"));
            bool done = reg && reg(on_event, "test_plugin") == 0;
            dlclose(module);
            if (done) {
                write_line("registered");
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kAttemptPauseMs));
    }
    write_line("gave up");
}

bool running_in_agent()
{
    char exe[PATH_MAX] = {0};
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return false;
    const char *name = strrchr(exe, '/');
    return strcmp(name ? name + 1 : exe, "clt-net-agent") == 0;
}

__attribute__((constructor)) void start_plugin()
{
    const char *module_file = getenv("CLT_TEST_PLUGIN_MODULE");
    const char *out = getenv("CLT_TEST_PLUGIN_OUT");
    if (!module_file || !out || !running_in_agent())
        return;
    if (const char *hold = getenv("CLT_TEST_PLUGIN_HOLD_PID"))
        g_hold_pid = (uint32_t)strtoul(hold, nullptr, 10);
    g_out = open(out, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (g_out < 0)
        return;
    std::thread(register_when_ready, std::string(module_file)).detach();
}

} // namespace

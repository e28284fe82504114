/*
 * bench_dns_flood.cpp - what a flood of DNS answers costs the module:
 * the router's time for 5,000 events to new addresses (each one a miss
 * that lists the resolver cache and queries every entry) with the cache as
 * a host's own lookups left it, then the same after 100,000 forged and
 * malformed answers reached the DNS listener, and after 100,000 real
 * answers to this host's own queries (a host resolving that many names),
 * which the listener learns and the cache must keep bounded.  The listener
 * is the staged DNSAPI.so, fed through its test entry as its socket would
 * feed it; the router's sinks do nothing, so the figures are the lookups'.
 * Prints figures; asserts nothing.
 */
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "platform/linux/dns_listener.h"
#include "src/clt_net_impl_test.h"
#include "src/dns_query_test.h"
#include "tests/support/dns_wire.h"
#include "tests/support/test_home.h"

namespace {

constexpr int kEvents = 5000;
constexpr int kFlood = 100000;
constexpr int kOwnLookups = 200; /* names the host resolved before the flood */
constexpr const char *kHost = "10.77.0.5";
constexpr const char *kServer = "10.77.0.53";

HMODULE g_dnsapi = nullptr;
int (*g_packet)(const uint8_t *, size_t, int) = nullptr;
void (*g_stats)(clt_dns_live_counters *) = nullptr;
uint32_t g_next_destination = 0;

std::string dotted(uint32_t v) /* host order */
{
    return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) +
           "." + std::to_string(v & 255);
}

void feed(const std::vector<uint8_t> &p, bool outgoing) { g_packet(p.data(), p.size(), outgoing ? 1 : 0); }

/* This host asks for NAME and the server answers with ADDRESS. */
void own_lookup(int i, const std::string &name, const std::string &address)
{
    uint16_t port = uint16_t(20000 + i % 40000), id = uint16_t(i * 7919);
    feed(wire_datagram(kHost, port, kServer, 53, wire_message(id, false, name, 1)), true);
    feed(wire_datagram(kServer, 53, kHost, port, wire_message(id, true, name, 1, {{name, 1, 300, address}})), false);
}

void forged_flood()
{
    for (int i = 0; i < kFlood; i++) {
        std::string name = "forged" + std::to_string(i) + ".test";
        uint16_t port = uint16_t(1024 + i % 60000);
        std::vector<uint8_t> dns;
        switch (i % 3) {
        case 0:
            dns = wire_message(uint16_t(i), true, name, 1, {{name, 1, 300, dotted(0x0B000000u + uint32_t(i))}});
            break;
        case 1:
            dns = {uint8_t(i >> 8), uint8_t(i), 0x81, 0x80, 0, 1};
            break;
        default:
            dns = wire_message(uint16_t(i), true, name, 1, {}, true);
        }
        feed(wire_datagram(kServer, 53, kHost, port, dns), false);
    }
}

void real_flood()
{
    for (int i = 0; i < kFlood; i++)
        own_lookup(i, "many" + std::to_string(i) + ".test", dotted(0x0C000000u + uint32_t(i)));
}

void nothing(conn_info *, int32_t, const char *, uint32_t) {}
void nothing_listening(uint32_t, const char *, uint16_t) {}

size_t listing_size()
{
    DNS_CACHE_ENTRY *e = nullptr;
    size_t n = 0;
    if (!g_dns_get_cache_table || !g_dns_get_cache_table(&e))
        return 0;
    while (e) {
        DNS_CACHE_ENTRY *next = e->pNext;
        g_dns_api_free(e->pszName);
        g_dns_api_free(e);
        e = next;
        n++;
    }
    return n;
}

/* kEvents outbound events, each to an address never seen, through fresh
 * worker tables, as a worker that has just started meets them. */
void new_addresses(benchmark::State &state, void (*flood)())
{
    if (!g_packet) {
        state.SkipWithError("the staged DNSAPI.so has no test entry");
        return;
    }
    clt_dns_live_counters before{}, after{};
    g_stats(&before);
    if (flood)
        flood();
    if (init_clt_net_impl() != 0 || init_dns_query() != 0) {
        state.SkipWithError("the worker's tables did not start");
        return;
    }
    router_sinks saved = g_router_sinks;
    g_router_sinks = {nothing, nothing_listening};
    for (auto _ : state) {
        for (int i = 0; i < kEvents; i++) {
            net_event_record r;
            memset(&r, 0, sizeof r);
            r.kind = NET_EVENT_KIND_NETWORK;
            r.type = NET_EVENT_OUTBOUND;
            r.pid = 1;
            r.daddr = htonl(0x0D000000u + g_next_destination++);
            r.dport = htons(443);
            handle_event(&r, nullptr);
        }
    }
    g_router_sinks = saved;
    g_stats(&after);
    auto dropped = [](const clt_dns_live_counters &c) { return c.unsolicited + c.mismatched + c.malformed + c.truncated; };
    state.counters["listed"] = double(listing_size());
    state.counters["flood_learnt"] = double(after.records - before.records);
    state.counters["flood_dropped"] = double(dropped(after) - dropped(before));
    state.SetItemsProcessed(state.iterations() * kEvents);
    release_dns_tables();
    free_clt_net_impl();
}

void BM_NewAddresses_BeforeFlood(benchmark::State &state) { new_addresses(state, nullptr); }
void BM_NewAddresses_AfterForgedFlood(benchmark::State &state) { new_addresses(state, forged_flood); }
void BM_NewAddresses_AfterRealFlood(benchmark::State &state) { new_addresses(state, real_flood); }
BENCHMARK(BM_NewAddresses_BeforeFlood)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewAddresses_AfterForgedFlood)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewAddresses_AfterRealFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    TestHome home;
    home.write("config/dns_client.ini", "[dns_client]\nlive = 0\n");
    home.write("config/host_state.ini", "[host_state]\n");
    g_dnsapi = LoadLibraryW(reinterpret_cast<const WCHAR *>(u"DNSAPI.dll"));
    if (g_dnsapi) {
        g_packet = reinterpret_cast<int (*)(const uint8_t *, size_t, int)>(
            reinterpret_cast<void (*)(void)>(GetProcAddress(g_dnsapi, "clt_dns_live_test_packet")));
        g_stats = reinterpret_cast<void (*)(clt_dns_live_counters *)>(
            reinterpret_cast<void (*)(void)>(GetProcAddress(g_dnsapi, "clt_dns_live_stats")));
    }
    if (g_packet)
        for (int i = 0; i < kOwnLookups; i++)
            own_lookup(i + kFlood, "own" + std::to_string(i) + ".test", dotted(0x0A4D0100u + uint32_t(i)));
    autolog_init(home.path("var/log/agent/clt_net").c_str(), 5);
    int rc = bench_ratio::main(argc, argv,
                             {
                                 {"BM_NewAddresses_AfterForgedFlood/iterations:1",
                                  "BM_NewAddresses_BeforeFlood/iterations:1", 2},
                                 {"BM_NewAddresses_AfterRealFlood/iterations:1",
                                  "BM_NewAddresses_BeforeFlood/iterations:1", 0},
                             });
    autolog_deinit();
    return rc;
}

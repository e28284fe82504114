/*
 * The handler registry and its exports: registration order, prefix removal,
 * name limits, calls from other threads during dispatch and during the
 * tear-down, and calls while no registry exists.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "src/etw_event_impl_test.h"
#include "agent/tavbase/tavbase.h"
#include "tests/module_core/core_support.h"
#include "tests/support/test_home.h"

namespace {

constexpr uint32_t FAIL = 0xFFFFFFFFu;

struct Call {
    std::string handler;
    handler_node *node;
    std::string node_name;
    uint32_t pid;
};
std::vector<Call> g_calls; /* the dispatching thread only */

void handler_a(net_event_record *r, handler_node *node)
{
    g_calls.push_back({"a", node, node->name, r->pid});
}
void handler_b(net_event_record *r, handler_node *node)
{
    g_calls.push_back({"b", node, node->name, r->pid});
}

std::vector<std::string> names_called()
{
    std::vector<std::string> out;
    for (const Call &c : g_calls)
        out.push_back(c.node_name);
    return out;
}

void dispatch_pid(uint32_t pid)
{
    net_event_record r;
    memset(&r, 0, sizeof r);
    r.pid = pid;
    dispatch_event(&r);
}

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_calls.clear();
        ASSERT_EQ(init_handler_registry(), 0);
    }
    void TearDown() override { release_handler_registry(); }
};

TEST_F(RegistryTest, HandlersRunInRegistrationOrderWithTheirOwnNode)
{
    ASSERT_EQ(register_network_event_handler(handler_a, "a"), 0u);
    ASSERT_EQ(register_network_event_handler(handler_b, "b"), 0u);
    dispatch_pid(41);
    dispatch_pid(42);
    ASSERT_EQ(g_calls.size(), 4u);
    EXPECT_EQ(names_called(), (std::vector<std::string>{"a", "b", "a", "b"}));
    for (const Call &c : g_calls) {
        EXPECT_EQ(c.handler, c.node_name) << "each handler gets its own node";
        EXPECT_EQ(c.node->handler, c.handler == "a" ? handler_a : handler_b);
    }
    EXPECT_NE(g_calls[0].node, g_calls[1].node);
    EXPECT_EQ(g_calls[0].pid, 41u);
    EXPECT_EQ(g_calls[3].pid, 42u);
}

TEST_F(RegistryTest, NamesOf63CharactersAreTheLongestAccepted)
{
    LogCapture log;
    std::string name63(63, 'x'), name64(64, 'x');
    EXPECT_EQ(register_network_event_handler(handler_a, name63.c_str()), 0u);
    EXPECT_EQ(register_network_event_handler(handler_a, name64.c_str()), FAIL);
    EXPECT_EQ(log.count("param is illegal.", LOG_ERROR), 1);
    EXPECT_EQ(free_network_event_handler(name64.c_str()), FAIL);
    EXPECT_EQ(log.count("max func name length is 64, now func name length is 64", LOG_ERROR), 1);

    dispatch_pid(1);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].node_name, name63);
    EXPECT_EQ(free_network_event_handler(name63.c_str()), 0u);
    g_calls.clear();
    dispatch_pid(2);
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(RegistryTest, MissingArgumentsAreRefused)
{
    LogCapture log;
    EXPECT_EQ(register_network_event_handler(nullptr, "a"), FAIL);
    EXPECT_EQ(register_network_event_handler(handler_a, nullptr), FAIL);
    EXPECT_EQ(log.count("param is illegal.", LOG_ERROR), 2);
    EXPECT_EQ(free_network_event_handler(nullptr), FAIL);
    EXPECT_EQ(log.count("func name is illegal.", LOG_ERROR), 1);
}

/* A given name removes the first node whose name begins with it. */
TEST_F(RegistryTest, RemovalMatchesByPrefixOneNodeAtATime)
{
    for (const char *name : {"keep", "handle_event", "handle_x", "other"})
        ASSERT_EQ(register_network_event_handler(handler_a, name), 0u);
    LogCapture log;
    EXPECT_EQ(free_network_event_handler("handle"), 0u);
    EXPECT_EQ(log.count("need to unregister callback func name is \"handle\"", LOG_DEBUG), 1);
    EXPECT_EQ(log.count("already unregister callback func \"handle\"", LOG_DEBUG), 1);
    dispatch_pid(1);
    EXPECT_EQ(names_called(), (std::vector<std::string>{"keep", "handle_x", "other"}));

    EXPECT_EQ(free_network_event_handler("handle"), 0u);
    EXPECT_EQ(free_network_event_handler("handle"), 0u) << "no match still succeeds";
    EXPECT_EQ(log.count("already unregister callback func \"handle\"", LOG_DEBUG), 2);
    EXPECT_EQ(free_network_event_handler(""), 0u) << "the empty name takes the first node";
    g_calls.clear();
    dispatch_pid(2);
    EXPECT_EQ(names_called(), (std::vector<std::string>{"other"}));
    /* A stored name is not a prefix of a longer given name. */
    EXPECT_EQ(free_network_event_handler("others"), 0u);
    g_calls.clear();
    dispatch_pid(3);
    EXPECT_EQ(names_called(), (std::vector<std::string>{"other"}));
}

TEST_F(RegistryTest, DuplicateNamesMakeTwoNodes)
{
    ASSERT_EQ(register_network_event_handler(handler_a, "dup"), 0u);
    ASSERT_EQ(register_network_event_handler(handler_b, "dup"), 0u);
    dispatch_pid(1);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].handler, "a");
    EXPECT_EQ(g_calls[1].handler, "b");
    EXPECT_EQ(free_network_event_handler("dup"), 0u);
    g_calls.clear();
    dispatch_pid(2);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].handler, "b");
}

TEST_F(RegistryTest, EmptyListStillEndsTheWalkWithItsLine)
{
    LogCapture log;
    dispatch_pid(1);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(log.count("handeler_list over", LOG_DEBUG), 1);
}

/* The registry's lock is not recursive: a handler that calls an export
 * during the walk is refused instead of deadlocking the worker. */
std::atomic<uint32_t> g_reentrant_register{0}, g_reentrant_free{0};
void reentrant_handler(net_event_record *, handler_node *)
{
    g_reentrant_register = register_network_event_handler(handler_a, "late");
    g_reentrant_free = free_network_event_handler("reentrant");
}

TEST_F(RegistryTest, ExportsCalledFromInsideAHandlerAreRefused)
{
    ASSERT_EQ(register_network_event_handler(reentrant_handler, "reentrant"), 0u);
    LogCapture log;
    dispatch_pid(1);
    EXPECT_EQ(g_reentrant_register.load(), FAIL);
    EXPECT_EQ(g_reentrant_free.load(), FAIL);
    int refused = 0;
    for (const LogLine &l : log.lines())
        if (l.level == LOG_ERROR && l.text.find("inside a network event handler") != std::string::npos)
            refused++;
    EXPECT_EQ(refused, 2);
    /* Outside the walk the same calls work. */
    EXPECT_EQ(free_network_event_handler("reentrant"), 0u);
    EXPECT_EQ(register_network_event_handler(handler_a, "late"), 0u);
}

/* Other threads register and remove their own handlers while the worker
 * dispatches: no walk sees a freed node, and what stays is what was left. */
std::atomic<uint64_t> g_thread_handler_calls{0};
void thread_handler(net_event_record *, handler_node *) { g_thread_handler_calls.fetch_add(1); }

TEST_F(RegistryTest, RegisterAndFreeFromOtherThreadsDuringDispatch)
{
    ASSERT_EQ(register_network_event_handler(handler_a, "a"), 0u);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            std::string name = "thread_" + std::to_string(t);
            for (int i = 0; i < 2000 && !stop.load(); i++) {
                if (register_network_event_handler(thread_handler, name.c_str()) != 0)
                    failures++;
                if (free_network_event_handler(name.c_str()) != 0)
                    failures++;
            }
        });
    }
    for (uint32_t i = 0; i < 2000; i++)
        dispatch_pid(i);
    stop.store(true);
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    g_calls.clear();
    dispatch_pid(1);
    EXPECT_EQ(names_called(), (std::vector<std::string>{"a"})) << "every thread removed its own";
}

TEST(RegistryLifetime, ExportsFailWhileNoRegistryExists)
{
    /* No registry at this point: the fixture tests release theirs. */
    EXPECT_EQ(register_network_event_handler(handler_a, "a"), FAIL);
    EXPECT_EQ(free_network_event_handler("a"), FAIL);
    ASSERT_EQ(init_handler_registry(), 0);
    EXPECT_EQ(register_network_event_handler(handler_a, "a"), 0u);
    release_handler_registry();
    EXPECT_EQ(register_network_event_handler(handler_a, "a"), FAIL);
    EXPECT_EQ(free_network_event_handler("a"), FAIL);
    release_handler_registry(); /* a second release finds nothing to do */

    ASSERT_EQ(init_handler_registry(), 0);
    g_calls.clear();
    dispatch_pid(1);
    EXPECT_TRUE(g_calls.empty()) << "a new registry starts empty";
    release_handler_registry();
}

/* Calls racing with repeated start-ups and tear-downs either complete
 * against a live registry or fail cleanly; the sanitizers catch a call
 * that touches a destroyed lock or a freed node. */
TEST(RegistryLifetime, CallsRacingWithTearDownCompleteOrFailCleanly)
{
    TestHome home; /* the refusals are error lines: keep them in a throw-away log */
    ASSERT_EQ(autolog_init(home.path("var/log/agent/clt_net").c_str(), 5), 0);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> succeeded{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; t++) {
        threads.emplace_back([&, t] {
            std::string name = "racer_" + std::to_string(t);
            while (!stop.load()) {
                uint32_t a = register_network_event_handler(thread_handler, name.c_str());
                uint32_t b = free_network_event_handler(name.c_str());
                for (uint32_t rc : {a, b}) {
                    ASSERT_TRUE(rc == 0 || rc == FAIL);
                    (rc == 0 ? succeeded : refused).fetch_add(1);
                }
            }
        });
    }
    /* Racers that have not started yet race with nothing: on a loaded
     * machine that can take longer than the rounds do. */
    EXPECT_TRUE(wait_until([&] { return succeeded.load() + refused.load() >= 6; }));
    for (int round = 0; round < 300; round++) {
        ASSERT_EQ(init_handler_registry(), 0);
        std::this_thread::yield();
        dispatch_pid((uint32_t)round);
        release_handler_registry();
    }
    stop.store(true);
    for (std::thread &t : threads)
        t.join();
    autolog_deinit();
    EXPECT_GT(succeeded.load() + refused.load(), 0u);
}

} // namespace

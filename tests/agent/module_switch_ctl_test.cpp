/*
 * module_switch_ctl_test.cpp - the host's control of the switch module:
 * module_switch_hold makes the block read netinfo and dns off through a
 * valid block whatever the file says (so the module's worker ends), the
 * file's later changes do not break the hold, releasing it brings the
 * file's values back; module_switch_reload refills at once.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "clt_net/switch_block.h"
#include "tests/support/test_home.h"

namespace {

typedef void (*hold_fn)(int);
typedef void (*reload_fn)(void);

/* What the module would read: valid, then the selected netinfo/dns/etw. */
struct Reading {
    int valid, netinfo, dns, etw;
    bool operator==(const Reading &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Reading &r)
{
    return os << "valid " << r.valid << " netinfo " << r.netinfo << " dns " << r.dns << " etw "
              << r.etw;
}

Reading read(switch_block *b)
{
    auto ld = [](int16_t &f) { return (int)std::atomic_ref<int16_t>(f).load(std::memory_order_relaxed); };
    bool second = std::atomic_ref<int32_t>(b->layout).load(std::memory_order_relaxed) != 0;
    return {(int)std::atomic_ref<uint16_t>(b->valid).load(std::memory_order_relaxed),
            ld(second ? b->netinfo_b : b->netinfo_a), ld(second ? b->dns_b : b->dns_a),
            ld(second ? b->etw_b : b->etw_a)};
}

class SwitchHold : public ::testing::Test {
protected:
    TestHome home;
    void *handle = nullptr;
    switch_block *block = nullptr;
    hold_fn hold = nullptr;
    reload_fn reload = nullptr;

    void SetUp() override
    {
        home.write("config/module_switch.ini", "[switch]\nlayout = 1\nnetinfo = 1\ndns = 2\netw = 0\n");
        handle = dlopen((home.bin() + "/zel_module_switch.1.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        block = static_cast<switch_block *>(dlsym(handle, "g_ms_conf"));
        hold = (hold_fn)dlsym(handle, "module_switch_hold");
        reload = (reload_fn)dlsym(handle, "module_switch_reload");
        ASSERT_TRUE(block && hold && reload);
    }
    void TearDown() override
    {
        if (hold)
            hold(0); /* the library may stay loaded for the next test */
        if (handle)
            dlclose(handle);
    }
};

TEST_F(SwitchHold, HoldReadsBothOffUntilReleased)
{
    EXPECT_EQ(read(block), (Reading{1, 1, 2, 0}));
    hold(1);
    EXPECT_EQ(read(block), (Reading{1, 0, 0, 0})) << "etw as the file says";

    /* A change of the file while held is taken, but netinfo and dns stay off. */
    home.write("config/module_switch.ini", "[switch]\nnetinfo = 5\ndns = 5\netw = 3\n");
    reload();
    EXPECT_EQ(read(block), (Reading{1, 0, 0, 3}));
    usleep(500 * 1000); /* the watcher's own refill keeps the hold too */
    EXPECT_EQ(read(block), (Reading{1, 0, 0, 3}));

    hold(0);
    EXPECT_EQ(read(block), (Reading{1, 5, 5, 3}));
}

TEST_F(SwitchHold, HoldMakesAnInvalidBlockValid)
{
    /* valid = 0 reads every switch as on; held, the block must say off. */
    home.write("config/module_switch.ini", "[switch]\nvalid = 0\nnetinfo = 0\netw = 0\n");
    reload();
    EXPECT_EQ(read(block).valid, 0);
    hold(1);
    EXPECT_EQ(read(block), (Reading{1, 0, 0, 1})) << "etw as the module read it: on";
    hold(0);
    EXPECT_EQ(read(block).valid, 0);
}

TEST_F(SwitchHold, ReloadRefillsAtOnce)
{
    home.write("config/module_switch.ini", "[switch]\nnetinfo = 7\ndns = 8\netw = 9\n");
    reload();
    /* Read right away: the watcher polls every 200 ms and cannot have
     * refilled yet in most runs, so this fails when reload does nothing. */
    EXPECT_EQ(read(block), (Reading{1, 7, 8, 9}));
}

} // namespace

/*
 * switch_test.cpp - the module-switch stand-in as a Windows DLL: the block
 * is filled from module_switch.ini when the DLL loads and refilled when
 * the file changes; its watcher thread keeps the DLL loaded until
 * module_switch_stop, after which the DLL unloads like any other.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "clt_net/switch_block.h"
#include "tests/windows_modules/standin_util.h"

namespace {

constexpr const char *kSwitchDll = "zel_module_switch.1.dll";
typedef void (*stop_fn)(void);

int16_t netinfo_of(const switch_block *b)
{
    return std::atomic_ref<int16_t>(const_cast<int16_t &>(b->netinfo_a)).load(std::memory_order_relaxed);
}

bool dll_is_loaded()
{
    return GetModuleHandleW(L"zel_module_switch.1.dll") != nullptr;
}

TEST(ModuleSwitch, FollowsTheFileAndUnloadsOnceStopped)
{
    TestHome home;
    home.write("config/module_switch.ini", "[switch]\nnetinfo = 0\n");
    {
        StandIn sw(kSwitchDll);
        ASSERT_TRUE(sw.loaded());
        auto *block = static_cast<switch_block *>(sw.symbol("g_ms_conf"));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(netinfo_of(block), 0);
        EXPECT_EQ(block->valid, 1);
        home.write("config/module_switch.ini", "[switch]\nnetinfo = 7\n");
        EXPECT_TRUE(eventually([&] { return netinfo_of(block) == 7; }));
        auto stop = sw.fn<stop_fn>("module_switch_stop");
        ASSERT_NE(stop, nullptr);
        stop();
        /* Stopped: the block keeps its values, and no longer follows. */
        home.write("config/module_switch.ini", "[switch]\nnetinfo = 3\n");
        Sleep(500);
        EXPECT_EQ(netinfo_of(block), 7);
    }
    EXPECT_FALSE(dll_is_loaded());
}

TEST(ModuleSwitch, StaysLoadedWhileItsWatcherRuns)
{
    TestHome home;
    StandIn sw(kSwitchDll);
    ASSERT_TRUE(sw.loaded());
    auto stop = sw.fn<stop_fn>("module_switch_stop");
    sw.close(); /* would join the watcher under the loader's lock */
    ASSERT_TRUE(dll_is_loaded());
    stop();
    EXPECT_FALSE(dll_is_loaded());
}

} // namespace

/*
 * poll.h - waiting for something another thread does, with a generous
 * bound instead of a fixed sleep, for the platform tests.
 */
#ifndef CLT_TESTS_PLATFORM_POLL_H
#define CLT_TESTS_PLATFORM_POLL_H

#include <chrono>
#include <thread>

/* True once cond() holds; false when it still does not after 10 s. */
template <class Cond> bool eventually(Cond cond)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

#endif

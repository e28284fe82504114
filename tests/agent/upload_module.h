/*
 * upload_module.h - the upload stand-in of a test installation, loaded as
 * the module loads it, for the upload tests of this folder.
 */
#ifndef CLT_TEST_UPLOAD_MODULE_H
#define CLT_TEST_UPLOAD_MODULE_H

#include <dlfcn.h>

#include <gtest/gtest.h>

#include "agent/tavbase/tavbase_test.h"
#include "clt_net/upload.h"
#include "tests/support/test_home.h"

/* Loads HOME's bin/zel_upload2mgr.2.so into *MODULE and binds *UPLOAD;
 * a fatal failure when it cannot (call it in ASSERT_NO_FATAL_FAILURE). */
inline void load_upload_module(const TestHome &home, void **module, upload2mgr_fn *upload)
{
    *module = dlopen((home.bin() + "/zel_upload2mgr.2.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(*module, nullptr) << dlerror();
    *upload = (upload2mgr_fn)dlsym(*module, "_upload2mgr");
    ASSERT_NE(*upload, nullptr);
}

/* A test of the upload stand-in in a throw-away installation, on the base
 * library's test clock from START_MS (its looks at the spool and the
 * settings follow that clock). */
class UploadModuleTest : public ::testing::Test {
protected:
    explicit UploadModuleTest(uint64_t start_ms) : now(start_ms) {}
    /* Sets the clock, writes INI as config/upload2mgr.ini, loads the
     * module; call in ASSERT_NO_FATAL_FAILURE. */
    void start(const std::string &ini)
    {
        tavbase_test_set_clock_ms(now);
        home.write("config/upload2mgr.ini", ini);
        ASSERT_NO_FATAL_FAILURE(load_upload_module(home, &module, &upload));
    }
    void TearDown() override
    {
        if (module)
            dlclose(module);
        tavbase_test_clear_clock();
    }
    void advance(uint64_t ms)
    {
        now += ms;
        tavbase_test_set_clock_ms(now);
    }

    TestHome home;
    void *module = nullptr;
    upload2mgr_fn upload = nullptr;
    uint64_t now;
};

#endif

/*
 * upload_module.h - the upload stand-in of a test installation, loaded as
 * the module loads it, for the upload tests of this folder.
 */
#ifndef CLT_TEST_UPLOAD_MODULE_H
#define CLT_TEST_UPLOAD_MODULE_H

#include <dlfcn.h>

#include <gtest/gtest.h>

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

#endif

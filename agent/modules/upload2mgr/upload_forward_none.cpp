/*
 * upload_forward_none.cpp - the forwarder where this build has none: the
 * spool is the only way out, and a [collector] section is said to be
 * ignored, once per change of the file.
 */
#include "agent/host/config_keys.h"
#include "agent/modules/upload2mgr/upload_internal.h"

void forward_configure(ini_file *ini, const char *)
{
    const char *address = ini ? ini_file_get(ini, "collector", "address") : nullptr;
    if (key_read(config_key_of("upload2mgr.ini", "collector", "address"), address).taken)
        error_output(LOG_WARNING, __FILE_NAME__, __LINE__,
                     "upload2mgr: this build forwards to no collector; [collector] is ignored");
}

void forward_wake(void) {}

int64_t forward_taken(int32_t, uint64_t, uint64_t, uint64_t)
{
    return -1;
}

void forward_state(std::string *state, std::string *error)
{
    *state = "off";
    error->clear();
}

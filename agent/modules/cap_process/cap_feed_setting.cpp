/*
 * cap_feed_setting.cpp - config/cap_process.ini [cap_process] feed, read
 * by the table of keys, the same on every system.  Stateless.
 */
#include "agent/modules/cap_process/cap_feed.h"

#include "agent/host/config_keys.h"
#include "agent/tavbase/tavbase.h"

// Resolves the ini path, hands the raw text to key_read with the key's table entry, and returns
// the text that comes back, or the table's fallback when the path cannot be resolved.
std::string feed_setting()
{
    const config_key &k = config_key_of("cap_process.ini", "cap_process", "feed");
    char path[4096];
    if (dirutils_path_transform("@/../config/cap_process.ini", path, sizeof path) != 0)
        return k.fallback;
    ini_file *ini = ini_file_load(path);
    // A file that did not load gives null here, and key_read still decides the result.
    const char *value = ini ? ini_file_get(ini, "cap_process", "feed") : nullptr;
    key_reading feed = key_read(k, value);
    if (!feed.taken && !key_missing(k, value))
        error_output(LOG_ERROR, __FILE_NAME__, __LINE__, "cap_process: feed = %s in %s is not %s; %s is used", value,
                     path, key_range(k).c_str(), feed.text.c_str());
    // Freed only after the message above, which still prints value obtained from ini.
    if (ini)
        ini_file_free(ini);
    return feed.text;
}

/*
 * proc_info.h - the process record of the process-capture module, read in
 * place at fixed offsets, and the module's functions.
 */
#ifndef CLT_PROC_INFO_H
#define CLT_PROC_INFO_H

#include <stddef.h>
#include <stdint.h>

/* Fixes the byte layout through which report code reads another module's process records, with
   assertions that stop the build if a checked field moves. The function types give signatures to
   addresses looked up by name at run time. */
enum { PROC_GUID_PLAIN = 0, PROC_GUID_PREFIXED = 1 };
enum { PROC_PATH_SIZE = 1025, PROC_MD5_SIZE = 33, PROC_CMD_LINE_SIZE = 1025,
       PROC_USER_SIZE = 33, PROC_APP_TYPE_SIZE = 64 };
/* Caps the tree loop and so the node buffers a formatter must supply: 16 of 12288 bytes take
   196608 of its 512 KiB. */
enum { PROC_TREE_MAX = 16 };

struct proc_info {
    uint64_t guid;                      /* 0 */
    uint8_t reserved8[8];
    int32_t pid;                        /* 16 */
    uint8_t reserved20[4];
    int8_t guid_kind;                   /* 24: 0 "%I64u", 1 "p_%I64u", other none */
    uint8_t reserved25[1025];
    /* Char arrays need no alignment, so they follow without padding: 1050 + 1025 = 2075, where md5
       starts. */
    char path[PROC_PATH_SIZE];          /* 1050: executable's full path, empty when missing */
    char md5[PROC_MD5_SIZE];            /* 2075 */
    char cmd_line[PROC_CMD_LINE_SIZE];  /* 2108 */
    char user_name[PROC_USER_SIZE];     /* 3133 */
    char app_type[PROC_APP_TYPE_SIZE];  /* 3166 */
};

static_assert(offsetof(proc_info, guid) == 0);
static_assert(offsetof(proc_info, pid) == 16);
static_assert(offsetof(proc_info, guid_kind) == 24);
static_assert(offsetof(proc_info, path) == 1050);
static_assert(offsetof(proc_info, md5) == 2075);
static_assert(offsetof(proc_info, cmd_line) == 2108);
static_assert(offsetof(proc_info, user_name) == 3133);
static_assert(offsetof(proc_info, app_type) == 3166);

extern "C" {
typedef int (*init_process_info_fn)(int count);
typedef void (*free_process_info_fn)(void);
typedef int (*query_process_info_fn)(uint32_t pid, int flag);
/* Null ends the tree loop, whether records ran out or the binding failed. */
typedef proc_info *(*pop_process_info_fn)(void);
typedef proc_info *(*pick_process_info_fn)(int index);
typedef int (*add_app_type_fn)(uint32_t pid, const char *app_type, int length);
}

#endif

/*
 * tavbase.h - the agent's base library (libtavbase): logging, paths, INI
 * files, hash tables, the JSON facility on cJSON, timers, dynamic modules,
 * locks, bounded formatting and the keep-alive service.
 *
 * Every stand-in and the module link against it.  A caller may rely on what
 * each comment below promises and on nothing else.
 */
#ifndef TAVBASE_H
#define TAVBASE_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h> /* before the basename macro below: glibc declares its own */

#include <cjson/cJSON.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- logging ----------------------------------------------------------- */

enum { LOG_ERROR = 0, LOG_WARNING = 1, LOG_INFO = 2, LOG_DEBUG = 3 };

/* One line per message: local time with milliseconds and its offset from
 * UTC (2025-12-22 14:00:00.123+01:00), level, source file
 * name and line, the text.  A trailing newline of the text is not doubled.
 * Formats follow the Windows C library: %I64u / %I64d are 64-bit, %S is a
 * UTF-16 text, %ld / %lu / %lx are 32-bit.  A message above the threshold
 * (config/log.ini, [log] level = 0..3, default 2) costs no formatting.
 * Before autolog_init, lines go to standard error.
 *
 * Repeats collapse.  A place is a file-name pointer and a line, as a call
 * site's literals give them.  When one place writes the same text 5 times
 * within a second (counted from the first of them), its further lines of
 * that text in that second are only counted: no formatting, no I/O.  The
 * count is then written as one line "last message repeated N times" with
 * the place's level, file and line: before the place's next line once the
 * second is over or the text changes, else by the first logging call of
 * any place after that second (a counted one too), else by
 * autolog_flush_due, else at autolog_deinit.  A place whose text changes
 * with every line (a dump, a trace) is never collapsed.  The test sink sees
 * exactly the lines written.
 *
 * Warnings and errors also go to standard error, collapsed alike.  When
 * standard error is the journal (JOURNAL_STREAM names it), each line there
 * starts with its priority, "<3>" error, "<4>" warning, "<6>" information,
 * "<7>" debug, and has no time of its own. */
void error_output(int level, const char *file, int line, const char *format, ...);

/* COUNT occurrences of one message, logged as COUNT calls of error_output
 * from that place would log them (five lines a second, the rest counted),
 * for the cost of one: for a count of events gathered elsewhere. */
void error_output_times(int level, const char *file, int line, uint64_t count, const char *format, ...);

/* As error_output, but never collapsed nor counted: for what someone asked
 * to see line by line (a diagnostic dump), where entries that differ only
 * in what a line does not show print the same text. */
void error_output_uncollapsed(int level, const char *file, int line, const char *format, ...);

/* Writes the pending "last message repeated" lines whose second is over.
 * A thread that runs now and then (a worker's timer) calls it, so that a
 * place that went quiet after a flood has its count in the log within that
 * period, as syslog daemons flush theirs. */
void autolog_flush_due(void);
/* Writes every pending "last message repeated" line now. */
void autolog_flush(void);
/* 1 while autolog_init's file is open (autolog_deinit not yet called). */
int autolog_is_open(void);

/* TEXT as one line on standard error, with LEVEL's priority first when
 * that is the journal: for what is said before or without the log. */
void tav_stderr_line(int level, const char *text);

/* What a person starting the agent wants to see at once (which source or
 * feed runs, and why): logged like error_output and written to standard
 * error too, cut at 1023 bytes.  TAV_ANNOUNCE passes the caller's place. */
void tav_announce(int level, const char *file, int line, const char *format, ...);
#define TAV_ANNOUNCE(level, ...) tav_announce((level), __FILE_NAME__, __LINE__, __VA_ARGS__)

/* The threshold in force (config/log.ini, or a test's override), published
 * for callers that test a level before they call error_output, so that a
 * message above it costs one load and one branch.  Read it only through
 * tavbase_log_enabled. */
extern int tavbase_log_threshold;
static inline int tavbase_log_enabled(int level)
{
    return level <= __atomic_load_n(&tavbase_log_threshold, __ATOMIC_RELAXED);
}

/* Opens DIR/clt_net.log (directory created 0700, file 0600) and keeps KEEP
 * rotated files of it; 0 on success. */
int autolog_init(const char *dir, int keep);
void autolog_deinit(void);

/* ---- paths ------------------------------------------------------------- */

/* Replaces a leading "@" by the agent directory (CLT_AGENT_HOME, else the
 * directory of the running executable).  0 on success, -1 when the result
 * does not fit. */
int dirutils_path_transform(const char *path, char *out, size_t size);

/* ---- INI files --------------------------------------------------------- */

/* "[section]" lines, "key = value" lines, ';' and '#' comment lines.  Names
 * are case-sensitive, blanks around keys and values are dropped, a repeated
 * key keeps its last value, a key before any section is ignored. */
typedef struct ini_file ini_file;
ini_file *ini_file_load(const char *path);
/* The value, valid until ini_file_free; null for a missing section or key. */
const char *ini_file_get(ini_file *ini, const char *section, const char *key);
void ini_file_free(ini_file *ini);

/* ---- hash tables ------------------------------------------------------- */

/* Keys are byte strings with a length; values are pointer-sized, either heap
 * records (freed by the table's destructor on delete, replace, clear and
 * destroy) or plain numbers stored in the slot itself. */
typedef struct xhash xhash;
typedef void (*xhash_value_free)(void *value);
typedef int (*xhash_walk_cb)(const void *key, uint32_t key_len, void *value, void *context);

xhash *xhash_create(xhash_value_free value_free, int flags);
/* Adds or replaces; 0 on success. */
int xhash_insert(xhash *table, const void *key, uint32_t key_len, void *value);
/* 0 and *value when found, non-zero otherwise. */
int xhash_search(xhash *table, const void *key, uint32_t key_len, void **value);
/* 0 when an entry was removed. */
int xhash_delete(xhash *table, const void *key, uint32_t key_len);
unsigned xhash_count(xhash *table);
void xhash_clear(xhash *table);
void xhash_destroy(xhash *table);
/* Calls cb for every entry; cb may delete the entry it visits (and only
 * that one).  Returns 0 when every entry was visited. */
int xhash_walk(xhash *table, void *context, xhash_walk_cb cb);

/* ---- JSON -------------------------------------------------------------- */

/* Items live in caller-supplied buffers.  Creating a root starts its buffer
 * afresh; every later allocation for an item of that tree (the item, its
 * text, its key, its printed text) comes from the same buffer, never from
 * the heap.  A full buffer makes creation yield null.  Nothing is freed.
 * Texts and keys are stored as valid UTF-8: each ill-formed sequence of the
 * caller's text becomes U+FFFD, valid text is kept byte for byte. */
typedef struct cjson_buf cjson_buf;

cJSON *cJSON_CreateObject2(void *buffer, size_t size);
cJSON *cJSON_CreateArray2(void *buffer, size_t size);
/* The buffer an item lives in; null for an item not made here. */
cjson_buf *cJSON_Buffer(const cJSON *item);
cJSON *cJSON_CreateString2(const char *text, cjson_buf *buf);
cJSON *cJSON_CreateNumber2(double number, cjson_buf *buf);
/* Both ignore a null item.  The key is copied into the object's buffer. */
void cJSON_AddItemToObject2(cJSON *object, const char *key, cJSON *item);
void cJSON_AddItemToArray2(cJSON *array, cJSON *item);
/* Compact text in the item's own buffer, or null when it does not fit.
 * Members print in insertion order. */
char *cJSON_PrintUnformatted2(cJSON *item);

/* ---- timers ------------------------------------------------------------ */

/* Monotonic milliseconds: timer_ticks2ms(timer_get_ticks()). */
int timer_init(void);
uint64_t timer_get_ticks(void);
uint64_t timer_ticks2ms(uint64_t ticks);

/* ---- dynamic modules --------------------------------------------------- */

/* "name.dll" opens @/name.so; other names are opened as given.  On failure
 * the platform's last error is set. */
void *dll_open(const char *file);
void *dll_get_addr(void *module, const char *symbol);
void dll_close(void *module);

/* ---- locks ------------------------------------------------------------- */

typedef struct th_mutex *th_mutex_t;
int th_mutex_init(th_mutex_t *mutex);
int th_mutex_lock(th_mutex_t *mutex);
int th_mutex_unlock(th_mutex_t *mutex);
void th_mutex_destroy(th_mutex_t *mutex);

/* ---- texts ------------------------------------------------------------- */

/* Stores at most size - 1 characters and a terminator; returns the full
 * length (size or more means the text was cut).  The format dialect is the
 * one of error_output. */
int str_snprintf(char *buffer, size_t size, const char *format, ...);
/* The same with a va_list (the caller still owns and ends it). */
int tav_vformat(char *buffer, size_t size, const char *format, va_list ap);

/* The length of the longest prefix of TEXT (LEN bytes) of at most MAX bytes
 * that does not end inside a UTF-8 character: a well-formed character that
 * the cut would split is left out whole.  For cutting a text to a field. */
size_t tav_utf8_cut(const char *text, size_t len, size_t max);

/* The part after the last '\' or '/', or null when there is none (null or
 * empty path, or a path ending in a separator).  glibc has a basename of its
 * own, so the library's is reached through this name. */
const char *tavbase_basename(const char *path);
#define basename tavbase_basename

/* Resolves a host name or dotted address to dotted IPv4 text in out (16
 * bytes or more); non-zero on success. */
int get_ipaddr_by_host(const char *host, char *out);

/* CRC-32 as zlib computes it. */
uint32_t velmar_crc32(const void *data, uint32_t length);

/* ---- watching a file -------------------------------------------------- */

/* What a file was when last looked at: its path, whether it existed, and
 * its identity (device, inode, size, modification time). */
typedef struct tav_file_stamp {
    char path[512];
    int seen; /* 0 until the first look */
    int exists;
    uint64_t dev, ino, size;
    int64_t mtime_sec, mtime_nsec;
    uint64_t looked_ms, looked_epoch; /* for tav_file_changed_every */
} tav_file_stamp;

/* Looks at PATH and updates the stamp.  1 when the file is not what the
 * stamp recorded: the first look, another path, the file appearing,
 * vanishing or changing; 0 when it is unchanged.  Writers that replace a
 * file by renaming a new one over it are always seen. */
int tav_file_changed(tav_file_stamp *stamp, const char *path);

/* tav_file_changed for a setting read on a hot path: the file is looked at
 * at most once per INTERVAL_MS of the monotonic clock (another path is
 * always looked at at once); between looks the answer is 0.  So a change is
 * seen within INTERVAL_MS, at the cost of a clock reading per call. */
int tav_file_changed_every(tav_file_stamp *stamp, const char *path, uint32_t interval_ms);

/* ---- private folders and files ---------------------------------------- */

/* What the agent writes (log, spool, keep-alive files) holds command lines
 * and user names, and the agent may run as root among folders others can
 * write.  Neither call follows a symbolic link in the last component of a
 * name; both check what they opened on the descriptor.  On a refusal,
 * *why (when WHY is not null) is a static text saying what was found ("a
 * symbolic link", "not a folder", "not a regular file", "owned by another
 * user"); it is null after a plain system error. */

/* A descriptor (O_PATH, for the *at calls) of the folder DIR, made with its
 * missing parents (0700) when absent; refused unless it is a folder, not a
 * link, owned by the effective user.  -1 with errno set on failure. */
int tav_private_dir_open(const char *dir, const char **why);

/* Makes the folder DIRFD (from tav_private_dir_open) the agent user's
 * alone, as a folder it made would be: 0700 on Linux, the private access
 * list on Windows.  For a folder that was there before.  0, or -1 with
 * errno set. */
int tav_private_dir_seal(int dirfd);

/* Opens NAME in the folder DIRFD with FLAGS (access mode, O_APPEND, O_CREAT,
 * O_EXCL; not O_TRUNC, which would act before the check); a file it
 * creates is 0600.  Refused unless it is a regular file owned by the
 * effective user; a FIFO never blocks the opening.  Its mode is made 0600
 * if it was not.  The descriptor (close-on-exec), or -1 with errno set. */
int tav_private_file_open(int dirfd, const char *name, int flags, const char **why);

/* ---- keep-alive -------------------------------------------------------- */

/* A heartbeat file var/run/keepalive_NAME (0600) that update_module_time
 * rewrites with the current time and the allowed silence in seconds. */
int load_keepalive_resource(void);
int reg_module(const char *name, int timeout_seconds);
void update_module_time(void *unused);
void unload_keepalive_resource(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TAVBASE_H */

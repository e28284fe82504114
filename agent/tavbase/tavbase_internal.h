/*
 * tavbase_internal.h - helpers shared by the files of the base library;
 * nothing outside agent/tavbase includes this.
 */
#ifndef TAVBASE_INTERNAL_H
#define TAVBASE_INTERNAL_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "agent/tavbase/tavbase.h"

struct in_addr;

/* ---- what tavbase.cpp asks of the system (tavbase_posix.cpp,
 * tavbase_win32.cpp) ---- */

/* Monotonic milliseconds that never wrap in the life of a process. */
uint64_t tavbase_os_monotonic_ms(void);

/* The first IPv4 address the system's resolver gives for HOST (a name, not
 * dotted text); false when it gives none. */
bool tavbase_os_lookup_ipv4(const char *host, struct in_addr *out);

/* Fills the identity fields of STAMP (device, inode, size, modification
 * time) from the file PATH names, links followed; false when it names
 * nothing that can be looked at. */
bool tavbase_os_file_identity(const char *path, tav_file_stamp *stamp);

/* Opens PATH for reading without ever waiting (a FIFO without a writer
 * opens at once) and without keeping anyone from renaming or replacing the
 * file meanwhile (Windows: every sharing mode); links are followed.  The
 * descriptor (close-on-exec), or -1 with errno set. */
int tavbase_open_for_reading(const char *path);

/* ---- shared by the files of the library ---- */

/* Creates DIR and its missing parents; every folder created here is made
 * 0700 whatever the umask.  0, or -1 with errno set. */
int tavbase_make_private_dirs(const char *dir);

/* Replaces NAME in the folder DIRFD (from tav_private_dir_open) with TEXT
 * through a fresh temporary file and a rename, so a reader never sees a
 * half-written file and nothing planted under either name is written
 * through; the file is 0600 whatever the umask.  0, or -1 with errno set. */
int tavbase_write_private_file(int dirfd, const char *name, const char *text, size_t len);

/* A 64-bit digest of the text that tav_vformat would print for FORMAT and
 * AP, computed without printing from the format's address and the values of
 * the arguments (a text argument's characters, as far as its precision
 * reads them).  The same format string and values give the same digest;
 * two different texts give different digests but for a 2^-64 chance.  The
 * caller still owns and ends AP. */
extern "C" uint64_t tav_vdigest(const char *format, va_list ap);

/* The level threshold of config/log.ini (0..3); 2 when absent or bad. */
int tavbase_read_log_level(void);

#endif

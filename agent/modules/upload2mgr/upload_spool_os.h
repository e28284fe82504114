/*
 * upload_spool_os.h - what the upload stand-in asks of the system about a
 * spool file: its identity, a byte of it, one append of a whole line, and
 * cutting it back.  upload_spool_posix.cpp does it with POSIX calls,
 * upload_spool_win32.cpp with Win32 ones.  Descriptors are the ones
 * tav_private_dir_open and tav_private_file_open hand out.  No state; the
 * caller (upload2mgr.cpp) serialises every call on a descriptor.
 */
#ifndef CLT_AGENT_UPLOAD_SPOOL_OS_H
#define CLT_AGENT_UPLOAD_SPOOL_OS_H

#include <stdint.h>

/* Which file: the same device and inode (volume and file index) is the
 * same file. */
struct spool_identity {
    uint64_t dev = 0, ino = 0;
    int64_t size = 0;
    int64_t mtime_s = 0; /* last write, seconds since the epoch */
};

/* The open file's identity and size; false with errno set. */
bool spool_os_identity(int fd, spool_identity *out);
/* What PATH names now, a link in its last component not followed; false
 * when it names nothing. */
bool spool_os_path_identity(const char *path, spool_identity *out);
/* The byte at OFFSET; false when it cannot be read. */
bool spool_os_read_byte(int fd, int64_t offset, char *out);
/* Appends, in one write that lands at the end of the file in one piece: a
 * newline first when LEAD_NEWLINE, the text, a newline.  The bytes written
 * (fewer on a full disk, say), or -1 with errno set. */
int64_t spool_os_append_line(int fd, bool lead_newline, const char *text, uint32_t length);
/* Where the bytes of the last append end (the file's end, as nothing else
 * writes the spool meanwhile); -1 when unknown. */
int64_t spool_os_end_of_append(int fd);
/* Cuts the file to SIZE bytes; false with errno set. */
bool spool_os_truncate(int fd, int64_t size);
void spool_os_close(int fd);
/* Bytes an unprivileged writer may still put on the file system of DIR;
 * -1 when unknown. */
int64_t spool_os_free_bytes(const char *dir);

#endif

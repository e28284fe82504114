/*
 * fuzz_support.h - what the fuzz targets share: a scratch folder of their
 * own, writing a file in it whole, a loud stop for a broken promise, and a
 * reader that takes values off the front of an input.
 *
 * Every target runs its inputs one at a time on the fuzzer's thread; the
 * scratch folder is made on first use and removed when the process exits.
 * It lives on /dev/shm where there is one, so that writing a file per input
 * costs no disk.
 */
#ifndef CLT_TESTS_FUZZ_SUPPORT_H
#define CLT_TESTS_FUZZ_SUPPORT_H

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "agent/tavbase/tavbase.h"
#include "agent/tavbase/tavbase_test.h"

/* A promise of the code under test did not hold: the fuzzer keeps the
 * input as a crash. */
#define FUZZ_CHECK(cond)                                                                      \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);          \
            abort();                                                                          \
        }                                                                                     \
    } while (0)

/* The folder this process writes its files into. */
inline const std::string &fuzz_scratch_dir()
{
    static const std::string dir = [] {
        struct stat st;
        const char *tmp = getenv("TMPDIR");
        std::string base = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm"
                           : tmp && *tmp                                       ? tmp
                                                                               : "/tmp";
        std::string tmpl = base + "/clt_fuzz_XXXXXX";
        if (!mkdtemp(tmpl.data())) {
            perror("mkdtemp");
            abort();
        }
        static std::string removed_at_exit = tmpl;
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(removed_at_exit, ec);
        });
        return tmpl;
    }();
    return dir;
}

/* Replaces the contents of PATH with the bytes given. */
inline void fuzz_write_file(const std::string &path, const uint8_t *data, size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        FUZZ_CHECK(n > 0);
        data += n;
        size -= (size_t)n;
    }
    close(fd);
}

inline void fuzz_write_file(const std::string &path, const std::string &text)
{
    fuzz_write_file(path, reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

/* Log lines go to a file in the scratch folder instead of standard error,
 * rotated at 1 MiB with one old file kept, so a target that makes the code
 * under test log every input neither floods the fuzzer's output nor fills
 * the disk; the log facility's own formatting still runs. */
inline void fuzz_log_to_scratch()
{
    FUZZ_CHECK(autolog_init((fuzz_scratch_dir() + "/log").c_str(), 1) == 0);
    tavbase_test_set_log_rotate_bytes(1 << 20);
}

/* Takes values off the front of an input; an input that runs out gives
 * zeros, so every input is a valid one. */
struct fuzz_reader {
    const uint8_t *p;
    size_t n;

    size_t left() const { return n; }
    uint8_t byte()
    {
        if (n == 0)
            return 0;
        n--;
        return *p++;
    }
    /* SIZE raw bytes into OUT (zeros past the end). */
    void bytes(void *out, size_t size)
    {
        size_t k = size < n ? size : n;
        memcpy(out, p, k);
        memset(static_cast<char *>(out) + k, 0, size - k);
        p += k;
        n -= k;
    }
    template <typename T> T take()
    {
        T v;
        bytes(&v, sizeof v);
        return v;
    }
    /* Up to MAX bytes as a text (NUL bytes included). */
    std::string text(size_t max)
    {
        size_t k = max < n ? max : n;
        std::string s(reinterpret_cast<const char *>(p), k);
        p += k;
        n -= k;
        return s;
    }
};

#endif

/* Preloaded by test_input_faults.sh: input faults at chosen places, named by environment variables.
 *   FAULT_READ_FILE=PATH FAULT_READ_AT=OFFSET  reads of PATH stop short at byte OFFSET, the next fails (EIO);
 *                                              so do splices out of it, which move data without read()
 *   FAULT_SPLICE=in|out FAULT_SPLICE_AFTER=BYTES FAULT_SPLICE_ERRNO=E
 *                                              once BYTES have been spliced out of files (in) or out of
 *                                              pipes (out), such splices stop short there and then fail (E)
 *   FAULT_DIR=PATH FAULT_DIR_ENTRY=N           the Nth readdir of directory PATH fails (EIO)
 *   FAULT_RESIZE_FILE=PATH FAULT_RESIZE_BY=N   the first open of PATH first grows it by N bytes (N < 0: cuts)
 * Files are known by device and inode, so any spelling of the path matches. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

struct target {
    const char* path_var;
    int known, exists;
    dev_t dev;
    ino_t ino;
};
static struct target read_target = {"FAULT_READ_FILE", 0, 0, 0, 0};
static struct target dir_target = {"FAULT_DIR", 0, 0, 0, 0};
static struct target resize_target = {"FAULT_RESIZE_FILE", 0, 0, 0, 0};

/* The identity of the target is taken once, before the run can change it. */
static int is_target(struct target* t, const struct stat* st) {
    if (!t->known) {
        t->known = 1;
        const char* path = getenv(t->path_var);
        struct stat own;
        if (path && *path && stat(path, &own) == 0) {
            t->exists = 1;
            t->dev = own.st_dev;
            t->ino = own.st_ino;
        }
    }
    return t->exists && st->st_dev == t->dev && st->st_ino == t->ino;
}

static long long env_number(const char* name) {
    const char* v = getenv(name);
    return v ? atoll(v) : 0;
}

/* Open descriptors of the read target and how far each has read; -1 once failed. */
#define MAX_FDS 1024
static long long read_offset[MAX_FDS];
static char read_tracked[MAX_FDS];

static void resize_once(const char* path) {
    static int done;
    struct stat st;
    if (done || stat(path, &st) != 0 || !is_target(&resize_target, &st)) return;
    done = 1;
    long long by = env_number("FAULT_RESIZE_BY");
    if (by < 0) {
        if (truncate(path, st.st_size + by) != 0) abort();
        return;
    }
    static int (*real_open)(const char*, int, ...);
    if (!real_open) real_open = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    int fd = real_open(path, O_WRONLY | O_APPEND);
    if (fd < 0) abort();
    char grown[4096];
    memset(grown, 'G', sizeof grown);
    for (long long left = by; left > 0;) {
        ssize_t n = write(fd, grown, left < (long long)sizeof grown ? (size_t)left : sizeof grown);
        if (n <= 0) abort();
        left -= n;
    }
    close(fd);
}

static int track(int fd) {
    struct stat st;
    if (fd >= 0 && fd < MAX_FDS && fstat(fd, &st) == 0) {
        read_tracked[fd] = (char)is_target(&read_target, &st);
        read_offset[fd] = 0;
    }
    return fd;
}

#define WRAP_OPEN(name)                                                                             \
    int name(const char* path, int flags, ...) {                                                    \
        static int (*real)(const char*, int, ...);                                                  \
        if (!real) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name);                  \
        mode_t mode = 0;                                                                            \
        if (flags & (O_CREAT | O_TMPFILE)) {                                                        \
            va_list ap;                                                                             \
            va_start(ap, flags);                                                                    \
            mode = va_arg(ap, mode_t);                                                              \
            va_end(ap);                                                                             \
        }                                                                                           \
        if ((flags & O_ACCMODE) == O_RDONLY) resize_once(path);                                     \
        return track(real(path, flags, mode));                                                      \
    }
WRAP_OPEN(open)
WRAP_OPEN(open64)

int openat(int dir, const char* path, int flags, ...) {
    static int (*real)(int, const char*, int, ...);
    if (!real) real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return track(real(dir, path, flags, mode));
}

static ssize_t faulty_read(int fd, void* buf, size_t n, ssize_t (*real)(int, void*, size_t)) {
    if (fd < 0 || fd >= MAX_FDS || !read_tracked[fd]) return real(fd, buf, n);
    long long at = env_number("FAULT_READ_AT");
    if (read_offset[fd] < 0 || read_offset[fd] >= at) {
        read_offset[fd] = -1;
        errno = EIO;
        return -1;
    }
    if ((long long)n > at - read_offset[fd]) n = (size_t)(at - read_offset[fd]);
    ssize_t r = real(fd, buf, n);
    if (r > 0) read_offset[fd] += r;
    return r;
}

/* Bytes spliced so far on the side FAULT_SPLICE names. */
static long long spliced;

ssize_t splice(int in, loff_t* in_off, int out, loff_t* out_off, size_t n, unsigned int flags) {
    static ssize_t (*real)(int, loff_t*, int, loff_t*, size_t, unsigned int);
    if (!real) real = (ssize_t(*)(int, loff_t*, int, loff_t*, size_t, unsigned int))dlsym(RTLD_NEXT, "splice");
    const char* side = getenv("FAULT_SPLICE");
    struct stat st;
    if (side && fstat(in, &st) == 0 && (S_ISFIFO(st.st_mode) ? strcmp(side, "out") : strcmp(side, "in")) == 0) {
        long long after = env_number("FAULT_SPLICE_AFTER");
        if (spliced >= after) {
            errno = (int)env_number("FAULT_SPLICE_ERRNO");
            return -1;
        }
        if ((long long)n > after - spliced) n = (size_t)(after - spliced);
        ssize_t r = real(in, in_off, out, out_off, n, flags);
        if (r > 0) spliced += r;
        return r;
    }
    if (in < 0 || in >= MAX_FDS || !read_tracked[in] || in_off) return real(in, in_off, out, out_off, n, flags);
    long long at = env_number("FAULT_READ_AT");
    if (read_offset[in] < 0 || read_offset[in] >= at) {
        read_offset[in] = -1;
        errno = EIO;
        return -1;
    }
    if ((long long)n > at - read_offset[in]) n = (size_t)(at - read_offset[in]);
    ssize_t r = real(in, in_off, out, out_off, n, flags);
    if (r > 0) read_offset[in] += r;
    return r;
}

ssize_t read(int fd, void* buf, size_t n) {
    static ssize_t (*real)(int, void*, size_t);
    if (!real) real = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    return faulty_read(fd, buf, n, real);
}

ssize_t __read_chk(int fd, void* buf, size_t n, size_t room) {
    (void)room;
    static ssize_t (*real)(int, void*, size_t);
    if (!real) real = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    return faulty_read(fd, buf, n, real);
}

int close(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "close");
    if (fd >= 0 && fd < MAX_FDS) read_tracked[fd] = 0;
    return real(fd);
}

/* The one open stream of the directory target and the entries read from it. */
static DIR* faulty_dir;
static long long entries_read;

DIR* opendir(const char* path) {
    static DIR* (*real)(const char*);
    if (!real) real = (DIR * (*)(const char*)) dlsym(RTLD_NEXT, "opendir");
    DIR* dir = real(path);
    struct stat st;
    if (dir && stat(path, &st) == 0 && is_target(&dir_target, &st)) {
        faulty_dir = dir;
        entries_read = 0;
    }
    return dir;
}

struct dirent64* readdir64(DIR* dir) {
    static struct dirent64* (*real)(DIR*);
    if (!real) real = (struct dirent64 * (*)(DIR*)) dlsym(RTLD_NEXT, "readdir64");
    if (dir == faulty_dir && ++entries_read >= env_number("FAULT_DIR_ENTRY")) {
        errno = EIO;
        return NULL;
    }
    return real(dir);
}

struct dirent* readdir(DIR* dir) { return (struct dirent*)readdir64(dir); }

int closedir(DIR* dir) {
    static int (*real)(DIR*);
    if (!real) real = (int (*)(DIR*))dlsym(RTLD_NEXT, "closedir");
    if (dir == faulty_dir) faulty_dir = NULL;
    return real(dir);
}

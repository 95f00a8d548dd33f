/* Preloaded into the program by test_identical_images.sh so that the fixture reads the same whoever
 * makes it, whenever and on whatever file system: status times and owners, and directory order. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

/* The kernel sets the change time from the real clock and reading a file moves its access time, so
 * neither can be fixed with touch: both follow the modification time (+1 h, +2 h, so the three Rock
 * Ridge TF times stay distinct). Owner and group are those of one made-up user on every machine. */
#define PIN(st)                                             \
    do {                                                    \
        (st)->st_atim.tv_sec = (st)->st_mtim.tv_sec + 3600; \
        (st)->st_ctim.tv_sec = (st)->st_mtim.tv_sec + 7200; \
        (st)->st_atim.tv_nsec = (st)->st_ctim.tv_nsec = 0;  \
        (st)->st_uid = 1001;                                \
        (st)->st_gid = 2002;                                \
    } while (0)

/* The fixture's one link out of it, links/absolute, points at /etc/hostname, whose modification time is
 * the machine's (it is written when the machine starts). A link is recorded with the time of what it
 * points at, so that file reads with the time of the machine the golden manifest was made on. */
#define OUTSIDE_PATH "/etc/hostname"
#define OUTSIDE_MTIME 1797813377 /* 2026-12-21 00:36:17 UTC */
static struct stat outside;
static int outside_known;
static pthread_once_t outside_once = PTHREAD_ONCE_INIT;

static void find_outside(void) {
    int (*real)(int, const char*, struct stat*, int) = dlsym(RTLD_NEXT, "fstatat");
    outside_known = real && real(AT_FDCWD, OUTSIDE_PATH, &outside, 0) == 0;
}

#define PIN_OUTSIDE(st)                                                                         \
    do {                                                                                        \
        pthread_once(&outside_once, find_outside);                                              \
        if (outside_known && (st)->st_dev == outside.st_dev && (st)->st_ino == outside.st_ino) { \
            (st)->st_mtim.tv_sec = OUTSIDE_MTIME;                                               \
            (st)->st_mtim.tv_nsec = 0;                                                          \
        }                                                                                       \
    } while (0)

#define WRAP_STAT(name, params, args)              \
    int name params {                              \
        static int(*real) params;                  \
        if (!real) real = dlsym(RTLD_NEXT, #name); \
        int rc = real args;                        \
        if (rc == 0) {                             \
            PIN_OUTSIDE(st);                       \
            PIN(st);                               \
        }                                          \
        return rc;                                 \
    }

WRAP_STAT(stat, (const char* path, struct stat* st), (path, st))
WRAP_STAT(lstat, (const char* path, struct stat* st), (path, st))
WRAP_STAT(fstat, (int fd, struct stat* st), (fd, st))
WRAP_STAT(fstatat, (int dir, const char* path, struct stat* st, int flags), (dir, path, st, flags))
WRAP_STAT(stat64, (const char* path, struct stat64* st), (path, st))
WRAP_STAT(lstat64, (const char* path, struct stat64* st), (path, st))
WRAP_STAT(fstat64, (int fd, struct stat64* st), (fd, st))
WRAP_STAT(fstatat64, (int dir, const char* path, struct stat64* st, int flags), (dir, path, st, flags))

/* ext4 lists a directory in the order of a name hash seeded per file system, tmpfs newest first; the
 * program sees every directory in byte order of the names. One open directory: all its entries, read
 * at opendir and sorted. The program lists directories on several threads: the list has a lock. */
struct listing {
    struct listing* next;
    DIR* dir;
    struct dirent64** entries;
    size_t count, at;
};
static struct listing* open_listings;
static pthread_mutex_t listings_lock = PTHREAD_MUTEX_INITIALIZER;

static int by_name(const void* a, const void* b) {
    return strcmp((*(struct dirent64* const*)a)->d_name, (*(struct dirent64* const*)b)->d_name);
}

static struct listing* find_listing(DIR* dir) {
    for (struct listing* l = open_listings; l; l = l->next)
        if (l->dir == dir) return l;
    return NULL;
}

DIR* opendir(const char* path) {
    static DIR* (*real_opendir)(const char*);
    static struct dirent64* (*real_readdir)(DIR*);
    if (!real_opendir) real_opendir = (DIR * (*)(const char*)) dlsym(RTLD_NEXT, "opendir");
    if (!real_readdir) real_readdir = (struct dirent64 * (*)(DIR*)) dlsym(RTLD_NEXT, "readdir64");
    DIR* dir = real_opendir(path);
    if (!dir) return NULL;
    struct listing* l = calloc(1, sizeof *l);
    if (!l) abort();
    size_t room = 0;
    for (struct dirent64* e; (e = real_readdir(dir)) != NULL;) {
        if (l->count == room) {
            room = room ? 2 * room : 64;
            l->entries = realloc(l->entries, room * sizeof *l->entries);
            if (!l->entries) abort();
        }
        struct dirent64* copy = malloc(e->d_reclen);
        if (!copy) abort();
        memcpy(copy, e, e->d_reclen);
        l->entries[l->count++] = copy;
    }
    qsort(l->entries, l->count, sizeof *l->entries, by_name);
    l->dir = dir;
    pthread_mutex_lock(&listings_lock);
    l->next = open_listings;
    open_listings = l;
    pthread_mutex_unlock(&listings_lock);
    return dir;
}

struct dirent64* readdir64(DIR* dir) {
    pthread_mutex_lock(&listings_lock);
    struct listing* l = find_listing(dir);
    pthread_mutex_unlock(&listings_lock);
    if (!l || l->at == l->count) return NULL;
    return l->entries[l->at++];
}

struct dirent* readdir(DIR* dir) {
    return (struct dirent*)readdir64(dir);
}

int closedir(DIR* dir) {
    static int (*real_closedir)(DIR*);
    if (!real_closedir) real_closedir = (int (*)(DIR*))dlsym(RTLD_NEXT, "closedir");
    struct listing* l = NULL;
    pthread_mutex_lock(&listings_lock);
    for (struct listing** p = &open_listings; *p; p = &(*p)->next) {
        if ((*p)->dir == dir) {
            l = *p;
            *p = l->next;
            break;
        }
    }
    pthread_mutex_unlock(&listings_lock);
    if (l) {
        for (size_t i = 0; i < l->count; ++i) free(l->entries[i]);
        free(l->entries);
        free(l);
    }
    return real_closedir(dir);
}

/* The UDF volume set identifier mixes in the processor time the run has used (the frozen wall clock
 * alone would repeat between runs); libfaketime leaves that time running, so it is pinned here. */
#include <time.h>
clock_t clock(void) { return 0; }

// Small RAII and read helpers for files opened by the program: descriptors and
// streams that close themselves, and a read loop that survives short reads.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

// Closes a descriptor at the end of its scope.
struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0) ::close(fd);
    }
};

// A stream that closes itself.
struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// Reads up to n bytes into p, retrying short and interrupted reads; stops at
// end of file or an error, or as soon as at least `enough` bytes are in.
// Returns the bytes read; errno then holds the error that stopped it, or 0
// (an interrupted read that was retried leaves no trace), so that a short
// read followed by a failure is told apart from the end of the file.
inline size_t read_fully(int fd, uint8_t* p, size_t n, size_t enough = SIZE_MAX) {
    size_t got = 0;
    int err = 0;
    while (got < n) {
        ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
        if (got >= enough) break;
    }
    errno = err;
    return got;
}

// Whether a stream is a regular file or a pipe, the kinds a list, table or
// startup file may be: a device such as /dev/zero never ends.
inline bool is_file_or_pipe(std::FILE* f) {
    struct stat st;
    return ::fstat(fileno(f), &st) == 0 && (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode));
}

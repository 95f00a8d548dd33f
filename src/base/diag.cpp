// Message forms and exit statuses of every diagnostic in the program.
#include "base/diag.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace {
// The name every prefixed message starts with. It belongs to the process, as
// standard error does, not to one run: messages of a run that ends early and
// of the next one carry the same name.
std::string prog_name = "?";

void vprefixed(int err, const char* format, va_list ap) {
    if (err == -1)
        std::fprintf(stderr, "%s: ", prog_name.c_str());
    else
        std::fprintf(stderr, "%s: %s. ", prog_name.c_str(), error_text(err).c_str());
    std::vfprintf(stderr, format, ap);
}
}  // namespace

void set_program_name(const char* name) { prog_name = name ? name : "?"; }
const std::string& program_name() { return prog_name; }

std::string error_text(int err) {
    int saved = errno;
    char buf[256];
    // GNU strerror_r returns a pointer that may or may not be buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    std::string result;
    if (text == nullptr || std::strncmp(text, "Unknown error", 13) == 0) {
        std::snprintf(buf, sizeof buf, "Error %d", err);
        result = buf;
    } else {
        result = text;
    }
    errno = saved;
    return result;
}

void message(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
}

void warn(int err, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vprefixed(err, format, ap);
    va_end(ap);
}

void warn_errno(const char* format, ...) {
    int err = errno;
    va_list ap;
    va_start(ap, format);
    vprefixed(err, format, ap);
    va_end(ap);
    errno = err;
}

void fatal(int err, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vprefixed(err, format, ap);
    va_end(ap);
    std::fflush(stderr);
    throw fatal_exit{err == -1 ? 255 : err};
}

void fatal_errno(const char* format, ...) {
    int err = errno;
    va_list ap;
    va_start(ap, format);
    vprefixed(err, format, ap);
    va_end(ap);
    std::fflush(stderr);
    throw fatal_exit{err};
}

std::unique_ptr<uint8_t[]> zalloc(size_t size) {
    if (size == 0) return nullptr;
    auto* p = new (std::nothrow) uint8_t[size]();
    if (p == nullptr) {
        errno = ENOMEM;
        fatal_errno("Not enough memory\n");
    }
    return std::unique_ptr<uint8_t[]>(p);
}

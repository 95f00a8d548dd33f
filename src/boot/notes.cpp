// Held-back messages: formatted when they are said, printed through the
// diagnostics routines when released, so their form never differs.
#include "boot/notes.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace {

// Measures with a first vsnprintf pass, then writes with a second; the first runs on a copy
// because it uses up its va_list.
std::string format_text(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // An encoding error (negative) and an empty result both give an empty string.
    if (n <= 0) return {};
    // One byte more for the terminator, cut off again below: "abc" gives n = 3, a buffer of 4, a
    // final size of 3.
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(n));
    return text;
}

}  // namespace

void held_messages::say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    held_.push_back({false, format_text(format, args)});
    va_end(args);
}

void held_messages::warn(const char* format, ...) {
    va_list args;
    va_start(args, format);
    held_.push_back({true, format_text(format, args)});
    va_end(args);
}

void held_messages::refuse(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = format_text(format, args);
    va_end(args);
    release();
    // Through "%s", since a percent sign in the finished text must not be read as a conversion.
    fatal(-1, "%s", text.c_str());
}

void held_messages::refuse_errno(const char* format, ...) {
    // Saved first, as formatting and release() may change errno before fatal_errno needs it.
    int err = errno;
    va_list args;
    va_start(args, format);
    std::string text = format_text(format, args);
    va_end(args);
    release();
    errno = err;
    fatal_errno("%s", text.c_str());
}

void held_messages::release() {
    for (const held& h : held_) {
        // The :: matters: the member warn would append to held_ during this loop.
        if (h.prefixed)
            ::warn(-1, "%s", h.text.c_str());
        else
            message("%s", h.text.c_str());
    }
    held_.clear();
}

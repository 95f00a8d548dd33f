// Diagnostics shared by every subsystem: plain messages, prefixed warnings and
// fatal errors, plus the zero-filling allocator. Fatal errors throw fatal_exit,
// which main turns into the exit status, so library code never calls exit().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#define QUARROW_PRINTF(f, a) __attribute__((format(printf, f, a)))

// Thrown by fatal routines and by the usage/help/version exits; carries the
// process exit status.
struct fatal_exit {
    int status;
};

// The program name used as the message prefix: argv[0] as typed, or "?".
void set_program_name(const char* name);
const std::string& program_name();

// Plain message: the text on standard error as it stands.
void message(const char* format, ...) QUARROW_PRINTF(1, 2);
// Prefixed message: "prog: text", or "prog: <error text>. text" when err != -1.
void warn(int err, const char* format, ...) QUARROW_PRINTF(2, 3);
// Prefixed message with the current errno.
void warn_errno(const char* format, ...) QUARROW_PRINTF(1, 2);
// Like warn, then ends the run with status err (255 when err is -1).
[[noreturn]] void fatal(int err, const char* format, ...) QUARROW_PRINTF(2, 3);
// Like warn_errno, then ends the run with status errno.
[[noreturn]] void fatal_errno(const char* format, ...) QUARROW_PRINTF(1, 2);

// The platform's text for an error number, or "Error %d" when it has none.
std::string error_text(int err);

// Zero-filled buffer of size bytes; empty for 0; "Not enough memory" is fatal.
std::unique_ptr<uint8_t[]> zalloc(size_t size);

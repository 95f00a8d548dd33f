// Message forms and exit statuses of the diagnostic routines.
#include "base/diag.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// An error number of -1 means there is none, so just the program name precedes the text. A real
// number puts its system text in between, and message() adds no prefix.
TEST(Diag, PrefixForms) {
    set_program_name("./quarrow");
    testing::internal::CaptureStderr();
    warn(-1, "plain %d\n", 7);
    warn(ENOENT, "Unable to open disc image file\n");
    message("as it stands %s\n", "x");
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out,
              "./quarrow: plain 7\n"
              "./quarrow: No such file or directory. Unable to open disc image file\n"
              "as it stands x\n");
}

// Fatal errors throw instead of ending the process; FAIL is reached if the call returns. The
// status is the error number, and -1 becomes 255.
TEST(Diag, FatalStatuses) {
    set_program_name("q");
    testing::internal::CaptureStderr();
    try {
        fatal(-1, "no number\n");
        FAIL();
    } catch (const fatal_exit& e) {
        EXPECT_EQ(e.status, 255);
    }
    errno = ENOENT;
    try {
        fatal_errno("with number\n");
        FAIL();
    } catch (const fatal_exit& e) {
        EXPECT_EQ(e.status, ENOENT);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "q: no number\nq: No such file or directory. with number\n");
}

TEST(Diag, UnknownErrorNumberFallsBack) {
    EXPECT_EQ(error_text(99999), "Error 99999");
    // Looking up one error's text must leave errno as it was, or callers would report the wrong
    // cause.
    errno = EPERM;
    (void)error_text(ENOENT);
    EXPECT_EQ(errno, EPERM);
}

TEST(Diag, ZallocZeroes) {
    EXPECT_EQ(zalloc(0), nullptr);
    auto p = zalloc(4096);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0);
}

}  // namespace

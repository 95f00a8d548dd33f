// Messages held back from finalize to emit: a part that does its work before
// the output is opened still prints its lines where they have always come,
// in the write pass beside its own "Writing:" line. A refusal prints what was
// held back first, then its own message, as if nothing had been held.
#pragma once

#include <string>
#include <vector>

#include "base/diag.h"

class held_messages {
  public:
    // Plain message, as message() prints it.
    void say(const char* format, ...) QUARROW_PRINTF(2, 3);
    // Prefixed message, as warn(-1, ...) prints it.
    void warn(const char* format, ...) QUARROW_PRINTF(2, 3);
    // Prints what was held back, then ends the run as fatal(-1, ...) does.
    [[noreturn]] void refuse(const char* format, ...) QUARROW_PRINTF(2, 3);
    // The same with the current errno, as fatal_errno(...) does.
    [[noreturn]] void refuse_errno(const char* format, ...) QUARROW_PRINTF(2, 3);
    // Prints every held message in order and forgets them.
    void release();

  private:
    struct held {
        bool prefixed;
        std::string text;
    };
    std::vector<held> held_;
};

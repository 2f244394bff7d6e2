// The abort path for conditions the process cannot run on: a message and a
// trace on standard error, then exit status 2.
#pragma once

#include <string_view>

namespace camstream {

// Writes "panic: TEXT\n" to standard error in one write, then a trace of the
// calling thread, and ends the process with status 2 at once: no destructors,
// no atexit handlers. Nothing goes to standard output.
[[noreturn]] void panic(std::string_view text);

// The same first line and ending, with `trace` (lines that say what was being
// done, each ending in a newline) after a blank line in place of the
// thread's trace: for an abort whose cause is known, addresses tell nothing.
[[noreturn]] void panic(std::string_view text, std::string_view trace);

}  // namespace camstream

// The abort path for conditions the process cannot run on: a message and a
// trace of the calling thread on standard error, then exit status 2.
#pragma once

#include <string_view>

namespace camstream {

// Writes "panic: TEXT\n" to standard error in one write, then a trace of the
// calling thread, and ends the process with status 2 at once: no destructors,
// no atexit handlers. Nothing goes to standard output.
[[noreturn]] void panic(std::string_view text);

}  // namespace camstream

// The process-wide logger: one line per message on standard error.
//
// Every line is "YYYY/MM/DD HH:MM:SS message" in local time, with a newline
// added unless the message already ends in one. Each line leaves in a single
// write(2), so lines from different threads never interleave.
#pragma once

#include <string>
#include <string_view>

namespace camstream::log {

void line(std::string_view message);

// Writes the line, then ends the process with status 1 at once: no
// destructors, no atexit handlers, nothing left to go wrong.
[[noreturn]] void fatal(std::string_view message);

// The line exactly as line() would write it at the current time.
std::string format(std::string_view message);

// Writes all of `bytes` to `fd`, retrying interrupted and partial writes;
// gives up quietly when the descriptor is gone (nobody is left to tell).
void writeAll(int fd, std::string_view bytes);

}  // namespace camstream::log

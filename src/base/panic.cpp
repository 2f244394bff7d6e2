// The abort path: message, a trace (the calling thread's, or one given), exit status 2.
#include "base/panic.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/log.hpp"

namespace camstream {
namespace {

// backtrace_symbols_fd writes straight to the descriptor instead of building
// strings on the heap. Function names show only for symbols the binary
// exports; the addresses always resolve with addr2line.
void writeTrace(int fd) {
  char header[64];
  int length =
      std::snprintf(header, sizeof header, "\nthread %ld [running]:\n", static_cast<long>(::gettid()));
  if (length > 0) log::writeAll(fd, std::string_view(header, static_cast<std::size_t>(length)));
  void* frames[64];
  int depth = ::backtrace(frames, static_cast<int>(sizeof frames / sizeof frames[0]));
  ::backtrace_symbols_fd(frames, depth, fd);
}

void writeMessage(std::string_view text) {
  std::string message = "panic: ";
  message.append(text).append("\n");
  log::writeAll(STDERR_FILENO, message);
}

}  // namespace

void panic(std::string_view text) {
  writeMessage(text);
  writeTrace(STDERR_FILENO);
  ::_exit(2);
}

void panic(std::string_view text, std::string_view trace) {
  writeMessage(text);
  std::string block(1, '\n');
  block.append(trace);
  log::writeAll(STDERR_FILENO, block);
  ::_exit(2);
}

}  // namespace camstream

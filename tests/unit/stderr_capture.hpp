// Captures what the process logs on standard error while a test runs.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace camstream::testing {

class StderrCapture {
 public:
  // The original descriptor is duplicated before the body replaces it, so the destructor can put
  // it back. If tmpfile fails, standard error stays as it is and messages() returns nothing.
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    if (file_ != nullptr) ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    if (file_ != nullptr) std::fclose(file_);
  }
  // A copy would close the same descriptor and file twice.
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // The messages logged so far, each without its "YYYY/MM/DD HH:MM:SS " stamp.
  std::vector<std::string> messages() const {
    std::vector<std::string> lines;
    struct stat status {};
    if (file_ == nullptr || ::fstat(::fileno(file_), &status) != 0) return lines;
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    // pread leaves the file offset alone. Descriptor 2 shares that offset, so a moving read could
    // make later log lines land in the wrong place.
    ssize_t got = ::pread(::fileno(file_), text.data(), text.size(), 0);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    // 10 for the date, 8 for the time and a space after each.
    constexpr std::size_t kStamp = 20;
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      lines.push_back(line.size() >= kStamp ? line.substr(kStamp) : line);
      start = end + 1;
    }
    return lines;
  }

 private:
  std::FILE* file_;
  int saved_;
};

}  // namespace camstream::testing

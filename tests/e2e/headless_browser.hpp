// Debian's Chromium, headless, driven over its DevTools pipe
// (--remote-debugging-pipe: NUL-terminated JSON on descriptors 3 and 4), so a
// test can take screenshots of a live page whenever it chooses.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace camstream::e2e {

struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 3, row by row
};

class HeadlessBrowser {
 public:
  // Finds chromium on PATH; empty when there is none.
  static std::string findChromium();

  // Starts the browser on `url` with a 1920x1080 window at scale 1.
  HeadlessBrowser(const std::string& chromium, const std::string& url);
  ~HeadlessBrowser();  // kills the browser by PID
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  // Attaches to the page; false if the browser does not answer in time.
  bool attach(std::chrono::milliseconds limit);
  // A screenshot of the page, decoded.
  std::optional<RgbImage> screenshot(std::chrono::milliseconds limit);
  const std::string& log() const { return lastError_; }

 private:
  std::optional<std::string> call(const std::string& method, const std::string& params, bool inSession,
                                  std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int toBrowser_ = -1;
  int fromBrowser_ = -1;
  int nextId_ = 1;
  std::string sessionId_;
  std::string profile_;
  std::string pending_;
  std::string lastError_;
};

}  // namespace camstream::e2e

// What every headless browser driver shares: finding the program, decoding screenshots and
// reading the frame number from them; see headless_browser.hpp.
#include "headless_browser.hpp"

#include <png.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "fakecam_frame.hpp"

namespace camstream::e2e {
namespace {

using namespace std::chrono_literals;

// Uses libpng's simplified API in two steps: the first reads only the header, which gives the
// size, and the second decodes the pixels. Data that is not a PNG, empty input included, ends in
// nullopt.
std::optional<RgbImage> decodePng(const std::vector<std::uint8_t>& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) return std::nullopt;
  image.format = PNG_FORMAT_RGB;  // screenshots are opaque: dropping alpha loses nothing
  RgbImage decoded{static_cast<int>(image.width), static_cast<int>(image.height), {}};
  // The buffer size depends on the format, so the format must be set first: 1920x1080 in RGB takes
  // 1920 * 1080 * 3 = 6220800 bytes.
  decoded.pixels.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, decoded.pixels.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return std::nullopt;
  }
  return decoded;
}

// The order of `programs` outranks the order of PATH: the first name is looked for in every
// directory before the second is tried. Returns an empty string when none is found.
std::string findOnPath(const std::vector<std::string>& programs) {
  const char* path = std::getenv("PATH");
  for (const std::string& program : programs) {
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
      std::string candidate = dir + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return "";
}

}  // namespace

std::optional<RgbImage> HeadlessBrowser::screenshot(std::chrono::milliseconds limit) {
  auto encoded = screenshotBase64Png(limit);
  if (!encoded) return std::nullopt;
  return decodePng(decodeBase64(*encoded));
}

std::optional<PageView> HeadlessBrowser::view(std::chrono::milliseconds limit) {
  auto shot = screenshot(limit);
  if (!shot) return std::nullopt;
  // The stride is in bytes, three per pixel with no row padding, as decodePng packs them. This
  // must run before the picture is moved into the result.
  auto frame = fakecam::strip::readStrip(shot->pixels.data(), shot->width, shot->height,
                                         static_cast<std::size_t>(shot->width) * 3);
  return PageView{std::move(*shot), frame};
}

std::optional<PageView> HeadlessBrowser::viewUntil(const std::function<bool(const PageView&)>& wanted,
                                                   std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Each screenshot has a limit of its own: a browser that stops answering fails the view.
    auto seen = view(10s);
    // The deadline is checked only after a view, so even a zero limit gives one view, and a slow
    // last screenshot can overrun the limit. The view returned at the deadline may not be a wanted
    // one, so callers have to check it.
    if (!seen || wanted(*seen) || std::chrono::steady_clock::now() >= deadline) return seen;
    std::this_thread::sleep_for(50ms);
  }
}

const std::vector<BrowserKind>& headlessBrowsers() {
  static const std::vector<BrowserKind> browsers = {
      {"Chromium", {"chromium", "chromium-browser", "google-chrome"}, startChromium},
      {"Firefox", {"firefox-esr", "firefox"}, startFirefox},
  };
  return browsers;
}

LaunchedBrowser launchBrowser(const BrowserKind& kind, std::chrono::milliseconds attachLimit,
                              const BrowserTrust& trust) {
  std::string program = findOnPath(kind.programs);
  if (program.empty()) return {nullptr, kind.programs.front() + " is not installed (make test installs it)"};
  std::unique_ptr<HeadlessBrowser> browser = kind.start(program, trust);
  // The log is copied into the failure text before `browser` is destroyed on return.
  if (!browser->attach(attachLimit)) return {nullptr, kind.name + " did not answer:\n" + browser->log()};
  return {std::move(browser), ""};
}

std::vector<std::uint8_t> decodeBase64(std::string_view text) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  unsigned accumulator = 0;
  int bits = 0;
  for (char c : text) {
    std::size_t value = alphabet.find(c);
    if (value == std::string_view::npos) continue;  // padding, line breaks, JSON's escaped "\/"
    // Old bits shift out at the top harmlessly, since only the low `bits` ones still count. For
    // "TWFu", T = 19 and W = 22 give 19 * 64 + 22 = 1238 with 12 bits, and 1238 >> 4 = 77 is the
    // first byte.
    accumulator = (accumulator << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(accumulator >> bits));
    }
  }
  // Fewer than eight leftover bits are dropped: "TQ==" gives one byte and leaves four.
  return out;
}

// A screenshot's value is megabytes long: a plain search, not a backtracking regex.
std::string jsonStringMember(std::string_view json, std::string_view name) {
  // Matches compact JSON only, with no space around the colon. A missing member and an empty one
  // both give "".
  const std::string key = "\"" + std::string(name) + "\":\"";
  std::size_t start = json.find(key);
  if (start == std::string_view::npos) return "";
  start += key.size();
  std::size_t end = json.find('"', start);
  return end == std::string_view::npos ? "" : std::string(json.substr(start, end - start));
}

std::string jsonQuoted(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    // Control characters pass through unescaped, so `text` must not hold them.
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return quoted + "\"";
}

}  // namespace camstream::e2e

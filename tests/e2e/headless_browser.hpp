// Real browsers, headless, that a test drives: Debian's Chromium over its DevTools pipe and
// Firefox ESR over Marionette. Both sit behind one interface (attach, open a page, take
// screenshots whenever the test chooses), and both read back the frame number that the emulated
// camera draws into every picture.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace camstream::e2e {

struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 3, row by row
};

// What the page showed at one moment: the screenshot, and the frame number read from the
// picture in it (nullopt when no complete frame shows).
struct PageView {
  RgbImage picture;
  std::optional<std::uint32_t> frame;
};

// One browser showing one page in a 1920x1080 (or larger) viewport at scale 1, so that a
// 1920x1080 frame shows whole.
class HeadlessBrowser {
 public:
  virtual ~HeadlessBrowser() = default;  // the browser is killed by its PID

  // Waits until the browser answers; false if it does not within `limit` (log() says why).
  virtual bool attach(std::chrono::milliseconds limit) = 0;
  // Loads `url` without waiting for it to finish loading: a stream never does.
  virtual bool open(const std::string& url, std::chrono::milliseconds limit) = 0;
  // The browser's failed replies and its own output, for failure messages.
  virtual std::string log() const = 0;

  std::optional<RgbImage> screenshot(std::chrono::milliseconds limit);
  std::optional<PageView> view(std::chrono::milliseconds limit);
  // Views the page until one view is `wanted` or `limit` has passed, and returns the last view;
  // nullopt when a screenshot fails.
  std::optional<PageView> viewUntil(const std::function<bool(const PageView&)>& wanted,
                                    std::chrono::milliseconds limit);

 protected:
  // The viewport as a PNG image in base64, as both protocols hand it over.
  virtual std::optional<std::string> screenshotBase64Png(std::chrono::milliseconds limit) = 0;
};

// What a browser trusts beyond its own roots, for a service with a certificate a test made. Each
// browser takes it its own way: Chromium the server key's pin, Firefox the authority in its profile.
struct BrowserTrust {
  std::string spkiSha256;  // base64 SHA-256 of the server key's SubjectPublicKeyInfo
  std::string caFile;      // the authority's certificate, PEM
};

// A kind of browser the tests run: its name in test names, the programs that may be it (looked
// for on PATH in this order) and how it starts.
struct BrowserKind {
  std::string name;
  std::vector<std::string> programs;
  std::unique_ptr<HeadlessBrowser> (*start)(const std::string& program, const BrowserTrust& trust);
};

inline void PrintTo(const BrowserKind& kind, std::ostream* out) { *out << kind.name; }

std::unique_ptr<HeadlessBrowser> startChromium(const std::string& program, const BrowserTrust& trust);
std::unique_ptr<HeadlessBrowser> startFirefox(const std::string& program, const BrowserTrust& trust);

// Chromium and Firefox ESR, as Debian packages them.
const std::vector<BrowserKind>& headlessBrowsers();

// A started browser that has answered, or why there is none.
struct LaunchedBrowser {
  std::unique_ptr<HeadlessBrowser> browser;
  std::string failure;
};
LaunchedBrowser launchBrowser(const BrowserKind& kind, std::chrono::milliseconds attachLimit,
                              const BrowserTrust& trust = {});

// Helpers the drivers share.
std::vector<std::uint8_t> decodeBase64(std::string_view text);
// The value of the first string member `name` of a JSON text, without unescaping.
std::string jsonStringMember(std::string_view json, std::string_view name);
// `text` as a JSON string, quotes included.
std::string jsonQuoted(std::string_view text);

}  // namespace camstream::e2e

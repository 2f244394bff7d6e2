// Headless Chromium over the DevTools pipe; see headless_browser.hpp.
#include "headless_browser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>

extern char** environ;

namespace camstream::e2e {
namespace {

std::vector<std::uint8_t> decodeBase64(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> out;
  unsigned accumulator = 0;
  int bits = 0;
  for (char c : text) {
    std::size_t value = alphabet.find(c);
    if (value == std::string::npos) continue;  // padding and line breaks
    accumulator = (accumulator << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(accumulator >> bits));
    }
  }
  return out;
}

std::optional<RgbImage> decodeJpeg(const std::vector<std::uint8_t>& jpeg) {
  tjhandle decoder = tjInitDecompress();
  if (decoder == nullptr) return std::nullopt;
  RgbImage image;
  int subsampling = 0, colorspace = 0;
  bool ok = tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &image.width, &image.height, &subsampling,
                                &colorspace) == 0;
  if (ok) {
    image.pixels.resize(static_cast<std::size_t>(image.width) * image.height * 3);
    ok = tjDecompress2(decoder, jpeg.data(), jpeg.size(), image.pixels.data(), image.width, 0, image.height,
                       TJPF_RGB, 0) == 0;
  }
  tjDestroy(decoder);
  if (!ok) return std::nullopt;
  return image;
}

// The value of the first string member `name` (a screenshot's is megabytes
// long: a plain search, not a backtracking regex).
std::string field(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  std::size_t start = json.find(key);
  if (start == std::string::npos) return "";
  start += key.size();
  std::size_t end = json.find('"', start);
  return end == std::string::npos ? "" : json.substr(start, end - start);
}

}  // namespace

std::string HeadlessBrowser::findChromium() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
      std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return "";
}

HeadlessBrowser::HeadlessBrowser(const std::string& chromium, const std::string& url) {
  char pattern[] = "/tmp/camstream-chromium-XXXXXX";
  if (::mkdtemp(pattern) != nullptr) profile_ = pattern;
  int commands[2], replies[2];
  if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0) return;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::string logPath = profile_ + "/chromium.log";
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, commands[0], 3);
  posix_spawn_file_actions_adddup2(&actions, replies[1], 4);

  std::vector<std::string> args = {chromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--hide-scrollbars",
                                   "--force-device-scale-factor=1",
                                   "--window-size=1920,1080",
                                   "--user-data-dir=" + profile_,
                                   "--remote-debugging-pipe"};
  // Chromium refuses to run as root inside its own sandbox.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back(url);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  if (::posix_spawn(&pid_, chromium.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(commands[0]);
  ::close(replies[1]);
  toBrowser_ = commands[1];
  fromBrowser_ = replies[0];
}

HeadlessBrowser::~HeadlessBrowser() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  if (toBrowser_ >= 0) ::close(toBrowser_);
  if (fromBrowser_ >= 0) ::close(fromBrowser_);
  if (!profile_.empty()) {
    std::string cleanup = "rm -rf '" + profile_ + "'";
    if (std::system(cleanup.c_str()) != 0) lastError_ = "could not remove " + profile_;
  }
}

std::optional<std::string> HeadlessBrowser::call(const std::string& method, const std::string& params,
                                                 bool inSession, std::chrono::milliseconds limit) {
  int id = nextId_++;
  std::string message = "{\"id\":" + std::to_string(id) +
                        (inSession ? ",\"sessionId\":\"" + sessionId_ + "\"" : "") + ",\"method\":\"" + method +
                        "\",\"params\":" + params + "}";
  message.push_back('\0');
  if (::write(toBrowser_, message.data(), message.size()) != static_cast<ssize_t>(message.size())) return std::nullopt;

  auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string wanted = "{\"id\":" + std::to_string(id) + ",";
  while (true) {
    // Replies and events arrive NUL-terminated; skip everything but our reply.
    for (std::size_t end; (end = pending_.find('\0')) != std::string::npos;) {
      std::string reply = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (reply.rfind(wanted, 0) == 0) {
        if (reply.find("\"error\":") != std::string::npos) {
          lastError_ = reply;
          return std::nullopt;
        }
        return reply;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd waiting{fromBrowser_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[1 << 16];
    ssize_t n = ::read(fromBrowser_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool HeadlessBrowser::attach(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto targets = call("Target.getTargets", "{}", false, limit);
    if (!targets) return false;
    std::smatch match;
    static const std::regex page("\"targetId\":\"([^\"]+)\",\"type\":\"page\"");
    if (std::regex_search(*targets, match, page)) {
      auto attached = call("Target.attachToTarget", "{\"targetId\":\"" + match[1].str() + "\",\"flatten\":true}",
                           false, limit);
      if (!attached) return false;
      sessionId_ = field(*attached, "sessionId");
      return !sessionId_.empty();
    }
    ::usleep(100000);
  }
  return false;
}

std::optional<RgbImage> HeadlessBrowser::screenshot(std::chrono::milliseconds limit) {
  auto reply = call("Page.captureScreenshot", "{\"format\":\"jpeg\",\"quality\":95}", true, limit);
  if (!reply) return std::nullopt;
  return decodeJpeg(decodeBase64(field(*reply, "data")));
}

}  // namespace camstream::e2e

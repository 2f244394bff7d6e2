// Debian's Firefox ESR, headless, driven over Marionette, the automation protocol Firefox speaks
// natively (geckodriver, which would translate WebDriver to it, is not packaged in Debian 12).
//
// Marionette: with --marionette Firefox listens on loopback TCP; every message either way is
// "<byte length>:<JSON>". The server first says hello; a command is [0, id, name, parameters]
// and its reply [1, id, error or null, result or null].
//
// Firefox runs as root only when neither $HOME nor $XAUTHORITY belongs to another user ("Running
// Firefox as root in a regular user's session is not supported"): it gets a fresh HOME of the
// test's own, and no X or Wayland session at all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <memory>
#include <thread>

#include "headless_browser.hpp"
#include "test_process.hpp"

namespace camstream::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A fresh profile knows nothing of the machine, and these keep it off the network beyond
// loopback (the machines that run the tests have none): no updates, telemetry, studies, remote
// settings, captive-portal or connectivity probes, Safe Browsing lists, speculative
// connections, DNS over HTTPS or plugin downloads; and no first-run pages in the way.
constexpr const char* kPreferences[][2] = {
    {"marionette.port", "0"},  // any free port, written to MarionetteActivePort in the profile
    {"layout.css.devPixelsPerPx", "\"1.0\""},
    {"browser.shell.checkDefaultBrowser", "false"},
    {"browser.startup.page", "0"},
    {"browser.startup.homepage_override.mstone", "\"ignore\""},
    {"startup.homepage_welcome_url", "\"about:blank\""},
    {"browser.aboutwelcome.enabled", "false"},
    {"browser.newtabpage.enabled", "false"},
    {"browser.sessionstore.resume_from_crash", "false"},
    {"toolkit.startup.max_resumed_crashes", "-1"},
    {"app.update.disabledForTesting", "true"},
    {"app.update.auto", "false"},
    {"app.normandy.enabled", "false"},
    {"app.shield.optoutstudies.enabled", "false"},
    {"messaging-system.rsexperimentloader.enabled", "false"},
    // Release builds heed this only under MOZ_DISABLE_NONLOCAL_CONNECTIONS, and then skip remote
    // settings altogether for exactly this value.
    {"services.settings.server", "\"data:,#remote-settings-dummy/v1\""},
    {"datareporting.policy.dataSubmissionEnabled", "false"},
    {"datareporting.healthreport.uploadEnabled", "false"},
    {"toolkit.telemetry.enabled", "false"},
    {"toolkit.telemetry.unified", "false"},
    {"toolkit.telemetry.server", "\"\""},
    {"toolkit.telemetry.reportingpolicy.firstRun", "false"},
    {"browser.ping-centre.telemetry", "false"},
    {"network.captive-portal-service.enabled", "false"},
    {"network.connectivity-service.enabled", "false"},
    {"network.trr.mode", "5"},
    {"network.dns.disablePrefetch", "true"},
    {"network.prefetch-next", "false"},
    {"network.http.speculative-parallel-limit", "0"},
    {"browser.safebrowsing.malware.enabled", "false"},
    {"browser.safebrowsing.phishing.enabled", "false"},
    {"browser.safebrowsing.downloads.enabled", "false"},
    {"browser.safebrowsing.blockedURIs.enabled", "false"},
    {"browser.safebrowsing.provider.mozilla.updateURL", "\"\""},
    {"browser.safebrowsing.provider.google4.updateURL", "\"\""},
    {"extensions.update.enabled", "false"},
    {"extensions.getAddons.cache.enabled", "false"},
    {"extensions.blocklist.enabled", "false"},
    {"extensions.systemAddon.update.enabled", "false"},
    {"browser.search.update", "false"},
    {"browser.region.update.enabled", "false"},
    {"browser.region.network.url", "\"\""},
    {"geo.provider.network.url", "\"\""},
    {"media.gmp-manager.updateEnabled", "false"},
    {"media.gmp-gmpopenh264.enabled", "false"},
    {"security.OCSP.enabled", "0"},
    {"security.remote_settings.crlite_filters.enabled", "false"},
};

bool writePreferences(const std::string& profile) {
  std::ofstream file(profile + "/user.js");
  for (const auto& [name, value] : kPreferences) file << "user_pref(\"" << name << "\", " << value << ");\n";
  return static_cast<bool>(file);
}

// Puts `caFile` into the profile's certificate store (NSS's, which Firefox opens from the profile)
// as an authority for servers; empty on success, else why not.
std::string trustAuthority(const std::string& profile, const std::string& caFile) {
  if (!testing::onPath("certutil")) return "certutil is not installed (Debian's libnss3-tools)";
  const std::string store = "sql:" + profile;
  for (const std::vector<std::string>& command : {
           std::vector<std::string>{"certutil", "-N", "-d", store, "--empty-password"},
           std::vector<std::string>{"certutil", "-A", "-d", store, "-n", "camstream test authority", "-t", "C,,",
                                    "-i", caFile},
       }) {
    testing::Finished run = testing::runToEnd(command, 30s);
    if (run.status != 0) return command[1] + " of certutil failed: " + run.output + run.errors;
  }
  return "";
}

int millisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Waits until `fd` is ready for `events`; false at the deadline.
bool ready(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd waiting{fd, events, 0};
    int n = ::poll(&waiting, 1, millisecondsUntil(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

class FirefoxBrowser final : public HeadlessBrowser {
 public:
  FirefoxBrowser(const std::string& firefox, const BrowserTrust& trust);
  ~FirefoxBrowser() override;
  FirefoxBrowser(const FirefoxBrowser&) = delete;
  FirefoxBrowser& operator=(const FirefoxBrowser&) = delete;

  bool attach(std::chrono::milliseconds limit) override;
  bool open(const std::string& url, std::chrono::milliseconds limit) override;
  std::string log() const override;

 protected:
  std::optional<std::string> screenshotBase64Png(std::chrono::milliseconds limit) override;

 private:
  std::optional<int> marionettePort(Clock::time_point deadline);
  bool connectTo(int port, Clock::time_point deadline);
  bool send(const std::string& message, Clock::time_point deadline);
  std::optional<std::string> receive(Clock::time_point deadline);
  std::optional<std::string> call(const std::string& command, const std::string& parameters,
                                  std::chrono::milliseconds limit);
  bool failed(std::string why) {
    lastError_ = std::move(why);
    return false;
  }

  testing::ScratchDirectory home_{"camstream-firefox"};  // HOME, with the profile inside
  std::string profile_ = home_.path() + "/profile";
  std::unique_ptr<testing::TestProcess> firefox_;
  int socket_ = -1;
  int nextId_ = 1;
  std::string pending_;
  std::string lastError_;
};

FirefoxBrowser::FirefoxBrowser(const std::string& firefox, const BrowserTrust& trust) {
  if (home_.path().empty() || ::mkdir(profile_.c_str(), 0700) != 0 || !writePreferences(profile_)) {
    lastError_ = "could not make a profile in " + profile_;
    return;
  }
  if (!trust.caFile.empty()) {
    lastError_ = trustAuthority(profile_, trust.caFile);
    if (!lastError_.empty()) return;
  }
  // -width and -height size the window; the viewport is what is left below the toolbars
  // (1920x1114 here), so that a 1920x1080 picture shows whole without scroll bars.
  firefox_ = std::make_unique<testing::TestProcess>(
      std::vector<std::string>{firefox, "--headless", "--marionette", "-no-remote", "-profile", profile_,
                               "-width", "1920", "-height", "1200", "about:blank"},
      testing::ProcessOptions{
          // Firefox's own test switch: it refuses every connection beyond loopback.
          .env = {{"HOME", home_.path()},
                  {"MOZ_DISABLE_NONLOCAL_CONNECTIONS", "1"},
                  {"MOZ_CRASHREPORTER_DISABLE", "1"}},
          // The developer's own MOZ_* settings would change what the test sees.
          .withoutInherited = {"LD_PRELOAD", "XAUTHORITY", "DISPLAY", "WAYLAND_DISPLAY", "MOZ_*"},
          .outputPath = home_.path() + "/firefox.log",
          .errorsToOutput = true,
      });
}

FirefoxBrowser::~FirefoxBrowser() {
  if (socket_ >= 0) ::close(socket_);
  firefox_.reset();  // killed by PID, with the content processes of its group, before HOME goes
}

std::string FirefoxBrowser::log() const {
  return lastError_ + (firefox_ ? "\n" + firefox_->describe() : std::string());
}

// Firefox writes the port it listens on into the profile once Marionette accepts connections.
std::optional<int> FirefoxBrowser::marionettePort(Clock::time_point deadline) {
  while (Clock::now() < deadline && firefox_->running()) {
    std::string text = testing::readWholeFile(profile_ + "/MarionetteActivePort");
    int port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec == std::errc() && port > 0) return port;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

bool FirefoxBrowser::connectTo(int port, Clock::time_point deadline) {
  socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (socket_ < 0) return failed("no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS)
    return failed("cannot connect to Marionette on port " + std::to_string(port));
  int error = 0;
  socklen_t size = sizeof error;
  if (!ready(socket_, POLLOUT, deadline) || ::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &size) != 0 ||
      error != 0)
    return failed("cannot connect to Marionette on port " + std::to_string(port));
  return true;
}

bool FirefoxBrowser::send(const std::string& message, Clock::time_point deadline) {
  std::string framed = std::to_string(message.size()) + ":" + message;
  for (std::size_t sent = 0; sent < framed.size();) {
    if (!ready(socket_, POLLOUT, deadline)) return false;
    ssize_t n = ::send(socket_, framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> FirefoxBrowser::receive(Clock::time_point deadline) {
  while (true) {
    std::size_t colon = pending_.find(':');
    if (colon != std::string::npos) {
      std::size_t length = 0;
      auto [end, ec] = std::from_chars(pending_.data(), pending_.data() + colon, length);
      if (ec != std::errc() || end != pending_.data() + colon) return std::nullopt;
      if (pending_.size() - colon - 1 >= length) {
        std::string message = pending_.substr(colon + 1, length);
        pending_.erase(0, colon + 1 + length);
        return message;
      }
    }
    if (!ready(socket_, POLLIN, deadline)) return std::nullopt;
    char chunk[1 << 16];
    ssize_t n = ::recv(socket_, chunk, sizeof chunk, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return std::nullopt;
    if (n > 0) pending_.append(chunk, static_cast<std::size_t>(n));
  }
}

// The result of `command`, or nullopt with the error in lastError_.
std::optional<std::string> FirefoxBrowser::call(const std::string& command, const std::string& parameters,
                                                std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  int id = nextId_++;
  if (!send("[0," + std::to_string(id) + "," + jsonQuoted(command) + "," + parameters + "]", deadline)) {
    lastError_ = "could not send " + command;
    return std::nullopt;
  }
  const std::string reply = "[1," + std::to_string(id) + ",";
  while (auto message = receive(deadline)) {
    if (message->rfind(reply, 0) != 0) continue;  // a late reply to a command that timed out
    if (message->rfind(reply + "null,", 0) == 0) return message->substr(reply.size() + 5);
    lastError_ = command + ": " + message->substr(0, 2000);
    return std::nullopt;
  }
  lastError_ = "no reply to " + command + " in time";
  return std::nullopt;
}

bool FirefoxBrowser::attach(std::chrono::milliseconds limit) {
  if (!firefox_ || !firefox_->started()) return false;
  auto deadline = Clock::now() + limit;
  auto port = marionettePort(deadline);
  if (!port) return failed(firefox_->running() ? "Firefox did not open Marionette in time" : "Firefox ended");
  if (!connectTo(*port, deadline)) return false;
  auto hello = receive(deadline);
  if (!hello || hello->find("\"marionetteProtocol\":3") == std::string::npos)
    return failed("Marionette did not say hello: " + hello.value_or(""));
  // A page that shows a stream never finishes loading: navigation must not wait for it.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return call("WebDriver:NewSession", "{\"pageLoadStrategy\":\"none\"}", left).has_value();
}

bool FirefoxBrowser::open(const std::string& url, std::chrono::milliseconds limit) {
  return call("WebDriver:Navigate", "{\"url\":" + jsonQuoted(url) + "}", limit).has_value();
}

std::optional<std::string> FirefoxBrowser::screenshotBase64Png(std::chrono::milliseconds limit) {
  // The viewport, not the whole document, as Chromium's screenshots are.
  auto result = call("WebDriver:TakeScreenshot", "{\"full\":false,\"hash\":false}", limit);
  if (!result) return std::nullopt;
  return jsonStringMember(*result, "value");
}

}  // namespace

std::unique_ptr<HeadlessBrowser> startFirefox(const std::string& program, const BrowserTrust& trust) {
  return std::make_unique<FirefoxBrowser>(program, trust);
}

}  // namespace camstream::e2e

// Debian's Chromium, headless, driven over its DevTools pipe (--remote-debugging-pipe:
// NUL-terminated JSON on descriptors 3 and 4).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "headless_browser.hpp"
#include "test_process.hpp"

// Runs a Chromium process for the browser tests and takes PNG screenshots of a page in it. The
// constructor spawns the browser with a pipe in each direction, and every command then goes
// through one blocking request-and-reply helper that matches replies by number. Opening a URL
// stores the session that screenshots are addressed to, so it has to succeed before a picture is
// asked for. Failures surface as false or an empty optional, and an error reply from the browser
// is kept as the log text.
extern char** environ;

namespace camstream::e2e {
namespace {

using namespace std::chrono_literals;

class ChromiumBrowser final : public HeadlessBrowser {
 public:
  ChromiumBrowser(const std::string& chromium, const BrowserTrust& trust);
  ~ChromiumBrowser() override;
  ChromiumBrowser(const ChromiumBrowser&) = delete;
  ChromiumBrowser& operator=(const ChromiumBrowser&) = delete;

  bool attach(std::chrono::milliseconds limit) override;
  bool open(const std::string& url, std::chrono::milliseconds limit) override;
  std::string log() const override { return lastError_; }

 protected:
  std::optional<std::string> screenshotBase64Png(std::chrono::milliseconds limit) override;

 private:
  std::optional<std::string> call(const std::string& method, const std::string& params, bool inSession,
                                  std::chrono::milliseconds limit);

  testing::ScratchDirectory profile_{"camstream-chromium"};
  // Stays -1 when nothing was spawned, which tells the destructor there is no process to kill or
  // reap.
  pid_t pid_ = -1;
  int toBrowser_ = -1;
  int fromBrowser_ = -1;
  int nextId_ = 1;
  std::string sessionId_;
  // Bytes read but not yet split into messages. They outlive a call, since one read can bring the
  // end of one message and the start of the next.
  std::string pending_;
  // Only an error reply fills this; a timeout or a closed pipe leaves it as it was, so log() can
  // be empty after a failure.
  std::string lastError_;
};

ChromiumBrowser::ChromiumBrowser(const std::string& chromium, const BrowserTrust& trust) {
  int commands[2], replies[2];
  // Close-on-exec keeps the original pipe ends out of the browser; the copies made by dup2 below
  // do not inherit that flag.
  if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0) return;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::string logPath = profile_.path() + "/chromium.log";
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT, 0644);
  // Must follow the opening of the log as standard output, because it copies that descriptor so
  // both streams land in one file.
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
                                   "--user-data-dir=" + profile_.path(),
                                   "--remote-debugging-pipe"};
  // The one key it accepts whatever its certificate says (Chromium heeds this beside a profile
  // directory of the caller's own only).
  if (!trust.spkiSha256.empty()) args.push_back("--ignore-certificate-errors-spki-list=" + trust.spkiSha256);
  // Chromium refuses to run as root inside its own sandbox.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back("about:blank");
  std::vector<char*> argv;
  // These pointers lead into the strings of args, so every argument has to be added before this
  // loop: a later push_back could move them.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // A process group of its own, so that its helpers die with it and stop writing into the
  // profile before it is removed.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose number is the child's own PID, which is what lets the
  // destructor signal it as -pid_.
  posix_spawnattr_setpgroup(&attributes, 0);
  if (::posix_spawn(&pid_, chromium.c_str(), &actions, &attributes, argv.data(), environ) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(commands[0]);
  ::close(replies[1]);
  // With the browser's ends closed here, reading replies reports end of file once no process holds
  // the writing end any more.
  toBrowser_ = commands[1];
  fromBrowser_ = replies[0];
}

// The kill and the wait run in the body, before the members are destroyed, so the browser is gone
// by the time profile_ goes.
ChromiumBrowser::~ChromiumBrowser() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);  // the group it leads, named by its PID
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  if (toBrowser_ >= 0) ::close(toBrowser_);
  if (fromBrowser_ >= 0) ::close(fromBrowser_);
}

std::optional<std::string> ChromiumBrowser::call(const std::string& method, const std::string& params,
                                                 bool inSession, std::chrono::milliseconds limit) {
  // Numbers are not reused, so a reply that arrives after its call timed out matches no later call
  // and is dropped there.
  int id = nextId_++;
  // The first call without a session, for example, sends
  // {"id":1,"method":"Target.getTargets","params":{}} and a NUL. params must already be valid
  // JSON, as it is inserted unchanged.
  std::string message = "{\"id\":" + std::to_string(id) +
                        (inSession ? ",\"sessionId\":\"" + sessionId_ + "\"" : "") + ",\"method\":\"" +
                        method + "\",\"params\":" + params + "}";
  message.push_back('\0');
  if (::write(toBrowser_, message.data(), message.size()) != static_cast<ssize_t>(message.size()))
    return std::nullopt;

  auto deadline = std::chrono::steady_clock::now() + limit;
  // The comma ends the number: without it, a search for id 1 would also accept a reply starting
  // {"id":12.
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
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Checked only after the buffered messages have been searched, so a reply already received
    // counts even if the deadline has passed.
    if (left.count() <= 0) return std::nullopt;
    pollfd waiting{fromBrowser_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the time left is worked out afresh
    // and ends the loop once it is used up.
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[1 << 16];
    ssize_t n = ::read(fromBrowser_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
}

// The browser answers once its first page is there.
bool ChromiumBrowser::attach(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // An answer without a page is not a failure: the loop asks again after 100 ms until the
    // deadline. No answer at all gives up at once.
    auto targets = call("Target.getTargets", "{}", false, limit);
    if (!targets) return false;
    if (targets->find("\"type\":\"page\"") != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// A page of its own for `url`: navigating the first page from about:blank to another origin
// would move it to another renderer and end the session attached to it.
bool ChromiumBrowser::open(const std::string& url, std::chrono::milliseconds limit) {
  auto created = call("Target.createTarget", "{\"url\":" + jsonQuoted(url) + "}", false, limit);
  if (!created) return false;
  // With flatten, commands for the page travel over the same pipe and are told apart by a
  // sessionId member, which call() adds when inSession is true.
  auto attached = call("Target.attachToTarget",
                       "{\"targetId\":\"" + jsonStringMember(*created, "targetId") + "\",\"flatten\":true}",
                       false, limit);
  if (!attached) return false;
  sessionId_ = jsonStringMember(*attached, "sessionId");
  return !sessionId_.empty();
}

std::optional<std::string> ChromiumBrowser::screenshotBase64Png(std::chrono::milliseconds limit) {
  auto reply = call("Page.captureScreenshot", "{\"format\":\"png\"}", true, limit);
  if (!reply) return std::nullopt;
  return jsonStringMember(*reply, "data");
}

}  // namespace

std::unique_ptr<HeadlessBrowser> startChromium(const std::string& program, const BrowserTrust& trust) {
  return std::make_unique<ChromiumBrowser>(program, trust);
}

}  // namespace camstream::e2e

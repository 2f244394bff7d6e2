// --hash-password and --new-key; see account_commands.hpp.
#include "access/account_commands.hpp"

#include <crypt.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sysexits.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <csignal>
#include <optional>
#include <string_view>

#include "access/accounts.hpp"
#include "base/error.hpp"

namespace camstream {
namespace {

// Longer than any password crypt(3) takes: what is read beyond it is dropped, and refused.
constexpr std::size_t kLongestLine = 4096;
static_assert(kLongestLine >= CRYPT_MAX_PASSPHRASE_SIZE);

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

int fail(int status, const std::string& reason) {
  writeAll(STDERR_FILENO, "camstream: " + reason + "\n");
  return status;
}

// The terminal's settings while echo is off, put back by a signal that ends the process there.
struct termios savedTerminal {};
volatile std::sig_atomic_t terminalChanged = 0;

void restoreTerminalAndDie(int signal) {
  if (terminalChanged != 0) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// One line from standard input without its end ("\n" or "\r\n"); nullopt at a failed read, with
// errno kept.
std::optional<std::string> readLine(bool& tooLong) {
  std::string line;
  tooLong = false;
  for (;;) {
    char c = 0;
    const ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0 || c == '\n') break;
    if (line.size() >= kLongestLine) {
      tooLong = true;
      continue;  // the rest of the line is read and dropped
    }
    line.push_back(c);
  }
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

// Asks on standard error, reads without echo; the terminal is put back however this ends. Echo
// goes off before the prompt shows, and what was typed before it is dropped: that was echoed.
std::optional<std::string> askWithoutEcho(const char* prompt, bool& tooLong) {
  struct termios quiet = savedTerminal;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;  // the newline still shows, so the next line starts below
  terminalChanged = 1;
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  writeAll(STDERR_FILENO, prompt);
  std::optional<std::string> line = readLine(tooLong);
  const int failure = errno;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  terminalChanged = 0;
  errno = failure;
  return line;
}

void forget(std::string& secret) { ::explicit_bzero(secret.data(), secret.size()); }

}  // namespace

int runHashPassword() {
  bool tooLong = false;
  std::optional<std::string> password;
  if (::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &savedTerminal) == 0) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(signal, restoreTerminalAndDie);
    password = askWithoutEcho("Password: ", tooLong);
    if (password && !password->empty() && !tooLong) {
      bool againTooLong = false;
      std::optional<std::string> again = askWithoutEcho("Again: ", againTooLong);
      const bool same = again && *again == *password && !againTooLong;
      if (again) forget(*again);
      if (!same) {
        forget(*password);
        return fail(1, "the two passwords differ; nothing was hashed");
      }
    }
  } else {
    password = readLine(tooLong);
  }
  if (!password) return fail(1, "standard input: " + Error::fromErrno(errno).text());
  if (tooLong)
    return fail(1, "the password is longer than " + std::to_string(CRYPT_MAX_PASSPHRASE_SIZE - 1) + " bytes");
  if (password->empty()) return fail(1, "no password given; nothing was hashed");
  // HTTP Basic cannot carry such a password, so its hash could never let anyone in.
  if (std::any_of(password->begin(), password->end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    forget(*password);
    return fail(1, "the password holds a control character, which HTTP Basic cannot carry");
  }
  Result<std::string> hash = hashPassword(*password);
  forget(*password);
  if (!hash) return fail(1, hash.error().text());
  if (!writeAll(STDOUT_FILENO, hash.value() + "\n"))
    return fail(1, "standard output: " + Error::fromErrno(errno).text());
  return 0;
}

int runNewKey(const std::string& usersFile, const std::string& name) {
  if (!validName(name))
    return fail(EX_USAGE,
                "--new-key: \"" + name + "\" is not a name: printable ASCII other than ':', not '#' first");
  const int fd =
      ::open(usersFile.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) return fail(EX_USAGE, Error::fromErrno(errno).wrap(usersFile + ": %w").text());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Two of these at once would each append after the text the other had not yet written.
  while (::flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) return fail(1, Error::fromErrno(errno).wrap(usersFile + ": %w").text());
  // The file must be one the service would take, with this name still free in it.
  Result<std::string> text = accounts_detail::readTrusted(usersFile, fd);
  if (!text) return fail(EX_USAGE, text.error().text());
  Result<Users> users = accounts_detail::parseUsers(usersFile, text.value());
  if (!users) return fail(EX_USAGE, users.error().text());
  const bool taken =
      std::any_of(users->accounts.begin(), users->accounts.end(),
                  [&](const Account& a) { return a.name == name; }) ||
      std::any_of(users->keys.begin(), users->keys.end(), [&](const AccessKey& k) { return k.name == name; });
  if (taken) return fail(EX_USAGE, usersFile + " has the name \"" + name + "\" already; nothing was added");

  std::string key = newKey();
  // A last line without its newline must not run into the key's.
  const std::string line = (text->empty() || text->ends_with('\n') ? "" : "\n") + keyLine(name, key);
  if (!writeAll(fd, line) || ::fsync(fd) != 0)
    return fail(1, Error::fromErrno(errno).wrap(usersFile + ": %w").text());
  const bool printed = writeAll(STDOUT_FILENO, key + "\n");
  forget(key);
  if (!printed)
    return fail(1, "standard output: " + Error::fromErrno(errno).text() + "; the key's line is in " +
                       usersFile + " all the same: delete it");
  writeAll(STDERR_FILENO, "camstream: key \"" + name + "\" added to " + usersFile +
                              "; it is shown this once only: delete its line to revoke it\n");
  return 0;
}

}  // namespace camstream

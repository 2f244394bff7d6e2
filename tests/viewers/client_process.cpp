// Runs outside programs for the deployment and viewer tests; see
// client_process.hpp.
#include "client_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// Starts programs by fork and exec and collects what they print through temporary files, so no
// pipe has to be drained while they run. The constructor prepares files, environment and argument
// arrays, then forks. After that, pid_ and status_ carry the state: waitUntil() and kill() reap
// the child and set status_, and once it is set neither waits for that PID again. runToEnd() wraps
// one whole run, and the remaining helpers search PATH, manage scratch directories and read files
// back.
extern char** environ;

namespace camstream::testing {
namespace {

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c".
    auto eq = text.find('=');
    if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
  }
  // The emulated camera belongs to the service only, never to its viewers.
  env.erase("LD_PRELOAD");
  // Applied last, so an entry in `extra` wins over the inherited one, even for a name erased
  // above.
  for (const auto& [key, value] : extra) env[key] = value;
  std::vector<std::string> flat;
  for (const auto& [key, value] : env) flat.push_back(key + "=" + value);
  return flat;
}

std::string temporaryFile(const char* role) {
  std::string pattern = std::string("/tmp/camstream-client-") + role + "-XXXXXX";
  // mkstemp writes the chosen name over the X's in `pattern`, which is then the path to return.
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) return "/dev/null";
  ::close(fd);
  return pattern;
}

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void becomeProgram(char** argv, char** envp, const ClientOptions& options, int out, int err) {
  int devNull = ::open("/dev/null", O_RDONLY);
  ::dup2(devNull, STDIN_FILENO);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  // A group of its own, so that killing it also ends helpers it started.
  ::setpgid(0, 0);
  // A failed setup step ends the child with 126 and a failed exec with 127; the parent sees both
  // as ordinary exit statuses.
  if (!options.directory.empty() && ::chdir(options.directory.c_str()) != 0) ::_exit(126);
  if (options.user) {
    uid_t user = *options.user;
    // Groups go first and the user last: after giving up root, the process could no longer change
    // its groups.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
        ::setresuid(user, user, user) != 0)
      ::_exit(126);
  }
  ::execvpe(argv[0], argv, envp);
  ::_exit(127);
}

}  // namespace

ClientProcess::ClientProcess(std::vector<std::string> argv, ClientOptions options)
    : argv_(std::move(argv)), outputPath_(temporaryFile("out")), errorPath_(temporaryFile("err")) {
  if (options.user) {
    // The program must be able to write its output files.
    [[maybe_unused]] int ignored = ::chown(outputPath_.c_str(), *options.user, *options.user);
    ignored = ::chown(errorPath_.c_str(), *options.user, *options.user);
  }
  // Close-on-exec applies to these descriptors only; the copies dup2 makes in the child stay open
  // in the program.
  int out = ::open(outputPath_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  int err = ::open(errorPath_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  std::vector<std::string> env = environmentWith(options.env);
  // Built before the fork, because the child must not allocate. The pointers refer into `env` and
  // `argv_`, which must stay unchanged until the exec.
  std::vector<char*> envp, args;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  for (std::string& arg : argv_) args.push_back(arg.data());
  args.push_back(nullptr);
  if (out >= 0 && err >= 0) {
    pid_ = ::fork();
    if (pid_ == 0) becomeProgram(args.data(), envp.data(), options, out, err);
  }
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
}

ClientProcess::~ClientProcess() {
  kill();
  ::unlink(outputPath_.c_str());
  ::unlink(errorPath_.c_str());
}

void ClientProcess::kill() {
  // Nothing to do if the fork failed or the child was already reaped, when its PID may belong to
  // another process.
  if (pid_ <= 0 || status_) return;
  ::kill(-pid_, SIGKILL);  // the group it leads, named by its PID
  ::kill(pid_, SIGKILL);
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  status_ = -1;
}

std::optional<int> ClientProcess::waitForExit(std::chrono::milliseconds limit) {
  // The condition never holds, so only the program's end or the deadline stops the wait; on a
  // timeout status_ is still empty.
  waitUntil([] { return false; }, limit);
  return status_;
}

bool ClientProcess::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0 && !status_) {
    if (done()) return true;
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      // An exit with 3 gives 3; death by SIGKILL gives -1.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      ::kill(-pid_, SIGKILL);  // helpers it left behind
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  // Checked once more after the end, so that output written just before the exit still counts.
  return done();
}

std::string ClientProcess::output() const { return readWholeFile(outputPath_); }
std::string ClientProcess::errors() const { return readWholeFile(errorPath_); }

std::string ClientProcess::describe() const {
  std::string text = "command:";
  for (const std::string& arg : argv_) text += " " + arg;
  std::string errorText = errors();
  // Keeps the tail: of 5000 bytes, the first 1000 give way to "...".
  if (errorText.size() > 4000) errorText = "..." + errorText.substr(errorText.size() - 4000);
  return text + "\nstandard error:\n" + errorText;
}

Finished runToEnd(std::vector<std::string> argv, std::chrono::milliseconds limit, ClientOptions options) {
  ClientProcess program(std::move(argv), std::move(options));
  Finished result;
  // On a timeout the program still runs while its output is read; the destructor kills it on
  // return.
  result.status = program.waitForExit(limit);
  if (result.status == -1) result.status.reset();  // killed, or ended by a signal
  result.output = program.output();
  result.errors = program.errors();
  return result;
}

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream directories(path != nullptr ? path : "");
  std::string directory;
  while (std::getline(directories, directory, ':'))
    if (!directory.empty() && ::access((directory + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

ScratchDirectory::ScratchDirectory() {
  char pattern[] = "/tmp/camstream-scratch-XXXXXX";
  // On failure path_ stays empty, which callers can test and which makes the destructor do
  // nothing.
  if (::mkdtemp(pattern) != nullptr) path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  if (path_.empty()) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("rm", "rm", "-rf", "--", path_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int raw = 0;
  if (pid > 0)
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> filesIn(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  ::closedir(dir);
  // readdir gives no fixed order; sorted, zero-padded frame numbers come out oldest first.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace camstream::testing

// Starts, watches and kills the programs that tests and benchmarks run; see test_process.hpp.
#include "test_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

extern char** environ;

namespace camstream::testing {
namespace {

// Every program started and not yet reaped, and whether it leads a group of its own. A PID
// leaves the set under the lock in the same step that reaps it, so killEveryRunningProcess can
// never hit a PID the kernel has already given to someone else.
std::mutex runningMutex;
std::map<pid_t, bool> runningPrograms;

bool leftOut(const std::string& name, const std::vector<std::string>& withoutInherited) {
  return std::any_of(withoutInherited.begin(), withoutInherited.end(), [&](const std::string& pattern) {
    if (!pattern.empty() && pattern.back() == '*')
      return name.starts_with(pattern.substr(0, pattern.size() - 1));
    return name == pattern;
  });
}

std::vector<std::string> environmentFor(const ProcessOptions& options) {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    auto eq = text.find('=');
    if (eq == std::string::npos) continue;
    std::string name = text.substr(0, eq);
    if (!leftOut(name, options.withoutInherited)) env[name] = text.substr(eq + 1);
  }
  for (const auto& [key, value] : options.env) env[key] = value;
  std::vector<std::string> flat;
  for (const auto& [key, value] : env) flat.push_back(key + "=" + value);
  return flat;
}

std::string temporaryFile(const char* role) {
  std::string pattern = std::string("/tmp/camstream-client-") + role + "-XXXXXX";
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) return "";  // the start then fails: no output must land anywhere shared
  ::close(fd);
  return pattern;
}

int openForWriting(const std::string& path) {
  if (path.empty()) return -1;
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

// Everything the child needs, made before the fork: after it, only async-signal-safe calls.
struct Launch {
  char** argv;
  char** envp;
  const ProcessOptions& options;
  int input, output, errors;  // errors: kClosedDescriptor leaves descriptor 2 closed
  int report;  // close-on-exec pipe: receives errno when the start fails, nothing when exec works
  pid_t parent;
};

[[noreturn]] void failInChild(int report, int exitCode) {
  int error = errno;
  [[maybe_unused]] ssize_t ignored = ::write(report, &error, sizeof error);
  ::_exit(exitCode);
}

[[noreturn]] void becomeProgram(const Launch& launch) {
  const ProcessOptions& options = launch.options;
  if (options.dieWithParent) {
    // Dies with the harness, whatever ends it (a test timeout's SIGKILL included); the check
    // after it covers a parent that ended before the request took effect.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != launch.parent) ::_exit(127);
  }
  ::dup2(launch.input, STDIN_FILENO);
  ::dup2(launch.output, STDOUT_FILENO);
  if (launch.errors == kClosedDescriptor) ::close(STDERR_FILENO);
  else ::dup2(launch.errors, STDERR_FILENO);
  // A group of its own, so that killing it also ends helpers it started.
  if (options.ownProcessGroup) ::setpgid(0, 0);
  if (!options.directory.empty() && ::chdir(options.directory.c_str()) != 0) failInChild(launch.report, 126);
  if (options.user) {
    uid_t user = *options.user;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
        ::setresuid(user, user, user) != 0)
      failInChild(launch.report, 126);
  }
  ::execvpe(launch.argv[0], launch.argv, launch.envp);
  failInChild(launch.report, 127);
}

void reapBlocking(pid_t pid, int& raw) {
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
}

// Reaps `pid` if it has ended (`block`: waits for that) and takes it out of the running set in
// the same step. The wait without reaping comes first, outside the lock, so a slow end never
// holds up killEveryRunningProcess.
bool reapAndForget(pid_t pid, bool block, int& raw) {
  siginfo_t info{};
  int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) < 0)
    if (errno != EINTR) return false;
  if (info.si_pid != pid) return false;  // still running
  std::lock_guard lock(runningMutex);
  reapBlocking(pid, raw);
  runningPrograms.erase(pid);
  return true;
}

}  // namespace

TestProcess::TestProcess(std::vector<std::string> argv, ProcessOptions options)
    : argv_(std::move(argv)), options_(std::move(options)) {
  if (options_.outputPath.empty()) temporaries_.push_back(options_.outputPath = temporaryFile("out"));
  const bool errorsToFile = !options_.errorsToOutput && !options_.errorDescriptor;
  if (!errorsToFile) options_.errorPath.clear();
  if (options_.errorPath.empty() && errorsToFile)
    temporaries_.push_back(options_.errorPath = temporaryFile("err"));
  int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int output = openForWriting(options_.outputPath);
  int errors = options_.errorDescriptor  ? *options_.errorDescriptor
               : options_.errorsToOutput ? output
                                         : openForWriting(options_.errorPath);
  if (options_.user) {
    // The program must be able to write its output files.
    [[maybe_unused]] int ignored = ::fchown(output, *options_.user, *options_.user);
    if (errorsToFile) ignored = ::fchown(errors, *options_.user, *options_.user);
  }
  std::vector<std::string> env = environmentFor(options_);
  std::vector<char*> envp, args;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  for (std::string& arg : argv_) args.push_back(arg.data());
  args.push_back(nullptr);
  int report[2] = {-1, -1};
  if (argv_.empty() || input < 0 || output < 0 || (errorsToFile && errors < 0) ||
      ::pipe2(report, O_CLOEXEC) != 0) {
    startError_ = argv_.empty() ? EINVAL : errno;
  } else {
    Launch launch{args.data(), envp.data(), options_, input, output, errors, report[1], ::getpid()};
    pid_t pid = ::fork();
    if (pid == 0) becomeProgram(launch);
    if (pid < 0) startError_ = errno;
    ::close(report[1]);
    int childError = 0;
    ssize_t got;
    while ((got = ::read(report[0], &childError, sizeof childError)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (pid > 0 && got == sizeof childError) {
      int raw = 0;
      reapBlocking(pid, raw);
      startError_ = childError;
    } else if (pid > 0) {
      pid_ = pid;
      // Through syscall(): glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.
      // -1 on kernels before 5.3: the waits then poll by sleeping.
      pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      std::lock_guard lock(runningMutex);
      runningPrograms[pid] = options_.ownProcessGroup;
    }
  }
  for (int fd : {input, output, errorsToFile ? errors : -1})
    if (fd >= 0) ::close(fd);
}

TestProcess::~TestProcess() {
  kill();
  if (pidfd_ >= 0) ::close(pidfd_);
  // Files the caller named are theirs to keep; the temporary ones go.
  for (const std::string& path : temporaries_)
    if (!path.empty()) ::unlink(path.c_str());
}

void TestProcess::kill() {
  if (pid_ <= 0 || status_) return;
  if (options_.ownProcessGroup) ::kill(-pid_, SIGKILL);  // the group it leads, named by its PID
  ::kill(pid_, SIGKILL);
  int raw = 0;
  reapAndForget(pid_, true, raw);
  rawStatus_ = raw;
  status_ = -1;
}

bool TestProcess::reapIfEnded() {
  int raw = 0;
  if (!reapAndForget(pid_, false, raw)) return false;
  rawStatus_ = raw;
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  if (options_.ownProcessGroup) ::kill(-pid_, SIGKILL);  // helpers it left behind
  return true;
}

bool TestProcess::running() { return started() && !status_ && !reapIfEnded(); }

std::optional<int> TestProcess::waitForExit(std::chrono::milliseconds limit) {
  waitUntil([] { return false; }, limit);
  return status_;
}

bool TestProcess::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0 && !status_) {
    if (done()) return true;
    if (reapIfEnded()) break;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    // Wakes when the program ends, or after a while to look at `done` again.
    pollfd ended{pidfd_, POLLIN, 0};
    ::poll(&ended, 1, static_cast<int>(std::min(left, 20ms).count()));
  }
  return done();
}

std::string TestProcess::output() const { return readWholeFile(options_.outputPath); }
std::string TestProcess::errors() const {
  return options_.errorPath.empty() ? std::string() : readWholeFile(options_.errorPath);
}

std::string TestProcess::describe() const {
  std::string text = "command:";
  for (const std::string& arg : argv_) text += " " + arg;
  if (startError_ != 0) text += "\ncould not start: " + std::string(std::strerror(startError_));
  std::string errorText = options_.errorsToOutput ? output() : errors();
  if (errorText.size() > 4000) errorText = "..." + errorText.substr(errorText.size() - 4000);
  return text + "\nstandard error:\n" + errorText;
}

void killEveryRunningProcess() {
  std::lock_guard lock(runningMutex);
  for (const auto& [pid, leadsGroup] : runningPrograms) {
    if (leadsGroup) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

Finished runToEnd(std::vector<std::string> argv, std::chrono::milliseconds limit, ProcessOptions options) {
  TestProcess program(std::move(argv), std::move(options));
  Finished result;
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

ScratchDirectory::ScratchDirectory(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  if (!path_.empty()) runToEnd({"rm", "-rf", "--", path_}, 60s);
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
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace camstream::testing

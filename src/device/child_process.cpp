// Child-process launcher: posix_spawnp without a shell, output captured
// through one pipe, the child's ending turned into an error value.
#include "device/child_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>

#include "base/file_descriptor.hpp"

extern char** environ;

namespace camstream {
namespace {

// posix_spawn's two setup objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};

  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
};

// Wires the child's standard streams and strips everything else it would
// inherit. The pipe is close-on-exec, but a descriptor that some other part
// of the process opened without O_CLOEXEC (or opened in another thread
// between its open and fcntl) would leak into the child and keep, say, the
// camera or the listening socket alive there; closefrom(3) rules that out.
// The dup2 actions come first so that they still work when the pipe itself
// landed on 0, 1 or 2 because the service was started with those closed.
int prepareSpawn(SpawnSetup& setup, int outputFd, ChildStderr stderrRoute) {
  int failed = posix_spawn_file_actions_adddup2(&setup.actions, outputFd, STDOUT_FILENO);
  if (failed == 0 && stderrRoute == ChildStderr::WithStdout) {
    failed = posix_spawn_file_actions_adddup2(&setup.actions, outputFd, STDERR_FILENO);
  } else if (failed == 0) {
    failed = posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (failed == 0) {
    failed = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (failed == 0) failed = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

  // The child starts with default signal handling and nothing blocked: a
  // service that ignores SIGPIPE must not hand that on to a tool writing
  // into a pipe.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  if (failed == 0) failed = posix_spawnattr_setsigdefault(&setup.attributes, &all);
  if (failed == 0) failed = posix_spawnattr_setsigmask(&setup.attributes, &none);
  if (failed == 0) {
    failed = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  return failed;
}

Error startFailure(const std::string& program, int errnum) {
  if (errnum == ENOENT && program.find('/') == std::string::npos) {
    return Error::withErrno("exec: \"" + program + "\": executable file not found in $PATH", ENOENT);
  }
  return Error::fromErrno(errnum).wrap("fork/exec " + program + ": %w");
}

Result<pid_t> spawnChild(const std::string& program, const std::vector<std::string>& args, int outputFd,
                         ChildStderr stderrRoute) {
  SpawnSetup setup;
  if (int failed = prepareSpawn(setup, outputFd, stderrRoute); failed != 0) {
    return startFailure(program, failed);
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int failed = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (failed != 0) return startFailure(program, failed);
  return pid;
}

// Reads until end of file, that is until the child and anything it started
// have closed their end. The string grows geometrically, so this is linear.
Status readAll(int fd, std::string& into) {
  char chunk[65536];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got == 0) return Status::success();
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno).wrap("reading child output: %w");
    }
    into.append(chunk, static_cast<std::size_t>(got));
  }
}

Result<int> waitForChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::fromErrno(errno).wrap("wait: %w");
  }
  return status;
}

// "exit status N" or "signal: NAME" for a child that did not end well.
Status endingOf(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Status::success();
    return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Error("signal: " + signalName(WTERMSIG(status)));
  return Error("unexpected wait status " + std::to_string(status));
}

}  // namespace

ChildRun runChild(const std::string& program, const std::vector<std::string>& args, ChildStderr stderrRoute) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) < 0) return {"", Error::fromErrno(errno).wrap("pipe: %w")};
  FileDescriptor readEnd(ends[0]);
  FileDescriptor writeEnd(ends[1]);

  Result<pid_t> pid = spawnChild(program, args, writeEnd.get(), stderrRoute);
  if (!pid.ok()) return {"", pid.error()};
  (void)writeEnd.close();  // else the read below never sees end of file

  ChildRun run;
  Status read = readAll(readEnd.get(), run.output);
  (void)readEnd.close();  // a child still writing gets EPIPE instead of blocking forever
  Result<int> status = waitForChild(pid.value());
  // How the child ended matters more than a failed read of what it said.
  if (!status.ok())
    run.ending = status.error();
  else if (Status ending = endingOf(status.value()); !ending.ok())
    run.ending = ending;
  else
    run.ending = read;
  return run;
}

Result<std::string> runAndCapture(const std::string& program, const std::vector<std::string>& args,
                                  ChildStderr stderrRoute) {
  ChildRun run = runChild(program, args, stderrRoute);
  if (!run.ending.ok()) return run.ending.error();
  return std::move(run.output);
}

std::string signalName(int signo) {
  // glibc's strsignal wording, in lower case but for the acronyms.
  struct Named {
    int signo;
    const char* name;
  };
  static constexpr Named kNames[] = {
      {SIGHUP, "hangup"},
      {SIGINT, "interrupt"},
      {SIGQUIT, "quit"},
      {SIGILL, "illegal instruction"},
      {SIGTRAP, "trace/breakpoint trap"},
      {SIGABRT, "aborted"},
      {SIGBUS, "bus error"},
      {SIGFPE, "floating point exception"},
      {SIGKILL, "killed"},
      {SIGUSR1, "user defined signal 1"},
      {SIGSEGV, "segmentation fault"},
      {SIGUSR2, "user defined signal 2"},
      {SIGPIPE, "broken pipe"},
      {SIGALRM, "alarm clock"},
      {SIGTERM, "terminated"},
      {SIGSTKFLT, "stack fault"},
      {SIGCHLD, "child exited"},
      {SIGCONT, "continued"},
      {SIGSTOP, "stopped (signal)"},
      {SIGTSTP, "stopped"},
      {SIGTTIN, "stopped (tty input)"},
      {SIGTTOU, "stopped (tty output)"},
      {SIGURG, "urgent I/O condition"},
      {SIGXCPU, "CPU time limit exceeded"},
      {SIGXFSZ, "file size limit exceeded"},
      {SIGVTALRM, "virtual timer expired"},
      {SIGPROF, "profiling timer expired"},
      {SIGWINCH, "window changed"},
      {SIGIO, "I/O possible"},
      {SIGPWR, "power failure"},
      {SIGSYS, "bad system call"},
  };
  for (const Named& entry : kNames) {
    if (entry.signo == signo) return entry.name;
  }
  return "signal " + std::to_string(signo);
}

}  // namespace camstream

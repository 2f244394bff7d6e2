// Runs a program under the emulated camera for a test: LD_PRELOAD set to
// the library, standard output and error captured together, every wait
// bounded and a program that overstays killed by its PID.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fakecam::testing {

struct ProgramRun {
  bool started = false;
  bool timedOut = false;
  int exitStatus = -1;  // the exit status, or -1 when it ended by a signal
  std::string output;   // standard output and standard error, interleaved
};

inline std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (text.rfind("LD_PRELOAD=", 0) != 0 && text.rfind("FAKECAM_", 0) != 0) env.emplace_back(text);
  }
  env.emplace_back(std::string("LD_PRELOAD=") + FAKECAM_LIBRARY);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Reads `fd` until end of file or `deadline`.
inline bool readAll(int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
  char chunk[65536];
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watch{fd, POLLIN, 0};
    int ready = poll(&watch, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    out.append(chunk, static_cast<size_t>(n));
  }
}

// Waits for `pid` until `deadline`; kills it by PID when it overstays.
inline void reap(pid_t pid, std::chrono::steady_clock::time_point deadline, ProgramRun& run) {
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      run.timedOut = true;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `argv` (argv[0] found on PATH) in `directory` with the emulator
// preloaded and `extraEnv` ("NAME=value") added to a clean FAKECAM_ set.
inline ProgramRun runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                             std::chrono::seconds timeout, const std::string& directory = ".") {
  ProgramRun run;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  std::vector<std::string> env = environmentWith(extraEnv);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  if (error != 0) {
    close(ends[0]);
    return run;
  }
  run.started = true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  readAll(ends[0], run.output, deadline);
  close(ends[0]);
  reap(pid, deadline, run);
  return run;
}

}  // namespace fakecam::testing

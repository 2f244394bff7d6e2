// Child processes for the benchmarks and what /proc tells about them.
#include "process_probe.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace camstream::bench {

void killRunningChildren() { testing::killEveryRunningProcess(); }

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env, const std::string& logPath)
    : process_(argv, {.env = env,
                      .withoutInherited = {},
                      .outputPath = logPath,
                      .errorsToOutput = true,
                      .ownProcessGroup = false,
                      .dieWithParent = true}) {}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  process_.waitForExit(limit);
  std::optional<int> raw = process_.waitStatus();
  if (!raw) return std::nullopt;
  // An exit code passes through, so exit(3) gives 3. An end by SIGKILL, signal 9, gives 128 + 9 =
  // 137, as a shell reports it.
  return WIFEXITED(*raw) ? WEXITSTATUS(*raw) : 128 + WTERMSIG(*raw);
}

namespace {

// A file that can't be opened yields an empty string rather than an error. The callers below rely
// on this, since a process or thread can end between being found and being read.
std::string readSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Sums over the entries of the task directory, one per live thread. A thread that has ended takes
// its time with it, so a later total can be lower than an earlier one.
CpuTime readCpuTime(pid_t pid) {
  CpuTime total;
  const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(taskDir.c_str());
  if (dir == nullptr) return total;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string base = taskDir + "/" + entry->d_name;
    // schedstat's first field: time spent on the CPU in ns, user and kernel alike, at scheduler
    // precision rather than the clock ticks of /proc/PID/stat.
    std::uint64_t ns = 0;
    // Empty text leaves ns at 0, so a thread that has just ended adds no time, though it still
    // counts in threads.
    std::istringstream(readSmallFile(base + "/schedstat")) >> ns;
    std::string comm = readSmallFile(base + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    // Threads that share a name add up under one key.
    total.byName[comm] += ns;
    if (comm.starts_with("fakecam"))
      total.emulatorNs += ns;
    else
      total.programNs += ns;
    ++total.threads;
  }
  ::closedir(dir);
  return total;
}

namespace {

// A "Name:   N kB" line of /proc/PID/status, in bytes; 0 when there is none.
std::uint64_t statusBytes(pid_t pid, const std::string& name) {
  std::istringstream status(readSmallFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    // The colon makes the whole field name match. stoull skips the padding and stops before the
    // unit, so "VmRSS:   2048 kB" gives 2048 * 1024 = 2097152.
    if (line.starts_with(name + ":")) return std::stoull(line.substr(name.size() + 1)) * 1024;
  }
  return 0;
}

}  // namespace

std::uint64_t readRss(pid_t pid) { return statusBytes(pid, "VmRSS"); }

std::uint64_t readAnonymousRss(pid_t pid) { return statusBytes(pid, "RssAnon"); }

std::size_t countOpenDescriptors(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return 0;
  std::size_t count = 0;
  while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count;
}

bool waitForPort(ChildProcess& child, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Checking the child as well ends the wait early when it exits before it listens.
  while (std::chrono::steady_clock::now() < deadline && child.running()) {
    // Each attempt takes a new socket, because POSIX leaves a socket's state unspecified after a
    // failed connect.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(9090);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace camstream::bench

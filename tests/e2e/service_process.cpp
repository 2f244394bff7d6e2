// Starts, watches and kills the service under test; see service_process.hpp.
#include "service_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace camstream::e2e {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "e2e: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

void writeProcFile(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out.flush()) die(path);
}

void bringLoopbackUp() {
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) die("socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(sock, SIOCGIFFLAGS, &request) < 0) die("SIOCGIFFLAGS lo");
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(sock, SIOCSIFFLAGS, &request) < 0) die("SIOCSIFFLAGS lo");
  ::close(sock);
}

bool canConnect(std::uint16_t port) {
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(sock);
  return connected;
}

std::vector<std::string> environmentFor(const ServiceProcess::Options& options) {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    auto eq = text.find('=');
    if (eq == std::string::npos) continue;
    std::string key = text.substr(0, eq);
    // The test's own emulator settings must not leak into the service.
    if (key.rfind("FAKECAM_", 0) == 0 || key == "LD_PRELOAD") continue;
    env[key] = text.substr(eq + 1);
  }
  if (options.preloadCamera) env["LD_PRELOAD"] = fakecamLibrary();
  for (const auto& [key, value] : options.env) env[key] = value;
  std::vector<std::string> flat;
  for (const auto& [key, value] : env) flat.push_back(key + "=" + value);
  return flat;
}

}  // namespace

void enterPrivateNetwork() {
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  int flags = CLONE_NEWNET | (uid == 0 ? 0 : CLONE_NEWUSER);
  if (::unshare(flags) != 0) die("unshare (a private network namespace)");
  if (uid != 0) {
    writeProcFile("/proc/self/setgroups", "deny");
    writeProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    writeProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
  }
  bringLoopbackUp();
}

std::string fakecamLibrary() { return FAKECAM_LIBRARY; }
std::string serviceBinary() { return CAMSTREAM_BINARY; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<fakecam::RecordLine> readRecord(const std::string& path) {
  std::string text = readFile(path);
  text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  return fakecam::parseRecord(text).value_or(std::vector<fakecam::RecordLine>{});
}

ServiceProcess::ServiceProcess(Options options) {
  char pattern[] = "/tmp/camstream-e2e-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) die("mkdtemp");
  directory_ = pattern;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::string out = directory_ + "/stdout", err = directory_ + "/stderr";
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

  std::vector<std::string> env = environmentFor(options);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string binary = serviceBinary();
  char* argv[] = {binary.data(), nullptr};

  int failed = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    errno = failed;
    die("posix_spawn camstream");
  }
}

ServiceProcess::~ServiceProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  std::string cleanup = "rm -rf '" + directory_ + "'";
  if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "e2e: could not remove %s\n", directory_.c_str());
}

std::optional<ExitStatus> ServiceProcess::waitForExit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int raw = 0;
    pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(raw) ? ExitStatus{true, WEXITSTATUS(raw)} : ExitStatus{false, WTERMSIG(raw)};
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

bool ServiceProcess::waitForPort(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (canConnect(9090)) return true;
    if (waitForExit(0ms)) return false;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool ServiceProcess::waitForStderr(const std::string& text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (stderrText().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::string ServiceProcess::stdoutText() const { return readFile(directory_ + "/stdout"); }
std::string ServiceProcess::stderrText() const { return readFile(directory_ + "/stderr"); }

}  // namespace camstream::e2e

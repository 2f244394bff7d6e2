// Starts, watches and kills the service under test; see service_process.hpp.
#include "service_process.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "test_process.hpp"

namespace camstream::e2e {
namespace {

// Runs the service binary as a child process with a scratch directory of its own, and lets a test
// watch it through its exit status, its output and its TCP port. The constructor assembles
// environment, descriptors and arguments and launches at once; the waiting methods then poll the
// state held in Running. enterPrivateNetwork has to come before any launch, since a child inherits
// the network namespace its parent has at that moment. Setup failures go through die, which prints
// errno and therefore must directly follow the call that failed.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "e2e: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

void writeProcFile(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  // The stream buffers the text, so a refusal by the kernel shows only at the flush; a failed open
  // is caught here too.
  if (!out.flush()) die(path);
}

void bringLoopbackUp() {
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) die("socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(sock, SIOCGIFFLAGS, &request) < 0) die("SIOCGIFFLAGS lo");
  // Sets the one flag on top of those just read, so the interface's other flags survive.
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(sock, SIOCSIFFLAGS, &request) < 0) die("SIOCSIFFLAGS lo");
  ::close(sock);
}

}  // namespace

void enterPrivateNetwork() {
  // Both ids are read before unshare: in a new user namespace with no mapping yet, they would read
  // as the overflow id.
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  // Creating a network namespace takes a privilege that an ordinary user gets only inside a new
  // user namespace.
  int flags = CLONE_NEWNET | (uid == 0 ? 0 : CLONE_NEWUSER);
  if (::unshare(flags) != 0) die("unshare (a private network namespace)");
  if (uid != 0) {
    // Must precede gid_map: the kernel refuses an unprivileged write there until setgroups is
    // denied.
    writeProcFile("/proc/self/setgroups", "deny");
    // Maps a single id to itself: uid 1000 writes "1000 1000 1".
    writeProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    writeProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
  }
  bringLoopbackUp();
}

bool canConnect(const std::string& address, std::uint16_t port) {
  sockaddr_storage storage{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
  socklen_t size = 0;
  if (::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    size = sizeof v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    size = sizeof v6;
  } else {
    return false;
  }
  int sock = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  bool connected = ::connect(sock, reinterpret_cast<sockaddr*>(&storage), size) == 0;
  ::close(sock);
  return connected;
}

std::string fakecamLibrary() { return FAKECAM_LIBRARY; }
std::string serviceBinary() { return CAMSTREAM_BINARY; }

std::string readFile(const std::string& path) { return testing::readWholeFile(path); }

std::vector<fakecam::RecordLine> readRecord(const std::string& path) {
  std::string text = readFile(path);
  // Cuts after the last newline: "a\nb" becomes "a\n", and text without a newline becomes empty.
  text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  // A record that does not parse gives an empty list, the same as an empty record.
  return fakecam::parseRecord(text).value_or(std::vector<fakecam::RecordLine>{});
}

struct ServiceProcess::Running {
  testing::ScratchDirectory directory{"camstream-e2e"};
  std::optional<testing::TestProcess> process;  // after the directory: ends before it is removed
};

ServiceProcess::ServiceProcess(Options options) : running_(std::make_unique<Running>()) {
  const std::string& directory = running_->directory.path();
  if (directory.empty()) die("mkdtemp");
  testing::ProcessOptions launch;
  // The test's own emulator settings must not leak into the service.
  launch.withoutInherited = {"LD_PRELOAD", "FAKECAM_*"};
  if (options.preloadCamera) launch.env["LD_PRELOAD"] = fakecamLibrary();
  // Applied last, so an LD_PRELOAD in options.env replaces the emulated camera's.
  for (const auto& [key, value] : options.env) launch.env[key] = value;
  launch.outputPath = directory + "/stdout";
  launch.errorPath = directory + "/stderr";
  launch.errorDescriptor = options.errorDescriptor;
  // Signals reach it the way they reach any service: by its PID, not through a group.
  launch.ownProcessGroup = false;
  std::vector<std::string> argv{serviceBinary()};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  testing::TestProcess& service = running_->process.emplace(std::move(argv), std::move(launch));
  if (!service.started()) {
    std::fprintf(stderr, "e2e: %s\n", service.describe().c_str());
    std::abort();
  }
}

// Defined here because unique_ptr needs the complete Running to delete it.
ServiceProcess::~ServiceProcess() = default;

pid_t ServiceProcess::pid() const { return running_->process->pid(); }
const std::string& ServiceProcess::directory() const { return running_->directory.path(); }

std::optional<ExitStatus> ServiceProcess::waitForExit(std::chrono::milliseconds limit) {
  running_->process->waitForExit(limit);
  // The status, not the wait's own result, decides whether the service has ended.
  std::optional<int> raw = running_->process->waitStatus();
  if (!raw) return std::nullopt;
  // An exit with code 1 gives {true, 1}, a death by SIGKILL {false, 9}.
  return WIFEXITED(*raw) ? ExitStatus{true, WEXITSTATUS(*raw)} : ExitStatus{false, WTERMSIG(*raw)};
}

bool ServiceProcess::waitForPort(std::chrono::milliseconds limit) {
  return waitForPort("127.0.0.1", 9090, limit);
}

bool ServiceProcess::waitForPort(const std::string& address, std::uint16_t port,
                                 std::chrono::milliseconds limit) {
  // The probe that succeeds is a real connection, so it counts among those the service accepted.
  return running_->process->waitUntil([&] { return canConnect(address, port); }, limit);
}

bool ServiceProcess::waitForStderr(const std::string& text, std::chrono::milliseconds limit) {
  // Searches everything written since the start, so text logged before this call matches too.
  return running_->process->waitUntil([&] { return stderrText().find(text) != std::string::npos; }, limit);
}

std::string ServiceProcess::stdoutText() const { return running_->process->output(); }
std::string ServiceProcess::stderrText() const { return running_->process->errors(); }

}  // namespace camstream::e2e

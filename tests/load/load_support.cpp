// Helpers of the load and fault suite; see load_support.hpp.
#include "load_support.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

namespace camstream::load {

namespace {

// Gives -1 when the directory cannot be opened, which usageOf takes to mean that the process
// cannot be read. Names beginning with a dot are left out, so "." and ".." do not count as
// descriptors.
int countEntries(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
  ::closedir(dir);
  return count;
}

// "Threads:" and "VmRSS:" of /proc/PID/status.
bool readStatus(pid_t pid, ProcessUsage& usage) {
  // For a process that does not exist the stream fails to open, the loop is not entered and the
  // result is false.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  bool found = false;
  // Takes the first word of a line as the key and drops the rest, so a value of several words is
  // not mistaken for a key.
  while (status >> key) {
    if (key == "Threads:") status >> usage.threads, found = true;
    if (key == "VmRSS:") status >> usage.rssKiB;
    status.ignore(1 << 16, '\n');
  }
  // Success hangs on the thread count alone; without a VmRSS line rssKiB keeps its 0.
  return found;
}

// utime and stime of /proc/PID/stat, the 14th and 15th fields (after the parenthesised name).
double cpuSecondsOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name may itself hold blanks and parentheses, so the search for its end runs from the back.
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  // The text after ") " begins with field 3, so eleven words are skipped and the next two read are
  // fields 14 and 15. With 100 ticks per second, 180 and 70 ticks give 2.5 s.
  for (int field = 3; field < 14; ++field) fields >> skip;
  unsigned long long user = 0, system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

std::optional<ProcessUsage> usageOf(pid_t pid) {
  ProcessUsage usage;
  usage.descriptors = countEntries("/proc/" + std::to_string(pid) + "/fd");
  // Both counts are required, whereas the CPU time is best effort: it reads 0 if the stat text is
  // gone by then.
  if (usage.descriptors < 0 || !readStatus(pid, usage)) return std::nullopt;
  usage.cpuSeconds = cpuSecondsOf(pid);
  return usage;
}

ProcessUsage settledUsage(pid_t pid) {
  ProcessUsage last = usageOf(pid).value_or(ProcessUsage{});
  // Settled means five readings in a row, 20 ms apart, equal to the one before; a change sets the
  // count back to 0. After 200 polls, about 4 s, the last reading is returned even if still
  // changing.
  for (int steady = 0, polls = 0; steady < 5 && polls < 200; ++polls) {
    std::this_thread::sleep_for(20ms);
    ProcessUsage now = usageOf(pid).value_or(ProcessUsage{});
    // Memory and CPU time are left out of the comparison, as they may move while the process holds
    // the same descriptors and threads.
    steady = now.descriptors == last.descriptors && now.threads == last.threads ? steady + 1 : 0;
    last = now;
  }
  return last;
}

ProcessUsage waitUntilBackTo(pid_t pid, const ProcessUsage& idle, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  ProcessUsage now;
  for (;;) {
    // The reading comes before the deadline check, so even a limit of 0 yields one. The caller
    // must compare the result with `idle` itself, since a timeout returns the same way as success.
    now = usageOf(pid).value_or(ProcessUsage{});
    bool back = now.descriptors <= idle.descriptors && now.threads <= idle.threads;
    if (back || std::chrono::steady_clock::now() >= deadline) return now;
    std::this_thread::sleep_for(50ms);
  }
}

std::uint64_t raiseOwnOpenFilesLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // A process may raise its soft limit up to the hard one without privileges.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

RawConnection::RawConnection() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(9090);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure fd_ goes back to -1, which makes connected() false and keeps the destructor from
  // closing the number again.
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Set only after the connect, which can then simply block instead of returning EINPROGRESS. The
  // other status flags are kept.
  if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Never negative, because poll takes a negative timeout as waiting without end.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}
}  // namespace

bool RawConnection::sendAll(const std::string& bytes, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    pollfd waiting{fd_, POLLOUT, 0};
    if (::poll(&waiting, 1, millisecondsUntil(deadline)) <= 0) return false;
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // would end the test process. The call may take only part of the bytes, hence the offset.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

RawConnection::Answer RawConnection::read(std::chrono::milliseconds limit, std::size_t atMost,
                                          const std::function<bool(const std::string&)>& complete) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  Answer answer;
  // `complete` is also asked before the first receive, with an empty string. `atMost` is checked
  // between receives, so with 100 a single chunk of 5000 bytes is still returned whole.
  while (answer.bytes.size() < atMost && !(complete && complete(answer.bytes))) {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, millisecondsUntil(deadline)) <= 0) return answer;
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // 0 is an orderly close and a negative value an error such as a reset; a timeout above leaves
    // `closed` false.
    if (n <= 0) {
      answer.closed = true;
      return answer;
    }
    answer.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return answer;
}

std::uint32_t crcOf(const std::string& body) {
  return fakecam::crc32({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
}

RecordedService::RecordedService(Env env) {
  char pattern[] = "/tmp/camstream-load-record-XXXXXX";
  int fd = ::mkstemp(pattern);
  if (fd >= 0) ::close(fd);
  // mkstemp has replaced the X's in place, so `pattern` now names the file it created.
  recordPath_ = pattern;
  env["FAKECAM_RECORD"] = recordPath_;
  // emplace keeps a FAKECAM_ONLY that the caller has set, while the record path above overrides
  // the caller's.
  env.emplace("FAKECAM_ONLY", "camstream");
  process_ = std::make_unique<ServiceProcess>(ServiceProcess::Options{.env = env});
}

RecordedService::~RecordedService() {
  // Destroyed by hand so that the process object is gone before its record file is removed; as a
  // member it would outlast this body.
  process_.reset();
  ::unlink(recordPath_.c_str());
}

bool RecordedService::isCapturedFrame(const Part& part) {
  // The record file is read again only for a sequence number not yet in record_. Since that
  // changes the map, callers on several threads need a lock around this method.
  auto found = record_.find(part.seq);
  if (found == record_.end()) {
    for (const fakecam::RecordLine& line : e2e::readRecord(recordPath_)) record_[line.seq] = line;
    found = record_.find(part.seq);
  }
  return found != record_.end() && found->second.flags == "ok" && found->second.bytes == part.body.size() &&
         found->second.crc32 == crcOf(part.body);
}

bool RecordedService::waitForCapturedFrames(std::size_t count, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Counts every line of the record, whatever its flags.
  while (e2e::readRecord(recordPath_).size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

void RecordedService::expectViewerGetsExactFrames(int count) {
  StreamViewer viewer;
  // A failed ASSERT leaves only this function; the calling test goes on unless it checks for
  // failures.
  ASSERT_TRUE(viewer.get());
  auto head = viewer.readHead();
  ASSERT_TRUE(head) << process_->stderrText();
  ASSERT_EQ(head->statusLine, "HTTP/1.1 200 OK");
  for (int i = 0; i < count; ++i) {
    auto part = viewer.nextPart(15s);
    ASSERT_TRUE(part) << "part " << i << "\n" << process_->stderrText();
    EXPECT_EQ(part->header.size(), i == 0 ? 92u : 94u) << "part " << i;
    EXPECT_TRUE(isCapturedFrame(*part)) << "part " << i << " seq " << part->seq;
  }
}

}  // namespace camstream::load

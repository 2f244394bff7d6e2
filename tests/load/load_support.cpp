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

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_process.hpp"

namespace camstream::load {

namespace {

// Each descriptor a process holds is one entry in its /proc fd directory, so this gives the
// descriptor count, with "." and ".." left out. -1 means the directory could not be opened, which
// usageOf() turns into no result.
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
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  bool found = false;
  while (status >> key) {
    if (key == "Threads:") status >> usage.threads, found = true;
    if (key == "VmRSS:") status >> usage.rssKiB;
    if (key == "RssAnon:") status >> usage.rssAnonKiB;
    // Drops the rest of the line, whether or not its key was wanted, so that the next word read is
    // again a key.
    status.ignore(1 << 16, '\n');
  }
  return found;
}

// utime and stime of /proc/PID/stat, the 14th and 15th fields (after the parenthesised name).
double cpuSecondsOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The last parenthesis, because the process name inside the pair may itself hold spaces and
  // parentheses.
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Two characters on, past ") ", the text starts at field 3, the state. The loop then skips
  // fields 3 to 13, eleven of them, and the next two reads are fields 14 and 15.
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int field = 3; field < 14; ++field) fields >> skip;
  unsigned long long user = 0, system = 0;
  fields >> user >> system;
  // The kernel counts both in clock ticks: at 100 ticks a second, 250 ticks are 2.5 s.
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

// No result when the process has gone or its /proc entries cannot be read, so a caller must allow
// for that before using the numbers.
std::optional<ProcessUsage> usageOf(pid_t pid) {
  ProcessUsage usage;
  usage.descriptors = countEntries("/proc/" + std::to_string(pid) + "/fd");
  if (usage.descriptors < 0 || !readStatus(pid, usage)) return std::nullopt;
  usage.cpuSeconds = cpuSecondsOf(pid);
  return usage;
}

// Settled means the same descriptor and thread counts in five polls running, so at least 100 ms;
// one change starts the count again. Memory is not compared. After 200 polls, about 4 s, the last
// reading is returned even if it is still moving.
ProcessUsage settledUsage(pid_t pid) {
  ProcessUsage last = usageOf(pid).value_or(ProcessUsage{});
  for (int steady = 0, polls = 0; steady < 5 && polls < 200; ++polls) {
    std::this_thread::sleep_for(20ms);
    ProcessUsage now = usageOf(pid).value_or(ProcessUsage{});
    steady = now.descriptors == last.descriptors && now.threads == last.threads ? steady + 1 : 0;
    last = now;
  }
  return last;
}

// Returns the last reading also when time runs out, so the caller has to compare it with idle
// itself. Falling below the idle counts is enough, they need not be equal.
ProcessUsage waitUntilBackTo(pid_t pid, const ProcessUsage& idle, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  ProcessUsage now;
  for (;;) {
    now = usageOf(pid).value_or(ProcessUsage{});
    bool back = now.descriptors <= idle.descriptors && now.threads <= idle.threads;
    if (back || std::chrono::steady_clock::now() >= deadline) return now;
    std::this_thread::sleep_for(50ms);
  }
}

// Raising the soft limit up to the hard one needs no privilege.
std::uint64_t raiseOwnOpenFilesLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

bool allowDescriptors(rlim_t wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < wanted) limit.rlim_max = wanted;  // as root; otherwise this fails
  limit.rlim_cur = limit.rlim_max;
  // With a hard limit of 4096 and 10200 wanted, an unprivileged process is refused the new hard
  // limit; the fallback still raises the soft one to 4096, and the answer is false.
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 || raiseOwnOpenFilesLimit() >= wanted;
}

RawConnection::RawConnection(int receiveBuffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Has to come before connect(), since the window scale is agreed in the handshake and depends on
  // this buffer.
  if (fd_ >= 0 && receiveBuffer > 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(9090);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Connecting was done blocking; from here on no send or receive may block, or the deadlines kept
  // with poll() would not hold.
  if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
// Never negative, because poll() takes a negative timeout as waiting forever.
int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}
}  // namespace

// The limit covers the whole transfer, not each piece. On false, part of the bytes may already
// have gone out.
bool RawConnection::sendAll(const std::string& bytes, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    pollfd waiting{fd_, POLLOUT, 0};
    if (::poll(&waiting, 1, millisecondsUntil(deadline)) <= 0) return false;
    // Without MSG_NOSIGNAL, a send to a connection the service has closed would raise SIGPIPE and
    // end the test process.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Ends when atMost is reached, when complete accepts the bytes so far, when time is up or when the
// connection ends; closed is set just for the last. atMost is checked between receives, so the
// answer can run over it by almost one buffer.
RawConnection::Answer RawConnection::read(std::chrono::milliseconds limit, std::size_t atMost,
                                          const std::function<bool(const std::string&)>& complete) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  Answer answer;
  while (answer.bytes.size() < atMost && !(complete && complete(answer.bytes))) {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, millisecondsUntil(deadline)) <= 0) return answer;
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // A reset counts as closed like an orderly end: a server that closes with input still unread
    // usually causes one.
    if (n <= 0) {
      answer.closed = true;
      return answer;
    }
    answer.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return answer;
}

// The end of the stream shows up only behind data still waiting, so that data is read and thrown
// away; a later read() will not see it. A connection that was never made counts as closed.
bool RawConnection::closedByPeer() {
  if (fd_ < 0) return true;
  for (;;) {
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

std::uint32_t crcOf(const std::string& body) {
  return fakecam::crc32({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
}

RecordedService::RecordedService(Env env, std::vector<std::string> args) {
  // An array and not a literal, as mkstemp() writes the chosen name over the X's.
  char pattern[] = "/tmp/camstream-load-record-XXXXXX";
  int fd = ::mkstemp(pattern);
  if (fd >= 0) ::close(fd);
  recordPath_ = pattern;
  env["FAKECAM_RECORD"] = recordPath_;
  // Unlike the record path, which is always set here, this keeps a value the caller has given.
  env.emplace("FAKECAM_ONLY", "camstream");
  process_ = std::make_unique<ServiceProcess>(ServiceProcess::Options{.env = env, .args = std::move(args)});
}

RecordedService::~RecordedService() {
  process_.reset();
  ::unlink(recordPath_.c_str());
}

bool RecordedService::isCapturedFrame(const Part& part) {
  return isCapturedFrame(part.seq, part.body.size(), crcOf(part.body));
}

// The record grows while the service runs, so it is read again whenever a sequence number is not
// yet in the cache. Size, checksum and the "ok" flag must all match.
bool RecordedService::isCapturedFrame(std::uint64_t seq, std::size_t bytes, std::uint32_t crc) {
  auto found = record_.find(seq);
  if (found == record_.end()) {
    for (const fakecam::RecordLine& line : e2e::readRecord(recordPath_)) record_[line.seq] = line;
    found = record_.find(seq);
  }
  return found != record_.end() && found->second.flags == "ok" && found->second.bytes == bytes &&
         found->second.crc32 == crc;
}

bool RecordedService::waitForCapturedFrames(std::size_t count, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (e2e::readRecord(recordPath_).size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A failed ASSERT leaves this function but not the calling test, which goes on after it.
void RecordedService::expectViewerGetsExactFrames(int count, std::uint16_t port) {
  StreamViewer viewer(port);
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

BackgroundViewer::BackgroundViewer(std::uint16_t port) : viewer_(port) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  // The viewer's own port is the peer port on the service's side, so it can be matched with
  // ServiceSocket::peerPort.
  if (viewer_.connected() && ::getsockname(viewer_.fd(), reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { run(); });
}

// The thread uses this object's members, so it must be joined before they go.
BackgroundViewer::~BackgroundViewer() { stop(); }

void BackgroundViewer::run() {
  std::string ended;
  if (!viewer_.get()) {
    ended = "could not send its request";
  } else if (auto head = viewer_.readHead(10s); !head || head->statusLine != "HTTP/1.1 200 OK") {
    ended = head ? "answered " + head->statusLine : "no answer within 10 s";
  } else {
    // Short waits, so that stop() is noticed soon; a part may take several of them.
    for (auto lastPart = std::chrono::steady_clock::now(); !stopping_;) {
      const auto asked = std::chrono::steady_clock::now();
      std::optional<Part> part = viewer_.nextPart(200ms);
      const auto now = std::chrono::steady_clock::now();
      if (!part) {
        // Before its time is up: the service closed the stream, or sent something not a part.
        if (now - asked < 150ms) {
          ended = "the stream ended or broke";
          break;
        }
        // A quiet spell is measured from the last part, over as many 200 ms waits as it takes.
        if (now - lastPart < 10s) continue;
        ended = "no part for 10 s";
        break;
      }
      lastPart = now;
      // Taken after the wait for a part, so that readers of parts_ are not held up by a slow
      // stream.
      std::lock_guard<std::mutex> locked(lock_);
      // Size and checksum stand in for the body, which keeps long runs from piling up whole frames
      // in memory.
      parts_.push_back(ReceivedPart{part->seq, part->monoNs, part->body.size(), crcOf(part->body), now});
    }
  }
  // The reason and done_ change under one lock. The reason stays empty when stop() ended the loop.
  std::lock_guard<std::mutex> locked(lock_);
  ended_ = std::move(ended);
  done_ = true;
}

bool BackgroundViewer::waitForParts(std::size_t count, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard<std::mutex> locked(lock_);
      // Checked before done_, so parts that came before the stream ended still count.
      if (parts_.size() >= count) return true;
      if (done_) return false;
    }
    // The lock is released by now; sleeping with it held would keep run() from adding parts.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::vector<ReceivedPart> BackgroundViewer::parts() const {
  std::lock_guard<std::mutex> locked(lock_);
  return parts_;
}

std::vector<ReceivedPart> BackgroundViewer::partsSince(std::chrono::steady_clock::time_point from) const {
  std::lock_guard<std::mutex> locked(lock_);
  std::vector<ReceivedPart> since;
  std::copy_if(parts_.begin(), parts_.end(), std::back_inserter(since),
               [from](const ReceivedPart& part) { return part.arrived >= from; });
  return since;
}

// Empty if the stream was still running when asked to stop, otherwise why it ended. May be called
// again, as the destructor does: the join is then skipped. It can wait as long as the viewer's
// current read takes.
std::string BackgroundViewer::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> locked(lock_);
  return ended_;
}

// Rate by the parts' own monoNs stamps, not by arrival. It counts intervals: 61 parts spanning 2 s
// give 60 / 2 = 30. Frames that were missed lower it.
double receivedFps(const std::vector<ReceivedPart>& parts) {
  if (parts.size() < 2 || parts.back().monoNs <= parts.front().monoNs) return 0;
  const double seconds = static_cast<double>(parts.back().monoNs - parts.front().monoNs) / 1e9;
  return static_cast<double>(parts.size() - 1) / seconds;
}

// Empty when each number is one above the last, or with fewer than two parts. A repeated or
// backward number is reported just like a skipped one.
std::string firstGap(const std::vector<ReceivedPart>& parts) {
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].seq != parts[i - 1].seq + 1)
      return "frame " + std::to_string(parts[i - 1].seq) + " is followed by " + std::to_string(parts[i].seq);
  }
  return {};
}

namespace {

// "127.0.0.1:9090", "[::ffff:127.0.0.1]:9090", "*:9090": the port after the last colon.
std::uint16_t portOf(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return 0;
  try {
    // A listening socket's peer port is "*", which stoul() rejects by throwing; it becomes 0.
    return static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1)));
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

// No result means ss failed, which is different from an empty list, where it ran and found no
// sockets.
std::optional<std::vector<ServiceSocket>> serviceSockets() {
  // -H: no header line; each socket is a line of its own, its skmem on the next one.
  testing::Finished ss = testing::runToEnd({"ss", "-tanmH", "( sport = :9090 )"}, 10s);
  if (ss.status != 0) return std::nullopt;
  std::vector<ServiceSocket> sockets;
  std::istringstream lines(ss.output);
  bool taken = false;  // whether the socket line before a skmem line was one of the service's
  for (std::string line; std::getline(lines, line);) {
    if (auto at = line.find("skmem:("); at != std::string::npos) {
      // The memory line belongs to the socket line before it. If that one was skipped,
      // sockets.back() would be some earlier socket, or none at all.
      if (!taken) continue;
      auto w = line.find(",w", at);
      // Steps over ",w" to the digits, and atol() stops at the next comma: ",w4096,o0" gives 4096.
      if (w != std::string::npos) sockets.back().wmemQueued = std::atol(line.c_str() + w + 2);
      continue;
    }
    std::istringstream fields(line);
    ServiceSocket socket;
    std::string local, peer;
    taken = false;
    if (!(fields >> socket.state >> socket.receiveQueue >> socket.sendQueue >> local >> peer)) continue;
    if (portOf(local) != 9090) continue;
    taken = true;
    socket.peerPort = portOf(peer);
    sockets.push_back(socket);
  }
  return sockets;
}

}  // namespace camstream::load

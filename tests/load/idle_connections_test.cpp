// Ten thousand connections that send nothing, held while a viewer streams: the service keeps
// only as many as its connection limit, the newest, and drops the oldest for each one beyond it;
// what a connection costs while it waits (no thread, a few KiB); that all of it comes back when
// they close; and that the viewer keeps the camera's full rate meanwhile, all of it under the
// task limit of one loop (the systemd unit's TasksMax leaves room for --loops beyond it). The
// checks that need them held end within the
// idle timeout, after which the service closes them itself.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "load_support.hpp"

namespace camstream::load {
namespace {

constexpr int kIdleConnections = 10000;
constexpr int kDefaultConnectionLimit = 4096;
constexpr auto kIdleTimeout = 10s;
constexpr long kRssPerConnectionKiB = 4;
constexpr int kTaskLimit = 16;  // one loop's share of TasksMax= of the unit
constexpr int kStreamedFrames = 60;
// What may stay 5 s after they have closed.
constexpr long kReleasedSlackKiB = 2 * 1024;
constexpr double kCameraFps = 30;

// A pids cgroup (v1 or v2) whose tasks.max is `limit`, holding whatever is started while a
// Joined object lives: the test process joins it just for the fork and leaves right after, so
// that only the service stays in it for its whole life, as under systemd.
class TaskLimit {
 public:
  explicit TaskLimit(int limit) {
    for (const char* root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
      const std::string group = std::string(root) + "/camstream-load-" + std::to_string(::getpid());
      if (::mkdir(group.c_str(), 0755) != 0) continue;
      if (write(group + "/pids.max", std::to_string(limit))) {
        root_ = root;
        group_ = group;
        return;
      }
      ::rmdir(group.c_str());
    }
  }
  ~TaskLimit() {
    if (!group_.empty()) ::rmdir(group_.c_str());  // succeeds once the service has ended
  }
  TaskLimit(const TaskLimit&) = delete;
  TaskLimit& operator=(const TaskLimit&) = delete;

  [[nodiscard]] bool available() const { return !group_.empty(); }
  [[nodiscard]] long current() const { return number(group_ + "/pids.current"); }
  // Forks and clones the limit refused.
  [[nodiscard]] long refused() const {
    std::ifstream events(group_ + "/pids.events");
    std::string key;
    long count = 0;
    while (events >> key >> count)
      if (key == "max") return count;
    return -1;
  }

  class Joined {
   public:
    explicit Joined(const TaskLimit& limit) : limit_(limit) {
      write(limit_.group_ + "/cgroup.procs", self());
    }
    ~Joined() { write(limit_.root_ + "/cgroup.procs", self()); }
    Joined(const Joined&) = delete;
    Joined& operator=(const Joined&) = delete;

   private:
    static std::string self() { return std::to_string(::getpid()); }
    const TaskLimit& limit_;
  };

 private:
  static bool write(const std::string& path, const std::string& value) {
    std::ofstream file(path);
    file << value << std::flush;
    return file.good();
  }
  static long number(const std::string& path) {
    std::ifstream file(path);
    long value = -1;
    file >> value;
    return value;
  }

  std::string root_;
  std::string group_;
};

void printUsage(const char* when, const ProcessUsage& usage) {
  std::printf("%s: descriptors=%d threads=%d rss=%ld KiB (anonymous %ld KiB)\n", when, usage.descriptors,
              usage.threads, usage.rssKiB, usage.rssAnonKiB);
}

// How many of `held` are open still, and whether those are exactly the newest ones.
struct HeldCount {
  int open = 0;
  bool newestOnly = true;
};
HeldCount countOpen(std::vector<std::unique_ptr<RawConnection>>& held) {
  HeldCount count;
  bool closedSeen = false;
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    if ((*it)->closedByPeer()) {
      closedSeen = true;
    } else {
      ++count.open;
      count.newestOnly = count.newestOnly && !closedSeen;
    }
  }
  return count;
}

int countOf(const std::string& text, const std::string& what) {
  int count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// A new viewer gets every frame the camera captures from its first one on, byte for byte, and
// the camera's own clock shows it capturing at its full rate meanwhile.
void expectViewerAtFullRate(RecordedService& service) {
  StreamViewer viewer;
  ASSERT_TRUE(viewer.get());
  ASSERT_TRUE(viewer.readHead(10s));
  std::vector<Part> parts;
  for (int i = 0; i < kStreamedFrames; ++i) {
    std::optional<Part> part = viewer.nextPart(10s);
    ASSERT_TRUE(part) << "part " << i << "\n" << service.process().stderrText();
    EXPECT_TRUE(service.isCapturedFrame(*part)) << "seq " << part->seq;
    if (!parts.empty()) {
      EXPECT_EQ(part->seq, parts.back().seq + 1) << "a frame went missing";
    }
    parts.push_back(std::move(*part));
  }
  // The first frames waited in the queue and in the driver's buffers; after them come live ones.
  const Part& first = parts[kStreamedFrames / 3];
  const Part& last = parts.back();
  const double seconds = static_cast<double>(last.monoNs - first.monoNs) / 1e9;
  const double fps = static_cast<double>(last.seq - first.seq) / seconds;
  std::printf("viewer beside the idle connections: %.1f fps by the camera's clock\n", fps);
  EXPECT_GT(fps, 0.9 * kCameraFps);
}

TEST(IdleConnections, TenThousandAreKeptToTheLimitAndCostNoThreadAndFewKiBEach) {
  ASSERT_TRUE(allowDescriptors(kIdleConnections + 200)) << "cannot allow enough descriptors";
  rlimit descriptors{};
  ::getrlimit(RLIMIT_NOFILE, &descriptors);  // the service inherits it
  const int limit = static_cast<int>(std::min<rlim_t>(kDefaultConnectionLimit, descriptors.rlim_max - 64));
  TaskLimit taskLimit(kTaskLimit);
  std::unique_ptr<RecordedService> started;
  if (taskLimit.available()) {
    TaskLimit::Joined joined(taskLimit);
    started = std::make_unique<RecordedService>();
  } else {
    std::printf("no pids cgroup to join here: the task limit is not applied\n");
    started = std::make_unique<RecordedService>();
  }
  RecordedService& service = *started;
  ASSERT_TRUE(service.process().waitForPort()) << service.process().stderrText();
  const ProcessUsage idle = settledUsage(service.pid());

  std::vector<std::unique_ptr<RawConnection>> held;
  held.reserve(kIdleConnections);
  for (int i = 0; i < kIdleConnections; ++i) {
    held.push_back(std::make_unique<RawConnection>());
    ASSERT_TRUE(held.back()->connected()) << "connection " << i;
  }
  const auto lastConnected = std::chrono::steady_clock::now();
  // Each one beyond the limit took the place of the oldest.
  ProcessUsage holding = idle;
  HeldCount open;
  for (int tries = 0; tries < 600; ++tries) {
    holding = usageOf(service.pid()).value();
    open = countOpen(held);
    if (holding.descriptors >= idle.descriptors + limit && open.open <= limit) break;
    std::this_thread::sleep_for(50ms);
  }
  std::printf("connection limit %d: %d of %d still open, %s\n", limit, open.open, kIdleConnections,
              open.newestOnly ? "the newest" : "not only the newest");
  ASSERT_EQ(open.open, limit) << "the service did not keep the limit's worth";
  EXPECT_TRUE(open.newestOnly) << "a connection was dropped before an older one";
  holding = settledUsage(service.pid());
  printUsage("idle", idle);
  printUsage("holding", holding);
  EXPECT_LE(holding.descriptors, idle.descriptors + limit);
  const double perConnection = static_cast<double>(holding.rssAnonKiB - idle.rssAnonKiB) / limit;
  std::printf("anonymous memory per idle connection: %.2f KiB\n", perConnection);
  EXPECT_EQ(holding.threads, idle.threads) << "a connection must not cost a thread";
// Sanitizer runtimes keep freed memory (quarantine, shadow) by design: RSS means nothing there.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LE(perConnection, kRssPerConnectionKiB);
#endif

  // The viewer takes the place of one more of them, and is not dropped for the later ones.
  expectViewerAtFullRate(service);
  const bool beforeTheirTimeout = std::chrono::steady_clock::now() < lastConnected + kIdleTimeout - 1s;
  open = countOpen(held);
  std::printf("after the viewer: %d still open%s\n", open.open,
              beforeTheirTimeout ? "" : " (past their idle timeout: not counted)");
  if (beforeTheirTimeout) {
    EXPECT_EQ(open.open, limit - 1);
  }
  const std::string log = service.process().stderrText();
  EXPECT_EQ(countOf(log, "http: connection limit of " + std::to_string(limit) +
                             " reached: closing idle or new connections"),
            1)
      << log.substr(0, 2000);
  if (taskLimit.available()) {
    std::printf("tasks in the service's cgroup: %ld, forks refused: %ld\n", taskLimit.current(),
                taskLimit.refused());
    EXPECT_LE(taskLimit.current(), kTaskLimit);
    EXPECT_EQ(taskLimit.refused(), 0) << "the service tried to start more tasks than the limit";
  }

  held.clear();
  const auto closed = std::chrono::steady_clock::now();
  const ProcessUsage after = waitUntilBackTo(service.pid(), idle);
  std::this_thread::sleep_until(closed + 5s);
  const ProcessUsage released = settledUsage(service.pid());
  printUsage("released", released);
  EXPECT_LE(after.descriptors, idle.descriptors);
  EXPECT_LE(released.threads, idle.threads);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LE(released.rssAnonKiB, idle.rssAnonKiB + kReleasedSlackKiB)
      << "memory of closed connections stays behind";
#endif
  EXPECT_FALSE(service.process().waitForExit(0ms).has_value());
}

}  // namespace
}  // namespace camstream::load

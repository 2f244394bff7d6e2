// Ten thousand connections that send nothing, held while a viewer streams: what a connection
// costs the service while it waits (no thread, a few KiB), that all of it comes back when they
// close, and that the viewer keeps the camera's full rate meanwhile, all of it under the same
// task limit as the systemd unit's TasksMax.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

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
constexpr long kRssPerConnectionKiB = 4;
constexpr int kTaskLimit = 16;  // TasksMax= of the unit
constexpr int kStreamedFrames = 60;
// What may stay once they have closed: Asio's reactor keeps the record it made for every
// descriptor (168 bytes) to reuse for later ones, and the allocator some slack.
constexpr long kKeptPerConnectionKiB = 1;  // per 4 connections
constexpr long kAllocatorSlackKiB = 1024;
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
    explicit Joined(const TaskLimit& limit) : limit_(limit) { write(limit_.group_ + "/cgroup.procs", self()); }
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
  std::printf("%s: descriptors=%d threads=%d rss=%ld KiB\n", when, usage.descriptors, usage.threads,
              usage.rssKiB);
}

// Enough descriptors for the test process, and for the service it starts, which inherits the
// limit: each holds one end of every connection.
bool allowDescriptors(rlim_t wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < wanted) limit.rlim_max = wanted;  // as root; otherwise this fails
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 || raiseOwnOpenFilesLimit() >= wanted;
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

TEST(IdleConnections, TenThousandCostNoThreadAndFewKiBEachAndComeBackWhenClosed) {
  ASSERT_TRUE(allowDescriptors(kIdleConnections + 200)) << "cannot allow enough descriptors";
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
  ProcessUsage holding = idle;
  for (int tries = 0; tries < 600 && holding.descriptors < idle.descriptors + kIdleConnections; ++tries) {
    std::this_thread::sleep_for(50ms);
    holding = usageOf(service.pid()).value();
  }
  ASSERT_GE(holding.descriptors, idle.descriptors + kIdleConnections) << "the service did not take them all";
  holding = settledUsage(service.pid());
  printUsage("idle", idle);
  printUsage("holding", holding);
  const double perConnection = static_cast<double>(holding.rssKiB - idle.rssKiB) / kIdleConnections;
  std::printf("RSS per idle connection: %.2f KiB\n", perConnection);
  EXPECT_EQ(holding.threads, idle.threads) << "a connection must not cost a thread";
// Sanitizer runtimes keep freed memory (quarantine, shadow) by design: RSS means nothing there.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LE(perConnection, kRssPerConnectionKiB);
#endif

  expectViewerAtFullRate(service);
  if (taskLimit.available()) {
    std::printf("tasks in the service's cgroup: %ld, forks refused: %ld\n", taskLimit.current(),
                taskLimit.refused());
    EXPECT_LE(taskLimit.current(), kTaskLimit);
    EXPECT_EQ(taskLimit.refused(), 0) << "the service tried to start more tasks than the limit";
  }

  held.clear();
  const ProcessUsage after = waitUntilBackTo(service.pid(), idle);
  const ProcessUsage released = settledUsage(service.pid());
  printUsage("released", released);
  EXPECT_LE(after.descriptors, idle.descriptors);
  EXPECT_LE(released.threads, idle.threads);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LE(released.rssKiB, idle.rssKiB + kIdleConnections / 4 * kKeptPerConnectionKiB + kAllocatorSlackKiB)
      << "memory of closed connections stays behind";
#endif
  EXPECT_FALSE(service.process().waitForExit(0ms).has_value());
}

}  // namespace
}  // namespace camstream::load

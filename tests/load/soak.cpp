// The soak run: the real binary under the emulated camera at 30 frames per second for a long
// time (30 minutes unless told otherwise: camstream_soak SECONDS), with a viewer joining and
// one leaving every second. Every 10 s it samples the service's descriptors, threads and RSS and
// prints them as a table; it fails when any of them grew or a viewer got a frame that is not
// byte for byte the one captured.
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "load_support.hpp"

namespace camstream::load {
namespace {

constexpr auto kSampleEvery = 10s;
constexpr int kViewersAtOnce = 4;
// Growth of RSS between the first sample after warm-up and the last that still counts as flat:
// allocator and thread-stack caches settle within the first minute.
constexpr long kRssSlackKiB = 8 * 1024;

struct Totals {
  std::atomic<long> frames{0};
  std::atomic<long> badFrames{0};
  std::atomic<long> viewers{0};
};

// One viewer that reads parts until told to leave, checking each against the record.
class SoakViewer {
 public:
  SoakViewer(RecordedService& service, std::mutex& recordLock, Totals& totals, int departure)
      : thread_([this, &service, &recordLock, &totals, departure] {
          run(service, recordLock, totals, departure);
        }) {}
  ~SoakViewer() {
    leave_ = true;
    thread_.join();
  }

 private:
  void run(RecordedService& service, std::mutex& recordLock, Totals& totals, int departure) {
    StreamViewer viewer;
    ++totals.viewers;
    if (!viewer.get() || !viewer.readHead(10s)) {
      ++totals.badFrames;
      return;
    }
    while (!leave_) {
      auto part = viewer.nextPart(10s);
      if (!part) {
        ++totals.badFrames;
        return;
      }
      std::lock_guard lock(recordLock);
      ++(service.isCapturedFrame(*part) ? totals.frames : totals.badFrames);
    }
    if (departure == 0) viewer.reset();
    if (departure == 1) ::shutdown(viewer.fd(), SHUT_WR);
  }

  std::atomic<bool> leave_{false};
  std::thread thread_;
};

int soak(long seconds) {
  RecordedService service(Env{{"FAKECAM_FPS", "30"}});
  if (!service.process().waitForPort()) {
    std::fprintf(stderr, "soak: the service did not start:\n%s", service.process().stderrText().c_str());
    return 1;
  }
  std::mutex recordLock;
  Totals totals;
  std::deque<std::unique_ptr<SoakViewer>> viewers;
  std::vector<ProcessUsage> samples;
  std::printf("%8s %12s %8s %10s %9s %10s %8s\n", "t [s]", "descriptors", "threads", "RSS [KiB]", "viewers",
              "frames", "bad");
  const auto start = std::chrono::steady_clock::now();
  auto nextSample = start;
  for (long second = 0; second <= seconds; ++second) {
    std::this_thread::sleep_until(start + std::chrono::seconds(second));
    if (viewers.size() >= kViewersAtOnce) viewers.pop_front();  // one leaves...
    viewers.push_back(
        std::make_unique<SoakViewer>(service, recordLock, totals, static_cast<int>(second % 3)));
    if (std::chrono::steady_clock::now() < nextSample) continue;
    nextSample += kSampleEvery;
    auto usage = usageOf(service.pid());
    if (!usage) {
      std::printf("soak: the service ended:\n%s", service.process().stderrText().c_str());
      return 1;
    }
    samples.push_back(*usage);
    std::printf("%8ld %12d %8d %10ld %9ld %10ld %8ld\n", second, usage->descriptors, usage->threads,
                usage->rssKiB, totals.viewers.load(), totals.frames.load(), totals.badFrames.load());
    std::fflush(stdout);
  }
  viewers.clear();
  // The first sample after a minute is the baseline: before it, caches are still filling.
  const ProcessUsage& baseline = samples[std::min<std::size_t>(samples.size() - 1, 6)];
  const ProcessUsage& last = samples.back();
  bool flat = last.descriptors <= baseline.descriptors && last.threads <= baseline.threads &&
              last.rssKiB <= baseline.rssKiB + kRssSlackKiB;
  bool clean = totals.badFrames == 0 && totals.frames > 0;
  std::printf(
      "soak: %s after %ld s: descriptors %d -> %d, threads %d -> %d, RSS %ld -> %ld KiB, "
      "%ld viewers, %ld frames, %ld bad\n",
      flat && clean ? "PASS" : "FAIL", seconds, baseline.descriptors, last.descriptors, baseline.threads,
      last.threads, baseline.rssKiB, last.rssKiB, totals.viewers.load(), totals.frames.load(),
      totals.badFrames.load());
  return flat && clean ? 0 : 1;
}

}  // namespace
}  // namespace camstream::load

int main(int argc, char** argv) {
  camstream::e2e::enterPrivateNetwork();
  long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1800;
  return camstream::load::soak(seconds < 20 ? 20 : seconds);
}

// camstream_bench: runs camstream and the reference streamer under the emulated camera on loopback,
// in one run and with the same viewer, and prints every figure next to the reference's with the
// ratio and whether its target is met. Also writes the table as Markdown and the latency samples for
// the histogram. Runs in a network namespace of its own, so port 9090 is never shared.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <turbojpeg.h>

#include "capture/jpeg_encoder.hpp"
#include "flood_clients.hpp"
#include "guess_clients.hpp"
#include "process_probe.hpp"
#include "service_process.hpp"
#include "stream_meter.hpp"
#include "viewer_crowd.hpp"
#include "test_process.hpp"

namespace camstream::bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint32_t kFrameBytes = 250000;
constexpr std::uint32_t kQueueFrames = 8;

struct Settings {
  std::string outDir = ".";
  std::string reference = REFERENCE_BINARY;
  std::string baseline;  // another camstream build (the last commit's, say) to hold CPU per frame against
  double scale = 1.0;  // of every measuring window; --quick makes it short, --scale longer
  bool quick = false;
  int rounds = 3;              // every figure is the median of this many runs of each program
  std::set<std::string> only;  // sections to run; empty: all
};

Settings settings;

milliseconds scaled(int ms) { return milliseconds(std::max(200, static_cast<int>(ms * settings.scale))); }

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "camstream_bench: %s\n", why.c_str());
  killRunningChildren();
  std::exit(1);
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The machine's CPU time so far, from /proc/stat, in clock ticks: the time it was busy and the time
// the hypervisor ran something else while one of its CPUs wanted to run. On a virtual machine a
// busy host shows up as steal; it stretches every figure, the reference's as much as camstream's,
// but makes tail latencies a matter of luck, so each section reports how much there was.
struct MachineTicks {
  unsigned long long busy = 0;
  unsigned long long steal = 0;
};

MachineTicks machineTicks() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  return {user + nice + system + irq + softirq + steal, steal};
}

// Steal as a share of the busy time between `before` and `after`, in percent.
double stealPercent(const MachineTicks& before, const MachineTicks& after) {
  const unsigned long long busy = after.busy - before.busy;
  return busy == 0 ? 0.0
                   : 100.0 * static_cast<double>(after.steal - before.steal) / static_cast<double>(busy);
}

// ---- the two programs under the emulator ---------------------------------------------------------

struct Program {
  Program(std::string name, std::vector<std::string> argv, std::string authority = {})
      : name(std::move(name)), argv(std::move(argv)), authority(std::move(authority)) {}
  std::string name;  // "camstream", "reference", "handoff", "plain", "tls"...
  std::vector<std::string> argv;
  std::string authority;  // with HTTPS, the certificate authority its viewers trust; empty: plain HTTP
};

// The protocol and cipher the HTTPS viewers got, for the table.
std::string negotiatedTls;

// Makes `set` ready to view `program`: over HTTPS when it speaks it.
void viewersFor(const Program& program, ViewerSet& set) {
  if (!program.authority.empty() && !set.useTls(program.authority)) die(program.name + ": " + set.error());
}

// Once `set` has connected: which protocol and cipher it got, with HTTPS.
void noteNegotiated(const ViewerSet& set) {
  if (negotiatedTls.empty()) negotiatedTls = set.negotiated();
}

// This harness's own CPU time: the viewers' reading, parsing and, with HTTPS, decrypting.
std::uint64_t ownCpuNs() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000U + static_cast<std::uint64_t>(now.tv_nsec);
}

// `extraEnv` adds to the emulator's switches, or changes them.
std::unique_ptr<ChildProcess> launch(const Program& program, unsigned fps, const std::string& tag,
                                     const std::map<std::string, std::string>& extraEnv = {}) {
  std::map<std::string, std::string> env{{"LD_PRELOAD", e2e::fakecamLibrary()},
                                         {"FAKECAM_FPS", std::to_string(fps)},
                                         {"FAKECAM_FRAME_BYTES", std::to_string(kFrameBytes)}};
  for (const auto& [name, value] : extraEnv) env[name] = value;
  auto child = std::make_unique<ChildProcess>(program.argv, env,
                                              settings.outDir + "/" + program.name + "-" + tag + ".log");
  if (child->pid() <= 0) die("cannot start " + program.argv[0]);
  if (!waitForPort(*child, milliseconds(20000))) die(program.name + " did not open port 9090 (" + tag + ")");
  return child;
}

// ---- figures -------------------------------------------------------------------------------------

struct Latency {
  double p50Ms = 0, p99Ms = 0, maxMs = 0;
};

struct StreamRun {
  double framesPerSecond = 0;
  double cpuPerFrameUs = 0;
  double emulatorPerFrameUs = 0;  // the emulator's own threads: drawing, encoding, filling buffers
  double viewerPerFrameUs = 0;    // this harness's, reading (and decrypting) them
  double worstViewerShare = NAN;  // the least of the camera's frames any viewer got (see viewerShares)
  Latency latency;                // from the capture to the frame's last byte (its EOI)
  Latency firstByte;              // from the capture to the frame's first byte (its SOI)
  std::vector<std::uint64_t> latenciesNs;
};

double percentile(std::vector<std::uint64_t> sorted, double fraction) {
  if (sorted.empty()) return 0;
  std::sort(sorted.begin(), sorted.end());
  // Nearest rank: the smallest sample that at least `fraction` of the samples do not exceed.
  std::size_t rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  return static_cast<double>(sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1]) / 1e6;
}

// After `warmup` (which also drains the frames that waited in the queue while nobody watched)
// measures delivered frames, CPU and latency of `child` over `window`. No frame at all ends the
// run unless `mayStarve`: then it is a figure of 0 frames/s, with no CPU per frame.
// `captureTimes`, when given, fills in the capture time of samples that came without one (parts
// whose frame number was read from the strip).
template <typename Viewers>  // a ViewerSet, or a ViewerCrowd
StreamRun measureWindow(const Program& program, ChildProcess& child, Viewers& set, const std::string& tag,
                        milliseconds warmup, milliseconds window, bool mayStarve = false,
                        const std::function<void(std::vector<PartSample>&)>& captureTimes = nullptr) {
  if (!set.pump(Clock::now() + warmup)) die(program.name + " (" + tag + "): " + set.error());
  (void)set.takeSamples();
  const CpuTime before = readCpuTime(child.pid());
  const MachineTicks machineBefore = machineTicks();
  const std::uint64_t viewerBefore = ownCpuNs();
  const auto start = Clock::now();
  if (!set.pump(start + window)) die(program.name + " (" + tag + "): " + set.error());
  const std::uint64_t viewerNs = ownCpuNs() - viewerBefore;
  const CpuTime after = readCpuTime(child.pid());
  const double steal = stealPercent(machineBefore, machineTicks());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<PartSample> samples = set.takeSamples();
  if (captureTimes) captureTimes(samples);
  if (after.threads != before.threads) die(program.name + " (" + tag + "): threads came or went mid-window");
  StreamRun run;
  if (samples.empty()) {
    if (!mayStarve) die(program.name + " (" + tag + "): no frame arrived");
    run.cpuPerFrameUs = run.emulatorPerFrameUs = NAN;
    std::fprintf(stderr, "  %-9s %-18s no frame in %.1f s  steal %.0f%%\n", program.name.c_str(), tag.c_str(),
                 seconds, steal);
    return run;
  }

  run.framesPerSecond = static_cast<double>(samples.size()) / seconds;
  const double frames = static_cast<double>(samples.size());
  run.cpuPerFrameUs = static_cast<double>(after.programNs - before.programNs) / 1e3 / frames;
  run.emulatorPerFrameUs = static_cast<double>(after.emulatorNs - before.emulatorNs) / 1e3 / frames;
  run.viewerPerFrameUs = static_cast<double>(viewerNs) / 1e3 / frames;
  std::vector<std::uint64_t> firstBytesNs;
  for (const PartSample& sample : samples) {
    run.latenciesNs.push_back(sample.latencyNs());
    firstBytesNs.push_back(sample.firstByteLatencyNs());
  }
  run.latency = {percentile(run.latenciesNs, 0.50), percentile(run.latenciesNs, 0.99),
                 percentile(run.latenciesNs, 1.0)};
  run.firstByte = {percentile(firstBytesNs, 0.50), percentile(firstBytesNs, 0.99), percentile(firstBytesNs, 1.0)};
  const std::vector<double> shares = viewerShares(samples, set.size());
  if (!shares.empty()) run.worstViewerShare = *std::min_element(shares.begin(), shares.end());
  std::fprintf(
      stderr,
      "  %-9s %-18s %8.1f frames/s  %8.1f us CPU/frame  p50 %.3f p99 %.3f max %.3f ms  steal %.0f%%\n",
      program.name.c_str(), tag.c_str(), run.framesPerSecond, run.cpuPerFrameUs, run.latency.p50Ms,
      run.latency.p99Ms, run.latency.maxMs, steal);
  std::fprintf(stderr, "%32s first byte p50 %.3f p99 %.3f ms; the viewer's CPU %.1f us/frame\n", "",
               run.firstByte.p50Ms, run.firstByte.p99Ms, run.viewerPerFrameUs);
  if (!shares.empty())
    std::fprintf(stderr, "%32s every viewer got %.1f%% to %.1f%% of the camera's frames\n", "",
                 100 * run.worstViewerShare, 100 * *std::max_element(shares.begin(), shares.end()));
  // Where the CPU went, by thread name: one line per name, per frame.
  for (const auto& [name, ns] : after.byName) {
    auto was = before.byName.find(name);
    const std::uint64_t spent = ns - (was == before.byName.end() ? 0 : was->second);
    std::fprintf(stderr, "%32s %-16s %8.1f us/frame\n", "", name.c_str(),
                 static_cast<double>(spent) / 1e3 / frames);
  }
  return run;
}

StreamRun measureStream(const Program& program, unsigned fps, std::size_t viewers, milliseconds warmup,
                        milliseconds window, int round) {
  const std::string tag =
      "fps" + std::to_string(fps) + "-viewers" + std::to_string(viewers) + "-round" + std::to_string(round);
  auto child = launch(program, fps, tag);
  ViewerSet set;
  viewersFor(program, set);
  if (!set.connect(viewers)) die(program.name + ": " + set.error());
  noteNegotiated(set);
  return measureWindow(program, *child, set, tag, warmup, window);
}

// The figures at 30 fps with each of the rising `viewerCounts` in turn, in the same process
// moments apart: separate runs would differ by more than the growth on a shared machine. `what`
// names the logs and windows.
std::vector<StreamRun> measureSteps(const Program& program, const std::vector<std::size_t>& viewerCounts,
                                    const std::string& what, milliseconds window, int round) {
  auto child = launch(program, 30, what + "-round" + std::to_string(round));
  ViewerSet set;
  viewersFor(program, set);
  std::vector<StreamRun> runs;
  for (std::size_t count : viewerCounts) {
    const milliseconds warmup = scaled(set.size() == 0 ? 1000 : 2000);
    if (!set.connect(count - set.size())) die(program.name + ": " + set.error());
    runs.push_back(
        measureWindow(program, *child, set, what + "-viewers" + std::to_string(count), warmup, window));
  }
  return runs;
}

// ---- rounds --------------------------------------------------------------------------------------
// The programs take turns, round after round, so that a slow spell on the shared machine falls on
// all of them alike; each figure is then the median of its rounds.

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

StreamRun medianRun(const std::vector<StreamRun>& runs) {
  const auto of = [&](double StreamRun::*figure) {
    std::vector<double> values;
    for (const StreamRun& run : runs) values.push_back(run.*figure);
    return median(values);
  };
  const auto ofLatency = [&](double Latency::*figure, Latency StreamRun::*which = &StreamRun::latency) {
    std::vector<double> values;
    for (const StreamRun& run : runs) values.push_back(run.*which.*figure);
    return median(values);
  };
  StreamRun middle;
  middle.framesPerSecond = of(&StreamRun::framesPerSecond);
  middle.cpuPerFrameUs = of(&StreamRun::cpuPerFrameUs);
  middle.emulatorPerFrameUs = of(&StreamRun::emulatorPerFrameUs);
  middle.viewerPerFrameUs = of(&StreamRun::viewerPerFrameUs);
  middle.worstViewerShare = of(&StreamRun::worstViewerShare);
  middle.latency = {ofLatency(&Latency::p50Ms), ofLatency(&Latency::p99Ms), ofLatency(&Latency::maxMs)};
  middle.firstByte = {ofLatency(&Latency::p50Ms, &StreamRun::firstByte),
                      ofLatency(&Latency::p99Ms, &StreamRun::firstByte),
                      ofLatency(&Latency::maxMs, &StreamRun::firstByte)};
  for (const StreamRun& run : runs)  // every sample, for the histogram
    middle.latenciesNs.insert(middle.latenciesNs.end(), run.latenciesNs.begin(), run.latenciesNs.end());
  return middle;
}

// The order in which `count` programs take their turns in `round`: each round starts one program
// later than the round before, so that no program always goes first in a section, on a machine
// that was idle a moment before, or always follows the same other one.
std::vector<std::size_t> turnOrder(std::size_t count, int round) {
  std::vector<std::size_t> order;
  for (std::size_t turn = 0; turn < count; ++turn) order.push_back((turn + static_cast<std::size_t>(round)) % count);
  return order;
}

// Every program's run of every round, runs[program][round], in the order given.
std::vector<std::vector<StreamRun>> measureStreamRounds(const std::vector<Program>& programs, unsigned fps,
                                                        std::size_t viewers, milliseconds window) {
  std::vector<std::vector<StreamRun>> runs(programs.size());
  for (int round = 0; round < settings.rounds; ++round) {
    for (std::size_t i : turnOrder(programs.size(), round))
      runs[i].push_back(measureStream(programs[i], fps, viewers, scaled(1000), window, round));
  }
  return runs;
}

std::vector<StreamRun> medianRuns(const std::vector<std::vector<StreamRun>>& runs) {
  std::vector<StreamRun> medians;
  for (const std::vector<StreamRun>& programRuns : runs) medians.push_back(medianRun(programRuns));
  return medians;
}

// The median figures of every program, in the order given.
std::vector<StreamRun> measureStreams(const std::vector<Program>& programs, unsigned fps, std::size_t viewers,
                                      milliseconds window) {
  return medianRuns(measureStreamRounds(programs, fps, viewers, window));
}

// Round by round, the CPU per frame of `of` against that of `against` in the same round: the two
// shared that round's machine, so the ratio moves less than either figure.
std::vector<double> cpuRatios(const std::vector<StreamRun>& of, const std::vector<StreamRun>& against) {
  std::vector<double> ratios;
  for (std::size_t round = 0; round < of.size() && round < against.size(); ++round)
    ratios.push_back(of[round].cpuPerFrameUs / against[round].cpuPerFrameUs);
  return ratios;
}

// How far a program's CPU per frame moves between its rounds, (highest - lowest) / median, in
// percent: for a program that did not change, what the machine alone does to the figure.
double cpuSpreadPercent(const std::vector<StreamRun>& runs) {
  std::vector<double> values;
  for (const StreamRun& run : runs) values.push_back(run.cpuPerFrameUs);
  const auto [lowest, highest] = std::minmax_element(values.begin(), values.end());
  return values.empty() ? 0 : 100 * (*highest - *lowest) / median(values);
}

// For every program, the median figures at each viewer count of measureSteps.
std::vector<std::vector<StreamRun>> measureStepsRounds(const std::vector<Program>& programs,
                                                       const std::vector<std::size_t>& viewerCounts,
                                                       const std::string& what, milliseconds window) {
  // runs[program][step]: that step's run of every round
  std::vector<std::vector<std::vector<StreamRun>>> runs(
      programs.size(), std::vector<std::vector<StreamRun>>(viewerCounts.size()));
  for (int round = 0; round < settings.rounds; ++round) {
    for (std::size_t i : turnOrder(programs.size(), round)) {
      std::vector<StreamRun> steps = measureSteps(programs[i], viewerCounts, what, window, round);
      for (std::size_t step = 0; step < steps.size(); ++step) runs[i][step].push_back(std::move(steps[step]));
    }
  }
  std::vector<std::vector<StreamRun>> medians(programs.size());
  for (std::size_t i = 0; i < programs.size(); ++i) {
    for (const std::vector<StreamRun>& stepRuns : runs[i]) medians[i].push_back(medianRun(stepRuns));
  }
  return medians;
}

struct MemoryRun {
  std::uint64_t atRest = 0;
  std::vector<std::pair<std::size_t, std::uint64_t>> withViewers;  // viewer count, RSS
};

// RSS with the queue full and nobody watching, then with more and more viewers connected, each
// receiving its share of the 30 frames a second.
MemoryRun measureMemory(const Program& program, const std::vector<std::size_t>& viewerCounts) {
  auto child = launch(program, 30, "memory");
  MemoryRun run;
  // 30 fps fills the 8-frame queue in 0.3 s; wait well past that.
  std::this_thread::sleep_for(scaled(1500));
  run.atRest = readRss(child->pid());
  ViewerSet set;
  for (std::size_t count : viewerCounts) {
    if (!set.connect(count - set.size())) die(program.name + " (memory): " + set.error());
    if (!set.pump(Clock::now() + scaled(2000))) die(program.name + " (memory): " + set.error());
    run.withViewers.emplace_back(count, readRss(child->pid()));
    std::fprintf(stderr, "  %-9s %5zu viewers: RSS %.2f MiB\n", program.name.c_str(), count,
                 static_cast<double>(run.withViewers.back().second) / 1048576.0);
  }
  return run;
}

// Sleeps until `until`, for typicalAnonymousRss when nothing needs reading in between.
bool standStill(Clock::time_point until) {
  std::this_thread::sleep_until(until);
  return true;
}

// How long stopped viewers are watched: long enough for every stalled write to have met a full
// socket (that takes a good 100 ms), and for the frames published meanwhile to come and go, even
// in a quick run. Memory is read in its second half.
milliseconds stalledSpell() { return std::max(scaled(3000), milliseconds(1000)); }

// The median of RssAnon readings of `pid` every 50 ms until `deadline`, `pass` spending the time
// between them; nullopt when `pass` gives up. A single reading may fall on the moment a frame is
// copied or freed, and one frame is a quarter of the bound it is held against.
std::optional<std::uint64_t> typicalAnonymousRss(pid_t pid, Clock::time_point deadline,
                                                 const std::function<bool(Clock::time_point)>& pass) {
  std::vector<double> readings;
  do {
    if (!pass(std::min(deadline, Clock::now() + milliseconds(50)))) return std::nullopt;
    readings.push_back(static_cast<double>(readAnonymousRss(pid)));
  } while (Clock::now() < deadline);
  return static_cast<std::uint64_t>(median(readings));
}

// The growth of the service's own resident memory (RssAnon), in bytes, once all `viewers` have
// stopped reading at the same moment: while they stand still against while they read. Their
// receive buffers are small, so each of the service's writes to them stalls at once, holding the
// frame it was writing.
double measureStalledGrowth(const Program& program, std::size_t viewers, int round) {
  constexpr int kReceiveBuffer = 16 * 1024;  // the kernel doubles it
  const std::string what = program.name + " (stalled viewers): ";
  auto child = launch(program, 30, "stalled-round" + std::to_string(round));
  ViewerSet set;
  if (!set.connect(viewers, kReceiveBuffer)) die(what + set.error());
  const auto reading = [&](Clock::time_point until) { return set.pump(until); };
  if (!reading(Clock::now() + scaled(1000))) die(what + set.error());
  const std::optional<std::uint64_t> before =
      typicalAnonymousRss(child->pid(), Clock::now() + scaled(1000), reading);
  if (!before) die(what + set.error());
  std::set<std::size_t> served;
  for (const PartSample& sample : set.takeSamples()) served.insert(sample.viewer);
  if (served.size() != viewers) die(what + "a viewer got no frame before it stopped");
  // Nobody calls recv from here on: every viewer stops at this moment.
  standStill(Clock::now() + stalledSpell() / 2);
  const std::uint64_t after =
      typicalAnonymousRss(child->pid(), Clock::now() + stalledSpell() / 2, standStill).value();
  if (!child->running()) die(what + "the service ended while its viewers stood still");
  const double growth = static_cast<double>(after) - static_cast<double>(*before);
  std::fprintf(stderr, "  %-9s %zu viewers stopped: RssAnon %.2f -> %.2f MiB (%+.1f KiB)\n",
               program.name.c_str(), viewers, static_cast<double>(*before) / 1048576.0,
               static_cast<double>(after) / 1048576.0, growth / 1024.0);
  return growth;
}

// ---- connections that do not watch, viewers that stop or leave ------------------------------------

// The flood's connections: half send the first half of a 60 KB request head, half send nothing.
constexpr std::size_t kFloodHeadBytes = 60 * 1000;

struct FloodRun {
  double restMiB = 0;               // the service's RssAnon before the flood
  double heldPerConnectionKiB = 0;  // RssAnon above that while the connections are open, per connection
  double heldConnections = 0;       // the service's descriptors above those before the flood, meanwhile
  double leftMiB = 0;               // RssAnon above that before the flood, 5 s after they closed
};

// What `each` connections with half-sent heads and `each` idle ones cost the service's own memory
// (RssAnon: kernel socket buffers are not in it) while they are open, and what of it is still
// there 5 s after they all closed. Their memory should go back to the system, not wait in the
// allocator for a flood that may never come again.
FloodRun measureFlood(const Program& program, std::size_t each, int round) {
  const std::string what = program.name + " (flood): ";
  auto child = launch(program, 30, "flood-round" + std::to_string(round));
  const pid_t pid = child->pid();
  std::this_thread::sleep_for(scaled(1500));  // the queue fills, as for the memory figures
  const std::uint64_t rest = typicalAnonymousRss(pid, Clock::now() + scaled(1000), standStill).value();
  const std::size_t restDescriptors = countOpenDescriptors(pid);
  const std::string head = partialRequestHead(kFloodHeadBytes, kFloodHeadBytes / 2);
  FloodClients flood;
  const auto opening = Clock::now();
  for (std::size_t i = 0; i < each; ++i) {
    if (!flood.open(head) || !flood.open({})) die(what + flood.error());
  }
  const double openSeconds = std::chrono::duration<double>(Clock::now() - opening).count();
  // Read while every head has had time to arrive and be read, and well before the service's
  // 10-second idle and request-head timeouts: what a flood that keeps coming holds.
  const milliseconds reading = settings.quick ? milliseconds(300) : milliseconds(1000);
  std::this_thread::sleep_for(reading);
  const std::uint64_t held = typicalAnonymousRss(pid, Clock::now() + reading, standStill).value();
  const std::size_t heldDescriptors = countOpenDescriptors(pid);
  const std::size_t closedByService = flood.closedByPeer();
  flood.closeAll();
  const auto closed = Clock::now();
  standStill(closed + (settings.quick ? milliseconds(500) : milliseconds(5000)));
  const std::uint64_t left = typicalAnonymousRss(pid, Clock::now() + reading, standStill).value();
  if (!child->running()) die(what + "the service ended during the flood");
  constexpr double kMiB = 1048576.0;
  FloodRun run;
  run.restMiB = static_cast<double>(rest) / kMiB;
  run.heldPerConnectionKiB =
      (static_cast<double>(held) - static_cast<double>(rest)) / 1024.0 / static_cast<double>(2 * each);
  run.heldConnections = static_cast<double>(heldDescriptors) - static_cast<double>(restDescriptors);
  run.leftMiB = (static_cast<double>(left) - static_cast<double>(rest)) / kMiB;
  std::fprintf(
      stderr,
      "  %-9s %zu connections opened in %.2f s: RssAnon %.2f -> %.2f MiB held (%zu descriptors more, "
      "%zu closed by the service) -> %.2f MiB after they closed\n",
      program.name.c_str(), 2 * each, openSeconds, run.restMiB, static_cast<double>(held) / kMiB,
      heldDescriptors - std::min(heldDescriptors, restDescriptors), closedByService,
      static_cast<double>(left) / kMiB);
  return run;
}

struct DepartureRun {
  double firstFrameSeconds = 0;  // from the new viewer's connect to its first frame's last byte
  double descriptorsLeft = 0;    // the service's descriptors for the departed then
};

// Default mode deals each frame to the viewer that has waited longest. `leaving` viewers watch
// (each has its response head and waits in line for a frame) and leave, half with a FIN and half
// with a RST, as a closed tab and a killed client or a reset link do; a viewer that comes right
// after should get the next frame, not wait while frames go to those that left.
DepartureRun measureDepartures(const Program& program, std::size_t leaving, int round) {
  const std::string what = program.name + " (departures): ";
  auto child = launch(program, 30, "departures-round" + std::to_string(round));
  const std::size_t restDescriptors = countOpenDescriptors(child->pid());
  ViewerSet byFin, byReset;
  if (!byFin.connect(leaving / 2)) die(what + byFin.error());
  if (!byReset.connect(leaving - leaving / 2)) die(what + byReset.error());
  const auto watched = Clock::now() + scaled(1000);
  const auto limit = Clock::now() + milliseconds(20000);
  while (Clock::now() < watched || byFin.answered() + byReset.answered() < leaving) {
    if (Clock::now() > limit) die(what + "not every viewer got its response head");
    if (!byFin.pump(Clock::now() + milliseconds(5))) die(what + byFin.error());
    if (!byReset.pump(Clock::now() + milliseconds(5))) die(what + byReset.error());
  }
  byFin.leave(ViewerSet::Leave::Fin);
  byReset.leave(ViewerSet::Leave::Reset);
  // Frames go to the departed only while the service believes them there: every frame
  // interval of waiting is one of theirs, so the bound is as many intervals and more.
  const milliseconds wait(std::max<std::size_t>(5000, leaving * 100));
  ViewerSet next;
  const std::uint64_t asked = monotonicNs();
  if (!next.connect(1)) die(what + next.error());
  if (!next.pumpParts(1, Clock::now() + wait)) die(what + next.error());
  const std::vector<PartSample> samples = next.takeSamples();
  DepartureRun run;
  run.firstFrameSeconds = samples.empty() ? std::chrono::duration<double>(wait).count()
                                          : static_cast<double>(samples.front().arrivedNs - asked) / 1e9;
  // Less the new viewer's own.
  run.descriptorsLeft = std::max(0.0, static_cast<double>(countOpenDescriptors(child->pid())) -
                                          static_cast<double>(restDescriptors) - 1);
  if (!child->running()) die(what + "the service ended");
  std::fprintf(stderr, "  %-9s after %zu left: first frame %s %.3f s, %.0f descriptors left for them\n",
               program.name.c_str(), leaving, samples.empty() ? "not within" : "in", run.firstFrameSeconds,
               run.descriptorsLeft);
  return run;
}

// Bytes waiting in a stalled viewer's socket that tell a frame has begun to arrive: more than
// any response head.
constexpr std::size_t kFrameBegun = 1024;

// The frames/s a healthy viewer gets beside `stalled` viewers that never read, with receive
// buffers so small (SO_RCVBUF 4096) that the service's writes to them stall at once. Each stalled
// viewer takes the frames its socket accepts before the write that stalls, at most two with
// the unsent-bytes cap (the cap, then a frame beyond it): in default mode they are dealt one
// viewer at a time at the camera's rate, with --broadcast all at once. The healthy viewer comes
// once that is over, `dealings` frame intervals and a second after the stalls began, and its
// window ends well within 30 s of the first stall, before the service's stalled-write timeout
// would take the stalled viewers away.
double measureBesideStalled(const Program& program, std::size_t stalled, std::size_t dealings, int round) {
  constexpr int kStalledReceiveBuffer = 4096;
  const std::string tag = "beside-stalled-round" + std::to_string(round);
  const std::string what = program.name + " (beside stalled viewers): ";
  auto child = launch(program, 30, tag);
  ViewerSet standing;  // never read
  if (!standing.connect(stalled, kStalledReceiveBuffer)) die(what + standing.error());
  std::this_thread::sleep_for(milliseconds(1000 + dealings * 1000 / 30));
  std::fprintf(stderr, "  %-9s %zu of %zu stalled viewers hold some of a frame\n", program.name.c_str(),
               standing.holding(kFrameBegun), stalled);
  ViewerSet healthy;
  if (!healthy.connect(1)) die(what + healthy.error());
  const double framesPerSecond =
      measureWindow(program, *child, healthy, tag, std::min(scaled(1000), milliseconds(2000)),
                    std::min(scaled(5000), milliseconds(8000)), true)
          .framesPerSecond;
  if (!child->running()) die(what + "the service ended");
  return framesPerSecond;
}

// Wall time of one run of the external tool under the emulator, in ms.
double timeTool(const std::vector<std::string>& argv) {
  const auto start = Clock::now();
  ChildProcess tool(argv, {{"LD_PRELOAD", e2e::fakecamLibrary()}}, settings.outDir + "/v4l2-ctl.log");
  if (tool.wait(milliseconds(20000)) != 0) die("v4l2-ctl failed under the emulator");
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Asks for /stream once; when the first byte of the answer arrived (steady clock, ns), or nullopt
// when nothing listens yet.
std::optional<std::uint64_t> timeFirstByte() {
  ViewerSet set;
  if (!set.connect(1)) return std::nullopt;
  if (!set.waitForFirstByte(Clock::now() + milliseconds(20000))) die("start-up: " + set.error());
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// From exec to the first byte of the answer to GET /stream, in ms.
double timeStartup(const Program& program) {
  std::map<std::string, std::string> env{{"LD_PRELOAD", e2e::fakecamLibrary()}, {"FAKECAM_FPS", "30"}};
  const auto start = Clock::now();
  ChildProcess child(program.argv, env, settings.outDir + "/" + program.name + "-startup.log");
  std::optional<std::uint64_t> firstByteNs;
  while (!(firstByteNs = timeFirstByte())) {
    if (!child.running() || Clock::now() - start > milliseconds(20000))
      die("start-up: no answer on port 9090");
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const auto startNs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count());
  return static_cast<double>(*firstByteNs - startNs) / 1e6;
}

// ---- the table -----------------------------------------------------------------------------------

struct Row {
  std::string figure;
  double value = NAN;
  double reference = NAN;  // NAN: no reference figure
  std::string unit;
  std::string target;
};

struct Verdict {
  std::string text;
  bool met = false;
};

std::string number(double value) {
  if (std::isnan(value)) return "-";
  char text[32];
  std::snprintf(text, sizeof text,
                std::fabs(value) >= 100  ? "%.0f"
                : std::fabs(value) >= 10 ? "%.1f"
                                         : "%.3f",
                value);
  return text;
}

std::string ratioText(const Row& row) {
  if (std::isnan(row.reference) || std::isnan(row.value) || row.reference == 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2fx", row.value / row.reference);
  return text;
}

void printTable(const std::vector<Row>& rows, const std::vector<Verdict>& verdicts, std::FILE* out) {
  std::fprintf(out, "%-58s %12s %12s %8s  %s\n", "figure", "value", "reference", "ratio", "target");
  for (const Row& row : rows) {
    std::fprintf(out, "%-58s %12s %12s %8s  %s\n", (row.figure + " [" + row.unit + "]").c_str(),
                 number(row.value).c_str(), number(row.reference).c_str(), ratioText(row).c_str(),
                 row.target.c_str());
  }
  std::fprintf(out, "\n");
  for (const Verdict& verdict : verdicts)
    std::fprintf(out, "%s: %s\n", verdict.text.c_str(), verdict.met ? "met" : "NOT MET");
}

void writeMarkdown(const std::vector<Row>& rows, const std::vector<Verdict>& verdicts,
                   const std::string& loadBefore, const std::string& loadAfter, const std::string& steal) {
  std::ofstream md(settings.outDir + "/results.md");
  md << "# camstream benchmarks\n\n";
  md << "Load average before: " << loadBefore << "; after: " << loadAfter
     << "; CPUs: " << std::thread::hardware_concurrency()
     << "; every figure the median of " << settings.rounds << " round(s)"
     << (settings.quick ? "; quick run (short windows)" : "") << "\n\n";
  md << "Steal (the hypervisor's share of the busy CPU time), by section: " << steal << "\n\n";
  md << "| figure | value | reference | ratio | target |\n|---|---:|---:|---:|---|\n";
  for (const Row& row : rows) {
    md << "| " << row.figure << " [" << row.unit << "] | " << number(row.value) << " | "
       << number(row.reference) << " | " << ratioText(row) << " | " << row.target << " |\n";
  }
  md << "\n";
  for (const Verdict& verdict : verdicts)
    md << "- " << verdict.text << ": " << (verdict.met ? "met" : "**not met**") << "\n";
  md << "\n![latency histogram](latency.png)\n";
}

void writeLatencies(const std::string& name, const std::vector<std::uint64_t>& latencies) {
  std::ofstream out(settings.outDir + "/latency-" + name + ".dat");
  for (std::uint64_t ns : latencies) out << static_cast<double>(ns) / 1e6 << "\n";
}

std::string withRatio(const std::string& what, double ratio) {
  char text[160];
  std::snprintf(text, sizeof text, "%s (%.2fx)", what.c_str(), ratio);
  return text;
}

// The same, with the ratio to a reference of camstream's own shape beside it.
std::string withRatios(const std::string& what, double ratio, const std::string& other, double otherRatio) {
  char text[240];
  std::snprintf(text, sizeof text, "%s (%.2fx; %s: %.2fx)", what.c_str(), ratio, other.c_str(), otherRatio);
  return text;
}

struct Report {
  std::vector<Row> rows;
  std::vector<Verdict> verdicts;
  std::string steal;  // per section, as "name 1.2%, ..."
};

std::tuple<StreamRun, StreamRun, StreamRun> threeOf(std::vector<StreamRun> runs) {
  return {std::move(runs.at(0)), std::move(runs.at(1)), std::move(runs.at(2))};
}

const Program& camstreamProgram() {
  static const Program program{"camstream", {e2e::serviceBinary()}};
  return program;
}
const Program& referenceProgram() {
  static const Program program{"reference", {settings.reference}};
  return program;
}
// The same least work split over a capturing and a sending thread: what the hand-off alone costs.
const Program& handoffProgram() {
  static const Program program{"handoff", {settings.reference, "--handoff"}};
  return program;
}
// And with a sending thread for every viewer, the longest waiting served first.
const Program& threadsProgram() {
  static const Program program{"threads", {settings.reference, "--threads"}};
  return program;
}

// Another camstream build, to hold CPU per frame against in the same rounds.
const Program& baselineProgram() {
  static const Program program{"baseline", {settings.baseline}};
  return program;
}

// Every frame to every viewer from one shared copy.
const Program& broadcastProgram() {
  static const Program program{"broadcast", {e2e::serviceBinary(), "--broadcast"}};
  return program;
}

// 1. Throughput ceiling.
void benchCeiling(Report& report) {
  std::fprintf(stderr, "throughput ceiling\n");
  const auto [cs, ref, handoff] = threeOf(
      measureStreams({camstreamProgram(), referenceProgram(), handoffProgram()}, 0, 1, scaled(5000)));
  auto& rows = report.rows;
  rows.push_back({"1. throughput ceiling, 250000-byte frames, 1 viewer", cs.framesPerSecond, ref.framesPerSecond,
                  "frames/s", ">= 0.95x"});
  rows.push_back({"1. CPU per frame at the ceiling", cs.cpuPerFrameUs, ref.cpuPerFrameUs, "us", "<= 1.2x"});
  rows.push_back({"1. CPU per frame at the ceiling, reference with a thread hand-off", handoff.cpuPerFrameUs,
                  ref.cpuPerFrameUs, "us", ""});
  rows.push_back({"1. CPU per frame at the ceiling (ref: reference with a thread hand-off)", cs.cpuPerFrameUs,
                  handoff.cpuPerFrameUs, "us", ""});
  const double fpsRatio = cs.framesPerSecond / ref.framesPerSecond;
  const double cpuRatio = cs.cpuPerFrameUs / ref.cpuPerFrameUs;
  report.verdicts.push_back({withRatio("1. throughput >= 0.95x the reference's", fpsRatio), fpsRatio >= 0.95});
  report.verdicts.push_back({withRatios("1. CPU per frame at the ceiling <= 1.2x the reference's", cpuRatio,
                                        "against the hand-off reference", cs.cpuPerFrameUs / handoff.cpuPerFrameUs),
                             cpuRatio <= 1.2});
}

// 2. and 3. Latency and CPU at 30 fps.
void benchThirtyFps(Report& report) {
  std::fprintf(stderr, "30 fps\n");
  const std::size_t manyViewers = settings.quick ? 20 : 50;
  std::vector<Program> oneViewer{camstreamProgram(), referenceProgram(), handoffProgram()};
  if (!settings.baseline.empty()) oneViewer.push_back(baselineProgram());
  const std::vector<std::vector<StreamRun>> oneRounds = measureStreamRounds(oneViewer, 30, 1, scaled(10000));
  const std::vector<StreamRun> oneMedians = medianRuns(oneRounds);
  const auto [oneCs, oneRef, oneHandoff] = threeOf(oneMedians);
  const auto [twoCs, twoRef, twoThreads] = threeOf(
      measureStreams({camstreamProgram(), referenceProgram(), threadsProgram()}, 30, 2, scaled(5000)));
  const auto [manyCs, manyRef, manyThreads] = threeOf(
      measureStreams({camstreamProgram(), referenceProgram(), threadsProgram()}, 30, manyViewers, scaled(5000)));
  writeLatencies("camstream", oneCs.latenciesNs);
  writeLatencies("reference", oneRef.latenciesNs);
  const std::string many = std::to_string(manyViewers);
  writeLatencies("camstream-" + many + "-viewers", manyCs.latenciesNs);
  writeLatencies("reference-" + many + "-viewers", manyRef.latenciesNs);
  auto& rows = report.rows;
  const auto latencyRows = [&](const std::string& label, const StreamRun& cs, const StreamRun& ref,
                               const std::string& p99Target) {
    rows.push_back({"2. latency p50, " + label, cs.latency.p50Ms, ref.latency.p50Ms, "ms", ""});
    rows.push_back({"2. latency p99, " + label, cs.latency.p99Ms, ref.latency.p99Ms, "ms", p99Target});
    rows.push_back({"2. latency max, " + label, cs.latency.maxMs, ref.latency.maxMs, "ms", ""});
  };
  latencyRows("30 fps, 1 viewer", oneCs, oneRef, "<= 1.2x, < 1 ms");
  rows.push_back({"2. emulator's CPU per frame at 30 fps (draw + encode, before the capture time)",
                  oneCs.emulatorPerFrameUs / 1e3, oneRef.emulatorPerFrameUs / 1e3, "ms", ""});
  latencyRows("30 fps, 2 viewers", twoCs, twoRef, "<= 1.2x");
  rows.push_back({"2. latency p99, 30 fps, 2 viewers (ref: reference with a thread per viewer)",
                  twoCs.latency.p99Ms, twoThreads.latency.p99Ms, "ms", ""});
  latencyRows("30 fps, " + many + " viewers", manyCs, manyRef, "<= 1.2x");
  rows.push_back({"2. latency p99, 30 fps, " + many + " viewers (ref: reference with a thread per viewer)",
                  manyCs.latency.p99Ms, manyThreads.latency.p99Ms, "ms", ""});
  using Pair = std::tuple<std::string, const StreamRun*, const StreamRun*>;
  for (const auto& [label, cs, ref] : {Pair{"1 viewer", &oneCs, &oneRef}, Pair{"2 viewers", &twoCs, &twoRef},
                                       Pair{many + " viewers", &manyCs, &manyRef}}) {
    const double p99Ratio = cs->latency.p99Ms / ref->latency.p99Ms;
    report.verdicts.push_back(
        {withRatio("2. latency p99 at " + label + " <= 1.2x the reference's", p99Ratio), p99Ratio <= 1.2});
  }
  report.verdicts.push_back(
      {"2. latency p99 under 1 ms (" + number(oneCs.latency.p99Ms) + " ms)", oneCs.latency.p99Ms < 1.0});
  rows.push_back(
      {"3. CPU per frame at 30 fps, 1 viewer", oneCs.cpuPerFrameUs, oneRef.cpuPerFrameUs, "us", "<= 1.15x"});
  rows.push_back({"3. CPU per frame at 30 fps, reference with a thread hand-off", oneHandoff.cpuPerFrameUs,
                  oneRef.cpuPerFrameUs, "us", ""});
  rows.push_back({"3. CPU per frame at 30 fps (ref: reference with a thread hand-off)", oneCs.cpuPerFrameUs,
                  oneHandoff.cpuPerFrameUs, "us", ""});
  // Whether a change moved the figure: the ratio to the reference round by round, beside how much
  // the reference's own figure, which no change touches, moves between rounds.
  const std::vector<double> toReference = cpuRatios(oneRounds[0], oneRounds[1]);
  const double referenceSpread = cpuSpreadPercent(oneRounds[1]);
  rows.push_back({"3. CPU per frame at 30 fps, 1 viewer, against the reference in the same round: lowest",
                  *std::min_element(toReference.begin(), toReference.end()), NAN, "x", ""});
  rows.push_back({"3. CPU per frame at 30 fps, 1 viewer, against the reference in the same round: highest",
                  *std::max_element(toReference.begin(), toReference.end()), NAN, "x", ""});
  rows.push_back({"3. reference's CPU per frame at 30 fps, 1 viewer: spread of its rounds (the noise)",
                  referenceSpread, NAN, "%", "(highest - lowest) / median"});
  const double cpuRatio = oneCs.cpuPerFrameUs / oneRef.cpuPerFrameUs;
  report.verdicts.push_back({withRatios("3. CPU per frame at 30 fps <= 1.15x the reference's", cpuRatio,
                                        "against the hand-off reference",
                                        oneCs.cpuPerFrameUs / oneHandoff.cpuPerFrameUs),
                             cpuRatio <= 1.15});
  if (settings.baseline.empty()) return;
  const std::vector<double> toBaseline = cpuRatios(oneRounds[0], oneRounds[3]);
  const double baselineSpread = cpuSpreadPercent(oneRounds[3]);
  const double noise = std::max(referenceSpread, baselineSpread);
  rows.push_back({"3. CPU per frame at 30 fps, 1 viewer (ref: the baseline build, same rounds)",
                  oneCs.cpuPerFrameUs, oneMedians[3].cpuPerFrameUs, "us", "within the noise"});
  rows.push_back(
      {"3. CPU per frame at 30 fps, 1 viewer, against the baseline build in the same round: lowest",
       *std::min_element(toBaseline.begin(), toBaseline.end()), NAN, "x", ""});
  rows.push_back(
      {"3. CPU per frame at 30 fps, 1 viewer, against the baseline build in the same round: highest",
       *std::max_element(toBaseline.begin(), toBaseline.end()), NAN, "x", ""});
  rows.push_back({"3. baseline build's CPU per frame at 30 fps, 1 viewer: spread of its rounds",
                  baselineSpread, NAN, "%", "(highest - lowest) / median"});
  const double baselineRatio = median(toBaseline);
  report.verdicts.push_back(
      {"3. CPU per frame at 30 fps within the noise of the baseline build's (median of the rounds' ratios " +
           number(baselineRatio) +
           "x; noise, the larger spread of the reference's and the baseline's rounds, " + number(noise) +
           "%)",
       baselineRatio <= 1 + noise / 100});
}

// 4. Memory.
void benchMemory(Report& report) {
  std::fprintf(stderr, "memory\n");
  const std::vector<std::size_t> viewerCounts =
      settings.quick ? std::vector<std::size_t>{1, 10, 100} : std::vector<std::size_t>{1, 100, 1000};
  MemoryRun memoryCs = measureMemory(camstreamProgram(), viewerCounts);
  MemoryRun memoryRef = measureMemory(referenceProgram(), {1});
  constexpr double kMiB = 1048576.0;
  auto& rows = report.rows;
  rows.push_back(
      {"4. RSS at rest, no viewer, queue full", memoryCs.atRest / kMiB, memoryRef.atRest / kMiB, "MiB", ""});
  // The reference at rest is the emulator, libc and one idle loop: what is left is camstream's own.
  const double ownRest =
      (static_cast<double>(memoryCs.atRest) - static_cast<double>(memoryRef.atRest)) / kMiB;
  constexpr double restBudget = 5.0;
  rows.push_back({"4. camstream's own RSS at rest, queue full (minus the reference's)", ownRest, NAN, "MiB",
                  "<= 5 MiB"});
  report.verdicts.push_back({"4. own RSS at rest, queue full, <= 5 MiB (" + number(ownRest) + " MiB)",
                             ownRest <= restBudget});
  // The first viewer drains the 9 frames that waited, so RSS(1) - RSS(0) is what the allocator
  // keeps of 2.2 MB just freed (it varies by megabytes between runs), not the cost of a viewer.
  // Each further viewer is measured against the one-viewer figure instead.
  double worstPerViewer = 0;
  const std::uint64_t oneViewer = memoryCs.withViewers.front().second;
  for (const auto& [count, rss] : memoryCs.withViewers) {
    rows.push_back({"4. RSS at " + std::to_string(count) + " viewers", rss / kMiB, NAN, "MiB", ""});
    if (count == 1) {
      rows.push_back({"4. RSS change from rest to 1 viewer (queue drained)",
                      (static_cast<double>(rss) - static_cast<double>(memoryCs.atRest)) / 1024.0, NAN, "KiB",
                      ""});
      continue;
    }
    const double perViewer =
        (static_cast<double>(rss) - static_cast<double>(oneViewer)) / 1024.0 / static_cast<double>(count - 1);
    rows.push_back({"4. RSS added per further viewer, 1 to " + std::to_string(count) + " viewers", perViewer,
                    NAN, "KiB", "<= 64 KiB"});
    worstPerViewer = std::max(worstPerViewer, perViewer);
  }
  report.verdicts.push_back(
      {"4. RSS added per idle viewer <= 64 KiB (worst " + number(worstPerViewer) + " KiB)", worstPerViewer <= 64.0});
}

// 5. Growth: CPU per delivered frame from 1 to many viewers.
void benchGrowth(Report& report) {
  std::fprintf(stderr, "growth\n");
  const std::size_t mostViewers = settings.quick ? 50 : 500;
  const std::vector<std::vector<StreamRun>> growths = measureStepsRounds(
      {camstreamProgram(), referenceProgram(), threadsProgram()}, {1, mostViewers}, "growth", scaled(6000));
  const StreamRun &oneCs = growths.at(0).at(0), &mostCs = growths.at(0).at(1);
  const StreamRun &oneRef = growths.at(1).at(0), &mostRef = growths.at(1).at(1);
  const StreamRun &oneThreads = growths.at(2).at(0), &mostThreads = growths.at(2).at(1);
  const std::string most = std::to_string(mostViewers);
  auto& rows = report.rows;
  rows.push_back({"5. CPU per delivered frame, 1 viewer, before the growth", oneCs.cpuPerFrameUs,
                  oneRef.cpuPerFrameUs, "us", ""});
  rows.push_back({"5. CPU per delivered frame, " + most + " viewers (ref: camstream, 1 viewer)",
                  mostCs.cpuPerFrameUs, oneCs.cpuPerFrameUs, "us", "growth <= reference's + 0.05"});
  rows.push_back({"5. reference's CPU per frame, " + most + " viewers (ref: reference, 1 viewer)",
                  mostRef.cpuPerFrameUs, oneRef.cpuPerFrameUs, "us", ""});
  // A thread per viewer, each frame to the longest waiter: what that shape costs as viewers grow.
  rows.push_back({"5. thread-per-viewer reference's CPU per frame, " + most + " viewers (ref: it, 1 viewer)",
                  mostThreads.cpuPerFrameUs, oneThreads.cpuPerFrameUs, "us", ""});
  // The reference's own growth, measured in the same rounds, is what the machine's caches and
  // loopback make of more viewers; camstream may add little to it.
  const double growth = mostCs.cpuPerFrameUs / oneCs.cpuPerFrameUs;
  const double referenceGrowth = mostRef.cpuPerFrameUs / oneRef.cpuPerFrameUs;
  report.verdicts.push_back({withRatios("5. CPU per frame growth from 1 to " + most +
                                            " viewers <= the reference's growth + 0.05 (" + number(referenceGrowth) + ")",
                                        growth, "the thread-per-viewer reference's growth",
                                        mostThreads.cpuPerFrameUs / oneThreads.cpuPerFrameUs),
                             growth <= referenceGrowth + 0.05});
}

// 5. Start-up to the first byte of /stream, against the two v4l2-ctl runs it includes.
void benchStartup(Report& report) {
  std::fprintf(stderr, "start-up\n");
  const int startups = settings.quick ? 1 : 5;
  std::vector<double> startupMs, toolsMs;
  for (int i = 0; i < startups; ++i) {
    toolsMs.push_back(timeTool({"v4l2-ctl", "--device", "/dev/video0", "--all"}) +
                      timeTool({"v4l2-ctl", "--list-formats-ext", "-d", "/dev/video0"}));
    startupMs.push_back(timeStartup(camstreamProgram()));
  }
  const double startup = median(startupMs), tools = median(toolsMs);
  report.rows.push_back({"5. start-up to the first byte of /stream (ref: the two v4l2-ctl runs)", startup, tools,
                         "ms", "<= ref + 50 ms"});
  report.verdicts.push_back({"5. start-up <= the two v4l2-ctl runs + 50 ms (" + number(startup) + " vs " +
                                 number(tools) + " + 50 ms)",
                             startup <= tools + 50});
}

// 6. Broadcast: every viewer every frame, from one shared copy.
constexpr std::size_t kBroadcastViewers = 100;

// CPU, every viewer's share of the camera's frames and latency as viewers are added.
void benchBroadcastSteps(Report& report) {
  const std::vector<std::size_t> viewerCounts{1, 10, kBroadcastViewers};
  const std::vector<StreamRun> steps =
      measureStepsRounds({broadcastProgram()}, viewerCounts, "steps", scaled(5000)).at(0);
  const StreamRun &one = steps.front(), &most = steps.back();
  const auto viewers = [&](std::size_t step) {
    return std::to_string(viewerCounts[step]) + (viewerCounts[step] == 1 ? " viewer" : " viewers");
  };
  auto& rows = report.rows;
  rows.push_back({"6. broadcast: CPU per delivered frame, 1 viewer", one.cpuPerFrameUs, NAN, "us", ""});
  for (std::size_t step = 1; step < steps.size(); ++step) {
    rows.push_back({"6. broadcast: CPU per delivered frame, " + viewers(step) + " (ref: 1 viewer)",
                    steps[step].cpuPerFrameUs, one.cpuPerFrameUs, "us",
                    step + 1 == steps.size() ? "<= 1.2x" : ""});
  }
  rows.push_back(
      {"6. broadcast: the worst viewer's share of the camera's frames, " + viewers(steps.size() - 1),
       100 * most.worstViewerShare, NAN, "%", ">= 95% for every viewer"});
  for (std::size_t step = 0; step < steps.size(); ++step)
    rows.push_back({"6. broadcast: latency p99, " + viewers(step), steps[step].latency.p99Ms, NAN, "ms", ""});
  const double growth = most.cpuPerFrameUs / one.cpuPerFrameUs;
  report.verdicts.push_back({withRatio("6. broadcast: CPU per delivered frame at " +
                                           viewers(steps.size() - 1) + " <= 1.2x one viewer's",
                                       growth),
                             growth <= 1.2});
  report.verdicts.push_back({"6. broadcast: every viewer gets >= 95% of the camera's frames at " +
                                 viewers(steps.size() - 1) + " (worst " +
                                 number(100 * most.worstViewerShare) + "%)",
                             most.worstViewerShare >= 0.95});
}

// What viewers that stop reading together cost the service.
void benchBroadcastStalled(Report& report) {
  std::vector<double> growths;
  for (int round = 0; round < settings.rounds; ++round)
    growths.push_back(measureStalledGrowth(broadcastProgram(), kBroadcastViewers, round));
  const double growthKiB = median(growths) / 1024.0;
  // Which frames the stalled writes hold cannot be seen from outside. Stopped at the same moment,
  // they hold the same one or two; beyond those, a viewer may cost only its own small state.
  const double boundKiB = (2.0 * kFrameBytes + kBroadcastViewers * 4096.0) / 1024.0;
  const std::string viewers = std::to_string(kBroadcastViewers);
  const std::string bound = "2 frames + " + viewers + " x 4 KiB";
  const std::string spell =
      std::to_string(stalledSpell().count() / 2) + " to " + std::to_string(stalledSpell().count()) + " ms";
  report.rows.push_back({"6. broadcast: own RSS growth (RssAnon), " + viewers +
                             " viewers stopped reading at once, " + spell + " after against before",
                         growthKiB, NAN, "KiB",
                         "<= " + bound + " = " + number(boundKiB) +
                             " KiB (stopped together, they hold the same one or two frames)"});
  report.rows.push_back(
      {"6. broadcast: own RSS growth per stopped viewer", growthKiB / kBroadcastViewers, NAN, "KiB", ""});
  report.verdicts.push_back({"6. broadcast: own RSS growth after " + viewers + " viewers stop <= " + bound +
                                 " (" + number(growthKiB) + " vs " + number(boundKiB) + " KiB)",
                             growthKiB <= boundKiB});
}

void benchBroadcast(Report& report) {
  std::fprintf(stderr, "broadcast\n");
  benchBroadcastSteps(report);
  benchBroadcastStalled(report);
}

// 12. Broadcast past one loop: --loops spreads the viewers over loops on threads of their own.
constexpr std::size_t kSpreadLoops = 8;
constexpr std::size_t kCrowd = 1000;
constexpr std::size_t kOneLoopCrowd = 300;
// Threads that read the viewers: 7.5 GB/s arrive at 1,000 viewers, more than one thread copies.
constexpr std::size_t kCrowdReaders = 8;

const Program& spreadProgram() {
  static const Program program{"loops", {e2e::serviceBinary(), "--broadcast", "--loops", std::to_string(kSpreadLoops)}};
  return program;
}

// measureSteps with the viewers read by several threads.
std::vector<StreamRun> measureCrowdSteps(const Program& program, const std::vector<std::size_t>& viewerCounts,
                                         const std::string& what, milliseconds window, int round) {
  auto child = launch(program, 30, what + "-round" + std::to_string(round));
  ViewerCrowd crowd(kCrowdReaders);
  std::vector<StreamRun> runs;
  for (std::size_t count : viewerCounts) {
    const milliseconds warmup = scaled(crowd.size() == 0 ? 1000 : 2000);
    if (!crowd.connect(count - crowd.size())) die(program.name + ": " + crowd.error());
    runs.push_back(
        measureWindow(program, *child, crowd, what + "-viewers" + std::to_string(count), warmup, window));
  }
  return runs;
}

// Each step's median over the rounds, for every program, taking turns as measureStepsRounds does.
std::vector<std::vector<StreamRun>> measureCrowdRounds(const std::vector<Program>& programs,
                                                       const std::vector<std::size_t>& viewerCounts,
                                                       const std::string& what, milliseconds window) {
  std::vector<std::vector<std::vector<StreamRun>>> runs(
      programs.size(), std::vector<std::vector<StreamRun>>(viewerCounts.size()));
  for (int round = 0; round < settings.rounds; ++round) {
    for (std::size_t i : turnOrder(programs.size(), round)) {
      std::vector<StreamRun> steps = measureCrowdSteps(programs[i], viewerCounts, what, window, round);
      for (std::size_t step = 0; step < steps.size(); ++step) runs[i][step].push_back(std::move(steps[step]));
    }
  }
  std::vector<std::vector<StreamRun>> medians(programs.size());
  for (std::size_t i = 0; i < programs.size(); ++i) {
    for (const std::vector<StreamRun>& stepRuns : runs[i]) medians[i].push_back(medianRun(stepRuns));
  }
  return medians;
}

void benchSpreadCrowd(Report& report) {
  const std::vector<std::size_t> counts{kBroadcastViewers, kCrowd};
  const std::vector<StreamRun> steps = measureCrowdRounds({spreadProgram()}, counts, "loops", scaled(5000)).at(0);
  const StreamRun &hundred = steps.front(), &crowd = steps.back();
  const std::string loops = "12. broadcast, --loops " + std::to_string(kSpreadLoops) + ": ";
  const std::string crowdText = std::to_string(kCrowd) + " viewers";
  auto& rows = report.rows;
  rows.push_back({loops + "CPU per delivered frame, 100 viewers", hundred.cpuPerFrameUs, NAN, "us", ""});
  rows.push_back({loops + "CPU per delivered frame, " + crowdText + " (ref: 100 viewers)", crowd.cpuPerFrameUs,
                  hundred.cpuPerFrameUs, "us", "<= 1.1x"});
  rows.push_back({loops + "the worst viewer's share of the camera's frames, " + crowdText,
                  100 * crowd.worstViewerShare, NAN, "%", ">= 95% for every viewer"});
  rows.push_back({loops + "latency p50, " + crowdText, crowd.latency.p50Ms, NAN, "ms", ""});
  rows.push_back({loops + "latency p99, " + crowdText, crowd.latency.p99Ms, NAN, "ms", "<= 50 ms"});
  const double growth = crowd.cpuPerFrameUs / hundred.cpuPerFrameUs;
  report.verdicts.push_back(
      {withRatio(loops + "CPU per delivered frame at " + crowdText + " <= 1.1x 100 viewers'", growth), growth <= 1.1});
  report.verdicts.push_back({loops + "every viewer gets >= 95% of the camera's frames at " + crowdText + " (worst " +
                                 number(100 * crowd.worstViewerShare) + "%)",
                             crowd.worstViewerShare >= 0.95});
  report.verdicts.push_back({loops + "latency p99 at " + crowdText + " <= 50 ms (" + number(crowd.latency.p99Ms) +
                                 " ms)",
                             crowd.latency.p99Ms <= 50});
}

// One loop, as without --loops; beside the baseline build when there is one.
void benchOneLoopCrowd(Report& report) {
  std::vector<Program> programs{broadcastProgram()};
  if (!settings.baseline.empty()) programs.push_back(Program{"baseline", {settings.baseline, "--broadcast"}});
  const std::vector<std::vector<StreamRun>> runs =
      measureCrowdRounds(programs, {kOneLoopCrowd, kCrowd}, "oneloop", scaled(5000));
  const StreamRun& one = runs.at(0).at(0);
  const std::string loop = "12. broadcast, one loop: ";
  const std::string crowdText = std::to_string(kOneLoopCrowd) + " viewers";
  const StreamRun* baseline = runs.size() > 1 ? &runs[1][0] : nullptr;
  const auto against = [&](double StreamRun::*figure) { return baseline ? baseline->*figure : NAN; };
  auto& rows = report.rows;
  rows.push_back({loop + "CPU per delivered frame, " + crowdText + (baseline ? " (ref: baseline)" : ""),
                  one.cpuPerFrameUs, against(&StreamRun::cpuPerFrameUs), "us", ""});
  rows.push_back({loop + "the worst viewer's share of the camera's frames, " + crowdText,
                  100 * one.worstViewerShare, baseline ? 100 * baseline->worstViewerShare : NAN, "%", ""});
  rows.push_back({loop + "latency p99, " + crowdText, one.latency.p99Ms, baseline ? baseline->latency.p99Ms : NAN,
                  "ms", ""});
  // Beyond what one loop can write: the capture skips to the newest frame, so frames do not wait
  // in the capture buffers on top of the loop's own pass.
  const StreamRun& over = runs.at(0).at(1);
  const StreamRun* overBaseline = runs.size() > 1 ? &runs[1][1] : nullptr;
  const std::string overText = std::to_string(kCrowd) + " viewers (more than one loop can write to)";
  rows.push_back({loop + "latency p50, " + overText, over.latency.p50Ms,
                  overBaseline ? overBaseline->latency.p50Ms : NAN, "ms", ""});
  rows.push_back({loop + "latency p99, " + overText, over.latency.p99Ms,
                  overBaseline ? overBaseline->latency.p99Ms : NAN, "ms", ""});
  rows.push_back({loop + "the worst viewer's share of the camera's frames, " + overText, 100 * over.worstViewerShare,
                  overBaseline ? 100 * overBaseline->worstViewerShare : NAN, "%", ""});
}

void benchLoops(Report& report) {
  std::fprintf(stderr, "broadcast past one loop\n");
  benchSpreadCrowd(report);
  benchOneLoopCrowd(report);
}

template <typename Run>
double medianOf(const std::vector<Run>& runs, double Run::*figure) {
  std::vector<double> values;
  for (const Run& run : runs) values.push_back(run.*figure);
  return median(values);
}

// 7. Floods: connections that hold the service without watching, viewers that stop reading or
// leave, and what they cost the service and the viewers that stay.
void benchFlood(Report& report) {
  std::fprintf(stderr, "flood\n");
  const std::size_t each = settings.quick ? 200 : 2000;
  const std::size_t leaving = settings.quick ? 30 : 300;
  const std::size_t stalled = settings.quick ? 20 : 200;
  std::vector<FloodRun> floods;
  std::vector<DepartureRun> departures;
  std::vector<double> besideDefault, besideBroadcast;
  for (int round = 0; round < settings.rounds; ++round) {
    floods.push_back(measureFlood(camstreamProgram(), each, round));
    departures.push_back(measureDepartures(camstreamProgram(), leaving, round));
    besideDefault.push_back(measureBesideStalled(camstreamProgram(), stalled, 2 * stalled, round));
    besideBroadcast.push_back(measureBesideStalled(broadcastProgram(), stalled, 2, round));
  }
  auto& rows = report.rows;
  const std::string connections = std::to_string(2 * each);
  rows.push_back(
      {"7. flood: RssAnon at rest, before the flood", medianOf(floods, &FloodRun::restMiB), NAN, "MiB", ""});
  rows.push_back({"7. flood: RssAnon added per connection while " + std::to_string(each) +
                      " half-sent 60 KB request heads and " + std::to_string(each) +
                      " idle connections are open",
                  medianOf(floods, &FloodRun::heldPerConnectionKiB), NAN, "KiB", ""});
  rows.push_back({"7. flood: of those " + connections + ", the connections the service still held then",
                  medianOf(floods, &FloodRun::heldConnections), NAN, "connections", ""});
  const double left = medianOf(floods, &FloodRun::leftMiB);
  rows.push_back(
      {"7. flood: RssAnon 5 s after they closed, against before the flood", left, NAN, "MiB", "<= 2 MiB"});
  report.verdicts.push_back({"7. flood: RssAnon 5 s after " + connections +
                                 " connections closed within 2 MiB of "
                                 "before the flood (" +
                                 number(left) + " MiB)",
                             left <= 2.0});

  const std::string departed = std::to_string(leaving);
  const double nextFrame = medianOf(departures, &DepartureRun::firstFrameSeconds);
  rows.push_back({"7. departures: a new viewer's first frame after " + departed +
                      " viewers watched and left (half FIN, half RST), default mode",
                  nextFrame, NAN, "s", "<= 0.2 s"});
  rows.push_back(
      {"7. departures: the service's descriptors still open for the " + departed + " when that frame arrived",
       medianOf(departures, &DepartureRun::descriptorsLeft), NAN, "descriptors", ""});
  report.verdicts.push_back(
      {"7. departures: next frame after " + departed + " departures <= 0.2 s (" + number(nextFrame) + " s)",
       nextFrame <= 0.2});

  const std::string standing = std::to_string(stalled);
  using Mode = std::pair<std::string, const std::vector<double>*>;
  for (const auto& [mode, runs] :
       {Mode{"default mode", &besideDefault}, Mode{"--broadcast", &besideBroadcast}}) {
    const double fps = median(*runs);
    rows.push_back({"7. beside stalled: a healthy viewer's frames/s beside " + standing +
                        " stalled viewers (SO_RCVBUF 4096, never read), " + mode + " (ref: the camera's)",
                    fps, 30, "frames/s", ">= 29 frames/s"});
    report.verdicts.push_back({"7. beside stalled: a healthy viewer gets >= 29 frames/s beside " + standing +
                                   " stalled viewers, " + mode + " (" + number(fps) + ")",
                               fps >= 29});
  }
}

// 8. Accounts: camstream with --users, its viewer while someone guesses passwords, and a viewer
// that connects again and again.
constexpr double kGuessesPerSecond = 200;
constexpr std::size_t kGuessSources = 20;  // 127.0.0.2 to 127.0.0.21

// Writes `text` to `path` with mode 0600, whatever the umask.
void writePrivateFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  std::error_code failed;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               failed);
  if (failed) die("cannot make " + path + " private: " + failed.message());
}

// The hash camstream itself makes of `password` (`--hash-password`, from standard input).
std::string hashPassword(const std::string& password) {
  const std::string input = settings.outDir + "/password.txt";
  writePrivateFile(input, password + "\n");
  const testing::Finished made =
      testing::runToEnd({"/bin/sh", "-c", "exec \"$0\" --hash-password < \"$CAMSTREAM_INPUT\"", e2e::serviceBinary()},
                        milliseconds(30000), {.env = {{"CAMSTREAM_INPUT", input}}});
  std::filesystem::remove(input);
  std::string hash = made.output.substr(0, made.output.find('\n'));
  if (made.status != 0 || !hash.starts_with("$y$")) die("camstream --hash-password failed: " + made.errors);
  return hash;
}

struct AccountsRun {
  StreamRun quiet, attacked;  // the same viewer, without and then with the guesses
  GuessAnswers answers;
  double guessesPerSecond = 0;
  double firstHeadMs = 0, laterHeadMs = 0;  // to the response head: first connection, median of the rest
  double firstCpuMs = 0, laterCpuMs = 0;    // the service's CPU time for them, the same way
};

AccountsRun measureAccounts(const Program& program, const std::string& viewerFields,
                            const std::string& reconnectFields, const std::string& guessFields, int round) {
  const std::string suffix = "-round" + std::to_string(round);
  const std::string what = program.name + " (accounts): ";
  auto child = launch(program, 30, "accounts" + suffix);
  AccountsRun run;

  // A viewer that comes back again and again with the same credentials, while nobody else watches
  // (in default mode another viewer would take half the frames from the one measured next).
  const std::string reconnect = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1:9090\r\n" + reconnectFields + "\r\n";
  const std::size_t connections = settings.quick ? 10 : 50;
  std::vector<double> laterHeads, laterCpu;
  for (std::size_t i = 0; i < connections; ++i) {
    const CpuTime before = readCpuTime(child->pid());
    std::string error;
    const std::optional<std::chrono::nanoseconds> head = timeResponseHead(reconnect, error);
    if (!head) die(what + "reconnection " + std::to_string(i + 1) + ": " + error);
    const double cpuMs = static_cast<double>(readCpuTime(child->pid()).programNs - before.programNs) / 1e6;
    const double headMs = static_cast<double>(head->count()) / 1e6;
    if (i == 0) {
      run.firstHeadMs = headMs;
      run.firstCpuMs = cpuMs;
    } else {
      laterHeads.push_back(headMs);
      laterCpu.push_back(cpuMs);
    }
  }
  run.laterHeadMs = median(laterHeads);
  run.laterCpuMs = median(laterCpu);
  std::fprintf(stderr,
               "  %-9s %zu connections with the same credentials: response head in %.3f ms the first time "
               "(%.3f ms CPU), then %.3f ms (%.3f ms CPU) median\n",
               program.name.c_str(), connections, run.firstHeadMs, run.firstCpuMs, run.laterHeadMs, run.laterCpuMs);

  // The viewer, without and then with the guesses, moments apart in the same process. The attacked
  // window starts with the first guess: the hashes of the first refusals are in it.
  ViewerSet viewer;
  viewer.setRequestFields(viewerFields);
  if (!viewer.connect(1)) die(what + viewer.error());
  const milliseconds window = scaled(6000);
  run.quiet = measureWindow(program, *child, viewer, "accounts-quiet" + suffix, scaled(1000), window, settings.quick);
  std::vector<std::string> sources;
  for (std::size_t i = 0; i < kGuessSources; ++i) sources.push_back("127.0.0." + std::to_string(2 + i));
  const auto guessing = Clock::now();
  GuessFlood guesses(sources, kGuessesPerSecond,
                     "GET /stream HTTP/1.1\r\nHost: 127.0.0.1:9090\r\n" + guessFields + "\r\n");
  run.attacked =
      measureWindow(program, *child, viewer, "accounts-attacked" + suffix, milliseconds(0), window, settings.quick);
  run.answers = guesses.stop();
  run.guessesPerSecond =
      static_cast<double>(run.answers.sent) / std::chrono::duration<double>(Clock::now() - guessing).count();
  if (!guesses.error().empty()) die(what + "guesses: " + guesses.error());
  if (!child->running()) die(what + "the service ended");
  std::fprintf(stderr,
               "  %-9s %zu guesses (%.0f/s) from %zu addresses: %zu answered 401, %zu 429, %zu 503, %zu other, "
               "%zu unanswered\n",
               program.name.c_str(), run.answers.sent, run.guessesPerSecond, kGuessSources, run.answers.unauthorized,
               run.answers.tooMany, run.answers.busy, run.answers.other, run.answers.unanswered);
  return run;
}

void benchAccounts(Report& report) {
  std::fprintf(stderr, "accounts\n");
  const std::string usersFile = settings.outDir + "/users";
  writePrivateFile(usersFile, "# written by camstream_bench\nviewer:" + hashPassword("viewer's secret") +
                                  "\nreturning:" + hashPassword("returning secret") + "\n");
  const Program program{"accounts", {e2e::serviceBinary(), "--users", usersFile}};
  std::vector<AccountsRun> runs;
  std::vector<double> p99Growths;
  for (int round = 0; round < settings.rounds; ++round) {
    runs.push_back(measureAccounts(program, basicAuthorization("viewer", "viewer's secret"),
                                   basicAuthorization("returning", "returning secret"),
                                   basicAuthorization("viewer", "a wrong guess"), round));
    p99Growths.push_back(runs.back().attacked.latency.p99Ms - runs.back().quiet.latency.p99Ms);
  }
  const auto of = [&](const std::function<double(const AccountsRun&)>& figure) {
    std::vector<double> values;
    for (const AccountsRun& run : runs) values.push_back(figure(run));
    return median(values);
  };
  const double fps = of([](const AccountsRun& run) { return run.attacked.framesPerSecond; });
  const double quietP99 = of([](const AccountsRun& run) { return run.quiet.latency.p99Ms; });
  const double attackedP99 = of([](const AccountsRun& run) { return run.attacked.latency.p99Ms; });
  const double growth = median(p99Growths);
  const double laterHead = of([](const AccountsRun& run) { return run.laterHeadMs; });
  const std::string guessing = std::to_string(static_cast<int>(kGuessesPerSecond)) + " wrong passwords/s from " +
                               std::to_string(kGuessSources) + " addresses";
  const std::string later = std::to_string(settings.quick ? 9 : 49);
  auto& rows = report.rows;
  rows.push_back({"8. accounts: the viewer's frames/s with --users, " + guessing + " (ref: the camera's)", fps, 30,
                  "frames/s", ">= 29.5 frames/s"});
  rows.push_back({"8. accounts: the viewer's frames/s, no guesses", of([](const AccountsRun& run) {
                    return run.quiet.framesPerSecond;
                  }),
                  30, "frames/s", ""});
  rows.push_back({"8. accounts: the viewer's latency p99, no guesses", quietP99, NAN, "ms", ""});
  rows.push_back({"8. accounts: the viewer's latency p99, " + guessing + " (ref: no guesses)", attackedP99, quietP99,
                  "ms", ""});
  rows.push_back({"8. accounts: p99 with the guesses less p99 without, in the same round", growth, NAN, "ms",
                  "<= 2 ms"});
  rows.push_back({"8. accounts: guesses sent a second", of([](const AccountsRun& run) {
                    return run.guessesPerSecond;
                  }),
                  kGuessesPerSecond, "guesses/s", ""});
  using Count = std::pair<std::string, std::size_t GuessAnswers::*>;
  for (const auto& [answer, count] : {Count{"401 (a hash computed for each)", &GuessAnswers::unauthorized},
                                      Count{"429 (no hash)", &GuessAnswers::tooMany},
                                      Count{"503 (no hash: every verifier busy)", &GuessAnswers::busy}}) {
    rows.push_back({"8. accounts: guesses answered " + answer,
                    of([count = count](const AccountsRun& run) { return static_cast<double>(run.answers.*count); }),
                    NAN, "guesses", ""});
  }
  rows.push_back({"8. accounts: a viewer's first connection, to the response head", of([](const AccountsRun& run) {
                    return run.firstHeadMs;
                  }),
                  NAN, "ms", ""});
  rows.push_back({"8. accounts: its " + later + " connections after, same credentials, to the response head (median)",
                  laterHead, NAN, "ms", "< 1 ms"});
  rows.push_back({"8. accounts: the service's CPU time for the first connection", of([](const AccountsRun& run) {
                    return run.firstCpuMs;
                  }),
                  NAN, "ms", ""});
  rows.push_back({"8. accounts: the service's CPU time for each of the " + later + " after (median)",
                  of([](const AccountsRun& run) { return run.laterCpuMs; }), NAN, "ms", ""});
  report.verdicts.push_back(
      {"8. accounts: the viewer gets >= 29.5 frames/s beside " + guessing + " (" + number(fps) + ")", fps >= 29.5});
  report.verdicts.push_back({"8. accounts: the viewer's p99 with the guesses within 2 ms of without (" +
                                 number(attackedP99) + " vs " + number(quietP99) + " ms, " + number(growth) +
                                 " ms more)",
                             growth <= 2.0});
  report.verdicts.push_back({"8. accounts: a reconnection with the same credentials computes no hash: response head "
                             "in < 1 ms (" +
                                 number(laterHead) + " ms)",
                             laterHead < 1.0});
}

// 9. HTTPS: camstream with a certificate beside camstream without, in the same rounds.

struct TlsFiles {
  std::string authority;  // what the viewers trust
  std::string certificate, key;
};

// Runs `openssl` with `arguments`, or ends the run.
void openssl(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const testing::Finished run = testing::runToEnd(argv, milliseconds(30000));
  if (run.status != 0) die("openssl " + arguments.front() + " failed: " + run.output + run.errors);
}

// A certificate authority of the run's own and a certificate it signed for 127.0.0.1, in DIR/tls:
// ECDSA P-256 keys, what certbot issues by default.
TlsFiles makeCertificate() {
  const std::string directory = settings.outDir + "/tls";
  std::filesystem::remove_all(directory);
  std::filesystem::create_directories(directory);
  const TlsFiles files{directory + "/authority.pem", directory + "/server.pem", directory + "/server.key"};
  const std::string authorityKey = directory + "/authority.key", request = directory + "/server.csr",
                    extensions = directory + "/server.ext";
  const std::vector<std::string> p256{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> authority{"req", "-x509"};
  authority.insert(authority.end(), p256.begin(), p256.end());
  authority.insert(authority.end(), {"-keyout", authorityKey, "-out", files.authority, "-days", "2", "-subj",
                                     "/CN=camstream bench authority", "-addext", "basicConstraints=critical,CA:TRUE",
                                     "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  openssl(authority);
  std::vector<std::string> server{"req", "-new"};
  server.insert(server.end(), p256.begin(), p256.end());
  server.insert(server.end(), {"-keyout", files.key, "-out", request, "-subj", "/CN=camstream bench"});
  openssl(server);
  std::ofstream(extensions) << "basicConstraints = critical, CA:FALSE\n"
                               "keyUsage = critical, digitalSignature\n"
                               "extendedKeyUsage = serverAuth\n"
                               "subjectAltName = IP:127.0.0.1, DNS:localhost\n";
  openssl({"x509", "-req", "-in", request, "-CA", files.authority, "-CAkey", authorityKey, "-set_serial", "1",
           "-days", "2", "-extfile", extensions, "-out", files.certificate});
  return files;
}

void benchTls(Report& report) {
  std::fprintf(stderr, "tls\n");
  const TlsFiles files = makeCertificate();
  // Named apart from the other sections' camstream, whose logs would otherwise be overwritten.
  const Program plain{"plain", {e2e::serviceBinary()}};
  const Program tls{"tls", {e2e::serviceBinary(), "--tls-cert", files.certificate, "--tls-key", files.key},
                    files.authority};
  const std::size_t manyViewers = settings.quick ? 20 : 50;
  const std::vector<std::vector<StreamRun>> oneRounds = measureStreamRounds({plain, tls}, 30, 1, scaled(10000));
  const std::vector<std::vector<StreamRun>> manyRounds =
      measureStreamRounds({plain, tls}, 30, manyViewers, scaled(5000));
  const std::vector<std::vector<StreamRun>> ceilingRounds = measureStreamRounds({plain, tls}, 0, 1, scaled(5000));
  const std::vector<StreamRun> one = medianRuns(oneRounds), many = medianRuns(manyRounds),
                               ceiling = medianRuns(ceilingRounds);
  const StreamRun &onePlain = one[0], &oneTls = one[1], &manyPlain = many[0], &manyTls = many[1];
  const StreamRun &ceilingPlain = ceiling[0], &ceilingTls = ceiling[1];
  writeLatencies("tls", oneTls.latenciesNs);
  writeLatencies("tls-plain", onePlain.latenciesNs);

  auto& rows = report.rows;
  const std::string manyLabel = std::to_string(manyViewers) + " viewers";
  const std::string samePlain = "(ref: plain HTTP, same rounds)";
  rows.push_back({"9. TLS: frames/s at 30 fps, 1 viewer " + samePlain, oneTls.framesPerSecond,
                  onePlain.framesPerSecond, "frames/s", ""});
  rows.push_back({"9. TLS: CPU per frame at 30 fps, 1 viewer, " + negotiatedTls + " " + samePlain,
                  oneTls.cpuPerFrameUs, onePlain.cpuPerFrameUs, "us", "<= 1.5x (near 1.3x with AES-NI)"});
  const std::vector<double> toPlain = cpuRatios(oneRounds[1], oneRounds[0]);
  rows.push_back({"9. TLS: CPU per frame at 30 fps, 1 viewer, against plain HTTP in the same round: lowest",
                  *std::min_element(toPlain.begin(), toPlain.end()), NAN, "x", ""});
  rows.push_back({"9. TLS: CPU per frame at 30 fps, 1 viewer, against plain HTTP in the same round: highest",
                  *std::max_element(toPlain.begin(), toPlain.end()), NAN, "x", ""});
  rows.push_back({"9. TLS: CPU per frame at 30 fps, " + manyLabel + " " + samePlain, manyTls.cpuPerFrameUs,
                  manyPlain.cpuPerFrameUs, "us", "<= 1.5x"});
  using Pair = std::tuple<std::string, const StreamRun*, const StreamRun*>;
  for (const auto& [label, withTls, without] :
       {Pair{"1 viewer", &oneTls, &onePlain}, Pair{manyLabel, &manyTls, &manyPlain}}) {
    rows.push_back({"9. TLS: latency p50 (to the frame's last byte, decrypted), 30 fps, " + label + " " + samePlain,
                    withTls->latency.p50Ms, without->latency.p50Ms, "ms", ""});
    rows.push_back({"9. TLS: latency p99 (to the frame's last byte, decrypted), 30 fps, " + label + " " + samePlain,
                    withTls->latency.p99Ms, without->latency.p99Ms, "ms", "<= ref + 1 ms"});
    rows.push_back({"9. TLS: latency p50 to the frame's first byte, decrypted, 30 fps, " + label + " " + samePlain,
                    withTls->firstByte.p50Ms, without->firstByte.p50Ms, "ms", ""});
    rows.push_back({"9. TLS: latency p99 to the frame's first byte, decrypted, 30 fps, " + label + " " + samePlain,
                    withTls->firstByte.p99Ms, without->firstByte.p99Ms, "ms", "<= ref + 1 ms"});
  }
  rows.push_back({"9. TLS: throughput ceiling, 250000-byte frames, 1 viewer " + samePlain,
                  ceilingTls.framesPerSecond, ceilingPlain.framesPerSecond, "frames/s", ">= 0.6x"});
  rows.push_back({"9. TLS: CPU per frame at the ceiling " + samePlain, ceilingTls.cpuPerFrameUs,
                  ceilingPlain.cpuPerFrameUs, "us", ""});
  // A ceiling the viewer sets is not the service's: its decrypting, beside the frame interval.
  rows.push_back({"9. TLS: the viewer's own CPU per frame at the ceiling (reading, decrypting) " + samePlain,
                  ceilingTls.viewerPerFrameUs, ceilingPlain.viewerPerFrameUs, "us", ""});

  const auto cpuVerdict = [&](const std::string& label, const StreamRun& withTls, const StreamRun& without) {
    const double ratio = withTls.cpuPerFrameUs / without.cpuPerFrameUs;
    report.verdicts.push_back(
        {withRatio("9. TLS: CPU per frame at 30 fps, " + label + " <= 1.5x plain HTTP's", ratio), ratio <= 1.5});
  };
  cpuVerdict("1 viewer", oneTls, onePlain);
  cpuVerdict(manyLabel, manyTls, manyPlain);
  using Figure = std::pair<std::string, Latency StreamRun::*>;
  for (const auto& [label, withTls, without] :
       {Pair{"1 viewer", &oneTls, &onePlain}, Pair{manyLabel, &manyTls, &manyPlain}}) {
    for (const auto& [what, figure] : {Figure{"latency p99", &StreamRun::latency},
                                       Figure{"latency p99 to the first byte", &StreamRun::firstByte}}) {
      const double p99 = (withTls->*figure).p99Ms, plainP99 = (without->*figure).p99Ms;
      report.verdicts.push_back({"9. TLS: " + what + " at " + label + " <= plain HTTP's + 1 ms (" + number(p99) +
                                     " vs " + number(plainP99) + " ms)",
                                 p99 <= plainP99 + 1.0});
    }
  }
  const double ceilingRatio = ceilingTls.framesPerSecond / ceilingPlain.framesPerSecond;
  report.verdicts.push_back(
      {withRatio("9. TLS: throughput ceiling >= 0.6x plain HTTP's", ceilingRatio), ceilingRatio >= 0.6});
}

// 10. Persistent: the camera goes away and comes back while the service (--persistent) keeps its
// viewers, who get a placeholder once a second meanwhile.

// The moment `name` is created again in `directory` after it was removed (CLOCK_MONOTONIC ns), seen
// through inotify by a thread of its own, so that the moment is the event's and not that of a look
// between the viewers' reads.
class NodeWatch {
 public:
  NodeWatch(const std::string& directory, std::string name)
      : name_(std::move(name)),
        inotify_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)),
        stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (inotify_ < 0 || stop_ < 0 ||
        ::inotify_add_watch(inotify_, directory.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM) < 0)
      die("inotify on " + directory + ": " + std::strerror(errno));
    thread_ = std::thread([this] { watch(); });
  }
  ~NodeWatch() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(inotify_);
    ::close(stop_);
  }
  NodeWatch(const NodeWatch&) = delete;
  NodeWatch& operator=(const NodeWatch&) = delete;

  [[nodiscard]] std::optional<std::uint64_t> reappearedNs() const {
    std::lock_guard lock(mutex_);
    return reappeared_;
  }

 private:
  void watch() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      pollfd ready[2] = {{.fd = inotify_, .events = POLLIN, .revents = 0},
                         {.fd = stop_, .events = POLLIN, .revents = 0}};
      if (::poll(ready, 2, -1) < 0 && errno != EINTR) return;
      if (ready[1].revents != 0) return;
      const std::uint64_t now = monotonicNs();
      const ssize_t got = ::read(inotify_, buffer, sizeof buffer);
      for (ssize_t at = 0; got > 0 && at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->len == 0 || name_ != event->name) continue;
        std::lock_guard lock(mutex_);
        if ((event->mask & (IN_DELETE | IN_MOVED_FROM)) != 0) removed_ = true;
        if ((event->mask & (IN_CREATE | IN_MOVED_TO)) != 0 && removed_ && !reappeared_) reappeared_ = now;
      }
    }
  }

  const std::string name_;
  const int inotify_, stop_;
  mutable std::mutex mutex_;
  bool removed_ = false;
  std::optional<std::uint64_t> reappeared_;
  std::thread thread_;
};

// Waits until the log at `path` of `child` holds `text`, `pass` spending 20 ms between looks; false when
// the child ends, `pass` fails or at the limit.
bool waitForLog(ChildProcess& child, const std::string& path, const std::string& text, milliseconds limit,
                const std::function<bool(milliseconds)>& pass) {
  const auto deadline = Clock::now() + limit;
  while (e2e::readFile(path).find(text) == std::string::npos) {
    if (!child.running() || Clock::now() > deadline || !pass(milliseconds(20))) return false;
  }
  return true;
}

// The frame at which the emulated camera is unplugged: a second or so of streaming first.
std::uint32_t unplugFrame() { return settings.quick ? 10 : 30; }
constexpr double kPersistentFps = 30;

// A fresh node directory for the emulator's real files (FAKECAM_NODE_DIR) and its switches: the
// node video0 is a real file there, removed at the unplug and made again `awaySeconds` later, for
// the service's inotify watch (and this harness's) to see.
std::map<std::string, std::string> nodeDirectory(const std::string& tag, double awaySeconds, std::string& device) {
  const std::string directory = settings.outDir + "/" + tag + "-nodes";
  std::filesystem::remove_all(directory);
  std::filesystem::create_directories(directory);
  device = directory + "/video0";
  return {{"FAKECAM_NODE_DIR", directory},
          {"FAKECAM_DEVICE", device},
          {"FAKECAM_EVENTS", std::to_string(unplugFrame()) + ":unplug=" + number(awaySeconds)}};
}

// One unplug and replug under a viewer: the seconds from the node's return to the last byte of the
// first live frame at the viewer. With `inotify` the node is a real file in a directory of
// its own, which the service watches; the moment it comes back is taken from this harness's own
// watch of the directory. Without, the node is /dev/video0 in the emulator's mind only: nothing
// changes in any directory, the service finds it at its once-a-second look, and the moment it came
// back is the emulator's own timing, `awaySeconds` after the unplug, which came at the due time of
// frame unplugFrame(): the last live frame's stamp plus the frame intervals up to it. (The stamp is
// taken once the frame is encoded, a few ms after its due time, so this moment may come those few
// ms late; the runs with inotify print how far it is from the one seen.)
double measureReplug(bool inotify, double awaySeconds, int run) {
  const std::string tag = std::string(inotify ? "replug-inotify" : "replug-polled") + "-" + std::to_string(run);
  const std::string what = "persistent (" + tag + "): ";
  std::string device = "/dev/video0";
  std::map<std::string, std::string> env{
      {"FAKECAM_EVENTS", std::to_string(unplugFrame()) + ":unplug=" + number(awaySeconds)}};
  std::unique_ptr<NodeWatch> watch;
  if (inotify) {
    env = nodeDirectory(tag, awaySeconds, device);
    watch = std::make_unique<NodeWatch>(env["FAKECAM_NODE_DIR"], "video0");
  }
  const Program program{"persistent", {e2e::serviceBinary(), "--persistent", "--device", device}};
  auto child = launch(program, static_cast<unsigned>(kPersistentFps), tag, env);
  ViewerSet set;
  set.acceptPlaceholders();
  if (!set.connect(1)) die(what + set.error());
  std::optional<PartSample> lastLive, back;
  std::size_t placeholders = 0;
  const auto limit = Clock::now() + milliseconds(20000 + static_cast<int>(awaySeconds * 1000));
  while (!back) {
    if (Clock::now() > limit) die(what + "no live frame came back in time");
    if (!set.pumpParts(1, std::min(limit, Clock::now() + milliseconds(100)))) die(what + set.error());
    if (!child->running()) die(what + "the service ended");
    for (const PartSample& sample : set.takeSamples()) {
      if (back) break;
      if (sample.placeholder) {
        ++placeholders;
      } else if (placeholders == 0) {
        lastLive = sample;
      } else if (lastLive && sample.captureNs > lastLive->captureNs) {
        back = sample;
      }
    }
  }
  if (!lastLive) die(what + "a placeholder before any live frame");
  const double periodNs = 1e9 / kPersistentFps;
  const double unplugNs = static_cast<double>(lastLive->captureNs) +
                          static_cast<double>(unplugFrame() - lastLive->seq) * periodNs;
  const double estimatedNs = unplugNs + awaySeconds * 1e9;
  double appearedNs = estimatedNs;
  std::string seen = "the emulator's timing";
  if (watch) {
    const std::optional<std::uint64_t> appeared = watch->reappearedNs();
    if (!appeared) die(what + "a live frame again, but the node was not seen to come back");
    appearedNs = static_cast<double>(*appeared);
    char text[96];
    std::snprintf(text, sizeof text, "inotify; the emulator's timing %+.1f ms from it",
                  (estimatedNs - appearedNs) / 1e6);
    seen = text;
  }
  if (static_cast<double>(back->captureNs) < appearedNs) die(what + "a live frame captured before the node came back");
  const double seconds = (static_cast<double>(back->arrivedNs) - appearedNs) / 1e9;
  std::fprintf(stderr,
               "  %-10s %-18s away %.2f s after frame %llu: %zu placeholders, first live frame (seq %llu) "
               "%.3f s after the node came back (%s)\n",
               program.name.c_str(), tag.c_str(), awaySeconds, static_cast<unsigned long long>(lastLive->seq),
               placeholders, static_cast<unsigned long long>(back->seq), seconds, seen.c_str());
  return seconds;
}

// The service's CPU while the camera is away, in percent of a core: with no viewer, then 1 and 10
// viewers receiving placeholders.
struct AwayRun {
  double idlePercent = 0, onePercent = 0, tenPercent = 0;
  double onePlaceholdersPerSecond = 0, tenPlaceholdersPerSecond = 0;  // at each viewer
};

AwayRun measureAway(int round) {
  const std::string tag = "away-round" + std::to_string(round);
  const std::string what = "persistent (" + tag + "): ";
  std::string device;
  // Away for the whole run, once it goes.
  const auto env = nodeDirectory(tag, 3600, device);
  const Program program{"persistent", {e2e::serviceBinary(), "--persistent", "--device", device}};
  auto child = launch(program, static_cast<unsigned>(kPersistentFps), tag, env);
  const std::string log = settings.outDir + "/" + program.name + "-" + tag + ".log";
  {
    // The camera waits for a buffer once the service's queue is full: a viewer takes the frames up
    // to the unplug, then leaves.
    ViewerSet first;
    first.acceptPlaceholders();
    if (!first.connect(1)) die(what + first.error());
    const auto reading = [&](milliseconds) { return first.pump(Clock::now() + milliseconds(20)); };
    if (!waitForLog(*child, log, "camera lost: ", milliseconds(20000), reading)) die(what + "the camera was not lost");
    first.leave(ViewerSet::Leave::Fin);
  }
  // Past the camera's closing and the viewer's.
  std::this_thread::sleep_for(std::max(scaled(1500), milliseconds(1100)));
  const milliseconds window = scaled(10000);
  // The CPU share over `window`, reading `set` meanwhile (or sleeping, without); the placeholders a second
  // each viewer got.
  const auto measure = [&](const std::string& step, ViewerSet* set) {
    const CpuTime before = readCpuTime(child->pid());
    const auto start = Clock::now();
    if (set == nullptr) {
      std::this_thread::sleep_until(start + window);
    } else if (!set->pump(start + window)) {
      die(what + set->error());
    }
    const CpuTime after = readCpuTime(child->pid());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (after.threads != before.threads) die(what + "threads came or went mid-window");
    if (!child->running()) die(what + "the service ended");
    const double percent = 100.0 * static_cast<double>(after.programNs - before.programNs) / 1e9 / seconds;
    double perViewer = 0;
    if (set != nullptr) {
      const std::vector<PartSample> samples = set->takeSamples();
      if (std::any_of(samples.begin(), samples.end(), [](const PartSample& s) { return !s.placeholder; }))
        die(what + "a live frame while the camera was away");
      perViewer = static_cast<double>(samples.size()) / static_cast<double>(set->size()) / seconds;
    }
    std::fprintf(stderr, "  %-10s %-18s %-24s CPU %.3f%% of a core over %.1f s, %.2f placeholders/s a viewer\n",
                 program.name.c_str(), tag.c_str(), step.c_str(), percent, seconds, perViewer);
    return std::pair{percent, perViewer};
  };
  AwayRun run;
  run.idlePercent = measure("no viewer", nullptr).first;
  ViewerSet set;
  set.acceptPlaceholders();
  for (const std::size_t viewers : {std::size_t{1}, std::size_t{10}}) {
    if (!set.connect(viewers - set.size())) die(what + set.error());
    if (!set.pump(Clock::now() + std::max(scaled(2000), milliseconds(1200)))) die(what + set.error());
    (void)set.takeSamples();
    const auto [percent, perViewer] = measure(std::to_string(viewers) + " viewer(s)", &set);
    (viewers == 1 ? run.onePercent : run.tenPercent) = percent;
    (viewers == 1 ? run.onePlaceholdersPerSecond : run.tenPlaceholdersPerSecond) = perViewer;
  }
  return run;
}

void benchPersistent(Report& report) {
  std::fprintf(stderr, "persistent\n");
  const int replugs = settings.quick ? 1 : 5;
  std::vector<double> withInotify, polled;
  for (int run = 0; run < replugs; ++run) {
    // The node's return falls at a different moment of the service's once-a-second look in each
    // run, spread over the second; inotify and the look take turns going first.
    const double away = (settings.quick ? 1 : 2) + (run + 0.5) / replugs;
    for (const bool inotify : {run % 2 == 0, run % 2 != 0})
      (inotify ? withInotify : polled).push_back(measureReplug(inotify, away, run));
  }
  std::vector<AwayRun> away;
  for (int round = 0; round < settings.rounds; ++round) away.push_back(measureAway(round));
  const double replug = median(withInotify), replugPolled = median(polled);
  const double idle = medianOf(away, &AwayRun::idlePercent), one = medianOf(away, &AwayRun::onePercent),
               ten = medianOf(away, &AwayRun::tenPercent);
  const double tenEach = std::max(0.0, ten - idle) / 10;
  const std::string of = " (median of " + std::to_string(replugs) + ")";
  const std::string slowest = ", the slowest of " + std::to_string(replugs);
  auto& rows = report.rows;
  rows.push_back({"10. persistent: replug to the first live frame at a viewer, inotify on the node's directory" + of,
                  replug, NAN, "s", "<= 1.5 s"});
  rows.push_back({"10. persistent: replug to the first live frame, inotify" + slowest,
                  *std::max_element(withInotify.begin(), withInotify.end()), NAN, "s", ""});
  rows.push_back({"10. persistent: replug to the first live frame, no directory to watch (the once-a-second look)" + of,
                  replugPolled, NAN, "s", ""});
  rows.push_back({"10. persistent: replug to the first live frame, the once-a-second look" + slowest,
                  *std::max_element(polled.begin(), polled.end()), NAN, "s", ""});
  rows.push_back({"10. persistent: the service's CPU while the camera is away, no viewer", idle, NAN, "% of a core",
                  "<= 0.5%"});
  rows.push_back({"10. persistent: the service's CPU while the camera is away, 1 viewer receiving placeholders", one,
                  NAN, "% of a core", "<= 1%"});
  rows.push_back({"10. persistent: the service's CPU while the camera is away, 10 viewers receiving placeholders", ten,
                  NAN, "% of a core", "<= 1% a viewer"});
  rows.push_back({"10. persistent: placeholders a second at each viewer, 1 viewer",
                  medianOf(away, &AwayRun::onePlaceholdersPerSecond), 1, "parts/s", ""});
  rows.push_back({"10. persistent: placeholders a second at each viewer, 10 viewers",
                  medianOf(away, &AwayRun::tenPlaceholdersPerSecond), 1, "parts/s", ""});
  report.verdicts.push_back(
      {"10. persistent: replug to the first live frame <= 1.5 s with inotify, median of " + std::to_string(replugs) +
           " (" + number(replug) + " s; the once-a-second look: " + number(replugPolled) + " s)",
       replug <= 1.5});
  report.verdicts.push_back(
      {"10. persistent: a viewer's placeholders cost <= 1% of a core (1 viewer: " + number(one) + "%)", one <= 1.0});
  report.verdicts.push_back({"10. persistent: 10 viewers' placeholders cost <= 1% of a core each ((" + number(ten) +
                                 "% - " + number(idle) + "% without viewers) / 10 = " + number(tenEach) + "%)",
                             tenEach <= 1.0});
  report.verdicts.push_back(
      {"10. persistent: a camera that is away costs the idle service <= 0.5% of a core (" + number(idle) + "%)",
       idle <= 0.5});
}

// 11. --status: what a scrape once a second costs at 30 fps, and /state among 1,000 viewers.

// Asks for `path` once a `period` on a thread of its own, as Prometheus or a dashboard would, and
// keeps how long each answer took, from connect() to the server's close.
class Scraper {
 public:
  Scraper(std::string path, milliseconds period) : path_(std::move(path)), period_(period) {
    thread_ = std::thread([this] { run(); });
  }
  ~Scraper() { stop(); }
  Scraper(const Scraper&) = delete;
  Scraper& operator=(const Scraper&) = delete;
  // Ends the asking; the answer times so far, in ms, and how many answers were not a 200.
  std::vector<double> stop() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
    }
    if (thread_.joinable()) thread_.join();
    return answersMs_;
  }
  [[nodiscard]] std::size_t failures() const { return failures_; }

 private:
  void run() {
    for (auto next = Clock::now();; next += period_) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (stopping_) return;
      }
      std::this_thread::sleep_until(next);
      const auto start = Clock::now();
      if (askOnce())
        answersMs_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      else
        ++failures_;
    }
  }
  // One GET, read to the end; true for a 200 that came within 5 s.
  bool askOnce() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const timeval patience{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(9090);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      const std::string request = "GET " + path_ + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[65536];
        for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
      }
    }
    ::close(fd);
    return answer.starts_with("HTTP/1.1 200 ");
  }

  const std::string path_;
  const milliseconds period_;
  std::mutex lock_;
  bool stopping_ = false;
  std::vector<double> answersMs_;
  std::size_t failures_ = 0;
  std::thread thread_;
};

// The service's CPU in % of a core over a window.
double cpuPercent(const StreamRun& run) { return run.cpuPerFrameUs * run.framesPerSecond / 1e4; }

struct ScrapeRun {
  double quietPercent = NAN, scrapedPercent = NAN;  // CPU at 30 fps, 1 viewer, without and with
  double scrapeMs = NAN;                            // the slowest /metrics answer
};

// At 30 fps with one viewer, windows without and with a /metrics scrape once a second, taking
// turns going first.
ScrapeRun measureScrapes(int round) {
  const Program program{"status", {e2e::serviceBinary(), "--status"}};
  auto child = launch(program, 30, "scrape-round" + std::to_string(round));
  ViewerSet set;
  if (!set.connect(1)) die("status: " + set.error());
  ScrapeRun run;
  const milliseconds window = scaled(10000);
  for (const bool scraped : {round % 2 == 0, round % 2 != 0}) {
    std::optional<Scraper> scraper;
    if (scraped) scraper.emplace("/metrics", milliseconds(1000));
    const StreamRun stream = measureWindow(program, *child, set, scraped ? "scraped" : "quiet", scaled(1000), window);
    if (!scraped) {
      run.quietPercent = cpuPercent(stream);
      continue;
    }
    run.scrapedPercent = cpuPercent(stream);
    const std::vector<double> answers = scraper->stop();
    if (answers.empty() || scraper->failures() > 0) die("status: /metrics did not answer 200 every time");
    run.scrapeMs = *std::max_element(answers.begin(), answers.end());
  }
  return run;
}

struct CrowdRun {
  double stateP50Ms = NAN, stateP99Ms = NAN, stateMaxMs = NAN;  // /state's answers among the viewers
  double quietP99Ms = NAN, askedP99Ms = NAN;   // frame latency p99 without and with /state asked
  double quietMaxMs = NAN, askedMaxMs = NAN;
};

// `viewers` dealt viewers at 30 fps: frame latency in a window without /state, and in one with
// /state asked every 100 ms, whose answers are timed.
CrowdRun measureStateAmongViewers(std::size_t viewers, int round) {
  const Program program{"status", {e2e::serviceBinary(), "--status"}};
  auto child = launch(program, 30, "state-viewers" + std::to_string(viewers) + "-round" + std::to_string(round));
  ViewerSet set;
  if (!set.connect(viewers)) die("status: " + set.error());
  CrowdRun run;
  const milliseconds window = scaled(10000);
  for (const bool asked : {round % 2 == 0, round % 2 != 0}) {
    std::optional<Scraper> scraper;
    if (asked) scraper.emplace("/state", milliseconds(100));
    const StreamRun stream =
        measureWindow(program, *child, set, asked ? "state-asked" : "state-quiet", scaled(2000), window);
    (asked ? run.askedP99Ms : run.quietP99Ms) = stream.latency.p99Ms;
    (asked ? run.askedMaxMs : run.quietMaxMs) = stream.latency.maxMs;
    if (!asked) continue;
    std::vector<double> answers = scraper->stop();
    if (answers.empty() || scraper->failures() > 0) die("status: /state did not answer 200 every time");
    std::sort(answers.begin(), answers.end());
    run.stateP50Ms = answers[answers.size() / 2];
    run.stateP99Ms = answers[std::min(answers.size() - 1, answers.size() * 99 / 100)];
    run.stateMaxMs = answers.back();
    std::fprintf(stderr, "%32s /state: %zu answers, p50 %.3f p99 %.3f max %.3f ms\n", "", answers.size(),
                 run.stateP50Ms, run.stateP99Ms, run.stateMaxMs);
  }
  return run;
}

void benchStatus(Report& report) {
  std::fprintf(stderr, "status (load average %s)\n", loadAverage().c_str());
  const std::size_t crowd = settings.quick ? 100 : 1000;
  std::vector<ScrapeRun> scrapes;
  std::vector<CrowdRun> crowds;
  for (int round = 0; round < settings.rounds; ++round) {
    scrapes.push_back(measureScrapes(round));
    crowds.push_back(measureStateAmongViewers(crowd, round));
  }
  const double quiet = medianOf(scrapes, &ScrapeRun::quietPercent), scraped = medianOf(scrapes, &ScrapeRun::scrapedPercent);
  std::vector<double> added;
  for (const ScrapeRun& run : scrapes) added.push_back(run.scrapedPercent - run.quietPercent);
  const double addedMedian = median(added);
  const double stateMax = medianOf(crowds, &CrowdRun::stateMaxMs), stateP99 = medianOf(crowds, &CrowdRun::stateP99Ms);
  std::vector<double> delays;
  for (const CrowdRun& run : crowds) delays.push_back(run.askedP99Ms - run.quietP99Ms);
  const double delay = median(delays);
  const std::string viewers = std::to_string(crowd) + " viewers";
  auto& rows = report.rows;
  rows.push_back({"11. status: CPU at 30 fps, 1 viewer, --status, nobody asks", quiet, NAN, "% of a core", ""});
  rows.push_back({"11. status: CPU at 30 fps, 1 viewer, /metrics scraped once a second", scraped, NAN, "% of a core", ""});
  rows.push_back({"11. status: CPU a scrape of /metrics once a second adds (same process, same rounds)", addedMedian, NAN,
                  "% of a core", "<= 1%"});
  rows.push_back({"11. status: slowest /metrics answer", medianOf(scrapes, &ScrapeRun::scrapeMs), NAN, "ms", ""});
  rows.push_back({"11. status: /state answer among " + viewers + ", median", medianOf(crowds, &CrowdRun::stateP50Ms), NAN,
                  "ms", ""});
  rows.push_back({"11. status: /state answer among " + viewers + ", p99", stateP99, NAN, "ms", "<= 10 ms"});
  // The slowest answer is the client's as much as the service's: the frames the loop wrote meanwhile
  // show whether the loop was held up.
  rows.push_back({"11. status: /state answer among " + viewers + ", slowest", stateMax, NAN, "ms", ""});
  rows.push_back({"11. status: frame latency p99, " + viewers + ", nobody asks", medianOf(crowds, &CrowdRun::quietP99Ms),
                  NAN, "ms", ""});
  rows.push_back({"11. status: frame latency p99, " + viewers + ", /state every 100 ms",
                  medianOf(crowds, &CrowdRun::askedP99Ms), NAN, "ms", ""});
  rows.push_back({"11. status: frame latency max, " + viewers + ", nobody asks / /state every 100 ms",
                  medianOf(crowds, &CrowdRun::quietMaxMs), medianOf(crowds, &CrowdRun::askedMaxMs), "ms", ""});
  rows.push_back({"11. status: frame delay /state adds at p99, " + viewers, delay, NAN, "ms", "<= 1 ms"});
  report.verdicts.push_back({"11. status: a /metrics scrape once a second adds <= 1% of a core at 30 fps (" +
                                 number(addedMedian) + "%)",
                             addedMedian <= 1.0});
  report.verdicts.push_back({"11. status: /state among " + viewers + " answers within 10 ms at p99 (" +
                                 number(stateP99) + " ms; slowest " + number(stateMax) + " ms)",
                             stateP99 <= 10.0});
  report.verdicts.push_back({"11. status: /state delays frames by <= 1 ms at p99 among " + viewers + " (" +
                                 number(delay) + " ms)",
                             delay <= 1.0});
}

// ---- raw formats ---------------------------------------------------------------------------------
// A capture card's YUYV encoded to JPEG: camstream's pool beside Debian's ustreamer with its CPU
// encoder on the same emulated camera, both at quality 80 with the same number of encoder
// threads. ustreamer writes no stamp, so every part's frame number is read from the emulator's
// strip (a decode in this harness, whatever the program) and its capture time from the
// emulator's record; camstream's parts are read the same way for the same figures.

const char* const kUstreamer = "ustreamer";

bool ustreamerInstalled() { return std::system("command -v ustreamer >/dev/null 2>&1") == 0; }

Program rawCamstream(const std::string& size, unsigned encoders) {
  return Program{"camstream-raw", {e2e::serviceBinary(), "--format", "YUYV", "--size", size, "--encoders",
                                   std::to_string(encoders)}};
}

Program ustreamerProgram(const std::string& size, unsigned workers) {
  return Program{"ustreamer",
                 {kUstreamer, "--device", "/dev/video0", "--format", "YUYV", "--encoder", "CPU", "--quality", "80",
                  "--resolution", size, "--desired-fps", "30", "--workers", std::to_string(workers), "--host",
                  "127.0.0.1", "--port", "9090"}};
}

StreamRun measureRaw(const Program& program, const std::string& tag, milliseconds window) {
  const std::string record = settings.outDir + "/record-" + program.name + "-" + tag + ".txt";
  std::remove(record.c_str());
  auto child = launch(program, 30, tag, {{"FAKECAM_FORMATS", "MJPG,YUYV"}, {"FAKECAM_RECORD", record}});
  ViewerSet set;
  set.readStrips();
  if (!set.connect(1)) die(program.name + ": " + set.error());
  const auto captureTimes = [&record](std::vector<PartSample>& samples) {
    std::map<std::uint64_t, std::uint64_t> captured;
    for (const fakecam::RecordLine& line : e2e::readRecord(record)) captured[line.seq] = line.monoNs;
    for (PartSample& sample : samples) {
      // The strip shows the sequence number modulo 2^32, and both programs read from frame 0.
      auto found = captured.find(sample.seq);
      sample.captureNs = found == captured.end() ? 0 : found->second;
    }
  };
  return measureWindow(program, *child, set, tag, scaled(2000), window, false, captureTimes);
}

// One thread's CPU time per encode of a `width` x `height` YUYV frame: camstream's encoder from
// the packed frame as a driver lays it out, against TurboJPEG alone from planes split beforehand
// (the least any encoder of this layout can do with the library).
struct EncodeRun {
  double encoderMs = 0;    // an encoder thread's work: the staged frame compressed
  double stageMs = 0;      // the copy out of the driver's buffer that splits the planes, on the loop
  double referenceMs = 0;  // TurboJPEG alone
};

std::uint64_t threadCpuNs() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000U + static_cast<std::uint64_t>(now.tv_nsec);
}

EncodeRun measureEncode(std::uint32_t width, std::uint32_t height, int frames) {
  // A picture with edges, ramps and texture, as the camera's: bars, a gradient and fine noise.
  std::vector<std::uint8_t> packed(std::size_t{width} * height * 2);
  std::vector<std::uint8_t> luma(std::size_t{width} * height), cb(luma.size() / 2), cr(luma.size() / 2);
  std::uint32_t noise = 12345;
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      noise = noise * 1103515245U + 12345U;
      const std::size_t at = std::size_t{y} * width + x;
      luma[at] = static_cast<std::uint8_t>((x * 7 / width) * 30 + (y * 60 / height) + ((noise >> 16) & 7));
      if (x % 2 == 0) {
        cb[at / 2] = static_cast<std::uint8_t>(64 + (x * 7 / width) * 20);
        cr[at / 2] = static_cast<std::uint8_t>(200 - (y * 5 / height) * 25);
      }
    }
  for (std::size_t i = 0; i < luma.size() / 2; ++i) {
    packed[4 * i] = luma[2 * i];
    packed[4 * i + 1] = cb[i];
    packed[4 * i + 2] = luma[2 * i + 1];
    packed[4 * i + 3] = cr[i];
  }
  v4l2_pix_format format{};
  format.pixelformat = V4L2_PIX_FMT_YUYV;
  format.width = width;
  format.height = height;
  format.bytesperline = width * 2;
  Result<std::shared_ptr<const TurboJpeg>> library = loadTurboJpeg();
  if (!library) die(library.error().text());
  Result<std::unique_ptr<JpegEncoder>> encoder = JpegEncoder::create(library.value(), *rawLayoutOf(format), 80);
  if (!encoder) die(encoder.error().text());
  tjhandle reference = tjInitCompress();
  std::vector<unsigned char> out(tjBufSize(int(width), int(height), TJSAMP_422));
  const unsigned char* planes[3] = {luma.data(), cb.data(), cr.data()};
  const int strides[3] = {int(width), int(width / 2), int(width / 2)};
  const RawLayout layout = *rawLayoutOf(format);
  std::vector<std::uint8_t> staged(JpegEncoder::stagedBytes(layout));
  std::vector<double> ours, stages, theirs;
  // Turns, so that a busy spell of the machine falls on both alike; the median of each.
  for (int i = 0; i < frames; ++i) {
    std::uint64_t start = threadCpuNs();
    JpegEncoder::stage(layout, packed, staged.data());
    stages.push_back(double(threadCpuNs() - start) / 1e6);
    start = threadCpuNs();
    if (!encoder.value()->encodeStaged(staged.data())) die("encode failed");
    ours.push_back(double(threadCpuNs() - start) / 1e6);
    unsigned char* buffer = out.data();
    unsigned long size = out.size();
    start = threadCpuNs();
    if (tjCompressFromYUVPlanes(reference, planes, int(width), strides, int(height), TJSAMP_422, &buffer, &size, 80,
                                TJFLAG_NOREALLOC) != 0)
      die("reference encode failed");
    theirs.push_back(double(threadCpuNs() - start) / 1e6);
  }
  tjDestroy(reference);
  return {median(ours), median(stages), median(theirs)};
}

void benchRaw(Report& report) {
  std::fprintf(stderr, "raw formats\n");
  const bool withUstreamer = ustreamerInstalled();
  if (!withUstreamer) std::fprintf(stderr, "  ustreamer not installed (tools/bench-packages): no reference figures\n");
  const milliseconds window = scaled(10000);
  std::vector<StreamRun> cs1080, us1080, cs720;
  for (int round = 0; round < settings.rounds; ++round) {
    const std::string tag = "round" + std::to_string(round);
    cs1080.push_back(measureRaw(rawCamstream("1920x1080", 2), "1080p-" + tag, window));
    if (withUstreamer) us1080.push_back(measureRaw(ustreamerProgram("1920x1080", 2), "1080p-" + tag, window));
    cs720.push_back(measureRaw(rawCamstream("1280x720", 1), "720p-" + tag, window));
  }
  const StreamRun cs = medianRun(cs1080);
  const StreamRun us = withUstreamer ? medianRun(us1080) : StreamRun{};
  const StreamRun small = medianRun(cs720);
  const double usFps = withUstreamer ? us.framesPerSecond : NAN;
  const double usCpu = withUstreamer ? us.cpuPerFrameUs : NAN;
  const double usP99 = withUstreamer ? us.firstByte.p99Ms : NAN;
  const EncodeRun encode1080 = measureEncode(1920, 1080, settings.quick ? 10 : 60);
  const EncodeRun encode720 = measureEncode(1280, 720, settings.quick ? 10 : 60);
  auto& rows = report.rows;
  rows.push_back({"13. raw YUYV 1920x1080 at 30 fps, 2 encoder threads (ref: ustreamer, 2 workers): frames a second",
                  cs.framesPerSecond, usFps, "frames/s", "all 30"});
  rows.push_back({"13. raw YUYV 1920x1080 at 30 fps: CPU per frame", cs.cpuPerFrameUs / 1e3, usCpu / 1e3, "ms",
                  "<= 0.8x"});
  rows.push_back({"13. raw YUYV 1920x1080 at 30 fps: capture to first byte p99", cs.firstByte.p99Ms, usP99, "ms",
                  "<= 1x"});
  rows.push_back({"13. raw YUYV 1280x720 at 30 fps, 1 encoder thread: frames a second", small.framesPerSecond, NAN,
                  "frames/s", "all 30"});
  rows.push_back({"13. raw YUYV 1280x720 at 30 fps: CPU per frame", small.cpuPerFrameUs / 1e3, NAN, "ms", ""});
  rows.push_back({"13. encode of one 1920x1080 YUYV frame, one thread (ref: TurboJPEG alone from split planes)",
                  encode1080.encoderMs, encode1080.referenceMs, "ms", "<= 1.1x"});
  rows.push_back({"13. encode of one 1280x720 YUYV frame, one thread (ref: TurboJPEG alone from split planes)",
                  encode720.encoderMs, encode720.referenceMs, "ms", "<= 1.1x"});
  rows.push_back({"13. 1920x1080 YUYV: the copy out of the driver's buffer into planes, on the loop (ref: the encode)",
                  encode1080.stageMs, encode1080.encoderMs, "ms", ""});
  report.verdicts.push_back({"13. raw 1920x1080 YUYV: all 30 fps delivered with 2 encoders (" +
                                 number(cs.framesPerSecond) + ")",
                             cs.framesPerSecond >= 29.5});
  report.verdicts.push_back({withRatio("13. raw 1920x1080 YUYV: CPU per frame <= 0.8x ustreamer's", cs.cpuPerFrameUs / usCpu),
                             withUstreamer && cs.cpuPerFrameUs <= 0.8 * usCpu});
  report.verdicts.push_back(
      {withRatio("13. raw 1920x1080 YUYV: capture to first byte p99 <= ustreamer's", cs.firstByte.p99Ms / usP99),
       withUstreamer && cs.firstByte.p99Ms <= usP99});
  report.verdicts.push_back({"13. raw 1280x720 YUYV: all 30 fps delivered with 1 encoder (" +
                                 number(small.framesPerSecond) + ")",
                             small.framesPerSecond >= 29.5});
  report.verdicts.push_back({withRatio("13. encode of a 1920x1080 YUYV frame <= 1.1x TurboJPEG's alone",
                                       encode1080.encoderMs / encode1080.referenceMs),
                             encode1080.encoderMs <= 1.1 * encode1080.referenceMs});
}

struct Section {
  const char* name;
  void (*run)(Report&);
};
constexpr Section kSections[] = {{"ceiling", benchCeiling}, {"30fps", benchThirtyFps},
                                 {"memory", benchMemory},   {"growth", benchGrowth},
                                 {"startup", benchStartup}, {"broadcast", benchBroadcast},
                                 {"flood", benchFlood},     {"accounts", benchAccounts},
                                 {"tls", benchTls},         {"persistent", benchPersistent},
                                 {"status", benchStatus},
                                 {"loops", benchLoops},
                                 {"raw", benchRaw}};

int run() {
  const std::string loadBefore = loadAverage();
  std::fprintf(stderr, "load average before: %s\n", loadBefore.c_str());
  Report report;
  for (const Section& section : kSections) {
    if (!settings.only.empty() && settings.only.count(section.name) == 0) continue;
    const MachineTicks before = machineTicks();
    section.run(report);
    const double steal = stealPercent(before, machineTicks());
    std::fprintf(stderr, "steal during %s: %.1f%% of the busy CPU time\n", section.name, steal);
    char text[64];
    std::snprintf(text, sizeof text, "%s%s %.1f%%", report.steal.empty() ? "" : ", ", section.name, steal);
    report.steal += text;
  }
  const std::string loadAfter = loadAverage();
  std::printf("\n");
  printTable(report.rows, report.verdicts, stdout);
  std::printf("\nload average before: %s; after: %s\n", loadBefore.c_str(), loadAfter.c_str());
  std::printf("steal, by section: %s\n", report.steal.c_str());
  writeMarkdown(report.rows, report.verdicts, loadBefore, loadAfter, report.steal);
  return 0;
}

void raiseDescriptorLimit() {
  // A thousand viewers need a thousand sockets here and in the service, which inherits the limit.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace
}  // namespace camstream::bench

int main(int argc, char** argv) {
  using namespace camstream::bench;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--quick") {
      settings.quick = true;
      settings.scale = 0.05;
      settings.rounds = 1;
    } else if (arg == "--out" && i + 1 < argc) {
      settings.outDir = argv[++i];
    } else if (arg == "--rounds" && i + 1 < argc) {
      settings.rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--scale" && i + 1 < argc) {
      settings.scale = std::max(0.05, std::atof(argv[++i]));
    } else if (arg == "--baseline" && i + 1 < argc) {
      settings.baseline = argv[++i];
    } else if (arg == "--only" && i + 1 < argc) {
      std::stringstream names(argv[++i]);
      for (std::string name; std::getline(names, name, ',');) settings.only.insert(name);
    } else {
      std::fprintf(
          stderr,
          "usage: camstream_bench [--quick] [--rounds N] [--scale X] [--out DIR] [--baseline CAMSTREAM] "
          "[--only ceiling,30fps,memory,growth,startup,broadcast,flood,accounts,tls,persistent,status,loops,raw]\n");
      return 2;
    }
  }
  for (const std::string& name : settings.only) {
    if (std::none_of(std::begin(kSections), std::end(kSections),
                     [&](const Section& section) { return name == section.name; })) {
      std::fprintf(stderr, "camstream_bench: no section \"%s\"\n", name.c_str());
      return 2;
    }
  }
  // The logs of the programs and the results go there: a missing directory would lose them all.
  std::error_code made;
  std::filesystem::create_directories(settings.outDir, made);
  if (made) {
    std::fprintf(stderr, "camstream_bench: cannot make %s: %s\n", settings.outDir.c_str(),
                 made.message().c_str());
    return 2;
  }
  raiseDescriptorLimit();
  camstream::e2e::enterPrivateNetwork();
  return run();
}

// The relay end to end: camstream under the emulated camera at 640x480, with
// the bridge as its one viewer, started as camstream-relay.service starts
// it; nginx from the shipped configuration; and HLS viewers of nginx, some
// of which decode every frame. The emulator draws each frame's number into
// the picture, which survives the H.264 encoding, and records when it
// captured it, so a decoded frame tells which frame it is and how old.
//
// Figures (CPU time, latency, recovery) are printed, not asserted, except
// the 10 s within which viewers must recover from a restart of the bridge.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <thread>

#include "fakecam_frame.hpp"
#include "relay_harness.hpp"
#include "service_process.hpp"
#include "stream_viewer.hpp"
#include "test_process.hpp"

namespace camstream::relay {
namespace {

using e2e::ServiceProcess;

constexpr int kWidth = 640;
constexpr int kViewers = 50;
constexpr int kDecoders = 3;  // of the viewers
constexpr std::uint16_t kCamstreamPort = 9090;
constexpr double kCameraFps = 30;  // the emulator's, at camstream's default --fps
const std::string kPlaylistUrl = "http://127.0.0.1:" + std::to_string(kHttpPort) + kPlaylistPath;

std::string describeProblems(const std::vector<std::string>& problems) {
  std::string text;
  for (std::size_t i = 0; i < problems.size() && i < 5; ++i) text += problems[i] + "\n";
  return text;
}

// Polls `done` every 50 ms for at most `limit`.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(50ms))
    if (done()) return true;
  return done();
}

// CPU seconds of a set of processes between two moments, over the wall time between them.
class CpuMeter {
 public:
  explicit CpuMeter(std::vector<pid_t> pids)
      : pids_(std::move(pids)), start_(total()), since_(Clock::now()) {}
  // Percent of one core since the meter was made.
  double percent() const {
    double wall = std::chrono::duration<double>(Clock::now() - since_).count();
    return 100.0 * (total() - start_) / wall;
  }

 private:
  double total() const {
    double sum = 0;
    for (pid_t pid : pids_) sum += cpuSeconds(pid);
    return sum;
  }
  std::vector<pid_t> pids_;
  double start_;
  Clock::time_point since_;
};

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    ASSERT_TRUE(testing::onPath("ffmpeg")) << "ffmpeg is not installed (make test installs it)";
    ASSERT_EQ(::access("/usr/sbin/nginx", X_OK), 0) << "nginx is not installed (make test installs it)";
    ASSERT_EQ(::access("/usr/lib/nginx/modules/ngx_rtmp_module.so", R_OK), 0)
        << "libnginx-mod-rtmp is not installed (make test installs it)";
    std::vector<std::string> args{"--size", std::to_string(kWidth) + "x480"};
    for (const std::string& mode : modeArgs()) args.push_back(mode);
    camstream_.emplace(ServiceProcess::Options{.env = {{"FAKECAM_RECORD", record()}}, .args = args});
    ASSERT_TRUE(camstream_->waitForPort(20s)) << camstream_->stderrText();
    nginx_.emplace();
    ASSERT_TRUE(nginx_->waitUntilServing(20s)) << nginx_->describe();
    startBridge();
    // The first segment is out about a second after the bridge's first keyframe.
    ASSERT_TRUE(waitFor([] { return httpGet(kHttpPort, kPlaylistPath).status == 200; }, 20s))
        << bridge_->describe() << "\n"
        << nginx_->describe();
  }

  // camstream's viewer mode: the default, where the bridge must be its only viewer.
  virtual std::vector<std::string> modeArgs() const { return {}; }

  void startBridge() {
    bridge_.emplace(bridgeCommand(), bridgeOptions());
    ASSERT_TRUE(bridge_->started()) << bridge_->describe();
  }

  std::string record() const { return scratch_.path() + "/record"; }

  // The capture time of every frame the camera delivered, by its number.
  std::map<std::uint32_t, std::uint64_t> captureTimes() const {
    std::map<std::uint32_t, std::uint64_t> times;
    for (const auto& line : e2e::readRecord(record()))
      times[static_cast<std::uint32_t>(line.seq)] = line.monoNs;
    return times;
  }

  void startViewers(std::size_t fetchers, int decoders) {
    while (fetchers_.size() < fetchers) fetchers_.push_back(std::make_unique<SegmentFetcher>());
    for (int i = 0; i < decoders; ++i) decoders_.push_back(std::make_unique<Decoder>(kPlaylistUrl, kWidth));
  }

  void stopViewers() {
    for (auto& fetcher : fetchers_) fetcher->stop();
    for (auto& decoder : decoders_) decoder->stop();
  }

  testing::ScratchDirectory scratch_{"camstream-relay"};
  // Ended in reverse: viewers first, the camera last.
  std::optional<ServiceProcess> camstream_;
  std::optional<Nginx> nginx_;
  std::optional<testing::TestProcess> bridge_;
  std::vector<std::unique_ptr<SegmentFetcher>> fetchers_;
  std::vector<std::unique_ptr<Decoder>> decoders_;
};

TEST_F(Relay, FiftyViewersGetEveryFrameWhileCamstreamHasOne) {
  // The load rises: 1 and then 10 viewers, for the CPU figures alone.
  std::string figures;
  for (std::size_t viewers : {1, 10}) {
    startViewers(viewers, 0);
    std::this_thread::sleep_for(1s);  // past the first fetches of the newcomers
    CpuMeter nginx(nginx_->pids());
    std::this_thread::sleep_for(4s);
    double percent = nginx.percent();
    figures += "  nginx at " + std::to_string(viewers) + " viewers: " + std::to_string(percent) +
               " % of a core, " + std::to_string(percent / static_cast<double>(viewers)) + " % per viewer\n";
  }

  // 50 viewers for 10 s; 3 of them decode.
  startViewers(kViewers - kDecoders, kDecoders);
  CpuMeter camstreamCpu({camstream_->pid()}), bridgeCpu({bridge_->pid()}), nginxCpu(nginx_->pids());
  const auto windowStart = Clock::now();
  std::vector<int> connections;
  while (Clock::now() < windowStart + 10s) {
    connections.push_back(establishedConnections(kCamstreamPort));
    std::this_thread::sleep_for(500ms);
  }
  const double nginxPercent = nginxCpu.percent();
  figures += "  nginx at 50 viewers: " + std::to_string(nginxPercent) + " % of a core, " +
             std::to_string(nginxPercent / kViewers) + " % per viewer\n";
  figures += "  the bridge (ffmpeg, H.264): " + std::to_string(bridgeCpu.percent()) + " % of a core\n";
  figures += "  camstream with the bridge as its one viewer: " + std::to_string(camstreamCpu.percent()) +
             " % of a core (the emulated camera's JPEG encoding included)\n";
  stopViewers();

  // camstream served one connection all along: the bridge's.
  for (int count : connections) EXPECT_EQ(count, 1) << "connections to camstream";

  // Every viewer fetched every segment that came out during the window.
  for (const auto& fetcher : fetchers_) {
    SegmentFetcher::Log log = fetcher->log();
    EXPECT_TRUE(log.problems.empty()) << describeProblems(log.problems);
    auto inWindow = std::count_if(log.segments.begin(), log.segments.end(),
                                  [&](const auto& segment) { return segment.fetchedAt >= windowStart; });
    EXPECT_GE(inWindow, 8) << "segments of one second in 10 s";
  }

  // Each decoder saw every frame of the camera, in order, without a gap, for
  // most of the window: the camera's rate. Latency: capture to decode.
  const auto captured = captureTimes();
  std::vector<double> latencies;
  for (const auto& decoder : decoders_) {
    std::vector<Decoder::Frame> frames = decoder->frames();
    ASSERT_FALSE(frames.empty()) << decoder->describe();
    int unreadable = 0;
    std::optional<std::uint32_t> previous;
    for (const Decoder::Frame& frame : frames) {
      if (!frame.seq) {
        ++unreadable;
        continue;
      }
      if (previous) {
        EXPECT_EQ(*frame.seq, *previous + 1) << "a frame is missing or out of order";
      }
      previous = frame.seq;
      auto capture = captured.find(*frame.seq);
      ASSERT_NE(capture, captured.end()) << "frame " << *frame.seq << " was never captured";
      latencies.push_back(static_cast<double>(frame.decodedNs - capture->second) / 1e6);
    }
    EXPECT_EQ(unreadable, 0) << "frames whose number could not be read, of " << frames.size();
    EXPECT_GE(static_cast<double>(frames.size()), 7 * kCameraFps) << decoder->describe();
  }

  std::sort(latencies.begin(), latencies.end());
  ASSERT_FALSE(latencies.empty());
  auto at = [&](double share) { return latencies[static_cast<std::size_t>(share * (latencies.size() - 1))]; };
  figures += "  capture to decode through HLS, ms: median " + std::to_string(at(0.5)) + ", 5th percentile " +
             std::to_string(at(0.05)) + ", 95th " + std::to_string(at(0.95)) + ", max " +
             std::to_string(at(1.0)) + " (" + std::to_string(latencies.size()) + " frames)\n";
  std::printf("relay figures:\n%s", figures.c_str());
  RecordProperty("figures", figures);

  // Some 20 s in, the playlist is as long as it gets: nginx keeps hls_playlist_length /
  // hls_fragment segments (6 s / 500 ms), and each lasts a second, from keyframe to keyframe.
  auto playlist = parsePlaylist(httpGet(kHttpPort, kPlaylistPath).body);
  ASSERT_TRUE(playlist);
  EXPECT_EQ(playlist->segments.size(), 12u);
}

// A crash of the bridge: systemd starts it again after RestartSec=, and every
// viewer, reading the same playlist as before, gets new frames within 10 s.
TEST_F(Relay, ViewersRecoverWithinTenSecondsWhenTheBridgeRestarts) {
  startViewers(kViewers - kDecoders, kDecoders);
  ASSERT_TRUE(waitFor(
      [&] {
        for (const auto& fetcher : fetchers_)
          if (fetcher->log().segments.empty()) return false;
        for (const auto& decoder : decoders_)
          if (decoder->frames().empty()) return false;
        return true;
      },
      15s))
      << "not every viewer is watching";

  bridge_->kill();  // SIGKILL by PID
  std::this_thread::sleep_for(bridgeRestartPause());
  std::uint64_t newestBefore = 0;
  for (const auto& fetcher : fetchers_)
    for (const auto& segment : fetcher->log().segments) newestBefore = std::max(newestBefore, segment.number);
  const auto restart = Clock::now();
  const std::uint64_t restartNs = monotonicNs();
  startBridge();

  // Recovered: a fetcher has a segment that is newer than every segment
  // before the restart; a decoder, a frame captured after it.
  auto fetcherRecovery = [&](const SegmentFetcher& fetcher) -> std::optional<double> {
    for (const auto& segment : fetcher.log().segments)
      if (segment.number > newestBefore)
        return std::chrono::duration<double>(segment.fetchedAt - restart).count();
    return std::nullopt;
  };
  auto decoderRecovery = [&](const Decoder& decoder) -> std::optional<double> {
    const auto captured = captureTimes();
    for (const auto& frame : decoder.frames()) {
      auto capture = frame.seq ? captured.find(*frame.seq) : captured.end();
      if (capture != captured.end() && capture->second > restartNs)
        return static_cast<double>(frame.decodedNs - restartNs) / 1e9;
    }
    return std::nullopt;
  };
  waitFor(
      [&] {
        for (const auto& fetcher : fetchers_)
          if (!fetcherRecovery(*fetcher)) return false;
        for (const auto& decoder : decoders_)
          if (!decoderRecovery(*decoder)) return false;
        return true;
      },
      12s);
  stopViewers();

  double slowest = 0;
  for (const auto& fetcher : fetchers_) {
    auto seconds = fetcherRecovery(*fetcher);
    ASSERT_TRUE(seconds) << "a viewer fetched no new segment\n" << describeProblems(fetcher->log().problems);
    EXPECT_LE(*seconds, 10.0);
    slowest = std::max(slowest, *seconds);
    // The playlist stayed there, and the new segments follow the old ones.
    EXPECT_TRUE(fetcher->log().problems.empty()) << describeProblems(fetcher->log().problems);
  }
  for (const auto& decoder : decoders_) {
    auto seconds = decoderRecovery(*decoder);
    ASSERT_TRUE(seconds) << "a decoder decoded no new frame\n" << decoder->describe();
    EXPECT_LE(*seconds, 10.0);
    slowest = std::max(slowest, *seconds);
  }
  EXPECT_EQ(establishedConnections(kCamstreamPort), 1) << "connections to camstream";
  std::printf(
      "relay figures:\n  slowest viewer back %.2f s after the bridge's restart (%.1f s after its crash)\n",
      slowest, slowest + std::chrono::duration<double>(bridgeRestartPause()).count());
}

// What a player finds in a segment: H.264 at the camera's rate, and no sound. nginx-rtmp's
// segments always list an AAC stream (its PMT is fixed), but the bridge sends none, so that stream
// never has a packet.
TEST_F(Relay, SegmentsCarryTheVideoAloneAtTheCameraRate) {
  std::optional<Playlist> playlist;
  ASSERT_TRUE(waitFor(
      [&] { return (playlist = parsePlaylist(httpGet(kHttpPort, kPlaylistPath).body)) && playlist->segments.size() >= 3; },
      15s));
  const std::string file = scratch_.path() + "/segment.ts";
  HttpResponse segment = httpGet(kHttpPort, "/hls/" + playlist->segments[playlist->segments.size() - 2]);
  ASSERT_EQ(segment.status, 200);
  std::ofstream(file, std::ios::binary) << segment.body;

  int video = 0;
  for (auto& stream : streamsOf(file)) {
    SCOPED_TRACE(stream["codec_type"] + " " + stream["codec_name"]);
    if (stream["codec_type"] == "video") {
      ++video;
      EXPECT_EQ(stream["codec_name"], "h264");
      EXPECT_GE(std::stoi(stream["nb_read_packets"]), 25) << "frames in a segment of a second";
    } else {
      EXPECT_EQ(stream["codec_type"], "audio");
    }
  }
  EXPECT_EQ(video, 1);
  EXPECT_EQ(audioPackets(file), 0u);
  EXPECT_EQ(statedFrameRate(file), std::optional<double>(kCameraFps)) << "the rate the H.264 stream states";
}

// The other two ways in: the page for browsers and RTMP.
TEST_F(Relay, ServesThePlayerPageAndRtmp) {
  HttpResponse page = httpGet(kHttpPort, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html");
  EXPECT_NE(page.body.find("<video src=\"hls/camera.m3u8\""), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("<a href=\"hls/camera.m3u8\">"), std::string::npos) << page.body;

  // 30 frames from an RTMP player, the frame-number band of each as raw RGB.
  const int band = fakecam::strip::kBandUnits * fakecam::strip::unit(kWidth);
  const std::string frames = scratch_.path() + "/rtmp.rgb";
  testing::Finished player = testing::runToEnd(
      {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-i",
       "rtmp://127.0.0.1:" + std::to_string(kRtmpPort) + "/live/camera", "-frames:v", "30",
       // Every decoded picture once: by default ffmpeg repeats a frame to even out timestamps.
       "-fps_mode", "passthrough", "-vf", "crop=iw:" + std::to_string(band) + ":0:0", "-pix_fmt", "rgb24", "-f", "rawvideo", "-y", frames},
      20s);
  ASSERT_EQ(player.status, 0) << player.errors;
  const std::string pictures = testing::readWholeFile(frames);
  const std::size_t frameBytes = static_cast<std::size_t>(kWidth) * band * 3;
  ASSERT_EQ(pictures.size(), 30 * frameBytes);
  std::optional<std::uint32_t> previous;
  for (std::size_t at = 0; at < pictures.size(); at += frameBytes) {
    auto seq = fakecam::strip::readStrip(reinterpret_cast<const std::uint8_t*>(pictures.data() + at), kWidth,
                                         band, static_cast<std::size_t>(kWidth) * 3);
    ASSERT_TRUE(seq) << "frame " << at / frameBytes << " has no readable number";
    if (previous) {
      EXPECT_EQ(*seq, *previous + 1);
    }
    previous = seq;
  }
}

// With --broadcast the bridge is one viewer among others: camstream's own viewers beside it still
// get every frame at the camera's rate.
class BroadcastRelay : public Relay {
  std::vector<std::string> modeArgs() const override { return {"--broadcast"}; }
};

TEST_F(BroadcastRelay, CamstreamsOwnViewersKeepTheFullRateBesideTheBridge) {
  startViewers(kViewers, 0);
  e2e::StreamViewer viewer(kCamstreamPort);
  ASSERT_TRUE(viewer.get());
  ASSERT_TRUE(viewer.readHead(10s));
  std::vector<e2e::Part> parts;
  for (int i = 0; i < 60; ++i) {
    std::optional<e2e::Part> part = viewer.nextPart(10s);
    ASSERT_TRUE(part) << "part " << i << "\n" << camstream_->stderrText();
    if (!parts.empty()) {
      EXPECT_EQ(part->seq, parts.back().seq + 1) << "a frame went missing beside the bridge";
    }
    parts.push_back(std::move(*part));
  }
  const double seconds = static_cast<double>(parts.back().monoNs - parts.front().monoNs) / 1e9;
  const double fps = static_cast<double>(parts.size() - 1) / seconds;
  std::printf("camstream's own viewer beside the bridge: %.1f fps by the camera's clock\n", fps);
  EXPECT_GT(fps, 0.9 * kCameraFps);
  EXPECT_TRUE(bridge_->running()) << bridge_->describe();
  stopViewers();
}

}  // namespace
}  // namespace camstream::relay

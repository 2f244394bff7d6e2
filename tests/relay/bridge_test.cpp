// The bridge script on its own, as someone tries it without the packages: against a camstream on
// another machine's address (one more address in the test's network namespace), with its output
// in an FLV file instead of nginx, so that ffprobe and ffmpeg can say what it sent: video alone,
// no audio announced, every frame of the camera, and the rate that its frames really have.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "fakecam_frame.hpp"
#include "relay_harness.hpp"
#include "service_process.hpp"
#include "test_process.hpp"

namespace camstream::relay {
namespace {

constexpr int kWidth = 640;
// Another machine's camstream: an address of TEST-NET-1 (RFC 5737), and camstream on it alone.
const std::string kCameraAddress = "192.0.2.10";
const std::string kCameraSource = "http://" + kCameraAddress + ":9090/stream";

// Gives the test's network namespace the camera machine's address, beside 127.0.0.1.
void addCameraAddress() {
  testing::Finished added = testing::runToEnd({"ip", "address", "replace", kCameraAddress + "/32", "dev", "lo"}, 10s);
  ASSERT_EQ(added.status, 0) << added.errors;
}

// The presentation times of a file's video packets, in seconds.
std::vector<double> packetTimes(const std::string& file) {
  testing::Finished probe = testing::runToEnd({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                               "packet=pts_time", "-of", "csv=p=0", file},
                                              30s);
  std::vector<double> times;
  std::stringstream lines(probe.output);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) times.push_back(std::stod(line));
  return times;
}

// The frame number drawn into each decoded picture of a file; nullopt for one without a readable number.
std::vector<std::optional<std::uint32_t>> frameNumbers(const std::string& file, const std::string& scratch) {
  const int band = fakecam::strip::kBandUnits * fakecam::strip::unit(kWidth);
  const std::string raw = scratch + "/frames.rgb";
  testing::Finished decoded = testing::runToEnd(
      {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-i", file, "-fps_mode", "passthrough", "-vf",
       "crop=iw:" + std::to_string(band) + ":0:0", "-pix_fmt", "rgb24", "-f", "rawvideo", "-y", raw},
      60s);
  std::vector<std::optional<std::uint32_t>> numbers;
  if (decoded.status != 0) return numbers;
  const std::string pictures = testing::readWholeFile(raw);
  const std::size_t frameBytes = static_cast<std::size_t>(kWidth) * band * 3;
  for (std::size_t at = 0; at + frameBytes <= pictures.size(); at += frameBytes)
    numbers.push_back(fakecam::strip::readStrip(reinterpret_cast<const std::uint8_t*>(pictures.data() + at), kWidth,
                                                band, static_cast<std::size_t>(kWidth) * 3));
  return numbers;
}

// Ends the bridge the way Ctrl-C does, so that ffmpeg closes its output; SIGKILL after 10 s.
void interrupt(testing::TestProcess& bridge) {
  if (!bridge.running()) return;
  ::kill(bridge.pid(), SIGINT);
  if (!bridge.waitForExit(10s)) bridge.kill();
}

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    ASSERT_TRUE(testing::onPath("ffmpeg")) << "ffmpeg is not installed (make test installs it)";
    ASSERT_TRUE(testing::onPath("ip")) << "iproute2 is not installed";
    addCameraAddress();
  }

  // camstream on the camera's address alone, with `args` besides.
  void startCamstream(std::vector<std::string> args) {
    for (const std::string& fixed : {std::string("--size"), std::to_string(kWidth) + "x480", std::string("--listen"),
                                     kCameraAddress + ":9090"})
      args.push_back(fixed);
    camstream_.emplace(e2e::ServiceProcess::Options{.args = args});
    ASSERT_TRUE(camstream_->waitForPort(kCameraAddress, 9090, 20s)) << camstream_->stderrText();
    EXPECT_FALSE(e2e::canConnect("127.0.0.1", 9090)) << "camstream listens on this machine's loopback too";
  }

  // The bridge reading the camera's camstream into out.flv, with `settings` beside the shipped ones.
  testing::TestProcess& startBridge(std::map<std::string, std::string> settings = {}) {
    ::unlink(output().c_str());
    settings.emplace("CAMSTREAM_RELAY_SOURCE", kCameraSource);
    settings["CAMSTREAM_RELAY_TARGET"] = output();
    return bridge_.emplace(bridgeCommand(), bridgeOptions(settings));
  }

  // Lets the bridge write `seconds` of video, then ends it.
  void record(std::chrono::milliseconds seconds) {
    ASSERT_TRUE(bridge_->started()) << bridge_->describe();
    std::this_thread::sleep_for(seconds);
    EXPECT_TRUE(bridge_->running()) << bridge_->describe();
    interrupt(*bridge_);
  }

  std::string output() const { return scratch_.path() + "/out.flv"; }

  // Every decoded frame has a number, one more than the one before.
  void expectEveryFrameInOrder(std::size_t atLeast) {
    const auto numbers = frameNumbers(output(), scratch_.path());
    EXPECT_GE(numbers.size(), atLeast) << bridge_->describe();
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      ASSERT_TRUE(numbers[i]) << "frame " << i << " has no readable number";
      if (i > 0) {
        ASSERT_EQ(*numbers[i], *numbers[i - 1] + 1) << "a frame is missing or out of order at " << i;
      }
    }
  }

  testing::ScratchDirectory scratch_{"camstream-bridge"};
  std::optional<e2e::ServiceProcess> camstream_;
  std::optional<testing::TestProcess> bridge_;
};

// The stream states the rate camstream delivers (by default its default, 30 frames a second), and
// the frames' own times have that rate; it holds video alone, and its FLV header announces no audio.
TEST_F(Bridge, ReadsACamstreamOnAnotherAddressAndStatesTheRateItsFramesHave) {
  struct Case {
    std::vector<std::string> camstreamArgs;
    std::map<std::string, std::string> settings;
    int fps;
  };
  const Case cases[] = {
      {{}, {}, 30},
      {{"--fps", "15"}, {{"CAMSTREAM_RELAY_FPS", "15"}}, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fps) + " frames a second");
    camstream_.reset();
    startCamstream(c.camstreamArgs);
    startBridge(c.settings);
    record(5s);

    const auto streams = streamsOf(output());
    ASSERT_EQ(streams.size(), 1u) << "streams in the bridge's output";
    auto video = streams.front();
    EXPECT_EQ(video["codec_type"], "video");
    EXPECT_EQ(video["codec_name"], "h264");
    // avg_frame_rate: what the FLV metadata states; r_frame_rate: what ffprobe makes of the frames.
    EXPECT_EQ(video["avg_frame_rate"], std::to_string(c.fps) + "/1");
    EXPECT_EQ(video["r_frame_rate"], std::to_string(c.fps) + "/1");
    EXPECT_EQ(statedFrameRate(output()), std::optional<double>(c.fps)) << "the rate the H.264 stream states";
    const std::string flv = testing::readWholeFile(output());
    ASSERT_GE(flv.size(), 9u);
    EXPECT_EQ(flv.substr(0, 3), "FLV");
    EXPECT_EQ(static_cast<int>(flv[4]), 0x01) << "the FLV header's flags: video, and no audio";

    const std::vector<double> times = packetTimes(output());
    ASSERT_GE(times.size(), static_cast<std::size_t>(3 * c.fps)) << bridge_->describe();
    const double measured = static_cast<double>(times.size() - 1) / (times.back() - times.front());
    std::printf("%d frames a second stated, %.2f in the frames' times (%zu frames)\n", c.fps, measured, times.size());
    EXPECT_NEAR(measured, c.fps, 0.1 * c.fps);
    expectEveryFrameInOrder(static_cast<std::size_t>(3 * c.fps));
  }
}

// camstream with --users, over HTTPS: the bridge brings the account of its credentials file,
// which shows neither in ffmpeg's command line nor in what it writes; without it, or with a wrong
// password, camstream turns it away and the bridge ends (for the unit to try again).
TEST_F(Bridge, TakesItsAccountFromAFileAndNeverShowsIt) {
  const std::string users = scratch_.path() + "/users", password = "relay-pass-6731";
  testing::Finished hash = testing::runToEnd(
      {"sh", "-c", "printf '%s\\n' '" + password + "' | '" + e2e::serviceBinary() + "' --hash-password"}, 30s);
  ASSERT_EQ(hash.status, 0) << hash.errors;
  std::ofstream(users) << "relay:" << hash.output;
  ::chmod(users.c_str(), 0600);
  // The bridge checks no certificate, so one signed by itself will do.
  const std::string certificate = scratch_.path() + "/cert.pem", key = scratch_.path() + "/key.pem";
  testing::Finished made = testing::runToEnd(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
       "-out", certificate, "-days", "2", "-subj", "/CN=" + kCameraAddress},
      30s);
  ASSERT_EQ(made.status, 0) << made.errors;
  startCamstream({"--users", users, "--tls-cert", certificate, "--tls-key", key});
  const std::string source = "https://" + kCameraAddress + ":9090/stream";

  struct Case {
    const char* what;
    std::optional<std::string> account;  // the credentials file's first line; nullopt: no file
    bool admitted;
  };
  const Case cases[] = {
      {"the account", "relay:" + password, true},
      {"no account", std::nullopt, false},
      {"a wrong password", "relay:not-" + password, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string> settings{{"CAMSTREAM_RELAY_SOURCE", source}};
    if (c.account) {
      const std::string credentials = scratch_.path() + "/account";
      std::ofstream(credentials) << *c.account << "\n";
      settings["CAMSTREAM_RELAY_CREDENTIALS"] = credentials;
    }
    testing::TestProcess& bridge = startBridge(settings);
    ASSERT_TRUE(bridge.started()) << bridge.describe();
    if (!c.admitted) {
      EXPECT_TRUE(bridge.waitForExit(15s)) << "the bridge goes on without being let in\n" << bridge.describe();
      EXPECT_NE(bridge.waitStatus(), std::optional<int>(0)) << bridge.describe();
      continue;
    }
    std::this_thread::sleep_for(1s);
    const std::string commandLine = testing::readWholeFile("/proc/" + std::to_string(bridge.pid()) + "/cmdline");
    EXPECT_NE(commandLine.find("ffmpeg"), std::string::npos) << "the bridge has not become ffmpeg";
    EXPECT_EQ(commandLine.find(password), std::string::npos) << "the password is on ffmpeg's command line";
    record(3s);
    EXPECT_EQ(bridge.errors().find(password), std::string::npos) << bridge.errors();
    expectEveryFrameInOrder(60);
  }
}

// A camstream that stops sending (its machine gone, say) ends the bridge within its 10 s read
// deadline, with or without an account, so that the unit starts it again.
TEST_F(Bridge, EndsWhenItsStreamGoesQuiet) {
  const std::string users = scratch_.path() + "/users", credentials = scratch_.path() + "/account";
  testing::Finished hash =
      testing::runToEnd({"sh", "-c", "printf 'quiet\\n' | '" + e2e::serviceBinary() + "' --hash-password"}, 30s);
  ASSERT_EQ(hash.status, 0) << hash.errors;
  std::ofstream(users) << "relay:" << hash.output;
  ::chmod(users.c_str(), 0600);
  std::ofstream(credentials) << "relay:quiet\n";
  const std::pair<const char*, std::map<std::string, std::string>> cases[] = {
      {"camstream without accounts", {}},
      {"camstream with --users", {{"CAMSTREAM_RELAY_CREDENTIALS", credentials}}},
  };
  for (const auto& [what, settings] : cases) {
    SCOPED_TRACE(what);
    // Stopped with the connection open; a bridge that a loaded machine slowed so much at its start
    // that camstream let it go first is tried again.
    bool stoppedWhileConnected = false;
    for (int attempt = 0; attempt < 3 && !stoppedWhileConnected; ++attempt) {
      camstream_.reset();
      startCamstream(settings.empty() ? std::vector<std::string>{} : std::vector<std::string>{"--users", users});
      testing::TestProcess& bridge = startBridge(settings);
      // Reading: connected, and past ffmpeg's first look at the stream.
      ASSERT_TRUE(bridge.waitUntil([] { return establishedConnections(9090) == 1; }, 15s)) << bridge.describe();
      std::this_thread::sleep_for(2s);
      ASSERT_TRUE(bridge.running()) << bridge.describe();
      ::kill(camstream_->pid(), SIGSTOP);
      stoppedWhileConnected = establishedConnections(9090) == 1;
      if (!stoppedWhileConnected) {
        ::kill(camstream_->pid(), SIGCONT);
        std::printf("%s: camstream let the bridge go before it stopped; again\n", what);
      }
    }
    ASSERT_TRUE(stoppedWhileConnected) << camstream_->stderrText();
    const auto quiet = Clock::now();
    const bool ended = bridge_->waitForExit(15s).has_value();
    const double seconds = std::chrono::duration<double>(Clock::now() - quiet).count();
    ::kill(camstream_->pid(), SIGCONT);
    ASSERT_TRUE(ended) << "the bridge still waits 15 s after its stream went quiet\n" << bridge_->describe();
    std::printf("%s: the bridge ended %.1f s after its stream went quiet\n", what, seconds);
    EXPECT_GE(seconds, 9.0) << "it ended before its read deadline\n" << bridge_->describe();
  }
}

}  // namespace
}  // namespace camstream::relay

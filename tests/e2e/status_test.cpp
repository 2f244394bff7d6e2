// --status end to end: /state is checked against docs/state.schema.json (python3-jsonschema) in
// both viewer modes, with and without --persistent, while viewers come and go; /metrics is read
// by prometheus_client's own parser and its counters are held against the bytes a viewer
// received; with --loops every loop's viewers are in both; raw frames that no encoder was free
// for are counted; with --users neither path answers without credentials; without --status both
// are the 404 every other path is.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/json/src.hpp>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame_record.hpp"
#include "service_process.hpp"
#include "stream_viewer.hpp"
#include "test_account.hpp"
#include "test_process.hpp"

namespace camstream::e2e {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Answer {
  std::string head;
  std::string body;
};

// One request on a connection of its own, read to the end.
Answer fetch(const std::string& target, const std::string& extraHeaders = "") {
  StreamViewer client;
  EXPECT_TRUE(client.connected());
  client.send("GET " + target + " HTTP/1.1\r\nHost: camera\r\nConnection: close\r\n" + extraHeaders + "\r\n");
  const std::string all = client.readUntilClose(5s);
  const std::size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos) return {all, {}};
  return {all.substr(0, end + 2), all.substr(end + 4)};
}

// 127.0.0.1:PORT of the viewer's end, as the service names its peer.
std::string localAddress(const StreamViewer& viewer) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(viewer.fd(), reinterpret_cast<sockaddr*>(&address), &size);
  return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

std::string writeScratch(const testing::ScratchDirectory& scratch, const std::string& name, const std::string& text) {
  const std::string path = scratch.path() + "/" + name;
  writeFile(path, text);
  return path;
}

// The /state document, validated against the schema; a failed validation fails the test.
json::object validState(const testing::ScratchDirectory& scratch) {
  const Answer answer = fetch("/state");
  EXPECT_THAT(answer.head, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer.head, HasSubstr("Content-Type: application/json\r\n"));
  const std::string path = writeScratch(scratch, "state.json", answer.body);
  const testing::Finished checked = testing::runToEnd({STATUS_PYTHON, STATUS_CHECK_SCRIPT, "state", STATE_SCHEMA, path}, 30s);
  EXPECT_EQ(checked.status, 0) << checked.errors << "\n" << answer.body;
  boost::system::error_code ec;
  json::value parsed = json::parse(answer.body, ec);
  if (ec || !parsed.is_object()) {
    ADD_FAILURE() << "not a JSON object: " << answer.body;
    return {};
  }
  return parsed.as_object();
}

// The samples of /metrics as prometheus_client's parser read them: "name" or "name{k=v,...}".
std::map<std::string, double> parsedMetrics(const testing::ScratchDirectory& scratch) {
  const Answer answer = fetch("/metrics");
  EXPECT_THAT(answer.head, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer.head, HasSubstr("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
  const std::string path = writeScratch(scratch, "metrics.txt", answer.body);
  const testing::Finished parsed = testing::runToEnd({STATUS_PYTHON, STATUS_CHECK_SCRIPT, "metrics", path}, 30s);
  EXPECT_EQ(parsed.status, 0) << parsed.errors << "\n" << answer.body;
  std::map<std::string, double> samples;
  std::istringstream lines(parsed.output);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t blank = line.rfind(' ');
    if (blank != std::string::npos) samples[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return samples;
}

std::int64_t integer(const json::value& value) { return value.to_number<std::int64_t>(); }

const json::object* viewerAt(const json::object& state, const std::string& address) {
  for (const json::value& each : state.at("viewers").at("each").as_array())
    if (each.at("address").as_string() == address) return &each.as_object();
  return nullptr;
}

// Reads parts until the viewer has `count` of them; their frame bytes added up.
std::uint64_t readUpTo(StreamViewer& viewer, std::size_t count, std::size_t& read, std::uint64_t& bytes) {
  while (read < count) {
    std::optional<Part> part = viewer.nextPart(5s);
    if (!part) break;
    ++read;
    bytes += part->body.size();
  }
  return bytes;
}

struct ModeCase {
  const char* name;
  std::vector<std::string> args;
  const char* mode;
  bool persistent;
};

void PrintTo(const ModeCase& mode, std::ostream* out) { *out << mode.name; }

class StatusModes : public ::testing::TestWithParam<ModeCase> {
 protected:
  void start() {
    std::vector<std::string> args = {"--status", "--size", "640x480"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    service_ = std::make_unique<ServiceProcess>(ServiceProcess::Options{.env = record_.serviceEnv(), .args = args});
    ASSERT_TRUE(service_->waitForPort()) << service_->stderrText();
  }
  // Polls /state until it counts `viewers`; the last document, valid or not.
  json::object stateWith(std::size_t viewers) {
    json::object state;
    for (int attempt = 0; attempt < 50; ++attempt) {
      state = validState(scratch_);
      if (state.contains("viewers") && integer(state.at("viewers").at("count")) == static_cast<std::int64_t>(viewers))
        return state;
      ::usleep(100'000);
    }
    ADD_FAILURE() << "no /state with " << viewers << " viewers: " << json::serialize(state);
    return state;
  }

  testing::ScratchDirectory scratch_{"camstream-status"};
  FrameRecord record_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_P(StatusModes, StateKeepsItsShapeWhileViewersComeAndGo) {
  start();
  const json::object alone = stateWith(0);
  ASSERT_FALSE(alone.empty());
  EXPECT_EQ(alone.at("mode").as_string(), GetParam().mode);
  const json::object& camera = alone.at("camera").as_object();
  EXPECT_EQ(camera.at("device").as_string(), "/dev/video0");
  EXPECT_EQ(camera.at("driver").as_string(), "fakecam");
  EXPECT_EQ(camera.at("format").as_string(), "MJPG");
  EXPECT_EQ(integer(camera.at("width")), 640);
  EXPECT_EQ(integer(camera.at("height")), 480);
  EXPECT_EQ(integer(camera.at("fps_asked")), 30);
  if (GetParam().persistent)
    EXPECT_EQ(camera.at("state").as_string(), "streaming");
  else
    EXPECT_TRUE(camera.at("state").is_null());

  StreamViewer first, second;
  for (StreamViewer* viewer : {&first, &second}) {
    ASSERT_TRUE(viewer->get("/stream"));
    ASSERT_TRUE(viewer->readHead());
  }
  for (int part = 0; part < 3; ++part) {
    ASSERT_TRUE(first.nextPart()) << "part " << part;
    ASSERT_TRUE(second.nextPart()) << "part " << part;
  }
  const json::object both = stateWith(2);
  for (StreamViewer* viewer : {&first, &second}) {
    const json::object* entry = viewerAt(both, localAddress(*viewer));
    ASSERT_NE(entry, nullptr) << localAddress(*viewer) << " in " << json::serialize(both);
    EXPECT_GE(integer(entry->at("frames_sent")), 3);
    EXPECT_GT(integer(entry->at("bytes")), 0);
  }
  EXPECT_GT(integer(both.at("camera").at("frames").at("captured")), 0);
  EXPECT_FALSE(both.at("camera").at("newest_frame_age_seconds").is_null());

  first.close();
  const json::object one = stateWith(1);
  EXPECT_EQ(viewerAt(one, localAddress(first)), nullptr);
  EXPECT_NE(viewerAt(one, localAddress(second)), nullptr);
  second.reset();
  stateWith(0);
}

TEST_P(StatusModes, MetricsAndStateCountWhatTheViewerReceived) {
  start();
  StreamViewer viewer;
  ASSERT_TRUE(viewer.get("/stream"));
  ASSERT_TRUE(viewer.readHead());
  std::size_t read = 0;
  std::uint64_t bytes = 0;
  readUpTo(viewer, 5, read, bytes);
  ASSERT_EQ(read, 5u);

  // Every part the state says was begun arrives, and its frame bytes add up to what it says.
  const json::object state = validState(scratch_);
  const json::object* entry = viewerAt(state, localAddress(viewer));
  ASSERT_NE(entry, nullptr) << json::serialize(state);
  const auto toldParts = static_cast<std::size_t>(integer(entry->at("frames_sent")));
  EXPECT_EQ(readUpTo(viewer, toldParts, read, bytes), static_cast<std::uint64_t>(integer(entry->at("bytes"))));
  EXPECT_EQ(read, toldParts);

  // The same of the service's totals, with the one viewer there has been.
  std::map<std::string, double> metrics = parsedMetrics(scratch_);
  const auto sent = static_cast<std::size_t>(metrics["camstream_frames_sent_total"]);
  EXPECT_EQ(static_cast<double>(readUpTo(viewer, sent, read, bytes)), metrics["camstream_bytes_sent_total"]);
  EXPECT_EQ(read, sent);
  EXPECT_EQ(metrics["camstream_viewers"], 1);
  EXPECT_EQ(metrics["camstream_connections_accepted_total"], 4) << "the look for the port, the viewer, /state, this /metrics";
  EXPECT_GE(metrics["camstream_frames_captured_total"], metrics["camstream_frames_sent_total"]);
  EXPECT_EQ(metrics["camstream_frame_bytes_count"],
            metrics["camstream_frames_captured_total"] - metrics["camstream_frames_empty_total"]);
  // Every frame the viewer was sent came from the camera, so each has its time from capture.
  EXPECT_EQ(metrics["camstream_first_byte_seconds_count"], metrics["camstream_frames_sent_total"]);
  EXPECT_EQ(metrics["camstream_auth_refusals_total"], 0);
  EXPECT_EQ(metrics["camstream_frames_unencoded_total"], 0) << "Motion-JPEG is never encoded";
  EXPECT_EQ(metrics.count("camstream_loops_unanswered"), 0u) << "one loop: nothing to ask";
  EXPECT_EQ(metrics["camstream_build_info{mode=" + std::string(GetParam().mode) + ",version=0.1.0}"], 1);

  // The rate over whole seconds once there are five of them: the emulator's 30 fps, while the
  // viewer keeps up (a dealt viewer that does not holds capture back).
  const auto readOn = std::chrono::steady_clock::now() + std::chrono::duration<double>(7 - metrics["camstream_uptime_seconds"]);
  while (std::chrono::steady_clock::now() < readOn && viewer.nextPart()) {
  }
  metrics = parsedMetrics(scratch_);
  EXPECT_GE(metrics["camstream_uptime_seconds"], 6);
  EXPECT_NEAR(metrics["camstream_capture_fps"], 30, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Status, StatusModes,
    ::testing::Values(ModeCase{"Dealt", {}, "dealt", false}, ModeCase{"Broadcast", {"--broadcast"}, "broadcast", false},
                      ModeCase{"Persistent", {"--persistent"}, "dealt", true},
                      ModeCase{"PersistentBroadcast", {"--persistent", "--broadcast"}, "broadcast", true}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// A broadcast viewer that stops reading skips frames; what it was sent and what it skipped add up
// to what a viewer that kept up was sent, since both started together.
TEST(StatusSkips, ABroadcastViewerThatFallsBehindCountsWhatWentByWhileItWasBusy) {
  testing::ScratchDirectory scratch{"camstream-status"};
  FrameRecord record;
  ServiceProcess service(
      ServiceProcess::Options{.env = record.serviceEnv(), .args = {"--status", "--broadcast", "--size", "640x480"}});
  ASSERT_TRUE(service.waitForPort()) << service.stderrText();
  StreamViewer keepsUp, fallsBehind;
  for (StreamViewer* viewer : {&keepsUp, &fallsBehind}) {
    ASSERT_TRUE(viewer->get("/stream"));
    ASSERT_TRUE(viewer->readHead());
  }
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading && keepsUp.nextPart(2s)) {
    }
  });
  const auto readFor = [&](std::chrono::milliseconds span) {
    for (const auto until = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < until;)
      ASSERT_TRUE(fallsBehind.nextPart());
  };
  readFor(1000ms);  // keeping up: each frame written as it comes
  ::sleep(3);       // its socket fills within a few frames; the rest go by
  readFor(1500ms);
  const json::object state = validState(scratch);
  reading = false;
  reader.join();
  const json::object* fast = viewerAt(state, localAddress(keepsUp));
  const json::object* slow = viewerAt(state, localAddress(fallsBehind));
  ASSERT_TRUE(fast != nullptr && slow != nullptr) << json::serialize(state);
  const std::int64_t slowSkipped = integer(slow->at("frames_skipped"));
  EXPECT_GE(slowSkipped, 30) << json::serialize(state);
  EXPECT_NEAR(static_cast<double>(integer(slow->at("frames_sent")) + slowSkipped),
              static_cast<double>(integer(fast->at("frames_sent")) + integer(fast->at("frames_skipped"))), 3)
      << json::serialize(state);
}

// Viewers spread over further loops (--loops) are in both reports: each one in /state with the
// loop that writes it, and in /metrics' totals. The camera stops after a few seconds of frames
// (a stall), so that what the reports count stands still and must equal, viewer by viewer, what
// each one received.
struct LoopsCase {
  const char* name;
  int loops;
  std::vector<std::int64_t> perLoop;  // the viewers each loop gets, the first first; none: one loop
};

void PrintTo(const LoopsCase& spread, std::ostream* out) { *out << spread.name; }

class StatusLoops : public ::testing::TestWithParam<LoopsCase> {};

// What one viewer received before the camera stalled.
struct Received {
  std::size_t parts = 0;
  std::uint64_t bytes = 0;
};

TEST_P(StatusLoops, EveryLoopsViewersAreInStateAndMetrics) {
  constexpr std::size_t kViewers = 6;
  constexpr std::uint64_t kFramesBeforeStall = 150;  // 5 s at 30 fps: time enough for every viewer to join
  testing::ScratchDirectory scratch{"camstream-status"};
  FrameRecord record;
  std::vector<std::string> args = {"--status", "--broadcast", "--size", "640x480"};
  if (GetParam().loops > 1) args.insert(args.end(), {"--loops", std::to_string(GetParam().loops)});
  ServiceProcess service(ServiceProcess::Options{
      .env = record.serviceEnv({{"FAKECAM_EVENTS", std::to_string(kFramesBeforeStall) + ":stall=30"}}), .args = args});
  ASSERT_TRUE(service.waitForPort()) << service.stderrText();
  // One after another, each once its head is in: each goes to the loop with the fewest viewers.
  std::vector<std::unique_ptr<StreamViewer>> viewers;
  for (std::size_t v = 0; v < kViewers; ++v) {
    viewers.push_back(std::make_unique<StreamViewer>());
    ASSERT_TRUE(viewers.back()->get("/stream"));
    ASSERT_TRUE(viewers.back()->readHead()) << service.stderrText();
  }
  // Each reads up to the last frame before the stall, which every broadcast viewer gets: then
  // nothing more is sent for a while.
  std::vector<Received> received(kViewers);
  std::vector<std::thread> readers;
  for (std::size_t v = 0; v < kViewers; ++v) {
    readers.emplace_back([&, v] {
      while (std::optional<Part> part = viewers[v]->nextPart(5s)) {
        ++received[v].parts;
        received[v].bytes += part->body.size();
        if (part->seq + 1 >= kFramesBeforeStall) return;
      }
      ADD_FAILURE() << "viewer " << v << " did not get the last frame before the stall";
    });
  }
  for (std::thread& reader : readers) reader.join();

  const json::object state = validState(scratch);
  ASSERT_FALSE(state.empty());
  const json::object& listed = state.at("viewers").as_object();
  EXPECT_EQ(integer(listed.at("count")), static_cast<std::int64_t>(kViewers)) << json::serialize(state);
  std::size_t partsSent = 0;
  std::uint64_t bytesSent = 0;
  std::vector<std::int64_t> onLoop(static_cast<std::size_t>(GetParam().loops), 0);
  for (std::size_t v = 0; v < kViewers; ++v) {
    SCOPED_TRACE("viewer " + std::to_string(v));
    const json::object* entry = viewerAt(state, localAddress(*viewers[v]));
    ASSERT_NE(entry, nullptr) << localAddress(*viewers[v]) << " in " << json::serialize(state);
    EXPECT_GT(received[v].parts, 10u);
    EXPECT_EQ(integer(entry->at("frames_sent")), static_cast<std::int64_t>(received[v].parts));
    EXPECT_EQ(integer(entry->at("bytes")), static_cast<std::int64_t>(received[v].bytes));
    EXPECT_EQ(entry->contains("loop"), GetParam().loops > 1);
    if (entry->contains("loop")) ++onLoop.at(static_cast<std::size_t>(integer(entry->at("loop"))));
    partsSent += received[v].parts;
    bytesSent += received[v].bytes;
  }
  if (GetParam().loops > 1) {
    std::vector<std::int64_t> perLoop;
    for (const json::value& count : listed.at("per_loop").as_array()) perLoop.push_back(integer(count));
    EXPECT_EQ(perLoop, GetParam().perLoop);
    EXPECT_EQ(onLoop, GetParam().perLoop);
  } else {
    EXPECT_FALSE(listed.contains("per_loop"));
  }

  std::map<std::string, double> metrics = parsedMetrics(scratch);
  EXPECT_EQ(metrics["camstream_viewers"], static_cast<double>(kViewers));
  EXPECT_EQ(metrics["camstream_frames_sent_total"], static_cast<double>(partsSent));
  EXPECT_EQ(metrics["camstream_bytes_sent_total"], static_cast<double>(bytesSent));
  EXPECT_EQ(metrics["camstream_first_byte_seconds_count"], static_cast<double>(partsSent))
      << "every frame sent from any loop has its time from capture";
  EXPECT_EQ(metrics["camstream_connections_accepted_total"], static_cast<double>(kViewers + 3))
      << "the look for the port, the viewers, /state, this /metrics";
  if (GetParam().loops > 1)
    EXPECT_EQ(metrics["camstream_loops_unanswered"], 0);
  else
    EXPECT_EQ(metrics.count("camstream_loops_unanswered"), 0u);

  // They leave, from every loop, and both reports say so.
  viewers.clear();
  for (int attempt = 0; attempt < 50 && parsedMetrics(scratch)["camstream_viewers"] != 0; ++attempt) ::usleep(100'000);
  EXPECT_EQ(integer(validState(scratch).at("viewers").at("count")), 0);
  EXPECT_EQ(parsedMetrics(scratch)["camstream_frames_sent_total"], static_cast<double>(partsSent));
}

INSTANTIATE_TEST_SUITE_P(
    Status, StatusLoops,
    ::testing::Values(LoopsCase{"OneLoop", 1, {}}, LoopsCase{"ThreeLoops", 3, {2, 2, 2}},
                      LoopsCase{"MoreLoopsThanViewers", 8, {1, 1, 1, 1, 1, 1, 0, 0}}),
    [](const ::testing::TestParamInfo<LoopsCase>& info) { return std::string(info.param.name); });

// Encoders slower than the camera (the test switch --slow-encoders: 300 ms an encode against a
// frame every 33 ms) drop raw frames: counted as unencoded, apart from the frames that went to no
// viewer. A broadcast that nobody watches encodes nothing, so it leaves nothing unencoded, and
// drops those frames as without a raw format; the default mode encodes for its queue meanwhile.
struct EncodingCase {
  const char* name;
  std::vector<std::string> args;
  bool idleWhileNobodyWatches;
};

void PrintTo(const EncodingCase& encoding, std::ostream* out) { *out << encoding.name; }

class StatusEncoders : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(StatusEncoders, RawFramesNoEncoderWasFreeForAreCountedAsUnencoded) {
  testing::ScratchDirectory scratch{"camstream-status"};
  FrameRecord record;
  std::vector<std::string> args = {"--status", "--format", "YUYV", "--size", "640x480",
                                   "--encoders", "1", "--slow-encoders", "300"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  ServiceProcess service(
      ServiceProcess::Options{.env = record.serviceEnv({{"FAKECAM_FORMATS", "YUYV"}}), .args = args});
  ASSERT_TRUE(service.waitForPort()) << service.stderrText();
  ::usleep(500'000);  // frames come meanwhile, and nobody watches yet
  const std::map<std::string, double> alone = parsedMetrics(scratch);
  if (GetParam().idleWhileNobodyWatches) {
    EXPECT_EQ(alone.at("camstream_frames_unencoded_total"), 0) << "nothing was encoded yet";
    EXPECT_GT(alone.at("camstream_frames_dropped_total"), 0);
  } else {
    EXPECT_EQ(alone.at("camstream_frames_dropped_total"), 0);
  }

  StreamViewer viewer;
  ASSERT_TRUE(viewer.get("/stream"));
  ASSERT_TRUE(viewer.readHead());
  ASSERT_TRUE(viewer.nextPart(5s)) << service.stderrText();
  double unencoded = parsedMetrics(scratch).at("camstream_frames_unencoded_total");
  const double dropped = parsedMetrics(scratch).at("camstream_frames_dropped_total");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int part = 0; part < 2; ++part) ASSERT_TRUE(viewer.nextPart(5s)) << service.stderrText();
    const std::map<std::string, double> metrics = parsedMetrics(scratch);
    EXPECT_GT(metrics.at("camstream_frames_unencoded_total"), unencoded) << "the encoders stay behind";
    unencoded = metrics.at("camstream_frames_unencoded_total");
    EXPECT_EQ(metrics.at("camstream_frames_dropped_total"), dropped) << "a frame that is watched is not dropped";
  }
  const json::object state = validState(scratch);
  ASSERT_FALSE(state.empty());
  EXPECT_GE(integer(state.at("camera").at("frames").at("unencoded")), static_cast<std::int64_t>(unencoded));
  EXPECT_TRUE(service.waitForStderr("encoders behind the camera: ", 2s)) << service.stderrText();
}

INSTANTIATE_TEST_SUITE_P(
    Status, StatusEncoders,
    ::testing::Values(EncodingCase{"Dealt", {}, false}, EncodingCase{"Broadcast", {"--broadcast"}, true}),
    [](const ::testing::TestParamInfo<EncodingCase>& info) { return std::string(info.param.name); });

TEST(StatusAccess, BothPathsRefuseARequestWithoutCredentials) {
  testing::ScratchDirectory scratch{"camstream-status"};
  const std::string users = writeScratch(scratch, "users", "alice:" + aliceHash() + "\n");
  FrameRecord record;
  ServiceProcess service(ServiceProcess::Options{.env = record.serviceEnv(), .args = {"--status", "--users", users}});
  ASSERT_TRUE(service.waitForPort()) << service.stderrText();
  const std::string alice = "Authorization: Basic YWxpY2U6c2VjcmV0\r\n";  // alice:secret
  for (const char* path : {"/state", "/metrics"}) {
    SCOPED_TRACE(path);
    const Answer refused = fetch(path);
    EXPECT_THAT(refused.head, StartsWith("HTTP/1.1 401 "));
    EXPECT_THAT(refused.body, ::testing::Not(HasSubstr("camstream_")));
    EXPECT_THAT(refused.body, ::testing::Not(HasSubstr("\"version\"")));
    EXPECT_THAT(fetch(path, "Authorization: Basic YWxpY2U6d3Jvbmc=\r\n").head, StartsWith("HTTP/1.1 401 "));
    EXPECT_THAT(fetch(path, alice).head, StartsWith("HTTP/1.1 200 OK\r\n"));
  }
  const Answer metrics = fetch("/metrics", alice);
  EXPECT_THAT(metrics.body, HasSubstr("\ncamstream_auth_refusals_total 4\n"));
}

// Without --status the paths are like any other: the server's 404. With it, only the exact paths.
TEST(StatusOff, PathsAreNotFoundWithoutTheOptionAndOnlyTheExactOnesWithIt) {
  struct Case {
    std::vector<std::string> args;
    const char* path;
  };
  const Case cases[] = {
      {{}, "/state"}, {{}, "/metrics"}, {{"--broadcast"}, "/metrics"}, {{"--status"}, "/state/"},
      {{"--status"}, "/metrics/x"}, {{"--status"}, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.args.empty() ? "" : " " + c.args.front()));
    FrameRecord record;
    ServiceProcess service(ServiceProcess::Options{.env = record.serviceEnv(), .args = c.args});
    ASSERT_TRUE(service.waitForPort()) << service.stderrText();
    const Answer answer = fetch(c.path);
    EXPECT_THAT(answer.head, StartsWith("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_EQ(answer.body, "404 page not found\n");
  }
}

}  // namespace
}  // namespace camstream::e2e
